// The USBD client library: descriptor parsing, URB sizing and building, and
// the client-contract handle with the URBs allocated through it.
//
// Descriptor blocks come from the device and are outside input. The parse
// routines read only inside the block they are given: a configuration
// descriptor's block is its wTotalLength bytes (the caller must hold that
// many, as it does after reading the whole configuration), USBD_ParseDescriptors'
// block is TotalLength bytes. A walk ends at the first descriptor whose
// bLength is below 2 or that runs past the end of the block; nothing at or
// after it is returned.
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbdi.h>

// The client handle of the driver's own USB device.
typedef struct USBD_HANDLE__* USBD_HANDLE;

#define USBD_CLIENT_CONTRACT_VERSION_INVALID 0xFFFFFFFF
#define USBD_CLIENT_CONTRACT_VERSION_602     0x00000602

// ---------------------------------------------------------------------------
// Sizes of variable-length records

// An interface record with its pipes (at least the 24-byte header).
#define GET_USBD_INTERFACE_SIZE(numEndpoints) \
    (sizeof(USBD_INTERFACE_INFORMATION) - sizeof(USBD_PIPE_INFORMATION) + \
     (SIZE_T)(numEndpoints) * sizeof(USBD_PIPE_INFORMATION))

// A select-configuration URB for that many interfaces and pipes in all.
#define GET_SELECT_CONFIGURATION_REQUEST_SIZE(totalInterfaces, totalPipes) \
    (sizeof(struct _URB_SELECT_CONFIGURATION) - sizeof(USBD_INTERFACE_INFORMATION) + \
     (SIZE_T)(totalInterfaces) * GET_USBD_INTERFACE_SIZE(0) + \
     (SIZE_T)(totalPipes) * sizeof(USBD_PIPE_INFORMATION))

// A select-interface URB for an interface with that many pipes.
#define GET_SELECT_INTERFACE_REQUEST_SIZE(totalPipes) \
    (sizeof(struct _URB_SELECT_INTERFACE) - sizeof(USBD_PIPE_INFORMATION) + \
     (SIZE_T)(totalPipes) * sizeof(USBD_PIPE_INFORMATION))

// An isochronous URB with room for n packets. The record's own IsoPacket[1]
// is counted on top of the n: the platform's sizing, which clients rely on.
#define GET_ISO_URB_SIZE(n) \
    (sizeof(struct _URB_ISOCH_TRANSFER) + (SIZE_T)(n) * sizeof(USBD_ISO_PACKET_DESCRIPTOR))

static_assert(GET_USBD_INTERFACE_SIZE(0) == 24);
static_assert(GET_USBD_INTERFACE_SIZE(2) == 72);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(0) == 56);
static_assert(GET_SELECT_INTERFACE_REQUEST_SIZE(2) == 104);
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(1, 1) == 88);
static_assert(GET_SELECT_CONFIGURATION_REQUEST_SIZE(2, 3) == 160);
static_assert(GET_ISO_URB_SIZE(8) == 248);

// ---------------------------------------------------------------------------
// URB builders. Each sets only the fields it names; the caller zeroes the
// URB first.

#define UsbBuildGetDescriptorRequest(urb, length, descriptorType, descriptorIndex, languageId, transferBuffer, \
                                     transferBufferMDL, transferBufferLength, link)                            \
    do {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE;                                   \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbControlDescriptorRequest.TransferBufferLength = (transferBufferLength);                      \
        (urb)->UrbControlDescriptorRequest.TransferBufferMDL = (transferBufferMDL);                            \
        (urb)->UrbControlDescriptorRequest.TransferBuffer = (transferBuffer);                                  \
        (urb)->UrbControlDescriptorRequest.DescriptorType = (descriptorType);                                  \
        (urb)->UrbControlDescriptorRequest.Index = (descriptorIndex);                                          \
        (urb)->UrbControlDescriptorRequest.LanguageId = (languageId);                                          \
        (urb)->UrbControlDescriptorRequest.UrbLink = (link);                                                   \
    } while (0)

#define UsbBuildSelectConfigurationRequest(urb, length, configurationDescriptor)          \
    do {                                                                                  \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_CONFIGURATION;                    \
        (urb)->UrbHeader.Length = (USHORT)(length);                                       \
        (urb)->UrbSelectConfiguration.ConfigurationDescriptor = (configurationDescriptor); \
    } while (0)

// Interface.Length is what remains of the URB behind the header and the
// configuration handle.
#define UsbBuildSelectInterfaceRequest(urb, length, configurationHandle, interfaceNumber, alternateSetting)    \
    do {                                                                                                       \
        (urb)->UrbHeader.Function = URB_FUNCTION_SELECT_INTERFACE;                                             \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                            \
        (urb)->UrbSelectInterface.Interface.AlternateSetting = (alternateSetting);                             \
        (urb)->UrbSelectInterface.Interface.InterfaceNumber = (interfaceNumber);                               \
        (urb)->UrbSelectInterface.Interface.Length =                                                           \
            (USHORT)((length) - offsetof(struct _URB_SELECT_INTERFACE, Interface));                            \
        (urb)->UrbSelectInterface.ConfigurationHandle = (configurationHandle);                                 \
    } while (0)

// cmd is one of URB_FUNCTION_VENDOR_* or URB_FUNCTION_CLASS_*.
#define UsbBuildVendorRequest(urb, cmd, length, transferFlags, reservedBits, request, value, index, \
                              transferBuffer, transferBufferMDL, transferBufferLength, link)       \
    do {                                                                                            \
        (urb)->UrbHeader.Function = (cmd);                                                          \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                 \
        (urb)->UrbControlVendorClassRequest.TransferBufferLength = (transferBufferLength);          \
        (urb)->UrbControlVendorClassRequest.TransferBufferMDL = (transferBufferMDL);                \
        (urb)->UrbControlVendorClassRequest.TransferBuffer = (transferBuffer);                      \
        (urb)->UrbControlVendorClassRequest.RequestTypeReservedBits = (reservedBits);               \
        (urb)->UrbControlVendorClassRequest.Request = (request);                                    \
        (urb)->UrbControlVendorClassRequest.Value = (value);                                        \
        (urb)->UrbControlVendorClassRequest.Index = (index);                                        \
        (urb)->UrbControlVendorClassRequest.TransferFlags = (transferFlags);                        \
        (urb)->UrbControlVendorClassRequest.UrbLink = (link);                                       \
    } while (0)

#define UsbBuildInterruptOrBulkTransferRequest(urb, length, pipeHandle, transferBuffer, transferBufferMDL, \
                                               transferBufferLength, transferFlags, link)                  \
    do {                                                                                                   \
        (urb)->UrbHeader.Function = URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER;                               \
        (urb)->UrbHeader.Length = (USHORT)(length);                                                        \
        (urb)->UrbBulkOrInterruptTransfer.PipeHandle = (pipeHandle);                                       \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferLength = (transferBufferLength);                   \
        (urb)->UrbBulkOrInterruptTransfer.TransferBufferMDL = (transferBufferMDL);                         \
        (urb)->UrbBulkOrInterruptTransfer.TransferBuffer = (transferBuffer);                               \
        (urb)->UrbBulkOrInterruptTransfer.TransferFlags = (transferFlags);                                 \
        (urb)->UrbBulkOrInterruptTransfer.UrbLink = (link);                                                \
    } while (0)

// op is one of URB_FUNCTION_SET_FEATURE_* or URB_FUNCTION_CLEAR_FEATURE_*.
#define UsbBuildFeatureRequest(urb, op, featureSelector, index, link)  \
    do {                                                               \
        (urb)->UrbHeader.Function = (op);                              \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_FEATURE_REQUEST); \
        (urb)->UrbControlFeatureRequest.FeatureSelector = (featureSelector); \
        (urb)->UrbControlFeatureRequest.Index = (index);               \
        (urb)->UrbControlFeatureRequest.UrbLink = (link);              \
    } while (0)

// op is one of URB_FUNCTION_GET_STATUS_FROM_*; the answer is 2 bytes.
#define UsbBuildGetStatusRequest(urb, op, index, transferBuffer, transferBufferMDL, link) \
    do {                                                                                  \
        (urb)->UrbHeader.Function = (op);                                                 \
        (urb)->UrbHeader.Length = sizeof(struct _URB_CONTROL_GET_STATUS_REQUEST);         \
        (urb)->UrbControlGetStatusRequest.TransferBufferLength = sizeof(USHORT);          \
        (urb)->UrbControlGetStatusRequest.TransferBufferMDL = (transferBufferMDL);        \
        (urb)->UrbControlGetStatusRequest.TransferBuffer = (transferBuffer);              \
        (urb)->UrbControlGetStatusRequest.Index = (index);                                \
        (urb)->UrbControlGetStatusRequest.UrbLink = (link);                               \
    } while (0)

extern "C" {

// ---------------------------------------------------------------------------
// Descriptor parsing: nothing is allocated. PASSIVE_LEVEL only, as on the
// platform.

// The first interface descriptor at or after StartPosition, inside the
// configuration's wTotalLength bytes, that matches every argument that is
// not -1. NULL when there is none or StartPosition lies outside the block.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptorEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                              PVOID StartPosition, LONG InterfaceNumber,
                                                              LONG AlternateSetting, LONG InterfaceClass,
                                                              LONG InterfaceSubClass, LONG InterfaceProtocol);

// The older form: number and alternate setting, searched from the start.
PUSB_INTERFACE_DESCRIPTOR USBD_ParseConfigurationDescriptor(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                                            UCHAR InterfaceNumber, UCHAR AlternateSetting);

// The first descriptor of DescriptorType at or after StartPosition inside
// [DescriptorBuffer, DescriptorBuffer + TotalLength). The result lies wholly
// inside the block; fields beyond its bLength are the caller's to check.
PUSB_COMMON_DESCRIPTOR USBD_ParseDescriptors(PVOID DescriptorBuffer, ULONG TotalLength, PVOID StartPosition,
                                             LONG DescriptorType);

// Bytes from InterfaceDescriptor up to the next interface (or interface
// association) descriptor or BufferEnd: the interface with its endpoints and
// class-specific descriptors. 0 when the interface descriptor itself does
// not fit before BufferEnd.
ULONG USBD_GetInterfaceLength(PUSB_INTERFACE_DESCRIPTOR InterfaceDescriptor, PUCHAR BufferEnd);

// ---------------------------------------------------------------------------
// Configuration requests

// A select-configuration URB from the pool for the listed interfaces (the
// list ends with a NULL InterfaceDescriptor): each interface record sized
// for its bNumEndpoints pipes, with InterfaceNumber, AlternateSetting and
// Length set and every pipe's MaximumTransferSize at the default. Each
// entry's Interface points at its record inside the URB. The caller frees
// the URB with ExFreePool. NULL when the list is empty, the request would
// not fit a URB's 16-bit Length, or the pool has no memory. PASSIVE_LEVEL.
PURB USBD_CreateConfigurationRequestEx(PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                       PUSBD_INTERFACE_LIST_ENTRY InterfaceList);

// ---------------------------------------------------------------------------
// The client contract: a handle per device, and URBs allocated through it.
// URBs allocated here are freed with USBD_UrbFree on the same handle, all of
// them before USBD_CloseHandle.

// DeviceObject and TargetDeviceObject are recorded as given. PoolTag tags
// every allocation made on the handle's behalf. PASSIVE_LEVEL.
NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE* USBDHandle);
VOID USBD_CloseHandle(USBD_HANDLE USBDHandle);

// A zeroed URB of sizeof(URB) bytes. IRQL <= DISPATCH_LEVEL.
NTSTATUS USBD_UrbAllocate(USBD_HANDLE USBDHandle, PURB* Urb);

// A zeroed URB of GET_ISO_URB_SIZE(NumberOfIsochPacket) bytes with Length,
// Function and NumberOfPackets set. IRQL <= DISPATCH_LEVEL.
NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE USBDHandle, ULONG NumberOfIsochPacket, PURB* Urb);

// IRQL <= DISPATCH_LEVEL. A URB that this library did not allocate on this
// handle, or one already freed, is a bug check.
VOID USBD_UrbFree(USBD_HANDLE USBDHandle, PURB Urb);

// As USBD_CreateConfigurationRequestEx, but the URB comes from the handle and
// is freed with USBD_UrbFree. A NULL ConfigurationDescriptor builds the
// request that leaves the device unconfigured. IRQL <= DISPATCH_LEVEL.
NTSTATUS USBD_SelectConfigUrbAllocateAndBuild(USBD_HANDLE USBDHandle,
                                              PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor,
                                              PUSBD_INTERFACE_LIST_ENTRY InterfaceList, PURB* Urb);

// A select-interface URB for the one entry's interface descriptor; the
// entry's Interface points at the record inside the URB.
NTSTATUS USBD_SelectInterfaceUrbAllocateAndBuild(USBD_HANDLE USBDHandle, USBD_CONFIGURATION_HANDLE ConfigurationHandle,
                                                 PUSBD_INTERFACE_LIST_ENTRY InterfaceListEntry, PURB* Urb);

// Capabilities of the stack beneath the handle. This stack offers none of
// the optional ones: STATUS_NOT_SUPPORTED. PASSIVE_LEVEL.
NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID* CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength);

}  // extern "C"
