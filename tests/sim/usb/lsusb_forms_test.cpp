// lsusb -v text as usbutils releases of different ages print it: each row a
// few descriptors written from the USB, Audio 1.0/2.0, MIDI, HID and DFU
// definitions, in one of the forms lsusb uses, and the bytes they must
// rebuild to. The same rows with every indent removed (as forum posts
// often have them) must give the same bytes.
#include "sim/usb/lsusb_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "sim/usb/descriptor_layout.h"
#include "sim/usb/descriptor_profile.h"
#include "sim/usb/device.h"

namespace sim::usb {
namespace {

// Lines 1 to 16.
const std::string DeviceText =
    "Bus 002 Device 005: ID 1209:4c30 Test Audio Works Quirk Box\n"
    "Device Descriptor:\n"
    "  bLength                18\n"
    "  bDescriptorType         1\n"
    "  bcdUSB               2.00\n"
    "  bDeviceClass            0\n"
    "  bDeviceSubClass         0\n"
    "  bDeviceProtocol         0\n"
    "  bMaxPacketSize0        64\n"
    "  idVendor           0x1209 Generic\n"
    "  idProduct          0x4c30\n"
    "  bcdDevice            1.00\n"
    "  iManufacturer           1 Test Audio Works\n"
    "  iProduct                2 Quirk Box\n"
    "  iSerial                 3\n"
    "  bNumConfigurations      1\n";
const Bytes DeviceBytes{18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x09, 0x12, 0x30, 0x4c, 0x00, 0x01, 1, 2, 3, 1};

// Lines 17 to 26.
std::string ConfigurationText(size_t total, int interfaces) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "  Configuration Descriptor:\n"
                  "    bLength                 9\n"
                  "    bDescriptorType         2\n"
                  "    wTotalLength       0x%04zx\n"
                  "    bNumInterfaces          %d\n"
                  "    bConfigurationValue     1\n"
                  "    iConfiguration          0\n"
                  "    bmAttributes         0x80\n"
                  "      (Bus Powered)\n"
                  "    MaxPower              100mA\n",
                  total, interfaces);
    return text;
}

// Ten lines.
std::string InterfaceText(int number, int endpoints, int cls, int subclass, int protocol) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "    Interface Descriptor:\n"
                  "      bLength                 9\n"
                  "      bDescriptorType         4\n"
                  "      bInterfaceNumber        %d\n"
                  "      bAlternateSetting       0\n"
                  "      bNumEndpoints           %d\n"
                  "      bInterfaceClass         %d\n"
                  "      bInterfaceSubClass      %d\n"
                  "      bInterfaceProtocol      %d\n"
                  "      iInterface              0\n",
                  number, endpoints, cls, subclass, protocol);
    return text;
}
Bytes InterfaceBytes(int number, int endpoints, int cls, int subclass, int protocol) {
    return {9, 4, uint8_t(number), 0, uint8_t(endpoints), uint8_t(cls), uint8_t(subclass), uint8_t(protocol), 0};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::string Flatten(const std::string& text) {
    std::istringstream in(text);
    std::string line, out;
    while (std::getline(in, line)) out += line.substr(std::min(line.find_first_not_of(' '), line.size())) + "\n";
    return out;
}

struct Row {
    const char* what;
    std::string body;  // after the configuration header, from line 27
    int interfaces;
    Bytes bytes;       // the body's bytes
    std::string before = {};  // lines after "Bus ... ID", before the device descriptor
    std::string after = {};   // lines after the configuration
    std::optional<UsbSpeed> speed = std::nullopt;
};

// lsusb prints its notes between the "Bus ... ID" line and the descriptors.
std::string Text(const Row& r) {
    size_t bus = DeviceText.find('\n') + 1;
    return DeviceText.substr(0, bus) + r.before + DeviceText.substr(bus) +
           ConfigurationText(9 + r.bytes.size(), r.interfaces) + r.body + r.after;
}

const std::string Uac2Control = InterfaceText(0, 0, 1, 1, 32);
const Bytes Uac2ControlBytes = InterfaceBytes(0, 0, 1, 1, 32);
// A 2.0 input terminal: clock 10, two channels (FL, FR), no controls.
const Bytes Uac2InputTerminal{17, 0x24, 2, 1, 0x01, 0x01, 0, 10, 2, 3, 0, 0, 0, 0, 0, 0, 0};

TEST(LsusbForms, EachFormRebuildsItsBytes) {
    const Row rows[] = {
        {"MIDI jacks with the capitalised BaSourceID/BaSourcePin of older releases",
         InterfaceText(0, 0, 1, 3, 0) +
             "      MIDIStreaming Interface Descriptor:\n"
             "        bLength                 7\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      1 (MIDI_HEADER)\n"
             "        bcdADC               1.00\n"
             "        wTotalLength       0x0016\n"
             "      MIDIStreaming Interface Descriptor:\n"
             "        bLength                 9\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      3 (MIDI_OUT_JACK)\n"
             "        bJackType               1 Embedded\n"
             "        bJackID                 2\n"
             "        bNrInputPins            1\n"
             "        BaSourceID( 0)          1\n"
             "        BaSourcePin( 0)         1\n"
             "        iJack                   0\n"
             "      MIDIStreaming Interface Descriptor:\n"
             "        bLength                 6\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      2 (MIDI_IN_JACK)\n"
             "        bJackType               1 Embedded\n"
             "        bJackID                 1\n"
             "        iJack                   0\n",
         1,
         Join({InterfaceBytes(0, 0, 1, 3, 0), {7, 0x24, 1, 0x00, 0x01, 0x16, 0x00},
               {9, 0x24, 3, 1, 2, 1, 1, 1, 0}, {6, 0x24, 2, 1, 1, 0}})},
        {"1.0 feature unit: bmaControls are bControlSize wide whatever their digits",
         InterfaceText(0, 0, 1, 1, 0) +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                 9\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      1 (HEADER)\n"
             "        bcdADC               1.00\n"
             "        wTotalLength       0x0014\n"
             "        bInCollection           1\n"
             "        baInterfaceNr(0)        1\n"
             "      AudioControl Interface Descriptor:\n"
             "        bLength                11\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      6 (FEATURE_UNIT)\n"
             "        bUnitID                 2\n"
             "        bSourceID               1\n"
             "        bControlSize            2\n"
             "        bmaControls( 0)      0x03\n"
             "          Mute Control\n"
             "          Volume Control\n"
             "        bmaControls( 1)      0x0c\n"
             "        iFeature                0\n",
         1,
         Join({InterfaceBytes(0, 0, 1, 1, 0), {9, 0x24, 1, 0x00, 0x01, 0x14, 0x00, 1, 1},
               {11, 0x24, 6, 2, 1, 2, 0x03, 0x00, 0x0c, 0x00, 0}}),
         "Negotiated speed: Full Speed (12Mbps)\n", "", UsbSpeed::Full},
        {"1.0 feature unit whose 2-byte controls are printed a byte per line",
         InterfaceText(0, 0, 1, 1, 0) +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                11\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      6 (FEATURE_UNIT)\n"
             "        bUnitID                 2\n"
             "        bSourceID               1\n"
             "        bControlSize            2\n"
             "        bmaControls( 0)      0x03\n"
             "        bmaControls( 0)      0x01\n"
             "          Mute Control\n"
             "          Volume Control\n"
             "        bmaControls( 1)      0x0c\n"
             "        bmaControls( 1)      0x00\n"
             "        iFeature                0\n",
         1, Join({InterfaceBytes(0, 0, 1, 1, 0), {11, 0x24, 6, 2, 1, 2, 0x03, 0x01, 0x0c, 0x00, 0}})},
        {"2.0 descriptors: bmChannelConfig 4 bytes, bmControls 2, from the layout",
         Uac2Control +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                 9\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      1 (HEADER)\n"
             "        bcdADC               2.00\n"
             "        bCategory               8\n"
             "        wTotalLength       0x0022\n"
             "        bmControls           0x00\n"
             "      AudioControl Interface Descriptor:\n"
             "        bLength                 8\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype     10 (CLOCK_SOURCE)\n"
             "        bClockID               10\n"
             "        bmAttributes            3 Internal programmable clock\n"
             "        bmControls           0x07\n"
             "          Clock Frequency Control (read/write)\n"
             "          Clock Validity Control (read-only)\n"
             "        bAssocTerminal          0\n"
             "        iClockSource            0\n"
             "      AudioControl Interface Descriptor:\n"
             "        bLength                17\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      2 (INPUT_TERMINAL)\n"
             "        bTerminalID             1\n"
             "        wTerminalType      0x0101 USB Streaming\n"
             "        bAssocTerminal          0\n"
             "        bCSourceID             10\n"
             "        bNrChannels             2\n"
             "        bmChannelConfig      0x03\n"
             "          Front Left (FL)\n"
             "          Front Right (FR)\n"
             "        iChannelNames           0\n"
             "        bmControls              0\n"
             "        iTerminal               0\n",
         1,
         Join({Uac2ControlBytes, {9, 0x24, 1, 0x00, 0x02, 8, 0x22, 0x00, 0}, {8, 0x24, 10, 10, 3, 7, 0, 0},
               Uac2InputTerminal}),
         "Negotiated speed: High Speed (480Mbps)\n", "", UsbSpeed::High},
        {"junk at the end, as hex lines after a warning and on one line",
         InterfaceText(0, 0, 1, 1, 0) +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                14\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      2 (INPUT_TERMINAL)\n"
             "        bTerminalID             1\n"
             "        wTerminalType      0x0101 USB Streaming\n"
             "        bAssocTerminal          0\n"
             "        bNrChannels             2\n"
             "        wChannelConfig     0x0003\n"
             "        iChannelNames           0\n"
             "        iTerminal               0\n"
             "        Warning: Junk at end of descriptor (2 bytes):\n"
             "          aa 55\n"
             "      AudioControl Interface Descriptor:\n"
             "        bLength                12\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      3 (OUTPUT_TERMINAL)\n"
             "        bTerminalID             3\n"
             "        wTerminalType      0x0301 Speaker\n"
             "        bAssocTerminal          0\n"
             "        bSourceID               1\n"
             "        iTerminal               0\n"
             "        junk at descriptor end: 01 02 03\n",
         1,
         Join({InterfaceBytes(0, 0, 1, 1, 0), {14, 0x24, 2, 1, 0x01, 0x01, 0, 2, 0x03, 0x00, 0, 0, 0xaa, 0x55},
               {12, 0x24, 3, 3, 0x01, 0x03, 0, 1, 0, 1, 2, 3}})},
        {"a 1.0 processing unit with its process-specific bytes as hex, as older releases print it",
         InterfaceText(0, 0, 1, 1, 0) +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                18\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      7 (PROCESSING_UNIT)\n"
             "        bUnitID                 4\n"
             "        wProcessType            1\n"
             "        bNrPins                 1\n"
             "        baSourceID( 0)          2\n"
             "        bNrChannels             2\n"
             "        wChannelConfig     0x0003\n"
             "          Left Front (L)\n"
             "          Right Front (R)\n"
             "        iChannelNames           0\n"
             "        bControlSize            1\n"
             "        bmControls( 0)       0x01\n"
             "          Enable Processing\n"
             "        iProcessing             0\n"
             "        Process-Specific    01 03 00\n",
         1, Join({InterfaceBytes(0, 0, 1, 1, 0), {18, 0x24, 7, 4, 1, 0, 1, 2, 2, 3, 0, 0, 1, 1, 0, 1, 3, 0}})},
        {"hex bytes on a warning's own line",
         InterfaceText(0, 0, 1, 1, 0) +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                11\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      3 (OUTPUT_TERMINAL)\n"
             "        bTerminalID             3\n"
             "        wTerminalType      0x0301 Speaker\n"
             "        bAssocTerminal          0\n"
             "        bSourceID               1\n"
             "        iTerminal               0\n"
             "        Warning: Junk at end of descriptor: 0a 0b\n"
             "      Warning: Unrecognized descriptor: 04 41 01 02\n",
         1, Join({InterfaceBytes(0, 0, 1, 1, 0), {11, 0x24, 3, 3, 0x01, 0x03, 0, 1, 0, 0x0a, 0x0b}, {4, 0x41, 1, 2}})},
        {"an unknown subtype: its bytes after the header, or all of them",
         Uac2Control +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                 8\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype     10 (unknown)\n"
             "        Invalid desc subtype: 0a 03 07 00 00\n"
             "      AudioControl Interface Descriptor:\n"
             "        bLength                 7\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype     12 (unknown)\n"
             "        Invalid desc subtype: 07 24 0c 0b 0a 05 00\n",
         1, Join({Uac2ControlBytes, {8, 0x24, 10, 10, 3, 7, 0, 0}, {7, 0x24, 12, 11, 10, 5, 0}})},
        {"descriptors lsusb printed as hex only, in their place",
         InterfaceText(0, 1, 255, 0, 0) +
             "      INTERFACE CLASS:  06 24 f1 01 00 00\n"
             "      Endpoint Descriptor:\n"
             "        bLength                 7\n"
             "        bDescriptorType         5\n"
             "        bEndpointAddress     0x81  EP 1 IN\n"
             "        bmAttributes            2\n"
             "          Transfer Type            Bulk\n"
             "          Synch Type               None\n"
             "          Usage Type               Data\n"
             "        wMaxPacketSize     0x0040  1x 64 bytes\n"
             "        bInterval               0\n"
             "        ENDPOINT CLASS:  05 25 01 01 01\n"
             "      ** UNRECOGNIZED:  05 41 01 02 03\n",
         1,
         Join({InterfaceBytes(0, 1, 255, 0, 0), {6, 0x24, 0xf1, 1, 0, 0}, {7, 5, 0x81, 2, 0x40, 0, 0},
               {5, 0x25, 1, 1, 1}, {5, 0x41, 1, 2, 3}})},
        {"a 2.0 function printed with the 1.0 layout, completed from the hex",
         Uac2Control +
             "      AudioControl Interface Descriptor:\n"
             "        bLength                 9\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      1 (HEADER)\n"
             "        bcdADC               2.00\n"
             "        wTotalLength       0x1a08\n"
             "        bInCollection           0\n"
             "        junk at descriptor end: 00\n"
             "      AudioControl Interface Descriptor:\n"
             "        bLength                17\n"
             "        bDescriptorType        36\n"
             "        bDescriptorSubtype      2 (INPUT_TERMINAL)\n"
             "        bTerminalID             1\n"
             "        wTerminalType      0x0101 USB Streaming\n"
             "        bAssocTerminal          0\n"
             "        bNrChannels            10\n"
             "        wChannelConfig     0x0302\n"
             "        iChannelNames           0\n"
             "        iTerminal               0\n"
             "        Warning: Junk at end of descriptor (5 bytes):\n"
             "          00 00 00 00 00\n",
         1, Join({Uac2ControlBytes, {9, 0x24, 1, 0x00, 0x02, 8, 0x1a, 0x00, 0}, Uac2InputTerminal})},
        {"lines that are no descriptors: notes, report items, qualifier, other speed, BOS, status",
         InterfaceText(0, 1, 3, 0, 0) +
             "        HID Device Descriptor:\n"
             "          bLength                 9\n"
             "          bDescriptorType        33\n"
             "          bcdHID               1.11\n"
             "          bCountryCode            0 Not supported\n"
             "          bNumDescriptors         1\n"
             "          bDescriptorType        34 Report\n"
             "          wDescriptorLength      25\n"
             "          Report Descriptor: (length is 25)\n"
             "            Item(Global): Usage Page, data= [ 0x0c ] 12\n"
             "                            Consumer\n"
             "            Item(Local ): Usage, data= [ 0x01 ] 1\n"
             "                            Consumer Control\n"
             "            Item(Main  ): Collection, data= [ 0x01 ] 1\n"
             "                            Application\n"
             "      Endpoint Descriptor:\n"
             "        bLength                 7\n"
             "        bDescriptorType         5\n"
             "        bEndpointAddress     0x83  EP 3 IN\n"
             "        bmAttributes            3\n"
             "          Transfer Type            Interrupt\n"
             "        wMaxPacketSize     0x0004  1x 4 bytes\n"
             "        bInterval              10\n" +
             InterfaceText(1, 0, 254, 1, 1) +
             "      Device Firmware Upgrade Interface Descriptor:\n"
             "        bLength                 9\n"
             "        bDescriptorType        33\n"
             "        bmAttributes            7\n"
             "          Will Not Detach\n"
             "          Manifestation Tolerant\n"
             "          Upload Supported\n"
             "        wDetachTimeout       1000 milliseconds\n"
             "        wTransferSize        1024 bytes\n"
             "        bcdDFUVersion        1.1a\n",
         2,
         Join({InterfaceBytes(0, 1, 3, 0, 0), {9, 0x21, 0x11, 0x01, 0, 1, 0x22, 25, 0}, {7, 5, 0x83, 3, 4, 0, 10},
               InterfaceBytes(1, 0, 254, 1, 1), {9, 0x21, 7, 0xe8, 0x03, 0x00, 0x04, 0x1a, 0x01}}),
         "Couldn't open device, some information will be missing\n"
         "Negotiated speed: Full Speed (12Mbps)\n",
         "Device Qualifier (for other device speed):\n"
         "  bLength                10\n"
         "  bDescriptorType         6\n"
         "  bcdUSB               2.00\n"
         "  bDeviceClass            0\n"
         "  bMaxPacketSize0        64\n"
         "  bNumConfigurations      1\n"
         "Other Speed Configuration Descriptor:\n"
         "  bLength                 9\n"
         "  bDescriptorType         7\n"
         "  wTotalLength       0x0012\n"
         "  Interface Descriptor:\n"
         "    bLength                 9\n"
         "    bDescriptorType         4\n"
         "Binary Object Store Descriptor:\n"
         "  bLength                 5\n"
         "  bDescriptorType        15\n"
         "  wTotalLength       0x000c\n"
         "  USB 2.0 Extension Device Capability:\n"
         "    bLength                 7\n"
         "    bmAttributes   0x00000002\n"
         "Device Status:     0x0000\n"
         "  (Bus Powered)\n",
         UsbSpeed::High},  // the qualifier decides, not the hub's speed
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (bool flat : {false, true}) {
            SCOPED_TRACE(flat ? "without indents" : "as printed");
            std::string text = Text(r);
            DescriptorFileResult result = ParseLsusbText(flat ? Flatten(text) : text);
            ASSERT_TRUE(result.ok) << result.error;
            EXPECT_TRUE(result.notes.empty());
            EXPECT_EQ(result.device, DeviceBytes);
            ASSERT_EQ(result.configurations.size(), 1u);
            uint8_t total = uint8_t(9 + r.bytes.size());
            EXPECT_EQ(result.configurations[0],
                      Join({{9, 2, total, 0, uint8_t(r.interfaces), 1, 0, 0x80, 50}, r.bytes}));
            EXPECT_EQ(result.speed, r.speed);
            // Index 3 was printed without text: no string, but the index stays.
            ASSERT_TRUE(result.strings);
            EXPECT_EQ(*result.strings->Find(2, LangIdEnglishUs), u"Quirk Box");
            EXPECT_EQ(result.strings->Find(3, LangIdEnglishUs), nullptr);
        }
    }
}

TEST(LsusbForms, WhatCannotBeRebuiltNamesItsLine) {
    const std::string iface = InterfaceText(0, 0, 1, 1, 0);  // lines 27 to 36
    struct ErrorRow {
        const char* what;
        std::string text;
        const char* error;
    };
    auto dump = [&](size_t total, const std::string& body, const std::string& device = DeviceText) {
        return device + ConfigurationText(total, 1) + body;
    };
    std::string twoConfigurations = DeviceText;
    const std::string one = "bNumConfigurations      1";
    twoConfigurations.replace(twoConfigurations.find(one), one.size(), "bNumConfigurations      2");
    std::string longName = DeviceText;
    longName.replace(longName.find("2 Quirk Box") + 2, 9, std::string(127, 'x'));
    const ErrorRow rows[] = {
        {"hex bytes short of bLength",
         dump(32, iface +
                      "      AudioControl Interface Descriptor:\n"
                      "        bLength                14\n"
                      "        bDescriptorType        36\n"
                      "        bDescriptorSubtype      2 (INPUT_TERMINAL)\n"
                      "        bTerminalID             1\n"
                      "        wTerminalType      0x0101 USB Streaming\n"
                      "        bAssocTerminal          0\n"
                      "        bNrChannels             2\n"
                      "        wChannelConfig     0x0003\n"
                      "        iChannelNames           0\n"
                      "        iTerminal               0\n"
                      "        Warning: Junk at end of descriptor (2 bytes):\n"
                      "          aa\n"),
         "line 37: bLength 14, but the fields and hex bytes make 13 bytes"},
        {"a 2.0 descriptor in the 1.0 layout without its hex",
         dump(35, InterfaceText(0, 0, 1, 1, 32) +
                      "      AudioControl Interface Descriptor:\n"
                      "        bLength                17\n"
                      "        bDescriptorType        36\n"
                      "        bDescriptorSubtype      2 (INPUT_TERMINAL)\n"
                      "        bTerminalID             1\n"
                      "        wTerminalType      0x0101 USB Streaming\n"
                      "        bAssocTerminal          0\n"
                      "        bNrChannels            10\n"
                      "        wChannelConfig     0x0302\n"
                      "        iChannelNames           0\n"
                      "        iTerminal               0\n"),
         "line 37: bLength 17, but the fields make 12 bytes"},
        {"a field the definition does not have", dump(18, iface + "      bExtra                  1\n"),
         "line 37: bExtra lies past the end of the descriptor's layout"},
        {"hex bytes of the wrong length", dump(23, iface + "      ** UNRECOGNIZED:  07 41 01 02 03\n"),
         "line 37: hex bytes of a descriptor: bLength 7, but 5 bytes"},
        {"hex bytes before any field", dump(18, "    Interface Descriptor:\n      01 02\n"),
         "line 28: hex bytes outside any descriptor"},
        {"wTotalLength other than the descriptors", dump(30, iface),
         "line 17: wTotalLength 30, but the configuration's descriptors make 18 bytes"},
        {"fewer configurations than bNumConfigurations", dump(18, iface, twoConfigurations),
         "line 2: bNumConfigurations 2, but the text shows 1 configurations"},
        {"a string longer than a string descriptor holds", dump(18, iface, longName),
         "line 2: the text of string 2 is longer than the 126 characters a string descriptor holds"},
    };
    for (const ErrorRow& r : rows) {
        SCOPED_TRACE(r.what);
        DescriptorFileResult result = ParseLsusbText(r.text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, r.error);
    }
}


// A descriptor no definition here describes is read from its field names'
// prefixes; one whose fields cannot be read (a video function's GUIDs and
// clock in MHz, an Audio 3.0 function's header) keeps its length and header
// and is zeros after it. The result names each line.
TEST(LsusbForms, GuessesAreNamed) {
    std::string text = DeviceText + ConfigurationText(65, 3) + InterfaceText(0, 0, 2, 2, 1) +
                       "      CDC Header:\n"
                       "        bLength                 5\n"
                       "        bDescriptorType        36\n"
                       "        bDescriptorSubtype      0\n"
                       "        bcdCDC               1.10\n" +
                       InterfaceText(1, 0, 14, 1, 0) +  // line 42
                       "      VideoControl Interface Descriptor:\n"
                       "        bLength                14\n"
                       "        bDescriptorType        36\n"
                       "        bDescriptorSubtype      1 (HEADER)\n"
                       "        bcdUVC               1.00\n"
                       "        wTotalLength       0x000e\n"
                       "        dwClockFrequency       30.000000MHz\n"
                       "        bInCollection           1\n"
                       "        baInterfaceNr( 0)       2\n" +
                       InterfaceText(2, 0, 1, 1, 48) +  // line 61: an Audio 3.0 function
                       "      AudioControl Interface Descriptor:\n"
                       "        bLength                10\n"
                       "        bDescriptorType        36\n"
                       "        bDescriptorSubtype      1 (HEADER)\n"
                       "        bCategory               8\n"
                       "        wTotalLength       0x000a\n"
                       "        bmControls     0x00000000\n";
    DescriptorFileResult result = ParseLsusbText(text);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.configurations[0],
              Join({{9, 2, 65, 0, 3, 1, 0, 0x80, 50}, InterfaceBytes(0, 0, 2, 2, 1), {5, 0x24, 0, 0x10, 0x01},
                    InterfaceBytes(1, 0, 14, 1, 0), {14, 0x24, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                    InterfaceBytes(2, 0, 1, 1, 48), {10, 0x24, 1, 0, 0, 0, 0, 0, 0, 0}}));
    EXPECT_EQ(result.notes,
              (std::vector<std::string>{
                  "line 37: no definition describes 'CDC Header:' (type 36): its field widths come from their names",
                  "line 52: no definition describes 'VideoControl Interface Descriptor:' (type 36) and its fields "
                  "cannot be read: after its header its bytes are zeros",
                  "line 71: no definition describes 'AudioControl Interface Descriptor:' (type 36) and its fields "
                  "cannot be read: after its header its bytes are zeros"}));
}

// A dump of every device on a machine starts with its hubs: the first device
// with an audio interface is the one read.
TEST(LsusbForms, TheAudioDeviceOfAWholeMachinesDump) {
    const std::string hub =
        "Bus 001 Device 001: ID 1d6b:0002 Root Hub\n"
        "Device Descriptor:\n"
        "  bLength                18\n"
        "  bDescriptorType         1\n"
        "  bcdUSB               2.00\n"
        "  bDeviceClass            9 Hub\n"
        "  bNumConfigurations      1\n"
        "Hub Descriptor:\n"
        "  bLength                 9\n";
    Row audio{"", InterfaceText(0, 0, 1, 1, 0), 1, InterfaceBytes(0, 0, 1, 1, 0),
              "Negotiated speed: Full Speed (12Mbps)\n"};
    DescriptorFileResult result = ParseLsusbText(hub + Text(audio) + hub);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.device, DeviceBytes);
    EXPECT_EQ(result.configurations[0], Join({{9, 2, 18, 0, 1, 1, 0, 0x80, 50}, audio.bytes}));
    EXPECT_EQ(result.speed, UsbSpeed::Full);  // its own line, not another device's
    EXPECT_EQ(result.notes, (std::vector<std::string>{"line 12: the text shows 3 devices; this one, the first with an "
                                                      "audio interface, is read"}));
}

}  // namespace
}  // namespace sim::usb
