#include "converters.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "streamformat.h"
#include "trace.h"

// On x86 the loops take four samples a step in SSE2, the baseline of every
// x86-64 processor; elsewhere the same arithmetic runs one sample at a time.
// The compiler's own vectoriser does not get there from the sample loops:
// packed 24-bit samples need byte shuffles, and the float saturation rests on
// what cvttps2dq returns for values out of range.
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define CONVERTERS_SSE2 1
#include <emmintrin.h>
#else
#define CONVERTERS_SSE2 0
#endif

// Samples are read and written as little-endian bytes through memcpy: PCM24
// samples and frames of odd sizes sit at any alignment.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "sample loads assume a little-endian machine");

namespace {

// Multiplying by these is exact in single precision.
constexpr float TwoPow31 = 2147483648.0f;
constexpr float TwoPowMinus31 = 1.0f / TwoPow31;

// A value of the float scale (full scale +-1.0) onto the integer scale:
// NaN 0, saturated, truncated toward zero. Written as selects so that the
// compiler can keep it free of branches; the cast only sees values inside
// [-2^31, 2^31).
inline int32_t IntegerOf(float f)
{
    float x = f * TwoPow31;
    bool high = x >= TwoPow31;
    float clamped = x < -TwoPow31 ? -TwoPow31 : x;
    clamped = (high || x != x) ? 0.0f : clamped;
    int32_t v = static_cast<int32_t>(clamped);
    return high ? INT32_MAX : v;
}

inline float FloatOf(int32_t v) { return static_cast<float>(v) * TwoPowMinus31; }

// a + b saturated to 32 bits: the same result as the sum formed in 64 bits
// and clamped, but in 32-bit lanes the vector units have. The sum
// overflowed when its sign differs from both operands' signs.
inline int32_t SaturatingAdd(int32_t a, int32_t b)
{
    uint32_t ua = static_cast<uint32_t>(a);
    uint32_t sum = ua + static_cast<uint32_t>(b);
    uint32_t limit = (ua >> 31) + static_cast<uint32_t>(INT32_MAX);   // INT32_MIN for a < 0
    bool overflow = static_cast<int32_t>((ua ^ sum) & (static_cast<uint32_t>(b) ^ sum)) < 0;
    return static_cast<int32_t>(overflow ? limit : sum);
}

#if CONVERTERS_SSE2
// Four lanes of the same three operations. cvttps2dq gives 0x80000000 for
// NaN and for values out of range: the negative limit already; the positive
// limit flips it, NaN clears it.
inline __m128i IntegerOf4(__m128 f)
{
    const __m128 x = _mm_mul_ps(f, _mm_set1_ps(TwoPow31));
    __m128i v = _mm_cvttps_epi32(x);
    v = _mm_xor_si128(v, _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(TwoPow31))));
    return _mm_and_si128(v, _mm_castps_si128(_mm_cmpord_ps(x, x)));
}

// cvtdq2ps rounds to nearest as the scalar conversion does.
inline __m128 FloatOf4(__m128i v) { return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(TwoPowMinus31)); }

inline __m128i SaturatingAdd4(__m128i a, __m128i b)
{
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_andnot_si128(overflow, sum), _mm_and_si128(overflow, limit));
}

inline __m128i Load8Bytes(const UCHAR* p) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)); }
inline void Store8Bytes(UCHAR* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), v); }
#endif

// The four sample formats. LoadInt and StoreInt work on the integer scale
// (a PCM sample left-aligned into 32 bits), LoadFloat and StoreFloat on the
// float scale.
struct Pcm16 {
    static constexpr size_t Bytes = 2;
    static constexpr bool Exact = true;     // its values are exact in single precision
    static int32_t LoadInt(const UCHAR* p)
    {
        int16_t s;
        memcpy(&s, p, sizeof(s));
        return static_cast<int32_t>(s) * 65536;
    }
    static void StoreInt(UCHAR* p, int32_t v)
    {
        int16_t s = static_cast<int16_t>(v >> 16);
        memcpy(p, &s, sizeof(s));
    }
    static float LoadFloat(const UCHAR* p) { return FloatOf(LoadInt(p)); }
    static void StoreFloat(UCHAR* p, float y) { StoreInt(p, IntegerOf(y)); }
#if CONVERTERS_SSE2
    static __m128i LoadInt4(const UCHAR* p) { return _mm_unpacklo_epi16(_mm_setzero_si128(), Load8Bytes(p)); }
    static void StoreInt4(UCHAR* p, __m128i v)
    {
        const __m128i s = _mm_srai_epi32(v, 16);
        Store8Bytes(p, _mm_packs_epi32(s, s));   // in range: the pack never saturates
    }
    static __m128 LoadFloat4(const UCHAR* p) { return FloatOf4(LoadInt4(p)); }
    static void StoreFloat4(UCHAR* p, __m128 y) { StoreInt4(p, IntegerOf4(y)); }
#endif
};

struct Pcm24 {
    static constexpr size_t Bytes = 3;
    static constexpr bool Exact = true;
    static int32_t LoadInt(const UCHAR* p)
    {
        return static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                                    static_cast<uint32_t>(p[2]) << 24);
    }
    static void StoreInt(UCHAR* p, int32_t v)
    {
        uint32_t u = static_cast<uint32_t>(v);
        p[0] = static_cast<UCHAR>(u >> 8);
        p[1] = static_cast<UCHAR>(u >> 16);
        p[2] = static_cast<UCHAR>(u >> 24);
    }
    static float LoadFloat(const UCHAR* p) { return FloatOf(LoadInt(p)); }
    static void StoreFloat(UCHAR* p, float y) { StoreInt(p, IntegerOf(y)); }
#if CONVERTERS_SSE2
    // Exactly the twelve bytes of four samples are read and written: the
    // last samples of a buffer may end at its last byte.
    static __m128i LoadInt4(const UCHAR* p)
    {
        uint32_t last;
        memcpy(&last, p + 8, sizeof(last));
        const __m128i x = _mm_unpacklo_epi64(Load8Bytes(p), _mm_cvtsi32_si128(static_cast<int>(last)));
        // Lanes at byte offsets 0, 3, 6 and 9; the shift drops the next
        // sample's low byte and left-aligns the sample.
        const __m128i lanes01 = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
        const __m128i lanes23 = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
        return _mm_slli_epi32(_mm_unpacklo_epi64(lanes01, lanes23), 8);
    }
    static void StoreInt4(UCHAR* p, __m128i v)
    {
        // The upper three bytes of each lane; each half's two samples joined
        // into six bytes, then the upper half's six placed after the lower's.
        const __m128i s = _mm_srli_epi32(v, 8);
        const __m128i evenLanes = _mm_set_epi32(0, -1, 0, -1);
        const __m128i pairs =
            _mm_or_si128(_mm_and_si128(s, evenLanes), _mm_srli_epi64(_mm_andnot_si128(evenLanes, s), 8));
        const __m128i packed =
            _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_unpackhi_epi64(pairs, pairs), 6));
        Store8Bytes(p, packed);
        const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
        memcpy(p + 8, &last, sizeof(last));
    }
    static __m128 LoadFloat4(const UCHAR* p) { return FloatOf4(LoadInt4(p)); }
    static void StoreFloat4(UCHAR* p, __m128 y) { StoreInt4(p, IntegerOf4(y)); }
#endif
};

struct Pcm32 {
    static constexpr size_t Bytes = 4;
    static constexpr bool Exact = false;    // single precision keeps 24 significant bits
    static int32_t LoadInt(const UCHAR* p)
    {
        int32_t v;
        memcpy(&v, p, sizeof(v));
        return v;
    }
    static void StoreInt(UCHAR* p, int32_t v) { memcpy(p, &v, sizeof(v)); }
    static float LoadFloat(const UCHAR* p) { return FloatOf(LoadInt(p)); }
    static void StoreFloat(UCHAR* p, float y) { StoreInt(p, IntegerOf(y)); }
#if CONVERTERS_SSE2
    static __m128i LoadInt4(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void StoreInt4(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static __m128 LoadFloat4(const UCHAR* p) { return FloatOf4(LoadInt4(p)); }
    static void StoreFloat4(UCHAR* p, __m128 y) { StoreInt4(p, IntegerOf4(y)); }
#endif
};

struct Float32 {
    static constexpr size_t Bytes = 4;
    static constexpr bool Exact = false;
    static float LoadFloat(const UCHAR* p)
    {
        float f;
        memcpy(&f, p, sizeof(f));
        return f;
    }
    static void StoreFloat(UCHAR* p, float y) { memcpy(p, &y, sizeof(y)); }
    static int32_t LoadInt(const UCHAR* p) { return IntegerOf(LoadFloat(p)); }
    static void StoreInt(UCHAR* p, int32_t v) { StoreFloat(p, FloatOf(v)); }
#if CONVERTERS_SSE2
    static __m128 LoadFloat4(const UCHAR* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void StoreFloat4(UCHAR* p, __m128 y) { _mm_storeu_ps(reinterpret_cast<float*>(p), y); }
    static __m128i LoadInt4(const UCHAR* p) { return IntegerOf4(LoadFloat4(p)); }
    static void StoreInt4(UCHAR* p, __m128i v) { StoreFloat4(p, FloatOf4(v)); }
#endif
};

// The sample operations. Copy marks the pairs whose operation leaves every
// byte as it was, which the frame loop moves with memcpy (not float to float
// in the integer domain: that one saturates).
struct IntegerConvert {
    template <class D, class S>
    static constexpr bool Copy = std::is_same_v<D, S> && !std::is_same_v<D, Float32>;
    template <class D, class S>
    static void Apply(UCHAR* d, const UCHAR* s) { D::StoreInt(d, S::LoadInt(s)); }
#if CONVERTERS_SSE2
    template <class D, class S>
    static void Apply4(UCHAR* d, const UCHAR* s) { D::StoreInt4(d, S::LoadInt4(s)); }
#endif
};

struct IntegerMix {
    template <class D, class S>
    static constexpr bool Copy = false;
    template <class D, class S>
    static void Apply(UCHAR* d, const UCHAR* s)
    {
        D::StoreInt(d, SaturatingAdd(D::LoadInt(d), S::LoadInt(s)));
    }
#if CONVERTERS_SSE2
    template <class D, class S>
    static void Apply4(UCHAR* d, const UCHAR* s)
    {
        // Two PCM16 samples saturate on the integer scale exactly where their
        // 16-bit sum does.
        if constexpr (std::is_same_v<D, Pcm16> && std::is_same_v<S, Pcm16>)
            Store8Bytes(d, _mm_adds_epi16(Load8Bytes(d), Load8Bytes(s)));
        else
            D::StoreInt4(d, SaturatingAdd4(D::LoadInt4(d), S::LoadInt4(s)));
    }
#endif
};

// Into a PCM destination the float-scale value is stored saturated, into a
// float destination as it is.
struct FloatConvert {
    template <class D, class S>
    static constexpr bool Copy = std::is_same_v<D, S> && std::is_same_v<D, Float32>;
    template <class D, class S>
    static void Apply(UCHAR* d, const UCHAR* s) { D::StoreFloat(d, S::LoadFloat(s)); }
#if CONVERTERS_SSE2
    template <class D, class S>
    static void Apply4(UCHAR* d, const UCHAR* s) { D::StoreFloat4(d, S::LoadFloat4(s)); }
#endif
};

struct FloatMix {
    template <class D, class S>
    static constexpr bool Copy = false;
    template <class D, class S>
    static void Apply(UCHAR* d, const UCHAR* s) { D::StoreFloat(d, D::LoadFloat(d) + S::LoadFloat(s)); }
#if CONVERTERS_SSE2
    template <class D, class S>
    static void Apply4(UCHAR* d, const UCHAR* s)
    {
        D::StoreFloat4(d, _mm_add_ps(D::LoadFloat4(d), S::LoadFloat4(s)));
    }
#endif
};

// A run of whole samples: groups of eight, then the tail one at a time.
// Without SSE2 the fixed group lets the compiler use what vector
// instructions it has without a run-time overlap check (the buffers never
// overlap).
template <class Op, class D, class S>
__attribute__((always_inline)) inline void Run(UCHAR* __restrict d, const UCHAR* __restrict s, size_t count)
{
    constexpr size_t Group = 8;
    size_t i = 0;
    for (; i + Group <= count; i += Group) {
        UCHAR* dg = d + i * D::Bytes;
        const UCHAR* sg = s + i * S::Bytes;
#if CONVERTERS_SSE2
        Op::template Apply4<D, S>(dg, sg);
        Op::template Apply4<D, S>(dg + 4 * D::Bytes, sg + 4 * S::Bytes);
#else
        for (size_t k = 0; k < Group; ++k)
            Op::template Apply<D, S>(dg + k * D::Bytes, sg + k * S::Bytes);
#endif
    }
    for (; i < count; ++i)
        Op::template Apply<D, S>(d + i * D::Bytes, s + i * S::Bytes);
}

// Kept out of line so that the restrict qualifiers survive.
template <class Op, class D, class S>
__attribute__((noinline)) void Samples(UCHAR* __restrict d, const UCHAR* __restrict s, size_t count)
{
    Run<Op, D, S>(d, s, count);
}

template <class Op, class D, class S>
void FrameLoop(void* destination, ULONG dstChannels, const void* source, ULONG srcChannels, ULONG frames)
{
    UCHAR* d = static_cast<UCHAR*>(destination);
    const UCHAR* s = static_cast<const UCHAR*>(source);
    if (dstChannels == srcChannels) {
        // Every sample of the block takes part: one run over all of them.
        size_t samples = static_cast<size_t>(frames) * dstChannels;
        if constexpr (Op::template Copy<D, S>)
            memcpy(d, s, samples * D::Bytes);
        else
            Samples<Op, D, S>(d, s, samples);
        return;
    }
    ULONG common = dstChannels < srcChannels ? dstChannels : srcChannels;
    size_t dstStride = static_cast<size_t>(dstChannels) * D::Bytes;
    size_t srcStride = static_cast<size_t>(srcChannels) * S::Bytes;
    for (ULONG frame = 0; frame < frames; ++frame) {
        Run<Op, D, S>(d, s, common);
        d += dstStride;
        s += srcStride;
    }
}

// The pair of one table entry. Where the float domain's arithmetic gives
// the integer domain's result bit for bit, the entry shares the integer
// loop:
//   - a float source enters both domains through the same saturation, so
//     float to PCM converts alike;
//   - PCM to float is single(value) x 2^-31 in both;
//   - PCM16 and PCM24 values and their sums are exact in single precision,
//     so their conversions into PCM, and their mixes into PCM16 or PCM24,
//     agree too.
// Float to float differs: the integer domain saturates, the float domain
// copies.
template <class D, class S>
constexpr SampleConverterEntry IntegerEntry()
{
    return {&FrameLoop<IntegerMix, D, S>, &FrameLoop<IntegerConvert, D, S>};
}

template <class D, class S>
constexpr SampleConverterEntry FloatEntry()
{
    constexpr bool toFloat = std::is_same_v<D, Float32>;
    constexpr bool fromFloat = std::is_same_v<S, Float32>;
    constexpr bool convertShared = toFloat != fromFloat || (!fromFloat && S::Exact);
    constexpr bool mixShared = S::Exact && D::Exact;
    SampleFrameLoop mix = mixShared ? &FrameLoop<IntegerMix, D, S> : &FrameLoop<FloatMix, D, S>;
    SampleFrameLoop convert = convertShared ? &FrameLoop<IntegerConvert, D, S> : &FrameLoop<FloatConvert, D, S>;
    return {mix, convert};
}

#define CONVERTER_ROW(entry, D) entry<D, Pcm16>(), entry<D, Pcm24>(), entry<D, Pcm32>(), entry<D, Float32>()

// The plain 32-bit copy that DSD native streams use for both loops.
constexpr SampleFrameLoop DsdCopy = &FrameLoop<IntegerConvert, Pcm32, Pcm32>;

struct SampleFormatRow {
    USHORT Tag;
    ULONG Bits;
};

// Row number = format index, the order of the table's rows and columns.
constexpr SampleFormatRow SampleFormatTable[] = {
    {WAVE_FORMAT_PCM, 16},
    {WAVE_FORMAT_PCM, 24},
    {WAVE_FORMAT_PCM, 32},
    {WAVE_FORMAT_IEEE_FLOAT, 32},
};
static_assert(sizeof(SampleFormatTable) / sizeof(SampleFormatTable[0]) == SampleFormatCount);

}  // namespace

// Rows by destination (PCM16, PCM24, PCM32, float), columns by source in
// the same order; the integer domain first.
constexpr SampleConverterEntry SampleConverterTable[SampleConverterTableSize] = {
    CONVERTER_ROW(IntegerEntry, Pcm16),
    CONVERTER_ROW(IntegerEntry, Pcm24),
    CONVERTER_ROW(IntegerEntry, Pcm32),
    CONVERTER_ROW(IntegerEntry, Float32),
    CONVERTER_ROW(FloatEntry, Pcm16),
    CONVERTER_ROW(FloatEntry, Pcm24),
    CONVERTER_ROW(FloatEntry, Pcm32),
    CONVERTER_ROW(FloatEntry, Float32),
};
static_assert(sizeof(SampleConverterTable) / sizeof(SampleConverterTable[0]) == 32);

#undef CONVERTER_ROW

bool SampleFormatIndex(USHORT tag, ULONG bits, ULONG* index)
{
    bool tagKnown = false;
    for (ULONG i = 0; i < SampleFormatCount; ++i) {
        if (SampleFormatTable[i].Tag != tag)
            continue;
        tagKnown = true;
        if (SampleFormatTable[i].Bits == bits) {
            *index = i;
            return true;
        }
    }
    if (tagKnown)
        TraceError("%u-bit samples of format tag %u cannot be converted", bits, tag);
    else
        TraceError("format tag %u cannot be converted", tag);
    return false;
}

bool IsSampleFormatSupported(USHORT tag, ULONG channels, ULONG bits)
{
    ULONG index;
    return SampleFormatIndex(tag, bits, &index);
}

NTSTATUS SelectSampleConverter(SampleConverter* converter, USHORT domainTag, USHORT sourceTag, ULONG sourceBits,
                               ULONG sourceChannels, USHORT destinationTag, ULONG destinationBits,
                               ULONG destinationChannels, USHORT streamMode)
{
    if (!converter)
        return STATUS_INVALID_PARAMETER;

    SampleFrameLoop mix;
    SampleFrameLoop convert;
    if (streamMode == StreamModeDsdNative) {
        if (domainTag != WAVE_FORMAT_PCM || sourceTag != WAVE_FORMAT_PCM || sourceBits != 32 ||
            destinationTag != WAVE_FORMAT_PCM || destinationBits != 32) {
            TraceError("DSD streams move 32-bit PCM words only: domain %u, source %u/%u, destination %u/%u",
                       domainTag, sourceTag, sourceBits, destinationTag, destinationBits);
            return STATUS_NOT_SUPPORTED;
        }
        // Mixing DSD words makes no sense: a second input overwrites.
        mix = DsdCopy;
        convert = DsdCopy;
    } else if (streamMode == StreamModePcm) {
        ULONG base;
        if (domainTag == WAVE_FORMAT_PCM) {
            base = 0;
        } else if (domainTag == WAVE_FORMAT_IEEE_FLOAT) {
            base = SampleFormatCount;
        } else {
            TraceError("no conversion domain for format tag %u", domainTag);
            return STATUS_NOT_SUPPORTED;
        }
        ULONG source;
        ULONG destination;
        if (!SampleFormatIndex(sourceTag, sourceBits, &source) ||
            !SampleFormatIndex(destinationTag, destinationBits, &destination))
            return STATUS_NOT_SUPPORTED;
        const SampleConverterEntry& entry = SampleConverterTable[SampleFormatCount * (base + destination) + source];
        mix = entry.Mix;
        convert = entry.Convert;
    } else {
        TraceError("stream mode %u has no converters", streamMode);
        return STATUS_NOT_SUPPORTED;
    }

    converter->Mix = mix;
    converter->Convert = convert;
    converter->DstChannels = destinationChannels;
    converter->SrcChannels = sourceChannels;
    return STATUS_SUCCESS;
}

NTSTATUS SelectStreamConverter(SampleConverter* converter, USHORT domainTag, CStreamFormat* source,
                               CStreamFormat* destination)
{
    if (!converter || !source || !destination)
        return STATUS_INVALID_PARAMETER;
    USHORT mode = source->GetStreamMode();
    USHORT destinationMode = destination->GetStreamMode();
    if (mode != destinationMode) {
        TraceError("stream modes differ: source %u, destination %u", mode, destinationMode);
        return STATUS_NOT_SUPPORTED;
    }
    return SelectSampleConverter(converter, domainTag, source->GetFormatTag(), source->GetBitsPerSample(),
                                 source->GetChannels(), destination->GetFormatTag(),
                                 destination->GetBitsPerSample(), destination->GetChannels(), mode);
}
