// What the fuzz targets that run the driver share: one machine per process,
// booted on its first input, on a folder in memory where the host has one
// (the registry is written through to its file at every change), shut down
// at exit before the platform's own statics go; the driver image as the
// service PnP loads; a simulated device plugged and started.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <ks.h>
#include <ksmedia.h>

#include "machine/machine.h"
#include "machine/thread.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"

namespace fenlow::fuzz {

inline void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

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

// The enabled KSCATEGORY_AUDIO interface of the node (the filter), or "".
inline std::u16string AudioInterface(pnp::DeviceNode* node)
{
    for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(node))
        if (IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) && i.Enabled)
            return i.SymbolicLink;
    return {};
}

}  // namespace fenlow::fuzz
