// The Fenlow family: a composite high-speed device (interface association,
// class 0xEF/2/1) with one USB Audio 2.0 function on interfaces 0 to 2 and a
// firmware-update interface 3 outside it, so that a host which selects the
// audio interfaces only leaves one out.
//
//   clock 16 (internal, programmable, validity readable)
//   render:  IT 1 (USB streaming) -> FU 2 -> OT 3 (speaker)      AS interface 1, EP 0x01 OUT
//   capture: IT 4 (line in)       -> FU 5 -> OT 6 (USB streaming) AS interface 2, EP 0x82 IN
//
// The 96 kHz models carry 32-bit alternate settings and accept the
// stream-mode request (native DSD rides in 32-bit words at 96 kHz) and pace
// render with an explicit feedback endpoint (0x81); the 48 kHz models have
// neither and mark their capture endpoint as implicit feedback data.
#include <algorithm>

#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint16_t QuorvixVendorId = 0x3A7C;
constexpr uint16_t LangIdGerman = 0x0407;

constexpr uint8_t ClockId = 16;
constexpr uint8_t RenderInputTerminal = 1;
constexpr uint8_t RenderFeature = 2;
constexpr uint8_t RenderOutputTerminal = 3;
constexpr uint8_t CaptureInputTerminal = 4;
constexpr uint8_t CaptureFeature = 5;
constexpr uint8_t CaptureOutputTerminal = 6;

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t StrClock = 4;
constexpr uint8_t StrPlayback = 5;
constexpr uint8_t StrRecord = 6;

constexpr uint16_t ConnectorReadable = 0x0004;
constexpr uint32_t MasterMuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint32_t ChannelVolume = Uac2ControlReadWrite(1);
constexpr uint64_t ClockSettleHns = 100000;  // 10 ms
const VolumeSubrange FenlowVolume{-96 * 256, 0, 128};
// The converters' share of the delays the ASIO driver's model table gives
// per rate: all of the input's extra frames; of the output's constant
// (counted from the bus) what the render FIFO (2 ms) and the frame-start
// hand-over of OUT packets (7 microframes) leave, 125, 138 and 276 frames.
const ConverterDelay FenlowConverterDelays[] = {{44100, 102, 289 - 125}, {48000, 111, 301 - 138}, {96000, 164, 397 - 276}};

Bytes DfuFunctionalDescriptor() {
    Bytes d{9, DescriptorType::DfuFunctional, 0x0B};
    PutLe16(d, 1000);    // wDetachTimeOut, ms
    PutLe16(d, 64);      // wTransferSize
    PutLe16(d, 0x0110);  // bcdDFUVersion
    return d;
}

std::vector<uint32_t> FeatureControls(uint8_t channels) {
    std::vector<uint32_t> c{MasterMuteVolume};
    c.insert(c.end(), channels, ChannelVolume);
    return c;
}

}  // namespace

Profile MakeFenlow(const FenlowModel& m) {
    const uint8_t renderChannels = 2;
    const uint32_t captureConfig = m.captureChannels == 2 ? 0x3 : 0x0;
    const uint32_t maxRate = *std::max_element(m.rates.begin(), m.rates.end());

    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0x80, .bMaxPower = 250});
    b.InterfaceAssociation({.bFirstInterface = 0, .iFunction = StrProduct});
    b.AcInterface(0, 0, {.bCategory = 0x08});
    b.ClockSource({.bClockID = ClockId, .bmAttributes = 0x03, .bmControls = 0x07, .iClockSource = StrClock});
    b.InputTerminal({.bTerminalID = RenderInputTerminal,
                     .wTerminalType = TerminalType::UsbStreaming,
                     .bCSourceID = ClockId,
                     .bNrChannels = renderChannels,
                     .bmChannelConfig = 0x3,
                     .iTerminal = StrPlayback});
    b.FeatureUnit({.bUnitID = RenderFeature, .bSourceID = RenderInputTerminal,
                   .bmaControls = FeatureControls(renderChannels)});
    b.OutputTerminal({.bTerminalID = RenderOutputTerminal,
                      .wTerminalType = TerminalType::Speaker,
                      .bSourceID = RenderFeature,
                      .bCSourceID = ClockId,
                      .bmControls = ConnectorReadable});
    b.InputTerminal({.bTerminalID = CaptureInputTerminal,
                     .wTerminalType = TerminalType::LineConnector,
                     .bCSourceID = ClockId,
                     .bNrChannels = m.captureChannels,
                     .bmChannelConfig = captureConfig,
                     .bmControls = ConnectorReadable});
    b.FeatureUnit({.bUnitID = CaptureFeature, .bSourceID = CaptureInputTerminal,
                   .bmaControls = FeatureControls(m.captureChannels)});
    b.OutputTerminal({.bTerminalID = CaptureOutputTerminal,
                      .wTerminalType = TerminalType::UsbStreaming,
                      .bSourceID = CaptureFeature,
                      .bCSourceID = ClockId,
                      .iTerminal = StrRecord});

    std::vector<AltSettingFormat> alts{{2, 16}, {3, 24}};
    if (m.dsd) alts.push_back({4, 32});
    AddStreamingInterface(b, {.interfaceNumber = 1,
                              .terminalLink = RenderInputTerminal,
                              .channels = renderChannels,
                              .channelConfig = 0x3,
                              .alternates = alts,
                              .dataEndpoint = 0x01,
                              .sync = SyncType::Async,
                              .maxRateHz = maxRate,
                              .feedbackEndpoint = m.implicitFeedback ? std::nullopt : std::optional<uint8_t>(0x81),
                              .feedbackInterval = 4,
                              .iInterface = StrPlayback});
    AddStreamingInterface(b, {.interfaceNumber = 2,
                              .terminalLink = CaptureOutputTerminal,
                              .channels = m.captureChannels,
                              .channelConfig = captureConfig,
                              .alternates = alts,
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .usage = m.implicitFeedback ? UsageType::ImplicitFeedbackData : UsageType::Data,
                              .maxRateHz = maxRate,
                              .iInterface = StrRecord});
    b.Interface({.bInterfaceNumber = 3,
                 .bInterfaceClass = InterfaceClass::ApplicationSpecific,
                 .bInterfaceSubClass = 0x01,
                 .bInterfaceProtocol = 0x01});
    b.Raw(DfuFunctionalDescriptor());

    Profile p;
    p.name = m.name;
    p.description = m.description;
    p.speed = UsbSpeed::High;
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.bcdUSB = 0x0200,
                                                          .bMaxPacketSize0 = 64,
                                                          .idVendor = QuorvixVendorId,
                                                          .idProduct = m.idProduct,
                                                          .bcdDevice = 0x0100,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial}));
    p.configuration = b.Build();

    for (uint16_t lang : {LangIdEnglishUs, LangIdGerman}) {
        p.strings.Set(StrManufacturer, u"Quorvix", lang);
        p.strings.Set(StrProduct, Utf16(m.product), lang);
        p.strings.Set(StrSerial, Utf16(m.serial), lang);
    }
    p.strings.Set(StrClock, u"Internal Clock");
    p.strings.Set(StrPlayback, u"Playback");
    p.strings.Set(StrRecord, u"Record");

    ClockBehaviour clock{.clockId = ClockId, .initialHz = 48000, .validDelayHns = ClockSettleHns};
    for (uint32_t r : m.rates) clock.ranges.push_back({r, r, 0});
    p.behaviour.clocks = {clock};
    p.behaviour.featureUnits = {{.unitId = RenderFeature, .volumeRanges = {FenlowVolume}},
                                {.unitId = CaptureFeature, .volumeRanges = {FenlowVolume}}};
    p.behaviour.connectors = {{RenderOutputTerminal, {renderChannels, 0x3, 0}},
                              {CaptureInputTerminal, {m.captureChannels, captureConfig, 0}}};
    p.behaviour.streamMode.supported = m.dsd;
    for (const ConverterDelay& d : FenlowConverterDelays) {
        if (std::find(m.rates.begin(), m.rates.end(), d.rateHz) != m.rates.end()) p.behaviour.converterDelays.push_back(d);
    }
    return p;
}

}  // namespace sim::usb::profiles
