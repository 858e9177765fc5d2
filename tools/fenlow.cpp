// fenlow: boots a simulated Windows PC, plugs in a simulated Fenlow and runs
// the deliverables on it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "machine/machine.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptor_file.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "machine/thread.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "trace/tracelog.h"

#include "asiodemo.h"
#include "paneldemo.h"
#include "phase.h"
#include "sim/usb/descriptor_profile.h"
#include "wavertdemo.h"

namespace {

struct Options {
    bool RealTime = false;
    bool TraceAll = false;
    std::filesystem::path Folder;
    std::string Profile = "fenlow-0c91";
    std::string DescriptorFile;
    uint32_t PlaySeconds = 3;
    uint32_t AsioSeconds = 3;
    std::filesystem::path PanelPicture = "fenlow-panel.png";
};

void Usage()
{
    std::printf(
        "usage: fenlow demo [options]\n"
        "  --real-time     run the machine clock in real time (default: virtual time)\n"
        "  --trace         print every trace line of the machine, not only the driver's\n"
        "  --folder DIR    the machine's folder (registry); default: a new temporary folder\n"
        "  --device NAME   the simulated USB device's profile (default fenlow-0c91); --device list shows them,\n"
        "                  --device edits the built-in profiles changed in one field (edit-...)\n"
        "  --play SECONDS  seconds of counter pattern the audio engine plays, then records, through the\n"
        "                  driver's WaveRT pins (default 3; 0: none)\n"
        "  --asio SECONDS  seconds an ASIO host streams through the ASIO driver (default 3; 0: none)\n"
        "  --panel FILE    opens the control panel and saves a picture of the screen to FILE, with the\n"
        "                  tray icon's tip, and one with the icon's menu open to FILE's name with -menu\n"
        "                  (default fenlow-panel.png and fenlow-panel-menu.png; none: no panel)\n"
        "  --descriptors FILE\n"
        "                  a device made from descriptor bytes in FILE (binary, or hex text): a device\n"
        "                  descriptor followed by its configurations, or a configuration alone; or the\n"
        "                  text lsusb -v prints (of several devices, the first with an audio interface);\n"
        "                  a text that cannot be rebuilt is refused with its line (exit status 2)\n"
        "Every phase (start, WaveRT render, WaveRT capture, ASIO duplex, unplug) runs and is reported;\n"
        "the exit status is 1 when a phase the device supports failed.\n");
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

struct Phase {
    const char* name;
    PhaseOutcome outcome;
};

// Every phase, and one line a script can read: name=result for each.
bool Report(const std::string& device, const std::vector<Phase>& phases)
{
    bool failed = false;
    std::printf("Phases of %s:\n", device.c_str());
    for (const Phase& p : phases) {
        std::printf("  %-15s %-14s %s\n", p.name, PhaseResultName(p.outcome.result), p.outcome.note.c_str());
        failed = failed || p.outcome.result == PhaseResult::Failed;
    }
    std::printf("result:");
    for (const Phase& p : phases)
        std::printf(" %s=%s", p.name, PhaseResultName(p.outcome.result));
    std::printf("\n");
    return !failed;
}

PhaseOutcome Skipped(const char* why)
{
    return {PhaseResult::NotRun, why};
}

int Demo(const Options& options)
{
    sim::usb::Profile profile;
    if (!options.DescriptorFile.empty()) {
        std::string error;
        std::vector<std::string> notes;
        if (!sim::usb::ProfileFromDescriptorFile(options.DescriptorFile, &profile, &error, &notes)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
        for (const std::string& note : notes)
            std::fprintf(stderr, "%s: note: %s\n", options.DescriptorFile.c_str(), note.c_str());
    } else {
        const sim::usb::Profile* found = sim::usb::FindProfile(options.Profile);
        profile = found ? *found : *sim::usb::FindEditedProfile(options.Profile);
    }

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

        const std::u16string service = u"QVFL7AUDIO";   // as the driver package installs it
        const std::u16string serviceKey = std::u16string(reg::ServicesPath) + u"\\" + service;
        std::filesystem::path image = ModuleDirectory() / "qvfl7audio.so";
        pnp::RegisterService(service, Wide(image.string()));
        reg::CreateKey(serviceKey + u"\\Parameters");
        std::printf("Installed service %s, image %s\n", Narrow(service).c_str(), image.c_str());

        sim::usb::Device device(profile);
        sim::usb::AttachOptions attach;
        attach.service = service;
        std::unique_ptr<sim::usb::Attachment> usb;
        NTSTATUS status = sim::usb::Attachment::Plug(device, attach, &usb);
        if (!NT_SUCCESS(status)) {
            std::printf("the device could not be plugged in: 0x%08X\n", static_cast<unsigned>(status));
            return 1;
        }
        // Held across the unplug, whose removal deletes the node.
        pnp::NodeRef node(usb->Node());
        std::printf("Plugged in %s (%s): %s\n", Narrow(usb->Info().InstanceId).c_str(), profile.name.c_str(),
                    Narrow(usb->Enumerated().product).c_str());

        std::printf("Loading the driver:\n");
        status = pnp::LoadDriver(service);
        std::printf("DriverEntry returned 0x%08X; device %s\n", static_cast<unsigned>(status),
                    pnp::StateName(pnp::State(node)));
        std::vector<Phase> phases{{"start", {}}, {"wavert-render", {}}, {"wavert-capture", {}}, {"asio-duplex", {}}};
        bool started = NT_SUCCESS(status) && pnp::State(node) == pnp::NodeState::Started;
        if (started) {
            phases[0].outcome = {PhaseResult::Passed, Narrow(usb->Enumerated().product)};
        } else {
            char text[96];
            std::snprintf(text, sizeof text, "the driver refused the device: DriverEntry 0x%08X, device %s",
                          static_cast<unsigned>(status), pnp::StateName(pnp::State(node)));
            phases[0].outcome = {PhaseResult::Failed, text};
        }
        const char* notStarted = "the device did not start";
        phases[1].outcome = !started               ? Skipped(notStarted)
                            : options.PlaySeconds ? RunWaveRT(device, false, options.PlaySeconds)
                                                  : Skipped("--play 0");
        phases[2].outcome = !started               ? Skipped(notStarted)
                            : options.PlaySeconds ? RunWaveRT(device, true, options.PlaySeconds)
                                                  : Skipped("--play 0");
        if (!started)
            phases[3].outcome = Skipped(notStarted);
        else if (!options.AsioSeconds)
            phases[3].outcome = Skipped("--asio 0");
        else if (!DeviceHasDirection(device.Model(), false) && !DeviceHasDirection(device.Model(), true))
            phases[3].outcome = {PhaseResult::NotSupported, "the device has no audio stream"};
        else
            phases[3].outcome = RunAsioHost(device, ModuleDirectory() / "qvfl7asio.so", options.AsioSeconds);
        if (started && options.PanelPicture != "none") {
            bool shown = RunControlPanel(ModuleDirectory() / "qvfl7asiocpl.so", options.PanelPicture);
            phases.push_back({"panel", {shown ? PhaseResult::Passed : PhaseResult::Failed,
                                        shown ? "pictures in " + options.PanelPicture.string() + " and " +
                                                    MenuPictureFor(options.PanelPicture).string()
                                              : std::string("the control panel did not open and end")}});
        }

        std::printf("Unplugging the device:\n");
        usb->Unplug();
        // A device that never started has no stack left to remove.
        bool removed = !started || pnp::WaitForRemoval(node, 10 * 10'000'000LL);
        std::printf("Device %s\n", pnp::StateName(pnp::State(node)));
        usb.reset();
        status = pnp::UnloadDriver(service);
        std::printf("Driver unloaded: 0x%08X\n", static_cast<unsigned>(status));
        char text[96];
        std::snprintf(text, sizeof text, "device %s, driver unloaded 0x%08X",
                      !started ? "never started" : removed ? "removed" : "NOT REMOVED", static_cast<unsigned>(status));
        phases.push_back({"unplug", {removed && NT_SUCCESS(status) ? PhaseResult::Passed : PhaseResult::Failed, text}});
        if (!Report(profile.name, phases))
            result = 1;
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
        } else if (a == "--device" && i + 1 < argc) {
            options.Profile = argv[++i];
            if (options.Profile == "list") {
                for (const std::string& name : sim::usb::AllProfileNames())
                    std::printf("%-40s %s\n", name.c_str(), sim::usb::FindProfile(name)->description.c_str());
                return 0;
            }
            if (options.Profile == "edits") {
                for (const std::string& name : sim::usb::EditedProfileNames())
                    std::printf("%-44s %s\n", name.c_str(), sim::usb::FindEditedProfile(name)->description.c_str());
                return 0;
            }
            if (!sim::usb::FindProfile(options.Profile) && !sim::usb::FindEditedProfile(options.Profile)) {
                std::fprintf(stderr, "no device profile %s (--device list shows them)\n", options.Profile.c_str());
                return 2;
            }
        } else if (a == "--play" && i + 1 < argc) {
            options.PlaySeconds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--asio" && i + 1 < argc) {
            options.AsioSeconds = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--panel" && i + 1 < argc) {
            options.PanelPicture = argv[++i];
        } else if (a == "--descriptors" && i + 1 < argc) {
            options.DescriptorFile = argv[++i];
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
