// Events, semaphores and mutexes.
#include <atomic>

#include <wdm/ke.h>

#include "ke/dispatcher.h"
#include "ke/irql.h"
#include "ke/kernel.h"
#include "ke/klist.h"
#include "machine/bugcheck.h"
#include "machine/scheduler.h"

using machine::DispatcherLock;

namespace ke {
namespace {
std::atomic<EventSetHook> SetHook{nullptr};
std::atomic<void*> SetHookContext{nullptr};

void AfterEventSet(PRKEVENT event, bool waiters)
{
    if (EventSetHook hook = SetHook.load())
        hook(event, waiters, SetHookContext.load());
}
}  // namespace

void SetEventSetHook(EventSetHook hook, void* context)
{
    SetHookContext.store(context);
    SetHook.store(hook);
}
}  // namespace ke

extern "C" {

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    ke::InitializeHeader(&Event->Header,
                         Type == NotificationEvent ? EventNotificationObject : EventSynchronizationObject,
                         sizeof(KEVENT), State ? 1 : 0);
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetEvent");
    LONG previous;
    bool waiters;
    {
        DispatcherLock lock = machine::CurrentScheduler().Lock();
        ke::CheckObject(&Event->Header, "KeSetEvent");
        previous = Event->Header.SignalState;
        waiters = !ke::ListEmpty(&Event->Header.WaitListHead);
        Event->Header.SignalState = 1;
        ke::SatisfyWaiters(&Event->Header);
    }
    ke::AfterEventSet(Event, waiters);
    return previous;
}

// The waiters released by the set keep their release when the event is
// cleared again: they were satisfied at the moment of the set.
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KePulseEvent");
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Event->Header, "KePulseEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    ke::SatisfyWaiters(&Event->Header);
    Event->Header.SignalState = 0;
    return previous;
}

LONG KeResetEvent(PRKEVENT Event)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeResetEvent");
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Event->Header, "KeResetEvent");
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event)
{
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event)
{
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Event->Header, "KeReadStateEvent");
    return Event->Header.SignalState;
}

VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit)
{
    ke::InitializeHeader(&Semaphore->Header, SemaphoreObject, sizeof(KSEMAPHORE), Count);
    Semaphore->Limit = Limit;
}

LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseSemaphore");
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Semaphore->Header, "KeReleaseSemaphore");
    LONG previous = Semaphore->Header.SignalState;
    int64_t next = int64_t(previous) + Adjustment;
    if (Adjustment <= 0 || next > Semaphore->Limit)
        machine::BugCheck(KMODE_EXCEPTION_NOT_HANDLED, ULONG_PTR(LONG(STATUS_SEMAPHORE_LIMIT_EXCEEDED)),
                          reinterpret_cast<ULONG_PTR>(Semaphore), ULONG_PTR(previous), ULONG_PTR(Adjustment),
                          "KeReleaseSemaphore raised STATUS_SEMAPHORE_LIMIT_EXCEEDED: count %d + %d, limit %d",
                          int(previous), int(Adjustment), int(Semaphore->Limit));
    Semaphore->Header.SignalState = LONG(next);
    ke::SatisfyWaiters(&Semaphore->Header);
    return previous;
}

LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore)
{
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Semaphore->Header, "KeReadStateSemaphore");
    return Semaphore->Header.SignalState;
}

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level)
{
    ke::InitializeHeader(&Mutex->Header, MutantObject, sizeof(KMUTEX), 1);
    Mutex->MutantListEntry.Flink = nullptr;
    Mutex->MutantListEntry.Blink = nullptr;
    Mutex->OwnerThread = nullptr;
    Mutex->Level = Level;
    Mutex->ApcDisable = 1;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeReleaseMutex");
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeReleaseMutex");
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Mutex->Header, "KeReleaseMutex");
    if (Mutex->OwnerThread != self->KThread)
        machine::BugCheck(THREAD_NOT_MUTEX_OWNER, reinterpret_cast<ULONG_PTR>(Mutex->OwnerThread),
                          reinterpret_cast<ULONG_PTR>(Mutex), reinterpret_cast<ULONG_PTR>(self->KThread), 0,
                          "KeReleaseMutex: mutex %p released by thread \"%s\", which does not own it",
                          static_cast<void*>(Mutex), self->Name.c_str());
    LONG previous = Mutex->Header.SignalState;
    if (++Mutex->Header.SignalState == 1) {
        ke::ListRemove(&Mutex->MutantListEntry);
        Mutex->OwnerThread = nullptr;
        self->CriticalRegion -= Mutex->ApcDisable;
        ke::SatisfyWaiters(&Mutex->Header);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex)
{
    DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Mutex->Header, "KeReadStateMutex");
    return Mutex->Header.SignalState;
}

}  // extern "C"

namespace ke {

void InitializeUserMutant(PRKMUTANT Mutant)
{
    KeInitializeMutex(Mutant, 0);
    Mutant->ApcDisable = 0;
}

}  // namespace ke
