// The sample patterns of the supported rates and the packet arithmetic of a
// selected format, against numbers worked out by hand.
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "usb/usbaudiocl_packet.h"

namespace {

std::vector<ULONG> Sequence(const ULONG* values, ULONG count) { return std::vector<ULONG>(values, values + count); }

TEST(SamplePatternTable, EveryRowSumsToItsRateOverItsPeriod)
{
    const ULONG order[] = {768000, 705600, 384000, 352800, 192000, 176400, 96000, 88200,
                           48000,  44100,  32000,  22050,  16000,  11025,  8000};
    ASSERT_EQ(sizeof(order) / sizeof(order[0]), SamplePatternRowCount);
    for (ULONG i = 0; i < SamplePatternRowCount; ++i) {
        const SamplePatternRow& row = SamplePatternTable[i];
        ASSERT_EQ(order[i], row.Rate) << "row " << i;
        struct Period {
            ULONG Units;        // per second
            ULONG Count;
            const ULONG* Values;
        };
        for (const Period& p : {Period{1000, row.FrameCount, row.FrameCounts},
                                Period{8000, row.MicroframeCount, row.MicroframeCounts}}) {
            // The shortest period that holds whole samples ...
            ULONG expectedCount = p.Units / std::gcd(row.Rate, p.Units);
            EXPECT_EQ(expectedCount, p.Count) << row.Rate << " Hz per " << p.Units;
            // ... sums to the rate over that period ...
            std::vector<ULONG> s = Sequence(p.Values, p.Count);
            ULONGLONG sum = std::accumulate(s.begin(), s.end(), 0ull);
            EXPECT_EQ((ULONGLONG)row.Rate * p.Count / p.Units, sum) << row.Rate << " Hz per " << p.Units;
            // ... holds only the two neighbouring counts, and starts high.
            ULONG low = row.Rate / p.Units;
            ULONG high = (row.Rate + p.Units - 1) / p.Units;
            for (ULONG v : s)
                EXPECT_TRUE(v == low || v == high) << row.Rate << " Hz per " << p.Units << ": " << v;
            EXPECT_EQ(high, s.front()) << row.Rate << " Hz per " << p.Units;
        }
    }
}

TEST(SamplePatternTable, RowsWorkedOutByHand)
{
    const SamplePatternRow* r44 = FindSamplePattern(44100);
    ASSERT_NE(nullptr, r44);
    EXPECT_EQ((std::vector<ULONG>{45, 44, 44, 44, 44, 44, 44, 44, 44, 44}), Sequence(r44->FrameCounts, r44->FrameCount));
    // 5.5125 samples per microframe; entry k carries the samples due by the
    // end of microframe k: 6 (by 5.51), 6 (by 11.03), 5 (by 16.54), 6 (by
    // 22.05), ... 80 microframes hold 441 samples.
    ASSERT_EQ(80u, r44->MicroframeCount);
    EXPECT_EQ((std::vector<ULONG>{6, 6, 5, 6, 5, 6, 5, 6}), Sequence(r44->MicroframeCounts, 8));

    const SamplePatternRow* r705 = FindSamplePattern(705600);
    ASSERT_NE(nullptr, r705);
    EXPECT_EQ((std::vector<ULONG>{706, 705, 706, 705, 706}), Sequence(r705->FrameCounts, r705->FrameCount));
    EXPECT_EQ((std::vector<ULONG>{89, 88, 88, 88, 88}), Sequence(r705->MicroframeCounts, r705->MicroframeCount));

    const SamplePatternRow* r48 = FindSamplePattern(48000);
    ASSERT_NE(nullptr, r48);
    EXPECT_EQ((std::vector<ULONG>{48}), Sequence(r48->FrameCounts, r48->FrameCount));
    EXPECT_EQ((std::vector<ULONG>{6}), Sequence(r48->MicroframeCounts, r48->MicroframeCount));

    const SamplePatternRow* r11 = FindSamplePattern(11025);
    ASSERT_NE(nullptr, r11);
    EXPECT_EQ(40u, r11->FrameCount);
    EXPECT_EQ(320u, r11->MicroframeCount);

    EXPECT_EQ(nullptr, FindSamplePattern(12000));
    EXPECT_EQ(nullptr, FindSamplePattern(0));
}

TEST(PacketArithmetic, SizesOfFormatsWorkedOutByHand)
{
    struct Row {
        const char* What;
        PacketFormat In;
        PacketSizing Out;       // F, I, nominal, minimum, maximum, H, short packets
    };
    const Row rows[] = {
        // 6 frames per microframe of 6 bytes; a whole number, so one fewer is allowed.
        {"48 kHz 2x24 HS", {48000, 2, 24, TRUE, 1, 100, FALSE}, {6, 1, 36, 30, 42, 800, TRUE}},
        // 5.5 frames: nominal 5, never shorter.
        {"44.1 kHz 2x24 HS", {44100, 2, 24, TRUE, 1, 100, FALSE}, {6, 1, 30, 30, 36, 800, FALSE}},
        {"96 kHz 2x32 FS", {96000, 2, 32, FALSE, 1, 784, FALSE}, {8, 1, 768, 760, 776, 784, TRUE}},
        {"44.1 kHz 2x16 FS", {44100, 2, 16, FALSE, 1, 196, FALSE}, {4, 1, 176, 176, 180, 196, FALSE}},
        // Every second microframe: 12 frames per packet, 4 packets a millisecond.
        {"48 kHz 2x24 HS bInterval 2", {48000, 2, 24, TRUE, 2, 200, FALSE}, {6, 2, 72, 66, 78, 800, TRUE}},
        // One packet per millisecond at the longest interval a host schedules.
        {"48 kHz 8x32 HS bInterval 4", {48000, 8, 32, TRUE, 4, 1600, FALSE}, {32, 8, 1536, 1504, 1568, 1600, TRUE}},
        // Beyond 4 the pipe is scheduled as 4: the sizes follow the pipe.
        {"48 kHz 2x16 HS bInterval 9", {48000, 2, 16, TRUE, 9, 256, FALSE}, {4, 8, 192, 188, 196, 256, TRUE}},
        {"48 kHz 2x16 HS bInterval 0", {48000, 2, 16, TRUE, 0, 64, FALSE}, {4, 1, 24, 20, 28, 512, TRUE}},
        // Full speed schedules every frame, whatever bInterval says.
        {"48 kHz 2x16 FS bInterval 4", {48000, 2, 16, FALSE, 4, 200, FALSE}, {4, 1, 192, 188, 196, 200, TRUE}},
        // Two transactions of 1024 bytes per microframe.
        {"192 kHz 8x32 HS high bandwidth", {192000, 8, 32, TRUE, 1, 0x0C00, FALSE},
         {32, 1, 768, 736, 800, 16384, TRUE}},
        // Three transactions of 700 bytes, every fourth microframe.
        {"HS mult 3, bInterval 3", {96000, 2, 24, TRUE, 3, 0x12BC, FALSE}, {6, 4, 288, 282, 294, 4200, TRUE}},
        // Implicit feedback with the wider limits: one frame lower, two higher.
        {"48 kHz 2x24 HS extra packet", {48000, 2, 24, TRUE, 1, 100, TRUE}, {6, 1, 36, 24, 48, 800, TRUE}},
        // ... but never beyond what the endpoint can carry.
        {"48 kHz 2x24 HS extra packet, tight", {48000, 2, 24, TRUE, 1, 47, TRUE}, {6, 1, 36, 24, 42, 376, TRUE}},
        {"44.1 kHz 2x16 FS extra packet", {44100, 2, 16, FALSE, 1, 200, TRUE}, {4, 1, 176, 172, 184, 200, TRUE}},
        // A closed stream.
        {"no channels", {48000, 0, 24, TRUE, 1, 100, FALSE}, {0, 1, 0, 0, 0, 0, FALSE}},
        {"no container", {48000, 2, 0, TRUE, 1, 100, FALSE}, {0, 1, 0, 0, 0, 0, FALSE}},
        {"no rate", {0, 2, 24, TRUE, 1, 100, FALSE}, {0, 1, 0, 0, 0, 0, FALSE}},
        // Below one frame per microframe: nothing shorter than nothing.
        {"4 kHz mono 8-bit HS", {4000, 1, 8, TRUE, 1, 8, FALSE}, {1, 1, 0, 0, 1, 64, FALSE}},
    };
    for (const Row& row : rows) {
        PacketSizing s;
        ASSERT_EQ(STATUS_SUCCESS, ComputePacketSizing(row.In, &s)) << row.What;
        EXPECT_EQ(row.Out.BytesPerFrame, s.BytesPerFrame) << row.What;
        EXPECT_EQ(row.Out.ServiceInterval, s.ServiceInterval) << row.What;
        EXPECT_EQ(row.Out.NominalPacketBytes, s.NominalPacketBytes) << row.What;
        EXPECT_EQ(row.Out.MinimumPacketBytes, s.MinimumPacketBytes) << row.What;
        EXPECT_EQ(row.Out.MaximumPacketBytes, s.MaximumPacketBytes) << row.What;
        EXPECT_EQ(row.Out.MaxBytesPerMs, s.MaxBytesPerMs) << row.What;
        EXPECT_EQ(row.Out.ShortPacketAllowed, s.ShortPacketAllowed) << row.What;
    }
}

TEST(PacketArithmetic, ImplicitTransferLimitsWorkedOutByHand)
{
    struct Row {
        const char* What;
        PacketFormat In;
        ULONG Milliseconds;
        ImplicitTransferLimits Out;
    };
    const Row rows[] = {
        // 8 packets of 36 bytes; each may be one frame short or long.
        {"48 kHz 2x24 HS, 1 ms", {48000, 2, 24, TRUE, 1, 100, FALSE}, 1, {288, -8, 8}},
        // 5.5 frames per microframe: packets never short, one frame long.
        {"44.1 kHz 2x24 HS, 2 ms", {44100, 2, 24, TRUE, 1, 100, FALSE}, 2, {480, 0, 16}},
        {"48 kHz 2x24 HS bInterval 2, 1 ms", {48000, 2, 24, TRUE, 2, 200, FALSE}, 1, {288, -4, 4}},
        {"96 kHz 2x32 FS, 4 ms", {96000, 2, 32, FALSE, 1, 784, FALSE}, 4, {3072, -4, 4}},
        {"48 kHz 2x24 HS extra packet, 1 ms", {48000, 2, 24, TRUE, 1, 100, TRUE}, 1, {288, -16, 16}},
        {"closed", {0, 0, 0, TRUE, 1, 100, FALSE}, 1, {0, 0, 0}},
    };
    for (const Row& row : rows) {
        PacketSizing s;
        ASSERT_EQ(STATUS_SUCCESS, ComputePacketSizing(row.In, &s)) << row.What;
        ImplicitTransferLimits l;
        ASSERT_EQ(STATUS_SUCCESS, ComputeImplicitTransferLimits(s, row.In.HighSpeed, row.Milliseconds, &l))
            << row.What;
        EXPECT_EQ(row.Out.NominalBytes, l.NominalBytes) << row.What;
        EXPECT_EQ(row.Out.LowerFrameDeviation, l.LowerFrameDeviation) << row.What;
        EXPECT_EQ(row.Out.UpperFrameDeviation, l.UpperFrameDeviation) << row.What;
    }
}

TEST(PacketArithmetic, SizesNoEndpointCanCarryAreRefused)
{
    PacketSizing s;
    // A device that claims 4 GHz with 255 channels of 255-byte containers.
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              ComputePacketSizing({0xFFFFFFFFu, 255, 255 * 8, FALSE, 1, 1023, FALSE}, &s));
    // A transfer of 2^31 ms.
    ASSERT_EQ(STATUS_SUCCESS, ComputePacketSizing({48000, 2, 24, TRUE, 1, 100, FALSE}, &s));
    ImplicitTransferLimits l;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, ComputeImplicitTransferLimits(s, TRUE, 0x80000000u, &l));
}

}  // namespace
