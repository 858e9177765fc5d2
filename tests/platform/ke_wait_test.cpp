// Dispatcher objects and waits: events, semaphores, mutexes, WaitAny/WaitAll,
// time-outs in virtual time, and the checks that bug-check.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ke/dispatcher.h"
#include "machine/machine.h"
#include "machine/workqueue.h"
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

NTSTATUS Wait(PVOID object, uint64_t timeoutHns)
{
    LARGE_INTEGER timeout = Relative(timeoutHns);
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &timeout);
}

NTSTATUS Poll(PVOID object)
{
    LARGE_INTEGER zero{};
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero);
}

void Sleep(uint64_t hns)
{
    LARGE_INTEGER interval = Relative(hns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Blocks until t is blocked in a platform wait (the caller keeps running, so
// the clock stands still meanwhile).
void UntilBlocked(const machine::ThreadContext* t)
{
    for (;;) {
        {
            machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
            if (t->Blocked && !t->Woken)
                return;
        }
        std::this_thread::yield();
    }
}

class WaitTest : public ExactTickTest {};

TEST_F(WaitTest, SynchronizationEventsPingPongAtExactTimes)
{
    KEVENT ping, pong;
    KeInitializeEvent(&ping, SynchronizationEvent, FALSE);
    KeInitializeEvent(&pong, SynchronizationEvent, FALSE);
    constexpr int Rounds = 5;
    std::vector<uint64_t> pinged, ponged;
    NTSTATUS lastWait = STATUS_SUCCESS;
    uint64_t lastWaitEnd = 0;

    machine::Thread partner = machine::StartThread("partner", [&] {
        for (int i = 0; i < Rounds; ++i) {
            ASSERT_EQ(Wait(&ping, 100 * HnsPerMs), STATUS_WAIT_0);
            pinged.push_back(machine::Now());
            Sleep(3 * HnsPerMs);
            KeSetEvent(&pong, 0, FALSE);
        }
        lastWait = Wait(&ping, 10 * HnsPerMs);   // nobody pings any more
        lastWaitEnd = machine::Now();
    });
    for (int i = 0; i < Rounds; ++i) {
        Sleep(2 * HnsPerMs);
        KeSetEvent(&ping, 0, FALSE);
        ASSERT_EQ(Wait(&pong, 100 * HnsPerMs), STATUS_WAIT_0);
        ponged.push_back(machine::Now());
    }
    partner.Join();

    // Each round: 2 ms until the ping, 3 ms until the pong.
    for (int i = 0; i < Rounds; ++i) {
        EXPECT_EQ(pinged[i], (5 * i + 2) * HnsPerMs) << i;
        EXPECT_EQ(ponged[i], (5 * i + 5) * HnsPerMs) << i;
    }
    EXPECT_EQ(lastWait, STATUS_TIMEOUT);
    EXPECT_EQ(lastWaitEnd, (5 * Rounds + 10) * HnsPerMs);
    EXPECT_EQ(KeReadStateEvent(&ping), 0);   // synchronization events reset on release
}

TEST_F(WaitTest, SynchronizationEventReleasesOneWaiterPerSet)
{
    KEVENT event;
    KeInitializeEvent(&event, SynchronizationEvent, FALSE);
    std::atomic<int> released{0};
    std::vector<machine::Thread> waiters;
    for (int i = 0; i < 3; ++i)
        waiters.push_back(machine::StartThread("waiter", [&] {
            if (Wait(&event, 100 * HnsPerMs) == STATUS_WAIT_0)
                ++released;
        }));
    for (auto& w : waiters)
        UntilBlocked(w.Context());
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
    for (auto& w : waiters)
        w.Join();
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(KeReadStateEvent(&event), 0);
}

TEST_F(WaitTest, NotificationEventReleasesEveryWaiterPresentAtTheSet)
{
    struct Case {
        const char* Name;
        bool Pulse;     // KePulseEvent, else KeSetEvent then KeClearEvent
    };
    for (const Case& c : {Case{"pulse", true}, Case{"set and clear", false}}) {
        SCOPED_TRACE(c.Name);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        std::atomic<int> released{0};
        std::vector<machine::Thread> waiters;
        for (int i = 0; i < 3; ++i)
            waiters.push_back(machine::StartThread("waiter", [&] {
                if (Wait(&event, 100 * HnsPerMs) == STATUS_WAIT_0)
                    ++released;
            }));
        for (auto& w : waiters)
            UntilBlocked(w.Context());
        if (c.Pulse) {
            EXPECT_EQ(KePulseEvent(&event, 0, FALSE), 0);
        } else {
            EXPECT_EQ(KeSetEvent(&event, 0, FALSE), 0);
            KeClearEvent(&event);
        }
        EXPECT_EQ(KeReadStateEvent(&event), 0);
        // A waiter that comes after the pulse is not released by it.
        EXPECT_EQ(Wait(&event, 10 * HnsPerMs), STATUS_TIMEOUT);
        for (auto& w : waiters)
            w.Join();
        EXPECT_EQ(released.load(), 3);
    }
}

TEST_F(WaitTest, WaitAnyAcquiresOnlyTheLowestSignalledObject)
{
    KEVENT events[3];
    for (KEVENT& e : events)
        KeInitializeEvent(&e, SynchronizationEvent, FALSE);
    KSEMAPHORE semaphore;
    KeInitializeSemaphore(&semaphore, 2, 5);
    PVOID objects[4] = {&events[0], &events[1], &semaphore, &events[2]};
    KeSetEvent(&events[1], 0, FALSE);
    KeSetEvent(&events[2], 0, FALSE);

    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_WAIT_1);
    EXPECT_EQ(KeReadStateEvent(&events[1]), 0);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 2);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1);
    EXPECT_EQ(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, &zero, blocks),
              STATUS_WAIT_0 + 2);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
    EXPECT_EQ(KeReadStateEvent(&events[2]), 1);

    // A blocked WaitAny is released by the object that is signalled, and only it is taken.
    KeInitializeSemaphore(&semaphore, 0, 5);
    NTSTATUS status = STATUS_PENDING;
    machine::Thread waiter = machine::StartThread("waiter", [&] {
        KWAIT_BLOCK own[MAXIMUM_WAIT_OBJECTS];
        PVOID three[3] = {&events[0], &events[1], &semaphore};
        status = KeWaitForMultipleObjects(3, three, WaitAny, Executive, KernelMode, FALSE, nullptr, own);
    });
    UntilBlocked(waiter.Context());
    KeReleaseSemaphore(&semaphore, 0, 2, FALSE);
    waiter.Join();
    EXPECT_EQ(status, STATUS_WAIT_0 + 2);
    EXPECT_EQ(KeReadStateSemaphore(&semaphore), 1);
}

TEST_F(WaitTest, WaitAllWaitsForEveryObjectAndAcquiresThemTogether)
{
    KEVENT a, b;
    KeInitializeEvent(&a, SynchronizationEvent, FALSE);
    KeInitializeEvent(&b, SynchronizationEvent, FALSE);
    PVOID objects[2] = {&a, &b};
    NTSTATUS status = STATUS_PENDING;
    uint64_t releasedAt = 0;
    machine::Thread waiter = machine::StartThread("waiter", [&] {
        status = KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr);
        releasedAt = machine::Now();
    });
    KeSetEvent(&a, 0, FALSE);
    Sleep(7 * HnsPerMs);
    // a stays signalled: a WaitAll takes nothing until it can take everything.
    EXPECT_EQ(KeReadStateEvent(&a), 1);
    KeSetEvent(&b, 0, FALSE);
    waiter.Join();
    EXPECT_EQ(status, STATUS_WAIT_0);
    EXPECT_EQ(releasedAt, 7 * HnsPerMs);
    EXPECT_EQ(KeReadStateEvent(&a), 0);
    EXPECT_EQ(KeReadStateEvent(&b), 0);

    LARGE_INTEGER timeout = Relative(3 * HnsPerMs);
    KeSetEvent(&a, 0, FALSE);
    EXPECT_EQ(KeWaitForMultipleObjects(2, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, nullptr),
              STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateEvent(&a), 1);
}

TEST_F(WaitTest, SixtyFourObjectsWithAWaitBlockArray)
{
    std::vector<KEVENT> events(MAXIMUM_WAIT_OBJECTS);
    std::vector<PVOID> objects;
    for (KEVENT& e : events) {
        KeInitializeEvent(&e, NotificationEvent, FALSE);
        objects.push_back(&e);
    }
    KeSetEvent(&events[63], 0, FALSE);
    std::vector<KWAIT_BLOCK> blocks(MAXIMUM_WAIT_OBJECTS);
    EXPECT_EQ(KeWaitForMultipleObjects(64, objects.data(), WaitAny, Executive, KernelMode, FALSE, nullptr,
                                       blocks.data()),
              STATUS_WAIT_63);
}

TEST_F(WaitTest, SemaphoreCountsAndBlocksAtZero)
{
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 0, 2);
    EXPECT_EQ(Poll(&s), STATUS_TIMEOUT);
    EXPECT_EQ(KeReleaseSemaphore(&s, 0, 2, FALSE), 0);
    EXPECT_EQ(Poll(&s), STATUS_WAIT_0);
    EXPECT_EQ(Poll(&s), STATUS_WAIT_0);
    EXPECT_EQ(Wait(&s, 5 * HnsPerMs), STATUS_TIMEOUT);
    EXPECT_EQ(KeReadStateSemaphore(&s), 0);
}

TEST_F(WaitTest, MutexIsRecursiveAndHeldUntilTheLastRelease)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(KeReadStateMutex(&m), -2);
    EXPECT_EQ(m.OwnerThread, KeGetCurrentThread());

    NTSTATUS other = STATUS_PENDING;
    uint64_t acquiredAt = 0;
    machine::Thread t = machine::StartThread("other", [&] {
        other = KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        acquiredAt = machine::Now();
        KeReleaseMutex(&m, FALSE);
    });
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -2);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), -1);
    Sleep(4 * HnsPerMs);
    EXPECT_EQ(other, STATUS_PENDING);
    EXPECT_EQ(KeReleaseMutex(&m, FALSE), 0);
    t.Join();
    EXPECT_EQ(other, STATUS_WAIT_0);
    EXPECT_EQ(acquiredAt, 4 * HnsPerMs);
    EXPECT_EQ(KeReadStateMutex(&m), 1);
    EXPECT_EQ(m.OwnerThread, nullptr);
}

// Only a user-mode mutant is abandoned by an owner that ends; a kernel mutex
// left owned is a bug check (WaitDeathTest.AThreadThatEndsOwningAKernelMutex).
TEST_F(WaitTest, UserMutantOfAThreadThatEndsIsAbandoned)
{
    KMUTANT m;
    ke::InitializeUserMutant(&m);
    machine::StartThread("owner", [&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); }).Join();
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_ABANDONED_WAIT_0);
    EXPECT_EQ(m.OwnerThread, KeGetCurrentThread());
    KeReleaseMutex(&m, FALSE);
    EXPECT_EQ(KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    KeReleaseMutex(&m, FALSE);
}

// Normal kernel APCs stay disabled from the first acquisition of a kernel
// mutex to its last release, whether the wait was satisfied at once or by the
// release of another owner; a user-mode mutant leaves them enabled.
TEST_F(WaitTest, OwningAKernelMutexDisablesKernelApcs)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_FALSE(KeAreApcsDisabled());
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    EXPECT_TRUE(KeAreApcsDisabled());
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    KeReleaseMutex(&m, FALSE);
    EXPECT_TRUE(KeAreApcsDisabled());

    bool duringWait = true, whileOwned = false, afterRelease = true;
    machine::Thread t = machine::StartThread("waiter", [&] {
        duringWait = KeAreApcsDisabled();
        KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
        whileOwned = KeAreApcsDisabled();
        KeReleaseMutex(&m, FALSE);
        afterRelease = KeAreApcsDisabled();
    });
    Sleep(HnsPerMs);
    KeReleaseMutex(&m, FALSE);
    EXPECT_FALSE(KeAreApcsDisabled());
    t.Join();
    EXPECT_FALSE(duringWait);
    EXPECT_TRUE(whileOwned);
    EXPECT_FALSE(afterRelease);

    KMUTANT user;
    ke::InitializeUserMutant(&user);
    KeWaitForSingleObject(&user, Executive, KernelMode, FALSE, nullptr);
    EXPECT_FALSE(KeAreApcsDisabled());
    KeReleaseMutex(&user, FALSE);
}

TEST_F(WaitTest, PollIsAllowedAtDispatchLevel)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, TRUE);
    KIRQL old = KeRaiseIrqlToDpcLevel();
    EXPECT_EQ(Poll(&e), STATUS_WAIT_0);
    KeClearEvent(&e);
    EXPECT_EQ(Poll(&e), STATUS_TIMEOUT);
    KeLowerIrql(old);
}

class WaitDeathTest : public MachineTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MachineTest::SetUp();
    }
};

TEST_F(WaitDeathTest, BlockingWaitAtDispatchLevel)
{
    KEVENT e;
    KeInitializeEvent(&e, NotificationEvent, FALSE);
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            Wait(&e, 10 * HnsPerMs);
        },
        "IRQL_NOT_LESS_OR_EQUAL(.|\n)*KeWaitForSingleObject: a blocking wait at IRQL 2");
    EXPECT_DEATH(
        {
            KSPIN_LOCK lock;
            KeInitializeSpinLock(&lock);
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            Sleep(HnsPerMs);
        },
        "KeDelayExecutionThread: a blocking wait at IRQL 2");
}

TEST_F(WaitDeathTest, SemaphoreReleasedPastItsLimit)
{
    KSEMAPHORE s;
    KeInitializeSemaphore(&s, 1, 2);
    KeReleaseSemaphore(&s, 0, 1, FALSE);   // at the limit: fine
    EXPECT_EQ(KeReadStateSemaphore(&s), 2);
    EXPECT_DEATH(KeReleaseSemaphore(&s, 0, 1, FALSE),
                 "KMODE_EXCEPTION_NOT_HANDLED(.|\n)*STATUS_SEMAPHORE_LIMIT_EXCEEDED: count 2 \\+ 1, limit 2");
}

TEST_F(WaitDeathTest, MutexReleasedByAThreadThatDoesNotOwnIt)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_DEATH(KeReleaseMutex(&m, FALSE), "THREAD_NOT_MUTEX_OWNER");
    KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
    EXPECT_DEATH(machine::StartThread("intruder", [&] { KeReleaseMutex(&m, FALSE); }).Join(),
                 "THREAD_NOT_MUTEX_OWNER(.|\n)*released by thread \"intruder\", which does not own it");
    KeReleaseMutex(&m, FALSE);
}

TEST_F(WaitDeathTest, AThreadThatEndsOwningAKernelMutex)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_DEATH(machine::StartThread("owner", [&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr);
                 }).Join(),
                 "THREAD_TERMINATE_HELD_MUTEX(.|\n)*thread \"owner\" ended owning kernel mutex");
    // A system thread that terminates itself is held to the same rule.
    EXPECT_DEATH(
        {
            HANDLE h = nullptr;
            PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                 [](PVOID mutex) {
                                     KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
                                     PsTerminateSystemThread(STATUS_SUCCESS);
                                 },
                                 &m);
            Sleep(HnsPerMs);
        },
        "THREAD_TERMINATE_HELD_MUTEX");
}

TEST_F(WaitDeathTest, AWorkItemThatReturnsOwningAKernelMutex)
{
    KMUTEX m;
    KeInitializeMutex(&m, 0);
    EXPECT_DEATH(
        {
            machine::QueueWork([&] { KeWaitForSingleObject(&m, Executive, KernelMode, FALSE, nullptr); });
            Sleep(HnsPerMs);
        },
        "SYSTEM_EXIT_OWNED_MUTEX");
}

TEST_F(WaitDeathTest, MoreThanThreeObjectsNeedAWaitBlockArray)
{
    KEVENT events[4];
    PVOID objects[4];
    for (int i = 0; i < 4; ++i) {
        KeInitializeEvent(&events[i], NotificationEvent, TRUE);
        objects[i] = &events[i];
    }
    // Three fit the thread's own blocks.
    EXPECT_EQ(KeWaitForMultipleObjects(3, objects, WaitAll, Executive, KernelMode, FALSE, nullptr, nullptr),
              STATUS_WAIT_0);
    EXPECT_DEATH(KeWaitForMultipleObjects(4, objects, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr),
                 "MAXIMUM_WAIT_OBJECTS_EXCEEDED(.|\n)*4 objects need a wait block array");
}

TEST_F(WaitDeathTest, UninitialisedObject)
{
    KEVENT zeroed{};
    EXPECT_DEATH(Poll(&zeroed), "is not an initialised dispatcher object");
}

}  // namespace
