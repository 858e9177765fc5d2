// The streaming engine's start and stop: user counts of the streaming
// interfaces, the WaveRT formats, the opening and closing of the
// interfaces, the counted per-direction starts with their system threads,
// and the packet lists through which WaveRT streams lend their buffers.
//
// A device with both streaming interfaces always runs both directions
// together, whichever client asked; its two start counts are equal at every
// start and stop. Starts and stops run at PASSIVE_LEVEL under the caller's
// own serialiser (the miniport's WaveDeviceLock or the control interface's
// ControlMutex), then RestartWord, then EngineMutex.
#include "adapter.h"

#include "converters.h"
#include "entry.h"
#include "trace.h"


namespace {

// Both the count and the limit of the feedback semaphore on a device with a feedback pipe. Without
// one, ResetRenderSlots starts the semaphore at 0 and keeps the same limit.
constexpr ULONG FeedbackSlotLimit = 8;
constexpr ULONG ClockStableTimeoutMs = 100;
// The start waits this long while it holds RestartWord and EngineMutex, so a device that completes
// nothing can hold up another start or stop for 10 s, and for 20 s if both waits of a duplex start
// ran to the end.
constexpr ULONG FirstCompletionTimeoutMs = 10000;
constexpr ULONG RenderQuiesceTimeoutMs = 1000;
constexpr LONGLONG HnsPerMillisecond = 10000;
constexpr ULONG MaxBufferPercent = 100;
constexpr ULONG RecoveryBackOffFirstMs = 25;
constexpr ULONG RecoveryBackOffMaxMs = 1000;
// Values of RestartWord: free, held by a start or stop, or held by the render path while it
// re-primes. EnterRestart and LeaveRestart change it by interlocked exchange alone.
constexpr LONG RestartFree = 0;
constexpr LONG RestartBusy = 1;
constexpr LONG RestartRePriming = 2;

LARGE_INTEGER RelativeMs(ULONG ms)
{
    LARGE_INTEGER t;
    // Kernel timeouts count in units of 100 ns, and a negative value means relative to now: 100 ms
    // becomes -1000000. The cast comes before the minus sign, because negating the unsigned value
    // would wrap to a large positive number, which the kernel reads as an absolute time.
    t.QuadPart = -static_cast<LONGLONG>(ms) * HnsPerMillisecond;
    return t;
}

void SleepMs(ULONG ms)
{
    LARGE_INTEGER t = RelativeMs(ms);
    // This blocks the thread, so callers must be at or below APC_LEVEL. The delay ends on a clock
    // tick: at the default timer period, 1 ms can last many times longer, which is why the polling
    // loops here hold a CFineTimerResolution.
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

}  // namespace

// ---------------------------------------------------------------------------
// Life of the engine state

void CUSBAudioAdapter::InitializeEngine()
{
    RestartWord = RestartFree;
    for (EngineDirectionState* e : {&RenderEngine, &CaptureEngine}) {
        // Zeroing has to come before the events, locks and list head are set up, since it would
        // wipe them. It also leaves Thread null and StartCount 0, which StopStreamThread and the
        // starts read as "not running".
        RtlZeroMemory(e, sizeof(*e));
        // The initial states describe a direction at rest: stopped, not running, nothing pending,
        // no re-priming under way. With StopEvent set, StopDirectionOnFault returns at once for a
        // direction that has no stream. All are notification events, so they stay set for every
        // waiter until cleared.
        KeInitializeEvent(&e->StopEvent, NotificationEvent, TRUE);
        KeInitializeEvent(&e->RunEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&e->FirstCompletionEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&e->ErrorEvent, NotificationEvent, FALSE);
        KeInitializeEvent(&e->IdleEvent, NotificationEvent, TRUE);
        KeInitializeEvent(&e->RePrimedEvent, NotificationEvent, TRUE);
        KeInitializeSpinLock(&e->PendingLock);
        KeInitializeSpinLock(&e->TimingLock);
        InitializeListHead(&e->PacketList);
        KeInitializeSpinLock(&e->PacketListLock);
    }
    // Initial values, used to size the semaphores below. OpenInterface reads the same four
    // parameters again, so a changed setting takes effect at the next opening of the interface.
    RenderEngine.MillisecondsPerTransfer = PerformanceSettings.Param1;
    RenderEngine.TransfersInFlight = PerformanceSettings.Param2;
    CaptureEngine.MillisecondsPerTransfer = PerformanceSettings.Param3;
    CaptureEngine.TransfersInFlight = PerformanceSettings.Param4;

    ExInitializeNPagedLookasideList(&TransferContextLookaside, nullptr, nullptr, 0, sizeof(TransferContext),
                                    UsbAudioPoolTag, 0);
    ExInitializeNPagedLookasideList(&PacketLookaside, nullptr, nullptr, 0, sizeof(PacketRecord), UsbAudioPoolTag,
                                    0);

    RenderSlotCount = static_cast<LONG>(RenderEngine.TransfersInFlight);
    // No render slot is available until ResetRenderSlots has run for a start. The limit is fixed
    // when a semaphore is initialised, so a changed transfer count needs a new initialisation, not
    // a release.
    KeInitializeSemaphore(&RenderSlotSemaphore, 0, RenderSlotCount);
    KeInitializeSemaphore(&FeedbackSlotSemaphore, FeedbackSlotLimit, FeedbackSlotLimit);
    KeInitializeSemaphore(&CaptureSlotSemaphore, static_cast<LONG>(CaptureEngine.TransfersInFlight),
                          static_cast<LONG>(CaptureEngine.TransfersInFlight));
    RenderSlotsOpened = 0;
    KeInitializeEvent(&FeedbackEnabledEvent, NotificationEvent, FALSE);
    KeInitializeEvent(&FeedbackIdleEvent, NotificationEvent, TRUE);
    KeInitializeEvent(&PrimingDoneEvent, NotificationEvent, FALSE);
    FeedbackPending = 0;
    KeInitializeSpinLock(&FeedbackPendingLock);
    InitializeListHead(&RenderContextList);
    KeInitializeSpinLock(&RenderContextListLock);
    RenderSendActive = 0;
    RenderSendRequests = 0;
    RenderContextCount = 0;
    ImplicitFrameBalance = 0;
    PendingSurplus = 0;
    SurplusFrame = 0;
    SurplusHeld = 0;
    SurplusStandIn = 1;
    RenderSizingFrame = 0;
    KeInitializeSpinLock(&BalanceLock);
    PrimingActive = PrimingIndex = PrimingSteps = 0;
    KeInitializeSpinLock(&PrimingLock);

    InitializeListHead(&CaptureCompletionList);
    CaptureDraining = 0;
    RingsArmFrame = 0;
    RingsArmFrameValid = 0;
    KeInitializeSpinLock(&CaptureCompletionListLock);
    KeInitializeDpc(&CaptureCompletionDpc, CaptureCompletionDpcRoutine, this);
    // Queued only by a completion below DISPATCH_LEVEL that finds no one
    // delivering, and one processor for it as before.
    KeSetTargetProcessorDpc(&CaptureCompletionDpc, 0);
    WorkItemGuard.Init(TRUE);

    for (IEngineRenderInput*& input : RenderInputs)
        input = nullptr;
    for (IEngineCaptureOutput*& output : CaptureOutputs)
        output = nullptr;
    AsioBuffers = nullptr;
}

// Everything that can still call into the engine is over before its state
// goes: the threads, every transfer to the end of its completion, the work
// items and the capture DPC.
void CUSBAudioAdapter::TeardownEngine()
{
    PAGED_CODE();
    // The threads go first, while the interface nodes still exist: StopStreamThread looks up the
    // pipes there to free their URBs.
    StopStreamThread(EngineRender);
    StopStreamThread(EngineCapture);
    UsbAudio.Stop();
    WorkItemGuard.CloseAndWait();
    // Waits until DPCs already queued have run on all processors, which needs PASSIVE_LEVEL. It
    // follows the steps that end the transfers and work items, so that nothing queues the capture
    // DPC again afterwards.
    KeFlushQueuedDpcs();
    // The flushes return their records to PacketLookaside, so they must come before that list is
    // deleted.
    FlushCaptureList();
    FlushRenderList();
    ExDeleteNPagedLookasideList(&TransferContextLookaside);
    ExDeleteNPagedLookasideList(&PacketLookaside);
}

bool CUSBAudioAdapter::HasBothInterfaces()
{
    // Decides between the single and the duplex path of StartEngine and StopEngine. A start and
    // its stop must get the same answer, or only one of the two counts would change.
    return UsbAudio.GetNode(EngineRender) && UsbAudio.GetNode(EngineCapture);
}

bool CUSBAudioAdapter::IsExplicitFeedback()
{
    StreamingInterface* render = UsbAudio.GetNode(EngineRender);
    return !UsbAudio.IsImplicitFeedback() && render && render->FeedbackPipe;
}

TransferContext* CUSBAudioAdapter::AllocateContext()
{
    // Null when memory is short, so callers must check. The block may be a recycled one that still
    // holds an earlier transfer's fields, hence the zeroing. It has to go back to the same
    // lookaside list.
    auto* context = static_cast<TransferContext*>(ExAllocateFromNPagedLookasideList(&TransferContextLookaside));
    if (context)
        RtlZeroMemory(context, sizeof(*context));
    return context;
}

void CUSBAudioAdapter::AddPending(UCHAR direction)
{
    EngineDirectionState& e = Engine(direction);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&e.PendingLock, &hold);
    // Count and event change under one lock. Otherwise a release going from 1 to 0 could set
    // IdleEvent just after an add had gone from 0 to 1 and cleared it, and QuiesceDirection would
    // take a busy direction for idle. Only the steps between 0 and 1 touch the event.
    if (++e.Pending == 1)
        KeClearEvent(&e.IdleEvent);
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CUSBAudioAdapter::ReleasePending(UCHAR direction)
{
    EngineDirectionState& e = Engine(direction);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&e.PendingLock, &hold);
    // An unmatched release leaves the count at 0. A negative count would let the next AddPending
    // reach 0 instead of 1, and IdleEvent would stay set with a transfer in flight.
    if (e.Pending <= 0)
        TraceError("engine %c: pending count released below 0", DirectionLetter(direction));
    else if (--e.Pending == 0)
        KeSetEvent(&e.IdleEvent, IO_NO_INCREMENT, FALSE);
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CUSBAudioAdapter::TraceCounts(const char* what, UCHAR direction)
{
    TraceEvents(TraceFlagFlow, "engine %c %s: start counts capture %u render %u", DirectionLetter(direction), what,
                CaptureEngine.StartCount, RenderEngine.StartCount);
}

// ---------------------------------------------------------------------------
// Users of the streaming interfaces

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::OpenStreams(ULONG capture, ULONG render, ULONG exclusive)
{
    PAGED_CODE();
    KeWaitForSingleObject(&StreamOpenMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // An exclusive open shuts out every other open, shared or exclusive, and is itself granted
    // only while both counts are 0. A refusal changes no count, so a refused caller must not call
    // CloseStreams.
    if (ExclusiveOpen) {
        status = STATUS_DEVICE_BUSY;
    } else if (exclusive && (CaptureOpenCount || RenderOpenCount)) {
        status = STATUS_DEVICE_BUSY;
    } else if (!exclusive && RenderOnly && ((capture && CaptureOpenCount) || (render && RenderOpenCount))) {
        // A device with a capture interface admits any number of shared opens.
        status = STATUS_DEVICE_BUSY;
    } else {
        // On a render-only device each count stays at 0 or 1; with a capture interface, a second
        // shared render open raises RenderOpenCount to 2.
        if (capture)
            ++CaptureOpenCount;
        if (render)
            ++RenderOpenCount;
        ExclusiveOpen = exclusive ? 1 : 0;
    }
    KeReleaseMutex(&StreamOpenMutex, FALSE);
    if (!NT_SUCCESS(status))
        TraceEvents(TraceFlagNotice, "streams busy: capture %u render %u exclusive %u", capture, render, exclusive);
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::CloseStreams(ULONG capture, ULONG render)
{
    PAGED_CODE();
    KeWaitForSingleObject(&StreamOpenMutex, Executive, KernelMode, FALSE, nullptr);
    if (capture) {
        // A surplus close leaves the count at 0. Wrapping to 4294967295 would make the exclusive
        // test in OpenStreams report busy from then on.
        if (CaptureOpenCount)
            --CaptureOpenCount;
        else
            TraceError("capture streams closed more often than opened");
    }
    if (render) {
        if (RenderOpenCount)
            --RenderOpenCount;
        else
            TraceError("render streams closed more often than opened");
    }
    // An exclusive open has no other user beside it, so a single close ends it. Its owner must
    // therefore name all the directions it opened in that one call; a count left over is traced
    // and stays in force for later opens.
    if (ExclusiveOpen) {
        if (CaptureOpenCount || RenderOpenCount)
            TraceError("exclusive open closed with counts capture %u render %u", CaptureOpenCount, RenderOpenCount);
        ExclusiveOpen = 0;
    }
    KeReleaseMutex(&StreamOpenMutex, FALSE);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// WaveRT formats

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::OpenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits,
                                                    ULONG rate)
{
    PAGED_CODE();
    if (IsRemoving())
        return STATUS_DELETE_PENDING;
    // Packets left from an earlier stream point into that stream's buffer, so they go before the
    // new one is set up. The list has its own spin lock and does not need EngineMutex.
    if (direction)
        FlushCaptureList();
    else
        FlushRenderList();

    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    EngineDirectionState& e = Engine(direction);
    EngineDirectionState& other = Engine(direction ? EngineRender : EngineCapture);
    NTSTATUS status = STATUS_SUCCESS;
    StreamFormatInfo& requested = e.RequestedFormat;
    // The tag is compared too: the WaveRT routes convert the stream by it,
    // and a float stream kept under an integer record would be noise.
    if (formatTag != requested.FormatTag || channels != requested.Channels || bits != requested.BitsPerSample ||
        rate != requested.SampleRate) {
        // With a capture interface or an active ASIO client the rate is already settled: if the
        // device runs at 48000 Hz, a request for 44100 Hz gets STATUS_NO_MATCH. A refusal leaves
        // the recorded format and StreamConfigured as they were.
        if ((!RenderOnly || AsioActive) && rate != SampleRate) {
            TraceEvents(TraceFlagNotice, "engine %c: %u Hz refused, the device runs at %u Hz",
                        DirectionLetter(direction), rate, SampleRate);
            status = STATUS_NO_MATCH;
        } else if (UsbAudio.IsCommonClock() && other.StreamConfigured && rate != other.RequestedFormat.SampleRate) {
            TraceEvents(TraceFlagNotice, "engine %c: %u Hz refused, the other direction runs at %u Hz",
                        DirectionLetter(direction), rate, other.RequestedFormat.SampleRate);
            status = STATUS_NO_MATCH;
        } else if (!IsSampleFormatSupported(formatTag, channels, bits)) {
            TraceEvents(TraceFlagNotice, "engine %c: format %u, %u channels, %u bits has no converter",
                        DirectionLetter(direction), formatTag, channels, bits);
            status = STATUS_NO_MATCH;
        } else {
            // The last member is the frame size in bytes: 24 bits and 2 channels give 24 / 8 x 2 =
            // 6. The division is exact for the widths that have a converter: 16, 24 and 32.
            requested = {formatTag, channels, bits, rate, bits / 8 * channels};
        }
    }
    if (NT_SUCCESS(status)) {
        if (rate != SampleRate)
            CurrentRate = rate;
        e.StreamConfigured = 1;
        // A running engine keeps its interface and device format, and the route converts to or
        // from it. An idle one is opened now, so that a format the device cannot take fails here
        // and not at the later start.
        if (e.StartCount == 0) {
            status = OpenInterface(direction);
            // CloseStream acquires EngineMutex a second time, which a kernel mutex allows its
            // owner. It takes StreamConfigured back and, as the start count is 0, closes whatever
            // part of the interface was opened.
            if (!NT_SUCCESS(status))
                CloseStream(direction);
        }
    }
    KeReleaseMutex(&EngineMutex, FALSE);
    return status;
}

STDMETHODIMP_(void) CUSBAudioAdapter::CloseStream(UCHAR direction)
{
    PAGED_CODE();
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    EngineDirectionState& e = Engine(direction);
    e.StreamConfigured = 0;
    // Computed after this direction's own flag is cleared, so it is true when the last configured
    // stream closes. Only then does CurrentRate go back to 0, its value for "use SampleRate".
    bool neither = !RenderEngine.StreamConfigured && !CaptureEngine.StreamConfigured;
    if (UsbAudio.IsImplicitFeedback()) {
        // Both directions share one clock and one packet plan: a closing
        // direction keeps its record while the other still streams.
        if (neither)
            RenderEngine.RequestedFormat = CaptureEngine.RequestedFormat = {};
    } else {
        e.RequestedFormat = {};
    }
    if (neither)
        CurrentRate = 0;
    // While counted starts remain, another client still streams through the interface; the last
    // StopEngine closes it then.
    if (e.StartCount == 0)
        CloseInterface(direction);
    KeReleaseMutex(&EngineMutex, FALSE);
}

// ---------------------------------------------------------------------------
// Streaming interfaces

NTSTATUS CUSBAudioAdapter::OpenInterface(UCHAR direction)
{
    PAGED_CODE();
    EngineDirectionState& e = Engine(direction);
    bool implicit = UsbAudio.IsImplicitFeedback();
    USHORT tag;
    ULONG channels;
    ULONG bits;
    ULONG rate;
    // A render-only device is opened in the WaveRT stream's own format. In all other cases, among
    // them the capture direction of an implicit-feedback device, the device's capabilities supply
    // channels and bits, and the routes convert.
    if (RenderOnly && e.StreamConfigured && !(direction && implicit)) {
        tag = e.RequestedFormat.FormatTag;
        channels = e.RequestedFormat.Channels;
        bits = e.RequestedFormat.BitsPerSample;
        rate = e.RequestedFormat.SampleRate;
    } else {
        // Float is tried first when the adapter prefers it and the stream mode is 0. If the device
        // has no float setting at this rate, STATUS_NO_MATCH leads to a second query for PCM; any
        // other failure ends the open.
        tag = (PreparedStreamMode == 0 && AdapterWaveFormat == WAVE_FORMAT_IEEE_FLOAT) ? WAVE_FORMAT_IEEE_FLOAT
                                                                                     : WAVE_FORMAT_PCM;
        rate = CurrentRate ? CurrentRate : SampleRate;
        NTSTATUS status = UsbAudio.GetFormatCapabilities(direction, tag, rate, &channels, &bits);
        if (status == STATUS_NO_MATCH && tag == WAVE_FORMAT_IEEE_FLOAT) {
            tag = WAVE_FORMAT_PCM;
            status = UsbAudio.GetFormatCapabilities(direction, tag, rate, &channels, &bits);
        }
        if (!NT_SUCCESS(status)) {
            TraceError("engine %c: no format at %u Hz, 0x%08X", DirectionLetter(direction), rate, (ULONG)status);
            return status;
        }
    }

    NTSTATUS status = ApplyStreamMode(PreparedStreamMode);
    if (!NT_SUCCESS(status)) {
        TraceError("engine %c: stream mode %u failed 0x%08X", DirectionLetter(direction), PreparedStreamMode,
                   (ULONG)status);
        return status;
    }

    // The geometry the transfers are sized for from here on.
    e.MillisecondsPerTransfer = direction ? PerformanceSettings.Param3 : PerformanceSettings.Param1;
    // Starts copy this count into their slot semaphores, so it must not change while a stream
    // runs. OpenInterface is called only with the direction's start count at 0.
    e.TransfersInFlight = direction ? PerformanceSettings.Param4 : PerformanceSettings.Param2;
    ULONG outChannels = 0;
    ULONG outBits = 0;
    ULONG maxBytes = 0;
    // With implicit feedback the render packet sizes vary with what capture receives, so this form
    // also returns the nominal transfer size and the frame deviation limits. The other form
    // returns only the largest size.
    if (implicit) {
        status = UsbAudio.SelectStreamingFormat(direction, tag, channels, bits, rate, e.MillisecondsPerTransfer,
                                                &outChannels, &outBits, &e.NominalTransferBytes,
                                                &e.LowerFrameDeviation, &e.UpperFrameDeviation, &maxBytes);
    } else {
        status = UsbAudio.SelectStreamingFormat(direction, tag, channels, bits, rate, e.MillisecondsPerTransfer,
                                                &outChannels, &outBits, &maxBytes);
    }
    if (!NT_SUCCESS(status)) {
        TraceError("engine %c: format %u, %u channels, %u bits, %u Hz not selected, 0x%08X",
                   DirectionLetter(direction), tag, channels, bits, rate, (ULONG)status);
        return status;
    }
    // A setting whose endpoint carries nothing (wMaxPacketSize 0), or whose
    // feedback endpoint does, can never move a frame: refused here, where
    // the caller closes the interface again, instead of a thread retrying
    // transfers that cannot be made.
    if (maxBytes == 0 || (!direction && IsExplicitFeedback() && UsbAudio.GetFeedbackTransferSize() == 0)) {
        TraceError("engine %c: format %u, %u channels, %u bits, %u Hz: %s endpoint carries no bytes",
                   DirectionLetter(direction), tag, outChannels, outBits, rate, maxBytes ? "the feedback" : "the data");
        return STATUS_NOT_SUPPORTED;
    }
    // The largest size a transfer can reach, not the usual one. It and FormatInfo are written only
    // after every check has passed, so a failed open leaves the previous values of both.
    e.TransferBytes = maxBytes;
    e.FormatInfo = {tag, outChannels, outBits, rate, outBits / 8 * outChannels};
    // What the controller reads ahead of a packet's frame: frames written
    // ahead into transfers in flight must keep clear of it.
    e.SendPathDelayMs = 0;
    // Only render writes ahead of the controller. The figure is optional: without it the open
    // still succeeds, and only a notice is traced.
    if (!direction) {
        StreamingInterface* node = UsbAudio.GetNode(EngineRender);
        if (node && node->DataPipe && !NT_SUCCESS(UsbAudio.GetSendPathDelay(node->DataPipe, &e.SendPathDelayMs)))
            TraceEvents(TraceFlagNotice, "engine o: the stack gives no send path delay");
    }
    TraceEvents(TraceFlagFlow, "engine %c opened: format %u, %u channels, %u bits, %u Hz, %u bytes per transfer",
                DirectionLetter(direction), tag, outChannels, outBits, rate, maxBytes);
    return STATUS_SUCCESS;
}

void CUSBAudioAdapter::CloseInterface(UCHAR direction)
{
    PAGED_CODE();
    // Alternate setting 0 is the one without bandwidth, so the interface is already closed. This
    // lets error paths call CloseInterface for a direction that was never opened.
    if (UsbAudio.GetCurrentAlternateSetting(direction) == 0)
        return;
    NTSTATUS status;
    if (UsbAudio.IsImplicitFeedback()) {
        // The closing call passes zeros and null outputs for the format. These locals take the
        // values the implicit form still returns, so the direction's own sizes and deviation
        // limits are not overwritten.
        ULONG nominal = 0;
        LONG lower = 0;
        LONG upper = 0;
        status = UsbAudio.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, nullptr, nullptr, &nominal, &lower, &upper,
                                                nullptr);
    } else {
        status = UsbAudio.SelectStreamingFormat(direction, 0, 0, 0, 0, 0, nullptr, nullptr, nullptr);
    }
    if (!NT_SUCCESS(status))
        TraceError("engine %c: interface not closed, 0x%08X", DirectionLetter(direction), (ULONG)status);
}

void CUSBAudioAdapter::ResetRenderSlots(UCHAR direction)
{
    // Must run while the render thread is stopped: initialising a semaphore overwrites its wait
    // list, and a thread waiting on it would be lost. Both starts call StopStreamThread first.
    if (direction)
        return;
    if (IsExplicitFeedback()) {
        // Render transfers wait for the first valid feedback.
        KeInitializeSemaphore(&FeedbackSlotSemaphore, FeedbackSlotLimit, FeedbackSlotLimit);
        InterlockedExchange(&RenderSlotsOpened, 0);
        KeInitializeSemaphore(&RenderSlotSemaphore, 0, RenderSlotCount);
    } else {
        // Without a feedback pipe there is nothing to wait for: no feedback slot can be taken, and
        // all render slots are free at once. RenderSlotsOpened is 1 to say that the opening has
        // already happened.
        KeInitializeSemaphore(&FeedbackSlotSemaphore, 0, FeedbackSlotLimit);
        InterlockedExchange(&RenderSlotsOpened, 1);
        KeInitializeSemaphore(&RenderSlotSemaphore, RenderSlotCount, RenderSlotCount);
    }
}

// ---------------------------------------------------------------------------
// Starts and stops

// A start or stop that finds the render path re-priming waits for it to end;
// EngineMutex orders concurrent starts and stops.
void CUSBAudioAdapter::EnterRestart()
{
    // The first exchange leaves the word at 1 while the re-priming still
    // runs; only a 0 says that it has ended.
    if (InterlockedExchange(&RestartWord, RestartBusy) != RestartRePriming)
        return;
    CFineTimerResolution fine;
    // The first exchange has already replaced 2 by 1, so the loop reads its own 1 until the
    // re-priming stores 0 at its end. The exchange that reads 0 writes 1 in the same step, so the
    // word is held on return with no gap for a new re-priming.
    while (InterlockedExchange(&RestartWord, RestartBusy) != RestartFree)
        SleepMs(1);
}

void CUSBAudioAdapter::LeaveRestart()
{
    InterlockedExchange(&RestartWord, RestartFree);
}

NTSTATUS CUSBAudioAdapter::StartEngine(UCHAR direction)
{
    PAGED_CODE();
    if (HasBothInterfaces())
        return StartEngineDuplex();
    EnterRestart();
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    EngineDirectionState& e = Engine(direction);
    NTSTATUS status = STATUS_SUCCESS;
    // Later starts only add to the count; the stream is already running and is not touched. Each
    // counted start needs its own StopEngine.
    if (e.StartCount != 0) {
        ++e.StartCount;
    } else {
        // Ends and collects a thread that is still recorded, and returns at once when there is
        // none. The semaphores and events set up below must have no thread using them.
        StopStreamThread(direction);
        if (IsRemoving()) {
            status = STATUS_DELETE_PENDING;
        } else if (UsbAudio.GetCurrentAlternateSetting(direction) == 0) {
            status = OpenInterface(direction);
        }
        if (NT_SUCCESS(status)) {
            // Taken after the interface is open, because OpenInterface may have loaded a new
            // transfer count. ResetRenderSlots uses it as the semaphore's limit.
            RenderSlotCount = static_cast<LONG>(RenderEngine.TransfersInFlight);
            ResetRenderSlots(direction);
            status = StartStreamThread(direction);
        }
        if (NT_SUCCESS(status)) {
            RunDirection(direction);
            status = WaitFirstCompletion(direction, FirstCompletionTimeoutMs);
        }
        // A start counts only once a transfer has completed. On failure the thread and the
        // interface are undone and the count stays 0, so the caller must not balance it with a
        // stop.
        if (NT_SUCCESS(status)) {
            ++e.StartCount;
        } else {
            StopStreamThread(direction);
            CloseInterface(direction);
        }
    }
    TraceCounts(NT_SUCCESS(status) ? "started" : "start failed", direction);
    KeReleaseMutex(&EngineMutex, FALSE);
    LeaveRestart();
    return status;
}

NTSTATUS CUSBAudioAdapter::StartEngineDuplex()
{
    PAGED_CODE();
    EnterRestart();
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    // Both counts must match before either is changed. A mismatch is refused with everything left
    // as it is, since neither count could then tell when the last user leaves.
    if (CaptureEngine.StartCount != RenderEngine.StartCount) {
        TraceError("duplex start with unequal counts: capture %u render %u", CaptureEngine.StartCount,
                   RenderEngine.StartCount);
        status = STATUS_UNSUCCESSFUL;
    } else if (CaptureEngine.StartCount != 0) {
        ++CaptureEngine.StartCount;
        ++RenderEngine.StartCount;
    } else {
        StopStreamThread(EngineRender);
        StopStreamThread(EngineCapture);
        if (IsRemoving())
            status = STATUS_DELETE_PENDING;
        if (NT_SUCCESS(status))
            status = OpenInterface(EngineCapture);
        if (NT_SUCCESS(status))
            status = OpenInterface(EngineRender);
        if (NT_SUCCESS(status)) {
            RenderSlotCount = static_cast<LONG>(RenderEngine.TransfersInFlight);
            ResetRenderSlots(EngineRender);
            status = StartStreamThread(EngineCapture);
        }
        if (NT_SUCCESS(status))
            status = StartStreamThread(EngineRender);
        if (NT_SUCCESS(status)) {
            // Capture has to deliver before render is released. With implicit feedback the render
            // packets are sized from the capture data, so render would have nothing to follow if
            // it ran first.
            RunDirection(EngineCapture);
            status = WaitFirstCompletion(EngineCapture, FirstCompletionTimeoutMs);
        }
        if (NT_SUCCESS(status)) {
            RunDirection(EngineRender);
            status = WaitFirstCompletion(EngineRender, FirstCompletionTimeoutMs);
        }
        if (NT_SUCCESS(status)) {
            ++CaptureEngine.StartCount;
            ++RenderEngine.StartCount;
        } else {
            // Serves a failure at any of the steps above: StopStreamThread returns for a direction
            // without a thread, and CloseInterface for one at alternate setting 0. Render goes
            // first because it may depend on capture.
            StopStreamThread(EngineRender);
            StopStreamThread(EngineCapture);
            CloseInterface(EngineRender);
            CloseInterface(EngineCapture);
        }
    }
    TraceCounts(NT_SUCCESS(status) ? "started" : "start failed", EngineRender);
    KeReleaseMutex(&EngineMutex, FALSE);
    LeaveRestart();
    return status;
}

NTSTATUS CUSBAudioAdapter::StopEngine(UCHAR direction)
{
    PAGED_CODE();
    if (HasBothInterfaces())
        return StopEngineDuplex();
    EnterRestart();
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    EngineDirectionState& e = Engine(direction);
    if (e.StartCount == 0) {
        TraceEvents(TraceFlagNotice, "engine %c: stop without a start", DirectionLetter(direction));
    } else if (--e.StartCount == 0) {
        // The thread ends before the interface closes, because its transfers and their URBs use
        // the pipes of the selected setting. The packet list is emptied last, when the thread no
        // longer reads it.
        StopStreamThread(direction);
        CloseInterface(direction);
        if (direction)
            FlushCaptureList();
        else
            FlushRenderList();
    }
    TraceCounts("stopped", direction);
    KeReleaseMutex(&EngineMutex, FALSE);
    LeaveRestart();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::StopEngineDuplex()
{
    PAGED_CODE();
    EnterRestart();
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = STATUS_SUCCESS;
    if (CaptureEngine.StartCount != RenderEngine.StartCount) {
        TraceError("duplex stop with unequal counts: capture %u render %u", CaptureEngine.StartCount,
                   RenderEngine.StartCount);
        status = STATUS_UNSUCCESSFUL;
    } else if (CaptureEngine.StartCount == 0) {
        TraceEvents(TraceFlagNotice, "engine: stop without a start");
    } else {
        // The counts are equal here, so testing one of them is enough. With two users, 2 and 2
        // become 1 and 1 and both directions go on; the next stop ends both.
        --CaptureEngine.StartCount;
        if (--RenderEngine.StartCount == 0) {
            StopStreamThread(EngineRender);
            StopStreamThread(EngineCapture);
            CloseInterface(EngineRender);
            CloseInterface(EngineCapture);
            FlushCaptureList();
            FlushRenderList();
        }
    }
    TraceCounts("stopped", EngineRender);
    KeReleaseMutex(&EngineMutex, FALSE);
    LeaveRestart();
    return status;
}

NTSTATUS CUSBAudioAdapter::StartStreamThread(UCHAR direction)
{
    PAGED_CODE();
    EngineDirectionState& e = Engine(direction);
    // StopEvent is still set from the last stop. It is cleared before the thread exists: a new
    // thread would otherwise see it and end, and clearing it later could wipe out a genuine stop
    // request.
    KeClearEvent(&e.StopEvent);
    NTSTATUS status = STATUS_SUCCESS;
    if (!WaitClockStable(direction, ClockStableTimeoutMs)) {
        status = STATUS_UNSUCCESSFUL;
    } else {
        if (direction) {
            // The count the capture interface was opened with, not the one
            // in force when the adapter was made.
            KeInitializeSemaphore(&CaptureSlotSemaphore, static_cast<LONG>(e.TransfersInFlight),
                                  static_cast<LONG>(e.TransfersInFlight));
        }
        // A kernel handle: the thread is started from whatever process sent
        // the request, and a handle in that process's table could be
        // replaced before it is referenced.
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
        HANDLE handle = nullptr;
        status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, nullptr,
                                      direction ? CaptureThread : RenderThread, this);
        if (NT_SUCCESS(status)) {
            PVOID thread = nullptr;
            // The object reference, unlike the handle, is what StopStreamThread waits on and later
            // releases. Once it is taken the handle has no further use and is closed on both
            // outcomes.
            status = ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                               nullptr);
            if (NT_SUCCESS(status))
                InterlockedExchangePointer(&e.Thread, thread);
            else
                TraceError("engine %c: thread not referenced, 0x%08X", DirectionLetter(direction), (ULONG)status);
            ZwClose(handle);
        } else {
            TraceError("engine %c: thread not created, 0x%08X", DirectionLetter(direction), (ULONG)status);
        }
    }
    // Puts the direction back to "stopped". If the thread was created but could not be referenced,
    // e.Thread is still null, and this event is what tells that thread to end.
    if (!NT_SUCCESS(status))
        KeSetEvent(&e.StopEvent, IO_NO_INCREMENT, FALSE);
    return status;
}

bool CUSBAudioAdapter::WaitClockStable(UCHAR direction, ULONG timeoutMs)
{
    PAGED_CODE();
    // Tried once before anything else, so that the usual case of a stable clock needs neither the
    // timer nor the finer clock resolution.
    if (UsbAudio.IsClockStable(direction))
        return true;
    CFineTimerResolution fine;
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, RelativeMs(timeoutMs), nullptr);
    bool stable = false;
    for (;;) {
        // The clock is asked before the timer, so a clock that became valid during the last sleep
        // still counts even if the time has run out meanwhile.
        if (UsbAudio.IsClockStable(direction)) {
            stable = true;
            break;
        }
        if (KeReadStateTimer(&timer)) {
            TraceError("engine %c: clock not valid within %u ms", DirectionLetter(direction), timeoutMs);
            break;
        }
        SleepMs(1);
    }
    // The timer lives on this stack frame and must be out of the kernel's timer queue before the
    // function returns.
    KeCancelTimer(&timer);
    return stable;
}

void CUSBAudioAdapter::RunDirection(UCHAR direction)
{
    EngineDirectionState& e = Engine(direction);
    // Cleared before RunEvent is set. In the other order a quick first completion could set the
    // event and have it cleared again, and the start would wait until its timeout.
    KeClearEvent(&e.FirstCompletionEvent);
    if (direction) {
        KeSetEvent(&e.RunEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    KeSetEvent(&e.RunEvent, IO_SOUND_INCREMENT, FALSE);
    SetImplicitBalance(0);
}

NTSTATUS CUSBAudioAdapter::WaitFirstCompletion(UCHAR direction, ULONG timeoutMs)
{
    PAGED_CODE();
    EngineDirectionState& e = Engine(direction);
    // The order decides ties: when both events are set, a wait for any object reports the lowest
    // index, so a completed transfer counts as success even if the thread is stopping. Two objects
    // fit the wait blocks built into the thread, hence the null array below.
    PVOID objects[] = {&e.FirstCompletionEvent, &e.StopEvent};
    LARGE_INTEGER timeout = RelativeMs(timeoutMs);
    LARGE_INTEGER frequency;
    LARGE_INTEGER begin = KeQueryPerformanceCounter(&frequency);
    // A recovery of this direction may re-prime while the start waits here
    // holding RestartWord and EngineMutex (see RecoverRender). Whatever ends
    // the wait, a re-priming that claimed the hold ends before the start
    // goes on: it runs under no lock of its own. It is bounded (its priming
    // wait times out, and the stop event ends it).
    InterlockedExchange(&e.StartWaiting, StartWaitingForCompletion);
    NTSTATUS status =
        KeWaitForMultipleObjects(2, objects, WaitAny, Executive, KernelMode, FALSE, &timeout, nullptr);
    // The exchange withdraws the offer and shows in the same step whether a recovery took it. If
    // it did, the start waits for RePrimedEvent, since it is about to change the counts or tear
    // down the stream the recovery is using.
    if (InterlockedExchange(&e.StartWaiting, StartIdle) == StartHoldClaimed)
        KeWaitForSingleObject(&e.RePrimedEvent, Executive, KernelMode, FALSE, nullptr);
    LARGE_INTEGER end = KeQueryPerformanceCounter(nullptr);
    // Multiplies first to keep the fraction: at 10 MHz, 25000 ticks x 1000000 / 10000000 = 2500
    // us. A wait of 10 s gives 10^14 before the division, far inside 64 bits.
    ULONG elapsedUs = frequency.QuadPart ? (ULONG)((end.QuadPart - begin.QuadPart) * 1000000 / frequency.QuadPart)
                                         : 0;
    if (status == STATUS_WAIT_0) {
        TraceEvents(TraceFlagFlow, "engine %c: first completion after %u us", DirectionLetter(direction), elapsedUs);
        return STATUS_SUCCESS;
    }
    if (status == STATUS_WAIT_1) {
        TraceEvents(TraceFlagNotice, "engine %c: thread ended before the first completion (%u us)",
                    DirectionLetter(direction), elapsedUs);
        return STATUS_CANCELLED;
    }
    if (status == STATUS_TIMEOUT) {
        TraceError("engine %c: no first completion within %u ms", DirectionLetter(direction), timeoutMs);
        return STATUS_UNSUCCESSFUL;
    }
    return status;
}

void CUSBAudioAdapter::StopStreamThread(UCHAR direction)
{
    PAGED_CODE();
    EngineDirectionState& e = Engine(direction);
    // Taking the pointer by exchange leaves just one caller to wait for the thread and drop its
    // reference; a second one finds null and returns.
    PVOID thread = InterlockedExchangePointer(&e.Thread, nullptr);
    if (!thread)
        return;
    KeSetEvent(&e.StopEvent, IO_NO_INCREMENT, FALSE);
    QuiesceDirection(direction);
    // This wait has no timeout: nothing below may run while the thread lives. It must not be
    // called from the stream thread itself, which would wait for its own end; RequestThreadStop is
    // the form that does not wait.
    KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(thread);
    // Makes the next completion a first one again for CheckCompletionTiming, so that it is not
    // measured against the last frame of this stream.
    KeClearEvent(&e.FirstCompletionEvent);
    // The URBs the direction's transfers kept from one to the next go with
    // the stream.
    if (StreamingInterface* node = UsbAudio.GetNode(direction)) {
        if (node->DataPipe)
            UsbAudio.FreeIsochUrbs(node->DataPipe->PipeHandle);
        if (node->FeedbackPipe)
            UsbAudio.FreeIsochUrbs(node->FeedbackPipe->PipeHandle);
    }
}

void CUSBAudioAdapter::QuiesceDirection(UCHAR direction)
{
    EngineDirectionState& e = Engine(direction);
    KeClearEvent(&e.RunEvent);
    // Only render waits for its transfers to drain, and only where blocking is allowed. The wait
    // is bounded and its result ignored: after 1000 ms the stop goes on with transfers still
    // pending.
    if (direction || KeGetCurrentIrql() > APC_LEVEL)
        return;
    LARGE_INTEGER timeout = RelativeMs(RenderQuiesceTimeoutMs);
    KeWaitForSingleObject(&e.IdleEvent, Executive, KernelMode, FALSE, &timeout);
}

void CUSBAudioAdapter::RequestThreadStop(UCHAR direction)
{
    KeSetEvent(&Engine(direction).StopEvent, IO_NO_INCREMENT, FALSE);
}

// A fault the direction cannot get past (nothing to send, no pipe): its
// clients see a stream error, its thread ends, and a start still waiting
// for the first completion fails at once. The next stop collects the thread.
void CUSBAudioAdapter::StopDirectionOnFault(UCHAR direction, const char* why)
{
    EngineDirectionState& e = Engine(direction);
    // A direction already stopping has either reported its fault or was asked to stop, so its
    // clients get no second error.
    if (KeReadStateEvent(&e.StopEvent))
        return;
    TraceError("engine %c stopped: %s", DirectionLetter(direction), why);
    if (direction) {
        // The ASIO capture ring's error flag wakes its host at once.
        if (KeReadStateEvent(&e.RunEvent))
            for (IEngineCaptureOutput* output : CaptureOutputs)
                if (output)
                    output->Deliver(nullptr, 0);
    }
    // Not limited to render: when the ASIO render input is paced, a capture fault signals the ASIO
    // host as well. Otherwise only a render fault is passed on to it.
    if (AsioBuffers && RenderInputPaced(AsioRenderInput))
        AsioBuffers->SignalError();
    else if (!direction)
        SignalAsioRenderFailure();
    KeSetEvent(&e.ErrorEvent, IO_NO_INCREMENT, FALSE);
    RequestThreadStop(direction);
}

// A recovery that follows the last one with no transfer completed in between
// pauses first, twice as long each time up to RecoveryBackOffMaxMs: a device
// or a pipe that fails every transfer at once must not keep the thread busy
// for good. The first recovery after a good transfer does not pause. True
// when the direction's stop came during the pause.
bool CUSBAudioAdapter::BackOffRecovery(UCHAR direction)
{
    PAGED_CODE();
    EngineDirectionState& e = Engine(direction);
    // Reads and clears in one step, so each recovery is judged by the transfers completed since
    // the one before it.
    if (InterlockedExchange(&e.CompletedSinceRecovery, 0) != 0) {
        e.RecoveryBackOffMs = 0;
        return false;
    }
    // From 0 the pauses run 25, 50, 100, 200, 400, 800 and then 1000 ms, because 1600 is cut to
    // the limit. Later ones double 1000 to 2000 and are cut again.
    ULONG ms = e.RecoveryBackOffMs ? e.RecoveryBackOffMs * 2 : RecoveryBackOffFirstMs;
    e.RecoveryBackOffMs = ms < RecoveryBackOffMaxMs ? ms : RecoveryBackOffMaxMs;
    TraceEvents(TraceFlagNotice, "engine %c: no transfer completed since the last recovery, waiting %u ms",
                DirectionLetter(direction), e.RecoveryBackOffMs);
    LARGE_INTEGER timeout = RelativeMs(e.RecoveryBackOffMs);
    // Waiting on StopEvent instead of sleeping lets a stop end the pause at once, rather than hold
    // StopStreamThread for up to a second.
    return KeWaitForSingleObject(&e.StopEvent, Executive, KernelMode, FALSE, &timeout) == STATUS_WAIT_0;
}

// ---------------------------------------------------------------------------
// WaveRT streams

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StartStream(UCHAR direction, ULONG bufferBytes)
{
    PAGED_CODE();
    // The engine comes first because the route picks its converter by the device's format tag,
    // which is settled when the interface opens. With no route registered, the start still stands
    // and succeeds.
    NTSTATUS status = StartEngine(direction);
    if (!NT_SUCCESS(status))
        return status;
    if (direction) {
        if (IEngineCaptureOutput* output = CaptureOutputs[WaveCaptureOutput])
            status = output->Start();
    } else if (IEngineRenderInput* input = RenderInputs[WaveRenderInput]) {
        // The WaveRT buffer's length in whole milliseconds, at most 100.
        const StreamFormatInfo& f = RenderEngine.RequestedFormat;
        // At 48000 Hz and 4 bytes per frame a second is 192000 bytes: a buffer of 1920 bytes gives
        // 10, and one of 38400 bytes gives 200, cut to 100. The 64-bit product matters from
        // 4294968 bytes up. A cleared format has a rate of 0 and yields 0 instead of a division by
        // zero.
        ULONGLONG perSecond = (ULONGLONG)f.BytesPerFrame * f.SampleRate;
        ULONGLONG percent = perSecond ? (ULONGLONG)bufferBytes * 1000 / perSecond : 0;
        input->SetBufferPercent(percent < MaxBufferPercent ? (ULONG)percent : MaxBufferPercent);
        status = input->Start();
    }
    if (!NT_SUCCESS(status)) {
        TraceError("engine %c: WaveRT route not started, 0x%08X", DirectionLetter(direction), (ULONG)status);
        // Gives back the start counted above. The caller gets the route's error, not the result of
        // this stop, and owes no StopStream.
        StopEngine(direction);
    }
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::StopStream(UCHAR direction, ULONG)
{
    PAGED_CODE();
    // The route stops before the engine, the reverse of StartStream, because the engine may run on
    // for other clients and must not go on serving this stream.
    if (direction) {
        if (IEngineCaptureOutput* output = CaptureOutputs[WaveCaptureOutput])
            output->Stop();
    } else if (IEngineRenderInput* input = RenderInputs[WaveRenderInput]) {
        input->Stop();
    }
    NTSTATUS status = StopEngine(direction);
    // StopEngine flushes only when the last user leaves. If others keep the engine running, this
    // call removes the records that still point into the closing stream's buffer.
    if (direction)
        FlushCaptureList();
    else
        FlushRenderList();
    return status;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetDataPipe(UCHAR direction, PDRMFORWARD forward)
{
    return UsbAudio.GetDataPipe(direction, forward);
}

// ---------------------------------------------------------------------------
// Packet lists

void CUSBAudioAdapter::AddPacket(UCHAR direction, PVOID address, ULONG length)
{
    if (IsRemoving())
        return;
    // Allocated before the lock is taken, to keep the hold short. When it fails, this one packet
    // is lost and the stream goes on.
    auto* record = static_cast<PacketRecord*>(ExAllocateFromNPagedLookasideList(&PacketLookaside));
    if (!record) {
        TraceError("engine %c: packet of %u bytes dropped, no record", DirectionLetter(direction), length);
        return;
    }
    // The record holds the address, not a copy of the data, so the buffer must stay mapped until
    // the record is used up or flushed.
    record->StartAddress = record->CurrentAddress = reinterpret_cast<ULONG_PTR>(address);
    record->Remaining = length;
    EngineDirectionState& e = Engine(direction);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&e.PacketListLock, &hold);
    // Added at the tail, so packets keep the order in which the stream handed them over.
    InsertTailList(&e.PacketList, &record->Link);
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CUSBAudioAdapter::FlushPacketList(UCHAR direction)
{
    EngineDirectionState& e = Engine(direction);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&e.PacketListLock, &hold);
    while (!IsListEmpty(&e.PacketList)) {
        PLIST_ENTRY link = RemoveHeadList(&e.PacketList);
        // Frees the records only; the buffers belong to the streams. Returning a block to a
        // nonpaged lookaside list is allowed at DISPATCH_LEVEL, where the spin lock keeps this
        // loop.
        ExFreeToNPagedLookasideList(&PacketLookaside, CONTAINING_RECORD(link, PacketRecord, Link));
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

STDMETHODIMP_(void) CUSBAudioAdapter::OnRenderPacket(PVOID address, ULONG length)
{
    AddPacket(EngineRender, address, length);
}

STDMETHODIMP_(void) CUSBAudioAdapter::OnCapturePacket(PVOID address, ULONG length)
{
    AddPacket(EngineCapture, address, length);
}

STDMETHODIMP_(void) CUSBAudioAdapter::FlushRenderList()
{
    FlushPacketList(EngineRender);
}

STDMETHODIMP_(void) CUSBAudioAdapter::FlushCaptureList()
{
    FlushPacketList(EngineCapture);
}

// ---------------------------------------------------------------------------
// Completion timing, common to both directions

namespace {
// Completions whose spacing keeps deviating from the transfer length for this
// many frames mean the schedule slipped.
constexpr ULONG DriftLimitFrames = 1000;
}  // namespace

// Notes where and how a data transfer ended.
void CUSBAudioAdapter::RecordCompletion(TransferContext* context, NTSTATUS status, ULONG bytes, ULONG startFrame,
                                        ULONG framesCovered)
{
    const USB_BUS_INTERFACE_USBDI_V1& bus = UsbAudio.BusInterface;
    ULONG frame = 0;
    // Without a bus interface, or when the query fails, the end is calculated: a transfer that
    // starts at frame 500 and covers 8 ends at 508. That value leaves out any delay of the
    // completion itself.
    if (bus.BusContext && bus.QueryBusTime && NT_SUCCESS(bus.QueryBusTime(bus.BusContext, &frame)))
        context->CompletionFrame = frame;
    else
        context->CompletionFrame = startFrame + framesCovered;   // where its packets ended
    context->Status = status;
    context->Bytes = bytes;
    context->StartFrame = startFrame;
    context->FramesCovered = framesCovered;
}

// The first completion releases a start waiting for the direction; later
// ones must follow the last one by about a transfer. Returns the context's
// status, made a failure when the spacing says the stream broke.
NTSTATUS CUSBAudioAdapter::CheckCompletionTiming(EngineDirectionState& e, TransferContext* context,
                                                 const char* direction)
{
    ULONG p = e.MillisecondsPerTransfer;
    NTSTATUS status = context->Status;
    enum class Verdict { InTime, Late, TooLate } verdict = Verdict::InTime;
    ULONG d = 0;
    LONG deviation = 0;
    ULONG drift = 0;
    // Traced after the lock: only the record is taken under it.
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&e.TimingLock, &hold);
    // RunDirection and StopStreamThread clear this event, so the first completion of each run
    // lands here and only sets the base. Testing and setting under the lock keeps two completions
    // from both counting as the first.
    if (!KeReadStateEvent(&e.FirstCompletionEvent)) {
        KeSetEvent(&e.FirstCompletionEvent, IO_NO_INCREMENT, FALSE);
        e.FrameDeviation = 0;
        e.DriftFrames = 0;
    } else {
        // Unsigned subtraction stays right when the frame number wraps: from 0xFFFFFFFE to 6 is 8
        // frames.
        d = context->CompletionFrame - e.LastFrame;
        // With 8 ms per transfer and 4 in flight, 8 frames are in time, 12 are late and 32 are too
        // late: by then all the queued transfers would have run out.
        if (d >= e.TransfersInFlight * p)
            verdict = Verdict::TooLate;
        else if (d > p)
            verdict = Verdict::Late;
        // The cast turns the wrapped difference into a signed one: 6 - 8 becomes -2. Early and
        // late completions cancel out, so 10 frames followed by 6 bring the sum from 2 back to 0.
        e.FrameDeviation += static_cast<LONG>(d - p);
        if (e.FrameDeviation != 0) {
            // Counts the frames since the sum was last 0. With transfers of 8 frames, one
            // completion after 9 and then all after 8 keep the sum at 1 while this grows 9, 17, 25
            // and reaches 1001 at the 125th, which is over the limit. A lasting offset thus fails
            // the stream, however small.
            e.DriftFrames += d;
        } else {
            e.DriftFrames = 0;
        }
        deviation = e.FrameDeviation;
        drift = e.DriftFrames;
    }
    e.LastFrame = context->CompletionFrame;
    KeReleaseInStackQueuedSpinLock(&hold);

    if (verdict == Verdict::TooLate) {
        TraceError("%s completion %u frames after the last one", direction, d);
        // A transfer that already failed keeps its own, more precise status; only a success is
        // turned into an error here. The drift test below replaces either.
        if (NT_SUCCESS(status))
            status = STATUS_UNEXPECTED_IO_ERROR;
    } else if (verdict == Verdict::Late) {
        TraceEvents(TraceFlagNotice, "%s completion late: %u frames", direction, d);
    }
    if (drift >= DriftLimitFrames && deviation != 0) {
        TraceError("%s completions drifted %d frames over %u", direction, deviation, drift);
        status = STATUS_UNEXPECTED_IO_ERROR;
    }
    context->Status = status;
    return status;
}
