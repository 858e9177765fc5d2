// The validator pass over configuration descriptors as devices send them:
// every registry device passes, and each rule refuses a descriptor one byte
// too short for its kind while taking one of exactly the length.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/descriptor_walk.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/profile.h"
#include "usb/validate.h"

namespace {

using sim::usb::Bytes;
using sim::usb::ConfigurationBuilder;
using sim::usb::UacVersion;
using sim::usb::UsbSpeed;

NTSTATUS Validate(const Bytes& b, UCHAR audioClass = USB_DEVICE_CLASS_AUDIO)
{
    return ValidateConfigurationDescriptor(reinterpret_cast<const USB_CONFIGURATION_DESCRIPTOR*>(b.data()),
                                           audioClass);
}

TEST(ValidateRules, EveryRegistryDeviceOfGoodFormPasses)
{
    for (sim::usb::ProfileGroup group :
         {sim::usb::ProfileGroup::Standard, sim::usb::ProfileGroup::Quirk, sim::usb::ProfileGroup::Extra}) {
        for (const std::string& name : sim::usb::ProfileNames(group)) {
            const sim::usb::Profile* p = sim::usb::FindProfile(name);
            ASSERT_NE(nullptr, p);
            EXPECT_EQ(STATUS_SUCCESS, Validate(p->configuration, p->behaviour.audioInterfaceClass)) << name;
        }
    }
}

TEST(ValidateRules, MalformedLengthsAreRefused)
{
    // Bytes a parser would read past the descriptor or the block. Variants
    // whose damage the parsers handle themselves (a header elsewhere, a
    // class-specific total that runs long) are not the validator's.
    const char* refused[] = {
        "malformed-blength-zero",
        "malformed-blength-past-total",
        "malformed-total-length-short",
        "malformed-truncated-input-terminal",
        "malformed-truncated-as-general",
        "malformed-truncated-format-type",
        "malformed-selector-pins-overrun",
    };
    for (const char* name : refused) {
        const sim::usb::Profile* p = sim::usb::FindProfile(name);
        ASSERT_NE(nullptr, p) << name;
        EXPECT_EQ(STATUS_NOT_SUPPORTED, Validate(p->configuration)) << name;
    }
}

// One class-specific descriptor of bLength `length`: type, subtype and the
// bytes a rule looks at; the rest zero.
Bytes Descriptor(UCHAR type, UCHAR subtype, UCHAR length, std::vector<std::pair<size_t, UCHAR>> fields = {})
{
    Bytes d(length, 0);
    d[0] = length;
    d[1] = type;
    if (length > 2)
        d[2] = subtype;
    if (length > 3)
        d[3] = 7;
    for (auto [index, value] : fields)
        if (index < d.size())
            d[index] = value;
    return d;
}

enum class Place { AudioControl, Streaming, StreamingEndpoint, OtherInterface };

Bytes ConfigurationWith(UacVersion version, Place place, const Bytes& descriptor)
{
    ConfigurationBuilder b(version, UsbSpeed::High);
    b.AcInterface(0);
    switch (place) {
    case Place::AudioControl:
        b.Raw(descriptor);
        break;
    case Place::Streaming:
        b.AsInterface(1, 0);
        b.AsInterface(1, 1);
        b.Raw(descriptor);
        break;
    case Place::StreamingEndpoint:
        b.AsInterface(1, 0);
        b.AsInterface(1, 1);
        b.Endpoint({.bEndpointAddress = 0x01, .wMaxPacketSize = 64});
        b.Raw(descriptor);
        break;
    case Place::OtherInterface:
        b.Interface({.bInterfaceNumber = 1, .bInterfaceClass = 0x03});
        b.Raw(descriptor);
        break;
    }
    return b.Build();
}

TEST(ValidateRules, EachRuleNeedsItsLength)
{
    constexpr UCHAR CS = USB_AUDIO_CS_INTERFACE;
    constexpr UCHAR CE = USB_AUDIO_CS_ENDPOINT;
    struct Row {
        const char* What;
        UacVersion Version;
        Place Where;
        UCHAR Type;
        UCHAR Subtype;
        UCHAR Length;       // the shortest length the rule accepts
        std::vector<std::pair<size_t, UCHAR>> Fields;
    };
    const Row rows[] = {
        {"2.0 input terminal", UacVersion::Uac2, Place::AudioControl, CS, UAC_INPUT_TERMINAL, 17, {}},
        {"2.0 output terminal", UacVersion::Uac2, Place::AudioControl, CS, UAC_OUTPUT_TERMINAL, 12, {}},
        {"2.0 feature unit", UacVersion::Uac2, Place::AudioControl, CS, UAC_FEATURE_UNIT, 6, {}},
        {"2.0 clock source", UacVersion::Uac2, Place::AudioControl, CS, UAC2_CLOCK_SOURCE, 8, {}},
        {"2.0 clock selector of 3 pins", UacVersion::Uac2, Place::AudioControl, CS, UAC2_CLOCK_SELECTOR, 10,
         {{4, 3}}},
        {"2.0 mixer unit", UacVersion::Uac2, Place::AudioControl, CS, UAC_MIXER_UNIT, 4, {}},
        {"1.0 input terminal", UacVersion::Uac1, Place::AudioControl, CS, UAC_INPUT_TERMINAL, 12, {}},
        {"1.0 output terminal", UacVersion::Uac1, Place::AudioControl, CS, UAC_OUTPUT_TERMINAL, 9, {}},
        {"1.0 feature unit", UacVersion::Uac1, Place::AudioControl, CS, UAC_FEATURE_UNIT, 7, {}},
        {"1.0 processing unit", UacVersion::Uac1, Place::AudioControl, CS, UAC1_PROCESSING_UNIT, 4, {}},
        {"2.0 AS_GENERAL", UacVersion::Uac2, Place::Streaming, CS, UAC_AS_GENERAL, 16, {}},
        {"2.0 Type I format", UacVersion::Uac2, Place::Streaming, CS, UAC_FORMAT_TYPE, 6, {{3, 1}}},
        {"2.0 Type IV format", UacVersion::Uac2, Place::Streaming, CS, UAC_FORMAT_TYPE, 4, {{3, 4}}},
        {"1.0 AS_GENERAL", UacVersion::Uac1, Place::Streaming, CS, UAC_AS_GENERAL, 7, {}},
        {"1.0 Type I, 3 rates", UacVersion::Uac1, Place::Streaming, CS, UAC_FORMAT_TYPE, 17, {{3, 1}, {7, 3}}},
        {"1.0 Type I, continuous", UacVersion::Uac1, Place::Streaming, CS, UAC_FORMAT_TYPE, 14, {{3, 1}, {7, 0}}},
        {"1.0 Type II format", UacVersion::Uac1, Place::Streaming, CS, UAC_FORMAT_TYPE, 4, {{3, 2}}},
        {"2.0 class-specific endpoint", UacVersion::Uac2, Place::StreamingEndpoint, CE, UAC_EP_GENERAL, 8, {}},
        {"1.0 class-specific endpoint", UacVersion::Uac1, Place::StreamingEndpoint, CE, UAC_EP_GENERAL, 7, {}},
    };
    for (const Row& row : rows) {
        Bytes exact = ConfigurationWith(row.Version, row.Where, Descriptor(row.Type, row.Subtype, row.Length, row.Fields));
        Bytes shorter =
            ConfigurationWith(row.Version, row.Where, Descriptor(row.Type, row.Subtype, row.Length - 1, row.Fields));
        EXPECT_EQ(STATUS_SUCCESS, Validate(exact)) << row.What;
        EXPECT_EQ(STATUS_NOT_SUPPORTED, Validate(shorter)) << row.What << ", one byte short";
    }
}

TEST(ValidateRules, OnlyTheAudioFunctionIsHeldToAudioRules)
{
    // A class-specific descriptor of another class's interface is not read.
    Bytes other = ConfigurationWith(UacVersion::Uac2, Place::OtherInterface, Descriptor(USB_AUDIO_CS_INTERFACE, 1, 2));
    EXPECT_EQ(STATUS_SUCCESS, Validate(other));
    // Under the vendor class code the same bytes are another class's too,
    // unless the device's quirk row says its audio function lives there.
    Bytes audio = ConfigurationWith(UacVersion::Uac2, Place::AudioControl,
                                    Descriptor(USB_AUDIO_CS_INTERFACE, UAC2_CLOCK_SOURCE, 7));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Validate(audio, USB_DEVICE_CLASS_AUDIO));
    EXPECT_EQ(STATUS_SUCCESS, Validate(audio, USB_DEVICE_CLASS_VENDOR_SPECIFIC));
}

TEST(ValidateRules, TheDescriptorChainMustFillTheBlock)
{
    const Bytes good = ConfigurationWith(UacVersion::Uac2, Place::Streaming,
                                         Descriptor(USB_AUDIO_CS_INTERFACE, UAC_AS_GENERAL, 16));
    ASSERT_EQ(STATUS_SUCCESS, Validate(good));

    struct Row {
        const char* What;
        void (*Damage)(Bytes& b);
    };
    const Row rows[] = {
        {"one byte left over", [](Bytes& b) { b.push_back(0); sim::usb::damage::FixTotalLength(b); }},
        {"last descriptor cut by wTotalLength",
         [](Bytes& b) { sim::usb::damage::SetTotalLength(b, static_cast<uint16_t>(b.size() - 1)); }},
        {"interface descriptor of 8 bytes",
         [](Bytes& b) {
             size_t at = sim::usb::RequireDescriptor(b, sim::usb::DescriptorQuery::Interface(1, 1));
             sim::usb::damage::RemoveDescriptor(b, at);
             sim::usb::damage::InsertDescriptor(b, at, Bytes{8, 4, 1, 1, 0, 1, 2, 0});
         }},
        {"endpoint descriptor of 6 bytes",
         [](Bytes& b) { sim::usb::damage::InsertDescriptor(b, b.size(), Bytes{6, 5, 0x01, 1, 64, 0}); }},
        {"configuration header of 8 bytes", [](Bytes& b) { b[0] = 8; }},
        {"wTotalLength below the header", [](Bytes& b) { sim::usb::damage::SetTotalLength(b, 8); }},
    };
    for (const Row& row : rows) {
        Bytes b = good;
        row.Damage(b);
        EXPECT_EQ(STATUS_NOT_SUPPORTED, Validate(b)) << row.What;
    }
}

// The endpoint rules the stack applies when a setting is selected, the same
// as the bus driver's: a setting with any such endpoint is refused.
TEST(ValidateRules, EndpointsTheStackRefuses)
{
    constexpr UCHAR Iso = USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x04;     // asynchronous
    constexpr UCHAR Feedback = USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x10;
    constexpr UCHAR Interrupt = USB_ENDPOINT_TYPE_INTERRUPT;
    constexpr UCHAR Bulk = USB_ENDPOINT_TYPE_BULK;
    struct Row {
        const char* What;
        bool HighSpeed;
        UCHAR bmAttributes;
        USHORT wMaxPacketSize;
        UCHAR bInterval;
        const char* Refusal;    // nullptr: taken
    };
    const Row rows[] = {
        {"iso FS", false, Iso, 0x0184, 1, nullptr},
        {"iso FS bits 11-12 mean nothing", false, Iso, 0x1984, 1, nullptr},
        {"iso FS reserved bit 13", false, Iso, 0x2184, 1, "reserved bits set in wMaxPacketSize"},
        {"iso HS three transactions", true, Iso, 0x1400, 1, nullptr},
        {"iso HS reserved transaction count", true, Iso, 0x1896, 1,
         "the reserved additional transaction count 3 in wMaxPacketSize"},
        {"iso HS reserved bit 15", true, Iso, 0x8096, 1, "reserved bits set in wMaxPacketSize"},
        {"iso reserved attribute bits", true, Iso | 0x40, 0x0096, 1, "reserved bits set in bmAttributes"},
        {"iso packet size 0", true, Iso, 0x0800, 1, "an isochronous wMaxPacketSize of 0 in a setting with bandwidth"},
        {"feedback packet size 0", false, Feedback, 0, 1,
         "an isochronous wMaxPacketSize of 0 in a setting with bandwidth"},
        {"iso bInterval 0", true, Iso, 0x0096, 0, "an isochronous bInterval outside 1 to 16"},
        {"iso bInterval 16", false, Iso, 0x0096, 16, nullptr},
        {"iso bInterval 17", false, Iso, 0x0096, 17, "an isochronous bInterval outside 1 to 16"},
        {"interrupt FS bInterval 255", false, Interrupt, 8, 255, nullptr},
        {"interrupt FS bInterval 0", false, Interrupt, 8, 0, "an interrupt bInterval of 0"},
        {"interrupt HS bInterval 17", true, Interrupt, 8, 17, "an interrupt bInterval outside 1 to 16"},
        {"interrupt HS reserved transaction count", true, Interrupt, 0x1808, 4,
         "the reserved additional transaction count 3 in wMaxPacketSize"},
        // Bulk: no interval is scheduled, no transaction count read.
        {"bulk HS", true, Bulk, 0x1A00, 0, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        USB_ENDPOINT_DESCRIPTOR ep = {};
        ep.bLength = sizeof(ep);
        ep.bDescriptorType = USB_ENDPOINT_DESCRIPTOR_TYPE;
        ep.bEndpointAddress = 0x82;
        ep.bmAttributes = row.bmAttributes;
        ep.wMaxPacketSize = row.wMaxPacketSize;
        ep.bInterval = row.bInterval;
        const char* refusal = EndpointRefusal(&ep, row.HighSpeed ? TRUE : FALSE);
        if (row.Refusal)
            EXPECT_STREQ(row.Refusal, refusal ? refusal : "(taken)");
        else
            EXPECT_EQ(nullptr, refusal) << refusal;
    }
}

}  // namespace
