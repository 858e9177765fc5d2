// Reading descriptor bytes from a file: raw binary, or hex text as dump and
// capture tools print it.
//
// Hex text: bytes are one or two hex digits, optionally prefixed "0x", split
// by white space, commas, colons or semicolons; C array braces are ignored. A
// line may start with an offset ("0000:", "0x0010:", or a bare token of four
// or more hex digits followed by blanks, as hexdump prints it); offsets must
// follow on from the bytes read so far. A column between '|' characters
// (the ASCII column of hexdump -C) and comments from '#' or "//" to the end
// of the line are skipped. Anything else is an error naming line and text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/usb/descriptors.h"
#include "sim/usb/profile.h"

namespace sim::usb {

enum class DescriptorFileFormat { Auto, Binary, HexText };

struct DescriptorFileResult {
    bool ok = false;
    Bytes bytes;
    std::string error;  // set when !ok
    // What the reader had to assume, each naming its line: shown to the
    // user beside the device it made.
    std::vector<std::string> notes;
    // What lsusb text tells beside the bytes: the strings it printed, and
    // high speed when it shows a device qualifier.
    std::optional<StringTable> strings;
    std::optional<UsbSpeed> speed;
    // lsusb text keeps its configurations apart (bytes holds them too).
    Bytes device;
    std::vector<Bytes> configurations;
};

DescriptorFileResult ParseHexText(std::string_view text);

// Auto takes a file as text when it holds no control character but tab,
// carriage return and line feed (UTF-8 beyond ASCII is text; descriptor
// bytes always hold control characters: every descriptor type code is one),
// else as binary; hex text that reads as lsusb -v output
// goes to ParseLsusbText (lsusb_text.h).
DescriptorFileResult ReadDescriptorFile(const std::string& path,
                                        DescriptorFileFormat format = DescriptorFileFormat::Auto);

}  // namespace sim::usb
