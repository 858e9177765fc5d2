/*
 * Streams audio through the ASIO driver on a simulated machine with a simulated USB device and
 * measures what that costs. RunAsioStream builds the machine, plugs in the device, loads the
 * service, installs and registers the ASIO module, and then runs Stream in a host process. Stream
 * opens the driver through COM, lets it play for the requested time and takes counter readings
 * before and after. Figures and error text travel back in one AsioRunResult, and the teardown
 * undoes the setup in reverse.
 */
#include "machine_run.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include <iasiodrv.h>
#include <objbase.h>
#include <windows.h>

#include "machine/scheduler.h"
#include "ob/process.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "sim/asiohost.h"
#include "sim/asioinstall.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "usb/bus.h"
#include "win32/modules.h"
#include "win32/win32.h"

namespace bench {
namespace {

const std::u16string Service = u"QVFL7AUDIO";
const std::u16string InstallPath = u"C:\\Program Files\\Quorvix\\Fenlow ASIO\\qvfl7asio.dll";
const std::u16string DriverName = u"Quorvix Fenlow ASIO Driver";

// Each byte becomes one UTF-16 unit without decoding, so the text has to be ASCII.
std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

// Counts the CPU time of all threads of this process, so the simulated machine, driver and host
// are included.
double ProcessCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

uint64_t MachineBlocks()
{
    machine::Scheduler& s = machine::CurrentScheduler();
    machine::DispatcherLock lock = s.Lock();
    return s.Counters.Blocks;
}

// The device is first brought up to the present, so that the record covers everything due by now.
// Bit 0x80 of an endpoint address marks the input direction; the first active output endpoint with
// a record is taken, and without one the result is empty.
sim::usb::RenderStats DeviceRecord(sim::usb::Device& device)
{
    device.AdvanceTo(KeQueryInterruptTime());
    for (const sim::usb::EndpointModel& e : device.ActiveEndpoints())
        if (!(e.bEndpointAddress & 0x80) && device.Render(e.bEndpointAddress))
            return *device.Render(e.bEndpointAddress);
    return {};
}

// The host's session, on a thread of the host process.
void Stream(sim::usb::Device& device, const AsioRunOptions& options, AsioRunResult* r)
{
    if (options.BufferFrames) {
        // The size goes in as the panel stores it, so that the host's size is
        // the driver's preferred one: another size makes the driver tell the
        // host at start (a reset request to inform it).
        const DWORD index = options.BufferFrames <= 16 ? 0 : DWORD(options.BufferFrames / 32);
        // The index counts steps of 32 frames: 256 frames store 8, and 16 or fewer store 0.
        // Division rounds down, so 100 stores 3; the comparison with the driver's preferred size
        // below ends the run if the two differ.
        HKEY key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Quorvix\\Fenlow Driver", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &key, nullptr) != ERROR_SUCCESS ||
            RegSetValueExW(key, u"buffer_size_index", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&index),
                           sizeof(index)) != ERROR_SUCCESS) {
            r->Error = "the buffer size could not be stored";
            return;
        }
        RegCloseKey(key);
    }
    CLSID clsid{};
    if (!sim::FindAsioDriver(DriverName, &clsid)) {
        r->Error = "the ASIO driver is not listed";
        return;
    }
    IASIO* driver = nullptr;
    // By ASIO convention the class ID also serves as the interface ID, hence clsid appears twice.
    if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver))) ||
        !driver) {
        r->Error = "CoCreateInstance failed";
        return;
    }
    // init answers an ASIOBool, so success is ASIOTrue and not ASE_OK as with the calls further
    // down.
    if (driver->init(nullptr) != ASIOTrue) {
        r->Error = "init failed";
        driver->Release();
        return;
    }
    LONG inputs = 0, outputs = 0, min = 0, max = 0, preferred = 0, granularity = 0;
    ASIOSampleRate rate = 0;
    driver->getChannels(&inputs, &outputs);
    driver->getBufferSize(&min, &max, &preferred, &granularity);
    driver->getSampleRate(&rate);
    const LONG size = preferred;
    if (options.BufferFrames && preferred != options.BufferFrames) {
        r->Error = "the driver prefers " + std::to_string(preferred) + " frames, not " +
                   std::to_string(options.BufferFrames);
        driver->Release();
        return;
    }
    r->BufferFrames = size;
    r->Rate = rate;
    r->Inputs = inputs;
    r->Outputs = outputs;

    // Inputs come first, then outputs, and channel numbers restart at 0 for each direction. The
    // same array serves again when buffers are made anew after a reset request.
    std::vector<ASIOBufferInfo> infos;
    for (LONG i = 0; i < inputs; ++i)
        infos.push_back({ASIOTrue, i, {}});
    for (LONG i = 0; i < outputs; ++i)
        infos.push_back({ASIOFalse, i, {}});
    sim::AsioTestHost host;
    if (driver->createBuffers(infos.data(), LONG(infos.size()), size, host.Callbacks()) != ASE_OK) {
        r->Error = "createBuffers refused " + std::to_string(size) + " frames (" + std::to_string(min) + " to " +
                   std::to_string(max) + ")";
        driver->Release();
        return;
    }
    // Attach needs the buffer pointers that createBuffers has put into infos, and has to come
    // before start, after which callbacks may arrive.
    host.Attach(driver, infos.data(), LONG(infos.size()), size, inputs, outputs);
    if (driver->start() != ASE_OK) {
        r->Error = "start failed";
    } else {
        // A moment to settle: the first periods prime the rings.
        Sleep(100);
        // Readings taken here are subtracted from a second set after the loop. The wall clock is
        // read last here and first there, so that gathering the other figures does not lengthen
        // the measured time.
        const sim::AsioHostStats s0 = host.Stats();
        const sim::usb::RenderStats d0 = DeviceRecord(device);
        const uint64_t blocks0 = MachineBlocks();
        const uint64_t schedule0 = usbbus::DefaultController()->ScheduleWakeups();
        const ULONGLONG machine0 = KeQueryInterruptTime();
        const double cpu0 = ProcessCpuSeconds();
        const auto wall0 = std::chrono::steady_clock::now();
        // A reset request is answered as a host answers it: stop, new
        // buffers, start again, from the host's own thread.
        const ULONGLONG end = machine0 + ULONGLONG(options.Milliseconds) * 10'000;
        // Requests counted before this point cause no restart; only a change from this count does.
        uint64_t resets = s0.ResetRequests;
        for (ULONGLONG now = machine0; now < end; now = KeQueryInterruptTime()) {
            // Waits at most 50 ms, so that a reset request is noticed soon. The rest is rounded up
            // to whole milliseconds: 4,000 units of 100 ns give 1, where rounding down would give
            // Sleep(0) and a busy loop.
            Sleep(DWORD(std::min<ULONGLONG>(50, (end - now + 9'999) / 10'000)));
            if (host.Stats().ResetRequests == resets)
                continue;
            // Taking over the current count means that several requests within one wait lead to a
            // single restart.
            resets = host.Stats().ResetRequests;
            ++r->Restarts;
            // Streaming has to end before the host lets go of the buffers and the driver frees
            // them.
            driver->stop();
            host.Detach();
            driver->disposeBuffers();
            if (driver->createBuffers(infos.data(), LONG(infos.size()), size, host.Callbacks()) != ASE_OK) {
                r->Error = "createBuffers failed after a reset request";
                // Leaves only the loop: the closing readings are still taken, so the result then
                // holds an error as well as the figures of the shortened run.
                break;
            }
            host.Attach(driver, infos.data(), LONG(infos.size()), size, inputs, outputs);
            if (driver->start() != ASE_OK) {
                r->Error = "start failed after a reset request";
                break;
            }
        }
        const auto wall1 = std::chrono::steady_clock::now();
        const double cpu1 = ProcessCpuSeconds();
        const ULONGLONG machine1 = KeQueryInterruptTime();
        const uint64_t blocks1 = MachineBlocks();
        const uint64_t schedule1 = usbbus::DefaultController()->ScheduleWakeups();
        const sim::usb::RenderStats d1 = DeviceRecord(device);
        const sim::AsioHostStats s1 = host.Stats();
        driver->stop();

        r->WallSeconds = std::chrono::duration<double>(wall1 - wall0).count();
        // Interrupt time counts units of 100 ns, so 20,000,000 units are 2 seconds.
        r->MachineSeconds = double(machine1 - machine0) * 1e-7;
        r->CpuSeconds = cpu1 - cpu0;
        r->Blocks = blocks1 - blocks0;
        r->ScheduleWakeups = schedule1 - schedule0;
        r->Switches = s1.Switches - s0.Switches;
        // This count and the input breaks, half repeats, underruns and overruns are reported as
        // they stand at the end, settling time included, unlike the differences above.
        // ResetRequests can therefore exceed Restarts.
        r->ResetRequests = s1.ResetRequests;
        r->InputBreaks = s1.InputBreaks;
        r->HalfRepeats = s1.HalfRepeats;
        r->OutputBreaks = d1.patternBreaks - d0.patternBreaks;
        r->Underruns = d1.underrunEvents;
        r->Overruns = d1.overrunEvents;
    }
    // A failed start also arrives here, since the buffers exist by then and must be disposed of
    // before the driver is released.
    host.Detach();
    driver->disposeBuffers();
    driver->Release();
}

std::filesystem::path ModuleDirectory()
{
    return FENLOW_MODULE_DIR;
}

}  // namespace

AsioRunResult RunAsioStream(const AsioRunOptions& options)
{
    AsioRunResult r;
    const sim::usb::Profile* profile = sim::usb::FindProfile(options.Profile);
    if (!profile) {
        r.Error = "no profile " + options.Profile;
        return r;
    }
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/fenlow-bench-XXXXXX";
    if (!mkdtemp(pattern)) {
        r.Error = "no machine folder";
        return r;
    }
    const std::filesystem::path folder = pattern;
    machine::MachineConfig config;
    config.Mode = options.Mode;
    config.Folder = folder;
    config.Pinning = options.Pinning;
    config.Fibers = options.Fibers;
    {
        // The inner block makes the machine go away before its folder is deleted. Locals die in
        // reverse order, so the attached thread ends before the machine, and the device outlives
        // the attachment that refers to it.
        machine::Machine pc(config);
        machine::AttachedThread self("bench");
        pnp::RegisterService(Service, Wide((ModuleDirectory() / "qvfl7audio.so").string()));
        reg::CreateKey(std::u16string(reg::ServicesPath) + u"\\" + Service + u"\\Parameters");
        sim::usb::Device device(*profile);
        sim::usb::AttachOptions attach;
        attach.service = Service;
        std::unique_ptr<sim::usb::Attachment> usb;
        if (!NT_SUCCESS(sim::usb::Attachment::Plug(device, attach, &usb))) {
            r.Error = "the device could not be plugged in";
        } else {
            pnp::NodeRef node(usb->Node());
            if (!NT_SUCCESS(pnp::LoadDriver(Service)) || pnp::State(node) != pnp::NodeState::Started) {
                r.Error = "the driver did not start";
            } else if (!win32::InstallFile(ModuleDirectory() / "qvfl7asio.so", InstallPath)) {
                r.Error = "the ASIO driver could not be installed";
            } else {
                bool registered = false;
                // Registration gets a process of its own, gone before the host starts. The flag is
                // captured by reference and read straight afterwards, which relies on RunInProcess
                // returning only once the body has finished.
                PEPROCESS installer = ob::CreateProcess("regsvr32.exe");
                win32::RunInProcess(installer, "regsvr32", [&] { registered = sim::RegisterServer(InstallPath); });
                ob::DestroyProcess(installer);
                if (!registered) {
                    r.Error = "the ASIO driver could not be registered";
                } else {
                    PEPROCESS process = ob::CreateProcess("asiohost.exe");
                    win32::RunInProcess(process, "host", [&] {
                        // COM is initialised on the thread that runs Stream, because
                        // CoCreateInstance needs it there, and is closed only after Stream has
                        // released the driver.
                        if (SUCCEEDED(CoInitialize(nullptr))) {
                            Stream(device, options, &r);
                            CoUninitialize();
                        }
                    });
                    ob::DestroyProcess(process);
                }
            }
            // Failures after a successful plug come through here too. The device leaves first, its
            // node is given time to go, and only then is the service's driver unloaded.
            usb->Unplug();
            pnp::WaitForRemoval(node, 10 * 10'000'000LL);
            usb.reset();
            pnp::UnloadDriver(Service);
        }
    }
    // The error_code overload does not throw on a failed deletion, so leftover files cannot cost
    // the caller the result.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return r;
}

}  // namespace bench
