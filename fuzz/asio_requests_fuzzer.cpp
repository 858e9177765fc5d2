// "\asio" request sequences from two user-mode processes against the driver
// image on a simulated Fenlow: any request code, any buffer sizes and bytes,
// in any order, on handles opened, duplicated into the other process,
// closed, or left behind when their process ends, with the device unplugged
// and plugged again in between, and the ring headers the host can write
// scribbled on. Every "\asio" request is outside input to the kernel driver.
//
// After each input both processes end and the device is plugged (again):
// no user mapping may be left, and a new handle must be able to own the
// device, or ownership or rings outlived what held them.
//
// Input: operations, each an op byte (modulo OpCount) and its fields (see
// Run); fields past the end of the input read as 0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <ksmedia.h>
#include <windows.h>

#include "asioctl.h"
#include "allocation_balance.h"
#include "driver_coverage.h"
#include "fuzz_machine.h"
#include "io/iomgr.h"
#include "io/mapping.h"
#include "ob/process.h"
#include "sim/usb/profile.h"
#include "win32/win32.h"

namespace {

using fenlow::fuzz::Require;
constexpr size_t Slots = 8;             // handles per process the input can name
constexpr size_t ProcessCount = 2;

// Every request code of the interface, then a few it does not have.
constexpr ULONG Codes[] = {
    IOCTL_ASIO_GET_RATE_RANGE,    IOCTL_ASIO_QUERY_FORMATS,       IOCTL_ASIO_GET_SAMPLE_RATE,
    IOCTL_ASIO_SET_SAMPLE_RATE,   IOCTL_ASIO_GET_DSD_SUPPORT,     IOCTL_ASIO_GET_SERIAL_NUMBER,
    IOCTL_ASIO_GET_USB_SPEED,     IOCTL_ASIO_GET_WAVE_FORMAT,     IOCTL_ASIO_SET_WAVE_FORMAT,
    IOCTL_ASIO_ACQUIRE,           IOCTL_ASIO_PREPARE_BUFFERS,     IOCTL_ASIO_START,
    IOCTL_ASIO_STOP,              IOCTL_ASIO_RELEASE_BUFFERS,     IOCTL_ASIO_RELEASE,
    IOCTL_ASIO_GET_CAPTURE_PARAM, IOCTL_ASIO_NOP,                 IOCTL_ASIO_GET_ERROR_FLAG,
    IOCTL_ASIO_ARM_RINGS,         IOCTL_ASIO_GET_SAMPLE_POSITION, IOCTL_ASIO_ALIGN_POSITION,
    IOCTL_ASIO_INJECT_CAPTURE_ERROR, IOCTL_ASIO_INJECT_RENDER_ERROR, IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES,
    IOCTL_ASIO_SET_PREFILL_FRAMES, AsioControlCode(0x809),        AsioControlCode(0x821),
    0x002D1400,
};

using Reader = fenlow::fuzz::InputReader;

struct Process {
    PEPROCESS Object = nullptr;
    HANDLE Handles[Slots] = {};
    HANDLE Event = nullptr;
    std::vector<uint64_t> Rings;   // ring headers prepares returned
};

void Sleep100Us(ULONG units)
{
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(units) * 1000;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// One machine with the driver loaded and a Fenlow plugged, for the process.
struct World {
    World()
    {
        fenlow::fuzz::RegisterDriverService();
        Device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile("fenlow-0c91"));
        Plug();
        std::atexit(Shutdown);
    }

    void Plug()
    {
        Usb = fenlow::fuzz::PlugStarted(*Device);
        Require(!ControlPath().empty());
    }

    // The audio interface's path with "\asio" behind it; a rate change
    // registers the interface again under another reference name.
    std::u16string ControlPath()
    {
        std::u16string link = fenlow::fuzz::AudioInterface(Usb->Node());
        return link.empty() ? link : link.substr(0, link.rfind(u'\\')) + u"\\asio";
    }

    void Unplug()
    {
        if (Usb && Usb->Plugged()) {
            Removed = Usb->Info().InstanceId;
            Usb->Unplug();
        }
        pnp::FlushInterfaceNotifications();
    }

    // The removed device's stack goes with its last handle; a new one is
    // plugged.
    void Replug()
    {
        // The node goes with the last handle of its stack (a worker's
        // delayed removal): it may already be gone.
        for (int ms = 0; pnp::FindDeviceNode(Removed) != nullptr; ++ms) {
            Require(ms < 10000);
            Sleep100Us(10);
        }
        Removed.clear();
        Usb.reset();
        // A device taken off the bus answers nothing more: a new one goes in.
        Device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile("fenlow-0c91"));
        Plug();
    }

    static void Shutdown();

    fenlow::fuzz::FuzzMachine Machine;
    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    std::u16string Removed;    // instance ID of the device unplugged, its node maybe not yet gone
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    if (!TheWorld)
        return;
    TheWorld->Unplug();
    TheWorld->Usb.reset();
    TheWorld->Device.reset();
    delete TheWorld;
    TheWorld = nullptr;
}


HANDLE& SlotOf(Process& p, uint8_t b)
{
    return p.Handles[b % Slots];
}

void Request(World& w, Process& p, Reader& in)
{
    HANDLE handle = SlotOf(p, in.U8());
    const ULONG code = Codes[in.U8() % (sizeof(Codes) / sizeof(Codes[0]))];
    ULONG inLength = in.U8();
    ULONG outLength = in.U8();
    // Mostly the lengths the request is made for.
    if (inLength >= 0xF0)
        inLength = code == IOCTL_ASIO_PREPARE_BUFFERS ? sizeof(ASIO_PREPARE_REQUEST) : sizeof(ULONG);
    if (outLength >= 0xF0)
        outLength = code == IOCTL_ASIO_PREPARE_BUFFERS ? sizeof(ASIO_PREPARE_REPLY) : sizeof(ULONG);
    std::vector<uint8_t> buffer(std::max<ULONG>(std::max(inLength, outLength), sizeof(ASIO_PREPARE_REQUEST)), 0);
    in.Bytes(buffer.data(), inLength);
    if (code == IOCTL_ASIO_PREPARE_BUFFERS && inLength >= sizeof(ASIO_PREPARE_REQUEST)) {
        ASIO_PREPARE_REQUEST r;
        std::memcpy(&r, buffer.data(), sizeof(r));
        // Keep the period near the sizes hosts use, mostly, and the event
        // one of the process's own, mostly.
        if (r.BufferFrames & 0x80000000u)
            r.BufferFrames = 32u << (r.BufferFrames % 8);
        if ((r.NotifyEvent & 3) != 3)
            r.NotifyEvent = reinterpret_cast<uintptr_t>(p.Event);
        std::memcpy(buffer.data(), &r, sizeof(r));
    }
    win32::ProcessScope scope(p.Object);
    ULONG returned = 0;
    NTSTATUS status = io::DeviceIoControl(handle, code, buffer.data(), inLength, buffer.data(), outLength, &returned);
    Require(returned <= outLength);
    if (NT_SUCCESS(status) && code == IOCTL_ASIO_PREPARE_BUFFERS && returned >= sizeof(ASIO_PREPARE_REPLY)) {
        ASIO_PREPARE_REPLY reply;
        std::memcpy(&reply, buffer.data(), sizeof(reply));
        for (uint64_t ring : {reply.CaptureRing, reply.RenderRing})
            if (ring != 0)
                p.Rings.push_back(ring);
    }
    (void)w;
}

// The host writes what it likes over a ring header it still maps.
void Scribble(Process& p, Reader& in)
{
    uint8_t which = in.U8();
    uint8_t field = in.U8();
    uint32_t value = in.U32();
    if (p.Rings.empty())
        return;
    uint64_t ring = p.Rings[which % p.Rings.size()];
    if (mm::ProcessOfUserAddress(reinterpret_cast<void*>(ring)) != p.Object)
        return;   // released since
    std::memcpy(reinterpret_cast<uint8_t*>(ring) + (field % 7) * 4, &value, sizeof(value));
}

void EndProcess(Process& p)
{
    if (p.Object) {
        {
            win32::ProcessScope scope(p.Object);
            if (p.Event)
                CloseHandle(p.Event);
        }
        ob::DestroyProcess(p.Object);
    }
    p = Process{};
}

void BeginProcess(Process& p, int index)
{
    p.Object = ob::CreateProcess(index ? "second.exe" : "asiohost.exe");
    win32::ProcessScope scope(p.Object);
    p.Event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
}

enum class Op : uint8_t { Open, Close, Request, Duplicate, Unplug, Scribble, Sleep, EndProcess };
constexpr uint8_t OpCount = 8;

void Run(World& w, Process (&processes)[ProcessCount], Reader& in)
{
    bool unplugged = false;
    for (int n = 0; in.More() && n < 64; ++n) {
        uint8_t op = in.U8();
        Process& p = processes[op >> 7];
        switch (static_cast<Op>(op % OpCount)) {
        case Op::Open: {
            HANDLE& slot = SlotOf(p, in.U8());
            win32::ProcessScope scope(p.Object);
            if (slot)
                io::CloseHandle(slot);
            slot = nullptr;
            std::u16string path = w.ControlPath();
            if (path.empty() || !NT_SUCCESS(io::CreateFile(path, &slot)))
                slot = nullptr;
            break;
        }
        case Op::Close: {
            HANDLE& slot = SlotOf(p, in.U8());
            win32::ProcessScope scope(p.Object);
            if (slot)
                io::CloseHandle(slot);
            slot = nullptr;
            break;
        }
        case Op::Request:
            Request(w, p, in);
            break;
        case Op::Duplicate: {
            HANDLE source = SlotOf(p, in.U8());
            Process& other = processes[(op >> 7) ^ 1];
            HANDLE& target = SlotOf(other, in.U8());
            if (!source || target)
                break;
            PEPROCESS to = other.Object;
            win32::ProcessScope scope(p.Object);
            HANDLE process = OpenProcess(PROCESS_DUP_HANDLE, FALSE, to->UniqueProcessId);
            if (!DuplicateHandle(GetCurrentProcess(), source, process, &target, 0, FALSE, DUPLICATE_SAME_ACCESS))
                target = nullptr;
            CloseHandle(process);
            break;
        }
        case Op::Unplug:
            if (!unplugged) {
                w.Unplug();
                unplugged = true;
            }
            break;
        case Op::Scribble:
            Scribble(p, in);
            break;
        case Op::Sleep:
            Sleep100Us(in.U8());
            break;
        case Op::EndProcess:
            EndProcess(p);
            BeginProcess(p, op >> 7);
            break;
        }
    }
    for (int i = 0; i < static_cast<int>(ProcessCount); ++i)
        EndProcess(processes[i]);
    Require(mm::LiveUserMappings() == 0);
    if (unplugged)
        w.Replug();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = TheWorld = new World;
    fenlow::fuzz::AllocationBalance::Get().Begin(data, size);
    Process processes[ProcessCount];
    for (int i = 0; i < static_cast<int>(ProcessCount); ++i)
        BeginProcess(processes[i], i);
    Reader in(data, size);
    Run(*world, processes, in);

    // Nothing of the input holds the device: a new owner takes it.
    PEPROCESS check = ob::CreateProcess("check.exe");
    {
        win32::ProcessScope scope(check);
        HANDLE handle = nullptr;
        Require(NT_SUCCESS(io::CreateFile(world->ControlPath(), &handle)));
        ULONG returned = 0;
        Require(NT_SUCCESS(io::DeviceIoControl(handle, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned)));
        io::CloseHandle(handle);
    }
    ob::DestroyProcess(check);
    fenlow::fuzz::ForgetRecords(*world->Device);
    fenlow::fuzz::DriverCoverage::Get().AfterInput();
    fenlow::fuzz::AllocationBalance::Get().End();
    return 0;
}
