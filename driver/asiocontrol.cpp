#include "asiocontrol.h"

#include "trace.h"

NTSTATUS CAsioHandle::Open()
{
    State = ASIO_HANDLE_OPEN;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioHandle::Close()
{
    State = ASIO_HANDLE_CLOSED;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioHandle::Cleanup(PIRP)
{
    // Nothing is owned by a handle until the control requests exist.
    if (State > ASIO_HANDLE_OPEN)
        State = ASIO_HANDLE_OPEN;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioHandle::DeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    TraceEvents(TraceFlagControl, "request 0x%08X not served", stack->Parameters.DeviceIoControl.IoControlCode);
    irp->IoStatus.Information = 0;
    return STATUS_INVALID_DEVICE_REQUEST;
}
