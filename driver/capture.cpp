// The capture direction of the streaming engine: the capture thread keeps
// param4 isochronous IN transfers in flight. Each completion's timing is
// tested where it completes, feeds the render side (capture-paced render
// inputs, implicit-feedback sizing) and is queued to CaptureCompletionList,
// whose deliverer (the completion itself at DISPATCH_LEVEL, else
// CaptureCompletionDpc) hands the frames to both capture outputs and sends
// the transfer again with the same buffer. A failure wakes the thread,
// which aborts and resets the pipe and carries on without a pause.
//
// Slots: CaptureSlotSemaphore hands out the right to one transfer each; the
// slot and the CapturePending count stay with a transfer while it is
// resubmitted and come back when it is released.
#include "adapter.h"

#include "entry.h"
#include "trace.h"

namespace {


bool IsSet(PRKEVENT event)
{
    return KeReadStateEvent(event) != 0;
}

void OnCaptureTransferComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, void* context, ULONG framesCovered)
{
    auto* c = static_cast<TransferContext*>(context);
    if (!c || !c->Adapter) {
        TraceError("capture completion without a context (%p)", context);
        return;
    }
    if (InterlockedExchange(&c->Adapter->InjectCaptureError, 0))
        status = STATUS_UNSUCCESSFUL;
    c->Adapter->RecordCaptureCompletion(status, bytes, startFrame, c, framesCovered);
}

}  // namespace

VOID CaptureThread(PVOID context)
{
    auto* adapter = static_cast<CUSBAudioAdapter*>(context);
    if (adapter)
        adapter->RunCaptureThread();
    else
        TraceError("capture thread without an adapter");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

VOID CaptureCompletionDpcRoutine(PKDPC, PVOID context, PVOID, PVOID)
{
    auto* adapter = static_cast<CUSBAudioAdapter*>(context);
    if (!adapter) {
        TraceError("capture DPC without an adapter");
        return;
    }
    adapter->DrainCaptureCompletions();
}

// ---------------------------------------------------------------------------
// Thread

void CUSBAudioAdapter::RunCaptureThread()
{
    PAGED_CODE();
    EngineDirectionState& e = CaptureEngine;
    KeClearEvent(&e.ErrorEvent);
    KeWaitForSingleObject(&CaptureSlotSemaphore, Executive, KernelMode, FALSE, nullptr);
    for (;;) {
        PVOID events[] = {&e.StopEvent, &e.ErrorEvent, &e.RunEvent};
        NTSTATUS wait = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wait == STATUS_WAIT_0)
            break;
        if (wait == STATUS_WAIT_1) {
            RecoverCapture();
        } else if (wait == STATUS_WAIT_0 + 2) {
            AddPending(EngineCapture);
            SubmitCaptureTransfer(nullptr, nullptr);
        } else {
            // Keep the slot for the next turn.
            continue;
        }
        KeWaitForSingleObject(&CaptureSlotSemaphore, Executive, KernelMode, FALSE, nullptr);
    }
    KeReleaseSemaphore(&CaptureSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
    KeWaitForSingleObject(&e.IdleEvent, Executive, KernelMode, FALSE, nullptr);
    if (StreamingInterface* node = UsbAudio.GetNode(EngineCapture))
        if (node->DataPipe)
            UsbAudio.ResetPipe(node->DataPipe);
}

void CUSBAudioAdapter::RecoverCapture()
{
    PAGED_CODE();
    EngineDirectionState& e = CaptureEngine;
    TraceEvents(TraceFlagNotice, "capture recovery begun");
    KeReleaseSemaphore(&CaptureSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
    StreamingInterface* node = UsbAudio.GetNode(EngineCapture);
    PUSBD_PIPE_INFORMATION pipe = node ? node->DataPipe : nullptr;
    // Their failures change nothing: the transfers start again either way.
    if (pipe)
        UsbAudio.AbortPipe(pipe);
    KeWaitForSingleObject(&e.IdleEvent, Executive, KernelMode, FALSE, nullptr);
    if (pipe)
        UsbAudio.ResetPipe(pipe);
    if (!pipe) {
        // No transfer can be made again: starting them would fail at once.
        StopDirectionOnFault(EngineCapture, "no capture data pipe");
        return;
    }
    if (BackOffRecovery(EngineCapture))
        return;
    KeClearEvent(&e.FirstCompletionEvent);
    KeClearEvent(&e.ErrorEvent);
    if (RenderInputPaced(AsioRenderInput) || RenderInputPaced(WaveRenderInput) || UsbAudio.IsImplicitFeedback())
        KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
    if (AsioBuffers && RenderInputPaced(AsioRenderInput))
        AsioBuffers->SignalError();
    TraceEvents(TraceFlagNotice, "capture recovery ended");
}

// ---------------------------------------------------------------------------
// Submission

void CUSBAudioAdapter::GiveUpCaptureTransfer(PVOID buffer, TransferContext* context)
{
    KeReleaseSemaphore(&CaptureSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
    if (context)
        ExFreeToNPagedLookasideList(&TransferContextLookaside, context);
    if (buffer)
        ExFreePoolWithTag(buffer, UsbAudioPoolTag);
    // Last: the thread may end as soon as the count reaches 0.
    ReleasePending(EngineCapture);
}

void CUSBAudioAdapter::SubmitCaptureTransfer(PVOID buffer, TransferContext* context)
{
    EngineDirectionState& e = CaptureEngine;
    if (IsSet(&e.StopEvent)) {
        TraceEvents(TraceFlagNotice, "capture transfer released: stopping");
        GiveUpCaptureTransfer(buffer, context);
        return;
    }
    // With implicit feedback the render side lives on captured sizes:
    // capture goes on while the run event is clear.
    if (!UsbAudio.IsImplicitFeedback() && !IsSet(&e.RunEvent)) {
        GiveUpCaptureTransfer(buffer, context);
        return;
    }
    if (IsSet(&e.ErrorEvent)) {
        GiveUpCaptureTransfer(buffer, context);
        return;
    }
    // A slot given back without a transfer is taken again at once: every
    // failure below stops the direction or goes through the recovery, which
    // pauses when nothing has completed since the last one.
    if (!buffer) {
        if (e.TransferBytes == 0) {
            GiveUpCaptureTransfer(buffer, context);
            StopDirectionOnFault(EngineCapture, "capture transfer without a size");
            return;
        }
        buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, e.TransferBytes, UsbAudioPoolTag);
        if (!buffer) {
            TraceError("capture transfer: no %u-byte buffer", e.TransferBytes);
            KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
            GiveUpCaptureTransfer(buffer, context);
            return;
        }
    }
    if (!context) {
        context = AllocateContext();
        if (!context) {
            TraceError("capture transfer: no context");
            KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
            GiveUpCaptureTransfer(buffer, context);
            return;
        }
    }
    context->Buffer = buffer;
    context->Size = e.TransferBytes;
    context->Adapter = this;
    NTSTATUS status = UsbAudio.RecvData(buffer, e.TransferBytes, OnCaptureTransferComplete, context);
    if (NT_SUCCESS(status))
        return;
    TraceError("capture transfer not sent, 0x%08X", (ULONG)status);
    KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
    GiveUpCaptureTransfer(buffer, context);
}

// ---------------------------------------------------------------------------
// Completion

void CUSBAudioAdapter::RecordCaptureCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame,
                                               TransferContext* context, ULONG framesCovered)
{
    RecordCompletion(context, status, bytes, startFrame, framesCovered);
    ProcessCaptureCompletion(context);
}

void CUSBAudioAdapter::ProcessCaptureCompletion(TransferContext* context)
{
    EngineDirectionState& e = CaptureEngine;
    ULONG p = e.MillisecondsPerTransfer;
    NTSTATUS status = CheckCompletionTiming(e, context, "capture");

    if (NT_SUCCESS(status)) {
        InterlockedIncrement(&e.CompletedSinceRecovery);
        ULONG bytes = context->Bytes;
        if (!AmdWorkaround) {
            for (IEngineRenderInput* input : RenderInputs)
                if (input)
                    input->Pull(bytes, context->StartFrame + p);
            // A length-prefixed device reads copies of the transfers in
            // flight: the frames just written go into them as well.
            UsbAudio.RefreshRenderCopies();
        }
        bool priming = PrimeImplicitSizes(bytes);
        ULONG frameBytes = e.FormatInfo.BytesPerFrame;
        // A block the priming did not take goes to the balance, keyed to
        // the bus frame it completed at: the render transfer sized at that
        // same frame never carries it, so the order of the two completions
        // of one instant decides nothing, at the start as later on. Until
        // render sizes its first transfer from the balance, the newest such
        // block stands in for the older ones: each block then reaches the
        // device a fixed number of transfers after it was captured, which
        // the write-ahead lead of a capture-paced input relies on.
        if (UsbAudio.IsImplicitFeedback() && !priming && frameBytes && IsSet(&RenderEngine.RunEvent)) {
            LONG f = (static_cast<LONG>(bytes) - static_cast<LONG>(e.NominalTransferBytes)) /
                     static_cast<LONG>(frameBytes);
            if (f >= e.LowerFrameDeviation && f <= e.UpperFrameDeviation) {
                KLOCK_QUEUE_HANDLE hold;
                KeAcquireInStackQueuedSpinLock(&BalanceLock, &hold);
                HoldSurplus(f, context->CompletionFrame);
                KeReleaseInStackQueuedSpinLock(&hold);
            }
        }
    }

    // The sinks take one block at a time in completion order: whoever finds
    // no one delivering delivers, the others append behind. A completion
    // already at DISPATCH_LEVEL delivers itself, which spares a DPC and a
    // wake-up per transfer; one below it (inside a submission) leaves the
    // delivery to the DPC. A transfer sent again during the delivery that
    // completes inside its submission is appended and delivered by the same
    // loop, never recursively.
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&CaptureCompletionListLock, &hold);
    InsertTailList(&CaptureCompletionList, &context->EngineLink);
    bool deliver = CaptureDraining == 0;
    CaptureDraining = 1;
    KeReleaseInStackQueuedSpinLock(&hold);
    if (!deliver)
        return;
    if (KeGetCurrentIrql() == DISPATCH_LEVEL)
        DrainCaptureCompletions();
    else
        KeInsertQueueDpc(&CaptureCompletionDpc, nullptr, nullptr);
}

// At DISPATCH_LEVEL, by the one caller that set CaptureDraining; clears it
// when the list is empty.
void CUSBAudioAdapter::DrainCaptureCompletions()
{
    for (;;) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLockAtDpcLevel(&CaptureCompletionListLock, &hold);
        PLIST_ENTRY link = IsListEmpty(&CaptureCompletionList) ? nullptr : RemoveHeadList(&CaptureCompletionList);
        if (!link)
            CaptureDraining = 0;
        KeReleaseInStackQueuedSpinLockFromDpcLevel(&hold);
        if (!link)
            return;
        DeliverCapture(CONTAINING_RECORD(link, TransferContext, EngineLink));
    }
}

void CUSBAudioAdapter::ArmAsioRings()
{
    PAGED_CODE();
    const USB_BUS_INTERFACE_USBDI_V1& bus = UsbAudio.BusInterface;
    ULONG frame = 0;
    if (bus.BusContext && bus.QueryBusTime && NT_SUCCESS(bus.QueryBusTime(bus.BusContext, &frame))) {
        WriteULongNoFence(&RingsArmFrame, frame);
        WriteULongNoFence(&RingsArmFrameValid, 1);
    } else {
        WriteULongNoFence(&RingsArmFrameValid, 0);
    }
    // The ring's start is a full barrier: a delivery that finds it started
    // reads the frame stored above.
    AsioBufferSet.Arm();
}

void CUSBAudioAdapter::DeliverCapture(TransferContext* context)
{
    EngineDirectionState& e = CaptureEngine;
    NTSTATUS status = context->Status;
    bool running = IsSet(&e.RunEvent);
    if (NT_SUCCESS(status)) {
        ULONG frameBytes = e.FormatInfo.BytesPerFrame;
        if (running && frameBytes) {
            ULONG frames = context->Bytes / frameBytes;
            // The ASIO capture ring takes the blocks that completed after
            // the frame it was armed at: one of that frame is left out
            // whether its completion ran before the arm or after it.
            bool beforeArm = ReadULongNoFence(&RingsArmFrameValid) &&
                             static_cast<LONG>(context->CompletionFrame - ReadULongNoFence(&RingsArmFrame)) <= 0;
            for (ULONG i = 0; i < CaptureOutputCount; ++i)
                if (CaptureOutputs[i] && !(i == AsioCaptureOutput && beforeArm))
                    CaptureOutputs[i]->Deliver(context->Buffer, frames);
        }
    } else {
        TraceError("capture transfer failed 0x%08X", (ULONG)status);
        // The ASIO sink raises its ring's error flag; the WaveRT sink
        // ignores it.
        if (running)
            for (IEngineCaptureOutput* output : CaptureOutputs)
                if (output)
                    output->Deliver(nullptr, 0);
        if (IsDeviceGoneStatus(status)) {
            MarkDeviceStopped(FunctionalDevice);
            RequestThreadStop(EngineCapture);
        }
        if (context->Bytes == 0)
            TraceEvents(TraceFlagNotice, "capture transfer failed with no data");
        KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
    }
    // Out again with its buffer, or released when the direction stops, is
    // not running or is in error.
    SubmitCaptureTransfer(context->Buffer, context);
}
