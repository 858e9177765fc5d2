// CUSBCL: asynchronous transfers on pooled IRPs, their common completion
// (packing of received isochronous data, the verdict, the callback, the
// recycling of record and IRP), and the pipe requests around streaming.
#include "usbcl.h"

#include "trace.h"

namespace {

// At high speed a 1 ms frame holds 8 microframes.
constexpr ULONG MicroframesPerFrame = 8;
constexpr UCHAR MaxHighSpeedIsoInterval = 4;
constexpr UCHAR MaxFullSpeedIsoInterval = 15;
// An isochronous bInterval is an exponent from 1 to 16 (2^15 (micro)frames).
constexpr UCHAR MaxIsoIntervalExponent = 16;
constexpr ULONG MaxSendPathDelayMs = 1000;
// Only the low byte of the caller's flags reaches an isochronous URB.
constexpr ULONG IsoTransferFlagsMask = 0xFF;

bool IsIsochronous(const URB* urb)
{
    return urb->UrbHeader.Function == URB_FUNCTION_ISOCH_TRANSFER;
}

// Moves the received packets together at the start of the buffer, in packet
// order, and returns the bytes. Packets already in place stay where they are.
// A packet whose reported data does not lie inside the buffer contributes
// nothing, and nothing is ever written outside it. bufferLength is what the
// caller gave: the stack writes the bytes received into the URB's
// TransferBufferLength, which bounds no packet's slot.
ULONG PackReceivedPackets(struct _URB_ISOCH_TRANSFER& iso, ULONG bufferLength)
{
    auto* buffer = static_cast<PUCHAR>(iso.TransferBuffer);
    if (!buffer)
        return 0;
    ULONG pos = 0;
    for (ULONG i = 0; i < iso.NumberOfPackets; ++i) {
        ULONG offset = iso.IsoPacket[i].Offset;
        ULONG length = iso.IsoPacket[i].Length;
        if (offset > bufferLength || length > bufferLength - offset) {
            TraceError("packet %u of %u: %u bytes at offset %u lie outside the %u-byte buffer", i,
                       iso.NumberOfPackets, length, offset, bufferLength);
            continue;
        }
        if (offset != pos) {
            if (length > bufferLength - pos)
                continue;
            SafeCopyMemory(buffer + pos, bufferLength - pos, buffer + offset, length);
        }
        pos += length;
    }
    return pos;
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

UsbTransfer* CUSBCL::AllocateTransfer()
{
    auto* record = static_cast<UsbTransfer*>(ExAllocateFromNPagedLookasideList(&TransferLookaside));
    if (!record)
        return nullptr;
    // Recycled entries keep what their last transfer left in them.
    RtlZeroMemory(record, sizeof(*record));
    record->Owner = this;
    return record;
}

void CUSBCL::FreeTransfer(UsbTransfer* record)
{
    if (record->ExtraBuffer) {
        ExFreePoolWithTag(record->ExtraBuffer, 0);
        record->ExtraBuffer = nullptr;
        record->ExtraBufferSize = 0;
    }
    ExFreeToNPagedLookasideList(&TransferLookaside, record);
}

void CUSBCL::ReturnTransfer(UsbTransfer* record, PIRP irp)
{
    FreeTransfer(record);
    if (irp) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&IrpPoolLock, &hold);
        InsertTailList(&IrpFreeList, &irp->Tail.Overlay.ListEntry);
        KeReleaseInStackQueuedSpinLock(&hold);
    }
}

void CUSBCL::RecycleTransfer(UsbTransfer* record, PIRP irp)
{
    ReturnTransfer(record, irp);
    // Last: Stop may return, and the owner free this object, from here on.
    TransferGuard.Release();
}

// ---------------------------------------------------------------------------
// Kept isochronous URBs

PURB CUSBCL::TakeIsochUrb(USBD_PIPE_HANDLE pipe, ULONG packets, ULONG* capacity)
{
    *capacity = 0;
    PURB urb = nullptr;
    ULONG room = 0;
    if (pipe) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&IsoUrbCacheLock, &hold);
        for (KeptIsoUrb& kept : IsoUrbCache) {
            if (kept.Pipe == pipe && kept.Packets >= packets) {
                urb = kept.Urb;
                room = kept.Packets;
                kept = {};
                break;
            }
        }
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    if (!urb) {
        NTSTATUS status = USBD_IsochUrbAllocate(UsbdHandle, packets, &urb);
        if (!NT_SUCCESS(status) || !urb)
            return nullptr;
        room = packets;
    }
    RtlZeroMemory(urb, GET_ISO_URB_SIZE(packets));
    *capacity = room;
    return urb;
}

void CUSBCL::GiveBackIsochUrb(USBD_PIPE_HANDLE pipe, PURB urb, ULONG capacity)
{
    if (!urb)
        return;
    if (pipe && capacity) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&IsoUrbCacheLock, &hold);
        for (KeptIsoUrb& kept : IsoUrbCache) {
            if (!kept.Pipe) {
                kept = {pipe, urb, capacity};
                urb = nullptr;
                break;
            }
        }
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    if (urb)
        USBD_UrbFree(UsbdHandle, urb);
}

void CUSBCL::FreeIsochUrbs(USBD_PIPE_HANDLE pipe)
{
    for (;;) {
        PURB urb = nullptr;
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&IsoUrbCacheLock, &hold);
        for (KeptIsoUrb& kept : IsoUrbCache) {
            if (kept.Pipe && (!pipe || kept.Pipe == pipe)) {
                urb = kept.Urb;
                kept = {};
                break;
            }
        }
        KeReleaseInStackQueuedSpinLock(&hold);
        if (!urb)
            return;
        USBD_UrbFree(UsbdHandle, urb);
    }
}

// ---------------------------------------------------------------------------
// Submission

NTSTATUS CUSBCL::SubmitIsochIn(USBD_PIPE_INFORMATION* pipe, void* buffer, ULONG length, UsbTransferCallback callback,
                               void* context)
{
    return SubmitTransfer(pipe, buffer, length, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP, callback,
                          context, 0);
}

NTSTATUS CUSBCL::SubmitTransfer(USBD_PIPE_INFORMATION* pipe, void* buffer, ULONG length, ULONG transferFlags,
                                UsbTransferCallback callback, void* context, ULONG startFrame)
{
    if (!pipe || !callback) {
        TraceError("transfer refused: pipe %p, callback %p", static_cast<void*>(pipe),
                   reinterpret_cast<void*>(callback));
        return STATUS_INVALID_PARAMETER;
    }

    const bool isochronous = pipe->PipeType == UsbdPipeTypeIsochronous;
    ULONG packets = 0;
    if (isochronous) {
        // Refused before anything is allocated: no packet count follows from these.
        ULONG maxPacket = pipe->MaximumPacketSize;
        if (maxPacket == 0 || GetPacketInterval(pipe) == 0) {
            TraceError("endpoint %02X: no packet plan for MaximumPacketSize %u, Interval %u", pipe->EndpointAddress,
                       maxPacket, pipe->Interval);
            return STATUS_INVALID_PARAMETER;
        }
        if (length == 0)
            TraceEvents(TraceFlagNotice, "endpoint %02X: isochronous transfer of 0 bytes", pipe->EndpointAddress);
        packets = length / maxPacket + (length % maxPacket ? 1 : 0);
        if (HighSpeed) {
            if (pipe->Interval > MaxHighSpeedIsoInterval) {
                TraceError("endpoint %02X: Interval %u above %u at high speed", pipe->EndpointAddress, pipe->Interval,
                           MaxHighSpeedIsoInterval);
            } else {
                // Whole 1 ms frames: g packets per frame.
                ULONG perFrame = MicroframesPerFrame >> (pipe->Interval - 1);
                packets = (packets + perFrame - 1) / perFrame * perFrame;
            }
        } else if (pipe->Interval > MaxFullSpeedIsoInterval) {
            TraceError("endpoint %02X: Interval %u above %u at full speed", pipe->EndpointAddress, pipe->Interval,
                       MaxFullSpeedIsoInterval);
        }
        if (GET_ISO_URB_SIZE(packets) > MAXUSHORT) {
            TraceError("endpoint %02X: %u packets do not fit one URB", pipe->EndpointAddress, packets);
            return STATUS_INVALID_PARAMETER;
        }
        // Every packet may arrive full, the ones added to fill the last
        // frame too: the stack writes up to MaximumPacketSize at each
        // packet's offset, so a buffer that cannot hold them all would be
        // written past its end.
        if ((ULONGLONG)packets * maxPacket > length) {
            TraceError("endpoint %02X: %u packets of %u bytes do not fit the %u-byte buffer", pipe->EndpointAddress,
                       packets, maxPacket, length);
            return STATUS_INVALID_BUFFER_SIZE;
        }
    }

    UsbTransfer* record = AllocateTransfer();
    if (!record) {
        TraceError("endpoint %02X: no transfer record", pipe->EndpointAddress);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Callback = callback;
    record->Context = context;
    record->Pipe = pipe;
    record->DataLength = length;

    PURB urb = nullptr;
    if (isochronous) {
        urb = TakeIsochUrb(pipe->PipeHandle, packets, &record->UrbPackets);
        if (!urb) {
            TraceError("endpoint %02X: no URB of %u packets", pipe->EndpointAddress, packets);
            FreeTransfer(record);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        ULONG size = (ULONG)GET_ISO_URB_SIZE(packets);
        struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        iso.Hdr.Length = (USHORT)size;
        iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
        iso.PipeHandle = pipe->PipeHandle;
        iso.TransferFlags = transferFlags & IsoTransferFlagsMask;
        iso.TransferBufferLength = length;
        record->BufferLength = length;
        iso.TransferBuffer = buffer;
        iso.StartFrame = startFrame;
        iso.NumberOfPackets = packets;
        // The stack fills in the received Lengths.
        for (ULONG i = 0; i < packets; ++i)
            iso.IsoPacket[i].Offset = i * pipe->MaximumPacketSize;
    } else {
        urb = static_cast<PURB>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), UsbAudioPoolTag));
        if (!urb) {
            TraceError("endpoint %02X: transfer URB failed", pipe->EndpointAddress);
            FreeTransfer(record);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        UsbBuildInterruptOrBulkTransferRequest(urb, sizeof(struct _URB_BULK_OR_INTERRUPT_TRANSFER), pipe->PipeHandle,
                                               buffer, nullptr, length, transferFlags | USBD_SHORT_TRANSFER_OK,
                                               nullptr);
    }

    NTSTATUS status = SubmitUrb(urb, record);
    if (NT_SUCCESS(status))
        return status;
    if (isochronous)
        USBD_UrbFree(UsbdHandle, urb);
    else
        ExFreePoolWithTag(urb, 0);
    FreeTransfer(record);
    return status;
}

NTSTATUS CUSBCL::SubmitUrb(URB* urb, UsbTransfer* record)
{
    return SubmitUrb(urb, record, TransferCompletionRoutine);
}

NTSTATUS CUSBCL::SubmitUrb(URB* urb, UsbTransfer* record, PIO_COMPLETION_ROUTINE completionRoutine)
{
    if (!TransferGuard.Acquire()) {
        TraceError("transfer refused: the device is stopping");
        return STATUS_DELETE_PENDING;
    }
    PIRP irp = AllocateIrp();
    if (!irp) {
        TraceError("transfer refused: no IRP");
        TransferGuard.Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Urb = urb;
    PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
    next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
    next->Parameters.DeviceIoControl.IoControlCode = IOCTL_INTERNAL_USB_SUBMIT_URB;
    next->Parameters.Others.Argument1 = urb;
    IoSetCompletionRoutine(irp, completionRoutine, record, TRUE, TRUE, TRUE);
    // The outcome always arrives through the completion routine, which may
    // already have run (and recycled the record) when this returns.
    IofCallDriver(TargetDevice, irp);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Completion

void CUSBCL::TraceFailedUrb(CUSBCL* owner, NTSTATUS status, const URB* urb)
{
    TraceError("transfer failed 0x%08X, USBD status 0x%08X", (ULONG)status, (ULONG)urb->UrbHeader.Status);
    if (IsIsochronous(urb)) {
        const struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        TraceError("  pipe %p, flags %X, length %u, buffer %p, MDL %p, start frame %u, %u packets, %u errors",
                   iso.PipeHandle, iso.TransferFlags, iso.TransferBufferLength, iso.TransferBuffer,
                   static_cast<void*>(iso.TransferBufferMDL), iso.StartFrame, iso.NumberOfPackets, iso.ErrorCount);
        for (ULONG i = 0; i < iso.NumberOfPackets; ++i)
            TraceError("  packet %u: offset %u, length %u, status 0x%08X", i, iso.IsoPacket[i].Offset,
                       iso.IsoPacket[i].Length, (ULONG)iso.IsoPacket[i].Status);
    }
    if (urb->UrbHeader.Status == USBD_STATUS_BAD_START_FRAME && owner->BusInterface.BusContext &&
        owner->BusInterface.QueryBusTime) {
        ULONG frame = 0;
        owner->BusInterface.QueryBusTime(owner->BusInterface.BusContext, &frame);
        TraceError("  bad start frame: the bus is at frame %u", frame);
    }
}

NTSTATUS CUSBCL::TransferCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* record = static_cast<UsbTransfer*>(context);
    if (!record || !record->Urb || !record->Owner) {
        TraceError("transfer completion without a record (%p)", context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    CUSBCL* owner = record->Owner;
    PURB urb = record->Urb;
    const bool isochronous = IsIsochronous(urb);

    NTSTATUS status = irp->IoStatus.Status;
    ULONG bytes = 0;
    ULONG startFrame = 0;
    if (!NT_SUCCESS(status)) {
        TraceFailedUrb(owner, status, urb);
    } else if (isochronous) {
        struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
        if (USBD_TRANSFER_DIRECTION(iso.TransferFlags) == USBD_TRANSFER_DIRECTION_IN)
            bytes = PackReceivedPackets(iso, record->BufferLength ? record->BufferLength : record->DataLength);
        else
            bytes = record->DataLength;
        startFrame = iso.StartFrame;
    } else {
        bytes = urb->UrbBulkOrInterruptTransfer.TransferBufferLength;
    }

    NTSTATUS verdict = owner->OnTransferComplete(status, urb, record);

    ULONG framesCovered = 0;
    if (isochronous) {
        framesCovered = owner->GetFramesCovered(urb->UrbIsochronousTransfer.NumberOfPackets, record->Pipe);
        owner->GiveBackIsochUrb(urb->UrbIsochronousTransfer.PipeHandle, urb, record->UrbPackets);
    } else {
        TraceError("frames covered asked of a transfer that is not isochronous");
        ExFreePoolWithTag(urb, 0);
    }
    record->Urb = nullptr;

    // Record and IRP go back before the callback, which usually submits the
    // next transfer: that one reuses them instead of the pools growing by
    // every completion that runs beside another. The IRP belongs to the pool
    // again; nothing completes it further.
    UsbTransferCallback callback = record->Callback;
    void* callbackContext = record->Context;
    owner->ReturnTransfer(record, irp);
    if (callback)
        callback(verdict, bytes, startFrame, callbackContext, framesCovered);
    // Last: Stop may return, and the owner free this object, from here on.
    owner->TransferGuard.Release();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// ---------------------------------------------------------------------------
// Pipe control

NTSTATUS CUSBCL::PipeRequest(USBD_PIPE_INFORMATION* pipe, USHORT function)
{
    if (!pipe || !pipe->PipeHandle)
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        TraceError("pipe request 0x%04X refused at IRQL %u", function, KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    urb.UrbPipeRequest.Hdr.Length = sizeof(struct _URB_PIPE_REQUEST);
    urb.UrbPipeRequest.Hdr.Function = function;
    urb.UrbPipeRequest.PipeHandle = pipe->PipeHandle;
    return SubmitUrbSync(&urb);
}

NTSTATUS CUSBCL::AbortPipe(USBD_PIPE_INFORMATION* pipe)
{
    // The pipe's transfers in flight complete through their callbacks with a failure.
    return PipeRequest(pipe, URB_FUNCTION_ABORT_PIPE);
}

NTSTATUS CUSBCL::ResetPipe(USBD_PIPE_INFORMATION* pipe)
{
    return PipeRequest(pipe, URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
}

ULONG CUSBCL::GetPacketInterval(const USBD_PIPE_INFORMATION* pipe) const
{
    if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous) {
        TraceError("packet interval asked of a pipe that is not isochronous");
        return 0;
    }
    // Before USB 2.0 bInterval counts frames; from 2.0 on it is an exponent.
    if (DeviceDescriptor.bcdUSB < USB_BCD_VERSION_2_0)
        return pipe->Interval;
    if (pipe->Interval == 0 || pipe->Interval > MaxIsoIntervalExponent) {
        TraceError("endpoint %02X: Interval %u is no isochronous period", pipe->EndpointAddress, pipe->Interval);
        return 0;
    }
    return 1u << (pipe->Interval - 1);
}

ULONG CUSBCL::GetFramesCovered(ULONG packets, const USBD_PIPE_INFORMATION* pipe) const
{
    if (!pipe) {
        TraceError("frames covered asked without a pipe");
        return 0;
    }
    ULONG units = packets * GetPacketInterval(pipe);
    return HighSpeed ? (units + MicroframesPerFrame - 1) / MicroframesPerFrame : units;
}

NTSTATUS CUSBCL::GetSendPathDelay(USBD_PIPE_INFORMATION* pipe, ULONG* milliseconds)
{
    *milliseconds = 0;
    if (!pipe || !pipe->PipeHandle || pipe->PipeType != UsbdPipeTypeIsochronous)
        return STATUS_INVALID_PARAMETER;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        TraceError("path delay request refused at IRQL %u", KeGetCurrentIrql());
        return STATUS_UNSUCCESSFUL;
    }
    URB urb;
    RtlZeroMemory(&urb, sizeof(urb));
    struct _URB_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS& u = urb.UrbGetIsochPipeTransferPathDelays;
    u.Hdr.Length = sizeof(u);
    u.Hdr.Function = URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS;
    u.PipeHandle = pipe->PipeHandle;
    NTSTATUS status = SubmitUrbSync(&urb);
    if (!NT_SUCCESS(status))
        return status;
    // A second is beyond any transfer the engine keeps in flight.
    *milliseconds = u.MaximumSendPathDelayInMilliSeconds < MaxSendPathDelayMs ? u.MaximumSendPathDelayInMilliSeconds
                                                                               : MaxSendPathDelayMs;
    return STATUS_SUCCESS;
}
