// The kernel's service threads: the timer thread, one DPC thread per simulated
// processor and the delayed work queue's workers. One Services object lives
// from the machine's ServicesOrder init to its ServicesOrder shutdown.
//
// Lock: the dispatcher lock guards every field except the thread handles,
// which only the machine's boot and shutdown threads touch.
//
// Shutdown: wait until no ordinary machine thread lives; stop the timer thread
// (queued timers are dropped); wait until the DPC queues and the work queue are
// empty and idle; stop the DPC threads and workers. DPCs or work items queued
// after that are a bug check.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <wdm/ke.h>

#include "machine/scheduler.h"
#include "machine/thread.h"

namespace ke {

// One simulated processor: a machine thread that runs its DPC queue at DISPATCH_LEVEL.
struct Processor {
    unsigned Index = 0;
    LIST_ENTRY Queue;                       // KDPC.DpcListEntry, in run order
    machine::WaitQueue Idle{"DPC queue"};
    bool Busy = false;                      // running a DPC
    machine::Thread Thread;
};

// Counters for tests; guarded by the dispatcher lock.
struct KernelCounters {
    uint64_t DpcsQueued = 0;
    uint64_t DpcsRun = 0;
    uint64_t TimersFired = 0;
    uint64_t WorkItemsRun = 0;
    uint64_t SystemThreadsCreated = 0;
};

class Services {
public:
    explicit Services(const machine::MachineConfig& config);

    LIST_ENTRY Timers;                                  // KTIMER.TimerListEntry, by DueTime
    machine::ThreadContext* TimerThread = nullptr;
    bool StopTimers = false;

    std::vector<std::unique_ptr<Processor>> Processors;

    std::deque<std::function<void()>> Work;
    unsigned WorkBusy = 0;
    machine::WaitQueue WorkReady{"work queue"};

    machine::WaitQueue Quiet{"machine shutdown: DPCs and work items"};
    bool Stopping = false;      // service threads end once their queue is empty
    bool Stopped = false;       // nothing more is accepted

    KernelCounters Counters;

    machine::Thread TimerHandle;
    std::vector<machine::Thread> Workers;
};

// The running services; a bug check naming api when there are none.
Services& CurrentServices(const char* api);

// The running services, or null.
Services* TryCurrentServices();

// The kernel's clock tick changed: the timer thread looks at its deadline again.
void TickChanged();

// The counters of the running machine's kernel.
KernelCounters Counters();

// Thread bodies.
void RunTimerThread(Services& s);
void RunProcessor(Services& s, Processor& p);
void RunWorker(Services& s);

// With the dispatcher lock: true when no DPC or work item is queued or running.
bool Quiescent(const Services& s);
// With the dispatcher lock: a DPC for the timer thread (timer expiry).
bool QueueDpcLocked(Services& s, PRKDPC dpc, PVOID argument1, PVOID argument2);
// With the dispatcher lock: drops every queued timer.
void DropTimersLocked(Services& s);

}  // namespace ke
