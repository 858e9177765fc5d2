// The layout of each descriptor a USB audio device may carry, as its
// definition gives it: USB 2.0 chapter 9 (device, configuration, interface,
// endpoint, device qualifier), the interface association, Audio 1.0 and 2.0
// with their Format Type documents, MIDI 1.0, HID 1.11 and DFU 1.1.
//
// A layout is a list of fields in order, each with its width; counted parts
// (baSourceID of a unit, tSamFreq of a format, bmaControls of a feature
// unit) are runs whose count and element width come from bytes before
// them. A descriptor's layout is found by its type, its subtype where it
// has one, the interface it sits in (Audio Control, Audio Streaming, MIDI
// Streaming, HID, DFU) and the class release of its function (Audio 2.0
// when the interface protocol is 0x20).
//
// Two readers use it: the lsusb -v text reader, which puts each printed
// value at the width its field has, and the simulated device made from
// descriptors alone, which finds every string index its descriptors name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "sim/usb/descriptors.h"

namespace sim::usb {

enum class FieldKind : uint8_t {
    Number,
    Bcd,          // "2.00"
    Power,        // bMaxPower, printed in mA
    StringIndex,  // an index of a string descriptor, 0 for none
    // The rest of a descriptor whose fields another document defines (a
    // processing unit's process-specific part, a format-specific
    // descriptor's): placed as bytes, a printed hex value as wide as its digits.
    Opaque,
};

// The bytes of one descriptor placed so far; reads past them give 0.
struct PartialDescriptor {
    const uint8_t* data = nullptr;
    size_t size = 0;
    constexpr uint8_t operator[](size_t i) const { return i < size ? data[i] : 0; }
};

using RunCount = size_t (*)(const PartialDescriptor& d);

struct LayoutField {
    const char* name;
    uint8_t width = 1;  // bytes; 0: the value of byte widthAt
    FieldKind kind = FieldKind::Number;
    // run > 0: this field and the run - 1 after it repeat count(d) times.
    uint8_t run = 0;
    RunCount count = nullptr;
    uint8_t widthAt = 0;
};

struct DescriptorLayout {
    const char* what;  // "Audio 2.0 INPUT_TERMINAL"
    std::span<const LayoutField> fields;
};

// The interface a class-specific descriptor belongs to.
enum class LayoutContext : uint8_t { None, AudioControl, AudioStreaming, MidiStreaming, Hid, Dfu };

struct InterfaceContext {
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    bool any = false;  // an interface descriptor was seen
};

// audioClass: the class code the audio function's interfaces carry (a
// vendor-class device may keep the audio layout under 0xFF).
LayoutContext ContextOf(const InterfaceContext& interface, uint8_t audioClass = InterfaceClass::Audio);
UacVersion VersionOf(const InterfaceContext& interface);

// type, subtype (byte 2) and byte 3 (a format descriptor's bFormatType)
// decide; nullptr when no definition describes the descriptor.
const DescriptorLayout* FindLayout(uint8_t type, uint8_t subtype, uint8_t byte3, LayoutContext context,
                                   UacVersion version);

// Every field name the layouts use.
std::vector<std::string> LayoutFieldNames();

// Hands out a layout's fields in order, runs expanded by the bytes placed
// so far.
class LayoutCursor {
public:
    explicit LayoutCursor(const DescriptorLayout& layout) : fields_(layout.fields) {}
    // The next field and its width in *width, or nullptr after the last.
    const LayoutField* Next(const PartialDescriptor& placed, size_t* width);

private:
    std::span<const LayoutField> fields_;
    size_t at_ = 0;
    bool inRun_ = false;
    size_t runStart_ = 0;
    size_t runEnd_ = 0;
    size_t runsLeft_ = 0;
};

// Every string index a device's descriptors name (not 0), with the first
// field that names it ("iProduct", "iTerminal"), in index order.
struct NamedStringIndex {
    uint8_t index = 0;
    std::string field;
};
std::vector<NamedStringIndex> StringIndicesOf(const Bytes& deviceDescriptor, const std::vector<Bytes>& configurations,
                                              uint8_t audioClass = InterfaceClass::Audio);

}  // namespace sim::usb
