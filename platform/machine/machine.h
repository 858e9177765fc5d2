// The simulated Windows PC: one live machine per process.
//
// A Machine owns the one clock, the scheduler that counts running machine
// threads, and the kernel services (timer thread, DPC processors, delayed work
// queue). Other areas plug in through RegisterSubsystem from a static
// initializer, so they need no edit here:
//
//   order < ServicesOrder: start before the kernel services exist and stop after
//     they are gone (pool, object manager, registry: state without threads);
//   order > ServicesOrder: start with timers, DPCs and work items running and stop
//     before they end (I/O, PnP, drivers: may wait, queue DPCs and work items).
//
// Init runs in ascending order at boot, shutdown in descending order, both on a
// machine thread of their own ("machine boot", "machine shutdown"), so callbacks
// may call the kernel as a system thread would. Before the services stop, the
// machine waits for every ordinary machine thread to end; one that never ends is
// reported as a deadlock (virtual time) or after a grace period (real time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

// The machine's other public parts, so that one include serves most users.
#include "machine/hostsched.h"
#include "machine/clock.h"
#include "machine/thread.h"
#include "machine/workqueue.h"

namespace machine {

enum class TimeMode { Real, Virtual };

struct MachineConfig {
    TimeMode Mode = TimeMode::Virtual;
    std::filesystem::path Folder;   // the machine's own files (registry.txt, ...); created if missing
    unsigned Processors = 4;        // simulated processors that run DPCs
    unsigned WorkerThreads = 3;     // delayed work queue threads
    HostPinning Pinning = HostPinning::Auto;   // machine/hostsched.h
    bool Fibers = true;             // service threads as fibers where the build and mode allow (machine/fiber.h)
    // The clock tick while no driver or process asks for a finer one
    // (machine/clock.h): the platform's 15.625 ms. Only tests of stand-in
    // mechanics that are not about the tick (the USB schedule, the dispatcher)
    // boot with 1, timed waits then ending at their exact deadline.
    uint32_t ClockTickHns = 156'250;
};

constexpr int ServicesOrder = 0;

using SubsystemFn = void (*)(class Machine&);
// Call from a static initializer. Equal orders run in registration order at
// init and in reverse at shutdown. Either function may be null.
void RegisterSubsystem(int order, SubsystemFn init, SubsystemFn shutdown);

class Scheduler;

// Construct from a thread that is not a machine thread; the constructor returns
// with the machine booted, the destructor returns with it shut down.
class Machine {
public:
    explicit Machine(MachineConfig config = {});
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    // The live machine, or null.
    static Machine* Current();

    const MachineConfig& Config() const { return Cfg; }
    const std::filesystem::path& Folder() const { return Cfg.Folder; }
    TimeMode Mode() const { return Cfg.Mode; }
    Scheduler& Sched() { return *Sched_; }
    // The host processor every machine thread runs on, or -1 (machine/hostsched.h).
    int HostProcessor() const { return HostProcessor_; }

private:
    MachineConfig Cfg;
    int HostProcessor_ = -1;
    std::unique_ptr<Scheduler> Sched_;
    // Shutdown functions of the subsystems whose init has run, in init order.
    std::vector<SubsystemFn> Started;
};

// The scheduler of the live machine; a bug check when there is none.
Scheduler& CurrentScheduler();

}  // namespace machine
