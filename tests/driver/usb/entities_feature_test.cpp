// Feature units and terminals in both class releases: the control bits of
// bmaControls, the request rules (with the requests that must not reach the
// device), the terminals' connector control, and entity names.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/audio_function.h"
#include "usbaudiocl_fixture.h"

namespace {

using namespace audiotest;
using sim::usb::ConfigurationBuilder;
using sim::usb::UacVersion;
using sim::usb::UsbSpeed;
using sim::usb::Uac1Control;
using sim::usb::Uac2ControlReadOnly;
using sim::usb::Uac2ControlReadWrite;

constexpr UCHAR Read = CUSBAudioFeatureUnit::AccessRead;
constexpr UCHAR Write = CUSBAudioFeatureUnit::AccessWrite;

// ---------------------------------------------------------------------------
// Descriptor questions, on descriptors built by hand

class FeatureBitsTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Owner = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioCL;
    }
    void TearDown() override
    {
        delete Owner;
        MachineTest::TearDown();
    }
    CUSBAudioCL* Owner = nullptr;
};

struct Bit {
    UCHAR Channel;
    UCHAR Control;
    UCHAR Access;
    bool Present;
};

TEST_F(FeatureBitsTest, Uac2ControlsTwoBitsEach)
{
    // Master: mute read-write, volume read-only; channel 1: volume
    // read-write; channel 2: bass read-write and control 14 read-write.
    Bytes d = sim::usb::FeatureUnitDescriptor(
        UacVersion::Uac2, {.bUnitID = 2,
                           .bSourceID = 1,
                           .bmaControls = {Uac2ControlReadWrite(0) | Uac2ControlReadOnly(1), Uac2ControlReadWrite(1),
                                           Uac2ControlReadWrite(2) | Uac2ControlReadWrite(14)}});
    ASSERT_EQ(18u, d.size());
    Owner->Audio20 = 1;
    CUSBAudioFeatureUnit unit(Owner, d.data());
    EXPECT_EQ(3u, unit.GetChannelCount());
    const Bit bits[] = {
        {0, 0, Read, true},   {0, 0, Write, true},  {0, 1, Read, true},  {0, 1, Write, false},
        {1, 1, Write, true},  {1, 0, Read, false},  {2, 2, Read, true},  {2, 14, Write, true},
        {2, 15, Read, false}, {3, 0, Read, false},  {0, 16, Read, false}, {0, 200, Read, false},
    };
    for (const Bit& b : bits)
        EXPECT_EQ(b.Present, unit.HasChannelControl(b.Channel, b.Control, b.Access) != 0)
            << "channel " << int(b.Channel) << " control " << int(b.Control) << " access " << int(b.Access);
    const std::pair<UCHAR, bool> any[] = {{0, true}, {1, true}, {2, true}, {3, false}, {14, true}, {15, false}};
    for (auto [control, present] : any)
        EXPECT_EQ(present, unit.HasAnyChannelControl(control) != 0) << "control " << int(control);

    // bLength counts the channels.
    d[0] = 5;
    EXPECT_EQ(0u, unit.GetChannelCount());
    EXPECT_FALSE(unit.HasAnyChannelControl(0));
}

TEST_F(FeatureBitsTest, Uac1ControlsOneBitEach)
{
    // bControlSize 2: master 0x03 0x01 (mute, volume, bass boost); channel 1
    // 0x02 (volume); channel 2 nothing.
    Bytes d = sim::usb::FeatureUnitDescriptor(
        UacVersion::Uac1,
        {.bUnitID = 2, .bSourceID = 1, .bControlSize = 2, .bmaControls = {0x0103, Uac1Control(1), 0}});
    ASSERT_EQ(13u, d.size());
    Owner->Audio20 = 0;
    CUSBAudioFeatureUnit unit(Owner, d.data());
    EXPECT_EQ(3u, unit.GetChannelCount());
    const Bit bits[] = {
        {0, 0, Read, true},  {0, 1, Read, true},   {0, 8, Read, true},   {0, 9, Read, false},
        {0, 1, Write, true},  // 1.0 has no access bits
        {1, 1, Read, true},  {1, 0, Read, false},  {2, 1, Read, false},  {3, 0, Read, false},
        {0, 31, Read, false}, {0, 32, Read, false},
    };
    for (const Bit& b : bits)
        EXPECT_EQ(b.Present, unit.HasChannelControl(b.Channel, b.Control, b.Access) != 0)
            << "channel " << int(b.Channel) << " control " << int(b.Control);

    d[5] = 0;   // bControlSize 0: no channels at all
    EXPECT_EQ(0u, unit.GetChannelCount());
    d[5] = 3;   // (13 - 7) / 3
    EXPECT_EQ(2u, unit.GetChannelCount());
}

TEST_F(FeatureBitsTest, OnlyTheListedRequestsAreAllowed)
{
    struct Row {
        bool Audio20;
        UCHAR Control;
        UCHAR Request;
        USHORT Length;
        bool Allowed;
    };
    const Row rows[] = {
        {true, 0, 1, 1, true},   {true, 0, 1, 2, false},  {true, 0, 2, 1, false},
        {true, 1, 1, 2, true},   {true, 1, 2, 8, true},   {true, 1, 2, 2, false}, {true, 1, 3, 2, false},
        {true, 2, 1, 1, false},
        {false, 0, 1, 1, true},  {false, 0, 2, 1, false},
        {false, 1, 1, 2, true},  {false, 1, 2, 2, true},  {false, 1, 3, 2, true}, {false, 1, 4, 2, true},
        {false, 1, 5, 2, false}, {false, 1, 2, 8, false},
    };
    Bytes d = sim::usb::FeatureUnitDescriptor(UacVersion::Uac2, {.bUnitID = 2, .bSourceID = 1, .bmaControls = {0}});
    CUSBAudioFeatureUnit unit(Owner, d.data());
    for (const Row& row : rows) {
        Owner->Audio20 = row.Audio20;
        EXPECT_EQ(row.Allowed, unit.IsRequestAllowed(row.Control, row.Request, row.Length) != 0)
            << (row.Audio20 ? "2.0" : "1.0") << " control " << int(row.Control) << " request " << int(row.Request)
            << " length " << row.Length;
    }
}

TEST_F(FeatureBitsTest, NamesAreTruncatedSafely)
{
    Owner->Audio20 = 1;
    Bytes clock = sim::usb::ClockSourceDescriptor({.bClockID = 12});
    CUSBAudioClockSource source(Owner, clock.data());
    char name[20];
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(STATUS_SUCCESS, source.GetName(name, sizeof(name)));
    EXPECT_STREQ("ClockSource(12)", name);
    memset(name, 'x', sizeof(name));
    EXPECT_EQ(STATUS_BUFFER_OVERFLOW, source.GetName(name, 8));
    EXPECT_STREQ("ClockSo", name);
    EXPECT_EQ('x', name[8]);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, source.GetName(name, 0));

    Bytes it = sim::usb::InputTerminalDescriptor(UacVersion::Uac2, {.bTerminalID = 1});
    Bytes ot = sim::usb::OutputTerminalDescriptor(UacVersion::Uac2, {.bTerminalID = 3});
    Bytes fu = sim::usb::FeatureUnitDescriptor(UacVersion::Uac2, {.bUnitID = 2, .bmaControls = {0}});
    Bytes selector = sim::usb::ClockSelectorDescriptor({.bClockID = 9, .baCSourceID = {12}});
    Bytes unit = {7, 0x24, 0x07, 7, 0, 0, 0};
    CUSBAudioInputTerminal a(Owner, it.data());
    CUSBAudioOutputTerminal b(Owner, ot.data());
    CUSBAudioFeatureUnit c(Owner, fu.data());
    CUSBAudioClockSelector e(Owner, selector.data());
    CUSBAudioProcessingUnit f(Owner, unit.data());
    CUSBAudioDummyUnit g(Owner, unit.data());
    const std::pair<CUSBAudioEntity*, const char*> names[] = {
        {&a, "IT(1)"}, {&b, "OT(3)"}, {&c, "Feature(2)"}, {&e, "ClockSelector(9)"}, {&f, "Processing(7)"},
        {&g, "Dummy(7)"},
    };
    for (auto [entity, expected] : names) {
        EXPECT_EQ(STATUS_SUCCESS, entity->GetName(name, sizeof(name)));
        EXPECT_STREQ(expected, name);
    }
    // A processing unit cannot be driven; every other unit is a placeholder.
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, f.Init());
    EXPECT_EQ(STATUS_SUCCESS, g.Init());
    EXPECT_EQ(NoEntityId, g.GetSourceId(0));
    EXPECT_EQ(12u, e.GetSourceId(0));
    EXPECT_EQ(NoEntityId, e.GetSourceId(1));
    EXPECT_EQ(NoEntityId, e.GetSourceId(-1));
}

// ---------------------------------------------------------------------------
// Requests, against a device

// IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker) and IT 4 (microphone) -> OT 6.
// Feature unit 2: master mute read-write and volume read-only, channel 1
// volume read-write (1.0: master mute and volume, channel 1 volume).
// Terminal bmControls (2.0) as given.
sim::usb::Profile ControlDevice(UacVersion version, USHORT speakerControls = 0, USHORT microphoneControls = 0x0004)
{
    bool uac2 = version == UacVersion::Uac2;
    ConfigurationBuilder b(version, uac2 ? UsbSpeed::High : UsbSpeed::Full);
    b.AcInterface(0);
    if (uac2)
        b.ClockSource({.bClockID = 10});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = 10});
    std::vector<uint32_t> controls = uac2 ? std::vector<uint32_t>{Uac2ControlReadWrite(0) | Uac2ControlReadOnly(1),
                                                                  Uac2ControlReadWrite(1), 0}
                                          : std::vector<uint32_t>{Uac1Control(0) | Uac1Control(1), Uac1Control(1), 0};
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bControlSize = 1, .bmaControls = controls});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 2,
                      .bCSourceID = 10, .bmControls = speakerControls});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = sim::usb::TerminalType::Microphone, .bCSourceID = 10,
                     .bmControls = microphoneControls});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bSourceID = 4,
                      .bCSourceID = 10});
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{2, 16}},
                                        .rates = {48000}});
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .alternates = {{2, 16}},
                                        .dataEndpoint = 0x82, .rates = {48000}});
    sim::usb::Profile p = MakeProfile(b.Build(), uac2 ? UsbSpeed::High : UsbSpeed::Full);
    p.behaviour.clocks = {{.clockId = 10, .initialHz = 48000, .ranges = {{48000, 48000, 0}}}};
    p.behaviour.featureUnits = {{.unitId = 2, .volumeRanges = {{-60 * 256, 0, 256}}, .initialVolume = -10 * 256}};
    p.behaviour.connectors = {{.terminalId = 4, .state = {.bNrChannels = 2}}};
    return p;
}

using FeatureRequestTest = AudioDeviceTest;

TEST_F(FeatureRequestTest, RequestsReachTheDeviceOnlyWhenAllowedAndDeclared)
{
    constexpr UCHAR Get = CUSBAudioFeatureUnit::DirectionGet;
    constexpr UCHAR Set = CUSBAudioFeatureUnit::DirectionSet;
    struct Sent {
        uint8_t bmRequestType;
        uint8_t bRequest;
        uint16_t wValue;
    };
    struct Row {
        const char* What;
        UCHAR Channel, Control, Direction, Request;
        USHORT Length;
        NTSTATUS Status;
        std::optional<Sent> Expected;   // nullopt: nothing reaches the device
    };
    const Row uac2[] = {
        {"mute GET", 0, 0, Get, 1, 1, STATUS_SUCCESS, Sent{0xA1, 0x01, 0x0100}},
        {"mute SET", 0, 0, Set, 1, 1, STATUS_SUCCESS, Sent{0x21, 0x01, 0x0100}},
        {"volume GET", 0, 1, Get, 1, 2, STATUS_SUCCESS, Sent{0xA1, 0x01, 0x0200}},
        {"read-only volume SET", 0, 1, Set, 1, 2, STATUS_NOT_SUPPORTED, std::nullopt},
        {"volume RANGE, channel 1", 1, 1, Get, 2, 8, STATUS_SUCCESS, Sent{0xA1, 0x02, 0x0201}},
        {"volume SET, channel 1", 1, 1, Set, 1, 2, STATUS_SUCCESS, Sent{0x21, 0x01, 0x0201}},
        {"mute GET of 2 bytes", 0, 0, Get, 1, 2, STATUS_NOT_SUPPORTED, std::nullopt},
        {"mute SET, channel 1 without mute", 1, 0, Set, 1, 1, STATUS_NOT_SUPPORTED, std::nullopt},
        {"volume GET, channel 3 of 3", 3, 1, Get, 1, 2, STATUS_NOT_SUPPORTED, std::nullopt},
        {"bass GET", 0, 2, Get, 1, 1, STATUS_NOT_SUPPORTED, std::nullopt},
    };
    const Row uac1[] = {
        {"volume GET_CUR", 0, 1, Get, 1, 2, STATUS_SUCCESS, Sent{0xA1, 0x81, 0x0200}},
        {"volume GET_MIN", 0, 1, Get, 2, 2, STATUS_SUCCESS, Sent{0xA1, 0x82, 0x0200}},
        {"volume GET_MAX", 1, 1, Get, 3, 2, STATUS_SUCCESS, Sent{0xA1, 0x83, 0x0201}},
        {"volume GET_RES", 0, 1, Get, 4, 2, STATUS_SUCCESS, Sent{0xA1, 0x84, 0x0200}},
        {"volume SET_CUR", 0, 1, Set, 1, 2, STATUS_SUCCESS, Sent{0x21, 0x01, 0x0200}},
        {"mute SET_CUR", 0, 0, Set, 1, 1, STATUS_SUCCESS, Sent{0x21, 0x01, 0x0100}},
        {"mute GET_CUR, channel 1 without mute", 1, 0, Get, 1, 1, STATUS_NOT_SUPPORTED, std::nullopt},
        {"volume RANGE of 8 bytes", 0, 1, Get, 2, 8, STATUS_NOT_SUPPORTED, std::nullopt},
    };
    for (UacVersion version : {UacVersion::Uac2, UacVersion::Uac1}) {
        bool is2 = version == UacVersion::Uac2;
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ControlDevice(version)));
        auto* unit = static_cast<CUSBAudioFeatureUnit*>(Cl->FindEntity(2));
        ASSERT_EQ(EntityKind::FeatureUnit, unit->GetKind());
        const Row* rows = is2 ? uac2 : uac1;
        size_t count = is2 ? std::size(uac2) : std::size(uac1);
        for (size_t i = 0; i < count; ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(std::string(is2 ? "2.0 " : "1.0 ") + row.What);
            Device->ClearLog();
            UCHAR data[8] = {0x00, 0x80};   // a SET writes silence / unmute
            EXPECT_EQ(row.Status, unit->Request(row.Channel, row.Control, row.Direction, row.Request, data, row.Length));
            std::vector<sim::usb::RequestLogEntry> sent = ClassRequests();
            if (!row.Expected) {
                EXPECT_TRUE(sent.empty());
                continue;
            }
            ASSERT_EQ(1u, sent.size());
            EXPECT_EQ(row.Expected->bmRequestType, sent[0].setup.bmRequestType);
            EXPECT_EQ(row.Expected->bRequest, sent[0].setup.bRequest);
            EXPECT_EQ(row.Expected->wValue, sent[0].setup.wValue);
            EXPECT_EQ(0x0200, sent[0].setup.wIndex);    // unit 2 on interface 0
            EXPECT_EQ(row.Length, sent[0].setup.wLength);
        }
        // What a GET brings back is the device's own value.
        SHORT volume = 0;
        ASSERT_EQ(STATUS_SUCCESS, unit->Request(0, 1, Get, 1, &volume, sizeof(volume)));
        EXPECT_EQ(Device->Volume(2, 0).value_or(1), volume);
        Unplug();
    }
}

TEST_F(FeatureRequestTest, ConnectorsOfTerminals)
{
    constexpr USHORT ConnectorReadOnly = 0x0004;
    constexpr USHORT ConnectorUndefined = 0x0008;
    struct Row {
        const char* What;
        UacVersion Version;
        USHORT MicrophoneControls;
        std::optional<uint8_t> Plugged;     // channels the jack reports; nullopt: the request stalls
        ULONG Connectors;
        size_t Requests;
    };
    const Row rows[] = {
        {"plugged", UacVersion::Uac2, ConnectorReadOnly, 2, 1, 1},
        {"unplugged", UacVersion::Uac2, ConnectorReadOnly, 0, 0, 1},
        {"stalled", UacVersion::Uac2, ConnectorReadOnly, std::nullopt, CUSBAudioTerminal::ConnectorsUnknown, 1},
        {"no connector control", UacVersion::Uac2, 0, 2, CUSBAudioTerminal::ConnectorsUnknown, 0},
        {"undefined connector field", UacVersion::Uac2, ConnectorUndefined, 2, CUSBAudioTerminal::ConnectorsUnknown,
         0},
        // 1.0 terminals have no controls.
        {"1.0 terminal", UacVersion::Uac1, ConnectorReadOnly, 2, CUSBAudioTerminal::ConnectorsUnknown, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ControlDevice(row.Version, 0, row.MicrophoneControls)));
        CUSBAudioTerminal* microphone = AsTerminal(Cl->FindEntity(4));
        ASSERT_NE(nullptr, microphone);
        if (row.Plugged) {
            Device->SetConnector(4, {.bNrChannels = *row.Plugged});
        } else {
            sim::usb::RequestFault f;
            f.match = {0xA1, 0x01, 0x0200, 0x0400};
            Device->AddFault(f);
        }
        EXPECT_EQ(row.Connectors, microphone->GetConnectors());
        std::vector<sim::usb::RequestLogEntry> sent = ClassRequests();
        EXPECT_EQ(row.Requests, sent.size());
        if (!sent.empty()) {
            EXPECT_EQ(6, sent[0].setup.wLength);
        }
        Unplug();
    }
}

TEST_F(FeatureRequestTest, TerminalQuestions)
{
    PlugAndConfigure(ControlDevice(UacVersion::Uac2, 0x0003, 0x0004));
    CUSBAudioTerminal* usbIn = AsTerminal(Cl->FindEntity(1));
    CUSBAudioTerminal* speaker = AsTerminal(Cl->FindEntity(3));
    ASSERT_NE(nullptr, usbIn);
    ASSERT_NE(nullptr, speaker);
    EXPECT_TRUE(usbIn->IsInputTerminal());
    EXPECT_FALSE(speaker->IsInputTerminal());
    EXPECT_EQ(0x0101, usbIn->GetTerminalType());
    EXPECT_EQ(0x0301, speaker->GetTerminalType());
    EXPECT_EQ(10u, speaker->GetClockSourceId());
    EXPECT_EQ(0x0003, speaker->GetControls());
    EXPECT_TRUE(speaker->HasControl(0));        // copy protect, read-write
    EXPECT_FALSE(speaker->HasControl(1));
    EXPECT_FALSE(speaker->HasControl(5));       // output terminals have five controls
    EXPECT_FALSE(usbIn->HasControl(6));         // input terminals six
    EXPECT_EQ(2u, speaker->GetSourceId(0));
    EXPECT_EQ(NoEntityId, usbIn->GetSourceId(0));
    EXPECT_TRUE(ClassRequests().empty());
    Unplug();

    // 1.0 terminals have no clock and no controls.
    PlugAndConfigure(ControlDevice(UacVersion::Uac1));
    speaker = AsTerminal(Cl->FindEntity(3));
    EXPECT_EQ(NoEntityId, speaker->GetClockSourceId());
    EXPECT_EQ(0, speaker->GetControls());
    EXPECT_EQ(nullptr, speaker->Clock);
    Unplug();

    // A source link that names a clock names no source.
    PlugAndConfigure(Named("malformed-source-names-clock"));
    CUSBAudioEntity* ot = Cl->FindEntity(3);
    ASSERT_NE(nullptr, ot);
    EXPECT_EQ(NoEntityId, ot->GetSourceId(0));
    EXPECT_EQ(nullptr, static_cast<CUSBAudioOutputTerminal*>(ot)->Source);
}

}  // namespace
