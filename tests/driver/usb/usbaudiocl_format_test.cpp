// Format and rate selection against simulated devices: which alternate
// setting a format gets, what selecting it sends and leaves in the record,
// the 1.0 capture rate probe, the sampling frequency, and the capability and
// rate-range questions.
#include <algorithm>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/audio_function.h"
#include "usb/bus.h"
#include "usbaudiocl_fixture.h"

namespace {

using namespace audiotest;
using sim::usb::ConfigurationBuilder;
using sim::usb::IsoAttributes;
using sim::usb::SamFreqRange;
using sim::usb::SyncType;
using sim::usb::UacVersion;
using sim::usb::UsageType;
using sim::usb::UsbSpeed;
namespace Uac2Format = sim::usb::Uac2Format;
namespace Uac1Format = sim::usb::Uac1Format;

// Direction argument of the selection and capability calls. The same index picks the stream whose
// alternate or nominal feedback is asked for.
constexpr UCHAR Render = 0;
constexpr UCHAR Capture = 1;

// ---------------------------------------------------------------------------
// Devices built for the tests

struct Uac2Alt {
    // Subslot is in bytes and Bits is the resolution inside it. The container the tests expect
    // back is Subslot * 8, so {4, 4, 24} is reported as 32 bits.
    uint8_t Channels;
    uint8_t Subslot;
    uint8_t Bits;
    // Rows that give three values describe a plain PCM alternate; other formats pass their own
    // bmFormats mask.
    uint32_t Formats = Uac2Format::Pcm;
};

// 2.0 high speed: clock 10 (44.1, 48, 96 kHz), render on interface 1 with
// the given alternates, explicit feedback when asked.
sim::usb::Profile Uac2Render(const std::vector<Uac2Alt>& alts, uint8_t bInterval = 1, bool feedback = false)
{
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = 10});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                      .bCSourceID = 10});
    // Alternate 0 carries no endpoint. It is the idle setting that closing a stream returns to.
    b.AsInterface(1, 0);
    // The given alternates are numbered from 1 in list order, so an expected Alternate of 2 means
    // the second entry of the list.
    uint8_t number = 1;
    for (const Uac2Alt& alt : alts) {
        b.AsInterface(1, number++);
        b.AsGeneral({.bTerminalLink = 1, .bmFormats = alt.Formats, .bNrChannels = alt.Channels});
        b.FormatTypeI({.bSubslotSize = alt.Subslot, .bBitResolution = alt.Bits});
        // Room for 14 frames per packet. 96 kHz at high speed is 12 frames per microframe, so the
        // fastest clock rate still fits at bInterval 1 with frames to spare. For {2, 3, 24} this
        // is 2 * 3 * 14 = 84 bytes.
        b.Endpoint({.bEndpointAddress = 0x01, .bmAttributes = IsoAttributes(SyncType::Async, UsageType::Data),
                    .wMaxPacketSize = uint16_t(alt.Channels * alt.Subslot * 14), .bInterval = bInterval});
        b.CsIsoEndpoint({});
        // The feedback endpoint sends a 4-byte 16.16 value. At high speed bInterval 4 means every
        // 2^(4-1) = 8 microframes, once per millisecond.
        if (feedback)
            b.Endpoint({.bEndpointAddress = 0x81, .bmAttributes = IsoAttributes(SyncType::None, UsageType::Feedback),
                        .wMaxPacketSize = 4, .bInterval = 4});
    }
    sim::usb::Profile p = MakeProfile(b.Build(), UsbSpeed::High);
    // 2.0 descriptors carry no rates, so the simulated clock has to answer for them. A range whose
    // ends are equal with a step of 0 is one discrete rate.
    p.behaviour.clocks = {{.clockId = 10, .initialHz = 48000,
                           .ranges = {{44100, 44100, 0}, {48000, 48000, 0}, {96000, 96000, 0}}}};
    return p;
}

struct Uac1Alt {
    uint8_t Channels;
    uint8_t Subframe;
    uint8_t Bits;
    // Discrete rates in Hz, written to the format descriptor in this order. ProbeTest relies on
    // the order, because the device starts at the first one.
    std::vector<uint32_t> Rates;
    // A continuous range from lowest to highest rate, used in place of a list. Rows that set it
    // leave Rates empty.
    std::optional<SamFreqRange> Continuous = std::nullopt;
    uint16_t Tag = Uac1Format::Pcm;
};

// Adds one streaming interface: an idle alternate 0, then one alternate per entry, all on the same
// endpoint address. The terminal must be the id of the USB streaming terminal of that direction, 1
// for render and 6 for capture in Uac1Device.
void AddUac1Interface(ConfigurationBuilder& b, uint8_t number, uint8_t terminal, uint8_t endpoint,
                      const std::vector<Uac1Alt>& alts, bool frequencyControl)
{
    b.AsInterface(number, 0);
    uint8_t alternate = 1;
    for (const Uac1Alt& alt : alts) {
        b.AsInterface(number, alternate++);
        b.AsGeneral({.bTerminalLink = terminal, .wFormatTag = alt.Tag});
        b.FormatTypeI({.bNrChannels = alt.Channels, .bSubslotSize = alt.Subframe, .bBitResolution = alt.Bits,
                       .tSamFreq = alt.Rates, .continuous = alt.Continuous});
        // 97 frames per packet: 96 kHz at full speed is 96 frames per 1 ms frame, plus one for a
        // long packet.
        b.Endpoint({.bEndpointAddress = endpoint, .bmAttributes = IsoAttributes(SyncType::Async, UsageType::Data),
                    .wMaxPacketSize = uint16_t(alt.Channels * alt.Subframe * 97), .bInterval = 1});
        // Bit 0 declares the sampling frequency control. Without it the host has no declared way
        // to set the rate, which is the situation ProbeTest builds on the capture side.
        b.CsIsoEndpoint({.bmAttributes = uint8_t(frequencyControl ? 0x01 : 0x00)});
    }
}

// 1.0 full speed: render on interface 1 (0x01), capture on interface 2 (0x82).
sim::usb::Profile Uac1Device(const std::vector<Uac1Alt>& render, const std::vector<Uac1Alt>& capture,
                             bool captureFrequencyControl = true)
{
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.AcInterface(0);
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = sim::usb::TerminalType::Microphone});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bSourceID = 4});
    // The render endpoint always has the frequency control; the parameter changes the capture side
    // only.
    AddUac1Interface(b, 1, 1, 0x01, render, true);
    // An empty capture list leaves interface 2 out altogether, which is how the render-only rows
    // are made. The microphone terminals stay in the control interface.
    if (!capture.empty())
        AddUac1Interface(b, 2, 6, 0x82, capture, captureFrequencyControl);
    return MakeProfile(b.Build(), UsbSpeed::Full);
}

using FormatTest = AudioDeviceTest;

struct Found {
    // Rows that expect a failure write only this field, as in {NS}. The remaining fields are then
    // zero and are not compared.
    NTSTATUS Status;
    ULONG Alternate;
    ULONG Channels;
    ULONG ContainerBits;
};

// Calls FindAlternateSetting directly, without selecting the result. On a capture interface
// without the frequency control even this lookup can switch alternates for a while, as ProbeTest
// shows.
Found Find(CUSBAudioCL* cl, StreamingInterface* node, USHORT tag, ULONG channels, ULONG bits, ULONG rate)
{
    // The outputs start at 99, a value no row expects, so an output that is left unwritten fails
    // the comparison. This matters for the close row, where a zero start would hide a missing
    // write of alternate 0.
    Found f = {0, 99, 99, 99};
    f.Status = cl->FindAlternateSetting(node, tag, channels, bits, rate, &f.Channels, &f.ContainerBits, &f.Alternate);
    return f;
}

void ExpectFound(const Found& want, const Found& got)
{
    EXPECT_EQ(want.Status, got.Status);
    // Outputs count only when success is expected; what a failing lookup leaves in them is not
    // pinned down here.
    if (NT_SUCCESS(want.Status)) {
        EXPECT_EQ(want.Alternate, got.Alternate);
        EXPECT_EQ(want.Channels, got.Channels);
        EXPECT_EQ(want.ContainerBits, got.ContainerBits);
    }
}

constexpr NTSTATUS NS = STATUS_NOT_SUPPORTED;

// Each row builds a render-only 2.0 device and asks for one format. Success does not mean the
// format was met: "wider instead" asks for 2 channels and gets 4, and "more channels win" asks for
// 24 bits and gets a 16-bit container. Callers therefore have to use the returned channels and
// container, not the ones they asked for.
TEST_F(FormatTest, Uac2AlternateForEachFormat)
{
    struct Row {
        const char* What;
        std::vector<Uac2Alt> Alts;
        USHORT Tag;
        ULONG Channels, Bits, Rate;
        Found Want;
    };
    const uint32_t pcmFloat = Uac2Format::Pcm | Uac2Format::IeeeFloat;
    // In "more channels win" alternate 1 becomes the best with 8 channels. Alternate 2 has the
    // wider container, 32 bits against 16, but only 2 channels, so it does not replace it. In
    // "ties to the later" both are 2x24 and equal is enough to replace, which gives alternate 2.
    const Row rows[] = {
        {"exact", {{2, 2, 16}, {2, 3, 24}}, WAVE_FORMAT_PCM, 2, 24, 48000, {0, 2, 2, 24}},
        // No 2x24: the widest alternate, with its own channels and container.
        {"wider instead", {{2, 2, 16}, {4, 4, 24}}, WAVE_FORMAT_PCM, 2, 24, 48000, {0, 2, 4, 32}},
        // The best needs at least as many channels and as wide a container.
        {"more channels win", {{8, 2, 16}, {2, 4, 32}}, WAVE_FORMAT_PCM, 2, 24, 48000, {0, 1, 8, 16}},
        {"ties to the later", {{2, 3, 24}, {2, 3, 24}}, WAVE_FORMAT_PCM, 2, 20, 48000, {0, 2, 2, 24}},
        {"float", {{2, 2, 16}, {2, 4, 32, Uac2Format::IeeeFloat}}, WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000,
         {0, 2, 2, 32}},
        {"float not for PCM", {{2, 4, 32, Uac2Format::IeeeFloat}}, WAVE_FORMAT_PCM, 2, 32, 48000, {NS}},
        // Two format bits: it agrees with no single tag.
        {"PCM and float bits", {{2, 4, 32, pcmFloat}}, WAVE_FORMAT_PCM, 2, 32, 48000, {NS}},
        {"PCM and float bits, float", {{2, 4, 32, pcmFloat}}, WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000, {NS}},
        {"8-bit PCM8", {{2, 1, 8, Uac2Format::Pcm8}}, WAVE_FORMAT_PCM, 2, 8, 48000, {0, 1, 2, 8}},
        {"8 bits need PCM8", {{2, 1, 8}}, WAVE_FORMAT_PCM, 2, 8, 48000, {NS}},
        {"A-law", {{2, 1, 8, Uac2Format::Alaw}}, WAVE_FORMAT_ALAW, 2, 8, 48000, {NS}},
        {"mu-law", {{2, 2, 16, Uac2Format::Mulaw}}, WAVE_FORMAT_MULAW, 2, 16, 48000, {NS}},
        // The clock decides the rate before any alternate is looked at.
        {"rate the clock lacks", {{2, 3, 24}}, WAVE_FORMAT_PCM, 2, 24, 22050, {NS}},
        {"close", {{2, 3, 24}}, WAVE_FORMAT_PCM, 2, 0, 0, {0, 0, 2, 0}},
    };
    // Each row gets a device of its own, and the trace names the row in failure messages.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        // A fatal failure inside the helper only returns from the helper. Without this wrapper the
        // row would go on with a device that was never configured.
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac2Render(row.Alts)));
        ExpectFound(row.Want, Find(Cl, Cl->RenderNode, row.Tag, row.Channels, row.Bits, row.Rate));
        Unplug();
    }
}

// The same lookup on a 1.0 device, where the rates stand in each alternate's format descriptor
// instead of in a clock. The rate therefore takes part in choosing the alternate and does not just
// accept or refuse the request beforehand.
TEST_F(FormatTest, Uac1AlternateForEachFormatAndRate)
{
    struct Row {
        const char* What;
        std::vector<Uac1Alt> Alts;
        USHORT Tag;
        ULONG Channels, Bits, Rate;
        Found Want;
    };
    // The ends of a continuous range belong to it, so the row past the range uses 96001, one above
    // the upper end. In "rate picks the alternate" the 2x24 alternate matches the format but lists
    // only 96 kHz, so 48 kHz ends up in the 16-bit one.
    const Row rows[] = {
        {"listed rate", {{2, 2, 16, {44100, 48000}}}, WAVE_FORMAT_PCM, 2, 16, 48000, {0, 1, 2, 16}},
        {"unlisted rate", {{2, 2, 16, {44100, 48000}}}, WAVE_FORMAT_PCM, 2, 16, 32000, {NS}},
        {"single rate", {{2, 2, 16, {48000}}}, WAVE_FORMAT_PCM, 2, 16, 48000, {0, 1, 2, 16}},
        {"continuous", {{2, 3, 24, {}, SamFreqRange{8000, 96000}}}, WAVE_FORMAT_PCM, 2, 24, 44100, {0, 1, 2, 24}},
        {"beyond continuous", {{2, 3, 24, {}, SamFreqRange{8000, 96000}}}, WAVE_FORMAT_PCM, 2, 24, 96001, {NS}},
        // The rate narrows the alternates before the widest is chosen.
        {"rate picks the alternate", {{2, 3, 24, {96000}}, {2, 2, 16, {48000}}}, WAVE_FORMAT_PCM, 2, 24, 48000,
         {0, 2, 2, 16}},
        {"PCM8", {{2, 1, 8, {48000}, std::nullopt, Uac1Format::Pcm8}}, WAVE_FORMAT_PCM, 2, 8, 48000, {0, 1, 2, 8}},
        {"8 bits under the PCM tag", {{2, 1, 8, {48000}}}, WAVE_FORMAT_PCM, 2, 8, 48000, {NS}},
        {"float", {{2, 4, 32, {48000}, std::nullopt, Uac1Format::IeeeFloat}}, WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000,
         {0, 1, 2, 32}},
        {"A-law", {{1, 1, 8, {8000}, std::nullopt, Uac1Format::Alaw}}, WAVE_FORMAT_ALAW, 1, 8, 8000, {NS}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac1Device(row.Alts, {})));
        ExpectFound(row.Want, Find(Cl, Cl->RenderNode, row.Tag, row.Channels, row.Bits, row.Rate));
        Unplug();
    }
}

// ---------------------------------------------------------------------------
// The 1.0 capture rate probe

class ProbeTest : public AudioDeviceTest {
protected:
    // Two capture alternates that list 44.1 and 48 kHz without the sampling
    // frequency control; the device's one clock runs at the first listed rate.
    void SetUp() override
    {
        // The base class sets up the simulated bus first; the device can only be plugged into it
        // afterwards.
        AudioDeviceTest::SetUp();
        // Capture alternate 1 is 2x16 and alternate 2 is 2x24, both on interface 2. The final
        // false takes the frequency control away from capture. Both alternates list 48 kHz, yet
        // the device runs at 44.1 kHz, so the list alone cannot tell which rate will arrive.
        PlugAndConfigure(Uac1Device({{2, 2, 16, {44100, 48000}}},
                                    {{2, 2, 16, {44100, 48000}}, {2, 3, 24, {44100, 48000}}}, false));
    }
    // Picks the class requests that read from an endpoint: 0xA2 is device to host, class type,
    // endpoint recipient. Each probed alternate leaves one such entry, so the count says how many
    // were tried since the log was last cleared.
    std::vector<sim::usb::RequestLogEntry> EndpointGets() const
    {
        std::vector<sim::usb::RequestLogEntry> out;
        for (const sim::usb::RequestLogEntry& e : ClassRequests())
            if (e.setup.bmRequestType == 0xA2)
                out.push_back(e);
        return out;
    }
};

// A lookup on a capture interface without the frequency control selects the candidate, reads the
// rate the device really uses, and goes back to the setting that was in force before.
TEST_F(ProbeTest, CaptureAsksTheEndpointAndSelectsTheOldSettingAgain)
{
    StreamingInterface* capture = Cl->CaptureNode;
    Found f = Find(Cl, capture, WAVE_FORMAT_PCM, 2, 16, 44100);
    ExpectFound({0, 1, 2, 16}, f);
    std::vector<sim::usb::RequestLogEntry> gets = EndpointGets();
    // Only alternate 1 is asked. It fits the format and its rate is confirmed, so alternate 2 is
    // never selected.
    ASSERT_EQ(1u, gets.size());
    // GET_CUR of the sampling frequency control, whose selector 1 sits in the high byte of wValue.
    // It is addressed to endpoint 0x82, and the rate comes back as 3 bytes.
    EXPECT_EQ(0x81, gets[0].setup.bRequest);
    EXPECT_EQ(0x0100, gets[0].setup.wValue);
    EXPECT_EQ(0x82, gets[0].setup.wIndex);
    EXPECT_EQ(3, gets[0].setup.wLength);
    // Pairs are interface, then alternate: alternate 1 for the probe, then alternate 0 again.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 1}, {2, 0}}), Selections());
    EXPECT_EQ(0u, capture->CurrentAlternate);
    // 0xFF is an alternate no test device has, so a missing value fails the comparison instead of
    // passing as alternate 0.
    EXPECT_EQ(0, Device->CurrentAlternate(2).value_or(0xFF));

    // The device runs at 44.1 kHz, so 48 kHz is in no alternate.
    Device->ClearLog();
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Find(Cl, capture, WAVE_FORMAT_PCM, 2, 16, 48000).Status);
    // With no match both alternates are tried, one read each, before the lookup gives up.
    EXPECT_EQ(2u, EndpointGets().size());
}

// Selecting an interface replaces its pipe information, and a probe selects twice. The record's
// DataPipe therefore has to be renewed after each selection, including the one that restores the
// old setting.
TEST_F(ProbeTest, PipesAreBoundAgainAfterTheProbe)
{
    StreamingInterface* capture = Cl->CaptureNode;
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 16, 44100, 1, nullptr, nullptr, nullptr));
    ASSERT_EQ(1u, capture->CurrentAlternate);
    ASSERT_NE(nullptr, capture->DataPipe);
    // The handle is copied, not the pointer, because the pipe information it sits in is replaced
    // by the next selection.
    USBD_PIPE_HANDLE before = capture->DataPipe->PipeHandle;

    // 2x24 probes alternate 2 and selects alternate 1 again: the pipe
    // information of alternate 1 is new, and so is the record's pointer.
    Device->ClearLog();
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 24, 44100, 1, nullptr, nullptr, nullptr));
    // Probe of alternate 2, return to alternate 1, then the real selection of alternate 2. The
    // probe's own selection is not kept even though it was the right one.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 2}, {2, 1}, {2, 2}}), Selections());
    EXPECT_EQ(2u, capture->CurrentAlternate);
    // FindPipe searches the current pipe information by endpoint address, so equal pointers show
    // that the record was bound to the current block.
    EXPECT_EQ(Cl->FindPipe(0x82), capture->DataPipe);
    EXPECT_NE(before, capture->DataPipe->PipeHandle);

    // A probe that finds nothing still leaves the pipes of the setting in
    // force (a stale pointer would read freed pipe information here).
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 16, 48000, 1, nullptr, nullptr, nullptr));
    // 48 kHz is refused after the alternates have been probed, and the stream is back on the 2x24
    // setting it had before.
    EXPECT_EQ(2u, capture->CurrentAlternate);
    ASSERT_NE(nullptr, capture->DataPipe);
    EXPECT_EQ(Cl->FindPipe(0x82)->PipeHandle, capture->DataPipe->PipeHandle);
}

// When the probe cannot return to the old setting, the whole selection fails, even though the
// device then stands on the very alternate that was wanted. The record has to follow the device to
// alternate 2 and not claim the old alternate 1.
TEST_F(ProbeTest, AFailedReselectionFailsTheSelection)
{
    StreamingInterface* capture = Cl->CaptureNode;
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 16, 44100, 1, nullptr, nullptr, nullptr));
    // The probe of alternate 2 succeeds; selecting alternate 1 again fails.
    Usb->Bus().AddFault({.Function = URB_FUNCTION_SELECT_INTERFACE, .Nth = 2});
    EXPECT_EQ(STATUS_UNSUCCESSFUL,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 24, 44100, 1, nullptr, nullptr, nullptr));
    // The record says where the device is, with that setting's pipe.
    EXPECT_EQ(2, Device->CurrentAlternate(2).value_or(0xFF));
    EXPECT_EQ(2u, capture->CurrentAlternate);
    EXPECT_EQ(Cl->FindPipe(0x82), capture->DataPipe);
    ASSERT_NE(nullptr, capture->DataPipe);
}

// ---------------------------------------------------------------------------
// Selection

TEST_F(FormatTest, PlainRenderSelectionSetsTheClockBeforeTheAlternate)
{
    PlugAndConfigure(Named("generic-uac2-hs"));
    StreamingInterface* render = Cl->RenderNode;
    ULONG channels = 0, container = 0, maxBytes = 0;
    // The argument after the rate is the length of a transfer in milliseconds. It scales maxBytes
    // only; the packet sizes in the record do not depend on it.
    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 48000, 2, &channels, &container,
                                                        &maxBytes));
    EXPECT_EQ(2u, channels);
    EXPECT_EQ(24u, container);
    // wMaxPacketSize 150 (25 frames of 6 bytes) in every microframe, for 2 ms.
    USHORT maxPacket = render->Alternates[1].DataEndpoint->wMaxPacketSize;   // packed: read by value
    EXPECT_EQ(150, maxPacket);
    // 150 bytes * 8 microframes * 2 ms = 2400.
    EXPECT_EQ(2400u, maxBytes);

    // The log is copied so that both searches and the distance comparison below use iterators of
    // the same container.
    std::vector<sim::usb::RequestLogEntry> log = Device->Log();
    // A class request to an interface, for the sampling frequency control. wIndex 0x0A00 holds the
    // clock id 10 in its high byte and the control interface 0 in its low byte.
    auto setClock = std::find_if(log.begin(), log.end(), [](const sim::usb::RequestLogEntry& e) {
        return e.setup.bmRequestType == 0x21 && e.setup.wValue == 0x0100 && e.setup.wIndex == 0x0A00;
    });
    // The standard SET_INTERFACE request.
    auto select = std::find_if(log.begin(), log.end(), [](const sim::usb::RequestLogEntry& e) {
        return e.setup.bmRequestType == 0x01 && e.setup.bRequest == 0x0B;
    });
    ASSERT_NE(log.end(), setClock);
    ASSERT_NE(log.end(), select);
    // The clock has to run at the new rate before the streaming alternate is switched on.
    EXPECT_LT(setClock - log.begin(), select - log.begin());
    EXPECT_EQ(48000u, Device->ClockRate(10).value_or(0));
    EXPECT_EQ(1, Device->CurrentAlternate(1).value_or(0xFF));

    EXPECT_EQ(1u, render->CurrentAlternate);
    EXPECT_EQ(1u, Cl->GetCurrentAlternateSetting(Render));
    EXPECT_EQ(0u, Cl->GetCurrentAlternateSetting(Capture));
    // 2 channels of 3 bytes make a 6-byte frame. 48000 Hz over 8000 microframes is 6 frames, so a
    // nominal packet has 36 bytes, and the limits are one frame either side: 30 and 42.
    EXPECT_EQ(6u, render->BytesPerFrame);
    EXPECT_EQ(36u, render->NominalPacketBytes);
    EXPECT_EQ(30u, render->MinimumPacketBytes);
    EXPECT_EQ(42u, render->MaximumPacketBytes);
    EXPECT_TRUE(render->ShortPacketAllowed);
    EXPECT_EQ(48000u, render->SampleRate);
    ASSERT_NE(nullptr, Cl->PatternRow);
    EXPECT_EQ(48000u, Cl->PatternRow->Rate);
    EXPECT_EQ(0u, Cl->PatternPosition);
    EXPECT_EQ(1u, Cl->ServiceInterval);
    // The feedback pipe starts from the nominal 6.0 frames per microframe.
    ASSERT_NE(nullptr, render->FeedbackPipe);
    EXPECT_EQ(0x81, render->FeedbackPipe->EndpointAddress);
    // 6.0 in 16.16 fixed point: 6 * 65536 = 393216.
    EXPECT_EQ(393216u, render->LatestFeedback);
    EXPECT_EQ(0u, render->AppliedFeedback);

    // Closing: alternate 0, no sizes, no feedback.
    render->AppliedFeedback = 393000;
    Cl->PatternPosition = 5;
    // Zero for tag, channels, bits and rate is the request to close the stream.
    ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(Render, 0, 0, 0, 0, 2, &channels, &container, &maxBytes));
    EXPECT_EQ(0, Device->CurrentAlternate(1).value_or(0xFF));
    EXPECT_EQ(0u, render->CurrentAlternate);
    EXPECT_EQ(0u, render->BytesPerFrame);
    EXPECT_EQ(0u, render->NominalPacketBytes);
    EXPECT_EQ(0u, render->MaximumPacketBytes);
    EXPECT_EQ(0u, maxBytes);
    EXPECT_EQ(nullptr, render->DataPipe);
    EXPECT_EQ(nullptr, render->FeedbackPipe);
    EXPECT_EQ(0u, render->LatestFeedback);
    EXPECT_EQ(0u, render->AppliedFeedback);
    EXPECT_EQ(0u, Cl->PatternPosition);
    // The interval goes back to 1, not to 0, when the stream closes.
    EXPECT_EQ(1u, Cl->ServiceInterval);
}

// Rendering takes its packet sizes from a table of sample patterns and so needs a row for the
// rate. Capture takes what the device sends and can run at rates the table lacks.
TEST_F(FormatTest, RenderNeedsASamplePatternCaptureDoesNot)
{
    // 12 kHz is a rate the device has and the pattern table has not.
    PlugAndConfigure(Uac1Device({{2, 2, 16, {12000, 48000}}}, {{2, 2, 16, {12000, 48000}}}));
    // A working 48 kHz stream comes first, so that there is a pattern row and an alternate for the
    // refused call to leave alone.
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 16, 48000, 1, nullptr, nullptr, nullptr));
    const SamplePatternRow* row = Cl->PatternRow;
    Device->ClearLog();
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 16, 12000, 1, nullptr, nullptr, nullptr));
    // The missing row is noticed before anything goes to the device, so nothing has to be undone.
    EXPECT_TRUE(Device->Log().empty());
    EXPECT_EQ(row, Cl->PatternRow);
    EXPECT_EQ(1u, Cl->RenderNode->CurrentAlternate);

    EXPECT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 16, 12000, 1, nullptr, nullptr, nullptr));
    EXPECT_EQ(12000u, Cl->CaptureNode->SampleRate);
    // The capture endpoint has the frequency control here, so the rate can be set on it directly.
    EXPECT_EQ(12000u, Device->StreamRate(2).value_or(0));
    // Packets of 12 frames of 4 bytes at full speed.
    EXPECT_EQ(48u, Cl->CaptureNode->NominalPacketBytes);
    // One frame less than nominal: 48 - 4 = 44.
    EXPECT_EQ(44u, Cl->CaptureNode->MinimumPacketBytes);
}

// A 1.0 device takes its rate through the streaming endpoint, not through a clock entity.
TEST_F(FormatTest, Uac1RateIsSetOnTheEndpoint)
{
    PlugAndConfigure(Named("generic-uac1-fs"));
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 16, 48000, 1, nullptr, nullptr, nullptr));
    std::vector<sim::usb::RequestLogEntry> sets;
    for (const sim::usb::RequestLogEntry& e : ClassRequests())
        if (e.setup.bmRequestType == 0x22)
            sets.push_back(e);
    ASSERT_EQ(1u, sets.size());
    EXPECT_EQ(0x01, sets[0].setup.bRequest);
    EXPECT_EQ(0x0100, sets[0].setup.wValue);
    EXPECT_EQ(0x01, sets[0].setup.wIndex);
    // 48000 is 0x00BB80, sent as three bytes with the lowest first.
    EXPECT_EQ((Bytes{0x80, 0xBB, 0x00}), sets[0].data);
    EXPECT_EQ(48000u, Device->StreamRate(1).value_or(0));

    // The endpoint refuses: the setting already selected stays selected.
    sim::usb::RequestFault f;
    // The fault matches request type, request, wValue and wIndex, so only setting the rate on
    // endpoint 0x01 fails and other requests still pass.
    f.match = {0x22, 0x01, 0x0100, 0x01};
    Device->AddFault(f);
    EXPECT_FALSE(NT_SUCCESS(
        Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 44100, 1, nullptr, nullptr, nullptr)));
    // Record and device have to name the same alternate after the failed call.
    EXPECT_EQ(2u, Cl->RenderNode->CurrentAlternate);
    EXPECT_EQ(2, Device->CurrentAlternate(1).value_or(0xFF));
}

// With implicit feedback the selection also reports how far a transfer may stray from its nominal
// size. That goes through the longer overload, which touches less shared state than the plain one.
TEST_F(FormatTest, ImplicitFeedbackSelectionLimits)
{
    struct Row {
        const char* What;
        sim::usb::Profile Device;
        ULONG Nominal;      // bytes per transfer
        // These deviations count frames over a whole transfer, while the sizes around them are in
        // bytes.
        LONG Lower, Upper;
        ULONG MaxBytes;
        ULONG Minimum, Maximum;
    };
    sim::usb::Profile noQuirk = Named("quirk-0944-020a");
    // Byte 10 is the low byte of idProduct. Everything else in the profile stays the same, so the
    // difference between the last two rows comes from the product id alone.
    noQuirk.deviceDescriptor[10] = 0x0B;    // another product: no extra packet
    // A 1 ms transfer has 8 packets: 8 * 36 = 288 bytes nominal. One frame per packet gives 8
    // frames of deviation, two give 16. The packet limits follow as 36 - 12 = 24 and 36 + 12 = 48.
    // The largest transfer is 8 * 150 = 1200 or 8 * 48 = 384 bytes.
    const Row rows[] = {
        // 8 packets of 36 bytes, each one frame (6 bytes) short or long;
        // wMaxPacketSize 150 every microframe.
        {"generic", Named("generic-uac2-hs-implicit"), 288, -8, 8, 1200, 30, 42},
        // The same, one frame wider each way; wMaxPacketSize 48 holds nominal + 2 frames.
        {"extra packet", Named("quirk-0944-020a"), 288, -16, 16, 384, 24, 48},
        {"same device, other product", noQuirk, 288, -8, 8, 384, 30, 42},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(row.Device));
        ASSERT_TRUE(Cl->IsImplicitFeedback());
        // Values a selection at interval 1 would not produce, so that any write to them shows up
        // below.
        Cl->ServiceInterval = 4;
        Cl->PatternPosition = 3;
        ULONG channels = 0, container = 0, nominal = 0, maxBytes = 0;
        LONG lower = 0, upper = 0;
        ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 48000, 1, &channels,
                                                            &container, &nominal, &lower, &upper, &maxBytes));
        EXPECT_EQ(2u, channels);
        EXPECT_EQ(24u, container);
        EXPECT_EQ(row.Nominal, nominal);
        EXPECT_EQ(row.Lower, lower);
        EXPECT_EQ(row.Upper, upper);
        EXPECT_EQ(row.MaxBytes, maxBytes);
        EXPECT_EQ(row.Minimum, Cl->RenderNode->MinimumPacketBytes);
        EXPECT_EQ(row.Maximum, Cl->RenderNode->MaximumPacketBytes);
        // The implicit variant leaves the pattern and the recorded rate alone.
        EXPECT_EQ(4u, Cl->ServiceInterval);
        EXPECT_EQ(3u, Cl->PatternPosition);
        EXPECT_EQ(0u, Cl->RenderNode->SampleRate);
        // Closing with frame deviations asked for has no frame to count in.
        EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->SelectStreamingFormat(Render, 0, 0, 0, 0, 1, &channels, &container,
                                                                      &nominal, &lower, &upper, &maxBytes));
        // The error concerns only the deviation outputs; the stream has been closed by then all
        // the same.
        EXPECT_EQ(0u, Cl->RenderNode->CurrentAlternate);
        // Without output pointers there is nothing to compute, and the same close succeeds.
        EXPECT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(Render, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr, nullptr,
                                                            nullptr, nullptr));
        // Closing through this overload leaves the interval alone too, whereas the plain overload
        // puts it back to 1.
        EXPECT_EQ(4u, Cl->ServiceInterval);
        Unplug();
    }
}

// Packet size grows with the service interval, nominal feedback does not. Mixing the two would
// start the stream at twice its rate in the first case here.
TEST_F(FormatTest, NominalFeedbackIsPerMicroframeWhateverTheInterval)
{
    // bInterval 2: one packet every second microframe; the device still
    // reports frames per microframe.
    PlugAndConfigure(Uac2Render({{2, 3, 24}}, 2, true));
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr, nullptr));
    // bInterval 2 is 2^(2-1) = 2 microframes. A packet then holds 12 frames of 6 bytes, 72 in all,
    // while the feedback value stays at 6.0 frames.
    EXPECT_EQ(2u, Cl->ServiceInterval);
    EXPECT_EQ(72u, Cl->RenderNode->NominalPacketBytes);
    EXPECT_EQ(393216u, Cl->GetNominalFeedback(Render));
    EXPECT_EQ(393216u, Cl->RenderNode->LatestFeedback);
    Unplug();

    // Full speed: frames per frame, 10.14 read as 16.16.
    PlugAndConfigure(Named("generic-uac1-fs-async"));
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 16, 44100, 1, nullptr, nullptr, nullptr));
    // 44.1 * 65536 = 2890137.6, with the fraction cut off.
    EXPECT_EQ(2890137u, Cl->GetNominalFeedback(Render));
    EXPECT_EQ(2890137u, Cl->RenderNode->LatestFeedback);
    EXPECT_EQ(0u, Cl->GetNominalFeedback(Capture));     // no format selected yet
}

// Both directions have an explicit feedback endpoint here, and both run through the same selection
// code. Selecting capture must not overwrite the value the render stream is paced by.
TEST_F(FormatTest, OnlyTheRenderRecordTakesANominalFeedback)
{
    // A capture interface with an explicit feedback endpoint of its own.
    sim::usb::Profile p = Uac2Render({{2, 3, 24}}, 1, true);
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bCSourceID = 10});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = sim::usb::TerminalType::Speaker, .bSourceID = 1,
                      .bCSourceID = 10});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = sim::usb::TerminalType::Microphone, .bCSourceID = 10});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = sim::usb::TerminalType::UsbStreaming, .bSourceID = 4,
                      .bCSourceID = 10});
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = {{3, 24}},
                                        .dataEndpoint = 0x01, .maxRateHz = 96000, .feedbackEndpoint = 0x81});
    sim::usb::AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .alternates = {{3, 24}},
                                        .dataEndpoint = 0x82, .maxRateHz = 96000, .feedbackEndpoint = 0x83});
    p.configuration = b.Build();
    PlugAndConfigure(p);
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr, nullptr));
    ASSERT_EQ(393216u, Cl->RenderNode->LatestFeedback);
    // A rate other than the render one is needed for the test to tell. 44.1 kHz has a nominal of
    // 5.5125 frames, or 361267, which could not be mistaken for 393216.
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 24, 44100, 1, nullptr, nullptr, nullptr));
    // Makes sure the capture record did bind a feedback pipe; otherwise the zero below would prove
    // nothing.
    ASSERT_NE(nullptr, Cl->CaptureNode->FeedbackPipe);
    // The capture rate's nominal is not the render stream's.
    EXPECT_EQ(393216u, Cl->RenderNode->LatestFeedback);
    EXPECT_EQ(0u, Cl->CaptureNode->LatestFeedback);
}

// Three failures at increasing depth: no interface for the direction, a rate the clock lacks, and
// a selection the bus refuses.
TEST_F(FormatTest, SelectionErrorsLeaveTheDeviceAsItWas)
{
    PlugAndConfigure(Named("generic-uac2-hs-render-only"));
    EXPECT_EQ(STATUS_INVALID_PARAMETER,
              Cl->SelectStreamingFormat(Capture, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr, nullptr));
    // The clock refuses the rate: nothing is set or selected.
    Device->ClearLog();
    EXPECT_EQ(STATUS_NOT_SUPPORTED,
              Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 8000, 1, nullptr, nullptr, nullptr));
    EXPECT_TRUE(Selections().empty());
    // The alternate setting cannot be selected: the record stays where it was.
    Usb->Bus().AddFault({.Function = URB_FUNCTION_SELECT_INTERFACE});
    EXPECT_FALSE(NT_SUCCESS(
        Cl->SelectStreamingFormat(Render, WAVE_FORMAT_PCM, 2, 24, 48000, 1, nullptr, nullptr, nullptr)));
    // The alternate is recorded only once the device has accepted it, so both still say 0.
    EXPECT_EQ(0u, Cl->RenderNode->CurrentAlternate);
    EXPECT_EQ(0, Device->CurrentAlternate(1).value_or(0xFF));
}

// ---------------------------------------------------------------------------
// Rates and capabilities

TEST_F(FormatTest, SetClockFrequency)
{
    PlugAndConfigure(Named("generic-uac2-hs"));
    EXPECT_EQ(STATUS_SUCCESS, Cl->SetClockFrequency(96000));
    EXPECT_EQ(96000u, Cl->FixedSampleRate);
    EXPECT_EQ(96000u, Device->ClockRate(10).value_or(0));
    // Both records are asked, though they share the clock.
    size_t sets = 0;
    // The condition counts as 0 or 1, which adds up the rate settings among the class requests.
    for (const sim::usb::RequestLogEntry& e : ClassRequests())
        sets += e.setup.bmRequestType == 0x21 && e.setup.wValue == 0x0100;
    EXPECT_EQ(2u, sets);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->SetClockFrequency(22050));
    EXPECT_EQ(22050u, Cl->FixedSampleRate);
    // The refused 22050 did not reach the clock, which keeps the 96 kHz set before.
    EXPECT_EQ(96000u, Device->ClockRate(10).value_or(0));
    Unplug();

    // 1.0 devices have no clock to set; the rate is kept all the same.
    PlugAndConfigure(Named("generic-uac1-fs"));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->SetClockFrequency(48000));
    EXPECT_EQ(48000u, Cl->FixedSampleRate);
    EXPECT_TRUE(ClassRequests().empty());
    Unplug();

    PlugAndConfigure(Named("malformed-alternate-zero-missing"));
    // For this device setting the rate succeeds while the question about the same rate is refused,
    // so success here is no proof that the rate is supported.
    EXPECT_EQ(STATUS_SUCCESS, Cl->SetClockFrequency(48000));
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Cl->IsSampleRateSupported(48000));
}

// An unsupported rate is STATUS_INVALID_PARAMETER here, not the STATUS_NOT_SUPPORTED that a format
// selection returns for it.
TEST_F(FormatTest, IsSampleRateSupported)
{
    struct Row {
        const char* Profile;
        ULONG Rate;
        NTSTATUS Status;
    };
    // The render side of the continuous device goes up to 96 kHz, as the stream capabilities
    // further down show, so its refusal at 96 kHz comes from capture. Without a capture interface
    // the render formats answer.
    const Row rows[] = {
        {"generic-uac2-hs", 48000, STATUS_SUCCESS},
        {"generic-uac2-hs", 22050, STATUS_INVALID_PARAMETER},
        // 1.0: the capture interface's formats decide.
        {"generic-uac1-fs", 44100, STATUS_SUCCESS},
        {"generic-uac1-fs", 32000, STATUS_INVALID_PARAMETER},
        {"generic-uac1-fs-continuous", 22050, STATUS_SUCCESS},
        {"generic-uac1-fs-continuous", 96000, STATUS_INVALID_PARAMETER},
        {"generic-uac1-fs-render-only", 48000, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Profile) + " " + std::to_string(row.Rate));
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named(row.Profile)));
        EXPECT_EQ(row.Status, Cl->IsSampleRateSupported(row.Rate));
        Unplug();
    }
}

// One rate for the whole device: a rate one direction lacks is no rate of
// the device, and the lowest that both offer is the one to fall back to.
TEST_F(FormatTest, RatesEveryDirectionOffers)
{
    struct Row {
        const char* What;
        std::vector<Uac1Alt> Render, Capture;
        ULONG Rate;
        NTSTATUS Supported;
        NTSTATUS FoundStatus;
        // The rate FindCommonSampleRate should return, or 0 where the directions share none.
        ULONG Common;
    };
    const Uac1Alt mono48 = {1, 2, 16, {48000}};
    // For the two continuous ranges, 46000 to 50000 and 40000 to 47000 overlap from 46000 to
    // 47000. 46500 is therefore supported and the lowest common rate is 46000, a range end that no
    // list names. With 8000 to 96000 against 32000 and 48000, the lowest listed rate inside the
    // range wins.
    const Row rows[] = {
        {"capture lacks the render side's lowest rate", {{2, 2, 16, {44100, 48000}}}, {mono48}, 44100,
         STATUS_INVALID_PARAMETER, STATUS_SUCCESS, 48000},
        {"render lacks the capture side's lowest rate", {{2, 2, 16, {48000}}}, {{1, 2, 16, {44100, 48000}}}, 44100,
         STATUS_INVALID_PARAMETER, STATUS_SUCCESS, 48000},
        {"both offer it", {{2, 2, 16, {44100, 48000}}}, {mono48}, 48000, STATUS_SUCCESS, STATUS_SUCCESS, 48000},
        {"a continuous render range around a listed capture rate", {{2, 2, 16, {}, SamFreqRange{8000, 96000}}},
         {{1, 2, 16, {32000, 48000}}}, 8000, STATUS_INVALID_PARAMETER, STATUS_SUCCESS, 32000},
        {"an odd rate inside both continuous ranges", {{2, 2, 16, {}, SamFreqRange{46000, 50000}}},
         {{1, 2, 16, {}, SamFreqRange{40000, 47000}}}, 46500, STATUS_SUCCESS, STATUS_SUCCESS, 46000},
        {"no rate in common", {{2, 2, 16, {44100}}}, {mono48}, 48000, STATUS_INVALID_PARAMETER,
         STATUS_NOT_SUPPORTED, 0},
        {"render only", {{2, 2, 16, {22050, 44100}}}, {}, 22050, STATUS_SUCCESS, STATUS_SUCCESS, 22050},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac1Device(row.Render, row.Capture, false)));
        EXPECT_EQ(row.Supported, Cl->IsSampleRateSupported(row.Rate));
        // Starts at 0, which is also what the row without a common rate expects to find
        // afterwards.
        ULONG common = 0;
        EXPECT_EQ(row.FoundStatus, Cl->FindCommonSampleRate(&common));
        EXPECT_EQ(row.Common, common);
        Unplug();
    }

    // 2.0: each direction's clock is asked.
    PlugAndConfigure(Named("generic-uac2-hs-separate-clocks"));
    ULONG common = 0;
    EXPECT_EQ(STATUS_SUCCESS, Cl->FindCommonSampleRate(&common));
    EXPECT_EQ(44100u, common);
    // One direction's clock lacks 192 kHz, and that is enough to refuse it for the device.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->IsSampleRateSupported(192000));
}

// The limits are both input and output: the caller passes a window and gets back the lowest and
// highest offered rate inside it.
TEST_F(FormatTest, RateRangeFromFormatsStaysInsideTheWindow)
{
    struct Row {
        const char* What;
        std::vector<Uac1Alt> Alts;
        ULONG Lower, Upper;             // the window passed in
        ULONG WantLower, WantUpper;
    };
    // "list inside" has only 48000 between 45000 and 90000, so both limits become 48000. "range
    // and list" cuts 8000 to 32000 down to 16000 to 32000 and then widens the top to 88200. The
    // gap between them is not reported, so a rate within the result need not be offered.
    const Row rows[] = {
        {"list", {{2, 2, 16, {44100, 48000}}, {2, 3, 24, {96000}}}, 0, MAXULONG, 44100, 96000},
        {"list inside", {{2, 2, 16, {44100, 48000}}, {2, 3, 24, {96000}}}, 45000, 90000, 48000, 48000},
        // Nothing inside: the window comes back inverted.
        {"list outside", {{2, 2, 16, {44100, 48000}}}, 50000, 60000, 60000, 50000},
        // A continuous range wider than the window is cut to it.
        {"range around", {{2, 2, 16, {}, SamFreqRange{8000, 192000}}}, 48000, 96000, 48000, 96000},
        {"range over the top", {{2, 2, 16, {}, SamFreqRange{44100, 192000}}}, 44100, 96000, 44100, 96000},
        {"range inside", {{2, 2, 16, {}, SamFreqRange{32000, 48000}}}, 8000, 96000, 32000, 48000},
        {"range below", {{2, 2, 16, {}, SamFreqRange{8000, 16000}}}, 44100, 96000, 96000, 44100},
        {"range and list", {{2, 2, 16, {}, SamFreqRange{8000, 32000}}, {2, 3, 24, {88200}}}, 16000, 96000, 16000,
         88200},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac1Device(row.Alts, {})));
        ULONG lower = row.Lower, upper = row.Upper;
        // The status is success even when no rate lies inside the window. A caller has to check
        // for lower above upper to notice.
        EXPECT_EQ(STATUS_SUCCESS, Cl->GetSampleRateRangeFromFormats(Cl->RenderNode, &lower, &upper));
        EXPECT_EQ(row.WantLower, lower);
        EXPECT_EQ(row.WantUpper, upper);
        // The lower limit may be left out here, while the clock variant below refuses a null
        // pointer.
        EXPECT_EQ(STATUS_SUCCESS, Cl->GetSampleRateRangeFromFormats(Cl->RenderNode, nullptr, &upper));
        Unplug();
    }

    PlugAndConfigure(Named("generic-uac2-hs"));
    // The widest possible window, so the result is the clock's own range.
    ULONG lower = 0, upper = MAXULONG;
    EXPECT_EQ(STATUS_SUCCESS, Cl->GetSampleRateRangeFromClock(Cl->RenderNode, &lower, &upper));
    EXPECT_EQ(44100u, lower);
    EXPECT_EQ(192000u, upper);
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->GetSampleRateRangeFromClock(Cl->RenderNode, nullptr, &upper));
    // 2.0 formats carry no rates.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->GetSampleRateRangeFromFormats(Cl->RenderNode, &lower, &upper));
}

// Format capabilities answer for one tag and rate, stream capabilities for a whole direction.
TEST_F(FormatTest, FormatAndStreamCapabilities)
{
    struct Row {
        const char* What;
        const char* Profile;
        UCHAR Direction;
        USHORT Tag;
        ULONG Rate;
        NTSTATUS Status;
        ULONG Channels, ContainerBits;
    };
    // The failures are kept apart: STATUS_NO_MATCH when no alternate offers the format at that
    // rate, STATUS_NOT_SUPPORTED for a tag that is not handled at all, and
    // STATUS_INVALID_DEVICE_REQUEST when the direction has no interface.
    const Row rows[] = {
        {"2.0 PCM", "generic-uac2-hs", Render, WAVE_FORMAT_PCM, 48000, STATUS_SUCCESS, 2, 32},
        {"2.0 no float alternate", "generic-uac2-hs", Render, WAVE_FORMAT_IEEE_FLOAT, 48000, STATUS_NO_MATCH},
        {"2.0 below the clock", "generic-uac2-hs", Capture, WAVE_FORMAT_PCM, 22050, STATUS_NO_MATCH},
        {"A-law", "generic-uac2-hs", Render, WAVE_FORMAT_ALAW, 48000, STATUS_NOT_SUPPORTED},
        {"no capture interface", "generic-uac2-hs-render-only", Capture, WAVE_FORMAT_PCM, 48000,
         STATUS_INVALID_DEVICE_REQUEST},
        {"1.0 PCM", "generic-uac1-fs", Render, WAVE_FORMAT_PCM, 48000, STATUS_SUCCESS, 2, 24},
        // Only the alternates that offer the rate.
        {"1.0 rate nobody offers", "generic-uac1-fs", Render, WAVE_FORMAT_PCM, 32000, STATUS_NO_MATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named(row.Profile)));
        ULONG channels = 0, container = 0;
        EXPECT_EQ(row.Status, Cl->GetFormatCapabilities(row.Direction, row.Tag, row.Rate, &channels, &container));
        // Outputs are compared on success only; the failing rows leave the expected values at
        // zero.
        if (NT_SUCCESS(row.Status)) {
            EXPECT_EQ(row.Channels, channels);
            EXPECT_EQ(row.ContainerBits, container);
        }
        Unplug();
    }

    // A raw-data (DSD) alternate with wider slots beside PCM is no PCM
    // capability: only what the alternate search can open counts.
    ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Uac2Render({{2, 3, 24}, {2, 4, 32, 1u << 31}, {8, 4, 32, Uac2Format::Pcm |
                                                                                                  Uac2Format::IeeeFloat}})));
    ULONG channels = 0, container = 0;
    EXPECT_EQ(STATUS_SUCCESS, Cl->GetFormatCapabilities(Render, WAVE_FORMAT_PCM, 48000, &channels, &container));
    // Alternate 1 alone counts. Taking in alternate 2 would raise the container to 32 bits, and
    // alternate 3 would raise the channels to 8, but its two format bits agree with no single tag.
    EXPECT_EQ(2u, channels);
    EXPECT_EQ(24u, container);
    // For the same reason the float bit of alternate 3 does not make float available.
    EXPECT_EQ(STATUS_NO_MATCH, Cl->GetFormatCapabilities(Render, WAVE_FORMAT_IEEE_FLOAT, 48000, &channels, &container));
    Unplug();

    struct Stream {
        const char* Profile;
        UCHAR Direction;
        NTSTATUS Status;
        ULONG Channels, MinBits, MaxBits, MinRate, MaxRate;
    };
    const Stream streams[] = {
        {"generic-uac2-hs", Render, STATUS_SUCCESS, 2, 24, 32, 44100, 192000},
        {"generic-uac1-fs", Render, STATUS_SUCCESS, 2, 16, 24, 44100, 48000},
        {"generic-uac1-fs-continuous", Render, STATUS_SUCCESS, 2, 16, 24, 8000, 96000},
        {"generic-uac1-fs-render-only", Capture, STATUS_INVALID_PARAMETER, 0, 0, 0, 0, 0},
    };
    for (const Stream& s : streams) {
        SCOPED_TRACE(s.Profile);
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named(s.Profile)));
        // Starts at 9 because the failing row expects zeros: the outputs have to be cleared even
        // when the direction has no interface.
        ULONG v[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(s.Status, Cl->GetStreamCapabilities(s.Direction, &v[0], &v[1], &v[2], &v[3], &v[4]));
        EXPECT_EQ(s.Channels, v[0]);
        EXPECT_EQ(s.MinBits, v[1]);
        EXPECT_EQ(s.MaxBits, v[2]);
        EXPECT_EQ(s.MinRate, v[3]);
        EXPECT_EQ(s.MaxRate, v[4]);
        Unplug();
    }
}

}  // namespace
