// DPCs and the simulated processors that run them.
#include <vector>

#include <wdm/ke.h>

#include "ke/dispatcher.h"
#include "ke/irql.h"
#include "ke/klist.h"
#include "ke/services.h"
#include "machine/bugcheck.h"
#include "machine/race.h"

namespace ke {
namespace {

void CheckDpc(const KDPC* dpc, const char* api)
{
    if (!dpc || dpc->Type != DpcObject || !dpc->DeferredRoutine)
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, reinterpret_cast<ULONG_PTR>(dpc), 0, 0, 0,
                          "%s: %p is not an initialised DPC", api, static_cast<const void*>(dpc));
}

struct FlushState {
    KEVENT Done;
    LONG Remaining;
};

// Queued last on each processor: when it runs, everything queued before it there has run.
VOID FlushMarker(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* state = static_cast<FlushState*>(context);
    if (InterlockedDecrement(&state->Remaining) == 0)
        KeSetEvent(&state->Done, 0, FALSE);
}

}  // namespace

bool QueueDpcLocked(Services& s, PRKDPC dpc, PVOID argument1, PVOID argument2)
{
    if (s.Stopped)
        machine::BugCheck(MANUALLY_INITIATED_CRASH, reinterpret_cast<ULONG_PTR>(dpc), 0, 0, 0,
                          "DPC %p queued after the machine's processors stopped", static_cast<void*>(dpc));
    if (dpc->DpcData)
        return false;
    unsigned count = unsigned(s.Processors.size());
    unsigned target = (dpc->Number & DpcTargetSet) ? (dpc->Number & 0xFF) : KeGetCurrentProcessorNumber();
    Processor& p = *s.Processors[target % count];
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    if (dpc->Importance == HighImportance)
        ListInsertHead(&p.Queue, &dpc->DpcListEntry);
    else
        ListInsertTail(&p.Queue, &dpc->DpcListEntry);
    dpc->DpcData = &p;
    machine::race::Release(dpc);
    ++s.Counters.DpcsQueued;
    p.Idle.WakeOne();
    return true;
}

void RunProcessor(Services& s, Processor& p)
{
    machine::ThreadContext* self = machine::CurrentThread();
    machine::Scheduler& sched = machine::CurrentScheduler();
    machine::DispatcherLock lock = sched.Lock();
    for (;;) {
        if (ListEmpty(&p.Queue)) {
            if (s.Stopping)
                break;
            machine::WaitOn(lock, p.Idle, machine::NoDeadline, p.Idle.Name, true);
            continue;
        }
        LIST_ENTRY* entry = p.Queue.Flink;
        ListRemove(entry);
        KDPC* dpc = CONTAINING_RECORD(entry, KDPC, DpcListEntry);
        // Dequeued before it runs: the routine may queue its DPC again, or free it.
        dpc->DpcData = nullptr;
        PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
        PVOID context = dpc->DeferredContext;
        PVOID argument1 = dpc->SystemArgument1;
        PVOID argument2 = dpc->SystemArgument2;
        p.Busy = true;
        machine::race::Acquire(dpc);
        lock.unlock();

        self->Irql = DISPATCH_LEVEL;
        routine(dpc, context, argument1, argument2);
        if (!self->SpinLocks.empty())
            machine::BugCheck(IRQL_UNEXPECTED_VALUE, reinterpret_cast<ULONG_PTR>(routine),
                              reinterpret_cast<ULONG_PTR>(self->SpinLocks.back()), 0, 0,
                              "DPC routine %p returned holding spin lock %p", reinterpret_cast<void*>(routine),
                              static_cast<void*>(self->SpinLocks.back()));
        if (self->Irql != DISPATCH_LEVEL)
            machine::BugCheck(IRQL_UNEXPECTED_VALUE, reinterpret_cast<ULONG_PTR>(routine), self->Irql, 0, 0,
                              "DPC routine %p returned at IRQL %u", reinterpret_cast<void*>(routine),
                              unsigned(self->Irql));
        self->Irql = PASSIVE_LEVEL;

        lock.lock();
        p.Busy = false;
        ++s.Counters.DpcsRun;
        s.Quiet.WakeAll();
    }
}

}  // namespace ke

extern "C" {

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext)
{
    *Dpc = KDPC{};
    Dpc->Type = DpcObject;
    Dpc->Importance = MediumImportance;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2)
{
    ke::CheckDpc(Dpc, "KeInsertQueueDpc");
    ke::Services& s = ke::CurrentServices("KeInsertQueueDpc");
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    return ke::QueueDpcLocked(s, Dpc, SystemArgument1, SystemArgument2);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc)
{
    ke::CheckDpc(Dpc, "KeRemoveQueueDpc");
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    if (!Dpc->DpcData)
        return FALSE;
    ke::ListRemove(&Dpc->DpcListEntry);
    Dpc->DpcData = nullptr;
    return TRUE;
}

VOID KeFlushQueuedDpcs(VOID)
{
    machine::RequireCurrentThread("KeFlushQueuedDpcs");
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "KeFlushQueuedDpcs");
    ke::Services& s = ke::CurrentServices("KeFlushQueuedDpcs");
    size_t count = s.Processors.size();
    ke::FlushState state;
    KeInitializeEvent(&state.Done, NotificationEvent, FALSE);
    state.Remaining = LONG(count);
    std::vector<KDPC> markers(count);
    for (size_t i = 0; i < count; ++i) {
        KeInitializeDpc(&markers[i], ke::FlushMarker, &state);
        KeSetTargetProcessorDpc(&markers[i], CCHAR(i));
        KeSetImportanceDpc(&markers[i], LowImportance);
        KeInsertQueueDpc(&markers[i], nullptr, nullptr);
    }
    KeWaitForSingleObject(&state.Done, Executive, KernelMode, FALSE, nullptr);
}

VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number)
{
    ULONG count = KeQueryActiveProcessorCount(nullptr);
    if (Number < 0 || ULONG(Number) >= count)
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, reinterpret_cast<ULONG_PTR>(Dpc), ULONG_PTR(Number),
                          count, 0, "KeSetTargetProcessorDpc: processor %d of %u", int(Number), unsigned(count));
    Dpc->Number = USHORT(DpcTargetSet | UCHAR(Number));
}

NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber)
{
    if (!ProcNumber || ProcNumber->Group != 0 || ProcNumber->Number >= KeQueryActiveProcessorCount(nullptr))
        return STATUS_INVALID_PARAMETER;
    Dpc->Number = USHORT(DpcTargetSet | ProcNumber->Number);
    return STATUS_SUCCESS;
}

VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance)
{
    Dpc->Importance = UCHAR(Importance);
}

}  // extern "C"
