// CUSBCL: string descriptors and the host controller's information record.
// Both are read once at the adapter's start, at PASSIVE_LEVEL.
#include "usbcl.h"

#include "trace.h"

namespace {

// A string descriptor is read first for its bLength.
constexpr ULONG StringProbeBytes = 4;
// bLength up to this holds no character.
constexpr UCHAR EmptyStringMaxLength = 3;
constexpr ULONG HubNameHeaderBytes = sizeof(ULONG);
// The probe for the controller name: ActualLength and one character.
constexpr ULONG ControllerNameProbeBytes = sizeof(USB_HUB_NAME);
// A counted string holds at most this many bytes, an even number.
constexpr ULONG MaxCountedStringBytes = 0xFFFE;

}  // namespace

BOOLEAN CUSBCL::IsLanguageSupported(USHORT languageId) const
{
    ULONG count = LanguageIdCount();
    if (count == 0)
        return FALSE;
    if (languageId == 0)
        return TRUE;
    for (ULONG n = 0; n < count; ++n) {
        if (LanguageId(n) == languageId)
            return TRUE;
    }
    return FALSE;
}

NTSTATUS CUSBCL::GetStringDescriptor(UCHAR index, CUSBStringDescriptor& out, USHORT languageId)
{
    PAGED_CODE();
    // Index 0 in a descriptor means that there is no string.
    if (index == 0)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (!IsLanguageSupported(languageId)) {
        TraceError("string %u: language %04X is not offered", index, languageId);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (languageId == 0)
        languageId = LanguageId(0);

    UCHAR probe[StringProbeBytes] = {};
    ULONG returned = 0;
    NTSTATUS status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, probe, sizeof(probe), &returned);
    if (!NT_SUCCESS(status)) {
        TraceError("string %u/%04X: first read failed 0x%08X", index, languageId, (ULONG)status);
        return status;
    }
    UCHAR length = probe[0];
    if (length <= EmptyStringMaxLength)
        return out.Allocate(0);

    // The holder takes bLength rounded down to whole characters.
    status = out.Allocate(length / sizeof(WCHAR) - 1);
    if (!NT_SUCCESS(status))
        return status;
    status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, index, languageId, out.Buffer, out.Size, &returned);
    if (!NT_SUCCESS(status)) {
        TraceError("string %u/%04X: read of %u bytes failed 0x%08X", index, languageId, out.Size, (ULONG)status);
        out.Allocate(0);
        return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetSerialNumberString(CUSBStringDescriptor& out, USHORT languageId)
{
    PAGED_CODE();
    return GetStringDescriptor(DeviceDescriptor.iSerialNumber, out, languageId);
}

// ---------------------------------------------------------------------------
// Host controller

NTSTATUS CUSBCL::ControllerNameRequest(void* buffer, ULONG length)
{
    if (!buffer)
        return STATUS_INVALID_PARAMETER;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, TargetDevice, nullptr, 0, nullptr,
                                             0, TRUE, &event, &ioStatus);
    if (!irp) {
        TraceError("controller name: request could not be built");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->Parameters.Others.Argument1 = buffer;
    next->Parameters.Others.Argument2 = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(length));

    NTSTATUS status = IofCallDriver(TargetDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    if (!NT_SUCCESS(status))
        TraceError("controller name with %u bytes failed 0x%08X", length, (ULONG)status);
    return status;
}

NTSTATUS CUSBCL::GetControllerName(void** block)
{
    PAGED_CODE();
    *block = nullptr;
    auto* probe = static_cast<PUSB_HUB_NAME>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, ControllerNameProbeBytes, UsbAudioPoolTag));
    if (!probe) {
        TraceError("controller name probe: no memory");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = ControllerNameRequest(probe, ControllerNameProbeBytes);
    ULONG nameBytes = probe->ActualLength;
    ExFreePoolWithTag(probe, 0);
    if (!NT_SUCCESS(status))
        return status;
    if (nameBytes > MaxCountedStringBytes) {
        TraceError("controller name of %u bytes is too long", nameBytes);
        return STATUS_INVALID_BUFFER_SIZE;
    }

    ULONG size = nameBytes + HubNameHeaderBytes;
    auto* name = static_cast<PUSB_HUB_NAME>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, UsbAudioPoolTag));
    if (!name) {
        TraceError("controller name block of %u bytes: no memory", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ControllerNameRequest(name, size);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(name, 0);
        return status;
    }
    // A name that grew since the probe is cut to what the block holds.
    if (name->ActualLength > nameBytes)
        name->ActualLength = nameBytes;
    *block = name;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::GetControllerInfo(USB_CONTROLLER_INFO_0* info)
{
    PAGED_CODE();
    void* block = nullptr;
    NTSTATUS status = GetControllerName(&block);
    if (!NT_SUCCESS(status))
        return status;
    if (!block)
        return STATUS_UNSUCCESSFUL;

    auto* name = static_cast<PUSB_HUB_NAME>(block);
    UNICODE_STRING controllerName;
    controllerName.Length = controllerName.MaximumLength = (USHORT)(name->ActualLength & ~1u);
    controllerName.Buffer = reinterpret_cast<PWSTR>(static_cast<PUCHAR>(block) + HubNameHeaderBytes);
    status = QueryControllerInfo(&controllerName, info);
    ExFreePoolWithTag(block, 0);
    return status;
}

NTSTATUS CUSBCL::QueryControllerInfo(PUNICODE_STRING controllerName, USB_CONTROLLER_INFO_0* info)
{
    PAGED_CODE();
    PFILE_OBJECT fileObject = nullptr;
    PDEVICE_OBJECT controller = nullptr;
    NTSTATUS status = IoGetDeviceObjectPointer(controllerName, FILE_ALL_ACCESS, &fileObject, &controller);
    if (!NT_SUCCESS(status)) {
        TraceError("controller could not be opened 0x%08X", (ULONG)status);
        return status;
    }

    PIRP irp = nullptr;
    KEVENT event;
    IO_STATUS_BLOCK ioStatus = {};
    auto* request = static_cast<PUSBUSER_CONTROLLER_INFO_0>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(USBUSER_CONTROLLER_INFO_0), UsbAudioPoolTag));
    if (!request) {
        TraceError("controller request: no memory");
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    request->Header.UsbUserRequest = USBUSER_GET_CONTROLLER_INFO_0;
    request->Header.RequestBufferLength = sizeof(USBUSER_CONTROLLER_INFO_0);

    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, controller, request, sizeof(*request), request,
                                        sizeof(*request), FALSE, &event, &ioStatus);
    if (!irp) {
        TraceError("controller request could not be built");
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }
    status = IofCallDriver(controller, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        status = ioStatus.Status;
    }
    if (!NT_SUCCESS(status)) {
        TraceError("controller request failed 0x%08X", (ULONG)status);
        goto Exit;
    }
    TraceEvents(TraceFlagDetail, "controller: PCI %04X:%04X rev %02X, %u root ports, flavour %u, features %X",
                request->Info0.PciVendorId, request->Info0.PciDeviceId, request->Info0.PciRevision,
                request->Info0.NumberOfRootPorts, (ULONG)request->Info0.ControllerFlavor,
                request->Info0.HcFeatureFlags);
    *info = request->Info0;

Exit:
    if (request)
        ExFreePoolWithTag(request, 0);
    ObDereferenceObject(fileObject);
    return status;
}
