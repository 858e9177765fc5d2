// The streaming engine's records: the per-direction state the adapter keeps,
// the transfer context shared by the render and capture paths, the packet
// records through which WaveRT streams lend their buffers, and the seams
// through which the engine reaches the route objects and the ASIO buffer set.
//
// The engine itself is part of CUSBAudioAdapter (engine.cpp: start, stop,
// open, close, packet lists; render.cpp; capture.cpp). Every engine
// operation takes a direction byte: non-zero is capture ("i" in traces),
// zero is render ("o").
//
// Names: the render and capture instances of EngineDirectionState hold the
// per-direction fields, e.g. RenderStopEvent is RenderEngine.StopEvent and
// CaptureStartCount is CaptureEngine.StartCount.
#pragma once

#include <wdm.h>

class CUSBAudioAdapter;

constexpr UCHAR EngineRender = 0;
constexpr UCHAR EngineCapture = 1;

inline char DirectionLetter(UCHAR direction) { return direction ? 'i' : 'o'; }

// A direction's format: the one the streaming interface was opened with
// (StreamFormatInfo) and the one a WaveRT stream asked for (RequestedFormat).
struct StreamFormatInfo {
    USHORT FormatTag;       // WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT
    ULONG Channels;
    ULONG BitsPerSample;    // container bits
    ULONG SampleRate;       // Hz
    ULONG BytesPerFrame;    // BitsPerSample / 8 x Channels
};

// A span of a WaveRT cyclic buffer lent to the engine (packet lookaside).
struct PacketRecord {
    LIST_ENTRY Link;
    ULONGLONG StartAddress;
    ULONGLONG CurrentAddress;
    ULONG Remaining;
};

// TransferContext::Flags
constexpr ULONG ContextIndexMask = 0xFF;     // render: creation order
constexpr ULONG ContextInFlight = 0x100;     // set before sending, cleared at completion
constexpr ULONG ContextSized = 0x200;        // host-controller workaround: sized and filled for its next send

// One transfer of the engine (TransferContextLookaside). Every entry is
// cleared when it is taken from the lookaside: recycled entries keep what
// their last use left in them.
struct TransferContext {
    PVOID Buffer;           // render: TransferBytes of render; capture and feedback: their own sizes
    PMDL Mdl;               // render only
    ULONG Size;             // bytes of the next or current transfer
    ULONG StartFrame;       // reported by the completion
    ULONG CompletionFrame;  // bus frame read at completion
    NTSTATUS Status;        // after the engine's own checks
    ULONG Bytes;            // reported by the completion
    ULONG FramesCovered;
    CUSBAudioAdapter* Adapter;  // set before every submission
    ULONG Feedback;         // 16.16 value that sized the transfer (explicit feedback)
    LIST_ENTRY EngineLink;      // RenderContextList, or the capture completion list
    LIST_ENTRY AsioInputLink;   // queue of the ASIO render input
    LIST_ENTRY WaveInputLink;   // queue of the WaveRT render input
    PIO_WORKITEM WorkItem;      // retry work item while one is queued
    ULONG Flags;
};

// Per-direction engine state. Guarded by the adapter's EngineMutex unless
// said otherwise.
struct EngineDirectionState {
    ULONG StartCount;
    StreamFormatInfo RequestedFormat;   // all 0 when no WaveRT stream configured one
    UCHAR StreamConfigured;
    StreamFormatInfo FormatInfo;        // written by OpenInterface, read by the paths
    ULONG TransferBytes;                // largest bytes of one transfer
    ULONG NominalTransferBytes;         // implicit feedback only
    LONG LowerFrameDeviation;           // implicit feedback only
    LONG UpperFrameDeviation;
    // The transfer geometry the interface was opened with (render: param1
    // and param2, capture: param3 and param4). Another adapter's start may
    // change the driver-wide values; this direction keeps what its
    // transfers were sized for.
    ULONG MillisecondsPerTransfer;
    ULONG TransfersInFlight;
    // Render: milliseconds ahead of its frame that the controller may
    // already have taken a packet's data (the pipe's send path delay).
    ULONG SendPathDelayMs;
    PVOID volatile Thread;              // referenced thread object, swapped atomically; NULL when none

    KEVENT StopEvent;                   // notification, initially signalled: ends the thread
    KEVENT RunEvent;                    // the direction may submit transfers
    KEVENT FirstCompletionEvent;        // set by the first data completion
    KEVENT ErrorEvent;                  // a transfer failed
    KEVENT IdleEvent;                   // initially signalled: Pending is 0
    LONG Pending;                       // under PendingLock: transfers owned by the pipeline
    KSPIN_LOCK PendingLock;

    LIST_ENTRY PacketList;              // PacketRecord, under PacketListLock
    KSPIN_LOCK PacketListLock;

    // Completion timing, under TimingLock (a leaf): the direction's
    // completions may run on two processors at once (one inside a
    // submission, one from the bus).
    ULONG LastFrame;
    LONG FrameDeviation;
    ULONG DriftFrames;
    KSPIN_LOCK TimingLock;

    // Recovery back-off: data transfers that completed well since the last
    // recovery (interlocked), and the thread's current pause (its own).
    LONG CompletedSinceRecovery;
    ULONG RecoveryBackOffMs;
    // Interlocked: StartIdle, StartWaitingForCompletion while a start waits
    // for the direction's first completion, StartHoldClaimed once the render
    // recovery re-primes under that start's hold. RePrimedEvent is set when
    // such a re-priming has ended: the start goes on only after it.
    LONG StartWaiting;
    KEVENT RePrimedEvent;
};

constexpr LONG StartIdle = 0;
constexpr LONG StartWaitingForCompletion = 1;
constexpr LONG StartHoldClaimed = 2;

// ---------------------------------------------------------------------------
// Seams. The route objects (render inputs and sources, capture outputs and
// sinks) and the ASIO buffer set plug in here; until they do, the adapter's
// pointers are NULL: render transfers carry the silence the path fills in
// and captured blocks go nowhere.

// What the engine calls on a render input (CRenderInput). IRQL: Start, Stop
// and SetBufferPercent at PASSIVE_LEVEL; the rest at <= DISPATCH_LEVEL, each
// under the input's own lock (nested inside the engine's render locks).
class IEngineRenderInput {
public:
    virtual NTSTATUS Start() = 0;
    virtual void Stop() = 0;
    // 0..100: where the write-ahead lead lies between its bounds.
    virtual void SetBufferPercent(ULONG percent) = 0;
    virtual BOOLEAN IsRunning() = 0;
    // Running and its source paced by capture.
    virtual BOOLEAN IsCapturePaced() = 0;
    virtual void Queue(TransferContext* context) = 0;
    virtual void ResetQueue() = 0;
    virtual void ResetLead() = 0;
    // Mixes the source's frames into a transfer at submission.
    virtual void CopyInto(PVOID buffer, ULONG bytes) = 0;
    // context NULL: the head of the queue.
    virtual void OnTransferComplete(TransferContext* context, ULONG bytes, ULONG frame) = 0;
    // Capture-paced inputs write as many frames ahead as were captured.
    virtual void Pull(ULONG captureBytes, ULONG frame) = 0;

protected:
    ~IEngineRenderInput() = default;
};

// What the engine calls on a capture output (CCaptureOutput with its sink).
class IEngineCaptureOutput {
public:
    // CCaptureOutput::Start: the sink's Start, then Running. PASSIVE_LEVEL.
    virtual NTSTATUS Start() = 0;
    // Running cleared under the output's lock, then the sink's Reset.
    virtual void Stop() = 0;
    // Under the output's lock: when running with a sink, the sink's
    // Write(frames, count); frames NULL with count 0 reports a failed
    // transfer. Capture DPC, DISPATCH_LEVEL.
    virtual void Deliver(const void* frames, ULONG count) = 0;

protected:
    ~IEngineCaptureOutput() = default;
};

// What the render path asks of the ASIO buffer set (CAsioBufferSet and its
// render ring). <= DISPATCH_LEVEL.
class IEngineAsioBuffers {
public:
    // CSharedRing::FillBytes on the render ring: its silence byte.
    virtual void FillRenderSilence(PVOID buffer, ULONG bytes) = 0;
    // CAsioBufferSet::SignalError.
    virtual void SignalError() = 0;
    // CAsioBufferSet::SignalRenderFailure.
    virtual void SignalRenderFailure() = 0;

protected:
    ~IEngineAsioBuffers() = default;
};

constexpr ULONG AsioRenderInput = 0;
constexpr ULONG WaveRenderInput = 1;
constexpr ULONG RenderInputCount = 2;
constexpr ULONG AsioCaptureOutput = 0;
constexpr ULONG WaveCaptureOutput = 1;
constexpr ULONG CaptureOutputCount = 2;

// Transfers that find the device gone stop the engine's threads.
inline bool IsDeviceGoneStatus(NTSTATUS status)
{
    return status == STATUS_NO_SUCH_DEVICE || status == STATUS_DEVICE_NOT_CONNECTED || status == STATUS_DELETE_PENDING;
}

// The system threads of the two directions (context: the adapter) and the
// DPC that delivers captured blocks.
KSTART_ROUTINE RenderThread;
KSTART_ROUTINE CaptureThread;
KDEFERRED_ROUTINE CaptureCompletionDpcRoutine;

