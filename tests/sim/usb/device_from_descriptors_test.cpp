// A device answers like the device its descriptors describe: clock sources
// report rates their own descriptor allows, a device with several
// configurations serves and follows each, a 1.0 device has one clock, and
// an adaptive 1.0 sink without the frequency control locks to its data.
#include "sim/usb/device.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/descriptor_layout.h"
#include "sim/usb/descriptor_profile.h"

namespace sim::usb {
namespace {

constexpr uint8_t GetClass = 0xA1;
constexpr uint8_t SetClass = 0x21;
constexpr uint8_t Clock10 = 10;
constexpr uint16_t SamFreq = ClockSourceControl::SamFreq << 8;

ControlReply Request(Device& d, const SetupPacket& s, const Bytes& data = {}) { return d.Control(s, data, 0); }

ControlReply Configure(Device& d, uint8_t value) {
    return Request(d, {0x00, StandardRequest::SetConfiguration, value, 0, 0});
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

Bytes Range(std::initializer_list<uint32_t> rates) {
    Bytes r{uint8_t(rates.size()), 0};
    for (uint32_t rate : rates) {
        for (uint32_t v : {rate, rate, 0u}) {
            Bytes b = Le32(v);
            r.insert(r.end(), b.begin(), b.end());
        }
    }
    return r;
}

ControlReply GetRange(Device& d, uint8_t clock) {
    return Request(d, {GetClass, Uac2Request::Range, SamFreq, uint16_t(clock << 8), 256});
}

ControlReply SetRate(Device& d, uint8_t clock, uint32_t rate) {
    return Request(d, {SetClass, Uac2Request::Cur, SamFreq, uint16_t(clock << 8), 4}, Le32(rate));
}

// generic-uac2-hs with clock 10's bmAttributes and bmControls as given.
Profile Uac2WithClock(uint8_t bmAttributes, uint8_t bmControls, bool keepBehaviour) {
    Profile p = *FindProfile("generic-uac2-hs");
    size_t at = RequireDescriptor(p.configuration, DescriptorQuery::Entity(Clock10));
    damage::SetByte(p.configuration, at + 4, bmAttributes);
    damage::SetByte(p.configuration, at + 5, bmControls);
    if (!keepBehaviour) p.behaviour.clocks.clear();
    return p;
}

TEST(DeviceFromDescriptors, ClockSourcesAnswerFromTheirDescriptor) {
    struct Row {
        const char* what;
        uint8_t bmAttributes;
        uint8_t bmControls;
        bool keepBehaviour;
        Bytes range;
        ControlStatus set96k;
    };
    const Row rows[] = {
        // The profile lists six rates; the descriptors decide whether they count.
        {"programmable, read-write", 0x03, 0x07, true, Range({44100, 48000, 88200, 96000, 176400, 192000}),
         ControlStatus::Ack},
        {"fixed clock", 0x01, 0x07, true, Range({48000}), ControlStatus::Stall},
        {"frequency control read-only", 0x03, 0x05, true, Range({48000}), ControlStatus::Stall},
        // Bytes alone: the common rates the 192 kHz-sized endpoints have room for.
        {"programmable, no profile", 0x03, 0x07, false, Range({44100, 48000, 88200, 96000, 176400, 192000}),
         ControlStatus::Ack},
        {"fixed, no profile", 0x01, 0x05, false, Range({48000}), ControlStatus::Stall},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Device d(Uac2WithClock(r.bmAttributes, r.bmControls, r.keepBehaviour));
        ASSERT_EQ(Configure(d, 1).status, ControlStatus::Ack);
        ControlReply range = GetRange(d, Clock10);
        ASSERT_EQ(range.status, ControlStatus::Ack);
        EXPECT_EQ(range.data, r.range);
        EXPECT_EQ(SetRate(d, Clock10, 96000).status, r.set96k);
        EXPECT_EQ(d.ClockRate(Clock10), r.set96k == ControlStatus::Ack ? 96000u : 48000u);
    }
}

TEST(DeviceFromDescriptors, ProgrammableClockOffersOnlyRatesItsPacketsHold) {
    // Endpoints sized for 48 kHz: 7 frames a microframe (48000 / 8000 + 1).
    Profile p = Uac2WithClock(0x03, 0x07, false);
    ConfigurationModel m(p.configuration);
    for (const AlternateModel& alt : m.alternates) {
        for (const EndpointModel& ep : alt.endpoints) {
            if (UsageTypeOf(ep.bmAttributes) == UsageType::Feedback) continue;
            damage::SetLe16(p.configuration, ep.offset + 4, uint16_t(7 * m.FormatOf(alt).FrameBytes()));
        }
    }
    Device d(p);
    ASSERT_EQ(Configure(d, 1).status, ControlStatus::Ack);
    EXPECT_EQ(GetRange(d, Clock10).data, Range({44100, 48000}));
    EXPECT_EQ(SetRate(d, Clock10, 96000).status, ControlStatus::Stall);
    EXPECT_EQ(SetRate(d, Clock10, 44100).status, ControlStatus::Ack);
}

TEST(DeviceFromDescriptors, SeveralConfigurationsAreServedAndFollowed) {
    Profile p = *FindProfile("generic-uac2-hs");
    const Profile& second = *FindProfile("generic-uac1-fs");
    Bytes other = second.configuration;
    damage::SetByte(other, 5, 2);  // bConfigurationValue
    p.moreConfigurations = {other};
    p.deviceDescriptor[17] = 2;  // bNumConfigurations
    Device d(p);

    ControlReply first = Request(d, {0x80, StandardRequest::GetDescriptor, 0x0200, 0, 4096});
    ControlReply next = Request(d, {0x80, StandardRequest::GetDescriptor, 0x0201, 0, 4096});
    ControlReply none = Request(d, {0x80, StandardRequest::GetDescriptor, 0x0202, 0, 4096});
    EXPECT_EQ(first.data, p.configuration);
    EXPECT_EQ(next.data, other);
    EXPECT_EQ(none.status, ControlStatus::Stall);
    EXPECT_EQ(Configure(d, 3).status, ControlStatus::Stall);

    ASSERT_EQ(Configure(d, 2).status, ControlStatus::Ack);
    EXPECT_EQ(d.Model().version, UacVersion::Uac1);
    // The 1.0 configuration's endpoint control answers; the 2.0 clock is gone.
    EXPECT_EQ(Request(d, {0xA2, Uac1Request::GetCur, 0x0100, 0x01, 3}).data, (Bytes{0x44, 0xAC, 0x00}));
    EXPECT_EQ(GetRange(d, Clock10).status, ControlStatus::Stall);
    EXPECT_EQ(Request(d, {0x01, StandardRequest::SetInterface, 1, 1, 0}).status, ControlStatus::Ack);
    ASSERT_EQ(d.ActiveEndpoints().size(), 1u);
    EXPECT_EQ(d.ActiveEndpoints()[0].bEndpointAddress, 0x01);

    ASSERT_EQ(Configure(d, 1).status, ControlStatus::Ack);
    EXPECT_EQ(d.Model().version, UacVersion::Uac2);
    EXPECT_EQ(GetRange(d, Clock10).status, ControlStatus::Ack);
}

// generic-uac1-fs with its adaptive render endpoint's frequency control removed.
Profile AdaptiveWithoutControl() {
    Profile p = *FindProfile("generic-uac1-fs");
    ConfigurationModel m(p.configuration);
    for (const AlternateModel& alt : m.alternates) {
        for (const EndpointModel& ep : alt.endpoints) {
            if (ep.bEndpointAddress == 0x01 && ep.csEndpoint) damage::SetByte(p.configuration, *ep.csEndpoint + 3, 0);
        }
    }
    return p;
}

TEST(DeviceFromDescriptors, AdaptiveSinkWithoutControlFollowsItsData) {
    for (uint32_t rate : {44100u, 48000u}) {
        SCOPED_TRACE(rate);
        Device d(AdaptiveWithoutControl());
        ASSERT_EQ(Configure(d, 1).status, ControlStatus::Ack);
        ASSERT_EQ(Request(d, {0x01, StandardRequest::SetInterface, 1, 1, 0}).status, ControlStatus::Ack);
        // The host cannot set the rate there; it just sends.
        EXPECT_EQ(Request(d, {0x22, Uac1Request::SetCur, 0x0100, 0x01, 3}, {0x80, 0xBB, 0x00}).status,
                  ControlStatus::Stall);
        constexpr uint32_t FrameBytes = 4;
        uint64_t sent = 0;
        Bytes packet;
        for (uint64_t frame = 100; frame < 1100; ++frame) {  // one second of 1 ms frames
            uint64_t due = (frame - 99) * rate / 1000;
            packet.assign((due - sent) * FrameBytes, 0);
            WritePattern(packet.data(), sent, uint32_t(due - sent), {2, 2, 16});
            sent = due;
            ASSERT_EQ(d.ConsumePacket(0x01, frame, packet), IsoStatus::Ok);
        }
        d.AdvanceTo(1100 * FrameHns);
        EXPECT_EQ(d.StreamRate(1), rate);
        std::optional<RenderStats> r = d.Render(0x01);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->underrunEvents, 0u);
        EXPECT_EQ(r->overrunEvents, 0u);
        EXPECT_EQ(r->patternBreaks, 0u);
        EXPECT_EQ(Request(d, {0xA2, Uac1Request::GetCur, 0x0100, 0x01, 3}).data,
                  (Bytes{uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)}));
    }
}

TEST(DeviceFromDescriptors, RenderRecordComparesAtTheWritersResolution) {
    // fenlow-0c91 render alternate 2: 24 bits in 3 bytes. A writer counting
    // at 16 bits, its samples widened by the host, looks broken at 24 bits.
    for (uint8_t bits : {uint8_t(0), uint8_t(16)}) {
        SCOPED_TRACE(int(bits));
        Device d(*FindProfile("fenlow-0c91"));
        ASSERT_EQ(Configure(d, 1).status, ControlStatus::Ack);
        d.SetRenderCheckBits(bits);
        ASSERT_EQ(Request(d, {0x01, StandardRequest::SetInterface, 2, 1, 0}).status, ControlStatus::Ack);
        uint8_t out = 0;
        for (const EndpointModel& ep : d.ActiveEndpoints()) {
            if (!IsInEndpoint(ep.bEndpointAddress)) out = ep.bEndpointAddress;
        }
        ASSERT_NE(out, 0);
        Bytes narrow(6 * 4), wide(6 * 6);
        for (uint64_t packet = 0; packet < 100; ++packet) {
            WritePattern(narrow.data(), packet * 6, 6, {2, 2, 16});
            for (size_t s = 0; s < 12; ++s) {  // 16-bit sample into the top of 24 bits
                wide[3 * s] = 0;
                wide[3 * s + 1] = narrow[2 * s];
                wide[3 * s + 2] = narrow[2 * s + 1];
            }
            ASSERT_EQ(d.ConsumePacket(out, 800 + packet, wide), IsoStatus::Ok);
        }
        std::optional<RenderStats> r = d.Render(out);
        EXPECT_EQ(r->patternFrames, 600u);
        if (bits == 16)
            EXPECT_EQ(r->patternBreaks, 0u);
        else
            EXPECT_GT(r->patternBreaks, 100u);
    }
}


ControlReply GetString(Device& d, uint8_t index) {
    return Request(d, {0x80, StandardRequest::GetDescriptor, uint16_t(0x0300 | index), LangIdEnglishUs, 255});
}

// The layouts find exactly the string indices each built-in profile's maker
// gave a string: device, clock sources, terminals, interfaces alike, also
// under the vendor class.
TEST(DeviceFromDescriptors, LayoutsFindEveryStringIndexOfTheBuiltInProfiles) {
    std::vector<std::string> names = ProfileNames();
    for (const std::string& quirk : QuirkProfileNames()) names.push_back(quirk);
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Profile& p = *FindProfile(name);
        std::vector<Bytes> configurations{p.configuration};
        configurations.insert(configurations.end(), p.moreConfigurations.begin(), p.moreConfigurations.end());
        std::set<uint8_t> named, given;
        for (const NamedStringIndex& n : StringIndicesOf(p.deviceDescriptor, configurations, p.behaviour.audioInterfaceClass)) {
            named.insert(n.index);
        }
        for (const auto& [key, text] : p.strings.strings) given.insert(key.second);
        EXPECT_EQ(named, given);
    }
}

// Bytes alone carry no text: the device answers a LANGID list and a
// placeholder for every index its descriptors name, and stalls the rest.
TEST(DeviceFromDescriptors, BytesAloneAnswerEveryNamedString) {
    const Profile& fenlow = *FindProfile("fenlow-0c91");
    DescriptorFileResult file;
    file.ok = true;
    file.bytes = fenlow.deviceDescriptor;
    file.bytes.insert(file.bytes.end(), fenlow.configuration.begin(), fenlow.configuration.end());
    Profile p;
    std::string error;
    ASSERT_TRUE(ProfileFromDescriptors(file, "bytes", &p, &error)) << error;
    Device d(p);
    EXPECT_EQ(GetString(d, 0).data, (Bytes{4, DescriptorType::String, 0x09, 0x04}));
    EXPECT_EQ(GetString(d, 2).data, StringDescriptor(u"String 2 (iProduct)"));
    EXPECT_EQ(GetString(d, 3).data, StringDescriptor(u"String 3 (iSerialNumber)"));
    EXPECT_EQ(GetString(d, 4).data, StringDescriptor(u"String 4 (iClockSource)"));
    EXPECT_EQ(GetString(d, 6).data, StringDescriptor(u"String 6 (iTerminal)"));
    EXPECT_EQ(GetString(d, 7).status, ControlStatus::Stall);  // named nowhere

    // A device whose indices are all 0 has no strings: even the LANGID list
    // stalls. generic-uac2-hs names strings in its device descriptor and
    // its interface association (iFunction) only.
    const Profile& generic = *FindProfile("generic-uac2-hs");
    file.bytes = generic.deviceDescriptor;
    for (size_t index : {14, 15, 16}) file.bytes[index] = 0;
    file.bytes.insert(file.bytes.end(), generic.configuration.begin(), generic.configuration.end());
    size_t iad = RequireDescriptor(generic.configuration, {.type = DescriptorType::InterfaceAssociation});
    file.bytes[18 + iad + 7] = 0;
    ASSERT_TRUE(ProfileFromDescriptors(file, "bytes", &p, &error)) << error;
    Device none(p);
    EXPECT_EQ(GetString(none, 0).status, ControlStatus::Stall);
    EXPECT_EQ(GetString(none, 2).status, ControlStatus::Stall);
}

}  // namespace
}  // namespace sim::usb
