// Reading descriptor bytes from dumps and files.
#include "sim/usb/descriptor_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

namespace sim::usb {
namespace {

// Each row is one layout that people paste or tools print. Offsets are told from data and add no
// bytes, even the lone closing one of hexdump -C. They may start above zero: 0x0012 with two bytes
// is followed by 0x0014.
TEST(DescriptorFile, HexTextFormats) {
    struct Row {
        const char* name;
        const char* text;
        Bytes expected;
    } rows[] = {
        {"blank separated", "12 01 00 02", {0x12, 0x01, 0x00, 0x02}},
        {"0x prefixes and commas", "0x12, 0x01,0x00 ,0X2", {0x12, 0x01, 0x00, 0x02}},
        {"colon separated", "12:01:00:02", {0x12, 0x01, 0x00, 0x02}},
        {"C array", "{ 0x12, 0x01 };\n", {0x12, 0x01}},
        {"offsets with colons", "0000: 12 01 00 02\n0004: ef 02\n", {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02}},
        {"offsets of a partial dump", "0x0012: 09 02\n0x0014: 20 00\n", {0x09, 0x02, 0x20, 0x00}},
        {"hexdump -C", "00000000  12 01 00 02 ef 02  |......|\n00000006  01 40  |.@|\n00000008\n",
         {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40}},
        {"comments and CRLF", "# device\r\n12 01 // bLength, type\r\n  00\t02\r\n", {0x12, 0x01, 0x00, 0x02}},
        {"single digits", "9 2 0x5", {0x09, 0x02, 0x05}},
        // xxd: bytes in pairs, then each byte as a character, whatever it is
        // ('#', '/', '|' included); a short last line is padded.
        {"xxd", "00000000: 1201 2302 2f2f 7c40  ..#.//|@\n00000008: 2012 21      .!\n",
         {0x12, 0x01, 0x23, 0x02, 0x2F, 0x2F, 0x7C, 0x40, 0x20, 0x12, 0x21}},
        {"xxd -p", "12010002ef0201400912217a02010102030109022101030100c000080b00\n0301\n",
         {0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x09, 0x12, 0x21, 0x7A, 0x02, 0x01, 0x01, 0x02,
          0x03, 0x01, 0x09, 0x02, 0x21, 0x01, 0x03, 0x01, 0x00, 0xC0, 0x00, 0x08, 0x0B, 0x00, 0x03, 0x01}},
        {"xxd -i", "unsigned char desc_bin[] = {\n  0x12, 0x01,\n  0x00\n};\nunsigned int desc_bin_len = 3;\n",
         {0x12, 0x01, 0x00}},
        {"a firmware source's array", "static const uint8_t desc[] = { 0x12, /* bLength */ 0x01, /* type\n  spans lines */ 0x00 };",
         {0x12, 0x01, 0x00}},
    };
    for (const Row& r : rows) {
        // ParseHexText reports failure through ok and error, so the message is printed with the
        // row's name when a layout is rejected.
        DescriptorFileResult result = ParseHexText(r.text);
        EXPECT_TRUE(result.ok) << r.name << ": " << result.error;
        EXPECT_EQ(result.bytes, r.expected) << r.name;
    }
}

// Input that cannot be read without guessing is refused. In the offset row two bytes have been
// read, so a line claiming offset 0x10 leaves a gap. In the mismatched xxd row four bytes face
// three characters, so the line is not accepted as xxd output.
TEST(DescriptorFile, JunkIsAnErrorThatNamesTheLine) {
    struct Row {
        const char* name;
        const char* text;
        const char* error;  // a part of the message
    } rows[] = {
        {"word", "12 01\n00 zz 02", "line 2: not a hex byte 'zz'"},
        {"three digits", "123 01", "'123'"},
        {"bare prefix", "0x 12", "'0x'"},
        {"xxd pairs", "1201 0002", "'0002'"},
        {"xxd whose characters do not match its bytes", "00000000: 1201 0002  ...\n", "'1201'"},
        {"an odd run", "12 12010", "'12010'"},
        {"a declaration alone", "unsigned int desc_len = 300;\n", "no bytes"},
        {"offset that skips bytes", "0000: 12 01\n0010: 00", "line 2: offset 0x10"},
        {"unclosed column", "12 01 |..", "unclosed"},
        {"nothing", "  \n# only a comment\n", "no bytes"},
    };
    for (const Row& r : rows) {
        DescriptorFileResult result = ParseHexText(r.text);
        EXPECT_FALSE(result.ok) << r.name;
        // A failed parse returns no bytes at all, even when earlier ones were good, such as the 12
        // 01 in front of zz.
        EXPECT_TRUE(result.bytes.empty()) << r.name;
        EXPECT_NE(result.error.find(r.error), std::string::npos) << r.name << ": " << result.error;
    }
}

// Gives each test its own temporary file, which Write fills and TearDown deletes.
class DescriptorFileOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        // Has to be a writable array: mkstemp replaces the X characters in place with the name it
        // created.
        char pattern[] = "/tmp/fenlow_descfile_XXXXXX";
        int fd = mkstemp(pattern);
        ASSERT_GE(fd, 0);
        // Only the name is needed, because Write opens the file again by path.
        close(fd);
        path_ = pattern;
    }
    void TearDown() override { std::remove(path_.c_str()); }
    void Write(const std::string& content) {
        // Truncation lets one test write several contents in turn, and binary mode keeps the bytes
        // as given. The stream closes when Write returns, so the data is in the file before a
        // reader opens it.
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        out << content;
    }
    std::string path_;
};

TEST_F(DescriptorFileOnDisk, AutoTellsBinaryFromText) {
    // The explicit length is needed because the data holds a zero byte; without it the string
    // would end after 0x12 0x01.
    Write(std::string("\x12\x01\x00\x02\xEF", 5));
    DescriptorFileResult binary = ReadDescriptorFile(path_);
    ASSERT_TRUE(binary.ok) << binary.error;
    EXPECT_EQ(binary.bytes, (Bytes{0x12, 0x01, 0x00, 0x02, 0xEF}));

    Write("12 01 00 02 ef\n");
    DescriptorFileResult text = ReadDescriptorFile(path_);
    ASSERT_TRUE(text.ok) << text.error;
    EXPECT_EQ(text.bytes, binary.bytes);

    // Forced binary reads the text's own bytes.
    EXPECT_EQ(ReadDescriptorFile(path_, DescriptorFileFormat::Binary).bytes.size(), 15u);
}

// lsusb prints strings in UTF-8: such a text is still text, and its strings
// arrive whole.
TEST_F(DescriptorFileOnDisk, Utf8LsusbTextIsText) {
    // The literal is split before "cke" because a hex escape takes every hex digit that follows
    // it, and c is one. The configuration has no interfaces, so its total length is just its own 9
    // bytes.
    Write("Device Descriptor:\n"
          "  bLength 18\n  bDescriptorType 1\n  bcdUSB 2.00\n  bDeviceClass 0\n  bDeviceSubClass 0\n"
          "  bDeviceProtocol 0\n  bMaxPacketSize0 64\n  idVendor 0x1209\n  idProduct 0x0001\n"
          "  bcdDevice 1.00\n  iManufacturer 1 Ger\xC3\xA4tebau\n  iProduct 2 Klangbr\xC3\xBC" "cke \xE2\x84\xA2\n"
          "  iSerial 0\n  bNumConfigurations 1\n"
          "  Configuration Descriptor:\n"
          "    bLength 9\n    bDescriptorType 2\n    wTotalLength 0x0009\n    bNumInterfaces 0\n"
          "    bConfigurationValue 1\n    iConfiguration 0\n    bmAttributes 0x80\n    MaxPower 100mA\n");
    DescriptorFileResult r = ReadDescriptorFile(path_);
    ASSERT_TRUE(r.ok) << r.error;
    // The strings are optional in a result, so their presence is checked before they are
    // dereferenced.
    ASSERT_TRUE(r.strings);
    // The UTF-8 bytes C3 A4 must arrive as the one UTF-16 unit 00E4; in the next string the three
    // bytes E2 84 A2 become 2122.
    EXPECT_EQ(*r.strings->Find(1, LangIdEnglishUs), u"Ger\u00E4tebau");
    EXPECT_EQ(*r.strings->Find(2, LangIdEnglishUs), u"Klangbr\u00FC" "cke \u2122");
}

// Covers an empty file, a junk token and a missing file. Each is reported through ok, and the
// first two are checked to put the path in the message, with the line number behind it for junk.
TEST_F(DescriptorFileOnDisk, ErrorsNameTheFile) {
    Write("");
    DescriptorFileResult empty = ReadDescriptorFile(path_);
    EXPECT_FALSE(empty.ok);
    EXPECT_NE(empty.error.find(path_), std::string::npos);

    Write("12 01 qq\n");
    DescriptorFileResult junk = ReadDescriptorFile(path_);
    EXPECT_FALSE(junk.ok);
    EXPECT_NE(junk.error.find(path_ + ": line 1"), std::string::npos) << junk.error;

    EXPECT_FALSE(ReadDescriptorFile(path_ + ".missing").ok);
}

}  // namespace
}  // namespace sim::usb
