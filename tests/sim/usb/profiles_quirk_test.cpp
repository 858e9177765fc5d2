// The quirk devices: each carries its vendor and product ID, the interface
// class its driver searches, an interface outside the audio function (so
// that "every interface" and "audio interfaces only" differ), and the one
// behaviour it is known for.
#include <gtest/gtest.h>

#include <functional>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/device.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb {
namespace {

ControlReply Send(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& out,
                  uint16_t length) {
    return d.Control({type, request, value, index, length}, out, 0);
}

bool IsAudioSubclass(uint8_t subclass) {
    return subclass == AudioSubclass::AudioControl || subclass == AudioSubclass::AudioStreaming;
}

// The interfaces of the audio function carry the profile's class code; the
// device model is given them as class 1, the layout they follow.
const EndpointModel* FindEndpoint(const AlternateModel& alt, UsageType usage) {
    for (const EndpointModel& ep : alt.endpoints) {
        if (UsageTypeOf(ep.bmAttributes) == usage) return &ep;
    }
    return nullptr;
}

struct QuirkCase {
    const char* name;
    uint16_t idVendor;
    uint16_t idProduct;
    uint8_t audioClass;  // of every AC and AS interface
    UacVersion version;
    UsbSpeed speed;
    uint8_t extraClass;  // the interface outside the audio function
    std::function<void(const Profile& p, Device& d)> check;  // d reads the interfaces as audio
};

TEST(QuirkProfiles, IdsClassesAndDistinguishingFeature) {
    const QuirkCase cases[] = {
        {"quirk-3a7c-0c9e", 0x3A7C, 0x0C9E, InterfaceClass::VendorSpecific, UacVersion::Uac2, UsbSpeed::High,
         InterfaceClass::VendorSpecific,
         [](const Profile& p, Device& d) {
             EXPECT_EQ(p.deviceDescriptor[4], InterfaceClass::VendorSpecific);
             EXPECT_TRUE(p.behaviour.renderFifo.lengthPrefixed);
             // Synchronous render without a feedback endpoint: paced by the host's frame pattern.
             const AlternateModel* render = d.Model().FindAlternate(1, 1);
             ASSERT_NE(render, nullptr);
             ASSERT_EQ(render->endpoints.size(), 1u);
             EXPECT_EQ(SyncTypeOf(render->endpoints[0].bmAttributes), SyncType::Sync);
             // Room for the 4-byte count: (12 + 1) frames of 2 x 16 bits at 96 kHz, plus 4.
             EXPECT_EQ(render->endpoints[0].wMaxPacketSize, 13 * 4 + 4);

             // At 48 kHz, 16 bits: a 24-byte packet travels as 28 bytes.
             ASSERT_EQ(Send(d, 0x01, StandardRequest::SetInterface, 1, 1, {}, 0).status, ControlStatus::Ack);
             Bytes packet;
             PutLe32(packet, 24);
             packet.resize(4 + 24);
             for (uint64_t frame = 8; frame < 16; ++frame) {
                 ASSERT_EQ(d.ConsumePacket(0x01, frame, packet), IsoStatus::Ok);
             }
             // A count that disagrees with the bytes that came is an error;
             // the 20 bytes there are taken.
             Bytes miscounted;
             PutLe32(miscounted, 28);
             miscounted.resize(4 + 20);
             ASSERT_EQ(d.ConsumePacket(0x01, 16, miscounted), IsoStatus::Ok);
             RenderStats r = *d.Render(0x01);
             EXPECT_EQ(r.packets, 9u);
             EXPECT_EQ(r.framesReceived, 8u * 6 + 5);
             EXPECT_EQ(r.prefixErrors, 1u);
             EXPECT_EQ(r.oversizePackets, 0u);
         }},
        {"quirk-0499-1504", 0x0499, 0x1504, InterfaceClass::VendorSpecific, UacVersion::Uac2, UsbSpeed::High,
         InterfaceClass::VendorSpecific,
         [](const Profile& p, Device& d) {
             EXPECT_EQ(p.deviceDescriptor[4], InterfaceClass::VendorSpecific);
             EXPECT_FALSE(p.behaviour.renderFifo.lengthPrefixed);
             const AlternateModel* render = d.Model().FindAlternate(1, 1);
             ASSERT_NE(render, nullptr);
             ASSERT_NE(FindEndpoint(*render, UsageType::Feedback), nullptr);
             // The vendor port is no audio interface under either reading.
             const AlternateModel* port = d.Model().FindAlternate(3, 0);
             ASSERT_NE(port, nullptr);
             EXPECT_FALSE(IsAudioSubclass(port->bInterfaceSubClass));
             EXPECT_EQ(port->endpoints.size(), 2u);
         }},
        {"quirk-0944-020a", 0x0944, 0x020A, InterfaceClass::Audio, UacVersion::Uac2, UsbSpeed::High,
         InterfaceClass::Hid,
         [](const Profile& p, Device& d) {
             const AlternateModel* render = d.Model().FindAlternate(1, 1);
             const AlternateModel* capture = d.Model().FindAlternate(2, 1);
             ASSERT_TRUE(render && capture);
             EXPECT_EQ(FindEndpoint(*render, UsageType::Feedback), nullptr);
             EXPECT_EQ(UsageTypeOf(capture->endpoints.at(0).bmAttributes), UsageType::ImplicitFeedbackData);
             // Room for nominal + 2 frames at 48 kHz: 8 frames of 2 x 24 bits.
             EXPECT_EQ(render->endpoints.at(0).wMaxPacketSize, 8 * 6);
             EXPECT_EQ(capture->endpoints.at(0).wMaxPacketSize, 8 * 6);
         }},
        {"quirk-20b1-0002", 0x20B1, 0x0002, InterfaceClass::Audio, UacVersion::Uac2, UsbSpeed::High,
         InterfaceClass::ApplicationSpecific,
         [](const Profile& p, Device& d) {
             const AlternateModel* render = d.Model().FindAlternate(1, 1);
             ASSERT_NE(render, nullptr);
             ASSERT_NE(FindEndpoint(*render, UsageType::Feedback), nullptr);
             const AlternateModel* dfu = d.Model().FindAlternate(3, 0);
             ASSERT_NE(dfu, nullptr);
             EXPECT_EQ(dfu->bInterfaceSubClass, 0x01);  // device firmware upgrade
             Bytes range = Send(d, 0xA1, Uac2Request::Range, 0x0100, 10 << 8, {}, 256).data;
             ASSERT_EQ(range.size(), 2u + 12 * 6);
             EXPECT_EQ(GetLe32(&range[2 + 12 * 5]), 192000u);
         }},
        {"quirk-054c-09d5", 0x054C, 0x09D5, InterfaceClass::Audio, UacVersion::Uac1, UsbSpeed::Full,
         InterfaceClass::Hid,
         [](const Profile& p, Device& d) {
             const ConfigurationModel& m = d.Model();
             const AlternateModel* render = m.FindAlternate(1, 1);
             const AlternateModel* capture = m.FindAlternate(2, 1);
             ASSERT_TRUE(render && capture);
             EXPECT_EQ(m.FormatOf(*render).rates, std::vector<uint32_t>{48000});
             EXPECT_EQ(m.FormatOf(*capture).rates, std::vector<uint32_t>{48000});
             EXPECT_EQ(m.FormatOf(*capture).channels, 1);
             EXPECT_EQ(SyncTypeOf(render->endpoints.at(0).bmAttributes), SyncType::Adaptive);
         }},
    };
    ASSERT_EQ(std::size(cases), QuirkProfileNames().size());
    for (const QuirkCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Profile* p = FindProfile(c.name);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(GroupOf(c.name), ProfileGroup::Quirk);
        EXPECT_EQ(GetLe16(&p->deviceDescriptor[8]), c.idVendor);
        EXPECT_EQ(GetLe16(&p->deviceDescriptor[10]), c.idProduct);
        EXPECT_EQ(p->speed, c.speed);
        EXPECT_EQ(p->behaviour.audioInterfaceClass, c.audioClass);

        // Every audio interface under the class the driver searches, and
        // something else beside them.
        ConfigurationModel raw(p->configuration);
        size_t audioInterfaces = 0;
        bool extra = false;
        for (const AlternateModel& alt : raw.alternates) {
            if (IsAudioSubclass(alt.bInterfaceSubClass) && alt.bInterfaceClass == c.audioClass) {
                audioInterfaces += alt.bAlternateSetting == 0 ? 1 : 0;
            } else {
                EXPECT_EQ(alt.bInterfaceClass, c.extraClass);
                extra = true;
            }
        }
        EXPECT_EQ(audioInterfaces, 3u);  // control, render, capture
        EXPECT_TRUE(extra);
        EXPECT_EQ(raw.InterfaceNumbers().size(), 4u);

        // The device keeps its audio layout under whatever class it declares.
        Device d(*p);
        EXPECT_EQ(d.Model().version, c.version);
        EXPECT_EQ(d.Model().acInterface, 0);
        ASSERT_EQ(Send(d, 0x00, StandardRequest::SetConfiguration, 1, 0, {}, 0).status, ControlStatus::Ack);
        c.check(*p, d);
    }
}

}  // namespace
}  // namespace sim::usb
