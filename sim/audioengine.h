// AudioEngine: a small client of a WaveRT filter, as the platform's audio
// engine uses one, for tests and tools.
//
// It runs in a simulated process of its own (its handles, events and the
// buffer mapping belong there): it finds the device interfaces of
// KSCATEGORY_AUDIO that are render (or capture) interfaces through the PnP
// manager, opens a filter, picks the streaming pin of its direction, asks
// the filter for a format with the pin's data intersection, creates the pin
// with it, gets the cyclic buffer (with notification events, or without and
// polling the position), and moves the pin through the KS states.
//
// Once started, a machine thread of the process runs the stream in virtual
// time: each time it wakes (a notification event, or every PeriodMs) it
// reads the position and writes a counter pattern into the render buffer up
// to LeadMs ahead of it, or reads what the capture buffer holds up to it
// and checks the counter the simulated device sends. A render underrun
// (the position passed what was written) resynchronises the write cursor
// and is counted.
//
// When the interface goes (surprise removal, the subdevice unregistered by
// a rate change), the thread notices, closes the pin and the filter and
// ends, as the platform's engine does; the stats say so.
//
// Threads: the public methods run on any machine thread (they bind it to
// the engine's process for the call), one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <ks.h>
#include <ksmedia.h>

#include "machine/thread.h"
#include "sim/usb/iso_endpoint.h"

namespace sim {

struct AudioEngineOptions {
    bool Capture = false;
    // The format asked of the intersection; 0: what the pin's first PCM data
    // range offers (its channels, its widest samples, 48 kHz or the first
    // common rate inside it).
    ULONG Channels = 0;
    ULONG BitsPerSample = 0;
    ULONG Rate = 0;
    ULONG BufferMs = 10;            // cyclic buffer length
    // Bytes asked beyond BufferMs's whole frames: a buffer that is no whole
    // number of frames. The engine takes the size the driver grants, and
    // a frame that meets the buffer's end continues at its start.
    ULONG BufferExtraBytes = 0;
    // Notifications per buffer pass (1 or 2); 0: no events, the engine
    // reads the position every PeriodMs.
    ULONG NotificationCount = 2;
    ULONG PeriodMs = 1;
    // Render: how far ahead of the position the counter is written. 0: all
    // of the buffer but 2 ms with events, 4 ms when polling.
    ULONG LeadMs = 0;
};

struct AudioEngineStats {
    uint64_t Wakeups = 0;
    uint64_t Events = 0;            // notification events seen
    uint64_t EventTimeouts = 0;     // waits for an event that ran out (two buffer lengths)
    uint64_t PositionReads = 0;
    uint64_t PositionErrors = 0;    // position requests that failed, or offsets beyond the buffer
    uint64_t PositionBytes = 0;     // progress of the position since the start
    ULONG LastPosition = 0;
    uint64_t BytesWritten = 0;      // render: counter bytes written into the buffer
    uint64_t Underruns = 0;         // render: the position overtook the write cursor
    uint64_t BytesRead = 0;         // capture
    uint64_t Overruns = 0;          // capture: more than a buffer arrived between two reads
    uint64_t PatternFrames = 0;     // capture: frames that continued the counter
    uint64_t SilentFrames = 0;
    uint64_t PatternBreaks = 0;
    bool DeviceGone = false;        // the interface went away while the engine held it
    NTSTATUS LastError = STATUS_SUCCESS;
};

class AudioEngine {
public:
    explicit AudioEngine(std::string processName = "audiodg.exe");
    ~AudioEngine();
    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // The enabled KSCATEGORY_AUDIO interfaces that are also render (or
    // capture) interfaces, as symbolic links.
    static std::vector<std::u16string> FindInterfaces(bool capture);

    NTSTATUS OpenFilter(const std::u16string& symbolicLink);
    // Finds the streaming pin, negotiates the format, creates the pin and
    // gets its buffer (and events). The pin is then in KSSTATE_STOP.
    NTSTATUS CreatePin(const AudioEngineOptions& options);
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS GetState(KSSTATE* state);
    NTSTATUS GetPosition(KSAUDIO_POSITION* position);
    // The counter runs at no more than `bits` (MSB-aligned, 0: the format's
    // valid bits): the resolution the device carries. Before Start.
    void SetCounterBits(ULONG bits);
    // Fills the render buffer up to the lead, moves the pin to RUN and starts
    // the streaming thread.
    NTSTATUS Start();
    // Ends the streaming thread and moves the pin back to STOP.
    NTSTATUS Stop();
    // Closes the pin and the filter (the thread is stopped first).
    void Close();

    // A property request on the filter (pin false) or the pin, as the engine
    // sends it; returned gets the reply's bytes.
    NTSTATUS FilterProperty(const void* in, ULONG inLen, void* out, ULONG outLen, ULONG* returned);
    NTSTATUS PinProperty(const void* in, ULONG inLen, void* out, ULONG outLen, ULONG* returned);

    // Waits on the machine clock until the position has moved at least
    // bytes since the start; false when timeoutMs passed first.
    bool WaitForProgress(uint64_t bytes, ULONG timeoutMs);
    // Waits until the thread has ended after the interface went.
    bool WaitForDeviceGone(ULONG timeoutMs);

    AudioEngineStats Stats() const;
    bool HasPin() const { return Pin != nullptr; }
    bool HasFilter() const { return Filter != nullptr; }
    ULONG PinId() const { return StreamPin; }
    const WAVEFORMATEX& Format() const { return Wave; }
    ULONG BufferBytes() const { return BufferSize; }
    // The buffer as the engine's process sees it.
    unsigned char* Buffer() const { return BufferAddress; }
    PEPROCESS Process() const { return Proc; }
    // The filter's handle in the engine's process, for requests of a test's own.
    HANDLE FilterHandle() const { return Filter; }
    const std::u16string& Interface() const { return Link; }

private:
    struct Shared {
        std::atomic<bool> Gone{false};
        std::u16string Link;
        std::mutex Lock;
    };

    NTSTATUS Property(HANDLE handle, const void* in, ULONG inLen, void* out, ULONG outLen, ULONG* returned);
    NTSTATUS FindStreamingPin(bool capture, ULONG* pin);
    NTSTATUS PinRanges(ULONG pin, std::vector<KSDATARANGE_AUDIO>* ranges);
    static bool ChooseFormat(const std::vector<KSDATARANGE_AUDIO>& ranges, const AudioEngineOptions& options,
                             ULONG* channels, ULONG* bits, ULONG* rate);
    NTSTATUS Negotiate(ULONG pin, const AudioEngineOptions& options, std::vector<uint8_t>* format);
    void Run();
    void Step();
    void WriteAhead(ULONG position);
    void ReadBehind(ULONG position);
    void ClosePin();
    void CloseDevice();
    void CloseHandles();
    void Fail(NTSTATUS status);

    PEPROCESS Proc = nullptr;
    std::shared_ptr<Shared> State;
    uint64_t NotificationCookie = 0;
    std::u16string Link;
    HANDLE Filter = nullptr;
    HANDLE Pin = nullptr;
    HANDLE NotifyEvent = nullptr;
    HANDLE StopEvent = nullptr;
    AudioEngineOptions Options;
    ULONG StreamPin = 0;
    WAVEFORMATEX Wave{};
    usb::SampleLayout Layout;
    ULONG ValidBits = 0;
    unsigned char* BufferAddress = nullptr;
    ULONG BufferSize = 0;
    ULONG LeadBytes = 0;

    machine::Thread Worker;
    std::atomic<bool> Stopping{false};
    std::atomic<bool> Ended{false};

    // Owned by the streaming thread while it runs; Stats copies under Lock.
    mutable std::mutex StatsLock;
    AudioEngineStats Counters;
    ULONG LastOffset = 0;
    uint64_t Played = 0;        // position progress in bytes
    uint64_t Written = 0;       // render: bytes of the counter written (absolute)
    uint64_t NextFrame = 0;     // render: counter frame to write next
    uint64_t Read = 0;          // capture: bytes taken (absolute)
    usb::PatternChecker Checker;
};

}  // namespace sim
