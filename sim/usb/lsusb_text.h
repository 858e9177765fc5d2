// Descriptors from the text lsusb -v prints for one device, the form in
// which people post their devices, as usbutils releases of many years print
// it (indented or with the indents lost).
//
// Each block ("Device Descriptor:", "AudioControl Interface Descriptor:",
// "HID Device Descriptor:", ...) becomes one descriptor. Its layout comes
// from its bLength, bDescriptorType and subtype, the interface it sits in
// and that function's class release (descriptor_layout.h), not from the
// spelling of its field names; each printed value is placed at its field's
// width ("bmChannelConfig 0x03" of a 2.0 terminal is 4 bytes). A release
// that prints a 2.0 function with the 1.0 names is read with the layout
// whose names it printed, at that layout's offsets. Bytes printed as hex
// belong where they stand: after "Warning: Junk at end of descriptor",
// "junk at descriptor end:", "Invalid desc subtype:", "Invalid desc format
// type:" and "Process-Specific" they complete the
// block's descriptor (or are all of it); "** UNRECOGNIZED:", "INTERFACE
// CLASS:" and "ENDPOINT CLASS:" are a descriptor of their own. Lines that
// explain a value, lsusb's notes, report descriptor items, and everything
// from the device qualifier on (other-speed configuration, binary object
// store, status) are skipped; a device qualifier or "Negotiated speed:"
// tells the speed. Strings printed after an index field ("iProduct 2 USB
// Audio") become the device's strings; an index printed without text has
// none (the index stays in the bytes).
//
// What was rebuilt is checked: every descriptor exactly its bLength, every
// configuration its wTotalLength, bNumConfigurations configurations. A text
// that fails is refused with the line and the reason; a descriptor that no
// definition here describes is read from its field names' prefixes (or,
// outside the audio, HID and DFU interfaces, kept as its header and zeros
// when even that fails) and a note in the result says so. Of a text with
// several devices, the first with an audio interface is read.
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
