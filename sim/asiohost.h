// AsioTestHost: the host side of IASIO, as an audio workstation drives an
// ASIO driver, for tests and tools.
//
// It answers the driver's messages (engine version, time-info support, reset
// requests) and takes its buffer switches: each switch writes the next
// stretch of a counter into the host's output buffers and checks the
// counter that the simulated device captures in its input buffers. The
// counter is the simulated device's own (sim/usb/iso_endpoint.h): device
// sample s = frame x device channels + channel, so with every output
// channel activated the device's render record shows an unbroken count,
// and with every input activated the host sees one.
//
// The driver calls back through plain function pointers without a context,
// so one host is current per process of the test binary at a time (the one
// constructed last); its callbacks run on the driver's streaming thread (and
// on its window thread while suspended).
//
// Threads: the driver's threads call in; the test reads Stats() and sets the
// hooks from any machine thread (the hooks are set before streaming).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include <asio.h>
#include <iasiodrv.h>

#include "sim/usb/iso_endpoint.h"

namespace sim {

struct AsioHostOptions {
    LONG EngineVersion = 2;             // the answer to kAsioEngineVersion
    bool TimeInfo = false;              // the answer to kAsioSupportsTimeInfo
    bool CallOutputReady = false;       // outputReady from inside each switch
    bool WriteCounter = true;           // outputs carry the counter, else silence
    // Each output takes the input of the same channel number in the same
    // switch (silence where there is none, or where the two directions'
    // samples differ in size), as a host monitors its inputs; for a round
    // trip measured on the device. Replaces the counter.
    bool Echo = false;
    // The resolution the counter runs at in each direction, MSB-aligned in
    // the sample: the device's bit resolution (24-bit samples travel in
    // 32-bit ASIO samples). 0: the sample's width.
    uint8_t OutputBits = 0;
    uint8_t InputBits = 0;
    // Habits of real hosts:
    // a reset request is acted on from the host's own thread, as a host's
    // message loop does: stop, dispose, create (at the size the driver now
    // prefers, the same channels) and start again;
    bool ResetOnOwnThread = false;
    // getSamplePosition is called from a thread of the host's own every
    // millisecond while buffers exist, as a host's transport display does.
    bool PollPositionFromOwnThread = false;
};

struct AsioHostStats {
    uint64_t Switches = 0;
    uint64_t TimeInfoSwitches = 0;      // of them through bufferSwitchTimeInfo
    uint64_t HalfRepeats = 0;           // a switch with the same half as the one before
    uint64_t ResetRequests = 0;
    uint64_t LatencyChanges = 0;        // kAsioLatenciesChanged
    uint64_t Messages = 0;              // every asioMessage
    uint64_t RateDidChangeCalls = 0;    // sampleRateDidChange
    LONG LastHalf = -1;
    DWORD LastThread = 0;               // GetCurrentThreadId of the last switch
    ULONG LastTimeInfoFlags = 0;
    ASIOSamples LastPosition = {};      // getSamplePosition inside the last switch
    ASIOSamples LastTimeCode = {};
    uint64_t OutputFrames = 0;          // frames of counter written
    uint64_t InputPatternFrames = 0;
    uint64_t InputSilentFrames = 0;
    uint64_t InputBreaks = 0;
    uint64_t Rebuilds = 0;              // resets acted on by the host's own thread
    uint64_t RebuildFailures = 0;       // of them, a step the driver refused
    ASIOError LastRebuildError = ASE_OK;
    uint64_t PositionPolls = 0;         // getSamplePosition answered ASE_OK on the host's thread
};

// One buffer switch: when it ran (machine clock, 100 ns) and which counter
// frames its buffers began with: the frame of the device's input counter in
// input channel 0 (none when that sample is no counter word of the device's
// capture layout), and the host's own output counter frame.
struct AsioSwitchRecord {
    uint64_t TimeHns = 0;
    bool HasInputFrame = false;
    uint64_t InputFrame = 0;
    uint64_t OutputFrame = 0;
};

class AsioTestHost {
public:
    explicit AsioTestHost(AsioHostOptions options = {});
    ~AsioTestHost();
    AsioTestHost(const AsioTestHost&) = delete;
    AsioTestHost& operator=(const AsioTestHost&) = delete;

    ASIOCallbacks* Callbacks() { return &callbacks_; }

    // After a successful createBuffers: the buffers the host asked for, the
    // size and type of their samples and the device's channel counts (all of
    // them, activated or not; the counter numbers samples across them).
    void Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize, ASIOSampleType type,
                LONG deviceInputs, LONG deviceOutputs);
    // The same with each direction's own sample type (a device may capture
    // 16-bit and render 24-bit samples).
    void Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize, ASIOSampleType inputType,
                ASIOSampleType outputType, LONG deviceInputs, LONG deviceOutputs);
    // The same with each direction's sample type as the driver reports it.
    void Attach(IASIO* driver, const ASIOBufferInfo* infos, LONG count, LONG bufferSize, LONG deviceInputs,
                LONG deviceOutputs);
    // Before disposeBuffers: no more buffer access.
    void Detach();

    AsioHostStats Stats() const;
    // The newest switches (at most MaxSwitchRecords), oldest first.
    std::vector<AsioSwitchRecord> SwitchRecords() const;
    static constexpr size_t MaxSwitchRecords = 65536;
    // Ends the host's own threads (reset handling, polling); the destructor
    // does it too. Call before the driver is stopped from the test.
    void StopHabits();
    // Waits (machine time) until no reset is being acted on.
    void WaitForRebuilds();

    // Inside every switch, after the host's own work (tests block here, call
    // the driver, ...).
    // Tests set it while the stream runs: it is swapped and read under a lock.
    class SwitchHook {
    public:
        SwitchHook& operator=(std::function<void(LONG)> hook)
        {
            std::lock_guard<std::mutex> hold(Lock);
            Hook = std::move(hook);
            return *this;
        }
        void operator()(LONG half)
        {
            std::function<void(LONG)> hook;
            {
                std::lock_guard<std::mutex> hold(Lock);
                hook = Hook;
            }
            if (hook)
                hook(half);
        }

    private:
        std::mutex Lock;
        std::function<void(LONG)> Hook;
    } OnSwitch;
    // Any message; returns true with its answer to override the host's.
    // Swapped and read under a lock, as OnSwitch.
    class MessageHook {
    public:
        MessageHook& operator=(std::function<bool(LONG, LONG, LONG*)> hook)
        {
            std::lock_guard<std::mutex> hold(Lock);
            Hook = std::move(hook);
            return *this;
        }
        bool operator()(LONG selector, LONG value, LONG* answer)
        {
            std::function<bool(LONG, LONG, LONG*)> hook;
            {
                std::lock_guard<std::mutex> hold(Lock);
                hook = Hook;
            }
            return hook && hook(selector, value, answer);
        }

    private:
        std::mutex Lock;
        std::function<bool(LONG, LONG, LONG*)> Hook;
    } OnMessage;

private:
    static void BufferSwitch(LONG half, ASIOBool directProcess);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, LONG half, ASIOBool directProcess);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static LONG AsioMessage(LONG selector, LONG value, void* message, double* opt);

    void Switch(LONG half, const ASIOTime* time);
    void StartHabits();
    void Rebuild();
    static DWORD WINAPI HabitThread(LPVOID parameter);
    LONG Message(LONG selector, LONG value);
    void WriteOutputs(LONG half);
    void EchoInputs(LONG half);
    void CheckInputs(LONG half);
    void RecordSwitch(LONG half);

    AsioHostOptions options_;
    ASIOCallbacks callbacks_;
    mutable std::mutex lock_;           // guards everything below
    IASIO* driver_ = nullptr;
    std::vector<void*> inputs_[2];      // per activated input, in channel order
    std::vector<LONG> inputChannels_;
    std::vector<void*> outputs_[2];
    std::vector<LONG> outputChannels_;
    LONG frames_ = 0;                   // samples (DSD: 32-bit words) per buffer
    DWORD inputBytes_ = 0;              // bytes of one sample of each direction
    DWORD outputBytes_ = 0;
    bool inputInteger_ = false;         // the counter only runs through integer samples
    bool outputInteger_ = false;
    bool inputDsd_ = false;
    LONG deviceInputs_ = 0;
    LONG deviceOutputs_ = 0;
    uint64_t nextOutputFrame_ = 0;
    std::vector<uint8_t> interleaved_;
    usb::PatternChecker checker_;
    AsioHostStats stats_;
    std::deque<AsioSwitchRecord> switchRecords_;
    std::vector<ASIOBufferInfo> infos_;   // the channels asked for, for a rebuild
    // The host's own thread: woken by a reset request (resetEvent_) and
    // every millisecond for polling; ends with stopEvent_.
    void* habitThread_ = nullptr;
    void* resetEvent_ = nullptr;
    void* stopEvent_ = nullptr;
    void* idleEvent_ = nullptr;         // set while no rebuild runs
};

}  // namespace sim
