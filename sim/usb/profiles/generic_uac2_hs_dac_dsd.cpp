// Generic USB Audio 2.0 high-speed DAC with 16-bit (2-byte), 24-bit
// (3-byte) and raw-data alternates (DSD carried as 32-bit words, no PCM
// format bit), and a second configuration that is a USB Audio 1.0 function
// for hosts without a 2.0 driver: 16/2 and 24/3 at 44.1-96 kHz, adaptive,
// 1 ms packets at high speed.
//
//   configuration 1 (2.0): clock 10 -> IT 1 (USB streaming) -> FU 2 -> OT 3 (headphones)
//                          AS interface 1: EP 0x01 OUT async, EP 0x81 feedback
//   configuration 2 (1.0): IT 1 -> FU 2 -> OT 3; AS interface 1: EP 0x01 OUT adaptive
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t ClockId = 10;
// The unsigned literal matters: bit 31 does not fit a positive signed int.
constexpr uint32_t RawData = 1u << 31;  // bmFormats: TYPE_I_RAW_DATA
constexpr uint32_t Uac2MuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
// UAC1 spends one bit per control where UAC2 spends two, so mute and volume fit the one-byte
// entries declared by bControlSize below.
constexpr uint8_t Uac1MuteVolume = Uac1Control(0) | Uac1Control(1);
constexpr uint8_t OneMillisecondAtHighSpeed = 4;  // 2^(4-1) microframes
constexpr uint64_t ClockSettleHns = 200000;  // 20 ms

Bytes Uac2Configuration() {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bConfigurationValue = 1, .bmAttributes = 0x80, .bMaxPower = 250});
    b.InterfaceAssociation({.bFirstInterface = 0, .iFunction = StrProduct});
    b.AcInterface(0);
    b.ClockSource({.bClockID = ClockId, .bmAttributes = 0x03, .bmControls = 0x07});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = ClockId});
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {Uac2MuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Headphones, .bSourceID = 2,
                      .bCSourceID = ClockId});
    // The raw-data alternate sets bmFormats itself, so a host can tell it from 32-bit PCM. At
    // 352800 words per second, 32 bits each carry 11289600 DSD bits per second per channel, which
    // is why the clock goes beyond 192 kHz.
    AddStreamingInterface(b, {.interfaceNumber = 1,
                              .terminalLink = 1,
                              .alternates = {{2, 16}, {3, 24}, {.subslotBytes = 4, .bitResolution = 32,
                                                                .bmFormats = RawData}},
                              .dataEndpoint = 0x01,
                              .sync = SyncType::Async,
                              .maxRateHz = 384000,
                              .feedbackEndpoint = 0x81});
    return b.Build();
}

// The 1.0 function has no clock entity: the host sets the rate through the data endpoint's
// sampling-frequency control, so the rates are listed with the stream. Its configuration value
// must differ from the 1 used above, since the host selects by that value.
Bytes Uac1Configuration() {
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::High);
    b.Configuration({.bConfigurationValue = 2, .bmAttributes = 0x80, .bMaxPower = 250});
    b.AcInterface(0);
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming});
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bControlSize = 1, .bmaControls = {Uac1MuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Headphones, .bSourceID = 2});
    // An adaptive endpoint follows the rate at which the host sends, so no feedback endpoint is
    // given. With 1 ms between packets, 96 kHz means 96 frames in each.
    AddStreamingInterface(b, {.interfaceNumber = 1,
                              .terminalLink = 1,
                              .alternates = {{2, 16}, {3, 24}},
                              .dataEndpoint = 0x01,
                              .sync = SyncType::Adaptive,
                              .bInterval = OneMillisecondAtHighSpeed,
                              .maxRateHz = 96000,
                              .rates = {44100, 48000, 88200, 96000},
                              .samplingFreqControl = true});
    return b.Build();
}

}  // namespace

Profile GenericUac2DacDsd() {
    Profile p;
    p.name = "generic-uac2-hs-dac-dsd";
    p.description = "USB Audio 2.0 high speed DAC, 16/2, 24/3 and raw-data (DSD) alternates to 384 kHz, explicit "
                    "feedback; a second, USB Audio 1.0 configuration";
    p.speed = UsbSpeed::High;
    // The configuration count must equal the main configuration plus the entries in
    // moreConfigurations, here 1 + 1.
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.idVendor = TestVendorId,
                                                          .idProduct = 0x0014,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial,
                                                          .bNumConfigurations = 2}));
    p.configuration = Uac2Configuration();
    p.moreConfigurations = {Uac1Configuration()};
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, u"UAC2 DSD DAC");
    p.strings.Set(StrSerial, u"U2D-0014");
    std::vector<RateSubrange> rates;
    // Each rate becomes a single-point subrange, in ascending order; the last one matches the
    // 384000 maximum given to the 2.0 streaming interface.
    for (uint32_t r : {44100u, 48000u, 88200u, 96000u, 176400u, 192000u, 352800u, 384000u}) rates.push_back({r, r, 0});
    // The clock id must match the ClockSource descriptor, and the initial rate is one of the
    // listed ones.
    p.behaviour.clocks = {{.clockId = ClockId, .initialHz = 44100, .ranges = rates, .validDelayHns = ClockSettleHns}};
    p.behaviour.featureUnits = {{.unitId = 2}};
    return p;
}

}  // namespace sim::usb::profiles
