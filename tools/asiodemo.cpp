// The ASIO part of the main job: the ASIO driver installed and registered as
// its installer does, then created through COM by a host in a process of its
// own, initialised on the plugged-in device and streamed for a while: a
// counter goes out to the device's record and its capture comes back.
#include "asiodemo.h"

#include <cstdio>
#include <string>
#include <vector>

#include <iasiodrv.h>
#include <objbase.h>
#include <windows.h>

#include "ob/process.h"
#include "phase.h"
#include "sim/asiohost.h"
#include "sim/asioinstall.h"
#include "win32/modules.h"
#include "win32/win32.h"

namespace {

const std::u16string InstallPath = u"C:\\Program Files\\Quorvix\\Fenlow ASIO\\qvfl7asio.dll";
const std::u16string DriverName = u"Quorvix Fenlow ASIO Driver";

bool Register()
{
    bool registered = false;
    PEPROCESS installer = ob::CreateProcess("regsvr32.exe");
    win32::RunInProcess(installer, "regsvr32", [&] { registered = sim::RegisterServer(InstallPath); });
    ob::DestroyProcess(installer);
    return registered;
}

PhaseOutcome Failed(std::string note)
{
    std::printf("  %s\n", note.c_str());
    return {PhaseResult::Failed, std::move(note)};
}

uint32_t SampleBytes(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTInt16LSB:
        return 2;
    case ASIOSTInt24LSB:
        return 3;
    case ASIOSTInt32LSB:
        return 4;
    default:
        return 0;
    }
}

// The host's session with the driver, on the host process's thread.
PhaseOutcome Stream(sim::usb::Device& device, uint32_t seconds)
{
    CLSID clsid{};
    if (!sim::FindAsioDriver(DriverName, &clsid))
        return Failed("the ASIO driver list has no entry for the driver");
    IASIO* driver = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver));
    if (FAILED(hr) || !driver) {
        char text[64];
        std::snprintf(text, sizeof text, "CoCreateInstance failed: 0x%08X", static_cast<unsigned>(hr));
        return Failed(text);
    }
    PhaseOutcome outcome;
    bool ok = false;
    char name[64] = {};
    driver->getDriverName(name);
    if (driver->init(nullptr) != ASIOTrue) {
        char message[124] = {};
        driver->getErrorMessage(message);
        driver->Release();
        return Failed(std::string("init failed: ") + message);
    }
    LONG inputs = 0, outputs = 0, min = 0, max = 0, size = 0, granularity = 0;
    ASIOSampleRate rate = 0;
    driver->getChannels(&inputs, &outputs);
    driver->getBufferSize(&min, &max, &size, &granularity);
    driver->getSampleRate(&rate);
    std::printf("  %s: %d inputs, %d outputs, %g Hz, buffer %d frames (%d to %d)\n", name, static_cast<int>(inputs),
                static_cast<int>(outputs), rate, static_cast<int>(size), static_cast<int>(min),
                static_cast<int>(max));

    std::vector<ASIOBufferInfo> infos;
    for (LONG i = 0; i < inputs; ++i)
        infos.push_back({ASIOTrue, i, {}});
    for (LONG i = 0; i < outputs; ++i)
        infos.push_back({ASIOFalse, i, {}});
    // The counter runs at the device's resolution, not the ASIO sample's:
    // 24-bit samples travel in 32-bit ones.
    sim::AsioHostOptions hostOptions;
    for (bool input : {true, false}) {
        ASIOChannelInfo probe{};
        probe.isInput = input ? ASIOTrue : ASIOFalse;
        if ((input ? inputs : outputs) == 0 || driver->getChannelInfo(&probe) != ASE_OK)
            continue;
        uint8_t bits = DeviceCounterBits(device.Model(), input, SampleBytes(probe.type));
        (input ? hostOptions.InputBits : hostOptions.OutputBits) = bits;
    }
    sim::AsioTestHost host(hostOptions);
    ASIOError e = driver->createBuffers(infos.data(), LONG(infos.size()), size, host.Callbacks());
    if (e == ASE_OK) {
        ASIOChannelInfo info{};
        info.isInput = inputs > 0 ? ASIOTrue : ASIOFalse;
        driver->getChannelInfo(&info);
        host.Attach(driver, infos.data(), LONG(infos.size()), size, info.type, inputs, outputs);
        LONG inputLatency = 0, outputLatency = 0;
        driver->getLatencies(&inputLatency, &outputLatency);
        std::printf("  buffers created; latencies %d in, %d out\n", static_cast<int>(inputLatency),
                    static_cast<int>(outputLatency));
        sim::usb::RenderStats played{};
        e = driver->start();
        if (e == ASE_OK) {
            std::printf("Streaming %u s through the ASIO driver:\n", seconds);
            Sleep(seconds * 1000);
            // The device's record, read while its streaming interface is
            // still selected.
            device.AdvanceTo(KeQueryInterruptTime());
            for (const sim::usb::EndpointModel& ep : device.ActiveEndpoints())
                if (!(ep.bEndpointAddress & 0x80) && device.Render(ep.bEndpointAddress))
                    played = *device.Render(ep.bEndpointAddress);
            driver->stop();
        } else {
            std::printf("  start failed: %d\n", static_cast<int>(e));
        }
        sim::AsioHostStats s = host.Stats();
        host.Detach();
        driver->disposeBuffers();

        std::printf("  %llu buffer switches (%llu resets asked); the host saw %llu captured frames in counter "
                    "order (%llu breaks); the device received %llu frames in counter order (%llu breaks), "
                    "underruns %llu, overruns %llu\n",
                    (unsigned long long)s.Switches, (unsigned long long)s.ResetRequests,
                    (unsigned long long)s.InputPatternFrames, (unsigned long long)s.InputBreaks,
                    (unsigned long long)played.patternFrames, (unsigned long long)played.patternBreaks,
                    (unsigned long long)played.underrunEvents, (unsigned long long)played.overrunFrames);
        uint64_t expected = uint64_t(rate) * seconds;
        ok = e == ASE_OK && s.ResetRequests == 0 && s.InputBreaks == 0 && s.HalfRepeats == 0 &&
             (inputs == 0 || s.InputPatternFrames >= expected * 95 / 100) &&
             (outputs == 0 || (played.patternFrames >= expected * 95 / 100 && played.patternBreaks <= 1 &&
                               played.underrunEvents == 0 && played.overrunFrames == 0));
        std::printf("  %s\n", ok ? "both directions arrived in order, without a gap"
                                 : "FRAMES WERE LOST OR REORDERED");
        char text[256];
        std::snprintf(text, sizeof text,
                      "%d in / %d out at %g Hz, buffer %d: %llu input frames in counter order (%llu breaks), "
                      "%llu output frames (%llu breaks), %llu underruns, %llu resets",
                      static_cast<int>(inputs), static_cast<int>(outputs), rate, static_cast<int>(size),
                      (unsigned long long)s.InputPatternFrames, (unsigned long long)s.InputBreaks,
                      (unsigned long long)played.patternFrames, (unsigned long long)played.patternBreaks,
                      (unsigned long long)played.underrunEvents, (unsigned long long)s.ResetRequests);
        outcome = {ok ? PhaseResult::Passed : PhaseResult::Failed, e == ASE_OK ? text : "start failed"};
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "createBuffers failed: %d", static_cast<int>(e));
        outcome = Failed(text);
    }
    driver->Release();
    return outcome;
}

}  // namespace

PhaseOutcome RunAsioHost(sim::usb::Device& device, const std::filesystem::path& moduleFile, uint32_t seconds)
{
    std::printf("Installing the ASIO driver:\n");
    if (!win32::InstallFile(moduleFile, InstallPath) || !Register())
        return Failed("the ASIO driver could not be installed and registered");
    std::printf("  registered as \"Quorvix Fenlow ASIO Driver\"\n");
    PhaseOutcome ok{PhaseResult::Failed, "the host process could not start COM"};
    PEPROCESS process = ob::CreateProcess("asiohost.exe");
    win32::RunInProcess(process, "host", [&] {
        if (FAILED(CoInitialize(nullptr)))
            return;
        ok = Stream(device, seconds);
        CoUninitialize();
    });
    ob::DestroyProcess(process);
    return ok;
}
