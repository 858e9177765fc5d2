// The registry's groups, and the good profiles outside the standard set
// (quirk devices, extra devices): well formed as the device itself reads
// them, and each extra device showing the one thing it exists for.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/device.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb {
namespace {

// The length comes last here but before the data in Device::Control. It is passed separately from
// the data, so callers that send data must give its size as well.
ControlReply Send(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& out,
                  uint16_t length) {
    return d.Control({type, request, value, index, length}, out, 0);
}

// ASSERT macros need a function that returns void, and on failure they leave only this helper; the
// calling test runs on.
void Configure(Device& d) {
    ASSERT_EQ(Send(d, 0x00, StandardRequest::SetConfiguration, 1, 0, {}, 0).status, ControlStatus::Ack);
}

// The request carries the alternate setting in its value and the interface in its index, the
// reverse of this helper's argument order. The device must be configured first.
void SelectSetting(Device& d, uint8_t number, uint8_t alternate) {
    ASSERT_EQ(Send(d, 0x01, StandardRequest::SetInterface, alternate, number, {}, 0).status, ControlStatus::Ack);
}

// Gives the low n bytes, lowest first: Le(44100, 3) is 0x44, 0xAC, 0x00. n may be at most 4, since
// a shift by 32 bits is undefined for this type.
Bytes Le(uint32_t v, size_t n) {
    Bytes b;
    for (size_t i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return b;
}

// The profile as a reader that knows its interface class sees it: the
// audio function's interfaces under class 1.
Profile ReadAsAudio(const Profile& p) {
    // The work is done on a copy, so the registry's profile keeps its own class.
    Profile copy = p;
    ConfigurationModel m(copy.configuration);
    for (const AlternateModel& alt : m.alternates) {
        bool audioSubclass = alt.bInterfaceSubClass == AudioSubclass::AudioControl ||
                             alt.bInterfaceSubClass == AudioSubclass::AudioStreaming;
        if (alt.bInterfaceClass == p.behaviour.audioInterfaceClass && audioSubclass) {
            // bInterfaceClass is the byte at offset 5 of an interface descriptor. Interfaces of
            // the same class with another subclass are not part of the audio function and keep
            // their value.
            damage::SetByte(copy.configuration, alt.offset + 5, InterfaceClass::Audio);
        }
    }
    // The behaviour names the class that the audio interfaces use, so it has to change together
    // with the descriptor bytes.
    copy.behaviour.audioInterfaceClass = InterfaceClass::Audio;
    return copy;
}

uint8_t TerminalClock(const ConfigurationModel& m, const EntityModel& terminal) {
    return m.EntityByte(terminal, terminal.subtype == AcSubtype::InputTerminal ? 7 : 8);
}

// The highest rate a streaming setting may run at: its clock's highest
// subrange end (2.0) or its format's highest rate (1.0).
uint32_t HighestRate(Device& d, const AlternateModel& alt) {
    const ConfigurationModel& m = d.Model();
    StreamFormat f = m.FormatOf(alt);
    if (m.version == UacVersion::Uac1) {
        if (f.rateRange) return f.rateRange->tUpperSamFreq;
        // Zero stands for no rate found, and the caller asserts that the result is above it.
        return f.rates.empty() ? 0 : *std::max_element(f.rates.begin(), f.rates.end());
    }
    uint8_t clock = TerminalClock(m, *m.FindEntity(f.terminalLink));
    // A class request to the clock entity: selector 1 in the value's high byte is the sampling
    // frequency, and the index has the entity above the interface. Clock 10 on interface 0 gives
    // 0x0A00.
    Bytes range = Send(d, 0xA1, Uac2Request::Range, 0x0100, static_cast<uint16_t>(clock << 8 | *m.acInterface), {},
                       1024).data;
    uint32_t highest = 0;
    // The reply is a 2-byte count followed by 12 bytes for each subrange: minimum, maximum and
    // step, 4 bytes apiece. The first maximum is therefore at offset 6 and the second at 18. The
    // size is tested before the count is read, and a count larger than the data allows stops at
    // the last whole subrange.
    for (size_t i = 0; range.size() >= 2 && i < GetLe16(range.data()) && 2 + 12 * (i + 1) <= range.size(); ++i) {
        highest = std::max(highest, GetLe32(&range[2 + 12 * i + 4]));
    }
    return highest;
}

TEST(ProfileGroups, EveryProfileInExactlyOneGroup) {
    std::vector<std::string> all = AllProfileNames();
    // A set drops duplicates, so equal sizes mean that no name occurs twice.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
    size_t counted = 0;
    for (ProfileGroup g : {ProfileGroup::Standard, ProfileGroup::Quirk, ProfileGroup::Malformed, ProfileGroup::Extra}) {
        for (const std::string& name : ProfileNames(g)) {
            SCOPED_TRACE(name);
            ++counted;
            EXPECT_EQ(GroupOf(name), g);
            ASSERT_NE(FindProfile(name), nullptr);
            EXPECT_EQ(FindProfile(name)->name, name);
            EXPECT_FALSE(FindProfile(name)->description.empty());
            // rfind with position 0 tests for a prefix. Comparing the two truths checks both
            // directions: names in the group must have the prefix, and names outside it must not.
            EXPECT_EQ(name.rfind("quirk-", 0) == 0, g == ProfileGroup::Quirk);
            EXPECT_EQ(name.rfind("malformed-", 0) == 0, g == ProfileGroup::Malformed);
        }
    }
    // A name listed in two groups already fails the GroupOf check in one of them. The total then
    // shows names that belong to no group.
    EXPECT_EQ(counted, all.size());
    EXPECT_EQ(ProfileNames(), ProfileNames(ProfileGroup::Standard));
    EXPECT_EQ(QuirkProfileNames(), (std::vector<std::string>{"quirk-3a7c-0c9e", "quirk-0499-1504", "quirk-0944-020a",
                                                               "quirk-20b1-0002", "quirk-054c-09d5"}));
    std::vector<std::string> variants;
    for (const profiles::MalformedVariant& v : profiles::MalformedVariants()) variants.push_back(v.name);
    // The names must also come in the order of the variant table, since vectors are compared
    // element by element.
    EXPECT_EQ(MalformedProfileNames(), variants);
    EXPECT_EQ(GroupOf("no-such-device"), std::nullopt);
}

// What profiles_test checks for the standard set, for the good profiles
// outside it; vendor-class devices are read as the audio class they follow.
TEST(GoodProfiles, QuirkAndExtraProfilesAreWellFormed) {
    std::vector<std::string> names = QuirkProfileNames();
    for (const std::string& n : ProfileNames(ProfileGroup::Extra)) names.push_back(n);
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const Profile p = ReadAsAudio(*FindProfile(name));
        const Bytes& dev = p.deviceDescriptor;
        ASSERT_EQ(dev.size(), 18u);
        EXPECT_EQ(dev[1], DescriptorType::Device);
        EXPECT_EQ(dev[17], 1);
        // The offset 2 field is bcdUSB: a high-speed device must declare at least 2.00, a
        // full-speed one at least 1.10.
        EXPECT_GE(GetLe16(&dev[2]), p.speed == UsbSpeed::High ? 0x0200 : 0x0110);
        // These are the offsets of the manufacturer, product and serial number indexes. Index 0
        // would mean no string, so it is ruled out before the lookup.
        for (size_t index : {14, 15, 16}) {
            ASSERT_NE(dev[index], 0);
            EXPECT_NE(p.strings.Find(dev[index], LangIdEnglishUs), nullptr) << index;
        }

        const Bytes& c = p.configuration;
        WalkResult walk = WalkDescriptors(c);
        EXPECT_FALSE(walk.stoppedEarly);
        EXPECT_EQ(GetLe16(&c[2]), c.size());
        Device d(p);
        const ConfigurationModel& m = d.Model();
        // bNumInterfaces counts interface numbers, not alternate settings, so an interface with
        // three alternates still counts once.
        EXPECT_EQ(c[4], m.InterfaceNumbers().size());
        ASSERT_TRUE(m.acInterface.has_value());
        size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
        // The header's total ends where the next interface descriptor begins. If none follows, it
        // runs to the end of the configuration.
        size_t next = c.size();
        for (const DescriptorRef& r : walk.descriptors) {
            if (r.offset > header && r.bDescriptorType == DescriptorType::Interface) {
                next = r.offset;
                break;
            }
        }
        // The 2.0 header has a category byte before wTotalLength, which moves that field from
        // offset 5 to 6.
        EXPECT_EQ(GetLe16(&c[header + (m.version == UacVersion::Uac2 ? 6 : 5)]), next - header);

        Configure(d);
        for (const AlternateModel& alt : m.alternates) {
            // Interface 2, alternate 1 appears in a failure as 201.
            SCOPED_TRACE(int(alt.bInterfaceNumber) * 100 + alt.bAlternateSetting);
            EXPECT_EQ(alt.bNumEndpoints, alt.endpoints.size());
            for (const EndpointModel& ep : alt.endpoints) {
                if (TransferTypeOf(ep.bmAttributes) != TransferType::Isochronous) continue;
                EXPECT_GE(ep.bInterval, 1);
                // At high speed the period is 2^(bInterval - 1) microframes, so 4 means 8
                // microframes, or 1 ms. At full speed 1 means every frame.
                EXPECT_LE(ep.bInterval, p.speed == UsbSpeed::High ? 4 : 1);
                if (UsageTypeOf(ep.bmAttributes) == UsageType::Feedback) {
                    // Feedback is a 16.16 number in 4 bytes at high speed and a 10.14 number in 3
                    // bytes at full speed.
                    EXPECT_EQ(ep.wMaxPacketSize, p.speed == UsbSpeed::High ? 4 : 3);
                }
                if (m.version == UacVersion::Uac1) {
                    EXPECT_EQ(ep.bLength, 9);
                }
            }
            // Alternate 0 is the idle setting without a stream, so it has no format to check.
            if (!m.IsStreamingInterface(alt.bInterfaceNumber) || alt.bAlternateSetting == 0) continue;
            ASSERT_TRUE(alt.asGeneral && alt.formatType);
            StreamFormat f = m.FormatOf(alt);
            EXPECT_TRUE(f.Valid());
            const EntityModel* terminal = m.FindEntity(f.terminalLink);
            ASSERT_NE(terminal, nullptr);
            ASSERT_TRUE(terminal->subtype == AcSubtype::InputTerminal ||
                        terminal->subtype == AcSubtype::OutputTerminal);
            if (m.version == UacVersion::Uac2) {
                const EntityModel* clock = m.FindEntity(TerminalClock(m, *terminal));
                ASSERT_NE(clock, nullptr);
                // The terminal must name a clock source directly. HighestRate sends its range
                // request to that same entity.
                EXPECT_EQ(clock->subtype, AcSubtype::ClockSource);
            }
            // One service interval at the highest rate and one frame more fit.
            uint32_t units = p.speed == UsbSpeed::High ? 8000 : 1000;
            uint32_t rate = HighestRate(d, alt);
            ASSERT_GT(rate, 0u);
            // The division rounds up: 44100 Hz at full speed needs 45 frames in 1 ms, and one more
            // makes 46. With 4-byte frames the endpoint must then carry at least 184 bytes.
            EXPECT_GE(BytesPerInterval(alt.endpoints.at(0).wMaxPacketSize),
                      ((rate + units - 1) / units + 1) * f.FrameBytes());
        }
    }
}

struct ExtraCase {
    const char* name;
    UacVersion version;
    UsbSpeed speed;
    uint8_t renderChannels;   // 0: no render interface
    uint8_t captureChannels;  // 0: no capture interface
    // Runs on a device that is already configured. It may be empty, in which case only the columns
    // above are checked.
    std::function<void(Device&)> check;
};

// The streaming interface of one direction: the first whose alternate 1
// streams that way.
const AlternateModel* Streaming(const ConfigurationModel& m, bool capture) {
    for (const AlternateModel& alt : m.alternates) {
        // The first endpoint decides the direction. A render setting may have an IN endpoint for
        // feedback after its data endpoint, so looking at all endpoints could take it for capture.
        if (alt.bAlternateSetting == 1 && m.IsStreamingInterface(alt.bInterfaceNumber) && !alt.endpoints.empty() &&
            IsInEndpoint(alt.endpoints[0].bEndpointAddress) == capture) {
            return &alt;
        }
    }
    return nullptr;
}

TEST(GoodProfiles, ExtraDevicesShowTheirFeature) {
    const ExtraCase cases[] = {
        {"generic-uac2-fs", UacVersion::Uac2, UsbSpeed::Full, 2, 2,
         [](Device& d) {
             // 48 frames per 1 ms frame, as 10.14 in 3 bytes, every frame.
             SelectSetting(d, 1, 1);
             IsoInPacket fb = d.ProducePacket(0x81, 100, 3);
             ASSERT_EQ(fb.status, IsoStatus::Ok);
             // 48 in 10.14 is 48 * 16384 = 0x0C0000, sent lowest byte first.
             EXPECT_EQ(fb.data, (Bytes{0x00, 0x00, 0x0C}));
             EXPECT_EQ(d.ProducePacket(0x81, 101, 3).data.size(), 3u);
         }},
        {"generic-uac2-hs-high-bandwidth", UacVersion::Uac2, UsbSpeed::High, 16, 16,
         [](Device& d) {
             for (const AlternateModel& alt : d.Model().alternates) {
                 for (const EndpointModel& ep : alt.endpoints) {
                     if (UsageTypeOf(ep.bmAttributes) == UsageType::Data) {
                         // The low 11 bits of 0x0C00 give 1024 bytes, and the next two bits ask
                         // for one extra transaction, so a microframe can carry 2048.
                         EXPECT_EQ(ep.wMaxPacketSize, 0x0C00);
                     }
                 }
             }
             // 192 kHz, 16 channels of 32 bits: 24 frames, 1536 bytes in one microframe.
             ASSERT_EQ(Send(d, 0x21, Uac2Request::Cur, 0x0100, 10 << 8, Le(192000, 4), 4).status,
                       ControlStatus::Ack);
             SelectSetting(d, 2, 2);
             // 1536 bytes do not fit in one transaction of 1024, so this size is reached only if
             // the extra transaction is used.
             EXPECT_EQ(d.ProducePacket(0x82, 80000, 2048).data.size(), 1536u);
         }},
        {"generic-uac1-fs-render-only", UacVersion::Uac1, UsbSpeed::Full, 2, 0, nullptr},
        {"generic-uac1-fs-capture-only", UacVersion::Uac1, UsbSpeed::Full, 0, 2,
         [](Device& d) {
             SelectSetting(d, 1, 1);
             // In 1.0 the rate belongs to the endpoint, so the request goes to recipient 0x22 with
             // the endpoint address as index and a 3-byte rate. The setting is selected first
             // because the endpoint exists only there.
             ASSERT_EQ(Send(d, 0x22, Uac1Request::SetCur, 0x0100, 0x82, Le(44100, 3), 3).status, ControlStatus::Ack);
             EXPECT_EQ(d.StreamRate(1), 44100u);
         }},
        {"generic-uac2-hs-render-only", UacVersion::Uac2, UsbSpeed::High, 2, 0, nullptr},
        {"generic-uac2-hs-separate-clocks", UacVersion::Uac2, UsbSpeed::High, 2, 2,
         [](Device& d) {
             const ConfigurationModel& m = d.Model();
             const EntityModel* renderTerminal = m.FindEntity(m.FormatOf(*Streaming(m, false)).terminalLink);
             const EntityModel* captureTerminal = m.FindEntity(m.FormatOf(*Streaming(m, true)).terminalLink);
             EXPECT_EQ(TerminalClock(m, *renderTerminal), 10);
             EXPECT_EQ(TerminalClock(m, *captureTerminal), 11);
             // Setting one clock leaves the other direction's rate alone.
             ASSERT_EQ(Send(d, 0x21, Uac2Request::Cur, 0x0100, 11 << 8, Le(96000, 4), 4).status, ControlStatus::Ack);
             // Interface 2 captures on clock 11, which was just set. Interface 1 renders on clock
             // 10 and still has the 48000 it started with.
             EXPECT_EQ(d.StreamRate(2), 96000u);
             EXPECT_EQ(d.StreamRate(1), 48000u);
         }},
        {"generic-uac1-fs-continuous", UacVersion::Uac1, UsbSpeed::Full, 2, 2,
         [](Device& d) {
             const ConfigurationModel& m = d.Model();
             for (const AlternateModel& alt : m.alternates) {
                 if (!m.IsStreamingInterface(alt.bInterfaceNumber) || alt.bAlternateSetting == 0) continue;
                 // A zero count of discrete rates means that a lower and an upper limit follow,
                 // which is why the format must have a range and an empty list.
                 EXPECT_EQ(m.Raw()[*alt.formatType + 7], 0) << "bSamFreqType";
                 StreamFormat f = m.FormatOf(alt);
                 ASSERT_TRUE(f.rateRange.has_value());
                 EXPECT_TRUE(f.rates.empty());
                 EXPECT_EQ(f.rateRange->tLowerSamFreq, 8000u);
                 EXPECT_EQ(f.rateRange->tUpperSamFreq, alt.bInterfaceNumber == 1 ? 96000u : 48000u);
             }
             // Any rate inside the range, none outside it.
             SelectSetting(d, 1, 1);
             EXPECT_EQ(Send(d, 0x22, Uac1Request::SetCur, 0x0100, 0x01, Le(22050, 3), 3).status, ControlStatus::Ack);
             EXPECT_EQ(d.StreamRate(1), 22050u);
             // 96001 is one above the upper limit for interface 1, so this tests the edge itself.
             // The refused request must leave 22050 in force.
             EXPECT_EQ(Send(d, 0x22, Uac1Request::SetCur, 0x0100, 0x01, Le(96001, 3), 3).status,
                       ControlStatus::Stall);
             EXPECT_EQ(d.StreamRate(1), 22050u);
         }},
    };
    for (const ExtraCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile* p = FindProfile(c.name);
        ASSERT_NE(p, nullptr);
        // Each case gets its own device, so rates and settings chosen in one check cannot reach
        // the next.
        Device d(*p);
        const ConfigurationModel& m = d.Model();
        EXPECT_EQ(m.version, c.version);
        EXPECT_EQ(d.Speed(), c.speed);
        const AlternateModel* render = Streaming(m, false);
        const AlternateModel* capture = Streaming(m, true);
        // A direction without an interface counts as 0 channels, matching the 0 used for it in the
        // table.
        EXPECT_EQ(render ? m.FormatOf(*render).channels : 0, c.renderChannels);
        EXPECT_EQ(capture ? m.FormatOf(*capture).channels : 0, c.captureChannels);
        size_t streaming = 0;
        for (uint8_t n : m.InterfaceNumbers()) streaming += m.IsStreamingInterface(n) ? 1 : 0;
        // Streaming returns just the first match, so a second interface in the same direction
        // would go unnoticed without this count.
        EXPECT_EQ(streaming, (c.renderChannels ? 1u : 0u) + (c.captureChannels ? 1u : 0u));
        // The checks select alternate settings and set rates, which need a configured device. The
        // comparisons above read only the descriptors.
        Configure(d);
        if (c.check) c.check(d);
    }
}

}  // namespace
}  // namespace sim::usb
