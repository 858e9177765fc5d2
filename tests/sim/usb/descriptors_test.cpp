// The descriptor builder against bytes worked out by hand from the USB 2.0
// and USB Audio 1.0 / 2.0 layouts.
#include "sim/usb/descriptors.h"

#include <gtest/gtest.h>

#include "sim/usb/descriptor_walk.h"

namespace sim::usb {
namespace {

// The smallest 1.0 playback function: a USB terminal feeding a speaker, and one streaming
// interface with an idle and a working setting. Lengths, interface counts and the header's
// interface list are not given here, so the builder has to work them out.
Bytes SmallUac1() {
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.AcInterface(0);
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bNrChannels = 2,
                     .bmChannelConfig = 0x3});
    b.OutputTerminal({.bTerminalID = 2, .wTerminalType = TerminalType::Speaker, .bSourceID = 1});
    b.AsInterface(1, 0);
    b.AsInterface(1, 1);
    b.AsGeneral({.bTerminalLink = 1, .bDelay = 1, .wFormatTag = Uac1Format::Pcm});
    // Listed rates take 3 bytes each, so two of them make this descriptor 8 + 6 = 14 bytes long.
    b.FormatTypeI({.bNrChannels = 2, .bSubslotSize = 2, .bBitResolution = 16, .tSamFreq = {44100, 48000}});
    // Isochronous is 1 and adaptive adds 8, giving attributes 0x09. A frame is 2 channels of 2
    // bytes, so 196 bytes hold 49 frames, one more than 48 kHz needs in a millisecond.
    b.Endpoint({.bEndpointAddress = 0x01, .bmAttributes = IsoAttributes(SyncType::Adaptive, UsageType::Data),
                .wMaxPacketSize = 196, .bInterval = 1});
    b.CsIsoEndpoint({.bmAttributes = 0x01});
    return b.Build();
}

// The 2.0 counterpart, with a clock source, a feature unit and a feedback endpoint added. Both
// terminals name clock 8, and the signal runs from terminal 1 through unit 2 to terminal 3.
Bytes SmallUac2() {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    // Only the first interface is given; the builder counts the interfaces that follow and fills
    // in 2.
    b.InterfaceAssociation({.bFirstInterface = 0});
    b.AcInterface(0);
    b.ClockSource({.bClockID = 8, .bmAttributes = 0x03, .bmControls = 0x07});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = 8,
                     .bNrChannels = 2, .bmChannelConfig = 0x3});
    // One 4-byte control word for the master channel and one for each of the two channels: 6 + 3 *
    // 4 = 18 bytes.
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {0x0F, 0x0C, 0x0C}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2, .bCSourceID = 8,
                      .bmControls = 0x0004});
    b.AsInterface(1, 0);
    b.AsInterface(1, 1);
    b.AsGeneral({.bTerminalLink = 1, .bFormatType = FormatTypeI, .bmFormats = Uac2Format::Pcm, .bNrChannels = 2,
                 .bmChannelConfig = 0x3});
    b.FormatTypeI({.bSubslotSize = 3, .bBitResolution = 24});
    b.Endpoint({.bEndpointAddress = 0x01, .bmAttributes = IsoAttributes(SyncType::Async, UsageType::Data),
                .wMaxPacketSize = 0x48, .bInterval = 1});
    b.CsIsoEndpoint({});
    // Isochronous is 1 and the feedback usage adds 0x10, giving attributes 0x11. At high speed an
    // interval of 4 means 2^3 = 8 microframes, or one millisecond.
    b.Endpoint({.bEndpointAddress = 0x81, .bmAttributes = IsoAttributes(SyncType::None, UsageType::Feedback),
                .wMaxPacketSize = 4, .bInterval = 4});
    return b.Build();
}

TEST(DescriptorBuilder, Uac1ConfigurationMatchesHandLayout) {
    // The header's 30 bytes cover itself and the two terminals, 9 + 12 + 9, and leave out the AC
    // interface in front of it. Multi-byte values are little-endian: 44100 is 0xAC44, written as
    // 44 AC 00.
    const Bytes expected = {
        0x09, 0x02, 0x67, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,              // configuration, 103 bytes, 2 interfaces
        0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x00,              // AC interface
        0x09, 0x24, 0x01, 0x00, 0x01, 0x1E, 0x00, 0x01, 0x01,              // header 1.00, 30 bytes, {1}
        0x0C, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00,  // input terminal
        0x09, 0x24, 0x03, 0x02, 0x01, 0x03, 0x00, 0x01, 0x00,              // output terminal
        0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x00, 0x00,              // AS alt 0
        0x09, 0x04, 0x01, 0x01, 0x01, 0x01, 0x02, 0x00, 0x00,              // AS alt 1, one endpoint
        0x07, 0x24, 0x01, 0x01, 0x01, 0x01, 0x00,                          // AS_GENERAL, PCM
        0x0E, 0x24, 0x02, 0x01, 0x02, 0x02, 0x10, 0x02, 0x44, 0xAC, 0x00, 0x80, 0xBB, 0x00,  // type I, 2 rates
        0x09, 0x05, 0x01, 0x09, 0xC4, 0x00, 0x01, 0x00, 0x00,              // 9-byte audio endpoint
        0x07, 0x25, 0x01, 0x01, 0x00, 0x00, 0x00,                          // CS endpoint, frequency control
    };
    EXPECT_EQ(SmallUac1(), expected);
}

TEST(DescriptorBuilder, Uac2ConfigurationMatchesHandLayout) {
    // The header's 64 bytes are its own 9, the clock source's 8, the input terminal's 17, the
    // feature unit's 18 and the output terminal's 12. Audio endpoints are 7 bytes long here,
    // against 9 in the 1.0 layout.
    const Bytes expected = {
        0x09, 0x02, 0x98, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration, 152 bytes
        0x08, 0x0B, 0x00, 0x02, 0x01, 0x00, 0x20, 0x00,        // IAD over interfaces 0 and 1
        0x09, 0x04, 0x00, 0x00, 0x00, 0x01, 0x01, 0x20, 0x00,  // AC interface, protocol 2.0
        0x09, 0x24, 0x01, 0x00, 0x02, 0x08, 0x40, 0x00, 0x00,  // header 2.00, I/O box, 64 bytes
        0x08, 0x24, 0x0A, 0x08, 0x03, 0x07, 0x00, 0x00,        // clock source 8
        0x11, 0x24, 0x02, 0x01, 0x01, 0x01, 0x00, 0x08, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x12, 0x24, 0x06, 0x02, 0x01, 0x0F, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x00,
        0x0C, 0x24, 0x03, 0x03, 0x01, 0x03, 0x00, 0x02, 0x08, 0x04, 0x00, 0x00,  // output terminal
        0x09, 0x04, 0x01, 0x00, 0x00, 0x01, 0x02, 0x20, 0x00,  // AS alt 0
        0x09, 0x04, 0x01, 0x01, 0x02, 0x01, 0x02, 0x20, 0x00,  // AS alt 1, two endpoints
        0x10, 0x24, 0x01, 0x01, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00,
        0x06, 0x24, 0x02, 0x01, 0x03, 0x18,                    // type I, 3-byte subslot, 24 bits
        0x07, 0x05, 0x01, 0x05, 0x48, 0x00, 0x01,              // data endpoint, async
        0x08, 0x25, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,        // CS endpoint
        0x07, 0x05, 0x81, 0x11, 0x04, 0x00, 0x04,              // feedback endpoint
    };
    EXPECT_EQ(SmallUac2(), expected);
}

// IadDeviceClass supplies the EF 02 01 class triple that announces interface associations; the
// remaining fields come from the initializer.
TEST(DescriptorBuilder, StandardAndStringDescriptors) {
    EXPECT_EQ(DeviceDescriptor(IadDeviceClass({.bcdUSB = 0x0200, .bMaxPacketSize0 = 64, .idVendor = 0x3A7C,
                                               .idProduct = 0x0C91, .bcdDevice = 0x0100, .iManufacturer = 1,
                                               .iProduct = 2, .iSerialNumber = 3})),
              (Bytes{0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x7C, 0x3A, 0x91, 0x0C, 0x00, 0x01, 0x01,
                     0x02, 0x03, 0x01}));
    EXPECT_EQ(LangIdDescriptor({0x0409, 0x0407}), (Bytes{0x06, 0x03, 0x09, 0x04, 0x07, 0x04}));
    // The length counts bytes and not characters: 2 for the head and 2 for each of three UTF-16
    // units gives 8. An empty string is the bare 2-byte head.
    EXPECT_EQ(StringDescriptor(u"Ab\u00e9"), (Bytes{0x08, 0x03, 0x41, 0x00, 0x62, 0x00, 0xE9, 0x00}));
    EXPECT_EQ(StringDescriptor(u""), (Bytes{0x02, 0x03}));
}

// The remaining layouts, one descriptor each.
TEST(DescriptorBuilder, EntityLayouts) {
    // Fields left out of an initializer show their defaults in the expected bytes. A continuous
    // format has 0 as its rate count, then the lowest and highest rate: 8000 is 40 1F 00 and 96000
    // is 00 77 01. The high-bandwidth row asks for two transactions of 768 bytes; the field stores
    // the extra one in bit 11, so 0x0300 becomes 0x0B00.
    struct Row {
        const char* what;
        Bytes actual;
        Bytes expected;
    } rows[] = {
        {"clock selector", ClockSelectorDescriptor({.bClockID = 9, .baCSourceID = {10, 11}, .bmControls = 0x03}),
         {0x09, 0x24, 0x0B, 0x09, 0x02, 0x0A, 0x0B, 0x03, 0x00}},
        {"clock multiplier", ClockMultiplierDescriptor({.bClockID = 12, .bCSourceID = 10}),
         {0x07, 0x24, 0x0C, 0x0C, 0x0A, 0x05, 0x00}},
        {"1.0 feature unit, 2-byte controls",
         FeatureUnitDescriptor(UacVersion::Uac1, {.bUnitID = 5, .bSourceID = 4, .bControlSize = 2,
                                                  .bmaControls = {0x0103, 0x0002}}),
         {0x0B, 0x24, 0x06, 0x05, 0x04, 0x02, 0x03, 0x01, 0x02, 0x00, 0x00}},
        {"1.0 selector unit", SelectorUnitDescriptor(UacVersion::Uac1, {.bUnitID = 7, .baSourceID = {1, 2}}),
         {0x08, 0x24, 0x05, 0x07, 0x02, 0x01, 0x02, 0x00}},
        {"2.0 selector unit", SelectorUnitDescriptor(UacVersion::Uac2, {.bUnitID = 7, .baSourceID = {1, 2}}),
         {0x09, 0x24, 0x05, 0x07, 0x02, 0x01, 0x02, 0x03, 0x00}},
        {"1.0 mixer unit",
         MixerUnitDescriptor(UacVersion::Uac1, {.bUnitID = 8, .baSourceID = {1, 2}, .bNrChannels = 2,
                                                .bmChannelConfig = 0x3, .bmMixerControls = {0xFF}}),
         {0x0D, 0x24, 0x04, 0x08, 0x02, 0x01, 0x02, 0x02, 0x03, 0x00, 0x00, 0xFF, 0x00}},
        {"1.0 processing unit",
         ProcessingUnitDescriptor(UacVersion::Uac1, {.bUnitID = 9, .wProcessType = 0x0002, .baSourceID = {3},
                                                     .bNrChannels = 2, .bmChannelConfig = 0x3,
                                                     .bmControls1 = {0x01}},
                                  false),
         {0x0F, 0x24, 0x07, 0x09, 0x02, 0x00, 0x01, 0x03, 0x02, 0x03, 0x00, 0x00, 0x01, 0x01, 0x00}},
        {"2.0 processing unit",
         ProcessingUnitDescriptor(UacVersion::Uac2, {.bUnitID = 9, .wProcessType = 0x0002, .baSourceID = {3},
                                                     .bNrChannels = 2, .bmChannelConfig = 0x3},
                                  false),
         {0x11, 0x24, 0x08, 0x09, 0x02, 0x00, 0x01, 0x03, 0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"1.0 continuous type I",
         FormatTypeIDescriptor(UacVersion::Uac1, {.bNrChannels = 1, .bSubslotSize = 3, .bBitResolution = 24,
                                                  .continuous = SamFreqRange{8000, 96000}}),
         {0x0E, 0x24, 0x02, 0x01, 0x01, 0x03, 0x18, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x77, 0x01}},
        {"high-bandwidth endpoint",
         EndpointDescriptor({.bEndpointAddress = 0x82, .bmAttributes = 0x05,
                             .wMaxPacketSize = HighBandwidthPacketSize(768, 2), .bInterval = 1},
                            7),
         {0x07, 0x05, 0x82, 0x05, 0x00, 0x0B, 0x01}},
    };
    for (const Row& r : rows) EXPECT_EQ(r.actual, r.expected) << r.what;
}

// Values set by the caller are written as they are, even when they contradict the rest of the
// configuration. That is what lets a test build a descriptor that lies about itself.
TEST(DescriptorBuilder, ExplicitFieldsOverrideTheAutomaticOnes) {
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.Configuration({.wTotalLength = 0x1234, .bNumInterfaces = 7});
    // Interfaces 4 and 5 are not in this configuration. The list is still written, and its count
    // is taken from the list given, not from the streaming interfaces that follow.
    b.AcInterface(0, 0, {.wTotalLength = 0x00FF, .baInterfaceNr = std::vector<uint8_t>{4, 5}});
    b.AsInterface(1, 0, 0, /*bNumEndpoints=*/3);
    Bytes bytes = b.Build();
    EXPECT_EQ(GetLe16(&bytes[2]), 0x1234);
    EXPECT_EQ(bytes[4], 7);
    size_t header = RequireDescriptor(bytes, DescriptorQuery::AcHeader());
    // A 1.0 header has wTotalLength at offset 5, one byte earlier than a 2.0 header, which has a
    // category byte in front of it.
    EXPECT_EQ(GetLe16(&bytes[header + 5]), 0x00FF);
    EXPECT_EQ(bytes[header + 7], 2);  // bInCollection
    EXPECT_EQ(bytes[header + 8], 4);
    EXPECT_EQ(bytes[header + 9], 5);
    // Offset 4 of an interface descriptor is bNumEndpoints; it reads 3 although no endpoint was
    // added.
    EXPECT_EQ(bytes[RequireDescriptor(bytes, DescriptorQuery::Interface(1, 0)) + 4], 3);
}

// Separates two counts that are easy to mix up: the association covers the audio function alone,
// while the configuration counts every interface number once.
TEST(DescriptorBuilder, AssociationCountsOnlyItsFunctionsInterfaces) {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.InterfaceAssociation({.bFirstInterface = 0});
    b.AcInterface(0);
    b.AsInterface(1, 0);
    b.AsInterface(1, 1);  // a second setting of interface 1 is not a second interface
    b.AsInterface(2, 0);
    // Follows the audio interfaces directly but belongs to another function, so it must raise the
    // configuration's count and not the association's.
    b.Interface({.bInterfaceNumber = 3, .bInterfaceClass = InterfaceClass::Hid});
    Bytes bytes = b.Build();
    // The association comes right behind the 9-byte configuration descriptor, and its count is at
    // offset 3. It covers interfaces 0, 1 and 2; the configuration adds interface 3 and reaches 4.
    EXPECT_EQ(bytes[9 + 3], 3);  // bInterfaceCount
    EXPECT_EQ(bytes[4], 4);      // bNumInterfaces
}

}  // namespace
}  // namespace sim::usb
