// The whole period path in real time: an ASIO host's periods through the
// ASIO driver, the kernel driver and the simulated device, against a bare
// two-thread wake-up plus copy of the same bytes in the same run (each
// round: one thread copies a period's bytes and wakes the other through a
// futex, which copies them back and wakes the first). Counters:
//   vs_pingpong        process CPU per period / CPU per ping-pong round
//   cpu_us_per_period  process CPU per period, microseconds
//   wakeups_per_period blocking waits of machine threads per period (the
//                      ping-pong takes 2 per round)
//   schedule_wakeups_per_period  of those, the host controller's schedule thread
//   resets, breaks     reset requests the host got (it restarts the stream on
//                      each, as a host does); breaks in the counter the host
//                      captured plus those the device received (a restart
//                      starts the counter again: one break each)
//   underruns          the device's render FIFO ran empty
//   rt_granted, rt_refused  threads the host put in its real-time class and
//                      those it refused (FENLOW_REALTIME=0 refuses all)
// period_path/... streams 5 s; period_path_pinned/... the same with the
// machine's threads on one host processor, as a virtual-time machine runs
// them; period_path_60s/... streams 60 s at 256 and 64
// frames for the breaks and resets alone (run them with
// --benchmark_filter=period_path_60s).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "machine_run.h"

namespace {

double CpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

struct PingPong {
    double CpuPerRound = 0;
    double WallPerRound = 0;
};

// The bare futex calls, so that the baseline is one system call per wake-up
// and per wait and nothing else.
void WaitWhile(std::atomic<uint32_t>& word, uint32_t value)
{
    while (word.load(std::memory_order_acquire) == value)
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
}

void Publish(std::atomic<uint32_t>& word, uint32_t value)
{
    word.store(value, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

PingPong FutexPingPong(size_t bytes, int rounds)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    std::vector<unsigned char> a(bytes, 1), b(bytes, 2);
    std::atomic<uint32_t> turn{0};
    const double cpu0 = CpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::thread other([&] {
        for (int i = 0; i < rounds; ++i) {
            WaitWhile(turn, 0);
            std::memcpy(b.data(), a.data(), bytes);
            Publish(turn, 0);
        }
    });
    for (int i = 0; i < rounds; ++i) {
        std::memcpy(a.data(), b.data(), bytes);
        Publish(turn, 1);
        WaitWhile(turn, 1);
    }
    other.join();
    PingPong p;
    p.CpuPerRound = (CpuSeconds() - cpu0) / rounds;
    p.WallPerRound = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count() / rounds;
    benchmark::DoNotOptimize(a.data());
    benchmark::DoNotOptimize(b.data());
    return p;
}

void PeriodPath(benchmark::State& state, std::string profile, long frames, uint32_t milliseconds,
                machine::HostPinning pinning)
{
    bench::AsioRunResult run;
    PingPong baseline;
    const machine::HostRealTimeCounters rt0 = machine::GetHostRealTimeCounters();
    for (auto _ : state) {
        bench::AsioRunOptions options;
        options.Profile = profile;
        options.Mode = machine::TimeMode::Real;
        options.Pinning = pinning;
        options.BufferFrames = frames;
        options.Milliseconds = milliseconds;
        run = bench::RunAsioStream(options);
        if (!run.Error.empty()) {
            state.SkipWithError(run.Error.c_str());
            return;
        }
        // 32-bit samples of every channel, both directions.
        const size_t bytes = size_t(run.BufferFrames) * size_t(run.Inputs + run.Outputs) * 4;
        // The median of a few batches: a batch whose two threads the host
        // put on busy processors says little.
        std::vector<PingPong> batches;
        for (int i = 0; i < 5; ++i)
            batches.push_back(FutexPingPong(bytes, 4'000));
        std::sort(batches.begin(), batches.end(),
                  [](const PingPong& a, const PingPong& b) { return a.CpuPerRound < b.CpuPerRound; });
        baseline = batches[batches.size() / 2];
    }
    const double periods = double(run.Switches);
    const double cpuPerPeriod = periods ? run.CpuSeconds / periods : 0;
    state.counters["vs_pingpong"] = baseline.CpuPerRound ? cpuPerPeriod / baseline.CpuPerRound : 0;
    state.counters["cpu_us_per_period"] = cpuPerPeriod * 1e6;
    state.counters["pingpong_cpu_us"] = baseline.CpuPerRound * 1e6;
    state.counters["wakeups_per_period"] = periods ? double(run.Blocks) / periods : 0;
    state.counters["schedule_wakeups_per_period"] = periods ? double(run.ScheduleWakeups) / periods : 0;
    state.counters["periods"] = periods;
    state.counters["resets"] = double(run.ResetRequests);
    state.counters["restarts"] = double(run.Restarts);
    state.counters["breaks"] = double(run.InputBreaks + run.OutputBreaks);
    state.counters["underruns"] = double(run.Underruns);
    state.counters["frames"] = double(run.BufferFrames);
    // Threads the host put in its real-time class, and the ones it refused.
    const machine::HostRealTimeCounters rt1 = machine::GetHostRealTimeCounters();
    state.counters["rt_granted"] = double(rt1.Granted - rt0.Granted);
    state.counters["rt_refused"] = double(rt1.Refused - rt0.Refused);
}

const bool Registered = [] {
    struct Run {
        const char* Name;
        long Frames;
        uint32_t Milliseconds;
        machine::HostPinning Pinning = machine::HostPinning::Auto;
    };
    constexpr machine::HostPinning Pinned = machine::HostPinning::On;
    for (Run r : {Run{"period_path", 256, 5'000}, Run{"period_path", 64, 5'000},
                  Run{"period_path_pinned", 256, 5'000, Pinned}, Run{"period_path_pinned", 64, 5'000, Pinned},
                  Run{"period_path_60s", 256, 60'000}, Run{"period_path_60s", 64, 60'000}}) {
        benchmark::RegisterBenchmark((std::string(r.Name) + "/fenlow-0c91/" + std::to_string(r.Frames)).c_str(),
                                     PeriodPath, std::string("fenlow-0c91"), r.Frames, r.Milliseconds, r.Pinning)
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
    }
    return true;
}();

}  // namespace
