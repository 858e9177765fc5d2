// Arbitrary bytes as a configuration descriptor set. The simulation's walk
// and queries must stay inside the bytes and agree with each other, the
// device's ConfigurationModel must read only what is there, and a device
// built from the bytes must answer a host's requests (aimed at what the
// model says it has, chosen by a generator seeded from the input).
#include <cstddef>
#include <cstdint>
#include <random>

#include "sim/usb/descriptor_walk.h"
#include "sim/usb/device.h"

namespace {

using namespace sim::usb;

void Require(bool ok) {
    if (!ok) __builtin_trap();
}

// 32-bit FNV-1a, with the product wrapping modulo 2^32. Equal inputs give equal seeds, so a
// failing input can be replayed; an empty one gives 2166136261.
uint32_t Fnv1a(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// The descriptors must tile the bytes from offset 0 without gaps or overlap. For 02 24 03 24 00 05
// they lie at offsets 0 and 2 and the walk stops at 5: the last byte claims a length of 5 with one
// byte left, so stoppedEarly must be true.
void CheckWalk(ByteView bytes) {
    WalkResult walk = WalkDescriptors(bytes);
    size_t end = 0;
    for (const DescriptorRef& d : walk.descriptors) {
        Require(d.offset == end);
        // Must hold before the next line reads the two header bytes. The subtraction can't wrap:
        // offset equals end, which earlier passes kept within the bytes.
        Require(d.bLength >= 2 && d.bLength <= bytes.size() - d.offset);
        Require(bytes[d.offset] == d.bLength && bytes[d.offset + 1] == d.bDescriptorType);
        end += d.bLength;
    }
    Require(walk.stopOffset == end);
    Require(walk.stoppedEarly == (end != bytes.size()));
}

void CheckQueries(ByteView bytes, const ConfigurationModel& m) {
    // An absent result passes. The order of the bounds test matters: both header bytes are proved
    // present before the length byte is read, and the type is read only after that.
    auto inside = [&](std::optional<size_t> at, uint8_t type) {
        if (!at) return;
        Require(*at + 2 <= bytes.size() && bytes[*at] >= 2 && *at + bytes[*at] <= bytes.size());
        Require(bytes[*at + 1] == type);
    };
    inside(FindDescriptor(bytes, DescriptorQuery::AcHeader()), DescriptorType::CsInterface);
    for (const EntityModel& e : m.entities) {
        std::optional<size_t> at = FindDescriptor(bytes, DescriptorQuery::Entity(e.id));
        inside(at, DescriptorType::CsInterface);
        // Ids can repeat in arbitrary bytes, so the query may return an earlier descriptor with
        // the same id, but not a later one or none.
        Require(at.has_value() && *at <= e.offset);
        Require(e.offset + e.bLength <= bytes.size());
        Require(m.EntityByte(e, e.bLength, 0x5A) == 0x5A);  // nothing past the descriptor is read
    }
    for (const AlternateModel& alt : m.alternates) {
        inside(FindDescriptor(bytes, DescriptorQuery::Interface(alt.bInterfaceNumber, alt.bAlternateSetting)),
               DescriptorType::Interface);
        inside(alt.asGeneral, DescriptorType::CsInterface);
        inside(alt.formatType, DescriptorType::CsInterface);
        Require(alt.endpoints.size() <= alt.bNumEndpoints);
        for (const EndpointModel& ep : alt.endpoints) {
            inside(ep.offset, DescriptorType::Endpoint);
            inside(ep.csEndpoint, DescriptorType::CsEndpoint);
            // Several alternates can share an endpoint address, so the match need not be this
            // endpoint; only its bounds and type are checked.
            inside(FindDescriptor(bytes, DescriptorQuery::Endpoint(ep.bEndpointAddress)), DescriptorType::Endpoint);
        }
        StreamFormat f = m.FormatOf(alt);
        // Eight bytes precede the rates and each takes three, so two rates need a bLength of at
        // least 14. The dereference relies on rates being present only when formatType is.
        if (!f.rates.empty()) Require(8 + 3 * f.rates.size() <= bytes[*alt.formatType]);
    }
}

void Drive(Device& d, std::minstd_rand& rng) {
    const ConfigurationModel& m = d.Model();
    // Starting with 0, and endpoints with 0x81, keeps both lists nonempty: pick takes a remainder
    // by the size, which must not be zero. For the same reason case 0 tests alternates first.
    std::vector<uint8_t> ids{0};
    for (const EntityModel& e : m.entities) ids.push_back(e.id);
    std::vector<uint8_t> endpoints{0x81};
    for (const AlternateModel& a : m.alternates) {
        for (const EndpointModel& ep : a.endpoints) endpoints.push_back(ep.bEndpointAddress);
    }
    auto pick = [&](const auto& v) { return v[rng() % v.size()]; };
    const uint64_t unit = BusUnitHns(d.Speed());
    uint64_t now = 0;
    auto send = [&](SetupPacket s, ByteView out = {}) {
        ControlReply r = d.Control(s, out, now);
        Require(r.data.size() <= s.wLength);
        Require(r.status == ControlStatus::Ack || r.data.empty());
    };
    send({0x80, StandardRequest::GetDescriptor, DescriptorType::Configuration << 8, 0, 0xFFFF});
    send({0x00, StandardRequest::SetConfiguration, m.bConfigurationValue, 0, 0});
    for (int i = 0; i < 48; ++i) {
        now += 5000 + rng() % 20000;
        uint8_t data[8];
        for (uint8_t& b : data) b = static_cast<uint8_t>(rng());
        // Requests to entities get two of the six outcomes; 5 falls to the default, which only
        // moves the device's time on.
        switch (rng() % 6) {
            case 0: {
                if (m.alternates.empty()) break;
                const AlternateModel& a = pick(m.alternates);
                send({0x01, StandardRequest::SetInterface, a.bAlternateSetting, a.bInterfaceNumber, 0});
                break;
            }
            case 1:
            case 2: {
                // The entity id goes in the high byte and the interface in the low one: entity 5
                // on interface 0 gives 0x0500.
                uint16_t index = static_cast<uint16_t>(pick(ids) << 8 | m.acInterface.value_or(0));
                uint16_t value = static_cast<uint16_t>((rng() % 4) << 8 | rng() % 3);
                bool in = rng() % 2 == 0;
                uint8_t request = in ? (rng() % 2 ? Uac2Request::Range : Uac2Request::Cur) : Uac2Request::Cur;
                // UAC1 puts the direction in the request code: 0x81 to 0x84 read the current,
                // minimum, maximum and resolution values, 0x01 sets the current one. UAC2 uses Cur
                // both ways and leaves the direction to bmRequestType.
                if (m.version == UacVersion::Uac1) request = in ? static_cast<uint8_t>(0x81 + rng() % 4) : 0x01;
                // An OUT length of 1 to 4 must stay within the 8-byte data array the view is built
                // on. An IN length of 2 asks for short replies, 1024 for roomy ones.
                uint16_t length = static_cast<uint16_t>(in ? (rng() % 2 ? 2 : 1024) : 1 + rng() % 4);
                send({static_cast<uint8_t>(in ? 0xA1 : 0x21), request, value, index, length},
                     ByteView(data, in ? 0 : length));
                break;
            }
            case 3: {
                bool in = rng() % 2 == 0;
                send({static_cast<uint8_t>(in ? 0xA2 : 0x22), static_cast<uint8_t>(in ? 0x81 : 0x01), 0x0100,
                      pick(endpoints), 3},
                     ByteView(data, in ? 0 : 3));
                break;
            }
            case 4: {
                uint8_t ep = pick(endpoints);
                for (int n = 0; n < 8; ++n) {
                    // The clock stands still across these eight packets, so a later turn can
                    // revisit frame numbers already used.
                    uint64_t frame = now / unit + n;
                    if (IsInEndpoint(ep)) {
                        IsoInPacket p = d.ProducePacket(ep, frame, rng() % 3072);
                        Require(p.status == IsoStatus::Ok || p.data.empty());
                    } else {
                        std::vector<uint8_t> packet(rng() % 1100, static_cast<uint8_t>(rng()));
                        d.ConsumePacket(ep, frame, packet);
                    }
                }
                break;
            }
            default: d.AdvanceTo(now); break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ByteView bytes(data, size);
    CheckWalk(bytes);
    ConfigurationModel model(bytes);
    CheckQueries(bytes, model);

    uint32_t seed = Fnv1a(data, size);
    Profile p;
    p.name = "fuzz";
    // The speed hangs on the seed's lowest bit, so it is fixed by the bytes; the empty input's
    // seed is odd and gives High.
    p.speed = seed & 1 ? UsbSpeed::High : UsbSpeed::Full;
    p.deviceDescriptor = DeviceDescriptor({.idVendor = 0x1209, .idProduct = 0x00FF});
    p.configuration.assign(data, data + size);
    Device d(p);
    std::minstd_rand rng(seed);
    Drive(d, rng);
    return 0;
}
