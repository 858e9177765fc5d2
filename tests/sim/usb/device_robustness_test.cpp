// A simulated device survives whatever a host sends it and whatever bytes
// it is built from: random requests against every profile and against
// randomly damaged descriptor sets (run under the sanitizers in CI).
#include <gtest/gtest.h>

#include <random>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/device.h"

namespace sim::usb {
namespace {

// Drives simulated devices with seeded random traffic and checks that each reply keeps a few basic
// rules. One routine mixes control requests, isochronous packets and clock advances on a single
// device, with bus time that never runs back. The tests run it over intact profiles and over
// copies with damaged configuration bytes. A last test fixes one damage by hand, a clock selector
// fed by itself, and follows the stream rate until the selector is switched away.
constexpr uint8_t RequestTypes[] = {0x00, 0x80, 0x01, 0x81, 0x02, 0x82, 0x21, 0xA1, 0x22, 0xA2, 0x41, 0xC1, 0x60, 0xFF};
constexpr uint8_t RequestCodes[] = {0x00, 0x01, 0x02, 0x03, 0x05, 0x06, 0x08, 0x09, 0x0A, 0x0B, 0x81, 0x82, 0x83, 0x84};

// Takes one draw from rng whatever the size, even for an empty buffer, and expands it
// arithmetically. The top byte is used because the low bits of such a generator repeat after short
// periods.
void Fill(Bytes& b, std::mt19937& rng) {
    uint32_t x = rng();
    for (uint8_t& byte : b) {
        x = x * 1664525u + 1013904223u;
        byte = static_cast<uint8_t>(x >> 24);
    }
}

// Requests aimed mostly at what the device has (its entities, interfaces
// and endpoints), with every field sometimes random.
void Hammer(Device& d, std::mt19937& rng, int requests) {
    // The seeded values keep both lists non-empty, which pick needs for its modulo even when
    // damaged descriptors yield no entities or endpoints.
    std::vector<uint8_t> ids{0, 0xFF};
    for (const EntityModel& e : d.Model().entities) ids.push_back(e.id);
    std::vector<uint8_t> endpoints{0x00, 0x81};
    for (const AlternateModel& a : d.Model().alternates) {
        for (const EndpointModel& ep : a.endpoints) endpoints.push_back(ep.bEndpointAddress);
    }
    auto pick = [&](auto& v) { return v[rng() % std::size(v)]; };
    uint64_t now = 0;
    for (int i = 0; i < requests; ++i) {
        now += rng() % 20000;
        SetupPacket s;
        s.bmRequestType = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : pick(RequestTypes);
        s.bRequest = rng() % 8 == 0 ? static_cast<uint8_t>(rng()) : pick(RequestCodes);
        // Three times in four the high byte is 0 to 4 and the low byte 0 to 7, such as 0x0203.
        s.wValue = rng() % 4 == 0 ? static_cast<uint16_t>(rng()) : static_cast<uint16_t>((rng() % 5) << 8 | rng() % 8);
        switch (rng() % 3) {
            // Entity id in the high byte, a small number in the low one: id 9 with 2 gives 0x0902.
            case 0: s.wIndex = static_cast<uint16_t>(pick(ids) << 8 | rng() % 4); break;
            case 1: s.wIndex = pick(endpoints); break;
            default: s.wIndex = static_cast<uint16_t>(rng()); break;
        }
        s.wLength = static_cast<uint16_t>(rng() % 4 == 0 ? rng() % 1024 : rng() % 16);
        Bytes data(s.IsIn() ? 0 : s.wLength);
        Fill(data, rng);
        // Configuring and selecting settings now and then opens endpoints for the packets below.
        // The data is cleared to match the zero wLength.
        if (rng() % 16 == 0) {
            s = {0x00, StandardRequest::SetConfiguration, 1, 0, 0};
            data.clear();
        } else if (rng() % 8 == 0) {
            // pick returns by value, so the reference extends the life of a temporary on either
            // branch.
            const AlternateModel& a = d.Model().alternates.empty() ? AlternateModel{}
                                                                    : pick(d.Model().alternates);
            s = {0x01, StandardRequest::SetInterface, a.bAlternateSetting, a.bInterfaceNumber, 0};
            data.clear();
        }
        ControlReply r = d.Control(s, data, now);
        // A failed ASSERT leaves only this function; the calling test goes on with its next
        // device.
        ASSERT_LE(r.data.size(), s.wLength);
        if (r.status != ControlStatus::Ack) {
            ASSERT_TRUE(r.data.empty());
        }

        uint8_t ep = pick(endpoints);
        uint64_t frame = now / BusUnitHns(d.Speed());
        if (IsInEndpoint(ep)) {
            IsoInPacket p = d.ProducePacket(ep, frame, rng() % 2048);
            ASSERT_TRUE(p.status == IsoStatus::Ok || p.data.empty());
        } else {
            Bytes packet(rng() % 1500);
            Fill(packet, rng);
            d.ConsumePacket(ep, frame, packet);
        }
        if (rng() % 64 == 0) d.AdvanceTo(now);
    }
}

TEST(DeviceRobustness, RandomRequestsAgainstEveryProfile) {
    std::mt19937 rng(20240611);
    for (const std::string& name : ProfileNames()) {
        SCOPED_TRACE(name);
        Device d(*FindProfile(name));
        Hammer(d, rng, 4000);
        EXPECT_GT(d.RequestCount(), 0u);
    }
}

TEST(DeviceRobustness, RandomlyDamagedDescriptors) {
    std::mt19937 rng(7);
    for (const std::string& name : ProfileNames()) {
        SCOPED_TRACE(name);
        for (int variant = 0; variant < 40; ++variant) {
            Profile p = *FindProfile(name);
            Bytes& c = p.configuration;
            // The hits come before the cut, which may leave zero bytes and so no valid modulo.
            for (int hits = 1 + static_cast<int>(rng() % 6); hits > 0; --hits) {
                c[rng() % c.size()] = rng() % 4 == 0 ? 0 : static_cast<uint8_t>(rng());
            }
            if (rng() % 4 == 0) c.resize(rng() % c.size());
            Device d(p);
            Hammer(d, rng, 300);
        }
    }
}

// A clock selector that names itself leads nowhere: the device still
// streams, on a clock of its own, and answers its requests.
TEST(DeviceRobustness, SelectorCycleStreamsOnAClockOfItsOwn) {
    Profile p = *FindProfile("generic-uac2-hs-clock-selector");
    damage::SetSelectorInput(p.configuration, 9, 0, 9);
    Device d(p);
    ASSERT_EQ(d.Control({0x00, StandardRequest::SetConfiguration, 1, 0, 0}, {}, 0).status, ControlStatus::Ack);
    ASSERT_EQ(d.Control({0x01, StandardRequest::SetInterface, 1, 2, 0}, {}, 0).status, ControlStatus::Ack);
    EXPECT_EQ(d.StreamRate(2), 48000u);
    // 48000 frames over 8000 microframes is 6 frames, each of 6 bytes.
    EXPECT_EQ(d.ProducePacket(0x82, 8, 1024).data.size(), 6u * 6);
    EXPECT_EQ(d.Control({0xA1, Uac2Request::Cur, 0x0100, 9 << 8, 1}, {}, 0).data, Bytes{1});
    // Pin 2 reaches a real clock again.
    ASSERT_EQ(d.Control({0x21, Uac2Request::Cur, 0x0100, 11 << 8, 4}, Bytes{0x00, 0x77, 0x01, 0x00}, 0).status,
              ControlStatus::Ack);
    ASSERT_EQ(d.Control({0x21, Uac2Request::Cur, 0x0100, 9 << 8, 1}, Bytes{2}, 0).status, ControlStatus::Ack);
    EXPECT_EQ(d.StreamRate(2), 96000u);
}

}  // namespace
}  // namespace sim::usb
