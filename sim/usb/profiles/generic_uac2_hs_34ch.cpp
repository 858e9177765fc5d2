// Generic USB Audio 2.0 high-speed multichannel interface that trades
// channels for rate, as interfaces with optical ports do: 34 channels up to
// 48 kHz, 18 up to 96 kHz, 10 up to 192 kHz, each an alternate setting of
// 24-bit samples in 4-byte subslots, in both directions. Three clocks (the
// internal one, ADAT and S/PDIF inputs) behind a read-write selector;
// asynchronous with explicit feedback.
//
//   clocks 10 (internal), 11 (ADAT), 12 (S/PDIF) -> selector 9
//   render:  IT 1 (USB streaming, 34 ch) -> FU 2 -> OT 3 (line out)      AS interface 1, EP 0x01 OUT, 0x81 feedback
//   capture: IT 4 (line in, 34 ch)       -> FU 5 -> OT 6 (USB streaming) AS interface 2, EP 0x82 IN
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t SelectorId = 9;
constexpr uint8_t InternalClock = 10;
constexpr uint8_t AdatClock = 11;
constexpr uint8_t SpdifClock = 12;
constexpr uint8_t MostChannels = 34;
constexpr uint32_t MasterMuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint64_t ClockSettleHns = 500000;  // 50 ms

}  // namespace

Profile GenericUac2Hs34Channels() {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0xC0, .bMaxPower = 0});
    b.InterfaceAssociation({.bFirstInterface = 0, .iFunction = StrProduct});
    b.AcInterface(0);
    b.ClockSource({.bClockID = InternalClock, .bmAttributes = 0x03, .bmControls = 0x07});
    b.ClockSource({.bClockID = AdatClock, .bmAttributes = 0x00, .bmControls = 0x05});
    b.ClockSource({.bClockID = SpdifClock, .bmAttributes = 0x00, .bmControls = 0x05});
    b.ClockSelector({.bClockID = SelectorId, .baCSourceID = {InternalClock, AdatClock, SpdifClock},
                     .bmControls = 0x03});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = SelectorId,
                     .bNrChannels = MostChannels, .bmChannelConfig = 0});
    // Master mute and volume only, as large interfaces offer.
    std::vector<uint32_t> controls(MostChannels + 1, 0);
    controls[0] = MasterMuteVolume;
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = controls});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::LineConnector, .bSourceID = 2,
                      .bCSourceID = SelectorId});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::LineConnector, .bCSourceID = SelectorId,
                     .bNrChannels = MostChannels, .bmChannelConfig = 0});
    b.FeatureUnit({.bUnitID = 5, .bSourceID = 4, .bmaControls = controls});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 5,
                      .bCSourceID = SelectorId});
    std::vector<AltSettingFormat> alts{{.subslotBytes = 4, .bitResolution = 24, .channels = 34, .maxRateHz = 48000},
                                       {.subslotBytes = 4, .bitResolution = 24, .channels = 18, .maxRateHz = 96000},
                                       {.subslotBytes = 4, .bitResolution = 24, .channels = 10, .maxRateHz = 192000}};
    AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .channels = MostChannels, .alternates = alts,
                              .dataEndpoint = 0x01, .sync = SyncType::Async, .feedbackEndpoint = 0x81});
    AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .channels = MostChannels, .alternates = alts,
                              .dataEndpoint = 0x82, .sync = SyncType::Async});

    Profile p;
    p.name = "generic-uac2-hs-34ch";
    p.description = "USB Audio 2.0 high speed, 34/18/10 channels each way by rate, 24-bit in 4 bytes, three "
                    "clocks behind a selector, explicit feedback";
    p.speed = UsbSpeed::High;
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.idVendor = TestVendorId,
                                                          .idProduct = 0x0013,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial}));
    p.configuration = b.Build();
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, u"UAC2 34x34 Interface");
    p.strings.Set(StrSerial, u"U2M-0013");
    std::vector<RateSubrange> rates{{44100, 44100, 0},   {48000, 48000, 0},   {88200, 88200, 0},
                                    {96000, 96000, 0},   {176400, 176400, 0}, {192000, 192000, 0}};
    p.behaviour.clocks = {{.clockId = InternalClock, .initialHz = 48000, .ranges = rates,
                           .validDelayHns = ClockSettleHns},
                          {.clockId = AdatClock, .initialHz = 48000},
                          {.clockId = SpdifClock, .initialHz = 48000}};
    return p;
}

}  // namespace sim::usb::profiles
