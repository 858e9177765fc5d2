// Generic USB Audio 2.0 high-speed devices: stereo playback and capture from
// 44.1 to 192 kHz in 24- and 32-bit containers.
//
//   render:  IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)       AS interface 1, EP 0x01 OUT
//   capture: IT 4 (microphone)    -> FU 5 -> OT 6 (USB streaming) AS interface 2, EP 0x82 IN
//
// Explicit feedback: one clock (10), feedback endpoint 0x81. Implicit
// feedback: one clock, no feedback endpoint, the capture endpoint marked as
// implicit feedback data. Clock selector: selector 9 chooses between clock
// 10 (44.1 kHz family) and clock 11 (48 kHz family); both terminals follow
// the selector; explicit feedback as above.
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

// Builds a complete simulated device profile from one pacing choice. MakeGenericUac2 first lays
// out the configuration descriptors through a ConfigurationBuilder, then fills a Profile with
// identity, strings and the behaviour data for clocks and feature units. The two halves are tied
// only by number: entity ids and string indexes used in the descriptors must reappear in the
// behaviour and string tables. The pacing value decides the clock topology, the feedback method,
// the product id and the rate lists, so a new pacing has to be considered at each of those points.
constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t SelectorId = 9;
constexpr uint8_t Clock441Id = 10;
constexpr uint8_t Clock48Id = 11;
// UAC2 gives each control two bits, both set when the host may read and write it; control 0 is
// mute and control 1 is volume.
constexpr uint32_t MasterMuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint32_t ChannelVolume = Uac2ControlReadWrite(1);
constexpr uint64_t ClockSettleHns = 200000;  // 20 ms
// Volume is in 1/256 dB: -127 * 256 = -32512 is -127 dB, the top is 0 dB and a step of 256 is 1
// dB. The minimum stays above -32768, the code UAC reserves for silence.
const VolumeSubrange Uac2Volume{-127 * 256, 0, 256};

// Turns each rate into a subrange with equal minimum and maximum and resolution 0, so 44100
// becomes {44100, 44100, 0}. Order is kept and nothing is sorted; UAC2 wants subranges ascending,
// so callers list them that way.
std::vector<RateSubrange> Discrete(std::initializer_list<uint32_t> rates) {
    std::vector<RateSubrange> r;
    for (uint32_t rate : rates) r.push_back({rate, rate, 0});
    return r;
}

}  // namespace

Profile MakeGenericUac2(Uac2Pacing pacing) {
    bool selector = pacing == Uac2Pacing::ClockSelector;
    bool implicit = pacing == Uac2Pacing::ImplicitFeedback;
    // All four terminals name this one entity as their clock, so switching the selector moves
    // playback and capture together.
    uint8_t terminalClock = selector ? SelectorId : Clock441Id;

    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0xC0, .bMaxPower = 0});
    b.InterfaceAssociation({.bFirstInterface = 0, .iFunction = StrProduct});
    b.AcInterface(0);
    // Attributes 0x03 declare an internal programmable clock; controls 0x07 make the frequency
    // read-write (low two bits) and the validity read-only (next two).
    b.ClockSource({.bClockID = Clock441Id, .bmAttributes = 0x03, .bmControls = 0x07});
    if (selector) {
        b.ClockSource({.bClockID = Clock48Id, .bmAttributes = 0x03, .bmControls = 0x07});
        // Selector pins count from 1 in list order: pin 1 is clock 10 and pin 2 is clock 11.
        // Reordering the list changes what a host's selection means.
        b.ClockSelector({.bClockID = SelectorId, .baCSourceID = {Clock441Id, Clock48Id}, .bmControls = 0x03});
    }
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = terminalClock,
                     .bNrChannels = 2});
    // The first entry is the master channel, followed by one per logical channel, so two channels
    // need three entries.
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {MasterMuteVolume, ChannelVolume, ChannelVolume}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2,
                      .bCSourceID = terminalClock});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::Microphone, .bCSourceID = terminalClock,
                     .bNrChannels = 2});
    // Capture offers master controls only, but the zero entries must stay because the array still
    // covers both channels.
    b.FeatureUnit({.bUnitID = 5, .bSourceID = 4, .bmaControls = {MasterMuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 5,
                      .bCSourceID = terminalClock});
    std::vector<AltSettingFormat> alts{{3, 24}, {4, 32}};
    // The link names the USB streaming terminal, 1 here and 6 for capture, not the speaker or
    // microphone. Feedback interval 4 means 2^(4-1) = 8 microframes, or 1 ms.
    AddStreamingInterface(b, {.interfaceNumber = 1,
                              .terminalLink = 1,
                              .channels = 2,
                              .alternates = alts,
                              .dataEndpoint = 0x01,
                              .sync = SyncType::Async,
                              .maxRateHz = 192000,
                              .feedbackEndpoint = implicit ? std::nullopt : std::optional<uint8_t>(0x81),
                              .feedbackInterval = 4});
    // Without a feedback endpoint the host takes the playback pace from this stream, which the
    // usage type announces.
    AddStreamingInterface(b, {.interfaceNumber = 2,
                              .terminalLink = 6,
                              .channels = 2,
                              .alternates = alts,
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .usage = implicit ? UsageType::ImplicitFeedbackData : UsageType::Data,
                              .maxRateHz = 192000});

    Profile p;
    // Explicit feedback keeps this id; the other two cases replace it.
    uint16_t product = 0x0003;
    switch (pacing) {
        case Uac2Pacing::ExplicitFeedback:
            p.name = "generic-uac2-hs";
            p.description = "USB Audio 2.0 high speed, 2 in / 2 out, 44.1-192 kHz, explicit feedback";
            break;
        case Uac2Pacing::ImplicitFeedback:
            p.name = "generic-uac2-hs-implicit";
            p.description = "USB Audio 2.0 high speed, 2 in / 2 out, 44.1-192 kHz, implicit feedback";
            product = 0x0004;
            break;
        case Uac2Pacing::ClockSelector:
            p.name = "generic-uac2-hs-clock-selector";
            p.description = "USB Audio 2.0 high speed, clock selector over a 44.1 kHz and a 48 kHz clock";
            product = 0x0005;
            break;
    }
    p.speed = UsbSpeed::High;
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.bcdUSB = 0x0200,
                                                          .bMaxPacketSize0 = 64,
                                                          .idVendor = TestVendorId,
                                                          .idProduct = product,
                                                          .bcdDevice = 0x0100,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial}));
    p.configuration = b.Build();
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, Utf16(p.name));
    // Product 0x0003 gives "U2-0003". This works for single decimal digits only, since adding 10
    // to '0' yields ':'.
    p.strings.Set(StrSerial, u"U2-000" + std::u16string(1, static_cast<char16_t>(u'0' + product)));

    // With a selector each clock lists one rate family, so going from 44100 to 48000 needs a
    // selector change as well as a frequency. Otherwise clock 10 must list all six rates itself.
    if (selector) {
        p.behaviour.clocks = {{.clockId = Clock441Id, .initialHz = 44100, .ranges = Discrete({44100, 88200, 176400}),
                               .validDelayHns = ClockSettleHns},
                              {.clockId = Clock48Id, .initialHz = 48000, .ranges = Discrete({48000, 96000, 192000}),
                               .validDelayHns = ClockSettleHns}};
    } else {
        p.behaviour.clocks = {{.clockId = Clock441Id,
                               .initialHz = 48000,
                               .ranges = Discrete({44100, 48000, 88200, 96000, 176400, 192000}),
                               .validDelayHns = ClockSettleHns}};
    }
    p.behaviour.featureUnits = {{.unitId = 2, .volumeRanges = {Uac2Volume}},
                                {.unitId = 5, .volumeRanges = {Uac2Volume}}};
    return p;
}

}  // namespace sim::usb::profiles
