// The sample-format converters: their arithmetic against hand-worked values
// and against a slow reference written from the conversion rules, the
// channel layout, and the selection of a pair from two formats.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "converters.h"
#include "streamformat.h"
#include "trace.h"
#include "trace/tracelog.h"

namespace {

using Bytes = std::vector<UCHAR>;

// Format indexes as the table numbers them.
enum Fmt : ULONG { P16 = 0, P24 = 1, P32 = 2, F32 = 3 };
// Indexed by Fmt, as are TagOf, BitsOf and FmtName below, so the four arrays must keep the same
// order. PCM32 and float both take 4 bytes and 32 bits; the format tag is what tells them apart.
constexpr size_t SampleBytes[] = {2, 3, 4, 4};
constexpr USHORT TagOf[] = {WAVE_FORMAT_PCM, WAVE_FORMAT_PCM, WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT};
constexpr ULONG BitsOf[] = {16, 24, 32, 32};
const char* const FmtName[] = {"PCM16", "PCM24", "PCM32", "float"};

// The arithmetic domain is passed to the selection as a format tag: the PCM tag asks for 32-bit
// integer arithmetic, the float tag for single precision.
constexpr USHORT IntegerDomain = WAVE_FORMAT_PCM;
constexpr USHORT FloatDomain = WAVE_FORMAT_IEEE_FLOAT;

constexpr float Nan = std::numeric_limits<float>::quiet_NaN();
constexpr float Inf = std::numeric_limits<float>::infinity();

// Little-endian sample encoders.
Bytes Encode(Fmt f, std::initializer_list<double> values)
{
    // Values arrive as double because it holds every 32-bit integer exactly, so one list type
    // serves PCM bit values and float samples alike.
    Bytes out;
    for (double v : values) {
        if (f == F32) {
            float x = static_cast<float>(v);
            UCHAR b[4];
            memcpy(b, &x, 4);
            out.insert(out.end(), b, b + 4);
            continue;
        }
        // The cast goes through int64_t because converting a negative double straight to an
        // unsigned type is undefined. For example -1 becomes 0xFFFFFFFF, of which PCM24 keeps the
        // low three bytes FF FF FF.
        uint32_t u = static_cast<uint32_t>(static_cast<int64_t>(v));
        for (size_t i = 0; i < SampleBytes[f]; ++i)
            out.push_back(static_cast<UCHAR>(u >> (8 * i)));
    }
    return out;
}

// Comparing hex strings instead of byte vectors makes a failed expectation print both buffers in a
// readable form.
std::string Hex(const Bytes& b)
{
    std::string s;
    // Two digits, a space and the terminator fill the four characters exactly.
    char t[4];
    for (UCHAR c : b) {
        snprintf(t, sizeof(t), "%02X ", c);
        s += t;
    }
    return s;
}

// ---------------------------------------------------------------------------
// Arithmetic worked out by hand, one channel, through the selected pair.

struct ArithmeticRow {
    // Printed with a failed check, since the loop over the rows would otherwise not show which
    // case broke.
    const char* What;
    USHORT Domain;
    Fmt Dst;
    Fmt Src;
    bool Mix;
    Bytes Before;       // destination before the call (mixes)
    Bytes Source;
    Bytes Expected;
};

TEST(SampleConverters, ArithmeticWorkedOutByHand)
{
    // Each row has one channel, so a sample is a frame. Integer results follow from scaling by
    // 2^31 and keeping the top bytes: 0.5 becomes 0x40000000, whose upper half is 0x4000. In the
    // float domain 0x1234FFFF is first rounded to 24 significant bits, a step of 32 at that size,
    // giving 0x12350000 and so 0x1235 in PCM16.
    const ArithmeticRow rows[] = {
        // Float sources saturate at full scale, NaN is silence.
        {"float -> PCM16", IntegerDomain, P16, F32, false, {}, Encode(F32, {1.0, -1.0, 1.5, -1.5, Nan, Inf, -Inf, 0.5}),
         Encode(P16, {0x7FFF, -0x8000, 0x7FFF, -0x8000, 0, 0x7FFF, -0x8000, 0x4000})},
        {"float -> PCM24", IntegerDomain, P24, F32, false, {}, Encode(F32, {1.0, -1.0, 1.5, Nan}),
         Encode(P24, {0x7FFFFF, -0x800000, 0x7FFFFF, 0})},
        {"float -> PCM32", IntegerDomain, P32, F32, false, {}, Encode(F32, {1.0, -1.0, 1.5, Nan, -Inf}),
         Encode(P32, {0x7FFFFFFF, -2147483648.0, 0x7FFFFFFF, 0, -2147483648.0})},
        {"float -> PCM16, float domain", FloatDomain, P16, F32, false, {}, Encode(F32, {1.0, -1.0, 1.5, Nan}),
         Encode(P16, {0x7FFF, -0x8000, 0x7FFF, 0})},
        // Truncation toward zero onto 32 bits, then an arithmetic shift:
        // -0.00001 is -21474 on the integer scale, which shifts to -1.
        {"small floats -> PCM16", IntegerDomain, P16, F32, false, {}, Encode(F32, {0.00001, -0.00001}),
         Encode(P16, {0, -1})},
        {"small floats -> PCM32", IntegerDomain, P32, F32, false, {}, Encode(F32, {0.00001, -0.00001}),
         Encode(P32, {21474, -21474})},
        // A 32-bit sample in the float domain keeps 24 significant bits.
        {"PCM32 -> PCM32, float domain", FloatDomain, P32, P32, false, {},
         Encode(P32, {0x7FFFFFFF, 305419896, -2147483648.0}), Encode(P32, {0x7FFFFFFF, 305419904, -2147483648.0})},
        {"PCM32 -> PCM32", IntegerDomain, P32, P32, false, {}, Encode(P32, {0x7FFFFFFF, 305419896}),
         Encode(P32, {0x7FFFFFFF, 305419896})},
        {"PCM32 -> PCM16 rounds up in the float domain", FloatDomain, P16, P32, false, {}, Encode(P32, {0x1234FFFF}),
         Encode(P16, {0x1235})},
        {"PCM32 -> PCM16 keeps the upper half", IntegerDomain, P16, P32, false, {}, Encode(P32, {0x1234FFFF, -1}),
         Encode(P16, {0x1234, -1})},
        // Byte moves between PCM widths.
        {"PCM24 -> PCM16", IntegerDomain, P16, P24, false, {}, Bytes{0x56, 0x34, 0x12, 0xFF, 0xFF, 0xFF},
         Bytes{0x34, 0x12, 0xFF, 0xFF}},
        {"PCM16 -> PCM24", IntegerDomain, P24, P16, false, {}, Bytes{0x34, 0x12, 0x00, 0x80},
         Bytes{0x00, 0x34, 0x12, 0x00, 0x00, 0x80}},
        {"PCM32 -> PCM24", IntegerDomain, P24, P32, false, {}, Bytes{0x78, 0x56, 0x34, 0x12},
         Bytes{0x56, 0x34, 0x12}},
        {"PCM16 -> PCM32", IntegerDomain, P32, P16, false, {}, Encode(P16, {0x1234, -1}),
         Encode(P32, {0x12340000, -65536})},
        {"PCM24 -> PCM16, float domain", FloatDomain, P16, P24, false, {}, Encode(P24, {0x123456}),
         Encode(P16, {0x1234})},
        // PCM to float.
        {"PCM -> float", IntegerDomain, F32, P16, false, {}, Encode(P16, {0x4000, -0x8000, 0x7FFF}),
         Encode(F32, {0.5, -1.0, 32767.0 / 32768.0})},
        {"PCM24 -> float, float domain", FloatDomain, F32, P24, false, {}, Encode(P24, {-0x800000, 0x200000}),
         Encode(F32, {-1.0, 0.25})},
        {"PCM32 -> float", IntegerDomain, F32, P32, false, {}, Encode(P32, {0x7FFFFFFF, -2147483648.0}),
         Encode(F32, {1.0, -1.0})},
        // Float to float: the integer domain goes through the integer scale.
        {"float -> float", IntegerDomain, F32, F32, false, {}, Encode(F32, {1.5, -1.5, Nan, 0.25}),
         Encode(F32, {1.0, -1.0, 0.0, 0.25})},
        {"float -> float, float domain", FloatDomain, F32, F32, false, {}, Encode(F32, {1.5, -1.5, Nan, 0.25}),
         Encode(F32, {1.5, -1.5, Nan, 0.25})},
        // Mixes.
        {"PCM16 mix saturates", IntegerDomain, P16, P16, true, Encode(P16, {0x7FFF, -0x8000, 0x1000}),
         Encode(P16, {0x0001, -1, 0x0234}), Encode(P16, {0x7FFF, -0x8000, 0x1234})},
        {"PCM16 mix saturates, float domain", FloatDomain, P16, P16, true, Encode(P16, {0x7FFF, -0x8000}),
         Encode(P16, {0x0001, -1}), Encode(P16, {0x7FFF, -0x8000})},
        {"PCM32 mix saturates", IntegerDomain, P32, P32, true, Encode(P32, {0x7FFFFFFF, -2147483648.0, 1}),
         Encode(P32, {1, -1, 2}), Encode(P32, {0x7FFFFFFF, -2147483648.0, 3})},
        {"PCM32 mix, float domain", FloatDomain, P32, P32, true, Encode(P32, {0x40000000, 305419896}),
         Encode(P32, {0x40000000, 0}), Encode(P32, {0x7FFFFFFF, 305419904})},
        {"float into PCM16", IntegerDomain, P16, F32, true, Encode(P16, {0x4000, 0x4000}),
         Encode(F32, {0.25, Nan}), Encode(P16, {0x6000, 0x4000})},
        {"float into PCM24 saturates, float domain", FloatDomain, P24, F32, true, Encode(P24, {0x400000}),
         Encode(F32, {0.75}), Encode(P24, {0x7FFFFF})},
        {"float into float, float domain", FloatDomain, F32, F32, true, Encode(F32, {0.75, 1.0, -0.5}),
         Encode(F32, {0.75, Inf, 0.25}), Encode(F32, {1.5, Inf, -0.25})},
        {"float into float", IntegerDomain, F32, F32, true, Encode(F32, {0.75, -0.5}),
         Encode(F32, {0.75, 0.25}), Encode(F32, {1.0, -0.25})},
        {"PCM16 into float, float domain", FloatDomain, F32, P16, true, Encode(F32, {1.0}),
         Encode(P16, {0x4000}), Encode(F32, {1.5})},
    };
    for (const ArithmeticRow& row : rows) {
        SampleConverter c;
        ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, row.Domain, TagOf[row.Src], BitsOf[row.Src], 1,
                                                        TagOf[row.Dst], BitsOf[row.Dst], 1, StreamModePcm))
            << row.What;
        // The frame count comes from the source bytes; the destination size is then checked
        // against it, because the loops write that many frames into a buffer sized from Expected.
        ULONG frames = static_cast<ULONG>(row.Source.size() / SampleBytes[row.Src]);
        ASSERT_EQ(row.Expected.size(), frames * SampleBytes[row.Dst]) << row.What;
        // A mix reads its destination and so starts from Before. A conversion must overwrite what
        // was there, and the 0xA5 filler exposes a sample it failed to write.
        Bytes out = row.Mix ? row.Before : Bytes(row.Expected.size(), 0xA5);
        if (row.Mix)
            MixFrames(c, out.data(), row.Source.data(), frames);
        else
            ConvertFrames(c, out.data(), row.Source.data(), frames);
        // Float results are compared as numbers, since NaN never equals itself and its bits may
        // differ. This comparison also treats 0.0 and -0.0 as equal.
        if (row.Dst == F32) {
            // NaN compares by class, not by payload.
            for (ULONG i = 0; i < frames; ++i) {
                float got, want;
                memcpy(&got, &out[4 * i], 4);
                memcpy(&want, &row.Expected[4 * i], 4);
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got)) << row.What << " sample " << i;
                else
                    EXPECT_EQ(want, got) << row.What << " sample " << i;
            }
        } else {
            // PCM has no second encoding of a value, so the bytes must match exactly.
            EXPECT_EQ(Hex(row.Expected), Hex(out)) << row.What;
        }
    }
}

// ---------------------------------------------------------------------------
// Channel layout: only the common channels of each frame take part.

TEST(SampleConverters, OnlyTheCommonChannelsOfEachFrameTakePart)
{
    // The destination starts out filled with 0x55 bytes, so a channel without a counterpart in the
    // source must still read 0x5555 afterwards.
    struct Row {
        const char* What;
        ULONG DstChannels;
        ULONG SrcChannels;
        bool Mix;
        Bytes Source;       // PCM16
        Bytes Expected;     // PCM16 destination, 0x5555 where it was left alone
    };
    // Both bytes are the same, which makes it match the byte filler of the buffer. As a double it
    // can also be used in the sums of the mixed row, where 0x5555 + 1 shows that the mix added to
    // the old sample.
    constexpr double Kept = 0x5555;
    const Row rows[] = {
        {"2 into 4", 4, 2, false, Encode(P16, {1, 2, 3, 4}), Encode(P16, {1, 2, Kept, Kept, 3, 4, Kept, Kept})},
        {"4 into 2", 2, 4, false, Encode(P16, {1, 2, 98, 99, 3, 4, 98, 99}), Encode(P16, {1, 2, 3, 4})},
        {"2 into 4, mixed", 4, 2, true, Encode(P16, {1, 2, 3, 4}),
         Encode(P16, {Kept + 1, Kept + 2, Kept, Kept, Kept + 3, Kept + 4, Kept, Kept})},
        {"1 into 3", 3, 1, false, Encode(P16, {7, 8}), Encode(P16, {7, Kept, Kept, 8, Kept, Kept})},
        {"no destination channels", 0, 2, false, Encode(P16, {1, 2, 3, 4}), Encode(P16, {Kept, Kept})},
        {"no source channels", 2, 0, false, Encode(P16, {}), Encode(P16, {Kept, Kept, Kept, Kept})},
    };
    for (const Row& row : rows) {
        SampleConverter c;
        ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, IntegerDomain, WAVE_FORMAT_PCM, 16, row.SrcChannels,
                                                        WAVE_FORMAT_PCM, 16, row.DstChannels, StreamModePcm));
        // Two frames are needed to see the stride: with 2 channels into 4, the second frame must
        // start at destination sample 4 and source sample 2.
        ULONG frames = 2;
        // A guard sample past the end catches a loop that runs over.
        Bytes out(row.Expected.size() + 2, 0x55);
        // The guard is appended to a copy, as the rows are constant. With zero destination
        // channels the whole buffer acts as guard.
        Bytes expected = row.Expected;
        expected.push_back(0x55);
        expected.push_back(0x55);
        if (row.Mix)
            MixFrames(c, out.data(), row.Source.data(), frames);
        else
            ConvertFrames(c, out.data(), row.Source.data(), frames);
        // One comparison covers the converted channels, the channels left alone and the guard
        // sample.
        EXPECT_EQ(Hex(expected), Hex(out)) << row.What;
    }
}

TEST(SampleConverters, ZeroFramesAndAnUnselectedConverterTouchNothing)
{
    // Eight bytes hold one frame of two PCM32 channels. The two-frame calls after the reset would
    // need sixteen, so they rely on a reset converter returning before it touches memory.
    Bytes out(8, 0x11);
    const Bytes source = Encode(P32, {1, 2});
    SampleConverter c;
    ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, FloatDomain, WAVE_FORMAT_PCM, 32, 2, WAVE_FORMAT_PCM, 32, 2,
                                                    StreamModePcm));
    // A loop is selected here, so it is the frame count of zero that has to stop the work.
    MixFrames(c, out.data(), source.data(), 0);
    ConvertFrames(c, out.data(), source.data(), 0);
    // Reset clears both loop pointers and both channel counts, and a converter in that state is
    // still valid to pass to MixFrames and ConvertFrames.
    c.Reset();
    EXPECT_EQ(nullptr, c.Mix);
    EXPECT_EQ(nullptr, c.Convert);
    EXPECT_EQ(0u, c.DstChannels);
    EXPECT_EQ(0u, c.SrcChannels);
    MixFrames(c, out.data(), source.data(), 2);
    ConvertFrames(c, out.data(), source.data(), 2);
    // The buffer is checked once, after the zero-frame calls and the calls on the reset converter,
    // so a write by one of them shows up here.
    EXPECT_EQ(Bytes(8, 0x11), out);
}

// ---------------------------------------------------------------------------
// DSD native streams move 32-bit words unchanged, mixes included.

TEST(SampleConverters, DsdWordsAreCopiedByBothLoops)
{
    SampleConverter c;
    ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, IntegerDomain, WAVE_FORMAT_PCM, 32, 2, WAVE_FORMAT_PCM, 32, 2,
                                                    StreamModeDsdNative));
    // A DSD word is a run of one-bit samples, not a number, so adding two of them has no meaning.
    // Both pointers therefore hold the same copying loop.
    EXPECT_EQ(c.Mix, c.Convert);
    // Two frames of two channels. Added as integers to the 0x33 filler, the first word would
    // become 0xC9C9C9C9, so a real mix could not pass for a copy.
    const Bytes source = {0x96, 0x96, 0x96, 0x96, 0xFF, 0xFF, 0xFF, 0x7F,
                          0x69, 0x00, 0xA5, 0x80, 0x01, 0x02, 0x03, 0x04};
    Bytes out(source.size(), 0x33);
    ConvertFrames(c, out.data(), source.data(), 2);
    EXPECT_EQ(Hex(source), Hex(out));
    // The filler is restored because the buffer still holds the right answer from the conversion,
    // and a mix that did nothing would otherwise pass.
    out.assign(source.size(), 0x33);
    MixFrames(c, out.data(), source.data(), 2);
    EXPECT_EQ(Hex(source), Hex(out));

    // Different channel counts keep the frame layout of each side.
    ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, IntegerDomain, WAVE_FORMAT_PCM, 32, 1, WAVE_FORMAT_PCM, 32, 2,
                                                    StreamModeDsdNative));
    // One source channel goes into two destination channels. The first two source words land in
    // channel 0 of frames 0 and 1, and channel 1 keeps its filler in both.
    out.assign(16, 0x33);
    MixFrames(c, out.data(), source.data(), 2);
    const Bytes expected = {0x96, 0x96, 0x96, 0x96, 0x33, 0x33, 0x33, 0x33,
                            0xFF, 0xFF, 0xFF, 0x7F, 0x33, 0x33, 0x33, 0x33};
    EXPECT_EQ(Hex(expected), Hex(out));
}

// ---------------------------------------------------------------------------
// Selection

TEST(SampleConverterSelection, RefusedFormatsAndModesLeaveTheConverterAsItWas)
{
    // Mode, domain, source and destination vary separately so that a row can break a single
    // condition. Trace is a piece of the message that the refusal has to log, which ties the row
    // to the intended reason and not just to the shared status code.
    struct Row {
        const char* What;
        USHORT Mode;
        USHORT Domain;
        USHORT SrcTag;
        ULONG SrcBits;
        USHORT DstTag;
        ULONG DstBits;
        const char* Trace;
    };
    // The DSD rows show the limits of that mode: it needs the integer domain and 32-bit PCM at
    // both ends. Each of the three rows breaks one of these conditions.
    const Row rows[] = {
        {"PCM 20 bits", StreamModePcm, IntegerDomain, WAVE_FORMAT_PCM, 20, WAVE_FORMAT_PCM, 16,
         "20-bit samples of format tag 1"},
        {"PCM 8 bits", StreamModePcm, IntegerDomain, WAVE_FORMAT_PCM, 16, WAVE_FORMAT_PCM, 8,
         "8-bit samples of format tag 1"},
        {"float 64 bits", StreamModePcm, FloatDomain, WAVE_FORMAT_IEEE_FLOAT, 64, WAVE_FORMAT_PCM, 16,
         "64-bit samples of format tag 3"},
        {"tag 2", StreamModePcm, IntegerDomain, 2, 16, WAVE_FORMAT_PCM, 16, "format tag 2 cannot"},
        {"A-law destination", StreamModePcm, IntegerDomain, WAVE_FORMAT_PCM, 16, 6, 8, "format tag 6 cannot"},
        {"domain tag 2", StreamModePcm, 2, WAVE_FORMAT_PCM, 16, WAVE_FORMAT_PCM, 16, "domain for format tag 2"},
        {"domain tag 0", StreamModePcm, 0, WAVE_FORMAT_PCM, 16, WAVE_FORMAT_PCM, 16, "domain for format tag 0"},
        {"DSD in the float domain", StreamModeDsdNative, FloatDomain, WAVE_FORMAT_PCM, 32, WAVE_FORMAT_PCM, 32, "DSD"},
        {"DSD from 24 bits", StreamModeDsdNative, IntegerDomain, WAVE_FORMAT_PCM, 24, WAVE_FORMAT_PCM, 32, "DSD"},
        {"DSD into float", StreamModeDsdNative, IntegerDomain, WAVE_FORMAT_PCM, 32, WAVE_FORMAT_IEEE_FLOAT, 32, "DSD"},
        {"stream mode 2", 2, IntegerDomain, WAVE_FORMAT_PCM, 16, WAVE_FORMAT_PCM, 16, "stream mode 2"},
    };
    // The provider has to be registered before the first refusal, as the loop looks for the
    // messages in the trace log.
    WppRegisterProvider(&DriverTraceProvider);
    for (const Row& row : rows) {
        SampleConverter c;
        // The converter is first given a working selection with 6 source and 5 destination
        // channels. The refused calls ask for 2 and 2, so even a partial update before the refusal
        // would change a count.
        ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, IntegerDomain, WAVE_FORMAT_PCM, 24, 6, WAVE_FORMAT_PCM, 16,
                                                        5, StreamModePcm));
        const SampleConverter before = c;
        // Clearing the log after the successful selection and before the refused one keeps a
        // message from an earlier row from satisfying this row.
        trace::Clear();
        EXPECT_EQ(STATUS_NOT_SUPPORTED, SelectSampleConverter(&c, row.Domain, row.SrcTag, row.SrcBits, 2, row.DstTag,
                                                              row.DstBits, 2, row.Mode))
            << row.What;
        // Status alone is not enough: a caller may go on using the old converter after a refusal,
        // so loops and channel counts must still belong together.
        EXPECT_EQ(before.Mix, c.Mix) << row.What;
        EXPECT_EQ(before.Convert, c.Convert) << row.What;
        EXPECT_EQ(5u, c.DstChannels) << row.What;
        EXPECT_EQ(6u, c.SrcChannels) << row.What;
        EXPECT_TRUE(trace::Contains(row.Trace)) << row.What;
    }
    WppUnregisterProvider(&DriverTraceProvider);
}

TEST(SampleConverterSelection, FormatIndexAndSupport)
{
    // Index holds the position used in the converter table and is read only for known formats; the
    // others carry a 0 that has no effect.
    struct Row {
        USHORT Tag;
        ULONG Bits;
        bool Known;
        ULONG Index;
    };
    const Row rows[] = {
        {WAVE_FORMAT_PCM, 16, true, 0},  {WAVE_FORMAT_PCM, 24, true, 1},         {WAVE_FORMAT_PCM, 32, true, 2},
        {WAVE_FORMAT_IEEE_FLOAT, 32, true, 3}, {WAVE_FORMAT_PCM, 8, false, 0},  {WAVE_FORMAT_PCM, 20, false, 0},
        {WAVE_FORMAT_IEEE_FLOAT, 64, false, 0}, {WAVE_FORMAT_IEEE_FLOAT, 16, false, 0}, {0xFFFE, 32, false, 0},
    };
    for (const Row& row : rows) {
        // 77 lies outside the valid indexes 0 to 3. A failed lookup must leave it in place, while
        // a successful one must replace it even when the index is 0.
        ULONG index = 77;
        EXPECT_EQ(row.Known, SampleFormatIndex(row.Tag, row.Bits, &index)) << row.Tag << "/" << row.Bits;
        EXPECT_EQ(row.Known ? row.Index : 77u, index) << row.Tag << "/" << row.Bits;
        // The channel count plays no part.
        for (ULONG channels : {0u, 2u, 99u})
            EXPECT_EQ(row.Known, IsSampleFormatSupported(row.Tag, channels, row.Bits)) << row.Tag << "/" << row.Bits;
    }
}

// An endpoint that reports what the test sets.
class TestEndpoint : public CStreamFormat {
public:
    TestEndpoint(USHORT mode, USHORT tag, ULONG bits, ULONG channels)
        : Mode(mode), Tag(tag), Bits(bits), Channels(channels) {}
    USHORT GetStreamMode() override { return Mode; }
    USHORT GetFormatTag() override { return Tag; }
    ULONG GetBitsPerSample() override { return Bits; }
    ULONG GetChannels() override { return Channels; }
    // Source and destination report the same fixed rate, so the rate plays no part in the outcomes
    // checked here.
    ULONG GetSampleRate() override { return 48000; }

    USHORT Mode;
    USHORT Tag;
    ULONG Bits;
    ULONG Channels;
};

TEST(SampleConverterSelection, FromTwoEndpoints)
{
    // The two endpoints differ in sample width and channel count, so exchanged arguments would be
    // visible in the counts and in the bytes.
    TestEndpoint source(StreamModePcm, WAVE_FORMAT_PCM, 16, 2);
    TestEndpoint destination(StreamModePcm, WAVE_FORMAT_PCM, 24, 4);
    SampleConverter c;
    // A null endpoint on either side is an invalid parameter, not an unsupported format, and
    // leaves the fresh converter without a loop.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, SelectStreamConverter(&c, IntegerDomain, nullptr, &destination));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, SelectStreamConverter(&c, IntegerDomain, &source, nullptr));
    EXPECT_EQ(nullptr, c.Mix);

    // Source and destination are not swapped: PCM16 x 2 into PCM24 x 4.
    ASSERT_EQ(STATUS_SUCCESS, SelectStreamConverter(&c, IntegerDomain, &source, &destination));
    EXPECT_EQ(4u, c.DstChannels);
    EXPECT_EQ(2u, c.SrcChannels);
    // PCM16 moves into the upper two bytes of PCM24: 0x1234 becomes 00 34 12, and -2, which is
    // 0xFFFE, becomes 00 FE FF. Channels 2 and 3 have no source and keep six bytes of 0x77.
    const Bytes in = Encode(P16, {0x1234, -2});
    Bytes out(12, 0x77);
    ConvertFrames(c, out.data(), in.data(), 1);
    EXPECT_EQ(Hex(Bytes{0x00, 0x34, 0x12, 0x00, 0xFE, 0xFF, 0x77, 0x77, 0x77, 0x77, 0x77, 0x77}), Hex(out));
    // Four channels of 24 bits make 12 bytes, the size given to the output buffer above.
    EXPECT_EQ(12u, destination.GetBytesPerFrame());

    // Different stream modes never meet.
    const SampleConverter before = c;
    // These two endpoints agree in tag, width and channel count, so the stream mode is the one
    // thing that can cause the refusal, in either direction.
    TestEndpoint dsd(StreamModeDsdNative, WAVE_FORMAT_PCM, 32, 2);
    TestEndpoint pcm32(StreamModePcm, WAVE_FORMAT_PCM, 32, 2);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, SelectStreamConverter(&c, IntegerDomain, &dsd, &pcm32));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, SelectStreamConverter(&c, IntegerDomain, &pcm32, &dsd));
    EXPECT_EQ(before.Mix, c.Mix);
    EXPECT_EQ(4u, c.DstChannels);

    // The common mode reaches the choice.
    TestEndpoint dsd2(StreamModeDsdNative, WAVE_FORMAT_PCM, 32, 2);
    // Equal loop pointers show that the DSD mode was passed on, since DSD uses one copying loop
    // for both jobs. The float domain is then refused for the same pair.
    ASSERT_EQ(STATUS_SUCCESS, SelectStreamConverter(&c, IntegerDomain, &dsd, &dsd2));
    EXPECT_EQ(c.Mix, c.Convert);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, SelectStreamConverter(&c, FloatDomain, &dsd, &dsd2));
}

// ---------------------------------------------------------------------------
// Every table entry against a reference written from the conversion rules,
// one sample at a time, in plain arithmetic.

namespace reference {

int32_t IntegerOfFloat(float f)
{
    // Scaling by a power of two changes only the exponent, and double has room for it even with
    // the largest float.
    double x = static_cast<double>(f) * 2147483648.0;  // exact
    // NaN must be caught first: it fails both range checks below, and converting it to an integer
    // is undefined.
    if (std::isnan(x))
        return 0;
    // The upper check includes 2^31 because 1.0 scales to exactly that, one more than int32_t can
    // hold.
    if (x >= 2147483648.0)
        return std::numeric_limits<int32_t>::max();
    // The lower check is strict because -2^31 itself fits, so -1.0 goes through the ordinary
    // conversion.
    if (x < -2147483648.0)
        return std::numeric_limits<int32_t>::min();
    // Truncation goes toward zero on both sides: -0.00001 scales to about -21474.8 and gives
    // -21474, where rounding down would give -21475.
    return static_cast<int32_t>(std::trunc(x));
}

// Reads n little-endian bytes as a two's complement number. It is used with n from 2 to 4; n must
// stay between 1 and 7, as the shift by 8 * n would be undefined at 8.
int64_t SignedBytes(const UCHAR* p, size_t n)
{
    uint64_t u = 0;
    for (size_t i = 0; i < n; ++i)
        u |= static_cast<uint64_t>(p[i]) << (8 * i);
    int64_t v = static_cast<int64_t>(u);
    // With the sign bit set, the value is lowered by 2^(8n). For the bytes FE FF, u is 65534, bit
    // 15 is set, and 65534 - 65536 gives -2.
    if (u & (1ull << (8 * n - 1)))
        v -= static_cast<int64_t>(1ull << (8 * n));
    return v;
}

float FloatAt(const UCHAR* p)
{
    float f;
    // Copying avoids reading a float through a byte pointer, which would break the aliasing rules.
    memcpy(&f, p, 4);
    return f;
}

// The integer scale V.
int32_t V(Fmt f, const UCHAR* p)
{
    // Narrow samples are scaled so that their sign bit lands on bit 31. The smallest PCM16 value
    // gives -32768 * 65536 = -2^31, which still fits, and multiplying avoids shifting a negative
    // number.
    switch (f) {
    case P16: return static_cast<int32_t>(SignedBytes(p, 2) * 65536);
    case P24: return static_cast<int32_t>(SignedBytes(p, 3) * 256);
    case P32: return static_cast<int32_t>(SignedBytes(p, 4));
    default: return IntegerOfFloat(FloatAt(p));
    }
}

// The float scale F.
float F(Fmt f, const UCHAR* p)
{
    // Floats are taken as they are, so values beyond full scale and NaN survive until the result
    // is stored.
    if (f == F32)
        return FloatAt(p);
    // The cast to float is where PCM32 loses precision: 0x7FFFFFFF rounds up to 2^31 and reads as
    // 1.0. PCM16 and PCM24 fit in the 24 significant bits and stay exact, and ldexp only moves the
    // exponent.
    return std::ldexp(static_cast<float>(V(f, p)), -31);
}

void StoreInt(Fmt f, UCHAR* p, int32_t v)
{
    // The integer scale has no value above 2^31 - 1, so a float written here lies between -1.0 and
    // 1.0.
    if (f == F32) {
        float y = std::ldexp(static_cast<float>(v), -31);
        memcpy(p, &y, 4);
        return;
    }
    // The top bytes of the 32-bit value, lowest first.
    uint32_t u = static_cast<uint32_t>(v);
    size_t n = SampleBytes[f];
    // For PCM16 the shifts are 16 and 24, so 0x1234FFFF is stored as 34 12. The low bits are
    // dropped without rounding, which turns a small negative such as -21474 into -1.
    for (size_t i = 0; i < n; ++i)
        p[i] = static_cast<UCHAR>(u >> (8 * (4 - n + i)));
}

void StoreFloat(Fmt f, UCHAR* p, float y)
{
    // A float destination receives the value without clamping. For PCM the saturation and the NaN
    // rule come from IntegerOfFloat.
    if (f == F32)
        memcpy(p, &y, 4);
    else
        StoreInt(f, p, IntegerOfFloat(y));
}

void Sample(bool floatDomain, bool mix, Fmt dst, Fmt src, UCHAR* d, const UCHAR* s)
{
    if (!floatDomain) {
        // The sum of two 32-bit values can need 33 bits, so it is formed in 64 bits and clamped
        // before it is narrowed.
        int64_t v = V(src, s);
        if (mix) {
            // Clamping on the 32-bit scale also saturates narrow formats: PCM16 0x7FFF plus 1 is
            // 0x7FFF0000 + 0x00010000 = 0x80000000, which clamps to 0x7FFFFFFF and is stored as
            // 0x7FFF.
            v += V(dst, d);
            v = std::min<int64_t>(std::max<int64_t>(v, std::numeric_limits<int32_t>::min()),
                                  std::numeric_limits<int32_t>::max());
        }
        StoreInt(dst, d, static_cast<int32_t>(v));
        return;
    }
    // A plain float copy does no arithmetic, so the bits pass through, including values beyond
    // full scale and NaN payloads.
    if (!mix && dst == F32 && src == F32) {
        memcpy(d, s, 4);
        return;
    }
    float y = F(src, s);
    // Both operands are already rounded to single precision and the sum is rounded again, which is
    // why mixing silence into PCM32 305419896 still yields 305419904.
    if (mix)
        y = F(dst, d) + y;  // single precision
    StoreFloat(dst, d, y);
}

void Frames(bool floatDomain, bool mix, Fmt dst, ULONG dstChannels, Fmt src, ULONG srcChannels, UCHAR* d,
            const UCHAR* s, ULONG frames)
{
    // The two sides step through memory by their own channel counts, while the inner loop ends at
    // the smaller one. Destination channels beyond it are never written.
    for (ULONG i = 0; i < frames; ++i)
        for (ULONG j = 0; j < dstChannels && j < srcChannels; ++j)
            Sample(floatDomain, mix, dst, src, d + (i * dstChannels + j) * SampleBytes[dst],
                   s + (i * srcChannels + j) * SampleBytes[src]);
}

}  // namespace reference

// Samples that hit the edges of every rule, mixed with random ones.
class SampleSource {
public:
    // The engine yields the same sequence for the same seed, so a failing case comes back on the
    // next run with the same standard library.
    explicit SampleSource(uint32_t seed) : Rng(seed) {}

    void Fill(Fmt f, UCHAR* p, size_t samples)
    {
        // The pointer advances by the sample width, so p needs room for samples * SampleBytes[f]
        // bytes.
        for (size_t i = 0; i < samples; ++i, p += SampleBytes[f]) {
            if (f == F32) {
                float x = NextFloat();
                memcpy(p, &x, 4);
            } else {
                uint32_t u = NextPcm(f);
                for (size_t b = 0; b < SampleBytes[f]; ++b)
                    p[b] = static_cast<UCHAR>(u >> (8 * b));
            }
        }
    }
    // Raw bytes without a sample format, used for the guard area behind the destination.
    void Fill(UCHAR* p, size_t bytes)
    {
        for (size_t i = 0; i < bytes; ++i)
            p[i] = static_cast<UCHAR>(Rng());
    }

private:
    uint32_t NextPcm(Fmt f)
    {
        // Raw bits of the sample width; the edges of the integer scale and
        // of single-precision rounding for 32-bit samples.
        static const uint32_t edges[] = {0, 1, 0xFFFFFFFF, 0x7FFFFFFF, 0x80000000, 0x80000001, 0x7FFFFF80,
                                         0x7FFFFF7F, 0x7FFFFFC0, 0x1234FFFF, 0x12345678, 0x00FFFFFF, 0x01000001,
                                         0x7FFF, 0x8000, 0x7FFFFF, 0x800000, 0xFFFF8000, 0xFF800000};
        // About one sample in four is an edge. Floats just below 2^31 are 128 apart: 0x7FFFFF7F
        // rounds up to 0x7FFFFF80, which is itself exact, while 0x7FFFFFC0 lies halfway and rounds
        // to the even neighbour 2^31. That is where the float domain reaches full scale.
        uint32_t u = Rng() % 4 == 0 ? edges[Rng() % std::size(edges)] : Rng();
        // Half of the 32-bit samples stay in the range where rounding to 24
        // bits is exact, to exercise both regimes.
        if (f == P32 && Rng() % 4 == 0)
            u = static_cast<uint32_t>(static_cast<int32_t>(u) >> 8);
        // For PCM16 and PCM24 the caller stores only the low two or three bytes, so an edge such
        // as 0x12345678 becomes 0x5678 or 0x345678.
        return u;
    }
    float NextFloat()
    {
        static const float edges[] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -1.5f, 0.5f, -0.5f, Nan, Inf, -Inf,
                                      0.99999994f, -0.99999994f, 1.00000012f, -1.00000012f, 4.656613e-10f,
                                      -4.656613e-10f, 1e-40f, -1e-40f, 3.4e38f, -3.4e38f, 0.75f};
        // A quarter are edges, a quarter arbitrary bit patterns, and half are spread slightly
        // beyond full scale so that ordinary values and clamped ones both turn up. The edges
        // include the neighbours of 1.0 and about 2^-31, one step of the integer scale.
        switch (Rng() % 4) {
        case 0: return edges[Rng() % std::size(edges)];
        case 1: {
            // Any bit pattern: NaN payloads, denormals, huge values.
            uint32_t u = Rng();
            float f;
            memcpy(&f, &u, 4);
            return f;
        }
        default: return std::uniform_real_distribution<float>(-1.25f, 1.25f)(Rng);
        }
    }

    std::mt19937 Rng;
};

bool SameSample(Fmt f, const UCHAR* a, const UCHAR* b)
{
    // Apart from NaN the comparison is bit for bit, so unlike the hand-worked test it tells 0.0
    // from -0.0.
    if (f == F32) {
        float x = reference::FloatAt(a), y = reference::FloatAt(b);
        if (std::isnan(x) || std::isnan(y))
            return std::isnan(x) && std::isnan(y);  // payloads may differ with operand order
    }
    return memcmp(a, b, SampleBytes[f]) == 0;
}

TEST(SampleConverterTable, EveryEntryFollowsTheReferenceArithmetic)
{
    // Two domains times four destination formats times four source formats. The decoding of the
    // entry number below depends on this layout.
    static_assert(SampleConverterTableSize == 32);
    // The frame counts include totals such as 257 mono samples, which leave a remainder for any
    // group size that is a larger power of two than 1.
    struct Layout {
        ULONG Dst;
        ULONG Src;
        ULONG Frames;
    };
    // Equal counts run as one span; unequal ones frame by frame, in groups
    // where the common channels of a frame fill one.
    const Layout layouts[] = {{1, 1, 257}, {2, 2, 128}, {8, 8, 33}, {2, 4, 50}, {4, 2, 50}, {3, 1, 41}, {1, 6, 29},
                              {12, 10, 21}, {9, 16, 17}};
    SampleSource samples(0x5EED2142u);
    // Bytes kept behind the last frame to detect writes past the end.
    constexpr size_t Guard = 16;

    for (ULONG entry = 0; entry < SampleConverterTableSize; ++entry) {
        // The domain is the highest digit, then the destination, then the source. Entry 22 is 16 +
        // 1 * 4 + 2: float domain, PCM32 into PCM24.
        const bool floatDomain = entry >= 16;
        const Fmt dst = static_cast<Fmt>((entry / 4) % 4);
        const Fmt src = static_cast<Fmt>(entry % 4);
        const std::string name = std::string(floatDomain ? "float" : "integer") + " domain, " + FmtName[src] + " -> " +
                                 FmtName[dst] + " (entry " + std::to_string(entry) + ")";

        // Selection gives this entry for these formats.
        SampleConverter c;
        // The channel counts 2 and 3 are arbitrary here, because the loops in the table receive
        // the counts as arguments when they are called.
        ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&c, floatDomain ? FloatDomain : IntegerDomain, TagOf[src],
                                                        BitsOf[src], 2, TagOf[dst], BitsOf[dst], 3, StreamModePcm));
        EXPECT_EQ(SampleConverterTable[entry].Mix, c.Mix) << name;
        EXPECT_EQ(SampleConverterTable[entry].Convert, c.Convert) << name;

        for (bool mix : {false, true}) {
            // The loop is taken from the table and called directly, so the test covers it without
            // MixFrames or ConvertFrames in between.
            SampleFrameLoop loop = mix ? SampleConverterTable[entry].Mix : SampleConverterTable[entry].Convert;
            ASSERT_NE(nullptr, loop) << name;
            for (const Layout& layout : layouts) {
                for (int round = 0; round < 8; ++round) {
                    Bytes source(layout.Frames * layout.Src * SampleBytes[src]);
                    samples.Fill(src, source.data(), layout.Frames * layout.Src);
                    size_t dstBytes = layout.Frames * layout.Dst * SampleBytes[dst];
                    // The old destination is filled with real samples of its format, because a mix
                    // reads them and because channels without a source must keep them.
                    Bytes before(dstBytes + Guard);
                    samples.Fill(dst, before.data(), layout.Frames * layout.Dst);
                    samples.Fill(before.data() + dstBytes, Guard);

                    // The reference and the loop under test each work on their own copy of the
                    // same bytes, and before stays untouched for the failure message.
                    Bytes want = before;
                    reference::Frames(floatDomain, mix, dst, layout.Dst, src, layout.Src, want.data(), source.data(),
                                      layout.Frames);
                    Bytes got = before;
                    loop(got.data(), layout.Dst, source.data(), layout.Src, layout.Frames);

                    // The guard is compared first and separately, since the sample loop below
                    // stops at the last frame.
                    ASSERT_EQ(0, memcmp(want.data() + dstBytes, got.data() + dstBytes, Guard))
                        << name << (mix ? " mix" : " convert") << ": wrote past the last frame";
                    // Channels without a source are compared too; there the expected sample is
                    // simply the old one.
                    for (size_t i = 0; i < dstBytes / SampleBytes[dst]; ++i) {
                        const UCHAR* w = want.data() + i * SampleBytes[dst];
                        const UCHAR* g = got.data() + i * SampleBytes[dst];
                        size_t frame = i / layout.Dst, channel = i % layout.Dst;
                        // A channel beyond the source layout has no source sample, and the message
                        // then says "none".
                        const UCHAR* s = channel < layout.Src
                            ? source.data() + (frame * layout.Src + channel) * SampleBytes[src] : nullptr;
                        const UCHAR* b = before.data() + i * SampleBytes[dst];
                        ASSERT_TRUE(SameSample(dst, w, g))
                            << name << (mix ? " mix" : " convert") << ", " << layout.Src << " into " << layout.Dst
                            << " channels, frame " << frame << " channel " << channel << ": source "
                            << (s ? Hex(Bytes(s, s + SampleBytes[src])) : "none") << ", before "
                            << Hex(Bytes(b, b + SampleBytes[dst])) << ", expected "
                            << Hex(Bytes(w, w + SampleBytes[dst])) << ", got " << Hex(Bytes(g, g + SampleBytes[dst]));
                    }
                }
            }
        }
    }
}

// Round trips that must be the identity for every value of the narrower
// format.
TEST(SampleConverterTable, RoundTripsThroughWiderFormatsAreExact)
{
    struct Row {
        const char* What;
        USHORT Domain;
        Fmt Narrow;
        Fmt Wide;
    };
    // A float has 24 significant bits, enough for each PCM24 value, and the way back scales by
    // 2^31 without leaving a fraction to truncate. PCM32 holds the narrow sample in its upper
    // bytes, so the return only drops zeros.
    const Row rows[] = {
        {"PCM16 via PCM32", IntegerDomain, P16, P32},
        {"PCM16 via float", IntegerDomain, P16, F32},
        {"PCM16 via float, float domain", FloatDomain, P16, F32},
        {"PCM24 via float, float domain", FloatDomain, P24, F32},
        {"PCM24 via PCM32, float domain", FloatDomain, P24, P32},
    };
    // 65536 divides both value counts, so no chunk is partial: PCM16 takes one and PCM24 takes
    // 256.
    constexpr size_t Chunk = 1 << 16;
    for (const Row& row : rows) {
        // Two separate converters, with source and destination formats exchanged between them.
        SampleConverter up, down;
        ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&up, row.Domain, TagOf[row.Narrow], BitsOf[row.Narrow], 1,
                                                        TagOf[row.Wide], BitsOf[row.Wide], 1, StreamModePcm));
        ASSERT_EQ(STATUS_SUCCESS, SelectSampleConverter(&down, row.Domain, TagOf[row.Wide], BitsOf[row.Wide], 1,
                                                        TagOf[row.Narrow], BitsOf[row.Narrow], 1, StreamModePcm));
        const size_t n = SampleBytes[row.Narrow];
        // The test walks through bit patterns from 0 upward, which reaches the negative samples as
        // well: in PCM24 the pattern 0x800000 is the most negative value.
        const uint64_t values = 1ull << (8 * n);
        Bytes narrow(Chunk * n), wide(Chunk * SampleBytes[row.Wide]), back(Chunk * n);
        for (uint64_t first = 0; first < values; first += Chunk) {
            for (size_t i = 0; i < Chunk; ++i)
                for (size_t b = 0; b < n; ++b)
                    narrow[i * n + b] = static_cast<UCHAR>((first + i) >> (8 * b));
            ConvertFrames(up, wide.data(), narrow.data(), Chunk);
            ConvertFrames(down, back.data(), wide.data(), Chunk);
            // Comparing a whole chunk at once keeps the 16.7 million PCM24 values affordable; the
            // message narrows a failure down to the chunk's first value.
            ASSERT_EQ(0, memcmp(narrow.data(), back.data(), narrow.size())) << row.What << " from " << first;
        }
    }
}

}  // namespace
