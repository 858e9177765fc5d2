#include "usbaudiocl_packet.h"

#include <limits>

namespace {

constexpr ULONG FramesPerSecond = 1000;
constexpr ULONG MicroframesPerSecond = 8000;
constexpr ULONG MicroframesPerFrame = 8;
constexpr UCHAR HighSpeedMaxInterval = 4;  // 2^3 microframes: one packet per millisecond at the least
// wMaxPacketSize: bits 0-10 the bytes of one transaction; at high speed
// bits 11-12 the additional transactions per microframe (0 to 2).
constexpr USHORT MaxPacketSizeMask = 0x07FF;
constexpr ULONG AdditionalTransactionsShift = 11;
constexpr ULONG AdditionalTransactionsMask = 3;
constexpr ULONG MaxAdditionalTransactions = 2;

constexpr ULONG Gcd(ULONG a, ULONG b) { return b == 0 ? a : Gcd(b, a % b); }
constexpr ULONG PeriodOf(ULONG rate, ULONG unitsPerSecond) { return unitsPerSecond / Gcd(rate, unitsPerSecond); }
constexpr ULONGLONG CeilDiv(ULONGLONG a, ULONGLONG b) { return (a + b - 1) / b; }

template <ULONG N>
struct Sequence {
    ULONG Values[N];
};

// Entry k holds the samples that complete within unit k: the larger
// entries come first, and the sequence sums to rate x N / unitsPerSecond.
template <ULONG Rate, ULONG UnitsPerSecond>
constexpr Sequence<PeriodOf(Rate, UnitsPerSecond)> MakeSequence()
{
    Sequence<PeriodOf(Rate, UnitsPerSecond)> s{};
    for (ULONG k = 0; k < PeriodOf(Rate, UnitsPerSecond); ++k)
        s.Values[k] = (ULONG)(CeilDiv((ULONGLONG)(k + 1) * Rate, UnitsPerSecond) -
                              CeilDiv((ULONGLONG)k * Rate, UnitsPerSecond));
    return s;
}

template <ULONG Rate>
struct Pattern {
    static constexpr auto Frames = MakeSequence<Rate, FramesPerSecond>();
    static constexpr auto Microframes = MakeSequence<Rate, MicroframesPerSecond>();
    static constexpr SamplePatternRow Row()
    {
        return { Rate, PeriodOf(Rate, FramesPerSecond), Frames.Values, PeriodOf(Rate, MicroframesPerSecond),
                 Microframes.Values };
    }
};

// 705.6 kHz alternates its 1 ms frames; the microframe sequence follows the rule.
constexpr ULONG Frames705600[] = { 706, 705, 706, 705, 706 };
static_assert(sizeof(Frames705600) / sizeof(ULONG) == PeriodOf(705600, FramesPerSecond));

}  // namespace

constinit const SamplePatternRow SamplePatternTable[SamplePatternRowCount] = {
    Pattern<768000>::Row(),
    { 705600, 5, Frames705600, Pattern<705600>::Row().MicroframeCount, Pattern<705600>::Microframes.Values },
    Pattern<384000>::Row(),
    Pattern<352800>::Row(),
    Pattern<192000>::Row(),
    Pattern<176400>::Row(),
    Pattern<96000>::Row(),
    Pattern<88200>::Row(),
    Pattern<48000>::Row(),
    Pattern<44100>::Row(),
    Pattern<32000>::Row(),
    Pattern<22050>::Row(),
    Pattern<16000>::Row(),
    Pattern<11025>::Row(),
    Pattern<8000>::Row(),
};

const SamplePatternRow* FindSamplePattern(ULONG rate)
{
    for (const SamplePatternRow& row : SamplePatternTable) {
        if (row.Rate == rate)
            return &row;
    }
    return nullptr;
}

ULONG ServiceIntervalOf(BOOLEAN highSpeed, UCHAR bInterval)
{
    if (!highSpeed)
        return 1;
    UCHAR interval = bInterval < 1 ? 1 : bInterval > HighSpeedMaxInterval ? HighSpeedMaxInterval : bInterval;
    return 1u << (interval - 1);
}

ULONG StackMaxPacketSize(BOOLEAN highSpeed, USHORT wMaxPacketSize)
{
    ULONG size = wMaxPacketSize & MaxPacketSizeMask;
    if (!highSpeed)
        return size;
    ULONG additional = (wMaxPacketSize >> AdditionalTransactionsShift) & AdditionalTransactionsMask;
    // 3 is reserved: the stack refuses such an endpoint, so it carries nothing.
    if (additional > MaxAdditionalTransactions)
        return 0;
    return size * (additional + 1);
}

NTSTATUS ComputePacketSizing(const PacketFormat& format, PacketSizing* sizing)
{
    *sizing = {};
    sizing->ServiceInterval = 1;
    if (format.Channels == 0 || format.ContainerBits == 0 || format.Rate == 0)
        return STATUS_SUCCESS;

    ULONGLONG frameBytes = (ULONGLONG)format.Channels * (format.ContainerBits / 8);
    ULONG interval = ServiceIntervalOf(format.HighSpeed, format.bInterval);
    ULONG unitsPerSecond = format.HighSpeed ? MicroframesPerSecond : FramesPerSecond;
    ULONGLONG samplesPerSecondTimesInterval = (ULONGLONG)format.Rate * interval;  // U
    ULONGLONG nominal = samplesPerSecondTimesInterval / unitsPerSecond * frameBytes;
    ULONGLONG minimum = samplesPerSecondTimesInterval % unitsPerSecond == 0 ? nominal - frameBytes : nominal;
    ULONGLONG maximum = nominal + frameBytes;
    // What the pipe moves per (micro)frame, as the stack reads the field.
    ULONG maxPacket = StackMaxPacketSize(format.HighSpeed, format.wMaxPacketSize);
    if (format.ExtraPacket) {
        if (minimum > frameBytes)
            minimum -= frameBytes;
        if (nominal + 2 * frameBytes <= maxPacket)
            maximum = nominal + 2 * frameBytes;
    }
    constexpr ULONGLONG Limit = std::numeric_limits<ULONG>::max();
    if (frameBytes > Limit || maximum > Limit)
        return STATUS_INVALID_PARAMETER;

    // Capture buffers are sized from it: a transfer of whole milliseconds
    // then holds every packet of its plan at the pipe's MaximumPacketSize.
    ULONG maxBytesPerMs = maxPacket;
    if (format.HighSpeed)
        maxBytesPerMs = (interval < MicroframesPerFrame ? MicroframesPerFrame / interval : 1) * maxPacket;

    sizing->BytesPerFrame = (ULONG)frameBytes;
    sizing->ServiceInterval = interval;
    sizing->NominalPacketBytes = (ULONG)nominal;
    sizing->MinimumPacketBytes = (ULONG)minimum;
    sizing->MaximumPacketBytes = (ULONG)maximum;
    sizing->MaxBytesPerMs = maxBytesPerMs;
    sizing->ShortPacketAllowed = minimum != nominal;
    return STATUS_SUCCESS;
}

NTSTATUS ComputeImplicitTransferLimits(const PacketSizing& sizing, BOOLEAN highSpeed, ULONG milliseconds,
                                       ImplicitTransferLimits* limits)
{
    *limits = {};
    ULONGLONG packets = (ULONGLONG)milliseconds *
                        (highSpeed ? MicroframesPerFrame / sizing.ServiceInterval : 1);  // P
    // Keeps every product below 2^64.
    if (packets > std::numeric_limits<ULONG>::max())
        return STATUS_INVALID_PARAMETER;
    ULONGLONG nominal = sizing.NominalPacketBytes * packets;
    ULONGLONG minimum = sizing.MinimumPacketBytes * packets;
    ULONGLONG maximum = sizing.MaximumPacketBytes * packets;
    if (nominal > std::numeric_limits<ULONG>::max())
        return STATUS_INVALID_PARAMETER;
    limits->NominalBytes = (ULONG)nominal;
    if (sizing.BytesPerFrame == 0)
        return STATUS_SUCCESS;
    ULONGLONG below = (nominal - minimum) / sizing.BytesPerFrame;
    ULONGLONG above = (maximum - nominal) / sizing.BytesPerFrame;
    if (below > (ULONGLONG)std::numeric_limits<LONG>::max() || above > (ULONGLONG)std::numeric_limits<LONG>::max())
        return STATUS_INVALID_PARAMETER;
    limits->LowerFrameDeviation = -(LONG)below;
    limits->UpperFrameDeviation = (LONG)above;
    return STATUS_SUCCESS;
}
