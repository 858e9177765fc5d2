// CItfAsioDriver: the object an ASIO host receives when it creates
// CLSID_AsioDriver in its process; at most one lives per process. It
// implements IASIO over the device set (one opened device, the one that
// "selected" names), owns the host's double buffers and three threads (the
// window thread with its hidden window for power broadcasts and timers, the
// settings thread, the streaming thread) and keeps the driver state.
//
// The IASIO methods are the boundary: exceptions never leave them. The work
// is split by concern: itfasiodriver.cpp (identity, init, device loading,
// reset requests), buffers.cpp (buffers, start, stop, queries),
// streamthread.cpp (the buffer switch), samplerate.cpp (rate, size and
// format rules over rules.h), notify.cpp (named objects, window and settings
// threads), power.cpp (suspend and resume).
//
// States: LOADED (0) -> init -> INITIALIZED (1) -> createBuffers ->
//   PREPARED (2) -> start -> RUNNING (3); a power suspend while running
//   gives SUSPENDED (4), a resume RUNNING again; stop gives PREPARED,
//   disposeBuffers INITIALIZED. There is no way back to LOADED.
//
// Thread rules (the one place they are written; DeviceAccess and
// EngineScope below carry them out for every entry):
//
// Callers. Every IASIO method may be called on any host thread, several at
//   once, and from inside the driver's own callbacks: bufferSwitch and
//   bufferSwitchTimeInfo on the streaming thread (on the window thread from
//   the keep-alive timer while suspended), asioMessage on the thread that
//   raised it (kAsioResetRequest: a host thread, the settings thread, the
//   window thread, or the streaming thread after a stream error or an
//   unplug; kAsioLatenciesChanged: the thread of start, or the streaming
//   thread after the host's first outputReady).
// Locks, outermost first; a thread holding one never waits for an earlier one:
//   1. DeviceAccessMutex (named, shared with the control panel, recursive):
//      device loading, settings changes, reset requests (held while the host
//      is asked), the host's configuration calls and queries, disposeBuffers,
//      and a rate change while running for its whole length.
//   2. engineSection (recursive): starting and stopping the stream, power
//      suspend and resume, the keep-alive switch, disposeBuffers. Reset
//      requests that arise under it are queued and sent once the outermost
//      EngineScope of the thread is left.
//   3. The device set's critical section, 4. each stream device's ioLock:
//      never held while the host is called or a thread is waited for.
// Joins. Every stop (stop, a rate change, a suspend, the destructor) waits
//   for the streaming thread holding engineSection, a rate change also
//   DeviceAccessMutex. So the live streaming thread never waits for either
//   lock alone: DeviceAccess and EngineScope wait there for the lock or the
//   stop event, whichever comes first. When the stop event comes first
//   (Yielded) the stopping side changes nothing until the thread has ended,
//   so queries answer from the values as they are; a reset request is owed
//   to the stopping side, which sends it once the thread has ended; stop
//   answers ASE_OK (the stream is being stopped); calls that would change the
//   buffers, the rate or the format answer ASE_NotPresent.
// A call that would wait for the thread it runs on (stop, or a rate change
//   while running, from a callback on the streaming thread) does not wait:
//   the thread is retired (streamThreadId stops naming it), the stop
//   completes as from another thread (kernel stopped, PREPARED), and the
//   thread goes from the host's callback straight to its end, touching
//   nothing. A stream started after it calls the host only once the retired
//   thread has ended (or it is stopped first); disposeBuffers from another
//   thread and the destructor wait for it too.
// State. Calls that change it test it under their locks. A stop stores the
//   new state and stops the kernel's stream under one hold of engineSection,
//   so a test under the section sees both or neither; outside it the state
//   only picks an answer, or a road whose kernel requests the kernel
//   serialises with its stop (a prepared rate change). Neither a rate
//   change nor a resume restarts a stream a host stop was asked for since
//   its start (hostStops against stopsAtStart), also one still waiting for
//   the switch.
// Shared without a lock: state, stopping, outputReadyMode, the thread ids,
//   the stop count, the sample position and time stamp (atomics); the
//   time-info flags (atomic bit operations).
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include <combase.h>
#include <iasiodrv.h>
#include <windows.h>

#include "devicelist.h"
#include "deviceset.h"
#include "guards.h"
#include "regutil2.h"
#include "syncobj.h"

enum DriverState : LONG {
    DriverLoaded = 0,
    DriverInitialized = 1,
    DriverPrepared = 2,
    DriverRunning = 3,
    DriverSuspended = 4,
};

// Reasons given with kAsioResetRequest: the buffers must be made again
// (start is refused until they are disposed), or the host is only told.
constexpr DWORD ResetRebuild = 1;
constexpr DWORD ResetInform = 0;

constexpr DWORD SelectedIdChars = 129;          // 128 characters and the terminator

// Names for traces.
const char* DriverStateName(LONG state);
const char* AsioErrorName(ASIOError error);

class CItfAsioDriver : public IASIO, public CUnknown {
public:
    explicit CItfAsioDriver(LPUNKNOWN outer);
    ~CItfAsioDriver() override;

    DECLARE_IUNKNOWN
    // CLSID_AsioDriver is the interface identifier of IASIO; anything else
    // gets CUnknown's answer.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

    // ---- Device loading and reset requests ----
    // Re-reads the settings, enumerates the devices and opens the selected one.
    void ReloadDevice();
    // Opens the device selectedId names as the only member of the set and
    // applies the current rate (clamped into the device's range).
    BOOL OpenSelectedDevice();
    // The liveness check before buffers are created and before rates are
    // applied; an initialised driver opens its device again when it fails.
    BOOL CheckDevice();
    // asioMessage(kAsioResetRequest) while the host's callbacks are known;
    // the host's answer, 0 when nothing was sent.
    LONG RequestReset(DWORD reason);

    // ---- Rate, buffer-size and sample-type rules (samplerate.cpp) ----
    BOOL IsRateAllowed(double rate);
    ASIOError ChangeSampleRate(double rate);
    // The device runs at that rate (the host's view: a DSD clock in DSD mode).
    BOOL ApplyDeviceRate(DWORD rate);
    DWORD BufferFramesForIndex(DWORD index);
    DWORD GetMinBufferFrames();
    DWORD GetMaxBufferFrames();
    DWORD GetPreferredBufferFrames();
    BOOL IsBufferSizeValid(DWORD frames);
    // Throws std::invalid_argument("invalid buffer size") for a DSD size
    // that is no multiple of 32.
    DWORD HostToDeviceFrames(DWORD hostSize);
    DWORD DeviceToHostSamples(DWORD frames);
    ASIOSampleType GetSampleType();

    // ---- Start and stop (buffers.cpp) ----
    BOOL WaitForDevicePower(DWORD milliseconds);
    // A restart after a rate change passes the host's stop count at the
    // stream's start: a host stop since then keeps the stream stopped.
    static constexpr DWORD AnyStops = 0xFFFFFFFF;
    ASIOError StartEngine(DWORD unlessStoppedSince = AnyStops);
    ASIOError StopEngine();
    // Both run under engineSection.
    ASIOError StartStreaming(BOOL resetCounters);
    void StopStreaming();
    void FreeHostBuffers();

    // ---- The buffer switch (streamthread.cpp) ----
    void SendOutput();
    void CopyInputsToHost(DWORD period, DWORD frameOffset);
    void CopyOutputsToDevice(DWORD period, DWORD frameOffset);
    void ToggleHalf() { halfIndex = 1 - halfIndex; }

    // ---- Power (power.cpp), on the window thread ----
    void OnPowerSuspend();
    void OnPowerResume();
    void OnKeepAliveTimer();

private:
    // The running streaming thread is the calling thread: whoever stops the
    // stream waits for it (the thread rules above).
    bool OnStreamThread() const { return streamThreadId.load() == GetCurrentThreadId(); }

    // DeviceAccessMutex for a scope, by the thread rules: the streaming
    // thread waits for it or the stop event, whichever comes first.
    class DeviceAccess {
    public:
        explicit DeviceAccess(CItfAsioDriver* driver);
        ~DeviceAccess();
        DeviceAccess(const DeviceAccess&) = delete;
        DeviceAccess& operator=(const DeviceAccess&) = delete;
        // A stop waiting for this thread came first: the mutex is not held.
        bool Yielded() const { return yielded; }

    private:
        HANDLE mutex = nullptr;
        bool held = false;
        bool yielded = false;
    };
    // engineSection for a scope, by the same rules; reset requests queued
    // meanwhile are sent when the thread's outermost scope is left.
    class EngineScope {
    public:
        explicit EngineScope(CItfAsioDriver* driver);
        ~EngineScope();
        EngineScope(const EngineScope&) = delete;
        EngineScope& operator=(const EngineScope&) = delete;
        bool Yielded() const { return yielded; }

    private:
        CItfAsioDriver* driver;
        bool held = false;
        bool yielded = false;
    };
    // Under engineSection: ask for a reset once the section is left.
    void QueueReset(DWORD reason);
    // Under engineSection, on the streaming thread: it stops being the
    // streaming thread and ends once the host's callback returns.
    void RetireStreamThread();
    // A retired streaming thread still in the host's callback has ended
    // (not waited for on that thread itself).
    void WaitForRetiredThread();

    static DWORD WINAPI StreamThreadProc(LPVOID parameter);
    static DWORD WINAPI HostWindowThreadProc(LPVOID parameter);
    static DWORD WINAPI SettingsNotifyThreadProc(LPVOID parameter);
    static LRESULT CALLBACK HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    // StopStreaming into the state given (prepared, or suspended for a power suspend).
    void StopStreamingTo(LONG next);
    ASIOError SetIoFormat(const ASIOIoFormat* format);
    ASIOError GetIoFormat(ASIOIoFormat* format);
    ASIOError CanDoIoFormat(const ASIOIoFormat* format);

    DWORD StreamLoopWithInputs();
    DWORD StreamLoopOutputOnly();
    BOOL ProcessPeriod(BOOL noOutput);
    void HandleSettingsChange();

    void UndoInit();
    void EndWindowThread();
    void EndSettingsThread();
    void EndStreamThread();
    void NormaliseStoredRate();
    void RefreshDeviceFormat();
    ASIOError CreateHostBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels);
    // The sample type of the I/O format for samples of that many bits.
    ASIOSampleType SampleTypeForBits(DWORD bits);
    // Buffers made for samples the device no longer has must be made again,
    // also for a host that cannot be told.
    void RequireRebuild();
    void SetErrorText(const char* text);
    void KillPowerTimers();

    // ---- Members, in the order of the design ----
    DWORD dsdSupported = 0;                 // every device of the set supports DSD native mode
    ASIOIoFormat ioFormat = {};             // the host's kAsioSetIoFormat; FormatType 0 PCM, 1 DSD
    CDeviceList deviceList;
    DWORD bufferSizeIndex;                  // the "buffer_size_index" code in force
    DWORD currentRate = 0;                  // Hz; the DSD clock in DSD mode
    DWORD registryRate = 0;                 // "sampling_rate" as last read or written
    WCHAR selectedId[SelectedIdChars] = {}; // instance ID of the set's device
    CRegUtil2 settings;
    HANDLE deviceAccessMutex = nullptr;
    DWORD inputCount = 0;
    DWORD outputCount = 0;
    DWORD bitsPerSample;                    // container bits of the set's samples
    DWORD isFloat = 0;
    DWORD bytesPerSample;
    ASIOSampleType sampleType;              // -1: none fits
    DWORD lowestRate = 0;
    DWORD highestRate = 0;
    DWORD bufferFrames = 0;                 // device frames per host buffer
    DWORD periodCount = 0;                  // periods of each device ring
    DWORD hostBufferSamples = 0;            // the host's buffer size (DSD: bits per channel)
    DWORD periodFrames = 0;                 // frames of one device period; equals bufferFrames
    DWORD outputFill = 0;                   // frames gathered toward the next output period
    DWORD outputPeriod = 0;                 // device output period written next (0 or 1)
    std::vector<DWORD> inputInUse;          // per device channel: activated by createBuffers
    std::vector<DWORD> outputInUse;
    std::vector<ChannelRef> activeInputs;   // in the order of the host's buffer list
    std::vector<ChannelRef> activeOutputs;
    DWORD halfIndex = 0;                    // the half the next buffer switch hands over
    std::atomic<LONG> state{DriverLoaded};
    DWORD resetReason = 0;                  // of the reset requests since the buffers were made; only rises
    ASIOCallbacks* callbacks = nullptr;     // the host's, between createBuffers and disposeBuffers
    char errorText[128] = {};
    DWORD timeInfoMode = 0;                 // buffer switches go to bufferSwitchTimeInfo
    DWORD timeCodeEnabled = 0;
    std::atomic<double> samplePosition{0};  // host samples since the last start
    std::atomic<uint64_t> systemTime{0};    // ns of the last buffer switch (hi << 32 | lo)
    ASIOTime asioTime = {};                 // written by the streaming thread only while streaming
    std::atomic<ULONG> timeFlagsPending{0}; // change flags for the next switch's asioTime, from any thread
    CCritSecHolder engineSection;
    SYNCOBJ_ASIO notifyEvents;              // the settings thread's copy; closes nothing
    HANDLE settingsThread = nullptr;
    double pendingRate = 0;                 // rate a change while running applies; 0 = none
    HANDLE hostMutex = nullptr;             // AsioHostMutex, AsioAttachedMutex, AsioActiveEvent:
    HANDLE attachedMutex = nullptr;         //   made, held and closed by the window thread
    HANDLE activeEvent = nullptr;
    CDeviceSet deviceSet;
    HANDLE windowThread = nullptr;
    HANDLE windowReadyEvent = nullptr;      // set once the window exists or its thread failed
    std::atomic<HWND> window{nullptr};      // null when the window thread failed
    DWORD resumeRetries = 0;                // power checks since the resume broadcast
    std::vector<std::vector<uint32_t>> outputBuffers[2];   // the host's halves, per activated channel
    std::vector<std::vector<uint32_t>> inputBuffers[2];
    HANDLE streamStopEvent = nullptr;
    HANDLE streamThread = nullptr;
    std::atomic<DWORD> stopping{0};         // buffer switches no longer call the host
    std::atomic<DWORD> outputReadyMode{0};  // the host calls outputReady (set on the streaming thread)
    DWORD outputSent = 0;                   // the current period's output went out through outputReady
    DWORD periodFailed = 0;                 // the current buffer switch did not complete

    // Beyond the design: each direction's own samples. A device may carry
    // its capture in another container than its render (16-bit capture,
    // 24-bit render); its rings, period buffers, host buffers and the types
    // reported per channel follow each direction's own.
    DWORD inputBitsPerSample = 32;
    DWORD outputBitsPerSample = 32;
    ASIOSampleType inputSampleType = ASIOSTInt32LSB;
    ASIOSampleType outputSampleType = ASIOSTInt32LSB;
    // Bytes per sample the host's buffers (and the period buffers) were made
    // with; the copies use these, whatever the device says since.
    DWORD hostInputBytes = 0;
    DWORD hostOutputBytes = 0;

    // Beyond the design: reset requests waiting for engineSection to be left.
    DWORD queuedReset = 0;                  // guarded by engineSection
    bool resetQueued = false;
    // A reset the streaming thread could not send because a stop was waiting
    // for it: reason + 1, 0 for none. Taken by StopStreamingTo.
    std::atomic<DWORD> streamResetOwed{0};
    std::atomic<DWORD> streamThreadId{0};   // of the running streaming thread
    DWORD engineDepth = 0;                  // EngineScopes the holder of engineSection is in
    // A streaming thread retired from inside the host's callback, until it
    // is waited for; written under engineSection.
    HANDLE retiredThread = nullptr;
    std::atomic<DWORD> retiredThreadId{0};
    std::atomic<DWORD> hostStops{0};        // stop calls of the host, ever
    std::atomic<DWORD> streamCutOffs{0};    // streaming threads terminated by a stop, ever
    std::atomic<DWORD> stopsAtStart{0};     // hostStops when the stream last started
};

// The class factory's creation function for CLSID_AsioDriver: null, creating
// nothing, while this process already holds a driver object.
CUnknown* CreateAsioDriverInstance(LPUNKNOWN outer, HRESULT* phr);
