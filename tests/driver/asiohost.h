// AsioTest: the driver image on a simulated Fenlow, reached as user mode
// reaches it: "\asio" opened with io::CreateFile on the device's audio
// interface path from a simulated process, requests sent with
// io::DeviceIoControl, the rings read and written through the user
// addresses the prepare returned, the data event waited for with Win32.
// AsioHost runs one ASIO-style stream the way the ASIO driver's streaming
// thread does: arm, wait for each period, read the capture ring, write a
// counter into the render ring.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <ksmedia.h>
#include <windows.h>

#include "asioctl.h"
#include "engine_fixture.h"
#include "ob/process.h"
#include "ringhost.h"
#include "sim/usb/iso_endpoint.h"
#include "win32/win32.h"

namespace asiotest {

using namespace enginetest;

// A request's outcome as the caller sees it.
struct Reply {
    NTSTATUS Status = STATUS_SUCCESS;
    ULONG Returned = 0;
};

inline ASIO_PREPARE_REQUEST PrepareRequest(ULONG frames, bool capture, bool render, HANDLE event,
                                           USHORT mode = ASIO_STREAM_MODE_PCM, USHORT tag = 1, ULONG percent = 50)
{
    ASIO_PREPARE_REQUEST r = {};
    r.BufferFrames = frames;
    r.CaptureEnable = capture ? 1 : 0;
    r.RenderEnable = render ? 1 : 0;
    r.BufferPercent = percent;
    r.StreamMode = mode;
    r.FormatTag = tag;
    r.NotifyEvent = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(event));
    return r;
}

class AsioTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        Host = ob::CreateProcess("asiohost.exe");
        Panel = ob::CreateProcess("qvfl7asiocpl.exe");
    }

    void TearDown() override
    {
        // Every handle a process left closes here, so its cleanup runs
        // before the device goes.
        if (Host)
            ob::DestroyProcess(Host);
        if (Panel)
            ob::DestroyProcess(Panel);
        Host = Panel = nullptr;
        EngineTest::TearDown();
    }

    CUSBAudioAdapter* Driver() { return static_cast<CUSBAudioAdapter*>(Adapter()); }

    // The audio interface path without its reference name, "\asio" behind it.
    std::u16string ControlPath()
    {
        for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(Usb->Node()))
            if (IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.Enabled)
                return i.SymbolicLink.substr(0, i.SymbolicLink.rfind(u'\\')) + u"\\asio";
        return {};
    }

    HANDLE Open(PEPROCESS process)
    {
        win32::ProcessScope in(process);
        HANDLE handle = nullptr;
        NTSTATUS status = io::CreateFile(ControlPath(), &handle);
        EXPECT_EQ(STATUS_SUCCESS, status);
        return NT_SUCCESS(status) ? handle : nullptr;
    }

    void Close(PEPROCESS process, HANDLE handle)
    {
        win32::ProcessScope in(process);
        EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handle));
    }

    Reply Call(PEPROCESS process, HANDLE handle, ULONG code, const void* in = nullptr, ULONG inLength = 0,
               void* out = nullptr, ULONG outLength = 0)
    {
        win32::ProcessScope scope(process);
        Reply r;
        r.Status = io::DeviceIoControl(handle, code, in, inLength, out, outLength, &r.Returned);
        return r;
    }

    // A request with one u32 in, or one u32 out.
    NTSTATUS CallIn(PEPROCESS process, HANDLE handle, ULONG code, ULONG value)
    {
        return Call(process, handle, code, &value, sizeof(value)).Status;
    }
    ULONG CallOut(PEPROCESS process, HANDLE handle, ULONG code)
    {
        ULONG value = 0xDEADBEEF;
        Reply r = Call(process, handle, code, nullptr, 0, &value, sizeof(value));
        EXPECT_EQ(STATUS_SUCCESS, r.Status);
        EXPECT_EQ(sizeof(ULONG), r.Returned);
        return value;
    }

    HANDLE NewEvent(PEPROCESS process)
    {
        win32::ProcessScope in(process);
        return CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }

    NTSTATUS Prepare(PEPROCESS process, HANDLE handle, const ASIO_PREPARE_REQUEST& request,
                     ASIO_PREPARE_REPLY* reply = nullptr)
    {
        unsigned char buffer[sizeof(ASIO_PREPARE_REQUEST)];
        std::memcpy(buffer, &request, sizeof(request));
        Reply r = Call(process, handle, IOCTL_ASIO_PREPARE_BUFFERS, buffer, sizeof(request), buffer,
                       sizeof(ASIO_PREPARE_REPLY));
        if (NT_SUCCESS(r.Status)) {
            EXPECT_EQ(sizeof(ASIO_PREPARE_REPLY), r.Returned);
        }
        if (reply)
            std::memcpy(reply, buffer, sizeof(*reply));
        return r.Status;
    }

    // The handle in ASIO_HANDLE_OWNER, PREPARED or RUNNING with both rings.
    void Reach(PEPROCESS process, HANDLE handle, ULONG state, ULONG frames = 256, HANDLE event = nullptr,
               ASIO_PREPARE_REPLY* reply = nullptr)
    {
        if (state >= ASIO_HANDLE_OWNER) {
            ASSERT_EQ(STATUS_SUCCESS, Call(process, handle, IOCTL_ASIO_ACQUIRE).Status);
        }
        if (state >= ASIO_HANDLE_PREPARED) {
            ASSERT_EQ(STATUS_SUCCESS, Prepare(process, handle, PrepareRequest(frames, true, true, event), reply));
        }
        if (state >= ASIO_HANDLE_RUNNING) {
            ASSERT_EQ(STATUS_SUCCESS, Call(process, handle, IOCTL_ASIO_START).Status);
        }
    }

    PEPROCESS Host = nullptr;
    PEPROCESS Panel = nullptr;
};

// The sample layout of a ring frame of channels x bytes, as the Fenlow's
// alternate settings carry it (the whole container holds the sample).
inline sim::usb::SampleLayout RingLayout(ULONG channels, ULONG frameBytes)
{
    uint8_t subslot = static_cast<uint8_t>(frameBytes / channels);
    return sim::usb::SampleLayout{static_cast<uint8_t>(channels), subslot, static_cast<uint8_t>(subslot * 8)};
}

// What one host run saw.
struct HostRun {
    uint64_t Wakes = 0;
    uint64_t Periods = 0;   // whole capture periods read (paced by capture)
    uint64_t Timeouts = 0;
    uint64_t RenderFramesWritten = 0;
    uint64_t CaptureFramesRead = 0;
    uint64_t CapturePatternFrames = 0;
    uint64_t CaptureBreaks = 0;
    uint32_t RingErrors = 0;
    ULONG FirstPosition = 0;
};

// The ASIO driver's streaming thread, in the host's process: it arms the
// rings, then per data event reads what the capture ring holds and writes
// the counter into the render ring, one period per whole period read
// (without a capture ring: as many periods as the render ring has room for).
class AsioHost {
public:
    AsioHost(AsioTest* test, PEPROCESS process, HANDLE handle, HANDLE event, const ASIO_PREPARE_REPLY& reply,
             ULONG frames)
        : Test(test), Process(process), Handle(handle), Event(event), Frames(frames),
          Capture(reply.CaptureRing ? new HostRing(reinterpret_cast<void*>(reply.CaptureRing)) : nullptr),
          Render(reply.RenderRing ? new HostRing(reinterpret_cast<void*>(reply.RenderRing)) : nullptr)
    {
    }
    ~AsioHost()
    {
        delete Capture;
        delete Render;
    }

    // renderChannels and captureChannels lay out the counter in the rings.
    HostRun Run(ULONG64 durationHns, ULONG renderChannels, ULONG captureChannels)
    {
        HostRun run;
        win32::ProcessScope scope(Process);
        ULONG returned = 0;
        // Armed once per stream: arming again would restart the period
        // count, and the host would wake late.
        if (!Armed) {
            EXPECT_EQ(STATUS_SUCCESS,
                      io::DeviceIoControl(Handle, IOCTL_ASIO_ARM_RINGS, nullptr, 0, nullptr, 0, &returned));
            Armed = true;
        }
        sim::usb::PatternChecker capture;
        sim::usb::SampleLayout captureLayout;
        if (Capture) {
            captureLayout = RingLayout(captureChannels, Capture->BytesPerFrame().load());
            capture.Reset(captureLayout, 0);
        }
        sim::usb::SampleLayout renderLayout;
        if (Render)
            renderLayout = RingLayout(renderChannels, Render->BytesPerFrame().load());
        std::vector<unsigned char> in(Capture ? Capture->Capacity().load() : 0);
        std::vector<unsigned char> out(Render ? static_cast<size_t>(Frames) * Render->BytesPerFrame().load() : 0);
        ULONG64 end = NowHns() + durationHns;
        while (NowHns() < end) {
            if (WaitForSingleObject(Event, 1000) != WAIT_OBJECT_0) {
                ++run.Timeouts;
                continue;
            }
            if (run.Wakes == 0 && !Aligned) {
                Aligned = true;
                // The first period lines the device up, as the ASIO driver
                // does for every device of its set.
                ULONG position = 0;
                EXPECT_EQ(STATUS_SUCCESS, io::DeviceIoControl(Handle, IOCTL_ASIO_GET_SAMPLE_POSITION, nullptr, 0,
                                                              &position, sizeof(position), &returned));
                run.FirstPosition = position;
                EXPECT_EQ(STATUS_SUCCESS, io::DeviceIoControl(Handle, IOCTL_ASIO_ALIGN_POSITION, &position,
                                                              sizeof(position), nullptr, 0, &returned));
            }
            ++run.Wakes;
            // Paced by capture, one render period per whole period read, as
            // the ASIO driver's buffer switch goes: a wake may bring several
            // periods when a host period is shorter than a capture transfer.
            uint64_t periods = 1;
            if (Capture) {
                run.RingErrors += Capture->ErrorFlag().exchange(0);
                uint32_t got = Capture->ReadAvailable(in.data(), static_cast<uint32_t>(in.size()));
                uint32_t frames = got / captureLayout.FrameBytes();
                capture.Feed(in.data(), frames);
                run.CaptureFramesRead += frames;
                CapturedFrames += frames;
                periods = CapturedFrames / Frames;
                CapturedFrames %= Frames;
            }
            run.Periods += Capture ? periods : 0;
            if (Render) {
                run.RingErrors += Render->ErrorFlag().exchange(0);
                uint32_t bytes = static_cast<uint32_t>(out.size());
                // Without capture, every period the ring has room for.
                auto more = [&](uint64_t written) {
                    return Capture ? written < periods : Render->Capacity().load() - Render->Level().load() >= bytes;
                };
                for (uint64_t i = 0; more(i); ++i) {
                    sim::usb::WritePattern(out.data(), NextRenderFrame, Frames, renderLayout);
                    Render->Write(out.data(), bytes);
                    NextRenderFrame += Frames;
                    run.RenderFramesWritten += Frames;
                }
            }
        }
        run.CapturePatternFrames = capture.PatternFrames();
        run.CaptureBreaks = capture.Breaks();
        return run;
    }

private:
    AsioTest* Test;
    PEPROCESS Process;
    HANDLE Handle;
    HANDLE Event;
    ULONG Frames;
    HostRing* Capture;
    HostRing* Render;
    bool Armed = false;
    bool Aligned = false;
    uint64_t NextRenderFrame = 0;   // the counter goes on from one run to the next
    uint64_t CapturedFrames = 0;    // read since the last whole period
};

}  // namespace asiotest
