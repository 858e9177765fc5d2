// CStreamDevice: the ASIO driver's open channel to one device of the kernel
// driver. It keeps one overlapped handle on the device's control path from
// the moment the device set adds the device until the device is dropped;
// through it the driver takes exclusive ownership, learns formats, channels
// and rates, prepares the shared rings, starts and stops the stream and
// moves each period between the rings and its own period buffers.
//
// Owner: the device set (CDeviceSet), which fans every call out to its
// stream devices; the streaming thread reaches ReadPeriod and WritePeriod
// through it. Calling order: Open, Acquire, LoadInfo (a failure of any drops
// the device), then cycles of PrepareBuffers, Start, ArmRings, periods of
// ReadPeriod / WritePeriod, Stop, ReleaseBuffers; destruction closes the
// handle, and the kernel then stops the stream, frees the rings and gives up
// ownership.
//
// The data members are public so that the device set and the latency model
// read them; only this class writes them.
//
// Locks: ioLock (critical section) serialises every request on the handle,
//   so the one OVERLAPPED is never in use twice. It comes after the device
//   set's critical section in the driver's lock order and is never held
//   while waiting for anything but the request itself.
// Threads: the host's threads and the streaming thread. ReadPeriod and
//   WritePeriod take no lock of their own: they run on the streaming thread
//   (under the device set's lock) and share each ring only with the kernel,
//   through atomic operations on Level, Adjust and ErrorFlag.
//
// Everything the kernel hands back is checked before it is used: reply
// sizes, the ring addresses and each ring header's Capacity and
// BytesPerFrame (against the period buffers they must carry); the ring
// copies work from a private copy of Capacity and check this side's offset
// and Level against it, so a header changed behind our back cannot move a
// copy outside the ring.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <windows.h>

#include "../driver/asioctl.h"
#include "devicemodels.h"

// Format tags of ASIO_FORMAT_QUERY and ASIO_PREPARE_REQUEST.
constexpr WORD StreamFormatPcm = 1;         // WAVE_FORMAT_PCM
constexpr WORD StreamFormatFloat = 3;       // WAVE_FORMAT_IEEE_FLOAT

// Results of CStreamDevice::ReadPeriod.
constexpr DWORD ReadPeriodReady = 0;
constexpr DWORD ReadPeriodStopped = 1;
constexpr DWORD ReadPeriodError = 2;

// The rates whose formats the driver asks for, in this order.
constexpr DWORD QueriedRates[] = {44100, 48000, 96000};
constexpr DWORD QueriedRateCount = sizeof(QueriedRates) / sizeof(QueriedRates[0]);

constexpr DWORD StreamInstanceIdChars = 260;
constexpr DWORD StreamDescriptionChars = 128;
constexpr DWORD ChannelNameBytes = 32;      // ASIOChannelInfo.name

// One host period of one direction: interleaved frames in the device's
// format.
struct PeriodBuffer {
    DWORD size = 0;                     // bytes of one period
    std::vector<uint32_t> storage;      // size rounded up to whole 32-bit words
    DWORD position = 0;                 // bytes already filled by ReadPeriod

    BYTE* Bytes() { return reinterpret_cast<BYTE*>(storage.data()); }
};

class CStreamDevice {
public:
    CStreamDevice();
    ~CStreamDevice();
    CStreamDevice(const CStreamDevice&) = delete;
    CStreamDevice& operator=(const CStreamDevice&) = delete;

    // ---- Life of the handle ----
    // Closes what was open, then opens controlPath for overlapped I/O and
    // creates the data event and the OVERLAPPED's event (both manual-reset,
    // signalled). FALSE, with nothing left open and the reason in
    // GetLastError(), on any failure; an instance ID of 260 characters or
    // more is refused (ERROR_INVALID_PARAMETER: a cut one would name another
    // device), a long description is cut.
    BOOL Open(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description);
    // Closes the handle and both events and frees the period buffers; the
    // texts become empty and the channel counts 0.
    void Close();
    bool IsOpen() const { return handle != INVALID_HANDLE_VALUE; }

    // Rate (0, a rate that follows the host, becomes 44100), range, formats,
    // DSD support and capture parameter. Throws std::system_error when the
    // format query fails (LoadFormats); FALSE for any other failure.
    BOOL LoadInfo();
    // Float formats first; PCM only when the float query keeps no record.
    BOOL LoadFormats();
    // The three records for 44100, 48000 and 96000 Hz of one tag; keeps the
    // usable ones the model accepts and narrows lowestRate / highestRate to
    // them. Throws std::system_error (GetLastError()'s code, or
    // ERROR_INVALID_DATA for a reply of another size) when the request fails.
    BOOL QueryFormats(WORD formatTag);
    BOOL AcceptsRate(DWORD rate) const;
    // Channels and bits of the format record of sampleRate (no record: no
    // channels, bits unchanged).
    void SelectFormatForRate();

    // ---- Buffers and rings ----
    // Period buffers for every direction with channels, then
    // IOCTL_ASIO_PREPARE_BUFFERS. FALSE (buffers released, no ring kept)
    // when a size does not fit, an allocation fails, the request fails, or
    // the reply lacks a ring that was asked for or brings one whose header
    // does not match the period buffers (ERROR_INVALID_DATA).
    BOOL PrepareBuffers(DWORD periodCount, DWORD bufferFrames, DWORD bytesPerSample, DWORD captureEnable,
                        DWORD renderEnable, DWORD bufferPercent, WORD streamMode, WORD formatTag);
    // The same with each direction's own sample size: the kernel carries
    // each ring in its direction's container (a 16-bit capture beside a
    // 24-bit render).
    BOOL PrepareBuffers(DWORD periodCount, DWORD bufferFrames, DWORD inputBytesPerSample, DWORD outputBytesPerSample,
                        DWORD captureEnable, DWORD renderEnable, DWORD bufferPercent, WORD streamMode,
                        WORD formatTag);
    // IOCTL_ASIO_RELEASE_BUFFERS, then the period buffers go whatever the
    // answer; the rings are void from then on.
    BOOL ReleaseBuffers();
    // The last prepare again, after a rate change: the kernel starts no
    // rings made for another rate.
    BOOL PrepareAgain();
    BOOL AllocatePeriodBuffers(DWORD periodCount, DWORD bufferFrames, DWORD bytesPerSample, DWORD captureEnable);
    BOOL AllocatePeriodBuffers(DWORD periodCount, DWORD bufferFrames, DWORD inputBytesPerSample,
                               DWORD outputBytesPerSample, DWORD captureEnable);
    void ReleasePeriodBuffers();

    // The host side of the capture ring into input period index (without
    // capture: the wait until one output period fits in the render ring).
    // ReadPeriodReady, ReadPeriodStopped (stopEvent, when it had to wait) or
    // ReadPeriodError (bad index, no buffers or ring, failed wait, the
    // ring's ErrorFlag). The caller resets the period (ResetInputPeriod)
    // before it reads a new one into it.
    DWORD ReadPeriod(DWORD index, HANDLE stopEvent);
    // Output period index into the render ring: 1 written, 0 not (bad index,
    // no buffers, no render ring), without setting an error code.
    DWORD WritePeriod(DWORD index);
    // Whole output periods the render ring has room for now; 0 without
    // output periods or a render ring.
    DWORD FreeOutputPeriods();

    // The storage of a period buffer, or null when that direction has no
    // buffers or index >= periodCount.
    BYTE* GetInputBuffer(DWORD index);
    BYTE* GetOutputBuffer(DWORD index);
    BOOL ResetInputPeriod(DWORD index);
    // Every period buffer of both directions to silence: 0x96 in DSD mode
    // (streamMode 1), else 0.
    void ClearBuffers();

    // ---- Channels, latency, power ----
    // The name of one channel into a 32-byte buffer, always terminated: the
    // model row's name, else "<driver name> In|Out NN" numbered from
    // channelOffset + index + 1 (channelOffset: the channels of that
    // direction on the devices before this one in the set). Throws
    // std::out_of_range for an index beyond the channels and
    // std::invalid_argument for a null name, both with an empty message.
    void GetChannelName(bool isInput, DWORD index, char* name, DWORD channelOffset) const;
    // In frames, from the device-model table's latency model.
    BOOL GetDeviceLatency(DWORD bufferFrames, DWORD* inputLatency, DWORD* outputLatency) const;
    BOOL GetDeviceLatency(DWORD bufferFrames, DWORD bufferPercent, BOOL outputReady, DWORD* inputLatency,
                          DWORD* outputLatency) const;
    // GetDevicePowerState on the handle.
    BOOL GetPowerState(BOOL* on);
    // CancelIo on the handle.
    BOOL CancelIo();

    // ---- Requests, each under ioLock on the one OVERLAPPED ----
    // FALSE with GetLastError() on failure. A request the kernel pends is
    // waited for, so its buffers and the OVERLAPPED are never left to a
    // completion that comes after the call.
    BOOL IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);
    BOOL Acquire();
    BOOL Release();
    BOOL Start();
    BOOL Stop();
    BOOL ArmRings();
    BOOL Nop();
    BOOL AlignToPosition(DWORD reference);
    // The getters are TRUE only for exactly the bytes of their record.
    BOOL GetSamplePosition(DWORD* position);
    BOOL GetErrorFlag(DWORD* flag);
    BOOL GetCaptureParam(DWORD* value);
    // sendPathDelayMs from the kernel: read after each prepare and start,
    // since the kernel learns it only when the render interface opens (at
    // the stream's start). Any failure reads 0. TRUE when it changed.
    BOOL UpdateSendPathDelay();
    // On the streaming thread, once the first period of a start has been
    // read: the capture transfers it took (the period and what the ring
    // holds beyond it), for the output latency. TRUE when the count changed.
    BOOL NoteFirstPeriod(DWORD bufferFrames);
    BOOL GetSampleRate(DWORD* rate);
    BOOL GetRateRange(ASIO_RATE_RANGE* range);
    // 0 is stored on failure.
    BOOL GetDsdSupport(DWORD* supported);
    // On success sampleRate = rate and SelectFormatForRate.
    BOOL SetSampleRate(DWORD rate);

    // ---- State, in its fixed order ----
    HANDLE handle;                      // overlapped; INVALID_HANDLE_VALUE while closed
    CRITICAL_SECTION ioLock;
    bool ioLockReady;                   // ioLock was initialised
    OVERLAPPED overlapped;              // of every request; its event is manual-reset
    std::vector<PeriodBuffer> inputPeriods;
    std::vector<PeriodBuffer> outputPeriods;
    DWORD periodCount;
    HANDLE dataEvent;                   // manual-reset, handed to the kernel as NotifyEvent
    DWORD readsInput;                   // CaptureEnable of the last prepare
    ASIO_RING_HEADER* captureRing;      // mapped into this process; null until prepared
    ASIO_RING_HEADER* renderRing;
    DWORD sampleRate;                   // Hz
    DWORD inputChannels;                // at the current rate
    DWORD outputChannels;
    DWORD bitsPerSample;                // the smaller of the two directions' below
    DWORD inputBitsPerSample;           // container bits of each direction at the current rate
    DWORD outputBitsPerSample;
    WORD streamMode;                    // ASIO_STREAM_MODE_*, of the last prepare
    struct PrepareArgs {
        DWORD periodCount, bufferFrames, inputBytesPerSample, outputBytesPerSample, captureEnable, renderEnable,
            bufferPercent;
        WORD streamMode, formatTag;
    } lastPrepare = {};                 // of the last successful prepare
    DWORD isFloat;                      // the format list answers FormatTag 3
    WCHAR instanceId[StreamInstanceIdChars];
    WCHAR description[StreamDescriptionChars];
    const DeviceModel* model;           // null: no row
    DWORD lowestRate;
    DWORD highestRate;
    std::vector<ASIO_FORMAT_QUERY> formats;   // accepted answers in the order 44100, 48000, 96000
    DWORD dsdSupported;
    DWORD captureExtraMs;               // extra input latency (IOCTL_ASIO_GET_CAPTURE_PARAM)
    // How far ahead of its frame the controller takes an OUT packet, as the
    // kernel learnt it when the render interface last opened
    // (IOCTL_ASIO_GET_SEND_PATH_DELAY; 0 from a kernel without the request).
    DWORD sendPathDelayMs;
    // NoteFirstPeriod's count; 0 until a start of these buffers measured it.
    // Written by the streaming thread, read by the host's queries.
    std::atomic<DWORD> firstPeriodTransfers{0};

private:
    // What PrepareBuffers checked of each ring, kept apart from the shared
    // header: the data area's size, which the kernel writes only when it
    // allocates the ring.
    struct RingView {
        DWORD capacity = 0;
    };

    BOOL CheckRing(const ASIO_RING_HEADER* ring, DWORD channels, DWORD bytesPerSample, DWORD periodBytes,
                   RingView* view);
    BOOL Command(DWORD code);
    BOOL ReadExact(DWORD code, void* out, DWORD size);

    RingView captureView;
    RingView renderView;
};
