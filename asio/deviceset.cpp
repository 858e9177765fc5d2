#include "deviceset.h"

#include <algorithm>
#include <exception>
#include <new>
#include <stdexcept>

#include "trace.h"

namespace {

constexpr size_t ReservedDevices = 5;
constexpr DWORD EmptySetBits = 32;
constexpr DWORD NoPosition = 0xFFFFFFFF;

}  // namespace

CDeviceSet::CDeviceSet()
{
    if (!lock.Initialize())
        return;
    try {
        devices.reserve(ReservedDevices);
    } catch (const std::bad_alloc&) {
        lock.Delete();
    }
}

CDeviceSet::~CDeviceSet()
{
    Clear();
}

// ---- Membership ----

BOOL CDeviceSet::AddDevice(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description)
{
    CScopedCriticalSection hold(lock);
    CStreamDevice* device = nullptr;
    try {
        device = new CStreamDevice;
        if (!device->Open(controlPath, instanceId, description))
            throw std::runtime_error("failed to open device");
        if (!device->Acquire())
            throw std::runtime_error("failed to acquire device");
        if (!device->LoadInfo())
            throw std::runtime_error("failed to load device info");
        devices.push_back(device);
        return TRUE;
    } catch (const std::exception& e) {
        TraceAsio(TRACE_LEVEL_ERROR, "device %s: %s (error %u)", TraceText(instanceId).c_str(), e.what(),
                  GetLastError());
    } catch (...) {
        TraceAsio(TRACE_LEVEL_ERROR, "device %s: not added", TraceText(instanceId).c_str());
    }
    delete device;
    return FALSE;
}

void CDeviceSet::Clear()
{
    CScopedCriticalSection hold(lock);
    for (CStreamDevice* device : devices)
        delete device;
    devices.clear();
}

DWORD CDeviceSet::GetDeviceCount()
{
    CScopedCriticalSection hold(lock);
    return DWORD(devices.size());
}

CStreamDevice* CDeviceSet::GetDevice(DWORD index)
{
    return index < devices.size() ? devices[index] : nullptr;
}

// ---- Aggregates ----

DWORD CDeviceSet::GetInputCount()
{
    CScopedCriticalSection hold(lock);
    DWORD count = 0;
    for (const CStreamDevice* device : devices)
        count += device->inputChannels;
    return count;
}

DWORD CDeviceSet::GetOutputCount()
{
    CScopedCriticalSection hold(lock);
    DWORD count = 0;
    for (const CStreamDevice* device : devices)
        count += device->outputChannels;
    return count;
}

DWORD CDeviceSet::GetBitsPerSample()
{
    CScopedCriticalSection hold(lock);
    DWORD bits = EmptySetBits;
    bool first = true;
    for (const CStreamDevice* device : devices) {
        bits = first ? device->bitsPerSample : std::min(bits, device->bitsPerSample);
        first = false;
    }
    return bits;
}

DWORD CDeviceSet::GetInputBitsPerSample()
{
    CScopedCriticalSection hold(lock);
    DWORD bits = 0;
    for (const CStreamDevice* device : devices)
        if (device->inputChannels > 0)
            bits = bits == 0 ? device->inputBitsPerSample : std::min(bits, device->inputBitsPerSample);
    return bits != 0 ? bits : GetBitsPerSample();
}

DWORD CDeviceSet::GetOutputBitsPerSample()
{
    CScopedCriticalSection hold(lock);
    DWORD bits = 0;
    for (const CStreamDevice* device : devices)
        if (device->outputChannels > 0)
            bits = bits == 0 ? device->outputBitsPerSample : std::min(bits, device->outputBitsPerSample);
    return bits != 0 ? bits : GetBitsPerSample();
}

DWORD CDeviceSet::IsFloat()
{
    CScopedCriticalSection hold(lock);
    for (const CStreamDevice* device : devices)
        if (!device->isFloat)
            return 0;
    return 1;
}

DWORD CDeviceSet::IsDsdSupported()
{
    CScopedCriticalSection hold(lock);
    if (devices.empty())
        return 0;
    for (const CStreamDevice* device : devices)
        if (!device->dsdSupported)
            return 0;
    return 1;
}

RateRange CDeviceSet::GetRateRange()
{
    CScopedCriticalSection hold(lock);
    RateRange range{0, 0xFFFFFFFF};
    for (const CStreamDevice* device : devices) {
        range.lowest = std::max(range.lowest, device->lowestRate);
        range.highest = std::min(range.highest, device->highestRate);
    }
    if (range.highest < range.lowest)
        range = {0, 0};
    return range;
}

ChannelRef CDeviceSet::MapChannel(bool isInput, DWORD channel)
{
    CScopedCriticalSection hold(lock);
    DWORD before = 0;
    for (DWORD i = 0; i < devices.size(); ++i) {
        DWORD count = isInput ? devices[i]->inputChannels : devices[i]->outputChannels;
        if (channel - before < count)
            return ChannelRef{i, channel - before};
        before += count;
    }
    throw std::out_of_range("");
}

void CDeviceSet::GetChannelName(bool isInput, DWORD channel, char* name)
{
    CScopedCriticalSection hold(lock);
    ChannelRef ref = MapChannel(isInput, channel);
    devices[ref.device]->GetChannelName(isInput, ref.channel, name, channel - ref.channel);
}

// ---- Requests to every member ----

BOOL CDeviceSet::SetSampleRate(DWORD rate)
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i)
        if (!devices[i]->SetSampleRate(rate)) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: set rate %u failed (error %u)", i, rate, GetLastError());
            return FALSE;
        }
    return !devices.empty();
}

BOOL CDeviceSet::IsAlive()
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i)
        if (!devices[i]->Nop()) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: no answer (error %u)", i, GetLastError());
            return FALSE;
        }
    return !devices.empty();
}

BOOL CDeviceSet::IsPowered(BOOL* on)
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i) {
        BOOL deviceOn = FALSE;
        if (!devices[i]->GetPowerState(&deviceOn)) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: power query failed (error %u)", i, GetLastError());
            return FALSE;
        }
        if (!deviceOn) {
            *on = FALSE;
            return TRUE;
        }
    }
    if (devices.empty())
        return FALSE;
    *on = TRUE;
    return TRUE;
}

BOOL CDeviceSet::GetLatencies(DWORD frames, DWORD* input, DWORD* output)
{
    return GetLatencies(frames, 0, FALSE, input, output);
}

BOOL CDeviceSet::GetLatencies(DWORD frames, DWORD bufferPercent, BOOL outputReady, DWORD* input, DWORD* output)
{
    CScopedCriticalSection hold(lock);
    *input = 0;
    *output = 0;
    for (DWORD i = 0; i < devices.size(); ++i) {
        DWORD in = 0;
        DWORD out = 0;
        if (!devices[i]->GetDeviceLatency(frames, bufferPercent, outputReady, &in, &out)) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: no latency for %u frames at %u Hz", i, frames,
                      devices[i]->sampleRate);
            return FALSE;
        }
        *input = std::max(*input, in);
        *output = std::max(*output, out);
    }
    return !devices.empty();
}

BOOL CDeviceSet::OpenStream(DWORD periods, DWORD frames, DWORD bytesPerSample, DWORD captureEnable,
                            DWORD renderEnable, DWORD bufferPercent, WORD streamMode, WORD formatTag)
{
    return OpenStream(periods, frames, bytesPerSample, bytesPerSample, captureEnable, renderEnable, bufferPercent,
                      streamMode, formatTag);
}

BOOL CDeviceSet::OpenStream(DWORD periods, DWORD frames, DWORD inputBytesPerSample, DWORD outputBytesPerSample,
                            DWORD captureEnable, DWORD renderEnable, DWORD bufferPercent, WORD streamMode,
                            WORD formatTag)
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i) {
        if (devices[i]->PrepareBuffers(periods, frames, inputBytesPerSample, outputBytesPerSample, captureEnable,
                                       renderEnable, bufferPercent, streamMode, formatTag))
            continue;
        TraceAsio(TRACE_LEVEL_ERROR, "device %u: prepare of %u x %u frames failed (error %u)", i, periods, frames,
                  GetLastError());
        while (i-- > 0)
            devices[i]->ReleaseBuffers();
        return FALSE;
    }
    return !devices.empty();
}

BOOL CDeviceSet::PrepareStreamAgain()
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i)
        if (!devices[i]->PrepareAgain()) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: rings not made again (error %u)", i, GetLastError());
            return FALSE;
        }
    return !devices.empty();
}

BOOL CDeviceSet::CloseStream()
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i)
        if (!devices[i]->ReleaseBuffers())
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: release of the rings failed (error %u)", i, GetLastError());
    return TRUE;
}

BOOL CDeviceSet::Start()
{
    CScopedCriticalSection hold(lock);
    latencyChanged = FALSE;
    for (DWORD i = 0; i < devices.size(); ++i) {
        if (devices[i]->Start())
            continue;
        TraceAsio(TRACE_LEVEL_ERROR, "device %u: start failed (error %u)", i, GetLastError());
        while (i-- > 0)
            devices[i]->Stop();
        return FALSE;
    }
    // The kernel opens the render interface at the start and only then
    // knows the pipe's send path delay.
    BOOL changed = FALSE;
    for (CStreamDevice* device : devices)
        if (device->UpdateSendPathDelay())
            changed = TRUE;
    if (changed)
        TraceAsio(TRACE_LEVEL_INFORMATION, "send path delay learnt at the start: the output latency changed");
    latencyChanged = changed;
    return !devices.empty();
}

BOOL CDeviceSet::TakeLatencyChange()
{
    CScopedCriticalSection hold(lock);
    BOOL changed = latencyChanged;
    latencyChanged = FALSE;
    return changed;
}

BOOL CDeviceSet::Stop()
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i)
        if (!devices[i]->Stop())
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: stop failed (error %u)", i, GetLastError());
    return TRUE;
}

BOOL CDeviceSet::BeginStreaming()
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i)
        if (!devices[i]->ArmRings()) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: arming the rings failed (error %u)", i, GetLastError());
            return FALSE;
        }
    return !devices.empty();
}

BOOL CDeviceSet::HasErrors()
{
    CScopedCriticalSection hold(lock);
    BOOL any = FALSE;
    for (DWORD i = 0; i < devices.size(); ++i) {
        DWORD flag = 0;
        if (!devices[i]->GetErrorFlag(&flag)) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: error flag query failed (error %u)", i, GetLastError());
            return FALSE;
        }
        if (flag != 0)
            any = TRUE;
    }
    return any;
}

BOOL CDeviceSet::CancelIo()
{
    CScopedCriticalSection hold(lock);
    for (CStreamDevice* device : devices)
        device->CancelIo();
    return TRUE;
}

void CDeviceSet::ClearBuffers()
{
    CScopedCriticalSection hold(lock);
    for (CStreamDevice* device : devices)
        device->ClearBuffers();
}

BOOL CDeviceSet::NoteFirstPeriod(DWORD bufferFrames)
{
    CScopedCriticalSection hold(lock);
    BOOL changed = FALSE;
    for (auto& device : devices)
        changed = device->NoteFirstPeriod(bufferFrames) || changed;
    return changed;
}

BOOL CDeviceSet::SyncSamplePosition()
{
    CScopedCriticalSection hold(lock);
    if (devices.empty())
        return FALSE;
    DWORD smallest = NoPosition;
    for (DWORD i = 0; i < devices.size(); ++i) {
        DWORD position = 0;
        if (!devices[i]->GetSamplePosition(&position)) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: sample position query failed (error %u)", i, GetLastError());
            return FALSE;
        }
        smallest = std::min(smallest, position);
    }
    BOOL result = FALSE;
    for (DWORD i = 0; i < devices.size(); ++i) {
        result = devices[i]->AlignToPosition(smallest);
        if (!result) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: align to %u failed (error %u)", i, smallest, GetLastError());
            break;
        }
    }
    return result;
}

// ---- Ring access ----
//
// A member that answers FALSE without a reason (no buffers of that kind)
// must not inherit whatever error the thread saw last: the last error is
// cleared before each call, so the rules below read the member's own.

BOOL CDeviceSet::ResetInputPeriod(DWORD period)
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i) {
        SetLastError(ERROR_SUCCESS);
        if (!devices[i]->ResetInputPeriod(period) && GetLastError() != ERROR_IO_PENDING) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: reset of input period %u failed", i, period);
            return FALSE;
        }
    }
    return TRUE;
}

DWORD CDeviceSet::WaitInput(DWORD period, HANDLE stopEvent)
{
    for (DWORD i = 0; i < devices.size(); ++i) {
        DWORD result = devices[i]->ReadPeriod(period, stopEvent);
        if (result != ReadPeriodReady) {
            if (result != ReadPeriodStopped)
                TraceAsio(TRACE_LEVEL_WARNING, "device %u: period %u not read (%u)", i, period, result);
            return result;
        }
    }
    return ReadPeriodReady;
}

BOOL CDeviceSet::WriteOutput(DWORD period)
{
    CScopedCriticalSection hold(lock);
    for (DWORD i = 0; i < devices.size(); ++i) {
        SetLastError(ERROR_SUCCESS);
        if (devices[i]->WritePeriod(period))
            continue;
        DWORD error = GetLastError();
        if (error != ERROR_SUCCESS && error != ERROR_IO_PENDING) {
            TraceAsio(TRACE_LEVEL_ERROR, "device %u: output period %u not written (error %u)", i, period, error);
            return FALSE;
        }
    }
    return TRUE;
}

DWORD CDeviceSet::FreeOutputPeriods()
{
    CScopedCriticalSection hold(lock);
    DWORD periods = 0;
    for (DWORD i = 0; i < devices.size(); ++i) {
        DWORD free = devices[i]->FreeOutputPeriods();
        periods = i == 0 ? free : std::min(periods, free);
    }
    return periods;
}
