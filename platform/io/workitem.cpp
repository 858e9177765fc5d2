// I/O work items on the delayed work queue. A queued item holds a reference
// on its device (or driver) object, so the object cannot go while the
// routine is due.
#include "ke/irql.h"
#include "io/iointernal.h"

#ifndef INVALID_WORK_QUEUE_ITEM
#define INVALID_WORK_QUEUE_ITEM 0x00000096
#endif

struct _IO_WORKITEM {
    WORK_QUEUE_ITEM Item;
    PVOID IoObject;
    PIO_WORKITEM_ROUTINE Routine;
    PIO_WORKITEM_ROUTINE_EX RoutineEx;
    PVOID Context;
    LONG Queued;
};

using namespace io;

namespace {

VOID RunWorkItem(PVOID parameter)
{
    auto* item = static_cast<PIO_WORKITEM>(parameter);
    // The routine may free or requeue the item: read it first.
    PVOID object = item->IoObject;
    PIO_WORKITEM_ROUTINE routine = item->Routine;
    PIO_WORKITEM_ROUTINE_EX routineEx = item->RoutineEx;
    PVOID context = item->Context;
    InterlockedExchange(&item->Queued, 0);
    if (routineEx)
        routineEx(object, context, item);
    else
        routine(static_cast<PDEVICE_OBJECT>(object), context);
    ObDereferenceObject(object);
}

void Queue(PIO_WORKITEM item, PIO_WORKITEM_ROUTINE routine, PIO_WORKITEM_ROUTINE_EX routineEx, PVOID context)
{
    if (InterlockedCompareExchange(&item->Queued, 1, 0) != 0)
        KeBugCheckEx(INVALID_WORK_QUEUE_ITEM, reinterpret_cast<ULONG_PTR>(item), 0, 0, 0);
    item->Routine = routine;
    item->RoutineEx = routineEx;
    item->Context = context;
    ObReferenceObject(item->IoObject);
    GetCounters().WorkItemsQueued++;
    ExInitializeWorkItem(&item->Item, RunWorkItem, item);
    ExQueueWorkItem(&item->Item, DelayedWorkQueue);
}

}  // namespace

extern "C" {

ULONG IoSizeofWorkItem(VOID)
{
    return sizeof(_IO_WORKITEM);
}

PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    auto* item = static_cast<PIO_WORKITEM>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(_IO_WORKITEM), WorkItemTag));
    if (item)
        item->IoObject = DeviceObject;
    return item;
}

VOID IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    if (IoWorkItem->Queued)
        KeBugCheckEx(INVALID_WORK_QUEUE_ITEM, reinterpret_cast<ULONG_PTR>(IoWorkItem), 1, 0, 0);
    ExFreePoolWithTag(IoWorkItem, WorkItemTag);
}

VOID IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                     PVOID Context)
{
    Queue(IoWorkItem, WorkerRoutine, nullptr, Context);
}

VOID IoQueueWorkItemEx(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE_EX WorkerRoutine, WORK_QUEUE_TYPE QueueType,
                       PVOID Context)
{
    Queue(IoWorkItem, nullptr, WorkerRoutine, Context);
}

// Power requests travel like any other; the power manager's sequencing is
// not modelled.
VOID PoStartNextPowerIrp(PIRP Irp)
{
}

NTSTATUS PoCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    return IoCallDriver(DeviceObject, Irp);
}

// The power manager keeps the device power state a driver reports, for
// GetDevicePowerState; the previous one is returned, as on the platform.
POWER_STATE PoSetPowerState(PDEVICE_OBJECT DeviceObject, POWER_STATE_TYPE Type, POWER_STATE State)
{
    if (Type != DevicePowerState || !DeviceObject)
        return State;
    POWER_STATE previous;
    previous.DeviceState = static_cast<DEVICE_POWER_STATE>(
        DeviceObject->DeviceObjectExtension->DevicePowerState.exchange(State.DeviceState));
    if (previous.DeviceState == PowerDeviceUnspecified)
        previous.DeviceState = PowerDeviceD0;
    return previous;
}

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoWMIRegistrationControl");
    return STATUS_SUCCESS;
}

}  // extern "C"
