// The scheduler: the dispatcher lock, the count of running machine threads and
// the virtual clock.
//
// A machine thread is running unless it is blocked in Block. A waker marks a
// blocked thread Woken and counts it running at once, under the dispatcher
// lock, before it resumes; so in virtual time the clock cannot move between a
// signal and the woken thread's first step. When the last running thread
// blocks (or ends), the virtual clock jumps to the earliest deadline of the
// blocked threads and wakes the first registered of those whose deadline has
// come; the others due at that instant follow one by one, each when every
// running thread has blocked again, so the host never chooses which of them
// acts first at the instant (nor interleaves them); with no deadline at
// all while some thread waits for something other than work, the machine is
// deadlocked: the scheduler prints every thread and aborts.
//
// In real time Block waits on the thread's condition variable until its
// deadline on the host clock; nothing jumps and deadlocks are not detected.
//
// Lock: Mutex (the dispatcher lock) guards every field below except Boot and
// Mode (constant) and Virtual (written under it, read without it). It is a
// leaf for host locks: nothing that holds it takes another stand-in's lock.
// Under ThreadSanitizer the lock orders nothing: see machine/race.h.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/machine.h"
#include "machine/race.h"
#include "machine/thread.h"

namespace machine {

class Scheduler;

// The dispatcher lock, held from construction to destruction (or unlock).
// Releasing it also wakes, on the host, the threads readied while it was held:
// a woken thread's first step is to take this lock, so waking it earlier would
// only have it wait for the lock (or, on one host processor, switch back).
class DispatcherLock {
public:
    DispatcherLock(std::mutex& m, Scheduler& s) : Native(m, std::defer_lock), Owner(&s) { lock(); }
    DispatcherLock(DispatcherLock&& other) noexcept = default;
    DispatcherLock& operator=(DispatcherLock&&) = delete;
    ~DispatcherLock()
    {
        if (Native.owns_lock())
            unlock();
    }
    void lock()
    {
        race::BeginIgnoreSync();
        Native.lock();
        race::EndIgnoreSync();
        race::BeginIgnoreAccesses();
    }
    void unlock();
    bool owns_lock() const { return Native.owns_lock(); }

private:
    std::unique_lock<std::mutex> Native;
    Scheduler* Owner;
};

class WaitQueue;

// Blocks the calling machine thread on q. Returns false at the deadline
// (interrupt time), true when woken; the caller re-checks its condition. Not a
// kernel wait: no IRQL check. idle marks a service thread waiting for work.
bool WaitOn(DispatcherLock& lock, WaitQueue& q, uint64_t deadline, const char* what, bool idle = false);

// A list of machine threads blocked on a condition of their own, for stand-ins
// that need more than the dispatcher objects. Guarded by the dispatcher lock:
//
//   auto lock = machine::CurrentScheduler().Lock();
//   while (!ready)
//       machine::WaitOn(lock, queue, machine::NoDeadline, "my condition");
//   ...
//   ready = true; queue.WakeAll();     // with the lock held
//
// A wake orders the waker's past before the woken thread's future (see
// machine/race.h), unless the queue is made with ordered false: its waiters
// get their order from elsewhere (the spin lock word).
class WaitQueue {
public:
    explicit WaitQueue(const char* name = "wait queue", bool ordered = true) : Name(name), Ordered(ordered) {}
    // Release threads blocked here (FIFO); they count as running at once.
    void WakeOne();
    void WakeAll();
    bool Empty() const { return Head == nullptr; }
    const char* Name;
    const bool Ordered;

private:
    friend bool WaitOn(DispatcherLock&, WaitQueue&, uint64_t, const char*, bool);
    void Push(ThreadContext* t);
    void Remove(ThreadContext* t);
    ThreadContext* Head = nullptr;
};

// Counters, read by tests. Guarded by the dispatcher lock.
struct SchedulerCounters {
    uint64_t Blocks = 0;        // calls of Block that blocked
    uint64_t TimeOuts = 0;      // blocks that ended at their deadline
    uint64_t ClockJumps = 0;    // virtual clock moves
    uint64_t ThreadsStarted = 0;
};

class Scheduler {
public:
    // fibers false: every machine thread on a host thread of its own.
    explicit Scheduler(TimeMode mode, bool fibers = true);

    DispatcherLock Lock() { return DispatcherLock(Mutex, *this); }
    TimeMode Mode() const { return Mode_; }
    uint64_t Now() const;

    // Everything below requires the dispatcher lock.

    // Registers a new machine thread as running.
    void Enter(ThreadContext* t);
    // Removes an ending thread; marks it Ended.
    void Leave(ThreadContext* t);

    // Blocks the calling machine thread until Ready or the deadline (interrupt
    // time). Returns true when readied, false at the deadline. A deadline that
    // has passed returns false at once.
    bool Block(DispatcherLock& lock, ThreadContext* self, uint64_t deadline, const WaitInfo& info);
    // Releases a blocked thread that has not been released yet.
    void Ready(ThreadContext* t);
    // True while t is blocked and not yet released.
    static bool IsWaiting(const ThreadContext* t) { return t->Blocked && !t->Woken; }
    // Moves a blocked thread's deadline (the timer thread's, when a timer is set).
    void SetDeadline(ThreadContext* t, uint64_t deadline);

    const std::vector<ThreadContext*>& Threads() const { return Live; }
    size_t OrdinaryThreads(const ThreadContext* except) const;
    SchedulerCounters Counters;
    // Woken whenever a thread ends (joiners, machine shutdown).
    WaitQueue ThreadEnded{"thread end"};
    // Threads whose handle was given up; joined on the host when they have ended.
    // A list, so a handle brings its own node and giving it up allocates nothing.
    std::list<std::shared_ptr<ThreadContext>> Detached;

    // Prints every thread and what it waits for.
    void Report(FILE* out) const;

    // Fibers (machine/fiber.h). True when threads that may run as fibers do.
    bool FibersOn() const { return FibersOn_; }
    // Runs t, registered and counted running, as a fiber that starts in
    // entry. Without the dispatcher lock.
    void StartFiber(ThreadContext* t, void (*entry)());
    // The calling fiber gives the host up until it is run again. Without the
    // dispatcher lock.
    void SwitchOutFiber(ThreadContext* self);
    // The calling fiber, finished, leaves its stack for good.
    [[noreturn]] void EndFiber(ThreadContext* self);

    ~Scheduler();

private:
    friend class DispatcherLock;
    void TimeOut(ThreadContext* t);
    // Marks t to be woken on the host once the dispatcher lock is released.
    void WakeHost(std::atomic<uint32_t>& word);
    void DropHostWake(std::atomic<uint32_t>& word);
    // Releases t on the host: its own host thread, or the fiber host.
    void Resume(ThreadContext* t);
    void QueueFiber(ThreadContext* t);
    void UnqueueFiber(ThreadContext* t);
    void RunFibers(int hostProcessor);
    void Advance();
    [[noreturn]] void Deadlock() const;

    std::mutex Mutex;
    const TimeMode Mode_;
    const std::chrono::steady_clock::time_point Boot;
    std::atomic<uint64_t> Virtual{0};
    unsigned Running = 0;
    std::vector<ThreadContext*> Live;
    // Readied since the dispatcher lock was taken: the host wake-ups due
    // (futex words) once it is released.
    static constexpr size_t MaxPendingWakes = 16;
    std::atomic<uint32_t>* PendingWakes[MaxPendingWakes] = {};
    size_t PendingCount = 0;

    // The fiber host: one host thread that runs every fiber, each until it
    // blocks, in the order they were released.
    const bool FibersOn_;
    std::once_flag FiberHostStarted;
    std::thread FiberHost;
    ThreadContext* FibersHead = nullptr;   // released fibers, to run
    ThreadContext* FibersTail = nullptr;
    std::atomic<uint32_t> FiberHostWake{0};
    bool FiberHostSleeping = false;
    bool FiberHostStop = false;
};

}  // namespace machine
