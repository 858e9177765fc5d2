#include "ke/services.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "ke/klist.h"
#include "machine/bugcheck.h"
#include "machine/clock.h"
#include "machine/machine.h"

namespace ke {
namespace {

// Owner is set and cleared by the machine's boot and shutdown threads; Live is
// read by every caller of the kernel.
std::unique_ptr<Services> Owner;
std::atomic<Services*> Live{nullptr};

void WaitForOrdinaryThreads(machine::Scheduler& sched)
{
    machine::ThreadContext* self = machine::CurrentThread();
    machine::DispatcherLock lock = sched.Lock();
    if (sched.Mode() == machine::TimeMode::Virtual) {
        // A thread that can never end shows up as a deadlock report.
        while (sched.OrdinaryThreads(self) != 0)
            machine::WaitOn(lock, sched.ThreadEnded, machine::NoDeadline, "machine shutdown: threads to end");
        return;
    }
    constexpr uint64_t GraceHns = 30 * machine::HnsPerSecond;
    uint64_t deadline = sched.Now() + GraceHns;
    while (sched.OrdinaryThreads(self) != 0) {
        if (!machine::WaitOn(lock, sched.ThreadEnded, deadline, "machine shutdown: threads to end")) {
            std::fprintf(stderr, "\n*** machine shutdown: threads still running after %llu s:\n",
                         static_cast<unsigned long long>(GraceHns / machine::HnsPerSecond));
            sched.Report(stderr);
            std::fflush(stderr);
            std::abort();
        }
    }
}

void Start(machine::Machine& m)
{
    Owner = std::make_unique<Services>(m.Config());
    Live.store(Owner.get(), std::memory_order_release);
    machine::SetTickChangedHook(TickChanged);
    Services& s = *Owner;
    for (auto& p : s.Processors) {
        Processor* proc = p.get();
        proc->Thread = machine::StartThread("processor " + std::to_string(proc->Index),
                                            [&s, proc] { RunProcessor(s, *proc); },
                                            machine::ThreadOptions{.Kind = machine::ThreadKind::Service,
                                                                   .Processor = proc->Index,
                                                                   .HostLevel = machine::HostLevelDispatch,
                                                                   .MayRunAsFiber = true});
    }
    // DPCs and due timers run above every thread, as at DISPATCH_LEVEL.
    s.TimerHandle = machine::StartThread("timer", [&s] { RunTimerThread(s); },
                                         machine::ThreadOptions{.Kind = machine::ThreadKind::Service,
                                                                .HostLevel = machine::HostLevelDispatch,
                                                                .MayRunAsFiber = true});
    for (unsigned i = 0; i < m.Config().WorkerThreads; ++i)
        s.Workers.push_back(machine::StartThread("worker " + std::to_string(i), [&s] { RunWorker(s); },
                                                 machine::ThreadOptions{machine::ThreadKind::Service}));
}

void Stop(machine::Machine& m)
{
    Services& s = *Owner;
    machine::Scheduler& sched = m.Sched();
    WaitForOrdinaryThreads(sched);
    machine::JoinDetachedThreads();
    {
        machine::DispatcherLock lock = sched.Lock();
        s.StopTimers = true;
        if (s.TimerThread)
            sched.SetDeadline(s.TimerThread, 0);
    }
    s.TimerHandle.Join();
    {
        machine::DispatcherLock lock = sched.Lock();
        while (!Quiescent(s))
            machine::WaitOn(lock, s.Quiet, machine::NoDeadline, s.Quiet.Name);
        s.Stopping = true;
        s.Stopped = true;
        for (auto& p : s.Processors)
            p->Idle.WakeAll();
        s.WorkReady.WakeAll();
    }
    for (auto& p : s.Processors)
        p->Thread.Join();
    for (auto& w : s.Workers)
        w.Join();
    Live.store(nullptr, std::memory_order_release);
    Owner.reset();
}

[[maybe_unused]] const bool Registered = (machine::RegisterSubsystem(machine::ServicesOrder, Start, Stop), true);

}  // namespace

Services::Services(const machine::MachineConfig& config)
{
    ListInit(&Timers);
    for (unsigned i = 0; i < config.Processors; ++i) {
        auto p = std::make_unique<Processor>();
        p->Index = i;
        ListInit(&p->Queue);
        Processors.push_back(std::move(p));
    }
}

Services& CurrentServices(const char* api)
{
    Services* s = Live.load(std::memory_order_acquire);
    if (!s)
        machine::BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "%s: the kernel services are not running", api);
    return *s;
}

Services* TryCurrentServices()
{
    return Live.load(std::memory_order_acquire);
}

KernelCounters Counters()
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    Services* s = Live.load(std::memory_order_acquire);
    return s ? s->Counters : KernelCounters{};
}

bool Quiescent(const Services& s)
{
    if (!s.Work.empty() || s.WorkBusy)
        return false;
    for (const auto& p : s.Processors)
        if (p->Busy || !ListEmpty(&p->Queue))
            return false;
    return true;
}

}  // namespace ke
