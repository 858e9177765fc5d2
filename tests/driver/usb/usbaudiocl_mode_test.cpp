// Volume and mute of a feature unit in both class releases, the volume
// range, clock validity (in virtual time, through a clock selector too), and
// the vendor stream-mode request over every streaming interface. The
// simulated device's request log shows what reached it, and what did not.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/audio_function.h"
#include "usbaudiocl_fixture.h"
#include "support/exact_sleep.h"

namespace {

using namespace audiotest;
using sim::usb::ConfigurationBuilder;
using sim::usb::FaultAction;
using sim::usb::RequestFault;
using sim::usb::UacVersion;
using sim::usb::UsbSpeed;
using sim::usb::Uac1Control;
using sim::usb::Uac2ControlReadOnly;
using sim::usb::Uac2ControlReadWrite;

constexpr uint8_t Unit = 2;
constexpr uint16_t UnitIndex = 0x0200;      // unit 2 on Audio Control interface 0
constexpr uint8_t Clock44 = 10;
constexpr uint8_t Clock48 = 11;
constexpr uint8_t Selector = 9;
constexpr uint64_t SettleHns = 20 * 10000;  // CLOCK_VALID reads 0 this long after a rate change
constexpr SHORT Db = 256;                   // volume unit: 1/256 dB
constexpr uint16_t ClockValid = 0x0200;     // CS_CLOCK_VALID_CONTROL, channel 0
constexpr uint16_t SelectorControl = 0x0100;

struct DeviceShape {
    UacVersion Version = UacVersion::Uac2;
    bool ClockSelector = false;     // 2.0: both terminals follow selector 9 over clocks 10 and 11
    int StreamingInterfaces = 2;    // 0, 1 (render) or 2 (render and capture)
    bool StreamMode = true;         // the device accepts the vendor stream-mode request
};

// IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker) on interface 1, IT 4
// (microphone) -> OT 6 (USB streaming) on interface 2. Feature unit 2:
// master mute and volume, channel 1 volume only, channel 2 nothing in 1.0
// and read-only volume in 2.0. Volume subranges -60..-20 dB in 1 dB and
// -20..0 dB in 0.5 dB steps; the master starts muted at -10 dB.
sim::usb::Profile ModeDevice(const DeviceShape& shape)
{
    bool uac2 = shape.Version == UacVersion::Uac2;
    uint8_t terminalClock = shape.ClockSelector ? Selector : Clock44;
    ConfigurationBuilder b(shape.Version, uac2 ? UsbSpeed::High : UsbSpeed::Full);
    b.AcInterface(0);
    if (uac2) {
        b.ClockSource({.bClockID = Clock44, .bmControls = 0x07});
        if (shape.ClockSelector) {
            b.ClockSource({.bClockID = Clock48, .bmControls = 0x07});
            b.ClockSelector({.bClockID = Selector, .baCSourceID = {Clock44, Clock48}});
        }
    }
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming,
                     .bCSourceID = terminalClock});
    std::vector<uint32_t> controls =
        uac2 ? std::vector<uint32_t>{Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1), Uac2ControlReadWrite(1),
                                     Uac2ControlReadOnly(1)}
             : std::vector<uint32_t>{Uac1Control(0) | Uac1Control(1), Uac1Control(1), 0};
    b.FeatureUnit({.bUnitID = Unit, .bSourceID = 1, .bControlSize = 1, .bmaControls = controls});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = Unit,
                      .bCSourceID = terminalClock});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = sim::usb::TerminalType::Microphone,
                     .bCSourceID = terminalClock});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bSourceID = 4,
                      .bCSourceID = terminalClock});
    if (shape.StreamingInterfaces >= 1)
        sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{2, 16}},
                                            .rates = {48000}});
    if (shape.StreamingInterfaces >= 2)
        sim::usb::AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .alternates = {{2, 16}},
                                            .dataEndpoint = 0x82, .rates = {48000}});
    sim::usb::Profile p = MakeProfile(b.Build(), uac2 ? UsbSpeed::High : UsbSpeed::Full);
    p.behaviour.clocks = {
        {.clockId = Clock44, .initialHz = 44100, .ranges = {{44100, 48000, 3900}}, .validDelayHns = SettleHns},
        {.clockId = Clock48, .initialHz = 48000, .ranges = {{48000, 96000, 48000}}, .validDelayHns = SettleHns}};
    if (!shape.ClockSelector)
        p.behaviour.clocks.pop_back();
    p.behaviour.featureUnits = {{.unitId = Unit,
                                 .volumeRanges = {{-60 * Db, -20 * Db, 256}, {-20 * Db, 0, 128}},
                                 .initialVolume = -10 * Db,
                                 .initialMute = true}};
    p.behaviour.streamMode.supported = shape.StreamMode;
    return p;
}

class ModeTest : public AudioDeviceTest {
protected:
    std::vector<Req> Requests() const
    {
        std::vector<Req> out;
        for (const sim::usb::RequestLogEntry& e : ClassRequests())
            out.push_back({e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength});
        return out;
    }
    CUSBAudioFeatureUnit* FeatureUnit()
    {
        CUSBAudioEntity* e = Cl->FindEntity(Unit);
        return e && e->GetKind() == EntityKind::FeatureUnit ? static_cast<CUSBAudioFeatureUnit*>(e) : nullptr;
    }
    void Stall(uint8_t type, uint8_t request, std::optional<uint16_t> value, std::optional<uint16_t> index)
    {
        RequestFault f;
        f.match = {type, request, value, index};
        Device->AddFault(f);
    }
    static void Wait(uint64_t hns)
    {
        SleepExactlyHns(hns);
    }
};

// ---------------------------------------------------------------------------
// Mute and volume

TEST_F(ModeTest, MuteAndVolumeRequestsInBothReleases)
{
    enum class Op { GetMute, SetMute, GetVolume, SetVolume };
    enum class Fault { None, Stall, ShortReply };
    struct Row {
        const char* What;
        Op Operation;
        UCHAR Channel;
        SHORT Value;            // SET: what is written; GET: what comes back
        NTSTATUS Status;
        std::optional<Req> Sent;    // nullopt: nothing reaches the device
        bool NullUnit = false;
        Fault Injected = Fault::None;
    };
    constexpr uint16_t Mute0 = 0x0100, Volume0 = 0x0200, Volume1 = 0x0201;
    for (UacVersion version : {UacVersion::Uac2, UacVersion::Uac1}) {
        bool is2 = version == UacVersion::Uac2;
        uint8_t getCur = is2 ? 0x01 : 0x81;
        const Row rows[] = {
            {"mute GET", Op::GetMute, 0, 1, STATUS_SUCCESS, Req{0xA1, getCur, Mute0, UnitIndex, 1}},
            {"mute SET", Op::SetMute, 0, 0, STATUS_SUCCESS, Req{0x21, 0x01, Mute0, UnitIndex, 1}},
            {"volume GET", Op::GetVolume, 0, -10 * Db, STATUS_SUCCESS, Req{0xA1, getCur, Volume0, UnitIndex, 2}},
            {"volume SET", Op::SetVolume, 0, -30 * Db, STATUS_SUCCESS, Req{0x21, 0x01, Volume0, UnitIndex, 2}},
            {"volume SET, channel 1", Op::SetVolume, 1, -5 * Db, STATUS_SUCCESS,
             Req{0x21, 0x01, Volume1, UnitIndex, 2}},
            // Refused before the device: a channel without mute, a channel
            // without any control (1.0) or with a read-only one (2.0), a
            // channel beyond bmaControls, a null unit.
            {"mute GET, channel 1 without mute", Op::GetMute, 1, 0, STATUS_NOT_SUPPORTED, std::nullopt},
            {"mute SET, channel 1 without mute", Op::SetMute, 1, 1, STATUS_NOT_SUPPORTED, std::nullopt},
            {"volume SET, channel 2", Op::SetVolume, 2, 0, STATUS_NOT_SUPPORTED, std::nullopt},
            {"volume GET, channel 3 of 3", Op::GetVolume, 3, 0, STATUS_NOT_SUPPORTED, std::nullopt},
            {"mute GET, null unit", Op::GetMute, 0, 0, STATUS_INVALID_PARAMETER, std::nullopt, true},
            {"mute SET, null unit", Op::SetMute, 0, 1, STATUS_INVALID_PARAMETER, std::nullopt, true},
            {"volume GET, null unit", Op::GetVolume, 0, 0, STATUS_INVALID_PARAMETER, std::nullopt, true},
            {"volume SET, null unit", Op::SetVolume, 0, 0, STATUS_INVALID_PARAMETER, std::nullopt, true},
            // What a failed GET leaves behind is 0, not what was there before.
            {"volume GET stalled", Op::GetVolume, 0, 0, STATUS_UNSUCCESSFUL,
             Req{0xA1, getCur, Volume0, UnitIndex, 2}, false, Fault::Stall},
            {"volume GET answered with 1 byte", Op::GetVolume, 0, 0, STATUS_DEVICE_PROTOCOL_ERROR,
             Req{0xA1, getCur, Volume0, UnitIndex, 2}, false, Fault::ShortReply},
            {"mute GET answered with no byte", Op::GetMute, 0, 0, STATUS_DEVICE_PROTOCOL_ERROR,
             Req{0xA1, getCur, Mute0, UnitIndex, 1}, false, Fault::ShortReply},
        };
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ModeDevice({.Version = version})));
        ASSERT_NE(nullptr, FeatureUnit());
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(is2 ? "2.0 " : "1.0 ") + row.What);
            CUSBAudioFeatureUnit* unit = row.NullUnit ? nullptr : FeatureUnit();
            Device->ClearLog();
            Device->ClearFaults();
            if (row.Injected != Fault::None) {
                RequestFault f;
                f.match = {row.Sent->Type, row.Sent->Request, row.Sent->Value, row.Sent->Index};
                f.action = row.Injected == Fault::Stall ? FaultAction::Stall : FaultAction::ShortReply;
                f.replyLimit = row.Sent->Length - 1;
                Device->AddFault(f);
            }
            bool isMute = row.Operation == Op::GetMute || row.Operation == Op::SetMute;
            switch (row.Operation) {
            case Op::GetMute: {
                UCHAR mute = 0xAA;
                EXPECT_EQ(row.Status, Cl->GetMute(unit, row.Channel, &mute));
                EXPECT_EQ(row.Value, mute);
                break;
            }
            case Op::SetMute:
                EXPECT_EQ(row.Status, Cl->SetMute(unit, row.Channel, (UCHAR)row.Value));
                break;
            case Op::GetVolume: {
                SHORT volume = 0x5555;
                EXPECT_EQ(row.Status, Cl->GetVolume(unit, row.Channel, &volume));
                EXPECT_EQ(row.Value, volume);
                break;
            }
            case Op::SetVolume:
                EXPECT_EQ(row.Status, Cl->SetVolume(unit, row.Channel, row.Value));
                break;
            }
            std::vector<sim::usb::RequestLogEntry> log = ClassRequests();
            if (!row.Sent) {
                EXPECT_TRUE(log.empty());
                continue;
            }
            ASSERT_EQ(1u, log.size());
            EXPECT_EQ(*row.Sent, Requests()[0]);
            bool isSet = row.Operation == Op::SetMute || row.Operation == Op::SetVolume;
            if (isSet && row.Status == STATUS_SUCCESS) {
                // The data stage is little-endian, and the device took it.
                if (isMute) {
                    EXPECT_EQ(Bytes{(uint8_t)row.Value}, log[0].data);
                    EXPECT_EQ(row.Value != 0, Device->Mute(Unit, row.Channel).value_or(!row.Value));
                } else {
                    EXPECT_EQ((Bytes{(uint8_t)row.Value, (uint8_t)((uint16_t)row.Value >> 8)}), log[0].data);
                    EXPECT_EQ(row.Value, Device->Volume(Unit, row.Channel).value_or(1));
                }
            }
        }
        Unplug();
    }
}

// ---------------------------------------------------------------------------
// Volume range

TEST_F(ModeTest, VolumeRange)
{
    enum class Fault { None, StallMin, StallMax, ShortRange, NoSubrange };
    struct Row {
        const char* What;
        UacVersion Version;
        UCHAR Channel;
        Fault Injected;
        NTSTATUS Status;
        SHORT Minimum, Maximum;
        USHORT Resolution;
        std::vector<Req> Sent;
        bool NullUnit = false;
    };
    const Req range = {0xA1, 0x02, 0x0200, UnitIndex, 8};
    const Req min = {0xA1, 0x82, 0x0200, UnitIndex, 2};
    const Req max = {0xA1, 0x83, 0x0200, UnitIndex, 2};
    const Req res = {0xA1, 0x84, 0x0200, UnitIndex, 2};
    const Row rows[] = {
        // 2.0: one RANGE request; of two subranges the first is reported.
        {"2.0, two subranges", UacVersion::Uac2, 0, Fault::None, STATUS_SUCCESS, -60 * Db, -20 * Db, 256, {range}},
        {"2.0, read-only channel 2", UacVersion::Uac2, 2, Fault::None, STATUS_SUCCESS, -60 * Db, -20 * Db, 256,
         {range}},
        {"2.0, reply cut after the first value", UacVersion::Uac2, 0, Fault::ShortRange,
         STATUS_DEVICE_PROTOCOL_ERROR, 0, 0, 0, {range}},
        {"2.0, no subrange", UacVersion::Uac2, 0, Fault::NoSubrange, STATUS_DEVICE_PROTOCOL_ERROR, 0, 0, 0, {range}},
        {"2.0, channel 3 of 3", UacVersion::Uac2, 3, Fault::None, STATUS_NOT_SUPPORTED, 0, 0, 0, {}},
        {"2.0, null unit", UacVersion::Uac2, 0, Fault::None, STATUS_INVALID_PARAMETER, 0, 0, 0, {}, true},
        // 1.0: MIN, MAX and RES (the device's overall limits, its first
        // resolution); the first failure stops.
        {"1.0", UacVersion::Uac1, 0, Fault::None, STATUS_SUCCESS, -60 * Db, 0, 256, {min, max, res}},
        {"1.0, GET MAX stalls", UacVersion::Uac1, 0, Fault::StallMax, STATUS_UNSUCCESSFUL, -60 * Db, 0, 0,
         {min, max}},
        {"1.0, GET MIN stalls", UacVersion::Uac1, 0, Fault::StallMin, STATUS_UNSUCCESSFUL, 0, 0, 0, {min}},
        {"1.0, channel 2 without volume", UacVersion::Uac1, 2, Fault::None, STATUS_NOT_SUPPORTED, 0, 0, 0, {}},
        {"1.0, null unit", UacVersion::Uac1, 0, Fault::None, STATUS_INVALID_PARAMETER, 0, 0, 0, {}, true},
    };
    std::optional<UacVersion> plugged;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        if (plugged != row.Version) {
            Unplug();
            ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ModeDevice({.Version = row.Version})));
            plugged = row.Version;
        }
        Device->ClearLog();
        Device->ClearFaults();
        RequestFault f;
        switch (row.Injected) {
        case Fault::None:
            break;
        case Fault::StallMin:
        case Fault::StallMax:
            Stall(0xA1, row.Injected == Fault::StallMin ? 0x82 : 0x83, std::nullopt, std::nullopt);
            break;
        case Fault::ShortRange:
            f.match = {0xA1, 0x02, 0x0200, UnitIndex};
            f.action = FaultAction::ShortReply;
            f.replyLimit = 4;
            Device->AddFault(f);
            break;
        case Fault::NoSubrange:
            // wNumSubRanges 0, followed by bytes that describe nothing.
            f.match = {0xA1, 0x02, 0x0200, UnitIndex};
            f.action = FaultAction::ReplaceReply;
            f.reply = {0, 0, 0x00, 0xC4, 0x00, 0xEC, 0x00, 0x01};
            Device->AddFault(f);
            break;
        }
        SHORT minimum = 0x5555, maximum = 0x5555;
        USHORT resolution = 0x5555;
        CUSBAudioFeatureUnit* unit = row.NullUnit ? nullptr : FeatureUnit();
        EXPECT_EQ(row.Status, Cl->GetVolumeRange(unit, row.Channel, &minimum, &maximum, &resolution));
        EXPECT_EQ(row.Minimum, minimum);
        EXPECT_EQ(row.Maximum, maximum);
        EXPECT_EQ(row.Resolution, resolution);
        std::vector<Req> sent = row.Sent;
        for (Req& r : sent)
            r.Value = (uint16_t)(0x0200 | row.Channel);
        EXPECT_EQ(sent, Requests());
    }
}

// ---------------------------------------------------------------------------
// Clock validity

TEST_F(ModeTest, Uac1ClockIsStableWithoutAsking)
{
    PlugAndConfigure(ModeDevice({.Version = UacVersion::Uac1}));
    EXPECT_TRUE(Cl->IsClockStable(0));
    EXPECT_TRUE(Cl->IsClockStable(1));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ModeTest, ClockIsNotStableWhileItSettlesAfterARateChange)
{
    PlugAndConfigure(ModeDevice({}));
    CUSBAudioClockEntity* clock = AsClock(Cl->FindEntity(Clock44));
    ASSERT_NE(nullptr, clock);
    ASSERT_EQ(clock, CUSBAudioCL::GetClock(Cl->RenderNode));

    EXPECT_TRUE(Cl->IsClockStable(0));
    EXPECT_EQ(std::vector<Req>{(Req{0xA1, 0x01, ClockValid, Clock44 << 8, 1})}, Requests());

    ASSERT_EQ(STATUS_SUCCESS, clock->SetFrequency(48000));
    uint64_t changed = machine::Now();
    EXPECT_FALSE(Cl->IsClockStable(0));
    EXPECT_FALSE(Cl->IsClockStable(1));     // capture follows the same clock
    Wait(SettleHns - 1);
    EXPECT_FALSE(Cl->IsClockStable(0));
    Wait(1);
    EXPECT_EQ(changed + SettleHns, machine::Now());
    EXPECT_TRUE(Cl->IsClockStable(0));
    EXPECT_TRUE(Cl->IsClockStable(1));
}

TEST_F(ModeTest, ThroughASelectorTheSelectedClockIsAsked)
{
    PlugAndConfigure(ModeDevice({.ClockSelector = true}));
    auto* selector = static_cast<CUSBAudioClockSelector*>(Cl->FindEntity(Selector));
    CUSBAudioClockEntity* clock48 = AsClock(Cl->FindEntity(Clock48));
    ASSERT_NE(nullptr, clock48);
    ASSERT_EQ(EntityKind::ClockSelector, selector->GetKind());

    // The clock behind pin 2 settles; the one behind pin 1 stays valid.
    ASSERT_EQ(STATUS_SUCCESS, clock48->SetFrequency(96000));
    struct Row {
        const char* What;
        UCHAR Pin;
        uint64_t WaitHns;
        bool Stable;
        uint8_t Asked;
    };
    const Row rows[] = {
        {"pin 2, settling", 2, 0, false, Clock48},
        {"pin 1", 1, 0, true, Clock44},
        {"pin 2, settled", 2, SettleHns, true, Clock48},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_EQ(STATUS_SUCCESS, selector->SelectPin(row.Pin));
        Wait(row.WaitHns);
        Device->ClearLog();
        EXPECT_EQ(row.Stable, Cl->IsClockStable(0));
        const std::vector<Req> expected = {{0xA1, 0x01, SelectorControl, Selector << 8, 1},
                                           {0xA1, 0x01, ClockValid, (uint16_t)(row.Asked << 8), 1}};
        EXPECT_EQ(expected, Requests());
    }

    // A selector that cannot say its pin has no valid clock.
    Device->ClearLog();
    Stall(0xA1, 0x01, SelectorControl, Selector << 8);
    EXPECT_FALSE(Cl->IsClockStable(0));
    EXPECT_EQ(1u, Requests().size());
}

// ---------------------------------------------------------------------------
// Stream mode

TEST_F(ModeTest, StreamModeGoesToEveryInterfaceUntilOneRefuses)
{
    struct Row {
        const char* What;
        std::optional<uint16_t> Stalls;     // interface that stalls the request
        bool Supported;
        NTSTATUS Status;
        std::vector<uint16_t> Sent;         // wIndex of each request
        uint16_t Modes[2];                  // interfaces 1 and 2, records and device alike
    };
    const Row rows[] = {
        {"both accept", std::nullopt, true, STATUS_SUCCESS, {1, 2}, {1, 1}},
        {"interface 2 stalls", 2, true, STATUS_UNSUCCESSFUL, {1, 2}, {1, 0}},
        {"interface 1 stalls", 1, true, STATUS_UNSUCCESSFUL, {1}, {0, 0}},
        {"no stream mode", std::nullopt, false, STATUS_UNSUCCESSFUL, {1}, {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ModeDevice({.StreamMode = row.Supported})));
        ASSERT_EQ(0, Cl->GetStreamMode());
        if (row.Stalls)
            Stall(0x41, 0x00, std::nullopt, *row.Stalls);
        EXPECT_EQ(row.Status, Cl->SetStreamMode(1));
        std::vector<Req> expected;
        for (uint16_t index : row.Sent)
            expected.push_back({0x41, 0x00, 1, index, 0});
        EXPECT_EQ(expected, Requests());
        const StreamingInterface* records[2] = {Cl->StreamingInterfaces, Cl->StreamingInterfaces->Next};
        for (int i = 0; i < 2; ++i) {
            EXPECT_EQ(i + 1, records[i]->InterfaceNumber);
            EXPECT_EQ(row.Modes[i], records[i]->StreamMode) << "record " << i + 1;
            EXPECT_EQ(row.Modes[i], Device->StreamMode((uint8_t)(i + 1))) << "device interface " << i + 1;
        }
        EXPECT_EQ(row.Modes[0], Cl->GetStreamMode());
        Unplug();
    }
}

TEST_F(ModeTest, RestoreSendsTheStoredModesAgain)
{
    PlugAndConfigure(ModeDevice({}));
    ASSERT_EQ(STATUS_SUCCESS, Cl->SetStreamMode(1));
    // The device forgets interface 1's mode, as after a loss of power.
    ASSERT_EQ(STATUS_SUCCESS, Cl->ControlRequest(0x41, 0x00, 0, 1, 0, nullptr));
    ASSERT_EQ(0, Device->StreamMode(1));
    Device->ClearLog();

    EXPECT_EQ(STATUS_SUCCESS, Cl->RestoreStreamMode());
    EXPECT_EQ((std::vector<Req>{{0x41, 0x00, 1, 1, 0}, {0x41, 0x00, 1, 2, 0}}), Requests());
    EXPECT_EQ(1, Device->StreamMode(1));
    EXPECT_EQ(1, Device->StreamMode(2));

    // A refusal stops the restore and changes no record.
    Device->ClearLog();
    Stall(0x41, 0x00, std::nullopt, 1);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->RestoreStreamMode());
    EXPECT_EQ((std::vector<Req>{{0x41, 0x00, 1, 1, 0}}), Requests());
    EXPECT_EQ(1, Cl->StreamingInterfaces->StreamMode);
    EXPECT_EQ(1, Cl->StreamingInterfaces->Next->StreamMode);
    EXPECT_EQ(1, Cl->GetStreamMode());
}

TEST_F(ModeTest, WithoutStreamingInterfaces)
{
    PlugAndConfigure(ModeDevice({.StreamingInterfaces = 0}));
    ASSERT_EQ(nullptr, Cl->StreamingInterfaces);
    EXPECT_EQ(0, Cl->GetStreamMode());
    EXPECT_EQ(STATUS_SUCCESS, Cl->SetStreamMode(1));
    EXPECT_EQ(0, Cl->GetStreamMode());
    EXPECT_EQ(STATUS_SUCCESS, Cl->RestoreStreamMode());
    // No record for a direction: no clock to ask.
    EXPECT_FALSE(Cl->IsClockStable(0));
    EXPECT_FALSE(Cl->IsClockStable(1));
    EXPECT_TRUE(Requests().empty());
}

TEST_F(ModeTest, ClockOfAMissingDirectionIsNotStable)
{
    PlugAndConfigure(ModeDevice({.StreamingInterfaces = 1}));
    ASSERT_EQ(nullptr, Cl->CaptureNode);
    EXPECT_FALSE(Cl->IsClockStable(1));
    EXPECT_TRUE(Requests().empty());
    EXPECT_TRUE(Cl->IsClockStable(0));
}

}  // namespace
