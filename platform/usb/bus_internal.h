// Records shared by the bus driver's and the host controller's files.
//
// Lock: HostController::Internal::Lock (a host mutex) guards every field of
// the controller, of its devices, pipes and transfers, except where a field
// says otherwise. It is held only for bookkeeping and calls on a
// DeviceModel, never across IoCompleteRequest or a PnP call. The dispatcher
// lock may be taken under it (to wake the schedule thread), never the
// other way round.
//
// A transfer (one pending IRP) is in exactly one place at a time: a pipe's
// queue, its device's control list, or the controller's Ready list, and
// leaves that place only with the lock held. A queued IRP carries a cancel
// routine; whoever takes the transfer out of its queue first clears it
// (ClaimLocked), so a cancel and a completion never both finish it.
#pragma once

#include <atomic>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include <usbdlib.h>
#include <usbbusif.h>

#include "machine/scheduler.h"
#include "machine/thread.h"
#include "usb/bus.h"

namespace usbbus {

constexpr ULONG64 Never = UINT64_MAX;
constexpr ULONG64 FrameHns = 10'000;
constexpr ULONG64 MicroframeHns = 1'250;
constexpr ULONG MicroframesPerFrame = 8;

struct Pipe;
struct Transfer;

using Hc = HostController::Internal;
using Dev = BusDevice::Internal;

// What handling a request decided.
enum class Outcome : UCHAR {
    Done,            // decided now (the transfer's Status says how)
    Queued,          // pending; the transfer belongs to its queue
    DoneAfterReady,  // decided, but must be handed back after the transfers it ended
};

enum class TransferKind : UCHAR {
    Request,  // decided at submission (or after a delay): everything but the two below
    Iso,
    Bulk,
};

struct Transfer {
    PIRP Irp = nullptr;
    PURB Urb = nullptr;
    USHORT Function = 0;
    Dev* Device = nullptr;
    TransferKind Kind = TransferKind::Request;
    NTSTATUS Status = STATUS_SUCCESS;
    USBD_STATUS UsbdStatus = USBD_STATUS_SUCCESS;

    bool MarkedPending = false;  // IoMarkIrpPending done: the dispatch returns STATUS_PENDING
    bool Cancellable = false;    // a cancel routine is set on the IRP
    bool Cancelling = false;   // its cancel routine runs and will take it
    Pipe* OnPipe = nullptr;    // iso and bulk transfers while queued
    bool InControls = false;   // waiting in its device's control list

    ULONG64 DueHns = Never;      // a pending request's reply; an iso transfer's earliest completion
    ULONG64 TimeoutHns = Never;  // CONTROL_TRANSFER_EX's time-out

    // Control data stage: the IN reply is copied into the client's buffer
    // when the request completes, not before.
    std::vector<UCHAR> Data;
    UCHAR* ClientBuffer = nullptr;
    ULONG ReplyBytes = 0;
    bool In = false;
    bool SetsLength = false;  // TransferBufferLength is written on completion

    // Isochronous schedule, in bus units (microframes or frames).
    UCHAR* Buffer = nullptr;
    std::vector<ULONG> Offsets;  // as validated at submission: the client's copy is not read again
    std::vector<ULONG> Sizes;
    ULONG Packets = 0;
    ULONG Serviced = 0;  // packets done (sent, received or found late)
    ULONG64 StartUnit = 0;
    ULONG PeriodUnits = 1;
    ULONG Errors = 0;
    bool PacketsFail = false;  // FaultKind::PacketErrors
    ULONG BytesMoved = 0;  // OUT: bytes of the packets sent
    // OUT with read-ahead: packets fetched so far, their bytes kept as
    // fetched (at the packets' offsets).
    ULONG Fetched = 0;
    std::vector<UCHAR> Staged;

    // Hand-back: the processor whose completion DPC delivers it (one per
    // endpoint, so an endpoint's transfers complete in order), and whether
    // it must wait for the transfers it ended to be delivered first.
    KDPC Dpc{};
    ULONG Processor = 0;
    bool AfterEnded = false;
};

struct Pipe {
    uintptr_t Handle = 0;
    UCHAR EndpointAddress = 0;
    UCHAR bInterval = 0;
    UCHAR InterfaceNumber = 0;
    USBD_PIPE_TYPE Type = UsbdPipeTypeControl;
    ULONG MaxPacket = 0;    // bytes per service interval, high-bandwidth multiplier included
    ULONG PeriodUnits = 1;  // isochronous: bus units between packets
    bool Halted = false;
    std::deque<Transfer*> Queue;  // in flight, in schedule order
    ULONG64 NextUnit = 0;         // where the next ASAP transfer starts, drained or not; 0: anew (opened, reset)
    bool In() const { return (EndpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0; }
};

struct InterfaceState {
    UCHAR Number = 0;
    UCHAR Alternate = 0;
    uintptr_t Handle = 0;
    std::vector<std::unique_ptr<Pipe>> Pipes;
};

struct FaultSlot {
    Fault Spec;
    ULONG Seen = 0;     // matching requests so far
    ULONG Applied = 0;
};

// Life of a record: it serves its PDO for as long as the PDO object exists,
// as a bus driver's record in the PDO's extension would. Once the device has
// left the bus and its stack is removed (IRP_MN_REMOVE_DEVICE, PnP forgetting
// a node that never ran, or the machine's end) the bus deletes the PDO and
// no longer uses it (PdoReleased); the object's memory goes with its last
// reference (PnP's node, open files, a late sender's), which a late request
// still reaches and finds the record for, and is failed as for a device
// gone. When the memory goes (PdoFreed) and none of its transfers is in
// flight, the controller drops the record (Dropped: no longer changed, its
// counters in the controller's Gone). Its own memory goes with the last
// shared_ptr: the controller's, the plugger's, the bus worker's queue's, and
// the one kept while the USBDI bus interface is referenced.
struct BusDevice::Internal {
    std::weak_ptr<BusDevice> Self;
    Hc* Controller = nullptr;      // the machine's: not used once it is gone
    DeviceModel* Model = nullptr;  // NULL once unplugged or the machine is gone
    PDEVICE_OBJECT Pdo = nullptr;  // the bus's until PdoReleased, NULL from then on
    PDEVICE_OBJECT PdoObject = nullptr;   // the same, kept for PdoLock's holders until PdoFreed
    PlugInfo Plug;
    DeviceSpeed Speed = DeviceSpeed::Full;

    bool Present = true;
    bool Started = false;
    bool PdoReleased = false;      // the PDO was deleted: the bus no longer uses it
    bool PdoFreed = false;         // the PDO's memory went (set under PdoLock and the lock)
    bool Dropped = false;          // no longer in its controller's Devices
    uint64_t Machine = 0;          // the machine it was plugged in (MachineNumber)
    std::atomic<bool> Dead{false}; // the machine is gone: a record only
    bool PnpRemovalQueued = false;
    ULONG64 UnplugAtHns = Never;

    // The selected configuration: a copy of the descriptor the client gave.
    std::vector<UCHAR> Configuration;
    uintptr_t ConfigurationHandle = 0;
    std::vector<InterfaceState> Interfaces;
    std::list<Transfer*> Controls;  // delayed or never-answered requests

    Counters Stats;
    std::map<int, FaultSlot> Faults;
    int NextFault = 1;
    std::atomic<LONG> InterfaceRefs{0};
    std::mutex InterfaceLock;      // guards InterfaceKeep (the interface's calls come at any time)
    std::shared_ptr<BusDevice> InterfaceKeep;   // while InterfaceRefs > 0

    ULONG UnitsPerFrame() const { return Speed == DeviceSpeed::High ? MicroframesPerFrame : 1; }
    ULONG64 UnitHns() const { return Speed == DeviceSpeed::High ? MicroframeHns : FrameHns; }
};

struct HostController::Internal {
    HostController* Self = nullptr;
    ULONG Index = 0;
    ControllerOptions Options;
    std::u16string Name;
    std::u16string LinkName;
    PDEVICE_OBJECT Device = nullptr;
    USB_CONTROLLER_INFO_0 Info{};

    mutable std::mutex Lock;
    // Devices on the bus, and those gone whose PDO object or transfers still
    // hold the record.
    std::vector<std::shared_ptr<BusDevice>> Devices;
    Counters Gone;                 // the counters of the devices dropped, added up
    std::deque<Transfer*> Ready;   // decided; handed back by the schedule thread
    uintptr_t NextHandle = 0x5B000010;
    // Every URB between its submission and its completion: a URB sent again
    // before it came back is a bug check, as the controller's schedule would
    // link the one record twice on the platform.
    // A flat list: a few dozen at most, and a hash node per URB cost an
    // allocation for every transfer.
    std::vector<const void*> UrbsInFlight;
    // Transfer records handed back, kept with their buffers for the next
    // URBs: a stream of isochronous URBs then allocates nothing per URB.
    std::vector<std::unique_ptr<Transfer>> SpareTransfers;
    // When the schedule thread acts next, as it last decided (0 while it is
    // about to decide again): a new transfer due no earlier needs no wake.
    ULONG64 SleepUntil = 0;

    // The schedule thread. Kick, Stop and CompletionsQueued are guarded by
    // the dispatcher lock.
    machine::Thread Thread;
    machine::WaitQueue Wake{"USB schedule"};
    bool Kick = false;
    bool Stop = false;
    ULONG CompletionsQueued = 0;  // completion DPCs queued and not yet run to their end
    std::atomic<uint64_t> ScheduleWakeups{0};  // the schedule thread's waits that ended
    machine::WaitQueue Drained{"USB completions delivered"};
};

// ---------------------------------------------------------------------------
// bus_driver.cpp

// The record behind a PDO of the bus driver (valid while the caller holds
// the PDO, as a dispatch routine's caller does), or NULL.
Dev* DeviceOfPdo(PDEVICE_OBJECT pdo);
// Drops a record once its PDO's memory went and none of its transfers is in
// flight: its counters join the controller's Gone, it leaves Devices.
// Returns the controller's reference, to be let go after the lock.
[[nodiscard]] std::shared_ptr<BusDevice> DropIfUnusedLocked(Hc& hc, Dev& dev);
// Adds one device's counters to a sum.
void AddCounters(Counters& sum, const Counters& c);
// Deletes the PDO of a device that left the bus, once (see
// BusDevice::Internal); PASSIVE_LEVEL, without the controller's lock.
void LetGoOfPdo(Dev& dev);
// At the machine's end: a PDO still referenced no longer names its record,
// which goes with the controller.
void ForgetPdo(Dev& dev);
// Called by a controller's schedule thread when a device leaves at its
// UnplugAt time: queues the PnP part for the bus worker.
void QueuePnpRemoval(Dev& dev);
PDRIVER_OBJECT HubDriver();
PDRIVER_OBJECT ControllerDriver();

// ---------------------------------------------------------------------------
// bus_urb.cpp

NTSTATUS SubmitUrb(Dev& dev, PIRP irp);

// ---------------------------------------------------------------------------
// hostcontroller.cpp

HostController* NewController(const ControllerOptions& options, ULONG index);
// The lowest root port no present device uses; 0 when all are taken.
ULONG FreePortLocked(const Hc& hc);
NTSTATUS DispatchControllerIrp(PDEVICE_OBJECT device, PIRP irp);
// Ends a controller at the machine's end: what is still queued completes
// cancelled, the schedule thread stops, the device object goes.
void ShutdownController(Hc& hc);

// ---------------------------------------------------------------------------
// hostcontroller_schedule.cpp

void StartSchedule(Hc& hc);
void StopSchedule(Hc& hc);
// Wakes the schedule thread (lock held or not).
void Kick(Hc& hc);
uintptr_t NewHandleLocked(Hc& hc);
ULONG64 CurrentFrame64();

// Serves every isochronous packet that is due by `now` on every device of the
// controller: before the device's state changes, the packets that were due
// before it see the old state.
void ServicePacketsLocked(Hc& hc, ULONG64 now);
// Clears the cancel routine of a queued transfer. false: a cancel is
// running; the transfer is marked Cancelling and stays where it is for the
// cancel routine to take.
bool ClaimLocked(Transfer* t);
// Takes a claimed transfer out of its queue or list.
void DetachLocked(Transfer* t);
// Decides a queued transfer with a status and moves it to Ready (unless a
// cancel has it). Returns true when it moved.
bool EndQueuedLocked(Hc& hc, Transfer* t, NTSTATUS status, USBD_STATUS usbdStatus);
// Ends every transfer queued on a pipe; true when any went to Ready.
bool EndPipeLocked(Hc& hc, Pipe& pipe, NTSTATUS status, USBD_STATUS usbdStatus);
// Ends every transfer of a device: pipes and pending requests.
bool EndDeviceLocked(Hc& hc, Dev& dev, NTSTATUS status, USBD_STATUS usbdStatus);
// The device leaves the bus (electrically): everything in flight fails.
void UnplugLocked(Hc& hc, Dev& dev);
// Queues a decided transfer for the schedule thread to hand back.
void ReadyLocked(Hc& hc, Transfer* t);
// A transfer the dispatch routine leaves pending: IRP marked, counted in flight.
void MarkPending(Transfer& t);
void CountPendingLocked(Dev& dev);
// Queues t on t->OnPipe (when set) or its device's control list, with a
// cancel routine, marked pending and counted in flight. false when the IRP
// was cancelled already: nothing is queued, t is decided as cancelled (and
// still marked pending).
bool QueueCancellableLocked(Hc& hc, Transfer* t);
// Refusals: STATUS_INVALID_PARAMETER with usbdStatus, counted as invalid.
Outcome RefuseLocked(Dev& dev, Transfer& t, USBD_STATUS usbdStatus);
Outcome FailLocked(Transfer& t, NTSTATUS status, USBD_STATUS usbdStatus);
// Hands a decided transfer back to its sender and frees the record: writes
// the URB's results and completes the IRP. Without the lock.
void Deliver(Transfer* t, bool wasPending);
// A record for a new URB (a spare one reset, or a new one), and its return.
std::unique_ptr<Transfer> NewTransfer(Hc& hc);
void RecycleTransferLocked(Hc& hc, Transfer* t);
// The processor whose completion DPC hands back the transfers of a device's
// endpoint (0 for the default pipe).
ULONG CompletionProcessor(const Dev& dev, UCHAR endpointAddress);

Outcome SubmitIsoLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now);

// The controller reads and writes a transfer's whole length: a pool block
// shorter than that is a bug check, as the memory past it would be overrun.
// Addresses that start no pool block (an MDL's mapping, the caller's stack,
// a host test buffer) are not checked here.
void CheckTransferBuffer(const void* buffer, ULONG length, USHORT function, UCHAR endpointAddress);

}  // namespace usbbus
