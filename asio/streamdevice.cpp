#include "streamdevice.h"

#include <algorithm>
#include <atomic>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cuchar>
#include <cwchar>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "trace.h"

namespace {

constexpr DWORD DefaultSampleRate = 44100;
constexpr DWORD DefaultBitsPerSample = 32;
constexpr BYTE DsdSilenceByte = 0x96;
constexpr BYTE PcmSilenceByte = 0;
constexpr DWORD HostEventCount = 2;         // stopEvent, dataEvent
// The largest period buffer this driver asks for: far above any host
// buffer, and small enough that no ring arithmetic on it can overflow.
constexpr uint64_t MaxPeriodBytes = 1u << 28;

constexpr const char* DriverName = "Quorvix Fenlow ASIO Driver";
constexpr size_t DriverNameMaxChars = 31;
constexpr size_t ChannelNameSuffixChars = 7;    // " Out NN"
constexpr size_t ShortDriverNameChars = 21;

std::atomic_ref<uint32_t> Shared(uint32_t& field)
{
    return std::atomic_ref<uint32_t>(field);
}

std::atomic_ref<int32_t> Shared(int32_t& field)
{
    return std::atomic_ref<int32_t>(field);
}

// Level as the host reads it: a signed count, at most the data area.
DWORD LevelOf(ASIO_RING_HEADER* ring, DWORD capacity)
{
    int32_t level = static_cast<int32_t>(Shared(ring->Level).load(std::memory_order_acquire));
    if (level <= 0)
        return 0;
    return std::min<DWORD>(static_cast<DWORD>(level), capacity);
}

BYTE* DataOf(ASIO_RING_HEADER* ring)
{
    return reinterpret_cast<BYTE*>(ring) + sizeof(ASIO_RING_HEADER);
}

size_t TextLength(const WCHAR* text)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

// A wide name as 8-bit characters of the current locale, cut to fit and
// always terminated.
void NarrowName(const WCHAR* wide, char* out, size_t bytes)
{
    size_t used = 0;
    std::mbstate_t state{};
    for (const WCHAR* p = wide; *p && used + 1 < bytes; ++p) {
        char piece[MB_LEN_MAX];
        size_t n = std::c16rtomb(piece, *p, &state);
        if (n == static_cast<size_t>(-1)) {
            piece[0] = '?';
            n = 1;
            state = {};
        }
        if (used + n + 1 > bytes)
            break;
        std::memcpy(out + used, piece, n);
        used += n;
    }
    out[used] = 0;
}

}  // namespace

CStreamDevice::CStreamDevice()
    : handle(INVALID_HANDLE_VALUE), ioLock{}, ioLockReady(false), overlapped{}, periodCount(0), dataEvent(nullptr),
      readsInput(0), captureRing(nullptr), renderRing(nullptr), sampleRate(DefaultSampleRate), inputChannels(0),
      outputChannels(0), bitsPerSample(DefaultBitsPerSample), inputBitsPerSample(DefaultBitsPerSample),
      outputBitsPerSample(DefaultBitsPerSample), streamMode(ASIO_STREAM_MODE_PCM), isFloat(0),
      instanceId{}, description{}, model(nullptr), lowestRate(0), highestRate(0), dsdSupported(0), captureExtraMs(0),
      sendPathDelayMs(0)
{
    InitializeCriticalSection(&ioLock);
    ioLockReady = true;
}

CStreamDevice::~CStreamDevice()
{
    Close();
    formats.clear();
    if (ioLockReady) {
        DeleteCriticalSection(&ioLock);
        ioLockReady = false;
    }
}

// ---------------------------------------------------------------------------
// Life of the handle

BOOL CStreamDevice::Open(const WCHAR* controlPath, const WCHAR* instanceId_, const WCHAR* description_)
{
    Close();
    if (!controlPath || !instanceId_ || TextLength(instanceId_) >= StreamInstanceIdChars) {
        TraceAsio(TRACE_LEVEL_ERROR, "open: no control path or an instance ID that does not fit");
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    handle = CreateFileW(controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        TraceAsio(TRACE_LEVEL_ERROR, "open %s: error %u", TraceText(controlPath).c_str(), unsigned(GetLastError()));
        return FALSE;
    }
    dataEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    overlapped = {};
    overlapped.hEvent = dataEvent ? CreateEventW(nullptr, TRUE, TRUE, nullptr) : nullptr;
    if (!dataEvent || !overlapped.hEvent) {
        DWORD error = GetLastError();
        TraceAsio(TRACE_LEVEL_ERROR, "open %s: no event, error %u", TraceText(controlPath).c_str(), unsigned(error));
        Close();
        SetLastError(error);
        return FALSE;
    }
    size_t n = TextLength(instanceId_);
    std::memcpy(instanceId, instanceId_, n * sizeof(WCHAR));
    instanceId[n] = 0;
    n = description_ ? std::min<size_t>(TextLength(description_), StreamDescriptionChars - 1) : 0;
    if (n)
        std::memcpy(description, description_, n * sizeof(WCHAR));
    description[n] = 0;
    return TRUE;
}

void CStreamDevice::Close()
{
    instanceId[0] = 0;
    description[0] = 0;
    if (overlapped.hEvent) {
        CloseHandle(overlapped.hEvent);
        overlapped.hEvent = nullptr;
    }
    if (handle != INVALID_HANDLE_VALUE) {
        CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    if (dataEvent) {
        CloseHandle(dataEvent);
        dataEvent = nullptr;
    }
    // The kernel released the rings with the handle.
    ReleasePeriodBuffers();
    inputChannels = 0;
    outputChannels = 0;
}

// ---------------------------------------------------------------------------
// Requests

BOOL CStreamDevice::IoControl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize,
                              DWORD* bytesReturned)
{
    if (bytesReturned)
        *bytesReturned = 0;
    if (handle == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    EnterCriticalSection(&ioLock);
    DWORD returned = 0;
    BOOL ok = DeviceIoControl(handle, code, const_cast<void*>(in), inSize, out, outSize, &returned, &overlapped);
    if (ok || GetLastError() == ERROR_IO_PENDING) {
        // A pended request keeps the caller's buffers and the OVERLAPPED
        // until it completes: it is waited for here, never left running.
        ok = GetOverlappedResult(handle, &overlapped, &returned, TRUE);
    }
    DWORD error = GetLastError();
    LeaveCriticalSection(&ioLock);
    if (bytesReturned)
        *bytesReturned = ok ? returned : 0;
    SetLastError(error);
    return ok;
}

BOOL CStreamDevice::Command(DWORD code)
{
    DWORD returned = 0;
    return IoControl(code, nullptr, 0, nullptr, 0, &returned);
}

BOOL CStreamDevice::ReadExact(DWORD code, void* out, DWORD size)
{
    DWORD returned = 0;
    if (!IoControl(code, nullptr, 0, out, size, &returned))
        return FALSE;
    if (returned != size) {
        TraceAsio(TRACE_LEVEL_ERROR, "request 0x%X: %u bytes instead of %u", unsigned(code), unsigned(returned),
                  unsigned(size));
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    return TRUE;
}

BOOL CStreamDevice::Acquire() { return Command(IOCTL_ASIO_ACQUIRE); }
BOOL CStreamDevice::Release() { return Command(IOCTL_ASIO_RELEASE); }
BOOL CStreamDevice::Start() { return Command(IOCTL_ASIO_START); }
BOOL CStreamDevice::Stop() { return Command(IOCTL_ASIO_STOP); }
BOOL CStreamDevice::ArmRings() { return Command(IOCTL_ASIO_ARM_RINGS); }
BOOL CStreamDevice::Nop() { return Command(IOCTL_ASIO_NOP); }

BOOL CStreamDevice::AlignToPosition(DWORD reference)
{
    DWORD returned = 0;
    return IoControl(IOCTL_ASIO_ALIGN_POSITION, &reference, sizeof(reference), nullptr, 0, &returned);
}

BOOL CStreamDevice::GetSamplePosition(DWORD* position)
{
    DWORD value = 0;
    if (!ReadExact(IOCTL_ASIO_GET_SAMPLE_POSITION, &value, sizeof(value)))
        return FALSE;
    *position = value;
    return TRUE;
}

BOOL CStreamDevice::GetErrorFlag(DWORD* flag)
{
    DWORD value = 0;
    if (!ReadExact(IOCTL_ASIO_GET_ERROR_FLAG, &value, sizeof(value)))
        return FALSE;
    *flag = value;
    return TRUE;
}

BOOL CStreamDevice::GetCaptureParam(DWORD* value)
{
    // Only exactly one u32 is taken; a short answer leaves the value as it was.
    DWORD answer = 0;
    DWORD returned = 0;
    if (!IoControl(IOCTL_ASIO_GET_CAPTURE_PARAM, nullptr, 0, &answer, sizeof(answer), &returned))
        return FALSE;
    if (returned == sizeof(answer))
        *value = answer;
    return TRUE;
}

BOOL CStreamDevice::UpdateSendPathDelay()
{
    // A kernel that does not know the request answers ERROR_INVALID_FUNCTION:
    // the lead then has no such term, and neither has the figure.
    DWORD value = 0;
    if (!ReadExact(IOCTL_ASIO_GET_SEND_PATH_DELAY, &value, sizeof(value)))
        value = 0;
    bool changed = value != sendPathDelayMs;
    sendPathDelayMs = value;
    return changed ? TRUE : FALSE;
}

BOOL CStreamDevice::NoteFirstPeriod(DWORD bufferFrames)
{
    const DWORD frameBytes = inputChannels * (inputBitsPerSample / 8);
    if (!readsInput || captureRing == nullptr || captureView.capacity == 0 || frameBytes == 0 || sampleRate == 0)
        return FALSE;
    // The period and what its last transfer brought beyond it, to the
    // nearest whole transfer.
    uint64_t frames = uint64_t(bufferFrames) + LevelOf(captureRing, captureView.capacity) / frameBytes;
    uint64_t perTransfer = uint64_t(sampleRate) * (captureExtraMs != 0 ? captureExtraMs : 1);
    DWORD transfers = DWORD(std::min<uint64_t>((frames * 1000 + perTransfer / 2) / perTransfer, MAXDWORD));
    DWORD before = firstPeriodTransfers.exchange(transfers);
    // Only an output figure counts the transfers.
    return outputChannels != 0 &&
                   FirstPeriodCaptureTransfers(bufferFrames, sampleRate, captureExtraMs, before) !=
                   FirstPeriodCaptureTransfers(bufferFrames, sampleRate, captureExtraMs, transfers)
               ? TRUE
               : FALSE;
}

BOOL CStreamDevice::GetSampleRate(DWORD* rate)
{
    DWORD value = 0;
    if (!ReadExact(IOCTL_ASIO_GET_SAMPLE_RATE, &value, sizeof(value)))
        return FALSE;
    *rate = value;
    return TRUE;
}

BOOL CStreamDevice::GetRateRange(ASIO_RATE_RANGE* range)
{
    ASIO_RATE_RANGE value = {};
    if (!ReadExact(IOCTL_ASIO_GET_RATE_RANGE, &value, sizeof(value)))
        return FALSE;
    *range = value;
    return TRUE;
}

BOOL CStreamDevice::GetDsdSupport(DWORD* supported)
{
    DWORD value = 0;
    if (!ReadExact(IOCTL_ASIO_GET_DSD_SUPPORT, &value, sizeof(value))) {
        *supported = 0;
        return FALSE;
    }
    *supported = value;
    return TRUE;
}

BOOL CStreamDevice::SetSampleRate(DWORD rate)
{
    DWORD returned = 0;
    if (!IoControl(IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), nullptr, 0, &returned))
        return FALSE;
    sampleRate = rate;
    SelectFormatForRate();
    return TRUE;
}

BOOL CStreamDevice::CancelIo()
{
    return ::CancelIo(handle);
}

BOOL CStreamDevice::GetPowerState(BOOL* on)
{
    return GetDevicePowerState(handle, on);
}

// ---------------------------------------------------------------------------
// Information

BOOL CStreamDevice::LoadInfo()
{
    model = FindDeviceModel(instanceId);
    if (!GetSampleRate(&sampleRate))
        return FALSE;
    // A device whose rate follows its host starts at the default rate.
    if (sampleRate == 0)
        sampleRate = DefaultSampleRate;
    ASIO_RATE_RANGE range = {};
    if (!GetRateRange(&range))
        return FALSE;
    lowestRate = range.LowestRate;
    highestRate = range.HighestRate;
    if (!LoadFormats())
        return FALSE;
    if (!GetDsdSupport(&dsdSupported))
        return FALSE;
    if (!GetCaptureParam(&captureExtraMs))
        return FALSE;
    SelectFormatForRate();
    return TRUE;
}

BOOL CStreamDevice::LoadFormats()
{
    if (QueryFormats(StreamFormatFloat)) {
        isFloat = 1;
        return TRUE;
    }
    isFloat = 0;
    return QueryFormats(StreamFormatPcm);
}

BOOL CStreamDevice::QueryFormats(WORD formatTag)
{
    ASIO_FORMAT_QUERY query[QueriedRateCount] = {};
    for (DWORD i = 0; i < QueriedRateCount; ++i) {
        query[i].FormatTag = formatTag;
        query[i].Rate = QueriedRates[i];
    }
    DWORD returned = 0;
    if (!IoControl(IOCTL_ASIO_QUERY_FORMATS, query, sizeof(query), query, sizeof(query), &returned)) {
        DWORD error = GetLastError();
        TraceAsio(TRACE_LEVEL_ERROR, "format query, tag %u: error %u", unsigned(formatTag), unsigned(error));
        throw std::system_error(static_cast<int>(error), std::system_category(), "IOCTL_ASIO_QUERY_FORMATS");
    }
    if (returned != sizeof(query)) {
        TraceAsio(TRACE_LEVEL_ERROR, "format query, tag %u: %u bytes", unsigned(formatTag), unsigned(returned));
        throw std::system_error(ERROR_INVALID_DATA, std::system_category(), "IOCTL_ASIO_QUERY_FORMATS");
    }
    formats.clear();
    for (DWORD i = 0; i < QueriedRateCount; ++i) {
        const ASIO_FORMAT_QUERY& r = query[i];
        bool render = r.RenderChannels != 0 && r.RenderBits != 0;
        bool capture = r.CaptureChannels != 0 && r.CaptureBits != 0;
        // The reply is written over the request: a record must still name
        // what was asked about.
        if ((!render && !capture) || r.FormatTag != formatTag || r.Rate != QueriedRates[i] || !AcceptsRate(r.Rate))
            continue;
        formats.push_back(r);
    }
    if (formats.empty())
        return FALSE;
    lowestRate = formats.front().Rate;
    highestRate = formats.front().Rate;
    // The records are packed: their fields are read by value.
    for (const ASIO_FORMAT_QUERY& r : formats) {
        DWORD rate = r.Rate;
        lowestRate = std::min(lowestRate, rate);
        highestRate = std::max(highestRate, rate);
    }
    return TRUE;
}

BOOL CStreamDevice::AcceptsRate(DWORD rate) const
{
    return ModelAcceptsRate(model, rate);
}

void CStreamDevice::SelectFormatForRate()
{
    for (const ASIO_FORMAT_QUERY& r : formats) {
        if (r.Rate != sampleRate)
            continue;
        inputChannels = r.CaptureChannels;
        outputChannels = r.RenderChannels;
        DWORD captureBits = r.CaptureBits;
        DWORD renderBits = r.RenderBits;
        if (r.CaptureChannels > 0 && r.RenderChannels > 0)
            bitsPerSample = std::min(captureBits, renderBits);
        else if (r.CaptureChannels > 0)
            bitsPerSample = captureBits;
        else if (r.RenderChannels > 0)
            bitsPerSample = renderBits;
        // A direction without channels takes the other's, so that the two
        // agree wherever only one exists.
        inputBitsPerSample = r.CaptureChannels > 0 ? captureBits : bitsPerSample;
        outputBitsPerSample = r.RenderChannels > 0 ? renderBits : bitsPerSample;
        return;
    }
    inputChannels = 0;
    outputChannels = 0;
}

// ---------------------------------------------------------------------------
// Buffers and rings

BOOL CStreamDevice::AllocatePeriodBuffers(DWORD periodCount_, DWORD bufferFrames, DWORD bytesPerSample,
                                          DWORD captureEnable)
{
    return AllocatePeriodBuffers(periodCount_, bufferFrames, bytesPerSample, bytesPerSample, captureEnable);
}

BOOL CStreamDevice::AllocatePeriodBuffers(DWORD periodCount_, DWORD bufferFrames, DWORD inputBytesPerSample,
                                          DWORD outputBytesPerSample, DWORD captureEnable)
{
    ReleasePeriodBuffers();
    readsInput = captureEnable;
    firstPeriodTransfers.store(0);
    periodCount = periodCount_;
    auto fill = [&](std::vector<PeriodBuffer>& periods, DWORD channels, DWORD bytesPerSample) {
        uint64_t size = uint64_t(bufferFrames) * bytesPerSample * channels;
        if (size > MaxPeriodBytes)
            return false;
        periods.resize(periodCount);
        for (PeriodBuffer& p : periods) {
            p.size = static_cast<DWORD>(size);
            p.storage.assign((size + sizeof(uint32_t) - 1) / sizeof(uint32_t), 0);
            p.position = 0;
        }
        return true;
    };
    bool ok = true;
    try {
        if (inputChannels > 0)
            ok = fill(inputPeriods, inputChannels, inputBytesPerSample);
        if (ok && outputChannels > 0)
            ok = fill(outputPeriods, outputChannels, outputBytesPerSample);
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    if (!ok) {
        TraceAsio(TRACE_LEVEL_ERROR, "period buffers: %u x %u frames x %u/%u bytes x %u/%u channels cannot be had",
                  unsigned(periodCount), unsigned(bufferFrames), unsigned(inputBytesPerSample),
                  unsigned(outputBytesPerSample), unsigned(inputChannels), unsigned(outputChannels));
        ReleasePeriodBuffers();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    ClearBuffers();
    return TRUE;
}

void CStreamDevice::ReleasePeriodBuffers()
{
    for (PeriodBuffer& p : inputPeriods)
        p.size = 0;
    for (PeriodBuffer& p : outputPeriods)
        p.size = 0;
    inputPeriods.clear();
    outputPeriods.clear();
    captureRing = nullptr;
    renderRing = nullptr;
    captureView = {};
    renderView = {};
}

void CStreamDevice::ClearBuffers()
{
    BYTE silence = streamMode == ASIO_STREAM_MODE_DSD ? DsdSilenceByte : PcmSilenceByte;
    for (std::vector<PeriodBuffer>* periods : {&inputPeriods, &outputPeriods})
        for (PeriodBuffer& p : *periods)
            if (!p.storage.empty())
                std::memset(p.Bytes(), silence, p.storage.size() * sizeof(uint32_t));
}

BOOL CStreamDevice::CheckRing(const ASIO_RING_HEADER* ring, DWORD channels, DWORD bytesPerSample, DWORD periodBytes,
                              RingView* view)
{
    uint32_t capacity = ring->Capacity;
    uint32_t frameBytes = ring->BytesPerFrame;
    // The period buffers carry the ring's frames as they are: the frame
    // sizes must agree, and the ring must hold at least one period.
    if (capacity == 0 || frameBytes == 0 || frameBytes != uint64_t(channels) * bytesPerSample ||
        capacity % frameBytes != 0 || capacity < periodBytes) {
        TraceAsio(TRACE_LEVEL_ERROR, "ring: capacity %u, %u bytes per frame for %u channels of %u bytes",
                  unsigned(capacity), unsigned(frameBytes), unsigned(channels), unsigned(bytesPerSample));
        return FALSE;
    }
    view->capacity = capacity;
    return TRUE;
}

BOOL CStreamDevice::PrepareBuffers(DWORD periodCount_, DWORD bufferFrames, DWORD bytesPerSample,
                                   DWORD captureEnable, DWORD renderEnable, DWORD bufferPercent, WORD streamMode_,
                                   WORD formatTag)
{
    return PrepareBuffers(periodCount_, bufferFrames, bytesPerSample, bytesPerSample, captureEnable, renderEnable,
                          bufferPercent, streamMode_, formatTag);
}

BOOL CStreamDevice::PrepareBuffers(DWORD periodCount_, DWORD bufferFrames, DWORD inputBytesPerSample,
                                   DWORD outputBytesPerSample, DWORD captureEnable, DWORD renderEnable,
                                   DWORD bufferPercent, WORD streamMode_, WORD formatTag)
{
    streamMode = streamMode_;
    if (!AllocatePeriodBuffers(periodCount_, bufferFrames, inputBytesPerSample, outputBytesPerSample, captureEnable))
        return FALSE;

    unsigned char buffer[sizeof(ASIO_PREPARE_REQUEST)] = {};
    ASIO_PREPARE_REQUEST request = {};
    request.BufferFrames = bufferFrames;
    request.CaptureEnable = captureEnable;
    request.RenderEnable = renderEnable;
    request.BufferPercent = bufferPercent;
    request.StreamMode = streamMode_;
    request.FormatTag = formatTag;
    // A handle is sign-extended, as a 32-bit process sends it.
    request.NotifyEvent = static_cast<uint64_t>(static_cast<int64_t>(reinterpret_cast<intptr_t>(dataEvent)));
    std::memcpy(buffer, &request, sizeof(request));
    DWORD returned = 0;
    if (!IoControl(IOCTL_ASIO_PREPARE_BUFFERS, buffer, sizeof(ASIO_PREPARE_REQUEST), buffer,
                   sizeof(ASIO_PREPARE_REPLY), &returned)) {
        DWORD error = GetLastError();
        TraceAsio(TRACE_LEVEL_ERROR, "prepare %u frames, capture %u render %u: error %u", unsigned(bufferFrames),
                  unsigned(captureEnable), unsigned(renderEnable), unsigned(error));
        ReleasePeriodBuffers();
        SetLastError(error);
        return FALSE;
    }
    // Only what came back is an answer; a field the reply did not reach
    // names no ring.
    ASIO_PREPARE_REPLY reply = {};
    std::memcpy(&reply, buffer, std::min<DWORD>(returned, sizeof(reply)));
    captureRing = reinterpret_cast<ASIO_RING_HEADER*>(static_cast<uintptr_t>(reply.CaptureRing));
    renderRing = reinterpret_cast<ASIO_RING_HEADER*>(static_cast<uintptr_t>(reply.RenderRing));

    DWORD periodIn = inputPeriods.empty() ? 0 : inputPeriods[0].size;
    DWORD periodOut = outputPeriods.empty() ? 0 : outputPeriods[0].size;
    bool ok = true;
    if (captureEnable)
        ok = captureRing && !inputPeriods.empty() &&
             CheckRing(captureRing, inputChannels, inputBytesPerSample, periodIn, &captureView);
    if (ok && renderEnable)
        ok = renderRing && !outputPeriods.empty() &&
             CheckRing(renderRing, outputChannels, outputBytesPerSample, periodOut, &renderView);
    if (!ok) {
        TraceAsio(TRACE_LEVEL_ERROR, "prepare: the reply's rings do not fit the period buffers");
        // The handle's state is the kernel's: release what it prepared.
        DWORD ignored = 0;
        IoControl(IOCTL_ASIO_RELEASE_BUFFERS, nullptr, 0, nullptr, 0, &ignored);
        ReleasePeriodBuffers();
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    if (!captureEnable) {
        captureRing = nullptr;
        captureView = {};
    }
    if (!renderEnable) {
        renderRing = nullptr;
        renderView = {};
    }
    lastPrepare = {periodCount_, bufferFrames, inputBytesPerSample, outputBytesPerSample, captureEnable,
                   renderEnable, bufferPercent, streamMode_, formatTag};
    // Known here when an earlier stream or a WaveRT client opened the
    // render interface; else only after the start. An older kernel's
    // refusal is no failure of the prepare.
    UpdateSendPathDelay();
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL CStreamDevice::PrepareAgain()
{
    const PrepareArgs a = lastPrepare;
    ReleaseBuffers();
    return PrepareBuffers(a.periodCount, a.bufferFrames, a.inputBytesPerSample, a.outputBytesPerSample,
                          a.captureEnable, a.renderEnable, a.bufferPercent, a.streamMode, a.formatTag);
}

BOOL CStreamDevice::ReleaseBuffers()
{
    BOOL ok = Command(IOCTL_ASIO_RELEASE_BUFFERS);
    DWORD error = GetLastError();
    ReleasePeriodBuffers();
    SetLastError(error);
    return ok;
}

BYTE* CStreamDevice::GetInputBuffer(DWORD index)
{
    return index < periodCount && index < inputPeriods.size() ? inputPeriods[index].Bytes() : nullptr;
}

BYTE* CStreamDevice::GetOutputBuffer(DWORD index)
{
    return index < periodCount && index < outputPeriods.size() ? outputPeriods[index].Bytes() : nullptr;
}

BOOL CStreamDevice::ResetInputPeriod(DWORD index)
{
    if (index >= periodCount || index >= inputPeriods.size())
        return FALSE;
    inputPeriods[index].position = 0;
    return TRUE;
}

DWORD CStreamDevice::ReadPeriod(DWORD index, HANDLE stopEvent)
{
    if (index >= periodCount)
        return ReadPeriodError;
    PeriodBuffer* p;
    ASIO_RING_HEADER* r;
    RingView* view;
    if (readsInput) {
        if (index >= inputPeriods.size())
            return ReadPeriodError;
        p = &inputPeriods[index];
        r = captureRing;
        view = &captureView;
    } else {
        if (index >= outputPeriods.size())
            return ReadPeriodError;
        p = &outputPeriods[index];
        r = renderRing;
        view = &renderView;
    }
    if (!r || view->capacity == 0 || p->size == 0)
        return ReadPeriodError;
    const DWORD capacity = view->capacity;
    BYTE* data = DataOf(r);

    for (;;) {
        // Wait step: data already in the capture ring is read first.
        if (!readsInput || LevelOf(r, capacity) == 0) {
            HANDLE events[HostEventCount] = {stopEvent, dataEvent};
            DWORD wait = WaitForMultipleObjectsEx(HostEventCount, events, FALSE, INFINITE, TRUE);
            if (wait == WAIT_IO_COMPLETION)
                continue;
            if (wait == WAIT_OBJECT_0)
                return ReadPeriodStopped;
            if (wait != WAIT_OBJECT_0 + 1)
                return ReadPeriodError;
        }
        if (Shared(r->ErrorFlag).exchange(0) != 0)
            return ReadPeriodError;

        if (!readsInput) {
            ResetEvent(dataEvent);
            if (capacity - LevelOf(r, capacity) >= p->size)
                return ReadPeriodReady;
            continue;
        }

        bool empty = false;
        do {
            // Silence the kernel owes for bytes it dropped comes first; a
            // debt of ours goes back untouched.
            int32_t adjust = Shared(r->Adjust).exchange(0);
            if (adjust > 0) {
                DWORD zeros = std::min<DWORD>(static_cast<DWORD>(adjust), p->size - p->position);
                std::memset(p->Bytes() + p->position, 0, zeros);
                p->position += zeros;
                adjust -= static_cast<int32_t>(zeros);
            }
            if (adjust != 0)
                Shared(r->Adjust).fetch_add(adjust);

            DWORD n = std::min<DWORD>(LevelOf(r, capacity), p->size - p->position);
            // This side's offset: the kernel sets it back when it resets the
            // ring, so it is read from the header, and must lie in the ring.
            DWORD offset = Shared(r->ReadOffset).load(std::memory_order_relaxed);
            if (offset > capacity)
                return ReadPeriodError;
            if (offset == capacity)
                offset = 0;
            DWORD first = std::min<DWORD>(n, capacity - offset);
            std::memcpy(p->Bytes() + p->position, data + offset, first);
            if (first < n) {
                std::memcpy(p->Bytes() + p->position + first, data, n - first);
                offset = n - first;
            } else {
                offset += first;
                if (offset >= capacity)
                    offset -= capacity;
            }
            Shared(r->ReadOffset).store(offset, std::memory_order_relaxed);
            // The bytes are taken: the space goes back to the kernel.
            int32_t left = static_cast<int32_t>(Shared(r->Level).fetch_sub(n, std::memory_order_acq_rel) - n);
            if (left <= 0) {
                ResetEvent(dataEvent);
                empty = true;
            }
            p->position += n;
            if (p->position >= p->size)
                return ReadPeriodReady;
        } while (!empty);
    }
}

DWORD CStreamDevice::WritePeriod(DWORD index)
{
    if (outputPeriods.empty() || index >= periodCount || index >= outputPeriods.size() || !renderRing ||
        renderView.capacity == 0 || outputPeriods[index].size == 0)
        return 0;
    ASIO_RING_HEADER* r = renderRing;
    const DWORD capacity = renderView.capacity;
    PeriodBuffer& p = outputPeriods[index];
    DWORD count = p.size;

    // A debt (bytes the kernel padded) is paid with the period's last bytes.
    int64_t adjust = Shared(r->Adjust).exchange(0);
    if (adjust < 0) {
        if (uint64_t(-adjust) <= count) {
            count -= static_cast<DWORD>(-adjust);
            adjust = 0;
        } else {
            adjust += count;
            count = 0;
        }
    }
    DWORD offset = Shared(r->WriteOffset).load(std::memory_order_relaxed);
    if (offset > capacity)
        return 0;
    DWORD room = capacity - LevelOf(r, capacity);
    if (count > room) {
        adjust += count - room;
        count = room;
    }
    if (adjust != 0)
        Shared(r->Adjust).fetch_add(static_cast<int32_t>(adjust));

    BYTE* data = DataOf(r);
    DWORD first = std::min<DWORD>(count, capacity - offset);
    std::memcpy(data + offset, p.Bytes(), first);
    offset += first;
    if (first < count) {
        std::memcpy(data, p.Bytes() + first, count - first);
        offset = count - first;
    }
    Shared(r->WriteOffset).store(offset, std::memory_order_relaxed);
    // Published after the copy: the kernel reads the frames Level counts.
    Shared(r->Level).fetch_add(count, std::memory_order_acq_rel);
    return 1;
}

DWORD CStreamDevice::FreeOutputPeriods()
{
    if (outputPeriods.empty() || !renderRing || renderView.capacity == 0 || outputPeriods[0].size == 0)
        return 0;
    DWORD capacity = renderView.capacity;
    return (capacity - LevelOf(renderRing, capacity)) / outputPeriods[0].size;
}

// ---------------------------------------------------------------------------
// Channels and latency

void CStreamDevice::GetChannelName(bool isInput, DWORD index, char* name, DWORD channelOffset) const
{
    if (index >= (isInput ? inputChannels : outputChannels))
        throw std::out_of_range("");
    if (!name)
        throw std::invalid_argument("");
    if (model) {
        DWORD count = isInput ? model->inputNameCount : model->outputNameCount;
        const WCHAR* const* names = isInput ? model->inputNames : model->outputNames;
        if (index < count && names && names[index]) {
            NarrowName(names[index], name, ChannelNameBytes);
            return;
        }
    }
    std::string text(DriverName, std::min(std::strlen(DriverName), DriverNameMaxChars));
    size_t skip = 0;
    while (skip < text.size() && ((text[skip] >= '0' && text[skip] <= '9') || text[skip] == '-' || text[skip] == ' '))
        ++skip;
    if (skip < text.size())
        text.erase(0, skip);
    if (text.size() + ChannelNameSuffixChars >= ChannelNameBytes)
        text = text.substr(0, ShortDriverNameChars) + "...";
    unsigned number = static_cast<unsigned>(uint64_t(channelOffset) + index + 1);
    std::snprintf(name, ChannelNameBytes, "%s %s %02u", text.c_str(), isInput ? "In" : "Out", number);
}

BOOL CStreamDevice::GetDeviceLatency(DWORD bufferFrames, DWORD* inputLatency, DWORD* outputLatency) const
{
    return GetDeviceLatency(bufferFrames, 0, FALSE, inputLatency, outputLatency);
}

BOOL CStreamDevice::GetDeviceLatency(DWORD bufferFrames, DWORD bufferPercent, BOOL outputReady, DWORD* inputLatency,
                                     DWORD* outputLatency) const
{
    DeviceLatencyQuery query{model,        sampleRate,      inputChannels,
                             outputChannels, captureExtraMs, bufferPercent,
                             outputReady,  sendPathDelayMs, firstPeriodTransfers.load()};
    return ComputeDeviceLatency(query, bufferFrames, inputLatency, outputLatency);
}
