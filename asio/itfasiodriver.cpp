// The driver object's COM identity, its life (construction, init,
// destruction), the loading of the selected device and the reset request.
#include "itfasiodriver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>


#include "clienttrace.h"
#include "comserver.h"
#include "namedobjects.h"
#include "rules.h"
#include "trace.h"

namespace {

constexpr char DriverName[] = "Quorvix Fenlow ASIO Driver";
constexpr size_t DriverNameBytes = 32;      // the host's buffer, terminator included
constexpr size_t ErrorMessageBytes = 124;   // the same
constexpr LONG DriverVersion = 1;
constexpr DWORD DefaultBitsPerSample = 32;
constexpr DWORD BitsPerByte = 8;
constexpr DWORD FallbackRate = 44100;
constexpr DWORD SelectedTextChars = SelectedIdChars - 1;

constexpr char InitializedBeforeText[] = "ASIO driver was initialized before this time.\n";
constexpr char NoResourceText[] = "No sufficient system resource\n";
constexpr char NoDeviceText[] = "No device\n";
constexpr char NoChannelText[] = "No channel\n";
constexpr char UnsupportedBitsText[] = "Unsupported bits per sample.\n";

// The process's one driver object (its CUnknown part). Reserved with a
// compare-exchange so that two threads creating at once cannot both succeed.
std::atomic<CUnknown*> LiveDriver{nullptr};
CUnknown* const CreationPending = reinterpret_cast<CUnknown*>(alignof(CUnknown));

void CopyText(char* to, const char* from, size_t limit)
{
    size_t n = std::strlen(from);
    if (n >= limit)
        n = limit - 1;
    std::memcpy(to, from, n);
    to[n] = 0;
}

struct NamedValue {
    LONG value;
    const char* name;
};

constexpr NamedValue DriverStateNames[] = {
    {DriverLoaded, "LOADED"},
    {DriverInitialized, "INITIALIZED"},
    {DriverPrepared, "PREPARED"},
    {DriverRunning, "RUNNING"},
};

constexpr NamedValue AsioErrorNames[] = {
    {ASE_OK, "ASE_OK"},
    {ASE_SUCCESS, "ASE_SUCCESS"},
    {ASE_NotPresent, "ASE_NotPresent"},
    {ASE_HWMalfunction, "ASE_HWMalfunction"},
    {ASE_InvalidParameter, "ASE_InvalidParameter"},
    {ASE_InvalidMode, "ASE_InvalidMode"},
    {ASE_SPNotAdvancing, "ASE_SPNotAdvancing"},
    {ASE_NoClock, "ASE_NoClock"},
    {ASE_NoMemory, "ASE_NoMemory"},
};

const char* FindName(const NamedValue* table, size_t count, LONG value)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].value == value)
            return table[i].name;
    return "Unknown";
}

bool IsLabelledRate(const RateLabel* table, DWORD count, DWORD rate)
{
    for (DWORD i = 0; i < count; ++i)
        if (DWORD(table[i].rate) == rate)
            return true;
    return false;
}

void CloseAndForget(HANDLE* handle)
{
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

}  // namespace

const char* DriverStateName(LONG state)
{
    return FindName(DriverStateNames, std::size(DriverStateNames), state);
}

const char* AsioErrorName(ASIOError error)
{
    return FindName(AsioErrorNames, std::size(AsioErrorNames), error);
}

CUnknown* CreateAsioDriverInstance(LPUNKNOWN outer, HRESULT* phr)
{
    CUnknown* expected = nullptr;
    if (!LiveDriver.compare_exchange_strong(expected, CreationPending))
        return nullptr;
    // The members' constructors allocate: a failure there must neither leave
    // the slot reserved for good nor leave through COM.
    CUnknown* driver = nullptr;
    try {
        driver = new CItfAsioDriver(outer);
    } catch (const std::exception& e) {
        TraceAsio(TRACE_LEVEL_ERROR, "driver object not made: %s", e.what());
    }
    LiveDriver.store(driver);
    if (driver == nullptr && phr != nullptr)
        *phr = E_OUTOFMEMORY;
    return driver;
}

CItfAsioDriver::CItfAsioDriver(LPUNKNOWN outer)
    : CUnknown("CItfAsioDriver", outer),
      bufferSizeIndex(DefaultBufferSizeIndex),
      bitsPerSample(DefaultBitsPerSample),
      bytesPerSample(DefaultBitsPerSample / BitsPerByte),
      sampleType(ASIOSTInt32LSB)
{
    AsioTraceStart();
    ClientTraceProvider = &AsioTraceProvider;
    // Made here, not by init: the window thread's power handlers enter it as
    // soon as the window exists, and it must never be remade under them.
    engineSection.Initialize();
}

CItfAsioDriver::~CItfAsioDriver()
{
    LONG s = state.load();
    if (s == DriverRunning)
        StopEngine();
    if (state.load() == DriverPrepared)
        disposeBuffers();
    // A stop that gave up waiting for the device's power leaves the thread
    // to end by itself; it must be gone before the buffers and devices are.
    EndStreamThread();

    // Only an object whose init succeeded owns the stored rate: one that
    // never attached (a second host, a host listing drivers) would rewrite
    // the running host's rate, and without the mutex.
    if (state.load() != DriverLoaded)
        NormaliseStoredRate();
    EndWindowThread();
    CloseAndForget(&windowReadyEvent);
    CloseAndForget(&streamStopEvent);
    EndSettingsThread();
    settings.Close();
    CloseAndForget(&deviceAccessMutex);

    AsioTraceStop();
    LiveDriver.store(nullptr);
}

STDMETHODIMP CItfAsioDriver::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv)
{
    if (ppv != nullptr && IsEqualIID(riid, CLSID_AsioDriver))
        return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// ---- init ----

ASIOBool CItfAsioDriver::init(void* sysHandle)
{
    if (state.load() != DriverLoaded) {
        SetErrorText(InitializedBeforeText);
        return ASIOFalse;
    }
    pendingRate = 0;
    CloseAndForget(&deviceAccessMutex);
    deviceAccessMutex = CreateDeviceAccessMutex();
    if (deviceAccessMutex == nullptr || !engineSection.Initialize()) {
        TraceAsio(TRACE_LEVEL_ERROR, "DeviceAccessMutex or the engine section: error %u", GetLastError());
        SetErrorText(NoResourceText);
        UndoInit();
        return ASIOFalse;
    }

    windowReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    window.store(nullptr);
    if (windowReadyEvent != nullptr)
        windowThread = CreateThread(nullptr, 0, HostWindowThreadProc, this, 0, nullptr);
    if (windowThread == nullptr) {
        TraceAsio(TRACE_LEVEL_ERROR, "window thread not started: error %u", GetLastError());
        SetErrorText(NoResourceText);
        UndoInit();
        return ASIOFalse;
    }
    WaitForSingleObject(windowReadyEvent, INFINITE);
    if (window.load() == nullptr) {
        UndoInit();     // the window thread has written errorText
        return ASIOFalse;
    }

    if (!settings.Create()) {
        SetErrorText(NoResourceText);
        UndoInit();
        return ASIOFalse;
    }

    ReloadDevice();
    const char* failure = nullptr;
    if (deviceList.Count() == 0) {
        failure = NoDeviceText;
    } else if (inputCount == 0 && outputCount == 0) {
        failure = NoChannelText;
    } else {
        sampleType = GetSampleType();
        if (sampleType < 0)
            failure = UnsupportedBitsText;
    }
    if (failure != nullptr) {
        TraceAsio(TRACE_LEVEL_ERROR, "init: %.*s", int(std::strlen(failure) - 1), failure);
        SetErrorText(failure);
        UndoInit();
        return ASIOFalse;
    }

    if (!settings.CopyHandles(&notifyEvents)) {
        UndoInit();
        return ASIOFalse;
    }
    settingsThread = CreateThread(nullptr, 0, SettingsNotifyThreadProc, this, 0, nullptr);
    if (settingsThread != nullptr)
        streamStopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (settingsThread == nullptr || streamStopEvent == nullptr) {
        TraceAsio(TRACE_LEVEL_ERROR, "settings thread or stop event: error %u", GetLastError());
        UndoInit();
        return ASIOFalse;
    }

    ioFormat.FormatType = kASIOPCMFormat;
    dsdSupported = deviceSet.IsDsdSupported();
    state.store(DriverInitialized);
    TraceAsio(TRACE_LEVEL_INFORMATION, "init: %u inputs, %u outputs, %u bits, %u Hz, index %u", inputCount,
              outputCount, bitsPerSample, currentRate, bufferSizeIndex);
    return ASIOTrue;
}

// A device opened by ReloadDevice stays open and owned: the next reload or
// the destructor closes it.
void CItfAsioDriver::UndoInit()
{
    EndWindowThread();
    CloseAndForget(&windowReadyEvent);
    CloseAndForget(&streamStopEvent);
    EndSettingsThread();
    settings.Close();
    CloseAndForget(&deviceAccessMutex);
}

void CItfAsioDriver::EndWindowThread()
{
    if (HWND w = window.exchange(nullptr))
        PostMessageW(w, WM_QUIT, 0, 0);
    if (windowThread != nullptr) {
        WaitForSingleObject(windowThread, INFINITE);
        CloseAndForget(&windowThread);
    }
}

void CItfAsioDriver::EndSettingsThread()
{
    if (settingsThread != nullptr) {
        if (notifyEvents.stop != nullptr) {
            SetEvent(notifyEvents.stop);
            WaitForSingleObject(settingsThread, INFINITE);
        } else {
            TerminateThread(settingsThread, 0);
        }
        CloseAndForget(&settingsThread);
    }
    notifyEvents = SYNCOBJ_ASIO{};     // borrowed copies: never closed here
}

void CItfAsioDriver::SetErrorText(const char* text)
{
    CopyText(errorText, text, sizeof errorText);
}

void CItfAsioDriver::getDriverName(char* name)
{
    if (name != nullptr)
        CopyText(name, DriverName, DriverNameBytes);
}

LONG CItfAsioDriver::getDriverVersion()
{
    return DriverVersion;
}

void CItfAsioDriver::getErrorMessage(char* string)
{
    if (string != nullptr)
        CopyText(string, errorText, ErrorMessageBytes);
}

// ---- The selected device ----

void CItfAsioDriver::ReloadDevice()
{
    DeviceAccess hold(this);
    // The stored text has no terminator; a shorter one must not keep the end
    // of the previous ID.
    std::fill(std::begin(selectedId), std::end(selectedId), WCHAR(0));
    settings.GetSelected(selectedId, SelectedTextChars);
    selectedId[SelectedTextChars] = 0;

    deviceSet.Clear();
    deviceList.EnumerateDevices();
    if (deviceList.Count() == 0) {
        bufferSizeIndex = DefaultBufferSizeIndex;
        inputCount = outputCount = 0;
        lowestRate = highestRate = 0;
        selectedId[0] = 0;
        bitsPerSample = DefaultBitsPerSample;
        isFloat = 0;
    } else {
        bufferSizeIndex = settings.GetBufferSizeIndex();
        currentRate = registryRate = settings.GetSamplingRate();
        if (deviceList.Find(selectedId) == nullptr) {
            std::fill(std::begin(selectedId), std::end(selectedId), WCHAR(0));
            const WCHAR* first = deviceList.Entry(0)->instanceId;
            for (DWORD i = 0; i < SelectedTextChars && first[i] != 0; ++i)
                selectedId[i] = first[i];
            settings.SetSelected(selectedId);
            TraceAsio(TRACE_LEVEL_INFORMATION, "selected device now %s", TraceText(selectedId).c_str());
        }
        OpenSelectedDevice();
    }
    bytesPerSample = bitsPerSample / BitsPerByte;
}

BOOL CItfAsioDriver::OpenSelectedDevice()
{
    DeviceAccess hold(this);
    deviceSet.Clear();
    BOOL opened = FALSE;
    if (CDeviceEntry* entry = deviceList.Find(selectedId)) {
        if (deviceSet.AddDevice(entry->controlPath, entry->instanceId, entry->description)) {
            RateRange range = deviceSet.GetRateRange();
            lowestRate = range.lowest;
            highestRate = range.highest;
            bool dsd = ioFormat.FormatType == kASIODSDFormat;
            if (lowestRate != 0 && highestRate != 0 && (!dsd || IsDsdSampleType(sampleType))) {
                DWORD divisor = dsd ? DsdClockDivisor : 1;
                DWORD rate = currentRate / divisor;
                rate = rate < lowestRate ? lowestRate : std::min(rate, highestRate);
                if (deviceSet.SetSampleRate(rate)) {
                    currentRate = rate * divisor;
                    RefreshDeviceFormat();
                    opened = TRUE;
                }
            }
        }
    }
    if (!opened) {
        TraceAsio(TRACE_LEVEL_ERROR, "device %s not opened", TraceText(selectedId).c_str());
        deviceSet.Clear();
        inputCount = outputCount = 0;
    }
    return opened;
}

// The set's channels and samples follow its rate, so they are read again
// whenever the device or its rate changed, and the sample type and DSD
// support with them (a reload may open another device).
void CItfAsioDriver::RefreshDeviceFormat()
{
    inputCount = deviceSet.GetInputCount();
    outputCount = deviceSet.GetOutputCount();
    bitsPerSample = deviceSet.GetBitsPerSample();
    inputBitsPerSample = deviceSet.GetInputBitsPerSample();
    outputBitsPerSample = deviceSet.GetOutputBitsPerSample();
    isFloat = deviceSet.IsFloat();
    bytesPerSample = bitsPerSample / BitsPerByte;
    if (state.load() != DriverLoaded) {
        sampleType = GetSampleType();
        dsdSupported = deviceSet.IsDsdSupported();
    }
    inputSampleType = SampleTypeForBits(inputBitsPerSample);
    outputSampleType = SampleTypeForBits(outputBitsPerSample);
}

ASIOSampleType CItfAsioDriver::SampleTypeForBits(DWORD bits)
{
    return SampleTypeFor(ioFormat.FormatType, bits, isFloat);
}

void CItfAsioDriver::RequireRebuild()
{
    {
        DeviceAccess hold(this);
        if (!hold.Yielded() && callbacks != nullptr)
            resetReason = std::max(resetReason, ResetRebuild);
    }
    RequestReset(ResetRebuild);
}

BOOL CItfAsioDriver::CheckDevice()
{
    LONG s = state.load();
    if (s == DriverLoaded)
        return FALSE;
    if (deviceSet.IsAlive())
        return TRUE;
    if (s != DriverInitialized) {
        RequestReset(ResetRebuild);
        return FALSE;
    }
    return OpenSelectedDevice();
}

LONG CItfAsioDriver::RequestReset(DWORD reason)
{
    DeviceAccess hold(this);
    if (hold.Yielded()) {
        // The stop that waits for this thread sends it once the thread ended.
        DWORD owed = streamResetOwed.load();
        while (owed < reason + 1 && !streamResetOwed.compare_exchange_weak(owed, reason + 1)) {
        }
        return 0;
    }
    if (callbacks == nullptr || callbacks->asioMessage == nullptr)
        return 0;
    // A request to inform must not clear one to rebuild that the host has
    // not acted on yet.
    resetReason = std::max(resetReason, reason);
    TraceAsio(TRACE_LEVEL_INFORMATION, "reset request, reason %u", reason);
    return callbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

// ---- The locks, by the thread rules ----

namespace {

// The streaming thread looks at the stop event this often while
// engineSection is busy: a critical section cannot be waited for together
// with an event.
constexpr DWORD EngineRetryMs = 1;

}  // namespace

CItfAsioDriver::DeviceAccess::DeviceAccess(CItfAsioDriver* driver) : mutex(driver->deviceAccessMutex)
{
    if (mutex == nullptr)
        return;     // a failed init: goes on without the lock, as a failed wait does
    DWORD wait;
    if (driver->OnStreamThread()) {
        // Lowest index first: a free (or own) mutex wins over a set stop event.
        const HANDLE waitFor[] = {mutex, driver->streamStopEvent};
        wait = WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
        yielded = wait == WAIT_OBJECT_0 + 1;
    } else {
        wait = WaitForSingleObject(mutex, INFINITE);
    }
    held = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
}

CItfAsioDriver::DeviceAccess::~DeviceAccess()
{
    if (held)
        ReleaseMutex(mutex);
}

CItfAsioDriver::EngineScope::EngineScope(CItfAsioDriver* driver) : driver(driver)
{
    CCritSecHolder& section = driver->engineSection;
    if (!section.IsInitialized())
        return;
    if (!driver->OnStreamThread()) {
        EnterCriticalSection(section.Get());
        held = true;
    } else if (WaitForSingleObject(driver->streamStopEvent, 0) == WAIT_OBJECT_0) {
        yielded = true;     // a stop is under way: it ends this thread's stream
    } else {
        while (!(held = TryEnterCriticalSection(section.Get()) != FALSE)) {
            if (WaitForSingleObject(driver->streamStopEvent, EngineRetryMs) == WAIT_OBJECT_0) {
                yielded = true;
                break;
            }
        }
    }
    if (held)
        ++driver->engineDepth;
}

CItfAsioDriver::EngineScope::~EngineScope()
{
    if (!held)
        return;
    // Only the outermost scope sends: an outer one (the keep-alive switch,
    // a stop called from it) still holds the section.
    bool send = false;
    DWORD reason = 0;
    if (--driver->engineDepth == 0) {
        send = driver->resetQueued;
        reason = driver->queuedReset;
        driver->resetQueued = false;
        driver->queuedReset = 0;
    }
    LeaveCriticalSection(driver->engineSection.Get());
    if (send)
        driver->RequestReset(reason);
}

void CItfAsioDriver::QueueReset(DWORD reason)
{
    queuedReset = resetQueued ? std::max(queuedReset, reason) : reason;
    resetQueued = true;
}

// ---- The stored rate on the way out ----

// A DSD clock left in "sampling_rate" becomes its device rate, anything
// else that is no PCM rate of the lists 44100, so that the next user (a PCM
// host or the control panel) finds a rate it can show.
void CItfAsioDriver::NormaliseStoredRate()
{
    DeviceAccess hold(this);
    DWORD stored = settings.GetSamplingRate();
    DWORD normal = stored;
    if (IsLabelledRate(DsdClockLabelTable, DsdClockLabelCount, stored))
        normal = stored >> DsdClockShift;
    else if (!IsLabelledRate(SampleRateLabelTable, SampleRateLabelCount, stored))
        normal = FallbackRate;
    if (normal != stored) {
        settings.SetSamplingRate(normal);
        registryRate = currentRate = normal;
    }
}
