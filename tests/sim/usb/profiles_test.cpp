// Every registered profile is a well-formed device, and the Fenlow models
// are the four rows of the ASIO driver's DeviceModelTable.
#include "sim/usb/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "sim/usb/device.h"

namespace sim::usb {
namespace {

ControlReply Request(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& out,
                     uint16_t length) {
    return d.Control({type, request, value, index, length}, out, 0);
}

std::optional<uint8_t> ClockSourceOf(const ConfigurationModel& m, uint8_t id, int depth = 0) {
    const EntityModel* e = m.FindEntity(id);
    if (e == nullptr || depth > 8) return std::nullopt;
    if (e->subtype == AcSubtype::ClockSource) return id;
    if (e->subtype == AcSubtype::ClockSelector) return ClockSourceOf(m, m.EntityByte(*e, 5), depth + 1);
    return std::nullopt;
}

// The rates a streaming interface offers: its clock's subranges (2.0) or its
// format's list (1.0).
std::vector<uint32_t> Rates(Device& d, const AlternateModel& alt) {
    const ConfigurationModel& m = d.Model();
    StreamFormat f = m.FormatOf(alt);
    if (m.version == UacVersion::Uac1) return f.rates;
    const EntityModel* terminal = m.FindEntity(f.terminalLink);
    uint8_t clock = m.EntityByte(*terminal, terminal->subtype == AcSubtype::InputTerminal ? 7 : 8);
    std::vector<uint32_t> rates;
    std::vector<uint8_t> sources;
    if (m.FindEntity(clock)->subtype == AcSubtype::ClockSelector) {
        const EntityModel* sel = m.FindEntity(clock);
        for (uint8_t pin = 0; pin < m.EntityByte(*sel, 4); ++pin) sources.push_back(m.EntityByte(*sel, 5 + pin));
    } else {
        sources.push_back(clock);
    }
    for (uint8_t source : sources) {
        Bytes range = Request(d, 0xA1, Uac2Request::Range, 0x0100, static_cast<uint16_t>(source << 8 | *m.acInterface),
                              {}, 1024).data;
        for (size_t i = 0; i < GetLe16(range.data()); ++i) rates.push_back(GetLe32(&range[2 + 12 * i]));
    }
    std::sort(rates.begin(), rates.end());
    return rates;
}

TEST(Profiles, RegistryListsEveryProfileOnce) {
    std::vector<std::string> names = ProfileNames();
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    for (const char* expected : {"fenlow-0c91", "fenlow-0c92", "fenlow-0c93", "fenlow-0c94", "generic-uac1-fs",
                                 "generic-uac1-fs-async", "generic-uac2-hs", "generic-uac2-hs-implicit",
                                 "generic-uac2-hs-clock-selector"}) {
        const Profile* p = FindProfile(expected);
        ASSERT_NE(p, nullptr) << expected;
        EXPECT_EQ(p->name, expected);
        EXPECT_FALSE(p->description.empty());
    }
    EXPECT_EQ(FindProfile("fenlow-0c9e"), nullptr);
}

TEST(Profiles, EveryProfileIsWellFormed) {
    for (const std::string& name : ProfileNames()) {
        SCOPED_TRACE(name);
        const Profile& p = *FindProfile(name);
        const Bytes& dev = p.deviceDescriptor;
        ASSERT_EQ(dev.size(), 18u);
        EXPECT_EQ(dev[1], DescriptorType::Device);
        EXPECT_EQ(dev[17], 1 + p.moreConfigurations.size());  // bNumConfigurations
        EXPECT_GE(GetLe16(&dev[2]), p.speed == UsbSpeed::High ? 0x0200 : 0x0110);

        const Bytes& c = p.configuration;
        WalkResult walk = WalkDescriptors(c);
        EXPECT_FALSE(walk.stoppedEarly);
        EXPECT_EQ(GetLe16(&c[2]), c.size());
        ConfigurationModel m(c);
        EXPECT_EQ(c[4], m.InterfaceNumbers().size());
        ASSERT_TRUE(m.acInterface.has_value());

        // The audio function's header block ends where the next interface begins.
        DescriptorQuery audioHeader = DescriptorQuery::AcHeader();
        audioHeader.interfaceNumber = *m.acInterface;
        size_t header = RequireDescriptor(c, audioHeader);
        size_t next = c.size();
        for (const DescriptorRef& d : walk.descriptors) {
            if (d.offset > header && d.bDescriptorType == DescriptorType::Interface) {
                next = d.offset;
                break;
            }
        }
        EXPECT_EQ(GetLe16(&c[header + (m.version == UacVersion::Uac2 ? 6 : 5)]), next - header);

        for (const AlternateModel& alt : m.alternates) {
            EXPECT_EQ(alt.bNumEndpoints, alt.endpoints.size()) << int(alt.bInterfaceNumber);
            for (const EndpointModel& ep : alt.endpoints) {
                // A MIDI port's bulk endpoints beside the audio function.
                if ((ep.bmAttributes & 0x03) == static_cast<uint8_t>(TransferType::Bulk)) continue;
                if (p.speed == UsbSpeed::High) {
                    EXPECT_GE(ep.bInterval, 1);
                    EXPECT_LE(ep.bInterval, 4);
                } else {
                    EXPECT_EQ(ep.bInterval, 1);
                }
                if (UsageTypeOf(ep.bmAttributes) == UsageType::Feedback) {
                    EXPECT_EQ(ep.wMaxPacketSize, p.speed == UsbSpeed::High ? 4 : 3);
                }
                if (m.version == UacVersion::Uac1) {
                    EXPECT_EQ(ep.bLength, 9);
                }
            }
            if (!m.IsStreamingInterface(alt.bInterfaceNumber) || alt.bAlternateSetting == 0) continue;
            ASSERT_TRUE(alt.asGeneral && alt.formatType);
            StreamFormat f = m.FormatOf(alt);
            EXPECT_TRUE(f.Valid());
            const EntityModel* terminal = m.FindEntity(f.terminalLink);
            ASSERT_NE(terminal, nullptr);
            EXPECT_TRUE(terminal->subtype == AcSubtype::InputTerminal || terminal->subtype == AcSubtype::OutputTerminal);
            if (m.version == UacVersion::Uac2) {
                uint8_t clock = m.EntityByte(*terminal, terminal->subtype == AcSubtype::InputTerminal ? 7 : 8);
                EXPECT_TRUE(ClockSourceOf(m, clock).has_value());
            }
        }

        for (uint16_t lang : p.strings.langIds) {
            for (size_t index : {14, 15, 16}) {
                if (dev[index] != 0) {
                    EXPECT_NE(p.strings.Find(dev[index], lang), nullptr) << index << " " << lang;
                }
            }
        }
    }
}

// Each streaming setting carries its interface's highest rate without
// dropping a frame. Where an interface trades channels for rate (its
// settings differ in channel count), the setting with the fewest channels
// carries the highest rate, and a wider one the highest it has room for.
TEST(Profiles, EndpointsHoldTheHighestRate) {
    for (const std::string& name : ProfileNames()) {
        SCOPED_TRACE(name);
        Device d(*FindProfile(name));
        ASSERT_EQ(Request(d, 0x00, StandardRequest::SetConfiguration, 1, 0, {}, 0).status, ControlStatus::Ack);
        for (const AlternateModel& alt : d.Model().alternates) {
            if (!d.Model().IsStreamingInterface(alt.bInterfaceNumber) || alt.bAlternateSetting == 0) continue;
            SCOPED_TRACE(int(alt.bInterfaceNumber) * 100 + alt.bAlternateSetting);
            uint32_t rate = Rates(d, alt).back();
            const EndpointModel& ep = alt.endpoints[0];
            uint8_t fewest = d.Model().FormatOf(alt).channels;
            for (const AlternateModel& other : d.Model().alternates) {
                if (other.bInterfaceNumber == alt.bInterfaceNumber && other.bAlternateSetting != 0)
                    fewest = std::min(fewest, d.Model().FormatOf(other).channels);
            }
            if (d.Model().FormatOf(alt).channels > fewest) {
                uint64_t units = d.Speed() == UsbSpeed::High ? 8000 : 1000;
                uint32_t frameBytes = d.Model().FormatOf(alt).FrameBytes();
                std::vector<uint32_t> rates = Rates(d, alt);
                while (!rates.empty() &&
                       BytesPerInterval(ep.wMaxPacketSize) < ((rates.back() + units - 1) / units + 1) * frameBytes)
                    rates.pop_back();
                ASSERT_FALSE(rates.empty()) << "room for no rate at all";
                rate = rates.back();
            }
            if (d.Model().version == UacVersion::Uac2) {
                Request(d, 0x01, StandardRequest::SetInterface, 0, alt.bInterfaceNumber, {}, 0);
                uint8_t ac = *d.Model().acInterface;
                for (uint8_t pin : {1, 2}) {
                    Request(d, 0x21, Uac2Request::Cur, 0x0100, static_cast<uint16_t>(9 << 8 | ac), {pin}, 1);  // the selector, where there is one
                    Bytes le{uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), uint8_t(rate >> 24)};
                    for (const EntityModel& e : d.Model().entities) {
                        if (e.subtype == AcSubtype::ClockSource) {
                            Request(d, 0x21, Uac2Request::Cur, 0x0100, static_cast<uint16_t>(e.id << 8 | ac), le, 4);
                        }
                    }
                    if (d.StreamRate(alt.bInterfaceNumber) == rate) break;
                }
            }
            ASSERT_EQ(Request(d, 0x01, StandardRequest::SetInterface, alt.bAlternateSetting, alt.bInterfaceNumber, {}, 0)
                          .status,
                      ControlStatus::Ack);
            if (d.Model().version == UacVersion::Uac1 &&
                Request(d, 0x22, Uac1Request::SetCur, 0x0100, ep.bEndpointAddress,
                        {uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16)}, 3)
                        .status != ControlStatus::Ack) {
                rate = *d.StreamRate(alt.bInterfaceNumber);  // an endpoint without the control keeps its rate
            }
            ASSERT_EQ(d.StreamRate(alt.bInterfaceNumber), rate);
            uint32_t frameBytes = d.Model().FormatOf(alt).FrameBytes();
            uint32_t perInterval = BytesPerInterval(ep.wMaxPacketSize);
            if (IsInEndpoint(ep.bEndpointAddress)) {
                for (uint64_t n = 10000; n < 11000; ++n) d.ProducePacket(ep.bEndpointAddress, n, perInterval);
                EXPECT_EQ(d.Capture(ep.bEndpointAddress)->framesDropped, 0u);
                EXPECT_GT(d.Capture(ep.bEndpointAddress)->framesProduced, 0u);
            } else {
                // One frame more than the nominal count must fit.
                uint64_t units = d.Speed() == UsbSpeed::High ? 8000 : 1000;
                EXPECT_GE(perInterval, ((rate + units - 1) / units + 1) * frameBytes);
            }
        }
    }
}

TEST(Profiles, FenlowModelsMatchTheModelTable) {
    struct Row {
        const char* name;
        uint16_t idProduct;
        uint8_t inputs;
        uint8_t outputs;
        std::vector<uint32_t> rates;
        bool dsd;
        bool explicitFeedback;
    } rows[] = {
        {"fenlow-0c91", 0x0C91, 2, 2, {44100, 48000, 96000}, true, true},
        {"fenlow-0c92", 0x0C92, 6, 2, {44100, 48000, 96000}, true, true},
        {"fenlow-0c93", 0x0C93, 2, 2, {44100, 48000}, false, false},
        {"fenlow-0c94", 0x0C94, 6, 2, {44100, 48000}, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Device d(*FindProfile(r.name));
        const Bytes& dev = d.GetProfile().deviceDescriptor;
        EXPECT_EQ(GetLe16(&dev[8]), 0x3A7C);
        EXPECT_EQ(GetLe16(&dev[10]), r.idProduct);
        // A composite device whose audio function starts at interface 0 (MI_00).
        EXPECT_EQ(dev[4], InterfaceClass::Miscellaneous);
        EXPECT_EQ(d.Model().acInterface, 0);
        EXPECT_EQ(d.Model().version, UacVersion::Uac2);
        EXPECT_EQ(d.Speed(), UsbSpeed::High);

        ASSERT_EQ(Request(d, 0x00, StandardRequest::SetConfiguration, 1, 0, {}, 0).status, ControlStatus::Ack);
        const AlternateModel* render = d.Model().FindAlternate(1, 1);
        const AlternateModel* capture = d.Model().FindAlternate(2, 1);
        ASSERT_TRUE(render && capture);
        EXPECT_FALSE(IsInEndpoint(render->endpoints[0].bEndpointAddress));
        EXPECT_TRUE(IsInEndpoint(capture->endpoints[0].bEndpointAddress));
        EXPECT_EQ(d.Model().FormatOf(*render).channels, r.outputs);
        EXPECT_EQ(d.Model().FormatOf(*capture).channels, r.inputs);
        EXPECT_EQ(Rates(d, *render), r.rates);

        EXPECT_EQ(d.Model().FindAlternate(1, 3) != nullptr, r.dsd);  // the 32-bit setting
        EXPECT_EQ(Request(d, 0x41, 0x00, 0, 1, {}, 0).status, r.dsd ? ControlStatus::Ack : ControlStatus::Stall);

        bool feedbackEndpoint = render->endpoints.size() == 2 &&
                                UsageTypeOf(render->endpoints[1].bmAttributes) == UsageType::Feedback;
        EXPECT_EQ(feedbackEndpoint, r.explicitFeedback);
        EXPECT_EQ(UsageTypeOf(capture->endpoints[0].bmAttributes) == UsageType::ImplicitFeedbackData,
                  !r.explicitFeedback);
    }
}

}  // namespace
}  // namespace sim::usb
