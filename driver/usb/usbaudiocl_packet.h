// Packet arithmetic of the streaming interfaces: the sample pattern of each
// supported rate and the packet sizes of a selected format. Pure functions
// of their arguments; CUSBAudioCL (usbaudiocl_format.cpp) applies them to
// its records, the transfer code (usbaudiocl_transfer.cpp) walks the rows.
#pragma once

#include <wdm.h>

// Samples per 1 ms frame and per 125 us microframe of one rate. Each
// sequence repeats with the smallest period that holds a whole number of
// samples (FrameCount = 1000 / gcd(Rate, 1000), MicroframeCount =
// 8000 / gcd(Rate, 8000)), sums to Rate x period, and starts with its
// larger entries.
struct SamplePatternRow {
    ULONG Rate;
    ULONG FrameCount;
    const ULONG* FrameCounts;
    ULONG MicroframeCount;
    const ULONG* MicroframeCounts;
};

constexpr ULONG SamplePatternRowCount = 15;
// From 768000 Hz down to 8000 Hz, the order of the search.
extern const SamplePatternRow SamplePatternTable[SamplePatternRowCount];

// The row of a rate, or NULL when the table has none.
const SamplePatternRow* FindSamplePattern(ULONG rate);

// Packet sizes of one format on one data endpoint. Byte counts are per
// packet, one packet every ServiceInterval (micro)frames.
struct PacketSizing {
    ULONG BytesPerFrame;        // F: channels x container bytes
    ULONG ServiceInterval;      // I: (micro)frames per packet
    ULONG NominalPacketBytes;
    ULONG MinimumPacketBytes;
    ULONG MaximumPacketBytes;
    ULONG MaxBytesPerMs;        // H: what the endpoint can move in 1 ms
    BOOLEAN ShortPacketAllowed; // minimum differs from nominal
};

struct PacketFormat {
    ULONG Rate;
    ULONG Channels;
    ULONG ContainerBits;
    BOOLEAN HighSpeed;
    UCHAR bInterval;            // of the data endpoint descriptor
    USHORT wMaxPacketSize;      // of the data endpoint descriptor, as sent (StackMaxPacketSize reads it)
    BOOLEAN ExtraPacket;        // implicit feedback with QuirkExtraPacket
};

// The pipe's MaximumPacketSize as the stack derives it from an endpoint's
// wMaxPacketSize: bits 0-10, at high speed times 1 + bits 11-12 (0 for the
// reserved 3, an endpoint the stack refuses). Bits 11-15 mean nothing more.
ULONG StackMaxPacketSize(BOOLEAN highSpeed, USHORT wMaxPacketSize);

// The (micro)frames between packets as the pipe is scheduled: at high speed
// 2^(bInterval-1) with bInterval clamped to 1..4, at full speed every frame,
// the same clamp CUSBAudioCL::CheckPipeInterval applies to the pipe.
ULONG ServiceIntervalOf(BOOLEAN highSpeed, UCHAR bInterval);

// Fills sizing. A format with no channels, container or rate gives zero
// sizes, H 0 and I 1 (a closed stream). STATUS_INVALID_PARAMETER when a
// size does not fit 32 bits (a rate or layout no endpoint can carry).
NTSTATUS ComputePacketSizing(const PacketFormat& format, PacketSizing* sizing);

// What one implicit-feedback transfer of milliseconds ms may carry: the
// nominal bytes and the captured-minus-nominal frame limits. The limits are
// 0 when F is 0 (no format). STATUS_INVALID_PARAMETER when a value does not
// fit its type.
struct ImplicitTransferLimits {
    ULONG NominalBytes;
    LONG LowerFrameDeviation;   // <= 0
    LONG UpperFrameDeviation;   // >= 0
};
NTSTATUS ComputeImplicitTransferLimits(const PacketSizing& sizing, BOOLEAN highSpeed, ULONG milliseconds,
                                       ImplicitTransferLimits* limits);
