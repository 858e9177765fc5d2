// CUSBAudioCL data ranges and filter descriptor: the KSDATARANGE_AUDIO list
// of each streaming interface, and the pins, nodes and connections of the
// WaveRT filter (filterdesc.h).
#include "filterdesc.h"

#include <ntstrsafe.h>

#include "asformat.h"
#include "trace.h"
#include "usbaudiocl.h"
#include "usbaudiocl_packet.h"

namespace {

// The audio engine gets float alternates as 24-bit PCM ranges.
constexpr ULONG FloatRangeBits = 24;
// 8-bit PCM in one-byte subframes is not offered (1.0).
constexpr ULONG OneByteSubframe = 1;

// One pointer and one range slot per alternate setting.
constexpr ULONG RangeEntryBytes = sizeof(PKSDATARANGE) + sizeof(KSDATARANGE_AUDIO);
static_assert(RangeEntryBytes == 96);

constexpr USHORT UsbStreamingTerminal = 0x0101;

constexpr ULONG DumpScratchBytes = 1024;
constexpr ULONG EntityNameChars = 32;

// The sub-format of each wave format an alternate can be opened with.
struct WaveSubFormat {
    USHORT WaveTag;
    const GUID* SubFormat;
};
constexpr WaveSubFormat WaveSubFormats[] = {
    { WAVE_FORMAT_PCM,        &KSDATAFORMAT_SUBTYPE_PCM },
    { WAVE_FORMAT_IEEE_FLOAT, &KSDATAFORMAT_SUBTYPE_IEEE_FLOAT },
};

// ---------------------------------------------------------------------------
// Terminal types as node types: {Data1-F70F-11D0-B917-00A0C9223196} with
// Data1 = 0xDFF21AE0 + (terminal type - 0x0100), for the defined types of
// each group.

struct TerminalGroup {
    USHORT First;
    USHORT Last;
};
constexpr TerminalGroup TerminalGroups[] = {
    { 0x0201, 0x0206 },     // microphones
    { 0x0301, 0x0307 },     // speakers and headphones
    { 0x0401, 0x0405 },     // bidirectional
    { 0x0501, 0x0503 },     // telephony
    { 0x0601, 0x0607 },     // external connectors
    { 0x0701, 0x0713 },     // embedded sources
};
constexpr ULONG TerminalNodeTypeBase = 0xDFF21AE0;
constexpr USHORT TerminalTypeBias = 0x0100;

constexpr ULONG CountTerminalTypes()
{
    ULONG n = 0;
    for (const TerminalGroup& g : TerminalGroups)
        n += g.Last - g.First + 1u;
    return n;
}
constexpr ULONG TerminalNodeTypeCount = CountTerminalTypes();
static_assert(TerminalNodeTypeCount == 47);

// The table index of a listed terminal type, -1 for any other.
constexpr LONG TerminalTypeIndex(USHORT type)
{
    LONG base = 0;
    for (const TerminalGroup& g : TerminalGroups) {
        if (type >= g.First && type <= g.Last)
            return base + (type - g.First);
        base += g.Last - g.First + 1;
    }
    return -1;
}

struct TerminalNodeTypeTable {
    GUID Types[TerminalNodeTypeCount];
};
constexpr TerminalNodeTypeTable MakeTerminalNodeTypes()
{
    TerminalNodeTypeTable t = {};
    ULONG i = 0;
    for (const TerminalGroup& g : TerminalGroups) {
        for (ULONG type = g.First; type <= g.Last; ++type)
            t.Types[i++] = { TerminalNodeTypeBase + (type - TerminalTypeBias), 0xF70F, 0x11D0,
                             { 0xB9, 0x17, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96 } };
    }
    return t;
}
constexpr TerminalNodeTypeTable TerminalNodeTypes = MakeTerminalNodeTypes();

constexpr bool SameGuid(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i) {
        if (a.Data4[i] != b.Data4[i])
            return false;
    }
    return true;
}
constexpr bool TableNames(USHORT type, const GUID& named)
{
    return SameGuid(TerminalNodeTypes.Types[TerminalTypeIndex(type)], named);
}
static_assert(TableNames(0x0201, KSNODETYPE_MICROPHONE));
static_assert(TableNames(0x0301, KSNODETYPE_SPEAKER));
static_assert(TableNames(0x0302, KSNODETYPE_HEADPHONES));
static_assert(TableNames(0x0603, KSNODETYPE_LINE_CONNECTOR));
static_assert(TableNames(0x0605, KSNODETYPE_SPDIF_INTERFACE));
static_assert(TableNames(0x0713, KSNODETYPE_SYNTHESIZER));

// ---------------------------------------------------------------------------
// Feature-unit nodes: one per row whose controls the unit has (readable on
// some channel), in row order. Bit c stands for control index c.

constexpr UCHAR ProbedControls = 15;    // indices 0 to 14

struct FeatureNodeRow {
    ULONG Controls;
    const GUID* Type;
    const PCAUTOMATION_TABLE* AutomationTable;
};

}  // namespace

// ---------------------------------------------------------------------------
// Static tables

namespace {

const PCPROPERTY_ITEM FilterProperties[] = {
    { &KSPROPSETID_General, KSPROPERTY_GENERAL_COMPONENTID,
      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, ComponentIdHandler },
    { &KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION,
      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, JackPropertyHandler },
    { &KSPROPSETID_Jack, KSPROPERTY_JACK_DESCRIPTION2,
      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, JackPropertyHandler },
};
const PCPROPERTY_ITEM MuteNodeProperties[] = {
    { &KSPROPSETID_Audio, KSPROPERTY_AUDIO_MUTE,
      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, AudioPropertyHandler },
};
const PCPROPERTY_ITEM VolumeNodeProperties[] = {
    { &KSPROPSETID_Audio, KSPROPERTY_AUDIO_VOLUMELEVEL,
      PCPROPERTY_ITEM_FLAG_GET | PCPROPERTY_ITEM_FLAG_SET | PCPROPERTY_ITEM_FLAG_BASICSUPPORT, AudioPropertyHandler },
};

}  // namespace

DEFINE_PCAUTOMATION_TABLE_PROP(FilterAutomationTable, FilterProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(MuteNodeAutomationTable, MuteNodeProperties);
DEFINE_PCAUTOMATION_TABLE_PROP(VolumeNodeAutomationTable, VolumeNodeProperties);

namespace {

// The attribute's Size covers the KSATTRIBUTE header only, as the engine
// reads it; the mode GUID follows it.
KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE RawModeAttribute = {
    { sizeof(KSATTRIBUTE), 0, KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE },
    AUDIO_SIGNALPROCESSINGMODE_RAW,
};
PKSATTRIBUTE DataRangeAttributes[] = { &RawModeAttribute.AttributeHeader };

const FeatureNodeRow FeatureNodeRows[] = {
    { 1u << 0,                                  &KSNODETYPE_MUTE,         &MuteNodeAutomationTable },
    { 1u << 1,                                  &KSNODETYPE_VOLUME,       &VolumeNodeAutomationTable },
    { 1u << 2 | 1u << 3 | 1u << 4 | 1u << 8,    &KSNODETYPE_TONE,         nullptr },  // bass, mid, treble, bass boost
    { 1u << 5,                                  &KSNODETYPE_EQUALIZER,    nullptr },
    { 1u << 6,                                  &KSNODETYPE_AGC,          nullptr },
    { 1u << 7,                                  &KSNODETYPE_DELAY,        nullptr },
    { 1u << 9,                                  &KSNODETYPE_LOUDNESS,     nullptr },
    { 1u << 10,                                 &KSNODETYPE_DEV_SPECIFIC, nullptr },
    { 1u << 11,                                 &KSNODETYPE_DEV_SPECIFIC, nullptr },
    { 1u << 12,                                 &KSNODETYPE_DEV_SPECIFIC, nullptr },
    { 1u << 13,                                 &KSNODETYPE_DEV_SPECIFIC, nullptr },
    { 1u << 14,                                 &KSNODETYPE_DEV_SPECIFIC, nullptr },
};
static_assert(ARRAYSIZE(FeatureNodeRows) == 12);

struct KsGuidName {
    const GUID* Guid;
    const char* Name;
};
const KsGuidName KsGuidNames[] = {
    { &KSNODETYPE_ADC,             "ADC" },
    { &KSNODETYPE_DAC,             "DAC" },
    { &KSNODETYPE_MUTE,            "MUTE" },
    { &KSNODETYPE_VOLUME,          "VOLUME" },
    { &KSNODETYPE_TONE,            "TONE" },
    { &KSNODETYPE_EQUALIZER,       "EQUALIZER" },
    { &KSNODETYPE_AGC,             "AGC" },
    { &KSNODETYPE_DELAY,           "DELAY" },
    { &KSNODETYPE_LOUDNESS,        "LOUDNESS" },
    { &KSNODETYPE_DEV_SPECIFIC,    "DEV_SPECIFIC" },
    { &KSNODETYPE_SUM,             "SUM" },
    { &KSNODETYPE_MUX,             "MUX" },
    { &KSNODETYPE_MICROPHONE,      "MICROPHONE" },
    { &KSNODETYPE_SPEAKER,         "SPEAKER" },
    { &KSNODETYPE_HEADPHONES,      "HEADPHONES" },
    { &KSNODETYPE_HEADSET,         "HEADSET" },
    { &KSNODETYPE_ANALOG_CONNECTOR, "ANALOG_CONNECTOR" },
    { &KSNODETYPE_DIGITAL_AUDIO_INTERFACE, "DIGITAL_AUDIO_INTERFACE" },
    { &KSNODETYPE_LINE_CONNECTOR,  "LINE_CONNECTOR" },
    { &KSNODETYPE_SPDIF_INTERFACE, "SPDIF_INTERFACE" },
    { &KSNODETYPE_SYNTHESIZER,     "SYNTHESIZER" },
    { &KSCATEGORY_AUDIO,           "KSCATEGORY_AUDIO" },
};

// Which of the probed controls the unit has, one bit per control index.
ULONG FeatureControls(CUSBAudioFeatureUnit* unit)
{
    ULONG present = 0;
    for (UCHAR control = 0; control < ProbedControls; ++control) {
        if (unit->HasAnyChannelControl(control))
            present |= 1u << control;
    }
    return present;
}

ULONG FeatureNodeCount(CUSBAudioFeatureUnit* unit)
{
    ULONG present = FeatureControls(unit);
    ULONG count = 0;
    for (const FeatureNodeRow& row : FeatureNodeRows) {
        if (row.Controls & present)
            ++count;
    }
    return count;
}

CUSBAudioFeatureUnit* AsFeatureUnit(CUSBAudioEntity* e)
{
    return e->GetKind() == EntityKind::FeatureUnit ? static_cast<CUSBAudioFeatureUnit*>(e) : nullptr;
}

FilterElement* ElementOf(PLIST_ENTRY link) { return CONTAINING_RECORD(link, FilterElement, Link); }

// Moves an entry, wherever it is linked, directly after or before another.
void MoveAfter(PLIST_ENTRY entry, PLIST_ENTRY where)
{
    RemoveEntryList(entry);
    InsertHeadList(where, entry);
}
void MoveBefore(PLIST_ENTRY entry, PLIST_ENTRY where)
{
    RemoveEntryList(entry);
    InsertTailList(where, entry);
}

// The entry of a chain (or of a node ring, its head being one of the ring's
// nodes) whose entity has the ID source. The head is never looked at, nor
// the entry before it: the last entry of a chain feeds nothing.
PLIST_ENTRY FindSourceEntry(PLIST_ENTRY head, ULONG source)
{
    if (source == NoEntityId)
        return nullptr;
    for (PLIST_ENTRY e = head->Flink; e->Flink != head; e = e->Flink) {
        FilterElement* element = ElementOf(e);
        if (element->Entity && element->Entity->GetId() == source)
            return e;
    }
    return nullptr;
}

ULONG ChainLength(const LIST_ENTRY* head)
{
    ULONG n = 0;
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink)
        ++n;
    return n;
}

// A pin in a connection is the filter with the pin's id; a node is its id
// with its output pin as the source and its input pin as the destination.
void ConnectionEnd(const FilterElement* element, bool source, ULONG* node, ULONG* pin)
{
    if (element->IsPin) {
        *node = KSFILTER_NODE;
        *pin = element->Id;
    } else {
        *node = element->Id;
        *pin = source ? KSNODEPIN_STANDARD_OUT : KSNODEPIN_STANDARD_IN;
    }
}

// "pin 0 IT(1)" or "node 3 VOLUME Feature(2)".
void DescribeElement(const FilterElement* element, char* out, ULONG size)
{
    char name[EntityNameChars] = "";
    if (element->Entity)
        element->Entity->GetName(name, sizeof(name));
    if (element->IsPin) {
        RtlStringCchPrintfA(out, size, "pin %u %s", element->Id, name);
        return;
    }
    const auto* node = static_cast<const FilterNode*>(element);
    RtlStringCchPrintfA(out, size, "node %u %s%s%s", element->Id, GetKsGuidName(node->Type),
                        element->Entity ? " " : "", name);
}

bool DetailTracing() { return WppIsEnabled(&DriverTraceProvider, TRACE_LEVEL_INFORMATION, TraceFlagDetail); }

// What the descriptor says of an alternate's samples, for traces.
struct SampleBytes {
    ULONG Slot;         // bSubslotSize or bSubframeSize
    ULONG Resolution;   // bBitResolution
};

void WriteFixedFields(KSDATARANGE_AUDIO* range)
{
    range->DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
    range->DataRange.Flags = 0;
    range->DataRange.SampleSize = 0;
    range->DataRange.Reserved = 0;
    range->DataRange.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
    range->DataRange.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
}

// The fixed fields and the sub-format of an alternate the alternate search
// can open; false for any other (raw data, A-law, mu-law, mixed format
// bits, no data endpoint), which would otherwise be a range the stream
// refuses, or with no sub-format a wildcard that wins every intersection.
bool WriteSubFormat(const StreamingInterface* node, ULONG index, BOOLEAN audio20, KSDATARANGE_AUDIO* range)
{
    USHORT tag = CUSBAudioCL::AlternateWaveFormat(node->Alternates[index], audio20);
    for (const WaveSubFormat& row : WaveSubFormats) {
        if (tag != 0 && row.WaveTag == tag) {
            WriteFixedFields(range);
            range->DataRange.SubFormat = *row.SubFormat;
            return true;
        }
    }
    TraceEvents(TraceFlagDetail, "interface %u alternate %u: no format the stream can open, no range",
                node->InterfaceNumber, index);
    return false;
}

void SetBits(KSDATARANGE_AUDIO* range, ULONG resolution)
{
    // Float is offered as PCM: the engine's float formats go through the
    // converters to the device's own.
    if (range->DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
        range->DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        range->MinimumBitsPerSample = FloatRangeBits;
        range->MaximumBitsPerSample = FloatRangeBits;
        return;
    }
    range->MinimumBitsPerSample = resolution;
    range->MaximumBitsPerSample = resolution;
}

// Descending by channels, then by bits; equal keys keep their order.
void SortRanges(KSDATARANGE_AUDIO* slots, ULONG count)
{
    for (ULONG k = 0; k + 1 < count; ++k) {
        for (ULONG l = k + 1; l < count; ++l) {
            const KSDATARANGE_AUDIO& a = slots[k];
            const KSDATARANGE_AUDIO& b = slots[l];
            if (a.MaximumChannels < b.MaximumChannels ||
                (a.MaximumChannels == b.MaximumChannels && a.MaximumBitsPerSample < b.MaximumBitsPerSample)) {
                KSDATARANGE_AUDIO t = slots[k];
                slots[k] = slots[l];
                slots[l] = t;
            }
        }
    }
}

}  // namespace

KSATTRIBUTE_LIST DataRangeAttributeList = { ARRAYSIZE(DataRangeAttributes), DataRangeAttributes };

KSDATARANGE BridgeDataRange = { {
    sizeof(KSDATARANGE), 0, 0, 0,
    KSDATAFORMAT_TYPE_AUDIO, KSDATAFORMAT_SUBTYPE_ANALOG, KSDATAFORMAT_SPECIFIER_NONE,
} };
PKSDATARANGE BridgeDataRanges[1] = { &BridgeDataRange };

const char* GetKsGuidName(const GUID* guid)
{
    if (guid) {
        for (const KsGuidName& row : KsGuidNames) {
            if (*row.Guid == *guid)
                return row.Name;
        }
    }
    return "Unknown";
}

// ---------------------------------------------------------------------------
// Iterators

CUSBAudioEntity* CUSBAudioEntityFilter::Next()
{
    while (CUSBAudioEntity* e = Current) {
        Current = e->Next;
        if (Accept(e))
            return e;
    }
    return nullptr;
}

BOOLEAN CUSBAudioTerminalFilter::Accept(CUSBAudioEntity* entity)
{
    UCHAR subtype = entity->GetSubtype();
    return (subtype == UAC_INPUT_TERMINAL || subtype == UAC_OUTPUT_TERMINAL) && entity->IsTerminal();
}

BOOLEAN CUSBAudioUnitFilter::Accept(CUSBAudioEntity* entity)
{
    UCHAR subtype = entity->GetSubtype();
    if (subtype == UAC_INPUT_TERMINAL || subtype == UAC_OUTPUT_TERMINAL)
        return FALSE;
    // The clock graph of 2.0 is not on the signal path.
    if (Audio20 && subtype >= UAC2_CLOCK_SOURCE && subtype <= UAC2_CLOCK_MULTIPLIER)
        return FALSE;
    return TRUE;
}

// ---------------------------------------------------------------------------
// Terminals

ULONG CUSBAudioCL::CountTerminals()
{
    CUSBAudioTerminalFilter terminals(Entities, Audio20);
    ULONG count = 0;
    while (terminals.Next())
        ++count;
    return count;
}

const GUID* CUSBAudioCL::GetTerminalNodeType(USHORT terminalType)
{
    LONG index = TerminalTypeIndex(terminalType);
    return index < 0 ? nullptr : &TerminalNodeTypes.Types[index];
}

// ---------------------------------------------------------------------------
// Data ranges

namespace {

// The range of a 2.0 alternate; false when it offers none.
bool FillUac2Range(const StreamingInterface* node, ULONG index, KSDATARANGE_AUDIO* range, SampleBytes* sample)
{
    const AlternateSetting& alt = node->Alternates[index];
    const UCHAR* general = alt.AsGeneral;
    const UCHAR* format = alt.FormatType;
    if (!general || !format || format[0] < Uac2TypeILength) {
        TraceEvents(TraceFlagDetail, "interface %u alternate %u: no Type I format", node->InterfaceNumber, index);
        return false;
    }
    if (general[Uac2GeneralFormatTypeOffset] != UAC_FORMAT_TYPE_I) {
        TraceEvents(TraceFlagDetail, "interface %u alternate %u: format type %u skipped", node->InterfaceNumber,
                    index, general[Uac2GeneralFormatTypeOffset]);
        return false;
    }
    // Rates belong to the terminal's clock. A terminal whose bCSourceID
    // names no clock has none to offer.
    CUSBAudioClockEntity* clock = CUSBAudioCL::GetClock(node);
    if (!clock) {
        TraceError("interface %u alternate %u: terminal without a clock, no range", node->InterfaceNumber, index);
        return false;
    }
    if (!WriteSubFormat(node, index, TRUE, range))
        return false;
    range->MaximumChannels = general[Uac2GeneralChannelsOffset];
    SetBits(range, format[Uac2ResolutionOffset]);
    // The range's status is not decisive: a selector reports the last
    // clock's status even when others answered. A clock that gave no rate
    // at all offers nothing.
    clock->GetRange(&range->MinimumSampleFrequency, &range->MaximumSampleFrequency, 0, MAXULONG);
    if (range->MaximumSampleFrequency == 0) {
        TraceError("interface %u alternate %u: clock %u reports no rate, no range", node->InterfaceNumber, index,
                   clock->GetId());
        return false;
    }
    *sample = { format[Uac2SubslotOffset], format[Uac2ResolutionOffset] };
    return true;
}

// The range of a 1.0 alternate; false when it offers none. Listed rates
// other than a fixed rate are left out.
bool FillUac1Range(const StreamingInterface* node, ULONG index, ULONG fixedRate, KSDATARANGE_AUDIO* range,
                   SampleBytes* sample)
{
    const AlternateSetting& alt = node->Alternates[index];
    const UCHAR* general = alt.AsGeneral;
    const UCHAR* format = alt.FormatType;
    if (!general || !format || format[FormatTypeOffset] != UAC_FORMAT_TYPE_I) {
        TraceEvents(TraceFlagDetail, "interface %u alternate %u: no Type I format", node->InterfaceNumber, index);
        return false;
    }
    USHORT tag = ReadLe16(general + Uac1GeneralFormatTagOffset);
    if (format[Uac1SubframeOffset] == OneByteSubframe && tag == UAC1_FORMAT_PCM) {
        TraceEvents(TraceFlagDetail, "interface %u alternate %u: 8-bit PCM in one-byte subframes skipped",
                    node->InterfaceNumber, index);
        return false;
    }
    if (!WriteSubFormat(node, index, FALSE, range))
        return false;
    range->MaximumChannels = format[Uac1ChannelsOffset];
    SetBits(range, format[Uac1ResolutionOffset]);

    // The validator has checked that the rates lie inside the descriptor.
    const UCHAR* rates = format + Uac1FrequenciesOffset;
    ULONG listed = format[Uac1FreqTypeOffset];
    if (listed == 0) {
        range->MinimumSampleFrequency = ReadLe24(rates);
        range->MaximumSampleFrequency = ReadLe24(rates + Uac1FrequencyLength);
    } else {
        range->MinimumSampleFrequency = MAXULONG;
        range->MaximumSampleFrequency = 0;
        for (ULONG n = 0; n < listed; ++n) {
            ULONG rate = ReadLe24(rates + Uac1FrequencyLength * n);
            if (fixedRate && rate != fixedRate)
                continue;
            if (rate < range->MinimumSampleFrequency)
                range->MinimumSampleFrequency = rate;
            if (rate > range->MaximumSampleFrequency)
                range->MaximumSampleFrequency = rate;
        }
    }
    *sample = { format[Uac1SubframeOffset], format[Uac1ResolutionOffset] };
    return true;
}

// With a fixed rate every range is [F, F]. The candidate is compared with
// the ranges already accepted while it still has its own limits.
bool NarrowToFixedRate(const KSDATARANGE_AUDIO* accepted, ULONG count, KSDATARANGE_AUDIO* candidate, ULONG rate)
{
    if (rate < candidate->MinimumSampleFrequency || rate > candidate->MaximumSampleFrequency) {
        TraceEvents(TraceFlagDetail, "range %u-%u Hz does not hold the fixed rate %u",
                    candidate->MinimumSampleFrequency, candidate->MaximumSampleFrequency, rate);
        return false;
    }
    for (ULONG k = 0; k < count; ++k) {
        if (RtlEqualMemory(&accepted[k], candidate, sizeof(*candidate)))
            return false;
    }
    candidate->MinimumSampleFrequency = rate;
    candidate->MaximumSampleFrequency = rate;
    return true;
}

}  // namespace

namespace {

// A 2.0 range spans the lowest and highest rate of its clock, and the port
// driver takes every rate between them as offered. When the clock refuses a
// rate of SamplePatternTable inside the span (a list of rates, or steps that
// pass it by), the candidate becomes one range per table rate the clock
// takes, so that a rate a range offers opens. Returns the ranges written
// from `candidate` on (at most SamplePatternRowCount; 0 when it takes none).
ULONG SplitAtRefusedRates(CUSBAudioClockEntity* clock, KSDATARANGE_AUDIO* candidate)
{
    ULONG low = candidate->MinimumSampleFrequency, high = candidate->MaximumSampleFrequency;
    ULONG taken[SamplePatternRowCount];
    ULONG count = 0;
    bool refused = false;
    // The table runs from the highest rate down: the ranges come out rising.
    for (ULONG i = SamplePatternRowCount; i-- > 0;) {
        ULONG rate = SamplePatternTable[i].Rate;
        if (rate < low || rate > high)
            continue;
        if (NT_SUCCESS(clock->IsFrequencySupported(rate)))
            taken[count++] = rate;
        else
            refused = true;
    }
    if (!refused)
        return 1;
    KSDATARANGE_AUDIO model = *candidate;
    for (ULONG k = 0; k < count; ++k) {
        candidate[k] = model;
        candidate[k].MinimumSampleFrequency = candidate[k].MaximumSampleFrequency = taken[k];
    }
    TraceEvents(TraceFlagDetail, "clock %u takes %u of the listed rates in %u-%u Hz: one range each", clock->GetId(),
                count, low, high);
    return count;
}

}  // namespace

NTSTATUS CUSBAudioCL::BuildDataRanges(StreamingInterface* node, DataRangeList* list)
{
    PAGED_CODE();
    if (!node || !list)
        return STATUS_INVALID_PARAMETER;
    list->Count = 0;
    list->Ranges = nullptr;
    ULONG alternates = node->Alternates ? node->AlternateCount : 0;
    if (alternates == 0)
        return STATUS_SUCCESS;

    // A 2.0 alternate may become one range per table rate; the entry that
    // alternate 0 never fills keeps room for the attribute list's pointer.
    ULONG entries = Audio20 ? (alternates - 1) * SamplePatternRowCount + 1 : alternates;
    auto* block = static_cast<UCHAR*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)entries * RangeEntryBytes, UsbAudioPoolTag));
    if (!block) {
        TraceError("interface %u: no memory for %u data ranges", node->InterfaceNumber, entries);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    auto* pointers = reinterpret_cast<PKSDATARANGE*>(block);
    auto* slots = reinterpret_cast<KSDATARANGE_AUDIO*>(block + entries * sizeof(PKSDATARANGE));
    for (ULONG i = 0; i < entries; ++i)
        pointers[i] = &slots[i].DataRange;
    list->Ranges = pointers;

    // Alternate 0 is the zero-bandwidth setting. A refused candidate's slot
    // is taken by the next one, cleared first so nothing of it carries over.
    ULONG fixedRate = FixedSampleRate;
    ULONG count = 0;
    for (ULONG i = 1; i < alternates; ++i) {
        KSDATARANGE_AUDIO* candidate = &slots[count];
        RtlZeroMemory(candidate, sizeof(*candidate));
        SampleBytes sample = {};
        bool offered = Audio20 ? FillUac2Range(node, i, candidate, &sample)
                               : FillUac1Range(node, i, fixedRate, candidate, &sample);
        if (!offered)
            continue;
        if (fixedRate && !NarrowToFixedRate(slots, count, candidate, fixedRate))
            continue;
        ULONG made = Audio20 && !fixedRate ? SplitAtRefusedRates(GetClock(node), candidate) : 1;
        if (made == 0) {
            RtlZeroMemory(candidate, sizeof(*candidate));
            continue;
        }
        count += made;
        TraceEvents(TraceFlagDetail, "interface %u alternate %u: %u ch, %u-%u bits (slot %u, resolution %u), %u-%u Hz",
                    node->InterfaceNumber, i, candidate->MaximumChannels, candidate->MinimumBitsPerSample,
                    candidate->MaximumBitsPerSample, sample.Slot, sample.Resolution,
                    candidate->MinimumSampleFrequency, candidate[made - 1].MaximumSampleFrequency);
    }
    // A refused last candidate leaves its bytes in the slot behind the ranges.
    if (count < entries)
        RtlZeroMemory(&slots[count], sizeof(*slots));

    if (Audio20 && count >= 2)
        SortRanges(slots, count);

    // From Windows 8.1 on the engine reads the pin's signal-processing
    // modes from an attribute list after its last range. The pointer array
    // has room: alternate 0 takes a pointer but never a range.
    if (count >= 1 && RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE)) {
        slots[count - 1].DataRange.Flags = KSDATARANGE_ATTRIBUTES;
        pointers[count] = reinterpret_cast<PKSDATARANGE>(&DataRangeAttributeList);
        ++count;
    }
    list->Count = count;
    TraceEvents(TraceFlagDetail, "interface %u: %u data range entries", node->InterfaceNumber, count);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Filter descriptor

namespace {

FilterPin* PinsOf(FilterDescriptor* record)
{
    return static_cast<FilterPin*>(const_cast<PCPIN_DESCRIPTOR*>(record->Filter.Pins));
}
FilterNode* NodesOf(FilterDescriptor* record)
{
    return static_cast<FilterNode*>(const_cast<PCNODE_DESCRIPTOR*>(record->Filter.Nodes));
}

void InitElement(FilterElement* element, CUSBAudioEntity* entity, ULONG id, BYTE isPin)
{
    element->Entity = entity;
    element->Id = id;
    element->IsPin = isPin;
    InitializeListHead(&element->Link);
}

void InitNode(FilterNode* node, ULONG id, const GUID* type, const PCAUTOMATION_TABLE* table, CUSBAudioEntity* unit)
{
    node->Flags = 0;
    node->AutomationTable = table;
    node->Type = type;
    node->Name = nullptr;
    InitElement(node, unit, id, 0);
}

// One pin per terminal, in descriptor order. Streaming pins are the sinks
// the engine streams through; every other terminal is a jack (bridge).
// RenderChain gets render pins at its head and physical outputs at its
// tail, CaptureChain physical inputs at its head and capture pins at its
// tail.
NTSTATUS BuildPins(CUSBAudioCL* cl, FilterDescriptor* record, PLIST_ENTRY captureChain, PLIST_ENTRY renderChain)
{
    ULONG count = cl->CountTerminals();
    if (count == 0) {
        TraceError("no terminals: the filter has no pins");
        return STATUS_SUCCESS;
    }
    auto* pins = static_cast<FilterPin*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)count * sizeof(FilterPin), UsbAudioPoolTag));
    if (!pins) {
        TraceError("no memory for %u pins", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Filter.AutomationTable = &FilterAutomationTable;
    record->Filter.PinSize = sizeof(FilterPin);
    record->Filter.PinCount = count;
    record->Filter.Pins = pins;

    CUSBAudioTerminalFilter terminals(cl->Entities, cl->IsAudio20());
    ULONG id = 0;
    for (CUSBAudioEntity* e = terminals.Next(); e && id < count; e = terminals.Next(), ++id) {
        auto* terminal = static_cast<CUSBAudioTerminal*>(e);
        FilterPin* pin = &pins[id];
        InitElement(pin, e, id, 1);
        KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        ks.InterfacesCount = 0;     // the port supplies the standard streaming interface
        ks.Interfaces = nullptr;
        ks.MediumsCount = 0;
        ks.Mediums = nullptr;
        ks.Name = nullptr;
        USHORT type = terminal->GetTerminalType();
        BOOLEAN input = terminal->IsInputTerminal();
        ks.DataFlow = input ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT;
        if (type == UsbStreamingTerminal) {
            const DataRangeList& ranges = input ? record->RenderRanges : record->CaptureRanges;
            pin->MaxGlobalInstanceCount = 1;
            pin->MaxFilterInstanceCount = 1;
            pin->MinFilterInstanceCount = 0;
            pin->AutomationTable = nullptr;
            ks.DataRangesCount = ranges.Count;
            ks.DataRanges = ranges.Ranges;
            ks.Communication = KSPIN_COMMUNICATION_SINK;
            ks.Category = &KSCATEGORY_AUDIO;
            if (input)
                InsertHeadList(renderChain, &pin->Link);
            else
                InsertTailList(captureChain, &pin->Link);
        } else {
            pin->MaxGlobalInstanceCount = 0;
            pin->MaxFilterInstanceCount = 0;
            pin->MinFilterInstanceCount = 0;
            pin->AutomationTable = nullptr;
            ks.DataRangesCount = ARRAYSIZE(BridgeDataRanges);
            ks.DataRanges = BridgeDataRanges;
            ks.Communication = KSPIN_COMMUNICATION_BRIDGE;
            ks.Category = CUSBAudioCL::GetTerminalNodeType(type);
            if (input)
                InsertHeadList(captureChain, &pin->Link);
            else
                InsertTailList(renderChain, &pin->Link);
        }
    }
    return STATUS_SUCCESS;
}

// The ADC and DAC when their chain has entries, then every unit's nodes in
// descriptor order. The nodes of one feature unit form a ring of their own
// until they are linked into a chain.
NTSTATUS BuildNodes(CUSBAudioCL* cl, FilterDescriptor* record, bool capture, bool render)
{
    ULONG count = (capture ? 1 : 0) + (render ? 1 : 0);
    CUSBAudioUnitFilter counted(cl->Entities, cl->IsAudio20());
    for (CUSBAudioEntity* e = counted.Next(); e; e = counted.Next()) {
        CUSBAudioFeatureUnit* unit = AsFeatureUnit(e);
        count += unit ? FeatureNodeCount(unit) : 1;
    }
    if (count == 0)
        return STATUS_SUCCESS;
    auto* nodes = static_cast<FilterNode*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)count * sizeof(FilterNode), UsbAudioPoolTag));
    if (!nodes) {
        TraceError("no memory for %u nodes", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Filter.NodeSize = sizeof(FilterNode);
    record->Filter.NodeCount = count;
    record->Filter.Nodes = nodes;

    ULONG id = 0;
    if (capture) {
        InitNode(&nodes[id], id, &KSNODETYPE_ADC, nullptr, nullptr);
        ++id;
    }
    if (render) {
        InitNode(&nodes[id], id, &KSNODETYPE_DAC, nullptr, nullptr);
        ++id;
    }
    CUSBAudioUnitFilter units(cl->Entities, cl->IsAudio20());
    for (CUSBAudioEntity* e = units.Next(); e && id < count; e = units.Next()) {
        CUSBAudioFeatureUnit* unit = AsFeatureUnit(e);
        if (!unit) {
            InitNode(&nodes[id], id, &KSNODETYPE_DEV_SPECIFIC, nullptr, e);
            ++id;
            continue;
        }
        ULONG present = FeatureControls(unit);
        LIST_ENTRY ring;
        InitializeListHead(&ring);
        for (const FeatureNodeRow& row : FeatureNodeRows) {
            if (!(row.Controls & present) || id >= count)
                continue;
            InitNode(&nodes[id], id, row.Type, row.AutomationTable, unit);
            InsertHeadList(&ring, &nodes[id].Link);
            ++id;
        }
        RemoveEntryList(&ring);
    }
    return STATUS_SUCCESS;
}

// Each unit's node goes directly behind the entry whose entity feeds the
// unit: in the capture chain, the render chain or, for a unit fed by the
// unit of the next node, that node's ring. The nodes of one feature unit
// share their source, so they end up in reverse id order. A unit whose
// source is not found (a selector or mixer feeds it, or nothing does)
// stays out of both chains.
void LinkUnits(FilterDescriptor* record, PLIST_ENTRY captureChain, PLIST_ENTRY renderChain)
{
    FilterNode* nodes = NodesOf(record);
    ULONG count = record->Filter.NodeCount;
    for (ULONG n = 0; n < count; ++n) {
        FilterNode* node = &nodes[n];
        if (!node->Entity)
            continue;
        ULONG source = node->Entity->GetSourceId(0);
        PLIST_ENTRY match = FindSourceEntry(captureChain, source);
        if (!match)
            match = FindSourceEntry(renderChain, source);
        if (!match && n + 1 < count)
            match = FindSourceEntry(&nodes[n + 1].Link, source);
        // Two entities with one ID can make a node its own source.
        if (match && match != &node->Link)
            MoveAfter(&node->Link, match);
    }
}

// The ADC goes behind the first physical input, the DAC before the first
// physical output. Further physical pins of a direction keep their places,
// connected pin to pin.
void LinkConverters(FilterDescriptor* record)
{
    FilterNode* adc = nullptr;
    FilterNode* dac = nullptr;
    FilterNode* nodes = NodesOf(record);
    for (ULONG n = 0; n < record->Filter.NodeCount; ++n) {
        if (nodes[n].Entity)
            continue;
        if (nodes[n].Type == &KSNODETYPE_ADC && !adc)
            adc = &nodes[n];
        else if (nodes[n].Type == &KSNODETYPE_DAC && !dac)
            dac = &nodes[n];
    }
    FilterPin* pins = PinsOf(record);
    for (ULONG p = 0; p < record->Filter.PinCount; ++p) {
        FilterPin* pin = &pins[p];
        if (pin->KsPinDescriptor.Communication != KSPIN_COMMUNICATION_BRIDGE)
            continue;
        if (pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_IN && adc) {
            MoveAfter(&adc->Link, &pin->Link);
            adc = nullptr;
        } else if (pin->KsPinDescriptor.DataFlow == KSPIN_DATAFLOW_OUT && dac) {
            MoveBefore(&dac->Link, &pin->Link);
            dac = nullptr;
        }
    }
}

// Neighbours in each chain become connections: capture chain first.
NTSTATUS BuildConnections(FilterDescriptor* record, PLIST_ENTRY captureChain, PLIST_ENTRY renderChain)
{
    PLIST_ENTRY chains[] = { captureChain, renderChain };
    ULONG count = 0;
    for (PLIST_ENTRY chain : chains) {
        ULONG entries = ChainLength(chain);
        if (entries > 0)
            count += entries - 1;
    }
    if (count == 0)
        return STATUS_SUCCESS;
    auto* connections = static_cast<PCCONNECTION_DESCRIPTOR*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, (SIZE_T)count * sizeof(PCCONNECTION_DESCRIPTOR), UsbAudioPoolTag));
    if (!connections) {
        TraceError("no memory for %u connections", count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    record->Filter.ConnectionCount = count;
    record->Filter.Connections = connections;
    ULONG c = 0;
    for (PLIST_ENTRY chain : chains) {
        for (PLIST_ENTRY e = chain->Flink; e != chain && e->Flink != chain && c < count; e = e->Flink, ++c) {
            PCCONNECTION_DESCRIPTOR& out = connections[c];
            ConnectionEnd(ElementOf(e), true, &out.FromNode, &out.FromNodePin);
            ConnectionEnd(ElementOf(e->Flink), false, &out.ToNode, &out.ToNodePin);
        }
    }
    return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CUSBAudioCL::BuildFilterDescriptor(FilterDescriptor* record)
{
    PAGED_CODE();
    if (!record)
        return STATUS_INVALID_PARAMETER;
    RtlZeroMemory(&record->Filter, sizeof(record->Filter));
    record->CaptureRanges = {};
    record->RenderRanges = {};
    LIST_ENTRY captureChain;
    LIST_ENTRY renderChain;
    InitializeListHead(&captureChain);
    InitializeListHead(&renderChain);

    // Any failed range list fails the descriptor: a streaming pin without
    // its ranges would offer the engine nothing to open.
    NTSTATUS status = STATUS_SUCCESS;
    struct RangeBuild {
        StreamingInterface* Node;
        DataRangeList* List;
    };
    const RangeBuild builds[] = { { RenderNode, &record->RenderRanges }, { CaptureNode, &record->CaptureRanges } };
    for (const RangeBuild& build : builds) {
        if (!build.Node)
            continue;
        NTSTATUS built = BuildDataRanges(build.Node, build.List);
        if (!NT_SUCCESS(built))
            status = built;
    }

    if (NT_SUCCESS(status))
        status = BuildPins(this, record, &captureChain, &renderChain);
    if (NT_SUCCESS(status) && record->Filter.PinCount > 0) {
        status = BuildNodes(this, record, !IsListEmpty(&captureChain), !IsListEmpty(&renderChain));
        if (NT_SUCCESS(status) && record->Filter.NodeCount > 0) {
            LinkUnits(record, &captureChain, &renderChain);
            LinkConverters(record);
        }
        if (NT_SUCCESS(status)) {
            DumpChain(&captureChain, "capture");
            DumpChain(&renderChain, "render");
            status = BuildConnections(record, &captureChain, &renderChain);
        }
        if (NT_SUCCESS(status))
            DumpFilterDescriptor(record);
    }

    // The chains' heads live on this stack.
    RemoveEntryList(&captureChain);
    RemoveEntryList(&renderChain);
    if (!NT_SUCCESS(status))
        FreeFilterDescriptor(record);
    return status;
}

void CUSBAudioCL::FreeFilterDescriptor(FilterDescriptor* record)
{
    if (!record)
        return;
    void* blocks[] = {
        const_cast<PCPIN_DESCRIPTOR*>(record->Filter.Pins),
        const_cast<PCNODE_DESCRIPTOR*>(record->Filter.Nodes),
        const_cast<PCCONNECTION_DESCRIPTOR*>(record->Filter.Connections),
        record->CaptureRanges.Ranges,
        record->RenderRanges.Ranges,
    };
    for (void* block : blocks) {
        if (block)
            ExFreePoolWithTag(block, UsbAudioPoolTag);
    }
    // Counts go with their arrays: a released record reads as an empty one.
    RtlZeroMemory(record, sizeof(*record));
}

// ---------------------------------------------------------------------------
// Detail traces

void CUSBAudioCL::DumpChain(const LIST_ENTRY* head, const char* label)
{
    if (!DetailTracing())
        return;
    auto* line = static_cast<char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, DumpScratchBytes, UsbAudioPoolTag));
    if (!line)
        return;
    RtlStringCchPrintfA(line, DumpScratchBytes, "%s chain:", label);
    for (const LIST_ENTRY* e = head->Flink; e != head; e = e->Flink) {
        char part[2 * EntityNameChars];
        DescribeElement(ElementOf(const_cast<PLIST_ENTRY>(e)), part, sizeof(part));
        RtlStringCchCatA(line, DumpScratchBytes, e == head->Flink ? " " : " -> ");
        RtlStringCchCatA(line, DumpScratchBytes, part);
    }
    TraceEvents(TraceFlagDetail, "%s", line);
    ExFreePoolWithTag(line, UsbAudioPoolTag);
}

void CUSBAudioCL::DumpFilterDescriptor(const FilterDescriptor* record)
{
    if (!DetailTracing() || !record)
        return;
    auto* text = static_cast<char*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, DumpScratchBytes, UsbAudioPoolTag));
    if (!text)
        return;
    auto* d = const_cast<FilterDescriptor*>(record);
    FilterPin* pins = PinsOf(d);
    for (ULONG p = 0; p < record->Filter.PinCount; ++p) {
        const KSPIN_DESCRIPTOR& ks = pins[p].KsPinDescriptor;
        DescribeElement(&pins[p], text, DumpScratchBytes);
        TraceEvents(TraceFlagDetail, "%s: %s %s, %u range entries, category %s", text,
                    ks.Communication == KSPIN_COMMUNICATION_SINK ? "sink" : "bridge",
                    ks.DataFlow == KSPIN_DATAFLOW_IN ? "in" : "out", ks.DataRangesCount,
                    GetKsGuidName(ks.Category));
    }
    FilterNode* nodes = NodesOf(d);
    for (ULONG n = 0; n < record->Filter.NodeCount; ++n) {
        DescribeElement(&nodes[n], text, DumpScratchBytes);
        TraceEvents(TraceFlagDetail, "%s%s", text, nodes[n].AutomationTable ? " (properties)" : "");
    }
    for (ULONG c = 0; c < record->Filter.ConnectionCount; ++c) {
        const PCCONNECTION_DESCRIPTOR& k = record->Filter.Connections[c];
        TraceEvents(TraceFlagDetail, "connection %u: (%d, %u) -> (%d, %u)", c, (LONG)k.FromNode, k.FromNodePin,
                    (LONG)k.ToNode, k.ToNodePin);
    }
    ExFreePoolWithTag(text, UsbAudioPoolTag);
}
