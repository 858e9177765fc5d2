#include "machine/scheduler.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string_view>

#include "machine/bugcheck.h"
#include "machine/fiber.h"
#include "machine/hostwait.h"

namespace machine {

void DispatcherLock::unlock()
{
    Scheduler& s = *Owner;
    std::atomic<uint32_t>* wake[Scheduler::MaxPendingWakes];
    const size_t n = s.PendingCount;
    std::copy_n(s.PendingWakes, n, wake);
    s.PendingCount = 0;
    race::EndIgnoreAccesses();
    race::BeginIgnoreSync();
    Native.unlock();
    race::EndIgnoreSync();
    for (size_t i = 0; i < n; ++i)
        HostWake(*wake[i]);
}

void Scheduler::DropHostWake(std::atomic<uint32_t>& word)
{
    for (size_t i = 0; i < PendingCount; ++i) {
        if (PendingWakes[i] == &word) {
            PendingWakes[i] = PendingWakes[--PendingCount];
            return;
        }
    }
}

void Scheduler::WakeHost(std::atomic<uint32_t>& word)
{
    word.store(1, std::memory_order_relaxed);
    for (size_t i = 0; i < PendingCount; ++i)
        if (PendingWakes[i] == &word)
            return;
    if (PendingCount < MaxPendingWakes)
        PendingWakes[PendingCount++] = &word;
    else
        machine::HostWake(word);   // a burst past the list: woken now, at the cost of a wait for the lock
}

void Scheduler::Resume(ThreadContext* t)
{
    if (t->Fiber)
        QueueFiber(t);
    else
        WakeHost(t->HostWake);
}

Scheduler::Scheduler(TimeMode mode, bool fibers)
    : Mode_(mode), Boot(std::chrono::steady_clock::now()), FibersOn_(fibers && FibersWanted(mode))
{
}

uint64_t Scheduler::Now() const
{
    // Relaxed: reading the clock orders nothing, as on the platform.
    if (Mode_ == TimeMode::Virtual)
        return Virtual.load(std::memory_order_relaxed);
    auto elapsed = std::chrono::steady_clock::now() - Boot;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count() / 100);
}

void Scheduler::Enter(ThreadContext* t)
{
    Live.push_back(t);
    ++Running;
    ++Counters.ThreadsStarted;
}

void Scheduler::Leave(ThreadContext* t)
{
    auto it = std::find(Live.begin(), Live.end(), t);
    if (it != Live.end())
        Live.erase(it);
    t->Ended = true;
    if (t->Fiber)
        return;   // counted out by the fiber host, once off its stack
    if (--Running == 0)
        Advance();
}

bool Scheduler::Block(DispatcherLock& lock, ThreadContext* self, uint64_t deadline, const WaitInfo& info)
{
    if (deadline != NoDeadline && deadline <= Now())
        return false;
    self->Blocked = true;
    self->Woken = false;
    self->TimedOut = false;
    self->Deadline = deadline;
    self->Wait = info;
    ++Counters.Blocks;
    if (--Running == 0)
        Advance();   // may release self at once

    while (!self->Woken) {
        if (self->Fiber) {
            lock.unlock();
            SwitchOutFiber(self);
            lock.lock();
            continue;
        }
        timespec step{};
        const timespec* timeout = nullptr;
        if (Mode_ == TimeMode::Real && self->Deadline != NoDeadline) {
            uint64_t now = Now();
            if (now >= self->Deadline) {
                TimeOut(self);
                break;
            }
            // Far deadlines wait in steps of an hour.
            constexpr uint64_t MaxStepHns = 3600ULL * 10'000'000ULL;
            uint64_t hns = std::min(self->Deadline - now, MaxStepHns);
            step.tv_sec = static_cast<time_t>(hns / 10'000'000ULL);
            step.tv_nsec = static_cast<long>(hns % 10'000'000ULL * 100);
            timeout = &step;
        }
        self->HostWake.store(0, std::memory_order_relaxed);
        lock.unlock();
        HostWait(self->HostWake, timeout);
        lock.lock();
    }
    // Released before it slept: nothing to wake or run on the host.
    if (self->Fiber)
        UnqueueFiber(self);
    else
        DropHostWake(self->HostWake);
    self->Blocked = false;
    self->Woken = false;
    self->Deadline = NoDeadline;
    self->Wait = WaitInfo{};
    return !self->TimedOut;
}

void Scheduler::Ready(ThreadContext* t)
{
    if (!IsWaiting(t))
        BugCheck(MANUALLY_INITIATED_CRASH, reinterpret_cast<ULONG_PTR>(t), 0, 0, 0,
                 "scheduler: thread \"%s\" released while not waiting", t->Name.c_str());
    t->Woken = true;
    t->TimedOut = false;
    ++Running;
    Resume(t);
}

void Scheduler::TimeOut(ThreadContext* t)
{
    t->Woken = true;
    t->TimedOut = true;
    ++Running;
    ++Counters.TimeOuts;
    Resume(t);
}

void Scheduler::SetDeadline(ThreadContext* t, uint64_t deadline)
{
    if (!IsWaiting(t))
        return;
    t->Deadline = deadline;
    if (deadline != NoDeadline && deadline <= Now())
        TimeOut(t);
    else if (Mode_ == TimeMode::Real)
        Resume(t);   // recompute the host wait
}

size_t Scheduler::OrdinaryThreads(const ThreadContext* except) const
{
    return std::count_if(Live.begin(), Live.end(),
                         [except](const ThreadContext* t) { return t != except && t->Kind == ThreadKind::Ordinary; });
}

// Called when the last running thread blocks or ends.
void Scheduler::Advance()
{
    if (Mode_ != TimeMode::Virtual)
        return;
    uint64_t earliest = NoDeadline;
    bool stuck = false;
    for (const ThreadContext* t : Live) {
        if (!IsWaiting(t))
            continue;
        earliest = std::min(earliest, t->Deadline);
        if (!t->Wait.Idle)
            stuck = true;
    }
    if (earliest == NoDeadline) {
        if (stuck)
            Deadlock();
        return;   // idle: only service threads waiting for work
    }
    if (earliest > Virtual.load(std::memory_order_relaxed)) {
        Virtual.store(earliest, std::memory_order_relaxed);
        ++Counters.ClockJumps;
    }
    // One thread at a time, the first registered first: the next one due at
    // this instant resumes when the running ones have all blocked again (this
    // is called again then). Resumed together, host threads would run side by
    // side and the host would decide which of them acted first at the instant.
    for (ThreadContext* t : Live) {
        if (IsWaiting(t) && t->Deadline <= earliest) {
            TimeOut(t);
            return;
        }
    }
}

void Scheduler::Report(FILE* out) const
{
    for (const ThreadContext* t : Live) {
        if (!t->Blocked) {
            std::fprintf(out, "  thread \"%s\": running\n", t->Name.c_str());
            continue;
        }
        std::string detail = t->Wait.Describe ? t->Wait.Describe(*t) : std::string();
        std::fprintf(out, "  thread \"%s\": %s%s%s%s", t->Name.c_str(), t->Woken ? "released from " : "waits in ",
                     t->Wait.What, detail.empty() ? "" : " ", detail.c_str());
        if (t->Deadline != NoDeadline)
            std::fprintf(out, " until %" PRIu64, t->Deadline);
        std::fprintf(out, "%s\n", t->Wait.Idle ? " (idle)" : "");
    }
}

void Scheduler::Deadlock() const
{
    std::fprintf(stderr, "\n*** machine deadlock at interrupt time %" PRIu64
                         ": every machine thread is blocked and none has a deadline\n",
                 Now());
    Report(stderr);
    std::fflush(stderr);
    std::abort();
}

void WaitQueue::Push(ThreadContext* t)
{
    t->Queue = this;
    t->QueueNext = nullptr;
    ThreadContext** link = &Head;
    while (*link)
        link = &(*link)->QueueNext;
    *link = t;
}

void WaitQueue::Remove(ThreadContext* t)
{
    for (ThreadContext** link = &Head; *link; link = &(*link)->QueueNext) {
        if (*link == t) {
            *link = t->QueueNext;
            break;
        }
    }
    t->Queue = nullptr;
    t->QueueNext = nullptr;
}

void WaitQueue::WakeOne()
{
    if (Ordered && Head)
        race::Release(this);
    while (ThreadContext* t = Head) {
        Head = t->QueueNext;
        t->Queue = nullptr;
        t->QueueNext = nullptr;
        // A thread whose deadline has released it is still queued until it resumes: skip it.
        if (Scheduler::IsWaiting(t)) {
            CurrentScheduler().Ready(t);
            return;
        }
    }
}

void WaitQueue::WakeAll()
{
    while (Head)
        WakeOne();
}

namespace {
std::string DescribeQueue(const ThreadContext& t)
{
    if (!t.Queue || std::string_view(t.Queue->Name) == t.Wait.What)
        return std::string();
    return std::string("(") + t.Queue->Name + ")";
}
}  // namespace

bool WaitOn(DispatcherLock& lock, WaitQueue& q, uint64_t deadline, const char* what, bool idle)
{
    ThreadContext* self = RequireCurrentThread(what);
    q.Push(self);
    bool woken = CurrentScheduler().Block(lock, self, deadline, WaitInfo{what, idle, DescribeQueue});
    if (!woken)
        q.Remove(self);   // a wake removes the thread itself
    else if (q.Ordered)
        race::Acquire(&q);
    return woken;
}

}  // namespace machine
