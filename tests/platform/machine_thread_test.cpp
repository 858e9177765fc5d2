// Machine threads, the scheduler's wait queues and the subsystem registry.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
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
    // A deadline moved to the present (as the timer thread's is when a timer
    // is set) releases the waiter while the mover runs on; the waiter stays
    // queued until it resumes, and a wake that finds it there passes it by.
    // Real time meets the same when a waiter's host wait times out.
    machine::WaitQueue queue("race");
    bool woken = true;
    uint64_t start = machine::Now();
    machine::Thread waiter = machine::StartThread("waiter", [&] {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        woken = machine::WaitOn(lock, queue, start + 10 * HnsPerMs, "race");
    });
    UntilWaiting(waiter.Context());
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        machine::CurrentScheduler().SetDeadline(waiter.Context(), start);
        EXPECT_FALSE(queue.Empty());
        queue.WakeAll();
    }
    waiter.Join();
    EXPECT_FALSE(woken);
    EXPECT_EQ(machine::Now(), start);
}

// Threads due at one instant resume one after another, the first started
// first: each runs alone until it blocks again, so the host's scheduling
// never decides which of them acts first at the instant, nor interleaves
// them. Each holds its host thread for a while after it resumes (the clock
// stands still meanwhile) and looks for another one running beside it.
TEST_F(MachineThreadTest, ThreadsDueAtOneInstantResumeOneAtATime)
{
    constexpr int Count = 3;
    const uint64_t instant = machine::Now() + HnsPerMs;
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<machine::Thread> threads;
    for (int i = 0; i < Count; ++i) {
        threads.push_back(machine::StartThread("due " + std::to_string(i), [&, i] {
            Sleep(instant - machine::Now());
            EXPECT_EQ(machine::Now(), instant);
            {
                std::lock_guard<std::mutex> hold(orderLock);
                order.push_back(i);
            }
            ++inside;
            auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(40);
            while (std::chrono::steady_clock::now() < until && inside.load() == 1)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (inside.load() != 1)
                ++overlaps;
            --inside;
        }));
    }
    for (auto& t : threads)
        t.Join();
    EXPECT_EQ(overlaps.load(), 0) << "threads due at one instant ran side by side";
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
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
