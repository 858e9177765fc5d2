// The capture side of the route objects: the capture outputs and their two
// sinks, the ASIO capture ring and the WaveRT capture stream.
#include "routes.h"

#include "adapter.h"
#include "asiobuffers.h"
#include "trace.h"
#include "wavert.h"

namespace {

template <typename T>
T Min(T a, T b)
{
    return a < b ? a : b;
}

// A sink frame that meets the end of the WaveRT buffer is converted here and
// split over the buffer's end and start. The largest frame the stream's
// formats allow fits.
constexpr ULONG MaxSplitFrameBytes = 256;

ULONG BytesOf(ULONG frames, ULONG frameBytes)
{
    ULONG64 bytes = static_cast<ULONG64>(frames) * frameBytes;
    return bytes > MAXULONG ? 0 : static_cast<ULONG>(bytes);
}

}  // namespace

// ---------------------------------------------------------------------------
// CCaptureOutput

CCaptureOutput::CCaptureOutput() : Adapter(nullptr), Format(nullptr), Sink(nullptr), Running(0)
{
    KeInitializeSpinLock(&Lock);
}

void CCaptureOutput::Wire(CUSBAudioAdapter* adapter)
{
    Adapter = adapter;
    Format = adapter->GetStreamFormatInfo(EngineCapture);
}

NTSTATUS CCaptureOutput::Attach(CCaptureSink* sink)
{
    if (!sink)
        return STATUS_INVALID_PARAMETER;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Sink = sink;
    KeReleaseInStackQueuedSpinLock(&hold);
    return STATUS_SUCCESS;
}

void CCaptureOutput::Detach()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Sink = nullptr;
    KeReleaseInStackQueuedSpinLock(&hold);
}

USHORT CCaptureOutput::GetStreamMode() { return Adapter->Usb().GetStreamMode(); }
USHORT CCaptureOutput::GetFormatTag() { return Format->FormatTag; }
ULONG CCaptureOutput::GetBitsPerSample() { return Format->BitsPerSample; }
ULONG CCaptureOutput::GetChannels() { return Format->Channels; }
ULONG CCaptureOutput::GetBytesPerFrame() { return Format->BytesPerFrame; }
ULONG CCaptureOutput::GetSampleRate() { return Format->SampleRate; }

NTSTATUS CCaptureOutput::Start()
{
    PAGED_CODE();
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    CCaptureSink* sink = Sink;
    KeReleaseInStackQueuedSpinLock(&hold);
    ULONG frameBytes = GetBytesPerFrame();
    if (!sink || frameBytes == 0) {
        TraceError("capture output: %s", sink ? "no capture format" : "no sink");
        return STATUS_UNSUCCESSFUL;
    }
    NTSTATUS status = sink->Start(Adapter->GetTransferBytes(EngineCapture) / frameBytes, frameBytes);
    if (!NT_SUCCESS(status)) {
        TraceError("capture output: sink start failed 0x%08X", (ULONG)status);
        return status;
    }
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    WriteULongNoFence(&Running, 1);
    KeReleaseInStackQueuedSpinLock(&hold);
    return STATUS_SUCCESS;
}

void CCaptureOutput::Stop()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    WriteULongNoFence(&Running, 0);
    CCaptureSink* sink = Sink;
    KeReleaseInStackQueuedSpinLock(&hold);
    // No Write is under way any more: it runs under Lock while Running.
    if (sink)
        sink->Reset();
}

void CCaptureOutput::Deliver(const void* frames, ULONG count)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    if (Running && Sink)
        Sink->Write(frames, count);
    KeReleaseInStackQueuedSpinLock(&hold);
}

// ---------------------------------------------------------------------------
// CAsioCaptureSink

USHORT CAsioCaptureSink::GetStreamMode() { return Buffers->GetStreamMode(); }
USHORT CAsioCaptureSink::GetFormatTag() { return Buffers->GetFormatTag(); }
ULONG CAsioCaptureSink::GetBitsPerSample() { return Buffers->GetCaptureBits(); }
ULONG CAsioCaptureSink::GetChannels() { return Buffers->GetCaptureChannels(); }
ULONG CAsioCaptureSink::GetSampleRate() { return Buffers->GetStreamRate(); }

NTSTATUS CAsioCaptureSink::Start(ULONG, ULONG bytesPerFrame)
{
    // The ring takes the device's frames unconverted, so the device must
    // stream in the very format the ring was labelled and sized with;
    // anything else would hand the host frames it cannot read.
    if (GetChannels() != Output->GetChannels() || GetBitsPerSample() != Output->GetBitsPerSample() ||
        GetFormatTag() != Output->GetFormatTag() || GetStreamMode() != Output->GetStreamMode() ||
        GetBytesPerFrame() != bytesPerFrame) {
        TraceError("capture ring: format %u, %u x %u bits (mode %u), device %u, %u x %u bits (mode %u)",
                   GetFormatTag(), GetChannels(), GetBitsPerSample(), GetStreamMode(), Output->GetFormatTag(),
                   Output->GetChannels(), Output->GetBitsPerSample(), Output->GetStreamMode());
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    return STATUS_SUCCESS;
}

ULONG CAsioCaptureSink::Write(const void* frames, ULONG count)
{
    ULONG frameBytes = Output->GetBytesPerFrame();
    if (frameBytes == 0)
        return 0;
    ULONG bytes = BytesOf(count, frameBytes);
    // No frames: a failed transfer, which raises the ring's error flag.
    ULONG written = Buffers->CaptureRing().WriteCapture(frames, bytes, FALSE);
    ULONG taken = written / frameBytes;
    Buffers->OnCaptureFrames(taken);
    return taken;
}

// ---------------------------------------------------------------------------
// CWaveCaptureSink

CWaveCaptureSink::CWaveCaptureSink() : Adapter(nullptr), Output(nullptr) {}

CWaveCaptureSink::~CWaveCaptureSink()
{
    Converter.Reset();
}

USHORT CWaveCaptureSink::GetFormatTag() { return Adapter->GetRequestedFormat(EngineCapture)->FormatTag; }
ULONG CWaveCaptureSink::GetBitsPerSample() { return Adapter->GetRequestedFormat(EngineCapture)->BitsPerSample; }
ULONG CWaveCaptureSink::GetChannels() { return Adapter->GetRequestedFormat(EngineCapture)->Channels; }
ULONG CWaveCaptureSink::GetSampleRate() { return Adapter->GetRequestedFormat(EngineCapture)->SampleRate; }

NTSTATUS CWaveCaptureSink::Start(ULONG, ULONG)
{
    PAGED_CODE();
    NTSTATUS status = SelectStreamConverter(&Converter, Output->GetFormatTag(), Output, this);
    if (!NT_SUCCESS(status))
        TraceError("WaveRT capture: no converter from format %u, %u x %u bits to %u x %u bits, 0x%08X",
                   Output->GetFormatTag(), Output->GetChannels(), Output->GetBitsPerSample(), GetChannels(),
                   GetBitsPerSample(), (ULONG)status);
    return status;
}

void CWaveCaptureSink::Reset()
{
    Converter.Reset();
}

ULONG CWaveCaptureSink::Write(const void* frames, ULONG count)
{
    if (!frames)
        return 0;
    ULONG outputFrameBytes = Output->GetBytesPerFrame();
    ULONG deviceFrameBytes = Output->GetChannels() * (Output->GetBitsPerSample() / 8);
    ULONG sinkFrameBytes = GetBytesPerFrame();
    if (outputFrameBytes == 0 || deviceFrameBytes == 0 || sinkFrameBytes == 0)
        return 0;
    ULONG deviceBytes = BytesOf(count, outputFrameBytes);
    ULONG sinkBytes = BytesOf(deviceBytes / deviceFrameBytes, sinkFrameBytes);

    // A stream that is not running drops what was captured.
    IUSBAudioWaveRT* miniport = Adapter->BeginWaveStreamAccess(EngineCapture);
    if (!miniport)
        return deviceBytes / outputFrameBytes;
    miniport->TransferData(TRUE, sinkBytes);

    PKSPIN_LOCK listLock;
    PLIST_ENTRY list = Adapter->GetPacketList(EngineCapture, &listLock);
    const UCHAR* source = static_cast<const UCHAR*>(frames);
    // Bytes of the lent spans passed over. The position moves by all of
    // them, as the stream's data offset did, so the two stay together at
    // every wrap.
    ULONG consumed = 0;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(listLock, &hold);
    if (IsListEmpty(list))
        TraceEvents(TraceFlagNotice, "WaveRT capture: no buffer lent for %u bytes", sinkBytes);
    while (consumed < sinkBytes && !IsListEmpty(list)) {
        PacketRecord* record = CONTAINING_RECORD(list->Flink, PacketRecord, Link);
        ULONG take = Min(record->Remaining, sinkBytes - consumed);
        ULONG n = take / sinkFrameBytes;
        if (n > 0) {
            ConvertFrames(Converter, reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(record->CurrentAddress)),
                          source, n);
            source += static_cast<SIZE_T>(n) * deviceFrameBytes;
            take = n * sinkFrameBytes;
        } else if (record->Link.Flink != list && sinkBytes - consumed >= sinkFrameBytes &&
                   sinkFrameBytes <= MaxSplitFrameBytes) {
            // A buffer that is no whole number of frames ends inside one: the
            // frame continues at the start of the next span (the buffer's
            // start), so no frame is dropped and the later ones stay on the
            // grid the engine reads them at.
            PacketRecord* next = CONTAINING_RECORD(record->Link.Flink, PacketRecord, Link);
            ULONG rest = sinkFrameBytes - take;
            if (next->Remaining >= rest) {
                UCHAR split[MaxSplitFrameBytes];
                ConvertFrames(Converter, split, source, 1);
                source += deviceFrameBytes;
                RtlCopyMemory(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(record->CurrentAddress)), split, take);
                RtlCopyMemory(reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(next->CurrentAddress)), split + take,
                              rest);
                next->CurrentAddress += rest;
                next->Remaining -= rest;
                consumed += rest;
            }
        }
        // A span too short for a frame and with nothing after it is given
        // back unwritten.
        record->CurrentAddress += take;
        record->Remaining -= take;
        consumed += take;
        if (record->Remaining == 0) {
            RemoveEntryList(&record->Link);
            Adapter->FreePacketRecord(record);
        }
    }
    miniport->AdvancePosition(TRUE, consumed);
    KeReleaseInStackQueuedSpinLock(&hold);
    miniport->EndStreamAccess(TRUE);
    return deviceBytes / outputFrameBytes;
}
