// Clock sources and selectors of USB Audio 2.0 devices against a simulated
// device: the selected pin, rates and ranges, validity, setting a rate
// through a selector, and clock graphs a device gets wrong. The device's
// request log shows what was sent.
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/audio_function.h"
#include "usbaudiocl_fixture.h"

namespace {

using namespace audiotest;
using sim::usb::ConfigurationBuilder;
using sim::usb::FaultAction;
using sim::usb::RateSubrange;
using sim::usb::RequestFault;
using sim::usb::UacVersion;
using sim::usb::UsbSpeed;

constexpr uint8_t Clock44 = 10;     // 44.1 and 48 kHz, validity readable
constexpr uint8_t Clock96 = 11;     // 96 and 192 kHz, no validity control
constexpr uint8_t TwoPins = 9;      // selector over 10 and 11
constexpr uint8_t OnePin = 8;       // selector over 10 alone

constexpr uint16_t SamFreq = 0x0100;
constexpr uint16_t ClockValid = 0x0200;
constexpr uint16_t SelectorControl = 0x0100;
constexpr uint16_t On(uint8_t entity) { return uint16_t(entity << 8); }    // Audio Control interface 0

Req GetCur(uint8_t entity, uint16_t value, uint16_t length) { return {0xA1, 1, value, On(entity), length}; }
Req SetCur(uint8_t entity, uint16_t value, uint16_t length) { return {0x21, 1, value, On(entity), length}; }
Req GetRange(uint8_t entity, uint16_t length) { return {0xA1, 2, SamFreq, On(entity), length}; }

// A 2.0 device whose render terminal follows selector 9; ranges of clock 10
// as a test needs them.
sim::usb::Profile ClockDevice(std::vector<RateSubrange> ranges44 = {{44100, 48000, 3900}},
                              uint8_t clock44Controls = 0x07, uint8_t selectorControls = 0x03)
{
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = Clock44, .bmControls = clock44Controls});
    b.ClockSource({.bClockID = Clock96, .bmControls = 0x03});
    b.ClockSelector({.bClockID = TwoPins, .baCSourceID = {Clock44, Clock96}, .bmControls = selectorControls});
    b.ClockSelector({.bClockID = OnePin, .baCSourceID = {Clock44}});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = TwoPins});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                      .bCSourceID = TwoPins});
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{3, 24}},
                                        .maxRateHz = 192000});
    sim::usb::Profile p = MakeProfile(b.Build(), UsbSpeed::High);
    p.behaviour.clocks = {{.clockId = Clock44, .initialHz = 44100, .ranges = ranges44},
                          {.clockId = Clock96, .initialHz = 96000, .ranges = {{96000, 96000, 0}, {192000, 192000, 0}}}};
    return p;
}

class ClockTest : public AudioDeviceTest {
protected:
    std::vector<Req> Requests() const
    {
        std::vector<Req> out;
        for (const sim::usb::RequestLogEntry& e : ClassRequests())
            out.push_back({e.setup.bmRequestType, e.setup.bRequest, e.setup.wValue, e.setup.wIndex, e.setup.wLength});
        return out;
    }
    CUSBAudioClockEntity* Clock(uint8_t id) { return AsClock(Cl->FindEntity(id)); }
    CUSBAudioClockSelector* Selector(uint8_t id)
    {
        CUSBAudioEntity* e = Cl->FindEntity(id);
        return e && e->GetKind() == EntityKind::ClockSelector ? static_cast<CUSBAudioClockSelector*>(e) : nullptr;
    }
    // The selector's next GET CUR answers value.
    void AnswerPin(uint8_t selector, uint8_t value)
    {
        RequestFault f;
        f.match = {0xA1, 1, SelectorControl, On(selector)};
        f.action = FaultAction::ReplaceReply;
        f.reply = {value};
        Device->AddFault(f);
    }
};

TEST_F(ClockTest, SelectorFollowsItsCurrentPin)
{
    PlugAndConfigure(ClockDevice());
    CUSBAudioClockSelector* selector = Selector(TwoPins);
    ASSERT_NE(nullptr, selector);
    EXPECT_EQ(selector, Cl->RenderNode->Terminal->Clock);

    struct Row {
        const char* What;
        uint8_t Pin;            // what the device answers
        NTSTATUS Status;
        ULONG Rate;
        BOOLEAN Valid;
        std::vector<Req> ValidityRequests;
    };
    const Row rows[] = {
        {"pin 1", 1, STATUS_SUCCESS, 44100, TRUE,
         {GetCur(TwoPins, SelectorControl, 1), GetCur(Clock44, ClockValid, 1)}},
        // Clock 11 has no validity control: valid without asking it.
        {"pin 2", 2, STATUS_SUCCESS, 96000, TRUE, {GetCur(TwoPins, SelectorControl, 1)}},
        {"pin 0", 0, STATUS_NOT_SUPPORTED, 0, FALSE, {GetCur(TwoPins, SelectorControl, 1)}},
        {"pin 3", 3, STATUS_NOT_SUPPORTED, 0, FALSE, {GetCur(TwoPins, SelectorControl, 1)}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        AnswerPin(TwoPins, row.Pin);
        ULONG rate = 0;
        EXPECT_EQ(row.Status, selector->GetFrequency(&rate));
        EXPECT_EQ(row.Rate, rate);
        Device->ClearLog();
        AnswerPin(TwoPins, row.Pin);
        EXPECT_EQ(row.Valid, selector->IsValid());
        EXPECT_EQ(row.ValidityRequests, Requests());
        Device->ClearLog();
    }
}

TEST_F(ClockTest, OnePinSelectorSendsNoGet)
{
    PlugAndConfigure(ClockDevice());
    CUSBAudioClockSelector* selector = Selector(OnePin);
    ASSERT_NE(nullptr, selector);
    UCHAR pin = 0;
    EXPECT_EQ(STATUS_SUCCESS, selector->GetSelectedPin(&pin));
    EXPECT_EQ(1, pin);
    ULONG rate = 0;
    EXPECT_EQ(STATUS_SUCCESS, selector->GetFrequency(&rate));
    EXPECT_EQ(44100u, rate);
    EXPECT_EQ((std::vector<Req>{GetCur(Clock44, SamFreq, 4)}), Requests());
}

TEST_F(ClockTest, SetFrequencyFallsThroughToTheClockThatHasTheRate)
{
    PlugAndConfigure(ClockDevice());
    CUSBAudioClockSelector* selector = Selector(TwoPins);
    ASSERT_EQ(STATUS_SUCCESS, selector->SetFrequency(96000));
    // Clock 10 is asked and refuses; clock 11 is asked, set, and its pin selected.
    EXPECT_EQ((std::vector<Req>{GetRange(Clock44, 16), GetRange(Clock44, 14), GetRange(Clock96, 16),
                                GetRange(Clock96, 26), SetCur(Clock96, SamFreq, 4),
                                SetCur(TwoPins, SelectorControl, 1)}),
              Requests());
    EXPECT_EQ(96000u, Device->ClockRate(Clock96).value_or(0));
    EXPECT_EQ(2, Device->SelectorPin(TwoPins).value_or(0));

    // A rate no clock has: nothing is set.
    Device->ClearLog();
    EXPECT_EQ(STATUS_NOT_SUPPORTED, selector->SetFrequency(32000));
    for (const Req& r : Requests())
        EXPECT_EQ(2, r.Request) << "only RANGE requests, no SET: " << r;
    EXPECT_EQ(2, Device->SelectorPin(TwoPins).value_or(0));

    // The rate of the first clock goes back to pin 1.
    EXPECT_EQ(STATUS_SUCCESS, selector->SetFrequency(48000));
    EXPECT_EQ(48000u, Device->ClockRate(Clock44).value_or(0));
    EXPECT_EQ(1, Device->SelectorPin(TwoPins).value_or(0));

    // The selector's combined range, and the question for either family.
    ULONG low = 0, high = 0;
    EXPECT_EQ(STATUS_SUCCESS, selector->GetRange(&low, &high, 0, MAXULONG));
    EXPECT_EQ(44100u, low);
    EXPECT_EQ(192000u, high);
    EXPECT_EQ(STATUS_SUCCESS, selector->IsFrequencySupported(192000));
    EXPECT_EQ(STATUS_SUCCESS, selector->IsFrequencySupported(44100));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, selector->IsFrequencySupported(88200));
}

// A selector's range is what the pins that answer offer: an external input
// without a frequency control stalls RANGE, and the other pin still counts.
TEST_F(ClockTest, SelectorRangeSkipsAPinThatStallsRange)
{
    PlugAndConfigure(ClockDevice());
    CUSBAudioClockSelector* selector = Selector(TwoPins);
    ASSERT_NE(nullptr, selector);
    struct Row {
        const char* What;
        std::vector<uint8_t> Stalled;
        NTSTATUS Status;
        ULONG Low, High;
    };
    const Row rows[] = {
        {"second pin stalls", {Clock96}, STATUS_SUCCESS, 44100, 48000},
        {"first pin stalls", {Clock44}, STATUS_SUCCESS, 96000, 192000},
        {"both stall", {Clock44, Clock96}, STATUS_NOT_SUPPORTED, 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        for (uint8_t id : row.Stalled) {
            RequestFault f;
            f.match = {0xA1, 2, SamFreq, On(id)};
            f.times = 0;
            Device->AddFault(f);
        }
        ULONG low = 1, high = 1;
        NTSTATUS status = selector->GetRange(&low, &high, 0, MAXULONG);
        Device->ClearFaults();
        EXPECT_EQ(row.Status, NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED);
        EXPECT_EQ(row.Low, low);
        EXPECT_EQ(row.High, high);
    }
}

// A control the descriptor declares read-only or absent is never written:
// the clock's or the selector's current setting is read, and a rate is
// accepted only when that setting gives it. Ranges and the rates supported
// shrink to what the device runs at.
TEST_F(ClockTest, ReadOnlyAndAbsentControlsAreNeverWritten)
{
    struct Row {
        const char* What;
        uint8_t ClockControls;      // clock 10
        uint8_t SelectorControls;   // selector 9, on pin 1 (clock 10 at 44.1 kHz) from power-up
        ULONG Low, High;            // the selector's range
        std::vector<std::pair<ULONG, NTSTATUS>> Sets;
        std::vector<Req> Writes;    // every SET the sets sent
    };
    const Row rows[] = {
        // The selector can be switched: it is, to the clock that gives the rate.
        {"frequency read-only", 0x05, 0x03, 44100, 192000,
         {{44100, STATUS_SUCCESS}, {48000, STATUS_NOT_SUPPORTED}, {96000, STATUS_SUCCESS}},
         {SetCur(TwoPins, SelectorControl, 1), SetCur(Clock96, SamFreq, 4), SetCur(TwoPins, SelectorControl, 1)}},
        // Nothing to read either (the device stalls it): the clock offers nothing.
        {"frequency absent", 0x04, 0x03, 96000, 192000,
         {{44100, STATUS_NOT_SUPPORTED}, {96000, STATUS_SUCCESS}},
         {SetCur(Clock96, SamFreq, 4), SetCur(TwoPins, SelectorControl, 1)}},
        {"selector read-only", 0x07, 0x01, 44100, 48000,
         {{48000, STATUS_SUCCESS}, {96000, STATUS_NOT_SUPPORTED}, {44100, STATUS_SUCCESS}},
         {SetCur(Clock44, SamFreq, 4), SetCur(Clock44, SamFreq, 4)}},
        {"selector and frequency read-only", 0x05, 0x01, 44100, 44100,
         {{48000, STATUS_NOT_SUPPORTED}, {44100, STATUS_SUCCESS}, {96000, STATUS_NOT_SUPPORTED}},
         {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(
            PlugAndConfigure(ClockDevice({{44100, 48000, 3900}}, row.ClockControls, row.SelectorControls)));
        CUSBAudioClockSelector* selector = Selector(TwoPins);
        ASSERT_NE(nullptr, selector);
        ULONG low = 0, high = 0;
        EXPECT_EQ(STATUS_SUCCESS, selector->GetRange(&low, &high, 0, MAXULONG));
        EXPECT_EQ(row.Low, low);
        EXPECT_EQ(row.High, high);
        Device->ClearLog();
        for (const auto& [rate, status] : row.Sets)
            EXPECT_EQ(status, selector->SetFrequency(rate)) << rate;
        std::vector<Req> writes;
        for (const Req& r : Requests())
            if (r.Type == 0x21)
                writes.push_back(r);
        EXPECT_EQ(row.Writes, writes);
        Unplug();
    }
}

TEST_F(ClockTest, RangesAndRatesOfOneClock)
{
    struct Query {
        ULONG Rate;
        bool Supported;
    };
    struct Row {
        const char* What;
        std::vector<RateSubrange> Ranges;
        ULONG LowLimit, HighLimit;
        ULONG Minimum, Maximum;
        std::vector<Query> Rates;
    };
    const Row rows[] = {
        {"two stepped subranges", {{44100, 48000, 3900}, {88200, 96000, 7800}}, 0, MAXULONG, 44100, 96000,
         {{44100, true}, {48000, true}, {46000, false}, {60000, false}, {88200, true}, {96000, true}}},
        // Resolution 0 names its bounds and nothing between them: the range
        // offered is what opens.
        {"resolution 0", {{32000, 96000, 0}}, 0, MAXULONG, 32000, 96000,
         {{44100, false}, {32000, true}, {96000, true}, {48000, false}}},
        {"resolution 0, limits on its upper bound", {{32000, 96000, 0}}, 40000, 100000, 96000, 96000, {}},
        {"resolution 0, limits between its bounds", {{32000, 96000, 0}}, 40000, 90000, 0, 0, {}},
        {"one rate", {{48000, 48000, 0}}, 0, MAXULONG, 48000, 48000, {{48000, true}, {44100, false}}},
        {"continuous in steps of 1", {{8000, 192000, 1}}, 0, MAXULONG, 8000, 192000,
         {{8000, true}, {12345, true}, {192001, false}}},
        // Only the rates inside the limits count, on each subrange's grid:
        // 16000 of the second, all of the first, 88200 of the third.
        {"limits", {{44100, 48000, 3900}, {8000, 16000, 8000}, {88200, 192000, 103800}}, 10000, 100000, 16000,
         88200, {}},
        // The first subrange lies below the limits and adds nothing.
        {"limits above the first", {{44100, 48000, 3900}, {88200, 96000, 7800}}, 50000, 90000, 88200, 88200, {}},
        {"limits between the subranges", {{44100, 44100, 0}, {48000, 48000, 0}}, 45000, 47000, 0, 0, {}},
        {"limits on one rate", {{44100, 44100, 0}, {48000, 48000, 0}}, 44100, 44100, 44100, 44100, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ClockDevice(row.Ranges)));
        CUSBAudioClockEntity* clock = Clock(Clock44);
        ASSERT_NE(nullptr, clock);
        ULONG low = 1, high = 1;
        EXPECT_EQ(STATUS_SUCCESS, clock->GetRange(&low, &high, row.LowLimit, row.HighLimit));
        EXPECT_EQ(row.Minimum, low);
        EXPECT_EQ(row.Maximum, high);
        for (const Query& q : row.Rates)
            EXPECT_EQ(q.Supported ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, clock->IsFrequencySupported(q.Rate))
                << q.Rate;
        Unplug();
    }
}

TEST_F(ClockTest, RangeRepliesADeviceGetsWrong)
{
    // wNumSubRanges 6 and one subrange: only the subrange that came is read
    // (the rest is no rate 0).
    PlugAndConfigure(Named("malformed-uac2-range-short"));
    CUSBAudioClockEntity* clock = Clock(10);
    ASSERT_NE(nullptr, clock);
    ULONG low = 0, high = 0;
    EXPECT_EQ(STATUS_SUCCESS, clock->GetRange(&low, &high, 0, MAXULONG));
    EXPECT_EQ(44100u, low);
    EXPECT_EQ(44100u, high);
    EXPECT_EQ(STATUS_SUCCESS, clock->IsFrequencySupported(44100));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, clock->IsFrequencySupported(48000));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, clock->IsFrequencySupported(0));
    Unplug();

    // More subranges than one request can carry: refused after the probe.
    PlugAndConfigure(Named("malformed-uac2-range-huge-count"));
    clock = Clock(10);
    ASSERT_NE(nullptr, clock);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, clock->GetRange(&low, &high, 0, MAXULONG));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, clock->IsFrequencySupported(44100));
    EXPECT_EQ((std::vector<Req>{GetRange(10, 16), GetRange(10, 16)}), Requests());
    Unplug();

    // A RANGE reply too short to hold its count.
    PlugAndConfigure(ClockDevice());
    RequestFault f;
    f.match = {0xA1, 2, SamFreq, On(Clock44)};
    f.action = FaultAction::ShortReply;
    f.replyLimit = 1;
    Device->AddFault(f);
    clock = Clock(Clock44);
    EXPECT_EQ(STATUS_DEVICE_PROTOCOL_ERROR, clock->IsFrequencySupported(44100));
    // A frequency reply of 2 of its 4 bytes, and a stalled one.
    f.match = {0xA1, 1, SamFreq, On(Clock44)};
    f.replyLimit = 2;
    Device->AddFault(f);
    ULONG rate = 7;
    EXPECT_EQ(STATUS_DEVICE_PROTOCOL_ERROR, clock->GetFrequency(&rate));
    EXPECT_EQ(7u, rate);
    f.action = FaultAction::Stall;
    Device->AddFault(f);
    EXPECT_FALSE(NT_SUCCESS(clock->GetFrequency(&rate)));
    EXPECT_EQ(7u, rate);
    EXPECT_EQ(STATUS_SUCCESS, clock->GetFrequency(&rate));
    EXPECT_EQ(44100u, rate);
}

TEST_F(ClockTest, ValidityIsAskedOnlyWhenItCanBeRead)
{
    struct Row {
        const char* What;
        uint8_t Controls;
        std::optional<bool> DeviceSays;     // nullopt: the request stalls
        BOOLEAN Valid;
        size_t Requests;
    };
    const Row rows[] = {
        {"frequency only (0x01)", 0x01, false, TRUE, 0},
        {"validity readable (0x05), valid", 0x05, true, TRUE, 1},
        {"validity readable (0x05), not valid", 0x05, false, FALSE, 1},
        {"validity readable, stalled", 0x07, std::nullopt, FALSE, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(ClockDevice({{44100, 48000, 3900}}, row.Controls)));
        if (row.DeviceSays) {
            Device->SetClockValidOverride(Clock44, *row.DeviceSays);
        } else {
            RequestFault f;
            f.match = {0xA1, 1, ClockValid, On(Clock44)};
            Device->AddFault(f);
        }
        EXPECT_EQ(row.Valid, Clock(Clock44)->IsValid());
        EXPECT_EQ(row.Requests, Requests().size());
        Unplug();
    }
}

TEST_F(ClockTest, ClockGraphsADeviceGetsWrong)
{
    // Selector 9 names itself on pin 1 (its pin 2 is the 48 kHz clock 11).
    PlugAndConfigure(Named("malformed-clock-selector-self"));
    CUSBAudioClockSelector* selector = Selector(9);
    ASSERT_NE(nullptr, selector);
    EXPECT_EQ(nullptr, selector->GetPinClock(0));
    EXPECT_NE(nullptr, selector->GetPinClock(1));
    ULONG rate = 0, low = 0, high = 0;
    AnswerPin(9, 1);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, selector->GetFrequency(&rate));
    AnswerPin(9, 2);
    EXPECT_EQ(STATUS_SUCCESS, selector->GetFrequency(&rate));
    EXPECT_EQ(48000u, rate);
    AnswerPin(9, 1);
    EXPECT_FALSE(selector->IsValid());
    // A pin that leads to no clock offers nothing; the good pin still
    // answers for the selector, and setting a rate selects it.
    EXPECT_EQ(STATUS_SUCCESS, selector->GetRange(&low, &high, 0, MAXULONG));
    EXPECT_EQ(48000u, low);
    EXPECT_EQ(192000u, high);
    EXPECT_EQ(STATUS_SUCCESS, selector->IsFrequencySupported(48000));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, selector->IsFrequencySupported(44100));
    EXPECT_EQ(STATUS_SUCCESS, selector->SetFrequency(48000));
    EXPECT_EQ(2, Device->SelectorPin(9).value_or(0));
    // The streams behind it open at the good clock's rates only, and never loop.
    EXPECT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr,
                                                        nullptr));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 44100, 1, nullptr, nullptr,
                                                              nullptr));
    Unplug();

    // Selector 9's pin 1 names selector 12, whose only pin names 9.
    PlugAndConfigure(Named("malformed-clock-selector-cycle"));
    selector = Selector(9);
    CUSBAudioClockSelector* inner = Selector(12);
    ASSERT_NE(nullptr, selector);
    ASSERT_NE(nullptr, inner);
    // The loop reaches no clock source: neither link is used, so every walk
    // ends, and pin 2 still works.
    EXPECT_EQ(nullptr, selector->GetPinClock(0));
    EXPECT_EQ(nullptr, inner->GetPinClock(0));
    AnswerPin(9, 1);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, selector->GetFrequency(&rate));
    AnswerPin(9, 1);
    EXPECT_FALSE(selector->IsValid());
    EXPECT_EQ(STATUS_NOT_SUPPORTED, inner->GetFrequency(&rate));
    EXPECT_EQ(STATUS_SUCCESS, selector->IsFrequencySupported(48000));
    EXPECT_EQ(STATUS_NOT_SUPPORTED, selector->IsFrequencySupported(44100));
    AnswerPin(9, 2);
    EXPECT_EQ(STATUS_SUCCESS, selector->GetFrequency(&rate));
    EXPECT_EQ(48000u, rate);
    Unplug();

    // A terminal whose clock link names an output terminal has no clock.
    PlugAndConfigure(Named("malformed-csource-names-terminal"));
    EXPECT_EQ(nullptr, Cl->RenderNode->Terminal->Clock);
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr,
                                                              nullptr));
    ULONG lower = 0, upper = MAXULONG;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Cl->GetSampleRateRangeFromClock(Cl->RenderNode, &lower, &upper));
    ULONG channels, minBits, maxBits, minRate, maxRate;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Cl->GetStreamCapabilities(0, &channels, &minBits, &maxBits, &minRate, &maxRate));
    EXPECT_EQ(STATUS_NO_MATCH, Cl->GetFormatCapabilities(0, WAVE_FORMAT_PCM, 48000, &channels, &maxBits));
    // The capture terminal's clock is intact and answers for the device.
    EXPECT_EQ(STATUS_SUCCESS, Cl->IsSampleRateSupported(48000));
}

// A clock multiplier between the terminals and their clock: one that passes
// the rate unchanged (1/1, or controls the descriptor declares absent) leads
// to the clock behind it; any other ratio gives no rate to stream at.
TEST_F(ClockTest, MultiplierPassesItsClockOnlyAtOneToOne)
{
    constexpr uint8_t Multiplier = 12;
    const Req Numerator = GetCur(Multiplier, 0x0100, 2);
    const Req Denominator = GetCur(Multiplier, 0x0200, 2);
    struct Row {
        const char* What;
        uint8_t Controls;
        uint16_t Numerator, Denominator;
        bool Passes;
        std::vector<Req> Sent;
    };
    const Row rows[] = {
        {"controls absent: taken as 1/1, nothing asked", 0x00, 2, 1, true, {}},
        {"readable 1/1", 0x05, 1, 1, true, {Numerator, Denominator, Numerator, Denominator}},
        {"readable 2/1", 0x05, 2, 1, false, {Numerator, Denominator, Numerator, Denominator}},
        {"readable 0/0", 0x05, 0, 0, false, {Numerator, Denominator, Numerator, Denominator}},
        {"only the numerator readable, 3: against an assumed 1", 0x01, 3, 3, false, {Numerator, Numerator}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
        b.AcInterface(0);
        b.ClockSource({.bClockID = 10});
        b.ClockMultiplier({.bClockID = Multiplier, .bCSourceID = 10, .bmControls = row.Controls});
        b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming,
                         .bCSourceID = Multiplier});
        b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                          .bCSourceID = Multiplier});
        sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{3, 24}}});
        sim::usb::Profile p = MakeProfile(b.Build(), UsbSpeed::High);
        p.behaviour.clocks = {{.clockId = 10, .initialHz = 48000, .ranges = {{44100, 44100, 0}, {48000, 48000, 0}}}};
        p.behaviour.multipliers = {{.clockId = Multiplier, .numerator = row.Numerator,
                                    .denominator = row.Denominator}};
        ASSERT_NO_FATAL_FAILURE(Plug(p));
        ASSERT_EQ(STATUS_SUCCESS, Start());
        // The ratio is asked once the device is configured, once per terminal.
        Device->ClearLog();
        ASSERT_EQ(STATUS_SUCCESS, Cl->SelectConfiguration());
        std::vector<Req> sent;
        for (const Req& r : Requests())
            if ((r.Index >> 8) == Multiplier)
                sent.push_back(r);
        EXPECT_EQ(row.Sent, sent);
        if (row.Passes) {
            EXPECT_EQ(Clock(10), Cl->GetClock(Cl->RenderNode));
            EXPECT_EQ(STATUS_SUCCESS, Cl->SetClockFrequency(44100));
            EXPECT_EQ(44100u, Device->ClockRate(10).value_or(0));
        } else {
            EXPECT_EQ(nullptr, Cl->GetClock(Cl->RenderNode));
            EXPECT_EQ(STATUS_NOT_SUPPORTED, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr,
                                                                      nullptr, nullptr));
        }
        Unplug();
    }
}

TEST_F(ClockTest, DeepSelectorChainsAreCut)
{
    // Twelve selectors in a row above one clock source, listed from the
    // bottom: every one resolves, none is more than MaxChainDepth deep.
    constexpr int Selectors = 12;
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    for (int i = 0; i < Selectors; ++i)
        b.ClockSelector({.bClockID = uint8_t(20 + i), .baCSourceID = {uint8_t(i == 0 ? 10 : 20 + i - 1)}});
    uint8_t top = 20 + Selectors - 1;
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = top});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                      .bCSourceID = top});
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{3, 24}}});
    sim::usb::Profile p = MakeProfile(b.Build(), UsbSpeed::High);
    p.behaviour.clocks = {{.clockId = 10, .initialHz = 48000, .ranges = {{48000, 48000, 0}}}};
    PlugAndConfigure(p);
    for (int i = 0; i < Selectors; ++i) {
        CUSBAudioClockSelector* s = Selector(uint8_t(20 + i));
        ASSERT_NE(nullptr, s);
        bool reachable = i < int(CUSBAudioClockSelector::MaxChainDepth);
        EXPECT_EQ(reachable, s->GetPinClock(0) != nullptr) << "selector " << 20 + i;
        ULONG rate = 0;
        EXPECT_EQ(reachable ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED, s->GetFrequency(&rate)) << "selector " << 20 + i;
    }
}

}  // namespace
