// Select-configuration and select-interface requests of the USBD library:
// sizing from the interface descriptors, and the records the bus driver
// fills in.
#include <cstring>

#include <wdm.h>
#include <usbdlib.h>

#include "ke/irql.h"
#include "usb/usbd_internal.h"

static_assert(USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE == PAGE_SIZE);

namespace {

constexpr SIZE_T MaxUrbBytes = 0xFFFF;

// Bytes of a select-configuration URB for the list, or 0 when the list is
// empty or the request cannot be described by a 16-bit Length.
SIZE_T SelectConfigurationBytes(const USBD_INTERFACE_LIST_ENTRY* list)
{
    if (!list || !list->InterfaceDescriptor)
        return 0;
    SIZE_T bytes = offsetof(struct _URB_SELECT_CONFIGURATION, Interface);
    for (; list->InterfaceDescriptor; ++list) {
        bytes += GET_USBD_INTERFACE_SIZE(list->InterfaceDescriptor->bNumEndpoints);
        if (bytes > MaxUrbBytes)
            return 0;
    }
    return bytes;
}

// The request's part of one interface: what the client asks for. The bus
// driver fills in class codes, handles and pipes.
void InitInterface(USBD_INTERFACE_INFORMATION* info, const USB_INTERFACE_DESCRIPTOR* d)
{
    info->Length = static_cast<USHORT>(GET_USBD_INTERFACE_SIZE(d->bNumEndpoints));
    info->InterfaceNumber = d->bInterfaceNumber;
    info->AlternateSetting = d->bAlternateSetting;
    info->NumberOfPipes = d->bNumEndpoints;
    for (ULONG p = 0; p < d->bNumEndpoints; ++p) {
        info->Pipes[p].MaximumTransferSize = USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE;
        info->Pipes[p].PipeFlags = 0;
    }
}

// Fills a zeroed URB of bytes (from SelectConfigurationBytes) and points each
// list entry at its interface record.
void BuildSelectConfiguration(PURB urb, SIZE_T bytes, PUSB_CONFIGURATION_DESCRIPTOR configuration,
                              PUSBD_INTERFACE_LIST_ENTRY list)
{
    UsbBuildSelectConfigurationRequest(urb, bytes, configuration);
    auto* info = &urb->UrbSelectConfiguration.Interface;
    for (; list->InterfaceDescriptor; ++list) {
        InitInterface(info, list->InterfaceDescriptor);
        list->Interface = info;
        info = reinterpret_cast<USBD_INTERFACE_INFORMATION*>(reinterpret_cast<UCHAR*>(info) + info->Length);
    }
}

}  // namespace

extern "C" {

PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_CreateConfigurationRequestEx");
    SIZE_T bytes = SelectConfigurationBytes(InterfaceList);
    if (!ConfigurationDescriptor || bytes == 0)
        return nullptr;
    auto* urb = static_cast<PURB>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, usbd::ConfigurationRequestTag));
    if (!urb)
        return nullptr;
    BuildSelectConfiguration(urb, bytes, ConfigurationDescriptor, InterfaceList);
    return urb;
}

NTSTATUS USBD_SelectConfigUrbAllocateAndBuild(USBD_HANDLE USBDHandle,
                                              PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                              PUSBD_INTERFACE_LIST_ENTRY InterfaceList, PURB* Urb)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_SelectConfigUrbAllocateAndBuild");
    if (!Urb)
        return STATUS_INVALID_PARAMETER;
    *Urb = nullptr;
    if (!usbd::FindHandle(USBDHandle, nullptr))
        return STATUS_INVALID_PARAMETER;
    // No configuration: the request that returns the device to the unconfigured state.
    SIZE_T bytes =
        ConfigurationDescriptor ? SelectConfigurationBytes(InterfaceList) : sizeof(struct _URB_SELECT_CONFIGURATION);
    if (bytes == 0)
        return STATUS_INVALID_PARAMETER;
    PURB urb = usbd::AllocateUrb(USBDHandle, bytes);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    if (ConfigurationDescriptor)
        BuildSelectConfiguration(urb, bytes, ConfigurationDescriptor, InterfaceList);
    else
        UsbBuildSelectConfigurationRequest(urb, bytes, nullptr);
    *Urb = urb;
    return STATUS_SUCCESS;
}

NTSTATUS USBD_SelectInterfaceUrbAllocateAndBuild(USBD_HANDLE USBDHandle, USBD_CONFIGURATION_HANDLE ConfigurationHandle,
                                                 PUSBD_INTERFACE_LIST_ENTRY InterfaceListEntry, PURB* Urb)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "USBD_SelectInterfaceUrbAllocateAndBuild");
    if (!Urb)
        return STATUS_INVALID_PARAMETER;
    *Urb = nullptr;
    if (!usbd::FindHandle(USBDHandle, nullptr) || !ConfigurationHandle || !InterfaceListEntry ||
        !InterfaceListEntry->InterfaceDescriptor)
        return STATUS_INVALID_PARAMETER;
    const USB_INTERFACE_DESCRIPTOR* d = InterfaceListEntry->InterfaceDescriptor;
    SIZE_T bytes = GET_SELECT_INTERFACE_REQUEST_SIZE(d->bNumEndpoints);
    PURB urb = usbd::AllocateUrb(USBDHandle, bytes);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    UsbBuildSelectInterfaceRequest(urb, bytes, ConfigurationHandle, d->bInterfaceNumber, d->bAlternateSetting);
    InitInterface(&urb->UrbSelectInterface.Interface, d);
    InterfaceListEntry->Interface = &urb->UrbSelectInterface.Interface;
    *Urb = urb;
    return STATUS_SUCCESS;
}

}  // extern "C"
