// SSE2 reference loops: see converters_reference.h. Each loop handles four
// samples a step; the benchmark's spans are a multiple of four samples, so
// there is no tail.
#include "converters_reference.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>

namespace reference {
namespace {

// Integer scale: a sample left-aligned into 32 bits. Float scale: +-1.0.
__m128i ToInt(__m128 f)
{
    const __m128 x = _mm_mul_ps(f, _mm_set1_ps(2147483648.0f));
    // cvttps2dq gives 0x80000000 for NaN and out-of-range values: that is the
    // negative limit already; flip it for the positive one, clear it for NaN.
    __m128i v = _mm_cvttps_epi32(x);
    v = _mm_xor_si128(v, _mm_castps_si128(_mm_cmpge_ps(x, _mm_set1_ps(2147483648.0f))));
    return _mm_and_si128(v, _mm_castps_si128(_mm_cmpord_ps(x, x)));
}

__m128 ToFloat(__m128i v) { return _mm_mul_ps(_mm_cvtepi32_ps(v), _mm_set1_ps(1.0f / 2147483648.0f)); }

__m128i AddSaturated(__m128i a, __m128i b)
{
    const __m128i sum = _mm_add_epi32(a, b);
    const __m128i overflow = _mm_srai_epi32(_mm_and_si128(_mm_xor_si128(a, sum), _mm_xor_si128(b, sum)), 31);
    const __m128i limit = _mm_xor_si128(_mm_srai_epi32(a, 31), _mm_set1_epi32(INT32_MAX));
    return _mm_or_si128(_mm_andnot_si128(overflow, sum), _mm_and_si128(overflow, limit));
}

struct S16 {
    static constexpr size_t Bytes = 2;
    static constexpr bool Exact = true;
    static __m128i Int(const UCHAR* p)
    {
        return _mm_unpacklo_epi16(_mm_setzero_si128(), _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static void PutInt(UCHAR* p, __m128i v)
    {
        const __m128i s = _mm_srai_epi32(v, 16);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(s, s));
    }
    static __m128 Flt(const UCHAR* p) { return ToFloat(Int(p)); }
    static void PutFlt(UCHAR* p, __m128 f) { PutInt(p, ToInt(f)); }
};

struct S24 {
    static constexpr size_t Bytes = 3;
    static constexpr bool Exact = true;
    static __m128i Int(const UCHAR* p)
    {
        // Four 32-bit lanes at byte offsets 0, 3, 6 and 9, shifted left by
        // a byte so that each sample's top byte lands in the lane's top byte.
        uint32_t last;
        memcpy(&last, p + 8, 4);
        const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                             _mm_cvtsi32_si128(static_cast<int>(last)));
        const __m128i lanes01 = _mm_unpacklo_epi32(x, _mm_srli_si128(x, 3));
        const __m128i lanes23 = _mm_unpacklo_epi32(_mm_srli_si128(x, 6), _mm_srli_si128(x, 9));
        return _mm_slli_epi32(_mm_unpacklo_epi64(lanes01, lanes23), 8);
    }
    static void PutInt(UCHAR* p, __m128i v)
    {
        // The three upper bytes of each lane, packed: pairs of lanes into six
        // bytes of each half, then the upper half's six bytes after the lower's.
        const __m128i s = _mm_srli_epi32(v, 8);
        const __m128i lowLane = _mm_set_epi32(0, -1, 0, -1);
        const __m128i pairs = _mm_or_si128(_mm_and_si128(s, lowLane), _mm_srli_epi64(_mm_andnot_si128(lowLane, s), 8));
        const __m128i packed = _mm_or_si128(_mm_move_epi64(pairs), _mm_slli_si128(_mm_unpackhi_epi64(pairs, pairs), 6));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), packed);
        const uint32_t last = static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 8)));
        memcpy(p + 8, &last, 4);
    }
    static __m128 Flt(const UCHAR* p) { return ToFloat(Int(p)); }
    static void PutFlt(UCHAR* p, __m128 f) { PutInt(p, ToInt(f)); }
};

struct S32 {
    static constexpr size_t Bytes = 4;
    static constexpr bool Exact = false;
    static __m128i Int(const UCHAR* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void PutInt(UCHAR* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    static __m128 Flt(const UCHAR* p) { return ToFloat(Int(p)); }
    static void PutFlt(UCHAR* p, __m128 f) { PutInt(p, ToInt(f)); }
};

struct F32 {
    static constexpr size_t Bytes = 4;
    static constexpr bool Exact = false;
    static __m128 Flt(const UCHAR* p) { return _mm_loadu_ps(reinterpret_cast<const float*>(p)); }
    static void PutFlt(UCHAR* p, __m128 f) { _mm_storeu_ps(reinterpret_cast<float*>(p), f); }
    static __m128i Int(const UCHAR* p) { return ToInt(Flt(p)); }
    static void PutInt(UCHAR* p, __m128i v) { PutFlt(p, ToFloat(v)); }
};

enum class Kind { Copy, IntConvert, IntMix, FloatConvert, FloatMix, AddS16 };

// The cheapest arithmetic that gives the entry's bytes: exact formats take
// the integer path in the float domain, equal formats copy where nothing
// changes, two PCM16 streams mix with the 16-bit saturating add.
template <class D, class S>
constexpr Kind KindOf(bool floatDomain, bool mix)
{
    constexpr bool same = std::is_same_v<D, S>;
    constexpr bool dFloat = std::is_same_v<D, F32>;
    constexpr bool sFloat = std::is_same_v<S, F32>;
    constexpr bool s16 = std::is_same_v<D, S16> && std::is_same_v<S, S16>;
    if (!floatDomain || (S::Exact && D::Exact) || (!mix && (dFloat != sFloat || (!sFloat && S::Exact)))) {
        if (mix)
            return s16 ? Kind::AddS16 : Kind::IntMix;
        return same && !dFloat ? Kind::Copy : Kind::IntConvert;
    }
    if (mix)
        return Kind::FloatMix;
    // Float to float copies; PCM32 to PCM32 rounds to 24 significant bits.
    return same && dFloat ? Kind::Copy : Kind::FloatConvert;
}

template <class D, class S, Kind K>
void Loop(UCHAR* d, const UCHAR* s, size_t samples)
{
    if constexpr (K == Kind::Copy) {
        memcpy(d, s, samples * D::Bytes);
        return;
    }
    for (size_t i = 0; i < samples; i += 4, d += 4 * D::Bytes, s += 4 * S::Bytes) {
        if constexpr (K == Kind::IntConvert) {
            D::PutInt(d, S::Int(s));
        } else if constexpr (K == Kind::IntMix) {
            D::PutInt(d, AddSaturated(D::Int(d), S::Int(s)));
        } else if constexpr (K == Kind::FloatConvert) {
            D::PutFlt(d, S::Flt(s));
        } else if constexpr (K == Kind::FloatMix) {
            D::PutFlt(d, _mm_add_ps(D::Flt(d), S::Flt(s)));
        } else {
            const __m128i a = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d));
            const __m128i b = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(d), _mm_adds_epi16(a, b));
        }
    }
}

template <class D, class S>
SpanLoop Pick(bool floatDomain, bool mix)
{
    switch (KindOf<D, S>(floatDomain, mix)) {
    case Kind::Copy: return &Loop<D, S, Kind::Copy>;
    case Kind::IntConvert: return &Loop<D, S, Kind::IntConvert>;
    case Kind::IntMix: return &Loop<D, S, Kind::IntMix>;
    case Kind::FloatConvert: return &Loop<D, S, Kind::FloatConvert>;
    case Kind::FloatMix: return &Loop<D, S, Kind::FloatMix>;
    case Kind::AddS16: return &Loop<D, S, Kind::AddS16>;
    }
    return nullptr;
}

template <class D>
SpanLoop PickSource(ULONG source, bool floatDomain, bool mix)
{
    switch (source) {
    case 0: return Pick<D, S16>(floatDomain, mix);
    case 1: return Pick<D, S24>(floatDomain, mix);
    case 2: return Pick<D, S32>(floatDomain, mix);
    default: return Pick<D, F32>(floatDomain, mix);
    }
}

}  // namespace

SpanLoop Sse2Loop(ULONG entry, bool mix)
{
    const bool floatDomain = entry >= SampleFormatCount * SampleFormatCount;
    const ULONG destination = (entry / SampleFormatCount) % SampleFormatCount;
    const ULONG source = entry % SampleFormatCount;
    switch (destination) {
    case 0: return PickSource<S16>(source, floatDomain, mix);
    case 1: return PickSource<S24>(source, floatDomain, mix);
    case 2: return PickSource<S32>(source, floatDomain, mix);
    default: return PickSource<F32>(source, floatDomain, mix);
    }
}

}  // namespace reference

#else

namespace reference {
SpanLoop Sse2Loop(ULONG, bool) { return nullptr; }
}  // namespace reference

#endif
