// Generic USB Audio 2.0 high-speed device whose clock is chosen on the
// device (a switch on its panel), not by the host: a read-only selector 9
// over an internal programmable clock 10 and an external S/PDIF clock 11
// (one rate, frequency control read-only). Both directions are adaptive:
// no feedback, the device follows the host's packets.
//
//   clock 10, clock 11 -> selector 9 (read-only, pin 1)
//   render:  IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)       AS interface 1, EP 0x01 OUT adaptive
//   capture: IT 4 (line in)       -> FU 5 -> OT 6 (USB streaming) AS interface 2, EP 0x82 IN adaptive
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t SelectorId = 9;
constexpr uint8_t InternalClock = 10;
constexpr uint8_t SpdifClock = 11;
constexpr uint8_t ClockInternalProgrammable = 0x03;
constexpr uint8_t ClockExternal = 0x00;
constexpr uint8_t FrequencyReadWriteValidity = 0x07;
constexpr uint8_t FrequencyReadOnlyValidity = 0x05;
constexpr uint8_t SelectorReadOnly = 0x01;
constexpr uint32_t MasterMuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint64_t ClockSettleHns = 200000;  // 20 ms

}  // namespace

Profile GenericUac2ReadOnlySelector() {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0x80, .bMaxPower = 250});
    b.InterfaceAssociation({.bFirstInterface = 0, .iFunction = StrProduct});
    b.AcInterface(0);
    b.ClockSource({.bClockID = InternalClock, .bmAttributes = ClockInternalProgrammable,
                   .bmControls = FrequencyReadWriteValidity});
    b.ClockSource({.bClockID = SpdifClock, .bmAttributes = ClockExternal, .bmControls = FrequencyReadOnlyValidity});
    b.ClockSelector({.bClockID = SelectorId, .baCSourceID = {InternalClock, SpdifClock},
                     .bmControls = SelectorReadOnly});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = SelectorId});
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {MasterMuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2,
                      .bCSourceID = SelectorId});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::LineConnector, .bCSourceID = SelectorId});
    b.FeatureUnit({.bUnitID = 5, .bSourceID = 4, .bmaControls = {MasterMuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 5,
                      .bCSourceID = SelectorId});
    std::vector<AltSettingFormat> alts{{3, 24}, {2, 16}};
    AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .alternates = alts, .dataEndpoint = 0x01,
                              .sync = SyncType::Adaptive, .maxRateHz = 96000});
    AddStreamingInterface(b, {.interfaceNumber = 2, .terminalLink = 6, .alternates = alts, .dataEndpoint = 0x82,
                              .sync = SyncType::Adaptive, .maxRateHz = 96000});

    Profile p;
    p.name = "generic-uac2-hs-readonly-selector";
    p.description = "USB Audio 2.0 high speed, 2 in / 2 out, read-only selector over an internal and an S/PDIF "
                    "clock, adaptive both ways";
    p.speed = UsbSpeed::High;
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.idVendor = TestVendorId,
                                                          .idProduct = 0x0012,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial}));
    p.configuration = b.Build();
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, u"UAC2 Switch-Clock Interface");
    p.strings.Set(StrSerial, u"U2S-0012");
    p.behaviour.clocks = {{.clockId = InternalClock,
                           .initialHz = 48000,
                           .ranges = {{44100, 44100, 0}, {48000, 48000, 0}, {88200, 88200, 0}, {96000, 96000, 0}},
                           .validDelayHns = ClockSettleHns},
                          {.clockId = SpdifClock, .initialHz = 44100}};
    p.behaviour.featureUnits = {{.unitId = 2}, {.unitId = 5}};
    return p;
}

}  // namespace sim::usb::profiles
