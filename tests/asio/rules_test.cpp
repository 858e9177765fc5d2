// The ASIO driver's rate, buffer-size, ring and sample-type rules as pure
// functions, with figures worked out by hand.
#include <cstdint>
#include <initializer_list>

#include <gtest/gtest.h>
#include <mmreg.h>

#include "rules.h"

namespace {

struct RateCase {
    double rate;
    bool dsd;
    DWORD lowest;
    DWORD highest;
    BOOL allowed;
};

TEST(AsioRules, RatesThatTheDriverOffers)
{
    const RateCase cases[] = {
        {44100, false, 44100, 96000, TRUE},
        {48000, false, 44100, 96000, TRUE},
        {96000, false, 44100, 96000, TRUE},
        {44100, false, 48000, 96000, FALSE},      // below the device's range
        {96000, false, 44100, 48000, FALSE},      // above it
        {88200, false, 44100, 192000, FALSE},     // inside, but no rate of the list
        {32000, false, 8000, 192000, FALSE},
        {44100.5, false, 44100, 96000, FALSE},
        {3072000, true, 44100, 96000, TRUE},      // 96000 x 32
        {3072000, true, 44100, 48000, FALSE},
        {2822400, true, 44100, 192000, FALSE},    // 88200 x 32: a clock, but no device rate of the list
        {1536000, true, 44100, 96000, FALSE},     // 48000 x 32 is no clock of the list
        {96000, true, 44100, 96000, FALSE},       // a PCM rate in DSD mode
        {6144000, true, 44100, 192000, FALSE},
    };
    for (const RateCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rate << (c.dsd ? " DSD" : " PCM") << " in " << c.lowest << ".."
                                        << c.highest);
        EXPECT_EQ(RateAllowed(c.rate, c.dsd, c.lowest, c.highest), c.allowed);
    }
}

struct FramesCase {
    DWORD index;
    DWORD rate;
    bool dsd;
    DWORD frames;
};

TEST(AsioRules, BufferSizeCodes)
{
    const FramesCase cases[] = {
        {0, 48000, false, 16},
        {1, 48000, false, 32},
        {3, 48000, false, 96},
        {8, 44100, false, 256},
        {128, 96000, false, 4096},
        {129, 48000, false, 0},         // beyond the codes
        {0xFFFFFFFF, 48000, false, 0},
        {8, 32000, false, 256},         // below 44100 every code gives its size
        {128, 32000, false, 4096},
        {8, 88200, false, 256},         // a multiple of 44100
        {8, 50000, false, 0},           // a multiple of neither
        {0, 50000, false, 0},
        {8, 3072000, true, 256},        // 96000 at the device
        {8, 1600000, true, 0},          // 50000 at the device
    };
    for (const FramesCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "index " << c.index << " at " << c.rate << (c.dsd ? " DSD" : ""));
        EXPECT_EQ(BufferFramesFor(c.index, c.rate, c.dsd), c.frames);
    }
}

struct PeriodCase {
    DWORD frames;
    DWORD rate;
    DWORD periods;
};

TEST(AsioRules, RingPeriodsHoldTwoMillisecondsAndAtLeastTwo)
{
    const PeriodCase cases[] = {
        {16, 44100, 6},
        {16, 48000, 6},
        {16, 96000, 12},
        {32, 44100, 3},
        {32, 96000, 6},
        {64, 48000, 2},
        {64, 96000, 3},
        {256, 48000, 2},
        {4096, 44100, 2},
        {256, 3072000, 24},             // the DSD clock, as the host sees the rate
        {16, 3072000, 384},
        {0, 48000, 0},                  // no period, no ring
        {0xFFFFFFFF, 48000, 2},         // no wrap to a small or zero divisor
        {1u << 29, 96000, 2},
    };
    for (const PeriodCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate);
        EXPECT_EQ(PeriodCountFor(c.frames, c.rate), c.periods);
    }
}

TEST(AsioRules, BufferPercentBetweenTheSmallestAndTheLargestSize)
{
    EXPECT_EQ(BufferPercentFor(16, 16, 4096), 0u);
    EXPECT_EQ(BufferPercentFor(4096, 16, 4096), 100u);
    EXPECT_EQ(BufferPercentFor(256, 16, 4096), 5u);         // 240 x 100 / 4080
    EXPECT_EQ(BufferPercentFor(2056, 16, 4096), 50u);
    EXPECT_EQ(BufferPercentFor(256, 0, 0), 0u) << "a rate without sizes divides by nothing";
}

struct TypeCase {
    ASIOIoFormatType format;
    DWORD bits;
    DWORD isFloat;
    ASIOSampleType type;
};

TEST(AsioRules, SampleTypes)
{
    const TypeCase cases[] = {
        {kASIOPCMFormat, 16, 0, ASIOSTInt16LSB},
        {kASIOPCMFormat, 16, 1, ASIOSTInt16LSB},
        {kASIOPCMFormat, 24, 0, ASIOSTInt24LSB},
        {kASIOPCMFormat, 32, 0, ASIOSTInt32LSB},
        {kASIOPCMFormat, 32, 1, ASIOSTFloat32LSB},
        {kASIOPCMFormat, 20, 0, NoSampleType},
        {kASIOPCMFormat, 8, 0, NoSampleType},
        {kASIODSDFormat, 32, 0, ASIOSTDSDInt8MSB1},
        {kASIODSDFormat, 32, 1, ASIOSTDSDInt8MSB1},
        {kASIODSDFormat, 24, 0, NoSampleType},
        {kASIOFormatInvalid, 32, 0, NoSampleType},
        {2, 32, 0, NoSampleType},
    };
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << ", " << c.bits << " bits, float " << c.isFloat);
        EXPECT_EQ(SampleTypeFor(c.format, c.bits, c.isFloat), c.type);
    }
}

TEST(AsioRules, FormatTagsAndHostSamplesOfEachType)
{
    EXPECT_EQ(SampleTypeFormatTag(ASIOSTFloat32LSB), WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(SampleTypeFormatTag(ASIOSTFloat32MSB), WAVE_FORMAT_IEEE_FLOAT);
    EXPECT_EQ(SampleTypeFormatTag(ASIOSTFloat64LSB), 0);
    EXPECT_EQ(SampleTypeFormatTag(ASIOSTFloat64MSB), 0);
    for (ASIOSampleType type : std::initializer_list<ASIOSampleType>{ASIOSTInt16LSB, ASIOSTInt24LSB, ASIOSTInt32LSB,
                                                                     ASIOSTDSDInt8MSB1, NoSampleType})
        EXPECT_EQ(SampleTypeFormatTag(type), WAVE_FORMAT_PCM) << type;

    EXPECT_EQ(DeviceToHostSamplesFor(ASIOSTDSDInt8MSB1, 256), 8192u);
    EXPECT_EQ(DeviceToHostSamplesFor(ASIOSTDSDInt8LSB1, 96), 3072u);
    EXPECT_EQ(DeviceToHostSamplesFor(ASIOSTInt32LSB, 256), 256u);
    EXPECT_TRUE(IsDsdSampleType(ASIOSTDSDInt8LSB1));
    EXPECT_TRUE(IsDsdSampleType(ASIOSTDSDInt8MSB1));
    EXPECT_FALSE(IsDsdSampleType(ASIOSTDSDInt8NER8));
    EXPECT_FALSE(IsDsdSampleType(ASIOSTInt32LSB));
}

}  // namespace

TEST(AsioRules, TimeCodeSamplesRunTenMinutesAheadModulo32Bits)
{
    struct Case {
        DWORD rate;
        ULONG positionLow;
        ULONG low;
    };
    const Case cases[] = {
        {48000, 1000, 28801000},
        {44100, 0, 26460000},
        // Past 2^32: the field carries over, as a 32-bit count must (a
        // day of streaming at 48 kHz, sooner in DSD).
        {48000, 0xFFFFFFFFu, 28799999},
        {48000, 0xFFFFFFFFu - 28799999u, 0},
        {3072000, 0xF0000000u, 0xF0000000u + 1843200000u},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TimeCodeSamplesLow(c.rate, c.positionLow), c.low) << c.rate << " Hz at " << c.positionLow;
}
