// A device started afresh for every input, with the values its hardware key
// holds when the driver starts it: what the targets that keep one device
// started for the whole process cannot reach (the adapter's start with
// each stored setting, the start that fails, the removal of a device just
// started). The machine boots and the driver image loads once per process;
// the device of the input is plugged, started, asked what a device list
// asks through "\asio", and unplugged. Registry values are outside input
// to the kernel driver: any type and any size.
//
// Input: byte 0 picks a built-in profile (by its place in
// sim::usb::ProfileNames()), then values until the input ends, each:
//   name (index into Values), type (REG_NONE..REG_QWORD, modulo 12),
//   size (0-15), then those bytes.
// Slower than the others: every input plugs a device, which the PnP manager
// saves to the registry file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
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
#include "ob/process.h"
#include "sim/usb/profile.h"
#include "win32/win32.h"

namespace {

using fenlow::fuzz::Require;

// The device key's values the driver reads at its start.
const char16_t* const Values[] = {u"SampleRate", u"DSDNativeModeSupported", u"ForceAMDChipset", u"gDumpCapture"};

using Reader = fenlow::fuzz::InputReader;

struct World {
    World()
    {
        fenlow::fuzz::RegisterDriverService();
        Names = sim::usb::ProfileNames();
        std::atexit(Shutdown);
    }
    static void Shutdown();

    fenlow::fuzz::FuzzMachine Machine;
    std::vector<std::string> Names;
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    delete TheWorld;
    TheWorld = nullptr;
}

// What the device list and the control panel ask of a device.
void Ask(pnp::DeviceNode* node)
{
    std::u16string link = fenlow::fuzz::AudioInterface(node);
    if (link.empty())
        return;
    PEPROCESS process = ob::CreateProcess("devicelist.exe");
    {
        win32::ProcessScope scope(process);
        HANDLE handle = nullptr;
        if (NT_SUCCESS(io::CreateFile(link.substr(0, link.rfind(u'\\')) + u"\\asio", &handle))) {
            unsigned char out[64] = {};
            ULONG returned = 0;
            for (ULONG code : {IOCTL_ASIO_GET_RATE_RANGE, IOCTL_ASIO_GET_SAMPLE_RATE, IOCTL_ASIO_GET_DSD_SUPPORT,
                               IOCTL_ASIO_GET_SERIAL_NUMBER, IOCTL_ASIO_GET_USB_SPEED, IOCTL_ASIO_GET_CAPTURE_PARAM}) {
                io::DeviceIoControl(handle, code, nullptr, 0, out, sizeof(out), &returned);
                Require(returned <= sizeof(out));
            }
            ASIO_FORMAT_QUERY query = {1, 48000, 0, 0, 0, 0};
            io::DeviceIoControl(handle, IOCTL_ASIO_QUERY_FORMATS, &query, sizeof(query), &query, sizeof(query),
                                &returned);
            io::CloseHandle(handle);
        }
    }
    ob::DestroyProcess(process);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = TheWorld = new World;
    const fenlow::fuzz::BalanceScope balance(data, size);
    Reader in(data, size);
    const std::string& name = world->Names[in.U8() % world->Names.size()];
    sim::usb::Device device(*sim::usb::FindProfile(name));
    sim::usb::AttachOptions options;
    options.service = fenlow::fuzz::DriverService;
    std::unique_ptr<sim::usb::Attachment> usb;
    Require(NT_SUCCESS(sim::usb::Attachment::Plug(device, options, &usb)));
    const std::u16string key =
        std::u16string(reg::EnumPath) + u"\\" + usb->Info().InstanceId + u"\\Device Parameters";
    reg::CreateKey(key);
    for (int n = 0; in.More() && n < 16; ++n) {
        const char16_t* value = Values[in.U8() % (sizeof(Values) / sizeof(Values[0]))];
        const ULONG type = in.U8() % 12;
        std::vector<uint8_t> bytes(in.U8() % 16);
        for (uint8_t& b : bytes)
            b = in.U8();
        reg::SetValue(key, value, type, bytes.data(), static_cast<ULONG>(bytes.size()));
    }
    usb->Configure();
    if (pnp::State(usb->Node()) == pnp::NodeState::Started)
        Ask(usb->Node());
    const std::u16string instance = usb->Info().InstanceId;
    usb->Unplug();
    pnp::FlushInterfaceNotifications();
    // The node goes with its stack, on a worker when a file was open.
    for (int i = 0; pnp::FindDeviceNode(instance) != nullptr; ++i) {
        Require(i < 100000);
        LARGE_INTEGER t;
        t.QuadPart = -1000;
        KeDelayExecutionThread(KernelMode, FALSE, &t);
    }
    usb.reset();
    // The next input's device takes the same instance ID: its key starts
    // empty again.
    reg::DeleteKey(key);
    fenlow::fuzz::ForgetRecords(device);
    fenlow::fuzz::DriverCoverage::Get().AfterInput();
    return 0;
}
