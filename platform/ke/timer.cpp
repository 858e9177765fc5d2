// Timers and the timer thread.
#include <wdm/ke.h>

#include "ke/dispatcher.h"
#include "ke/irql.h"
#include "ke/klist.h"
#include "ke/services.h"
#include "machine/bugcheck.h"
#include "machine/clock.h"
#include "machine/race.h"

namespace ke {
namespace {

KTIMER* TimerOf(LIST_ENTRY* entry)
{
    return CONTAINING_RECORD(entry, KTIMER, TimerListEntry);
}

// By due time; timers due at the same time expire in the order they were set.
void InsertLocked(Services& s, KTIMER* timer)
{
    LIST_ENTRY* position = s.Timers.Flink;
    while (position != &s.Timers && TimerOf(position)->DueTime.QuadPart <= timer->DueTime.QuadPart)
        position = position->Flink;
    ListInsertBefore(position, &timer->TimerListEntry);
    timer->Header.Inserted = 1;
}

void RemoveLocked(KTIMER* timer)
{
    ListRemove(&timer->TimerListEntry);
    timer->Header.Inserted = 0;
}

// A timer expires on the first clock tick at or after its due time; the
// queue is in due order, so the first timer expires first.
uint64_t ExpiryOf(const KTIMER* timer)
{
    return machine::OnTick(timer->DueTime.QuadPart, machine::TimerResolution());
}

uint64_t FirstExpiryLocked(Services& s)
{
    return ListEmpty(&s.Timers) ? machine::NoDeadline : ExpiryOf(TimerOf(s.Timers.Flink));
}

// The timer thread sleeps until the first expiry.
void UpdateDeadlineLocked(Services& s)
{
    if (!s.TimerThread)
        return;
    machine::CurrentScheduler().SetDeadline(s.TimerThread, FirstExpiryLocked(s));
}

void ExpireLocked(Services& s, KTIMER* timer, uint64_t now)
{
    machine::race::Acquire(timer);   // after the set that armed it
    RemoveLocked(timer);
    ++s.Counters.TimersFired;
    timer->Header.SignalState = 1;
    SatisfyWaiters(&timer->Header);
    if (timer->Dpc) {
        // The DPC receives the system time of the expiry.
        ULARGE_INTEGER systemTime;
        systemTime.QuadPart = machine::BootSystemTime + now;
        QueueDpcLocked(s, timer->Dpc, reinterpret_cast<PVOID>(uintptr_t(systemTime.LowPart)),
                       reinterpret_cast<PVOID>(uintptr_t(systemTime.HighPart)));
    }
    if (timer->Period > 0) {
        uint64_t period = uint64_t(timer->Period) * machine::HnsPerMs;
        uint64_t next = timer->DueTime.QuadPart + period;
        // Real time can fall behind a short period; skip the periods that have passed.
        if (next <= now)
            next = now + period;
        timer->DueTime.QuadPart = next;
        InsertLocked(s, timer);
    }
}

}  // namespace

void TickChanged()
{
    Services* s = TryCurrentServices();
    if (!s)
        return;
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    UpdateDeadlineLocked(*s);
}

void DropTimersLocked(Services& s)
{
    while (!ListEmpty(&s.Timers))
        RemoveLocked(TimerOf(s.Timers.Flink));
}

void RunTimerThread(Services& s)
{
    machine::ThreadContext* self = machine::CurrentThread();
    machine::Scheduler& sched = machine::CurrentScheduler();
    machine::DispatcherLock lock = sched.Lock();
    s.TimerThread = self;
    while (!s.StopTimers) {
        uint64_t now = sched.Now();
        while (!ListEmpty(&s.Timers) && ExpiryOf(TimerOf(s.Timers.Flink)) <= now)
            ExpireLocked(s, TimerOf(s.Timers.Flink), now);
        sched.Block(lock, self, FirstExpiryLocked(s), machine::WaitInfo{"timer queue", true, nullptr});
    }
    DropTimersLocked(s);
    s.TimerThread = nullptr;
}

}  // namespace ke

extern "C" {

VOID KeInitializeTimer(PKTIMER Timer)
{
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type)
{
    ke::InitializeHeader(&Timer->Header,
                         Type == NotificationTimer ? TimerNotificationObject : TimerSynchronizationObject,
                         sizeof(KTIMER), 0);
    Timer->DueTime.QuadPart = 0;
    Timer->TimerListEntry.Flink = nullptr;
    Timer->TimerListEntry.Blink = nullptr;
    Timer->Dpc = nullptr;
    Timer->Period = 0;
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc)
{
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeSetTimerEx");
    if (Period < 0)
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, reinterpret_cast<ULONG_PTR>(Timer), ULONG_PTR(Period), 0,
                          0, "KeSetTimerEx: negative period %d", int(Period));
    ke::Services& s = ke::CurrentServices("KeSetTimerEx");
    uint64_t due = machine::DeadlineFromDueTime(DueTime.QuadPart);
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Timer->Header, "KeSetTimerEx");
    bool wasQueued = Timer->Header.Inserted;
    if (wasQueued)
        ke::RemoveLocked(Timer);
    Timer->Header.SignalState = 0;
    Timer->Dpc = Dpc;
    Timer->Period = Period;
    Timer->DueTime.QuadPart = due;
    machine::race::Release(Timer);
    ke::InsertLocked(s, Timer);
    ke::UpdateDeadlineLocked(s);
    return wasQueued;
}

BOOLEAN KeCancelTimer(PKTIMER Timer)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeCancelTimer");
    ke::Services& s = ke::CurrentServices("KeCancelTimer");
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Timer->Header, "KeCancelTimer");
    if (!Timer->Header.Inserted)
        return FALSE;
    ke::RemoveLocked(Timer);
    ke::UpdateDeadlineLocked(s);
    return TRUE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    ke::CheckObject(&Timer->Header, "KeReadStateTimer");
    return Timer->Header.SignalState > 0;
}

}  // extern "C"
