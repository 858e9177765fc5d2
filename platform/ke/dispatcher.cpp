#include "ke/dispatcher.h"

#include "ke/klist.h"
#include "machine/bugcheck.h"
#include "machine/race.h"
#include "machine/scheduler.h"

namespace ke {
namespace {

machine::ThreadContext* ContextOf(PKTHREAD thread)
{
    return static_cast<machine::ThreadContext*>(thread->MachineThread);
}

bool IsMutant(const DISPATCHER_HEADER* h)
{
    return h->Type == MutantObject;
}

// WaitAll: every object of t's wait can be satisfied for t.
bool AllSignalledFor(const machine::ThreadContext* t)
{
    for (ULONG i = 0; i < t->WaitCount; ++i)
        if (!IsSignalledFor(static_cast<const DISPATCHER_HEADER*>(t->WaitBlocks[i].Object), t))
            return false;
    return true;
}

}  // namespace

void InitializeHeader(DISPATCHER_HEADER* h, UCHAR type, size_t objectSize, LONG state)
{
    h->Type = type;
    h->Abandoned = 0;
    h->Inserted = 0;
    h->Size = static_cast<UCHAR>(objectSize / sizeof(LONG));
    h->SignalState = state;
    ListInit(&h->WaitListHead);
}

void CheckObject(const DISPATCHER_HEADER* h, const char* api)
{
    bool knownType = h && (h->Type == EventNotificationObject || h->Type == EventSynchronizationObject ||
                           h->Type == MutantObject || h->Type == ProcessObject || h->Type == SemaphoreObject ||
                           h->Type == ThreadObject || h->Type == TimerNotificationObject ||
                           h->Type == TimerSynchronizationObject);
    if (!knownType || !h->WaitListHead.Flink || !h->WaitListHead.Blink)
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, reinterpret_cast<ULONG_PTR>(h), h ? h->Type : 0, 0,
                          0, "%s: %p is not an initialised dispatcher object", api, static_cast<const void*>(h));
}

bool IsSignalledFor(const DISPATCHER_HEADER* h, const machine::ThreadContext* t)
{
    if (h->SignalState > 0)
        return true;
    return IsMutant(h) && reinterpret_cast<const KMUTANT*>(h)->OwnerThread == t->KThread;
}

NTSTATUS AcquireFor(DISPATCHER_HEADER* h, machine::ThreadContext* t)
{
    switch (h->Type) {
    case EventSynchronizationObject:
    case TimerSynchronizationObject:
        h->SignalState = 0;
        return STATUS_SUCCESS;
    case SemaphoreObject:
        --h->SignalState;
        return STATUS_SUCCESS;
    case MutantObject: {
        auto* m = reinterpret_cast<KMUTANT*>(h);
        NTSTATUS status = STATUS_SUCCESS;
        if (h->SignalState == 1) {
            m->OwnerThread = t->KThread;
            ListInsertTail(&t->OwnedMutants, &m->MutantListEntry);
            // Owning a kernel mutex disables normal kernel APCs, as a critical region does.
            t->CriticalRegion += m->ApcDisable;
            if (h->Abandoned) {
                h->Abandoned = 0;
                status = STATUS_ABANDONED;
            }
        }
        --h->SignalState;
        return status;
    }
    default:   // notification objects stay signalled
        return STATUS_SUCCESS;
    }
}

void UnlinkWaitBlocks(machine::ThreadContext* t)
{
    for (ULONG i = 0; i < t->WaitCount; ++i) {
        KWAIT_BLOCK& b = t->WaitBlocks[i];
        if (b.Linked) {
            ListRemove(&b.WaitListEntry);
            b.Linked = 0;
        }
    }
    t->WaitBlocks = nullptr;
    t->WaitCount = 0;
}

void SatisfyWaiters(DISPATCHER_HEADER* h)
{
    // Every caller has just signalled h: its past comes before any wait h satisfies.
    machine::race::Release(h);
    machine::Scheduler& s = machine::CurrentScheduler();
    bool again = true;
    while (again && h->SignalState > 0) {
        again = false;
        for (LIST_ENTRY* e = h->WaitListHead.Flink; e != &h->WaitListHead; e = e->Flink) {
            KWAIT_BLOCK* b = CONTAINING_RECORD(e, KWAIT_BLOCK, WaitListEntry);
            machine::ThreadContext* t = ContextOf(b->Thread);
            if (!machine::Scheduler::IsWaiting(t))
                continue;   // timed out, unlinks its blocks when it resumes
            NTSTATUS status;
            if (b->WaitType == WaitAny) {
                NTSTATUS acquired = AcquireFor(h, t);
                status = (acquired == STATUS_ABANDONED ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + b->WaitKey;
            } else {
                if (!AllSignalledFor(t))
                    continue;
                bool abandoned = false;
                for (ULONG i = 0; i < t->WaitCount; ++i)
                    abandoned |= AcquireFor(static_cast<DISPATCHER_HEADER*>(t->WaitBlocks[i].Object), t) ==
                                 STATUS_ABANDONED;
                status = abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
            }
            t->WaitStatus = status;
            UnlinkWaitBlocks(t);   // changes this list: walk it again
            s.Ready(t);
            again = true;
            break;
        }
    }
}

LONG SetSignalState(DISPATCHER_HEADER* h, LONG state)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    CheckObject(h, "SetSignalState");
    LONG previous = h->SignalState;
    h->SignalState = state;
    SatisfyWaiters(h);
    return previous;
}

void ThreadEnded(machine::ThreadContext* t)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    // A mutant whose owner ends is abandoned: free, and the next owner is told.
    while (!ListEmpty(&t->OwnedMutants)) {
        KMUTANT* m = CONTAINING_RECORD(t->OwnedMutants.Flink, KMUTANT, MutantListEntry);
        ListRemove(&m->MutantListEntry);
        m->OwnerThread = nullptr;
        m->Header.SignalState = 1;
        m->Header.Abandoned = 1;
        SatisfyWaiters(&m->Header);
    }
    DISPATCHER_HEADER* h = &t->KThread->Header;
    h->SignalState = 1;
    SatisfyWaiters(h);
    t->KThread->MachineThread = nullptr;
}

const KMUTANT* FirstOwnedKernelMutex(const machine::ThreadContext* t)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    for (LIST_ENTRY* e = t->OwnedMutants.Flink; e != &t->OwnedMutants; e = e->Flink) {
        const KMUTANT* m = CONTAINING_RECORD(e, KMUTANT, MutantListEntry);
        if (m->ApcDisable)
            return m;
    }
    return nullptr;
}

void InitializeThreadObject(PETHREAD thread)
{
    *thread = ETHREAD{};
    InitializeHeader(&thread->Tcb.Header, ThreadObject, sizeof(KTHREAD), 0);
    thread->Tcb.Priority = 8;
}

}  // namespace ke
