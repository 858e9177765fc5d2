// Class devices described in a few fields (ClassDeviceLayout): the quirk
// devices and the extra generic devices share one layout and differ in
// speed, class release, directions, clocks, packet room and the interfaces
// beside the audio function.
#include <algorithm>
#include <stdexcept>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/descriptor_walk.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t AcInterfaceNumber = 0;
constexpr uint8_t RenderClock = 10;
constexpr uint8_t CaptureClock = 11;
constexpr uint8_t RenderInputTerminal = 1;
constexpr uint8_t RenderFeature = 2;
constexpr uint8_t RenderOutputTerminal = 3;
constexpr uint8_t CaptureInputTerminal = 4;
constexpr uint8_t CaptureFeature = 5;
constexpr uint8_t CaptureOutputTerminal = 6;
constexpr uint8_t FirstExtraEndpoint = 3;

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;

constexpr uint8_t IsoDataInterval = 1;
constexpr uint16_t ConnectorReadable = 0x0004;  // 2.0 terminal bmControls: connector read-only
constexpr uint32_t Uac2MuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint32_t Uac2Volume = Uac2ControlReadWrite(1);
constexpr uint32_t Uac1MuteVolume = Uac1Control(0) | Uac1Control(1);
constexpr uint32_t Uac1Volume = Uac1Control(1);
constexpr uint64_t ClockSettleHns = 200000;  // 20 ms
const VolumeSubrange Uac2VolumeRange{-100 * 256, 0, 128};
const VolumeSubrange Uac1VolumeRange{-60 * 256, 0, 256};

constexpr uint32_t HighSpeedMaxTransaction = 1024;
constexpr uint32_t HighSpeedMaxTransactions = 3;
constexpr uint32_t FullSpeedMaxIsoPacket = 1023;
constexpr uint16_t HidInterruptPacket = 8;
constexpr uint16_t HidReportDescriptorLength = 0x21;

uint32_t ChannelConfig(uint8_t channels) {
    switch (channels) {
        case 1: return 0x4;  // front centre
        case 2: return 0x3;  // front left, front right
        default: return 0;   // no spatial positions
    }
}

std::vector<RateSubrange> Discrete(const std::vector<uint32_t>& rates) {
    std::vector<RateSubrange> r;
    for (uint32_t rate : rates) r.push_back({rate, rate, 0});
    return r;
}

std::vector<RateSubrange> ClockRanges(const ClassDeviceLayout& layout, uint8_t clockId) {
    if (clockId == CaptureClock) return Discrete(layout.captureRates);
    return layout.rateRanges.empty() ? Discrete(layout.rates) : layout.rateRanges;
}

// wMaxPacketSize for one alternate setting: a service interval at the
// highest rate plus the layout's room, high bandwidth above 1024 bytes.
uint16_t PacketSize(UsbSpeed speed, uint32_t maxRateHz, uint32_t frameBytes, const StreamLayout& s) {
    if (s.wMaxPacketSize) return *s.wMaxPacketSize;
    uint64_t unitsPerSecond = speed == UsbSpeed::High ? 8000 : 1000;
    uint64_t frames = (maxRateHz + unitsPerSecond - 1) / unitsPerSecond + s.extraFrames;
    uint64_t bytes = frames * frameBytes + s.extraBytes;
    if (speed == UsbSpeed::Full) {
        if (bytes > FullSpeedMaxIsoPacket) throw std::invalid_argument("stream too wide for full speed");
        return static_cast<uint16_t>(bytes);
    }
    uint64_t transactions = (bytes + HighSpeedMaxTransaction - 1) / HighSpeedMaxTransaction;
    if (transactions > HighSpeedMaxTransactions) throw std::invalid_argument("stream too wide for one endpoint");
    if (transactions <= 1) return static_cast<uint16_t>(bytes);
    uint64_t perTransaction = (bytes + transactions - 1) / transactions;
    return HighBandwidthPacketSize(static_cast<uint16_t>(perTransaction), static_cast<uint8_t>(transactions));
}

std::vector<uint32_t> FeatureControls(UacVersion v, uint8_t channels) {
    bool uac2 = v == UacVersion::Uac2;
    std::vector<uint32_t> c{uac2 ? Uac2MuteVolume : Uac1MuteVolume};
    c.insert(c.end(), channels, uac2 ? Uac2Volume : Uac1Volume);
    return c;
}

Bytes HidDescriptor() {
    Bytes d{9, 0x21};
    PutLe16(d, 0x0111);  // bcdHID
    d.push_back(0);      // bCountryCode
    d.push_back(1);      // bNumDescriptors
    d.push_back(0x22);   // report descriptor
    PutLe16(d, HidReportDescriptorLength);
    return d;
}

Bytes DfuFunctionalDescriptor() {
    Bytes d{9, DescriptorType::DfuFunctional, 0x0B};  // will detach, manifestation tolerant, can upload and download
    PutLe16(d, 1000);    // wDetachTimeOut, ms
    PutLe16(d, 256);     // wTransferSize
    PutLe16(d, 0x0110);  // bcdDFUVersion
    return d;
}

void AddExtraInterface(ConfigurationBuilder& b, ExtraInterface kind, uint8_t number, uint8_t& nextEndpoint) {
    bool highSpeed = b.Speed() == UsbSpeed::High;
    switch (kind) {
        case ExtraInterface::Hid: {
            b.Interface({.bInterfaceNumber = number, .bInterfaceClass = InterfaceClass::Hid});
            b.Raw(HidDescriptor());
            uint8_t address = static_cast<uint8_t>(EndpointDirectionIn | nextEndpoint++);
            // 1 ms at either speed: 2^(4-1) microframes, or one frame.
            b.Endpoint({.bEndpointAddress = address,
                        .bmAttributes = static_cast<uint8_t>(TransferType::Interrupt),
                        .wMaxPacketSize = HidInterruptPacket,
                        .bInterval = static_cast<uint8_t>(highSpeed ? 4 : 1)});
            return;
        }
        case ExtraInterface::Dfu:
            b.Interface({.bInterfaceNumber = number,
                         .bInterfaceClass = InterfaceClass::ApplicationSpecific,
                         .bInterfaceSubClass = 0x01,
                         .bInterfaceProtocol = 0x01});
            b.Raw(DfuFunctionalDescriptor());
            return;
        case ExtraInterface::VendorBulk: {
            b.Interface({.bInterfaceNumber = number,
                         .bInterfaceClass = InterfaceClass::VendorSpecific,
                         .bInterfaceSubClass = 0xFF,
                         .bInterfaceProtocol = 0xFF});
            uint8_t n = nextEndpoint++;
            uint16_t size = highSpeed ? 512 : 64;
            b.Endpoint({.bEndpointAddress = n, .bmAttributes = static_cast<uint8_t>(TransferType::Bulk),
                        .wMaxPacketSize = size, .bInterval = 0});
            b.Endpoint({.bEndpointAddress = static_cast<uint8_t>(EndpointDirectionIn | n),
                        .bmAttributes = static_cast<uint8_t>(TransferType::Bulk),
                        .wMaxPacketSize = size, .bInterval = 0});
            return;
        }
    }
}

// The highest rate a stream offers (2.0: its clock's).
uint32_t HighestRate(const ClassDeviceLayout& layout, bool capture) {
    const std::optional<StreamLayout>& s = capture ? layout.capture : layout.render;
    uint32_t highest = 0;
    if (layout.version == UacVersion::Uac1) {
        if (!s) return 0;
        if (s->continuousRates) return s->continuousRates->tUpperSamFreq;
        for (uint32_t r : s->rates) highest = std::max(highest, r);
        return highest;
    }
    bool ownClock = capture && layout.separateClocks && layout.render;
    for (const RateSubrange& r : ClockRanges(layout, ownClock ? CaptureClock : RenderClock)) {
        highest = std::max(highest, r.dMAX);
    }
    return highest;
}

void AddStream(ConfigurationBuilder& b, const ClassDeviceLayout& layout, const StreamLayout& s, uint8_t number,
               bool capture) {
    AddStreamingInterface(b, {.interfaceNumber = number,
                              .terminalLink = capture ? CaptureOutputTerminal : RenderInputTerminal,
                              .channels = s.channels,
                              .channelConfig = ChannelConfig(s.channels),
                              .alternates = s.alternates,
                              .dataEndpoint = s.dataEndpoint,
                              .sync = s.sync,
                              .usage = s.usage,
                              .bInterval = IsoDataInterval,
                              .maxRateHz = HighestRate(layout, capture),
                              .feedbackEndpoint = s.feedbackEndpoint,
                              .feedbackInterval = s.feedbackInterval,
                              .rates = s.rates,
                              .continuousRates = s.continuousRates,
                              .samplingFreqControl = s.samplingFreqControl});
}

// Sizes every alternate setting's data endpoint for the layout's room.
void SizeDataEndpoints(Bytes& c, const ClassDeviceLayout& layout, const StreamLayout& s, uint8_t number, bool capture) {
    ConfigurationModel m(c);
    for (const AlternateModel& alt : m.alternates) {
        if (alt.bInterfaceNumber != number || alt.bAlternateSetting == 0) continue;
        size_t at = RequireDescriptor(c, DescriptorQuery::Endpoint(s.dataEndpoint, number, alt.bAlternateSetting));
        damage::SetLe16(c, at + 4, PacketSize(layout.speed, HighestRate(layout, capture), m.FormatOf(alt).FrameBytes(), s));
    }
}

}  // namespace

Profile MakeClassDevice(const ClassDeviceLayout& layout) {
    const bool uac2 = layout.version == UacVersion::Uac2;
    const bool iad = uac2 && !layout.deviceClass;
    const bool twoClocks = uac2 && layout.separateClocks && layout.render && layout.capture;
    const uint8_t captureClock = twoClocks ? CaptureClock : RenderClock;

    ConfigurationBuilder b(layout.version, layout.speed);
    b.Configuration({.bmAttributes = 0x80, .bMaxPower = 250});
    if (iad) b.InterfaceAssociation({.bFirstInterface = AcInterfaceNumber, .iFunction = StrProduct});
    b.AcInterface(AcInterfaceNumber);
    if (uac2) {
        b.ClockSource({.bClockID = RenderClock, .bmAttributes = 0x03, .bmControls = 0x07});
        if (twoClocks) b.ClockSource({.bClockID = CaptureClock, .bmAttributes = 0x03, .bmControls = 0x07});
    }
    if (layout.render) {
        const StreamLayout& r = *layout.render;
        b.InputTerminal({.bTerminalID = RenderInputTerminal,
                         .wTerminalType = TerminalType::UsbStreaming,
                         .bCSourceID = RenderClock,
                         .bNrChannels = r.channels,
                         .bmChannelConfig = ChannelConfig(r.channels)});
        b.FeatureUnit({.bUnitID = RenderFeature, .bSourceID = RenderInputTerminal,
                       .bmaControls = FeatureControls(layout.version, r.channels)});
        b.OutputTerminal({.bTerminalID = RenderOutputTerminal,
                          .wTerminalType = r.terminalType,
                          .bSourceID = RenderFeature,
                          .bCSourceID = RenderClock,
                          .bmControls = ConnectorReadable});
    }
    if (layout.capture) {
        const StreamLayout& c = *layout.capture;
        b.InputTerminal({.bTerminalID = CaptureInputTerminal,
                         .wTerminalType = c.terminalType,
                         .bCSourceID = captureClock,
                         .bNrChannels = c.channels,
                         .bmChannelConfig = ChannelConfig(c.channels),
                         .bmControls = ConnectorReadable});
        b.FeatureUnit({.bUnitID = CaptureFeature, .bSourceID = CaptureInputTerminal,
                       .bmaControls = FeatureControls(layout.version, c.channels)});
        b.OutputTerminal({.bTerminalID = CaptureOutputTerminal,
                          .wTerminalType = TerminalType::UsbStreaming,
                          .bSourceID = CaptureFeature,
                          .bCSourceID = captureClock});
    }
    uint8_t number = AcInterfaceNumber + 1;
    const uint8_t renderInterface = number;
    if (layout.render) AddStream(b, layout, *layout.render, number++, false);
    const uint8_t captureInterface = number;
    if (layout.capture) AddStream(b, layout, *layout.capture, number++, true);
    uint8_t nextEndpoint = FirstExtraEndpoint;
    for (ExtraInterface e : layout.extras) AddExtraInterface(b, e, number++, nextEndpoint);

    Profile p;
    p.name = layout.name;
    p.description = layout.description;
    p.speed = layout.speed;
    p.configuration = b.Build();
    if (layout.render) SizeDataEndpoints(p.configuration, layout, *layout.render, renderInterface, false);
    if (layout.capture) SizeDataEndpoints(p.configuration, layout, *layout.capture, captureInterface, true);
    if (layout.audioInterfaceClass != InterfaceClass::Audio) {
        // The builder speaks the audio class; the device wears the vendor's code.
        ConfigurationModel m(p.configuration);
        for (const AlternateModel& alt : m.alternates) {
            if (alt.bInterfaceClass == InterfaceClass::Audio) {
                damage::SetByte(p.configuration, alt.offset + 5, layout.audioInterfaceClass);
            }
        }
    }

    DeviceFields dev{.bcdUSB = static_cast<uint16_t>(uac2 || layout.speed == UsbSpeed::High ? 0x0200 : 0x0110),
                     .bMaxPacketSize0 = 64,
                     .idVendor = layout.idVendor,
                     .idProduct = layout.idProduct,
                     .bcdDevice = layout.bcdDevice,
                     .iManufacturer = StrManufacturer,
                     .iProduct = StrProduct,
                     .iSerialNumber = StrSerial};
    if (iad) dev = IadDeviceClass(dev);
    if (layout.deviceClass) dev.bDeviceClass = *layout.deviceClass;
    p.deviceDescriptor = DeviceDescriptor(dev);
    p.strings.Set(StrManufacturer, layout.manufacturer);
    p.strings.Set(StrProduct, layout.product);
    p.strings.Set(StrSerial, layout.serial);

    DeviceBehaviour& be = p.behaviour;
    be.audioInterfaceClass = layout.audioInterfaceClass;
    be.renderFifo.lengthPrefixed = layout.lengthPrefixedRender;
    if (uac2) {
        for (uint8_t id : {RenderClock, CaptureClock}) {
            if (id == CaptureClock && !twoClocks) continue;
            std::vector<RateSubrange> ranges = ClockRanges(layout, id);
            uint32_t initial = ranges.front().dMIN;
            for (const RateSubrange& r : ranges) {
                if (r.dMIN <= 48000 && 48000 <= r.dMAX) initial = 48000;
            }
            be.clocks.push_back({.clockId = id, .initialHz = initial, .ranges = ranges,
                                 .validDelayHns = ClockSettleHns});
        }
    }
    const VolumeSubrange& volume = uac2 ? Uac2VolumeRange : Uac1VolumeRange;
    if (layout.render) {
        be.featureUnits.push_back({.unitId = RenderFeature, .volumeRanges = {volume}});
        if (uac2) {
            be.connectors.push_back({RenderOutputTerminal,
                                     {layout.render->channels, ChannelConfig(layout.render->channels), 0}});
        }
    }
    if (layout.capture) {
        be.featureUnits.push_back({.unitId = CaptureFeature, .volumeRanges = {volume}});
        if (uac2) {
            be.connectors.push_back({CaptureInputTerminal,
                                     {layout.capture->channels, ChannelConfig(layout.capture->channels), 0}});
        }
    }
    return p;
}

}  // namespace sim::usb::profiles
