// The driver's sample-rate, buffer-size and sample-type rules over its own
// members, the rate methods of IASIO and the I/O format selectors of future.
#include <atomic>
#include <cstring>
#include <stdexcept>

#include "itfasiodriver.h"
#include "rules.h"
#include "trace.h"

namespace {

constexpr DWORD DevicePowerWaitMs = 3000;

}  // namespace

BOOL CItfAsioDriver::IsRateAllowed(double rate)
{
    return RateAllowed(rate, ioFormat.FormatType == kASIODSDFormat, lowestRate, highestRate);
}

ASIOError CItfAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    DeviceAccess hold(this);
    return IsRateAllowed(sampleRate) ? ASE_OK : ASE_NoClock;
}

ASIOError CItfAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (sampleRate == nullptr)
        return ASE_InvalidParameter;
    // Asked from inside the host's switch while a rate change that holds the
    // mutex waits for this very thread, the answer comes without the lock.
    DeviceAccess hold(this);
    double pending = std::atomic_ref<double>(pendingRate).load();
    DWORD current = std::atomic_ref<DWORD>(currentRate).load();
    *sampleRate = pending > 0 && pending != current ? pending : double(current);
    return ASE_OK;
}

ASIOError CItfAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return ChangeSampleRate(sampleRate);
}

ASIOError CItfAsioDriver::ChangeSampleRate(double rate)
{
    if (state.load() == DriverLoaded)
        return ASE_NotPresent;
    if (rate == 0)
        return ASE_InvalidMode;     // an external clock: there is none
    if (!WaitForDevicePower(DevicePowerWaitMs))
        return ASE_NotPresent;
    DeviceAccess hold(this);
    if (hold.Yielded())
        return ASE_NotPresent;      // on the streaming thread, which a stop waits for
    if (!IsRateAllowed(rate))
        return ASE_NoClock;
    if (rate == currentRate && currentRate == registryRate)
        return ASE_OK;
    DWORD newRate = DWORD(rate);
    TraceAsio(TRACE_LEVEL_INFORMATION, "rate %u -> %u in %s", currentRate, newRate, DriverStateName(state.load()));

    if (state.load() == DriverRunning) {
        // A host stop since the stream started, finished or still waiting
        // for the switch, keeps it stopped after the change.
        DWORD stopsBefore = stopsAtStart.load();
        settings.SetSamplingRate(newRate);
        registryRate = newRate;
        // What getSampleRate reports during the change.
        std::atomic_ref<double>(pendingRate).store(newRate);
        auto undo = [&] {
            settings.SetSamplingRate(currentRate);
            registryRate = currentRate;
            std::atomic_ref<double>(pendingRate).store(0);
        };
        // A stop that found no power, or one that yielded to another stop
        // waiting for this thread, leaves the stream running at the old rate.
        DWORD cutOffsBefore = streamCutOffs.load();
        ASIOError stopped = StopEngine();
        if (stopped != ASE_OK || state.load() == DriverRunning) {
            undo();
            return stopped != ASE_OK ? stopped : ASE_NotPresent;
        }
        if (!ApplyDeviceRate(newRate)) {
            RequestReset(ResetRebuild);
            undo();
            return ASE_NotPresent;
        }
        std::atomic_ref<DWORD>(currentRate).store(newRate);
        // The kernel made the rings for the old rate and starts none at
        // another: they are made again, for the same buffers. Not restarted
        // when the host stopped meanwhile (from another thread or from its
        // switch). A failed restart is the answer, unless a reset request the
        // host got (a stream error the thread met) explains it; a thread cut
        // off on the way is always a failure.
        ASIOError restarted = ASE_OK;
        if (deviceSet.PrepareStreamAgain())
            restarted = StartEngine(stopsBefore);
        else
            RequestReset(ResetRebuild);
        std::atomic_ref<double>(pendingRate).store(0);
        if (restarted != ASE_OK && (streamCutOffs.load() != cutOffsBefore || resetReason == 0))
            return restarted;
        return ASE_OK;
    }

    if (!ApplyDeviceRate(newRate))
        return ASE_HWMalfunction;
    if (state.load() == DriverPrepared)
        RequestReset(ResetRebuild);
    settings.SetSamplingRate(newRate);
    registryRate = currentRate = newRate;
    return ASE_OK;
}

BOOL CItfAsioDriver::ApplyDeviceRate(DWORD rate)
{
    if (ioFormat.FormatType == kASIODSDFormat) {
        if (!IsDsdSampleType(sampleType))
            return FALSE;
        rate >>= DsdClockShift;
    }
    if (!CheckDevice())
        return FALSE;
    if (!deviceSet.SetSampleRate(rate))
        return FALSE;
    // The device picks its channels and samples for the rate; buffers made
    // for others must be made again.
    DWORD inputs = inputCount;
    DWORD outputs = outputCount;
    DWORD inputBits = inputBitsPerSample;
    DWORD outputBits = outputBitsPerSample;
    DWORD floating = isFloat;
    RefreshDeviceFormat();
    if ((inputs != inputCount || outputs != outputCount || inputBits != inputBitsPerSample ||
         outputBits != outputBitsPerSample || floating != isFloat) &&
        state.load() != DriverInitialized) {
        TraceAsio(TRACE_LEVEL_WARNING, "format changed with the rate: %u/%u channels, %u/%u bits", inputCount,
                  outputCount, inputBitsPerSample, outputBitsPerSample);
        RequireRebuild();
    }
    return TRUE;
}

DWORD CItfAsioDriver::BufferFramesForIndex(DWORD index)
{
    return BufferFramesFor(index, currentRate, ioFormat.FormatType == kASIODSDFormat);
}

DWORD CItfAsioDriver::GetMinBufferFrames()
{
    return BufferFramesForIndex(0);
}

DWORD CItfAsioDriver::GetMaxBufferFrames()
{
    return BufferFramesForIndex(MaxBufferSizeIndex);
}

DWORD CItfAsioDriver::GetPreferredBufferFrames()
{
    return BufferFramesForIndex(bufferSizeIndex);
}

BOOL CItfAsioDriver::IsBufferSizeValid(DWORD frames)
{
    return GetMinBufferFrames() <= frames && frames <= GetMaxBufferFrames();
}

DWORD CItfAsioDriver::HostToDeviceFrames(DWORD hostSize)
{
    if (!IsDsdSampleType(sampleType))
        return hostSize;
    if (hostSize % DsdClockDivisor != 0)
        throw std::invalid_argument("invalid buffer size");
    return hostSize / DsdClockDivisor;
}

DWORD CItfAsioDriver::DeviceToHostSamples(DWORD frames)
{
    return DeviceToHostSamplesFor(sampleType, frames);
}

ASIOSampleType CItfAsioDriver::GetSampleType()
{
    return SampleTypeFor(ioFormat.FormatType, bitsPerSample, isFloat);
}

// ---- I/O format selectors of future ----

namespace {

bool FormatOffered(ASIOIoFormatType type, DWORD dsdSupported)
{
    return type == kASIOPCMFormat || (type == kASIODSDFormat && dsdSupported);
}

}  // namespace

ASIOError CItfAsioDriver::SetIoFormat(const ASIOIoFormat* format)
{
    if (format == nullptr)
        return ASE_InvalidParameter;
    DeviceAccess hold(this);
    if (hold.Yielded())
        return ASE_NotPresent;
    if (!FormatOffered(format->FormatType, dsdSupported))
        return ASE_InvalidParameter;
    ASIOIoFormatType previous = ioFormat.FormatType;
    std::memcpy(&ioFormat, format, sizeof ioFormat);
    sampleType = GetSampleType();
    inputSampleType = SampleTypeForBits(inputBitsPerSample);
    outputSampleType = SampleTypeForBits(outputBitsPerSample);
    TraceAsio(TRACE_LEVEL_INFORMATION, "I/O format %d, sample type %d", ioFormat.FormatType, sampleType);
    if (sampleType < 0)
        return ASE_InvalidParameter;
    if (state.load() == DriverPrepared && ioFormat.FormatType != previous)
        RequestReset(ResetRebuild);
    return ASE_SUCCESS;
}

ASIOError CItfAsioDriver::GetIoFormat(ASIOIoFormat* format)
{
    if (format == nullptr)
        return ASE_InvalidParameter;
    DeviceAccess hold(this);
    std::memcpy(format, &ioFormat, sizeof ioFormat);
    return ASE_SUCCESS;
}

ASIOError CItfAsioDriver::CanDoIoFormat(const ASIOIoFormat* format)
{
    if (format == nullptr)
        return ASE_InvalidParameter;
    return FormatOffered(format->FormatType, dsdSupported) ? ASE_SUCCESS : ASE_InvalidParameter;
}
