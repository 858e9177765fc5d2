// How fast the machine's virtual time runs: machine seconds per wall second
// of an ASIO stream through the whole stack (host process, ASIO driver,
// kernel driver, simulated device), with the machine's threads pinned to one
// host processor and its service threads as fibers; as baselines in the same
// run, the same machine unpinned, and pinned with a host thread per machine
// thread. Counters:
//   speed            machine seconds per wall second, pinned, fibers
//   unpinned_speed   the same run unpinned
//   vs_unpinned      speed / unpinned_speed
//   threads_speed    pinned, no fibers
//   vs_threads       speed / threads_speed
//   blocks_per_period  blocking waits of machine threads per buffer switch
//   schedule_wakeups_per_period  of those, the host controller's schedule thread
//   cpu_per_machine_s  process CPU seconds per machine second, pinned
// One iteration streams both runs; the time columns say nothing.
#include <string>

#include <benchmark/benchmark.h>

#include "machine_run.h"

namespace {

void VirtualTimeSpeed(benchmark::State& state, std::string profile, long frames)
{
    bench::AsioRunResult pinned, unpinned, threads;
    for (auto _ : state) {
        bench::AsioRunOptions options;
        options.Profile = profile;
        options.BufferFrames = frames;
        options.Milliseconds = 10'000;
        options.Pinning = machine::HostPinning::On;
        pinned = bench::RunAsioStream(options);
        options.Pinning = machine::HostPinning::Off;
        unpinned = bench::RunAsioStream(options);
        options.Pinning = machine::HostPinning::On;
        options.Fibers = false;
        threads = bench::RunAsioStream(options);
        if (!pinned.Error.empty() || !unpinned.Error.empty() || !threads.Error.empty()) {
            state.SkipWithError((pinned.Error + unpinned.Error + threads.Error).c_str());
            return;
        }
    }
    const double speed = pinned.MachineSeconds / pinned.WallSeconds;
    const double baseline = unpinned.MachineSeconds / unpinned.WallSeconds;
    state.counters["speed"] = speed;
    state.counters["unpinned_speed"] = baseline;
    state.counters["vs_unpinned"] = speed / baseline;
    const double threadsSpeed = threads.MachineSeconds / threads.WallSeconds;
    state.counters["threads_speed"] = threadsSpeed;
    state.counters["vs_threads"] = speed / threadsSpeed;
    state.counters["blocks_per_period"] = pinned.Switches ? double(pinned.Blocks) / double(pinned.Switches) : 0;
    state.counters["schedule_wakeups_per_period"] =
        pinned.Switches ? double(pinned.ScheduleWakeups) / double(pinned.Switches) : 0;
    state.counters["cpu_per_machine_s"] = pinned.CpuSeconds / pinned.MachineSeconds;
    state.counters["channels"] = double(pinned.Inputs + pinned.Outputs);
    state.counters["frames"] = double(pinned.BufferFrames);
    state.counters["breaks"] = double(pinned.InputBreaks + pinned.OutputBreaks + unpinned.InputBreaks +
                                      unpinned.OutputBreaks + threads.InputBreaks + threads.OutputBreaks);
}

const bool Registered = [] {
    struct Run {
        const char* Profile;
        long Frames;
    };
    for (Run r : {Run{"fenlow-0c91", 256}, Run{"fenlow-0c91", 64}, Run{"generic-uac2-hs-high-bandwidth", 256}}) {
        benchmark::RegisterBenchmark(("virtual_time/" + std::string(r.Profile) + "/" + std::to_string(r.Frames)).c_str(),
                                     VirtualTimeSpeed, std::string(r.Profile), r.Frames)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
