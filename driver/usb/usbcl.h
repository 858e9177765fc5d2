// CUSBCL: the driver's generic USB function layer. It binds to the device's
// physical device object, keeps the client handle, the bus interface, the
// device, configuration and language descriptors and the selected
// interfaces' pipe information, owns the IRP pool and the transfer records,
// and sends synchronous URBs and asynchronous transfers. It knows nothing of
// audio: CUSBAudioCL derives from it, and the adapter owns that object for
// the device's whole life.
//
// Everything a device sends is outside input: Start accepts a configuration
// only when its wTotalLength is at least a configuration header and the copy
// it read says the same length as the block holding it, and every later
// reader of LanguageIds is bounded by the block it was read into.
//
// Locks, in the driver-wide order (after EngineMutex):
//   InterfaceMutex (KMUTEX) guards InterfaceCount and InterfaceInfo. It is
//     never held while a URB is outstanding.
//   IrpPoolLock (in-stack queued spin lock) guards IrpFreeList. A leaf: it is
//     taken under the streaming engine's spin locks (submission from a
//     completion callback or under the render lock), never the other way.
//   TransferGuard.Lock is a leaf as well and never held with IrpPoolLock.
//   IsoUrbCacheLock (in-stack queued spin lock) guards IsoUrbCache; a leaf
//     like IrpPoolLock, never held with it.
// Transfers in flight are counted by TransferGuard from their submission to
// the last instruction of their completion. Stop (and the destructor) close
// it and wait, so the object outlives every completion routine, also the
// part that runs after the caller's callback.
//
// IRQL:
//   PASSIVE_LEVEL: constructor, destructor, Start, Stop, ConfigurationRequest,
//     CreateInterfaceList, SelectAlternate, StoreInterfaceInformation,
//     FindPipe, SubmitUrbSync, ControlRequest, AbortPipe, ResetPipe, the
//     bus-interface queries, the string and controller operations.
//   <= DISPATCH_LEVEL: SubmitTransfer, SubmitIsochIn, SubmitUrb, AllocateIrp,
//     AllocateTransfer, RecycleTransfer, the completion routine, and the pure
//     helpers (GetPacketInterval, GetFramesCovered, IsEndpointIntervalValid,
//     DumpEndpoint).
#pragma once

#include <wdm.h>
#include <usb.h>
#include <usbbusif.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbuser.h>

#include "kutil.h"
#include "usbstring.h"

class CUSBCL;

// The streaming engine's completion callback, called once for every transfer
// that was submitted successfully, at IRQL <= DISPATCH_LEVEL in an arbitrary
// thread. Data transfers: status is CUSBCL::OnTransferComplete's verdict,
// value the bytes moved (IN: received and packed at the buffer's start; OUT:
// the caller's data bytes; 0 after a failure), startFrame the isochronous
// URB's StartFrame (0 after a failure and for other pipes), framesCovered the
// 1 ms frames the packets span (0 for other pipes). Feedback transfers:
// value is the averaged 16.16 feedback, framesCovered 0. When it runs the URB
// is already freed; it may submit the next transfer at once.
using UsbTransferCallback = void (*)(NTSTATUS status, ULONG value, ULONG startFrame, void* context,
                                     ULONG framesCovered);

// One transfer in flight, from TransferLookaside. Entries come back from the
// lookaside list with stale contents: AllocateTransfer clears every field.
struct UsbTransfer {
    PURB Urb;
    PUSBD_PIPE_INFORMATION Pipe;     // read for the frames covered
    UsbTransferCallback Callback;    // never NULL for data transfers
    void* Context;                   // the caller's, passed back unchanged
    CUSBCL* Owner;
    PVOID ExtraBuffer;               // a pool block of the transfer's own, freed after the callback
    ULONG ExtraBufferSize;
    // Bytes of the caller's data that the transfer carries. An OUT
    // completion reports these, not the URB's TransferBufferLength: a device
    // whose packets carry a length prefix has a longer URB buffer than the
    // audio it plays.
    ULONG DataLength;
    // An isochronous transfer's buffer as given to the stack, when padding to
    // whole frames made it longer than DataLength (0: DataLength). Received
    // packets are packed within it: the stack writes the bytes received into
    // the URB's TransferBufferLength.
    ULONG BufferLength;
    // A transfer whose URB carries a copy of the caller's data in
    // ExtraBuffer: the data it was copied from, and its place on the
    // owner's list of such transfers in flight (CUSBAudioCL).
    const UCHAR* CopySource;
    LIST_ENTRY CopyLink;
    // Packets the isochronous URB has room for (TakeIsochUrb).
    ULONG UrbPackets;
};

class CUSBCL {
public:
    CUSBCL();
    // Inline, so the class has no key function: its vtable and type record
    // are emitted wherever a class derives from it, also in code built with
    // RTTI.
    virtual ~CUSBCL() { Teardown(); }

    CUSBCL(const CUSBCL&) = delete;
    CUSBCL& operator=(const CUSBCL&) = delete;

    // The verdict on a finished data transfer: the status its callback gets.
    // The URB is still valid here.
    virtual NTSTATUS OnTransferComplete(NTSTATUS status, URB* urb, UsbTransfer* record) = 0;

    // ---- Device and configuration (usbcl.cpp) ----

    // Binds to the device and reads its descriptors: device (18 bytes),
    // configuration header (9), the whole configuration (wTotalLength),
    // string descriptor 0 (4, then bLength). irpCount 0 fills the IRP pool
    // with 10.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Start(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice, ULONG irpCount);
    // Refuses new transfers and waits until every transfer in flight has
    // completed to its end. Callers abort their pipes first. Called again by
    // the destructor; harmless when nothing is in flight.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Stop();

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ConfigurationRequest(USBD_INTERFACE_LIST_ENTRY* list, LONG count);
    // Alternate setting 0 of every interface, ended by an empty entry; the
    // caller frees it. NULL when there is no configuration or no memory.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    USBD_INTERFACE_LIST_ENTRY* CreateInterfaceList(LONG* count);
    // Sent every time, also for the setting in force. Pipe pointers found
    // earlier for that interface are invalid afterwards.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectAlternate(UCHAR interfaceNumber, UCHAR alternateSetting);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS StoreInterfaceInformation(LONG index, USBD_INTERFACE_INFORMATION* info);
    // The last stored pipe with that endpoint address, or NULL. The pointer
    // stays valid until that interface's information is replaced.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    USBD_PIPE_INFORMATION* FindPipe(UCHAR endpointAddress);

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SubmitUrbSync(URB* urb);
    // One class or vendor control transfer; standard and reserved types,
    // recipients above "other" and a length without data are refused with
    // nothing sent.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ControlRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length,
                            void* data);

    BOOLEAN IsEndpointIntervalValid(const USB_ENDPOINT_DESCRIPTOR* endpoint) const;
    void DumpEndpoint(const USB_ENDPOINT_DESCRIPTOR* endpoint) const;

    // IRP pool: grows without a cap when empty; every completed transfer
    // returns its IRP to the tail of IrpFreeList.
    void CreateIrpPool(ULONG count);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    IRP* AllocateIrp();
    void FreeIrpPool();

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetBusInterface();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS QueryDeviceSpeed();

    // ---- Transfers and pipe control (usbcl_transfer.cpp) ----

    // One transfer; STATUS_SUCCESS means the callback will run exactly once,
    // any failure that it will not and that nothing is left allocated.
    // length is the size of the caller's buffer and never grows: for an
    // isochronous pipe it must hold P x MaximumPacketSize bytes, P the packet
    // count (rounded up to whole 1 ms frames at high speed), or the transfer
    // is refused with STATUS_INVALID_BUFFER_SIZE.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SubmitTransfer(USBD_PIPE_INFORMATION* pipe, void* buffer, ULONG length, ULONG transferFlags,
                            UsbTransferCallback callback, void* context, ULONG startFrame);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SubmitIsochIn(USBD_PIPE_INFORMATION* pipe, void* buffer, ULONG length, UsbTransferCallback callback,
                           void* context);
    // Sends a prepared URB on a pool IRP. Success: the completion routine
    // owns urb and record from now on. Failure: both stay the caller's.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SubmitUrb(URB* urb, UsbTransfer* record);
    // The same with a completion routine of the caller's (the feedback
    // transfer); that routine ends with RecycleTransfer.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SubmitUrb(URB* urb, UsbTransfer* record, PIO_COMPLETION_ROUTINE completionRoutine);
    static NTSTATUS TransferCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context);

    // A cleared record from TransferLookaside with Owner set, or NULL.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    UsbTransfer* AllocateTransfer();
    // Frees the record's ExtraBuffer and returns the record to
    // TransferLookaside (a record that never reached SubmitUrb's success).
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void FreeTransfer(UsbTransfer* record);
    // The end of every completion: record and IRP go back to their pools and
    // the transfer stops counting as in flight. The object may be gone as
    // soon as this returns.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void RecycleTransfer(UsbTransfer* record, PIRP irp);
    // RecycleTransfer without the release of TransferGuard, which the
    // caller makes last.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void ReturnTransfer(UsbTransfer* record, PIRP irp);

    // Isochronous URBs are kept from one transfer of a pipe to the next, so
    // a running stream allocates none after its first turn. TakeIsochUrb
    // hands out a kept URB of the pipe with room for packets, or a new one
    // (NULL when none can be made), zeroed over packets and with
    // *capacity set; GiveBackIsochUrb keeps it for the pipe or frees it.
    // The pipe's URBs are freed when its interface is selected again and at
    // Stop.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    PURB TakeIsochUrb(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG* capacity);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void GiveBackIsochUrb(USBD_PIPE_HANDLE pipe, PURB urb, ULONG capacity);
    // pipe NULL: every kept URB.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void FreeIsochUrbs(USBD_PIPE_HANDLE pipe);

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS AbortPipe(USBD_PIPE_INFORMATION* pipe);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ResetPipe(USBD_PIPE_INFORMATION* pipe);
    // How many milliseconds ahead of its frame the stack and the controller
    // may take an isochronous pipe's data (the send path delay); 0 when the
    // stack does not say.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetSendPathDelay(USBD_PIPE_INFORMATION* pipe, ULONG* milliseconds);
    // Frames (full speed) or microframes (high speed) between two packets of
    // an isochronous pipe; 0 for other pipes and intervals that describe no
    // period.
    ULONG GetPacketInterval(const USBD_PIPE_INFORMATION* pipe) const;
    // Whole 1 ms frames that many packets span.
    ULONG GetFramesCovered(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const;

    // ---- Strings and host controller (usbcl_strings.cpp) ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    BOOLEAN IsLanguageSupported(USHORT languageId) const;
    // languageId 0 is the device's first language. Index 0 or an unlisted
    // language: STATUS_INVALID_DEVICE_REQUEST with nothing sent.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetStringDescriptor(UCHAR index, CUSBStringDescriptor& out, USHORT languageId);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetSerialNumberString(CUSBStringDescriptor& out, USHORT languageId);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetControllerInfo(USB_CONTROLLER_INFO_0* info);
    // A pool block holding a USB_HUB_NAME whose ActualLength never exceeds
    // the name bytes the block holds; the caller frees it.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetControllerName(void** block);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS QueryControllerInfo(PUNICODE_STRING controllerName, USB_CONTROLLER_INFO_0* info);

    // ---- State ----

    USBD_HANDLE UsbdHandle;
    UCHAR HighSpeed;                               // 125 us microframes instead of 1 ms frames
    USB_DEVICE_DESCRIPTOR DeviceDescriptor;
    PUSB_CONFIGURATION_DESCRIPTOR ConfigurationDescriptor;   // wTotalLength bytes, or NULL
    PDEVICE_OBJECT TargetDevice;                   // the PDO: every URB and IRP goes there
    USBD_CONFIGURATION_HANDLE ConfigurationHandle;
    LONG InterfaceCount;
    PUSBD_INTERFACE_INFORMATION* InterfaceInfo;    // InterfaceCount copies, or NULL
    KMUTEX InterfaceMutex;
    PUSB_STRING_DESCRIPTOR LanguageIds;            // string descriptor 0, or NULL
    ULONG LanguageIdsSize;                         // bytes of the LanguageIds block
    USB_BUS_INTERFACE_USBDI_V1 BusInterface;
    NPAGED_LOOKASIDE_LIST TransferLookaside;
    KSPIN_LOCK IrpPoolLock;
    LIST_ENTRY IrpFreeList;                        // linked through Tail.Overlay.ListEntry
    CRunDownGuard TransferGuard;                   // transfers in flight
    struct KeptIsoUrb {
        USBD_PIPE_HANDLE Pipe;                     // NULL: a free slot
        PURB Urb;
        ULONG Packets;
    };
    // Render and feedback or capture transfers in flight, with room to spare.
    static constexpr ULONG IsoUrbCacheSize = 48;
    KeptIsoUrb IsoUrbCache[IsoUrbCacheSize];
    KSPIN_LOCK IsoUrbCacheLock;

    // Configuration descriptor `index` into ConfigurationDescriptor (the one
    // held before is freed once the new one has arrived whole).
    NTSTATUS ReadConfiguration(UCHAR index = 0);

private:
    // The destructor's work: waits for transfers, frees what the object owns.
    void Teardown();
    static NTSTATUS SyncIrpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context);
    NTSTATUS QueryBusInterface(USB_BUS_INTERFACE_USBDI_V1* busInterface);
    // One GET_DESCRIPTOR from the device; *returned gets the bytes that arrived.
    NTSTATUS ReadDescriptor(UCHAR type, UCHAR index, USHORT languageId, void* buffer, ULONG length,
                            ULONG* returned);
    NTSTATUS ReadDescriptors();
    NTSTATUS ReadLanguageIds();
    // LANGIDs in LanguageIds, bounded by the block they were read into.
    ULONG LanguageIdCount() const;
    USHORT LanguageId(ULONG n) const;
    void FreeInterfaceInfo();
    NTSTATUS PipeRequest(USBD_PIPE_INFORMATION* pipe, USHORT function);
    NTSTATUS ControllerNameRequest(void* buffer, ULONG length);
    static void TraceFailedUrb(CUSBCL* owner, NTSTATUS status, const URB* urb);
};
