// Byte surgery shared by the malformed profiles: whole descriptors and
// interface settings moved, cut or renumbered, with the lengths that follow
// from them kept true unless a variant breaks them on purpose.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles::malformed {

// Class-specific request codes the reply variants match.
inline constexpr uint8_t GetClassInterface = 0xA1;
inline constexpr uint8_t GetStandardDevice = 0x80;

// The Audio Control header's wTotalLength set to the true block: from the
// header to the next interface descriptor.
void FixAcTotalLength(Bytes& c);
// Offset of the first interface descriptor after `offset` (or the size).
size_t NextInterface(const Bytes& c, size_t offset);
// Cuts the descriptor at `at` to `bLength` bytes; the configuration's and
// the Audio Control header's lengths follow.
void TruncateDescriptor(Bytes& c, size_t at, uint8_t bLength);
// Removes one alternate setting: its interface descriptor and everything
// up to the next interface descriptor.
void RemoveSetting(Bytes& c, uint8_t interfaceNumber, uint8_t alternate);
// bInterfaceNumber of every setting of an interface.
void RenumberInterface(Bytes& c, uint8_t from, uint8_t to);
// bAlternateSetting of one setting.
void RenumberSetting(Bytes& c, uint8_t interfaceNumber, uint8_t from, uint8_t to);

}  // namespace sim::usb::profiles::malformed
