// Sample-format converters: the frame loops that move interleaved frames
// between endpoints of different sample formats. A route chooses one pair
// of loops (mix and convert) when it starts and calls it for every block:
// the render mix adds each render input's frames into a render transfer
// that was filled with silence (domain: the device's render format tag),
// the WaveRT capture route overwrites the capture stream's buffer with the
// device's frames (domain: the device's capture format tag).
//
// Formats: PCM 16, 24 (3 bytes, packed) and 32 bits, little-endian signed;
// IEEE single, full scale +-1.0. The domain decides the arithmetic:
//   integer (WAVE_FORMAT_PCM): samples are left-aligned into 32 bits,
//     floats enter as round-toward-zero, saturated, NaN 0; mixes add in 64
//     bits and saturate. PCM to PCM is an exact shift or byte move.
//   float (WAVE_FORMAT_IEEE_FLOAT): PCM samples enter as single(value) x
//     2^-31, mixes add in single precision; a float destination keeps the
//     sum as it is (no saturation), a PCM destination stores it saturated.
// Only the first min(destination, source) channels of each frame are
// touched: extra destination channels keep their contents, extra source
// channels are skipped. No channel mapping, down-mix or dither.
//
// In DSD native mode only 32-bit containers in the integer domain are
// accepted, and both loops copy the words as they are.
//
// The loops keep no state and touch only the two buffers given, which must
// not overlap. They use single-precision floating point directly; the
// platform needs no saved floating-point state for that at DISPATCH_LEVEL.
// IRQL: everything at <= DISPATCH_LEVEL.
#pragma once

#include <mmreg.h>
#include <wdm.h>

class CStreamFormat;


// One frame loop: for each of frames, applies the sample operation to the
// first min(dstChannels, srcChannels) samples, then steps the destination by
// dstChannels samples and the source by srcChannels samples.
typedef void (*SampleFrameLoop)(void* destination, ULONG dstChannels, const void* source, ULONG srcChannels,
                                ULONG frames);

// The pair a route uses, chosen once at start. All zero (no loops) while
// the route is stopped.
struct SampleConverter {
    SampleFrameLoop Mix = nullptr;        // adds source frames into the destination
    SampleFrameLoop Convert = nullptr;    // overwrites the destination
    ULONG DstChannels = 0;
    ULONG SrcChannels = 0;

    void Reset() { *this = SampleConverter(); }
};

struct SampleConverterEntry {
    SampleFrameLoop Mix;
    SampleFrameLoop Convert;
};

// Format indexes: PCM16 0, PCM24 1, PCM32 2, float 3. Entry number =
// 4 x (domain base + destination index) + source index, with the domain base
// 0 for the integer domain and 4 for the float domain. Entries whose results
// coincide share one function.
constexpr ULONG SampleFormatCount = 4;
constexpr ULONG SampleConverterTableSize = 32;
extern const SampleConverterEntry SampleConverterTable[SampleConverterTableSize];

// The format index of tag and container bits. false, with an error trace
// naming the tag or the width, for any format without one.
bool SampleFormatIndex(USHORT tag, ULONG bits, ULONG* index);

// Whether frames of this format can be converted. The channel count is not
// looked at.
bool IsSampleFormatSupported(USHORT tag, ULONG channels, ULONG bits);

// Fills converter with the pair for the two formats in the domain of
// domainTag. STATUS_NOT_SUPPORTED (traced) for a stream mode other than PCM
// or DSD native, a DSD pair that is not 32-bit PCM on both sides in the
// integer domain, a domain tag other than PCM or float, or a format without
// an index; converter is then left as it was.
NTSTATUS SelectSampleConverter(SampleConverter* converter, USHORT domainTag, USHORT sourceTag, ULONG sourceBits,
                               ULONG sourceChannels, USHORT destinationTag, ULONG destinationBits,
                               ULONG destinationChannels, USHORT streamMode);

// The same from two endpoints' formats. STATUS_INVALID_PARAMETER for a
// missing endpoint, STATUS_NOT_SUPPORTED when their stream modes differ.
NTSTATUS SelectStreamConverter(SampleConverter* converter, USHORT domainTag, CStreamFormat* source,
                               CStreamFormat* destination);

// One block through the chosen pair. A converter with no pair selected
// leaves the destination as it is.
inline void MixFrames(const SampleConverter& converter, void* destination, const void* source, ULONG frames)
{
    if (converter.Mix)
        converter.Mix(destination, converter.DstChannels, source, converter.SrcChannels, frames);
}

inline void ConvertFrames(const SampleConverter& converter, void* destination, const void* source, ULONG frames)
{
    if (converter.Convert)
        converter.Convert(destination, converter.DstChannels, source, converter.SrcChannels, frames);
}
