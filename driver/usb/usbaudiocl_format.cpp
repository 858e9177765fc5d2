// CUSBAudioCL format and rate selection: which alternate setting carries a
// stream format, the sampling frequency, the packet sizes of the selected
// format, and the capability questions of the adapter and the data ranges.
#include "usbaudiocl.h"

#include "asformat.h"
#include "trace.h"

namespace {

// Index of the attributes byte in a class-specific endpoint descriptor, behind its length, type
// and subtype bytes. Both the rate probe and the rate request depend on a bit in it.
constexpr ULONG CsEndpointAttributesOffset = 3;

constexpr ULONG BitsPerByte = 8;
constexpr ULONG EightBitResolution = 8;
// The control selector goes in the high byte of the request's value field. The low byte stays 0.
constexpr USHORT SamplingFrequencyValue = UAC1_EP_SAMPLING_FREQ_SELECTOR << 8;

// The wave format each class format code stands for.
struct Uac2FormatBit {
    ULONG Bit;
    USHORT WaveTag;
};
// A 2.0 format field is a bit mask, so several rows can apply to one alternate. PCM and PCM8 share
// a wave tag and may therefore be set together.
constexpr Uac2FormatBit Uac2FormatBits[] = {
    { UAC2_FORMAT_PCM,        WAVE_FORMAT_PCM },
    { UAC2_FORMAT_PCM8,       WAVE_FORMAT_PCM },
    { UAC2_FORMAT_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT },
    { UAC2_FORMAT_ALAW,       WAVE_FORMAT_ALAW },
    { UAC2_FORMAT_MULAW,      WAVE_FORMAT_MULAW },
};
struct Uac1FormatTag {
    USHORT FormatTag;
    USHORT WaveTag;
};
// Unlike the 2.0 mask, a 1.0 alternate names exactly one format, so rows are compared for
// equality.
constexpr Uac1FormatTag Uac1FormatTags[] = {
    { UAC1_FORMAT_PCM,        WAVE_FORMAT_PCM },
    { UAC1_FORMAT_PCM8,       WAVE_FORMAT_PCM },
    { UAC1_FORMAT_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT },
    { UAC1_FORMAT_ALAW,       WAVE_FORMAT_ALAW },
    { UAC1_FORMAT_MULAW,      WAVE_FORMAT_MULAW },
};

// Returns 0 for a code outside the table. Uac1FormatFits refuses a wanted tag of 0, so an unknown
// code cannot match by accident.
USHORT WaveTagOf(USHORT formatTag)
{
    for (const Uac1FormatTag& row : Uac1FormatTags) {
        if (row.FormatTag == formatTag)
            return row.WaveTag;
    }
    return 0;
}

// A 2.0 FORMAT_TYPE long enough for the Type I fields.
const UCHAR* Uac2TypeI(const AlternateSetting& alt)
{
    // Byte 0 of a descriptor is its own length. Checking it here lets callers read the subslot and
    // resolution bytes after a null test alone.
    return alt.FormatType && alt.FormatType[0] >= Uac2TypeILength ? alt.FormatType : nullptr;
}

// A 1.0 Type I FORMAT_TYPE; the validator has checked that its rates fit.
const UCHAR* Uac1TypeI(const AlternateSetting& alt)
{
    return alt.FormatType && alt.FormatType[FormatTypeOffset] == UAC_FORMAT_TYPE_I ? alt.FormatType : nullptr;
}

// Frequencies are stored one after another as 24-bit little-endian values. The caller keeps n
// inside the table, as nothing is checked here.
ULONG Uac1Frequency(const UCHAR* format, ULONG n)
{
    return ReadLe24(format + Uac1FrequenciesOffset + Uac1FrequencyLength * n);
}

// The rates a 1.0 Type I format offers: a continuous range (bSamFreqType 0)
// or a list. visit(low, high) once per range or value.
template <typename Visit>
void ForEachUac1Rate(const UCHAR* format, Visit&& visit)
{
    // A count of 0 still means two stored values: the lower edge in entry 0 and the upper edge in
    // entry 1.
    ULONG listed = format[Uac1FreqTypeOffset];
    if (listed == 0) {
        visit(Uac1Frequency(format, 0), Uac1Frequency(format, 1));
        return;
    }
    // A listed rate is passed as a range of one value, so visitors can use the same low and high
    // test for both kinds.
    for (ULONG n = 0; n < listed; ++n)
        visit(Uac1Frequency(format, n), Uac1Frequency(format, n));
}

bool Uac1OffersRate(const UCHAR* format, ULONG rate)
{
    bool offered = false;
    // The walk cannot be stopped early, so a hit has to be kept. With 44100 and 48000 listed and
    // 44100 wanted, the second visit would otherwise overwrite the first one's true with false.
    ForEachUac1Rate(format, [&](ULONG low, ULONG high) { offered = offered || (low <= rate && rate <= high); });
    return offered;
}

// Rates devices commonly run at, tried inside continuous ranges.
constexpr ULONG CommonSampleRates[] = { 8000,  11025,  16000,  22050,  24000,  32000,  44100,  48000,
                                        88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000 };

template <typename T>
T Max(T a, T b) { return a > b ? a : b; }
template <typename T>
T Min(T a, T b) { return a < b ? a : b; }

}  // namespace

// ---------------------------------------------------------------------------
// FindAlternateSetting

namespace {

// Whether a 2.0 Type I alternate carries the wave format: every format bit
// it sets stands for the tag, and its resolution has the bit it needs.
bool Uac2FormatFits(const AlternateSetting& alt, USHORT formatTag)
{
    const UCHAR* general = alt.AsGeneral;
    const UCHAR* format = Uac2TypeI(alt);
    // Only after this test may the general and format descriptors be read. Callers that get true
    // from this function rely on both being present.
    if (!general || !format || general[Uac2GeneralFormatTypeOffset] != UAC_FORMAT_TYPE_I)
        return false;
    ULONG formats = ReadLe32(general + Uac2GeneralFormatsOffset);
    // One foreign bit is enough to refuse. An alternate that sets both PCM and IEEE_FLOAT fits
    // neither tag, since each tag trips over the other's row. Bits outside the table are ignored.
    for (const Uac2FormatBit& row : Uac2FormatBits) {
        if ((formats & row.Bit) && row.WaveTag != formatTag)
            return false;
    }
    ULONG bits = format[Uac2ResolutionOffset];
    // An 8-bit resolution needs the PCM8 bit, while any other needs PCM or IEEE_FLOAT. An
    // alternate with only A-law or mu-law bits passes the loop above for its own tag but ends
    // here, as does one with no bits set.
    ULONG needed = bits == EightBitResolution ? UAC2_FORMAT_PCM8 : UAC2_FORMAT_PCM | UAC2_FORMAT_IEEE_FLOAT;
    return (formats & needed) != 0;
}

// The same for a 1.0 Type I alternate and its wFormatTag.
bool Uac1FormatFits(const AlternateSetting& alt, USHORT formatTag)
{
    const UCHAR* format = Uac1TypeI(alt);
    if (!alt.AsGeneral || !format || formatTag == 0)
        return false;
    USHORT tag = ReadLe16(alt.AsGeneral + Uac1GeneralFormatTagOffset);
    if (WaveTagOf(tag) != formatTag)
        return false;
    // A-law and mu-law codes get past the tag comparison but are refused by both branches here, so
    // only PCM, PCM8 and IEEE_FLOAT can fit. PCM8 fits at 8 bits only, and the other two at any
    // other resolution.
    return format[Uac1ResolutionOffset] == EightBitResolution ? tag == UAC1_FORMAT_PCM8
                                                               : tag == UAC1_FORMAT_PCM || tag == UAC1_FORMAT_IEEE_FLOAT;
}

}  // namespace

USHORT CUSBAudioCL::AlternateWaveFormat(const AlternateSetting& alt, BOOLEAN audio20)
{
    if (!alt.DataEndpoint)
        return 0;
    constexpr USHORT OpenableTags[] = { WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT };
    // The order of the tags does not matter, because the fit tests let an alternate match at most
    // one of them.
    for (USHORT tag : OpenableTags) {
        if (audio20 ? Uac2FormatFits(alt, tag) : Uac1FormatFits(alt, tag))
            return tag;
    }
    return 0;
}

// The outputs are written only when TRUE is returned. The rate is not looked at, because in 2.0 it
// belongs to the clock and FindAlternateSetting has asked that beforehand.
BOOLEAN CUSBAudioCL::Uac2AlternateQualifies(const AlternateSetting& alt, USHORT formatTag, ULONG* channels,
                                            ULONG* containerBits, ULONG* resolution)
{
    if (!Uac2FormatFits(alt, formatTag))
        return FALSE;
    const UCHAR* general = alt.AsGeneral;
    const UCHAR* format = alt.FormatType;
    ULONG bits = format[Uac2ResolutionOffset];
    *channels = general[Uac2GeneralChannelsOffset];
    *containerBits = format[Uac2SubslotOffset] * BitsPerByte;
    *resolution = bits;
    return TRUE;
}

// Not qualifying is no error: the call succeeds with *qualifies FALSE and the other outputs
// untouched. A failure status comes only from the probe, when the interface could not be put back
// on its former alternate.
NTSTATUS CUSBAudioCL::Uac1AlternateQualifies(StreamingInterface* node, ULONG index, USHORT formatTag, ULONG rate,
                                             BOOLEAN* qualifies, ULONG* channels, ULONG* containerBits,
                                             ULONG* resolution)
{
    *qualifies = FALSE;
    const AlternateSetting& alt = node->Alternates[index];
    const UCHAR* format = Uac1TypeI(alt);
    if (!Uac1FormatFits(alt, formatTag) || !Uac1OffersRate(format, rate))
        return STATUS_SUCCESS;
    ULONG bits = format[Uac1ResolutionOffset];
    // A capture endpoint that lists rates but cannot be set runs at one of
    // them: the device is asked which.
    bool settable = alt.CsEndpoint && (alt.CsEndpoint[CsEndpointAttributesOffset] & UAC1_EP_SAMPLING_FREQ_CONTROL);
    // Only a list of two or more rates leaves the question open. A single listed rate has already
    // matched, and a continuous range is accepted without asking.
    if (node->Direction && format[Uac1FreqTypeOffset] > 1 && !settable) {
        BOOLEAN matches = FALSE;
        NTSTATUS status = ProbeEndpointRate(node, index, rate, &matches);
        // Covers two outcomes with one return: a failed probe hands on its error, while a
        // different rate returns success with *qualifies still FALSE.
        if (!NT_SUCCESS(status) || !matches)
            return status;
    }
    *channels = format[Uac1ChannelsOffset];
    *containerBits = format[Uac1SubframeOffset] * BitsPerByte;
    *resolution = bits;
    *qualifies = TRUE;
    return STATUS_SUCCESS;
}

// Asks the device which rate an endpoint runs at. An endpoint exists only while its alternate is
// selected, so the interface is switched to that alternate for the question and then back. The
// return status tells whether the interface is back where it was, and *matches carries the answer.
// A refused or short reply is simply no match.
NTSTATUS CUSBAudioCL::ProbeEndpointRate(StreamingInterface* node, ULONG index, ULONG rate, BOOLEAN* matches)
{
    PAGED_CODE();
    *matches = FALSE;
    const USB_ENDPOINT_DESCRIPTOR* endpoint = node->Alternates[index].DataEndpoint;
    ULONG previous = node->CurrentAlternate;
    // If the alternate is already selected, nothing is switched and the existing pipes stay valid,
    // so there is nothing to restore either.
    bool switched = index != previous;
    if (switched) {
        NTSTATUS status = SelectAlternate(node->InterfaceNumber, (UCHAR)index);
        if (!NT_SUCCESS(status))
            return STATUS_SUCCESS;     // not selectable: it does not qualify; the old selection stands
    }
    UCHAR value[Uac1FrequencyLength] = {};
    ULONG returned = 0;
    NTSTATUS status = ClassRequest(UAC_GET_ENDPOINT_REQUEST, UAC1_GET_CUR, SamplingFrequencyValue,
                                   endpoint->bEndpointAddress, sizeof(value), value, &returned);
    *matches = NT_SUCCESS(status) && returned == sizeof(value) && ReadLe24(value) == rate;
    TraceEvents(TraceFlagDetail, "interface %u alternate %u: endpoint %02X runs at %u Hz (0x%08X, %u bytes)",
                node->InterfaceNumber, index, endpoint->bEndpointAddress, ReadLe24(value), (ULONG)status, returned);
    if (!switched)
        return STATUS_SUCCESS;

    // Each selection replaced the interface's pipe information: the
    // record's pipes are looked up again whatever happens next.
    status = SelectAlternate(node->InterfaceNumber, (UCHAR)previous);
    if (!NT_SUCCESS(status)) {
        TraceError("interface %u: alternate %u not selected again after the rate probe, 0x%08X",
                   node->InterfaceNumber, previous, (ULONG)status);
        // The interface is still on the probed alternate. Recording that keeps CurrentAlternate
        // true to the device, since SelectFormat compares against it to decide whether to switch.
        node->CurrentAlternate = index;
    }
    BindPipes();
    return status;
}

// Picks the alternate for a wave format: the first with exactly the wanted channels and
// resolution, otherwise the widest that carries the tag. The fallback can differ from the request,
// so callers must use the returned channels and container bits rather than their own.
NTSTATUS CUSBAudioCL::FindAlternateSetting(StreamingInterface* node, USHORT formatTag, ULONG channels, ULONG bits,
                                           ULONG rate, ULONG* outChannels, ULONG* outContainerBits,
                                           ULONG* outAlternate)
{
    PAGED_CODE();
    // Any zero means the stream is being closed. Alternate 0 is chosen without asking the clock or
    // the descriptors, and the 0 container bits tell SelectFormat that nothing streams.
    if (channels == 0 || bits == 0 || rate == 0) {
        *outAlternate = 0;
        *outContainerBits = 0;
        *outChannels = channels;
        return STATUS_SUCCESS;
    }
    if (Audio20) {
        CUSBAudioClockEntity* clock = GetClock(node);
        if (!clock) {
            TraceError("interface %u: no clock to ask for %u Hz", node->InterfaceNumber, rate);
            return STATUS_NOT_SUPPORTED;
        }
        // In 2.0 the rate does not depend on the alternate, so one question before the loop
        // settles it for all of them.
        NTSTATUS status = clock->IsFrequencySupported(rate);
        if (!NT_SUCCESS(status))
            return status;
    }

    bool found = false;
    ULONG best = 0, bestChannels = 0, bestContainer = 0;
    // Starts at 1 because alternate 0 is the idle setting used for closing.
    for (ULONG i = 1; i < node->AlternateCount; ++i) {
        const AlternateSetting& alt = node->Alternates[i];
        if (!alt.DataEndpoint || !alt.AsGeneral || !alt.FormatType)
            continue;
        BOOLEAN qualifies = FALSE;
        ULONG altChannels = 0, container = 0, resolution = 0;
        if (Audio20) {
            qualifies = Uac2AlternateQualifies(alt, formatTag, &altChannels, &container, &resolution);
        } else {
            NTSTATUS status =
                Uac1AlternateQualifies(node, i, formatTag, rate, &qualifies, &altChannels, &container, &resolution);
            // Ends the whole search: the probe has left the interface on another alternate, and
            // trying more would build on that state.
            if (!NT_SUCCESS(status))
                return status;
        }
        if (!qualifies)
            continue;
        // Compares the resolution, not the container. A request for 24 bits matches 24-bit samples
        // in a 32-bit container, and the 32 is returned separately.
        if (altChannels == channels && resolution == bits) {
            *outAlternate = i;
            *outChannels = altChannels;
            *outContainerBits = container;
            return STATUS_SUCCESS;
        }
        // No exact match yet: the widest so far, ties to the later one.
        if (altChannels >= bestChannels && container >= bestContainer) {
            // Both measures must be at least as large as the best so far. After 2 channels in 32
            // bits, an alternate with 8 channels in 16 bits is passed over because 16 is below 32.
            // The first qualifying alternate always gets in, as both bests start at 0.
            found = true;
            best = i;
            bestChannels = altChannels;
            bestContainer = container;
        }
    }
    if (!found) {
        TraceError("interface %u: no alternate setting for format %u, %u channels, %u bits, %u Hz",
                   node->InterfaceNumber, formatTag, channels, bits, rate);
        return STATUS_NOT_SUPPORTED;
    }
    *outAlternate = best;
    *outChannels = bestChannels;
    *outContainerBits = bestContainer;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// SelectStreamingFormat

struct SelectedFormat {
    // Channels and container bits are those of the chosen alternate, not of the request.
    ULONG Channels;
    ULONG ContainerBits;
    // The most bytes a transfer of the requested length can need: the sizing's largest bytes per
    // millisecond times the milliseconds.
    ULONG MaxTransferBytes;
    PacketSizing Sizing;
    // Worked out for every selection, but handed out only by the overload that selects with
    // implicit true.
    ImplicitTransferLimits Limits;
};

// Common path of both SelectStreamingFormat overloads. It finds the alternate, computes sizes,
// sets the 2.0 clock, switches the interface, binds the pipes, sets the 1.0 endpoint rate and only
// then stores the packet sizes in the node. Each step returns at once on failure, so the node
// never holds packet sizes of a format the device refused.
NTSTATUS CUSBAudioCL::SelectFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG milliseconds, bool implicit, SelectedFormat* result)
{
    PAGED_CODE();
    *result = {};
    StreamingInterface* node = GetNode(direction);
    if (!node)
        return STATUS_INVALID_PARAMETER;

    bool open = channels != 0 && bits != 0 && rate != 0;
    if (!direction) {
        if (node->FeedbackPipe) {
            KLOCK_QUEUE_HANDLE hold;
            // The feedback values are shared, so both are cleared under the lock. Old measurements
            // belong to the previous format and must not pace the next one. This happens before
            // the search, so it also applies when the selection fails later.
            KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
            node->AppliedFeedback = 0;
            node->LatestFeedback = 0;
            KeReleaseInStackQueuedSpinLock(&hold);
            node->LastFeedbackPacket = 0;
        }
        // Explicitly paced rendering needs a sample pattern for its rate, so a rate without one is
        // refused before the device is touched. Closing and implicit selection skip this and leave
        // PatternRow as it is.
        if (!implicit && open) {
            const SamplePatternRow* row = FindSamplePattern(rate);
            if (!row) {
                TraceError("render at %u Hz: no sample pattern", rate);
                return STATUS_NOT_SUPPORTED;
            }
            PatternRow = row;
        }
    }

    ULONG index = 0;
    NTSTATUS status =
        FindAlternateSetting(node, formatTag, channels, bits, rate, &result->Channels, &result->ContainerBits, &index);
    if (!NT_SUCCESS(status))
        return status;
    const AlternateSetting& alt = node->Alternates[index];

    // The sizes are worked out before anything changes, so that a format no
    // endpoint can carry leaves the device as it was.
    PacketFormat format = {};
    // Without a data endpoint, as when closing on an idle alternate, the format stays all zero and
    // the sizing is computed from that.
    if (alt.DataEndpoint) {
        format = { rate, result->Channels, result->ContainerBits, HighSpeed, alt.DataEndpoint->bInterval,
                   alt.DataEndpoint->wMaxPacketSize, implicit && ExtraPacketQuirk };
    }
    status = ComputePacketSizing(format, &result->Sizing);
    // The limits are derived from the sizing, so they are computed only if that succeeded.
    if (NT_SUCCESS(status))
        status = ComputeImplicitTransferLimits(result->Sizing, HighSpeed, milliseconds, &result->Limits);
    // Multiplied in 64 bits so that an overflow can be seen. 1000 bytes per ms over 5,000,000 ms
    // gives 5,000,000,000, above the 4,294,967,295 a ULONG holds, and the next test refuses it
    // instead of storing a wrapped size.
    ULONGLONG maxTransfer = (ULONGLONG)result->Sizing.MaxBytesPerMs * milliseconds;
    if (NT_SUCCESS(status) && maxTransfer > MAXULONG)
        status = STATUS_INVALID_PARAMETER;
    if (!NT_SUCCESS(status)) {
        TraceError("interface %u alternate %u: %u Hz x %u channels x %u bits over %u ms has no packet sizes",
                   node->InterfaceNumber, index, rate, result->Channels, result->ContainerBits, milliseconds);
        return status;
    }
    result->MaxTransferBytes = (ULONG)maxTransfer;

    // Judged by what was found, not by what was asked: the closing path returns 0 container bits,
    // which keeps the clock and endpoint rate requests below from being sent.
    bool streaming = result->Channels != 0 && result->ContainerBits != 0 && rate != 0;
    if (Audio20 && streaming) {
        CUSBAudioClockEntity* clock = GetClock(node);
        status = clock ? clock->SetFrequency(rate) : STATUS_NOT_SUPPORTED;
        if (!NT_SUCCESS(status))
            return status;
    }

    // Switching is skipped when the setting is already right. CurrentAlternate changes only after
    // the device has accepted the new one.
    if (index != node->CurrentAlternate) {
        status = SelectAlternate(node->InterfaceNumber, (UCHAR)index);
        if (!NT_SUCCESS(status))
            return status;
        node->CurrentAlternate = index;
    }
    // Also when the setting stayed: a rate probe may have replaced the pipes.
    status = BindPipes();
    if (!NT_SUCCESS(status))
        return status;

    // In 1.0 the rate is a property of the endpoint, so it can be set only now that the alternate
    // holding the endpoint is selected. Endpoints without the frequency control are left alone.
    if (!Audio20 && streaming && alt.CsEndpoint &&
        (alt.CsEndpoint[CsEndpointAttributesOffset] & UAC1_EP_SAMPLING_FREQ_CONTROL)) {
        // The rate is sent as three bytes, lowest first: 48000 is 0xBB80 and goes out as 80 BB 00.
        // No bits are lost, because the search accepted only rates that lie within 24-bit
        // descriptor values.
        UCHAR value[Uac1FrequencyLength] = { (UCHAR)rate, (UCHAR)(rate >> 8), (UCHAR)(rate >> 16) };
        status = ControlRequest(UAC_SET_ENDPOINT_REQUEST, UAC1_SET_CUR, SamplingFrequencyValue,
                                alt.DataEndpoint->bEndpointAddress, sizeof(value), value);
        if (!NT_SUCCESS(status)) {
            TraceError("endpoint %02X: sampling frequency %u Hz not set, 0x%08X", alt.DataEndpoint->bEndpointAddress,
                       rate, (ULONG)status);
            return status;
        }
    }

    // Reached only when every device request has succeeded.
    node->BytesPerFrame = result->Sizing.BytesPerFrame;
    node->NominalPacketBytes = result->Sizing.NominalPacketBytes;
    node->MinimumPacketBytes = result->Sizing.MinimumPacketBytes;
    node->MaximumPacketBytes = result->Sizing.MaximumPacketBytes;
    node->ShortPacketAllowed = result->Sizing.ShortPacketAllowed;
    // An implicit selection ends here. It leaves SampleRate, the pattern position, the service
    // interval and the cleared feedback values as they are.
    if (implicit)
        return STATUS_SUCCESS;

    node->SampleRate = rate;
    // Rendering restarts its sample pattern from the beginning. Both members belong to the render
    // direction, so a capture selection must not disturb them.
    if (!direction) {
        PatternPosition = 0;
        ServiceInterval = result->Sizing.ServiceInterval;
    }
    // Only the render record paces by feedback; its nominal value stands in
    // until the first measured one arrives.
    if (node == RenderNode && node->FeedbackPipe) {
        // Computed before the lock is taken, which keeps the time at raised IRQL down to one
        // assignment.
        ULONG nominal = GetNominalFeedback(0);
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
        node->LatestFeedback = nominal;
        KeReleaseInStackQueuedSpinLock(&hold);
    }
    return STATUS_SUCCESS;
}

// Explicit selection. Each output may be null, and none is written on failure.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG milliseconds, ULONG* outChannels, ULONG* outContainerBits,
                                            ULONG* outMaxTransferBytes)
{
    PAGED_CODE();
    SelectedFormat result;
    NTSTATUS status = SelectFormat(direction, formatTag, channels, bits, rate, milliseconds, false, &result);
    if (!NT_SUCCESS(status))
        return status;
    if (outChannels)
        *outChannels = result.Channels;
    if (outContainerBits)
        *outContainerBits = result.ContainerBits;
    if (outMaxTransferBytes)
        *outMaxTransferBytes = result.MaxTransferBytes;
    return status;
}

// Selects with implicit true, so no sample pattern is required and the extra packet quirk can
// affect the sizes. Asking for a deviation when the frame size is 0 returns
// STATUS_INVALID_PARAMETER at the end, after the selection has been made and the other outputs are
// written.
NTSTATUS CUSBAudioCL::SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                            ULONG milliseconds, ULONG* outChannels, ULONG* outContainerBits,
                                            ULONG* outNominalTransferBytes, LONG* outLowerFrameDeviation,
                                            LONG* outUpperFrameDeviation, ULONG* outMaxTransferBytes)
{
    PAGED_CODE();
    SelectedFormat result;
    NTSTATUS status = SelectFormat(direction, formatTag, channels, bits, rate, milliseconds, true, &result);
    if (!NT_SUCCESS(status))
        return status;
    if (outChannels)
        *outChannels = result.Channels;
    if (outContainerBits)
        *outContainerBits = result.ContainerBits;
    if (outNominalTransferBytes)
        *outNominalTransferBytes = result.Limits.NominalBytes;
    if (outLowerFrameDeviation)
        *outLowerFrameDeviation = result.Limits.LowerFrameDeviation;
    if (outUpperFrameDeviation)
        *outUpperFrameDeviation = result.Limits.UpperFrameDeviation;
    if (outMaxTransferBytes)
        *outMaxTransferBytes = result.MaxTransferBytes;
    // Frame deviations need a frame size.
    if (result.Sizing.BytesPerFrame == 0 && (outLowerFrameDeviation || outUpperFrameDeviation))
        return STATUS_INVALID_PARAMETER;
    return status;
}

// ---------------------------------------------------------------------------
// Rates

NTSTATUS CUSBAudioCL::SetClockFrequency(ULONG rate)
{
    PAGED_CODE();
    // A failure is remembered rather than returned, so the second stream still gets its request.
    bool failed = false;
    StreamingInterface* nodes[] = { RenderNode, CaptureNode };
    for (StreamingInterface* node : nodes) {
        if (!node)
            continue;
        // Both records are asked, also when they share one clock.
        CUSBAudioClockEntity* clock = Audio20 ? GetClock(node) : nullptr;
        if (!clock || !NT_SUCCESS(clock->SetFrequency(rate)))
            failed = true;
    }
    // Stored whether or not every clock took the rate; only the return status tells the
    // difference.
    FixedSampleRate = rate;
    if (failed) {
        TraceError("sampling frequency %u Hz not set on every stream", rate);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::IsSampleRateSupported(ULONG rate)
{
    PAGED_CODE();
    if (!CaptureNode && !RenderNode)
        return STATUS_INVALID_DEVICE_REQUEST;
    // The device runs at one rate: a rate that one direction lacks would
    // start the other and leave that one without a format. A 2.0 direction
    // without a clock streams at no rate and has no say.
    bool decided = false;
    StreamingInterface* nodes[] = { CaptureNode, RenderNode };
    for (StreamingInterface* node : nodes) {
        // A direction that is absent or has no say is skipped, not counted as a refusal.
        if (!node || (Audio20 && !GetClock(node)))
            continue;
        if (!NodeOffersRate(node, rate))
            return STATUS_INVALID_PARAMETER;
        decided = true;
    }
    // If every direction was skipped, nobody has confirmed the rate, and that counts as
    // unsupported.
    return decided ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

bool CUSBAudioCL::NodeOffersRate(StreamingInterface* node, ULONG rate)
{
    PAGED_CODE();
    if (Audio20) {
        CUSBAudioClockEntity* clock = GetClock(node);
        return clock && NT_SUCCESS(clock->IsFrequencySupported(rate));
    }
    for (ULONG i = 1; i < node->AlternateCount; ++i) {
        const UCHAR* format = Uac1TypeI(node->Alternates[i]);
        if (format && Uac1OffersRate(format, rate))
            return true;
    }
    return false;
}

// Finds the lowest candidate that every direction accepts. If capture lists 16000 and 48000 and
// render lists 44100 and 48000, the common rates up to 44100 fail on one side or the other and
// 48000 is taken. *rate is untouched on failure.
NTSTATUS CUSBAudioCL::FindCommonSampleRate(ULONG* rate)
{
    PAGED_CODE();
    ULONG best = 0;
    auto consider = [&](ULONG candidate) {
        // The cheap comparisons come first, so the directions are asked only about a candidate
        // that would lower the result. A best of 0 means none found yet.
        if (candidate != 0 && (best == 0 || candidate < best) && NT_SUCCESS(IsSampleRateSupported(candidate)))
            best = candidate;
    };
    // The edges of what each direction offers, and the usual rates for the
    // inside of continuous ranges.
    for (ULONG candidate : CommonSampleRates)
        consider(candidate);
    StreamingInterface* nodes[] = { CaptureNode, RenderNode };
    for (StreamingInterface* node : nodes) {
        if (!node)
            continue;
        if (Audio20) {
            CUSBAudioClockEntity* clock = GetClock(node);
            ULONG low = 0, high = 0;
            if (clock && NT_SUCCESS(clock->GetRange(&low, &high, 0, MAXULONG))) {
                consider(low);
                consider(high);
            }
            continue;
        }
        for (ULONG i = 1; i < node->AlternateCount; ++i) {
            const UCHAR* format = Uac1TypeI(node->Alternates[i]);
            if (format)
                ForEachUac1Rate(format, [&](ULONG from, ULONG to) {
                    // The lower edges matter for overlapping ranges, whose lowest shared rate is
                    // the lower edge of one of them. Ranges of 5000 to 48000 and 6000 to 96000
                    // share 6000 upward, a rate missing from the common list.
                    consider(from);
                    consider(to);
                });
        }
    }
    if (best == 0) {
        TraceError("no sampling frequency that every direction offers");
        return STATUS_NOT_SUPPORTED;
    }
    *rate = best;
    return STATUS_SUCCESS;
}

// *lower and *upper go in as a window and come out as the lowest and highest rate offered within
// it. With either pointer null the call succeeds and does nothing.
NTSTATUS CUSBAudioCL::GetSampleRateRangeFromFormats(StreamingInterface* node, ULONG* lower, ULONG* upper)
{
    PAGED_CODE();
    if (!lower || !upper)
        return STATUS_SUCCESS;
    if (!node || Audio20)
        return STATUS_INVALID_PARAMETER;
    ULONG low = *lower, high = *upper;
    // The result starts inverted so that the first rate inside the window replaces both ends. For
    // 40000 to 100000 with 44100, 48000 and 96000 listed, it goes from 100000 and 40000 to 44100
    // and 96000. If nothing lies inside, the caller gets the inverted pair, lower above upper
    // unless the window was a single rate.
    ULONG newLower = high, newUpper = low;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 1; i < node->AlternateCount; ++i) {
        const UCHAR* format = Uac1TypeI(node->Alternates[i]);
        if (!format) {
            // The remaining alternates are still read and the range is still written, so a caller
            // can receive this status together with usable values.
            status = STATUS_INVALID_PARAMETER;
            continue;
        }
        bool continuous = format[Uac1FreqTypeOffset] == 0;
        ForEachUac1Rate(format, [&](ULONG from, ULONG to) {
            if (continuous) {
                // The part of the range inside the window, if any.
                ULONG a = Max(from, low), b = Min(to, high);
                // For a window of 16000 to 96000, a range of 8000 to 48000 is cut to 16000 and
                // 48000. One of 8000 to 11025 gives 16000 above 11025, so it lies outside and is
                // skipped.
                if (a > b)
                    return;
                newLower = Min(newLower, a);
                newUpper = Max(newUpper, b);
                return;
            }
            if (from >= low && from < newLower)
                newLower = from;
            if (from <= high && from > newUpper)
                newUpper = from;
        });
    }
    *lower = newLower;
    *upper = newUpper;
    return status;
}

NTSTATUS CUSBAudioCL::GetSampleRateRangeFromClock(StreamingInterface* node, ULONG* lower, ULONG* upper)
{
    PAGED_CODE();
    if (!lower || !upper)
        return STATUS_INVALID_PARAMETER;
    CUSBAudioClockEntity* clock = GetClock(node);
    if (!clock)
        return STATUS_NOT_SUPPORTED;
    // The window is copied first because the same two variables are also passed as the outputs.
    ULONG low = *lower, high = *upper;
    return clock->GetRange(lower, upper, low, high);
}

// ---------------------------------------------------------------------------
// Capabilities

NTSTATUS CUSBAudioCL::GetFormatCapabilities(UCHAR direction, USHORT formatTag, ULONG rate, ULONG* outChannels,
                                            ULONG* outContainerBits)
{
    PAGED_CODE();
    // These are the only tags AlternateWaveFormat returns, so any other could never match below.
    if (formatTag != WAVE_FORMAT_PCM && formatTag != WAVE_FORMAT_IEEE_FLOAT)
        return STATUS_NOT_SUPPORTED;
    StreamingInterface* node = GetNode(direction);
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;

    // The two maxima are kept separately. Alternates with 8 channels in 16 bits and 2 channels in
    // 32 bits yield 8 and 32, although neither carries both.
    ULONG channels = 0, container = 0;
    if (Audio20) {
        CUSBAudioClockEntity* clock = GetClock(node);
        ULONG minimum = 0, maximum = 0;
        if (clock)
            clock->GetRange(&minimum, &maximum, 0, MAXULONG);
        // Without a clock both limits stay 0, and only a rate of 0 passes.
        if (rate < minimum || rate > maximum)
            return STATUS_NO_MATCH;
        // Only what the alternate search can open: a raw-data alternate's
        // wider slots are no PCM capability.
        for (ULONG i = 0; i < node->AlternateCount; ++i) {
            const AlternateSetting& alt = node->Alternates[i];
            const UCHAR* format = Uac2TypeI(alt);
            // Must stay ahead of the reads below: a matching tag proves that the descriptors are
            // there. It also drops alternates without a data endpoint, which is why the loop can
            // start at 0.
            if (AlternateWaveFormat(alt, TRUE) != formatTag)
                continue;
            channels = Max<ULONG>(channels, alt.AsGeneral[Uac2GeneralChannelsOffset]);
            container = Max<ULONG>(container, format[Uac2SubslotOffset] * BitsPerByte);
        }
    } else {
        for (ULONG i = 0; i < node->AlternateCount; ++i) {
            const AlternateSetting& alt = node->Alternates[i];
            const UCHAR* format = Uac1TypeI(alt);
            if (AlternateWaveFormat(alt, FALSE) != formatTag)
                continue;
            // Only what can stream at the rate asked for, as selection would find it.
            if (rate != 0 && !Uac1OffersRate(format, rate))
                continue;
            channels = Max<ULONG>(channels, format[Uac1ChannelsOffset]);
            container = Max<ULONG>(container, format[Uac1SubframeOffset] * BitsPerByte);
        }
    }
    // Also catches a matching alternate that declares no channels or no container size. The
    // outputs are not written then.
    if (channels == 0 || container == 0)
        return STATUS_NO_MATCH;
    *outChannels = channels;
    *outContainerBits = container;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::GetStreamCapabilities(UCHAR direction, ULONG* maxChannels, ULONG* minContainerBits,
                                            ULONG* maxContainerBits, ULONG* minRate, ULONG* maxRate)
{
    PAGED_CODE();
    ULONG channels = 0, minBits = 0, maxBits = 0, lowRate = 0, highRate = 0;
    NTSTATUS status = STATUS_SUCCESS;
    // A minimum of 0 stands for no value yet, so the first size always replaces it.
    auto addBits = [&](ULONG bits) {
        if (minBits == 0 || bits < minBits)
            minBits = bits;
        maxBits = Max(maxBits, bits);
    };
    StreamingInterface* node = GetNode(direction);
    if (!node) {
        status = STATUS_INVALID_PARAMETER;
    } else if (Audio20) {
        CUSBAudioClockEntity* clock = GetClock(node);
        status = clock ? clock->GetRange(&lowRate, &highRate, 0, MAXULONG) : STATUS_NOT_SUPPORTED;
        // Once the clock has failed to give a range, the alternates are not read and the channel
        // and bit values stay 0.
        for (ULONG i = 0; NT_SUCCESS(status) && i < node->AlternateCount; ++i) {
            const AlternateSetting& alt = node->Alternates[i];
            const UCHAR* format = Uac2TypeI(alt);
            if (!alt.AsGeneral || !format || alt.AsGeneral[Uac2GeneralFormatTypeOffset] != UAC_FORMAT_TYPE_I)
                continue;
            channels = Max<ULONG>(channels, alt.AsGeneral[Uac2GeneralChannelsOffset]);
            addBits(format[Uac2SubslotOffset] * BitsPerByte);
        }
    } else {
        for (ULONG i = 0; i < node->AlternateCount; ++i) {
            const AlternateSetting& alt = node->Alternates[i];
            const UCHAR* format = Uac1TypeI(alt);
            if (!alt.AsGeneral || !format)
                continue;
            channels = Max<ULONG>(channels, format[Uac1ChannelsOffset]);
            addBits(format[Uac1SubframeOffset] * BitsPerByte);
            ForEachUac1Rate(format, [&](ULONG from, ULONG to) {
                // The rates of all alternates are merged into one span, so a rate between the two
                // ends need not be offered by any of them.
                if (lowRate == 0 || from < lowRate)
                    lowRate = from;
                highRate = Max(highRate, to);
            });
        }
    }
    // The outputs are written on failure too. For a direction without a node they are all 0.
    if (maxChannels)
        *maxChannels = channels;
    if (minContainerBits)
        *minContainerBits = minBits;
    if (maxContainerBits)
        *maxContainerBits = maxBits;
    if (minRate)
        *minRate = lowRate;
    if (maxRate)
        *maxRate = highRate;
    return status;
}

// A result of 0 can mean the idle setting or a direction that does not exist; the caller cannot
// tell them apart here.
ULONG CUSBAudioCL::GetCurrentAlternateSetting(UCHAR direction)
{
    StreamingInterface* node = GetNode(direction);
    return node ? node->CurrentAlternate : 0;
}
