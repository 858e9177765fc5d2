// UrbClient: the peer of a USB PDO in tests and tools that need traffic
// without a function driver. It speaks to the PDO as a function driver
// would: URBs built with the USBD library on a client handle, sent with
// IoBuildDeviceIoControlRequest (waited for) or on an IoAllocateIrp IRP with
// a completion routine. It keeps the interface records the bus returned, so
// pipes can be looked up by endpoint address. It holds a reference on the
// PDO, so it may go on sending after the device's removal (and is failed).
//
// Threads: the synchronous calls wait, so PASSIVE_LEVEL on a machine
// thread; SendAsync at up to DISPATCH_LEVEL (its callback runs in the
// completing thread, at DISPATCH_LEVEL when the schedule completes it).
#pragma once

#include <functional>
#include <vector>

#include <usbdlib.h>
#include <usbbusif.h>

#include "sim/usb/descriptors.h"

namespace sim::usb {

class UrbClient {
public:
    explicit UrbClient(PDEVICE_OBJECT pdo);
    ~UrbClient();
    UrbClient(const UrbClient&) = delete;
    UrbClient& operator=(const UrbClient&) = delete;

    PDEVICE_OBJECT Pdo() const { return pdo_; }
    USBD_HANDLE Handle() const { return handle_; }

    // One URB, waited for; the IRP's status.
    NTSTATUS Send(PURB urb);
    // One URB on a new IRP; done(the IRP's status) runs when it completes
    // (the IRP is freed after it). Returns what IoCallDriver returned; *irp
    // gets the IRP, valid until done runs (for IoCancelIrp).
    NTSTATUS SendAsync(PURB urb, std::function<void(NTSTATUS)> done, PIRP* irp = nullptr);

    // GET_DESCRIPTOR_FROM_DEVICE; *returned: TransferBufferLength afterwards.
    NTSTATUS GetDescriptor(UCHAR type, UCHAR index, USHORT languageId, void* buffer, ULONG length,
                           ULONG* returned = nullptr, USBD_STATUS* usbdStatus = nullptr);
    // A class or vendor request (function URB_FUNCTION_CLASS_* / VENDOR_*).
    NTSTATUS ClassOrVendor(USHORT function, ULONG transferFlags, UCHAR request, USHORT value, USHORT index,
                           void* data, ULONG length, ULONG* returned = nullptr, USBD_STATUS* usbdStatus = nullptr);

    // Selects the configuration with alternate setting 0 of each interface;
    // the interface records the bus filled in are kept.
    NTSTATUS SelectConfiguration(const Bytes& configuration, USBD_STATUS* usbdStatus = nullptr);
    NTSTATUS Unconfigure();
    NTSTATUS SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting, USBD_STATUS* usbdStatus = nullptr);
    USBD_CONFIGURATION_HANDLE ConfigurationHandle() const { return configurationHandle_; }
    // The kept record of an endpoint's pipe (a copy), or a zeroed one.
    USBD_PIPE_INFORMATION Pipe(UCHAR endpointAddress) const;
    const std::vector<std::vector<UCHAR>>& Interfaces() const { return interfaces_; }

    // ABORT_PIPE, SYNC_RESET_PIPE_AND_CLEAR_STALL and the other pipe requests.
    NTSTATUS PipeRequest(USHORT function, USBD_PIPE_HANDLE pipe, USBD_STATUS* usbdStatus = nullptr);
    ULONG CurrentFrame();

    // An isochronous URB on the client handle: packet i at Offset
    // i x packetSize; free it with FreeUrb.
    PURB NewIsoUrb(USBD_PIPE_HANDLE pipe, void* buffer, ULONG bufferLength, ULONG packets, ULONG packetSize,
                   ULONG transferFlags, ULONG startFrame);
    void FreeUrb(PURB urb);

    NTSTATUS QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* bus);
    // IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME into buffer (Argument2 = length).
    NTSTATUS GetControllerName(void* buffer, ULONG length);

private:
    NTSTATUS SendInternal(ULONG code, PVOID argument1, PVOID argument2);
    void Keep(const USBD_INTERFACE_INFORMATION* info);

    PDEVICE_OBJECT pdo_;
    USBD_HANDLE handle_ = nullptr;
    Bytes configuration_;
    USBD_CONFIGURATION_HANDLE configurationHandle_ = nullptr;
    std::vector<std::vector<UCHAR>> interfaces_;
};

}  // namespace sim::usb
