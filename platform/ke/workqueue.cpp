// The delayed work queue.
#include "machine/workqueue.h"

#include <wdm/ke.h>

#include "ke/dispatcher.h"
#include "ke/irql.h"
#include "ke/services.h"
#include "machine/bugcheck.h"
#include "machine/race.h"

namespace ke {

void RunWorker(Services& s)
{
    machine::ThreadContext* self = machine::CurrentThread();
    machine::Scheduler& sched = machine::CurrentScheduler();
    machine::DispatcherLock lock = sched.Lock();
    for (;;) {
        if (s.Work.empty()) {
            if (s.Stopping)
                break;
            machine::WaitOn(lock, s.WorkReady, machine::NoDeadline, s.WorkReady.Name, true);
            continue;
        }
        std::function<void()> work = std::move(s.Work.front());
        s.Work.pop_front();
        machine::race::Acquire(&s.Work);
        ++s.WorkBusy;
        lock.unlock();

        work();
        work = nullptr;
        if (self->Irql != PASSIVE_LEVEL)
            machine::BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, 0, self->Irql, 0, 0,
                              "a work item returned at IRQL %u", unsigned(self->Irql));
        if (!self->SpinLocks.empty())
            machine::BugCheck(WORKER_THREAD_RETURNED_AT_BAD_IRQL, 0, self->Irql,
                              reinterpret_cast<ULONG_PTR>(self->SpinLocks.back()), 0,
                              "a work item returned holding spin lock %p", static_cast<void*>(self->SpinLocks.back()));
        if (const KMUTANT* m = FirstOwnedKernelMutex(self))
            machine::BugCheck(SYSTEM_EXIT_OWNED_MUTEX, 0, 0, 0, 0, "a work item returned owning kernel mutex %p",
                              static_cast<const void*>(m));
        if (self->CriticalRegion != 0)
            machine::BugCheck(APC_INDEX_MISMATCH, 0, self->CriticalRegion, 0, 0,
                              "a work item returned inside %d critical region(s)", int(self->CriticalRegion));
        self->Process = nullptr;   // back in the system process for the next item

        lock.lock();
        --s.WorkBusy;
        ++s.Counters.WorkItemsRun;
        s.Quiet.WakeAll();
    }
}

}  // namespace ke

namespace machine {

void QueueWork(std::function<void()> work)
{
    ke::Services& s = ke::CurrentServices("QueueWork");
    DispatcherLock lock = CurrentScheduler().Lock();
    if (s.Stopped)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "work queued after the machine's workers stopped");
    s.Work.push_back(std::move(work));
    race::Release(&s.Work);
    s.WorkReady.WakeOne();
}

}  // namespace machine

extern "C" VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "ExQueueWorkItem");
    if (!WorkItem || !WorkItem->WorkerRoutine || QueueType < CriticalWorkQueue || QueueType >= MaximumWorkQueue)
        machine::BugCheck(WORKER_INVALID, 0, reinterpret_cast<ULONG_PTR>(WorkItem), QueueType, 0,
                          "ExQueueWorkItem: item %p without a routine or queue type %d", static_cast<void*>(WorkItem),
                          int(QueueType));
    // Flink marks a queued item; queuing it again before it runs would run it once and lose a request.
    if (WorkItem->List.Flink)
        machine::BugCheck(WORKER_INVALID, 1, reinterpret_cast<ULONG_PTR>(WorkItem), QueueType, 0,
                          "ExQueueWorkItem: item %p is already queued", static_cast<void*>(WorkItem));
    WorkItem->List.Flink = &WorkItem->List;
    machine::QueueWork([WorkItem] {
        PWORKER_THREAD_ROUTINE routine = WorkItem->WorkerRoutine;
        PVOID parameter = WorkItem->Parameter;
        WorkItem->List.Flink = nullptr;   // the routine may free or queue the item again
        routine(parameter);
    });
}
