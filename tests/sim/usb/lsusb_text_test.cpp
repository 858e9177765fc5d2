// Descriptors from lsusb -v text: the hand-written dumps in data/ (a 2.0
// high-speed interface and a 1.0 full-speed headset with a HID interface
// and a descriptor lsusb could not parse), their bytes checked against the
// builder's, and the errors, each naming its line.
#include "sim/usb/lsusb_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "sim/usb/descriptor_profile.h"
#include "sim/usb/descriptor_walk.h"
#include "sim/usb/device.h"

namespace sim::usb {
namespace {

// The path is built from __FILE__, so the samples are found beside this source and not through the
// working directory. A file that cannot be opened gives an empty string, which shows up later as a
// failed parse, not here.
std::string DataFile(const char* name) {
    std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "data" / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(LsusbText, HighSpeedInterfaceReadsAsItsBytes) {
    std::string text = DataFile("uac2-desk-interface.lsusb.txt");
    ASSERT_TRUE(LooksLikeLsusbText(text));
    DescriptorFileResult r = ParseLsusbText(text);
    ASSERT_TRUE(r.ok) << r.error;
    // Multi-byte fields are little-endian: the text's bcdUSB 2.00 becomes 0x00, 0x02 and vendor
    // 0x1209 becomes 0x09, 0x12. The closing 1, 2, 3, 1 are the three string indexes and the
    // configuration count.
    EXPECT_EQ(r.device, (Bytes{18, 1, 0x00, 0x02, 0xEF, 2, 1, 64, 0x09, 0x12, 0x21, 0x7A, 0x02, 0x01, 1, 2, 3, 1}));
    ASSERT_EQ(r.configurations.size(), 1u);
    const Bytes& c = r.configurations[0];
    EXPECT_EQ(c.size(), 289u);
    // Offset 2 holds wTotalLength as the device reported it. If it equals the number of bytes
    // assembled, no descriptor was lost, repeated or given the wrong length while reading the
    // text.
    EXPECT_EQ(GetLe16(&c[2]), c.size());
    EXPECT_FALSE(WalkDescriptors(c).stoppedEarly);
    EXPECT_EQ(r.speed, UsbSpeed::High);  // it showed a device qualifier
    // The text carries the string values next to their indexes, so the parser can fill a string
    // table. This assertion has to come before the lookups below, which dereference it.
    ASSERT_TRUE(r.strings);
    EXPECT_EQ(*r.strings->Find(2, LangIdEnglishUs), u"Desk Interface 2x2");
    EXPECT_EQ(*r.strings->Find(3, LangIdEnglishUs), u"DI2-000147");

    // The class descriptors are byte for byte what the builder emits.
    ConfigurationModel m(c);
    EXPECT_EQ(m.version, UacVersion::Uac2);
    EXPECT_EQ(m.entities.size(), 6u);  // clock, IT 1, FU 2, OT 3, IT 4, OT 6
    // Entity offsets count from the start of the configuration, so adding one to c.data() gives
    // the descriptor's first byte. The 8 in the next line is the full length of a 2.0 clock source
    // descriptor.
    const uint8_t* clock = c.data() + m.FindEntity(41)->offset;
    EXPECT_EQ(Bytes(clock, clock + 8), ClockSourceDescriptor({.bClockID = 41, .bmAttributes = 3, .bmControls = 7}));
    const uint8_t* fu = c.data() + m.FindEntity(2)->offset;
    // A 2.0 feature unit takes 6 bytes plus 4 for each control bitmap. With one bitmap for the
    // master and one for each of two channels, that is 6 + 3 * 4 = 18.
    EXPECT_EQ(Bytes(fu, fu + 18),
              FeatureUnitDescriptor(UacVersion::Uac2, {.bUnitID = 2, .bSourceID = 1, .bmaControls = {0xF, 0, 0}}));
    const AlternateModel* alt = m.FindAlternate(1, 1);
    ASSERT_NE(alt, nullptr);
    EXPECT_EQ(Bytes(c.data() + *alt->asGeneral, c.data() + *alt->asGeneral + 16),
              AsGeneralDescriptor(UacVersion::Uac2, {.bTerminalLink = 1, .bNrChannels = 2, .bmChannelConfig = 3}));
    // Each sample takes 4 bytes but only 24 of its bits count, so the two values must be read from
    // separate fields.
    EXPECT_EQ(m.FormatOf(*alt).subslotBytes, 4);
    EXPECT_EQ(m.FormatOf(*alt).bitResolution, 24);
    ASSERT_EQ(alt->endpoints.size(), 2u);
    // A frame here is 2 channels of 4 bytes, so 200 bytes hold 25 frames.
    EXPECT_EQ(alt->endpoints[0].wMaxPacketSize, 200);
    EXPECT_EQ(alt->endpoints[1].bEndpointAddress, 0x81);
}

TEST(LsusbText, FullSpeedHeadsetKeepsWhatLsusbCouldNotParse) {
    DescriptorFileResult r = ParseLsusbText(DataFile("uac1-usb-headset.lsusb.txt"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.configurations.size(), 1u);
    const Bytes& c = r.configurations[0];
    EXPECT_EQ(c.size(), 226u);
    EXPECT_EQ(GetLe16(&c[2]), c.size());
    EXPECT_EQ(c[8], 50);  // MaxPower 100mA in 2 mA units
    EXPECT_EQ(r.speed, UsbSpeed::Full);  // bcdUSB 1.10
    // Index 0 means the device has no such string, so nothing may be stored for it. The high-speed
    // sample does have a string at index 3.
    EXPECT_EQ(r.strings->Find(3, LangIdEnglishUs), nullptr);  // iSerial 0

    ConfigurationModel m(c);
    EXPECT_EQ(m.version, UacVersion::Uac1);
    StreamFormat render = m.FormatOf(*m.FindAlternate(1, 1));
    EXPECT_EQ(render.rates, (std::vector<uint32_t>{44100, 48000}));
    StreamFormat capture = m.FormatOf(*m.FindAlternate(2, 1));
    EXPECT_EQ(capture.channels, 1);
    EXPECT_EQ(capture.rates, (std::vector<uint32_t>{48000}));
    // Audio 1.0 endpoint descriptors carry bRefresh and bSynchAddress after the usual 7 bytes, so
    // a length of 9 shows that both were read from the text.
    EXPECT_EQ(m.FindAlternate(2, 1)->endpoints[0].bLength, 9);
    const uint8_t* fu = c.data() + m.FindEntity(2)->offset;
    // In 1.0 the size of a control bitmap is given by bControlSize. The unit takes 7 bytes plus
    // three 1-byte bitmaps, which makes the 10 compared here.
    EXPECT_EQ(Bytes(fu, fu + 10), FeatureUnitDescriptor(UacVersion::Uac1, {.bUnitID = 2,
                                                                           .bSourceID = 1,
                                                                           .bControlSize = 1,
                                                                           .bmaControls = {3, 0, 0}}));
    // The unparsed vendor descriptor, then the HID descriptor, in place.
    size_t hid = RequireDescriptor(c, DescriptorQuery::Interface(3, 0));
    // The interface descriptor is 9 bytes long, so hid + 9 is the first byte after it. The 14
    // bytes compared are the 5-byte descriptor of type 0x41, kept raw, and the 9-byte HID
    // descriptor of type 0x21.
    EXPECT_EQ(Bytes(c.begin() + hid + 9, c.begin() + hid + 23),
              (Bytes{5, 0x41, 1, 2, 3, 9, 0x21, 0x11, 0x01, 0, 1, 0x22, 0x21, 0}));

    // A device made from it answers with those bytes and strings.
    Profile p;
    std::string error;
    ASSERT_TRUE(ProfileFromDescriptors(r, "headset", &p, &error)) << error;
    EXPECT_EQ(p.speed, UsbSpeed::Full);
    Device d(p);
    // The value 0x0302 asks for descriptor type 3 (string) at index 2, and for strings the index
    // field carries the language.
    ControlReply product = d.Control({0x80, StandardRequest::GetDescriptor, 0x0302, LangIdEnglishUs, 255}, {}, 0);
    EXPECT_EQ(product.data, StringDescriptor(u"USB Headset"));
    // The 4096 asked for is more than the 226 bytes there are, so the reply must end at the
    // configuration's own length and not be padded.
    ControlReply config = d.Control({0x80, StandardRequest::GetDescriptor, 0x0200, 0, 4096}, {}, 0);
    EXPECT_EQ(config.data, c);
}

TEST(LsusbText, ErrorsNameTheLine) {
    // The expected errors below count on this text being exactly 15 lines and the configuration 9
    // more. Adding or removing a line in either shifts every line number in the table.
    const std::string head =
        "Device Descriptor:\n"            // 1
        "  bLength                18\n"   // 2
        "  bDescriptorType         1\n"   // 3
        "  bcdUSB               2.00\n"   // 4
        "  bDeviceClass            0\n"   // 5
        "  bDeviceSubClass         0\n"   // 6
        "  bDeviceProtocol         0\n"   // 7
        "  bMaxPacketSize0        64\n"   // 8
        "  idVendor           0x1209\n"   // 9
        "  idProduct          0x0001\n"   // 10
        "  bcdDevice            1.00\n"   // 11
        "  iManufacturer           0\n"   // 12
        "  iProduct                0\n"   // 13
        "  iSerial                 0\n"   // 14
        "  bNumConfigurations      1\n";  // 15
    // With wTotalLength 9 and no interfaces this block is complete by itself, so what a row
    // appends is the only thing wrong with its text.
    const std::string config =
        "  Configuration Descriptor:\n"   // 16
        "    bLength                 9\n"
        "    bDescriptorType         2\n"
        "    wTotalLength       0x0009\n"
        "    bNumInterfaces          0\n"
        "    bConfigurationValue     1\n"
        "    iConfiguration          0\n"
        "    bmAttributes         0x80\n"
        "    MaxPower              100mA\n";  // 24
    struct Row {
        const char* what;
        std::string text;
        const char* error;
    };
    const Row rows[] = {
        {"a value that is no number", head + config + "    Interface Descriptor:\n      bLength  nine\n",
         "line 26: cannot read the value 'nine' of bLength"},
        {"a value too wide", head + config + "    Interface Descriptor:\n      bLength  300\n",
         "line 26: bLength 300 does not fit its field"},
        {"a field lsusb does not print", head + config + "    Interface Descriptor:\n      bLength  9\n      9 x\n",
         "line 27: cannot read '9 x'"},
        {"fields short of bLength",
         head + config + "    Interface Descriptor:\n      bLength  9\n      bDescriptorType  4\n",
         "line 25: bLength 9, but the fields make 2 bytes"},
        {"no configuration", head, "no configuration descriptor"},
        {"no device", "Bus 001 Device 002: ID 1209:0001\n", "no \"Device Descriptor:\" block"},
        {"a bad BCD", "Device Descriptor:\n  bLength 18\n  bDescriptorType 1\n  bcdUSB 2.0.0\n",
         "line 4: cannot read the value '2.0.0' of bcdUSB"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        DescriptorFileResult result = ParseLsusbText(r.text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.error, r.error);
    }
    // The unmodified text must parse. Otherwise the rows above could fail for a reason in the
    // shared lines and prove nothing about their own.
    DescriptorFileResult whole = ParseLsusbText(head + config);
    EXPECT_TRUE(whole.ok) << whole.error;
}

// Posted dumps lose their indents, are quoted in mail replies, numbered by
// paste sites, forums and `cat -n`, and copied from web pages with no-break
// spaces: every sample reads the same in each form.
TEST(LsusbText, EverySampleReadsTheSameAsPeoplePostIt) {
    using Form = std::string (*)(const std::string& line, size_t number);
    // A form gets one line without its newline, and that line's number counted from 1. The lambdas
    // capture nothing, which is what lets them convert to a plain function pointer.
    struct Row {
        const char* what;
        Form form;
    };
    // Where indents are cut, a blank line makes find_first_not_of return npos. Taking the minimum
    // with the line's size turns that into an empty result, where substr would otherwise throw.
    const Row forms[] = {
        {"without indents",
         [](const std::string& l, size_t) { return l.substr(std::min(l.find_first_not_of(" \t"), l.size())); }},
        {"quoted", [](const std::string& l, size_t) { return "> " + l; }},
        {"quoted twice, without blanks", [](const std::string& l, size_t) { return ">>" + l; }},
        {"quoted twice", [](const std::string& l, size_t) { return "> > " + l; }},
        {"numbered by a paste site", [](const std::string& l, size_t n) { return "  " + std::to_string(n) + ". " + l; }},
        {"numbered by cat -n",
         [](const std::string& l, size_t n) {
             char prefix[16];
             std::snprintf(prefix, sizeof prefix, "%6zu\t", n);
             return prefix + l;
         }},
        {"numbered from 40, without indents",
         [](const std::string& l, size_t n) {
             return std::to_string(n + 39) + ": " + l.substr(std::min(l.find_first_not_of(" \t"), l.size()));
         }},
        {"quoted and numbered", [](const std::string& l, size_t n) { return "> " + std::to_string(n) + ". " + l; }},
        {"with carriage returns", [](const std::string& l, size_t) { return l + "\r"; }},
        {"copied from a web page, blanks as no-break spaces",
         [](const std::string& l, size_t) {
             std::string out;
             // In UTF-8 a no-break space is the two bytes C2 A0. Every blank is replaced,
             // including those between a field's name and its value.
             for (char c : l) out += c == ' ' ? std::string("\xC2\xA0") : std::string(1, c);
             return out;
         }},
        {"saved from a Latin-1 page, indents as no-break spaces",
         [](const std::string& l, size_t) {
             size_t indent = std::min(l.find_first_not_of(' '), l.size());
             // Latin-1 writes the no-break space as the single byte A0, which is not valid UTF-8
             // by itself. Only the indent changes; the blanks inside the line stay.
             return std::string(indent, '\xA0') + l.substr(indent);
         }},
    };
    size_t samples = 0;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(__FILE__).parent_path() / "data")) {
        std::string name = entry.path().filename().string();
        // The suffix is 10 characters long. Testing the size first keeps the subtraction from
        // wrapping around on shorter names.
        if (name.size() < 10 || name.substr(name.size() - 10) != ".lsusb.txt") continue;
        std::string text = DataFile(name.c_str());
        DescriptorFileResult plain = ParseLsusbText(text);
        ASSERT_TRUE(plain.ok) << name << ": " << plain.error;
        for (const Row& form : forms) {
            SCOPED_TRACE(name + ", " + form.what);
            std::string posted;
            std::istringstream in(text);
            size_t number = 0;
            for (std::string line; std::getline(in, line);) posted += form.form(line, ++number) + "\n";
            DescriptorFileResult read = ParseLsusbText(posted);
            // A failure is recorded and the loop goes on, so one run shows every form that breaks.
            // An ASSERT would end the test at the first.
            if (!read.ok) {
                ADD_FAILURE() << read.error;
                continue;
            }
            EXPECT_EQ(read.bytes, plain.bytes);
            EXPECT_EQ(read.speed, plain.speed);
            EXPECT_EQ(read.strings.has_value(), plain.strings.has_value());
            if (plain.strings) EXPECT_EQ(read.strings->strings, plain.strings->strings);
        }
        ++samples;
    }
    // If the directory scan found nothing, the loops above would pass without checking anything.
    // This floor catches that, and also samples that go missing.
    EXPECT_GE(samples, 19u);
}

// Whatever the text, the parser ends with bytes or an error, and a device
// made from what it accepted answers its configuration requests.
TEST(LsusbText, SurvivesDamagedText) {
    const std::string base = DataFile("uac1-usb-headset.lsusb.txt") + DataFile("uac2-desk-interface.lsusb.txt") +
                             DataFile("uac2-desk-interface-old-release.lsusb.txt");
    // The seed is fixed, so a failing round comes up again when the same build is rerun.
    std::mt19937 random(2026);
    const std::string junk = "0123456789abcdefx:()[] .\n\tbwiLength";
    size_t accepted = 0;
    for (int round = 0; round < 400; ++round) {
        std::string text = base;
        int edits = 1 + int(random() % 8);
        for (int e = 0; e < edits; ++e) {
            // The modulo needs text that is not empty. A round makes at most 8 edits of at most 40
            // erased characters, 320 in all, far less than the three dumps hold.
            size_t at = random() % text.size();
            switch (random() % 3) {
                case 0: text[at] = junk[random() % junk.size()]; break;
                case 1: text.erase(at, 1 + random() % 40); break;
                // Copying a piece from elsewhere in the text repeats real fields and headings in
                // the wrong place, which random characters would hardly ever produce. Both erase
                // and substr stop at the end of the text when the length runs past it.
                default: text.insert(at, text.substr(random() % text.size(), 1 + random() % 60)); break;
            }
        }
        DescriptorFileResult r = ParseLsusbText(text);
        if (!r.ok) {
            EXPECT_FALSE(r.error.empty());
            continue;
        }
        ++accepted;
        Profile p;
        std::string error;
        // Text can parse and still describe something no profile can be made from, so a refusal
        // here is a valid outcome.
        if (!ProfileFromDescriptors(r, "damaged", &p, &error)) continue;
        Device d(p);
        // The replies are not checked, because the damage may have removed the configuration or
        // interface asked for. What matters is that the device gets through all three requests.
        d.Control({0x80, StandardRequest::GetDescriptor, 0x0200, 0, 4096}, {}, 0);
        d.Control({0x00, StandardRequest::SetConfiguration, 1, 0, 0}, {}, 0);
        d.Control({0x01, StandardRequest::SetInterface, 1, 1, 0}, {}, 0);
    }
    // At least one damaged text must still parse, or the requests to the device would never have
    // been tried.
    EXPECT_GT(accepted, 0u);
}

}  // namespace
}  // namespace sim::usb
