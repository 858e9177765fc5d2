// Helpers that damage descriptor bytes on purpose, for tests of a host that
// must survive whatever a device sends. Each named helper finds its target
// with the descriptor walk (descriptor_walk.h) and throws std::out_of_range
// when the target is not there, so a test never damages the wrong byte
// silently. The raw helpers patch any offset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "sim/usb/descriptor_walk.h"
#include "sim/usb/descriptors.h"

namespace sim::usb::damage {

// Raw patches at a byte offset.
void SetByte(Bytes& b, size_t offset, uint8_t value);
void SetLe16(Bytes& b, size_t offset, uint16_t value);
void SetLe32(Bytes& b, size_t offset, uint32_t value);
void Truncate(Bytes& b, size_t size);

// A field of the descriptor a query finds: byte `index` of it.
void SetField(Bytes& b, const DescriptorQuery& target, size_t index, uint8_t value);
void SetField16(Bytes& b, const DescriptorQuery& target, size_t index, uint16_t value);

// bLength of the descriptor at an offset (0 makes every walk stop there).
void SetLength(Bytes& b, size_t descriptorOffset, uint8_t bLength);
// The configuration's wTotalLength: a chosen value, or the true size.
void SetTotalLength(Bytes& b, uint16_t wTotalLength);
void FixTotalLength(Bytes& b);
// The Audio Control header's wTotalLength (byte 5 in 1.0, byte 6 in 2.0).
void SetAcTotalLength(Bytes& b, uint16_t wTotalLength);

// Whole descriptors. wTotalLength follows the change unless told otherwise.
void RemoveDescriptor(Bytes& b, size_t descriptorOffset, bool fixTotalLength = true);
void InsertDescriptor(Bytes& b, size_t offset, const Bytes& descriptor, bool fixTotalLength = true);
// Moves the descriptor at `from` so that it starts where the descriptor at
// `before` started (for example a HEADER that no longer follows its
// interface descriptor).
void MoveDescriptor(Bytes& b, size_t from, size_t before);

// Links between entities and interfaces.
void SetNumEndpoints(Bytes& b, uint8_t interfaceNumber, uint8_t alternate, uint8_t bNumEndpoints);
void SetTerminalLink(Bytes& b, uint8_t interfaceNumber, uint8_t alternate, uint8_t terminalId);
// bSourceID of an output terminal (byte 7) or a feature or selector's first
// source (byte 4 / byte 5).
void SetSourceId(Bytes& b, uint8_t entityId, uint8_t sourceId);
// bCSourceID of a 2.0 input terminal (byte 7) or output terminal (byte 8),
// or of a clock multiplier (byte 4).
void SetClockSourceId(Bytes& b, uint8_t entityId, uint8_t clockId);
// baCSourceID[pin] of a clock selector (pin counted from 0).
void SetSelectorInput(Bytes& b, uint8_t selectorId, uint8_t pin, uint8_t clockId);
// The endpoint helpers patch every alternate setting that has the endpoint.
void SetEndpointInterval(Bytes& b, uint8_t endpointAddress, uint8_t bInterval);
void SetEndpointAttributes(Bytes& b, uint8_t endpointAddress, uint8_t bmAttributes);
void SetEndpointMaxPacketSize(Bytes& b, uint8_t endpointAddress, uint16_t wMaxPacketSize);

}  // namespace sim::usb::damage
