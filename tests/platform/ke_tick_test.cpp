// The clock tick: timed waits, delays and kernel timers end on the first tick
// at or after their deadline, 15.625 ms apart unless a driver
// (ExSetTimerResolution) or a process (timeBeginPeriod) asks for finer ones;
// a process's user-mode waits follow only its own requests.
#include <mmsystem.h>
#include <windows.h>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/clock.h"
#include "machine/machine.h"
#include "ob/process.h"
#include "support/exact_sleep.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

constexpr uint64_t Tick = 156'250;   // 15.625 ms
constexpr uint64_t Ms = 10'000;

// When a kernel wait of `hns` that starts now ends.
uint64_t KernelDelayEnds(uint64_t hns)
{
    LARGE_INTEGER interval{.QuadPart = -LONGLONG(hns)};
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
    return machine::Now();
}

uint64_t KernelTimeoutEnds(uint64_t hns)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER timeout{.QuadPart = -LONGLONG(hns)};
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    return machine::Now();
}

class TickTest : public MachineTest {};

TEST_F(TickTest, KernelWaitsEndOnTheTickInForce)
{
    // 125 ms is a whole number of 15.625 ms, 1 ms and 0.5 ms ticks: every
    // wait below starts at the same phase of each grid.
    constexpr uint64_t Frame = 8 * Tick;
    struct Row {
        const char* What;
        ULONG Resolution;   // asked for; 0: none
        uint64_t Offset;    // where in a frame the wait begins
        uint64_t Wait;
        uint64_t Lasts;     // until the tick that ends it
    } rows[] = {
        {"1 ms at the default tick", 0, 0, 1 * Ms, Tick},
        {"a whole tick", 0, 0, Tick, Tick},
        {"from inside a tick", 0, 3 * Ms, 1 * Ms, Tick - 3 * Ms},
        {"1 ms at a 1 ms tick", 10'000, 3, 1 * Ms, 2 * Ms - 3},
        {"1 ms at the finest tick, 0.5 ms", 1, 1, 1 * Ms, 3 * Ms / 2 - 1},
    };
    uint64_t frame = 1;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.What);
        if (r.Resolution)
            ExSetTimerResolution(r.Resolution, TRUE);
        for (bool timeout : {false, true}) {
            uint64_t start = frame++ * Frame + r.Offset;
            SleepExactlyHns(start - machine::Now());
            EXPECT_EQ((timeout ? KernelTimeoutEnds(r.Wait) : KernelDelayEnds(r.Wait)) - start, r.Lasts) << timeout;
        }
        if (r.Resolution)
            ExSetTimerResolution(0, FALSE);
        EXPECT_EQ(machine::TimerResolution(), Tick);
    }
    // A stall is never rounded.
    uint64_t before = machine::Now();
    KeStallExecutionProcessor(30);
    EXPECT_EQ(machine::Now(), before + 300);
}

TEST_F(TickTest, TimersExpireOnTheTickAndFollowARaiseWhileSet)
{
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due{.QuadPart = -LONGLONG(5 * Ms)};
    KeSetTimer(&timer, due, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine::Now(), Tick);

    // Set at the default tick, the driver then asks for 1 ms: the timer
    // expires on the first 1 ms tick after its due time (20.625 ms), not at
    // the next coarse tick (31.25 ms).
    KeSetTimer(&timer, due, nullptr);
    ExSetTimerResolution(10'000, TRUE);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(machine::Now(), 210'000u);

    // A 1 ms periodic timer ticks every millisecond at a 1 ms tick and once a
    // tick at the default.
    LARGE_INTEGER first{.QuadPart = -LONGLONG(Ms)};
    KeSetTimerEx(&timer, first, 1, nullptr);
    for (int i = 1; i <= 3; ++i) {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(reinterpret_cast<PRKEVENT>(&timer));
        EXPECT_EQ(machine::Now(), 210'000 + i * Ms);
    }
    ExSetTimerResolution(0, FALSE);
    uint64_t expiries[2];
    for (uint64_t& at : expiries) {
        KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr);
        KeClearEvent(reinterpret_cast<PRKEVENT>(&timer));
        at = machine::Now();
    }
    EXPECT_EQ(expiries[0] % Tick, 0u);
    EXPECT_EQ(expiries[1] - expiries[0], Tick);
    KeCancelTimer(&timer);
}

// Requests are counted: the finest in force holds until it is withdrawn; a
// clear withdraws the last request, whoever made it.
TEST_F(TickTest, KernelRequestsStackAndTheFinestHolds)
{
    struct Step {
        ULONG Desired;
        BOOLEAN Set;
        ULONG InForce;
    } steps[] = {
        {10'000, TRUE, 10'000},    // 1 ms
        {1, TRUE, 5'000},          // finer than the platform allows: its finest
        {1'000'000, TRUE, 5'000},  // coarser than the default: the default, and the finest still holds
        {0, FALSE, 5'000},
        {0, FALSE, 10'000},
        {0, FALSE, 156'250},
        {0, FALSE, 156'250},       // nothing left to withdraw
    };
    uint64_t before = machine::TimerResolutionRequests();
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.Desired << (s.Set ? " set" : " clear"));
        EXPECT_EQ(ExSetTimerResolution(s.Desired, s.Set), s.InForce);
        EXPECT_EQ(machine::TimerResolution(), s.InForce);
    }
    EXPECT_EQ(machine::TimerResolutionRequests() - before, std::size(steps));
}

// A process's Sleep ends on the default tick unless the process itself asked
// for a finer one; any process's request raises the kernel's tick.
TEST_F(TickTest, UserWaitsFollowTheirOwnProcesssRequests)
{
    PEPROCESS host = ob::CreateProcess("host.exe");
    PEPROCESS other = ob::CreateProcess("other.exe");
    auto sleepEnds = [](PEPROCESS process, DWORD ms) {
        uint64_t ends = 0;
        machine::ThreadOptions options;
        options.Process = process;
        machine::StartThread("sleeper", [&] {
            Sleep(ms);
            ends = machine::Now();
        }, std::move(options)).Join();
        return ends;
    };
    auto inProcess = [](PEPROCESS process, auto call) {
        win32::ProcessScope scope(process);
        return call();
    };

    SleepExactlyHns(Tick - machine::Now());
    EXPECT_EQ(sleepEnds(host, 1), 2 * Tick);

    EXPECT_EQ(inProcess(other, [] { return timeBeginPeriod(1); }), UINT(TIMERR_NOERROR));
    EXPECT_EQ(machine::TimerResolution(), 10'000u) << "the kernel's tick follows every process";
    EXPECT_EQ(sleepEnds(host, 1), 3 * Tick) << "another process's request does not reach this one's waits";
    EXPECT_EQ(sleepEnds(other, 1), 480'000u) << "its own: 46.875 ms + 1 ms, on the 1 ms tick";

    EXPECT_EQ(inProcess(host, [] { return timeBeginPeriod(4); }), UINT(TIMERR_NOERROR));
    uint64_t start = machine::Now();
    EXPECT_EQ(sleepEnds(host, 1), start + Ms) << "a process that asked gets the finest any process asked for";
    EXPECT_EQ(inProcess(host, [] { return timeEndPeriod(4); }), UINT(TIMERR_NOERROR));
    EXPECT_EQ(inProcess(host, [] { return timeEndPeriod(4); }), UINT(TIMERR_NOCANDO)) << "no such begin left";

    // A process that ends takes its requests with it.
    ob::DestroyProcess(other);
    EXPECT_EQ(machine::TimerResolution(), Tick);
    ob::DestroyProcess(host);
}

}  // namespace
