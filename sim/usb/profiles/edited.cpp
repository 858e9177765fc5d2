// Edited profiles: built-in devices changed in one field, the way real
// devices get their descriptors wrong or unusual. Each is either one a host
// streams from unbroken, or one whose changed setting the USB stack (or the
// driver's packet plan) cannot serve, so that setting is refused. They are
// kept out of the registry's groups: FindEditedProfile finds them by name.
#include <stdexcept>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t RenderData = 0x01;
constexpr uint8_t RenderFeedback = 0x81;
constexpr uint8_t CaptureData = 0x82;
constexpr uint8_t Clock441Id = 10;
constexpr uint8_t SelectorId = 9;
constexpr uint8_t NoEntityId = 0x7E;

// Offsets of every endpoint descriptor of an address, last first (so that
// removing or moving one keeps the others' offsets).
std::vector<size_t> EndpointOffsets(const Bytes& c, uint8_t address) {
    std::vector<size_t> at;
    for (const DescriptorRef& d : WalkDescriptors(c).descriptors) {
        if (d.bDescriptorType == DescriptorType::Endpoint && d.bLength >= 7 && c[d.offset + 2] == address)
            at.insert(at.begin(), d.offset);
    }
    if (at.empty()) throw std::out_of_range("no such endpoint");
    return at;
}

// The interface descriptor an offset lies under.
size_t InterfaceBefore(const Bytes& c, size_t offset) {
    size_t found = c.size();
    for (const DescriptorRef& d : WalkDescriptors(c).descriptors) {
        if (d.offset >= offset) break;
        if (d.bDescriptorType == DescriptorType::Interface) found = d.offset;
    }
    if (found == c.size()) throw std::out_of_range("no interface before the endpoint");
    return found;
}

void SetMaxPacketBits(Profile& p, uint8_t address, uint16_t bits) {
    for (size_t at : EndpointOffsets(p.configuration, address))
        damage::SetLe16(p.configuration, at + 4, GetLe16(&p.configuration[at + 4]) | bits);
}

// Every descriptor of the endpoint goes; its interfaces count one fewer.
void RemoveEndpoint(Profile& p, uint8_t address) {
    Bytes& c = p.configuration;
    for (size_t at : EndpointOffsets(c, address)) {
        size_t interface = InterfaceBefore(c, at);
        damage::RemoveDescriptor(c, at);
        damage::SetByte(c, interface + 4, c[interface + 4] - 1);
    }
}

// In every setting that has both, the endpoint `moved` comes first.
void MoveEndpointFirst(Profile& p, uint8_t moved, uint8_t other) {
    Bytes& c = p.configuration;
    for (size_t at : EndpointOffsets(c, moved)) {
        size_t interface = InterfaceBefore(c, at);
        for (size_t before : EndpointOffsets(c, other)) {
            if (before < at && InterfaceBefore(c, before) == interface) {
                damage::MoveDescriptor(c, at, before);
                break;
            }
        }
    }
}

ClockBehaviour& Clock(Profile& p, uint8_t id) {
    for (ClockBehaviour& clock : p.behaviour.clocks) {
        if (clock.clockId == id) return clock;
    }
    throw std::out_of_range("no such clock");
}

constexpr MalformedVariant Variants[] = {
    // ---- wMaxPacketSize: bits the stack masks, bits it refuses
    {"edit-fs-capture-max-packet-bit11",
     "generic-uac2-fs whose capture endpoint (0x82) sets bit 11 of wMaxPacketSize, which means nothing at full speed",
     GenericUac2FullSpeed,
     [](Profile& p) { SetMaxPacketBits(p, CaptureData, 0x0800); }},
    {"edit-fs-capture-max-packet-reserved",
     "generic-uac2-fs whose capture endpoint (0x82) sets reserved bit 13 of wMaxPacketSize",
     GenericUac2FullSpeed,
     [](Profile& p) { SetMaxPacketBits(p, CaptureData, 0x2000); }},
    {"edit-hs-capture-max-packet-two-transactions",
     "generic-uac2-hs whose capture endpoint (0x82) asks for two transactions per microframe",
     GenericUac2HighSpeed,
     [](Profile& p) { SetMaxPacketBits(p, CaptureData, 0x0800); }},
    {"edit-hs-capture-max-packet-multiplier-3",
     "generic-uac2-hs whose capture endpoint (0x82) has the reserved additional transaction count 3",
     GenericUac2HighSpeed,
     [](Profile& p) { SetMaxPacketBits(p, CaptureData, 0x1800); }},
    {"edit-hs-capture-max-packet-reserved",
     "generic-uac2-hs whose capture endpoint (0x82) sets reserved bit 14 of wMaxPacketSize",
     GenericUac2HighSpeed,
     [](Profile& p) { SetMaxPacketBits(p, CaptureData, 0x4000); }},
    {"edit-hs-feedback-max-packet-8",
     "generic-uac2-hs whose feedback endpoint (0x81) declares 8 bytes and sends 4",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointMaxPacketSize(p.configuration, RenderFeedback, 8); }},

    // ---- bInterval
    {"edit-fs-capture-interval-4",
     "generic-uac2-fs whose capture endpoint (0x82) has bInterval 4: served every 8 frames",
     GenericUac2FullSpeed,
     [](Profile& p) { damage::SetEndpointInterval(p.configuration, CaptureData, 4); }},
    {"edit-hs-capture-interval-3",
     "generic-uac2-hs whose capture endpoint (0x82) has bInterval 3: served every 4 microframes",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointInterval(p.configuration, CaptureData, 3); }},
    {"edit-hs-capture-interval-5",
     "generic-uac2-hs whose capture endpoint (0x82) has bInterval 5: served every 2 ms",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointInterval(p.configuration, CaptureData, 5); }},
    {"edit-hs-capture-interval-0",
     "generic-uac2-hs whose capture endpoint (0x82) has bInterval 0",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointInterval(p.configuration, CaptureData, 0); }},

    // ---- clocks
    {"edit-clock-resolution-zero",
     "generic-uac2-hs whose clock (10) answers one subrange {44100, 48000, 0}: the two rates it names",
     GenericUac2HighSpeed,
     [](Profile& p) { Clock(p, Clock441Id).ranges = {{44100, 48000, 0}}; }},
    {"edit-selector-pin-dangling",
     "generic-uac2-hs-clock-selector whose selector (9) pin 2 names no entity (0x7E); pin 1 is good",
     GenericUac2ClockSelector,
     [](Profile& p) { damage::SetSelectorInput(p.configuration, SelectorId, 1, NoEntityId); }},

    // ---- endpoint order and pacing
    {"edit-uac1-synch-endpoint-first",
     "generic-uac1-fs-async whose render settings list the IN synch endpoint (0x81) before the data endpoint",
     GenericUac1FullSpeedAsync,
     [](Profile& p) { MoveEndpointFirst(p, RenderFeedback, RenderData); }},
    {"edit-render-feedback-undeclared",
     "generic-uac2-hs whose asynchronous render endpoint has no feedback endpoint (0x81 removed), clock 300 ppm fast",
     GenericUac2HighSpeed,
     [](Profile& p) {
         RemoveEndpoint(p, RenderFeedback);
         p.behaviour.driftPpm = 300;
     }},
};

}  // namespace

std::span<const MalformedVariant> EditedVariants() { return Variants; }

}  // namespace sim::usb::profiles
