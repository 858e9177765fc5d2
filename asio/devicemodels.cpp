#include "devicemodels.h"

#include <cstdint>
#include <iterator>
#include <string_view>

namespace {

constexpr DWORD HalfMillisecondScale = 500;
constexpr DWORD MicrosecondsPerSecond = 1000000;
constexpr DWORD SmallestBufferFrames = 16;
constexpr float BufferTermSpanFrames = 4080.0f;     // from 16 to 4096 frames
constexpr float BufferTermGrowthMs = 4.0f;          // 1 ms at 16 frames, 5 ms at 4096
constexpr double GenericOutputMs = 6.132;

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
    {44100, 102, OutputLatency44100},
    {48000, 111, OutputLatency48000},
    {96000, 164, OutputLatency96000},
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

DWORD GenericOutputLatency(DWORD bufferFrames, DWORD rate)
{
    return TruncateToDword(double(rate) / 1000.0 * GenericOutputMs + double(bufferFrames));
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
    if (device.model == nullptr) {
        *inputLatency = inputs ? n : 0;
        *outputLatency = outputs ? GenericOutputLatency(n, r) : 0;
        return TRUE;
    }
    if (inputs) {
        const ModelRate* entry = FindModelRate(device.model, r);
        if (entry == nullptr || (outputs && entry->outputLatency == nullptr))
            return FALSE;
        *inputLatency = n + entry->inputExtraFrames + (device.captureExtraMs * r) / 1000;
        *outputLatency = outputs ? entry->outputLatency(n) : 0;
        return TRUE;
    }
    // A model device without inputs reports the generic output figure.
    if (outputs) {
        *inputLatency = 0;
        *outputLatency = GenericOutputLatency(n, r);
        return TRUE;
    }
    return FALSE;
}
