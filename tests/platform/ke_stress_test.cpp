// Many threads mixing waits, signals, mutexes, semaphores, timers and DPCs at
// random, in both time modes: the invariants hold, every wait ends, and the
// clock never runs backwards. Meant for the sanitizer builds as much as for
// the plain one.
#include <atomic>
#include <random>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/machine.h"
#include "support/machine_fixture.h"

namespace {

using machine::HnsPerMs;

LARGE_INTEGER Relative(uint64_t hns)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(hns);
    return t;
}

struct Shared {
    KMUTEX Mutex;
    KSEMAPHORE Semaphore;
    KEVENT Events[4];        // two notification, two synchronization
    KSPIN_LOCK Lock;
    KTIMER Timer;
    KDPC Dpc;
    std::atomic<int> InMutex{0};
    std::atomic<int> InLock{0};
    std::atomic<bool> Overlap{false};
    std::atomic<bool> Backwards{false};
    std::atomic<long> DpcRuns{0};
    std::atomic<long> Waits{0};

    Shared()
    {
        KeInitializeMutex(&Mutex, 0);
        KeInitializeSemaphore(&Semaphore, 0, MAXLONG);
        for (int i = 0; i < 4; ++i)
            KeInitializeEvent(&Events[i], i < 2 ? NotificationEvent : SynchronizationEvent, FALSE);
        KeInitializeSpinLock(&Lock);
        KeInitializeTimerEx(&Timer, SynchronizationTimer);
        KeInitializeDpc(
            &Dpc,
            [](PKDPC, PVOID c, PVOID, PVOID) {
                auto* s = static_cast<Shared*>(c);
                ++s->DpcRuns;
                KeSetEvent(&s->Events[2], 0, FALSE);
            },
            this);
    }

    void Critical()
    {
        if (InMutex.fetch_add(1) != 0)
            Overlap = true;
        KeStallExecutionProcessor(3);
        InMutex.fetch_sub(1);
    }
};

void Worker(Shared& s, unsigned seed, int iterations, uint64_t maxWaitHns)
{
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    uint64_t last = machine::Now();
    for (int i = 0; i < iterations; ++i) {
        LARGE_INTEGER timeout = Relative(pick(uint32_t(maxWaitHns)));
        switch (pick(7)) {
        case 0: {
            if (KeWaitForSingleObject(&s.Mutex, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0) {
                bool twice = pick(2) == 0 &&
                             KeWaitForSingleObject(&s.Mutex, Executive, KernelMode, FALSE, nullptr) == STATUS_WAIT_0;
                s.Critical();
                if (twice)
                    KeReleaseMutex(&s.Mutex, FALSE);
                KeReleaseMutex(&s.Mutex, FALSE);
            }
            break;
        }
        case 1: {
            PVOID objects[6] = {&s.Events[0], &s.Events[1], &s.Events[2], &s.Events[3], &s.Semaphore, &s.Mutex};
            KWAIT_BLOCK blocks[6];
            NTSTATUS status = KeWaitForMultipleObjects(6, objects, WaitAny, Executive, KernelMode, FALSE, &timeout,
                                                       blocks);
            if (status == STATUS_WAIT_0 + 5 || status == STATUS_ABANDONED_WAIT_0 + 5) {
                s.Critical();
                KeReleaseMutex(&s.Mutex, FALSE);
            } else if (status != STATUS_TIMEOUT && (status < STATUS_WAIT_0 || status > STATUS_WAIT_0 + 4)) {
                ADD_FAILURE() << "WaitAny returned " << std::hex << status;
            }
            ++s.Waits;
            break;
        }
        case 2: {
            PRKEVENT e = &s.Events[pick(4)];
            if (pick(3) == 0)
                KePulseEvent(e, 0, FALSE);
            else if (pick(2) == 0)
                KeSetEvent(e, 0, FALSE);
            else
                KeClearEvent(e);
            break;
        }
        case 3:
            KeReleaseSemaphore(&s.Semaphore, 0, 1 + LONG(pick(3)), FALSE);
            break;
        case 4: {
            KLOCK_QUEUE_HANDLE h;
            KeAcquireInStackQueuedSpinLock(&s.Lock, &h);
            if (s.InLock.fetch_add(1) != 0)
                s.Overlap = true;
            if (pick(4) == 0)
                KeStallExecutionProcessor(2);
            s.InLock.fetch_sub(1);
            KeReleaseInStackQueuedSpinLock(&h);
            break;
        }
        case 5:
            KeSetTimer(&s.Timer, Relative(pick(uint32_t(maxWaitHns))), &s.Dpc);
            break;
        default:
            KeDelayExecutionThread(KernelMode, FALSE, &timeout);
            break;
        }
        uint64_t now = machine::Now();
        if (now < last)
            s.Backwards = true;
        last = now;
    }
}

struct StressCase {
    machine::TimeMode Mode;
    int Threads;
    int Iterations;
    uint64_t MaxWaitHns;
};

class DispatcherStressTest : public MachineTest, public ::testing::WithParamInterface<StressCase> {
protected:
    void Configure(machine::MachineConfig& config) override { config.Mode = GetParam().Mode; }
};

TEST_P(DispatcherStressTest, InvariantsHoldUnderRandomUse)
{
    const StressCase& c = GetParam();
    Shared s;
    std::vector<machine::Thread> threads;
    for (int t = 0; t < c.Threads; ++t)
        threads.push_back(machine::StartThread("stress " + std::to_string(t),
                                               [&s, t, &c] { Worker(s, 1234u + unsigned(t), c.Iterations, c.MaxWaitHns); }));
    for (auto& t : threads)
        t.Join();
    KeCancelTimer(&s.Timer);
    KeFlushQueuedDpcs();
    EXPECT_FALSE(s.Overlap);
    EXPECT_FALSE(s.Backwards);
    EXPECT_GT(s.Waits.load(), 0);
    EXPECT_EQ(KeReadStateMutex(&s.Mutex), 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, DispatcherStressTest,
                         ::testing::Values(StressCase{machine::TimeMode::Virtual, 8, 3000, 3 * HnsPerMs},
                                           StressCase{machine::TimeMode::Real, 6, 300, HnsPerMs}),
                         [](const auto& info) {
                             return info.param.Mode == machine::TimeMode::Virtual ? std::string("Virtual")
                                                                                  : std::string("Real");
                         });

}  // namespace
