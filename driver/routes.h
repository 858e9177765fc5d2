// The mix and route objects between the device's USB streams and the
// streaming engine's clients. All of them are members of CUSBAudioAdapter
// for the adapter's whole life, wired together by its Init:
//
//   render:  CAsioRenderSource (ASIO render ring) -> CAsioRenderInput --+
//            CWaveRenderSource (WaveRT stream)    -> CWaveRenderInput --+-> render transfers
//   capture: capture transfers -> CCaptureOutput -> CAsioCaptureSink (ASIO capture ring)
//                              -> CCaptureOutput -> CWaveCaptureSink (WaveRT stream)
//
// Both render inputs mix into the same transfers, which the render path has
// filled with silence, so an ASIO host and the audio engine play at once;
// both capture outputs receive every captured block. A render input whose
// source is not paced by capture (the ASIO render ring without a capture
// ring, the WaveRT stream of a device without a capture interface) copies
// into a transfer when it is sent; one paced by capture writes as many
// frames as were captured ahead of the playing position into transfers
// already in flight, LeadBytes behind the oldest of them.
//
// Every endpoint reports its sample format through CStreamFormat; a render
// input's converter is chosen from its source's format and its own (the
// device's render format), the WaveRT capture sink's from the device's
// capture format and its own. The ASIO capture ring carries the device's
// frames as they are.
//
// Locks, in the driver-wide order (all in-stack queued spin locks, after the
// engine's EngineMutex):
//   CRenderInput::Lock guards the input's queue, run state, lead, scratch and
//     converter. Taken inside the engine's RenderContextListLock where the
//     engine holds it; inside it the source takes the rings' locks
//     (CAsioBufferSet::OnRenderTransfer) or the render packet-list lock and
//     the miniport's stream guards.
//   CCaptureOutput::Lock guards Sink and Running and is held across the
//     sink's Write; inside it the sink takes the rings' locks or the capture
//     packet-list lock and the miniport's stream guards.
//   An input's and an output's locks are never held together.
//   The WaveRT endpoints reach the miniport through the adapter's
//   MiniportLock, inside their own locks; the miniport's stream guard is
//   taken inside MiniportLock and held until EndStreamAccess.
// IRQL: Start, Stop, SetBufferPercent, Attach and Detach at PASSIVE_LEVEL;
//   everything else at <= DISPATCH_LEVEL.
#pragma once

#include <wdm.h>

#include "converters.h"
#include "engine.h"
#include "streamformat.h"
#include "usb/kutil.h"

class CAsioBufferSet;
class CUSBAudioAdapter;
struct IUSBAudioWaveRT;

// ---------------------------------------------------------------------------
// Timers

class ITimerCallback {
public:
    // CPeriodicTimer's DPC, DISPATCH_LEVEL.
    virtual void OnTimer() = 0;

protected:
    ~ITimerCallback() = default;
};

class CTimerBase {
public:
    virtual ~CTimerBase() = default;
    // dueTime: relative 100-ns units (negative); period: 100-ns units.
    virtual BOOLEAN Start(LONGLONG dueTime, LONGLONG period) = 0;
    virtual void Stop() = 0;
};

// A kernel timer whose DPC calls back and re-arms itself one period after
// each tick, raising the system timer resolution while it runs. Stop waits
// for a tick already queued or running, so the callback's object may go
// once it returns.
class CPeriodicTimer : public CTimerBase {
public:
    explicit CPeriodicTimer(ITimerCallback* callback);
    ~CPeriodicTimer() override;

    BOOLEAN Start(LONGLONG dueTime, LONGLONG period) override;
    void Stop() override;
    BOOLEAN IsRunning() const { return ReadNoFence(&Running) != 0; }
    ULONG GetTicks() const { return ReadULongNoFence(&Ticks); }

    void OnDpc();

private:
    KTIMER Timer;
    KDPC Dpc;
    volatile LONG Running;
    LONGLONG Period;
    ITimerCallback* Callback;
    volatile ULONG Ticks;       // callbacks since the adapter was made
    UCHAR ResolutionRaised;     // Start asked for a finer timer resolution
};

// ---------------------------------------------------------------------------
// Render sources

class CRenderSource : public CStreamFormat {
public:
    // Up to frames of the source's format into destination; the frames
    // placed (the rest of destination is left as it was).
    virtual ULONG Read(void* destination, ULONG frames) = 0;
    virtual BOOLEAN IsCapturePaced() = 0;
    // The source delivers frames (its ring or stream has started).
    virtual BOOLEAN IsStarted() = 0;
    // frames: the most one Read will be asked for. PASSIVE_LEVEL.
    virtual NTSTATUS Start(ULONG frames) = 0;
    // After every Read by a render input; frames: what the Read was asked
    // for, the device time it covers.
    virtual void AfterRead(ULONG frames) = 0;
    // PASSIVE_LEVEL.
    virtual void Stop() = 0;
};

// The ASIO host's render ring, in the host's stream format.
class CAsioRenderSource : public CRenderSource {
public:
    CAsioRenderSource() : Buffers(nullptr) {}
    void Wire(CAsioBufferSet* buffers) { Buffers = buffers; }

    USHORT GetStreamMode() override;
    USHORT GetFormatTag() override;
    ULONG GetBitsPerSample() override;
    ULONG GetChannels() override;
    ULONG GetSampleRate() override;

    ULONG Read(void* destination, ULONG frames) override;
    BOOLEAN IsCapturePaced() override;
    BOOLEAN IsStarted() override;
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void AfterRead(ULONG frames) override;
    void Stop() override {}

private:
    CAsioBufferSet* Buffers;
};

// The WaveRT render stream, through the miniport registered with the
// adapter (CUSBAudioAdapter::BeginWaveStreamAccess). On a device without a
// capture interface its timer ticks the stream's position every
// millisecond while it runs.
class CWaveRenderSource : public CRenderSource, public ITimerCallback {
public:
    CWaveRenderSource();
    ~CWaveRenderSource() override;
    void Wire(CUSBAudioAdapter* adapter) { Adapter = adapter; }

    // PCM or float, in the format the WaveRT stream asked for: a float
    // stream converted as integers would reach the device as noise.
    USHORT GetStreamMode() override { return StreamModePcm; }
    USHORT GetFormatTag() override;
    ULONG GetBitsPerSample() override;
    ULONG GetChannels() override;
    ULONG GetSampleRate() override;

    ULONG Read(void* destination, ULONG frames) override;
    BOOLEAN IsCapturePaced() override;
    BOOLEAN IsStarted() override { return TRUE; }
    NTSTATUS Start(ULONG frames) override;
    void AfterRead(ULONG) override {}
    void Stop() override;

    void OnTimer() override;
    const CPeriodicTimer& GetTimer() const { return Timer; }

private:
    CUSBAudioAdapter* Adapter;
    CPeriodicTimer Timer;
};

// ---------------------------------------------------------------------------
// Render inputs

// One client's frames into the render transfers. Its own format (the
// CStreamFormat slots) is the device's render format.
class CRenderInput : public CStreamFormat, public IEngineRenderInput {
public:
    CRenderInput();
    ~CRenderInput() override;
    CRenderInput(const CRenderInput&) = delete;
    CRenderInput& operator=(const CRenderInput&) = delete;

    void Wire(CUSBAudioAdapter* adapter, CRenderSource* source);
    CRenderSource* GetSource() const { return Source; }

    USHORT GetStreamMode() override;
    USHORT GetFormatTag() override;
    ULONG GetBitsPerSample() override;
    ULONG GetChannels() override;
    ULONG GetBytesPerFrame() override;
    ULONG GetSampleRate() override;

    // IEngineRenderInput
    NTSTATUS Start() override;
    void Stop() override;
    void SetBufferPercent(ULONG percent) override;
    BOOLEAN IsRunning() override;
    BOOLEAN IsCapturePaced() override;
    void Queue(TransferContext* context) override;
    void ResetQueue() override;
    void ResetLead() override;
    void CopyInto(PVOID buffer, ULONG bytes) override;
    void OnTransferComplete(TransferContext* context, ULONG bytes, ULONG frame) override;
    void Pull(ULONG captureBytes, ULONG frame) override;

    // Bytes of the write-ahead lead for a ceiling of milliseconds: whole
    // frames between one capture transfer (BufferPercent 0) and the
    // transfers in flight less two capture transfers (100).
    LONG ComputeLead(ULONG milliseconds);
    LONG GetLeadBytes();
    BOOLEAN IsWriting();
    ULONG GetQueueLength();

protected:
    virtual PLIST_ENTRY LinkOfContext(TransferContext* context) = 0;
    virtual TransferContext* ContextOfLink(PLIST_ENTRY link) = 0;

private:
    void StopUnderLock();
    ULONG ScratchFrames() const;
    void WriteAhead(const UCHAR* frames, ULONG count);
    void DropFromQueue(PLIST_ENTRY link);

    CUSBAudioAdapter* Adapter;
    const StreamFormatInfo* CaptureFormat;
    const StreamFormatInfo* RenderFormat;
    CRenderSource* Source;
    KSPIN_LOCK Lock;
    LIST_ENTRY QueueHead;       // contexts in flight, oldest first
    ULONG Running;
    ULONG SourcePaced;
    ULONG Writing;
    ULONG WritingFrame;
    ULONG FirstPullDone;
    // The latest pull's frame, and whether a pull of that frame found the
    // source not yet started.
    ULONG PullSeen;
    ULONG PullFrame;
    ULONG PullBeforeSourceStart;
    ULONG BufferPercent;
    CPoolBuffer Scratch;        // source frames read before conversion
    LONG LeadBytes;
    SampleConverter Converter;
    ULONG SourceFrameBytes;     // the source's frame size at start
    ULONG NegativeLeadSeen;     // traced once per start
};

// Each input keeps its queue through its own link of TransferContext.
class CAsioRenderInput : public CRenderInput {
protected:
    PLIST_ENTRY LinkOfContext(TransferContext* context) override;
    TransferContext* ContextOfLink(PLIST_ENTRY link) override;
};

class CWaveRenderInput : public CRenderInput {
protected:
    PLIST_ENTRY LinkOfContext(TransferContext* context) override;
    TransferContext* ContextOfLink(PLIST_ENTRY link) override;
};

// ---------------------------------------------------------------------------
// Capture outputs and sinks

class CCaptureSink : public CStreamFormat {
public:
    // Frames of the device's capture format (NULL: a failed transfer);
    // returns the frames taken.
    virtual ULONG Write(const void* frames, ULONG count) = 0;
    // frames: the most one Write carries; PASSIVE_LEVEL.
    virtual NTSTATUS Start(ULONG frames, ULONG bytesPerFrame) = 0;
    // PASSIVE_LEVEL, after the output stopped delivering.
    virtual void Reset() = 0;
};

// Hands every captured block, in the device's capture format, to its sink.
class CCaptureOutput : public CStreamFormat, public IEngineCaptureOutput {
public:
    CCaptureOutput();
    void Wire(CUSBAudioAdapter* adapter);
    NTSTATUS Attach(CCaptureSink* sink);
    void Detach();

    USHORT GetStreamMode() override;
    USHORT GetFormatTag() override;
    ULONG GetBitsPerSample() override;
    ULONG GetChannels() override;
    ULONG GetBytesPerFrame() override;
    ULONG GetSampleRate() override;

    // IEngineCaptureOutput
    NTSTATUS Start() override;
    void Stop() override;
    void Deliver(const void* frames, ULONG count) override;

    BOOLEAN IsRunning() { return ReadULongNoFence(&Running) != 0; }

private:
    CUSBAudioAdapter* Adapter;
    const StreamFormatInfo* Format;
    KSPIN_LOCK Lock;
    CCaptureSink* Sink;
    volatile ULONG Running;
};

// The ASIO host's capture ring: the device's frames as they are.
class CAsioCaptureSink : public CCaptureSink {
public:
    CAsioCaptureSink() : Buffers(nullptr), Output(nullptr) {}
    void Wire(CAsioBufferSet* buffers, CCaptureOutput* output)
    {
        Buffers = buffers;
        Output = output;
    }

    USHORT GetStreamMode() override;
    USHORT GetFormatTag() override;
    ULONG GetBitsPerSample() override;
    ULONG GetChannels() override;
    ULONG GetSampleRate() override;

    ULONG Write(const void* frames, ULONG count) override;
    NTSTATUS Start(ULONG frames, ULONG bytesPerFrame) override;
    void Reset() override {}

private:
    CAsioBufferSet* Buffers;
    CCaptureOutput* Output;
};

// The WaveRT capture stream, converted into the format it asked for, through
// the miniport registered with the adapter.
class CWaveCaptureSink : public CCaptureSink {
public:
    CWaveCaptureSink();
    ~CWaveCaptureSink() override;
    void Wire(CUSBAudioAdapter* adapter, CCaptureOutput* output)
    {
        Adapter = adapter;
        Output = output;
    }

    USHORT GetStreamMode() override { return StreamModePcm; }
    USHORT GetFormatTag() override;   // the WaveRT stream's
    ULONG GetBitsPerSample() override;
    ULONG GetChannels() override;
    ULONG GetSampleRate() override;

    ULONG Write(const void* frames, ULONG count) override;
    NTSTATUS Start(ULONG frames, ULONG bytesPerFrame) override;
    void Reset() override;

private:
    CUSBAudioAdapter* Adapter;
    CCaptureOutput* Output;
    SampleConverter Converter;
};

// ---------------------------------------------------------------------------

// What the render path asks of the ASIO buffer set.
class CAsioEngineBuffers : public IEngineAsioBuffers {
public:
    CAsioEngineBuffers() : Buffers(nullptr) {}
    void Wire(CAsioBufferSet* buffers) { Buffers = buffers; }
    void FillRenderSilence(PVOID buffer, ULONG bytes) override;
    void SignalError() override;
    void SignalRenderFailure() override;

private:
    CAsioBufferSet* Buffers;
};

