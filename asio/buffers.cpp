// The host's buffers, start and stop, and the remaining host queries.
#include <algorithm>
#include <limits>
#include <cstring>
#include <new>
#include <stdexcept>

#include "itfasiodriver.h"
#include "rules.h"
#include "trace.h"

namespace {

constexpr DWORD DevicePowerWaitMs = 3000;
constexpr DWORD DevicePowerPollMs = 100;
constexpr DWORD StreamThreadJoinMs = 10000;
constexpr DWORD TerminatedThreadEndMs = 1000;
constexpr UINT_PTR ResumeRetryTimer = 1;
constexpr UINT_PTR KeepAliveTimer = 2;
constexpr LONG EngineVersionWithOutputReady = 2;
constexpr double NominalSpeed = 1.0;
constexpr ULONG TimeInfoFlagsAtCreate = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
constexpr ULONG TimeCodeFlagsAtCreate = kTcValid | kTcRunning;
constexpr double TwoPow32 = 4294967296.0;
constexpr char InternalClockName[] = "Internal";
constexpr uint64_t MaxPeriodBytes = 0xFFFFFFFFull;
constexpr DWORD BitsPerByte = 8;

LONG AskHost(ASIOCallbacks* callbacks, LONG selector)
{
    return callbacks->asioMessage != nullptr ? callbacks->asioMessage(selector, 0, nullptr, nullptr) : 0;
}

}  // namespace

// ---- Device power ----

BOOL CItfAsioDriver::WaitForDevicePower(DWORD milliseconds)
{
    if (milliseconds == 0)
        return FALSE;
    ULONGLONG begin = GetTickCount64();
    for (;;) {
        if (GetTickCount64() - begin >= milliseconds) {
            TraceAsio(TRACE_LEVEL_ERROR, "device not powered within %u ms", milliseconds);
            return FALSE;
        }
        BOOL on = FALSE;
        if (!deviceSet.IsPowered(&on))
            return FALSE;
        if (on)
            return TRUE;
        Sleep(DevicePowerPollMs);
    }
}

// ---- Buffers ----

ASIOError CItfAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                        ASIOCallbacks* callbacks)
{
    if (state.load() != DriverInitialized)
        return ASE_NotPresent;
    if (!WaitForDevicePower(DevicePowerWaitMs))
        return ASE_NotPresent;
    DeviceAccess hold(this);
    // Two host threads may create at once: the state is tested again under the lock.
    if (hold.Yielded() || state.load() != DriverInitialized)
        return ASE_NotPresent;
    if (!CheckDevice())
        return ASE_NotPresent;
    if (bufferInfos == nullptr || callbacks == nullptr || numChannels < 1 ||
        DWORD(numChannels) > inputCount + outputCount)
        return ASE_InvalidParameter;

    if (currentRate == registryRate) {
        if (!ApplyDeviceRate(currentRate))
            return ASE_NoClock;
    } else {
        ASIOError result = ChangeSampleRate(currentRate);
        if (result != ASE_OK)
            return result;
    }

    // A size of 0 (what getBufferSize reports when the stored code gives no
    // size) makes no ring; a negative one is no size at all.
    if (bufferSize == 0)
        return ASE_InvalidMode;
    if (bufferSize < 0)
        return ASE_InvalidParameter;
    DWORD frames;
    try {
        frames = HostToDeviceFrames(DWORD(bufferSize));
    } catch (const std::invalid_argument& e) {
        TraceAsio(TRACE_LEVEL_ERROR, "createBuffers: %s: %d", e.what(), bufferSize);
        return ASE_InvalidParameter;
    }
    DWORD inputBytes = inputBitsPerSample / BitsPerByte;
    DWORD outputBytes = outputBitsPerSample / BitsPerByte;
    // One device period must fit the kernel's 32-bit sizes.
    if (uint64_t(frames) * std::max(uint64_t(inputBytes) * inputCount, uint64_t(outputBytes) * outputCount) >
        MaxPeriodBytes)
        return ASE_InvalidParameter;
    if (sampleType < 0 || (inputCount != 0 && inputSampleType < 0) || (outputCount != 0 && outputSampleType < 0))
        return ASE_InvalidMode;
    hostInputBytes = inputBytes;
    hostOutputBytes = outputBytes;
    bufferFrames = frames;
    hostBufferSamples = DWORD(bufferSize);
    periodFrames = bufferFrames;
    pendingRate = 0;
    periodCount = PeriodCountFor(bufferFrames, currentRate);

    ASIOError result = CreateHostBuffers(bufferInfos, numChannels);
    if (result != ASE_OK)
        return result;

    bool dsd = ioFormat.FormatType == kASIODSDFormat;
    DWORD percent = BufferPercentFor(bufferFrames, GetMinBufferFrames(), GetMaxBufferFrames());
    if (!deviceSet.OpenStream(periodCount, periodFrames, hostInputBytes, hostOutputBytes, inputCount != 0,
                              outputCount != 0, percent, dsd ? ASIO_STREAM_MODE_DSD : ASIO_STREAM_MODE_PCM,
                              SampleTypeFormatTag(sampleType))) {
        FreeHostBuffers();
        return ASE_HWMalfunction;
    }

    this->callbacks = callbacks;
    if (AskHost(callbacks, kAsioEngineVersion) < EngineVersionWithOutputReady)
        outputReadyMode = 0;
    if (AskHost(callbacks, kAsioSupportsTimeInfo) != 0) {
        timeInfoMode = 1;
        asioTime = {};
        asioTime.timeInfo.speed = NominalSpeed;
        asioTime.timeInfo.sampleRate = currentRate;
        asioTime.timeInfo.flags = TimeInfoFlagsAtCreate;
        asioTime.timeCode.speed = NominalSpeed;
        asioTime.timeCode.flags = TimeCodeFlagsAtCreate;
        timeFlagsPending.store(0);
    } else {
        timeInfoMode = 0;
    }
    state.store(DriverPrepared);
    TraceAsio(TRACE_LEVEL_INFORMATION, "buffers: %d channels of %u frames, %u periods, %u Hz", numChannels,
              bufferFrames, periodCount, currentRate);
    return ASE_OK;
}

ASIOError CItfAsioDriver::CreateHostBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels)
{
    BYTE fill = ioFormat.FormatType == kASIODSDFormat ? DsdSilenceByte : PcmSilenceByte;
    try {
        if (inputCount != 0) {
            inputInUse.assign(inputCount, 0);
            activeInputs.reserve(inputCount);
            for (auto& half : inputBuffers)
                half.reserve(inputCount);
        }
        if (outputCount != 0) {
            outputInUse.assign(outputCount, 0);
            activeOutputs.reserve(outputCount);
            for (auto& half : outputBuffers)
                half.reserve(outputCount);
        }
        for (LONG i = 0; i < numChannels; ++i) {
            ASIOBufferInfo& info = bufferInfos[i];
            bool input = info.isInput != ASIOFalse;
            DWORD count = input ? inputCount : outputCount;
            std::vector<DWORD>& inUse = input ? inputInUse : outputInUse;
            if (info.channelNum < 0 || DWORD(info.channelNum) >= count)
                throw std::invalid_argument("Channel number is out of range");
            if (inUse[info.channelNum])
                throw std::invalid_argument("Channel is overlapped");
            inUse[info.channelNum] = 1;
            (input ? activeInputs : activeOutputs).push_back(deviceSet.MapChannel(input, DWORD(info.channelNum)));
            auto* halves = input ? inputBuffers : outputBuffers;
            size_t bytes = size_t(bufferFrames) * (input ? hostInputBytes : hostOutputBytes);
            size_t words = (bytes + sizeof(uint32_t) - 1) / sizeof(uint32_t);
            for (int half = 0; half < 2; ++half) {
                halves[half].emplace_back(words, 0u);
                BYTE* storage = reinterpret_cast<BYTE*>(halves[half].back().data());
                std::memset(storage, fill, bytes);
                info.buffers[half] = storage;
            }
        }
    } catch (const std::bad_alloc&) {
        TraceAsio(TRACE_LEVEL_ERROR, "createBuffers: no memory for %d buffers of %u frames", numChannels,
                  bufferFrames);
        FreeHostBuffers();
        return ASE_NoMemory;
    } catch (const std::exception& e) {
        TraceAsio(TRACE_LEVEL_ERROR, "createBuffers: %s", e.what());
        FreeHostBuffers();
        return ASE_InvalidParameter;
    }
    return ASE_OK;
}

void CItfAsioDriver::FreeHostBuffers()
{
    for (int half = 0; half < 2; ++half) {
        inputBuffers[half].clear();
        outputBuffers[half].clear();
    }
    inputInUse.clear();
    outputInUse.clear();
    activeInputs.clear();
    activeOutputs.clear();
    timeInfoMode = 0;
    asioTime = {};
    resetReason = 0;
}

ASIOError CItfAsioDriver::disposeBuffers()
{
    if (state.load() != DriverPrepared)
        return ASE_NotPresent;
    // The host's callback that stopped the stream may still be using the buffers.
    WaitForRetiredThread();
    // The state is tested under both locks: a rate change (DeviceAccessMutex)
    // or a start (engineSection) on another thread may be taking the stream
    // back to running.
    DeviceAccess hold(this);
    if (hold.Yielded())
        return ASE_NotPresent;
    EngineScope scope(this);
    if (scope.Yielded() || state.load() != DriverPrepared)
        return ASE_NotPresent;
    callbacks = nullptr;
    FreeHostBuffers();
    deviceSet.CloseStream();
    state.store(DriverInitialized);
    return ASE_OK;
}

// ---- Start and stop ----

ASIOError CItfAsioDriver::start()
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    return StartEngine();
}

ASIOError CItfAsioDriver::stop()
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    // Counted before the stop: a rate change or a resume that would start
    // the stream again sees it (thread rules).
    hostStops.fetch_add(1);
    return StopEngine();
}

ASIOError CItfAsioDriver::StartEngine(DWORD unlessStoppedSince)
{
    if (!WaitForDevicePower(DevicePowerWaitMs))
        return ASE_NotPresent;
    ASIOError result;
    BOOL learnt = FALSE;
    {
        EngineScope scope(this);
        if (scope.Yielded())
            result = ASE_NotPresent;    // still running: a stop waits for this thread
        else if (unlessStoppedSince != AnyStops && hostStops.load() != unlessStoppedSince)
            result = ASE_OK;            // the host stopped meanwhile: it stays stopped
        else
            result = StartStreaming(TRUE);
        learnt = result == ASE_OK && state.load() == DriverRunning ? deviceSet.TakeLatencyChange() : FALSE;
    }
    // A figure the host read with the buffers prepared lacked what the
    // kernel learnt at the start: it is told outside engineSection, as a
    // reset request is, since it asks again at once.
    if (learnt) {
        DeviceAccess hold(this);
        if (!hold.Yielded() && callbacks != nullptr && callbacks->asioMessage != nullptr)
            callbacks->asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
    }
    return result;
}

ASIOError CItfAsioDriver::StartStreaming(BOOL resetCounters)
{
    LONG s = state.load();
    if ((s != DriverPrepared && s != DriverSuspended) || callbacks == nullptr || resetReason != 0 ||
        (activeInputs.empty() && activeOutputs.empty()))
        return ASE_NotPresent;
    if (!IsBufferSizeValid(bufferFrames)) {
        TraceAsio(TRACE_LEVEL_ERROR, "start: %u frames outside %u..%u", bufferFrames, GetMinBufferFrames(),
                  GetMaxBufferFrames());
        QueueReset(ResetRebuild);
        return ASE_InvalidMode;
    }
    if (DeviceToHostSamples(GetPreferredBufferFrames()) != hostBufferSamples)
        QueueReset(ResetInform);
    if (resetCounters) {
        halfIndex = 0;
        samplePosition.store(0);
        outputFill = 0;
        outputPeriod = 0;
    }
    DWORD threadId = 0;
    streamThread = CreateThread(nullptr, 0, StreamThreadProc, this, CREATE_SUSPENDED, &threadId);
    streamThreadId.store(threadId);
    if (streamThread == nullptr) {
        TraceAsio(TRACE_LEVEL_ERROR, "streaming thread not created (error %u)", GetLastError());
        return ASE_NotPresent;
    }
    if (!deviceSet.Start()) {
        TerminateThread(streamThread, 0);
        CloseHandle(streamThread);
        streamThread = nullptr;
        streamThreadId.store(0);
        return ASE_HWMalfunction;
    }
    state.store(DriverRunning);
    stopping.store(0);
    stopsAtStart.store(hostStops.load());
    streamResetOwed.store(0);
    ResetEvent(streamStopEvent);
    ResumeThread(streamThread);
    TraceAsio(TRACE_LEVEL_INFORMATION, "started at %u Hz, %u frames", currentRate, bufferFrames);
    return ASE_OK;
}

ASIOError CItfAsioDriver::StopEngine()
{
    LONG before;
    {
        EngineScope scope(this);
        // On the streaming thread while another stop waits for it: that stop
        // ends the stream once this callback returns.
        if (scope.Yielded())
            return ASE_OK;
        stopping.store(1);
        SetEvent(streamStopEvent);
        before = state.load();
        // From the host's callback on the streaming thread: the stream runs,
        // so the device is powered, and the stop completes at once.
        if (OnStreamThread()) {
            StopStreaming();
            return ASE_OK;
        }
    }
    KillPowerTimers();
    // A suspended stream sends nothing to the device on the way to prepared,
    // so it needs no power: after a resume that did not find the device the
    // host must still be able to stop and dispose. A suspend that came after
    // the stop request is the same.
    if (before != DriverSuspended && !WaitForDevicePower(DevicePowerWaitMs) &&
        state.load() != DriverSuspended)
        return ASE_NotPresent;
    if (before != DriverSuspended && state.load() == DriverSuspended)
        KillPowerTimers();      // the suspend started its keep-alive after the first kill
    EngineScope scope(this);
    if (!scope.Yielded())
        StopStreaming();
    return ASE_OK;
}

void CItfAsioDriver::StopStreaming()
{
    StopStreamingTo(DriverPrepared);
}

// The state changes only once the streaming thread has ended, so that a
// host's disposeBuffers cannot free the buffers under it.
void CItfAsioDriver::StopStreamingTo(LONG next)
{
    LONG s = state.load();
    if (s == DriverSuspended) {
        state.store(next);
        return;
    }
    if (s != DriverRunning)
        return;
    SetEvent(streamStopEvent);
    if (streamThread != nullptr && OnStreamThread()) {
        // Called from the host's callback on the streaming thread itself,
        // which cannot wait for its own end.
        RetireStreamThread();
    } else if (streamThread != nullptr) {
        if (WaitForSingleObject(streamThread, StreamThreadJoinMs) != WAIT_OBJECT_0) {
            TraceAsio(TRACE_LEVEL_ERROR, "streaming thread did not end within %u ms", StreamThreadJoinMs);
            streamCutOffs.fetch_add(1);
            TerminateThread(streamThread, 1);
            // The termination completes on its own: the thread must be gone
            // before the device and the buffers it used are touched.
            if (WaitForSingleObject(streamThread, TerminatedThreadEndMs) != WAIT_OBJECT_0)
                TraceAsio(TRACE_LEVEL_ERROR, "terminated streaming thread still running");
            QueueReset(ResetRebuild);
            deviceSet.CancelIo();
        }
        CloseHandle(streamThread);
        streamThread = nullptr;
        streamThreadId.store(0);
    }
    if (DWORD owed = streamResetOwed.exchange(0))
        QueueReset(owed - 1);
    // The kernel stops first: until then a disposeBuffers from another host
    // thread must find the stream running, or its release of the rings is
    // refused and the rings stay for good.
    deviceSet.Stop();
    state.store(next);
}

void CItfAsioDriver::RetireStreamThread()
{
    // An earlier retired thread ended before this one first called the host.
    if (retiredThread != nullptr) {
        WaitForSingleObject(retiredThread, StreamThreadJoinMs);
        CloseHandle(retiredThread);
    }
    retiredThread = streamThread;
    retiredThreadId.store(streamThreadId.load());
    streamThread = nullptr;
    streamThreadId.store(0);
}

void CItfAsioDriver::WaitForRetiredThread()
{
    HANDLE thread;
    {
        EngineScope scope(this);
        thread = retiredThread;
    }
    if (thread != nullptr && retiredThreadId.load() != GetCurrentThreadId() &&
        WaitForSingleObject(thread, StreamThreadJoinMs) != WAIT_OBJECT_0)
        TraceAsio(TRACE_LEVEL_ERROR, "the host's callback that stopped the stream has not returned");
}

// Only where nobody stops the stream any more: the destructor, after a stop
// that gave up waiting for power, or one made from the host's callback.
void CItfAsioDriver::EndStreamThread()
{
    auto end = [](HANDLE thread) {
        if (WaitForSingleObject(thread, StreamThreadJoinMs) != WAIT_OBJECT_0)
            TerminateThread(thread, 1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    };
    if (streamThread != nullptr) {
        stopping.store(1);
        SetEvent(streamStopEvent);
        end(streamThread);
        streamThread = nullptr;
        streamThreadId.store(0);
    }
    if (retiredThread != nullptr) {
        // A host that releases the driver from the very callback it stopped in.
        if (retiredThreadId.load() != GetCurrentThreadId())
            end(retiredThread);
        else
            CloseHandle(retiredThread);
        retiredThread = nullptr;
        retiredThreadId.store(0);
    }
}

void CItfAsioDriver::KillPowerTimers()
{
    if (HWND w = window.load()) {
        KillTimer(w, ResumeRetryTimer);
        KillTimer(w, KeepAliveTimer);
    }
}

// ---- Queries ----

ASIOError CItfAsioDriver::getChannels(LONG* numInputChannels, LONG* numOutputChannels)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (numInputChannels == nullptr || numOutputChannels == nullptr)
        return ASE_InvalidParameter;
    DeviceAccess hold(this);
    *numInputChannels = LONG(inputCount);
    *numOutputChannels = LONG(outputCount);
    return inputCount == 0 && outputCount == 0 ? ASE_NotPresent : ASE_OK;
}

ASIOError CItfAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    DeviceAccess hold(this);
    if (info == nullptr || info->channel < 0)
        return ASE_InvalidParameter;
    bool input = info->isInput != ASIOFalse;
    DWORD channel = DWORD(info->channel);
    if (channel >= (input ? inputCount : outputCount))
        return ASE_InvalidParameter;
    info->type = input ? inputSampleType : outputSampleType;
    info->channelGroup = 0;
    const std::vector<DWORD>& inUse = input ? inputInUse : outputInUse;
    info->isActive = state.load() != DriverInitialized && channel < inUse.size() ? ASIOBool(inUse[channel]) : 0;
    try {
        deviceSet.GetChannelName(input, channel, info->name);
    } catch (const std::exception&) {
        TraceAsio(TRACE_LEVEL_ERROR, "no name for %s channel %u", input ? "input" : "output", channel);
        return ASE_InvalidParameter;
    }
    return ASE_OK;
}

ASIOError CItfAsioDriver::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr)
        return ASE_InvalidParameter;
    DeviceAccess hold(this);
    // The host is offered exactly the size chosen in the control panel.
    LONG size = LONG(DeviceToHostSamples(GetPreferredBufferFrames()));
    *minSize = *maxSize = *preferredSize = size;
    *granularity = 0;
    return ASE_OK;
}

ASIOError CItfAsioDriver::getLatencies(LONG* inputLatency, LONG* outputLatency)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (inputLatency == nullptr || outputLatency == nullptr)
        return ASE_InvalidParameter;
    DeviceAccess hold(this);
    LONG s = state.load();
    bool buffers = s == DriverPrepared || s == DriverRunning || s == DriverSuspended;
    DWORD frames = buffers ? bufferFrames : GetPreferredBufferFrames();
    DWORD in = 0;
    DWORD out = 0;
    // The lead share the buffers were (or would be) sent with; a host that
    // calls outputReady hands its output over a half earlier.
    DWORD percent = BufferPercentFor(frames, GetMinBufferFrames(), GetMaxBufferFrames());
    if (!deviceSet.GetLatencies(frames, percent, outputReadyMode != 0 ? TRUE : FALSE, &in, &out))
        return ASE_NotPresent;
    // The device's frames in the host's units: a DSD host counts 32 samples
    // in each of them, as its buffer sizes and rate do.
    auto hostSamples = [&](DWORD deviceFrames) {
        uint64_t samples = uint64_t(DeviceToHostSamples(1)) * deviceFrames;
        return LONG(std::min<uint64_t>(samples, uint64_t(std::numeric_limits<LONG>::max())));
    };
    *inputLatency = hostSamples(in);
    *outputLatency = hostSamples(out);
    return ASE_OK;
}

ASIOError CItfAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (sPos == nullptr || tStamp == nullptr)
        return ASE_InvalidParameter;
    uint64_t time = systemTime.load();
    tStamp->hi = ULONG(time >> 32);
    tStamp->lo = ULONG(time);
    double position = samplePosition.load();
    double hi = double(uint64_t(position / TwoPow32));
    sPos->hi = ULONG(hi);
    sPos->lo = ULONG(position - hi * TwoPow32);
    return ASE_OK;
}

ASIOError CItfAsioDriver::getClockSources(ASIOClockSource* clocks, LONG* numSources)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (clocks == nullptr || numSources == nullptr)
        return ASE_InvalidParameter;
    clocks[0] = ASIOClockSource{};
    clocks[0].index = 0;
    clocks[0].associatedChannel = -1;
    clocks[0].associatedGroup = -1;
    clocks[0].isCurrentSource = ASIOTrue;
    std::memcpy(clocks[0].name, InternalClockName, sizeof InternalClockName);
    *numSources = 1;
    return ASE_OK;
}

ASIOError CItfAsioDriver::setClockSource(LONG reference)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (reference != 0)
        return ASE_NotPresent;
    // The host reads asioTime during its switch: the flag waits apart and
    // the streaming thread folds it into the next switch's record.
    timeFlagsPending.fetch_or(kClockSourceChanged);
    return ASE_OK;
}

ASIOError CItfAsioDriver::outputReady()
{
    if (state.load() == DriverRunning) {
        outputReadyMode = 1;
        outputSent = 1;
        SendOutput();
    }
    return ASE_OK;
}

ASIOError CItfAsioDriver::future(LONG selector, void* opt)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    switch (selector) {
    case kAsioEnableTimeCodeRead:
        timeCodeEnabled = 1;
        return ASE_SUCCESS;
    case kAsioDisableTimeCodeRead:
        timeCodeEnabled = 0;
        return ASE_SUCCESS;
    case kAsioSetInputMonitor:
    case kAsioCanInputMonitor:
        return ASE_NotPresent;
    case kAsioCanTimeInfo:
    case kAsioCanTimeCode:
        return ASE_SUCCESS;
    case kAsioSetIoFormat:
        return SetIoFormat(static_cast<const ASIOIoFormat*>(opt));
    case kAsioGetIoFormat:
        return GetIoFormat(static_cast<ASIOIoFormat*>(opt));
    case kAsioCanDoIoFormat:
        return CanDoIoFormat(static_cast<const ASIOIoFormat*>(opt));
    default:
        return ASE_InvalidParameter;
    }
}

ASIOError CItfAsioDriver::controlPanel()
{
    settings.LaunchControlPanel(FALSE);
    return ASE_OK;
}
