#include "devicemodels.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace {

constexpr DWORD HalfMillisecondScale = 500;
constexpr DWORD MicrosecondsPerSecond = 1000000;
constexpr DWORD SmallestBufferFrames = 16;
constexpr float BufferTermSpanFrames = 4080.0f;     // from 16 to 4096 frames
constexpr float BufferTermGrowthMs = 4.0f;          // 1 ms at 16 frames, 5 ms at 4096
constexpr double GenericDeviceMs = 6.132;           // the allowance for an unknown device

// The kernel's write-ahead lead into its render transfers, as it sets them
// up by default: between one capture transfer and 5 ms.
constexpr uint64_t LeadUpperMs = 5;
constexpr uint64_t PercentScale = 100;
constexpr uint64_t PeriodsPerRenderOnlyRing = 3;
constexpr uint64_t RenderTransfersInFlight = 8;     // of 1 ms each

// Truncates toward zero; values beyond a DWORD (only a buffer size below the
// smallest one can make them) saturate instead of wrapping.
DWORD TruncateToDword(double value)
{
    if (!(value > 0.0))
        return 0;
    if (value >= 4294967296.0)
        return MAXDWORD;
    return DWORD(value);
}

DWORD OutputLatency44100(DWORD bufferFrames)
{
    return ComputeOutputLatency(bufferFrames, 44100) + 289;
}

DWORD OutputLatency48000(DWORD bufferFrames)
{
    return ComputeOutputLatency(bufferFrames, 48000) + 301;
}

DWORD OutputLatency96000(DWORD bufferFrames)
{
    return ComputeOutputLatency(bufferFrames, 96000) + 397;
}

// Every model that lists a rate measured the same figures for it; a model
// without 96 kHz lists the first two.
constexpr ModelRate ModelRates[] = {
    {44100, 102, OutputLatency44100, 289},
    {48000, 111, OutputLatency48000, 301},
    {96000, 164, OutputLatency96000, 397},
};

constexpr const WCHAR* TwoInputNames[] = {WTEXT("In 1"), WTEXT("In 2")};
constexpr const WCHAR* SixInputNames[] = {WTEXT("In 1"), WTEXT("In 2"), WTEXT("In 3"),
                                          WTEXT("In 4"), WTEXT("In 5"), WTEXT("In 6")};
constexpr const WCHAR* TwoOutputNames[] = {WTEXT("Out 1"), WTEXT("Out 2")};

}  // namespace

constexpr DeviceModel DeviceModelTable[] = {
    {WTEXT("USB\\VID_3A7C&PID_0C91&MI_00"), 2, TwoInputNames, 2, TwoOutputNames, 3, ModelRates},
    {WTEXT("USB\\VID_3A7C&PID_0C92&MI_00"), 6, SixInputNames, 2, TwoOutputNames, 3, ModelRates},
    {WTEXT("USB\\VID_3A7C&PID_0C93&MI_00"), 2, TwoInputNames, 2, TwoOutputNames, 2, ModelRates},
    {WTEXT("USB\\VID_3A7C&PID_0C94&MI_00"), 6, SixInputNames, 2, TwoOutputNames, 2, ModelRates},
};
static_assert(std::size(DeviceModelTable) == 4);
static_assert(std::size(TwoInputNames) == 2 && std::size(SixInputNames) == 6 && std::size(TwoOutputNames) == 2);

const DeviceModel* FindDeviceModel(const WCHAR* instanceId)
{
    if (instanceId == nullptr)
        return nullptr;
    std::basic_string_view<WCHAR> id(instanceId);
    for (const DeviceModel& model : DeviceModelTable)
        if (id.find(model.hardwareId) != std::basic_string_view<WCHAR>::npos)
            return &model;
    return nullptr;
}

const ModelRate* FindModelRate(const DeviceModel* model, DWORD rate)
{
    if (model == nullptr)
        return nullptr;
    for (DWORD i = 0; i < model->rateCount; ++i)
        if (model->rates[i].rate == rate)
            return &model->rates[i];
    return nullptr;
}

BOOL ModelAcceptsRate(const DeviceModel* model, DWORD rate)
{
    if (model == nullptr)
        return TRUE;
    return FindModelRate(model, rate) != nullptr ? TRUE : FALSE;
}

DWORD OutputLatencyBase(DWORD bufferFrames, DWORD rate)
{
    return bufferFrames + (rate * HalfMillisecondScale + (MicrosecondsPerSecond - 1)) / MicrosecondsPerSecond;
}

DWORD OutputLatencyBufferTerm(DWORD bufferFrames, DWORD rate)
{
    // Each step is rounded to single precision, in this order. Below the
    // smallest buffer (a DSD buffer of few device frames) the line goes on
    // down instead of wrapping through 32 bits.
    float t = float(double(int64_t(bufferFrames) - int64_t(SmallestBufferFrames)));
    float r = float(double(rate));
    t = t / BufferTermSpanFrames;
    t = t * BufferTermGrowthMs;
    t = t + 1.0f;
    t = t * r;
    t = t / 1000.0f;
    return TruncateToDword(double(t));
}

DWORD ComputeOutputLatency(DWORD bufferFrames, DWORD rate)
{
    return OutputLatencyBase(bufferFrames, rate) + OutputLatencyBufferTerm(bufferFrames, rate);
}

DWORD FirstPeriodCaptureTransfers(DWORD bufferFrames, DWORD rate, DWORD captureMs, DWORD measured)
{
    uint64_t perTransfer = uint64_t(rate) * (captureMs != 0 ? captureMs : 1);
    if (perTransfer == 0)
        return 0;
    uint64_t transfers = (uint64_t(bufferFrames) * 1000 + perTransfer - 1) / perTransfer;
    if (measured + 1 == transfers && ((transfers - 1) * perTransfer + 999) / 1000 >= bufferFrames)
        transfers = measured;
    return DWORD(std::min<uint64_t>(transfers, MAXDWORD));
}

namespace {

uint64_t FramesPerMsUp(uint64_t rate)
{
    return (rate + 999) / 1000;
}

// The lead the kernel computes from the buffer percent, to the nearest frame,
// moved past the frames the controller may already have taken: those
// milliseconds rounded up to whole frames, but never so far that a capture
// block would pass the render transfers in flight less the one completing
// (and never below the lower bound), as the kernel caps it.
uint64_t RenderLeadFrames(uint64_t rate, uint64_t captureMs, DWORD bufferPercent, uint64_t sendPathDelayMs)
{
    uint64_t lower = (rate + 999) * captureMs / 1000;
    uint64_t upper = rate / 1000 * LeadUpperMs;
    uint64_t percent = std::min<uint64_t>(bufferPercent, PercentScale);
    uint64_t lead = lower;
    if (upper > lower)
        lead = lower + ((upper - lower) * percent + PercentScale / 2) / PercentScale;
    if (sendPathDelayMs > 0) {
        lead += (rate + 999) * sendPathDelayMs / 1000;
        // The block a capture completion writes ends inside the transfers
        // queued before the one the same instant's render completion queues.
        uint64_t queued = (RenderTransfersInFlight - 1) * (rate / 1000);
        uint64_t room = queued > lower ? queued - lower : 0;
        if (lead > room)
            lead = std::max(room, lower);
    }
    return lead;
}

// The frames of the whole capture transfers that hold a period.
uint64_t CaptureTransferFrames(uint64_t frames, uint64_t rate, uint64_t captureMs, DWORD measured)
{
    uint64_t transfers = FirstPeriodCaptureTransfers(DWORD(std::min<uint64_t>(frames, MAXDWORD)), DWORD(rate),
                                                     DWORD(captureMs), measured);
    return (transfers * captureMs * rate + 999) / 1000;
}

}  // namespace

DWORD DriverOutputFrames(DWORD bufferFrames, DWORD rate, DWORD captureMs, DWORD bufferPercent, BOOL outputReady,
                         BOOL capture, DWORD sendPathDelayMs, DWORD firstPeriodTransfers)
{
    if (rate == 0)
        return 0;
    uint64_t n = bufferFrames;
    uint64_t ms = captureMs != 0 ? captureMs : 1;
    uint64_t frames;
    if (capture) {
        uint64_t halfMs = (uint64_t(rate) * HalfMillisecondScale + (MicrosecondsPerSecond - 1)) / MicrosecondsPerSecond;
        frames = CaptureTransferFrames(n, rate, ms, firstPeriodTransfers) + halfMs +
                 RenderLeadFrames(rate, ms, bufferPercent, sendPathDelayMs);
        if (!outputReady)
            frames += n;
    } else {
        // The render-only ring is refilled whenever a period is free: the
        // last period of a refill waits for the rest of the full ring, then
        // for the render transfers in flight, which took their data when
        // they were sent.
        uint64_t ring = PeriodsPerRenderOnlyRing * std::max<uint64_t>(FramesPerMsUp(rate), n);
        frames = ring - n + (RenderTransfersInFlight - 1) * FramesPerMsUp(rate);
        // Without outputReady a switch's output goes out at the next switch.
        if (!outputReady)
            frames += n;
    }
    return DWORD(std::min<uint64_t>(frames, MAXDWORD));
}

BOOL ComputeDeviceLatency(const DeviceLatencyQuery& device, DWORD bufferFrames, DWORD* inputLatency,
                          DWORD* outputLatency)
{
    if (inputLatency == nullptr || outputLatency == nullptr)
        return FALSE;
    DWORD n = bufferFrames;
    DWORD r = device.sampleRate;
    bool inputs = device.inputChannels > 0;
    bool outputs = device.outputChannels > 0;
    // The driver's part is what its rings and the kernel's transfers hold;
    // the device's part the model's constant or the generic allowance.
    // The model's input figure counts a whole capture transfer beyond the
    // period; the period's real wait for its transfer is counted here, so
    // that share is not counted twice.
    auto withDevice = [&](DWORD deviceFrames, DWORD countedByInput) {
        uint64_t driver = DriverOutputFrames(n, r, device.captureExtraMs, device.bufferPercent, device.outputReady,
                                             inputs, device.sendPathDelayMs, device.firstPeriodTransfers);
        uint64_t frames = (driver > countedByInput ? driver - countedByInput : 0) + deviceFrames;
        return DWORD(std::min<uint64_t>(frames, MAXDWORD));
    };
    DWORD genericDevice = TruncateToDword(double(r) / 1000.0 * GenericDeviceMs);
    if (device.model == nullptr) {
        *inputLatency = inputs ? n : 0;
        *outputLatency = outputs ? withDevice(genericDevice, 0) : 0;
        return TRUE;
    }
    if (inputs) {
        const ModelRate* entry = FindModelRate(device.model, r);
        if (entry == nullptr || (outputs && entry->outputLatency == nullptr))
            return FALSE;
        DWORD transferFrames = (device.captureExtraMs * r) / 1000;
        *inputLatency = n + entry->inputExtraFrames + transferFrames;
        *outputLatency = outputs ? withDevice(entry->outputExtraFrames, transferFrames) : 0;
        return TRUE;
    }
    // A model device without inputs reports the generic output figure.
    if (outputs) {
        *inputLatency = 0;
        *outputLatency = withDevice(genericDevice, 0);
        return TRUE;
    }
    return FALSE;
}
