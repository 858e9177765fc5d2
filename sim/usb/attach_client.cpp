#include "sim/usb/attach_client.h"

#include <cstring>
#include <memory>

#include <usbioctl.h>

namespace sim::usb {

namespace {

constexpr ULONG ClientTag = POOL_TAG('T', 'U', 'r', 'b');

struct AsyncContext {
    std::function<void(NTSTATUS)> Done;
};

NTSTATUS AsyncCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    auto* c = static_cast<AsyncContext*>(context);
    NTSTATUS status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    if (c->Done)
        c->Done(status);
    delete c;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS SignalCompletion(PDEVICE_OBJECT, PIRP irp, PVOID context)
{
    if (irp->PendingReturned)
        KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

UrbClient::UrbClient(PDEVICE_OBJECT pdo) : pdo_(pdo)
{
    if (pdo_)
        ObReferenceObject(pdo_);
    USBD_CreateHandle(pdo, pdo, USBD_CLIENT_CONTRACT_VERSION_602, ClientTag, &handle_);
}

UrbClient::~UrbClient()
{
    if (handle_)
        USBD_CloseHandle(handle_);
    if (pdo_)
        ObDereferenceObject(pdo_);
}

NTSTATUS UrbClient::SendInternal(ULONG code, PVOID argument1, PVOID argument2)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(code, pdo_, nullptr, 0, nullptr, 0, TRUE, &done, &iosb);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->Parameters.Others.Argument1 = argument1;
    stack->Parameters.Others.Argument2 = argument2;
    NTSTATUS status = IoCallDriver(pdo_, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        status = iosb.Status;
    }
    return status;
}

NTSTATUS UrbClient::Send(PURB urb)
{
    return SendInternal(IOCTL_INTERNAL_USB_SUBMIT_URB, urb, nullptr);
}

NTSTATUS UrbClient::SendAsync(PURB urb, std::function<void(NTSTATUS)> done, PIRP* sent)
{
    PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
    if (sent)
        *sent = irp;
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    stack->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, AsyncCompletion, new AsyncContext{std::move(done)}, TRUE, TRUE, TRUE);
    return IoCallDriver(pdo_, irp);
}

NTSTATUS UrbClient::GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, void* buffer, ULONG length,
                                  ULONG* returned, USBD_STATUS* usbdStatus)
{
    PURB urb = nullptr;
    NTSTATUS status = USBD_UrbAllocate(handle_, &urb);
    if (!NT_SUCCESS(status))
        return status;
    UsbBuildGetDescriptorRequest(urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), type, index, languageId, buffer,
                                 nullptr, length, nullptr);
    status = Send(urb);
    if (returned)
        *returned = urb->UrbControlDescriptorRequest.TransferBufferLength;
    if (usbdStatus)
        *usbdStatus = urb->UrbHeader.Status;
    USBD_UrbFree(handle_, urb);
    return status;
}

NTSTATUS UrbClient::ClassOrVendor(USHORT function, ULONG transferFlags, UCHAR request, USHORT value, USHORT index,
                                  void* data, ULONG length, ULONG* returned, USBD_STATUS* usbdStatus)
{
    PURB urb = nullptr;
    NTSTATUS status = USBD_UrbAllocate(handle_, &urb);
    if (!NT_SUCCESS(status))
        return status;
    UsbBuildVendorRequest(urb, function, sizeof(struct _URB_CONTROL_VENDOR_OR_CLASS_REQUEST), transferFlags, 0,
                          request, value, index, data, nullptr, length, nullptr);
    status = Send(urb);
    if (returned)
        *returned = urb->UrbControlVendorClassRequest.TransferBufferLength;
    if (usbdStatus)
        *usbdStatus = urb->UrbHeader.Status;
    USBD_UrbFree(handle_, urb);
    return status;
}

void UrbClient::Keep(const USBD_INTERFACE_INFORMATION* info)
{
    std::vector<UCHAR> copy(reinterpret_cast<const UCHAR*>(info), reinterpret_cast<const UCHAR*>(info) + info->Length);
    for (auto& kept : interfaces_) {
        auto* k = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(kept.data());
        if (k->InterfaceNumber == info->InterfaceNumber) {
            kept = std::move(copy);
            return;
        }
    }
    interfaces_.push_back(std::move(copy));
}

NTSTATUS UrbClient::SelectConfiguration(const Bytes& configuration, USBD_STATUS* usbdStatus)
{
    configuration_ = configuration;
    interfaces_.clear();
    configurationHandle_ = nullptr;
    if (configuration_.size() < sizeof(USB_CONFIGURATION_DESCRIPTOR))
        return STATUS_INVALID_PARAMETER;
    // As a driver holds it after reading wTotalLength bytes: a device that
    // sent fewer leaves zeros behind them.
    size_t total = GetLe16(configuration_.data() + 2);
    if (configuration_.size() < total)
        configuration_.resize(total, 0);
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
    std::vector<USBD_INTERFACE_LIST_ENTRY> list;
    for (LONG number = 0; number < cd->bNumInterfaces; ++number) {
        PUSB_INTERFACE_DESCRIPTOR d = USBD_ParseConfigurationDescriptorEx(cd, cd, number, 0, -1, -1, -1);
        if (d)
            list.push_back({d, nullptr});
    }
    list.push_back({nullptr, nullptr});
    PURB urb = USBD_CreateConfigurationRequestEx(cd, list.data());
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    NTSTATUS status = Send(urb);
    if (usbdStatus)
        *usbdStatus = urb->UrbHeader.Status;
    if (NT_SUCCESS(status)) {
        configurationHandle_ = urb->UrbSelectConfiguration.ConfigurationHandle;
        for (const auto& entry : list)
            if (entry.Interface)
                Keep(entry.Interface);
    }
    ExFreePool(urb);
    return status;
}

NTSTATUS UrbClient::Unconfigure()
{
    URB urb{};
    UsbBuildSelectConfigurationRequest(&urb, sizeof(struct _URB_SELECT_CONFIGURATION), nullptr);
    NTSTATUS status = Send(&urb);
    if (NT_SUCCESS(status)) {
        interfaces_.clear();
        configurationHandle_ = nullptr;
    }
    return status;
}

NTSTATUS UrbClient::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting, USBD_STATUS* usbdStatus)
{
    if (configuration_.empty())
        return STATUS_INVALID_DEVICE_STATE;
    auto* cd = reinterpret_cast<PUSB_CONFIGURATION_DESCRIPTOR>(configuration_.data());
    USBD_INTERFACE_LIST_ENTRY entry{
        USBD_ParseConfigurationDescriptorEx(cd, cd, interfaceNumber, alternateSetting, -1, -1, -1), nullptr};
    if (!entry.InterfaceDescriptor)
        return STATUS_INVALID_PARAMETER;
    PURB urb = nullptr;
    NTSTATUS status = USBD_SelectInterfaceUrbAllocateAndBuild(handle_, configurationHandle_, &entry, &urb);
    if (!NT_SUCCESS(status))
        return status;
    status = Send(urb);
    if (usbdStatus)
        *usbdStatus = urb->UrbHeader.Status;
    if (NT_SUCCESS(status))
        Keep(entry.Interface);
    USBD_UrbFree(handle_, urb);
    return status;
}

USBD_PIPE_INFORMATION UrbClient::Pipe(UCHAR endpointAddress) const
{
    for (const auto& kept : interfaces_) {
        auto* info = reinterpret_cast<const USBD_INTERFACE_INFORMATION*>(kept.data());
        for (ULONG p = 0; p < info->NumberOfPipes; ++p)
            if (info->Pipes[p].EndpointAddress == endpointAddress)
                return info->Pipes[p];
    }
    return USBD_PIPE_INFORMATION{};
}

NTSTATUS UrbClient::PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe, USBD_STATUS* usbdStatus)
{
    URB urb{};
    urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe;
    NTSTATUS status = Send(&urb);
    if (usbdStatus)
        *usbdStatus = urb.UrbHeader.Status;
    return status;
}

ULONG UrbClient::CurrentFrame()
{
    URB urb{};
    urb.UrbGetCurrentFrameNumber.Hdr.Length = sizeof(struct _URB_GET_CURRENT_FRAME_NUMBER);
    urb.UrbGetCurrentFrameNumber.Hdr.Function = URB_FUNCTION_GET_CURRENT_FRAME_NUMBER;
    Send(&urb);
    return urb.UrbGetCurrentFrameNumber.FrameNumber;
}

PURB UrbClient::NewIsoUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG bufferLength, ULONG packets, ULONG packetSize,
                          ULONG transferFlags, ULONG startFrame)
{
    PURB urb = nullptr;
    if (!NT_SUCCESS(USBD_IsochUrbAllocate(handle_, packets, &urb)))
        return nullptr;
    auto& u = urb->UrbIsochronousTransfer;
    u.PipeHandle = pipe;
    u.TransferFlags = transferFlags;
    u.TransferBufferLength = bufferLength;
    u.TransferBuffer = buffer;
    u.StartFrame = startFrame;
    for (ULONG i = 0; i < packets; ++i)
        u.IsoPacket[i].Offset = i * packetSize;
    return urb;
}

void UrbClient::FreeUrb(PURB urb)
{
    USBD_UrbFree(handle_, urb);
}

NTSTATUS UrbClient::QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* bus)
{
    PIRP irp = IoAllocateIrp(pdo_->StackSize, FALSE);
    if (!irp)
        return STATUS_INSUFFICIENT_RESOURCES;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = IRP_MJ_PNP;
    stack->MinorFunction = IRP_MN_QUERY_INTERFACE;
    stack->Parameters.QueryInterface.InterfaceType = &USB_BUS_INTERFACE_USBDI_GUID;
    stack->Parameters.QueryInterface.Size = sizeof(USB_BUS_INTERFACE_USBDI_V1);
    stack->Parameters.QueryInterface.Version = USB_BUSIF_USBDI_VERSION_1;
    stack->Parameters.QueryInterface.Interface = reinterpret_cast<PINTERFACE>(bus);
    IoSetCompletionRoutine(irp, SignalCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(pdo_, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    status = irp->IoStatus.Status;
    IoFreeIrp(irp);
    return status;
}

NTSTATUS UrbClient::GetControllerName(void* buffer, ULONG length)
{
    return SendInternal(IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME, buffer,
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(length)));
}

}  // namespace sim::usb
