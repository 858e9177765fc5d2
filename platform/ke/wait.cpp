// Waits on dispatcher objects, delays and stalls.
#include <cstdio>
#include <string>

#include <wdm/ke.h>

#include "ke/dispatcher.h"
#include "ke/klist.h"
#include "machine/bugcheck.h"
#include "machine/clock.h"
#include "machine/race.h"
#include "machine/scheduler.h"

namespace ke {
namespace {

const char* TypeName(UCHAR type)
{
    switch (type) {
    case EventNotificationObject: return "notification event";
    case EventSynchronizationObject: return "synchronization event";
    case MutantObject: return "mutex";
    case ProcessObject: return "process";
    case SemaphoreObject: return "semaphore";
    case ThreadObject: return "thread";
    case TimerNotificationObject: return "notification timer";
    case TimerSynchronizationObject: return "synchronization timer";
    default: return "object";
    }
}

std::string DescribeKernelWait(const machine::ThreadContext& t)
{
    std::string text;
    if (t.WaitCount > 1)
        text = t.WaitBlocks[0].WaitType == WaitAll ? "on all of " : "on any of ";
    else
        text = "on ";
    for (ULONG i = 0; i < t.WaitCount; ++i) {
        const auto* h = static_cast<const DISPATCHER_HEADER*>(t.WaitBlocks[i].Object);
        char item[96];
        std::snprintf(item, sizeof item, "%s%s %p", i ? ", " : "", TypeName(h->Type), static_cast<const void*>(h));
        text += item;
        if (h->Type == MutantObject) {
            const auto* owner = reinterpret_cast<const KMUTANT*>(h)->OwnerThread;
            if (auto* ctx = owner ? static_cast<const machine::ThreadContext*>(owner->MachineThread) : nullptr)
                text += " (owned by \"" + ctx->Name + "\")";
        }
        if (h->Type == ThreadObject) {
            const auto* thread = reinterpret_cast<const KTHREAD*>(h);
            if (auto* target = static_cast<const machine::ThreadContext*>(thread->MachineThread))
                text += " (\"" + target->Name + "\")";
        }
    }
    return text;
}

// Satisfies the wait at once when it can; status is the wait's result.
bool TrySatisfy(machine::ThreadContext* self, ULONG count, PVOID objects[], WAIT_TYPE type, NTSTATUS* status)
{
    if (type == WaitAny) {
        for (ULONG i = 0; i < count; ++i) {
            auto* h = static_cast<DISPATCHER_HEADER*>(objects[i]);
            if (IsSignalledFor(h, self)) {
                bool abandoned = AcquireFor(h, self) == STATUS_ABANDONED;
                *status = (abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0) + NTSTATUS(i);
                return true;
            }
        }
        return false;
    }
    for (ULONG i = 0; i < count; ++i)
        if (!IsSignalledFor(static_cast<DISPATCHER_HEADER*>(objects[i]), self))
            return false;
    bool abandoned = false;
    for (ULONG i = 0; i < count; ++i)
        abandoned |= AcquireFor(static_cast<DISPATCHER_HEADER*>(objects[i]), self) == STATUS_ABANDONED;
    *status = abandoned ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
    return true;
}

// A satisfied wait is ordered after the signals of the objects that satisfied it.
void AcquireSatisfied(ULONG count, PVOID objects[], WAIT_TYPE type, NTSTATUS status)
{
    if (type == WaitAll) {
        for (ULONG i = 0; i < count; ++i)
            machine::race::Acquire(objects[i]);
        return;
    }
    NTSTATUS base = status >= STATUS_ABANDONED_WAIT_0 ? STATUS_ABANDONED_WAIT_0 : STATUS_WAIT_0;
    ULONG index = ULONG(status - base);
    if (index < count)
        machine::race::Acquire(objects[index]);
}

// A blocking wait is not allowed at DISPATCH_LEVEL; a poll (time-out 0) is.
void CheckWaitIrql(const machine::ThreadContext* self, bool poll, const char* api)
{
    if (self->Irql > DISPATCH_LEVEL || (self->Irql == DISPATCH_LEVEL && !poll))
        machine::BugCheck(IRQL_NOT_LESS_OR_EQUAL, self->Irql, DISPATCH_LEVEL, 0, 0,
                          "%s: a %s wait at IRQL %u", api, poll ? "polling" : "blocking", unsigned(self->Irql));
}

// A time-out ends on the clock tick: a user-mode wait on its process's, any
// other on the kernel's (machine/clock.h).
uint64_t OnTick(const machine::ThreadContext* self, KPROCESSOR_MODE mode, uint64_t deadline)
{
    uint32_t tick = mode == UserMode && self->Process ? machine::ProcessTimerResolution(self->Process)
                                                      : machine::TimerResolution();
    return machine::OnTick(deadline, tick);
}

NTSTATUS WaitForObjects(ULONG count, PVOID objects[], WAIT_TYPE type, KPROCESSOR_MODE mode, PLARGE_INTEGER timeout,
                        PKWAIT_BLOCK blocks, const char* api)
{
    machine::ThreadContext* self = machine::RequireCurrentThread(api);
    bool poll = timeout && timeout->QuadPart == 0;
    CheckWaitIrql(self, poll, api);
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS)
        machine::BugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, 0, 0, 0, "%s: %u objects (1 to %u allowed)", api,
                          unsigned(count), unsigned(MAXIMUM_WAIT_OBJECTS));
    if (count > THREAD_WAIT_OBJECTS && !blocks)
        machine::BugCheck(MAXIMUM_WAIT_OBJECTS_EXCEEDED, count, 0, 0, 0,
                          "%s: %u objects need a wait block array (the thread has %u)", api, unsigned(count),
                          unsigned(THREAD_WAIT_OBJECTS));
    if (type != WaitAll && type != WaitAny)
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, type, 0, 0, 0, "%s: wait type %d", api, int(type));
    if (!blocks)
        blocks = self->KThread->WaitBlock;
    uint64_t deadline = timeout ? OnTick(self, mode, machine::DeadlineFromDueTime(timeout->QuadPart))
                                : machine::NoDeadline;

    machine::Scheduler& s = machine::CurrentScheduler();
    machine::DispatcherLock lock = s.Lock();
    for (ULONG i = 0; i < count; ++i) {
        CheckObject(static_cast<DISPATCHER_HEADER*>(objects[i]), api);
        if (type == WaitAll)
            for (ULONG j = 0; j < i; ++j)
                if (objects[j] == objects[i])
                    machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, reinterpret_cast<ULONG_PTR>(objects[i]), i,
                                      j, 0, "%s: object %p appears twice in a WaitAll", api, objects[i]);
    }
    NTSTATUS status;
    if (TrySatisfy(self, count, objects, type, &status)) {
        AcquireSatisfied(count, objects, type, status);
        return status;
    }
    if (poll)
        return STATUS_TIMEOUT;

    for (ULONG i = 0; i < count; ++i) {
        KWAIT_BLOCK& b = blocks[i];
        b.Thread = self->KThread;
        b.Object = objects[i];
        b.WaitKey = static_cast<USHORT>(i);
        b.WaitType = static_cast<UCHAR>(type);
        b.Linked = 1;
        ListInsertTail(&static_cast<DISPATCHER_HEADER*>(objects[i])->WaitListHead, &b.WaitListEntry);
    }
    self->WaitBlocks = blocks;
    self->WaitCount = count;
    bool released = s.Block(lock, self, deadline, machine::WaitInfo{api, false, DescribeKernelWait});
    if (!released) {
        UnlinkWaitBlocks(self);
        return STATUS_TIMEOUT;
    }
    AcquireSatisfied(count, objects, type, self->WaitStatus);
    return self->WaitStatus;
}

// A block with only a deadline: delays and stalls.
void Sleep(machine::ThreadContext* self, uint64_t deadline, const char* api)
{
    machine::Scheduler& s = machine::CurrentScheduler();
    machine::DispatcherLock lock = s.Lock();
    s.Block(lock, self, deadline, machine::WaitInfo{api, false, nullptr});
}

}  // namespace
}  // namespace ke

extern "C" {

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                               PLARGE_INTEGER Timeout)
{
    PVOID objects[1] = {Object};
    return ke::WaitForObjects(1, objects, WaitAny, WaitMode, Timeout, nullptr, "KeWaitForSingleObject");
}

NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray)
{
    return ke::WaitForObjects(Count, Object, WaitType, WaitMode, Timeout, WaitBlockArray, "KeWaitForMultipleObjects");
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeDelayExecutionThread");
    ke::CheckWaitIrql(self, false, "KeDelayExecutionThread");
    ke::Sleep(self, ke::OnTick(self, WaitMode, machine::DeadlineFromDueTime(Interval->QuadPart)),
              "KeDelayExecutionThread");
    return STATUS_SUCCESS;
}

VOID KeStallExecutionProcessor(ULONG MicroSeconds)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeStallExecutionProcessor");
    ke::Sleep(self, machine::Now() + uint64_t(MicroSeconds) * machine::HnsPerUs, "KeStallExecutionProcessor");
}

}  // extern "C"
