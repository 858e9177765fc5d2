// The streaming thread: between start and stop it moves each period between
// the host's double buffers and the device's period buffers and calls the
// host's buffer switch once per period. A kernel stream error is repaired
// in place when the kernel confirms it and nobody is starting or stopping;
// anything else ends in a reset request to the host.
//
// The per-period path allocates nothing and traces only failures.
#include <atomic>
#include <cstring>

#include <windows.h>
// After windows.h, whose types it uses.
#include <avrt.h>
#include <mmsystem.h>

#include "itfasiodriver.h"
#include "rules.h"
#include "trace.h"

namespace {

constexpr double NsPerMs = 1000000.0;
constexpr double TwoPow32 = 4294967296.0;
// A bound on one wake's burst of periods; a ring holds far fewer.
constexpr DWORD MaxPeriodsPerWake = 1024;
constexpr ULONG FlagsClearedAfterSwitch = kSampleRateChanged | kClockSourceChanged;
constexpr WCHAR ProAudioTask[] = WTEXT("Pro Audio");

// The time of a buffer switch in nanoseconds, from the millisecond clock.
uint64_t GetSystemTimeStamp()
{
    double t = double(timeGetTime()) * NsPerMs;
    ULONG hi = ULONG(t / TwoPow32);
    ULONG lo = ULONG(t - double(hi) * TwoPow32);
    return uint64_t(hi) << 32 | lo;
}

// One sample of `bytes` bytes from each step of `stride` samples.
inline void CopySamples(BYTE* to, size_t toStride, const BYTE* from, size_t fromStride, DWORD count, DWORD bytes)
{
    switch (bytes) {
    case 4:
        for (DWORD i = 0; i < count; ++i, to += toStride, from += fromStride)
            std::memcpy(to, from, 4);
        break;
    case 3:
        for (DWORD i = 0; i < count; ++i, to += toStride, from += fromStride)
            std::memcpy(to, from, 3);
        break;
    case 2:
        for (DWORD i = 0; i < count; ++i, to += toStride, from += fromStride)
            std::memcpy(to, from, 2);
        break;
    default:
        for (DWORD i = 0; i < count; ++i, to += toStride, from += fromStride)
            std::memcpy(to, from, bytes);
        break;
    }
}

}  // namespace

DWORD WINAPI CItfAsioDriver::StreamThreadProc(LPVOID parameter)
{
    auto* driver = static_cast<CItfAsioDriver*>(parameter);
    DWORD taskIndex = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(ProAudioTask, &taskIndex);
    if (task != nullptr) {
        if (!AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH))
            TraceAsio(TRACE_LEVEL_WARNING, "MMCSS priority not raised (error %u)", GetLastError());
    } else {
        TraceAsio(TRACE_LEVEL_WARNING, "MMCSS not joined (error %u)", GetLastError());
        if (!SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL))
            TraceAsio(TRACE_LEVEL_WARNING, "thread priority not raised (error %u)", GetLastError());
    }
    DWORD result = driver->inputCount != 0 ? driver->StreamLoopWithInputs() : driver->StreamLoopOutputOnly();
    if (task != nullptr)
        AvRevertMmThreadCharacteristics(task);
    TraceAsio(TRACE_LEVEL_INFORMATION, "streaming thread ends with %u", result);
    return result;
}

DWORD CItfAsioDriver::StreamLoopWithInputs()
{
    DWORD n = 0;
    for (;;) {
        bool armed = true;
        for (DWORD i = 0; armed && i < periodCount; ++i)
            armed = deviceSet.ResetInputPeriod(i) != FALSE;
        if (armed)
            armed = deviceSet.BeginStreaming() != FALSE;
        DWORD r = ReadPeriodError;
        if (armed) {
            bool first = true;
            bool latenciesMoved = false;
            while ((r = deviceSet.WaitInput(n, streamStopEvent)) == ReadPeriodReady) {
                if (first) {
                    latenciesMoved = deviceSet.NoteFirstPeriod(bufferFrames) != FALSE;
                    deviceSet.SyncSamplePosition();
                    first = false;
                }
                CopyInputsToHost(n, 0);
                if (!deviceSet.ResetInputPeriod(n)) {
                    r = ReadPeriodError;
                    break;
                }
                ProcessPeriod(FALSE);
                // Told after the switch, as the first outputReady is.
                ASIOCallbacks* host = callbacks;
                if (latenciesMoved && host != nullptr && host->asioMessage != nullptr)
                    host->asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);
                latenciesMoved = false;
                n = n + 1 == periodCount ? 0 : n + 1;
            }
            if (r == ReadPeriodStopped) {
                deviceSet.CancelIo();
                return 0;
            }
        }

        // Restart in place only when nobody starts, stops or suspends the
        // stream, and the kernel confirms the error.
        {
            CScopedCriticalSection tryHold(engineSection, CScopedCriticalSection::TryOnly{});
            if (tryHold.Held() && deviceSet.HasErrors()) {
                TraceAsio(TRACE_LEVEL_WARNING, "stream error at period %u: restarting", n);
                deviceSet.CancelIo();
                deviceSet.ClearBuffers();
                deviceSet.Stop();
                if (deviceSet.Start())
                    continue;
            }
        }
        TraceAsio(TRACE_LEVEL_ERROR, "stream failed at period %u: reset requested", n);
        RequestResetFromStream(ResetRebuild);
        deviceSet.CancelIo();
        return 1;
    }
}

DWORD CItfAsioDriver::StreamLoopOutputOnly()
{
    bool primed = true;
    for (DWORD i = 0; primed && i < periodCount; ++i)
        primed = ProcessPeriod(FALSE) != FALSE;
    // A stop that arrives while the ring is primed is no failure: the host
    // asked for it, and its next start must work.
    if (!primed && stopping.load()) {
        deviceSet.CancelIo();
        return 0;
    }
    if (primed && deviceSet.BeginStreaming()) {
        DWORD r;
        // Without a capture ring the kernel signals once per host period
        // of device time (once per render transfer when a period is
        // shorter than one): each wake fills every whole period the ring has
        // room for, so that the host runs one period per period of device
        // time.
        while ((r = deviceSet.WaitInput(halfIndex, streamStopEvent)) == ReadPeriodReady) {
            DWORD burst = 0;
            do {
                ProcessPeriod(FALSE);
            } while (++burst < MaxPeriodsPerWake && !stopping.load() && deviceSet.FreeOutputPeriods() > 0);
        }
        if (r == ReadPeriodStopped) {
            deviceSet.CancelIo();
            return 0;
        }
    }
    TraceAsio(TRACE_LEVEL_ERROR, "output stream failed: reset requested");
    RequestResetFromStream(ResetRebuild);
    deviceSet.CancelIo();
    return 1;
}

// The streaming thread's reset request. A stop (a rate change holds
// DeviceAccessMutex while it waits for this thread) must never wait for the
// thread while the thread waits for the mutex: once the stop event is set
// the request is left to the stopping side, which sends it after the thread
// has ended.
void CItfAsioDriver::RequestResetFromStream(DWORD reason)
{
    if (deviceAccessMutex == nullptr) {
        RequestReset(reason);
        return;
    }
    if (AcquireDeviceAccessUnlessStopping()) {
        RequestReset(reason);
        ReleaseMutex(deviceAccessMutex);
        return;
    }
    DWORD owed = streamResetOwed.load();
    while (owed < reason + 1 && !streamResetOwed.compare_exchange_weak(owed, reason + 1)) {
    }
}

// On the streaming thread, DeviceAccessMutex or the stop event, whichever
// comes first: a stop may hold the mutex while it waits for this thread.
// Other threads simply wait for the mutex. TRUE when the mutex is held.
bool CItfAsioDriver::AcquireDeviceAccessUnlessStopping()
{
    if (deviceAccessMutex == nullptr)
        return false;
    DWORD wait;
    if (GetCurrentThreadId() == streamThreadId.load()) {
        const HANDLE waitFor[] = {deviceAccessMutex, streamStopEvent};
        wait = WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
    } else {
        wait = WaitForSingleObject(deviceAccessMutex, INFINITE);
    }
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED_0;
}

BOOL CItfAsioDriver::ProcessPeriod(BOOL noOutput)
{
    systemTime.store(GetSystemTimeStamp());
    outputSent = 0;
    periodFailed = 0;
    samplePosition.store(samplePosition.load() + hostBufferSamples);
    if (stopping.load()) {
        periodFailed = 1;
        return FALSE;
    }

    ASIOCallbacks* host = callbacks;
    DWORD readyBefore = outputReadyMode;
    if (host == nullptr) {
        // Nothing to call.
    } else if (timeInfoMode && host->bufferSwitchTimeInfo != nullptr) {
        ASIOSamples position;
        ASIOTimeStamp stamp;
        getSamplePosition(&position, &stamp);
        asioTime.timeInfo.samplePosition = position;
        asioTime.timeInfo.systemTime = stamp;
        if (timeCodeEnabled) {
            asioTime.timeCode.timeCodeSamples.hi = 0;
            asioTime.timeCode.timeCodeSamples.lo = TimeCodeSamplesLow(currentRate, position.lo);
        }
        asioTime.timeInfo.flags |= timeFlagsPending.exchange(0);
        host->bufferSwitchTimeInfo(&asioTime, LONG(halfIndex), ASIOTrue);
        asioTime.timeInfo.flags &= ~FlagsClearedAfterSwitch;
    } else if (host->bufferSwitch != nullptr) {
        host->bufferSwitch(LONG(halfIndex), ASIOTrue);
    }
    // The host's first outputReady takes the other half out of the output
    // latency: it is told after its switch, never from inside it.
    if (host != nullptr && !readyBefore && outputReadyMode && host->asioMessage != nullptr)
        host->asioMessage(kAsioLatenciesChanged, 0, nullptr, nullptr);

    if (noOutput) {
        ToggleHalf();
    } else if (activeOutputs.empty()) {
        ToggleHalf();
        // The render ring of a device with outputs is read every transfer:
        // without periods it books a debt that grows without end, and the
        // kernel balances real capture corrections against it.
        if (outputCount != 0)
            SendOutput();
    } else if (outputReadyMode) {
        if (!outputSent)
            SendOutput();
        ToggleHalf();
    } else {
        ToggleHalf();
        SendOutput();
    }
    return periodFailed ? FALSE : TRUE;
}

void CItfAsioDriver::SendOutput()
{
    CopyOutputsToDevice(outputPeriod, outputFill);
    outputFill += bufferFrames;
    if (outputFill < periodFrames)
        return;
    outputFill = 0;
    if (!deviceSet.WriteOutput(outputPeriod)) {
        TraceAsio(TRACE_LEVEL_ERROR, "output period %u not written (error %u)", outputPeriod, GetLastError());
        periodFailed = 1;
    }
    outputPeriod = 1 - outputPeriod;
}

void CItfAsioDriver::CopyInputsToHost(DWORD period, DWORD frameOffset)
{
    std::vector<std::vector<uint32_t>>& half = inputBuffers[halfIndex];
    for (size_t k = 0; k < activeInputs.size(); ++k) {
        CStreamDevice* device = deviceSet.GetDevice(activeInputs[k].device);
        if (device == nullptr)
            continue;
        BYTE* source = device->GetInputBuffer(period);
        size_t channels = device->inputChannels;
        const DWORD bytes = hostInputBytes;
        // A device whose channels changed since its buffers were made is
        // not read beyond them, nor the host's buffer written beyond its end.
        size_t needed = (size_t(frameOffset) + bufferFrames) * channels * bytes;
        if (source == nullptr || needed > device->inputPeriods[period].size ||
            size_t(bufferFrames) * bytes > half[k].size() * sizeof(uint32_t) || activeInputs[k].channel >= channels)
            continue;
        size_t first = (size_t(frameOffset) * channels + activeInputs[k].channel) * bytes;
        CopySamples(reinterpret_cast<BYTE*>(half[k].data()), bytes, source + first, channels * bytes, bufferFrames,
                    bytes);
    }
}

void CItfAsioDriver::CopyOutputsToDevice(DWORD period, DWORD frameOffset)
{
    std::vector<std::vector<uint32_t>>& half = outputBuffers[halfIndex];
    for (size_t k = 0; k < activeOutputs.size(); ++k) {
        CStreamDevice* device = deviceSet.GetDevice(activeOutputs[k].device);
        if (device == nullptr)
            continue;
        BYTE* target = device->GetOutputBuffer(period);
        size_t channels = device->outputChannels;
        const DWORD bytes = hostOutputBytes;
        size_t needed = (size_t(frameOffset) + bufferFrames) * channels * bytes;
        if (target == nullptr || needed > device->outputPeriods[period].size ||
            size_t(bufferFrames) * bytes > half[k].size() * sizeof(uint32_t) || activeOutputs[k].channel >= channels)
            continue;
        size_t first = (size_t(frameOffset) * channels + activeOutputs[k].channel) * bytes;
        CopySamples(target + first, channels * bytes, reinterpret_cast<const BYTE*>(half[k].data()), bytes,
                    bufferFrames, bytes);
    }
}
