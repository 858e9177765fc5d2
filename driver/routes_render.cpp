// The render side of the route objects: the periodic timer, the two render
// sources and the render inputs with their write-ahead lead.
#include "routes.h"

#include "adapter.h"
#include "asiobuffers.h"
#include "trace.h"
#include "wavert.h"

namespace {

constexpr LONGLONG HnsPerMillisecond = 10000;
constexpr LONGLONG WaveTimerPeriodHns = HnsPerMillisecond;
constexpr ULONG MaxBufferPercent = 100;
// The ceiling of the lead, in milliseconds, that ResetLead asks for.
constexpr ULONG LeadCeilingMs = 16;

VOID PeriodicTimerDpc(PKDPC, PVOID context, PVOID, PVOID)
{
    static_cast<CPeriodicTimer*>(context)->OnDpc();
}

template <typename T>
T Min(T a, T b)
{
    return a < b ? a : b;
}

LONG SaturateLong(LONG64 value)
{
    if (value > MAXLONG)
        return MAXLONG;
    if (value < -static_cast<LONG64>(MAXLONG) - 1)
        return -MAXLONG - 1;
    return static_cast<LONG>(value);
}

// frames x bytes per frame, or 0 when it does not fit in 32 bits.
ULONG BytesOf(ULONG frames, ULONG frameBytes)
{
    ULONG64 bytes = static_cast<ULONG64>(frames) * frameBytes;
    return bytes > MAXULONG ? 0 : static_cast<ULONG>(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// CPeriodicTimer

CPeriodicTimer::CPeriodicTimer(ITimerCallback* callback)
    : Running(0), Period(0), Callback(callback), Ticks(0), ResolutionRaised(0)
{
    KeInitializeTimer(&Timer);
    KeInitializeDpc(&Dpc, PeriodicTimerDpc, this);
}

CPeriodicTimer::~CPeriodicTimer()
{
    Stop();
}

BOOLEAN CPeriodicTimer::Start(LONGLONG dueTime, LONGLONG period)
{
    PAGED_CODE();
    Stop();
    Period = period;
    // The resolution is asked in 100 ns units, as the period is given.
    ExSetTimerResolution(period > 0 && period < MAXULONG ? static_cast<ULONG>(period) : MAXULONG, TRUE);
    ResolutionRaised = 1;
    InterlockedExchange(&Running, 1);
    LARGE_INTEGER due;
    due.QuadPart = dueTime;
    KeSetTimer(&Timer, due, &Dpc);
    return TRUE;
}

void CPeriodicTimer::OnDpc()
{
    if (!ReadNoFence(&Running) || !Callback)
        return;
    WriteULongNoFence(&Ticks, ReadULongNoFence(&Ticks) + 1);
    Callback->OnTimer();
    // One period after this tick, so a late tick never bunches the next.
    LARGE_INTEGER due;
    due.QuadPart = -Period;
    KeSetTimer(&Timer, due, &Dpc);
}

void CPeriodicTimer::Stop()
{
    InterlockedExchange(&Running, 0);
    KeCancelTimer(&Timer);
    if (KeGetCurrentIrql() == PASSIVE_LEVEL) {
        // A tick already queued or running may still reach the callback's
        // object and re-arm the timer: wait for it, then cancel again.
        KeFlushQueuedDpcs();
        KeCancelTimer(&Timer);
    }
    if (ResolutionRaised) {
        ResolutionRaised = 0;
        ExSetTimerResolution(0, FALSE);
    }
}

// ---------------------------------------------------------------------------
// CAsioRenderSource

USHORT CAsioRenderSource::GetStreamMode() { return Buffers->GetStreamMode(); }
USHORT CAsioRenderSource::GetFormatTag() { return Buffers->GetFormatTag(); }
ULONG CAsioRenderSource::GetBitsPerSample() { return Buffers->GetRenderBits(); }
ULONG CAsioRenderSource::GetChannels() { return Buffers->GetRenderChannels(); }
ULONG CAsioRenderSource::GetSampleRate() { return Buffers->GetStreamRate(); }

ULONG CAsioRenderSource::Read(void* destination, ULONG frames)
{
    ULONG frameBytes = GetBytesPerFrame();
    ULONG bytes = BytesOf(frames, frameBytes);
    if (bytes == 0)
        return 0;
    // Paced by capture, the ring is read a captured block at a time and a
    // shortfall is owed back to the host as silence; otherwise the read
    // takes what the host has written so far.
    ULONG taken = Buffers->RenderRing().ReadRender(destination, bytes, IsCapturePaced() ? FALSE : TRUE);
    return taken / frameBytes;
}

BOOLEAN CAsioRenderSource::IsCapturePaced()
{
    return Buffers->CaptureRing().IsPresent();
}

BOOLEAN CAsioRenderSource::IsStarted()
{
    return Buffers->RenderRing().IsStarted();
}

void CAsioRenderSource::AfterRead(ULONG frames)
{
    Buffers->OnRenderTransfer(frames);
}

// ---------------------------------------------------------------------------
// CWaveRenderSource

CWaveRenderSource::CWaveRenderSource() : Adapter(nullptr), Timer(this) {}

CWaveRenderSource::~CWaveRenderSource()
{
    Timer.Stop();
}

USHORT CWaveRenderSource::GetFormatTag() { return Adapter->GetRequestedFormat(EngineRender)->FormatTag; }
ULONG CWaveRenderSource::GetBitsPerSample() { return Adapter->GetRequestedFormat(EngineRender)->BitsPerSample; }
ULONG CWaveRenderSource::GetChannels() { return Adapter->GetRequestedFormat(EngineRender)->Channels; }
ULONG CWaveRenderSource::GetSampleRate() { return Adapter->GetRequestedFormat(EngineRender)->SampleRate; }

BOOLEAN CWaveRenderSource::IsCapturePaced()
{
    return Adapter->Usb().GetNode(EngineCapture) != nullptr;
}

NTSTATUS CWaveRenderSource::Start(ULONG)
{
    PAGED_CODE();
    if (!IsCapturePaced())
        Timer.Start(-WaveTimerPeriodHns, WaveTimerPeriodHns);
    return STATUS_SUCCESS;
}

void CWaveRenderSource::Stop()
{
    PAGED_CODE();
    Timer.Stop();
}

void CWaveRenderSource::OnTimer()
{
    // The query keeps the stream's position current between transfers; its
    // answer is not needed here.
    KSAUDIO_POSITION position = {};
    Adapter->QueryWaveStreamPosition(EngineRender, &position);
}

ULONG CWaveRenderSource::Read(void* destination, ULONG frames)
{
    ULONG bytes = BytesOf(frames, GetBytesPerFrame());
    auto* out = static_cast<PUCHAR>(destination);
    IUSBAudioWaveRT* miniport = Adapter->BeginWaveStreamAccess(EngineRender);
    if (!miniport) {
        if (out)
            RtlZeroMemory(out, bytes);
        return frames;
    }
    miniport->TransferData(FALSE, bytes);

    PKSPIN_LOCK listLock;
    PLIST_ENTRY list = Adapter->GetPacketList(EngineRender, &listLock);
    ULONG moved = 0;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(listLock, &hold);
    while (moved < bytes && !IsListEmpty(list)) {
        PacketRecord* record = CONTAINING_RECORD(list->Flink, PacketRecord, Link);
        ULONG n = Min(record->Remaining, bytes - moved);
        PVOID at = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(record->CurrentAddress));
        if (out)
            SafeCopyMemory(out + moved, bytes - moved, at, n);
        miniport->FillSilence(FALSE, at, n);
        record->CurrentAddress += n;
        record->Remaining -= n;
        moved += n;
        if (record->Remaining == 0) {
            RemoveEntryList(&record->Link);
            Adapter->FreePacketRecord(record);
        }
    }
    KeReleaseInStackQueuedSpinLock(&hold);
    // Fewer bytes lent than asked for: the rest is silence, not what the
    // scratch buffer held from the last block.
    if (out && moved < bytes)
        RtlZeroMemory(out + moved, bytes - moved);
    miniport->AdvancePosition(FALSE, moved);
    miniport->EndStreamAccess(FALSE);
    return frames;
}

// ---------------------------------------------------------------------------
// CRenderInput

CRenderInput::CRenderInput()
    : Adapter(nullptr),
      CaptureFormat(nullptr),
      RenderFormat(nullptr),
      Source(nullptr),
      Running(0),
      SourcePaced(0),
      Writing(0),
      WritingFrame(0),
      FirstPullDone(0),
      PullSeen(0),
      PullFrame(0),
      PullBeforeSourceStart(0),
      BufferPercent(0),
      Scratch{0, nullptr},
      LeadBytes(0),
      SourceFrameBytes(0),
      NegativeLeadSeen(0)
{
    KeInitializeSpinLock(&Lock);
    InitializeListHead(&QueueHead);
}

CRenderInput::~CRenderInput()
{
    // Destruction does not reach into the source, which may be gone first.
    Source = nullptr;
    Stop();
}

void CRenderInput::Wire(CUSBAudioAdapter* adapter, CRenderSource* source)
{
    Adapter = adapter;
    CaptureFormat = adapter->GetStreamFormatInfo(EngineCapture);
    RenderFormat = adapter->GetStreamFormatInfo(EngineRender);
    Source = source;
}

USHORT CRenderInput::GetStreamMode() { return Adapter->Usb().GetStreamMode(); }
USHORT CRenderInput::GetFormatTag() { return RenderFormat->FormatTag; }
ULONG CRenderInput::GetBitsPerSample() { return RenderFormat->BitsPerSample; }
ULONG CRenderInput::GetChannels() { return RenderFormat->Channels; }
ULONG CRenderInput::GetBytesPerFrame() { return RenderFormat->BytesPerFrame; }
ULONG CRenderInput::GetSampleRate() { return RenderFormat->SampleRate; }

BOOLEAN CRenderInput::IsRunning()
{
    return ReadULongNoFence(&Running) != 0;
}

BOOLEAN CRenderInput::IsCapturePaced()
{
    return ReadULongNoFence(&Running) != 0 && ReadULongNoFence(&SourcePaced) != 0;
}

void CRenderInput::SetBufferPercent(ULONG percent)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    BufferPercent = Min(percent, MaxBufferPercent);
    KeReleaseInStackQueuedSpinLock(&hold);
}

NTSTATUS CRenderInput::Start()
{
    PAGED_CODE();
    if (!Source)
        return STATUS_UNSUCCESSFUL;
    ResetLead();

    SampleConverter converter;
    NTSTATUS status = SelectStreamConverter(&converter, GetFormatTag(), Source, this);
    if (!NT_SUCCESS(status)) {
        TraceError("render input: no converter from format %u, %u x %u bits to %u, %u x %u bits, 0x%08X",
                   Source->GetFormatTag(), Source->GetChannels(), Source->GetBitsPerSample(), GetFormatTag(),
                   GetChannels(), GetBitsPerSample(), (ULONG)status);
        Stop();
        return status;
    }

    // One block is at most one transfer: a capture transfer's frames when
    // the source is pulled by capture, else a render transfer's.
    BOOLEAN paced = Source->IsCapturePaced();
    ULONG frames = 0;
    if (paced && !Adapter->IsAmdWorkaround()) {
        ULONG frameBytes = CaptureFormat->BytesPerFrame;
        frames = frameBytes ? Adapter->GetTransferBytes(EngineCapture) / frameBytes : 0;
    } else {
        ULONG frameBytes = GetBytesPerFrame();
        frames = frameBytes ? Adapter->GetTransferBytes(EngineRender) / frameBytes : 0;
    }
    ULONG sourceFrameBytes = Source->GetBytesPerFrame();
    ULONG scratchBytes = BytesOf(frames, sourceFrameBytes);
    if (scratchBytes == 0) {
        TraceError("render input: no block size (%u frames of %u bytes)", frames, sourceFrameBytes);
        Stop();
        return STATUS_UNSUCCESSFUL;
    }
    CPoolBuffer scratch = {0, nullptr};
    status = scratch.Resize(scratchBytes);
    if (!NT_SUCCESS(status)) {
        TraceError("render input: no scratch of %u bytes", scratchBytes);
        Stop();
        return status;
    }

    status = Source->Start(frames);
    if (!NT_SUCCESS(status)) {
        TraceError("render input: source start failed 0x%08X", (ULONG)status);
        scratch.Resize(0);
        Stop();
        return status;
    }

    CPoolBuffer old = {0, nullptr};
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    old = Scratch;
    Scratch = scratch;
    Converter = converter;
    SourceFrameBytes = sourceFrameBytes;
    WriteULongNoFence(&SourcePaced, paced ? 1 : 0);
    NegativeLeadSeen = 0;
    WriteULongNoFence(&Running, 1);
    KeReleaseInStackQueuedSpinLock(&hold);
    old.Resize(0);
    TraceEvents(TraceFlagFlow, "render input started: %u frames per block, %s, lead %d bytes", frames,
                paced ? "paced by capture" : "copied at submission", GetLeadBytes());
    return STATUS_SUCCESS;
}

void CRenderInput::Stop()
{
    CPoolBuffer old = {0, nullptr};
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    WriteULongNoFence(&Running, 0);
    WriteULongNoFence(&SourcePaced, 0);
    Writing = 0;
    WritingFrame = 0;
    FirstPullDone = 0;
    PullSeen = 0;
    PullBeforeSourceStart = 0;
    Converter.Reset();
    old = Scratch;
    Scratch = {0, nullptr};
    KeReleaseInStackQueuedSpinLock(&hold);
    old.Resize(0);
    if (Source)
        Source->Stop();
}

LONG CRenderInput::ComputeLead(ULONG milliseconds)
{
    const LONG64 frameBytes = GetBytesPerFrame();
    const LONG64 rate = GetSampleRate();
    const LONG64 renderMs = Adapter->GetTransferMilliseconds(EngineRender);
    const LONG64 renderTransfers = Adapter->GetTransfersInFlight(EngineRender);
    const LONG64 captureMs = Adapter->GetTransferMilliseconds(EngineCapture);

    // One capture transfer, rounded up to whole frames per millisecond.
    LONG64 lower = (rate + 999) * captureMs / 1000 * frameBytes;
    // The transfers in flight less two capture transfers; with one or two
    // transfers in flight there is no room above the lower bound.
    LONG64 upperMs = (renderTransfers - 1) * renderMs - 2 * captureMs;
    if (upperMs < 0)
        upperMs = 0;
    LONG64 ms = Min<LONG64>(upperMs, milliseconds);
    LONG64 upper = rate / 1000 * ms * frameBytes;
    LONG64 lead = lower + (upper - lower) * static_cast<LONG64>(BufferPercent) / 100;
    // The controller may already have taken the packets of the next
    // send-path-delay milliseconds: the lead starts past them, short of the
    // last transfer in flight. The capture completion that writes a block
    // and the render completion that queues the next transfer may run in
    // either order at one instant, so the block must end inside the
    // transfers queued before that one: the frames they carry at the least
    // (whole frames per millisecond, rounded down) less the block. Frames
    // beyond every queued transfer are not written at all.
    const LONG64 fetchMs = Adapter->GetSendPathDelay(EngineRender);
    if (fetchMs > 0) {
        lead += (rate + 999) * fetchMs / 1000 * frameBytes;
        LONG64 room = (renderTransfers - 1) * renderMs * (rate / 1000) * frameBytes - lower;
        if (lead > room)
            lead = room > lower ? room : lower;
    }

    ULONG overrideFrames = ReadULongNoFence(&Adapter->RenderTransferFramesOverride);
    if (overrideFrames != 0)
        lead = Min<LONG64>(static_cast<LONG64>(overrideFrames) * frameBytes,
                           (rate + 999) * frameBytes * milliseconds / 1000);

    // The nearest whole frame.
    if (frameBytes != 0) {
        lead += frameBytes / 2;
        lead -= lead % frameBytes;
    }
    return SaturateLong(lead);
}

void CRenderInput::ResetLead()
{
    LONG lead = ComputeLead(LeadCeilingMs);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Writing = 0;
    WritingFrame = 0;
    FirstPullDone = 0;
    PullSeen = 0;
    PullBeforeSourceStart = 0;
    LeadBytes = lead;
    NegativeLeadSeen = 0;
    KeReleaseInStackQueuedSpinLock(&hold);
}

LONG CRenderInput::GetLeadBytes()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    LONG lead = LeadBytes;
    KeReleaseInStackQueuedSpinLock(&hold);
    return lead;
}

BOOLEAN CRenderInput::IsWriting()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    ULONG writing = Writing;
    KeReleaseInStackQueuedSpinLock(&hold);
    return writing != 0;
}

ULONG CRenderInput::GetQueueLength()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    ULONG n = 0;
    for (PLIST_ENTRY l = QueueHead.Flink; l != &QueueHead; l = l->Flink)
        ++n;
    KeReleaseInStackQueuedSpinLock(&hold);
    return n;
}

void CRenderInput::Queue(TransferContext* context)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    InsertTailList(&QueueHead, LinkOfContext(context));
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CRenderInput::ResetQueue()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    InitializeListHead(&QueueHead);
    KeReleaseInStackQueuedSpinLock(&hold);
}

ULONG CRenderInput::ScratchFrames() const
{
    return SourceFrameBytes ? Scratch.Size / SourceFrameBytes : 0;
}

void CRenderInput::CopyInto(PVOID buffer, ULONG bytes)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    ULONG frameBytes = GetBytesPerFrame();
    if (Running && Scratch.Buffer && Source && frameBytes) {
        ULONG frames = Min(bytes / frameBytes, ScratchFrames());
        ULONG n = Min(Source->Read(Scratch.Buffer, frames), frames);
        MixFrames(Converter, buffer, Scratch.Buffer, n);
        Source->AfterRead(frames);
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

// Under Lock: a context leaves the queue; what it carried no longer lies
// before the write position.
void CRenderInput::DropFromQueue(PLIST_ENTRY link)
{
    ULONG size = ContextOfLink(link)->Size;
    RemoveEntryList(link);
    if (!Writing)
        return;
    LeadBytes = SaturateLong(static_cast<LONG64>(LeadBytes) - size);
    if (LeadBytes < 0 && !NegativeLeadSeen) {
        NegativeLeadSeen = 1;
        TraceEvents(TraceFlagNotice, "render input: lead fell below 0 (%d bytes)", LeadBytes);
    }
}

void CRenderInput::OnTransferComplete(TransferContext* context, ULONG, ULONG frame)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    PLIST_ENTRY head = IsListEmpty(&QueueHead) ? nullptr : QueueHead.Flink;
    if (!context || (head && ContextOfLink(head) == context)) {
        if (head)
            DropFromQueue(head);
    } else {
        PLIST_ENTRY wanted = LinkOfContext(context);
        for (PLIST_ENTRY l = QueueHead.Flink; l != &QueueHead; l = l->Flink) {
            if (l == wanted) {
                TraceEvents(TraceFlagNotice, "render input: completion out of order");
                DropFromQueue(l);
                break;
            }
        }
    }
    // A source that started at this frame, after the frame's pull, begins
    // the writing at the next frame, as it does when this completion runs
    // before that pull: the order of the two completions of one instant
    // must not move the write position by a block.
    bool startedThisFrame = PullSeen && PullFrame == frame && PullBeforeSourceStart && !Adapter->IsAmdWorkaround();
    if (Running && SourcePaced && !Writing && Source && Source->IsStarted() && !startedThisFrame) {
        Writing = 1;
        WritingFrame = frame;
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CRenderInput::Pull(ULONG captureBytes, ULONG frame)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    ULONG captureFrameBytes = CaptureFormat->BytesPerFrame;
    if (Running && SourcePaced && Scratch.Buffer && Source && captureFrameBytes) {
        ULONG frames = Min(captureBytes / captureFrameBytes, ScratchFrames());
        if (!PullSeen || PullFrame != frame) {
            PullSeen = 1;
            PullFrame = frame;
            PullBeforeSourceStart = 0;
        }
        if (!Source->IsStarted())
            PullBeforeSourceStart = 1;
        ULONG n = Min(Source->Read(Scratch.Buffer, frames), frames);
        // The block of the frame the writing began at is never written,
        // whether its completion ran before the render completion that
        // began it or after: which of the two ran first must not move the
        // write position by the block's size (44 or 45 frames at 44.1 kHz).
        bool amd = Adapter->IsAmdWorkaround();
        if (Writing && (FirstPullDone || WritingFrame != frame || amd)) {
            const LONG64 frameBytes = GetBytesPerFrame();
            if (!FirstPullDone) {
                // Writing began at an earlier frame than this block's: one
                // capture transfer more lies in flight before the write
                // position.
                if (!amd) {
                    LONG64 perTransfer = (static_cast<LONG64>(GetSampleRate()) + 500) *
                                         Adapter->GetTransferMilliseconds(EngineCapture) / 1000;
                    LeadBytes = SaturateLong(LeadBytes + frameBytes * perTransfer);
                }
                FirstPullDone = 1;
            }
            WriteAhead(static_cast<const UCHAR*>(Scratch.Buffer), n);
            LeadBytes = SaturateLong(LeadBytes + static_cast<LONG64>(n) * frameBytes);
        }
        Source->AfterRead(frames);
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

// Under Lock. Mixes count source frames into the queued transfers from
// LeadBytes behind the oldest one on.
void CRenderInput::WriteAhead(const UCHAR* frames, ULONG count)
{
    if (LeadBytes < 0 || count == 0)
        return;
    ULONG remaining = static_cast<ULONG>(LeadBytes);
    PLIST_ENTRY l = QueueHead.Flink;
    for (; l != &QueueHead; l = l->Flink) {
        ULONG size = ContextOfLink(l)->Size;
        if (remaining < size)
            break;
        remaining -= size;
    }
    // Every queued transfer lies inside the lead: nothing is in flight
    // where these frames belong.
    if (l == &QueueHead)
        return;

    const ULONG renderFrameBytes = GetBytesPerFrame();
    const ULONG sourceFrameBytes = SourceFrameBytes;
    // No size reaches past the transfer buffer, whatever sized it.
    const ULONG bufferBytes = Adapter->GetTransferBytes(EngineRender);
    if (renderFrameBytes == 0)
        return;
    ULONG offset = remaining;
    ULONG left = count;
    const UCHAR* position = frames;
    for (; l != &QueueHead && left > 0; l = l->Flink) {
        TransferContext* context = ContextOfLink(l);
        ULONG size = Min(context->Size, bufferBytes);
        ULONG room = size > offset ? (size - offset) / renderFrameBytes : 0;
        ULONG n = Min(room, left);
        if (n > 0) {
            MixFrames(Converter, static_cast<PUCHAR>(context->Buffer) + offset, position, n);
            left -= n;
            position += static_cast<SIZE_T>(sourceFrameBytes) * n;
        }
        offset = 0;
    }
}

PLIST_ENTRY CAsioRenderInput::LinkOfContext(TransferContext* context)
{
    return &context->AsioInputLink;
}

TransferContext* CAsioRenderInput::ContextOfLink(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, TransferContext, AsioInputLink);
}

PLIST_ENTRY CWaveRenderInput::LinkOfContext(TransferContext* context)
{
    return &context->WaveInputLink;
}

TransferContext* CWaveRenderInput::ContextOfLink(PLIST_ENTRY link)
{
    return CONTAINING_RECORD(link, TransferContext, WaveInputLink);
}

// ---------------------------------------------------------------------------

void CAsioEngineBuffers::FillRenderSilence(PVOID buffer, ULONG bytes)
{
    Buffers->RenderRing().FillBytes(buffer, bytes);
}

void CAsioEngineBuffers::SignalError()
{
    Buffers->SignalError();
}

void CAsioEngineBuffers::SignalRenderFailure()
{
    Buffers->SignalRenderFailure();
}
