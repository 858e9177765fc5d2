// The machine's USB bus: host controllers with their root hubs, and the
// built-in bus driver "\Driver\usbhub" that creates one PDO per attached
// device and answers what a function driver sends it there: URBs
// (IOCTL_INTERNAL_USB_SUBMIT_URB), the controller name, the port status, PnP
// requests with the USBDI bus interface, and power requests. The host
// controller ("\Driver\usbxhci", device "\Device\USBFDO-<n>") answers
// IOCTL_USB_USER_REQUEST and runs the isochronous schedule on the machine
// clock. Machine internals: for the simulation, tools and tests, never for
// system code.
//
// A device is hardware behind DeviceModel; the platform does not know how it
// is built (sim/usb/attach implements it over a simulated audio device).
//
// How a test puts a device on the bus and a driver on it:
//
//   usbbus::PlugInfo plug;                        // IDs, texts, the service
//   plug.Node.InstanceId = u"USB\\VID_3A7C&PID_0C91&MI_00\\SN1";
//   plug.Node.Service = u"qvfl7audio";
//   std::shared_ptr<usbbus::BusDevice> device;
//   usbbus::PlugDevice(usbbus::DefaultController(), model, plug, &device);
//   pnp::ConfigureDevice(device->Node());         // AddDevice + START
//   ...
//   device->Unplug();                             // surprise removal
//
// Behaviour worth knowing (decided where the platform leaves room):
// - Every request is validated before it reaches the device: Length against
//   the function's record (and against the allocation of a USBD library URB),
//   pipe handles (current ones only: a new selection retires the old
//   handles), packet counts, offsets and sizes, buffers. A refused URB
//   completes with STATUS_INVALID_PARAMETER and a USBD error status and is
//   counted as invalid; the bus never reads outside the URB it was given.
// - Completion: by default every request completes later, at
//   DISPATCH_LEVEL from a completion DPC on the processor of its endpoint
//   (one processor per endpoint of a device, spread over the machine's
//   processors), and IoCallDriver returns STATUS_PENDING: an endpoint's
//   transfers complete in order, different endpoints' at the same time.
//   BusOptions::SerialCompletions hands every completion back from the
//   schedule thread instead, one at a time; BusOptions can also make
//   non-isochronous requests, or every failing request, complete inside
//   IoCallDriver in the caller's thread.
// - An abort, a selection that retires pipes and a removal complete the
//   transfers they end first (from the schedule thread); the request that
//   caused it completes after them.
// - Control IN transfers may be answered short: the URB's
//   TransferBufferLength then says how much arrived. Without
//   USBD_SHORT_TRANSFER_OK a short reply fails with
//   USBD_STATUS_DATA_UNDERRUN (STATUS_UNSUCCESSFUL), as the platform's
//   controllers report a short data stage, unless
//   BusOptions::ShortControlInIsError is cleared. Descriptor requests always
//   accept short replies (the stack asks for them with the flag).
// - Isochronous transfers: StartFrame counts 1 ms frames (QueryBusTime's
//   numbers, Now() / 10000); a high-speed endpoint's packets run in 125 us
//   microframes, 2^(bInterval-1) apart. An OUT packet's size is the distance
//   to the next packet's Offset (the last one's: to TransferBufferLength);
//   its Length is not read. An IN packet's slot is sized the same way; the
//   bus writes the received Length and each packet's Status. A packet whose
//   (micro)frame had begun before the URB arrived is not sent
//   (USBD_STATUS_ISO_NOT_ACCESSED_LATE); the URB fails
//   (USBD_STATUS_ISOCH_REQUEST_FAILED) only when every packet failed.
//   An ASAP transfer starts where the pipe's schedule left off, also on a
//   pipe that has drained meanwhile (its packets for frames that passed are
//   late); only a pipe opened (selected) or reset since starts at the frame
//   after next. An abort is no reset: the schedule goes on from the first
//   unit its ended transfers had not reached.
// - A URB submitted again before it completed is a bug check
//   (DRIVER_VERIFIER_DETECTED_VIOLATION, 0x2001): the platform would link
//   the one record into the schedule twice.
//   On completion an isochronous URB's TransferBufferLength holds the bytes
//   transferred, as the platform writes it back: the sum of the received
//   Lengths (IN) or of the packets sent (OUT); a client that walks its
//   packets bounds the walk by the buffer it gave, not by this.
// - IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME (Argument1 a USB_HUB_NAME
//   buffer, Argument2 its size): ActualLength is the name's size in bytes
//   without a terminator, whatever the buffer's size; as many whole
//   characters as fit follow it; no terminator is written. A buffer of at
//   least 4 bytes succeeds (a 6-byte probe gets ActualLength and one
//   character); a smaller one fails with STATUS_BUFFER_TOO_SMALL, a NULL one
//   with STATUS_INVALID_PARAMETER. The name opens the controller's device
//   object (IoGetDeviceObjectPointer), which answers IOCTL_USB_USER_REQUEST.
//
// Threads: every function here is called on a machine thread. PlugDevice,
// Unplug and CreateController at PASSIVE_LEVEL; the rest at any IRQL up to
// DISPATCH_LEVEL.
//
// Locks: each controller has one host mutex for everything on its bus; the
// DeviceModel is called with it held.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wdm.h>
#include <usb.h>
#include <usbuser.h>

#include "pnp/pnpmgr.h"

namespace usbbus {

// ---------------------------------------------------------------------------
// The device as the bus sees it

enum class DeviceSpeed : UCHAR { Full, High };

struct SetupPacket {
    UCHAR bmRequestType = 0;
    UCHAR bRequest = 0;
    USHORT wValue = 0;
    USHORT wIndex = 0;
    USHORT wLength = 0;
};

enum class Handshake : UCHAR {
    Ack,         // carried out
    Stall,       // refused
    NoResponse,  // nothing answered: the device is gone or does not listen on that endpoint
    Nak,         // bulk and interrupt only: nothing to move now; the transfer stays queued
};

struct ControlResult {
    Handshake Status = Handshake::Stall;
    ULONG Bytes = 0;              // IN: bytes of the data stage written (at most wLength)
    ULONG64 DelayHns = 0;         // the status stage comes this much later
    bool NeverCompletes = false;  // it never comes: only a cancel or the removal ends the request
};

enum class PacketStatus : UCHAR {
    Ok,
    NoResponse,  // nobody answered (IN): the endpoint is not in a selected setting, or the device is gone
    Error,       // lost on the bus (CRC, bit stuffing)
    Overrun,     // IN: the device sent more than the packet's slot (babble)
};

struct PacketResult {
    PacketStatus Status = PacketStatus::Ok;
    ULONG Bytes = 0;  // IN: bytes written (at most maxBytes)
};

// Simulated hardware. The bus calls it with its controller's lock held, from
// any machine thread and at any IRQL up to DISPATCH_LEVEL: an implementation
// answers from its own state, never waits and never calls back into the bus.
// Bus frames count 125 us microframes on a high-speed device and 1 ms frames
// on a full-speed one (Now() / 1250 or Now() / 10000).
class DeviceModel {
public:
    virtual ~DeviceModel() = default;
    virtual DeviceSpeed Speed() const = 0;
    // The default control pipe. data holds wLength bytes: the OUT data stage,
    // or room for the IN data stage.
    virtual ControlResult Control(const SetupPacket& setup, UCHAR* data, ULONG64 nowHns) = 0;
    // The host stack's configuration and alternate-setting selections, as the
    // bus carries them out on the wire (SET_CONFIGURATION, SET_INTERFACE).
    virtual ControlResult SelectConfiguration(UCHAR configurationValue, ULONG64 nowHns) = 0;
    virtual ControlResult SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting, ULONG64 nowHns) = 0;
    // One isochronous packet, at the bus frame it is scheduled for.
    virtual PacketResult IsoIn(UCHAR endpointAddress, ULONG64 busFrame, UCHAR* buffer, ULONG maxBytes) = 0;
    virtual PacketStatus IsoOut(UCHAR endpointAddress, ULONG64 busFrame, const UCHAR* data, ULONG bytes) = 0;
    // One try of a bulk or interrupt transfer at submission. IN: at most
    // length bytes into data. A Nak leaves the transfer queued until it is
    // aborted, cancelled or the device goes.
    virtual PacketResult BulkOrInterrupt(UCHAR endpointAddress, UCHAR* data, ULONG length, ULONG64 nowHns)
    {
        return {PacketStatus::NoResponse, 0};
    }
    // The device left the bus: it answers nothing from now on. The bus makes
    // no call on the model after this one.
    virtual void Unplugged() = 0;
};

// ---------------------------------------------------------------------------
// Options, counters, faults

struct BusOptions {
    // Requests that are not isochronous complete inside IoCallDriver.
    bool CompleteControlInline = false;
    // Every request that fails before it reaches the schedule (refused,
    // bad start frame, device gone, an injected failure) completes inside
    // IoCallDriver, so a caller that holds a spin lock across its submission
    // meets its own completion routine under that lock.
    bool CompleteFailuresInline = false;
    // A control IN transfer without USBD_SHORT_TRANSFER_OK that is answered
    // short fails with USBD_STATUS_DATA_UNDERRUN. false accepts it, as a
    // stack that ignores the flag on control transfers would.
    bool ShortControlInIsError = true;
    // The first ASAP transfer of an idle pipe starts at frame current + 1 + this.
    ULONG AsapLatencyFrames = 1;
    // Completions are handed back at multiples of this many 1 ms frames
    // (several URBs per tick when more than one is due).
    ULONG CompletionBatchFrames = 1;
    // Every completion is handed back by the schedule thread itself, one
    // after the other in the order decided. false (the platform's way): each
    // goes to a completion DPC on the processor of its endpoint, so the
    // transfers of one endpoint complete in order while those of different
    // endpoints (render, capture, feedback) may complete at the same time.
    bool SerialCompletions = false;
    // Isochronous transfers of the endpoint with this address (0: none)
    // complete LateCompletionHns after their last packet instead of at its
    // end: a completion path that is slower for one endpoint, which decides
    // the order of two endpoints' completions of one instant (a delay within
    // the frame keeps the bus frame the completion reads).
    UCHAR LateEndpoint = 0;
    ULONG64 LateCompletionHns = 0;
    // A controller fetches OUT packet data this long before the start of the
    // frame that carries it (and at once for a packet submitted later than
    // that): what the client writes into a packet's bytes after its fetch
    // does not reach the device. 0: at the frame's start. The default is a
    // frame, as the platform's controllers fetch isochronous data ahead of
    // its frame (their scheduling threshold).
    ULONG64 OutReadAheadHns = 10000;
    // The schedule wakes in every 1 ms frame that has a packet due and serves
    // that frame's packets. false: it wakes only when a transfer may complete
    // or the device's state changes, serving every packet due by then with
    // its own bus frame (the device sees the same packets; fewer wake-ups).
    bool ServiceEveryFrame = true;
    ULONG MaxIsoPacketsFullSpeed = 255;
    ULONG MaxIsoPacketsHighSpeed = 1024;
    // An explicit StartFrame must lie in [current, current + this).
    ULONG StartFrameRange = USBD_ISO_START_FRAME_RANGE;
    // What transfers of a device that left the bus complete with
    // (USBD_STATUS_DEVICE_GONE in the URB); STATUS_DEVICE_NOT_CONNECTED is
    // the other choice.
    NTSTATUS RemovedStatus = STATUS_NO_SUCH_DEVICE;
};

struct ControllerOptions {
    std::u16string DeviceName;  // empty: "\Device\USBFDO-<n>"
    ULONG PciVendorId = 0x8086;
    ULONG PciDeviceId = 0xA12F;
    ULONG PciRevision = 0x31;
    ULONG NumberOfRootPorts = 16;
    USB_CONTROLLER_FLAVOR ControllerFlavor = USB_HcGeneric;
    ULONG HcFeatureFlags = USB_HC_FEATURE_FLAG_PORT_POWER_SWITCHING | USB_HC_FEATURE_FLAG_SEL_SUSPEND;
    BusOptions Bus;
};

// URB functions are counted by their code; codes from this up count as
// UnknownFunctions.
constexpr USHORT FunctionSlots = 0x40;

struct FunctionCounts {
    uint64_t Submitted = 0;  // every URB that arrived (refused ones too)
    uint64_t Completed = 0;  // every completion, whatever its status
    uint64_t Invalid = 0;    // refused by validation
};

struct Counters {
    FunctionCounts ByFunction[FunctionSlots];
    uint64_t UnknownFunctions = 0;
    uint64_t MissingUrbs = 0;         // SUBMIT_URB without a URB
    uint64_t InFlight = 0;            // pending now: queued or decided but not yet handed back
    uint64_t MaxInFlight = 0;
    uint64_t CompletedInline = 0;     // inside IoCallDriver
    uint64_t CompletedDeferred = 0;   // from the schedule thread or a cancel
    uint64_t Cancelled = 0;           // by IoCancelIrp, an abort, a selection or a removal
    uint64_t FailedRemoved = 0;       // because the device left the bus
    uint64_t BadStartFrames = 0;
    uint64_t IsoPacketsIn = 0;
    uint64_t IsoPacketsOut = 0;
    uint64_t IsoPacketErrors = 0;     // every packet with an error status, late ones included
    uint64_t LatePackets = 0;
    uint64_t InjectedFaults = 0;

    const FunctionCounts& Of(USHORT function) const;
    FunctionCounts Total() const;
};

constexpr USHORT AnyFunction = 0xFFFF;

enum class FaultKind : UCHAR {
    Stall,  // the request is not carried out: USBD_STATUS_STALL_PID, STATUS_UNSUCCESSFUL
    Fail,   // not carried out: the given statuses
    Delay,  // carried out; a non-isochronous request completes DelayHns later
    // An isochronous transfer is scheduled as usual and completes at its time,
    // every packet failed with USBD_STATUS_XACT_ERROR (an IN packet brings
    // nothing, an OUT packet does not reach the device), so the transfer fails
    // with USBD_STATUS_ISOCH_REQUEST_FAILED: a device that stopped answering
    // mid-stream. Other requests are carried out.
    PacketErrors,
};

struct Fault {
    USHORT Function = AnyFunction;  // the URB function it matches
    ULONG Nth = 1;                  // the first matching request it applies to (1: the next)
    ULONG Times = 1;                // matching requests from there on; 0: every one
    FaultKind Kind = FaultKind::Stall;
    USBD_STATUS UsbdStatus = USBD_STATUS_REQUEST_FAILED;
    NTSTATUS Status = STATUS_UNSUCCESSFUL;
    ULONG64 DelayHns = 0;
};

// ---------------------------------------------------------------------------
// Controllers and devices

class HostController;

struct PlugInfo {
    pnp::DeviceNodeInfo Node;  // instance ID, hardware and compatible IDs, texts, service
    ULONG Port = 0;            // root port from 1; 0: the lowest free one
    bool UniqueId = false;     // the instance ID's last part is the device's own serial
};

// One device on the bus: its PDO and everything in flight on it. Shared by
// the controller (until the device left and its PDO object went) and whoever
// plugged it; usable as a record, with its counters, after that and after
// the machine is gone.
class BusDevice {
public:
    struct Internal;
    explicit BusDevice(std::unique_ptr<Internal> internal);
    ~BusDevice();
    BusDevice(const BusDevice&) = delete;
    BusDevice& operator=(const BusDevice&) = delete;

    // NULL once the bus let the PDO go (the device left and its stack was
    // removed, or the machine is gone). Not referenced: a caller that keeps
    // it across an unplug references it (ObReferenceObject).
    PDEVICE_OBJECT Pdo() const;
    // The device node while the PnP manager keeps it; NULL once it is gone.
    // Not referenced: see pnp::NodeRef.
    pnp::DeviceNode* Node() const;
    HostController* Controller() const;   // NULL once the machine is gone
    ULONG Port() const;
    DeviceSpeed Speed() const;
    const pnp::DeviceNodeInfo& Info() const;
    bool Present() const;

    // Surprise removal: the device leaves the bus at once (transfers in
    // flight complete with BusOptions::RemovedStatus, new ones fail), the PnP
    // manager sends IRP_MN_SURPRISE_REMOVAL, and the node goes and the PDO is
    // deleted once the stack is removed (when the last file on it closes).
    // The bus then no longer uses the PDO: its memory goes with the last
    // reference (a client that holds one and still sends to it is failed,
    // with RemovedStatus), the bus's record of the device with it (this
    // object stays a record with its counters).
    // PASSIVE_LEVEL. STATUS_NO_SUCH_DEVICE when it is gone already.
    NTSTATUS Unplug();
    // The same at a machine time: the device leaves the bus exactly then
    // (from the schedule thread); the PnP part follows on the bus's worker.
    void UnplugAt(ULONG64 timeHns);

    Counters GetCounters() const;
    int AddFault(const Fault& fault);
    void RemoveFault(int id);
    void ClearFaults();
    // References the holders of the USBDI bus interface have not dropped.
    LONG BusInterfaceReferences() const;

    Internal& In() { return *I; }

private:
    std::unique_ptr<Internal> I;
};

class HostController {
public:
    struct Internal;
    explicit HostController(std::unique_ptr<Internal> internal);
    ~HostController();
    HostController(const HostController&) = delete;
    HostController& operator=(const HostController&) = delete;

    // "\Device\USBFDO-<n>" unless the options named it.
    const std::u16string& Name() const;
    PDEVICE_OBJECT DeviceObject() const;
    ULONG Index() const;

    BusOptions Options() const;
    void SetOptions(const BusOptions& options);
    // What IOCTL_USB_USER_REQUEST / USBUSER_GET_CONTROLLER_INFO_0 answers.
    void SetControllerInfo(const USB_CONTROLLER_INFO_0& info);
    USB_CONTROLLER_INFO_0 ControllerInfo() const;

    // The current 1 ms frame number of the bus.
    ULONG CurrentFrame() const;
    // The lowest root port no device uses (0 when all are taken).
    ULONG FreePort() const;
    // Every device's counters added up, those of devices gone included.
    Counters GetCounters() const;
    // Times the schedule thread woke from a wait (a deadline or a kick).
    uint64_t ScheduleWakeups() const;
    // The devices on the bus, and those that left whose PDO object is still
    // referenced or whose transfers are still in flight.
    std::vector<std::shared_ptr<BusDevice>> Devices() const;

    Internal& In() { return *I; }

private:
    std::unique_ptr<Internal> I;
};

// The machine's default controller, made with default options on first use.
HostController* DefaultController();
// Another controller (its own bus, schedule thread and device name).
// NULL when the device object cannot be made (the name is taken).
HostController* CreateController(const ControllerOptions& options);

// Puts a device on a controller's bus: the bus driver creates its PDO and
// the PnP manager a node over it (Initialized; ConfigureDevice or LoadDriver
// starts it). STATUS_OBJECT_NAME_COLLISION for an instance ID in use,
// STATUS_DEVICE_BUSY for a port in use. The model must outlive the device's
// time on the bus (until Unplug, or the machine's end).
NTSTATUS PlugDevice(HostController* controller, DeviceModel& model, const PlugInfo& info,
                    std::shared_ptr<BusDevice>* device);

}  // namespace usbbus
