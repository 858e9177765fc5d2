// Class requests of CUSBAudioCL: the one path every Audio Control request
// to an entity takes, and the class request that reports how much of an IN
// data stage arrived.
#include "usbaudiocl.h"

#include "trace.h"

NTSTATUS CUSBAudioCL::ClassRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length,
                                   void* data, ULONG* returned)
{
    PAGED_CODE();
    if (returned)
        *returned = 0;
    UCHAR recipient = requestType & USB_REQUEST_TYPE_RECIPIENT_MASK;
    if ((requestType & USB_REQUEST_TYPE_TYPE_MASK) != USB_REQUEST_TYPE_CLASS ||
        (recipient != BMREQUEST_TO_INTERFACE && recipient != BMREQUEST_TO_ENDPOINT) || (length != 0 && !data)) {
        TraceError("class request %02X/%02X refused (length %u)", requestType, request, length);
        return STATUS_INVALID_PARAMETER;
    }
    bool in = (requestType & USB_REQUEST_TYPE_DIRECTION_MASK) != 0;
    // A caller that counts the reply accepts a short one.
    ULONG flags = in ? USBD_TRANSFER_DIRECTION_IN | (returned ? USBD_SHORT_TRANSFER_OK : 0) : 0;
    USHORT function = recipient == BMREQUEST_TO_ENDPOINT ? URB_FUNCTION_CLASS_ENDPOINT : URB_FUNCTION_CLASS_INTERFACE;

    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request,
                          value, index, data, nullptr, length, nullptr);
    NTSTATUS status = SubmitUrbSync(&urb);
    if (NT_SUCCESS(status) && returned) {
        ULONG arrived = urb.UrbControlVendorClassRequest.TransferBufferLength;
        *returned = in ? (arrived < length ? arrived : length) : length;
    }
    return status;
}

NTSTATUS CUSBAudioCL::SendEntityRequest(UCHAR requestType, UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity,
                                        USHORT length, void* data, ULONG* returned)
{
    PAGED_CODE();
    if (returned)
        *returned = 0;
    if (!AudioControlInterface)
        return STATUS_INVALID_DEVICE_STATE;
    USHORT value = (USHORT)(selector << 8 | channel);
    USHORT index = (USHORT)(entity << 8 | AudioControlInterface->bInterfaceNumber);
    ULONG arrived = 0;
    NTSTATUS status = ClassRequest(requestType, request, value, index, length, data, &arrived);
    if (!NT_SUCCESS(status)) {
        TraceError("entity %u: request %02X/%02X selector %u channel %u failed 0x%08X", entity, requestType, request,
                   selector, channel, (ULONG)status);
        return status;
    }
    if (requestType & USB_REQUEST_TYPE_DIRECTION_MASK) {
        if (returned) {
            *returned = arrived;
        } else if (arrived < length) {
            TraceError("entity %u: request %02X/%02X selector %u answered %u of %u bytes", entity, requestType,
                       request, selector, arrived, length);
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
    }
    return status;
}
