// Machine threads, the scheduler's wait queues and the subsystem registry.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/machine.h"
#include "machine/scheduler.h"
#include "support/machine_fixture.h"

namespace {

using machine::HnsPerMs;

// Every machine of this test binary runs these; they only take notes.
std::vector<std::string>& SubsystemLog()
{
    static std::vector<std::string> log;
    return log;
}

void Note(const char* what)
{
    const machine::ThreadContext* t = machine::CurrentThread();
    SubsystemLog().push_back(std::string(what) + " on " + (t ? t->Name : "?"));
}

const bool Registered = [] {
    machine::RegisterSubsystem(
        machine::ServicesOrder + 5, [](machine::Machine&) { Note("late init"); },
        [](machine::Machine&) { Note("late shutdown"); });
    machine::RegisterSubsystem(
        machine::ServicesOrder - 5, [](machine::Machine&) { Note("early init"); },
        [](machine::Machine&) { Note("early shutdown"); });
    return true;
}();

void Sleep(uint64_t hns)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -static_cast<LONGLONG>(hns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool Waiting(const machine::ThreadContext* t)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    return machine::Scheduler::IsWaiting(t);
}

void UntilWaiting(const machine::ThreadContext* t)
{
    while (!Waiting(t))
        std::this_thread::yield();
}

class MachineThreadTest : public ExactTickTest {};

TEST_F(MachineThreadTest, SubsystemsStartInOrderAndStopInReverse)
{
    ASSERT_TRUE(Registered);
    SubsystemLog().clear();
    Reboot();
    const std::vector<std::string> expected = {
        "late shutdown on machine shutdown",
        "early shutdown on machine shutdown",
        "early init on machine boot",
        "late init on machine boot",
    };
    EXPECT_EQ(SubsystemLog(), expected);
}

TEST_F(MachineThreadTest, WaitQueueReleasesInArrivalOrder)
{
    machine::WaitQueue queue("test queue");
    std::vector<machine::Thread> threads;
    std::atomic<int> released{0};
    for (int i = 0; i < 3; ++i) {
        threads.push_back(machine::StartThread("queued " + std::to_string(i), [&] {
            machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
            EXPECT_TRUE(machine::WaitOn(lock, queue, machine::NoDeadline, "test queue"));
            ++released;
        }));
        UntilWaiting(threads.back().Context());
    }
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        queue.WakeOne();
        EXPECT_FALSE(machine::Scheduler::IsWaiting(threads[0].Context()));
        EXPECT_TRUE(machine::Scheduler::IsWaiting(threads[1].Context()));
        EXPECT_TRUE(machine::Scheduler::IsWaiting(threads[2].Context()));
        queue.WakeAll();
        EXPECT_TRUE(queue.Empty());
    }
    for (auto& t : threads)
        t.Join();
    EXPECT_EQ(released.load(), 3);
}

TEST_F(MachineThreadTest, WakeSkipsAWaiterReleasedByItsDeadline)
{
    // The waiter and the waker are released at the same instant; the wake may
    // find the waiter still queued though its deadline has released it.
    for (int round = 0; round < 20; ++round) {
        machine::WaitQueue queue("race");
        bool woken = true;
        uint64_t start = machine::Now();
        machine::Thread waiter = machine::StartThread("waiter", [&] {
            machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
            woken = machine::WaitOn(lock, queue, start + HnsPerMs, "race");
        });
        Sleep(HnsPerMs);
        {
            machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
            queue.WakeAll();
        }
        waiter.Join();
        EXPECT_FALSE(woken);
        EXPECT_EQ(machine::Now(), start + HnsPerMs);
    }
}

TEST_F(MachineThreadTest, JoinIsAPlatformWait)
{
    machine::Thread sleeper = machine::StartThread("sleeper", [] { Sleep(5 * HnsPerMs); });
    sleeper.Join();
    EXPECT_EQ(machine::Now(), 5 * HnsPerMs);
    EXPECT_FALSE(sleeper.Joinable());
}

TEST_F(MachineThreadTest, ThreadsHaveTheirOwnContext)
{
    machine::ThreadContext* self = machine::CurrentThread();
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self->Name, "test");
    {
        machine::AttachedThread nested("nested");   // already a machine thread: nothing changes
        EXPECT_EQ(machine::CurrentThread(), self);
        EXPECT_EQ(nested.Context(), nullptr);
    }
    self->UserSlot[0] = self;
    PETHREAD mine = PsGetCurrentThread();
    machine::Thread other = machine::StartThread("other", [&] {
        machine::ThreadContext* t = machine::CurrentThread();
        EXPECT_EQ(t->Name, "other");
        EXPECT_EQ(t->UserSlot[0], nullptr);
        EXPECT_EQ(t->Irql, PASSIVE_LEVEL);
        EXPECT_EQ(t->Process, nullptr);
        EXPECT_NE(PsGetCurrentThread(), mine);
        EXPECT_NE(PsGetCurrentThreadId(), PsGetThreadId(mine));
        EXPECT_FALSE(PsIsSystemThread(PsGetCurrentThread()));
        EXPECT_LT(KeGetCurrentProcessorNumber(), KeQueryActiveProcessorCount(nullptr));
    });
    other.Join();
    EXPECT_EQ(PsGetCurrentProcess(), machine::SystemProcess());
}

TEST_F(MachineThreadTest, ThreadObjectOfAMachineThreadIsSignalledAtItsEnd)
{
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    // Seeing a thread blocked orders nothing: the object comes through an atomic.
    std::atomic<PKTHREAD> published{nullptr};
    machine::Thread t = machine::StartThread("ending", [&] {
        published = KeGetCurrentThread();
        KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, nullptr);
    });
    UntilWaiting(t.Context());
    PKTHREAD object = published.load();
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, &zero), STATUS_TIMEOUT);
    machine::Thread setter = machine::StartThread("setter", [&] {
        Sleep(3 * HnsPerMs);
        KeSetEvent(&go, 0, FALSE);
    });
    EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_EQ(machine::Now(), 3 * HnsPerMs);
    setter.Join();
    t.Join();
}

}  // namespace
