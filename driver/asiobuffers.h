// CAsioBufferSet: the kernel side of one adapter's ASIO stream. It holds the
// two shared rings, the format in which the host exchanges frames with them,
// the host's data event and its period, the origin and last value of the
// stream's sample position, and the stream's error flag. A member of the
// adapter for the adapter's whole life.
//
// The private control interface prepares, starts, stops and releases it; the
// engine's ASIO endpoints call it after every write of the capture ring and
// every read of the render ring; the streaming recoveries raise its error
// flag.
//
// Locks: ErrorLock (in-stack queued spin lock) is taken only to raise
//   ErrorFlag, and never together with a ring's Lock. RingGuard (run-down)
//   is open while the rings are allocated: SignalError, which the streaming
//   threads call whatever the control interface does meanwhile, touches the
//   rings only inside it, and Release waits for it to close before it frees
//   them. The rings' locks are
//   taken through BalanceRings and CSharedRing::Start (capture before
//   render).
// IRQL and threads:
//   PASSIVE_LEVEL, in control requests under the adapter's ControlMutex:
//     Allocate, Release, SetNotifyEvent, ResetForStart, Arm,
//     GetSamplePosition, AlignToPosition, ClearRunState, SetPeriodFrames.
//     Allocate, Release, SetNotifyEvent and SetPeriodFrames only while the
//     ASIO endpoints are stopped.
//   <= DISPATCH_LEVEL: OnCaptureFrames, NotifyPeriod, OnPeriodSignalled (the
//     capture DPC path, the only writer of the accumulator besides Arm),
//     OnRenderTransfer (the render transfer path), SignalError (the
//     streaming threads), SignalRenderFailure (the render paths).
#pragma once

#include <wdm.h>

#include "sharedring.h"

class CAsioBufferSet {
public:
    CAsioBufferSet();
    // Releases nothing: the owner calls SetNotifyEvent(0) and Release first.
    ~CAsioBufferSet() = default;
    CAsioBufferSet(const CAsioBufferSet&) = delete;
    CAsioBufferSet& operator=(const CAsioBufferSet&) = delete;

    // One ring per direction with frames; a frame of the ring is the
    // direction's channels x (bits / 8) bytes. Both frame counts 0 is
    // STATUS_INVALID_PARAMETER; a ring's failure frees both rings and is
    // returned. The rings are filled with silence: 0x96 in DSD mode
    // (streamMode 1), else 0.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Allocate(ULONG captureChannels, ULONG captureBits, ULONG captureFrames, ULONG renderChannels,
                      ULONG renderBits, ULONG renderFrames, ULONG sampleRate, USHORT streamMode, USHORT formatTag);
    // Frees both rings and forgets the format.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Release();
    // References the calling process's event (handle 0: drops the one held).
    // STATUS_UNSUCCESSFUL while one is held; otherwise the status of the
    // reference (a bad handle, another object type, missing access).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetNotifyEvent(ULONG64 handle);
    // Frames of one host buffer.
    void SetPeriodFrames(ULONG frames) { WriteULongNoFence(&PeriodFrames, frames); }

    // Error flags clear, position back to 0, origin pending.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ResetForStart();
    // The block's own three fields only (a stop, a failed start).
    void ClearRunState();
    // Starts the capture ring (accumulator cleared), or the render ring when
    // there is no capture ring.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Arm();
    // Frames since the first signalled period of the run, from the
    // performance counter and the stream rate.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    ULONG GetSamplePosition();
    // Makes each ring insert (capture) or skip (render) the frames by which
    // the last position is ahead of reference; 0 when it is not.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void AlignToPosition(ULONG reference);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void SignalError();

    // After each write of the capture ring: frames written.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void OnCaptureFrames(ULONG frames);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void NotifyPeriod(ULONG frames);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void OnPeriodSignalled();
    // After each read of the render ring by a render input, with the frames
    // of device time the read covered.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void OnRenderTransfer(ULONG frames);
    // A render stream without a capture ring that has failed for good.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void SignalRenderFailure();

    CSharedRing& CaptureRing() { return CaptureSharedRing; }
    CSharedRing& RenderRing() { return RenderSharedRing; }
    // The control interface's exclusive-owner word (compare-exchange only).
    LONG volatile* OwnerWord() { return &Owner; }

    // The format the endpoints report.
    ULONG GetStreamRate() const { return StreamRate; }
    USHORT GetStreamMode() const { return StreamMode; }
    USHORT GetFormatTag() const { return FormatTag; }
    ULONG GetCaptureChannels() const { return CaptureChannels; }
    ULONG GetCaptureBits() const { return CaptureBits; }
    ULONG GetRenderChannels() const { return RenderChannels; }
    ULONG GetRenderBits() const { return RenderBits; }

    ULONG GetErrorFlag() const { return static_cast<ULONG>(ReadNoFence(&ErrorFlag)); }
    BOOLEAN IsOriginPending() const { return ReadNoFence(&OriginPending) != 0; }
    LONG64 GetOrigin() const { return ReadAcquire64(&Origin); }
    ULONG GetLastPosition() const { return ReadULongNoFence(&LastPosition); }
    ULONG GetPeriodFrames() const { return ReadULongNoFence(&PeriodFrames); }
    ULONG GetAccumulator() const { return ReadULongNoFence(&Accumulator); }
    PKEVENT GetEvent() const;

private:
    CSharedRing CaptureSharedRing;
    CSharedRing RenderSharedRing;
    volatile LONG Owner;
    KSPIN_LOCK ErrorLock;
    CRunDownGuard RingGuard;
    ULONG StreamRate;
    USHORT StreamMode;
    USHORT FormatTag;
    ULONG CaptureChannels;
    ULONG CaptureBits;
    ULONG RenderChannels;
    ULONG RenderBits;
    volatile LONG ErrorFlag;        // raised under ErrorLock, cleared and read plainly
    volatile LONG OriginPending;
    volatile LONG64 Origin;         // performance counter at the first signalled period
    volatile ULONG LastPosition;
    volatile ULONG PeriodFrames;
    PKEVENT Event;                  // referenced; null when none
    volatile ULONG Accumulator;     // capture frames since the last signalled period
    // Without a capture ring: render frames of device time since the last
    // signalled period. Written by the render transfer path, and cleared by
    // Arm and ClearRunState while that path does not read the ring.
    volatile ULONG RenderAccumulator;
};
