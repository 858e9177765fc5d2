// The simulated device's default control pipe: standard requests answered
// from its descriptors and state, audio class requests from its clocks,
// units and terminals, fault injection and the request log.
#include "sim/usb/device.h"

#include <gtest/gtest.h>

#include <memory>

#include "sim/usb/descriptor_damage.h"

namespace sim::usb {
namespace {

constexpr uint8_t GetClass = 0xA1;
constexpr uint8_t SetClass = 0x21;

// Fenlow entity IDs (profiles/fenlow_common.cpp).
constexpr uint16_t FenlowClock = 16 << 8;
constexpr uint16_t FenlowRenderFeature = 2 << 8;
constexpr uint16_t FenlowSpeaker = 3 << 8;
constexpr uint16_t FenlowLineIn = 4 << 8;

ControlReply Get(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                 uint64_t now = 0) {
    return d.Control({type, request, value, index, length}, {}, now);
}

ControlReply Set(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& data,
                 uint64_t now = 0) {
    return d.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data, now);
}

std::unique_ptr<Device> Configured(const Profile& p) {
    auto d = std::make_unique<Device>(p);
    EXPECT_EQ(Set(*d, 0x00, StandardRequest::SetConfiguration, 1, 0, {}).status, ControlStatus::Ack);
    d->ClearLog();
    return d;
}

std::unique_ptr<Device> Configured(const char* name) {
    const Profile* p = FindProfile(name);
    EXPECT_NE(p, nullptr) << name;
    return Configured(*p);
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

TEST(DeviceControl, DescriptorsAnswerWithTheRequestedLength) {
    Device d(*FindProfile("fenlow-0c91"));
    const Profile& p = d.GetProfile();
    const Bytes fenlowDevice{0x12, 0x01, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x7C,
                             0x3A, 0x91, 0x0C, 0x00, 0x01, 0x01, 0x02, 0x03, 0x01};
    struct Row {
        const char* name;
        uint16_t wValue;
        uint16_t wIndex;
        uint16_t wLength;
        ControlStatus status;
        Bytes reply;
    } rows[] = {
        {"device", 0x0100, 0, 18, ControlStatus::Ack, fenlowDevice},
        {"device, first 8 bytes", 0x0100, 0, 8, ControlStatus::Ack, Bytes(fenlowDevice.begin(), fenlowDevice.begin() + 8)},
        {"device, more than it has", 0x0100, 0, 255, ControlStatus::Ack, fenlowDevice},
        {"configuration header", 0x0200, 0, 9, ControlStatus::Ack, Bytes(p.configuration.begin(), p.configuration.begin() + 9)},
        {"whole configuration", 0x0200, 0, 0xFFFF, ControlStatus::Ack, p.configuration},
        {"second configuration", 0x0201, 0, 9, ControlStatus::Stall, {}},
        {"LANGIDs", 0x0300, 0, 255, ControlStatus::Ack, {0x06, 0x03, 0x09, 0x04, 0x07, 0x04}},
        {"LANGIDs, first 4 bytes", 0x0300, 0, 4, ControlStatus::Ack, {0x06, 0x03, 0x09, 0x04}},
        {"manufacturer, English", 0x0301, 0x0409, 255, ControlStatus::Ack,
         {0x10, 0x03, 'Q', 0, 'u', 0, 'o', 0, 'r', 0, 'v', 0, 'i', 0, 'x', 0}},
        {"manufacturer, German", 0x0301, 0x0407, 4, ControlStatus::Ack, {0x10, 0x03, 'Q', 0}},
        {"clock name has no German text", 0x0304, 0x0407, 255, ControlStatus::Stall, {}},
        {"unlisted LANGID", 0x0301, 0x0411, 255, ControlStatus::Stall, {}},
        {"absent string index", 0x0309, 0x0409, 255, ControlStatus::Stall, {}},
        {"device qualifier", 0x0600, 0, 10, ControlStatus::Ack, {0x0A, 0x06, 0x00, 0x02, 0xEF, 0x02, 0x01, 0x40, 0x01, 0x00}},
        {"HID report descriptor", 0x2200, 0, 64, ControlStatus::Stall, {}},
    };
    for (const Row& r : rows) {
        ControlReply reply = Get(d, 0x80, StandardRequest::GetDescriptor, r.wValue, r.wIndex, r.wLength);
        EXPECT_EQ(reply.status, r.status) << r.name;
        EXPECT_EQ(reply.data, r.reply) << r.name;
    }
    // Descriptors are there before any configuration, and reading them changes nothing.
    EXPECT_FALSE(d.Configured());
}

TEST(DeviceControl, StandardRequestsFollowTheConfiguration) {
    Device d(*FindProfile("fenlow-0c91"));
    EXPECT_EQ(Get(d, 0x80, StandardRequest::GetConfiguration, 0, 0, 1).data, Bytes{0});
    EXPECT_EQ(Set(d, 0x01, StandardRequest::SetInterface, 1, 1, {}).status, ControlStatus::Stall);  // not configured
    EXPECT_EQ(Set(d, 0x00, StandardRequest::SetAddress, 5, 0, {}).status, ControlStatus::Ack);
    EXPECT_EQ(d.Address(), 5);
    EXPECT_EQ(Set(d, 0x00, StandardRequest::SetConfiguration, 2, 0, {}).status, ControlStatus::Stall);
    EXPECT_EQ(Set(d, 0x00, StandardRequest::SetConfiguration, 1, 0, {}).status, ControlStatus::Ack);
    EXPECT_EQ(Get(d, 0x80, StandardRequest::GetConfiguration, 0, 0, 1).data, Bytes{1});
    EXPECT_EQ(d.CurrentAlternate(1), 0);
    EXPECT_EQ(d.CurrentAlternate(3), 0);  // the firmware-update interface is part of the configuration

    // Interface 1 has settings 0 to 3.
    EXPECT_EQ(Set(d, 0x01, StandardRequest::SetInterface, 4, 1, {}).status, ControlStatus::Stall);
    EXPECT_EQ(Set(d, 0x01, StandardRequest::SetInterface, 0, 7, {}).status, ControlStatus::Stall);
    EXPECT_EQ(Get(d, 0x82, StandardRequest::GetStatus, 0, 0x01, 2).status, ControlStatus::Stall);  // not selected
    EXPECT_EQ(Set(d, 0x01, StandardRequest::SetInterface, 2, 1, {}).status, ControlStatus::Ack);
    EXPECT_EQ(Get(d, 0x81, StandardRequest::GetInterface, 0, 1, 1).data, Bytes{2});
    std::vector<uint8_t> active;
    for (const EndpointModel& ep : d.ActiveEndpoints()) active.push_back(ep.bEndpointAddress);
    EXPECT_EQ(active, (std::vector<uint8_t>{0x01, 0x81}));

    EXPECT_EQ(Get(d, 0x82, StandardRequest::GetStatus, 0, 0x01, 2).data, (Bytes{0, 0}));
    EXPECT_EQ(Set(d, 0x02, StandardRequest::SetFeature, FeatureSelector::EndpointHalt, 0x81, {}).status,
              ControlStatus::Ack);
    EXPECT_EQ(Get(d, 0x82, StandardRequest::GetStatus, 0, 0x81, 2).data, (Bytes{1, 0}));
    EXPECT_EQ(Set(d, 0x02, StandardRequest::ClearFeature, FeatureSelector::EndpointHalt, 0x81, {}).status,
              ControlStatus::Ack);
    EXPECT_FALSE(d.EndpointHalted(0x81));
    EXPECT_EQ(d.ClearHaltCount(0x81), 1u);
    EXPECT_EQ(Set(d, 0x02, StandardRequest::ClearFeature, FeatureSelector::EndpointHalt, 0x82, {}).status,
              ControlStatus::Stall);  // the capture interface is at setting 0

    // A bus-powered device reports so.
    EXPECT_EQ(Get(d, 0x80, StandardRequest::GetStatus, 0, 0, 2).data, (Bytes{0, 0}));
    EXPECT_EQ(Get(*Configured("generic-uac2-hs"), 0x80, StandardRequest::GetStatus, 0, 0, 2).data, (Bytes{1, 0}));

    // Unconfiguring closes every interface.
    EXPECT_EQ(Set(d, 0x00, StandardRequest::SetConfiguration, 0, 0, {}).status, ControlStatus::Ack);
    EXPECT_EQ(d.CurrentAlternate(1), std::nullopt);
}

TEST(DeviceControl, SamplingFrequencySetThenGet) {
    auto d = Configured("fenlow-0c91");
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, FenlowClock, 4).data, Le32(48000));
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, FenlowClock, Le32(96000)).status, ControlStatus::Ack);
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, FenlowClock, 4).data, Le32(96000));
    EXPECT_EQ(d->StreamRate(1), 96000u);
    EXPECT_EQ(d->StreamRate(2), 96000u);
    // A rate the clock does not offer stalls and changes nothing.
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, FenlowClock, Le32(88200)).status, ControlStatus::Stall);
    EXPECT_EQ(d->ClockRate(16), 96000u);
}

TEST(DeviceControl, RangeRepliesAreCutToTheRequestedLength) {
    auto d = Configured("fenlow-0c91");
    const Bytes full{0x03, 0x00,                                                                          //
                     0x44, 0xAC, 0x00, 0x00, 0x44, 0xAC, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              //
                     0x80, 0xBB, 0x00, 0x00, 0x80, 0xBB, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,              //
                     0x00, 0x77, 0x01, 0x00, 0x00, 0x77, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
    for (uint16_t length : {2, 14, 16, 38, 200}) {
        ControlReply r = Get(*d, GetClass, Uac2Request::Range, 0x0100, FenlowClock, length);
        ASSERT_EQ(r.status, ControlStatus::Ack);
        EXPECT_EQ(r.data, Bytes(full.begin(), full.begin() + std::min<size_t>(length, full.size()))) << length;
    }
}

TEST(DeviceControl, ClockIsInvalidForTheSettlingTimeAfterARateChange) {
    auto d = Configured("fenlow-0c91");  // settles in 10 ms
    const uint64_t t0 = 5000000;
    auto valid = [&](uint64_t now) { return Get(*d, GetClass, Uac2Request::Cur, 0x0200, FenlowClock, 1, now).data; };
    EXPECT_EQ(valid(t0), Bytes{1});
    ASSERT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, FenlowClock, Le32(44100), t0).status, ControlStatus::Ack);
    EXPECT_EQ(valid(t0), Bytes{0});
    EXPECT_EQ(valid(t0 + 99999), Bytes{0});
    EXPECT_EQ(valid(t0 + 100000), Bytes{1});
    // A forced answer wins over the timing.
    d->SetClockValidOverride(16, false);
    EXPECT_EQ(valid(t0 + 900000), Bytes{0});
    d->SetClockValidOverride(16, std::nullopt);
    EXPECT_EQ(valid(t0 + 900000), Bytes{1});
}

TEST(DeviceControl, ClockSelectorPinChoosesTheStreamClock) {
    auto d = Configured("generic-uac2-hs-clock-selector");
    constexpr uint16_t Selector = 9 << 8;
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, Selector, 1).data, Bytes{1});
    EXPECT_EQ(d->StreamRate(1), 44100u);
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, Selector, {2}).status, ControlStatus::Ack);
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, Selector, 1).data, Bytes{2});
    EXPECT_EQ(d->StreamRate(1), 48000u);
    EXPECT_EQ(d->StreamRate(2), 48000u);
    for (uint8_t bad : {0, 3}) {
        EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, Selector, {bad}).status, ControlStatus::Stall);
    }
    EXPECT_EQ(d->SelectorPin(9), 2);
    // Each source answers for itself.
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, 10 << 8, 4).data, Le32(44100));
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Range, 0x0100, 11 << 8, 2).data, (Bytes{3, 0}));
}

TEST(DeviceControl, VolumeIsFittedToTheRanges) {
    Profile p = *FindProfile("generic-uac2-hs");
    p.behaviour.featureUnits[0].volumeRanges = {{-6400, -5120, 256}, {-2560, 0, 128}};
    auto d = Configured(p);
    constexpr uint16_t Unit = 2 << 8;
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Range, 0x0200, Unit, 64).data,
              (Bytes{0x02, 0x00, 0x00, 0xE7, 0x00, 0xEC, 0x00, 0x01, 0x00, 0xF6, 0x00, 0x00, 0x80, 0x00}));
    struct Row {
        int16_t set;
        int16_t stored;
    } rows[] = {
        {0x0500, 0},          // above the top: the top
        {-7000, -6400},       // below the bottom: the bottom
        {-4000, -5120},       // in the gap, nearer the first subrange
        {-3000, -2560},       // in the gap, nearer the second
        {-100, -128},         // onto the 1/2 dB grid, downwards
        {-6000, -6144},       // onto the 1 dB grid of the first subrange
        {INT16_MIN, INT16_MIN},  // -infinity stays
    };
    for (const Row& r : rows) {
        ASSERT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0201, Unit,
                      {uint8_t(r.set), uint8_t(static_cast<uint16_t>(r.set) >> 8)}).status,
                  ControlStatus::Ack);
        EXPECT_EQ(d->Volume(2, 1), r.stored) << r.set;
        int16_t readBack = static_cast<int16_t>(GetLe16(Get(*d, GetClass, Uac2Request::Cur, 0x0201, Unit, 2).data.data()));
        EXPECT_EQ(readBack, r.stored);
    }
}

TEST(DeviceControl, FeatureControlsFollowTheDescriptor) {
    // Channel 1 of unit 2: volume made read-only in the descriptor.
    Profile p = *FindProfile("generic-uac2-hs");
    size_t unit = RequireDescriptor(p.configuration, DescriptorQuery::Entity(2));
    damage::SetLe32(p.configuration, unit + 5 + 4, Uac2ControlReadOnly(1));
    auto d = Configured(p);
    constexpr uint16_t Unit = 2 << 8;
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0201, Unit, 2).status, ControlStatus::Ack);
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0201, Unit, {0x00, 0xF0}).status, ControlStatus::Stall);
    EXPECT_EQ(d->Volume(2, 1), 0);
    // Mute exists on the master channel only.
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, Unit, {1}).status, ControlStatus::Ack);
    EXPECT_EQ(d->Mute(2, 0), true);
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, Unit, 1).data, Bytes{1});
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0101, Unit, {1}).status, ControlStatus::Stall);
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0103, Unit, 1).status, ControlStatus::Stall);  // no channel 3
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Range, 0x0100, Unit, 8).status, ControlStatus::Stall);
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, Unit, {1, 0}).status, ControlStatus::Stall);  // 2-byte mute
}

TEST(DeviceControl, Uac1FeatureUnitMinMaxRes) {
    auto d = Configured("generic-uac1-fs");
    constexpr uint16_t Unit = 2 << 8;
    struct Row {
        uint8_t bRequest;
        uint16_t wValue;
        ControlStatus status;
        Bytes reply;
    } rows[] = {
        {Uac1Request::GetMin, 0x0200, ControlStatus::Ack, {0x00, 0xC4}},  // -60 dB
        {Uac1Request::GetMax, 0x0201, ControlStatus::Ack, {0x00, 0x00}},
        {Uac1Request::GetRes, 0x0202, ControlStatus::Ack, {0x00, 0x01}},  // 1 dB
        {Uac1Request::GetCur, 0x0200, ControlStatus::Ack, {0x00, 0x00}},
        {Uac1Request::GetCur, 0x0100, ControlStatus::Ack, {0x00}},
        {Uac1Request::GetMin, 0x0100, ControlStatus::Stall, {}},   // mute has no range
        {Uac1Request::GetCur, 0x0101, ControlStatus::Stall, {}},   // channel 1 has no mute
        {Uac2Request::Range, 0x0200, ControlStatus::Stall, {}},    // a 2.0 request on a 1.0 device
    };
    for (const Row& r : rows) {
        ControlReply reply = Get(*d, GetClass, r.bRequest, r.wValue, Unit, 2);
        EXPECT_EQ(reply.status, r.status) << int(r.bRequest) << " " << r.wValue;
        EXPECT_EQ(reply.data, r.reply) << int(r.bRequest) << " " << r.wValue;
    }
    EXPECT_EQ(Set(*d, SetClass, Uac1Request::SetCur, 0x0201, Unit, {0x00, 0xF6}).status, ControlStatus::Ack);
    EXPECT_EQ(d->Volume(2, 1), -2560);
    EXPECT_EQ(Set(*d, SetClass, Uac1Request::SetMin, 0x0201, Unit, {0x00, 0xF6}).status, ControlStatus::Stall);
}

TEST(DeviceControl, Uac1EndpointSamplingFrequency) {
    auto async = Configured("generic-uac1-fs-async");
    EXPECT_EQ(Get(*async, 0xA2, Uac1Request::GetCur, 0x0100, 0x01, 3).data, (Bytes{0x44, 0xAC, 0x00}));
    EXPECT_EQ(Set(*async, 0x22, Uac1Request::SetCur, 0x0100, 0x01, {0x80, 0xBB, 0x00}).status, ControlStatus::Ack);
    EXPECT_EQ(Get(*async, 0xA2, Uac1Request::GetCur, 0x0100, 0x01, 3).data, (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(async->StreamRate(1), 48000u);
    EXPECT_EQ(async->StreamRate(2), 48000u);  // one clock for the whole device
    EXPECT_EQ(Get(*async, 0xA2, Uac1Request::GetCur, 0x0100, 0x82, 3).data, (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(Set(*async, 0x22, Uac1Request::SetCur, 0x0100, 0x01, {0x00, 0x7D, 0x00}).status,
              ControlStatus::Stall);  // 32 kHz is not offered
    EXPECT_EQ(Set(*async, 0x22, Uac1Request::SetCur, 0x0100, 0x03, {0x80, 0xBB, 0x00}).status,
              ControlStatus::Stall);  // no such endpoint

    // The adaptive device's capture endpoint has no frequency control: it
    // tells the device's rate, which its render endpoint sets, or stalls
    // when its profile says so.
    auto adaptive = Configured("generic-uac1-fs");
    EXPECT_EQ(Set(*adaptive, 0x22, Uac1Request::SetCur, 0x0100, 0x82, {0x80, 0xBB, 0x00}).status,
              ControlStatus::Stall);
    EXPECT_EQ(Get(*adaptive, 0xA2, Uac1Request::GetCur, 0x0100, 0x82, 3).data, (Bytes{0x44, 0xAC, 0x00}));
    EXPECT_EQ(Set(*adaptive, 0x22, Uac1Request::SetCur, 0x0100, 0x01, {0x80, 0xBB, 0x00}).status, ControlStatus::Ack);
    EXPECT_EQ(Get(*adaptive, 0xA2, Uac1Request::GetCur, 0x0100, 0x82, 3).data, (Bytes{0x80, 0xBB, 0x00}));
    EXPECT_EQ(adaptive->StreamRate(2), 48000u);
    Profile strict = *FindProfile("generic-uac1-fs");
    strict.behaviour.uac1GetCurWithoutControl = false;
    EXPECT_EQ(Get(*Configured(strict), 0xA2, Uac1Request::GetCur, 0x0100, 0x82, 3).status, ControlStatus::Stall);
}

TEST(DeviceControl, ConnectorReportsWhatIsPluggedIn) {
    auto d = Configured("fenlow-0c92");
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0200, FenlowSpeaker, 6).data, (Bytes{2, 0x03, 0, 0, 0, 0}));
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0200, FenlowLineIn, 6).data, (Bytes{6, 0, 0, 0, 0, 0}));
    d->SetConnector(3, {0, 0, 0});
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0200, FenlowSpeaker, 6).data, (Bytes{0, 0, 0, 0, 0, 0}));
    // The streaming terminal declares no connector control.
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0200, 1 << 8, 6).status, ControlStatus::Stall);
}

TEST(DeviceControl, StreamModeVendorRequest) {
    auto d = Configured("fenlow-0c91");
    EXPECT_EQ(Set(*d, 0x41, 0x00, 1, 1, {}).status, ControlStatus::Ack);
    EXPECT_EQ(d->StreamMode(1), 1);
    EXPECT_EQ(d->StreamMode(2), 0);
    struct Row {
        uint8_t bmRequestType;
        uint8_t bRequest;
        uint16_t wValue;
        uint16_t wIndex;
    } refused[] = {
        {0x41, 0x00, 2, 2},  // no mode 2
        {0x41, 0x00, 1, 0},  // the control interface
        {0x41, 0x00, 1, 3},  // the firmware-update interface
        {0x41, 0x01, 1, 2},  // another request code
        {0x40, 0x00, 1, 2},  // device recipient
    };
    for (const Row& r : refused) {
        EXPECT_EQ(Set(*d, r.bmRequestType, r.bRequest, r.wValue, r.wIndex, {}).status, ControlStatus::Stall);
    }
    EXPECT_EQ(d->StreamMode(2), 0);
    EXPECT_EQ(Set(*Configured("fenlow-0c93"), 0x41, 0x00, 0, 1, {}).status, ControlStatus::Stall);
}

TEST(DeviceControl, UnknownAndMalformedRequestsStallAndChangeNothing) {
    auto d = Configured("fenlow-0c91");
    const SetupPacket requests[] = {
        {0x80, 0x33, 0, 0, 2},                     // no such standard request
        {0xE0, 0x01, 0, 0, 0},                     // reserved request type
        {0xC1, 0x00, 1, 1, 0},                     // vendor IN
        {GetClass, Uac2Request::Cur, 0x0100, 42 << 8, 4},  // no entity 42
        {GetClass, 0x05, 0x0100, FenlowClock, 4},           // no such class request
        {GetClass, Uac2Request::Cur, 0x0300, FenlowClock, 4},  // no such clock control
        {GetClass, Uac2Request::Cur, 0x0101, FenlowClock, 4},  // clocks have no channels
        {SetClass, Uac2Request::Range, 0x0100, FenlowClock, 14},
        {SetClass, Uac2Request::Cur, 0x0100, FenlowClock, 3},   // 3 bytes for a 4-byte control
        {SetClass, Uac2Request::Cur, 0x0200, FenlowClock, 1},   // validity is read-only
        {GetClass, Uac2Request::Cur, 0x0100, FenlowClock | 1, 4},  // interface 1 is no control interface
        {0xA2, Uac1Request::GetCur, 0x0100, 0x01, 3},      // a 1.0 endpoint request on a 2.0 device
        {0x22, Uac2Request::Cur, 0x0100, FenlowRenderFeature, 2},  // class SET to an endpoint
        {0x00, StandardRequest::SetConfiguration, 0x0101, 0, 0},
        {0x80, StandardRequest::SynchFrame, 0, 0x01, 2},
    };
    for (const SetupPacket& s : requests) {
        Bytes data(s.IsIn() ? 0 : s.wLength, 0x55);
        ControlReply r = d->Control(s, data, 0);
        EXPECT_EQ(r.status, ControlStatus::Stall)
            << std::hex << int(s.bmRequestType) << " " << int(s.bRequest) << " " << s.wValue << " " << s.wIndex;
        EXPECT_TRUE(r.data.empty());
    }
    EXPECT_EQ(d->ClockRate(16), 48000u);
    EXPECT_TRUE(d->Configured());
    // Class requests need a configured device.
    Device fresh(*FindProfile("fenlow-0c91"));
    EXPECT_EQ(Get(fresh, GetClass, Uac2Request::Cur, 0x0100, FenlowClock, 4).status, ControlStatus::Stall);
}

TEST(DeviceControl, InjectedFaults) {
    auto d = Configured("fenlow-0c91");
    const RequestMatch freq{.bmRequestType = GetClass, .bRequest = Uac2Request::Cur, .wValue = 0x0100,
                            .wIndex = FenlowClock};

    d->AddFault({.match = freq, .action = FaultAction::Stall, .times = 1});
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, FenlowClock, 4).status, ControlStatus::Stall);
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Cur, 0x0100, FenlowClock, 4).status, ControlStatus::Ack);

    int always = d->AddFault({.match = {.bRequest = Uac2Request::Range}, .action = FaultAction::ShortReply,
                              .replyLimit = 5, .times = 0});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Get(*d, GetClass, Uac2Request::Range, 0x0100, FenlowClock, 38).data.size(), 5u);
    }
    d->RemoveFault(always);
    EXPECT_EQ(Get(*d, GetClass, Uac2Request::Range, 0x0100, FenlowClock, 38).data.size(), 38u);

    // A stalled SET is not carried out; a delayed one is, and says when it completes.
    d->AddFault({.match = {.bmRequestType = SetClass}, .action = FaultAction::Stall});
    EXPECT_EQ(Set(*d, SetClass, Uac2Request::Cur, 0x0100, FenlowClock, Le32(96000)).status, ControlStatus::Stall);
    EXPECT_EQ(d->ClockRate(16), 48000u);
    d->AddFault({.match = {.bmRequestType = SetClass}, .action = FaultAction::Delay, .delayHns = 30000});
    ControlReply delayed = Set(*d, SetClass, Uac2Request::Cur, 0x0100, FenlowClock, Le32(96000));
    EXPECT_EQ(delayed.status, ControlStatus::Ack);
    EXPECT_EQ(delayed.delayHns, 30000u);
    EXPECT_EQ(d->ClockRate(16), 96000u);

    d->AddFault({.match = {.bRequest = StandardRequest::GetDescriptor, .wValue = 0x0300},
                 .action = FaultAction::ReplaceReply, .reply = {0x02, 0x03}});
    EXPECT_EQ(Get(*d, 0x80, StandardRequest::GetDescriptor, 0x0300, 0, 4).data, (Bytes{0x02, 0x03}));
    EXPECT_EQ(Get(*d, 0x80, StandardRequest::GetDescriptor, 0x0300, 0, 4).data.size(), 4u);

    d->AddFault({.match = {.bmRequestType = 0x41}, .action = FaultAction::NeverComplete});
    ControlReply hung = Set(*d, 0x41, 0x00, 1, 1, {});
    EXPECT_TRUE(hung.neverCompletes);
    EXPECT_EQ(d->StreamMode(1), 0);
}

TEST(DeviceControl, RequestLogKeepsOrderDataAndOutcome) {
    auto d = Configured("fenlow-0c91");
    EXPECT_EQ(d->LogSize(), 0u);
    Get(*d, GetClass, Uac2Request::Cur, 0x0100, FenlowClock, 4, 100);
    Set(*d, SetClass, Uac2Request::Cur, 0x0100, FenlowClock, Le32(44100), 200);
    Set(*d, 0x01, StandardRequest::SetInterface, 1, 1, {}, 300);
    Get(*d, 0x80, StandardRequest::GetDescriptor, 0x0309, 0x0409, 255, 400);

    std::vector<RequestLogEntry> log = d->Log();
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].timeHns, 100u);
    EXPECT_EQ(log[0].data, Le32(48000));  // the reply
    EXPECT_EQ(log[1].setup.bmRequestType, SetClass);
    EXPECT_EQ(log[1].data, Le32(44100));  // the host's data
    EXPECT_EQ(log[2].setup.bRequest, StandardRequest::SetInterface);
    EXPECT_EQ(log[2].status, ControlStatus::Ack);
    EXPECT_EQ(log[3].status, ControlStatus::Stall);
    EXPECT_FALSE(log[3].faulted);
    d->ClearLog();
    EXPECT_TRUE(d->Log().empty());
}

TEST(DeviceControl, RemovedDeviceAnswersNothing) {
    auto d = Configured("fenlow-0c91");
    Set(*d, 0x01, StandardRequest::SetInterface, 1, 2, {});
    d->ClearLog();
    d->Remove();
    EXPECT_EQ(Get(*d, 0x80, StandardRequest::GetDescriptor, 0x0100, 0, 18).status, ControlStatus::NoDevice);
    EXPECT_EQ(d->ProducePacket(0x82, 8, 1024).status, IsoStatus::DeviceRemoved);
    EXPECT_EQ(d->ConsumePacket(0x01, 8, Bytes(48, 0)), IsoStatus::DeviceRemoved);
    EXPECT_EQ(d->LogSize(), 0u);
}

}  // namespace
}  // namespace sim::usb
