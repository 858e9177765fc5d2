// A USB Audio 2.0 device whose first function is a 1.0 Audio Control
// interface with a MIDI port (its own interface association), as keyboards
// and controllers with an audio interface built in describe themselves:
//
//   function 1 (IAD 0-1): AC interface 0 (1.0 header, lists interface 1),
//                         MIDIStreaming interface 1 (bulk 0x03 OUT, 0x83 IN)
//   function 2 (IAD 2-4): AC interface 2 (2.0), clock 10 fixed at 48 kHz with
//                         a read-only frequency control,
//                         IT 1 -> FU 2 -> OT 3 (speaker)    AS interface 3, EP 0x01 + feedback 0x81
//                         IT 4 -> FU 5 -> OT 6 (USB stream) AS interface 4, EP 0x82
//
// The audio function is the second Audio Control interface; its clock
// stalls a SET CUR of the frequency and answers GET CUR and GET RANGE.
#include "sim/usb/audio_function.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

namespace {

constexpr uint8_t StrManufacturer = 1;
constexpr uint8_t StrProduct = 2;
constexpr uint8_t StrSerial = 3;
constexpr uint8_t StrMidi = 4;
constexpr uint8_t MidiControlInterface = 0;
constexpr uint8_t MidiStreamingInterface = 1;
constexpr uint8_t AudioControlInterface = 2;
constexpr uint8_t RenderInterface = 3;
constexpr uint8_t CaptureInterface = 4;
constexpr uint8_t ClockId = 10;
constexpr uint8_t MidiOutEndpoint = 0x03;
constexpr uint8_t MidiInEndpoint = 0x83;
constexpr uint16_t MidiBulkPacket = 512;
constexpr uint8_t MidiStreamingSubclass = 0x03;
constexpr uint8_t ClockFixedInternal = 0x01;
constexpr uint8_t FrequencyReadOnlyValidityReadOnly = 0x05;
constexpr uint32_t FixedRateHz = 48000;
constexpr uint32_t MasterMuteVolume = Uac2ControlReadWrite(0) | Uac2ControlReadWrite(1);
constexpr uint32_t ChannelVolume = Uac2ControlReadWrite(1);
const VolumeSubrange Uac2Volume{-127 * 256, 0, 256};

// USB MIDI 1.0 class-specific descriptors of one port: the MIDIStreaming
// header, an embedded IN jack feeding an external OUT jack.
Bytes MidiHeader(uint16_t totalLength) {
    Bytes d{7, DescriptorType::CsInterface, 0x01};
    PutLe16(d, 0x0100);  // bcdMSC
    PutLe16(d, totalLength);
    return d;
}
Bytes MidiInJack(uint8_t id) { return {6, DescriptorType::CsInterface, 0x02, 0x01, id, 0}; }
Bytes MidiOutJack(uint8_t id, uint8_t source) {
    return {9, DescriptorType::CsInterface, 0x03, 0x02, id, 1, source, 1, 0};
}
Bytes MidiEndpointGeneral(uint8_t jack) { return {5, DescriptorType::CsEndpoint, 0x01, 1, jack}; }

}  // namespace

Profile GenericUac2AfterMidi() {
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0x80, .bMaxPower = 250});

    // The control and MIDI function: a 1.0 header with no units.
    b.InterfaceAssociation({.bFirstInterface = MidiControlInterface, .bInterfaceCount = 2,
                            .bFunctionSubClass = AudioSubclass::AudioControl, .bFunctionProtocol = 0,
                            .iFunction = StrMidi});
    b.Interface({.bInterfaceNumber = MidiControlInterface, .bInterfaceClass = InterfaceClass::Audio,
                 .bInterfaceSubClass = AudioSubclass::AudioControl});
    constexpr uint16_t Uac1HeaderLength = 9;  // one interface in the collection
    b.Raw(AcHeaderDescriptor(UacVersion::Uac1, {.bcdADC = 0x0100}, Uac1HeaderLength, {MidiStreamingInterface}));
    b.Interface({.bInterfaceNumber = MidiStreamingInterface, .bInterfaceClass = InterfaceClass::Audio,
                 .bInterfaceSubClass = MidiStreamingSubclass});
    Bytes in = MidiInJack(1);
    Bytes out = MidiOutJack(2, 1);
    b.Raw(MidiHeader(static_cast<uint16_t>(7 + in.size() + out.size())));
    b.Raw(in);
    b.Raw(out);
    b.Endpoint({.bEndpointAddress = MidiOutEndpoint, .bmAttributes = static_cast<uint8_t>(TransferType::Bulk),
                .wMaxPacketSize = MidiBulkPacket, .bInterval = 0, .bLength = 9});
    b.Raw(MidiEndpointGeneral(1));
    b.Endpoint({.bEndpointAddress = MidiInEndpoint, .bmAttributes = static_cast<uint8_t>(TransferType::Bulk),
                .wMaxPacketSize = MidiBulkPacket, .bInterval = 0, .bLength = 9});
    b.Raw(MidiEndpointGeneral(2));

    // The audio function.
    b.InterfaceAssociation({.bFirstInterface = AudioControlInterface, .bInterfaceCount = 3, .iFunction = StrProduct});
    b.AcInterface(AudioControlInterface);
    b.ClockSource({.bClockID = ClockId, .bmAttributes = ClockFixedInternal,
                   .bmControls = FrequencyReadOnlyValidityReadOnly});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = ClockId,
                     .bNrChannels = 2});
    b.FeatureUnit({.bUnitID = 2, .bSourceID = 1, .bmaControls = {MasterMuteVolume, ChannelVolume, ChannelVolume}});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 2, .bCSourceID = ClockId});
    b.InputTerminal({.bTerminalID = 4, .wTerminalType = TerminalType::Microphone, .bCSourceID = ClockId,
                     .bNrChannels = 2});
    b.FeatureUnit({.bUnitID = 5, .bSourceID = 4, .bmaControls = {MasterMuteVolume, 0, 0}});
    b.OutputTerminal({.bTerminalID = 6, .wTerminalType = TerminalType::UsbStreaming, .bSourceID = 5,
                      .bCSourceID = ClockId});
    std::vector<AltSettingFormat> alts{{3, 24}, {2, 16}};
    AddStreamingInterface(b, {.interfaceNumber = RenderInterface,
                              .terminalLink = 1,
                              .channels = 2,
                              .alternates = alts,
                              .dataEndpoint = 0x01,
                              .sync = SyncType::Async,
                              .maxRateHz = FixedRateHz,
                              .feedbackEndpoint = 0x81,
                              .feedbackInterval = 4});
    AddStreamingInterface(b, {.interfaceNumber = CaptureInterface,
                              .terminalLink = 6,
                              .channels = 2,
                              .alternates = alts,
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .maxRateHz = FixedRateHz});

    Profile p;
    p.name = "generic-uac2-hs-after-midi";
    p.description = "USB Audio 2.0 high speed after a 1.0 control and MIDI function, 2 in / 2 out, clock fixed at "
                    "48 kHz (read-only frequency), explicit feedback";
    p.speed = UsbSpeed::High;
    p.deviceDescriptor = DeviceDescriptor(IadDeviceClass({.bcdUSB = 0x0200,
                                                          .bMaxPacketSize0 = 64,
                                                          .idVendor = TestVendorId,
                                                          .idProduct = 0x000D,
                                                          .bcdDevice = 0x0100,
                                                          .iManufacturer = StrManufacturer,
                                                          .iProduct = StrProduct,
                                                          .iSerialNumber = StrSerial}));
    p.configuration = b.Build();
    p.strings.Set(StrManufacturer, u"Test Audio");
    p.strings.Set(StrProduct, Utf16(p.name));
    p.strings.Set(StrSerial, u"U2-000D");
    p.strings.Set(StrMidi, u"MIDI");
    p.behaviour.clocks = {{.clockId = ClockId, .initialHz = FixedRateHz, .ranges = {{FixedRateHz, FixedRateHz, 0}}}};
    p.behaviour.featureUnits = {{.unitId = 2, .volumeRanges = {Uac2Volume}},
                                {.unitId = 5, .volumeRanges = {Uac2Volume}}};
    return p;
}

}  // namespace sim::usb::profiles
