// The render direction of the streaming engine: the render thread owns a
// fixed set of transfer contexts and keeps up to param2 isochronous OUT
// transfers in flight. Each transfer is sized when it is sent (implicit
// feedback, explicit feedback or the rate's sample pattern), filled with
// silence, mixed from the render inputs and sent; each completion checks
// timing and byte count, lets the inputs account for what was played and
// sends the context again at once. A failure wakes the thread, which lets
// every transfer drain, resets the pipes, waits 25 ms and re-primes.
//
// Slots: RenderSlotSemaphore and FeedbackSlotSemaphore hand out the right to
// one submission attempt each; the slot stays with a transfer while it is in
// flight and comes back when an attempt gives up. RenderPending and
// FeedbackPending count the same attempts, so the idle events say that every
// context is home.
//
// Submissions run one at a time (RenderSendActive) with no lock held across
// CUSBAudioCL::SendData: a failed transfer may complete inside it, and its
// completion must be free to take the engine's locks.
#include "adapter.h"

#include "entry.h"
#include "trace.h"

namespace {

constexpr ULONG FeedbackOne = 0x10000;              // 1.0 in 16.16
constexpr LONGLONG RenderRecoveryDelayHns = 250000; // 25 ms
constexpr LONGLONG RestartPollHns = 10000;          // 1 ms
// The re-priming waits this long for capture to size the render contexts;
// without captured frames it gives up, so a stop waiting for the re-priming
// to end is never held for good.
constexpr LONGLONG RePrimingTimeoutHns = 10000000;  // 1 s
constexpr LONG DumpRenderBuffersMode = -2;
constexpr ULONG DumpBytesPerLine = 16;
constexpr LONG RestartFree = 0;
constexpr LONG RestartRePriming = 2;

bool IsSet(PRKEVENT event)
{
    return KeReadStateEvent(event) != 0;
}

void Delay(LONGLONG hns)
{
    LARGE_INTEGER t;
    t.QuadPart = -hns;
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

TransferContext* ContextOfEngineLink(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, TransferContext, EngineLink);
}

void OnRenderTransferComplete(NTSTATUS status, ULONG bytes, ULONG startFrame, void* context, ULONG framesCovered)
{
    auto* c = static_cast<TransferContext*>(context);
    if (!c || !c->Adapter) {
        TraceError("render completion without a context (%p)", context);
        return;
    }
    if (InterlockedExchange(&c->Adapter->InjectRenderError, 0))
        status = STATUS_UNSUCCESSFUL;
    c->Adapter->RecordRenderCompletion(status, bytes, startFrame, c, framesCovered);
}

void OnFeedbackComplete(NTSTATUS status, ULONG value, ULONG startFrame, void* context, ULONG)
{
    auto* c = static_cast<TransferContext*>(context);
    if (!c || !c->Adapter) {
        TraceError("feedback completion without a context (%p)", context);
        return;
    }
    c->Adapter->OnFeedbackTransfer(status, value, startFrame, c);
}

void RenderRetryWorkItem(PDEVICE_OBJECT, PVOID context)
{
    auto* c = static_cast<TransferContext*>(context);
    CUSBAudioAdapter* adapter = c->Adapter;
    IoFreeWorkItem(c->WorkItem);
    c->WorkItem = nullptr;
    // Finds the error event set and puts the context back.
    adapter->SubmitRenderTransfer(c);
    adapter->ReleaseWorkItem();
}

void FeedbackRetryWorkItem(PDEVICE_OBJECT, PVOID context)
{
    auto* c = static_cast<TransferContext*>(context);
    CUSBAudioAdapter* adapter = c->Adapter;
    IoFreeWorkItem(c->WorkItem);
    c->WorkItem = nullptr;
    if (adapter) {
        adapter->IssueFeedbackRequest(c->Buffer, c);
        adapter->ReleaseWorkItem();
    }
}

}  // namespace

VOID RenderThread(PVOID context)
{
    auto* adapter = static_cast<CUSBAudioAdapter*>(context);
    if (adapter)
        adapter->RunRenderThread();
    else
        TraceError("render thread without an adapter");
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// Thread

bool CUSBAudioAdapter::CreateRenderContexts()
{
    ULONG wanted = RenderEngine.TransfersInFlight;
    // The workaround sizes and queues each context at its completion, one
    // turn ahead of its sending.
    if (AmdWorkaround)
        wanted = 2 * wanted + 1;
    ULONG bytes = RenderEngine.TransferBytes;
    RenderContextCount = 0;
    for (ULONG i = 0; i < wanted && bytes; ++i) {
        TransferContext* c = AllocateContext();
        if (!c)
            break;
        c->Buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, UsbAudioPoolTag);
        c->Mdl = c->Buffer ? IoAllocateMdl(c->Buffer, bytes, FALSE, FALSE, nullptr) : nullptr;
        if (!c->Mdl) {
            if (c->Buffer)
                ExFreePoolWithTag(c->Buffer, UsbAudioPoolTag);
            ExFreeToNPagedLookasideList(&TransferContextLookaside, c);
            TraceError("render context %u of %u not made", i, wanted);
            break;
        }
        MmBuildMdlForNonPagedPool(c->Mdl);
        c->Flags = RenderContextCount & ContextIndexMask;
        c->Adapter = this;
        FillRenderSilence(c->Buffer, bytes);
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        InsertTailList(&RenderContextList, &c->EngineLink);
        KeReleaseInStackQueuedSpinLock(&hold);
        ++RenderContextCount;
    }
    if (RenderContextCount == 0)
        return false;
    // Never more slots than contexts: a slot without a context would give
    // its attempt up and be taken again at once.
    if (RenderContextCount < static_cast<ULONG>(RenderSlotCount)) {
        RenderSlotCount = static_cast<LONG>(RenderContextCount);
        ResetRenderSlots(EngineRender);
    }
    return true;
}

void CUSBAudioAdapter::FreeRenderContexts()
{
    for (IEngineRenderInput* input : RenderInputs)
        if (input)
            input->ResetQueue();
    for (;;) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        PLIST_ENTRY link = IsListEmpty(&RenderContextList) ? nullptr : RemoveHeadList(&RenderContextList);
        KeReleaseInStackQueuedSpinLock(&hold);
        if (!link)
            break;
        TransferContext* c = ContextOfEngineLink(link);
        IoFreeMdl(c->Mdl);
        ExFreePoolWithTag(c->Buffer, UsbAudioPoolTag);
        ExFreeToNPagedLookasideList(&TransferContextLookaside, c);
    }
    RenderContextCount = 0;
}

void CUSBAudioAdapter::RunRenderThread()
{
    PAGED_CODE();
    if (CreateRenderContexts()) {
        RenderLoop();
    } else {
        TraceError("render thread without contexts (%u bytes per transfer)", RenderEngine.TransferBytes);
        KeWaitForSingleObject(&RenderEngine.StopEvent, Executive, KernelMode, FALSE, nullptr);
    }
    FreeRenderContexts();
}

void CUSBAudioAdapter::RenderLoop()
{
    PAGED_CODE();
    EngineDirectionState& e = RenderEngine;
    bool explicitFeedback = IsExplicitFeedback();
    KeClearEvent(&e.ErrorEvent);
    if (UsbAudio.IsImplicitFeedback())
        WaitImplicitPriming(false);
    else if (explicitFeedback)
        KeSetEvent(&FeedbackEnabledEvent, IO_NO_INCREMENT, FALSE);
    if (AmdWorkaround) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        ForgetRenderSizesLocked();
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                for (PLIST_ENTRY l = RenderContextList.Flink; l != &RenderContextList; l = l->Flink)
                    input->Queue(ContextOfEngineLink(l));
        KeReleaseInStackQueuedSpinLock(&hold);
    }

    enum class Slot { None, Render, Feedback };
    for (;;) {
        PVOID slots[] = {&RenderSlotSemaphore, &FeedbackSlotSemaphore};
        NTSTATUS wait = KeWaitForMultipleObjects(2, slots, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        Slot slot = wait == STATUS_WAIT_0 ? Slot::Render : wait == STATUS_WAIT_1 ? Slot::Feedback : Slot::None;
        if (slot == Slot::None)
            TraceError("render slot wait returned 0x%08X", (ULONG)wait);
        auto giveBack = [&] {
            if (slot == Slot::Render)
                KeReleaseSemaphore(&RenderSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
            else if (slot == Slot::Feedback)
                KeReleaseSemaphore(&FeedbackSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
        };

        PVOID events[] = {&e.StopEvent, &e.ErrorEvent, &e.RunEvent};
        wait = KeWaitForMultipleObjects(3, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (wait == STATUS_WAIT_0) {
            giveBack();
            break;
        }
        if (wait == STATUS_WAIT_1) {
            giveBack();
            RecoverRender();
        } else if (wait == STATUS_WAIT_0 + 2 && slot == Slot::Render) {
            AddPending(EngineRender);
            SubmitRenderTransfer(nullptr);
        } else if (wait == STATUS_WAIT_0 + 2 && slot == Slot::Feedback) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&FeedbackPendingLock, &hold);
            if (++FeedbackPending == 1)
                KeClearEvent(&FeedbackIdleEvent);
            KeReleaseInStackQueuedSpinLock(&hold);
            IssueFeedbackRequest(nullptr, nullptr);
        } else {
            giveBack();
        }
    }

    KeWaitForSingleObject(&e.IdleEvent, Executive, KernelMode, FALSE, nullptr);
    if (explicitFeedback) {
        KeClearEvent(&FeedbackEnabledEvent);
        KeWaitForSingleObject(&FeedbackIdleEvent, Executive, KernelMode, FALSE, nullptr);
    }
}

void CUSBAudioAdapter::RecoverRender()
{
    PAGED_CODE();
    EngineDirectionState& e = RenderEngine;
    bool explicitFeedback = IsExplicitFeedback();
    TraceEvents(TraceFlagNotice, "render recovery begun");
    KeWaitForSingleObject(&e.IdleEvent, Executive, KernelMode, FALSE, nullptr);
    if (explicitFeedback) {
        KeClearEvent(&FeedbackEnabledEvent);
        KeWaitForSingleObject(&FeedbackIdleEvent, Executive, KernelMode, FALSE, nullptr);
    }
    StreamingInterface* node = UsbAudio.GetNode(EngineRender);
    NTSTATUS status = UsbAudio.ResetPipe(node ? node->DataPipe : nullptr);
    if (!NT_SUCCESS(status))
        TraceError("render data pipe reset failed 0x%08X", (ULONG)status);
    if (explicitFeedback) {
        status = UsbAudio.ResetPipe(node->FeedbackPipe);
        if (!NT_SUCCESS(status))
            TraceError("render feedback pipe reset failed 0x%08X", (ULONG)status);
        // Every render slot is home; ResetRenderSlots below takes them back.
        InterlockedExchange(&RenderSlotsOpened, 0);
    }
    for (IEngineRenderInput* input : RenderInputs)
        if (input)
            input->ResetQueue();
    KeClearEvent(&e.ErrorEvent);
    Delay(RenderRecoveryDelayHns);
    ResetRenderSlots(EngineRender);

    // A start or stop running now is waited for: skipping the re-priming
    // would leave explicit feedback disabled and the render direction silent
    // until the next full stop. A stop ends the wait through the stop event.
    // A start of this direction that waits for its first completion holds
    // RestartWord and EngineMutex until that completion, which only the
    // re-priming can bring: it re-primes under the start's hold instead.
    bool forStart = false;
    for (bool backedOff = false;;) {
        if (IsSet(&e.StopEvent)) {
            TraceEvents(TraceFlagNotice, "render recovery ends with the thread");
            return;
        }
        if (!backedOff) {
            backedOff = true;
            if (BackOffRecovery(EngineRender))
                continue;
        }
        if (InterlockedCompareExchange(&RestartWord, RestartRePriming, RestartFree) == RestartFree)
            break;
        // Claimed only while the start still waits: one whose wait has just
        // ended is on its way out and will free RestartWord.
        KeClearEvent(&e.RePrimedEvent);
        if (InterlockedCompareExchange(&e.StartWaiting, StartHoldClaimed, StartWaitingForCompletion) ==
            StartWaitingForCompletion) {
            forStart = true;
            break;
        }
        KeSetEvent(&e.RePrimedEvent, IO_NO_INCREMENT, FALSE);
        CFineTimerResolution fine;
        Delay(RestartPollHns);
    }
    TraceEvents(TraceFlagNotice, "render re-priming");
    RePrimeRender(forStart);
    TraceEvents(TraceFlagNotice, "render recovery ended");
}

// forStart: under the hold of a start waiting for the first completion,
// which keeps every other start and stop out; RestartWord and EngineMutex
// stay the start's.
void CUSBAudioAdapter::RePrimeRender(bool forStart)
{
    PAGED_CODE();
    EngineDirectionState& e = RenderEngine;
    // A stop that slipped in before RestartWord was taken holds EngineMutex
    // while it waits for this thread; its stop event ends the wait.
    PVOID objects[] = {&EngineMutex, &e.StopEvent};
    NTSTATUS wait = forStart ? STATUS_WAIT_0
                             : KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, nullptr,
                                                        nullptr);
    if (wait != STATUS_WAIT_0 && wait != STATUS_ABANDONED_WAIT_0) {
        InterlockedExchange(&RestartWord, RestartFree);
        return;
    }
    {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        KeClearEvent(&e.FirstCompletionEvent);
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->ResetQueue();
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    if (UsbAudio.IsImplicitFeedback())
        WaitImplicitPriming(true);
    else if (IsExplicitFeedback())
        KeSetEvent(&FeedbackEnabledEvent, IO_NO_INCREMENT, FALSE);
    if (AsioBuffers && RenderInputPaced(AsioRenderInput))
        AsioBuffers->SignalError();
    {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        if (AmdWorkaround)
            ForgetRenderSizesLocked();
        for (PLIST_ENTRY l = RenderContextList.Flink; l != &RenderContextList; l = l->Flink) {
            TransferContext* c = ContextOfEngineLink(l);
            FillRenderSilence(c->Buffer, e.TransferBytes);
            if (AmdWorkaround)
                for (IEngineRenderInput* input : RenderInputs)
                    if (input)
                        input->Queue(c);
        }
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    for (IEngineRenderInput* input : RenderInputs)
        if (input)
            input->ResetLead();
    if (forStart) {
        TraceEvents(TraceFlagNotice, "render re-primed under the waiting start's hold");
        // Still waiting: the hold can be claimed again by a later recovery.
        InterlockedCompareExchange(&e.StartWaiting, StartWaitingForCompletion, StartHoldClaimed);
        KeSetEvent(&e.RePrimedEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeReleaseMutex(&EngineMutex, FALSE);
    InterlockedExchange(&RestartWord, RestartFree);
}

bool CUSBAudioAdapter::RenderInputPaced(ULONG index)
{
    IEngineRenderInput* input = RenderInputs[index];
    return input && input->IsRunning() && input->IsCapturePaced();
}

// An ASIO render input without a capture ring: its host waits on render
// completions, which end with the device, and must be told.
void CUSBAudioAdapter::SignalAsioRenderFailure()
{
    IEngineRenderInput* input = RenderInputs[AsioRenderInput];
    if (AsioBuffers && input && input->IsRunning() && !input->IsCapturePaced())
        AsioBuffers->SignalRenderFailure();
}

void CUSBAudioAdapter::FillRenderSilence(PVOID buffer, ULONG bytes)
{
    // An unallocated render ring's silence byte is 0.
    if (AsioBuffers)
        AsioBuffers->FillRenderSilence(buffer, bytes);
    else
        RtlZeroMemory(buffer, bytes);
}

// ---------------------------------------------------------------------------
// Submission

// The size of a context's next transfer; 0 when none can be had.
ULONG CUSBAudioAdapter::SizeRenderTransfer(TransferContext* context, bool firstCompletionSeen)
{
    EngineDirectionState& e = RenderEngine;
    if (UsbAudio.IsImplicitFeedback()) {
        // Before the first completion the size stays as the priming set it.
        if (!firstCompletionSeen)
            return context->Size;
        LONG size = static_cast<LONG>(e.NominalTransferBytes);
        if (size != 0) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&BalanceLock, &hold);
            // The first sizing ends the stand-in: blocks that completed at
            // its frame or later are held and join as in the steady state.
            FoldSurplusBefore(ReadULongNoFence(&RenderSizingFrame));
            SurplusStandIn = 0;
            LONG t = ImplicitFrameBalance;
            if (t < e.LowerFrameDeviation)
                t = e.LowerFrameDeviation;
            if (t > e.UpperFrameDeviation)
                t = e.UpperFrameDeviation;
            ImplicitFrameBalance -= t;
            KeReleaseInStackQueuedSpinLock(&hold);
            size += t * static_cast<LONG>(e.FormatInfo.BytesPerFrame);
        }
        return size > 0 ? static_cast<ULONG>(size) : 0;
    }
    ULONG feedback = 0;
    StreamingInterface* node = UsbAudio.GetNode(EngineRender);
    if (node && node->FeedbackPipe) {
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
        // Sized ahead, the value is applied when the context is sent.
        if (!AmdWorkaround)
            node->AppliedFeedback = node->LatestFeedback;
        feedback = node->LatestFeedback;
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    context->Feedback = feedback;
    if (AmdWorkaround)
        return UsbAudio.PredictRenderTransferSize(e.MillisecondsPerTransfer, feedback, &RenderCursor);
    return UsbAudio.GetRenderTransferSize(e.MillisecondsPerTransfer, feedback);
}

// Host-controller workaround, under RenderContextListLock: every context is
// to be sized again, from the render record as it stands once nothing is in
// flight.
void CUSBAudioAdapter::ForgetRenderSizesLocked()
{
    RenderCursorValid = 0;
    for (PLIST_ENTRY l = RenderContextList.Flink; l != &RenderContextList; l = l->Flink)
        ContextOfEngineLink(l)->Flags &= ~ContextSized;
}

// Host-controller workaround, under RenderContextListLock: sizes a context
// for its next send, fills it with silence and mixes the inputs that are not
// paced by capture into it. Contexts are sized in the order they are sent,
// so each one's size is what its layout will carry. A size of 0 or beyond
// the buffer is kept as 0: nothing writes into the context, and its send
// raises the stream error.
void CUSBAudioAdapter::PrepareAheadLocked(TransferContext* context)
{
    EngineDirectionState& e = RenderEngine;
    if (!RenderCursorValid) {
        RenderCursor = UsbAudio.GetRenderSizeCursor();
        RenderCursorValid = 1;
    }
    ULONG size = SizeRenderTransfer(context, IsSet(&e.FirstCompletionEvent));
    if (size > e.TransferBytes) {
        TraceError("render transfer of %u bytes beyond its %u-byte buffer", size, e.TransferBytes);
        size = 0;
    }
    context->Size = size;
    context->Flags |= ContextSized;
    if (size == 0)
        return;
    FillRenderSilence(context->Buffer, size);
    for (IEngineRenderInput* input : RenderInputs)
        if (input && input->IsRunning() && !input->IsCapturePaced())
            input->CopyInto(context->Buffer, size);
}

void CUSBAudioAdapter::GiveUpRenderSubmission()
{
    KeReleaseSemaphore(&RenderSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
    ReleasePending(EngineRender);
}

// Back at the head of the list: it is the next to go.
void CUSBAudioAdapter::PutBackRenderContext(TransferContext* context)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
    InsertHeadList(&RenderContextList, &context->EngineLink);
    KeReleaseInStackQueuedSpinLock(&hold);
    GiveUpRenderSubmission();
}

void CUSBAudioAdapter::SubmitRenderTransfer(TransferContext* context)
{
    EngineDirectionState& e = RenderEngine;
    // At DISPATCH_LEVEL throughout, as under a spin lock: the render thread
    // must not be preempted while completions leave their attempts to it.
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
    if (context)
        InsertTailList(&RenderContextList, &context->EngineLink);
    if (RenderSendActive) {
        // The running submission makes this attempt too.
        ++RenderSendRequests;
        KeReleaseInStackQueuedSpinLock(&hold);
        KeLowerIrql(irql);
        return;
    }
    RenderSendActive = 1;
    for (;;) {
        TransferContext* next = nullptr;
        if (!IsSet(&e.RunEvent)) {
            // given up: the direction is not running
        } else if (IsSet(&e.StopEvent) && IsListEmpty(&e.PacketList)) {
            // given up: stopping, and no WaveRT data is left to play (a
            // glance at the list head; the source reads it under its lock)
        } else if (IsSet(&e.ErrorEvent)) {
            TraceEvents(TraceFlagRenderCompletion, "render submission given up: recovery pending");
        } else if (!IsListEmpty(&RenderContextList)) {
            next = ContextOfEngineLink(RemoveHeadList(&RenderContextList));
        }
        KeReleaseInStackQueuedSpinLock(&hold);
        if (next)
            SendRenderContext(next);
        else
            GiveUpRenderSubmission();
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        if (RenderSendRequests == 0)
            break;
        --RenderSendRequests;
    }
    RenderSendActive = 0;
    KeReleaseInStackQueuedSpinLock(&hold);
    KeLowerIrql(irql);
}

// Sizes, fills and sends one context taken from the list; on failure it goes
// back. Runs only inside the one active submission, with no lock held.
void CUSBAudioAdapter::SendRenderContext(TransferContext* context)
{
    EngineDirectionState& e = RenderEngine;
    ULONG size;
    if (AmdWorkaround) {
        // Sized and filled one or more turns ahead, at the completion; the
        // first send after a (re)start sizes every context in the order
        // they go. Sent at that size: sizing it again would drop frames the
        // inputs wrote into it or insert silence.
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
        if (!(context->Flags & ContextSized)) {
            PrepareAheadLocked(context);
            for (PLIST_ENTRY l = RenderContextList.Flink; l != &RenderContextList; l = l->Flink)
                if (!(ContextOfEngineLink(l)->Flags & ContextSized))
                    PrepareAheadLocked(ContextOfEngineLink(l));
        }
        context->Flags &= ~ContextSized;
        KeReleaseInStackQueuedSpinLock(&hold);
        size = context->Size;
    } else {
        size = SizeRenderTransfer(context, IsSet(&e.FirstCompletionEvent));
    }
    if (size == 0 || size > e.TransferBytes) {
        // A stream error, not a quiet retry: the slot would be taken again
        // at once and nothing sent.
        TraceError("render transfer of %u bytes refused (largest %u)", size, e.TransferBytes);
        KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
        PutBackRenderContext(context);
        return;
    }
    if (AmdWorkaround) {
        // The layout uses the value the context was sized with.
        UsbAudio.SetAppliedFeedback(context->Feedback);
        // Drops the head of each input's queue: this context.
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->OnTransferComplete(nullptr, 0, 0);
    } else {
        context->Size = size;
        RtlFillMemory(context->Buffer, size, UsbAudio.GetStreamMode() ? DsdSilenceByte : 0);
        for (IEngineRenderInput* input : RenderInputs)
            if (input && input->IsRunning() && !input->IsCapturePaced())
                input->CopyInto(context->Buffer, size);
    }
    context->Adapter = this;
    if (PerformanceSettings.DumpCaptureMode == DumpRenderBuffersMode)
        DumpRenderBuffer(static_cast<const UCHAR*>(context->Buffer), size);
    context->Flags |= ContextInFlight;
    // On the inputs' queues before it is sent: a failure completing inside
    // SendData takes it off again, and a later queueing could not.
    if (!AmdWorkaround)
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->Queue(context);
    NTSTATUS status = UsbAudio.SendData(nullptr, context->Mdl, size, e.MillisecondsPerTransfer,
                                        OnRenderTransferComplete, context);
    if (NT_SUCCESS(status))
        return;
    TraceError("render transfer of %u bytes not sent, 0x%08X", size, (ULONG)status);
    context->Flags &= ~ContextInFlight;
    if (!AmdWorkaround)
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->OnTransferComplete(context, 0, 0);
    KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
    PutBackRenderContext(context);
}

// ---------------------------------------------------------------------------
// Completion

void CUSBAudioAdapter::RecordRenderCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame,
                                              TransferContext* context, ULONG framesCovered)
{
    context->Flags &= ~ContextInFlight;
    RecordCompletion(context, status, bytes, startFrame, framesCovered);
    ProcessRenderCompletion(context);
}

void CUSBAudioAdapter::ProcessRenderCompletion(TransferContext* context)
{
    EngineDirectionState& e = RenderEngine;
    ULONG p = e.MillisecondsPerTransfer;
    NTSTATUS status = CheckCompletionTiming(e, context, "render");

    if (context->Bytes != context->Size) {
        TraceEvents(TraceFlagNotice, "render transfer moved %u of %u bytes", context->Bytes, context->Size);
        KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
    }

    if (AmdWorkaround) {
        {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
            PrepareAheadLocked(context);
            KeReleaseInStackQueuedSpinLock(&hold);
        }
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->Queue(context);
        ULONG renderFrame = e.FormatInfo.BytesPerFrame;
        ULONG captureBytes =
            renderFrame ? CaptureEngine.FormatInfo.BytesPerFrame * context->Size / renderFrame : 0;
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->Pull(captureBytes, context->StartFrame + p);
    } else {
        for (IEngineRenderInput* input : RenderInputs)
            if (input)
                input->OnTransferComplete(context, context->Bytes, context->StartFrame + p);
    }

    if (NT_SUCCESS(status)) {
        InterlockedIncrement(&e.CompletedSinceRecovery);
        context->WorkItem = nullptr;
        WriteULongNoFence(&RenderSizingFrame, context->CompletionFrame);
        SubmitRenderTransfer(context);
        return;
    }
    if (IsDeviceGoneStatus(status)) {
        MarkDeviceStopped(FunctionalDevice);
        RequestThreadStop(EngineRender);
        SignalAsioRenderFailure();
    }
    TraceError("render transfer failed 0x%08X", (ULONG)status);
    KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
    context->WorkItem = AllocateRetryWorkItem();
    if (context->WorkItem) {
        IoQueueWorkItem(context->WorkItem, RenderRetryWorkItem, DelayedWorkQueue, context);
        return;
    }
    ReturnRenderContext(context);
}

// The slot before the pending count, as GiveUpRenderSubmission does: the
// recovery resets the semaphore once the count reaches 0, and a slot given
// back after that would lift it past its limit.
void CUSBAudioAdapter::ReturnRenderContext(TransferContext* context)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
    KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
    InsertTailList(&RenderContextList, &context->EngineLink);
    KeReleaseInStackQueuedSpinLock(&hold);
    GiveUpRenderSubmission();
}

// A work item counted by WorkItemGuard, or NULL (the engine is going, or
// none could be had).
PIO_WORKITEM CUSBAudioAdapter::AllocateRetryWorkItem()
{
    if (!WorkItemGuard.Acquire())
        return nullptr;
    PIO_WORKITEM item = IoAllocateWorkItem(FunctionalDevice);
    if (!item) {
        TraceError("no work item for a retry");
        WorkItemGuard.Release();
    }
    return item;
}

// ---------------------------------------------------------------------------
// Explicit feedback

void CUSBAudioAdapter::ReleaseFeedbackPending()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&FeedbackPendingLock, &hold);
    if (FeedbackPending <= 0)
        TraceError("feedback pending count released below 0");
    else if (--FeedbackPending == 0)
        KeSetEvent(&FeedbackIdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CUSBAudioAdapter::GiveUpFeedbackRequest(PVOID buffer, TransferContext* context)
{
    if (context)
        ExFreeToNPagedLookasideList(&TransferContextLookaside, context);
    if (buffer)
        ExFreePoolWithTag(buffer, UsbAudioPoolTag);
    KeReleaseSemaphore(&FeedbackSlotSemaphore, IO_NO_INCREMENT, 1, FALSE);
    ReleaseFeedbackPending();
}

void CUSBAudioAdapter::IssueFeedbackRequest(PVOID buffer, TransferContext* context)
{
    if (IsSet(&RenderEngine.ErrorEvent)) {
        TraceEvents(TraceFlagRenderCompletion, "feedback request given up: recovery pending");
        GiveUpFeedbackRequest(buffer, context);
        return;
    }
    if (!IsSet(&FeedbackEnabledEvent)) {
        GiveUpFeedbackRequest(buffer, context);
        return;
    }
    // A feedback slot given back without a request is taken again at once:
    // every failure below stops the direction or starts the recovery, which
    // pauses when nothing has completed since the last one.
    ULONG bytes = UsbAudio.GetFeedbackTransferSize();
    if (bytes == 0) {
        GiveUpFeedbackRequest(buffer, context);
        StopDirectionOnFault(EngineRender, "no feedback transfer size");
        return;
    }
    if (!buffer)
        buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, UsbAudioPoolTag);
    if (!context)
        context = AllocateContext();
    if (!buffer || !context) {
        TraceError("feedback request: no buffer (%u bytes) or context", bytes);
        KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
        GiveUpFeedbackRequest(buffer, context);
        return;
    }
    context->Buffer = buffer;
    context->Size = bytes;
    context->Adapter = this;
    NTSTATUS status = UsbAudio.RecvFeedback(buffer, bytes, OnFeedbackComplete, context);
    if (NT_SUCCESS(status))
        return;
    TraceError("feedback request not sent, 0x%08X", (ULONG)status);
    KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
    GiveUpFeedbackRequest(buffer, context);
}

void CUSBAudioAdapter::OnFeedbackTransfer(NTSTATUS status, ULONG value, ULONG, TransferContext* context)
{
    if (!NT_SUCCESS(status)) {
        TraceError("feedback transfer failed 0x%08X", (ULONG)status);
        if (IsDeviceGoneStatus(status)) {
            RequestThreadStop(EngineRender);
            MarkDeviceStopped(FunctionalDevice);
            SignalAsioRenderFailure();
        }
        KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
    } else {
        // Frames per microframe at high speed, per frame at full speed.
        ULONG nominal = UsbAudio.GetNominalFeedback(EngineRender);
        if (value == 0) {
            TraceEvents(TraceFlagNotice, "feedback 0: nominal 0x%08X used", nominal);
            value = nominal;
        } else if (value < FeedbackOne || (nominal > FeedbackOne && value < nominal - FeedbackOne) ||
                   value > nominal + FeedbackOne) {
            TraceEvents(TraceFlagNotice, "feedback 0x%08X more than a frame from nominal 0x%08X", value, nominal);
            value = nominal;
        }
        SetRenderFeedback(value);
    }

    if (!NT_SUCCESS(status)) {
        context->WorkItem = AllocateRetryWorkItem();
        if (context->WorkItem) {
            IoQueueWorkItem(context->WorkItem, FeedbackRetryWorkItem, DelayedWorkQueue, context);
            return;
        }
        PVOID buffer = context->Buffer;
        context->Buffer = nullptr;
        KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
        GiveUpFeedbackRequest(buffer, context);
        return;
    }
    // Render transfers start with the first valid feedback; completions on
    // two processors must not both open the slots.
    if (InterlockedCompareExchange(&RenderSlotsOpened, 1, 0) == 0)
        KeReleaseSemaphore(&RenderSlotSemaphore, IO_NO_INCREMENT, RenderSlotCount, FALSE);
    context->WorkItem = nullptr;
    IssueFeedbackRequest(context->Buffer, context);
}

void CUSBAudioAdapter::SetRenderFeedback(ULONG value)
{
    StreamingInterface* node = UsbAudio.GetNode(EngineRender);
    if (!node || !node->FeedbackPipe)
        return;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
    node->LatestFeedback = value;
    KeReleaseInStackQueuedSpinLock(&hold);
}

// ---------------------------------------------------------------------------
// Implicit feedback

// bounded: the re-priming's wait, which holds EngineMutex and RestartWord;
// when it runs out the recovery starts again.
void CUSBAudioAdapter::WaitImplicitPriming(bool bounded)
{
    PAGED_CODE();
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &hold);
    for (PLIST_ENTRY l = RenderContextList.Flink; l != &RenderContextList; l = l->Flink)
        ContextOfEngineLink(l)->Size = 0;
    KeReleaseInStackQueuedSpinLock(&hold);
    KeAcquireInStackQueuedSpinLock(&PrimingLock, &hold);
    PrimingIndex = 0;
    PrimingSteps = 0;
    PrimingActive = 1;
    KeClearEvent(&PrimingDoneEvent);
    KeReleaseInStackQueuedSpinLock(&hold);

    PVOID objects[] = {&PrimingDoneEvent, &RenderEngine.StopEvent, &CaptureEngine.StopEvent};
    LARGE_INTEGER timeout;
    timeout.QuadPart = -RePrimingTimeoutHns;
    NTSTATUS wait = KeWaitForMultipleObjects(3, objects, WaitAny, Executive, KernelMode, FALSE,
                                             bounded ? &timeout : nullptr, nullptr);
    if (wait == STATUS_WAIT_0)
        return;
    KeAcquireInStackQueuedSpinLock(&PrimingLock, &hold);
    PrimingActive = 0;
    PrimingIndex = 0;
    PrimingSteps = 0;
    KeClearEvent(&PrimingDoneEvent);
    KeReleaseInStackQueuedSpinLock(&hold);
    if (wait == STATUS_TIMEOUT) {
        TraceError("render priming: no captured frames within %u ms", (ULONG)(RePrimingTimeoutHns / 10000));
        KeSetEvent(&RenderEngine.ErrorEvent, IO_NO_INCREMENT, FALSE);
    }
}

// A new start of the balance (the priming's end, the run): nothing held,
// and the stand-in rule until render sizes a transfer from it.
void CUSBAudioAdapter::SetImplicitBalance(LONG frames)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&BalanceLock, &hold);
    ImplicitFrameBalance = frames;
    PendingSurplus = 0;
    SurplusHeld = 0;
    SurplusStandIn = 1;
    KeReleaseInStackQueuedSpinLock(&hold);
}

// Under BalanceLock: the held surplus joins the balance once a render
// transfer is sized, or a block completes, at a later frame than its blocks
// completed at. Before the first sizing it replaces the balance instead
// (the newest block stands in for the ones before it), or is left out when
// a render transfer spans several capture transfers.
void CUSBAudioAdapter::FoldSurplusBefore(ULONG frame)
{
    if (!SurplusHeld || static_cast<LONG>(frame - SurplusFrame) <= 0)
        return;
    if (!SurplusStandIn)
        ImplicitFrameBalance += PendingSurplus;
    else if (ImplicitPrimingSteps() == 1)
        ImplicitFrameBalance = PendingSurplus;
    PendingSurplus = 0;
    SurplusHeld = 0;
}

// Under BalanceLock: a captured block's surplus, held back from every render
// transfer sized at the frame it completed at, whichever of the two
// completions of that instant runs first.
void CUSBAudioAdapter::HoldSurplus(LONG frames, ULONG frame)
{
    FoldSurplusBefore(frame);
    PendingSurplus += frames;
    SurplusFrame = frame;
    SurplusHeld = 1;
}

// Capture transfers per render transfer; at least one.
ULONG CUSBAudioAdapter::ImplicitPrimingSteps()
{
    ULONG steps = CaptureEngine.MillisecondsPerTransfer
                      ? RenderEngine.MillisecondsPerTransfer / CaptureEngine.MillisecondsPerTransfer
                      : 1;
    return steps ? steps : 1;
}

// True when the block went to the priming (into a context, or it ended it).
bool CUSBAudioAdapter::PrimeImplicitSizes(ULONG capturedBytes)
{
    KLOCK_QUEUE_HANDLE priming;
    KeAcquireInStackQueuedSpinLock(&PrimingLock, &priming);
    if (!PrimingActive) {
        KeReleaseInStackQueuedSpinLock(&priming);
        return false;
    }
    bool finish = false;
    ULONG captureFrame = CaptureEngine.FormatInfo.BytesPerFrame;
    ULONG renderFrame = RenderEngine.FormatInfo.BytesPerFrame;
    ULONG steps = ImplicitPrimingSteps();
    KLOCK_QUEUE_HANDLE list;
    KeAcquireInStackQueuedSpinLock(&RenderContextListLock, &list);
    PLIST_ENTRY l = RenderContextList.Flink;
    for (ULONG i = 0; i < PrimingIndex && l != &RenderContextList; ++i)
        l = l->Flink;
    if (l == &RenderContextList || !captureFrame || !renderFrame) {
        TraceError("render priming: no context %u", PrimingIndex);
        finish = true;
    } else {
        TransferContext* c = ContextOfEngineLink(l);
        c->Size += capturedBytes / captureFrame * renderFrame;
        if (++PrimingSteps == steps) {
            ++PrimingIndex;
            PrimingSteps = 0;
            if (l->Flink == &RenderContextList) {
                SetImplicitBalance((static_cast<LONG>(c->Size) -
                                    static_cast<LONG>(RenderEngine.NominalTransferBytes)) /
                                   static_cast<LONG>(renderFrame));
                finish = true;
            }
        }
    }
    KeReleaseInStackQueuedSpinLock(&list);
    if (finish) {
        PrimingActive = 0;
        KeSetEvent(&PrimingDoneEvent, IO_NO_INCREMENT, FALSE);
    }
    KeReleaseInStackQueuedSpinLock(&priming);
    return true;
}

// ---------------------------------------------------------------------------

void CUSBAudioAdapter::DumpRenderBuffer(const UCHAR* buffer, ULONG bytes)
{
    if (!WppIsEnabled(&DriverTraceProvider, TRACE_LEVEL_INFORMATION, TraceFlagDetail))
        return;
    constexpr ULONG ItemChars = 5;   // "0x%02x,"
    char line[DumpBytesPerLine * ItemChars + 1];
    for (ULONG at = 0; at < bytes; at += DumpBytesPerLine) {
        ULONG n = bytes - at < DumpBytesPerLine ? bytes - at : DumpBytesPerLine;
        static const char Hex[] = "0123456789abcdef";
        char* p = line;
        for (ULONG i = 0; i < n; ++i) {
            UCHAR b = buffer[at + i];
            *p++ = '0';
            *p++ = 'x';
            *p++ = Hex[b >> 4];
            *p++ = Hex[b & 0xF];
            *p++ = ',';
        }
        *p = 0;
        TraceEvents(TraceFlagDetail, "%s", line);
    }
}
