#include "machine/scheduler.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "machine/bugcheck.h"

namespace machine {

Scheduler::Scheduler(TimeMode mode) : Mode_(mode), Boot(std::chrono::steady_clock::now()) {}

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
        if (Mode_ == TimeMode::Real && self->Deadline != NoDeadline) {
            uint64_t now = Now();
            if (now >= self->Deadline) {
                TimeOut(self);
                break;
            }
            // Far deadlines wait in steps of an hour, so the host duration cannot overflow.
            constexpr uint64_t MaxStepHns = 3600ULL * 10'000'000ULL;
            uint64_t step = std::min(self->Deadline - now, MaxStepHns);
            lock.WaitFor(self->Cv, std::chrono::nanoseconds(step * 100));
        } else {
            lock.Wait(self->Cv);
        }
    }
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
    t->Cv.notify_one();
}

void Scheduler::TimeOut(ThreadContext* t)
{
    t->Woken = true;
    t->TimedOut = true;
    ++Running;
    ++Counters.TimeOuts;
    t->Cv.notify_one();
}

void Scheduler::SetDeadline(ThreadContext* t, uint64_t deadline)
{
    if (!IsWaiting(t))
        return;
    t->Deadline = deadline;
    if (deadline != NoDeadline && deadline <= Now())
        TimeOut(t);
    else if (Mode_ == TimeMode::Real)
        t->Cv.notify_one();   // recompute the host wait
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
    for (ThreadContext* t : Live)
        if (IsWaiting(t) && t->Deadline <= earliest)
            TimeOut(t);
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
