// Timers and DPCs: exact expiry in virtual time, periodic timers, the DPC
// queue's rules, and the simulated processors.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ke/kernel.h"
#include "machine/machine.h"
#include "machine/scheduler.h"
#include "support/machine_fixture.h"

namespace {

using machine::HnsPerMs;

LARGE_INTEGER Relative(uint64_t hns)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(hns);
    return t;
}

void Sleep(uint64_t hns)
{
    LARGE_INTEGER interval = Relative(hns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// What a DPC saw each time it ran. Guarded by Lock (DPCs of one object never
// overlap here, but the test thread reads concurrently).
struct DpcLog {
    KSPIN_LOCK Lock;
    std::vector<uint64_t> Times;
    std::vector<KIRQL> Irqls;
    std::vector<ULONG> Processors;
    std::vector<ULONGLONG> SystemTimes;
    KEVENT Ran;       // set after each run
    int StopAfter = 0;
    PKTIMER Timer = nullptr;

    DpcLog()
    {
        KeInitializeSpinLock(&Lock);
        KeInitializeEvent(&Ran, SynchronizationEvent, FALSE);
    }

    size_t Count()
    {
        KIRQL old;
        KeAcquireSpinLock(&Lock, &old);
        size_t n = Times.size();
        KeReleaseSpinLock(&Lock, old);
        return n;
    }
};

VOID LogDpc(PKDPC, PVOID context, PVOID argument1, PVOID argument2)
{
    auto* log = static_cast<DpcLog*>(context);
    KIRQL irql = KeGetCurrentIrql();
    KeAcquireSpinLockAtDpcLevel(&log->Lock);
    log->Times.push_back(machine::Now());
    log->Irqls.push_back(irql);
    log->Processors.push_back(KeGetCurrentProcessorNumber());
    ULARGE_INTEGER t;
    t.LowPart = ULONG(uintptr_t(argument1));
    t.HighPart = ULONG(uintptr_t(argument2));
    log->SystemTimes.push_back(t.QuadPart);
    bool stop = log->StopAfter && int(log->Times.size()) == log->StopAfter;
    KeReleaseSpinLockFromDpcLevel(&log->Lock);
    if (stop)
        KeCancelTimer(log->Timer);
    KeSetEvent(&log->Ran, 0, FALSE);
}

uint64_t ClockJumps()
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    return machine::CurrentScheduler().Counters.ClockJumps;
}

class TimerTest : public ExactTickTest {};

TEST_F(TimerTest, DpcRunsAtTheExactDueTime)
{
    struct Case {
        const char* Name;
        bool Absolute;
        uint64_t DueHns;    // from the start
    };
    const Case cases[] = {
        {"relative", false, 15 * HnsPerMs},
        {"absolute", true, 40 * HnsPerMs},
        {"relative, sub-millisecond", false, 1234},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        DpcLog log;
        KTIMER timer;
        KDPC dpc;
        KeInitializeTimer(&timer);
        KeInitializeDpc(&dpc, LogDpc, &log);
        uint64_t start = machine::Now();
        LARGE_INTEGER due = Relative(c.DueHns);
        if (c.Absolute) {
            KeQuerySystemTime(&due);
            due.QuadPart += c.DueHns;
        }
        EXPECT_FALSE(KeSetTimer(&timer, due, &dpc));
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_EQ(machine::Now() - start, c.DueHns);
        KeWaitForSingleObject(&log.Ran, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(log.Count(), 1u);
        EXPECT_EQ(log.Times[0], start + c.DueHns);
        EXPECT_EQ(log.Irqls[0], DISPATCH_LEVEL);
        EXPECT_EQ(log.SystemTimes[0], machine::BootSystemTime + start + c.DueHns);
        EXPECT_TRUE(KeReadStateTimer(&timer));   // a notification timer stays signalled
    }
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodFromItsFirstDueTime)
{
    DpcLog log;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeInitializeDpc(&dpc, LogDpc, &log);
    log.StopAfter = 4;
    log.Timer = &timer;
    uint64_t start = machine::Now();
    KeSetTimerEx(&timer, Relative(5 * HnsPerMs), 10, &dpc);
    while (log.Count() < 4)
        KeWaitForSingleObject(&log.Ran, Executive, KernelMode, FALSE, nullptr);
    Sleep(100 * HnsPerMs);   // cancelled by the 4th run: no more
    ASSERT_EQ(log.Count(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(log.Times[i] - start, (5 + 10 * i) * HnsPerMs) << i;
}

TEST_F(TimerTest, SynchronizationTimerReleasesOneWaiterPerExpiry)
{
    KTIMER timer;
    KeInitializeTimerEx(&timer, SynchronizationTimer);
    KeSetTimerEx(&timer, Relative(2 * HnsPerMs), 3, nullptr);
    uint64_t start = machine::Now();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
        EXPECT_EQ(machine::Now() - start, (2 + 3 * i) * HnsPerMs);
        EXPECT_FALSE(KeReadStateTimer(&timer));
    }
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
}

TEST_F(TimerTest, CancelledOrResetTimerDoesNotFireAtItsOldTime)
{
    DpcLog log;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, LogDpc, &log);
    uint64_t start = machine::Now();
    KeSetTimer(&timer, Relative(10 * HnsPerMs), &dpc);
    EXPECT_TRUE(KeSetTimer(&timer, Relative(30 * HnsPerMs), &dpc));   // replaces the first due time
    KeWaitForSingleObject(&log.Ran, Executive, KernelMode, FALSE, nullptr);
    ASSERT_EQ(log.Count(), 1u);
    EXPECT_EQ(log.Times[0] - start, 30 * HnsPerMs);

    KeSetTimer(&timer, Relative(10 * HnsPerMs), &dpc);
    EXPECT_FALSE(KeReadStateTimer(&timer));   // setting clears the state
    EXPECT_TRUE(KeCancelTimer(&timer));
    uint64_t jumps = ClockJumps();
    LARGE_INTEGER timeout = Relative(50 * HnsPerMs);
    EXPECT_EQ(KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, &timeout), STATUS_TIMEOUT);
    EXPECT_EQ(log.Count(), 1u);
    // The clock went from 30 ms straight to the end of the wait: the cancelled
    // due time is no deadline any more.
    EXPECT_EQ(machine::Now() - start, 80 * HnsPerMs);
    EXPECT_EQ(ClockJumps() - jumps, 1u);
}

TEST_F(TimerTest, DpcRunsAtDispatchLevelOnItsTargetProcessor)
{
    EXPECT_EQ(KeQueryActiveProcessorCount(nullptr), 4u);
    DpcLog log;
    KDPC dpc;
    KeInitializeDpc(&dpc, LogDpc, &log);
    for (CCHAR target : {CCHAR(3), CCHAR(0), CCHAR(2)}) {
        KeSetTargetProcessorDpc(&dpc, target);
        EXPECT_TRUE(KeInsertQueueDpc(&dpc, nullptr, nullptr));
        KeFlushQueuedDpcs();
    }
    ASSERT_EQ(log.Count(), 3u);
    EXPECT_EQ(log.Processors, (std::vector<ULONG>{3, 0, 2}));
    EXPECT_EQ(log.Irqls, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL, DISPATCH_LEVEL}));
}

TEST_F(TimerTest, RemovedDpcDoesNotRunAndFlushWaitsForQueuedOnes)
{
    // A DPC that blocks its processor until released, so that the next one stays queued.
    struct Gate {
        KEVENT Open;
        KEVENT Entered;
    } gate;
    KeInitializeEvent(&gate.Open, NotificationEvent, FALSE);
    KeInitializeEvent(&gate.Entered, NotificationEvent, FALSE);
    KDPC blocker;
    KeInitializeDpc(
        &blocker,
        [](PKDPC, PVOID c, PVOID, PVOID) {
            auto* g = static_cast<Gate*>(c);
            KeSetEvent(&g->Entered, 0, FALSE);
            LARGE_INTEGER zero{};
            while (KeWaitForSingleObject(&g->Open, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT)
                KeStallExecutionProcessor(100);
        },
        &gate);
    KeSetTargetProcessorDpc(&blocker, 1);
    DpcLog log;
    KDPC a, b;
    KeInitializeDpc(&a, LogDpc, &log);
    KeInitializeDpc(&b, LogDpc, &log);
    KeSetTargetProcessorDpc(&a, 1);
    KeSetTargetProcessorDpc(&b, 1);

    KeInsertQueueDpc(&blocker, nullptr, nullptr);
    KeWaitForSingleObject(&gate.Entered, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(KeInsertQueueDpc(&a, nullptr, nullptr));
    EXPECT_TRUE(KeInsertQueueDpc(&b, nullptr, nullptr));
    EXPECT_FALSE(KeInsertQueueDpc(&b, nullptr, nullptr));
    EXPECT_TRUE(KeRemoveQueueDpc(&a));
    EXPECT_FALSE(KeRemoveQueueDpc(&a));

    machine::Thread opener = machine::StartThread("opener", [&] {
        Sleep(2 * HnsPerMs);
        KeSetEvent(&gate.Open, 0, FALSE);
    });
    KeFlushQueuedDpcs();
    EXPECT_EQ(log.Count(), 1u);   // b only, and it has run
    opener.Join();
}

TEST_F(TimerTest, HighImportanceDpcGoesFirst)
{
    struct Order {
        std::vector<int> Ran;
        KEVENT Open;
    } order;
    KeInitializeEvent(&order.Open, NotificationEvent, FALSE);
    auto routine = [](PKDPC dpc, PVOID c, PVOID a1, PVOID) {
        auto* o = static_cast<Order*>(c);
        if (a1 == nullptr) {   // the gate
            LARGE_INTEGER zero{};
            while (KeWaitForSingleObject(&o->Open, Executive, KernelMode, FALSE, &zero) == STATUS_TIMEOUT)
                KeStallExecutionProcessor(10);
            return;
        }
        o->Ran.push_back(int(uintptr_t(a1)));
    };
    KDPC gate, low, high;
    for (KDPC* d : {&gate, &low, &high}) {
        KeInitializeDpc(d, routine, &order);
        KeSetTargetProcessorDpc(d, 2);
    }
    KeSetImportanceDpc(&high, HighImportance);
    KeInsertQueueDpc(&gate, nullptr, nullptr);
    KeInsertQueueDpc(&low, reinterpret_cast<PVOID>(1), nullptr);
    KeInsertQueueDpc(&high, reinterpret_cast<PVOID>(2), nullptr);
    KeSetEvent(&order.Open, 0, FALSE);
    KeFlushQueuedDpcs();
    // The gate may or may not have started before the others were queued; high is ahead of low either way.
    ASSERT_EQ(order.Ran.size(), 2u);
    EXPECT_EQ(order.Ran[0], 2);
    EXPECT_EQ(order.Ran[1], 1);
}

TEST_F(TimerTest, CountersFollowTimersAndDpcs)
{
    ke::KernelCounters before = ke::Counters();
    DpcLog log;
    KTIMER timer;
    KDPC dpc;
    KeInitializeTimer(&timer);
    KeInitializeDpc(&dpc, LogDpc, &log);
    KeSetTimer(&timer, Relative(HnsPerMs), &dpc);
    KeWaitForSingleObject(&log.Ran, Executive, KernelMode, FALSE, nullptr);
    // The DPC is counted when its routine has returned, after it set Ran.
    for (int i = 0; i < 100 && ke::Counters().DpcsRun == before.DpcsRun; ++i) {
        LARGE_INTEGER tick;
        tick.QuadPart = -1;
        KeDelayExecutionThread(KernelMode, FALSE, &tick);
    }
    ke::KernelCounters after = ke::Counters();
    EXPECT_EQ(after.TimersFired - before.TimersFired, 1u);
    EXPECT_EQ(after.DpcsRun - before.DpcsRun, 1u);
}

}  // namespace
