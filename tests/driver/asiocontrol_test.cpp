// The private control interface on simulated Fenlow devices, through the
// "\asio" path a user-mode client opens: the request table (state and
// buffer lengths), the information requests, ownership, the rings that
// PREPARE_BUFFERS sizes and maps, its refusals and their rollback, the
// sample-rate change of a second handle while the stream runs, and what
// closing the owner's handle leaves behind.
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "asiohost.h"
#include "io/mapping.h"
#include "ob/object.h"
#include "settings.h"

namespace {

using namespace asiotest;

class AsioControlTest : public AsioTest {
protected:
    // A ring header as the host sees it.
    static ASIO_RING_HEADER Header(uint64_t userAddress)
    {
        ASIO_RING_HEADER h;
        std::memcpy(&h, reinterpret_cast<const void*>(userAddress), sizeof(h));
        return h;
    }

    // The kernel's references on the host's event object.
    LONG_PTR EventReferences(HANDLE event)
    {
        win32::ProcessScope in(Host);
        PVOID object = nullptr;
        EXPECT_EQ(STATUS_SUCCESS,
                  ObReferenceObjectByHandle(event, 0, *ExEventObjectType, KernelMode, &object, nullptr));
        LONG_PTR count = ob::PointerCount(object) - 1;
        ObDereferenceObject(object);
        return count;
    }

    // A request on a file object sent straight to the top of its stack, as
    // one still on its way does when another thread closes the last handle:
    // it reaches the driver after the cleanup.
    Reply LateRequest(PEPROCESS process, PFILE_OBJECT file, ULONG code, void* buffer = nullptr, ULONG in = 0,
                      ULONG out = 0)
    {
        win32::ProcessScope scope(process);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
        PIRP irp = IoBuildDeviceIoControlRequest(code, top, buffer, in, buffer, out, FALSE, &done, &iosb);
        EXPECT_NE(nullptr, irp);
        Reply r;
        if (irp) {
            IoGetNextIrpStackLocation(irp)->FileObject = file;
            if (IoCallDriver(top, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            r.Status = iosb.Status;
            r.Returned = static_cast<ULONG>(iosb.Information);
        }
        ObDereferenceObject(top);
        return r;
    }

    // Nobody holds the streaming interfaces: an exclusive open succeeds.
    bool InterfacesFree()
    {
        if (!NT_SUCCESS(Adapter()->OpenStreams(1, 1, 1)))
            return false;
        Adapter()->CloseStreams(1, 1);
        return true;
    }
};

// Every request against every handle state it may meet and the buffer
// lengths around its minimum: the state test comes first, then the output,
// then the input; failures return nothing.
TEST_F(AsioControlTest, RequestTableByStateAndLength)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    struct Row {
        ULONG State;
        ULONG Code;
        ULONG In;
        ULONG Out;
        NTSTATUS Status;
        ULONG Returned;
    };
    const NTSTATUS Small = STATUS_BUFFER_TOO_SMALL;
    const NTSTATUS Param = STATUS_INVALID_PARAMETER;
    const NTSTATUS State = STATUS_UNSUCCESSFUL;
    const NTSTATUS Unknown = STATUS_INVALID_DEVICE_REQUEST;
    const Row rows[] = {
        {1, IOCTL_ASIO_GET_RATE_RANGE, 0, 8, STATUS_SUCCESS, 8},
        {1, IOCTL_ASIO_GET_RATE_RANGE, 0, 7, Small, 0},
        {1, IOCTL_ASIO_GET_RATE_RANGE, 0, 64, STATUS_SUCCESS, 8},
        {1, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 3, Small, 0},
        {1, IOCTL_ASIO_GET_SAMPLE_RATE, 0, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_SET_SAMPLE_RATE, 3, 0, Param, 0},
        {1, IOCTL_ASIO_GET_DSD_SUPPORT, 0, 2, Small, 0},
        {1, IOCTL_ASIO_GET_SERIAL_NUMBER, 0, 5, Small, 0},
        {1, IOCTL_ASIO_GET_USB_SPEED, 0, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_GET_WAVE_FORMAT, 0, 0, Small, 0},
        {1, IOCTL_ASIO_SET_WAVE_FORMAT, 0, 0, Param, 0},
        {1, IOCTL_ASIO_GET_CAPTURE_PARAM, 16, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_NOP, 0, 0, STATUS_SUCCESS, 0},
        {1, IOCTL_ASIO_NOP, 8, 8, STATUS_SUCCESS, 0},
        {1, IOCTL_ASIO_GET_ERROR_FLAG, 0, 3, Small, 0},
        {1, IOCTL_ASIO_GET_ERROR_FLAG, 0, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_PREPARE_BUFFERS, 28, 16, State, 0},
        {1, IOCTL_ASIO_PREPARE_BUFFERS, 0, 0, State, 0},
        {1, IOCTL_ASIO_START, 0, 0, State, 0},
        {1, IOCTL_ASIO_STOP, 0, 0, State, 0},
        {1, IOCTL_ASIO_RELEASE_BUFFERS, 0, 0, State, 0},
        {1, IOCTL_ASIO_RELEASE, 0, 0, State, 0},
        {1, IOCTL_ASIO_ARM_RINGS, 0, 0, State, 0},
        {1, IOCTL_ASIO_GET_SAMPLE_POSITION, 0, 2, State, 0},
        {1, IOCTL_ASIO_ALIGN_POSITION, 0, 0, State, 0},
        // Driver-wide faults and tuning come only from an owner.
        {1, IOCTL_ASIO_INJECT_RENDER_ERROR, 0, 0, State, 0},
        {1, IOCTL_ASIO_INJECT_CAPTURE_ERROR, 0, 0, State, 0},
        {1, IOCTL_ASIO_SET_PREFILL_FRAMES, 4, 0, State, 0},
        {1, IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, 4, 0, State, 0},
        {1, AsioControlCode(0x809), 0, 0, Unknown, 0},
        {1, AsioControlCode(0x81C), 0, 0, Unknown, 0},
        {1, AsioControlCode(0x822), 0, 0, Unknown, 0},
        // Exactly one u32: a short or a larger output is refused.
        {1, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_GET_SEND_PATH_DELAY, 16, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 3, Small, 0},
        {1, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 0, Small, 0},
        {1, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 5, Param, 0},
        {1, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 64, Param, 0},
        {2, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 4, STATUS_SUCCESS, 4},
        {3, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 4, STATUS_SUCCESS, 4},
        {4, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 8, Param, 0},
        {4, IOCTL_ASIO_GET_SEND_PATH_DELAY, 0, 4, STATUS_SUCCESS, 4},
        {1, IOCTL_ASIO_GET_RATE_RANGE | 1, 0, 8, Unknown, 0},   // another transfer method
        {1, 0x002D1400, 0, 0, Unknown, 0},                      // another device type
        {2, IOCTL_ASIO_ACQUIRE, 0, 0, State, 0},
        {2, IOCTL_ASIO_PREPARE_BUFFERS, 27, 16, Param, 0},
        {2, IOCTL_ASIO_PREPARE_BUFFERS, 28, 0, Param, 0},        // BufferFrames 0
        {2, IOCTL_ASIO_START, 0, 0, State, 0},
        {2, IOCTL_ASIO_RELEASE_BUFFERS, 0, 0, State, 0},
        {2, IOCTL_ASIO_SET_PREFILL_FRAMES, 3, 0, Param, 0},
        {2, IOCTL_ASIO_SET_PREFILL_FRAMES, 4, 0, STATUS_SUCCESS, 0},
        {2, IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, 4, 0, STATUS_SUCCESS, 0},
        {2, IOCTL_ASIO_GET_SAMPLE_POSITION, 0, 4, State, 0},
        {3, IOCTL_ASIO_ARM_RINGS, 0, 0, State, 0},
        {3, IOCTL_ASIO_GET_SAMPLE_POSITION, 0, 4, State, 0},
        {3, IOCTL_ASIO_STOP, 0, 0, State, 0},
        {3, IOCTL_ASIO_PREPARE_BUFFERS, 28, 16, State, 0},
        {3, IOCTL_ASIO_RELEASE, 0, 0, State, 0},
        {3, IOCTL_ASIO_ACQUIRE, 0, 0, State, 0},
        {4, IOCTL_ASIO_GET_SAMPLE_POSITION, 0, 2, Param, 0},
        {4, IOCTL_ASIO_GET_SAMPLE_POSITION, 0, 4, STATUS_SUCCESS, 4},
        {4, IOCTL_ASIO_ALIGN_POSITION, 3, 0, Param, 0},
        {4, IOCTL_ASIO_ALIGN_POSITION, 4, 0, STATUS_SUCCESS, 0},
        {4, IOCTL_ASIO_ARM_RINGS, 0, 0, STATUS_SUCCESS, 0},
        {4, IOCTL_ASIO_START, 0, 0, State, 0},
        {4, IOCTL_ASIO_RELEASE_BUFFERS, 0, 0, State, 0},
        {4, IOCTL_ASIO_RELEASE, 0, 0, State, 0},
        {4, IOCTL_ASIO_GET_ERROR_FLAG, 0, 4, STATUS_SUCCESS, 4},
    };
    for (ULONG state = ASIO_HANDLE_OPEN; state <= ASIO_HANDLE_RUNNING; ++state) {
        SCOPED_TRACE(testing::Message() << "handle state " << state);
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, state, 256, event));
        for (const Row& row : rows) {
            if (row.State != state)
                continue;
            SCOPED_TRACE(testing::Message() << std::hex << "code 0x" << row.Code << std::dec << " in " << row.In
                                            << " out " << row.Out);
            std::vector<unsigned char> in(row.In, 0);
            std::vector<unsigned char> out(row.Out, 0xCC);
            Reply r = Call(Host, handle, row.Code, in.data(), row.In, out.data(), row.Out);
            EXPECT_EQ(row.Status, r.Status);
            EXPECT_EQ(row.Returned, r.Returned);
            if (!NT_SUCCESS(r.Status)) {
                EXPECT_EQ(std::vector<unsigned char>(row.Out, 0xCC), out) << "a failed request wrote back";
            }
        }
        Close(Host, handle);
        win32::ProcessScope in(Host);
        CloseHandle(event);
    }
}

TEST_F(AsioControlTest, InformationRequestsAnswerFromTheDevice)
{
    struct Row {
        const char* Profile;
        ULONG Lowest, Highest, Dsd, Speed;
    };
    for (const Row& row : {Row{"fenlow-0c91", 44100, 96000, 1, 2}, Row{"fenlow-0c93", 44100, 48000, 0, 2}}) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        HANDLE handle = Open(Panel);
        ASIO_RATE_RANGE range = {};
        Reply r = Call(Panel, handle, IOCTL_ASIO_GET_RATE_RANGE, nullptr, 0, &range, sizeof(range));
        EXPECT_EQ(STATUS_SUCCESS, r.Status);
        EXPECT_EQ(row.Lowest, +range.LowestRate);
        EXPECT_EQ(row.Highest, +range.HighestRate);
        EXPECT_EQ(44100u, CallOut(Panel, handle, IOCTL_ASIO_GET_SAMPLE_RATE));
        EXPECT_EQ(row.Dsd, CallOut(Panel, handle, IOCTL_ASIO_GET_DSD_SUPPORT));
        EXPECT_EQ(row.Speed, CallOut(Panel, handle, IOCTL_ASIO_GET_USB_SPEED));
        EXPECT_EQ(3u, CallOut(Panel, handle, IOCTL_ASIO_GET_WAVE_FORMAT));
        EXPECT_EQ(1u, CallOut(Panel, handle, IOCTL_ASIO_GET_CAPTURE_PARAM));
        EXPECT_EQ(0u, CallOut(Panel, handle, IOCTL_ASIO_GET_ERROR_FLAG));

        // The format only changes while no client uses the device.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, CallIn(Panel, handle, IOCTL_ASIO_SET_WAVE_FORMAT, 2));
        EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, handle, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
        EXPECT_EQ(1u, CallOut(Panel, handle, IOCTL_ASIO_GET_WAVE_FORMAT));
        EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, handle, IOCTL_ASIO_SET_WAVE_FORMAT, 3));
        Close(Panel, handle);
        TearDown();
        SetUp();
    }
}

// The send path delay is the render pipe's, as the stack gave it when the
// render interface last opened: nothing before that (a prepare opens no
// interface; the start does), the controller's read-ahead in whole
// milliseconds rounded up from the start on, and still after the stop.
TEST_F(AsioControlTest, SendPathDelayIsTheRenderPipesOnceItOpens)
{
    struct Row {
        ULONG64 ReadAheadHns;
        ULONG Milliseconds;
    };
    for (const Row& row : {Row{0, 0}, Row{5000, 1}, Row{10000, 1}, Row{20000, 2}, Row{25000, 3}}) {
        SCOPED_TRACE(testing::Message() << "read-ahead " << row.ReadAheadHns << " hns");
        ReadAheadHns = row.ReadAheadHns;
        ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
        HANDLE event = NewEvent(Host);
        HANDLE owner = Open(Host);
        EXPECT_EQ(0u, CallOut(Host, owner, IOCTL_ASIO_GET_SEND_PATH_DELAY)) << "no interface opened yet";
        ASSERT_NO_FATAL_FAILURE(Reach(Host, owner, ASIO_HANDLE_PREPARED, 256, event));
        EXPECT_EQ(0u, CallOut(Host, owner, IOCTL_ASIO_GET_SEND_PATH_DELAY)) << "prepared";
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_START).Status);
        EXPECT_EQ(row.Milliseconds, CallOut(Host, owner, IOCTL_ASIO_GET_SEND_PATH_DELAY)) << "running";
        HANDLE panel = Open(Panel);
        EXPECT_EQ(row.Milliseconds, CallOut(Panel, panel, IOCTL_ASIO_GET_SEND_PATH_DELAY)) << "any handle";
        Close(Panel, panel);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_STOP).Status);
        EXPECT_EQ(row.Milliseconds, CallOut(Host, owner, IOCTL_ASIO_GET_SEND_PATH_DELAY)) << "stopped";
        Close(Host, owner);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// A 10-character serial number: the 6-byte probe gets the length and a
// terminator, the 26-byte request the whole text; a buffer in between the
// text cut to fit.
TEST_F(AsioControlTest, SerialNumberIsCutToTheBuffer)
{
    sim::usb::Profile profile = *sim::usb::FindProfile("fenlow-0c91");
    for (auto& [key, text] : profile.strings.strings)
        if (key.second == 3)
            text = u"FL12345678";
    Device = std::make_unique<sim::usb::Device>(profile);
    sim::usb::AttachOptions options;
    options.service = Service;
    ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, options, &Usb));
    Usb->Configure();
    ASSERT_EQ(pnp::NodeState::Started, pnp::State(Usb->Node()));

    HANDLE handle = Open(Panel);
    struct Row {
        ULONG Out;
        NTSTATUS Status;
        ULONG Returned;
        std::u16string Text;
    };
    const Row rows[] = {
        {6, STATUS_BUFFER_OVERFLOW, 6, u""},
        {11, STATUS_BUFFER_OVERFLOW, 11, u"FL"},   // 5 bytes of text: two characters and half a third
        {25, STATUS_BUFFER_OVERFLOW, 25, u"FL1234567"},
        {26, STATUS_SUCCESS, 26, u"FL12345678"},
        {40, STATUS_SUCCESS, 26, u"FL12345678"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Out);
        std::vector<unsigned char> out(row.Out, 0xCC);
        Reply r = Call(Panel, handle, IOCTL_ASIO_GET_SERIAL_NUMBER, nullptr, 0, out.data(), row.Out);
        EXPECT_EQ(row.Status, r.Status);
        ASSERT_EQ(row.Returned, r.Returned);
        uint32_t length = 0;
        std::memcpy(&length, out.data(), 4);
        EXPECT_EQ(10u, length);
        ULONG copied = r.Returned - AsioDeviceStringFixedBytes;
        std::u16string text(copied / 2, u'\0');
        std::memcpy(text.data(), out.data() + 4, text.size() * 2);
        EXPECT_EQ(row.Text, text);
        EXPECT_EQ(0, out[4 + copied]);
        EXPECT_EQ(0, out[5 + copied]);
    }
    Close(Panel, handle);
}

TEST_F(AsioControlTest, QueryFormatsFillsWholeRecords)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE handle = Open(Panel);
    ASSERT_EQ(STATUS_SUCCESS, CallIn(Panel, handle, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
    auto query = [](USHORT tag, ULONG rate) {
        ASIO_FORMAT_QUERY q;
        std::memset(&q, 0xCC, sizeof(q));
        q.FormatTag = tag;
        q.Rate = rate;
        return q;
    };
    ASIO_FORMAT_QUERY in[3] = {query(1, 48000), query(3, 48000), query(1, 22050)};
    ASIO_FORMAT_QUERY out[3];

    // 66 bytes ask for three records: 44 bytes of output cannot hold them.
    Reply r = Call(Panel, handle, IOCTL_ASIO_QUERY_FORMATS, in, 66, out, 44);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, r.Status);
    EXPECT_EQ(0u, r.Returned);

    std::memcpy(out, in, sizeof(in));
    r = Call(Panel, handle, IOCTL_ASIO_QUERY_FORMATS, out, 66, out, 66);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    EXPECT_EQ(66u, r.Returned);
    // 48 kHz PCM: both directions' widest containers; float while
    // "WaveFormat" is PCM, and a rate the device lacks: zeros.
    EXPECT_EQ(2u, +out[0].RenderChannels);
    EXPECT_EQ(32u, +out[0].RenderBits);
    EXPECT_EQ(2u, +out[0].CaptureChannels);
    EXPECT_EQ(32u, +out[0].CaptureBits);
    for (const ASIO_FORMAT_QUERY& q : {out[1], out[2]}) {
        EXPECT_EQ(0u, +q.RenderChannels);
        EXPECT_EQ(0u, +q.RenderBits);
        EXPECT_EQ(0u, +q.CaptureChannels);
        EXPECT_EQ(0u, +q.CaptureBits);
    }

    // An odd tail of input is no record; less than one record is none.
    std::memcpy(out, in, sizeof(in));
    r = Call(Panel, handle, IOCTL_ASIO_QUERY_FORMATS, out, 47, out, 47);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    EXPECT_EQ(44u, r.Returned);
    r = Call(Panel, handle, IOCTL_ASIO_QUERY_FORMATS, out, 21, out, 21);
    EXPECT_EQ(STATUS_SUCCESS, r.Status);
    EXPECT_EQ(0u, r.Returned);

    // A tag other than PCM or float fails the whole request.
    ASIO_FORMAT_QUERY bad[2] = {query(1, 48000), query(2, 48000)};
    r = Call(Panel, handle, IOCTL_ASIO_QUERY_FORMATS, bad, 44, bad, 44);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, r.Status);
    EXPECT_EQ(0u, r.Returned);
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, handle, IOCTL_ASIO_SET_WAVE_FORMAT, 3));
    Close(Panel, handle);
}

TEST_F(AsioControlTest, OwnershipIsExclusiveUntilTheOwnerCloses)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE first = Open(Host);
    HANDLE second = Open(Panel);
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_ACQUIRE).Status);
    EXPECT_EQ(1u, Driver()->IsAsioActive());
    EXPECT_EQ(STATUS_DEVICE_BUSY, Call(Panel, second, IOCTL_ASIO_ACQUIRE).Status);
    EXPECT_EQ(ERROR_BUSY, win32::ErrorFromStatus(STATUS_DEVICE_BUSY));
    // An owner keeps the sample format as it is.
    EXPECT_EQ(STATUS_DEVICE_BUSY, CallIn(Panel, second, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
    EXPECT_EQ(3u, CallOut(Panel, second, IOCTL_ASIO_GET_WAVE_FORMAT));

    Close(Host, first);
    EXPECT_EQ(0u, Driver()->IsAsioActive());
    EXPECT_EQ(STATUS_SUCCESS, Call(Panel, second, IOCTL_ASIO_ACQUIRE).Status);
    EXPECT_EQ(STATUS_SUCCESS, Call(Panel, second, IOCTL_ASIO_RELEASE).Status);
    EXPECT_EQ(0u, Driver()->IsAsioActive());
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, second, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, second, IOCTL_ASIO_SET_WAVE_FORMAT, 3));
    Close(Panel, second);
}

// Ring sizes in frames of the device's format: three host periods, the
// render ring one millisecond more with both directions and pre-filled with
// a period and half a millisecond of silence.
TEST_F(AsioControlTest, PrepareSizesMapsAndPrefillsTheRings)
{
    struct Row {
        const char* What;
        const char* Profile;
        ULONG Rate;
        ULONG Frames;
        bool Capture, Render;
        ULONG CaptureBytes, CaptureFrameBytes, RenderBytes, RenderFrameBytes, Prefill;
    };
    const Row rows[] = {
        {"both at 48 kHz, 24-bit", "fenlow-0c93", 48000, 256, true, true, 768 * 6, 6, 816 * 6, 6, 1680},
        {"render only at 44.1 kHz", "fenlow-0c91", 44100, 32, false, true, 0, 0, 135 * 8, 8, 0},
        {"capture only, a period under a millisecond", "fenlow-0c91", 44100, 20, true, false, 135 * 8, 8, 0, 0, 0},
        {"both, 6 capture channels", "fenlow-0c94", 44100, 512, true, true, 1536 * 18, 18, 1581 * 6, 6,
         3 * (512 + 23) * 2},
        {"both, four of the largest ASIO buffer", "fenlow-0c91", 44100, 16384, true, true, 49152 * 8, 8,
         49197 * 8, 8, 4 * (16384 + 23) * 2},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile, [&](const std::u16string& key) {
            ULONG rate = row.Rate;
            reg::SetValue(key, u"SampleRate", REG_DWORD, &rate, sizeof(rate));
        }));
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_EQ(STATUS_SUCCESS,
                  Prepare(Host, handle, PrepareRequest(row.Frames, row.Capture, row.Render, event), &reply));
        struct Ring {
            uint64_t Address;
            ULONG Bytes, FrameBytes, Level;
        };
        for (const Ring& ring : {Ring{reply.CaptureRing, row.CaptureBytes, row.CaptureFrameBytes, 0},
                                 Ring{reply.RenderRing, row.RenderBytes, row.RenderFrameBytes, row.Prefill}}) {
            if (ring.Bytes == 0) {
                EXPECT_EQ(0u, ring.Address);
                continue;
            }
            ASSERT_NE(0u, ring.Address);
            // The host's own mapping of the kernel's block.
            EXPECT_EQ(Host, mm::ProcessOfUserAddress(reinterpret_cast<const void*>(ring.Address)));
            ASIO_RING_HEADER h = Header(ring.Address);
            EXPECT_EQ(ring.Bytes, h.Capacity);
            EXPECT_EQ(ring.FrameBytes, h.BytesPerFrame);
            EXPECT_EQ(ring.Level, h.Level);
            EXPECT_EQ(ring.Level, h.WriteOffset);
            EXPECT_EQ(0u, h.ReadOffset);
            EXPECT_EQ(0u, h.ErrorFlag);
        }
        EXPECT_EQ(row.Capture + row.Render, mm::LiveUserMappings(Host));
        Close(Host, handle);
        EXPECT_EQ(0u, mm::LiveUserMappings(Host));
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// A refused prepare leaves the owner as it was: no ring, no mapping, no
// event reference, PCM, the interfaces free; the next good prepare works.
TEST_F(AsioControlTest, PrepareRefusalsRollBackEverything)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    HANDLE mutex;
    {
        win32::ProcessScope in(Host);
        mutex = CreateMutexW(nullptr, FALSE, nullptr);
    }
    struct Row {
        const char* What;
        ASIO_PREPARE_REQUEST Request;
        int FailMapping;   // the Nth user mapping from now fails
        NTSTATUS Status;
    };
    auto request = [&](ULONG frames, bool capture, bool render, HANDLE e, USHORT mode = 0, USHORT tag = 1) {
        return PrepareRequest(frames, capture, render, e, mode, tag);
    };
    const Row rows[] = {
        {"no frames", request(0, true, true, event), 0, STATUS_INVALID_PARAMETER},
        {"no direction", request(256, false, false, event), 0, STATUS_INVALID_PARAMETER},
        {"tag 2", request(256, true, true, event, 0, 2), 0, STATUS_INVALID_DEVICE_REQUEST},
        {"DSD with float", request(256, true, true, event, 1, 3), 0, STATUS_INVALID_DEVICE_REQUEST},
        {"a stream mode the device has no name for", request(256, true, true, event, 7), 0,
         STATUS_INVALID_DEVICE_REQUEST},
        {"frames whose ring needs more than 32 bits", request(0xFFFFFFFF, true, true, event), 0,
         STATUS_INVALID_PARAMETER},
        {"frames whose ring bytes overflow", request(0x40000000, true, true, event), 0, STATUS_INVALID_PARAMETER},
        {"render only, frames whose ring needs more than 32 bits", request(0x60000000, false, true, event), 0,
         STATUS_INVALID_PARAMETER},
        {"a period beyond four of the largest ASIO buffer", request(16385, true, true, event), 0,
         STATUS_INVALID_PARAMETER},
        {"render only, a period beyond four of the largest ASIO buffer", request(16385, false, true, event), 0,
         STATUS_INVALID_PARAMETER},
        {"a mutex for the event", request(256, true, true, mutex), 0, STATUS_OBJECT_TYPE_MISMATCH},
        {"DSD, a mutex for the event", request(256, true, true, mutex, 1), 0, STATUS_OBJECT_TYPE_MISMATCH},
        {"no such handle", request(256, true, true, reinterpret_cast<HANDLE>(0x7770)), 0, STATUS_INVALID_HANDLE},
        {"a kernel handle's value, sign-extended",
         request(256, true, true, reinterpret_cast<HANDLE>(0xFFFFFFFF80000004ull)), 0, STATUS_INVALID_HANDLE},
        {"capture ring not mapped", request(256, true, true, event), 1, STATUS_INSUFFICIENT_RESOURCES},
        {"render ring not mapped", request(256, true, true, event), 2, STATUS_INSUFFICIENT_RESOURCES},
    };
    HANDLE handle = Open(Host);
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
    const LONG_PTR references = EventReferences(event);
    const size_t blocks = EngineBlocks();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        if (row.FailMapping)
            mm::FailNthUserMapping(row.FailMapping);
        ASIO_PREPARE_REPLY reply = {1, 1};
        EXPECT_EQ(row.Status, Prepare(Host, handle, row.Request, &reply));
        mm::ClearFaults();
        EXPECT_EQ(0u, mm::LiveUserMappings(Host));
        EXPECT_EQ(references, EventReferences(event));
        EXPECT_EQ(blocks, EngineBlocks());
        EXPECT_EQ(0u, Driver()->GetPreparedStreamMode());
        EXPECT_EQ(0u, Device->StreamMode(FenlowRenderInterface));
        EXPECT_EQ(0u, Device->StreamMode(FenlowCaptureInterface));
        EXPECT_TRUE(InterfacesFree());
        // Still the owner, unprepared.
        EXPECT_EQ(STATUS_UNSUCCESSFUL, Call(Host, handle, IOCTL_ASIO_START).Status);
    }
    ASSERT_EQ(STATUS_SUCCESS, Prepare(Host, handle, request(256, true, true, event)));
    EXPECT_EQ(references + 1, EventReferences(event));
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_RELEASE_BUFFERS).Status);
    EXPECT_EQ(references, EventReferences(event));
    Close(Host, handle);
    win32::ProcessScope in(Host);
    CloseHandle(mutex);
    CloseHandle(event);
}

// A device whose rate follows the host has no rate until one is set.
TEST_F(AsioControlTest, RateFollowingDeviceNeedsARateBeforeItPrepares)
{
    ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-render-only"));
    HANDLE handle = Open(Host);
    HANDLE event = NewEvent(Host);
    EXPECT_EQ(0u, CallOut(Host, handle, IOCTL_ASIO_GET_SAMPLE_RATE));
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Prepare(Host, handle, PrepareRequest(64, true, true, event)));
    EXPECT_EQ(STATUS_NO_MATCH, Prepare(Host, handle, PrepareRequest(64, false, true, event)));
    EXPECT_TRUE(InterfacesFree());
    EXPECT_EQ(STATUS_INVALID_PARAMETER, CallIn(Host, handle, IOCTL_ASIO_SET_SAMPLE_RATE, 12345));
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Host, handle, IOCTL_ASIO_SET_SAMPLE_RATE, 48000));
    // Still the host's rate, not a fixed one.
    EXPECT_EQ(0u, CallOut(Host, handle, IOCTL_ASIO_GET_SAMPLE_RATE));
    ASIO_PREPARE_REPLY reply = {};
    ASSERT_EQ(STATUS_SUCCESS, Prepare(Host, handle, PrepareRequest(64, false, true, event), &reply));
    // 3 x max(48 x param1, 64) frames of 2 x 24 bits.
    EXPECT_EQ(192u * 6, Header(reply.RenderRing).Capacity);
    Close(Host, handle);
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// Streams a WaveRT client holds open: shared opens count on a device with
// both directions, while DSD needs the interfaces alone and a render-only
// device opens each direction once.
TEST_F(AsioControlTest, PrepareWhileWaveRtHoldsTheInterfaces)
{
    struct Row {
        const char* Profile;
        USHORT Mode;
        NTSTATUS Status;
    };
    for (const Row& row : {Row{"fenlow-0c91", 0, STATUS_SUCCESS}, Row{"fenlow-0c91", 1, STATUS_DEVICE_BUSY},
                           Row{"generic-uac1-fs-render-only", 0, STATUS_DEVICE_BUSY}}) {
        SCOPED_TRACE(testing::Message() << row.Profile << " mode " << row.Mode);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        HANDLE handle = Open(Host);
        HANDLE event = NewEvent(Host);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
        ASSERT_EQ(STATUS_SUCCESS, CallIn(Host, handle, IOCTL_ASIO_SET_SAMPLE_RATE, 44100));
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(0, 1, 0));
        ULONG64 before = NowHns();
        EXPECT_EQ(row.Status, Prepare(Host, handle, PrepareRequest(256, false, true, event, row.Mode)));
        if (row.Status == STATUS_DEVICE_BUSY) {
            // Ten attempts, 1 ms apart.
            EXPECT_GE(NowHns() - before, 9 * 10000u);
            EXPECT_LT(NowHns() - before, 12 * 10000u);
            EXPECT_EQ(0u, mm::LiveUserMappings(Host));
        } else {
            EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_RELEASE_BUFFERS).Status);
        }
        EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(0, 1));
        EXPECT_TRUE(InterfacesFree());
        Close(Host, handle);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// The control panel's rate change stops the owner's stream without
// touching the owner's state; the owner stops and starts again.
TEST_F(AsioControlTest, SampleRateChangeFromAnotherHandleStopsTheRunningStream)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    HANDLE owner = Open(Host);
    ASSERT_NO_FATAL_FAILURE(Reach(Host, owner, ASIO_HANDLE_RUNNING, 256, event));
    SleepMs(50);
    EXPECT_EQ(1u, Driver()->IsAsioStreaming());
    EXPECT_EQ((Counts{2, 2}), LastCounts());

    // A rate refused leaves the rate: the owner's stop and start stream on.
    HANDLE panel = Open(Panel);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, CallIn(Panel, panel, IOCTL_ASIO_SET_SAMPLE_RATE, 12345));
    EXPECT_EQ(0u, Driver()->IsAsioStreaming());
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    EXPECT_EQ(44100u, CallOut(Panel, panel, IOCTL_ASIO_GET_SAMPLE_RATE));
    // The owner's handle still runs as far as it knows.
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_GET_SAMPLE_POSITION, nullptr, 0,
                                   std::vector<unsigned char>(4).data(), 4)
                                  .Status);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_STOP).Status);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_START).Status);
    SleepMs(50);
    EXPECT_EQ(1u, Driver()->IsAsioStreaming());
    EXPECT_EQ((Counts{2, 2}), LastCounts());

    // A new rate: the rings made for 44100 Hz do not start again; prepared
    // afresh, the stream runs at 48000 Hz.
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, panel, IOCTL_ASIO_SET_SAMPLE_RATE, 48000));
    EXPECT_EQ(0u, Driver()->IsAsioStreaming());
    EXPECT_EQ(48000u, CallOut(Panel, panel, IOCTL_ASIO_GET_SAMPLE_RATE));
    EXPECT_EQ(std::optional<uint32_t>(48000), Device->ClockRate(FenlowClock));
    Close(Panel, panel);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_STOP).Status);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, Call(Host, owner, IOCTL_ASIO_START).Status);
    EXPECT_EQ(0u, Driver()->IsAsioStreaming());
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_RELEASE_BUFFERS).Status);
    ASIO_PREPARE_REPLY reply = {};
    ASSERT_EQ(STATUS_SUCCESS, Prepare(Host, owner, PrepareRequest(256, true, true, event), &reply));
    // The capture ring's 768 frames and 48 frames of a millisecond.
    EXPECT_EQ(816u * 8u, Header(reply.RenderRing).Capacity);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_START).Status);
    SleepMs(50);
    EXPECT_EQ(1u, Driver()->IsAsioStreaming());
    EXPECT_EQ((Counts{2, 2}), LastCounts());
    for (uint8_t i : {FenlowRenderInterface, FenlowCaptureInterface})
        EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(i));
    Close(Host, owner);
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// A rate change from another handle, even to the rate in use, stops the
// owner's stream and, running or only prepared, its host is told through
// both rings' error flags and its data event (it would otherwise wait for
// ever, or start its rings at a rate they were not made for), while the
// buffer set's own flag stays clear, so the host resets instead of
// restarting. The owner's own change raises nothing: its host knows. A
// start on rings made for another rate is refused.
TEST_F(AsioControlTest, SampleRateChangeFromAnotherHandleTellsTheOwnersHost)
{
    struct Row {
        const char* What;
        bool FromOwner;
        bool Running;
        ULONG Rate;
        uint32_t Flag;
        NTSTATUS Start;
    };
    const NTSTATUS OtherRate = STATUS_INVALID_DEVICE_STATE;
    const Row rows[] = {
        {"another handle, the same rate", false, true, 44100, 1, STATUS_SUCCESS},
        {"another handle, a new rate", false, true, 48000, 1, OtherRate},
        {"another handle, a rate refused", false, true, 12345, 1, STATUS_SUCCESS},
        {"the owner itself", true, true, 44100, 0, STATUS_SUCCESS},
        {"the owner itself, a new rate", true, true, 48000, 0, OtherRate},
        {"another handle while prepared, the same rate", false, false, 44100, 1, STATUS_SUCCESS},
        {"another handle while prepared, a new rate", false, false, 48000, 1, OtherRate},
        {"the owner itself while prepared, a new rate", true, false, 48000, 0, OtherRate},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
        HANDLE event = NewEvent(Host);
        HANDLE owner = Open(Host);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_NO_FATAL_FAILURE(
            Reach(Host, owner, row.Running ? ASIO_HANDLE_RUNNING : ASIO_HANDLE_PREPARED, 256, event, &reply));
        if (row.Running) {
            ASSERT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_ARM_RINGS).Status);
            SleepMs(20);
        }
        HANDLE other = Open(Panel);
        PEPROCESS sender = row.FromOwner ? Host : Panel;
        bool signalled = false;
        {
            win32::ProcessScope in(Host);
            WaitForSingleObject(event, 0);
            CallIn(sender, row.FromOwner ? owner : other, IOCTL_ASIO_SET_SAMPLE_RATE, row.Rate);
            signalled = WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
        }
        EXPECT_EQ(0u, Driver()->IsAsioStreaming());
        EXPECT_EQ(row.Flag, Header(reply.CaptureRing).ErrorFlag);
        EXPECT_EQ(row.Flag, Header(reply.RenderRing).ErrorFlag);
        if (!row.Running) {
            EXPECT_EQ(row.Flag != 0, signalled);
        }
        EXPECT_EQ(0u, CallOut(Host, owner, IOCTL_ASIO_GET_ERROR_FLAG));
        Close(Panel, other);
        // The owner's restart clears the flags again, on rings of the rate
        // the device runs at.
        if (row.Running) {
            EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_STOP).Status);
        }
        EXPECT_EQ(row.Start, Call(Host, owner, IOCTL_ASIO_START).Status);
        if (NT_SUCCESS(row.Start)) {
            EXPECT_EQ(0u, Header(reply.CaptureRing).ErrorFlag);
            EXPECT_EQ(1u, Driver()->IsAsioStreaming());
        } else {
            EXPECT_EQ(0u, Driver()->IsAsioStreaming());
            EXPECT_EQ((Counts{0, 0}), LastCounts());
        }
        Close(Host, owner);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// Closing the owner's handle in state 4, or the host process ending with it
// open, stops the stream, releases the rings and the event, returns the
// device to PCM and gives up ownership.
TEST_F(AsioControlTest, OwnerGoingWhileRunningLeavesNothing)
{
    struct Row {
        const char* What;
        USHORT Mode;
        bool ProcessEnds;
    };
    const Row rows[] = {
        {"PCM, handle closed", 0, false},
        {"DSD, handle closed", 1, false},
        {"DSD, host process ends", 1, true},
    };
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    const uint64_t teardowns = mm::GetCounters().ExitTeardowns;
    std::optional<size_t> blocks;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        const LONG_PTR references = EventReferences(event);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
        ASSERT_EQ(STATUS_SUCCESS, Prepare(Host, handle, PrepareRequest(256, true, true, event, row.Mode)));
        EXPECT_EQ(row.Mode, Device->StreamMode(FenlowRenderInterface));
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_START).Status);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ARM_RINGS).Status);
        SleepMs(100);
        EXPECT_EQ(references + 1, EventReferences(event));
        PVOID eventObject = nullptr;
        if (row.ProcessEnds) {
            {
                win32::ProcessScope in(Host);
                ASSERT_EQ(STATUS_SUCCESS,
                          ObReferenceObjectByHandle(event, 0, *ExEventObjectType, KernelMode, &eventObject, nullptr));
            }
            ob::DestroyProcess(Host);
            Host = ob::CreateProcess("asiohost.exe");
        } else {
            Close(Host, handle);
        }
        EXPECT_EQ(teardowns, mm::GetCounters().ExitTeardowns) << "a mapping outlived its cleanup";
        EXPECT_EQ(0u, mm::LiveUserMappings());
        if (eventObject) {
            EXPECT_EQ(1, ob::PointerCount(eventObject));   // only the test's own reference
            ObDereferenceObject(eventObject);
        } else {
            EXPECT_EQ(references, EventReferences(event));
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        EXPECT_EQ(0u, Driver()->IsAsioStreaming());
        EXPECT_EQ(0u, Driver()->IsAsioActive());
        EXPECT_EQ(0u, Driver()->GetPreparedStreamMode());
        EXPECT_EQ(0u, Device->StreamMode(FenlowRenderInterface));
        EXPECT_EQ((Counts{0, 0}), LastCounts());
        for (uint8_t i : {FenlowRenderInterface, FenlowCaptureInterface})
            EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(i));
        EXPECT_TRUE(InterfacesFree());
        // Nobody owns the device, and the format may change again.
        HANDLE next = Open(Panel);
        EXPECT_EQ(STATUS_SUCCESS, Call(Panel, next, IOCTL_ASIO_ACQUIRE).Status);
        Close(Panel, next);
        next = Open(Panel);
        EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, next, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
        EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, next, IOCTL_ASIO_SET_WAVE_FORMAT, 3));
        Close(Panel, next);
        // Each run leaves the pool as the one before it.
        if (blocks) {
            EXPECT_EQ(*blocks, EngineBlocks());
        }
        blocks = EngineBlocks();
    }
}

// The host writes nonsense over both ring headers while the stream runs:
// the kernel streams on, and stop and release still close both directions.
TEST_F(AsioControlTest, ScribbledRingHeadersHideNothingFromTheKernel)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    HANDLE handle = Open(Host);
    ASIO_PREPARE_REPLY reply = {};
    ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, ASIO_HANDLE_RUNNING, 256, event, &reply));
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ARM_RINGS).Status);
    SleepMs(20);
    for (uint64_t address : {reply.CaptureRing, reply.RenderRing}) {
        auto* h = reinterpret_cast<ASIO_RING_HEADER*>(address);
        h->Capacity = 0;
        h->BytesPerFrame = 0;
        h->Level = 0x80000000u;
        h->WriteOffset = 0xFFFFFFF0u;
        h->ReadOffset = 0xFFFFFFF0u;
        h->Adjust = INT32_MIN;
    }
    SleepMs(100);
    EXPECT_GT(Driver()->GetAsioBufferSet().RenderRing().GetHeaderFaults(), 0u);
    Device->AdvanceTo(NowHns());
    uint64_t packets = Device->Render(FenlowRender)->packets;
    SleepMs(50);
    Device->AdvanceTo(NowHns());
    EXPECT_GT(Device->Render(FenlowRender)->packets, packets + 300);

    EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_STOP).Status);
    // A stop puts the headers right again from the kernel's own records.
    EXPECT_EQ(813u * 8, Header(reply.RenderRing).Capacity);
    EXPECT_EQ(768u * 8, Header(reply.CaptureRing).Capacity);
    for (uint64_t address : {reply.CaptureRing, reply.RenderRing})
        reinterpret_cast<ASIO_RING_HEADER*>(address)->Capacity = 0;
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_RELEASE_BUFFERS).Status);
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    EXPECT_EQ(0u, mm::LiveUserMappings(Host));
    EXPECT_TRUE(InterfacesFree());
    Close(Host, handle);
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// Unplugged while the stream runs: the handle's requests fail or find the
// device gone, and its close still unwinds everything before the stack goes.
TEST_F(AsioControlTest, UnplugWhileRunningThenCloseUnwinds)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    HANDLE handle = Open(Host);
    ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, ASIO_HANDLE_RUNNING, 256, event));
    SleepMs(50);
    pnp::NodeRef node(Usb->Node());
    ASSERT_EQ(STATUS_SUCCESS, Usb->Unplug());
    SleepMs(50);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_STOP).Status);
    EXPECT_NE(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_START).Status);
    Close(Host, handle);
    EXPECT_EQ(0u, mm::LiveUserMappings(Host));
    EXPECT_TRUE(pnp::WaitForRemoval(node, 10 * 10'000'000LL));
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// Requests that reach the driver after the handle's cleanup are refused,
// whatever state the cleanup left: taking ownership or mapping rings then
// would outlive the handle (its close comes without another cleanup), and
// every later host would find the device busy.
TEST_F(AsioControlTest, RequestsAfterCleanupAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    struct Row {
        const char* What;
        ULONG State;                  // reached before the cleanup
        std::vector<ULONG> Late;      // sent after it, in order
    };
    const Row rows[] = {
        {"acquire", ASIO_HANDLE_OPEN, {IOCTL_ASIO_ACQUIRE}},
        {"acquire, prepare, start", ASIO_HANDLE_OPEN,
         {IOCTL_ASIO_ACQUIRE, IOCTL_ASIO_PREPARE_BUFFERS, IOCTL_ASIO_START}},
        {"an owner's prepare", ASIO_HANDLE_OWNER, {IOCTL_ASIO_PREPARE_BUFFERS}},
        {"a running owner's information and fault requests", ASIO_HANDLE_RUNNING,
         {IOCTL_ASIO_GET_SAMPLE_RATE, IOCTL_ASIO_INJECT_RENDER_ERROR, IOCTL_ASIO_START}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        HANDLE handle = Open(Host);
        ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, row.State));
        PFILE_OBJECT file;
        {
            win32::ProcessScope in(Host);
            file = io::ReferenceFileObject(handle);
        }
        ASSERT_NE(nullptr, file);
        Close(Host, handle);   // the cleanup; the close waits for the file's last reference
        for (ULONG code : row.Late) {
            unsigned char buffer[sizeof(ASIO_PREPARE_REQUEST)] = {};
            ASIO_PREPARE_REQUEST request = PrepareRequest(256, true, true, nullptr);
            std::memcpy(buffer, &request, sizeof(request));
            Reply r = LateRequest(Host, file, code, buffer, sizeof(buffer), sizeof(buffer));
            EXPECT_EQ(STATUS_FILE_CLOSED, r.Status) << std::hex << code;
            EXPECT_EQ(0u, r.Returned);
        }
        EXPECT_EQ(0u, mm::LiveUserMappings(Host));
        ObDereferenceObject(file);   // the close
        EXPECT_EQ(0u, mm::LiveUserMappings(Host));
        EXPECT_EQ(0u, Driver()->IsAsioActive());
        EXPECT_EQ(0u, Driver()->IsAsioStreaming());
        EXPECT_EQ((Counts{0, 0}), LastCounts());
        EXPECT_TRUE(InterfacesFree());
        HANDLE next = Open(Panel);
        EXPECT_EQ(STATUS_SUCCESS, Call(Panel, next, IOCTL_ASIO_ACQUIRE).Status) << "the device stayed owned";
        Close(Panel, next);
    }
}

// The host's handle lives on in another process (duplicated into it, or
// inherited by a child) when the host ends: the rings mapped into the host
// go with it, before its address space does (the machine bug checks on a
// mapping left at a process's end), and so do its stream and ownership. The
// handle left behind is an open one again.
TEST_F(AsioControlTest, RingsGoWithTheProcessTheyAreMappedIn)
{
    struct Row {
        const char* What;
        bool Inherit;       // else duplicated into the panel's process
        ULONG State;
    };
    const Row rows[] = {
        {"duplicated, prepared", false, ASIO_HANDLE_PREPARED},
        {"duplicated, running", false, ASIO_HANDLE_RUNNING},
        {"inherited, running", true, ASIO_HANDLE_RUNNING},
    };
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, row.State, 256, event));
        SleepMs(20);
        PEPROCESS heir = Panel;
        HANDLE kept = nullptr;
        if (row.Inherit) {
            heir = ob::CreateProcess("child.exe");
            win32::ProcessScope in(Host);
            ASSERT_TRUE(SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
            ASSERT_EQ(1u, ob::InheritHandles(Host, heir));
            kept = handle;
        } else {
            win32::ProcessScope in(Host);
            HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, Panel->UniqueProcessId);
            ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, target, &kept, 0, FALSE, DUPLICATE_SAME_ACCESS));
            CloseHandle(target);
        }
        EXPECT_EQ(2u, mm::LiveUserMappings(Host));
        ob::DestroyProcess(Host);
        Host = ob::CreateProcess("asiohost.exe");
        EXPECT_EQ(0u, mm::LiveUserMappings());
        EXPECT_EQ(0u, Driver()->IsAsioStreaming());
        EXPECT_EQ(0u, Driver()->IsAsioActive());
        EXPECT_EQ((Counts{0, 0}), LastCounts());
        EXPECT_TRUE(InterfacesFree());
        // Another host may own the device at once.
        HANDLE next = Open(Host);
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, next, IOCTL_ASIO_ACQUIRE).Status);
        Close(Host, next);
        // The handle left behind is open and may own the device again.
        EXPECT_EQ(STATUS_UNSUCCESSFUL, Call(heir, kept, IOCTL_ASIO_START).Status);
        EXPECT_EQ(STATUS_SUCCESS, Call(heir, kept, IOCTL_ASIO_ACQUIRE).Status);
        ASSERT_EQ(STATUS_SUCCESS, Prepare(heir, kept, PrepareRequest(256, true, true, nullptr)));
        EXPECT_EQ(2u, mm::LiveUserMappings(heir));
        Close(heir, kept);
        EXPECT_EQ(0u, mm::LiveUserMappings());
        if (row.Inherit)
            ob::DestroyProcess(heir);
    }
}

// The fault and tuning requests of one device's owner reach that device's
// streams only: a second device's owner gets its computed pre-fill, and its
// render and capture completions see no injected failure.
TEST_F(AsioControlTest, FaultAndTuningRequestsStayWithTheirDevice)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    // A second Fenlow on the same machine.
    sim::usb::Device second(*sim::usb::FindProfile("fenlow-0c91"));
    sim::usb::AttachOptions options;
    options.service = Service;
    options.serial = u"SECOND";
    std::unique_ptr<sim::usb::Attachment> usb;
    ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(second, options, &usb));
    usb->Configure();
    ASSERT_EQ(pnp::NodeState::Started, pnp::State(usb->Node()));
    auto* other = static_cast<CUSBAudioAdapter*>(GetAdapterExtension(IoGetAttachedDevice(usb->Pdo()))->Adapter);
    ASSERT_NE(nullptr, other);
    ASSERT_NE(Driver(), other);
    std::u16string otherPath;
    for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(usb->Node()))
        if (IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.Enabled)
            otherPath = i.SymbolicLink.substr(0, i.SymbolicLink.rfind(u'\\')) + u"\\asio";
    ASSERT_FALSE(otherPath.empty());

    // The first device's owner injects and tunes.
    HANDLE first = Open(Host);
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_ACQUIRE).Status);
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Host, first, IOCTL_ASIO_SET_PREFILL_FRAMES, 10));
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Host, first, IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, 7));
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_INJECT_RENDER_ERROR).Status);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_INJECT_CAPTURE_ERROR).Status);

    // The second device's owner prepares and streams untouched.
    HANDLE handle = nullptr;
    {
        win32::ProcessScope in(Panel);
        ASSERT_EQ(STATUS_SUCCESS, io::CreateFile(otherPath, &handle));
    }
    HANDLE event = NewEvent(Panel);
    ASIO_PREPARE_REPLY reply = {};
    ASSERT_EQ(STATUS_SUCCESS, Call(Panel, handle, IOCTL_ASIO_ACQUIRE).Status);
    ASSERT_EQ(STATUS_SUCCESS, Prepare(Panel, handle, PrepareRequest(256, true, true, event), &reply));
    // 256 frames and half a millisecond of 8-byte frames, not 10 frames.
    EXPECT_EQ((256u + 23u) * 8u, Header(reply.RenderRing).Level);
    EXPECT_EQ(0u, other->RenderTransferFramesOverride);
    ASSERT_EQ(STATUS_SUCCESS, Call(Panel, handle, IOCTL_ASIO_START).Status);
    ASSERT_EQ(STATUS_SUCCESS, Call(Panel, handle, IOCTL_ASIO_ARM_RINGS).Status);
    SleepMs(100);
    EXPECT_EQ(0u, CallOut(Panel, handle, IOCTL_ASIO_GET_ERROR_FLAG));
    EXPECT_EQ(0u, Header(reply.CaptureRing).ErrorFlag);
    // Read as the completions take them: atomically, while they run.
    auto current = [](LONG& flag) { return InterlockedCompareExchange(&flag, 0, 0); };
    EXPECT_EQ(0, current(other->InjectRenderError));
    EXPECT_EQ(0, current(other->InjectCaptureError));
    // The first device still holds its own, untaken.
    EXPECT_EQ(1, current(Driver()->InjectRenderError));
    EXPECT_EQ(1, current(Driver()->InjectCaptureError));
    EXPECT_EQ(7u, Driver()->RenderTransferFramesOverride);
    EXPECT_EQ(STATUS_SUCCESS, Call(Panel, handle, IOCTL_ASIO_STOP).Status);
    Close(Panel, handle);
    Close(Host, first);
    {
        win32::ProcessScope in(Panel);
        CloseHandle(event);
    }
    usb->Unplug();
}

// Whatever the last owner tuned or left pending goes with its ownership,
// however that ends: the next owner's pre-fill is the computed one, no
// override or injected fault is left, and its counter reaches the device
// whole with no recovery.
TEST_F(AsioControlTest, NextOwnerStartsFromTheDefaults)
{
    enum class End { Release, Close, ProcessEnds };
    struct Row {
        const char* What;
        End How;
    };
    const Row rows[] = {
        {"released", End::Release},
        {"handle closed", End::Close},
        {"process ended", End::ProcessEnds},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
        HANDLE firstEvent = NewEvent(Host);
        HANDLE first = Open(Host);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_ACQUIRE).Status);
        EXPECT_EQ(STATUS_SUCCESS, CallIn(Host, first, IOCTL_ASIO_SET_PREFILL_FRAMES, 1));
        EXPECT_EQ(STATUS_SUCCESS, CallIn(Host, first, IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, 1));
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_INJECT_RENDER_ERROR).Status);
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_INJECT_CAPTURE_ERROR).Status);
        ASSERT_EQ(STATUS_SUCCESS,
                  Prepare(Host, first, PrepareRequest(256, true, true, firstEvent, ASIO_STREAM_MODE_PCM, 1, 100)));
        switch (row.How) {
        case End::Release:
            EXPECT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_RELEASE_BUFFERS).Status);
            EXPECT_EQ(STATUS_SUCCESS, Call(Host, first, IOCTL_ASIO_RELEASE).Status);
            break;
        case End::Close:
            Close(Host, first);
            break;
        case End::ProcessEnds:
            ob::DestroyProcess(Host);
            Host = ob::CreateProcess("asiohost.exe");
            break;
        }

        HANDLE event = NewEvent(Panel);
        HANDLE next = Open(Panel);
        ASSERT_EQ(STATUS_SUCCESS, Call(Panel, next, IOCTL_ASIO_ACQUIRE).Status);
        EXPECT_EQ(0, InterlockedCompareExchange(&Driver()->InjectRenderError, 0, 0));
        EXPECT_EQ(0, InterlockedCompareExchange(&Driver()->InjectCaptureError, 0, 0));
        EXPECT_EQ(0u, Driver()->RenderTransferFramesOverride);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_EQ(STATUS_SUCCESS, Prepare(Panel, next, PrepareRequest(256, true, true, event), &reply));
        // 256 frames and half a millisecond of 8-byte frames, not 1 frame.
        EXPECT_EQ((256u + 23u) * 8u, Header(reply.RenderRing).Level);
        ASSERT_EQ(STATUS_SUCCESS, Call(Panel, next, IOCTL_ASIO_START).Status);
        const uint64_t recoveries = trace::Count("recovery begun");
        AsioHost host(this, Panel, next, event, reply, 256);
        HostRun run = host.Run(10'000'000, 2, 2);
        Device->AdvanceTo(NowHns());
        sim::usb::RenderStats rendered = *Device->Render(FenlowRender);
        EXPECT_EQ(0u, run.Timeouts);
        EXPECT_EQ(0u, run.RingErrors);
        EXPECT_EQ(0u, CallOut(Panel, next, IOCTL_ASIO_GET_ERROR_FLAG));
        EXPECT_EQ(recoveries, trace::Count("recovery begun"));
        EXPECT_GT(double(rendered.patternFrames), 44100 * 0.95);
        EXPECT_EQ(0u, rendered.patternBreaks);
        EXPECT_EQ(0u, rendered.underrunEvents);
        Close(Panel, next);
        if (row.How == End::Release)
            Close(Host, first);
        {
            win32::ProcessScope in(Panel);
            CloseHandle(event);
        }
        if (row.How != End::ProcessEnds) {
            win32::ProcessScope in(Host);
            CloseHandle(firstEvent);
        }
        TearDown();
        SetUp();
    }
}

// Another handle's format query costs the device's rate ranges per record:
// one request is bounded (a longer one is refused before the device hears
// of it), and even the longest holds nothing the owner's stop needs.
TEST_F(AsioControlTest, AnotherHandlesLongestQueryHoldsNoStopOfTheOwner)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    HANDLE owner = Open(Host);
    ASSERT_NO_FATAL_FAILURE(Reach(Host, owner, ASIO_HANDLE_RUNNING, 256, event));
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_ARM_RINGS).Status);
    SleepMs(20);

    // Every rate-range answer takes 20 ms.
    sim::usb::RequestFault slow;
    slow.match.bmRequestType = 0xA1;
    slow.match.bRequest = 0x02;
    slow.action = sim::usb::FaultAction::Delay;
    slow.delayHns = 200000;
    slow.times = 0;
    const int fault = Device->AddFault(slow);

    HANDLE panel = Open(Panel);
    auto records = [](size_t count) {
        std::vector<ASIO_FORMAT_QUERY> q(count);
        for (ASIO_FORMAT_QUERY& r : q) {
            r.FormatTag = 1;
            r.Rate = 48000;
        }
        return q;
    };
    std::vector<ASIO_FORMAT_QUERY> tooMany = records(65);
    const ULONG tooManyBytes = static_cast<ULONG>(tooMany.size() * sizeof(ASIO_FORMAT_QUERY));
    const uint64_t requests = Device->RequestCount();
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              Call(Panel, panel, IOCTL_ASIO_QUERY_FORMATS, tooMany.data(), tooManyBytes, tooMany.data(), tooManyBytes)
                  .Status);
    EXPECT_EQ(requests, Device->RequestCount());

    // The stop on its own, for comparison.
    ULONG64 begun = NowHns();
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_STOP).Status);
    const ULONG64 aloneHns = NowHns() - begun;
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_START).Status);
    SleepMs(20);

    std::vector<ASIO_FORMAT_QUERY> longest = records(64);
    const ULONG longestBytes = static_cast<ULONG>(longest.size() * sizeof(ASIO_FORMAT_QUERY));
    Reply query;
    ULONG64 queryHns = 0;
    machine::Thread panelThread = machine::StartThread("panel query", [&] {
        ULONG64 begun = NowHns();
        query = Call(Panel, panel, IOCTL_ASIO_QUERY_FORMATS, longest.data(), longestBytes, longest.data(),
                     longestBytes);
        queryHns = NowHns() - begun;
    });
    SleepMs(100);
    begun = NowHns();
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_STOP).Status);
    const ULONG64 stopHns = NowHns() - begun;
    panelThread.Join();
    EXPECT_EQ(STATUS_SUCCESS, query.Status);
    EXPECT_EQ(longestBytes, query.Returned);
    EXPECT_EQ(2u, longest[63].RenderChannels);
    // Two range requests per direction and record, 20 ms each.
    EXPECT_GE(queryHns, 64u * 4u * 200000u);
    // The stop waited for no more than one record's work (four answers).
    EXPECT_LE(stopHns, aloneHns + 4u * 200000u);
    Device->RemoveFault(fault);
    Close(Panel, panel);
    Close(Host, owner);
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// A device that never completes SET CUR of its clock: another handle's rate
// change waits for the control transfer's time-out (and each such request is
// cancelled then), while the owner's stop, release and close go on at once.
TEST_F(AsioControlTest, ADeviceThatNeverAnswersHoldsNoStopReleaseOrCloseOfTheOwner)
{
    constexpr ULONG64 TimeoutHns = 5 * 10'000'000ull;
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    HANDLE owner = Open(Host);
    ASSERT_NO_FATAL_FAILURE(Reach(Host, owner, ASIO_HANDLE_RUNNING, 256, event));
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, owner, IOCTL_ASIO_ARM_RINGS).Status);
    SleepMs(20);

    sim::usb::RequestFault hang;
    hang.match.bmRequestType = 0x21;
    hang.match.bRequest = 0x01;
    hang.match.wValue = 0x0100;
    hang.action = sim::usb::FaultAction::NeverComplete;
    hang.times = 0;
    Device->AddFault(hang);

    HANDLE panel = Open(Panel);
    NTSTATUS rateStatus = STATUS_PENDING;
    ULONG64 rateHns = 0;
    machine::Thread panelThread = machine::StartThread("panel rate change", [&] {
        ULONG64 begun = NowHns();
        rateStatus = CallIn(Panel, panel, IOCTL_ASIO_SET_SAMPLE_RATE, 48000);
        rateHns = NowHns() - begun;
    });
    SleepMs(20);

    // The owner's steps, each timed, on a thread of their own: a step that
    // waits for the device would otherwise hold the test until the unplug.
    struct Steps {
        ULONG64 Took[3] = {};
        NTSTATUS Results[3] = {STATUS_PENDING, STATUS_PENDING, STATUS_PENDING};
        std::atomic<bool> Done{false};
    };
    auto steps = std::make_shared<Steps>();
    ULONG64* took = steps->Took;
    NTSTATUS* results = steps->Results;
    std::atomic<bool>& done = steps->Done;
    machine::Thread ownerThread = machine::StartThread("owner", [this, steps, owner] {
        ULONG64 begun = NowHns();
        steps->Results[0] = Call(Host, owner, IOCTL_ASIO_STOP).Status;
        steps->Took[0] = NowHns() - begun;
        begun = NowHns();
        steps->Results[1] = Call(Host, owner, IOCTL_ASIO_RELEASE_BUFFERS).Status;
        steps->Took[1] = NowHns() - begun;
        begun = NowHns();
        win32::ProcessScope in(Host);
        steps->Results[2] = io::CloseHandle(owner);
        steps->Took[2] = NowHns() - begun;
        steps->Done = true;
    });
    for (int i = 0; i < 60 && !done; ++i)
        SleepMs(100);
    EXPECT_TRUE(done) << "the owner's steps waited for the device";
    if (!done)
        Usb->Unplug();
    ownerThread.Join();
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(STATUS_SUCCESS, results[i]);
        EXPECT_LT(took[i], TimeoutHns);
    }
    panelThread.Join();
    // The clock was asked, the request cancelled at its time-out; the rate
    // is the device's own business from there (its failure is traced).
    EXPECT_EQ(STATUS_SUCCESS, rateStatus);
    EXPECT_GE(rateHns, TimeoutHns);
    EXPECT_GE(trace::Count("not completed in 5000 ms: cancelled"), 1u);
    EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
    Close(Panel, panel);
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// The driver-wide wave format with two devices: while either is owned or
// has its streams open the change is refused for both, from either
// device's handle, and neither changes; no adapter's stream lock stays
// taken after the refusal; idle, both take the new format and each
// device's clock is set again.
TEST_F(AsioControlTest, WaveFormatChangeReachesBothAdaptersOrNeither)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    sim::usb::Device secondDevice(*sim::usb::FindProfile("fenlow-0c91"));
    sim::usb::AttachOptions options;
    options.service = Service;
    options.serial = u"SECOND";
    std::unique_ptr<sim::usb::Attachment> usb;
    ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(secondDevice, options, &usb));
    usb->Configure();
    ASSERT_EQ(pnp::NodeState::Started, pnp::State(usb->Node()));
    auto* second = static_cast<CUSBAudioAdapter*>(GetAdapterExtension(IoGetAttachedDevice(usb->Pdo()))->Adapter);
    ASSERT_NE(nullptr, second);
    std::u16string secondPath;
    for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(usb->Node()))
        if (IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.Enabled)
            secondPath = i.SymbolicLink.substr(0, i.SymbolicLink.rfind(u'\\')) + u"\\asio";
    HANDLE first = Open(Host);
    HANDLE other = nullptr;
    {
        win32::ProcessScope in(Panel);
        ASSERT_EQ(STATUS_SUCCESS, io::CreateFile(secondPath, &other));
    }
    auto formats = [&] { return std::make_pair(Driver()->WaveFormat(), second->WaveFormat()); };
    using Formats = std::pair<ULONG, ULONG>;
    ASSERT_EQ(Formats(3, 3), formats());

    // The second device owned, then the first with its streams open (the
    // first in the adapter list, the second last).
    struct Busy {
        const char* What;
        bool Owned;
    };
    for (const Busy& busy : {Busy{"second owned", true}, Busy{"first streams open", false}}) {
        SCOPED_TRACE(busy.What);
        if (busy.Owned) {
            ASSERT_EQ(STATUS_SUCCESS, Call(Panel, other, IOCTL_ASIO_ACQUIRE).Status);
        } else {
            ASSERT_EQ(STATUS_SUCCESS, Driver()->OpenStreams(1, 1, 0));
        }
        EXPECT_EQ(STATUS_DEVICE_BUSY, CallIn(Host, first, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
        EXPECT_EQ(STATUS_DEVICE_BUSY, CallIn(Panel, other, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
        EXPECT_EQ(Formats(3, 3), formats());
        EXPECT_EQ(3u, CallOut(Panel, other, IOCTL_ASIO_GET_WAVE_FORMAT));
        // Another thread finds both stream locks free.
        NTSTATUS opened[2] = {STATUS_PENDING, STATUS_PENDING};
        machine::Thread opener = machine::StartThread("opener", [&] {
            opened[0] = second->OpenStreams(1, 0, 0);
            if (NT_SUCCESS(opened[0]))
                second->CloseStreams(1, 0);
            opened[1] = Driver()->OpenStreams(0, 1, 0);
            if (NT_SUCCESS(opened[1]))
                Driver()->CloseStreams(0, 1);
        });
        opener.Join();
        EXPECT_EQ(STATUS_SUCCESS, opened[0]);
        EXPECT_EQ(STATUS_SUCCESS, opened[1]);
        if (busy.Owned) {
            EXPECT_EQ(STATUS_SUCCESS, Call(Panel, other, IOCTL_ASIO_RELEASE).Status);
        } else {
            Driver()->CloseStreams(1, 1);
        }
    }

    auto clockSets = [](const sim::usb::Device& device) {
        size_t n = 0;
        for (const sim::usb::RequestLogEntry& e : device.Log())
            if (e.setup.bmRequestType == 0x21 && e.setup.bRequest == 0x01 && e.setup.wValue == 0x0100)
                ++n;
        return n;
    };
    const size_t sets[2] = {clockSets(*Device), clockSets(secondDevice)};
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Panel, other, IOCTL_ASIO_SET_WAVE_FORMAT, 1));
    EXPECT_EQ(Formats(1, 1), formats());
    EXPECT_EQ(1u, CallOut(Host, first, IOCTL_ASIO_GET_WAVE_FORMAT));
    EXPECT_LT(sets[0], clockSets(*Device));
    EXPECT_LT(sets[1], clockSets(secondDevice));
    EXPECT_EQ(STATUS_SUCCESS, CallIn(Host, first, IOCTL_ASIO_SET_WAVE_FORMAT, 3));
    EXPECT_EQ(Formats(3, 3), formats());
    Close(Host, first);
    Close(Panel, other);
    usb->Unplug();
}

}  // namespace
