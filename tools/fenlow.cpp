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
#include "sim/audioengine.h"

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
        "  --device NAME   the simulated USB device's profile (default fenlow-0c91); --device list shows them\n"
        "  --play SECONDS  seconds of counter pattern the audio engine plays through the driver (default 3; 0: none)\n"
        "  --asio SECONDS  seconds an ASIO host streams through the ASIO driver (default 3; 0: none)\n"
        "  --panel FILE    opens the control panel and saves a picture of the screen to FILE\n"
        "                  (default fenlow-panel.png; none: the panel is not started)\n"
        "  --descriptors FILE\n"
        "                  a device made from descriptor bytes in FILE (binary, or hex text): a device\n"
        "                  descriptor followed by the configuration, or the configuration alone\n");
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

// A profile whose descriptors come from a file; strings and behaviour stay
// those of a plain device.
bool ProfileFromFile(const std::string& path, sim::usb::Profile* profile)
{
    sim::usb::DescriptorFileResult file = sim::usb::ReadDescriptorFile(path);
    if (!file.ok) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), file.error.c_str());
        return false;
    }
    const sim::usb::Profile* base = sim::usb::FindProfile("generic-uac2-hs");
    *profile = *base;
    profile->name = "file";
    profile->rawDescriptors.clear();
    sim::usb::Bytes bytes = file.bytes;
    if (bytes.size() >= 18 && bytes[0] == 18 && bytes[1] == 1) {
        profile->deviceDescriptor.assign(bytes.begin(), bytes.begin() + 18);
        bytes.erase(bytes.begin(), bytes.begin() + 18);
    }
    profile->configuration = bytes;
    return true;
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

// Plays a counter pattern through the running driver as the audio engine
// does: a WaveRT render pin on the device's render interface, written ahead
// of its position; the device's own record says what arrived.
bool Play(sim::usb::Device& device, uint32_t seconds)
{
    std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(false);
    if (links.empty()) {
        std::printf("  no render interface: nothing to play\n");
        return true;
    }
    sim::AudioEngine engine;
    sim::AudioEngineOptions options;
    NTSTATUS status = engine.OpenFilter(links[0]);
    if (NT_SUCCESS(status))
        status = engine.CreatePin(options);
    if (NT_SUCCESS(status))
        status = engine.Start();
    if (!NT_SUCCESS(status)) {
        std::printf("  the audio engine could not start its stream: 0x%08X\n", static_cast<unsigned>(status));
        engine.Close();
        return false;
    }
    const WAVEFORMATEX& wave = engine.Format();
    std::printf("Playing %u s of a counter pattern through the driver's WaveRT stream (%u ch, %u-bit, %u Hz):\n",
                seconds, wave.nChannels, wave.wBitsPerSample, static_cast<unsigned>(wave.nSamplesPerSec));
    LARGE_INTEGER delay;
    delay.QuadPart = -static_cast<LONGLONG>(seconds) * 10'000'000;
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    device.AdvanceTo(KeQueryInterruptTime());
    sim::usb::RenderStats played{};
    for (const sim::usb::EndpointModel& e : device.ActiveEndpoints())
        if (!(e.bEndpointAddress & 0x80) && device.Render(e.bEndpointAddress))
            played = *device.Render(e.bEndpointAddress);
    sim::AudioEngineStats stats = engine.Stats();
    engine.Stop();
    engine.Close();

    std::printf("  engine wrote %llu frames ahead of the position (%llu underruns); the device received %llu, "
                "%llu of them in counter order (%llu breaks), underruns %llu, overruns %llu\n",
                (unsigned long long)(stats.BytesWritten / wave.nBlockAlign), (unsigned long long)stats.Underruns,
                (unsigned long long)played.framesReceived, (unsigned long long)played.patternFrames,
                (unsigned long long)played.patternBreaks, (unsigned long long)played.underrunEvents,
                (unsigned long long)played.overrunFrames);
    // The device plays silence until the first counter frames arrive, and
    // the counter may start anywhere in it: one break at the start.
    uint64_t expected = uint64_t(wave.nSamplesPerSec) * seconds;
    bool every = stats.Underruns == 0 && played.patternFrames >= expected * 95 / 100 && played.patternBreaks <= 1 &&
                 played.overrunFrames == 0 && played.underrunEvents == 0;
    std::printf("  %s\n", every ? "the device received the stream in order, without a gap"
                                 : "FRAMES WERE LOST OR REORDERED");
    return every;
}

int Demo(const Options& options)
{
    sim::usb::Profile profile;
    if (!options.DescriptorFile.empty()) {
        if (!ProfileFromFile(options.DescriptorFile, &profile))
            return 2;
    } else {
        profile = *sim::usb::FindProfile(options.Profile);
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
        pnp::DeviceNode* node = usb->Node();
        std::printf("Plugged in %s (%s): %s\n", Narrow(usb->Info().InstanceId).c_str(), profile.name.c_str(),
                    Narrow(usb->Enumerated().product).c_str());

        std::printf("Loading the driver:\n");
        status = pnp::LoadDriver(service);
        std::printf("DriverEntry returned 0x%08X; device %s\n", static_cast<unsigned>(status),
                    pnp::StateName(pnp::State(node)));
        if (!NT_SUCCESS(status) || pnp::State(node) != pnp::NodeState::Started)
            result = 1;
        else if (options.PlaySeconds && !Play(device, options.PlaySeconds))
            result = 1;
        else if (options.AsioSeconds && !RunAsioHost(device, ModuleDirectory() / "qvfl7asio.so", options.AsioSeconds))
            result = 1;
        else if (options.PanelPicture != "none" &&
                 !RunControlPanel(ModuleDirectory() / "qvfl7asiocpl.so", options.PanelPicture))
            result = 1;

        std::printf("Unplugging the device:\n");
        usb->Unplug();
        pnp::WaitForRemoval(node, 10 * 10'000'000LL);
        std::printf("Device %s\n", pnp::StateName(pnp::State(node)));
        usb.reset();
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
        } else if (a == "--device" && i + 1 < argc) {
            options.Profile = argv[++i];
            if (options.Profile == "list") {
                for (const std::string& name : sim::usb::AllProfileNames())
                    std::printf("%-40s %s\n", name.c_str(), sim::usb::FindProfile(name)->description.c_str());
                return 0;
            }
            if (!sim::usb::FindProfile(options.Profile)) {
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
