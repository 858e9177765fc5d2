#include "rules.h"

#include <cstdint>
#include <iterator>

#include <mmreg.h>

namespace {

constexpr DWORD RateFamily441 = 44100;
constexpr DWORD RateFamily48 = 48000;
constexpr uint64_t HalfPeriodScale = 500;       // f x 500: half the period, in ms x rate units
constexpr uint64_t PeriodScale = 1000;
constexpr DWORD MinPeriodCount = 2;
constexpr DWORD PercentScale = 100;

constexpr DWORD Bits16 = 16;
constexpr DWORD Bits24 = 24;
constexpr DWORD Bits32 = 32;

bool IsOneOf(double rate, const double* list, size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (rate == list[i])
            return true;
    return false;
}

}  // namespace

BOOL RateAllowed(double rate, bool dsd, DWORD lowestRate, DWORD highestRate)
{
    if (dsd) {
        if (!IsOneOf(rate, DsdClocks, std::size(DsdClocks)))
            return FALSE;
        rate *= 1.0 / DsdClockDivisor;
    }
    if (rate < lowestRate || rate > highestRate)
        return FALSE;
    return IsOneOf(rate, PcmRates, std::size(PcmRates)) ? TRUE : FALSE;
}

DWORD BufferFramesFor(DWORD index, DWORD currentRate, bool dsd)
{
    if (index > MaxBufferSizeIndex)
        return 0;
    DWORD rate = dsd ? currentRate >> DsdClockShift : currentRate;
    if (rate >= RateFamily441 && rate % RateFamily441 != 0 && rate % RateFamily48 != 0)
        return 0;
    return index == 0 ? SmallestBufferFrames : BufferFramesPerIndex * index;
}

DWORD PeriodCountFor(DWORD bufferFrames, DWORD rate)
{
    if (bufferFrames == 0)
        return 0;
    // In 64 bits: a host's buffer size must not wrap the count into a tiny ring.
    uint64_t f = bufferFrames;
    uint64_t count = ((f * HalfPeriodScale + rate) * 2 - 1) / (f * PeriodScale);
    return count < MinPeriodCount ? MinPeriodCount : DWORD(count);
}

DWORD BufferPercentFor(DWORD bufferFrames, DWORD minFrames, DWORD maxFrames)
{
    if (maxFrames <= minFrames)
        return 0;
    return (bufferFrames - minFrames) * PercentScale / (maxFrames - minFrames);
}

ASIOSampleType SampleTypeFor(ASIOIoFormatType formatType, DWORD bitsPerSample, DWORD isFloat)
{
    if (formatType == kASIODSDFormat)
        return bitsPerSample == Bits32 ? ASIOSTDSDInt8MSB1 : NoSampleType;
    if (formatType != kASIOPCMFormat)
        return NoSampleType;
    switch (bitsPerSample) {
    case Bits16:
        return ASIOSTInt16LSB;
    case Bits24:
        return ASIOSTInt24LSB;
    case Bits32:
        return isFloat ? ASIOSTFloat32LSB : ASIOSTInt32LSB;
    default:
        return NoSampleType;
    }
}

bool IsDsdSampleType(ASIOSampleType type)
{
    return type == ASIOSTDSDInt8LSB1 || type == ASIOSTDSDInt8MSB1;
}

WORD SampleTypeFormatTag(ASIOSampleType type)
{
    switch (type) {
    case ASIOSTFloat32MSB:
    case ASIOSTFloat32LSB:
        return WAVE_FORMAT_IEEE_FLOAT;
    case ASIOSTFloat64MSB:
    case ASIOSTFloat64LSB:
        return 0;
    default:
        return WAVE_FORMAT_PCM;
    }
}

DWORD DeviceToHostSamplesFor(ASIOSampleType type, DWORD frames)
{
    return IsDsdSampleType(type) ? frames * DsdClockDivisor : frames;
}

ULONG TimeCodeSamplesLow(DWORD rate, ULONG positionLow)
{
    constexpr uint64_t TimeCodeLeadSeconds = 600;
    return ULONG(uint64_t(rate) * TimeCodeLeadSeconds + positionLow);
}
