// fenlow: boots a simulated Windows PC, plugs in a simulated Fenlow and runs
// the deliverables on it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "machine/machine.h"
#include "machine/thread.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "trace/tracelog.h"

namespace {

struct Options {
    bool RealTime = false;
    bool TraceAll = false;
    std::filesystem::path Folder;
};

void Usage()
{
    std::printf(
        "usage: fenlow demo [options]\n"
        "  --real-time     run the machine clock in real time (default: virtual time)\n"
        "  --trace         print every trace line of the machine, not only the driver's\n"
        "  --folder DIR    the machine's folder (registry); default: a new temporary folder\n");
}

std::filesystem::path ModuleDirectory()
{
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (n > 0) {
        self[n] = 0;
        auto dir = std::filesystem::path(self).parent_path().parent_path() / "modules";
        if (std::filesystem::exists(dir / "qvfl7audio.so"))
            return dir;
    }
    return FENLOW_MODULE_DIR;
}

std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

std::string Narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

// The driver's trace is what the demo shows; everything else only on request.
void ShowTrace(bool all)
{
    trace::SetObserver([all](const trace::Line& line) {
        if (!all && line.Provider != "qvfl7audio")
            return;
        std::printf("  [%9.6f s] %-10s %s\n", line.TimeHns / 1e7, line.Provider.c_str(), line.Text.c_str());
    });
}

int Demo(const Options& options)
{
    std::filesystem::path folder = options.Folder;
    bool temporary = folder.empty();
    if (temporary) {
        char pattern[] = "/tmp/fenlow-machine-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            return 1;
        }
        folder = pattern;
    }

    machine::MachineConfig config;
    config.Mode = options.RealTime ? machine::TimeMode::Real : machine::TimeMode::Virtual;
    config.Folder = folder;

    std::printf("Booting the simulated PC (%s time) in %s\n", options.RealTime ? "real" : "virtual",
                folder.c_str());
    ShowTrace(options.TraceAll);
    int result = 0;
    {
        machine::Machine pc(config);
        machine::AttachedThread self("fenlow");

        const std::u16string service = u"qvfl7audio";
        const std::u16string serviceKey = std::u16string(reg::ServicesPath) + u"\\" + service;
        std::filesystem::path image = ModuleDirectory() / "qvfl7audio.so";
        pnp::RegisterService(service, Wide(image.string()));
        reg::CreateKey(serviceKey + u"\\Parameters");
        std::printf("Installed service %s, image %s\n", Narrow(service).c_str(), image.c_str());

        pnp::DeviceNodeInfo info;
        info.InstanceId = u"USB\\VID_3A7C&PID_0C91&MI_00\\7&1F3A2B6C&0&0000";
        info.HardwareIds = {u"USB\\VID_3A7C&PID_0C91&MI_00", u"USB\\VID_3A7C&PID_0C91"};
        info.CompatibleIds = {u"USB\\Class_01&SubClass_01&Prot_20", u"USB\\Class_01"};
        info.Service = service;
        info.DeviceDescription = u"Fenlow 2x2";
        pnp::DeviceNode* node = nullptr;
        NTSTATUS status = pnp::CreateDeviceNode(info, &node);
        if (!NT_SUCCESS(status)) {
            std::printf("device node failed 0x%08X\n", static_cast<unsigned>(status));
            return 1;
        }
        std::printf("Plugged in %s (%s)\n", Narrow(info.InstanceId).c_str(), Narrow(info.HardwareIds[0]).c_str());

        std::printf("Loading the driver:\n");
        status = pnp::LoadDriver(service);
        std::printf("DriverEntry returned 0x%08X; device %s\n", static_cast<unsigned>(status),
                    pnp::StateName(pnp::State(node)));
        if (!NT_SUCCESS(status) || pnp::State(node) != pnp::NodeState::Started)
            result = 1;

        std::printf("Unplugging the device:\n");
        pnp::RemoveDevice(node);
        std::printf("Device %s\n", pnp::StateName(pnp::State(node)));
        pnp::DeleteDeviceNode(node);
        status = pnp::UnloadDriver(service);
        std::printf("Driver unloaded: 0x%08X\n", static_cast<unsigned>(status));
    }
    trace::SetObserver(nullptr);
    std::printf("Machine shut down%s\n", result ? " (with errors)" : "");
    if (temporary) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "demo") != 0) {
        Usage();
        return argc < 2 ? 0 : 2;
    }
    Options options;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--real-time") {
            options.RealTime = true;
        } else if (a == "--trace") {
            options.TraceAll = true;
        } else if (a == "--folder" && i + 1 < argc) {
            options.Folder = argv[++i];
        } else if (a == "--help" || a == "-h") {
            Usage();
            return 0;
        } else {
            std::fprintf(stderr, "unknown option %s\n", a.c_str());
            Usage();
            return 2;
        }
    }
    return Demo(options);
}
