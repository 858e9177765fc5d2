// A USB Audio 2.0 device whose two clocks sit behind a clock selector the
// host can only read: the device chooses the clock (a front-panel switch),
// the host may set the chosen clock's frequency. Adaptive in both
// directions, so render is paced by the rate's frame pattern.
//
//   selector 9 (read-only): pin 1 clock 10 (48 and 96 kHz), pin 2 clock 11 (44.1 and 88.2 kHz)
//   render:  IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)       AS interface 1, EP 0x01 adaptive
//   capture: IT 4 (microphone)    -> FU 5 -> OT 6 (USB streaming) AS interface 2, EP 0x82 adaptive
//
// The device powers up on pin 1 and stalls a SET CUR of the selector.
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t SelectorId = 9;
constexpr uint8_t Clock48Id = 10;
constexpr uint8_t Clock441Id = 11;
constexpr uint8_t SelectorReadOnly = 0x01;
constexpr uint32_t MasterMuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint32_t ChannelVolume = Uac2ControlReadWrite(1);
constexpr uint64_t ClockSettleHns = 200000;  // 20 ms
const VolumeSubrange Uac2Volume{-127 * 256, 0, 256};

}  // namespace

Profile GenericUac2ReadOnlySelectorSplit() {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0xC0, .bMaxPower = 0});
    b.InterfaceAssociation({.bFirstInterface = 0, .iFunction = StrProduct});
    b.AcInterface(0);
    b.ClockSource({.bClockID = Clock48Id, .bmAttributes = 0x03, .bmControls = 0x07});
    b.ClockSource({.bClockID = Clock441Id, .bmAttributes = 0x03, .bmControls = 0x07});
    b.ClockSelector({.bClockID = SelectorId, .baCSourceID = {Clock48Id, Clock441Id}, .bmControls = SelectorReadOnly});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = SelectorId,
                     .bNrChannels = 2});
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {MasterMuteVolume, ChannelVolume, ChannelVolume}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2,
                      .bCSourceID = SelectorId});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::Microphone, .bCSourceID = SelectorId,
                     .bNrChannels = 2});
    b.FeatureUnit({.bUnitID = 5, .bSourceID = 4, .bmaControls = {MasterMuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 5,
                      .bCSourceID = SelectorId});
    std::vector<AltSettingFormat> alts{{3, 24}, {2, 16}};
    AddStreamingInterface(b, {.interfaceNumber = 1,
                              .terminalLink = 1,
                              .channels = 2,
                              .alternates = alts,
                              .dataEndpoint = 0x01,
                              .sync = SyncType::Adaptive,
                              .maxRateHz = 96000});
    AddStreamingInterface(b, {.interfaceNumber = 2,
                              .terminalLink = 6,
                              .channels = 2,
                              .alternates = alts,
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Adaptive,
                              .maxRateHz = 96000});

    Profile p;
    p.name = "generic-uac2-hs-readonly-selector-split";
    p.description = "USB Audio 2.0 high speed, 2 in / 2 out, read-only clock selector over a 48/96 kHz and a "
                    "44.1/88.2 kHz clock, adaptive in both directions";
    p.speed = UsbSpeed::High;
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.bcdUSB = 0x0200,
                                                          .bMaxPacketSize0 = 64,
                                                          .idVendor = TestVendorId,
                                                          .idProduct = 0x000E,
                                                          .bcdDevice = 0x0100,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial}));
    p.configuration = b.Build();
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, Utf16(p.name));
    p.strings.Set(StrSerial, u"U2-000E");
    p.behaviour.clocks = {{.clockId = Clock48Id, .initialHz = 48000, .ranges = {{48000, 48000, 0}, {96000, 96000, 0}},
                           .validDelayHns = ClockSettleHns},
                          {.clockId = Clock441Id, .initialHz = 44100, .ranges = {{44100, 44100, 0}, {88200, 88200, 0}},
                           .validDelayHns = ClockSettleHns}};
    p.behaviour.featureUnits = {{.unitId = 2, .volumeRanges = {Uac2Volume}},
                                {.unitId = 5, .volumeRanges = {Uac2Volume}}};
    return p;
}

}  // namespace sim::usb::profiles
