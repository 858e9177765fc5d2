// Spin locks and IRQL: mutual exclusion, IRQL bookkeeping, the checks that
// bug-check, and how a contended lock interacts with the virtual clock.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/machine.h"
#include "support/machine_fixture.h"

namespace {

using machine::HnsPerMs;

class SpinLockTest : public MachineTest {};

TEST_F(SpinLockTest, AcquireFormsRaiseAndRestoreIrql)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_FALSE(KeTestSpinLock(&lock));
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_TRUE(KeTestSpinLock(&lock));

    KLOCK_QUEUE_HANDLE handle;
    KeAcquireInStackQueuedSpinLock(&lock, &handle);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KLOCK_QUEUE_HANDLE inner;
    KSPIN_LOCK second;
    KeInitializeSpinLock(&second);
    KeAcquireInStackQueuedSpinLockAtDpcLevel(&second, &inner);
    KeReleaseInStackQueuedSpinLockFromDpcLevel(&inner);
    KeReleaseInStackQueuedSpinLock(&handle);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);

    KIRQL raised = KeRaiseIrqlToDpcLevel();
    EXPECT_TRUE(KeTryToAcquireSpinLockAtDpcLevel(&lock));
    KeReleaseSpinLockFromDpcLevel(&lock);
    KeLowerIrql(raised);
}

TEST_F(SpinLockTest, ExcludesOtherProcessors)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;   // guarded by lock
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    constexpr int Threads = 4, Rounds = 20000;
    std::vector<machine::Thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.push_back(machine::StartThread("incrementer", [&] {
            for (int i = 0; i < Rounds; ++i) {
                KLOCK_QUEUE_HANDLE h;
                KeAcquireInStackQueuedSpinLock(&lock, &h);
                if (inside.fetch_add(1) != 0)
                    overlapped = true;
                ++counter;
                inside.fetch_sub(1);
                KeReleaseInStackQueuedSpinLock(&h);
            }
        }));
    for (auto& t : threads)
        t.Join();
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(counter, long(Threads) * Rounds);
    EXPECT_EQ(machine::Now(), 0u);   // spinning is running: no time passed
}

TEST_F(SpinLockTest, ClockMovesWhileTheOwnerStallsAndAWaiterSpins)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KEVENT held;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    uint64_t acquiredAt = 0;
    machine::Thread owner = machine::StartThread("owner", [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        KeSetEvent(&held, 0, FALSE);
        KeStallExecutionProcessor(50);
        KeReleaseSpinLock(&lock, old);
    });
    KeWaitForSingleObject(&held, Executive, KernelMode, FALSE, nullptr);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    acquiredAt = machine::Now();
    KeReleaseSpinLock(&lock, old);
    owner.Join();
    EXPECT_EQ(acquiredAt, 500u);
}

class SpinLockDeathTest : public MachineTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MachineTest::SetUp();
    }
};

TEST_F(SpinLockDeathTest, ReentryByTheOwner)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    auto twice = [&] {
        KIRQL a, b;
        KeAcquireSpinLock(&lock, &a);
        KeAcquireSpinLock(&lock, &b);
    };
    EXPECT_DEATH(twice(), "SPIN_LOCK_ALREADY_OWNED(.|\n)*taken again by its owner \"test\"");
    EXPECT_DEATH(
        {
            KIRQL a;
            KeAcquireSpinLock(&lock, &a);
            KeTryToAcquireSpinLockAtDpcLevel(&lock);
        },
        "SPIN_LOCK_ALREADY_OWNED");
}

TEST_F(SpinLockDeathTest, ReleaseByAnotherThread)
{
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    auto releaseElsewhere = [&] {
        KIRQL old;
        KeAcquireSpinLock(&lock, &old);
        machine::StartThread("stranger", [&] { KeReleaseSpinLock(&lock, PASSIVE_LEVEL); }).Join();
    };
    EXPECT_DEATH(releaseElsewhere(), "SPIN_LOCK_NOT_OWNED(.|\n)*released by \"stranger\", owner \"test\"");
}

TEST_F(SpinLockDeathTest, IrqlRules)
{
    struct Case {
        const char* Name;
        void (*Run)();
        const char* Message;
    };
    const Case cases[] = {
        {"lower to a higher level",
         [] {
             KIRQL old;
             KeRaiseIrql(APC_LEVEL, &old);
             KeLowerIrql(DISPATCH_LEVEL);
         },
         "IRQL_NOT_LESS_OR_EQUAL(.|\n)*lower from IRQL 1 to the higher 2"},
        {"raise to a lower level",
         [] {
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             KeRaiseIrql(APC_LEVEL, &old);
         },
         "IRQL_NOT_GREATER_OR_EQUAL"},
        {"AtDpcLevel form at PASSIVE_LEVEL",
         [] {
             KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             KeAcquireSpinLockAtDpcLevel(&lock);
         },
         "IRQL_NOT_GREATER_OR_EQUAL(.|\n)*KeAcquireSpinLockAtDpcLevel called at IRQL 0"},
        {"thread ends at DISPATCH_LEVEL",
         [] { machine::StartThread("raiser", [] { KeRaiseIrqlToDpcLevel(); }).Join(); },
         "IRQL_GT_ZERO_AT_SYSTEM_SERVICE(.|\n)*thread \"raiser\" ended at IRQL 2"},
        {"thread ends holding a spin lock",
         [] {
             static KSPIN_LOCK lock;
             KeInitializeSpinLock(&lock);
             machine::StartThread("holder", [] {
                 KIRQL old;
                 KeAcquireSpinLock(&lock, &old);
             }).Join();
         },
         "thread \"holder\" ended holding 1 spin lock"},
        {"critical region left twice",
         [] {
             KeEnterCriticalRegion();
             KeLeaveCriticalRegion();
             KeLeaveCriticalRegion();
         },
         "APC_INDEX_MISMATCH"},
        {"PAGED_CODE at DISPATCH_LEVEL",
         [] {
             KeRaiseIrqlToDpcLevel();
             PAGED_CODE();
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_DEATH(c.Run(), c.Message);
    }
}

}  // namespace
