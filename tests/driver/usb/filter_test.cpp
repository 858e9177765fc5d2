// Data ranges and the filter descriptor against simulated devices: the range
// lists of the registry devices and of devices built for one rule each, the
// pins, nodes and connections read back as chains, the terminal node types,
// release and pool exhaustion, odd and malformed devices, and the property
// items of the automation tables.
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "rtl/rtlinternal.h"
#include "sim/usb/audio_function.h"
#include "sim/usb/descriptor_damage.h"
#include "usb/filterdesc.h"
#include "usbaudiocl_fixture.h"

namespace {

using namespace audiotest;
using sim::usb::AltSettingFormat;
using sim::usb::ConfigurationBuilder;
using sim::usb::SamFreqRange;
using sim::usb::UacVersion;
using sim::usb::UsbSpeed;
namespace Uac2Format = sim::usb::Uac2Format;
namespace Uac1Format = sim::usb::Uac1Format;
namespace TerminalType = sim::usb::TerminalType;
using sim::usb::Uac1Control;
using sim::usb::Uac2ControlReadOnly;
using sim::usb::Uac2ControlReadWrite;

constexpr GUID NoGuid = GUID_NULL_VALUE;

// ---------------------------------------------------------------------------
// Reading a descriptor back

struct Range {
    ULONG Channels;
    ULONG MinBits;
    ULONG MaxBits;
    ULONG MinRate;
    ULONG MaxRate;
    GUID SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    bool operator==(const Range& o) const
    {
        return Channels == o.Channels && MinBits == o.MinBits && MaxBits == o.MaxBits && MinRate == o.MinRate &&
               MaxRate == o.MaxRate && SubFormat == o.SubFormat;
    }
};

const char* SubFormatName(const GUID& g)
{
    if (g == KSDATAFORMAT_SUBTYPE_PCM)
        return "pcm";
    if (g == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)
        return "float";
    if (g == KSDATAFORMAT_SUBTYPE_ALAW)
        return "alaw";
    if (g == KSDATAFORMAT_SUBTYPE_MULAW)
        return "mulaw";
    return g == NoGuid ? "none" : "other";
}

std::ostream& operator<<(std::ostream& os, const Range& r)
{
    return os << "{" << r.Channels << " ch, " << r.MinBits << "-" << r.MaxBits << " bits, " << r.MinRate << "-"
              << r.MaxRate << " Hz, " << SubFormatName(r.SubFormat) << "}";
}

const KSDATARANGE_AUDIO* AudioRange(const DataRangeList& list, ULONG i)
{
    return reinterpret_cast<const KSDATARANGE_AUDIO*>(list.Ranges[i]);
}

bool EndsWithAttributes(const DataRangeList& list)
{
    return list.Count > 0 && list.Ranges[list.Count - 1] == reinterpret_cast<PKSDATARANGE>(&DataRangeAttributeList);
}

// Every entry the port would read: fixed fields, zero padding, the
// attribute flag on the last range exactly when the list follows it.
void ExpectListWellFormed(const DataRangeList& list, const std::string& what)
{
    if (list.Count == 0)
        return;
    ASSERT_NE(nullptr, list.Ranges) << what;
    bool attributes = EndsWithAttributes(list);
    ULONG ranges = list.Count - (attributes ? 1 : 0);
    for (ULONG i = 0; i < ranges; ++i) {
        SCOPED_TRACE(what + " range " + std::to_string(i));
        const KSDATARANGE_AUDIO* r = AudioRange(list, i);
        ASSERT_NE(reinterpret_cast<PKSDATARANGE>(&DataRangeAttributeList), list.Ranges[i]);
        EXPECT_EQ(88u, r->DataRange.FormatSize);
        EXPECT_EQ(attributes && i + 1 == ranges ? ULONG(KSDATARANGE_ATTRIBUTES) : 0u, r->DataRange.Flags);
        EXPECT_EQ(0u, r->DataRange.SampleSize);
        EXPECT_EQ(0u, r->DataRange.Reserved);
        EXPECT_TRUE(r->DataRange.MajorFormat == KSDATAFORMAT_TYPE_AUDIO);
        EXPECT_TRUE(r->DataRange.Specifier == KSDATAFORMAT_SPECIFIER_WAVEFORMATEX);
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(r);
        EXPECT_EQ(0u, bytes[84] | bytes[85] | bytes[86] | bytes[87]);
        EXPECT_LE(r->MinimumSampleFrequency, r->MaximumSampleFrequency);
        // Every range is one a stream can open: PCM (float is offered as PCM).
        EXPECT_TRUE(r->DataRange.SubFormat == KSDATAFORMAT_SUBTYPE_PCM);
    }
}

std::vector<Range> RangesOf(const DataRangeList& list)
{
    std::vector<Range> out;
    ULONG ranges = list.Count - (EndsWithAttributes(list) ? 1 : 0);
    for (ULONG i = 0; i < ranges; ++i) {
        const KSDATARANGE_AUDIO* r = AudioRange(list, i);
        out.push_back({r->MaximumChannels, r->MinimumBitsPerSample, r->MaximumBitsPerSample,
                       r->MinimumSampleFrequency, r->MaximumSampleFrequency, r->DataRange.SubFormat});
    }
    return out;
}

const FilterPin* PinAt(const FilterDescriptor& d, ULONG i) { return GetFilterPin(&d, i); }
const FilterNode* NodeAt(const FilterDescriptor& d, ULONG i) { return GetFilterNode(&d, i); }

const char* NodeLabel(const GUID* type)
{
    struct Row {
        const GUID* Type;
        const char* Label;
    };
    static const Row rows[] = {
        {&KSNODETYPE_ADC, "ADC"},     {&KSNODETYPE_DAC, "DAC"},          {&KSNODETYPE_MUTE, "MUTE"},
        {&KSNODETYPE_VOLUME, "VOL"},  {&KSNODETYPE_TONE, "TONE"},        {&KSNODETYPE_EQUALIZER, "EQ"},
        {&KSNODETYPE_AGC, "AGC"},     {&KSNODETYPE_DELAY, "DELAY"},      {&KSNODETYPE_LOUDNESS, "LOUD"},
        {&KSNODETYPE_DEV_SPECIFIC, "DEV"},
    };
    for (const Row& r : rows)
        if (type && *type == *r.Type)
            return r.Label;
    return "?";
}

std::string EndLabel(const FilterDescriptor& d, ULONG node, ULONG pin)
{
    if (node == KSFILTER_NODE)
        return "P" + std::to_string(pin);
    const FilterNode* n = NodeAt(d, node);
    return std::string(n ? NodeLabel(n->Type) : "?") + std::to_string(node);
}

// The nodes in id order, "MUTE2" style.
std::vector<std::string> NodeLabels(const FilterDescriptor& d)
{
    std::vector<std::string> out;
    for (ULONG i = 0; i < d.Filter.NodeCount; ++i)
        out.push_back(EndLabel(d, i, 0));
    return out;
}

// The connections read back as paths, each from an element nothing feeds,
// in the order the connection array first names them: "P2 > ADC0 > P3".
std::vector<std::string> Paths(const FilterDescriptor& d)
{
    std::map<std::string, std::string> next;
    std::set<std::string> fed;
    std::vector<std::string> order;
    for (ULONG c = 0; c < d.Filter.ConnectionCount; ++c) {
        const PCCONNECTION_DESCRIPTOR& k = d.Filter.Connections[c];
        std::string from = EndLabel(d, k.FromNode, k.FromNodePin);
        std::string to = EndLabel(d, k.ToNode, k.ToNodePin);
        next[from] = to;
        fed.insert(to);
        order.push_back(from);
    }
    std::vector<std::string> paths;
    for (const std::string& start : order) {
        if (fed.count(start))
            continue;
        std::string path = start;
        std::string at = start;
        for (size_t guard = 0; next.count(at) && guard <= d.Filter.ConnectionCount; ++guard) {
            at = next[at];
            path += " > " + at;
        }
        paths.push_back(path);
    }
    return paths;
}

// What the port class driver and the audio engine rely on, checked on any
// descriptor: strides, ids, the tables each pin and node points at, and
// connections that form simple paths between existing pins and nodes.
void ExpectWellFormed(const FilterDescriptor& d, const std::string& what)
{
    SCOPED_TRACE(what);
    const PCFILTER_DESCRIPTOR& f = d.Filter;
    EXPECT_EQ(0u, f.Version);
    EXPECT_EQ(0u, f.CategoryCount);
    EXPECT_EQ(nullptr, f.Categories);
    ExpectListWellFormed(d.RenderRanges, "render");
    ExpectListWellFormed(d.CaptureRanges, "capture");
    if (f.PinCount > 0) {
        EXPECT_EQ(sizeof(FilterPin), f.PinSize);
        EXPECT_EQ(&FilterAutomationTable, f.AutomationTable);
    }
    for (ULONG i = 0; i < f.PinCount; ++i) {
        SCOPED_TRACE("pin " + std::to_string(i));
        const FilterPin* p = PinAt(d, i);
        const KSPIN_DESCRIPTOR& ks = p->KsPinDescriptor;
        EXPECT_EQ(i, p->Id);
        EXPECT_EQ(1, p->IsPin);
        auto* terminal = AsTerminal(p->Entity);
        ASSERT_NE(nullptr, terminal);
        EXPECT_EQ(nullptr, p->AutomationTable);
        EXPECT_EQ(0u, ks.InterfacesCount);
        EXPECT_EQ(0u, ks.MediumsCount);
        EXPECT_EQ(nullptr, ks.Name);
        EXPECT_EQ(terminal->IsInputTerminal() ? KSPIN_DATAFLOW_IN : KSPIN_DATAFLOW_OUT, ks.DataFlow);
        if (ks.Communication == KSPIN_COMMUNICATION_SINK) {
            EXPECT_EQ(0x0101, terminal->GetTerminalType());
            const DataRangeList& list = ks.DataFlow == KSPIN_DATAFLOW_IN ? d.RenderRanges : d.CaptureRanges;
            EXPECT_EQ(list.Count, ks.DataRangesCount);
            EXPECT_EQ(list.Ranges, ks.DataRanges);
            EXPECT_EQ(&KSCATEGORY_AUDIO, ks.Category);
            EXPECT_EQ(1u, p->MaxGlobalInstanceCount);
            EXPECT_EQ(1u, p->MaxFilterInstanceCount);
        } else {
            EXPECT_EQ(KSPIN_COMMUNICATION_BRIDGE, ks.Communication);
            EXPECT_EQ(1u, ks.DataRangesCount);
            EXPECT_EQ(BridgeDataRanges, ks.DataRanges);
            EXPECT_EQ(CUSBAudioCL::GetTerminalNodeType(terminal->GetTerminalType()), ks.Category);
            EXPECT_EQ(0u, p->MaxGlobalInstanceCount);
            EXPECT_EQ(0u, p->MaxFilterInstanceCount);
        }
        EXPECT_EQ(0u, p->MinFilterInstanceCount);
    }
    if (f.NodeCount > 0) {
        EXPECT_EQ(sizeof(FilterNode), f.NodeSize);
    }
    for (ULONG i = 0; i < f.NodeCount; ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        const FilterNode* n = NodeAt(d, i);
        EXPECT_EQ(i, n->Id);
        EXPECT_EQ(0, n->IsPin);
        EXPECT_EQ(0u, n->Flags);
        EXPECT_EQ(nullptr, n->Name);
        ASSERT_NE(nullptr, n->Type);
        bool converter = *n->Type == KSNODETYPE_ADC || *n->Type == KSNODETYPE_DAC;
        EXPECT_EQ(converter, n->Entity == nullptr);
        const PCAUTOMATION_TABLE* table = *n->Type == KSNODETYPE_MUTE     ? &MuteNodeAutomationTable
                                          : *n->Type == KSNODETYPE_VOLUME ? &VolumeNodeAutomationTable
                                                                          : nullptr;
        EXPECT_EQ(table, n->AutomationTable);
    }
    std::set<std::pair<ULONG, ULONG>> sources, destinations;
    for (ULONG c = 0; c < f.ConnectionCount; ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        const PCCONNECTION_DESCRIPTOR& k = f.Connections[c];
        if (k.FromNode == KSFILTER_NODE) {
            EXPECT_LT(k.FromNodePin, f.PinCount);
        } else {
            EXPECT_LT(k.FromNode, f.NodeCount);
            EXPECT_EQ(ULONG(KSNODEPIN_STANDARD_OUT), k.FromNodePin);
        }
        if (k.ToNode == KSFILTER_NODE) {
            EXPECT_LT(k.ToNodePin, f.PinCount);
        } else {
            EXPECT_LT(k.ToNode, f.NodeCount);
            EXPECT_EQ(ULONG(KSNODEPIN_STANDARD_IN), k.ToNodePin);
        }
        ULONG fromKey = k.FromNode == KSFILTER_NODE ? k.FromNodePin : k.FromNode;
        ULONG toKey = k.ToNode == KSFILTER_NODE ? k.ToNodePin : k.ToNode;
        EXPECT_TRUE(sources.insert({k.FromNode == KSFILTER_NODE, fromKey}).second) << "feeds twice";
        EXPECT_TRUE(destinations.insert({k.ToNode == KSFILTER_NODE, toKey}).second) << "fed twice";
        EXPECT_FALSE(k.FromNode == k.ToNode && (k.FromNode != KSFILTER_NODE || k.FromNodePin == k.ToNodePin));
    }
    // Simple paths: every connection lies on a path from an unfed element.
    size_t covered = 0;
    for (const std::string& path : Paths(d))
        for (size_t p = path.find(" > "); p != std::string::npos; p = path.find(" > ", p + 1))
            ++covered;
    EXPECT_EQ(f.ConnectionCount, covered) << "a cycle";
}

// Blocks of the driver's tag allocated since mark and still live.
std::vector<pool::BlockInfo> DriverBlocksSince(uint64_t mark)
{
    std::vector<pool::BlockInfo> out;
    for (const pool::BlockInfo& b : pool::LiveBlocksSince(mark))
        if (b.Tag == UsbAudioPoolTag)
            out.push_back(b);
    return out;
}

bool IsReleased(const FilterDescriptor& d)
{
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&d);
    for (size_t i = 0; i < sizeof(d); ++i)
        if (bytes[i] != 0)
            return false;
    return true;
}

// The platform version for one scope.
class PlatformVersion {
public:
    explicit PlatformVersion(ULONG version) { rtl::SetNtDdiVersion(version); }
    ~PlatformVersion() { rtl::SetNtDdiVersion(rtl::DefaultNtDdiVersion); }
};

// ---------------------------------------------------------------------------
// Devices built for the tests

struct Uac2Alt {
    uint8_t Channels;
    uint8_t Subslot;
    uint8_t Bits;
    uint32_t Formats = Uac2Format::Pcm;
    uint8_t FormatType = sim::usb::FormatTypeI;
};

// 2.0 high speed render device: clock 10 with the given discrete rates,
// IT 1 (streaming) -> OT 3 (speaker), one alternate per entry.
sim::usb::Profile Uac2Render(const std::vector<Uac2Alt>& alts, const std::vector<uint32_t>& rates)
{
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = 10});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 1, .bCSourceID = 10});
    b.AsInterface(1, 0);
    uint8_t number = 1;
    for (const Uac2Alt& alt : alts) {
        b.AsInterface(1, number++);
        b.AsGeneral({.bTerminalLink = 1, .bFormatType = alt.FormatType, .bmFormats = alt.Formats,
                     .bNrChannels = alt.Channels});
        b.FormatTypeI({.bSubslotSize = alt.Subslot, .bBitResolution = alt.Bits});
        b.Endpoint({.bEndpointAddress = 0x01, .wMaxPacketSize = uint16_t(alt.Channels * alt.Subslot * 26)});
        b.CsIsoEndpoint({});
    }
    sim::usb::Profile p = MakeProfile(b.Build(), UsbSpeed::High);
    sim::usb::ClockBehaviour clock{.clockId = 10, .initialHz = rates.front()};
    for (uint32_t r : rates)
        clock.ranges.push_back({r, r, 0});
    p.behaviour.clocks = {clock};
    return p;
}

struct Uac1Alt {
    uint8_t Channels;
    uint8_t Subframe;
    uint8_t Bits;
    std::vector<uint32_t> Rates;
    std::optional<SamFreqRange> Continuous = std::nullopt;
    uint16_t Tag = Uac1Format::Pcm;
};

// 1.0 full speed render device: IT 1 (streaming) -> OT 3 (speaker), one
// alternate per entry.
sim::usb::Profile Uac1Render(const std::vector<Uac1Alt>& alts)
{
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.AcInterface(0);
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 1});
    b.AsInterface(1, 0);
    uint8_t number = 1;
    for (const Uac1Alt& alt : alts) {
        b.AsInterface(1, number++);
        b.AsGeneral({.bTerminalLink = 1, .wFormatTag = alt.Tag});
        b.FormatTypeI({.bNrChannels = alt.Channels, .bSubslotSize = alt.Subframe, .bBitResolution = alt.Bits,
                       .tSamFreq = alt.Rates, .continuous = alt.Continuous});
        b.Endpoint({.bEndpointAddress = 0x01, .wMaxPacketSize = uint16_t(std::min(1023, alt.Channels * alt.Subframe * 49))});
        b.CsIsoEndpoint({.bmAttributes = 0x01});
    }
    return MakeProfile(b.Build(), UsbSpeed::Full);
}

// A 1.0 full-speed device whose Audio Control entities the test writes; the
// render interface links terminal 1, the capture interface (when asked)
// terminal 6.
sim::usb::Profile Uac1Topology(const std::function<void(ConfigurationBuilder&)>& entities, bool capture = false)
{
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.AcInterface(0);
    entities(b);
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{2, 16}},
                                        .dataEndpoint = 0x01, .rates = {48000}});
    if (capture)
        sim::usb::AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .alternates = {{2, 16}},
                                            .dataEndpoint = 0x82, .rates = {48000}});
    return MakeProfile(b.Build(), UsbSpeed::Full);
}

// The same with a 2.0 function on clock 10.
sim::usb::Profile Uac2Topology(const std::function<void(ConfigurationBuilder&)>& entities)
{
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    entities(b);
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{2, 16}},
                                        .dataEndpoint = 0x01, .maxRateHz = 48000});
    sim::usb::Profile p = MakeProfile(b.Build(), UsbSpeed::High);
    p.behaviour.clocks = {{.clockId = 10, .initialHz = 48000, .ranges = {{48000, 48000, 0}}}};
    return p;
}

class FilterTest : public AudioDeviceTest {
protected:
    void TearDown() override
    {
        Release();
        AudioDeviceTest::TearDown();
    }

    // The descriptor goes before the object its entities live in.
    void Release()
    {
        if (Cl)
            Cl->FreeFilterDescriptor(&Desc);
        Desc = {};
    }
    void Replug(const sim::usb::Profile& profile)
    {
        Release();
        Unplug();
        PlugAndConfigure(profile);
    }
    NTSTATUS Build() { return Cl->BuildFilterDescriptor(&Desc); }
    std::vector<Range> Render() const { return RangesOf(Desc.RenderRanges); }
    std::vector<Range> Capture() const { return RangesOf(Desc.CaptureRanges); }

    FilterDescriptor Desc = {};
};

// ---------------------------------------------------------------------------
// Data ranges

TEST_F(FilterTest, RangeListsOfTheRegistryDevices)
{
    struct Row {
        const char* Profile;
        std::vector<Range> Render;
        std::vector<Range> Capture;
    };
    // 44.1, 48 and 96 kHz: the clock refuses 88.2 kHz between them, so each
    // rate is a range of its own.
    auto each = [](ULONG channels, std::initializer_list<ULONG> bitsList) {
        std::vector<Range> r;
        for (ULONG bits : bitsList)
            for (ULONG rate : {44100u, 48000u, 96000u})
                r.push_back({channels, bits, bits, rate, rate});
        return r;
    };
    const std::vector<Range> f = each(2, {32, 24, 16}), s = each(6, {32, 24, 16});
    const Range l24{2, 24, 24, 44100, 48000}, l16{2, 16, 16, 44100, 48000};
    const Range h32{2, 32, 32, 44100, 192000}, h24{2, 24, 24, 44100, 192000};
    const Row rows[] = {
        // 2.0 lists come sorted by channels, then bits.
        {"fenlow-0c91", f, f},
        {"fenlow-0c92", f, s},
        {"fenlow-0c93", {l24, l16}, {l24, l16}},
        {"fenlow-0c94", {l24, l16}, {{6, 24, 24, 44100, 48000}, {6, 16, 16, 44100, 48000}}},
        {"generic-uac2-hs", {h32, h24}, {h32, h24}},
        // The selector's range spans both clocks: 44.1 to 176.4 and 48 to 192 kHz.
        {"generic-uac2-hs-clock-selector", {h32, h24}, {h32, h24}},
        {"generic-uac2-hs-render-only", {h32, h24}, {}},
        {"generic-uac2-fs", each(2, {24, 16}), each(2, {24, 16})},
        // 1.0 lists keep descriptor order.
        {"generic-uac1-fs", {l16, l24}, {l16}},
        {"generic-uac1-fs-capture-only", {}, {l16}},
        {"generic-uac1-fs-continuous", {{2, 16, 16, 8000, 96000}, {2, 24, 24, 8000, 96000}},
         {{2, 16, 16, 8000, 48000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Replug(Named(row.Profile)));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        EXPECT_EQ(row.Render, Render());
        EXPECT_EQ(row.Capture, Capture());
        // Each non-empty list closes with the attribute list, counted.
        for (const auto& [list, want] : {std::pair{&Desc.RenderRanges, &row.Render},
                                         std::pair{&Desc.CaptureRanges, &row.Capture}}) {
            EXPECT_EQ(want->empty() ? 0 : want->size() + 1, list->Count);
            EXPECT_EQ(!want->empty(), EndsWithAttributes(*list));
        }
        ExpectWellFormed(Desc, row.Profile);
    }
}

TEST_F(FilterTest, Uac2RangesFollowFormatsClockAndSort)
{
    struct Row {
        const char* What;
        std::vector<Uac2Alt> Alts;
        std::vector<uint32_t> Rates;
        std::vector<Range> Want;
    };
    const uint32_t pcmFloat = Uac2Format::Pcm | Uac2Format::IeeeFloat;
    const Row rows[] = {
        {"sorted by channels, then bits", {{2, 2, 16}, {8, 3, 24}, {2, 3, 24}}, {44100, 48000, 88200, 96000},
         {{8, 24, 24, 44100, 96000}, {2, 24, 24, 44100, 96000}, {2, 16, 16, 44100, 96000}}},
        // The clock refuses 88.2 kHz between its rates: a span would offer it,
        // so each rate gets a range of its own (rising, channels and bits as
        // before). 12 kHz has no sample pattern and no range.
        {"a list with a gap: one range per rate", {{2, 2, 16}, {2, 3, 24}}, {12000, 44100, 48000, 96000},
         {{2, 24, 24, 44100, 44100}, {2, 24, 24, 48000, 48000}, {2, 24, 24, 96000, 96000},
          {2, 16, 16, 44100, 44100}, {2, 16, 16, 48000, 48000}, {2, 16, 16, 96000, 96000}}},
        // Only alternates the stream can open get a range: never a wildcard
        // sub-format, nor a format no alternate search finds.
        {"a-law beside PCM: PCM only", {{2, 4, 24, Uac2Format::Pcm}, {2, 3, 24, Uac2Format::Alaw}}, {48000},
         {{2, 24, 24, 48000, 48000}}},
        {"float 32 is offered as PCM 24", {{2, 4, 32, Uac2Format::IeeeFloat}}, {48000},
         {{2, 24, 24, 48000, 48000}}},
        {"PCM and float at once, or PCM8 at 16 bits, cannot be opened; PCM8 at 8 bits can",
         {{2, 2, 16, pcmFloat}, {2, 2, 16, Uac2Format::Pcm8}, {2, 1, 8, Uac2Format::Pcm8}}, {48000},
         {{2, 8, 8, 48000, 48000}}},
        {"a-law and mu-law", {{1, 1, 8, Uac2Format::Alaw}, {1, 1, 8, Uac2Format::Mulaw}}, {8000}, {}},
        {"raw data (DSD) sorted first beside PCM: PCM only", {{2, 4, 32, 1u << 31}, {2, 3, 24, Uac2Format::Pcm}},
         {48000}, {{2, 24, 24, 48000, 48000}}},
        {"no known format bit", {{2, 2, 16, 1u << 5}}, {48000}, {}},
        {"not Type I: skipped", {{2, 2, 16, Uac2Format::Pcm, 2}, {2, 3, 24}}, {48000}, {{2, 24, 24, 48000, 48000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Replug(Uac2Render(row.Alts, row.Rates)));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        EXPECT_EQ(row.Want, Render());
        ExpectWellFormed(Desc, row.What);
    }
}

TEST_F(FilterTest, Uac1RangesFollowTagsAndRates)
{
    struct Row {
        const char* What;
        std::vector<Uac1Alt> Alts;
        std::vector<Range> Want;
    };
    const Row rows[] = {
        {"listed rates give their span", {{2, 2, 16, {44100, 96000}}}, {{2, 16, 16, 44100, 96000}}},
        {"continuous range", {{2, 3, 24, {}, SamFreqRange{8000, 48000}}}, {{2, 24, 24, 8000, 48000}}},
        {"descriptor order, not sorted", {{2, 2, 16, {48000}}, {8, 3, 24, {48000}}},
         {{2, 16, 16, 48000, 48000}, {8, 24, 24, 48000, 48000}}},
        {"8-bit PCM in one-byte subframes is refused",
         {{2, 1, 8, {48000}}, {2, 1, 8, {48000}, std::nullopt, Uac1Format::Pcm8}},
         {{2, 8, 8, 48000, 48000}}},
        {"float is offered as PCM 24", {{2, 4, 32, {48000}, std::nullopt, Uac1Format::IeeeFloat}},
         {{2, 24, 24, 48000, 48000}}},
        // No alternate search opens these: no range, never a wildcard sub-format.
        {"a-law in one-byte subframes", {{1, 1, 8, {8000}, std::nullopt, Uac1Format::Alaw}}, {}},
        {"unknown tag beside PCM", {{2, 2, 16, {48000}, std::nullopt, 0x00FF}, {2, 3, 24, {48000}}},
         {{2, 24, 24, 48000, 48000}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Replug(Uac1Render(row.Alts)));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        EXPECT_EQ(row.Want, Render());
        ExpectWellFormed(Desc, row.What);
    }
}

TEST_F(FilterTest, FixedRateNarrowsRangesAndDropsRepeats)
{
    constexpr ULONG F = 48000;
    struct Row {
        const char* What;
        sim::usb::Profile Device;
        std::vector<Range> Want;
    };
    const Row rows[] = {
        {"1.0: an alternate without the rate is refused", Uac1Render({{2, 2, 16, {44100}}, {2, 3, 24, {44100, 48000}}}),
         {{2, 24, 24, F, F}}},
        {"1.0: a repeat of an accepted range is dropped",
         Uac1Render({{2, 2, 16, {44100, 48000}}, {2, 2, 16, {48000, 96000}}, {2, 3, 24, {48000}}}),
         {{2, 16, 16, F, F}, {2, 24, 24, F, F}}},
        {"1.0: continuous ranges holding the rate", Uac1Render({{2, 2, 16, {}, SamFreqRange{8000, 96000}},
                                                                {2, 3, 24, {}, SamFreqRange{8000, 44100}}}),
         {{2, 16, 16, F, F}}},
        // A 2.0 candidate carries the clock's limits when it is compared, so
        // only a clock of exactly the fixed rate makes repeats identical.
        {"1.0: a refused candidate leaves nothing in its slot",
         Uac1Render({{8, 3, 24, {44100}}, {2, 2, 16, {48000}}}), {{2, 16, 16, F, F}}},
        {"2.0: wide clock, repeats stay", Uac2Render({{2, 2, 16}, {2, 2, 16}}, {44100, 48000, 96000}),
         {{2, 16, 16, F, F}, {2, 16, 16, F, F}}},
        {"2.0: clock of the rate, repeats go", Uac2Render({{2, 2, 16}, {2, 2, 16}}, {48000}), {{2, 16, 16, F, F}}},
        {"2.0: rate outside the clock", Uac2Render({{2, 2, 16}}, {44100}), {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Replug(row.Device));
        Cl->SetClockFrequency(F);   // 1.0 refuses the clock request but keeps the rate
        ASSERT_EQ(F, Cl->FixedSampleRate);
        ASSERT_EQ(STATUS_SUCCESS, Build());
        EXPECT_EQ(row.Want, Render());
        EXPECT_EQ(row.Want.empty() ? 0 : row.Want.size() + 1, Desc.RenderRanges.Count);
        ExpectWellFormed(Desc, row.What);
    }
}

TEST_F(FilterTest, AttributeListOnlyFromWindows81)
{
    struct Row {
        ULONG Version;
        bool Attributes;
    };
    for (const Row& row : {Row{NTDDI_WIN8, false}, Row{NTDDI_WINBLUE, true}, Row{NTDDI_WIN10, true}}) {
        SCOPED_TRACE(row.Version);
        PlatformVersion version(row.Version);
        ASSERT_NO_FATAL_FAILURE(Replug(Named("generic-uac2-hs")));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        for (const DataRangeList* list : {&Desc.RenderRanges, &Desc.CaptureRanges}) {
            EXPECT_EQ(row.Attributes ? 3u : 2u, list->Count);
            EXPECT_EQ(row.Attributes, EndsWithAttributes(*list));
            EXPECT_EQ(row.Attributes ? ULONG(KSDATARANGE_ATTRIBUTES) : 0u,
                      reinterpret_cast<const KSDATARANGE_AUDIO*>(list->Ranges[1])->DataRange.Flags);
            EXPECT_EQ(0u, reinterpret_cast<const KSDATARANGE_AUDIO*>(list->Ranges[0])->DataRange.Flags);
        }
        ExpectWellFormed(Desc, "version");
    }
    // The list itself: one attribute, the raw mode behind a 24-byte header.
    ASSERT_EQ(1u, DataRangeAttributeList.Count);
    const auto* mode = reinterpret_cast<const KSATTRIBUTE_AUDIOSIGNALPROCESSING_MODE*>(
        DataRangeAttributeList.Attributes[0]);
    EXPECT_EQ(24u, mode->AttributeHeader.Size);
    EXPECT_EQ(0u, mode->AttributeHeader.Flags);
    EXPECT_TRUE(mode->AttributeHeader.Attribute == KSATTRIBUTEID_AUDIOSIGNALPROCESSING_MODE);
    EXPECT_TRUE(mode->SignalProcessingMode == AUDIO_SIGNALPROCESSINGMODE_RAW);
}

TEST_F(FilterTest, ListWithoutUsableAlternateKeepsItsBlock)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac2Render({{2, 2, 16, Uac2Format::Pcm, 2}}, {48000})));
    DataRangeList list = {99, nullptr};
    ASSERT_EQ(STATUS_SUCCESS, Cl->BuildDataRanges(Cl->RenderNode, &list));
    EXPECT_EQ(0u, list.Count);
    ASSERT_NE(nullptr, list.Ranges);
    EXPECT_TRUE(pool::Owns(list.Ranges));
    ExFreePoolWithTag(list.Ranges, UsbAudioPoolTag);

    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->BuildDataRanges(nullptr, &list));
}

// ---------------------------------------------------------------------------
// Pins, nodes and connections

TEST_F(FilterTest, RenderAndCaptureDeviceReadsAsTwoChains)
{
    // IT 1 (streaming) -> FU 2 -> OT 3, IT 4 -> FU 5 -> OT 6 (streaming),
    // both units with mute and volume, on four families of devices.
    struct Row {
        const char* Profile;
        const GUID* Input;
        const GUID* Output;
    };
    const Row rows[] = {
        {"generic-uac1-fs", &KSNODETYPE_MICROPHONE, &KSNODETYPE_SPEAKER},
        {"generic-uac2-hs", &KSNODETYPE_MICROPHONE, &KSNODETYPE_SPEAKER},
        {"generic-uac2-hs-clock-selector", &KSNODETYPE_MICROPHONE, &KSNODETYPE_SPEAKER},
        {"fenlow-0c92", &KSNODETYPE_LINE_CONNECTOR, &KSNODETYPE_SPEAKER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Replug(Named(row.Profile)));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        ExpectWellFormed(Desc, row.Profile);

        ASSERT_EQ(4u, Desc.Filter.PinCount);
        struct PinWant {
            UCHAR Terminal;
            KSPIN_COMMUNICATION Communication;
            KSPIN_DATAFLOW Flow;
            const GUID* Category;
        };
        const PinWant pins[] = {
            {1, KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_IN, &KSCATEGORY_AUDIO},
            {3, KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_OUT, row.Output},
            {4, KSPIN_COMMUNICATION_BRIDGE, KSPIN_DATAFLOW_IN, row.Input},
            {6, KSPIN_COMMUNICATION_SINK, KSPIN_DATAFLOW_OUT, &KSCATEGORY_AUDIO},
        };
        for (ULONG i = 0; i < 4; ++i) {
            const FilterPin* p = PinAt(Desc, i);
            EXPECT_EQ(pins[i].Terminal, p->Entity->GetId()) << i;
            EXPECT_EQ(pins[i].Communication, p->KsPinDescriptor.Communication) << i;
            EXPECT_EQ(pins[i].Flow, p->KsPinDescriptor.DataFlow) << i;
            ASSERT_NE(nullptr, p->KsPinDescriptor.Category);
            EXPECT_TRUE(*pins[i].Category == *p->KsPinDescriptor.Category) << i;
        }
        EXPECT_EQ(Desc.RenderRanges.Ranges, PinAt(Desc, 0)->KsPinDescriptor.DataRanges);
        EXPECT_EQ(Desc.CaptureRanges.Ranges, PinAt(Desc, 3)->KsPinDescriptor.DataRanges);

        EXPECT_EQ((std::vector<std::string>{"ADC0", "DAC1", "MUTE2", "VOL3", "MUTE4", "VOL5"}), NodeLabels(Desc));
        EXPECT_EQ(2u, NodeAt(Desc, 2)->Entity->GetId());
        EXPECT_EQ(5u, NodeAt(Desc, 5)->Entity->GetId());
        EXPECT_EQ((std::vector<std::string>{"P2 > ADC0 > VOL5 > MUTE4 > P3", "P0 > VOL3 > MUTE2 > DAC1 > P1"}),
                  Paths(Desc));

        // The connection array itself, capture chain first.
        constexpr ULONG Fl = KSFILTER_NODE;
        const PCCONNECTION_DESCRIPTOR want[] = {
            {Fl, 2, 0, 1}, {0, 0, 5, 1}, {5, 0, 4, 1}, {4, 0, Fl, 3},
            {Fl, 0, 3, 1}, {3, 0, 2, 1}, {2, 0, 1, 1}, {1, 0, Fl, 1},
        };
        ASSERT_EQ(ARRAYSIZE(want), Desc.Filter.ConnectionCount);
        for (ULONG c = 0; c < ARRAYSIZE(want); ++c) {
            const PCCONNECTION_DESCRIPTOR& got = Desc.Filter.Connections[c];
            EXPECT_EQ(want[c].FromNode, got.FromNode) << c;
            EXPECT_EQ(want[c].FromNodePin, got.FromNodePin) << c;
            EXPECT_EQ(want[c].ToNode, got.ToNode) << c;
            EXPECT_EQ(want[c].ToNodePin, got.ToNodePin) << c;
        }
    }
}

TEST_F(FilterTest, OneDirectionDevicesHaveOneConverter)
{
    struct Row {
        const char* Profile;
        std::vector<std::string> Nodes;
        std::vector<std::string> Paths;
    };
    const Row rows[] = {
        {"generic-uac2-hs-render-only", {"DAC0", "MUTE1", "VOL2"}, {"P0 > VOL2 > MUTE1 > DAC0 > P1"}},
        {"generic-uac1-fs-render-only", {"DAC0", "MUTE1", "VOL2"}, {"P0 > VOL2 > MUTE1 > DAC0 > P1"}},
        {"generic-uac1-fs-capture-only", {"ADC0", "MUTE1", "VOL2"}, {"P0 > ADC0 > VOL2 > MUTE1 > P1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Replug(Named(row.Profile)));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        ExpectWellFormed(Desc, row.Profile);
        EXPECT_EQ(row.Nodes, NodeLabels(Desc));
        EXPECT_EQ(row.Paths, Paths(Desc));
    }
}

TEST_F(FilterTest, FeatureUnitNodesFollowItsControls)
{
    // IT 1 (streaming) -> FU 2 -> OT 3 (speaker), render only: the DAC is
    // node 0 and the unit's nodes follow in row order, chained in reverse.
    struct Row {
        const char* What;
        std::vector<uint32_t> Controls;     // 1.0, two bytes per channel
        std::vector<std::string> Nodes;
        std::string Path;
    };
    auto bits = [](std::initializer_list<unsigned> controls) {
        uint32_t v = 0;
        for (unsigned c : controls)
            v |= Uac1Control(c);
        return v;
    };
    const Row rows[] = {
        {"mute only", {bits({0})}, {"DAC0", "MUTE1"}, "P0 > MUTE1 > DAC0 > P1"},
        {"bass and treble share a tone node", {bits({2, 4})}, {"DAC0", "TONE1"}, "P0 > TONE1 > DAC0 > P1"},
        {"mute, volume, bass, gain", {bits({0, 1, 2, 6})}, {"DAC0", "MUTE1", "VOL2", "TONE3", "AGC4"},
         "P0 > AGC4 > TONE3 > VOL2 > MUTE1 > DAC0 > P1"},
        {"bass boost, equaliser, delay, loudness", {bits({5, 7, 8, 9})}, {"DAC0", "TONE1", "EQ2", "DELAY3", "LOUD4"},
         "P0 > LOUD4 > DELAY3 > EQ2 > TONE1 > DAC0 > P1"},
        {"controls 10 to 14 one node each", {bits({10, 11, 12, 13, 14})},
         {"DAC0", "DEV1", "DEV2", "DEV3", "DEV4", "DEV5"}, "P0 > DEV5 > DEV4 > DEV3 > DEV2 > DEV1 > DAC0 > P1"},
        {"a control of one channel counts", {0, 0, bits({1})}, {"DAC0", "VOL1"}, "P0 > VOL1 > DAC0 > P1"},
        {"control 15 is not a node", {bits({15})}, {"DAC0"}, "P0 > DAC0 > P1"},
        {"no controls, no node", {0, 0, 0}, {"DAC0"}, "P0 > DAC0 > P1"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Replug(Uac1Topology([&](ConfigurationBuilder& b) {
            b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
            b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bControlSize = 2, .bmaControls = row.Controls});
            b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2});
        })));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        ExpectWellFormed(Desc, row.What);
        EXPECT_EQ(row.Nodes, NodeLabels(Desc));
        EXPECT_EQ(std::vector<std::string>{row.Path}, Paths(Desc));
    }
}

TEST_F(FilterTest, Uac2ControlsCountWhenReadable)
{
    struct Row {
        const char* What;
        uint32_t Master;
        std::vector<std::string> Nodes;
    };
    const Row rows[] = {
        {"read-only volume", Uac2ControlReadOnly(1), {"DAC0", "VOL1"}},
        {"read-write mute and volume", Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1), {"DAC0", "MUTE1", "VOL2"}},
        {"undefined 10b is not readable", 2u << 0, {"DAC0"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Replug(Uac2Topology([&](ConfigurationBuilder& b) {
            b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = 10});
            b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {row.Master, 0, 0}});
            b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Headphones, .bSourceID = 2,
                              .bCSourceID = 10});
        })));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        ExpectWellFormed(Desc, row.What);
        EXPECT_EQ(row.Nodes, NodeLabels(Desc));
        // The clock is neither a pin nor a node.
        EXPECT_EQ(2u, Desc.Filter.PinCount);
    }
}

TEST_F(FilterTest, UnitsOffTheChainsStayUnconnected)
{
    struct Row {
        const char* What;
        std::function<void(ConfigurationBuilder&)> Entities;
        std::vector<std::string> Nodes;
        std::vector<std::string> Paths;
    };
    const Row rows[] = {
        {"a feature unit behind a selector",
         [](ConfigurationBuilder& b) {
             b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
             b.SelectorUnit({.bUnitID = 7, .baSourceID = {1}});
             b.FeatureUnit({.bUnitID = 2, .bSourceID = 7, .bmaControls = {Uac1Control(0) | Uac1Control(1)}});
             b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2});
         },
         {"DAC0", "DEV1", "MUTE2", "VOL3"},
         {"P0 > DAC0 > P1"}},
        {"a feature unit behind a mixer",
         [](ConfigurationBuilder& b) {
             b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
             b.MixerUnit({.bUnitID = 8, .baSourceID = {1}, .bmMixerControls = {0}});
             b.FeatureUnit({.bUnitID = 2, .bSourceID = 8, .bmaControls = {Uac1Control(0)}});
             b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2});
         },
         {"DAC0", "DEV1", "MUTE2"},
         {"P0 > DAC0 > P1"}},
        {"a feature unit whose source names nothing",
         [](ConfigurationBuilder& b) {
             b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
             b.FeatureUnit({.bUnitID = 2, .bSourceID = 0x7E, .bmaControls = {Uac1Control(0)}});
             b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 1});
         },
         {"DAC0", "MUTE1"},
         {"P0 > DAC0 > P1"}},
        // Placed into the ring of the unit that feeds it, which then moves
        // into the chain node by node without it.
        {"a feature unit fed by a later one",
         [](ConfigurationBuilder& b) {
             b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
             b.FeatureUnit({.bUnitID = 5, .bSourceID = 2, .bmaControls = {Uac1Control(1)}});
             b.FeatureUnit({.bUnitID = 2, .bSourceID = 1,
                            .bmaControls = {Uac1Control(0) | Uac1Control(1) | Uac1Control(6)}});
             b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 5});
         },
         {"DAC0", "VOL1", "MUTE2", "VOL3", "AGC4"},
         {"P0 > AGC4 > VOL3 > MUTE2 > DAC0 > P1"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(Replug(Uac1Topology(row.Entities)));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        ExpectWellFormed(Desc, row.What);
        EXPECT_EQ(row.Nodes, NodeLabels(Desc));
        EXPECT_EQ(row.Paths, Paths(Desc));
    }
}

TEST_F(FilterTest, SecondPhysicalPinOfADirectionGetsNoSecondConverter)
{
    // Two physical outputs and two physical inputs: one DAC and one ADC,
    // each placed once, beside the first physical pin of its direction.
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac1Topology(
        [](ConfigurationBuilder& b) {
            b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
            b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {Uac1Control(1)}});
            b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2});
            b.OutputTerminal({.bTerminalID = 7, .wTerminalType = TerminalType::Headphones, .bSourceID = 2});
            b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::Microphone});
            b.InputTerminal({.bTerminalID = 8, .wTerminalType = TerminalType::LineConnector});
            b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 4});
        },
        true)));
    ASSERT_EQ(STATUS_SUCCESS, Build());
    ExpectWellFormed(Desc, "two of each");
    // Pins: 0 IT 1, 1 OT 3, 2 OT 7, 3 IT 4, 4 IT 8, 5 OT 6.
    EXPECT_EQ((std::vector<std::string>{"ADC0", "DAC1", "VOL2"}), NodeLabels(Desc));
    EXPECT_EQ((std::vector<std::string>{"P4 > P3 > ADC0 > P5", "P0 > VOL2 > DAC1 > P1 > P2"}), Paths(Desc));
}

TEST_F(FilterTest, TerminalNodeTypes)
{
    struct Row {
        USHORT Type;
        const GUID* Want;   // NULL: no node type
    };
    const Row rows[] = {
        {0x0201, &KSNODETYPE_MICROPHONE},      {0x0206, &KSNODETYPE_PROCESSING_MICROPHONE_ARRAY},
        {0x0301, &KSNODETYPE_SPEAKER},         {0x0302, &KSNODETYPE_HEADPHONES},
        {0x0307, &KSNODETYPE_LOW_FREQUENCY_EFFECTS_SPEAKER},
        {0x0401, &KSNODETYPE_HANDSET},         {0x0405, &KSNODETYPE_ECHO_CANCELING_SPEAKERPHONE},
        {0x0501, &KSNODETYPE_PHONE_LINE},      {0x0503, &KSNODETYPE_DOWN_LINE_PHONE},
        {0x0601, &KSNODETYPE_ANALOG_CONNECTOR}, {0x0603, &KSNODETYPE_LINE_CONNECTOR},
        {0x0605, &KSNODETYPE_SPDIF_INTERFACE}, {0x0607, &KSNODETYPE_1394_DV_STREAM_SOUNDTRACK},
        {0x0701, &KSNODETYPE_LEVEL_CALIBRATION_NOISE_SOURCE}, {0x070C, &KSNODETYPE_TV_TUNER_AUDIO},
        {0x0713, &KSNODETYPE_SYNTHESIZER},
        // Undefined types of each group, past each group's end, USB and vendor types.
        {0x0000, nullptr}, {0x0100, nullptr}, {0x0101, nullptr}, {0x01FF, nullptr},
        {0x0200, nullptr}, {0x0207, nullptr}, {0x0300, nullptr}, {0x0308, nullptr},
        {0x0400, nullptr}, {0x0406, nullptr}, {0x0500, nullptr}, {0x0504, nullptr},
        {0x0600, nullptr}, {0x0608, nullptr}, {0x0700, nullptr}, {0x0714, nullptr},
        {0x0800, nullptr}, {0xFFFF, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Type);
        const GUID* got = CUSBAudioCL::GetTerminalNodeType(row.Type);
        if (!row.Want) {
            EXPECT_EQ(nullptr, got);
            continue;
        }
        ASSERT_NE(nullptr, got);
        EXPECT_TRUE(*row.Want == *got);
    }
    EXPECT_STREQ("SPEAKER", GetKsGuidName(CUSBAudioCL::GetTerminalNodeType(0x0301)));
    EXPECT_STREQ("Unknown", GetKsGuidName(nullptr));
    EXPECT_STREQ("Unknown", GetKsGuidName(&KSPROPSETID_Jack));
}

TEST_F(FilterTest, BridgeOfAnUnlistedTypeHasNoCategory)
{
    for (uint16_t type : {uint16_t(0x0100), uint16_t(0x0200), uint16_t(0x0A01)}) {
        SCOPED_TRACE(type);
        ASSERT_NO_FATAL_FAILURE(Replug(Uac1Topology([&](ConfigurationBuilder& b) {
            b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
            b.OutputTerminal({.bTerminalID = 3, .wTerminalType = type, .bSourceID = 1});
        })));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        ExpectWellFormed(Desc, "unlisted");
        ASSERT_EQ(2u, Desc.Filter.PinCount);
        EXPECT_EQ(KSPIN_COMMUNICATION_BRIDGE, PinAt(Desc, 1)->KsPinDescriptor.Communication);
        EXPECT_EQ(nullptr, PinAt(Desc, 1)->KsPinDescriptor.Category);
        EXPECT_EQ(std::vector<std::string>{"P0 > DAC0 > P1"}, Paths(Desc));
    }
}

// ---------------------------------------------------------------------------
// Release and pool exhaustion

TEST_F(FilterTest, FreeReleasesEverythingOnceAndTwiceDoesNothing)
{
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named("fenlow-0c91")));
    uint64_t mark = pool::NextSequence();
    ASSERT_EQ(STATUS_SUCCESS, Build());
    EXPECT_EQ(5u, DriverBlocksSince(mark).size());  // two range blocks, pins, nodes, connections
    Cl->FreeFilterDescriptor(&Desc);
    EXPECT_TRUE(DriverBlocksSince(mark).empty());
    EXPECT_TRUE(IsReleased(Desc));
    Cl->FreeFilterDescriptor(&Desc);
    EXPECT_TRUE(IsReleased(Desc));
    Cl->FreeFilterDescriptor(nullptr);

    // A released record builds again.
    ASSERT_EQ(STATUS_SUCCESS, Build());
    ExpectWellFormed(Desc, "again");
}

TEST_F(FilterTest, EveryAllocationFailingLeavesNothingBehind)
{
    for (const char* name : {"fenlow-0c91", "generic-uac1-fs"}) {
        SCOPED_TRACE(name);
        ASSERT_NO_FATAL_FAILURE(Replug(Named(name)));
        uint64_t first = pool::NextSequence();
        ASSERT_EQ(STATUS_SUCCESS, Build());
        uint64_t allocations = pool::NextSequence() - first;
        Release();

        int failed = 0;
        for (uint64_t n = 1; n <= allocations; ++n) {
            SCOPED_TRACE(n);
            uint64_t mark = pool::NextSequence();
            pool::FailNthAllocation(n);
            NTSTATUS status = Build();
            pool::ClearFaults();
            if (NT_SUCCESS(status)) {
                // A refused clock or dump buffer costs a range or a trace, never the descriptor.
                ExpectWellFormed(Desc, "survived");
                Cl->FreeFilterDescriptor(&Desc);
            } else {
                ++failed;
                EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, status);
                EXPECT_TRUE(IsReleased(Desc));
            }
            for (const pool::BlockInfo& b : DriverBlocksSince(mark))
                ADD_FAILURE() << "left " << b.Size << " bytes";
        }
        // Each range block, the pins, the nodes and the connections.
        EXPECT_EQ(5, failed);
    }
}

// ---------------------------------------------------------------------------
// Odd and malformed devices

TEST_F(FilterTest, DeviceWithoutTerminalsHasNoPins)
{
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.AcInterface(0);
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(MakeProfile(b.Build(), UsbSpeed::Full)));
    ASSERT_EQ(0u, Cl->CountTerminals());
    uint64_t mark = pool::NextSequence();
    ASSERT_EQ(STATUS_SUCCESS, Build());
    EXPECT_EQ(0u, Desc.Filter.PinCount);
    EXPECT_EQ(nullptr, Desc.Filter.Pins);
    EXPECT_EQ(0u, Desc.Filter.NodeCount);
    EXPECT_EQ(0u, Desc.Filter.ConnectionCount);
    EXPECT_EQ(0u, Desc.RenderRanges.Count);
    EXPECT_EQ(nullptr, Desc.RenderRanges.Ranges);
    EXPECT_EQ(0u, Desc.CaptureRanges.Count);
    EXPECT_TRUE(DriverBlocksSince(mark).empty());
}

TEST_F(FilterTest, TerminalWithoutClockOffersNoRanges)
{
    // The render input terminal's bCSourceID names nothing: its clock is
    // NULL, so render has no rates to offer; capture is untouched.
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named("malformed-csource-dangling")));
    ASSERT_NE(nullptr, Cl->RenderNode);
    ASSERT_EQ(nullptr, CUSBAudioCL::GetClock(Cl->RenderNode));
    ASSERT_EQ(STATUS_SUCCESS, Build());
    ExpectWellFormed(Desc, "no clock");
    EXPECT_EQ(0u, Desc.RenderRanges.Count);
    EXPECT_NE(nullptr, Desc.RenderRanges.Ranges);
    const Range h32{2, 32, 32, 44100, 192000}, h24{2, 24, 24, 44100, 192000};
    EXPECT_EQ((std::vector<Range>{h32, h24}), Capture());
    EXPECT_EQ(0u, PinAt(Desc, 0)->KsPinDescriptor.DataRangesCount);
}

TEST_F(FilterTest, ClockWithoutRatesOffersNoRanges)
{
    // The clock's sampling-frequency RANGE request: no subrange, or a reply
    // too short for the count. Either way the clock names no rate.
    using Fault = sim::usb::ReplyFault;
    const Fault rangeFault{.bmRequestType = 0xA1, .bRequest = 0x02, .wValue = 0x0100, .wIndex = 0x0A00};
    struct Row {
        const char* What;
        Fault::Kind Kind;
        uint16_t Limit;
        sim::usb::Bytes Reply;
    };
    const Row rows[] = {
        {"no subrange", Fault::Kind::ReplaceReply, 0, {0, 0}},
        {"reply without a count", Fault::Kind::ShortReply, 1, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::Profile p = Uac2Render({{2, 2, 16}}, {48000});
        Fault fault = rangeFault;
        fault.kind = row.Kind;
        fault.replyLimit = row.Limit;
        fault.reply = row.Reply;
        p.behaviour.replyFaults = {fault};
        ASSERT_NO_FATAL_FAILURE(Replug(p));
        ASSERT_EQ(STATUS_SUCCESS, Build());
        EXPECT_EQ(0u, Desc.RenderRanges.Count);
        ExpectWellFormed(Desc, row.What);
    }
}

TEST_F(FilterTest, EntityWhoseIdRepeatsCannotBeItsOwnSource)
{
    // Selector 5, then a feature unit that is also 5 and names 5 as its
    // source: the lookup finds the selector, so the unit's source ID is its
    // own and its first node sits in the ring it searches.
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac1Topology([](ConfigurationBuilder& b) {
        b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
        b.SelectorUnit({.bUnitID = 5, .baSourceID = {1}});
        b.FeatureUnit({.bUnitID = 5, .bSourceID = 5,
                       .bmaControls = {Uac1Control(0) | Uac1Control(1) | Uac1Control(6)}});
        b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 1});
    })));
    ASSERT_EQ(STATUS_SUCCESS, Build());
    ExpectWellFormed(Desc, "repeated id");
    EXPECT_EQ((std::vector<std::string>{"DAC0", "DEV1", "MUTE2", "VOL3", "AGC4"}), NodeLabels(Desc));
    EXPECT_EQ(std::vector<std::string>{"P0 > DAC0 > P1"}, Paths(Desc));
}

TEST_F(FilterTest, EveryDeviceThatStartsGivesAWellFormedDescriptor)
{
    int built = 0;
    for (const std::string& name : sim::usb::AllProfileNames()) {
        SCOPED_TRACE(name);
        Release();
        Unplug();
        ASSERT_NO_FATAL_FAILURE(Plug(Named(name.c_str())));
        if (!NT_SUCCESS(Start()))
            continue;
        uint64_t mark = pool::NextSequence();
        NTSTATUS status = Build();
        ASSERT_EQ(STATUS_SUCCESS, status);
        ++built;
        ExpectWellFormed(Desc, name);
        EXPECT_EQ(Cl->CountTerminals(), Desc.Filter.PinCount);
        Cl->FreeFilterDescriptor(&Desc);
        EXPECT_TRUE(DriverBlocksSince(mark).empty());
    }
    EXPECT_GT(built, 30);
}

// ---------------------------------------------------------------------------
// Automation tables and the component ID

using FilterAutomationTest = FilterTest;

struct Request {
    PCPROPERTY_REQUEST R = {};
    alignas(8) UCHAR Value[128] = {};
    Request(const PCPROPERTY_ITEM* item, ULONG verb, ULONG size, bool buffer = true)
    {
        R.PropertyItem = item;
        R.Node = MAXULONG;
        R.Verb = verb;
        R.ValueSize = size;
        R.Value = buffer ? Value : nullptr;
        memset(Value, 0xCC, sizeof(Value));
    }
    NTSTATUS Call() { return R.PropertyItem->Handler(&R); }
};

TEST_F(FilterAutomationTest, TablesRouteTheirProperties)
{
    struct Row {
        const PCAUTOMATION_TABLE* Table;
        const GUID* Set;
        ULONG Id;
        ULONG Flags;
        PCPFNPROPERTY_HANDLER Handler;
    };
    const ULONG get = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;
    const ULONG getSet = get | KSPROPERTY_TYPE_SET;
    const Row rows[] = {
        {&FilterAutomationTable, &KSPROPSETID_General, 0, get, ComponentIdHandler},
        {&FilterAutomationTable, &KSPROPSETID_Jack, 1, get, JackPropertyHandler},
        {&FilterAutomationTable, &KSPROPSETID_Jack, 2, get, JackPropertyHandler},
        {&MuteNodeAutomationTable, &KSPROPSETID_Audio, 13, getSet, AudioPropertyHandler},
        {&VolumeNodeAutomationTable, &KSPROPSETID_Audio, 4, getSet, AudioPropertyHandler},
    };
    std::map<const PCAUTOMATION_TABLE*, ULONG> seen;
    for (const Row& row : rows) {
        const PCAUTOMATION_TABLE* t = row.Table;
        ULONG i = seen[t]++;
        ASSERT_LT(i, t->PropertyCount);
        EXPECT_EQ(24u, t->PropertyItemSize);
        const PCPROPERTY_ITEM& item = t->Properties[i];
        EXPECT_TRUE(*item.Set == *row.Set) << i;
        EXPECT_EQ(row.Id, item.Id);
        EXPECT_EQ(row.Flags, item.Flags);
        EXPECT_EQ(row.Handler, item.Handler);
    }
    for (const auto& [table, count] : seen) {
        EXPECT_EQ(count, table->PropertyCount);
        EXPECT_EQ(0u, table->MethodCount);
        EXPECT_EQ(0u, table->EventCount);
    }
}

TEST_F(FilterAutomationTest, ComponentIdAnswersExactly72Bytes)
{
    const PCPROPERTY_ITEM* item = &FilterAutomationTable.Properties[0];
    Request ok(item, KSPROPERTY_TYPE_GET, 72);
    ASSERT_EQ(STATUS_SUCCESS, ok.Call());
    EXPECT_EQ(72u, ok.R.ValueSize);
    const auto* id = reinterpret_cast<const KSCOMPONENTID*>(ok.Value);
    const GUID manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID product = {0x9C41E6D2, 0x7B08, 0x4A3F, {0xB6, 0xE5, 0x2D, 0x90, 0xC7, 0x3F, 0x1A, 0x48}};
    const GUID name = {0x3F8D2B6A, 0xE415, 0x4C97, {0x9A, 0x02, 0x6B, 0x5E, 0x1D, 0x7C, 0x84, 0xF3}};
    EXPECT_TRUE(id->Manufacturer == manufacturer);
    EXPECT_TRUE(id->Product == product);
    EXPECT_TRUE(id->Component == NoGuid);
    EXPECT_TRUE(id->Name == name);
    EXPECT_EQ(1u, id->Version);
    EXPECT_EQ(0u, id->Revision);
    EXPECT_EQ(0xCC, ok.Value[72]);  // nothing written past the record

    struct Row {
        const char* What;
        ULONG Size;
        bool Buffer;
    };
    for (const Row& row : {Row{"size query", 0, true}, Row{"short", 71, true}, Row{"long", 73, true},
                           Row{"no buffer", 72, false}}) {
        SCOPED_TRACE(row.What);
        Request r(item, KSPROPERTY_TYPE_GET, row.Size, row.Buffer);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, r.Call());
        EXPECT_EQ(0u, r.R.ValueSize);
        EXPECT_EQ(0xCC, r.Value[0]);
    }

    // The handler serves its own property only.
    PCPROPERTY_ITEM other = *item;
    other.Id = 1;
    Request wrong(&other, KSPROPERTY_TYPE_GET, 72);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, wrong.Call());
}

TEST_F(FilterAutomationTest, ComponentIdBasicSupport)
{
    const PCPROPERTY_ITEM* item = &FilterAutomationTable.Properties[0];
    Request small(item, KSPROPERTY_TYPE_BASICSUPPORT, 3);
    EXPECT_EQ(STATUS_BUFFER_TOO_SMALL, small.Call());
    EXPECT_EQ(0u, small.R.ValueSize);

    Request flags(item, KSPROPERTY_TYPE_BASICSUPPORT, 39);
    ASSERT_EQ(STATUS_SUCCESS, flags.Call());
    EXPECT_EQ(4u, flags.R.ValueSize);
    EXPECT_EQ(0x201u, *reinterpret_cast<const ULONG*>(flags.Value));
    EXPECT_EQ(0xCC, flags.Value[4]);

    Request full(item, KSPROPERTY_TYPE_BASICSUPPORT, 64);
    ASSERT_EQ(STATUS_SUCCESS, full.Call());
    EXPECT_EQ(40u, full.R.ValueSize);
    const auto* d = reinterpret_cast<const KSPROPERTY_DESCRIPTION*>(full.Value);
    EXPECT_EQ(0x201u, d->AccessFlags);
    EXPECT_EQ(40u, d->DescriptionSize);
    EXPECT_TRUE(d->PropTypeSet.Set == NoGuid);
    EXPECT_EQ(0u, d->PropTypeSet.Id);
    EXPECT_EQ(0u, d->PropTypeSet.Flags);
    EXPECT_EQ(0u, d->MembersListCount);
    EXPECT_EQ(0u, d->Reserved);
}

// The jack and level handlers answer through the adapter of the miniport
// the request is aimed at; without one they refuse and write nothing.
TEST_F(FilterAutomationTest, JackAndLevelPropertiesNeedAMiniportTarget)
{
    for (const PCAUTOMATION_TABLE* t : {&FilterAutomationTable, &MuteNodeAutomationTable, &VolumeNodeAutomationTable}) {
        for (ULONG i = 0; i < t->PropertyCount; ++i) {
            if (t->Properties[i].Handler == ComponentIdHandler)
                continue;
            Request r(&t->Properties[i], KSPROPERTY_TYPE_GET, 4);
            EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, r.Call());
            EXPECT_EQ(0xCC, r.Value[0]);
        }
    }
}

}  // namespace
