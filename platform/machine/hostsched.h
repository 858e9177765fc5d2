// How the host schedules a machine's threads: which processors they run on,
// and the host's real-time class for the platform's real-time priorities.
//
// In virtual time the clock stands still while any machine thread runs, so
// nothing is gained by running them side by side on the host: what costs is
// each hand-off, a futex wake of a thread on another host processor and its
// switch in. A virtual-time machine therefore pins every machine thread to
// one host processor (chosen by process id, so that parallel test processes
// spread over the processors); a hand-off is then a switch on that
// processor. What the code under test sees does not change: simulated
// processor numbers, IRQL and the clock are the machine's own. Real time
// keeps the host's choice. FENLOW_PIN=0 in the environment turns pinning off.
#pragma once

namespace machine {

struct ThreadContext;

enum class HostPinning {
    Auto,   // pinned in virtual time unless FENLOW_PIN=0
    Off,
    On,     // also in real time
};

// The host processor a new machine's threads are pinned to, or -1 for none.
// Called on the thread that constructs the machine.
int ChooseHostProcessor(bool virtualTime, HostPinning pinning);

// Pins the calling host thread to processor (nothing for -1) and restores its
// previous set and scheduling class when the scope ends.
class HostAffinityScope {
public:
    explicit HostAffinityScope(int processor);
    ~HostAffinityScope();
    HostAffinityScope(const HostAffinityScope&) = delete;
    HostAffinityScope& operator=(const HostAffinityScope&) = delete;

private:
    bool Pinned = false;
    unsigned char Saved[128] = {};   // the host's cpu_set_t
    int SavedPolicy = 0;             // and its scheduling class (SCHED_OTHER)
};

// Pins the calling host thread for the rest of its life (nothing for -1).
void PinHostThread(int processor);

// The host processor the calling host thread is allowed to run on when it is
// exactly one, else -1. For tests.
int PinnedHostProcessor();

// Real-time priorities. In a real-time machine the threads the platform runs
// above every ordinary thread get the host's fixed-priority class
// (SCHED_FIFO) where the host permits it; where it does not (no privilege,
// FENLOW_REALTIME=0) they stay in the normal class, quietly: only the
// counters say so. Virtual-time machines never use it: their clock does not
// depend on how fast a thread is served, and a fixed-priority thread pinned
// with the others would keep them off the processor. Levels, highest first:
constexpr int HostLevelHardware = 40;     // the host controller's schedule (the bus itself)
constexpr int HostLevelDispatch = 30;     // DPC processors and the timer thread (DISPATCH_LEVEL)
// Thread priorities 16-31 (the platform's real-time range: KeSetPriorityThread,
// MMCSS tasks) map to levels 1-16; below 16 to the normal class (0).
int HostLevelOfPriority(long priority);

// Puts t (a machine thread; null: the calling thread) at level (0: the normal
// class). Nothing in virtual time or when the host refuses.
void SetHostRealTimeLevel(ThreadContext* t, int level);

struct HostRealTimeCounters {
    unsigned long long Granted = 0;    // threads put in the real-time class
    unsigned long long Refused = 0;    // the host said no (or FENLOW_REALTIME=0)
    unsigned long long Normal = 0;     // threads put back in the normal class
};
HostRealTimeCounters GetHostRealTimeCounters();

}  // namespace machine
