// The ASIO buffer set: preparing and releasing the rings, the host's event,
// period signalling, the sample position and the stream's error flag.
#include "asiobuffers.h"

#include "trace.h"

namespace {

constexpr USHORT StreamModeDsd = 1;
constexpr USHORT FormatTagPcm = 1;
constexpr LONG64 MicrosecondsPerSecond = 1000000;

// Channels x whole bytes per sample; 0 when it does not fit a ring frame.
ULONG FrameBytesOf(ULONG channels, ULONG bits)
{
    ULONG64 bytes = static_cast<ULONG64>(channels) * (bits / 8);
    return bytes > MAXULONG ? 0 : static_cast<ULONG>(bytes);
}

}  // namespace

CAsioBufferSet::CAsioBufferSet()
    : CaptureSharedRing(1),
      RenderSharedRing(0),
      Owner(0),
      StreamRate(0),
      StreamMode(0),
      FormatTag(FormatTagPcm),
      CaptureChannels(0),
      CaptureBits(0),
      RenderChannels(0),
      RenderBits(0),
      ErrorFlag(0),
      OriginPending(1),
      Origin(0),
      LastPosition(0),
      PeriodFrames(0),
      Event(nullptr),
      Accumulator(0),
      RenderAccumulator(0)
{
    KeInitializeSpinLock(&ErrorLock);
    RingGuard.Init(FALSE);
}

PKEVENT CAsioBufferSet::GetEvent() const
{
    return static_cast<PKEVENT>(ReadPointerAcquire(reinterpret_cast<PVOID const volatile*>(&Event)));
}

// ---------------------------------------------------------------------------
// Preparing and releasing

NTSTATUS CAsioBufferSet::Allocate(ULONG captureChannels, ULONG captureBits, ULONG captureFrames,
                                  ULONG renderChannels, ULONG renderBits, ULONG renderFrames, ULONG sampleRate,
                                  USHORT streamMode, USHORT formatTag)
{
    PAGED_CODE();
    if (captureFrames == 0 && renderFrames == 0)
        return STATUS_INVALID_PARAMETER;
    RingGuard.CloseAndWait();

    RenderChannels = renderChannels;
    RenderBits = renderBits;
    StreamRate = sampleRate;
    StreamMode = streamMode;
    CaptureChannels = captureChannels;
    CaptureBits = captureBits;
    FormatTag = formatTag;

    UCHAR fill = streamMode == StreamModeDsd ? DsdSilenceByte : PcmSilenceByte;
    NTSTATUS status = STATUS_SUCCESS;
    if (captureFrames != 0) {
        status = CaptureSharedRing.Allocate(FrameBytesOf(captureChannels, captureBits), captureFrames, fill);
        if (!NT_SUCCESS(status)) {
            TraceError("capture ring of %u frames (%u x %u bits) failed 0x%08X", captureFrames, captureChannels,
                       captureBits, status);
            goto Exit;
        }
    }
    if (renderFrames != 0) {
        status = RenderSharedRing.Allocate(FrameBytesOf(renderChannels, renderBits), renderFrames, fill);
        if (!NT_SUCCESS(status))
            TraceError("render ring of %u frames (%u x %u bits) failed 0x%08X", renderFrames, renderChannels,
                       renderBits, status);
    }

Exit:
    if (!NT_SUCCESS(status)) {
        CaptureSharedRing.Free();
        RenderSharedRing.Free();
    } else {
        RingGuard.Reopen();
    }
    return status;
}

void CAsioBufferSet::Release()
{
    PAGED_CODE();
    // A streaming thread's SignalError may have found the rings present a
    // moment ago: it leaves them before they go.
    RingGuard.CloseAndWait();
    RenderSharedRing.Free();
    CaptureSharedRing.Free();
    StreamMode = 0;
    FormatTag = FormatTagPcm;
    StreamRate = 0;
    CaptureChannels = 0;
    RenderChannels = 0;
    CaptureBits = 0;
    RenderBits = 0;
}

NTSTATUS CAsioBufferSet::SetNotifyEvent(ULONG64 handle)
{
    PAGED_CODE();
    PKEVENT held = GetEvent();
    if (handle == 0) {
        if (held != nullptr) {
            WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Event), nullptr);
            ObDereferenceObject(held);
        }
        return STATUS_SUCCESS;
    }
    if (held != nullptr) {
        TraceError("a data event is already held");
        return STATUS_UNSUCCESSFUL;
    }
    // The handle belongs to the calling process; a 32-bit caller has
    // sign-extended it.
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(handle)),
                                                SYNCHRONIZE | EVENT_MODIFY_STATE, *ExEventObjectType, UserMode,
                                                &object, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceError("data event handle 0x%llx: 0x%08X", static_cast<unsigned long long>(handle), status);
        return status;
    }
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Event), object);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Start, stop, position

void CAsioBufferSet::ClearRunState()
{
    WriteNoFence(&ErrorFlag, 0);
    WriteULongNoFence(&LastPosition, 0);
    WriteULongNoFence(&RenderAccumulator, 0);
    InterlockedExchange(&OriginPending, 1);
}

NTSTATUS CAsioBufferSet::ResetForStart()
{
    PAGED_CODE();
    ClearRunState();
    if (CaptureSharedRing.IsPresent())
        CaptureSharedRing.SetErrorFlag(0);
    if (RenderSharedRing.IsPresent())
        RenderSharedRing.SetErrorFlag(0);
    return STATUS_SUCCESS;
}

void CAsioBufferSet::Arm()
{
    PAGED_CODE();
    if (CaptureSharedRing.IsPresent()) {
        WriteULongNoFence(&Accumulator, 0);
        CaptureSharedRing.Start();
    } else if (RenderSharedRing.IsPresent() && !RenderSharedRing.IsStarted()) {
        WriteULongNoFence(&RenderAccumulator, 0);
        RenderSharedRing.Start();
    }
}

ULONG CAsioBufferSet::GetSamplePosition()
{
    PAGED_CODE();
    LARGE_INTEGER frequency;
    LARGE_INTEGER now = KeQueryPerformanceCounter(&frequency);
    if (frequency.QuadPart <= 0)
        return GetLastPosition();
    // Elapsed time rounded to microseconds, then to frames. Wide
    // intermediates: a counter that ran for days would overflow 64 bits.
    __int128 elapsed = static_cast<__int128>(now.QuadPart) - GetOrigin();
    __int128 us = (elapsed * MicrosecondsPerSecond + frequency.QuadPart / 2) / frequency.QuadPart;
    __int128 position = (us * StreamRate + MicrosecondsPerSecond / 2) / MicrosecondsPerSecond;
    ULONG low = static_cast<ULONG>(static_cast<ULONG64>(static_cast<unsigned __int128>(position)));
    WriteULongNoFence(&LastPosition, low);
    return low;
}

void CAsioBufferSet::AlignToPosition(ULONG reference)
{
    PAGED_CODE();
    ULONG last = GetLastPosition();
    LONG pending = last > reference ? static_cast<LONG>(last - reference) : 0;
    if (CaptureSharedRing.IsPresent())
        CaptureSharedRing.SetPendingFrames(pending);
    if (RenderSharedRing.IsPresent())
        RenderSharedRing.SetPendingFrames(pending);
}

void CAsioBufferSet::SignalError()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&ErrorLock, &hold);
    InterlockedExchange(&ErrorFlag, 1);
    KeReleaseInStackQueuedSpinLock(&hold);
    if (!RingGuard.Acquire())
        return;
    if (CaptureSharedRing.IsPresent())
        CaptureSharedRing.SetErrorFlag(1);
    if (RenderSharedRing.IsPresent())
        RenderSharedRing.SetErrorFlag(1);
    RingGuard.Release();
}

// Without a capture ring no failed capture transfer wakes the host: a render
// stream that has failed for good raises the render ring's error flag and
// sets the event, once per run (the set's flag is cleared at the next start).
void CAsioBufferSet::SignalRenderFailure()
{
    if (CaptureSharedRing.IsPresent())
        return;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&ErrorLock, &hold);
    LONG was = InterlockedExchange(&ErrorFlag, 1);
    KeReleaseInStackQueuedSpinLock(&hold);
    if (was != 0 || !RingGuard.Acquire())
        return;
    if (RenderSharedRing.IsPresent())
        RenderSharedRing.SetErrorFlag(1);
    RingGuard.Release();
    if (PKEVENT event = GetEvent())
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
}

// ---------------------------------------------------------------------------
// The streaming paths

void CAsioBufferSet::NotifyPeriod(ULONG frames)
{
    PKEVENT event = GetEvent();
    if (!CaptureSharedRing.IsStarted() || event == nullptr)
        return;
    // A delivery without data is a failed capture transfer: the ring's
    // error flag is up, and the host must see it now.
    if (frames == 0) {
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
        return;
    }
    // One period per delivery at most; a larger remainder signals on the
    // next deliveries.
    ULONG accumulated = GetAccumulator() + frames;
    ULONG period = GetPeriodFrames();
    BOOLEAN signal = accumulated >= period;
    if (signal)
        accumulated -= period;
    WriteULongNoFence(&Accumulator, accumulated);
    if (signal) {
        // Stamp the origin and start the render ring before the host can
        // run: a woken host on another processor reads the position at
        // once, and must not see the previous run's origin.
        OnPeriodSignalled();
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
    }
}

void CAsioBufferSet::OnPeriodSignalled()
{
    if (InterlockedExchange(&OriginPending, 0) != 0) {
        LARGE_INTEGER now = KeQueryPerformanceCounter(nullptr);
        WriteRelease64(&Origin, now.QuadPart);
    }
    // With both directions the render ring starts draining when the host is
    // woken for its first input period; until then its pre-fill stays.
    if (RenderSharedRing.IsPresent() && !RenderSharedRing.IsStarted())
        RenderSharedRing.Start();
}

void CAsioBufferSet::OnCaptureFrames(ULONG frames)
{
    if (!CaptureSharedRing.IsPresent())
        return;
    NotifyPeriod(frames);
    if (RenderSharedRing.IsPresent())
        BalanceRings(&CaptureSharedRing, &RenderSharedRing);
}

void CAsioBufferSet::OnRenderTransfer(ULONG frames)
{
    if (CaptureSharedRing.IsPresent()) {
        BalanceRings(&CaptureSharedRing, &RenderSharedRing);
        return;
    }
    // Without a capture ring the render side paces the host: one wake per
    // host period of device time, not one per transfer (a 1 ms transfer is a
    // fraction of most periods). A period shorter than a transfer wakes once
    // per transfer, and the host fills every period the ring has room for.
    PKEVENT event = GetEvent();
    if (event == nullptr || !RenderSharedRing.IsStarted())
        return;
    const ULONG period = GetPeriodFrames();
    ULONG accumulated = ReadULongNoFence(&RenderAccumulator) + frames;
    const BOOLEAN signal = accumulated >= period;
    if (signal && period != 0)
        accumulated %= period;
    WriteULongNoFence(&RenderAccumulator, accumulated);
    if (signal)
        KeSetEvent(event, IO_SOUND_INCREMENT, FALSE);
}
