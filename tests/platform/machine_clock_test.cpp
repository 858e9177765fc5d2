// The machine clock: virtual time that moves only when every thread waits,
// the platform's time sources, real-time mode, and deadlock detection.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/machine.h"
#include "machine/scheduler.h"
#include "support/machine_fixture.h"

namespace {

using machine::HnsPerMs;
using machine::HnsPerSecond;

LARGE_INTEGER Relative(uint64_t hns)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(hns);
    return t;
}

bool IsBlocked(const machine::ThreadContext* t)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    return t->Blocked;
}

class ClockTest : public ExactTickTest {};

TEST_F(ClockTest, TenSecondTimeOutCompletesAtExactlyTenSeconds)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    uint64_t start = machine::Now();
    LARGE_INTEGER timeout = Relative(10 * HnsPerSecond);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now() - start, 10 * HnsPerSecond);
}

TEST_F(ClockTest, AbsoluteTimeOutEndsAtThatSystemTime)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    LARGE_INTEGER due;
    due.QuadPart = now.QuadPart + 5 * HnsPerSecond;
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &due), STATUS_TIMEOUT);
    LARGE_INTEGER after;
    KeQuerySystemTime(&after);
    EXPECT_EQ(after.QuadPart, due.QuadPart);

    // A due time in the past times out at once.
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &now), STATUS_TIMEOUT);
    KeQuerySystemTime(&now);
    EXPECT_EQ(now.QuadPart, after.QuadPart);
}

TEST_F(ClockTest, ClockStandsStillWhileAnyThreadRuns)
{
    machine::ThreadContext* waiter = machine::CurrentThread();
    uint64_t start = machine::Now();
    std::atomic<bool> sawWaiterBlocked{false};
    std::atomic<uint64_t> moved{0};
    machine::Thread busy = machine::StartThread("busy", [&] {
        // Runs while the test thread sleeps: the clock must not move meanwhile.
        for (long i = 0; i < 2'000'000 || !sawWaiterBlocked; ++i) {
            if (machine::Now() != start)
                moved = machine::Now();
            if (i % 1024 == 0 && IsBlocked(waiter))
                sawWaiterBlocked = true;
        }
    });
    LARGE_INTEGER oneMs = Relative(HnsPerMs);
    KeDelayExecutionThread(KernelMode, FALSE, &oneMs);
    busy.Join();
    EXPECT_TRUE(sawWaiterBlocked);
    EXPECT_EQ(moved.load(), 0u);
    EXPECT_EQ(machine::Now(), start + HnsPerMs);
}

TEST_F(ClockTest, NewThreadCountsAsRunningBeforeItStarts)
{
    // The started thread's first read of the clock sees the time of the start,
    // even though the starter blocks at once.
    uint64_t start = machine::Now();
    std::atomic<uint64_t> seen{UINT64_MAX};
    machine::Thread t = machine::StartThread("late starter", [&] { seen = machine::Now(); });
    LARGE_INTEGER delay = Relative(50 * HnsPerMs);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    t.Join();
    EXPECT_EQ(seen.load(), start);
}

TEST_F(ClockTest, TimeSourcesReadTheOneClock)
{
    LARGE_INTEGER delay = Relative(1234567);
    KeDelayExecutionThread(KernelMode, FALSE, &delay);
    uint64_t now = machine::Now();
    EXPECT_EQ(now, 1234567u);
    EXPECT_EQ(KeQueryInterruptTime(), now);

    LARGE_INTEGER frequency;
    LARGE_INTEGER counter = KeQueryPerformanceCounter(&frequency);
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    EXPECT_EQ(uint64_t(counter.QuadPart), now);

    LARGE_INTEGER systemTime;
    KeQuerySystemTime(&systemTime);
    // 2026-01-05 09:00:00 UTC is 13412077200 s after 1601-01-01.
    EXPECT_EQ(uint64_t(systemTime.QuadPart), 13'412'077'200ULL * HnsPerSecond + now);
    KeQuerySystemTimePrecise(&systemTime);
    EXPECT_EQ(uint64_t(systemTime.QuadPart), machine::BootSystemTime + now);

    EXPECT_EQ(KeQueryTimeIncrement(), 156250u);
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    EXPECT_EQ(ticks.QuadPart, 7);   // 1234567 / 156250
}

TEST_F(ClockTest, StallEndsAtItsIntervalAtAnyIrql)
{
    uint64_t start = machine::Now();
    KIRQL old;
    KeRaiseIrql(HIGH_LEVEL, &old);
    KeStallExecutionProcessor(25);
    KeLowerIrql(old);
    EXPECT_EQ(machine::Now() - start, 250u);
}

TEST_F(ClockTest, DeadlockIsReportedWithEveryThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            KEVENT never;
            KeInitializeEvent(&never, SynchronizationEvent, FALSE);
            machine::Thread helper = machine::StartThread("helper", [&] {
                KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
            });
            KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, nullptr);
        },
        "machine deadlock.*thread \"test\": waits in KeWaitForSingleObject on synchronization event"
        ".*thread \"helper\": waits in KeWaitForSingleObject on synchronization event");
}

TEST_F(ClockTest, WaitFromAHostThreadOutsideTheMachineIsABugCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            std::thread host([] {
                KEVENT e;
                KeInitializeEvent(&e, NotificationEvent, TRUE);
                KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
            });
            host.join();
        },
        "KeWaitForSingleObject called on a host thread that is not a machine thread");
}

class RealTimeClockTest : public MachineTest {
protected:
    void Configure(machine::MachineConfig& config) override { config.Mode = machine::TimeMode::Real; }
};

TEST_F(RealTimeClockTest, WaitsFollowTheHostClock)
{
    KEVENT never;
    KeInitializeEvent(&never, NotificationEvent, FALSE);
    auto hostStart = std::chrono::steady_clock::now();
    uint64_t start = machine::Now();
    LARGE_INTEGER timeout = Relative(20 * HnsPerMs);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_GE(machine::Now() - start, 20 * HnsPerMs);
    EXPECT_GE(std::chrono::steady_clock::now() - hostStart, std::chrono::milliseconds(20));

    // A signal from another thread ends the wait before its time-out.
    machine::Thread setter = machine::StartThread("setter", [&] {
        LARGE_INTEGER delay = Relative(5 * HnsPerMs);
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        KeSetEvent(&never, 0, FALSE);
    });
    LARGE_INTEGER longTimeout = Relative(60 * HnsPerSecond);
    EXPECT_EQ(KeWaitForSingleObject(&never, Executive, KernelMode, FALSE, &longTimeout), STATUS_WAIT_0);
    setter.Join();
}

TEST_F(RealTimeClockTest, TimerDpcFiresAfterItsDueTime)
{
    struct Context {
        KEVENT Fired;
        uint64_t At;
    } context;
    KeInitializeEvent(&context.Fired, NotificationEvent, FALSE);
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* ctx = static_cast<Context*>(c);
            ctx->At = machine::Now();
            KeSetEvent(&ctx->Fired, 0, FALSE);
        },
        &context);
    uint64_t start = machine::Now();
    KeSetTimer(&timer, Relative(10 * HnsPerMs), &dpc);
    KeWaitForSingleObject(&context.Fired, Executive, KernelMode, FALSE, nullptr);
    EXPECT_GE(context.At - start, 10 * HnsPerMs);
}

}  // namespace
