/*
 * Patches a configuration's bytes in place, either at a raw offset or at a field of a descriptor
 * found by query. Single-field changes end in SetByte or SetLe16, which bounds-check before they
 * write, while the whole-descriptor helpers trust the bLength stored in the bytes to know what to
 * cut. Offsets are looked up afresh on each call and go stale once a descriptor is inserted,
 * removed or moved. Since lookups read the same bytes being damaged, patches that break lengths,
 * ids or subtypes belong after those that still need to find something.
 */
#include "sim/usb/descriptor_damage.h"

#include <stdexcept>

namespace sim::usb::damage {

namespace {

// Compares count with the room left rather than adding it to offset, so a huge value cannot wrap
// around. With 10 bytes, offset 9 and count 2, only 1 byte is left and it throws.
void Check(const Bytes& b, size_t offset, size_t count) {
    if (offset > b.size() || count > b.size() - offset) throw std::out_of_range("patch beyond the bytes");
}

size_t EntityOffset(const Bytes& b, uint8_t id) { return RequireDescriptor(b, DescriptorQuery::Entity(id)); }

}  // namespace

void SetByte(Bytes& b, size_t offset, uint8_t value) {
    Check(b, offset, 1);
    b[offset] = value;
}

void SetLe16(Bytes& b, size_t offset, uint16_t value) {
    Check(b, offset, 2);
    b[offset] = static_cast<uint8_t>(value);
    b[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void SetLe32(Bytes& b, size_t offset, uint32_t value) {
    SetLe16(b, offset, static_cast<uint16_t>(value));
    SetLe16(b, offset + 2, static_cast<uint16_t>(value >> 16));
}

// Never grows the array, and leaves wTotalLength alone, so the configuration then claims more
// bytes than it has.
void Truncate(Bytes& b, size_t size) {
    if (size < b.size()) b.resize(size);
}

// The bounds check covers the whole array, not this descriptor, so index has to stay below its
// bLength to avoid patching a neighbour.
void SetField(Bytes& b, const DescriptorQuery& target, size_t index, uint8_t value) {
    SetByte(b, RequireDescriptor(b, target) + index, value);
}

void SetField16(Bytes& b, const DescriptorQuery& target, size_t index, uint16_t value) {
    SetLe16(b, RequireDescriptor(b, target) + index, value);
}

void SetLength(Bytes& b, size_t descriptorOffset, uint8_t bLength) { SetByte(b, descriptorOffset, bLength); }

// Bytes 2 and 3 hold the field only if the array starts with the configuration descriptor.
void SetTotalLength(Bytes& b, uint16_t wTotalLength) { SetLe16(b, 2, wTotalLength); }

void FixTotalLength(Bytes& b) {
    if (b.size() > 0xFFFF) throw std::length_error("configuration longer than 65535 bytes");
    SetTotalLength(b, static_cast<uint16_t>(b.size()));
}

void SetAcTotalLength(Bytes& b, uint16_t wTotalLength) {
    size_t header = RequireDescriptor(b, DescriptorQuery::AcHeader());
    Check(b, header, 5);
    // Bytes 3 and 4 are bcdADC, so 00 02 reads as 0x0200. In 2.0 bCategory sits at byte 5 and
    // pushes wTotalLength to byte 6; any other version value takes the 1.0 layout.
    bool uac2 = (b[header + 3] | (b[header + 4] << 8)) == 0x0200;
    SetLe16(b, header + (uac2 ? 6 : 5), wTotalLength);
}

// Only the configuration's wTotalLength can follow the removal; counts such as bNumEndpoints and
// the Audio Control total keep their old values.
void RemoveDescriptor(Bytes& b, size_t descriptorOffset, bool fixTotalLength) {
    Check(b, descriptorOffset, 1);
    size_t length = b[descriptorOffset];
    if (length == 0 || length > b.size() - descriptorOffset) throw std::out_of_range("no whole descriptor there");
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(descriptorOffset),
            b.begin() + static_cast<std::ptrdiff_t>(descriptorOffset + length));
    if (fixTotalLength) FixTotalLength(b);
}

// An offset equal to the size appends. The new bytes are not examined, so a malformed descriptor
// goes in as given.
void InsertDescriptor(Bytes& b, size_t offset, const Bytes& descriptor, bool fixTotalLength) {
    if (offset > b.size()) throw std::out_of_range("insert beyond the bytes");
    b.insert(b.begin() + static_cast<std::ptrdiff_t>(offset), descriptor.begin(), descriptor.end());
    if (fixTotalLength) FixTotalLength(b);
}

void MoveDescriptor(Bytes& b, size_t from, size_t before) {
    Check(b, from, 1);
    size_t length = b[from];
    if (length == 0 || length > b.size() - from) throw std::out_of_range("no whole descriptor there");
    Bytes d(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + length));
    b.erase(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(from + length));
    // Erasing shifted everything behind the descriptor down. Moving 9 bytes from 9 to before 27
    // turns the target into 18, where the descriptor that was at 27 now starts. The target must be
    // a descriptor boundary.
    if (before > from) before -= length;
    // The size is the same as before the move, so wTotalLength is left as it was, even if a test
    // had already falsified it.
    InsertDescriptor(b, before, d, false);
}

void SetNumEndpoints(Bytes& b, uint8_t interfaceNumber, uint8_t alternate, uint8_t bNumEndpoints) {
    SetField(b, DescriptorQuery::Interface(interfaceNumber, alternate), 4, bNumEndpoints);
}

void SetTerminalLink(Bytes& b, uint8_t interfaceNumber, uint8_t alternate, uint8_t terminalId) {
    SetField(b, DescriptorQuery::AsGeneral(interfaceNumber, alternate), 3, terminalId);
}

void SetSourceId(Bytes& b, uint8_t entityId, uint8_t sourceId) {
    size_t at = EntityOffset(b, entityId);
    // Byte 2 is the subtype, which decides where the source id lies.
    switch (b[at + 2]) {
        case AcSubtype::OutputTerminal: SetByte(b, at + 7, sourceId); return;
        case AcSubtype::FeatureUnit: SetByte(b, at + 4, sourceId); return;
        // Byte 4 is the pin count and the source list starts at byte 5, so only the first input is
        // rewired.
        case AcSubtype::SelectorUnit:
        case AcSubtype::MixerUnit: SetByte(b, at + 5, sourceId); return;
        default: throw std::out_of_range("entity has no bSourceID");
    }
}

void SetClockSourceId(Bytes& b, uint8_t entityId, uint8_t clockId) {
    size_t at = EntityOffset(b, entityId);
    switch (b[at + 2]) {
        case AcSubtype::InputTerminal: SetByte(b, at + 7, clockId); return;
        case AcSubtype::OutputTerminal: SetByte(b, at + 8, clockId); return;
        case AcSubtype::ClockMultiplier: SetByte(b, at + 4, clockId); return;
        default: throw std::out_of_range("entity has no bCSourceID");
    }
}

void SetSelectorInput(Bytes& b, uint8_t selectorId, uint8_t pin, uint8_t clockId) {
    size_t at = EntityOffset(b, selectorId);
    // The pin count is read from the descriptor itself: with 2 pins, pin 1 patches byte 6 and pin
    // 2 throws.
    if (b[at + 2] != AcSubtype::ClockSelector || pin >= b[at + 4]) throw std::out_of_range("no such selector pin");
    SetByte(b, at + 5 + pin, clockId);
}

namespace {

// Every descriptor of the endpoint: one per alternate setting that has it.
template <typename Patch>
void ForEachEndpoint(Bytes& b, uint8_t endpointAddress, Patch patch) {
    DescriptorQuery q = DescriptorQuery::Endpoint(endpointAddress);
    size_t count = 0;
    // Each search runs over the bytes as already patched, so a patch must not alter the address or
    // any length, or later matches would shift.
    while (std::optional<size_t> at = FindDescriptor(b, q)) {
        patch(*at);
        ++count;
        ++q.nth;
    }
    if (count == 0) throw std::out_of_range("no such endpoint");
}

}  // namespace

void SetEndpointInterval(Bytes& b, uint8_t endpointAddress, uint8_t bInterval) {
    ForEachEndpoint(b, endpointAddress, [&](size_t at) { SetByte(b, at + 6, bInterval); });
}

void SetEndpointAttributes(Bytes& b, uint8_t endpointAddress, uint8_t bmAttributes) {
    ForEachEndpoint(b, endpointAddress, [&](size_t at) { SetByte(b, at + 3, bmAttributes); });
}

// The value is written raw, high-bandwidth bits included: 0x1400, three transactions of 1024, is
// stored as 00 14.
void SetEndpointMaxPacketSize(Bytes& b, uint8_t endpointAddress, uint16_t wMaxPacketSize) {
    ForEachEndpoint(b, endpointAddress, [&](size_t at) { SetLe16(b, at + 4, wMaxPacketSize); });
}

}  // namespace sim::usb::damage
