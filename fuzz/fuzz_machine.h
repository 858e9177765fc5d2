// What the fuzz targets that run the driver share: one machine per process,
// booted on its first input, on a folder in memory where the host has one
// (the registry is written through to its file at every change), shut down
// at exit before the platform's own statics go; the driver image as the
// service PnP loads; a simulated device plugged and started.
//
// The machine is set up so that an input that keeps nothing allocates
// nothing for good: no trace line is kept (and the pool's free history
// allocates nothing per free). Otherwise libFuzzer sees more mallocs than
// frees in almost every input, runs it again and then its leak check (a scan
// of the whole heap); that, not the driver, held these targets at a few
// inputs a second. allocation_balance.h shows what an input keeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <ks.h>
#include <ksmedia.h>
#include <wdm.h>

#include "machine/machine.h"
#include "portcls/portclsmgr.h"
#include "machine/thread.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"
#include "trace/tracelog.h"
#include "usb/bus.h"

namespace fenlow::fuzz {

inline void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// Reads a fuzz input a field at a time; past its end every field reads as zero.
class InputReader {
public:
    InputReader(const uint8_t* data, size_t size) : Data(data), Size(size) {}
    bool More() const { return At < Size; }
    uint8_t U8() { return At < Size ? Data[At++] : 0; }
    // Little-endian; each byte read in its own statement, since the operands of | are unsequenced.
    uint16_t U16()
    {
        const uint16_t low = U8();
        return static_cast<uint16_t>(low | U8() << 8);
    }
    uint32_t U32()
    {
        const uint32_t low = U16();
        return low | static_cast<uint32_t>(U16()) << 16;
    }
    void Bytes(uint8_t* out, size_t n)
    {
        for (size_t i = 0; i < n; ++i)
            out[i] = U8();
    }

private:
    const uint8_t* Data;
    size_t Size;
    size_t At = 0;
};

inline const std::u16string DriverService = u"qvfl7audio";

class FuzzMachine {
public:
    FuzzMachine()
    {
        std::error_code ec;
        std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : std::filesystem::temp_directory_path();
        std::string pattern = (base / "fenlow-fuzz-XXXXXX").string();
        Require(mkdtemp(pattern.data()) != nullptr);
        Folder = pattern;
        machine::MachineConfig config;
        config.Folder = Folder;
        Machine = std::make_unique<machine::Machine>(config);
        Attached = std::make_unique<machine::AttachedThread>("fuzz");
        // Trace points cost a level test and keep nothing.
        trace::SetSessionLevel(0, 0);
        // Control requests complete inside IoCallDriver, as a platform may:
        // the same answers without a thread switch for each.
        usbbus::BusOptions options = usbbus::DefaultController()->Options();
        options.CompleteControlInline = true;
        usbbus::DefaultController()->SetOptions(options);
    }
    ~FuzzMachine()
    {
        Attached.reset();
        Machine.reset();
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }

private:
    std::filesystem::path Folder;
    std::unique_ptr<machine::Machine> Machine;
    std::unique_ptr<machine::AttachedThread> Attached;
};

// At the end of an input, after its streams closed: machine time runs on
// until no transfer is left on the bus (a class request the device delays,
// a stream's last transfers), at most past the driver's control time-out.
// Nothing streams by then, so the clock jumps from deadline to deadline and
// this costs little; the next input then finds the device at rest instead
// of finishing what this one left, and no input ends with more allocations
// than frees for what it merely started.
inline void Settle()
{
    constexpr int StepMs = 10;
    constexpr int LimitMs = 6000;
    LARGE_INTEGER step;
    step.QuadPart = -LONGLONG(StepMs) * 10000;
    for (int ms = 0; ms < LimitMs && usbbus::DefaultController()->GetCounters().InFlight != 0; ms += StepMs)
        KeDelayExecutionThread(KernelMode, FALSE, &step);
    // One step more, also with the bus empty at once: what the last
    // completions queued (work items, a stream thread's exit) runs too.
    KeDelayExecutionThread(KernelMode, FALSE, &step);
}

// At the end of an input: the records the stand-ins keep for tests (the port
// driver's requests, the devices' request logs, trace lines) go, so that an
// input that keeps nothing frees at least what it allocated.
template <typename... Devices>
inline void ForgetRecords(Devices&... devices)
{
    portcls::ClearRecords();
    trace::Clear();
    (devices.ClearLog(), ...);
}

#ifdef FENLOW_MODULE_DIR
// The driver image (the build's module) as the service PnP loads for the
// devices plugged with it.
inline void RegisterDriverService()
{
    Require(NT_SUCCESS(pnp::RegisterService(DriverService, u"" FENLOW_MODULE_DIR "/qvfl7audio.so")));
    reg::CreateKey(std::u16string(reg::ServicesPath) + u"\\" + DriverService + u"\\Parameters");
}
#endif

// The device plugged on the machine's bus with the driver started on it.
inline std::unique_ptr<sim::usb::Attachment> PlugStarted(sim::usb::Device& device)
{
    std::unique_ptr<sim::usb::Attachment> usb;
    sim::usb::AttachOptions options;
    options.service = DriverService;
    Require(NT_SUCCESS(sim::usb::Attachment::Plug(device, options, &usb)));
    usb->Configure();
    Require(pnp::State(usb->Node()) == pnp::NodeState::Started);
    return usb;
}

// The device plugged, or null (and unplugged again) when the driver does not
// start on it or it offers no audio interface.
inline std::unique_ptr<sim::usb::Attachment> PlugIfStarts(sim::usb::Device& device);

// The enabled KSCATEGORY_AUDIO interface of the node (the filter), or "".
inline std::u16string AudioInterface(pnp::DeviceNode* node)
{
    for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(node))
        if (IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.Enabled)
            return i.SymbolicLink;
    return {};
}

inline std::unique_ptr<sim::usb::Attachment> PlugIfStarts(sim::usb::Device& device)
{
    std::unique_ptr<sim::usb::Attachment> usb;
    sim::usb::AttachOptions options;
    options.service = DriverService;
    if (!NT_SUCCESS(sim::usb::Attachment::Plug(device, options, &usb)))
        return nullptr;
    usb->Configure();
    if (pnp::State(usb->Node()) != pnp::NodeState::Started || AudioInterface(usb->Node()).empty()) {
        usb->Unplug();
        return nullptr;
    }
    return usb;
}

}  // namespace fenlow::fuzz
