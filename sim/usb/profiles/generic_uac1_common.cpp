// Generic USB Audio 1.0 full-speed devices: stereo playback and capture at
// 44.1 or 48 kHz.
//
//   render:  IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)     AS interface 1, EP 0x01 OUT
//   capture: IT 4 (microphone)    -> FU 5 -> OT 6 (USB streaming) AS interface 2, EP 0x82 IN
//
// The adaptive device renders with an adaptive endpoint and captures from an
// endpoint without the sampling-frequency control (a host can only ask it
// for its fixed rate); the asynchronous device renders with an asynchronous
// endpoint paced by the 3-byte synch endpoint 0x81 and lets the host set
// both endpoints' rates.
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t MuteAndVolume = Uac1Control(0) | Uac1Control(1);
constexpr uint8_t VolumeOnly = Uac1Control(1);
constexpr uint8_t FeedbackRefreshExponent = 2;  // a new value every 4 ms
const VolumeSubrange Uac1Volume{-60 * 256, 0, 256};

}  // namespace

Profile MakeGenericUac1(bool asyncRender) {
    ConfigurationBuilder b(UacVersion::Uac1, UsbSpeed::Full);
    b.Configuration({.bmAttributes = 0x80, .bMaxPower = 50});
    b.AcInterface(0);
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bNrChannels = 2});
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bControlSize = 1,
                   .bmaControls = {MuteAndVolume, VolumeOnly, VolumeOnly}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::Microphone, .bNrChannels = 2});
    b.FeatureUnit({.bUnitID = 5, .bSourceID = 4, .bControlSize = 1, .bmaControls = {MuteAndVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 5});
    AddStreamingInterface(b, {.interfaceNumber = 1,
                              .terminalLink = 1,
                              .channels = 2,
                              .alternates = {{2, 16}, {3, 24}},
                              .dataEndpoint = 0x01,
                              .sync = asyncRender ? SyncType::Async : SyncType::Adaptive,
                              .maxRateHz = 48000,
                              .feedbackEndpoint = asyncRender ? std::optional<uint8_t>(0x81) : std::nullopt,
                              .feedbackInterval = FeedbackRefreshExponent,
                              .rates = {44100, 48000},
                              .samplingFreqControl = true});
    AddStreamingInterface(b, {.interfaceNumber = 2,
                              .terminalLink = 6,
                              .channels = 2,
                              .alternates = {{2, 16}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .maxRateHz = 48000,
                              .rates = {44100, 48000},
                              .samplingFreqControl = asyncRender});

    Profile p;
    p.name = asyncRender ? "generic-uac1-fs-async" : "generic-uac1-fs";
    p.description = asyncRender
                        ? "USB Audio 1.0 full speed, 2 in / 2 out, async render with 3-byte synch endpoint"
                        : "USB Audio 1.0 full speed, 2 in / 2 out, adaptive render, fixed-rate capture";
    p.speed = UsbSpeed::Full;
    p.deviceDescriptor = DeviceDescriptor({.bcdUSB = 0x0110,
                                           .bMaxPacketSize0 = 64,
                                           .idVendor = TestVendorId,
                                           .idProduct = static_cast<uint16_t>(asyncRender ? 0x0002 : 0x0001),
                                           .bcdDevice = 0x0100,
                                           .iManufacturer = StrManufacturer,
                                           .iProduct = StrProduct,
                                           .iSerialNumber = StrSerial});
    p.configuration = b.Build();
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, asyncRender ? u"UAC1 Async Audio" : u"UAC1 Audio");
    p.strings.Set(StrSerial, asyncRender ? u"U1A-0002" : u"U1A-0001");
    p.behaviour.featureUnits = {{.unitId = 2, .volumeRanges = {Uac1Volume}},
                                {.unitId = 5, .volumeRanges = {Uac1Volume}}};
    return p;
}

}  // namespace sim::usb::profiles
