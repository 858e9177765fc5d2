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
// Locks, outermost first (a thread never waits for an earlier one while it
// holds a later one):
//   1. DeviceAccessMutex (named, shared with the control panel, recursive):
//      device loading, settings changes, reset requests, the attach and
//      detach of the window thread, and the host's configuration calls.
//   2. engineSection: starting and stopping the stream, power suspend and
//      resume. Reset requests that arise under it (a stop that times out, a
//      start with a changed buffer size, power handling) are sent after it
//      is left (EngineScope), because a rate change holds DeviceAccessMutex
//      while it waits for this section. The streaming thread only tries it.
//   3. The device set's critical section, 4. each stream device's ioLock.
// Shared without a lock: state, stopping (atomics), the sample position and
// time stamp (atomics, written by the thread that runs the buffer switch),
// the time-info flags (atomic bit operations).
// Threads: the host's (IASIO), the window thread (power, timers), the
//   settings thread, the streaming thread (buffer switches; outputReady and
//   getSamplePosition come back on it from inside the host's callback).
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
    ASIOError StartEngine();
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
    // engineSection for a scope; reset requests queued meanwhile are sent
    // when it is left.
    class EngineScope {
    public:
        explicit EngineScope(CItfAsioDriver* driver);
        ~EngineScope();
        EngineScope(const EngineScope&) = delete;
        EngineScope& operator=(const EngineScope&) = delete;

    private:
        CItfAsioDriver* driver;
        CScopedCriticalSection hold;
    };
    // Under engineSection: ask for a reset once the section is left.
    void QueueReset(DWORD reason);
    // On the streaming thread: RequestReset, or, when a stop is waiting for
    // the thread, a request the stopping side sends once the thread ended.
    void RequestResetFromStream(DWORD reason);
    bool AcquireDeviceAccessUnlessStopping();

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
    DWORD outputReadyMode = 0;              // the host calls outputReady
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
};

// The class factory's creation function for CLSID_AsioDriver: null, creating
// nothing, while this process already holds a driver object.
CUnknown* CreateAsioDriverInstance(LPUNKNOWN outer, HRESULT* phr);
