// CUSBCL: start, descriptors, configuration and alternate settings,
// synchronous URBs and control requests, the IRP pool, endpoint helpers.
#include "usbcl.h"

#include "trace.h"

namespace {

// Pool tag of the client handle (bytes "afti" in memory).
constexpr ULONG UsbdHandlePoolTag = 0x69746661;
constexpr ULONG DefaultIrpCount = 10;

constexpr ULONG DeviceDescriptorBytes = sizeof(USB_DEVICE_DESCRIPTOR);
constexpr ULONG ConfigurationHeaderBytes = sizeof(USB_CONFIGURATION_DESCRIPTOR);
// String descriptor 0 is read first for its bLength: the header and one LANGID.
constexpr ULONG LanguageProbeBytes = 4;
constexpr ULONG StringHeaderBytes = 2;

// Isochronous bInterval limits: at high speed at most 2^3 microframes (1 ms).
constexpr UCHAR MaxHighSpeedIsoInterval = 4;
constexpr UCHAR MaxFullSpeedIsoInterval = 15;

// URB function of a class or vendor request by type and recipient.
constexpr USHORT ControlFunctionTable[2][4] = {
    {URB_FUNCTION_CLASS_DEVICE, URB_FUNCTION_CLASS_INTERFACE, URB_FUNCTION_CLASS_ENDPOINT, URB_FUNCTION_CLASS_OTHER},
    {URB_FUNCTION_VENDOR_DEVICE, URB_FUNCTION_VENDOR_INTERFACE, URB_FUNCTION_VENDOR_ENDPOINT,
     URB_FUNCTION_VENDOR_OTHER},
};
constexpr UCHAR MaxRecipient = BMREQUEST_TO_OTHER;

constexpr const char* TransferTypeNames[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
constexpr const char* SyncTypeNames[] = {"NoSync", "Asynchronous", "Adaptive", "Synchronous"};
constexpr const char* UsageTypeNames[] = {"Data", "Feedback", "ImplicitFeedbackData", "Reserved"};
constexpr UCHAR SyncTypeShift = 2;
constexpr UCHAR UsageTypeShift = 4;

void AcquireInterfaceMutex(PKMUTEX mutex)
{
    KeWaitForSingleObject(mutex, Executive, KernelMode, FALSE, nullptr);
}

void ReleaseInterfaceMutex(PKMUTEX mutex)
{
    KeReleaseMutex(mutex, FALSE);
}

}  // namespace

CUSBCL::CUSBCL()
    : UsbdHandle(nullptr),
      HighSpeed(0),
      ConfigurationDescriptor(nullptr),
      TargetDevice(nullptr),
      ConfigurationHandle(nullptr),
      InterfaceCount(0),
      InterfaceInfo(nullptr),
      LanguageIds(nullptr),
      LanguageIdsSize(0)
{
    RtlZeroMemory(&DeviceDescriptor, sizeof(DeviceDescriptor));
    RtlZeroMemory(&BusInterface, sizeof(BusInterface));
    ExInitializeNPagedLookasideList(&TransferLookaside, nullptr, nullptr, 0, sizeof(UsbTransfer), UsbAudioPoolTag,
                                    0);
    KeInitializeSpinLock(&IrpPoolLock);
    InitializeListHead(&IrpFreeList);
    RtlZeroMemory(IsoUrbCache, sizeof(IsoUrbCache));
    KeInitializeSpinLock(&IsoUrbCacheLock);
    KeInitializeMutex(&InterfaceMutex, 0);
    TransferGuard.Init(TRUE);
}

void CUSBCL::Teardown()
{
    // A completion may still be past its callback; its record, IRP and the
    // lists they return to belong to this object.
    Stop();
    if (UsbdHandle) {
        FreeIsochUrbs(nullptr);
        USBD_CloseHandle(UsbdHandle);
        UsbdHandle = nullptr;
    }
    FreeIrpPool();
    FreeInterfaceInfo();
    if (ConfigurationDescriptor) {
        ExFreePoolWithTag(ConfigurationDescriptor, 0);
        ConfigurationDescriptor = nullptr;
    }
    if (LanguageIds) {
        ExFreePoolWithTag(LanguageIds, 0);
        LanguageIds = nullptr;
        LanguageIdsSize = 0;
    }
    ExDeleteNPagedLookasideList(&TransferLookaside);
    if (BusInterface.InterfaceDereference)
        BusInterface.InterfaceDereference(BusInterface.BusContext);
    RtlZeroMemory(&BusInterface, sizeof(BusInterface));
}

NTSTATUS CUSBCL::Start(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice, ULONG irpCount)
{
    PAGED_CODE();
    TargetDevice = physicalDevice;
    TransferGuard.Reopen();
    CreateIrpPool(irpCount ? irpCount : DefaultIrpCount);

    NTSTATUS status = USBD_CreateHandle(TargetDevice, functionalDevice, USBD_CLIENT_CONTRACT_VERSION_602,
                                        UsbdHandlePoolTag, &UsbdHandle);
    if (!NT_SUCCESS(status)) {
        TraceError("client handle failed 0x%08X", (ULONG)status);
        UsbdHandle = nullptr;
        return status;
    }

    status = GetBusInterface();
    if (NT_SUCCESS(status))
        status = QueryDeviceSpeed();
    if (NT_SUCCESS(status))
        status = ReadDescriptors();

    if (!NT_SUCCESS(status)) {
        USBD_CloseHandle(UsbdHandle);
        UsbdHandle = nullptr;
    }
    return status;
}

NTSTATUS CUSBCL::Stop()
{
    PAGED_CODE();
    NTSTATUS status = TransferGuard.CloseAndWait();
    FreeIsochUrbs(nullptr);
    return status;
}

NTSTATUS CUSBCL::ReadDescriptors()
{
    ULONG returned = 0;
    NTSTATUS status = ReadDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, &DeviceDescriptor, DeviceDescriptorBytes,
                                     &returned);
    if (!NT_SUCCESS(status))
        return status;
    if (returned != DeviceDescriptorBytes) {
        TraceError("device descriptor of %u bytes, %u expected", returned, DeviceDescriptorBytes);
        return STATUS_NOT_SUPPORTED;
    }
    TraceEvents(TraceFlagNotice, "device %04X:%04X, bcdUSB %04X", DeviceDescriptor.idVendor,
                DeviceDescriptor.idProduct, DeviceDescriptor.bcdUSB);

    status = ReadConfiguration();
    if (!NT_SUCCESS(status))
        return status;
    return ReadLanguageIds();
}

NTSTATUS CUSBCL::ReadConfiguration(UCHAR index)
{
    USB_CONFIGURATION_DESCRIPTOR header;
    RtlZeroMemory(&header, sizeof(header));
    ULONG returned = 0;
    NTSTATUS status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, &header,
                                     ConfigurationHeaderBytes, &returned);
    if (!NT_SUCCESS(status))
        return status;
    if (returned != ConfigurationHeaderBytes) {
        TraceError("configuration header of %u bytes, %u expected", returned, ConfigurationHeaderBytes);
        return STATUS_NOT_SUPPORTED;
    }
    // Every parser bounds its walk by wTotalLength: it must cover the header.
    ULONG total = header.wTotalLength;
    if (total < ConfigurationHeaderBytes) {
        TraceError("configuration wTotalLength %u is shorter than its header", total);
        return STATUS_NOT_SUPPORTED;
    }

    auto* copy = static_cast<PUSB_CONFIGURATION_DESCRIPTOR>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, total, UsbAudioPoolTag));
    if (!copy) {
        TraceError("configuration block of %u bytes failed", total);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ReadDescriptor(USB_CONFIGURATION_DESCRIPTOR_TYPE, index, 0, copy, total, &returned);
    if (NT_SUCCESS(status) && returned != total) {
        TraceError("configuration of %u bytes, wTotalLength %u", returned, total);
        status = STATUS_NOT_SUPPORTED;
    }
    // The parsers trust the copy's own wTotalLength: a device that changed it
    // between the two reads would send them past the block.
    if (NT_SUCCESS(status) && copy->wTotalLength != total) {
        TraceError("configuration wTotalLength changed from %u to %u", total, copy->wTotalLength);
        status = STATUS_NOT_SUPPORTED;
    }
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(copy, 0);
        return status;
    }
    if (ConfigurationDescriptor)
        ExFreePoolWithTag(ConfigurationDescriptor, 0);
    ConfigurationDescriptor = copy;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBCL::ReadLanguageIds()
{
    UCHAR probe[LanguageProbeBytes] = {};
    ULONG returned = 0;
    // Strings are optional: a device without them sets every string index
    // to 0 and may stall the LANGID request. It starts without languages;
    // every string read then answers STATUS_INVALID_DEVICE_REQUEST, as for
    // an absent string. Running out of memory here is ours, not the device's.
    NTSTATUS status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, probe, sizeof(probe), &returned);
    if (status == STATUS_INSUFFICIENT_RESOURCES)
        return status;
    if (!NT_SUCCESS(status)) {
        TraceEvents(TraceFlagNotice, "string descriptor 0 failed 0x%08X: the device has no strings, names stay empty",
                    (ULONG)status);
        return STATUS_SUCCESS;
    }
    if (returned != sizeof(probe)) {
        TraceError("string descriptor 0 of %u bytes, %u expected", returned, (ULONG)sizeof(probe));
        return STATUS_NOT_SUPPORTED;
    }
    ULONG length = probe[0];
    if (length < StringHeaderBytes) {
        TraceError("string descriptor 0 with bLength %u", length);
        return STATUS_NOT_SUPPORTED;
    }

    auto* languages = static_cast<PUSB_STRING_DESCRIPTOR>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, length, UsbAudioPoolTag));
    if (!languages) {
        TraceError("language block of %u bytes failed", length);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = ReadDescriptor(USB_STRING_DESCRIPTOR_TYPE, 0, 0, languages, length, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(languages, 0);
        return status;
    }
    LanguageIds = languages;
    LanguageIdsSize = length;
    ULONG count = LanguageIdCount();
    for (ULONG n = 0; n < count; ++n)
        TraceEvents(TraceFlagDetail, "LANGID %u: %04X", n, LanguageId(n));
    return STATUS_SUCCESS;
}

ULONG CUSBCL::LanguageIdCount() const
{
    if (!LanguageIds)
        return 0;
    // The second read may have brought a bLength other than the first one's.
    ULONG length = LanguageIds->bLength;
    if (length > LanguageIdsSize)
        length = LanguageIdsSize;
    if (length < StringHeaderBytes + sizeof(USHORT))
        return 0;
    return (length - StringHeaderBytes) / sizeof(USHORT);
}

USHORT CUSBCL::LanguageId(ULONG n) const
{
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(LanguageIds) + StringHeaderBytes + n * sizeof(USHORT);
    return static_cast<USHORT>(bytes[0] | bytes[1] << 8);
}

NTSTATUS CUSBCL::ReadDescriptor(UCHAR type, UCHAR index, USHORT languageId, void* buffer, ULONG length,
                                ULONG* returned)
{
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, languageId,
                                 buffer, nullptr, length, nullptr);
    NTSTATUS status = SubmitUrbSync(&urb);
    *returned = NT_SUCCESS(status) ? urb.UrbControlDescriptorRequest.TransferBufferLength : 0;
    if (*returned > length) {
        TraceError("descriptor %u/%u: %u bytes reported for a %u-byte buffer", type, index, *returned, length);
        return STATUS_NOT_SUPPORTED;
    }
    return status;
}

// ---------------------------------------------------------------------------
// Bus interface

NTSTATUS CUSBCL::SyncIrpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS CUSBCL::QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* busInterface)
{
    PIRP irp = IoAllocateIrp(TargetDevice->StackSize, FALSE);
    if (!irp) {
        TraceError("bus interface query: no IRP");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(busInterface);
    stack->Parameters.QueryInterface.InterfaceSpecificData = nullptr;
    IoSetCompletionRoutine(irp, SyncIrpCompletion, &event, TRUE, TRUE, TRUE);

    NTSTATUS status = IofCallDriver(TargetDevice, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (!NT_SUCCESS(status))
        TraceError("bus interface query failed 0x%08X", (ULONG)status);
    return status;
}

NTSTATUS CUSBCL::GetBusInterface()
{
    PAGED_CODE();
    // A second start replaces the interface: drop the reference held on the old one.
    if (BusInterface.InterfaceDereference)
        BusInterface.InterfaceDereference(BusInterface.BusContext);
    RtlZeroMemory(&BusInterface, sizeof(BusInterface));

    NTSTATUS status = QueryBusInterface(&BusInterface);
    if (!NT_SUCCESS(status)) {
        RtlZeroMemory(&BusInterface, sizeof(BusInterface));
        return status;
    }
    TraceEvents(TraceFlagDetail, "bus interface: size %u, version %u, context %p, QueryBusTime %p", BusInterface.Size,
                BusInterface.Version, BusInterface.BusContext, reinterpret_cast<void*>(BusInterface.QueryBusTime));
    return status;
}

NTSTATUS CUSBCL::QueryDeviceSpeed()
{
    PAGED_CODE();
    USB_BUS_INTERFACE_USBDI_V1 local;
    RtlZeroMemory(&local, sizeof(local));
    NTSTATUS status = QueryBusInterface(&local);
    if (!NT_SUCCESS(status))
        return status;
    HighSpeed = (local.IsDeviceHighSpeed && local.IsDeviceHighSpeed(local.BusContext)) ? 1 : 0;
    // Only the speed was wanted: drop the reference this query took.
    if (local.InterfaceDereference)
        local.InterfaceDereference(local.BusContext);
    TraceEvents(TraceFlagNotice, "device is %s speed", HighSpeed ? "high" : "full");
    return status;
}

// ---------------------------------------------------------------------------
// Configuration and alternate settings

void CUSBCL::FreeInterfaceInfo()
{
    AcquireInterfaceMutex(&InterfaceMutex);
    if (InterfaceInfo) {
        for (LONG j = 0; j < InterfaceCount; ++j) {
            if (InterfaceInfo[j])
                ExFreePoolWithTag(InterfaceInfo[j], 0);
        }
        ExFreePoolWithTag(InterfaceInfo, 0);
        InterfaceInfo = nullptr;
    }
    ReleaseInterfaceMutex(&InterfaceMutex);
}

NTSTATUS CUSBCL::ConfigurationRequest(USBD_INTERFACE_LIST_ENTRY* list, LONG count)
{
    PAGED_CODE();
    if (!list || count < 0)
        return STATUS_INVALID_PARAMETER;
    PURB urb = USBD_CreateConfigurationRequestEx(ConfigurationDescriptor, list);
    if (!urb) {
        TraceError("select-configuration request for %d interfaces failed", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = SubmitUrbSync(urb);
    if (!NT_SUCCESS(status))
        goto Exit;
    ConfigurationHandle = urb->UrbSelectConfiguration.ConfigurationHandle;

    // A second configuration replaces the first one's interface copies.
    FreeInterfaceInfo();
    AcquireInterfaceMutex(&InterfaceMutex);
    InterfaceCount = count;
    InterfaceInfo = static_cast<PUSBD_INTERFACE_INFORMATION*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)(count ? count : 1) * sizeof(PUSBD_INTERFACE_INFORMATION),
                        UsbAudioPoolTag));
    ReleaseInterfaceMutex(&InterfaceMutex);
    if (!InterfaceInfo) {
        TraceError("interface table of %d entries failed", count);
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

    // The list ends early at its empty entry; later slots stay NULL.
    for (LONG j = 0; j < count && list[j].InterfaceDescriptor; ++j) {
        status = StoreInterfaceInformation(j, list[j].Interface);
        if (!NT_SUCCESS(status))
            break;
    }
    if (!NT_SUCCESS(status))
        FreeInterfaceInfo();

Exit:
    ExFreePoolWithTag(urb, 0);
    return status;
}

NTSTATUS CUSBCL::StoreInterfaceInformation(LONG index, USBD_INTERFACE_INFORMATION* info)
{
    PAGED_CODE();
    if (!info || info->Length < GET_USBD_INTERFACE_SIZE(0))
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status = STATUS_SUCCESS;
    AcquireInterfaceMutex(&InterfaceMutex);
    if (!InterfaceInfo) {
        status = STATUS_UNSUCCESSFUL;
    } else if (index < 0 || index >= InterfaceCount) {
        status = STATUS_INVALID_PARAMETER;
    } else {
        // The old record goes only once the new one is stored: a slot left
        // empty would make the interface unselectable until the next start.
        auto* copy = static_cast<PUSBD_INTERFACE_INFORMATION>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, info->Length, UsbAudioPoolTag));
        if (!copy) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else {
            RtlCopyMemory(copy, info, info->Length);
            if (PUSBD_INTERFACE_INFORMATION old = InterfaceInfo[index]) {
                // The old pipes are retired: their kept URBs go with them.
                for (ULONG i = 0; i < old->NumberOfPipes; ++i)
                    if (old->Pipes[i].PipeHandle)
                        FreeIsochUrbs(old->Pipes[i].PipeHandle);
                ExFreePoolWithTag(old, 0);
            }
            InterfaceInfo[index] = copy;
        }
    }
    ReleaseInterfaceMutex(&InterfaceMutex);
    if (!NT_SUCCESS(status))
        TraceError("interface slot %d: storing interface %u failed 0x%08X", index, info->InterfaceNumber,
                   (ULONG)status);
    return status;
}

USBD_INTERFACE_LIST_ENTRY* CUSBCL::CreateInterfaceList(LONG* count)
{
    PAGED_CODE();
    *count = 0;
    if (!ConfigurationDescriptor) {
        TraceError("interface list without a configuration");
        return nullptr;
    }
    ULONG interfaces = ConfigurationDescriptor->bNumInterfaces;
    auto* list = static_cast<USBD_INTERFACE_LIST_ENTRY*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, (interfaces + 1) * sizeof(USBD_INTERFACE_LIST_ENTRY), UsbAudioPoolTag));
    if (!list) {
        TraceError("interface list of %u entries failed", interfaces + 1);
        return nullptr;
    }
    LONG placed = 0;
    for (ULONG i = 0; i < interfaces; ++i) {
        PUSB_INTERFACE_DESCRIPTOR d =
            USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, (LONG)i, 0, -1, -1, -1);
        if (d) {
            list[placed].InterfaceDescriptor = d;
            list[placed].Interface = nullptr;
            ++placed;
        }
    }
    // The pool block is zero-filled: the entry after the last one ends the list.
    *count = placed;
    return list;
}

NTSTATUS CUSBCL::SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting)
{
    PAGED_CODE();
    if (!ConfigurationDescriptor)
        return STATUS_UNSUCCESSFUL;

    LONG slot = -1;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    AcquireInterfaceMutex(&InterfaceMutex);
    if (!InterfaceInfo) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        for (LONG n = 0; n < InterfaceCount; ++n) {
            if (!InterfaceInfo[n]) {
                status = STATUS_UNSUCCESSFUL;
                break;
            }
            if (InterfaceInfo[n]->InterfaceNumber == interfaceNumber) {
                slot = n;
                status = STATUS_SUCCESS;
                break;
            }
        }
    }
    ReleaseInterfaceMutex(&InterfaceMutex);
    if (!NT_SUCCESS(status)) {
        TraceError("interface %u is not selected (0x%08X)", interfaceNumber, (ULONG)status);
        return status;
    }

    PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(
        ConfigurationDescriptor, ConfigurationDescriptor, interfaceNumber, alternateSetting, -1, -1, -1);
    if (!d) {
        TraceError("interface %u has no alternate setting %u", interfaceNumber, alternateSetting);
        return STATUS_INVALID_PARAMETER;
    }

    ULONG size = (ULONG)GET_SELECT_INTERFACE_REQUEST_SIZE(d->bNumEndpoints);
    auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, UsbAudioPoolTag));
    if (!urb) {
        TraceError("select-interface request of %u bytes failed", size);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    UsbBuildSelectInterfaceRequest(urb, size, ConfigurationHandle, interfaceNumber, alternateSetting);

    status = SubmitUrbSync(urb);
    if (NT_SUCCESS(status))
        status = StoreInterfaceInformation(slot, &urb->UrbSelectInterface.Interface);
    ExFreePoolWithTag(urb, 0);
    return status;
}

USBD_PIPE_INFORMATION* CUSBCL::FindPipe(UCHAR endpointAddress)
{
    PAGED_CODE();
    USBD_PIPE_INFORMATION* found = nullptr;
    AcquireInterfaceMutex(&InterfaceMutex);
    // No table after a failed configuration request, whatever InterfaceCount says.
    for (LONG j = 0; InterfaceInfo && j < InterfaceCount; ++j) {
        PUSBD_INTERFACE_INFORMATION info = InterfaceInfo[j];
        if (!info)
            continue;
        // Never past the copy, whatever NumberOfPipes claims.
        ULONG room = (info->Length - (ULONG)GET_USBD_INTERFACE_SIZE(0)) / sizeof(USBD_PIPE_INFORMATION);
        ULONG pipes = info->NumberOfPipes < room ? info->NumberOfPipes : room;
        for (ULONG p = 0; p < pipes; ++p) {
            if (info->Pipes[p].EndpointAddress == endpointAddress)
                found = &info->Pipes[p];
        }
    }
    ReleaseInterfaceMutex(&InterfaceMutex);
    return found;
}

// ---------------------------------------------------------------------------
// Synchronous requests

// A device has 5 s to complete any control request, data stage and status
// included; one that has not answered by then will not. Without a bound a
// device that never completed a request held its caller, and every lock the
// caller held, until the device went away.
constexpr LONGLONG SyncUrbTimeoutHns = 5LL * 10000000;

// The IRP is the caller's own and outlives its completion (the completion
// routine keeps it), so a request that times out can be cancelled without
// racing its completion, and is waited for before the URB goes.
NTSTATUS CUSBCL::SubmitUrbSync(URB* urb)
{
    PAGED_CODE();
    PIRP irp = IoAllocateIrp(TargetDevice->StackSize, FALSE);
    if (!irp) {
        TraceError("URB function 0x%04X: request could not be built", urb->UrbHeader.Function);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, SyncIrpCompletion, &event, TRUE, TRUE, TRUE);

    bool timedOut = false;
    if (IofCallDriver(TargetDevice, irp) == STATUS_PENDING) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -SyncUrbTimeoutHns;
        if (KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &timeout) == STATUS_TIMEOUT) {
            timedOut = true;
            IoCancelIrp(irp);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        }
    }
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (timedOut && status == STATUS_CANCELLED) {
        TraceError("URB function 0x%04X not completed in %u ms: cancelled, USBD status 0x%08X",
                   urb->UrbHeader.Function, (ULONG)(SyncUrbTimeoutHns / 10000), (ULONG)urb->UrbHeader.Status);
        return STATUS_IO_TIMEOUT;
    }
    if (!NT_SUCCESS(status))
        TraceError("URB function 0x%04X failed 0x%08X, USBD status 0x%08X", urb->UrbHeader.Function, (ULONG)status,
                   (ULONG)urb->UrbHeader.Status);
    return status;
}

NTSTATUS CUSBCL::ControlRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length,
                                void* data)
{
    PAGED_CODE();
    UCHAR type = requestType & USB_REQUEST_TYPE_TYPE_MASK;
    UCHAR recipient = requestType & USB_REQUEST_TYPE_RECIPIENT_MASK;
    if (type == USB_REQUEST_TYPE_STANDARD || type == USB_REQUEST_TYPE_RESERVED || recipient > MaxRecipient ||
        (length != 0 && data == nullptr)) {
        TraceError("control request %02X/%02X refused (length %u, data %p)", requestType, request, length, data);
        return STATUS_INVALID_PARAMETER;
    }
    USHORT function = ControlFunctionTable[type == USB_REQUEST_TYPE_CLASS ? 0 : 1][recipient];
    ULONG flags = (requestType & USB_REQUEST_TYPE_DIRECTION_MASK) ? USBD_TRANSFER_DIRECTION_IN : 0;

    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    UsbBuildVendorRequest(&urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), flags, 0, request,
                          value, index, data, nullptr, length, nullptr);
    return SubmitUrbSync(&urb);
}

// ---------------------------------------------------------------------------
// IRP pool

void CUSBCL::CreateIrpPool(ULONG count)
{
    for (ULONG n = 0; n < count; ++n) {
        PIRP irp = IoAllocateIrp(TargetDevice->StackSize, FALSE);
        if (!irp) {
            TraceError("IRP pool: IRP %u of %u not allocated", n + 1, count);
            continue;
        }
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&IrpPoolLock, &hold);
        InsertTailList(&IrpFreeList, &irp->Tail.Overlay.ListEntry);
        KeReleaseInStackQueuedSpinLock(&hold);
    }
}

IRP* CUSBCL::AllocateIrp()
{
    PIRP irp = nullptr;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&IrpPoolLock, &hold);
    if (!IsListEmpty(&IrpFreeList))
        irp = CONTAINING_RECORD(RemoveHeadList(&IrpFreeList), IRP, Tail.Overlay.ListEntry);
    KeReleaseInStackQueuedSpinLock(&hold);

    if (irp) {
        IoReuseIrp(irp, STATUS_SUCCESS);
        return irp;
    }
    // The pool grows to the most transfers ever in flight at once.
    if (!TargetDevice)
        return nullptr;
    return IoAllocateIrp(TargetDevice->StackSize, FALSE);
}

void CUSBCL::FreeIrpPool()
{
    while (!IsListEmpty(&IrpFreeList))
        IoFreeIrp(CONTAINING_RECORD(RemoveHeadList(&IrpFreeList), IRP, Tail.Overlay.ListEntry));
}

// ---------------------------------------------------------------------------
// Endpoint helpers for the streaming-interface parser

BOOLEAN CUSBCL::IsEndpointIntervalValid(const USB_ENDPOINT_DESCRIPTOR* endpoint) const
{
    if ((endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return TRUE;
    UCHAR limit = HighSpeed ? MaxHighSpeedIsoInterval : MaxFullSpeedIsoInterval;
    return endpoint->bInterval <= limit ? TRUE : FALSE;
}

void CUSBCL::DumpEndpoint(const USB_ENDPOINT_DESCRIPTOR* endpoint) const
{
    UCHAR attributes = endpoint->bmAttributes;
    TraceEvents(TraceFlagDetail, "endpoint %02X: %s, %s, %s, bInterval %u, wMaxPacketSize %u",
                endpoint->bEndpointAddress, TransferTypeNames[attributes & USB_ENDPOINT_TYPE_MASK],
                SyncTypeNames[(attributes >> SyncTypeShift) & 3], UsageTypeNames[(attributes >> UsageTypeShift) & 3],
                endpoint->bInterval, endpoint->wMaxPacketSize);
}
