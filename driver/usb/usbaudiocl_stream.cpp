// CUSBAudioCL isochronous data and feedback transfers: the render URB with
// its packet plan (and the length-prefixed layout of QuirkLengthPrefix
// devices), capture transfers, the feedback request with its own completion,
// and the sizes the streaming engine asks for.
//
// Model: a render transfer of B audio bytes becomes P packets, one per I
// units, P a multiple of the packets of one 1 ms frame at high speed (8 / I)
// as the stack requires. The plan that paces it is chosen per transfer:
// implicit feedback (the engine passes the captured frames), explicit
// feedback (AppliedFeedback, 16.16 frames per unit, with FeedbackFraction
// carried) or the rate's sample pattern (PatternPosition carried).
// GetRenderTransferSize predicts the bytes of the explicit and pattern plans
// for whole milliseconds, so the carried state moves by exactly one
// transfer's worth each time.
#include "usbaudiocl_stream.h"

#include "trace.h"
#include "usbaudiocl.h"

namespace {

constexpr ULONG MicroframesPerFrame = 8;
constexpr ULONG FractionBits = 16;
constexpr ULONG FractionMask = 0xFFFF;
constexpr UCHAR HighSpeedMaxInterval = 4;
// Bytes "BPMT" in memory: the length-prefixed render block.
constexpr ULONG LengthPrefixPoolTag = POOL_TAG('B', 'P', 'M', 'T');
// 10.14 feedback in 3 bytes; shifted left by 2 it is 16.16.
constexpr ULONG Feedback10x14Bytes = 3;
constexpr ULONG Feedback16x16Bytes = 4;
constexpr ULONG Feedback10x14Shift = 2;

ULONG MaxPacketsOf(BOOLEAN highSpeed) { return highSpeed ? MaxIsoPacketsHighSpeed : MaxIsoPacketsFullSpeed; }

// Packets of one 1 ms frame: the granule of a high-speed packet count.
ULONG PacketsPerFrame(const RenderPlanInput& in)
{
    return in.HighSpeed ? MicroframesPerFrame / in.ServiceInterval : 1;
}

ULONG RoundUp(ULONG value, ULONG granule) { return (value + granule - 1) / granule * granule; }

const ULONG* PatternSequence(const RenderPlanInput& in, ULONG* length)
{
    *length = in.HighSpeed ? in.Row->MicroframeCount : in.Row->FrameCount;
    return in.HighSpeed ? in.Row->MicroframeCounts : in.Row->FrameCounts;
}

// Checks shared by every plan.
NTSTATUS CheckPlanInput(const RenderPlanInput& in)
{
    ULONG interval = in.ServiceInterval;
    if (in.BytesPerFrame == 0 || in.Bytes == 0 || in.Bytes % in.BytesPerFrame != 0 || interval == 0 ||
        (in.HighSpeed ? interval > MicroframesPerFrame || MicroframesPerFrame % interval != 0 : interval != 1))
        return STATUS_INVALID_PARAMETER;
    ULONG prefix = in.LengthPrefix ? LengthPrefixBytes : 0;
    if (in.MaxPacketBytes <= prefix)
        return STATUS_INVALID_PARAMETER;
    switch (in.Pacing) {
    case RenderPacing::Implicit:
        if (in.NominalPacketBytes == 0 || in.Milliseconds == 0 ||
            (in.ShortPacketAllowed && in.NominalPacketBytes < in.BytesPerFrame))
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    case RenderPacing::Explicit: {
        // A packet of I units must fit the pipe, or the value is no rate
        // this endpoint can run at. The carried fraction stays below one
        // frame, so a packet holds at most the value rounded up: whole
        // frames fill a pipe sized for exactly them.
        ULONGLONG framesPerPacket = ((ULONGLONG)in.Feedback * interval + FractionMask) >> FractionBits;
        if (in.Feedback == 0 || framesPerPacket * in.BytesPerFrame > in.MaxPacketBytes - prefix)
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    case RenderPacing::Pattern: {
        if (!in.Row)
            return STATUS_INVALID_PARAMETER;
        ULONG length = 0;
        const ULONG* sequence = PatternSequence(in, &length);
        if (!sequence || length == 0)
            return STATUS_INVALID_PARAMETER;
        return STATUS_SUCCESS;
    }
    }
    return STATUS_INVALID_PARAMETER;
}

// Implicit plan: K big (w + F) or small (w - F) packets among d nominal
// ones absorb the captured-minus-nominal frames; otherwise nominal packets
// until the bytes are placed.
struct ImplicitPlan {
    ULONG Big;
    ULONG Nominal;
    ULONG Small;
};

ImplicitPlan PlanImplicit(const RenderPlanInput& in)
{
    // One packet per service interval, so the transfer spans its milliseconds.
    LONGLONG d = (LONGLONG)in.Milliseconds * PacketsPerFrame(in);
    LONGLONG w = in.NominalPacketBytes;
    LONGLONG k = ((LONGLONG)in.Bytes - d * w) / (LONGLONG)in.BytesPerFrame;
    ImplicitPlan plan = {};
    if (k >= 1 && k <= d) {
        plan.Big = (ULONG)k;
        plan.Nominal = (ULONG)(d - k);
    } else if (k <= -1 && k >= -d && in.ShortPacketAllowed) {
        plan.Small = (ULONG)-k;
        plan.Nominal = (ULONG)(d + k);
    } else {
        plan.Nominal = (ULONG)(((ULONGLONG)in.Bytes + in.NominalPacketBytes - 1) / in.NominalPacketBytes);
    }
    return plan;
}

}  // namespace

NTSTATUS CountRenderPackets(const RenderPlanInput& in, const RenderPlanState& state, ULONG* packets)
{
    *packets = 0;
    NTSTATUS status = CheckPlanInput(in);
    if (!NT_SUCCESS(status))
        return status;
    const ULONG cap = MaxPacketsOf(in.HighSpeed);
    const ULONG interval = in.ServiceInterval;
    const ULONGLONG unitCap = (ULONGLONG)cap * interval;
    ULONGLONG count = 0;
    switch (in.Pacing) {
    case RenderPacing::Implicit: {
        ImplicitPlan plan = PlanImplicit(in);
        count = (ULONGLONG)plan.Big + plan.Nominal + plan.Small;
        break;
    }
    case RenderPacing::Explicit: {
        ULONG frac = state.FeedbackFraction & FractionMask;
        ULONGLONG total = 0;
        ULONGLONG units = 0;
        while (total < in.Bytes) {
            if (++units > unitCap)
                return STATUS_INVALID_PARAMETER;
            ULONGLONG sum = (ULONGLONG)frac + in.Feedback;
            total += (sum >> FractionBits) * in.BytesPerFrame;
            frac = (ULONG)(sum & FractionMask);
        }
        count = (units + interval - 1) / interval;
        break;
    }
    case RenderPacing::Pattern: {
        ULONG length = 0;
        const ULONG* sequence = PatternSequence(in, &length);
        ULONG pos = state.PatternPosition % length;
        ULONGLONG total = 0;
        ULONGLONG entries = 0;
        while (total < in.Bytes) {
            if (++entries > unitCap)
                return STATUS_INVALID_PARAMETER;
            total += (ULONGLONG)sequence[pos] * in.BytesPerFrame;
            pos = pos + 1 == length ? 0 : pos + 1;
        }
        count = (entries + interval - 1) / interval;
        break;
    }
    }
    if (count == 0 || count > cap)
        return STATUS_INVALID_PARAMETER;
    ULONG rounded = RoundUp((ULONG)count, PacketsPerFrame(in));
    if (rounded > cap)
        return STATUS_INVALID_PARAMETER;
    *packets = rounded;
    return STATUS_SUCCESS;
}

NTSTATUS LayoutRenderPackets(const RenderPlanInput& in, RenderPlanState* state, ULONG packets,
                             USBD_ISO_PACKET_DESCRIPTOR* out)
{
    NTSTATUS status = CheckPlanInput(in);
    if (!NT_SUCCESS(status) || packets == 0)
        return STATUS_INVALID_PARAMETER;
    const ULONG interval = in.ServiceInterval;
    const ULONG F = in.BytesPerFrame;
    RenderPlanState next = *state;
    ULONG placed = 0;
    auto put = [&](ULONG i, ULONG size) {
        ULONG left = in.Bytes - placed;
        ULONG length = size < left ? size : left;
        out[i].Offset = placed;
        out[i].Length = length;
        out[i].Status = USBD_STATUS_SUCCESS;
        placed += length;
    };

    switch (in.Pacing) {
    case RenderPacing::Implicit: {
        ImplicitPlan plan = PlanImplicit(in);
        ULONG w = in.NominalPacketBytes;
        ULONG small = in.ShortPacketAllowed ? w - F : w;
        ULONG i = 0;
        for (ULONG n = 0; n < plan.Big && i < packets; ++n)
            put(i++, w + F);
        for (ULONG n = 0; n < plan.Nominal && i < packets; ++n)
            put(i++, w);
        // The planned small packets, then those that fill the last frame
        // (Length 0 once the bytes are placed).
        while (i < packets)
            put(i++, small);
        break;
    }
    case RenderPacing::Explicit: {
        ULONGLONG units = 0;
        {
            ULONG frac = next.FeedbackFraction & FractionMask;
            ULONGLONG total = 0;
            while (total < in.Bytes) {
                ++units;
                ULONGLONG sum = (ULONGLONG)frac + in.Feedback;
                total += (sum >> FractionBits) * F;
                frac = (ULONG)(sum & FractionMask);
            }
        }
        ULONGLONG planned = (units + interval - 1) / interval;
        if (planned != packets) {
            // The frame granule added packets: spread the frames evenly over
            // all of them, so none stays empty. The fraction stays, since no
            // unit of the device's clock was walked.
            ULONG frames = in.Bytes / F;
            for (ULONG i = 0; i < packets; ++i)
                put(i, (frames / packets + (i < frames % packets ? 1 : 0)) * F);
            break;
        }
        ULONG frac = next.FeedbackFraction & FractionMask;
        for (ULONG i = 0; i < packets; ++i) {
            ULONG size = 0;
            for (ULONG u = 0; u < interval && placed + size < in.Bytes; ++u) {
                ULONGLONG sum = (ULONGLONG)frac + in.Feedback;
                ULONGLONG bytes = (sum >> FractionBits) * F;
                ULONG left = in.Bytes - placed - size;
                size += bytes < left ? (ULONG)bytes : left;
                frac = (ULONG)(sum & FractionMask);
            }
            put(i, size);
            next.FeedbackFraction = frac;
        }
        break;
    }
    case RenderPacing::Pattern: {
        ULONG length = 0;
        const ULONG* sequence = PatternSequence(in, &length);
        ULONG pos = next.PatternPosition % length;
        for (ULONG i = 0; i < packets; ++i) {
            ULONG size = 0;
            // Up to I entries per packet, as the count walked them; packets
            // past the data take none and leave the position alone.
            for (ULONG e = 0; e < interval && placed + size < in.Bytes; ++e) {
                ULONGLONG bytes = (ULONGLONG)sequence[pos] * F;
                ULONG left = in.Bytes - placed - size;
                size += bytes < left ? (ULONG)bytes : left;
                pos = pos + 1 == length ? 0 : pos + 1;
            }
            put(i, size);
        }
        next.PatternPosition = pos;
        break;
    }
    }

    if (placed != in.Bytes)
        return STATUS_INVALID_PARAMETER;
    ULONG room = in.MaxPacketBytes - (in.LengthPrefix ? LengthPrefixBytes : 0);
    for (ULONG i = 0; i < packets; ++i)
        if (out[i].Length > room)
            return STATUS_INVALID_PARAMETER;
    *state = next;
    return STATUS_SUCCESS;
}

ULONG AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                             ULONG count, ULONG* lastPacket)
{
    ULONG last = *lastPacket;
    ULONG lastRead = 0;
    // 64 bits: up to 1024 packets of any 32-bit value a device sends.
    ULONGLONG sum = 0;
    ULONG counted = 0;
    for (ULONG i = 0; i < count; ++i) {
        const USBD_ISO_PACKET_DESCRIPTOR& p = packets[i];
        if (USBD_ERROR(p.Status))
            continue;
        ULONG value;
        if (p.Length == 0) {
            value = last;
        } else if (p.Length == Feedback10x14Bytes || p.Length == Feedback16x16Bytes) {
            if (!buffer || p.Offset > bufferLength || p.Length > bufferLength - p.Offset)
                continue;
            const UCHAR* b = buffer + p.Offset;
            if (p.Length == Feedback10x14Bytes)
                value = ((ULONG)b[0] | (ULONG)b[1] << 8 | (ULONG)b[2] << 16) << Feedback10x14Shift;
            else
                value = (ULONG)b[0] | (ULONG)b[1] << 8 | (ULONG)b[2] << 16 | (ULONG)b[3] << 24;
            last = value;
            lastRead = value;
        } else {
            continue;
        }
        sum += value;
        counted++;
    }
    if (lastRead)
        *lastPacket = lastRead;
    return counted ? (ULONG)(sum / counted) : 0;
}

// ---------------------------------------------------------------------------
// CUSBAudioCL

namespace {

// The IRP completion of a feedback transfer: hands IRP and record to the
// object that sent it (only CUSBAudioCL::RecvFeedback installs it).
NTSTATUS FeedbackIrpCompletion(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* record = static_cast<UsbTransfer*>(context);
    if (!record || !record->Urb || !record->Owner) {
        TraceError("feedback completion without a record (%p)", context);
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    return static_cast<CUSBAudioCL*>(record->Owner)->_RecvFeedbackCompletionRoutine(device, irp, record);
}

// The plan of the next render transfer of an open render record, with the
// pacing chosen in the order implicit, explicit, pattern.
void FillRenderPlan(CUSBAudioCL& cl, ULONG bytes, ULONG milliseconds, RenderPlanInput* in)
{
    StreamingInterface* node = cl.RenderNode;
    *in = {};
    in->HighSpeed = cl.HighSpeed;
    in->ServiceInterval = cl.ServiceInterval ? cl.ServiceInterval : 1;
    in->BytesPerFrame = node->BytesPerFrame;
    in->NominalPacketBytes = node->NominalPacketBytes;
    in->ShortPacketAllowed = node->ShortPacketAllowed;
    in->Row = cl.PatternRow;
    in->Bytes = bytes;
    in->Milliseconds = milliseconds;
    in->MaxPacketBytes = node->DataPipe->MaximumPacketSize;
    in->LengthPrefix = cl.Quirk && (cl.Quirk->Flags & QuirkLengthPrefix);
    if (cl.IsImplicitFeedback()) {
        in->Pacing = RenderPacing::Implicit;
        // The implicit selection does not set the service interval; the
        // sizes came from the same endpoint descriptor.
        const AlternateSetting* alt =
            node->CurrentAlternate < node->AlternateCount ? &node->Alternates[node->CurrentAlternate] : nullptr;
        if (alt && alt->DataEndpoint)
            in->ServiceInterval = ServiceIntervalOf(cl.HighSpeed, alt->DataEndpoint->bInterval);
    } else if (node->FeedbackPipe) {
        in->Pacing = RenderPacing::Explicit;
        // Read once: the count and the layout of one transfer use one value.
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
        in->Feedback = node->AppliedFeedback;
        KeReleaseInStackQueuedSpinLock(&hold);
    } else {
        in->Pacing = RenderPacing::Pattern;
    }
}

}  // namespace

NTSTATUS CUSBAudioCL::SendData(PVOID systemAddress, PMDL mdl, ULONG bytes, ULONG milliseconds,
                               UsbTransferCallback callback, void* context)
{
    StreamingInterface* node = RenderNode;
    if (!node || !node->DataPipe)
        return STATUS_NOT_SUPPORTED;
    if (!callback || (!systemAddress && !mdl) || (mdl && MmGetMdlByteCount(mdl) < bytes)) {
        TraceError("render transfer refused: callback %p, buffer %p, MDL %p, %u bytes",
                   reinterpret_cast<void*>(callback), systemAddress, static_cast<void*>(mdl), bytes);
        return STATUS_INVALID_PARAMETER;
    }

    RenderPlanInput in;
    FillRenderPlan(*this, bytes, milliseconds, &in);
    RenderPlanState state = { PatternPosition, node->FeedbackFraction };
    ULONG packets = 0;
    NTSTATUS status = CountRenderPackets(in, state, &packets);
    if (!NT_SUCCESS(status)) {
        TraceError("render transfer of %u bytes over %u ms has no packet plan (pacing %u, F %u, nominal %u, "
                   "feedback 0x%08X, I %u)",
                   bytes, milliseconds, (ULONG)in.Pacing, in.BytesPerFrame, in.NominalPacketBytes, in.Feedback,
                   in.ServiceInterval);
        return status;
    }

    UsbTransfer* record = AllocateTransfer();
    if (!record) {
        TraceError("render transfer: no transfer record");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Callback = callback;
    record->Context = context;
    record->Pipe = node->DataPipe;
    // The completion reports the audio bytes, also when a prefix makes the
    // URB's buffer longer.
    record->DataLength = bytes;

    PURB urb = nullptr;
    const UCHAR* source = nullptr;
    if (in.LengthPrefix) {
        source = static_cast<const UCHAR*>(systemAddress ? systemAddress
                                                         : MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
        ULONGLONG blockSize = (ULONGLONG)bytes + (ULONGLONG)LengthPrefixBytes * packets;
        if (!source || blockSize > MAXULONG) {
            TraceError("render transfer: no address for %u bytes", bytes);
            FreeTransfer(record);
            return source ? STATUS_INVALID_PARAMETER : STATUS_INSUFFICIENT_RESOURCES;
        }
        record->ExtraBuffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)blockSize, LengthPrefixPoolTag);
        if (!record->ExtraBuffer) {
            TraceError("render transfer: no %u-byte length-prefixed block", (ULONG)blockSize);
            FreeTransfer(record);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        record->ExtraBufferSize = (ULONG)blockSize;
    }

    urb = TakeIsochUrb(node->DataPipe->PipeHandle, packets, &record->UrbPackets);
    if (!urb) {
        TraceError("render transfer: no URB of %u packets", packets);
        FreeTransfer(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG urbSize = (ULONG)GET_ISO_URB_SIZE(packets);
    struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = (USHORT)urbSize;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = node->DataPipe->PipeHandle;
    iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
    iso.NumberOfPackets = packets;

    status = LayoutRenderPackets(in, &state, packets, iso.IsoPacket);
    if (!NT_SUCCESS(status)) {
        TraceError("render transfer of %u bytes in %u packets: a packet exceeds %u bytes", bytes, packets,
                   in.MaxPacketBytes);
        USBD_UrbFree(UsbdHandle, urb);
        FreeTransfer(record);
        return status;
    }

    if (in.LengthPrefix) {
        // Each packet: its count, then its audio bytes; empty packets at the
        // end still carry a count of 0.
        auto* block = static_cast<UCHAR*>(record->ExtraBuffer);
        ULONG blockSize = record->ExtraBufferSize;
        for (ULONG i = 0; i < packets; ++i) {
            USBD_ISO_PACKET_DESCRIPTOR& p = iso.IsoPacket[i];
            ULONG at = p.Offset + LengthPrefixBytes * i;
            ULONG length = p.Length;
            block[at] = (UCHAR)length;
            block[at + 1] = (UCHAR)(length >> 8);
            block[at + 2] = (UCHAR)(length >> 16);
            block[at + 3] = (UCHAR)(length >> 24);
            SafeCopyMemory(block + at + LengthPrefixBytes, blockSize - at - LengthPrefixBytes, source + p.Offset,
                           length);
            p.Offset = at;
            p.Length = length + LengthPrefixBytes;
        }
        iso.TransferBuffer = block;
        iso.TransferBufferMDL = nullptr;
        iso.TransferBufferLength = blockSize;
        record->CopySource = source;
    } else {
        iso.TransferBuffer = systemAddress;
        iso.TransferBufferMDL = systemAddress ? nullptr : mdl;
        iso.TransferBufferLength = bytes;
    }

    // Before the submission: its completion may run inside it and lay out
    // the next transfer.
    PatternPosition = state.PatternPosition;
    node->FeedbackFraction = state.FeedbackFraction;

    // On the list before the submission: the completion, which may run
    // inside it, takes the record off before the block is freed.
    if (record->CopySource) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&CopyLock, &hold);
        InsertTailList(&CopiedTransfers, &record->CopyLink);
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    status = SubmitUrb(urb, record);
    if (!NT_SUCCESS(status)) {
        ForgetCopiedTransfer(record);
        USBD_UrbFree(UsbdHandle, urb);
        FreeTransfer(record);
    }
    return status;
}

void CUSBAudioCL::ForgetCopiedTransfer(UsbTransfer* record)
{
    if (!record || !record->CopySource)
        return;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&CopyLock, &hold);
    RemoveEntryList(&record->CopyLink);
    KeReleaseInStackQueuedSpinLock(&hold);
    record->CopySource = nullptr;
}

void CUSBAudioCL::RefreshRenderCopies()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&CopyLock, &hold);
    for (PLIST_ENTRY l = CopiedTransfers.Flink; l != &CopiedTransfers; l = l->Flink) {
        UsbTransfer* record = CONTAINING_RECORD(l, UsbTransfer, CopyLink);
        // The block is read as it was laid out: each packet a 32-bit count,
        // then that many bytes of the caller's data, which follow on from
        // the previous packet's.
        auto* block = static_cast<UCHAR*>(record->ExtraBuffer);
        ULONG size = record->ExtraBufferSize;
        ULONG audio = 0;
        for (ULONG at = 0; block && size - at >= LengthPrefixBytes;) {
            ULONG length = ReadLe32(block + at);
            at += LengthPrefixBytes;
            if (length > size - at || length > record->DataLength - audio)
                break;
            SafeCopyMemory(block + at, size - at, record->CopySource + audio, length);
            audio += length;
            at += length;
        }
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

NTSTATUS CUSBAudioCL::RecvData(PVOID buffer, ULONG bytes, UsbTransferCallback callback, void* context)
{
    if (!CaptureNode)
        return STATUS_INVALID_PARAMETER;
    if (!CaptureNode->DataPipe)
        return STATUS_NOT_SUPPORTED;
    if (!buffer && bytes) {
        TraceError("capture transfer of %u bytes without a buffer", bytes);
        return STATUS_INVALID_PARAMETER;
    }
    return SubmitIsochIn(CaptureNode->DataPipe, buffer, bytes, callback, context);
}

NTSTATUS CUSBAudioCL::RecvFeedback(PVOID buffer, ULONG bytes, UsbTransferCallback callback, void* context)
{
    StreamingInterface* node = RenderNode;
    PUSBD_PIPE_INFORMATION pipe = node ? node->FeedbackPipe : nullptr;
    if (!pipe || pipe->PipeType != UsbdPipeTypeIsochronous || pipe->MaximumPacketSize == 0 || !callback ||
        !buffer || bytes == 0) {
        TraceError("feedback request refused: pipe %p, %u bytes at %p", static_cast<void*>(pipe), bytes, buffer);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG maxPacket = pipe->MaximumPacketSize;
    ULONG packets = bytes <= maxPacket ? 1 : bytes / maxPacket + (bytes % maxPacket ? 1 : 0);
    if (packets > MaxPacketsOf(HighSpeed)) {
        TraceError("feedback request of %u bytes: %u packets", bytes, packets);
        return STATUS_INVALID_PARAMETER;
    }

    UsbTransfer* record = AllocateTransfer();
    if (!record) {
        TraceError("feedback request: no transfer record");
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Callback = callback;
    record->Context = context;
    record->Pipe = pipe;
    record->DataLength = bytes;

    PURB urb = nullptr;
    urb = TakeIsochUrb(pipe->PipeHandle, packets, &record->UrbPackets);
    if (!urb) {
        TraceError("feedback request: no URB of %u packets", packets);
        FreeTransfer(record);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG urbSize = (ULONG)GET_ISO_URB_SIZE(packets);
    struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    iso.Hdr.Length = (USHORT)urbSize;
    iso.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    iso.PipeHandle = pipe->PipeHandle;
    iso.TransferFlags = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    iso.TransferBuffer = buffer;
    iso.TransferBufferLength = bytes;
    iso.NumberOfPackets = packets;
    // The last slot ends at the buffer's end: the stack sizes it from there.
    for (ULONG i = 0; i < packets; ++i)
        iso.IsoPacket[i].Offset = i * maxPacket;

    NTSTATUS status = SubmitUrb(urb, record, FeedbackIrpCompletion);
    if (!NT_SUCCESS(status)) {
        USBD_UrbFree(UsbdHandle, urb);
        FreeTransfer(record);
    }
    return status;
}

NTSTATUS CUSBAudioCL::_RecvFeedbackCompletionRoutine(PDEVICE_OBJECT, PIRP irp, UsbTransfer* record)
{
    PURB urb = record->Urb;
    struct _URB_ISOCH_TRANSFER& iso = urb->UrbIsochronousTransfer;
    NTSTATUS status = irp->IoStatus.Status;
    ULONG value = 0;
    ULONG startFrame = 0;
    if (!NT_SUCCESS(status)) {
        TraceError("feedback transfer failed 0x%08X, USBD status 0x%08X", (ULONG)status, (ULONG)iso.Hdr.Status);
    } else {
        startFrame = iso.StartFrame;
        if (iso.TransferBufferLength == 0) {
            value = RenderNode ? RenderNode->LastFeedbackPacket : 0;
        } else {
            const UCHAR* data = static_cast<const UCHAR*>(iso.TransferBuffer);
            if (!data && iso.TransferBufferMDL)
                data = static_cast<const UCHAR*>(
                    MmGetSystemAddressForMdlSafe(iso.TransferBufferMDL, NormalPagePriority));
            // The walk is bounded by the buffer this request gave: the stack
            // writes back the bytes received, which end before the slots do.
            if (data && RenderNode)
                value = AverageFeedbackPackets(data, record->DataLength, iso.IsoPacket, iso.NumberOfPackets,
                                               &RenderNode->LastFeedbackPacket);
        }
    }
    record->Urb = nullptr;
    GiveBackIsochUrb(iso.PipeHandle, urb, record->UrbPackets);
    // Record and IRP go back first: the next request reuses them.
    UsbTransferCallback callback = record->Callback;
    void* callbackContext = record->Context;
    ReturnTransfer(record, irp);
    // Exactly once, whatever the outcome; it may send the next request.
    if (callback)
        callback(status, value, startFrame, callbackContext, 0);
    TransferGuard.Release();
    return STATUS_MORE_PROCESSING_REQUIRED;
}

ULONG CUSBAudioCL::GetRenderTransferSize(ULONG milliseconds, ULONG feedback)
{
    RenderSizeCursor cursor = GetRenderSizeCursor();
    return PredictRenderTransferSize(milliseconds, feedback, &cursor);
}

RenderSizeCursor CUSBAudioCL::GetRenderSizeCursor()
{
    StreamingInterface* node = RenderNode;
    return {node ? node->FeedbackFraction : 0, PatternPosition};
}

void CUSBAudioCL::SetAppliedFeedback(ULONG feedback)
{
    StreamingInterface* node = RenderNode;
    if (!node || !node->FeedbackPipe)
        return;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
    node->AppliedFeedback = feedback;
    KeReleaseInStackQueuedSpinLock(&hold);
}

ULONG CUSBAudioCL::PredictRenderTransferSize(ULONG milliseconds, ULONG feedback, RenderSizeCursor* cursor)
{
    StreamingInterface* node = RenderNode;
    if (!node)
        return 0;
    ULONG interval = ServiceInterval ? ServiceInterval : 1;
    // Whole milliseconds: (8 / I) packets of I microframes each.
    ULONGLONG units = HighSpeed ? (ULONGLONG)milliseconds * (MicroframesPerFrame / interval) * interval
                                : milliseconds;
    ULONGLONG frames = 0;
    if (node->FeedbackPipe) {
        ULONGLONG sum = (cursor->FeedbackFraction & FractionMask) + units * feedback;
        frames = sum >> FractionBits;
        cursor->FeedbackFraction = (ULONG)(sum & FractionMask);
    } else if (PatternRow) {
        ULONG length = HighSpeed ? PatternRow->MicroframeCount : PatternRow->FrameCount;
        const ULONG* sequence = HighSpeed ? PatternRow->MicroframeCounts : PatternRow->FrameCounts;
        if (length == 0 || !sequence)
            return 0;
        ULONG pos = cursor->PatternPosition % length;
        // At most the stack's packet limit of entries: more is no transfer.
        if (units > (ULONGLONG)MaxIsoPacketsHighSpeed * MicroframesPerFrame)
            return 0;
        for (ULONGLONG u = 0; u < units; ++u) {
            frames += sequence[pos];
            pos = pos + 1 == length ? 0 : pos + 1;
        }
        cursor->PatternPosition = pos;
    }
    ULONGLONG bytes = frames * node->BytesPerFrame;
    return bytes > MAXULONG ? 0 : (ULONG)bytes;
}

ULONG CUSBAudioCL::GetFeedbackTransferSize()
{
    if (!RenderNode || !RenderNode->FeedbackPipe)
        return 0;
    const USBD_PIPE_INFORMATION* pipe = RenderNode->FeedbackPipe;
    ULONG bytes = (ULONG)pipe->MaximumPacketSize * 4;
    if (HighSpeed) {
        UCHAR interval = pipe->Interval < 1 ? 1 : pipe->Interval > HighSpeedMaxInterval ? HighSpeedMaxInterval
                                                                                       : pipe->Interval;
        // 4 ms of packets, one every 2^(Interval-1) microframes.
        bytes <<= HighSpeedMaxInterval - interval;
    }
    return bytes;
}

NTSTATUS CUSBAudioCL::GetDataPipe(UCHAR direction, PDRMFORWARD forward)
{
    StreamingInterface* node = GetNode(direction);
    if (!forward || !node || !node->DataPipe)
        return STATUS_UNSUCCESSFUL;
    forward->Flags = 0;
    forward->DeviceObject = TargetDevice;
    forward->FileObject = nullptr;
    forward->Context = node->DataPipe->PipeHandle;
    return STATUS_SUCCESS;
}
