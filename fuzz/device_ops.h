// The operations fuzz_sim_control reads from its input, and the writer
// that spells them for the seed corpus.
//
// Input: byte 0 picks the profile (AllProfileNames order, modulo its
// size); then operations, each an op byte (modulo OpCount) and its fields,
// little-endian:
//   Control  bmRequestType, bRequest, wValue, wIndex, wLength; then for an
//            OUT request the data stage: wLength bytes, or what is left
//   IsoIn    endpoint address, slot bytes (16 bits)
//   IsoOut   endpoint address, length (16 bits), then that many bytes (or what is left)
//   Wait     microframes (16 bits); render FIFOs play out to the new time
// Every operation moves the clock on by one microframe first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fenlow::fuzz {

enum class Op : uint8_t { Control, IsoIn, IsoOut, Wait };
inline constexpr uint8_t OpCount = 4;

class OpWriter {
public:
    explicit OpWriter(uint8_t profileIndex) { bytes_.push_back(profileIndex); }

    void Control(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint16_t wLength,
                 const std::vector<uint8_t>& out = {}) {
        bytes_.push_back(static_cast<uint8_t>(Op::Control));
        bytes_.push_back(bmRequestType);
        bytes_.push_back(bRequest);
        Put16(wValue);
        Put16(wIndex);
        Put16(wLength);
        bytes_.insert(bytes_.end(), out.begin(), out.end());
    }
    void IsoIn(uint8_t endpoint, uint16_t slotBytes) {
        bytes_.push_back(static_cast<uint8_t>(Op::IsoIn));
        bytes_.push_back(endpoint);
        Put16(slotBytes);
    }
    void IsoOut(uint8_t endpoint, const std::vector<uint8_t>& data) {
        bytes_.push_back(static_cast<uint8_t>(Op::IsoOut));
        bytes_.push_back(endpoint);
        Put16(static_cast<uint16_t>(data.size()));
        bytes_.insert(bytes_.end(), data.begin(), data.end());
    }
    void Wait(uint16_t microframes) {
        bytes_.push_back(static_cast<uint8_t>(Op::Wait));
        Put16(microframes);
    }
    const std::vector<uint8_t>& Bytes() const { return bytes_; }

private:
    void Put16(uint16_t v) {
        bytes_.push_back(static_cast<uint8_t>(v));
        bytes_.push_back(static_cast<uint8_t>(v >> 8));
    }
    std::vector<uint8_t> bytes_;
};

}  // namespace fenlow::fuzz
