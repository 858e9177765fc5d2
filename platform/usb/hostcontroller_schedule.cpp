// The host controller's schedule: isochronous transfers on the machine
// clock, pending requests, cancellation, and the thread that hands decided
// transfers back at DISPATCH_LEVEL as a completion DPC would.
//
// Time: a 1 ms frame is FrameHns of the machine clock; a high-speed
// device's bus units are 125 us microframes, 8 to the frame, a full-speed
// device's are the frames themselves. Bus units count from boot in 64 bits;
// URBs carry the low 32 bits of the frame number.
//
// A packet is served at the start of the 1 ms frame that holds its bus unit
// (the controller works through a frame's schedule as the frame begins): an
// IN packet asks the device then, an OUT packet hands its bytes over then.
// A transfer completes once its last unit has passed, rounded up to the
// completion batch. The schedule thread sleeps until the next of those
// moments, so virtual time moves from frame to frame and no further.
#include <algorithm>
#include <cstring>

#include "machine/machine.h"
#include "usb/bus_internal.h"

namespace usbbus {

namespace {

ULONG64 FrameStartOfUnit(const Dev& dev, ULONG64 unit)
{
    return unit / dev.UnitsPerFrame() * FrameHns;
}

ULONG64 UnitStartHns(const Dev& dev, ULONG64 unit)
{
    return unit * dev.UnitHns();
}

ULONG64 RoundUpToBatch(ULONG64 hns, ULONG batchFrames)
{
    ULONG64 tick = FrameHns * std::max<ULONG>(batchFrames, 1);
    return (hns + tick - 1) / tick * tick;
}

PUSBD_ISO_PACKET_DESCRIPTOR PacketOf(Transfer& t, ULONG i)
{
    return &t.Urb->UrbIsochronousTransfer.IsoPacket[i];
}

void CountPacketError(Dev& dev, Transfer& t)
{
    ++t.Errors;
    ++dev.Stats.IsoPacketErrors;
}

void ServicePacketLocked(Dev& dev, Pipe& pipe, Transfer& t, ULONG64 unit)
{
    ULONG i = t.Serviced;
    PUSBD_ISO_PACKET_DESCRIPTOR packet = PacketOf(t, i);
    UCHAR* data = t.Buffer ? t.Buffer + t.Offsets[i] : nullptr;
    if (t.PacketsFail) {
        (pipe.In() ? dev.Stats.IsoPacketsIn : dev.Stats.IsoPacketsOut) += 1;
        packet->Status = USBD_STATUS_XACT_ERROR;
        if (pipe.In())
            packet->Length = 0;
        CountPacketError(dev, t);
        return;
    }
    if (pipe.In()) {
        ++dev.Stats.IsoPacketsIn;
        ULONG maxBytes = std::min(t.Sizes[i], pipe.MaxPacket);
        PacketResult r = dev.Model->IsoIn(pipe.EndpointAddress, unit, data, maxBytes);
        switch (r.Status) {
        case PacketStatus::Ok:
            packet->Length = std::min(r.Bytes, maxBytes);
            packet->Status = USBD_STATUS_SUCCESS;
            break;
        case PacketStatus::Overrun:
            packet->Length = maxBytes;
            packet->Status = USBD_STATUS_DATA_OVERRUN;
            CountPacketError(dev, t);
            break;
        case PacketStatus::NoResponse:
            packet->Length = 0;
            packet->Status = USBD_STATUS_DEV_NOT_RESPONDING;
            CountPacketError(dev, t);
            break;
        case PacketStatus::Error:
            packet->Length = 0;
            packet->Status = USBD_STATUS_CRC;
            CountPacketError(dev, t);
            break;
        }
    } else {
        ++dev.Stats.IsoPacketsOut;
        if (i < t.Fetched && !t.Staged.empty())
            data = t.Staged.data() + t.Offsets[i];
        // An isochronous OUT packet has no handshake: the host cannot tell
        // whether anyone took it.
        dev.Model->IsoOut(pipe.EndpointAddress, unit, data, t.Sizes[i]);
        packet->Status = USBD_STATUS_SUCCESS;
        t.BytesMoved += t.Sizes[i];
    }
}

void FinishIsoStatus(Transfer& t)
{
    if (t.Packets != 0 && t.Errors == t.Packets) {
        t.Status = STATUS_UNSUCCESSFUL;
        t.UsbdStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;
    } else {
        t.Status = STATUS_SUCCESS;
        t.UsbdStatus = USBD_STATUS_SUCCESS;
    }
}

// Devices whose unplug time has come leave before anything due then is served.
void UnplugDueLocked(Hc& hc, ULONG64 now)
{
    for (auto& d : hc.Devices) {
        Dev& dev = d->In();
        if (dev.Present && now >= dev.UnplugAtHns) {
            UnplugLocked(hc, dev);
            QueuePnpRemoval(dev);
        }
    }
}

// Moves what is due by now to Ready.
void CollectDueLocked(Hc& hc, ULONG64 now)
{
    for (auto& d : hc.Devices) {
        Dev& dev = d->In();
        for (auto& iface : dev.Interfaces) {
            for (auto& p : iface.Pipes) {
                if (p->Type != UsbdPipeTypeIsochronous)
                    continue;
                for (auto it = p->Queue.begin(); it != p->Queue.end();) {
                    Transfer* t = *it;
                    if (t->Cancelling) {
                        ++it;
                        continue;
                    }
                    if (t->Serviced < t->Packets || now < t->DueHns)
                        break;
                    if (!ClaimLocked(t)) {
                        ++it;
                        continue;
                    }
                    it = p->Queue.erase(it);
                    t->OnPipe = nullptr;
                    FinishIsoStatus(*t);
                    hc.Ready.push_back(t);
                }
            }
        }
        for (auto it = dev.Controls.begin(); it != dev.Controls.end();) {
            Transfer* t = *it;
            if (t->Cancelling || now < std::min(t->DueHns, t->TimeoutHns) || !ClaimLocked(t)) {
                ++it;
                continue;
            }
            it = dev.Controls.erase(it);
            t->InControls = false;
            if (t->TimeoutHns < t->DueHns) {
                // The reply did not come in time: nothing arrived.
                t->Status = STATUS_IO_TIMEOUT;
                t->UsbdStatus = USBD_STATUS_TIMEOUT;
                t->ReplyBytes = 0;
            }
            hc.Ready.push_back(t);
        }
    }
}

// The first OUT packet of a pipe's queue not yet fetched, or NULL.
Transfer* NextToFetch(Pipe& pipe, ULONG* packet)
{
    for (Transfer* t : pipe.Queue) {
        if (t->Cancelling || t->Kind != TransferKind::Iso)
            continue;
        ULONG first = std::max(t->Fetched, t->Serviced);
        if (first < t->Packets) {
            *packet = first;
            return t;
        }
    }
    return nullptr;
}

ULONG64 FetchTimeOfPacket(const Dev& dev, const Transfer& t, ULONG packet, ULONG64 readAhead)
{
    ULONG64 at = FrameStartOfUnit(dev, t.StartUnit + ULONG64(packet) * t.PeriodUnits);
    return at > readAhead ? at - readAhead : 0;
}

// Copies the bytes of every OUT packet whose fetch time has come, as the
// controller reads them ahead of their frames.
void FetchPacketsLocked(Dev& dev, Pipe& pipe, ULONG64 now, ULONG64 readAhead)
{
    ULONG packet = 0;
    while (Transfer* t = NextToFetch(pipe, &packet)) {
        if (FetchTimeOfPacket(dev, *t, packet, readAhead) > now)
            return;
        if (t->Staged.empty() && t->Buffer && !t->Offsets.empty())
            t->Staged.resize(t->Offsets.back() + t->Sizes.back());
        if (!t->Staged.empty() && t->Sizes[packet] != 0)
            std::memcpy(t->Staged.data() + t->Offsets[packet], t->Buffer + t->Offsets[packet], t->Sizes[packet]);
        t->Fetched = packet + 1;
    }
}

// No later than the first moment NextDeadlineLocked can give for a transfer
// just queued: its first packet's fetch or frame, or its completion.
ULONG64 FirstEventOfQueuedLocked(const Hc& hc, const Transfer& t, ULONG64 now)
{
    if (t.Kind != TransferKind::Iso)
        return now;
    const Dev& dev = *t.Device;
    ULONG64 at = t.DueHns;
    if (t.Serviced < t.Packets) {
        if (hc.Options.Bus.ServiceEveryFrame)
            at = std::min(at, FrameStartOfUnit(dev, t.StartUnit + ULONG64(t.Serviced) * t.PeriodUnits));
        ULONG64 readAhead = hc.Options.Bus.OutReadAheadHns;
        if (readAhead && !t.In)
            at = std::min(at, std::max(now, FetchTimeOfPacket(dev, t, t.Serviced, readAhead)));
    }
    return at;
}

ULONG64 NextDeadlineLocked(Hc& hc, ULONG64 now)
{
    if (!hc.Ready.empty())
        return now;
    bool everyFrame = hc.Options.Bus.ServiceEveryFrame;
    ULONG64 readAhead = hc.Options.Bus.OutReadAheadHns;
    ULONG64 next = Never;
    for (auto& d : hc.Devices) {
        Dev& dev = d->In();
        if (dev.Present)
            next = std::min(next, dev.UnplugAtHns);
        for (auto& iface : dev.Interfaces) {
            for (auto& p : iface.Pipes) {
                ULONG packet = 0;
                if (readAhead && p->Type == UsbdPipeTypeIsochronous && !p->In())
                    if (Transfer* t = NextToFetch(*p, &packet))
                        next = std::min(next, std::max(now, FetchTimeOfPacket(dev, *t, packet, readAhead)));
                for (Transfer* t : p->Queue) {
                    if (t->Cancelling || t->Kind != TransferKind::Iso)
                        continue;
                    if (everyFrame && t->Serviced < t->Packets)
                        next = std::min(next, FrameStartOfUnit(dev, t->StartUnit +
                                                                        ULONG64(t->Serviced) * t->PeriodUnits));
                    next = std::min(next, t->DueHns);
                    break;
                }
            }
        }
        for (Transfer* t : dev.Controls)
            if (!t->Cancelling)
                next = std::min(next, std::min(t->DueHns, t->TimeoutHns));
    }
    return next;
}

VOID CompletionDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* t = static_cast<Transfer*>(context);
    Hc& hc = *t->Device->Controller;
    Deliver(t, true);
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    if (--hc.CompletionsQueued == 0)
        hc.Drained.WakeAll();
}

// Until every completion DPC queued so far has run to its end.
void WaitCompletionsDelivered(Hc& hc)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    while (hc.CompletionsQueued != 0)
        machine::WaitOn(lock, hc.Drained, machine::NoDeadline, hc.Drained.Name);
}

void DeliverNow(Transfer* t)
{
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    Deliver(t, true);
    KeLowerIrql(old);
}

void HandBack(Hc& hc, const std::vector<Transfer*>& deliver, bool serial)
{
    for (Transfer* t : deliver) {
        if (serial) {
            DeliverNow(t);
        } else if (t->AfterEnded) {
            // A request that ended transfers completes after them.
            WaitCompletionsDelivered(hc);
            DeliverNow(t);
        } else {
            KeInitializeDpc(&t->Dpc, CompletionDpc, t);
            KeSetTargetProcessorDpc(&t->Dpc, static_cast<CCHAR>(t->Processor));
            {
                machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
                ++hc.CompletionsQueued;
            }
            KeInsertQueueDpc(&t->Dpc, nullptr, nullptr);
        }
    }
}

void RunSchedule(Hc& hc)
{
    machine::Scheduler& sched = machine::CurrentScheduler();
    std::vector<Transfer*> deliver;
    for (;;) {
        ULONG64 next;
        bool serial;
        {
            std::lock_guard<std::mutex> hold(hc.Lock);
            ULONG64 now = machine::Now();
            UnplugDueLocked(hc, now);
            ServicePacketsLocked(hc, now);
            CollectDueLocked(hc, now);
            deliver.assign(hc.Ready.begin(), hc.Ready.end());
            hc.Ready.clear();
            next = NextDeadlineLocked(hc, now);
            hc.SleepUntil = deliver.empty() ? next : 0;
            serial = hc.Options.Bus.SerialCompletions;
        }
        if (!deliver.empty()) {
            HandBack(hc, deliver, serial);
            deliver.clear();
            continue;
        }
        machine::DispatcherLock lock = sched.Lock();
        if (hc.Stop) {
            // Completion routines still running may submit again, and what
            // they submit fails and must be handed back too.
            if (hc.CompletionsQueued != 0) {
                machine::WaitOn(lock, hc.Drained, machine::NoDeadline, hc.Drained.Name);
                continue;
            }
            if (!hc.Kick)
                return;
            hc.Kick = false;
            continue;
        }
        if (!hc.Kick) {
            machine::WaitOn(lock, hc.Wake, next, hc.Wake.Name, next == Never);
            hc.ScheduleWakeups.fetch_add(1, std::memory_order_relaxed);
        }
        hc.Kick = false;
    }
}

VOID CancelRoutine(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    auto* t = static_cast<Transfer*>(irp->Tail.Overlay.DriverContext[0]);
    Hc& hc = *t->Device->Controller;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        // The routine was taken from the IRP by IoCancelIrp: nobody else
        // claims the transfer now, and it is still where it was queued.
        t->Cancellable = false;
        t->Cancelling = false;
        DetachLocked(t);
        t->Status = STATUS_CANCELLED;
        t->UsbdStatus = USBD_STATUS_CANCELED;
        ++t->Device->Stats.Cancelled;
    }
    Kick(hc);
    Deliver(t, true);
}

// Results the URB carries back, written as the transfer completes.
void WriteResults(Transfer& t)
{
    PURB urb = t.Urb;
    if (!urb)
        return;
    switch (t.Kind) {
    case TransferKind::Request:
    case TransferKind::Bulk:
        if (t.SetsLength) {
            // A short reply that counts as an error still delivers its bytes.
            bool arrived = NT_SUCCESS(t.Status) || t.UsbdStatus == USBD_STATUS_DATA_UNDERRUN;
            if (!arrived)
                t.ReplyBytes = 0;
            if (t.In && t.ReplyBytes != 0 && t.ClientBuffer)
                std::memcpy(t.ClientBuffer, t.Data.data(), t.ReplyBytes);
            urb->UrbControlTransfer.TransferBufferLength = t.ReplyBytes;
        }
        break;
    case TransferKind::Iso:
        if (t.Packets != 0) {
            // Packets the schedule never reached end with the transfer's status.
            for (ULONG i = t.Serviced; i < t.Packets; ++i) {
                PacketOf(t, i)->Status = t.UsbdStatus;
                if (t.In)
                    PacketOf(t, i)->Length = 0;
                ++t.Errors;
            }
            urb->UrbIsochronousTransfer.ErrorCount = t.Errors;
            // The bytes transferred, as the platform writes them back.
            ULONG moved = t.BytesMoved;
            if (t.In) {
                moved = 0;
                for (ULONG i = 0; i < t.Packets; ++i)
                    moved += PacketOf(t, i)->Length;
            }
            urb->UrbIsochronousTransfer.TransferBufferLength = moved;
        }
        break;
    }
    if (urb->UrbHeader.Length >= sizeof(struct _URB_HEADER))
        urb->UrbHeader.Status = t.UsbdStatus;
}

}  // namespace

ULONG CompletionProcessor(const Dev& dev, UCHAR endpointAddress)
{
    ULONG count = KeQueryActiveProcessorCount(nullptr);
    // Endpoint number and direction apart: a device's data, feedback and
    // capture endpoints land on different processors.
    ULONG slot = (endpointAddress & USB_ENDPOINT_ADDRESS_MASK) * 2 +
                 ((endpointAddress & USB_ENDPOINT_DIRECTION_MASK) ? 1 : 0);
    return count ? (slot + dev.Plug.Port) % count : 0;
}

ULONG64 CurrentFrame64()
{
    return machine::Now() / FrameHns;
}

uintptr_t NewHandleLocked(Hc& hc)
{
    hc.NextHandle += 0x10;
    return hc.NextHandle;
}

void Kick(Hc& hc)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    hc.Kick = true;
    hc.Wake.WakeAll();
}

void StartSchedule(Hc& hc)
{
    // The bus serves its frames whatever the processors do.
    hc.Thread = machine::StartThread("USB schedule " + std::to_string(hc.Index), [&hc] { RunSchedule(hc); },
                                     machine::ThreadOptions{.Kind = machine::ThreadKind::Service,
                                                            .HostLevel = machine::HostLevelHardware,
                                                            .MayRunAsFiber = true});
}

void StopSchedule(Hc& hc)
{
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        hc.Stop = true;
        hc.Kick = true;
        hc.Wake.WakeAll();
    }
    if (hc.Thread.Joinable())
        hc.Thread.Join();
}

void ServicePacketsLocked(Hc& hc, ULONG64 now)
{
    ULONG64 readAhead = hc.Options.Bus.OutReadAheadHns;
    for (auto& d : hc.Devices) {
        Dev& dev = d->In();
        if (!dev.Present || !dev.Model)
            continue;
        for (auto& iface : dev.Interfaces) {
            for (auto& p : iface.Pipes) {
                if (p->Type != UsbdPipeTypeIsochronous)
                    continue;
                if (readAhead && !p->In())
                    FetchPacketsLocked(dev, *p, now, readAhead);
                for (Transfer* t : p->Queue) {
                    if (t->Cancelling)
                        continue;
                    bool waiting = false;
                    while (t->Serviced < t->Packets) {
                        ULONG64 unit = t->StartUnit + ULONG64(t->Serviced) * t->PeriodUnits;
                        if (FrameStartOfUnit(dev, unit) > now) {
                            waiting = true;
                            break;
                        }
                        ServicePacketLocked(dev, *p, *t, unit);
                        ++t->Serviced;
                    }
                    if (waiting)
                        break;
                }
            }
        }
    }
}

bool ClaimLocked(Transfer* t)
{
    if (t->Cancelling)
        return false;
    if (t->Cancellable) {
        if (!IoSetCancelRoutine(t->Irp, nullptr)) {
            t->Cancelling = true;
            return false;
        }
        t->Cancellable = false;
    }
    return true;
}

void DetachLocked(Transfer* t)
{
    if (t->OnPipe) {
        auto& q = t->OnPipe->Queue;
        q.erase(std::remove(q.begin(), q.end(), t), q.end());
        t->OnPipe = nullptr;
    }
    if (t->InControls) {
        t->Device->Controls.remove(t);
        t->InControls = false;
    }
}

bool EndQueuedLocked(Hc& hc, Transfer* t, NTSTATUS status, USBD_STATUS usbdStatus)
{
    if (!ClaimLocked(t))
        return false;
    DetachLocked(t);
    t->Status = status;
    t->UsbdStatus = usbdStatus;
    t->ReplyBytes = 0;
    if (status == STATUS_CANCELLED)
        ++t->Device->Stats.Cancelled;
    else if (usbdStatus == USBD_STATUS_DEVICE_GONE)
        ++t->Device->Stats.FailedRemoved;
    ReadyLocked(hc, t);
    return true;
}

bool EndPipeLocked(Hc& hc, Pipe& pipe, NTSTATUS status, USBD_STATUS usbdStatus)
{
    bool any = false;
    std::deque<Transfer*> queued = pipe.Queue;
    for (Transfer* t : queued)
        any = EndQueuedLocked(hc, t, status, usbdStatus) || any;
    return any;
}

bool EndDeviceLocked(Hc& hc, Dev& dev, NTSTATUS status, USBD_STATUS usbdStatus)
{
    bool any = false;
    for (auto& iface : dev.Interfaces)
        for (auto& p : iface.Pipes)
            any = EndPipeLocked(hc, *p, status, usbdStatus) || any;
    std::list<Transfer*> controls = dev.Controls;
    for (Transfer* t : controls)
        any = EndQueuedLocked(hc, t, status, usbdStatus) || any;
    return any;
}

void UnplugLocked(Hc& hc, Dev& dev)
{
    if (!dev.Present)
        return;
    // Frames that began before the device went still happened; one that
    // begins as it goes has no part of it.
    ULONG64 now = machine::Now();
    if (now != 0)
        ServicePacketsLocked(hc, now - 1);
    dev.Present = false;
    dev.UnplugAtHns = Never;
    EndDeviceLocked(hc, dev, hc.Options.Bus.RemovedStatus, USBD_STATUS_DEVICE_GONE);
    if (dev.Model) {
        dev.Model->Unplugged();
        dev.Model = nullptr;
    }
}

void ReadyLocked(Hc& hc, Transfer* t)
{
    hc.Ready.push_back(t);
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    hc.Kick = true;
    hc.Wake.WakeAll();
}

void MarkPending(Transfer& t)
{
    if (!t.MarkedPending) {
        IoMarkIrpPending(t.Irp);
        t.MarkedPending = true;
    }
}

void CountPendingLocked(Dev& dev)
{
    ++dev.Stats.InFlight;
    dev.Stats.MaxInFlight = std::max(dev.Stats.MaxInFlight, dev.Stats.InFlight);
}

bool QueueCancellableLocked(Hc& hc, Transfer* t)
{
    MarkPending(*t);
    if (t->OnPipe) {
        t->OnPipe->Queue.push_back(t);
    } else {
        t->InControls = true;
        t->Device->Controls.push_back(t);
    }
    t->Irp->Tail.Overlay.DriverContext[0] = t;
    t->Cancellable = true;
    IoSetCancelRoutine(t->Irp, CancelRoutine);
    // Cancelled before the routine was in place: IoCancelIrp found none and
    // left the IRP to us.
    if (t->Irp->Cancel && IoSetCancelRoutine(t->Irp, nullptr)) {
        t->Cancellable = false;
        DetachLocked(t);
        t->Status = STATUS_CANCELLED;
        t->UsbdStatus = USBD_STATUS_CANCELED;
        ++t->Device->Stats.Cancelled;
        return false;
    }
    CountPendingLocked(*t->Device);
    // A stream resubmits from each completion, its transfers due
    // milliseconds later: the schedule thread sleeps on unless this one is
    // due before the moment it sleeps to.
    if (FirstEventOfQueuedLocked(hc, *t, machine::Now()) >= hc.SleepUntil)
        return true;
    hc.SleepUntil = 0;
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    hc.Kick = true;
    hc.Wake.WakeAll();
    return true;
}

Outcome RefuseLocked(Dev& dev, Transfer& t, USBD_STATUS usbdStatus)
{
    if (t.Function < FunctionSlots)
        ++dev.Stats.ByFunction[t.Function].Invalid;
    t.Status = STATUS_INVALID_PARAMETER;
    t.UsbdStatus = usbdStatus;
    t.SetsLength = false;
    t.Packets = 0;
    return Outcome::Done;
}

Outcome FailLocked(Transfer& t, NTSTATUS status, USBD_STATUS usbdStatus)
{
    t.Status = status;
    t.UsbdStatus = usbdStatus;
    t.ReplyBytes = 0;
    return Outcome::Done;
}

void Deliver(Transfer* t, bool wasPending)
{
    PIRP irp = t->Irp;
    Dev& dev = *t->Device;
    WriteResults(*t);
    irp->IoStatus.Status = t->Status;
    irp->IoStatus.Information = 0;
    std::shared_ptr<BusDevice> dropped;   // the last transfer of a device gone: let go after the lock
    {
        std::lock_guard<std::mutex> hold(dev.Controller->Lock);
        // The client may send the URB again from its completion routine.
        auto& inFlight = dev.Controller->UrbsInFlight;
        auto urb = std::find(inFlight.begin(), inFlight.end(), static_cast<const void*>(t->Urb));
        if (urb != inFlight.end()) {
            *urb = inFlight.back();
            inFlight.pop_back();
        }
        if (t->Function < FunctionSlots)
            ++dev.Stats.ByFunction[t->Function].Completed;
        if (wasPending) {
            --dev.Stats.InFlight;
            ++dev.Stats.CompletedDeferred;
        } else {
            ++dev.Stats.CompletedInline;
        }
        RecycleTransferLocked(*dev.Controller, t);
        dropped = DropIfUnusedLocked(*dev.Controller, dev);
    }
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Enough for every transfer a few streams keep in flight; more go.
constexpr size_t SpareTransferLimit = 256;

std::unique_ptr<Transfer> NewTransfer(Hc& hc)
{
    std::unique_ptr<Transfer> t;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        if (!hc.SpareTransfers.empty()) {
            t = std::move(hc.SpareTransfers.back());
            hc.SpareTransfers.pop_back();
        }
    }
    if (!t)
        return std::make_unique<Transfer>();
    // Everything as new but the buffers' capacity.
    std::vector<UCHAR> data = std::move(t->Data), staged = std::move(t->Staged);
    std::vector<ULONG> offsets = std::move(t->Offsets), sizes = std::move(t->Sizes);
    *t = Transfer{};
    data.clear();
    staged.clear();
    offsets.clear();
    sizes.clear();
    t->Data = std::move(data);
    t->Staged = std::move(staged);
    t->Offsets = std::move(offsets);
    t->Sizes = std::move(sizes);
    return t;
}

void RecycleTransferLocked(Hc& hc, Transfer* t)
{
    if (hc.SpareTransfers.size() < SpareTransferLimit)
        hc.SpareTransfers.emplace_back(t);
    else
        delete t;
}

// ---------------------------------------------------------------------------
// Isochronous submission

Outcome SubmitIsoLocked(Hc& hc, Dev& dev, Transfer& t, ULONG64 now)
{
    auto& u = t.Urb->UrbIsochronousTransfer;
    const BusOptions& options = hc.Options.Bus;
    Pipe* pipe = nullptr;
    for (auto& iface : dev.Interfaces)
        for (auto& p : iface.Pipes)
            if (p->Handle == reinterpret_cast<uintptr_t>(u.PipeHandle))
                pipe = p.get();
    if (!pipe || !u.PipeHandle)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PIPE_HANDLE);
    if (pipe->Type != UsbdPipeTypeIsochronous)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);

    ULONG packets = u.NumberOfPackets;
    ULONG maxPackets =
        dev.Speed == DeviceSpeed::High ? options.MaxIsoPacketsHighSpeed : options.MaxIsoPacketsFullSpeed;
    if (packets == 0 || packets > maxPackets)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    // A high-speed transfer covers whole frames.
    if (dev.Speed == DeviceSpeed::High && pipe->PeriodUnits <= MicroframesPerFrame &&
        packets % (MicroframesPerFrame / pipe->PeriodUnits) != 0)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);

    ULONG length = u.TransferBufferLength;
    UCHAR* buffer = static_cast<UCHAR*>(u.TransferBuffer);
    if (u.TransferBufferMDL) {
        if (MmGetMdlByteCount(u.TransferBufferMDL) < length)
            return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
        buffer = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(u.TransferBufferMDL, NormalPagePriority));
    }
    if (length != 0 && !buffer)
        return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
    if (!u.TransferBufferMDL)
        CheckTransferBuffer(buffer, length, t.Function, pipe->EndpointAddress);

    // Offsets rise through the buffer; each packet's slot reaches the next
    // one's Offset (the last one's, the end of the buffer).
    t.Offsets.resize(packets);
    t.Sizes.resize(packets);
    for (ULONG i = 0; i < packets; ++i) {
        ULONG offset = u.IsoPacket[i].Offset;
        ULONG end = i + 1 < packets ? u.IsoPacket[i + 1].Offset : length;
        if (offset > length || end > length || end < offset)
            return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
        if (!pipe->In() && end - offset > pipe->MaxPacket)
            return RefuseLocked(dev, t, USBD_STATUS_INVALID_PARAMETER);
        t.Offsets[i] = offset;
        t.Sizes[i] = end - offset;
    }

    ULONG64 frame = now / FrameHns;
    ULONG64 start;
    if (u.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
        // The pipe's schedule goes on where its last transfer ended, also
        // when that lies in the past: a drained pipe's packets are late.
        // Only a pipe opened or reset since starts anew.
        if (pipe->NextUnit != 0)
            start = pipe->NextUnit;
        else
            start = (frame + 1 + options.AsapLatencyFrames) * dev.UnitsPerFrame();
    } else {
        LONG ahead = static_cast<LONG>(u.StartFrame - static_cast<ULONG>(frame));
        start = (frame + ahead) * dev.UnitsPerFrame();
        // In the past, too far ahead, or on top of what the pipe has queued.
        if (ahead < 0 || static_cast<ULONG>(ahead) >= options.StartFrameRange ||
            (!pipe->Queue.empty() && start < pipe->NextUnit)) {
            ++dev.Stats.BadStartFrames;
            t.Offsets.clear();
            t.Sizes.clear();
            return FailLocked(t, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME);
        }
    }

    // The endpoint's direction decides, whatever the flag said.
    if (pipe->In())
        u.TransferFlags |= USBD_TRANSFER_DIRECTION_IN;
    else
        u.TransferFlags &= ~USBD_TRANSFER_DIRECTION_IN;
    u.StartFrame = static_cast<ULONG>(start / dev.UnitsPerFrame());
    u.ErrorCount = 0;

    t.Kind = TransferKind::Iso;
    t.In = pipe->In();
    t.Processor = CompletionProcessor(dev, pipe->EndpointAddress);
    t.Buffer = buffer;
    t.Packets = packets;
    t.StartUnit = start;
    t.PeriodUnits = pipe->PeriodUnits;
    t.OnPipe = pipe;
    for (ULONG i = 0; i < packets; ++i) {
        u.IsoPacket[i].Status = USBD_STATUS_SUCCESS;
        if (t.In)
            u.IsoPacket[i].Length = 0;
    }
    // Packets whose unit had begun before the URB arrived are not sent.
    while (t.Serviced < packets && UnitStartHns(dev, start + ULONG64(t.Serviced) * t.PeriodUnits) < now) {
        u.IsoPacket[t.Serviced].Status = USBD_STATUS_ISO_NOT_ACCESSED_LATE;
        ++t.Errors;
        ++dev.Stats.IsoPacketErrors;
        ++dev.Stats.LatePackets;
        ++t.Serviced;
    }
    ULONG64 lastUnit = start + ULONG64(packets - 1) * t.PeriodUnits;
    t.DueHns = RoundUpToBatch(UnitStartHns(dev, lastUnit + 1), options.CompletionBatchFrames);
    if (options.LateEndpoint != 0 && options.LateEndpoint == pipe->EndpointAddress)
        t.DueHns += options.LateCompletionHns;
    if (!QueueCancellableLocked(hc, &t))
        return Outcome::Done;
    pipe->NextUnit = start + ULONG64(packets) * t.PeriodUnits;
    return Outcome::Queued;
}

}  // namespace usbbus
