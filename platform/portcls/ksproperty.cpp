// Property requests on PortCls' file objects: IOCTL_KS_PROPERTY with
// METHOD_NEITHER, so both buffers are the caller's own addresses. The port
// captures the property (and what follows it) and the value into buffers of
// its own before anything reads them, and copies the answer back once.
#include <cstring>

#include "portcls/pcinternal.h"

namespace portcls {

namespace {

// Larger requests are refused before anything is captured.
constexpr ULONG MaxPropertyBytes = 64 * 1024;
constexpr ULONG MaxValueBytes = 16 * 1024 * 1024;

constexpr ULONG VerbMask = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;

// The platform captures a GET's value into pool it does not clear: a
// handler sees stale bytes there, and a reply that leaves some unwritten
// hands them to the caller.
constexpr uint8_t StaleValueFill = 0xA5;

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

}  // namespace

NTSTATUS DispatchPropertyIrp(PIRP irp, const std::function<NTSTATUS(PropertyCall&)>& handle)
{
    Count().PropertyRequests++;
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLen = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLen = stack->Parameters.DeviceIoControl.OutputBufferLength;
    const void* in = stack->Parameters.DeviceIoControl.Type3InputBuffer;
    void* out = irp->UserBuffer;
    if (inLen < sizeof(KSPROPERTY) || inLen > MaxPropertyBytes || outLen > MaxValueBytes)
        return Finish(irp, STATUS_INVALID_BUFFER_SIZE, 0);
    if (!in || (outLen && !out))
        return Finish(irp, STATUS_INVALID_USER_BUFFER, 0);

    PropertyCall call;
    call.Irp = irp;
    call.Mode = irp->RequestorMode;
    call.Input.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLen);
    call.OutputLength = outLen;
    call.Output.assign(outLen, StaleValueFill);
    ULONG verb = call.Verb();
    if (verb != KSPROPERTY_TYPE_GET && verb != KSPROPERTY_TYPE_SET && verb != KSPROPERTY_TYPE_BASICSUPPORT)
        return Finish(irp, STATUS_INVALID_PARAMETER, 0);
    // A SET carries its value in the second buffer.
    if (verb == KSPROPERTY_TYPE_SET && outLen)
        std::memcpy(call.Output.data(), out, outLen);

    NTSTATUS status = handle(call);
    ULONG_PTR information = 0;
    if (NT_SUCCESS(status) && verb != KSPROPERTY_TYPE_SET) {
        ULONG copy = call.ValueSize < outLen ? call.ValueSize : outLen;
        if (copy)
            std::memcpy(out, call.Output.data(), copy);
        information = copy;
    } else if (status == STATUS_BUFFER_OVERFLOW) {
        information = call.ValueSize;
    }
    return Finish(irp, status, information);
}

PC_CALLS_DRIVER
NTSTATUS CallAutomationTable(const PCAUTOMATION_TABLE* table, PropertyCall& call, PUNKNOWN major, PUNKNOWN minor,
                             ULONG node, ULONG instanceOffset)
{
    if (!table || !table->Properties)
        return STATUS_NOT_FOUND;
    const KSPROPERTY* property = call.Property();
    const PCPROPERTY_ITEM* item = nullptr;
    for (ULONG i = 0; i < table->PropertyCount && !item; ++i) {
        auto* candidate = reinterpret_cast<const PCPROPERTY_ITEM*>(
            reinterpret_cast<const UCHAR*>(table->Properties) + SIZE_T(i) * table->PropertyItemSize);
        if (candidate->Set && IsEqualGUID(*candidate->Set, property->Set) && candidate->Id == property->Id)
            item = candidate;
    }
    if (!item || !item->Handler)
        return STATUS_NOT_FOUND;
    ULONG verb = call.Verb();
    if (!(item->Flags & verb)) {
        // The port answers basic support for items that leave it to the port.
        if (verb == KSPROPERTY_TYPE_BASICSUPPORT)
            return call.Reply<ULONG>(item->Flags & VerbMask);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    PCPROPERTY_REQUEST request{};
    request.MajorTarget = major;
    request.MinorTarget = minor;
    request.Node = node;
    request.PropertyItem = item;
    request.Verb = verb;
    request.InstanceSize = call.Input.size() > instanceOffset ? ULONG(call.Input.size() - instanceOffset) : 0;
    request.Instance = request.InstanceSize ? call.Input.data() + instanceOffset : nullptr;
    request.ValueSize = call.OutputLength;
    request.Value = call.OutputLength ? call.Output.data() : nullptr;
    request.Irp = call.Irp;
    NTSTATUS status = item->Handler(&request);
    call.ValueSize = request.ValueSize;
    return status;
}

}  // namespace portcls
