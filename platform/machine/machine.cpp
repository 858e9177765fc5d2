#include "machine/machine.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "machine/bugcheck.h"
#include "machine/clock.h"
#include "machine/scheduler.h"
#include "machine/thread.h"

namespace machine {
namespace {

struct Subsystem {
    int Order;
    SubsystemFn Init;
    SubsystemFn Shutdown;
};

// Filled by static initializers, so it must exist before the first of them runs.
std::vector<Subsystem>& Registry()
{
    static std::vector<Subsystem> registry;
    return registry;
}

std::vector<Subsystem> Sorted()
{
    std::vector<Subsystem> sorted = Registry();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Subsystem& a, const Subsystem& b) { return a.Order < b.Order; });
    return sorted;
}

std::atomic<Machine*> Live{nullptr};

}  // namespace

void RegisterSubsystem(int order, SubsystemFn init, SubsystemFn shutdown)
{
    Registry().push_back(Subsystem{order, init, shutdown});
}

Machine::Machine(MachineConfig config) : Cfg(std::move(config))
{
    if (CurrentThread())
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "a machine is constructed on a machine thread");
    Machine* expected = nullptr;
    if (!Live.compare_exchange_strong(expected, this))
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "a second machine is constructed while one is live");
    Cfg.Processors = std::max(1u, Cfg.Processors);
    Cfg.WorkerThreads = std::max(1u, Cfg.WorkerThreads);
    if (!Cfg.Folder.empty())
        std::filesystem::create_directories(Cfg.Folder);
    Sched_ = std::make_unique<Scheduler>(Cfg.Mode, Cfg.Fibers);
    ResetTimerResolution(std::max(1u, Cfg.ClockTickHns));
    HostProcessor_ = ChooseHostProcessor(Cfg.Mode == TimeMode::Virtual, Cfg.Pinning);

    AttachedThread boot("machine boot");
    for (const Subsystem& s : Sorted()) {
        if (s.Init)
            s.Init(*this);
        Started.push_back(s.Shutdown);
    }
}

Machine::~Machine()
{
    if (CurrentThread())
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0,
                 "the machine is destroyed on a machine thread (end AttachedThread scopes first)");
    {
        AttachedThread shutdown("machine shutdown");
        for (auto it = Started.rbegin(); it != Started.rend(); ++it)
            if (*it)
                (*it)(*this);
    }
    {
        DispatcherLock lock = Sched_->Lock();
        if (!Sched_->Threads().empty()) {
            std::fprintf(stderr, "\n*** machine shut down with threads still running:\n");
            Sched_->Report(stderr);
            std::fflush(stderr);
            std::abort();
        }
    }
    JoinDetachedThreads();
    Live.store(nullptr);
}

Machine* Machine::Current()
{
    return Live.load(std::memory_order_acquire);
}

Scheduler& CurrentScheduler()
{
    Machine* m = Machine::Current();
    if (!m)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "a platform call needs a machine and none is running");
    return m->Sched();
}

}  // namespace machine
