// Descriptors from the text lsusb -v prints for one device, the form in
// which people post their devices.
//
// Each block ("Device Descriptor:", "Interface Descriptor:", "AudioControl
// Interface Descriptor:", ...) becomes one descriptor, its field lines
// (name, value, optional text) written in order: the name's prefix gives a
// decimal value's width (b, bm, i: 1 byte; w, id, bcd: 2; t: 3; d, dw: 4),
// a hex value's digits give its own ("0x0040": 2 bytes), "2.00" is BCD and
// "100mA" a power in 2 mA units. Indexed names ("bmaControls( 1)",
// "tSamFreq[ 0]") are fields like any other. Lines deeper than a block's
// fields explain a value and are skipped. A descriptor lsusb could not
// parse and printed as hex bytes ("UNRECOGNIZED: 07 24 ...") is taken as
// those bytes. The first device only; the device qualifier, status and
// binary object store after the configurations end it (a device qualifier
// says the device runs at high speed). Strings printed after an index
// field ("iProduct 2 USB Audio") become the device's strings.
#pragma once

#include <string_view>

#include "sim/usb/descriptor_file.h"

namespace sim::usb {

// Whether the text looks like lsusb -v output (a "Device Descriptor:" or
// "Configuration Descriptor:" block with bLength fields).
bool LooksLikeLsusbText(std::string_view text);

// bytes: the device descriptor (when printed) followed by every
// configuration; configurations: each alone. An error names the line.
DescriptorFileResult ParseLsusbText(std::string_view text);

}  // namespace sim::usb
