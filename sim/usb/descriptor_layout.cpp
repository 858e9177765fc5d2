#include "sim/usb/descriptor_layout.h"

#include <algorithm>
#include <map>

namespace sim::usb {

namespace {

using F = LayoutField;
constexpr FieldKind Str = FieldKind::StringIndex;
constexpr FieldKind Bcd = FieldKind::Bcd;
constexpr FieldKind Power = FieldKind::Power;

// What is left of bLength after the bytes placed so far.
constexpr size_t Rest(const PartialDescriptor& d) { return d[0] > d.size ? d[0] - d.size : 0; }
// bLength less the fixed bytes and a counted part, never below 0.
constexpr size_t LengthLess(const PartialDescriptor& d, size_t fixed) { return d[0] > fixed ? d[0] - fixed : 0; }

// ---- USB 2.0 chapter 9 and the interface association ---------------------------

constexpr F DeviceFields[] = {
    {"bLength"},       {"bDescriptorType"},   {"bcdUSB", 2, Bcd}, {"bDeviceClass"},       {"bDeviceSubClass"},
    {"bDeviceProtocol"}, {"bMaxPacketSize0"}, {"idVendor", 2},    {"idProduct", 2},       {"bcdDevice", 2, Bcd},
    {"iManufacturer", 1, Str}, {"iProduct", 1, Str}, {"iSerialNumber", 1, Str}, {"bNumConfigurations"},
};
constexpr F ConfigurationFields[] = {
    {"bLength"},       {"bDescriptorType"}, {"wTotalLength", 2}, {"bNumInterfaces"}, {"bConfigurationValue"},
    {"iConfiguration", 1, Str}, {"bmAttributes"}, {"bMaxPower", 1, Power},
};
constexpr F InterfaceFields[] = {
    {"bLength"},         {"bDescriptorType"},    {"bInterfaceNumber"},   {"bAlternateSetting"}, {"bNumEndpoints"},
    {"bInterfaceClass"}, {"bInterfaceSubClass"}, {"bInterfaceProtocol"}, {"iInterface", 1, Str},
};
// The 9-byte form (bRefresh, bSynchAddress) is the audio class's.
constexpr F EndpointFields[] = {
    {"bLength"},          {"bDescriptorType"}, {"bEndpointAddress"}, {"bmAttributes"}, {"wMaxPacketSize", 2},
    {"bInterval"},
    {"bRefresh", 1, FieldKind::Number, 2, [](const PartialDescriptor& d) -> size_t { return d[0] >= 9 ? 1 : 0; }},
    {"bSynchAddress"},
};
constexpr F DeviceQualifierFields[] = {
    {"bLength"},         {"bDescriptorType"}, {"bcdUSB", 2, Bcd},     {"bDeviceClass"}, {"bDeviceSubClass"},
    {"bDeviceProtocol"}, {"bMaxPacketSize0"}, {"bNumConfigurations"}, {"bReserved"},
};
constexpr F InterfaceAssociationFields[] = {
    {"bLength"},        {"bDescriptorType"},   {"bFirstInterface"},   {"bInterfaceCount"},
    {"bFunctionClass"}, {"bFunctionSubClass"}, {"bFunctionProtocol"}, {"iFunction", 1, Str},
};

// ---- HID 1.11 and DFU 1.1 -------------------------------------------------------

constexpr F HidFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bcdHID", 2, Bcd}, {"bCountryCode"}, {"bNumDescriptors"},
    {"bDescriptorType", 1, FieldKind::Number, 2, [](const PartialDescriptor& d) -> size_t { return d[5]; }},
    {"wDescriptorLength", 2},
};
// DFU 1.0 ends after wTransferSize.
constexpr F DfuFunctionalFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bmAttributes"}, {"wDetachTimeOut", 2}, {"wTransferSize", 2},
    {"bcdDFUVersion", 2, Bcd, 1, [](const PartialDescriptor& d) -> size_t { return d[0] >= 9 ? 1 : 0; }},
};

// ---- Audio 1.0 --------------------------------------------------------------------

constexpr F Ac1HeaderFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bcdADC", 2, Bcd}, {"wTotalLength", 2},
    {"bInCollection"},
    {"baInterfaceNr", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[7]; }},
};
constexpr F Ac1InputTerminalFields[] = {
    {"bLength"},     {"bDescriptorType"},   {"bDescriptorSubtype"},      {"bTerminalID"}, {"wTerminalType", 2},
    {"bAssocTerminal"}, {"bNrChannels"},    {"wChannelConfig", 2}, {"iChannelNames", 1, Str}, {"iTerminal", 1, Str},
};
constexpr F Ac1OutputTerminalFields[] = {
    {"bLength"},        {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bTerminalID"}, {"wTerminalType", 2},
    {"bAssocTerminal"}, {"bSourceID"},       {"iTerminal", 1, Str},
};
constexpr F Ac1MixerFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[4]; }},
    {"bNrChannels"}, {"wChannelConfig", 2}, {"iChannelNames", 1, Str},
    {"bmControls", 1, FieldKind::Number, 1,
     [](const PartialDescriptor& d) -> size_t { return LengthLess(d, 10u + d[4]); }},
    {"iMixer", 1, Str},
};
constexpr F Ac1SelectorFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[4]; }},
    {"iSelector", 1, Str},
};
constexpr F Ac1FeatureFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bSourceID"}, {"bControlSize"},
    {"bmaControls", 0, FieldKind::Number, 1,
     [](const PartialDescriptor& d) -> size_t { return d[5] ? LengthLess(d, 7) / d[5] : 0; }, 5},
    {"iFeature", 1, Str},
};
constexpr F Ac1ProcessingFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"wProcessType", 2}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[6]; }},
    {"bNrChannels"}, {"wChannelConfig", 2}, {"iChannelNames", 1, Str}, {"bControlSize"},
    {"bmControls", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[11u + d[6]]; }},
    {"iProcessing", 1, Str},
    {"bProcessSpecific", 1, FieldKind::Opaque, 1, Rest},
};
constexpr F Ac1ExtensionFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"wExtensionCode", 2}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[6]; }},
    {"bNrChannels"}, {"wChannelConfig", 2}, {"iChannelNames", 1, Str}, {"bControlSize"},
    {"bmControls", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[11u + d[6]]; }},
    {"iExtension", 1, Str},
};
constexpr F As1GeneralFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bTerminalLink"}, {"bDelay"}, {"wFormatTag", 2},
};
// bSamFreqType 0 is a continuous range: tLowerSamFreq and tUpperSamFreq.
constexpr F As1FormatType1Fields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bFormatType"}, {"bNrChannels"}, {"bSubframeSize"},
    {"bBitResolution"}, {"bSamFreqType"},
    {"tSamFreq", 3, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[7] ? d[7] : 2; }},
};
constexpr F As1FormatType2Fields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bFormatType"}, {"wMaxBitRate", 2},
    {"wSamplesPerFrame", 2}, {"bSamFreqType"},
    {"tSamFreq", 3, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[8] ? d[8] : 2; }},
};
constexpr F As1FormatSpecificFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"wFormatTag", 2},
    {"bFormatSpecific", 1, FieldKind::Opaque, 1, Rest},
};
constexpr F Ep1GeneralFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bmAttributes"}, {"bLockDelayUnits"},
    {"wLockDelay", 2},
};

// ---- Audio 2.0 --------------------------------------------------------------------

constexpr F Ac2HeaderFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bcdADC", 2, Bcd}, {"bCategory"},
    {"wTotalLength", 2}, {"bmControls"},
};
constexpr F Ac2InputTerminalFields[] = {
    {"bLength"},        {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bTerminalID"},
    {"wTerminalType", 2}, {"bAssocTerminal"}, {"bCSourceID"},        {"bNrChannels"},
    {"bmChannelConfig", 4}, {"iChannelNames", 1, Str}, {"bmControls", 2}, {"iTerminal", 1, Str},
};
constexpr F Ac2OutputTerminalFields[] = {
    {"bLength"},        {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bTerminalID"}, {"wTerminalType", 2},
    {"bAssocTerminal"}, {"bSourceID"},       {"bCSourceID"},         {"bmControls", 2}, {"iTerminal", 1, Str},
};
constexpr F Ac2MixerFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[4]; }},
    {"bNrChannels"}, {"bmChannelConfig", 4}, {"iChannelNames", 1, Str},
    {"bmMixerControls", 1, FieldKind::Number, 1,
     [](const PartialDescriptor& d) -> size_t { return LengthLess(d, 13u + d[4]); }},
    {"bmControls"}, {"iMixer", 1, Str},
};
constexpr F Ac2SelectorFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[4]; }},
    {"bmControls"}, {"iSelector", 1, Str},
};
constexpr F Ac2FeatureFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bSourceID"},
    {"bmaControls", 4, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return LengthLess(d, 6) / 4; }},
    {"iFeature", 1, Str},
};
constexpr F Ac2EffectFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"wEffectType", 2}, {"bSourceID"},
    {"bmaControls", 4, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return LengthLess(d, 8) / 4; }},
    {"iEffects", 1, Str},
};
constexpr F Ac2ProcessingFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"wProcessType", 2}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[6]; }},
    {"bNrChannels"}, {"bmChannelConfig", 4}, {"iChannelNames", 1, Str}, {"bmControls", 2}, {"iProcessing", 1, Str},
    {"bProcessSpecific", 1, FieldKind::Opaque, 1, Rest},
};
constexpr F Ac2ExtensionFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"wExtensionCode", 2}, {"bNrInPins"},
    {"baSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[6]; }},
    {"bNrChannels"}, {"bmChannelConfig", 4}, {"iChannelNames", 1, Str}, {"bmControls"}, {"iExtension", 1, Str},
};
constexpr F Ac2ClockSourceFields[] = {
    {"bLength"},      {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bClockID"},
    {"bmAttributes"}, {"bmControls"},      {"bAssocTerminal"},     {"iClockSource", 1, Str},
};
constexpr F Ac2ClockSelectorFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bClockID"}, {"bNrInPins"},
    {"baCSourceID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[4]; }},
    {"bmControls"}, {"iClockSelector", 1, Str},
};
constexpr F Ac2ClockMultiplierFields[] = {
    {"bLength"},    {"bDescriptorType"}, {"bDescriptorSubtype"},        {"bClockID"},
    {"bCSourceID"}, {"bmControls"},      {"iClockMultiplier", 1, Str},
};
constexpr F Ac2SampleRateConverterFields[] = {
    {"bLength"},       {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bUnitID"}, {"bSourceID"},
    {"bCSourceInID"},  {"bCSourceOutID"},   {"iSRC", 1, Str},
};
constexpr F As2GeneralFields[] = {
    {"bLength"},      {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bTerminalLink"},
    {"bmControls"},   {"bFormatType"},     {"bmFormats", 4},       {"bNrChannels"},
    {"bmChannelConfig", 4}, {"iChannelNames", 1, Str},
};
constexpr F As2FormatType1Fields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bFormatType"}, {"bSubslotSize"}, {"bBitResolution"},
};
constexpr F As2FormatType2Fields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bFormatType"}, {"wMaxBitRate", 2},
    {"wSlotsPerFrame", 2},
};
constexpr F As2FormatType4Fields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bFormatType"},
};
constexpr F Ep2GeneralFields[] = {
    {"bLength"},    {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bmAttributes"},
    {"bmControls"}, {"bLockDelayUnits"}, {"wLockDelay", 2},
};

// ---- MIDI 1.0 ---------------------------------------------------------------------

constexpr F MsHeaderFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bcdMSC", 2, Bcd}, {"wTotalLength", 2},
};
constexpr F MidiInJackFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bJackType"}, {"bJackID"}, {"iJack", 1, Str},
};
constexpr F MidiOutJackFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bJackType"}, {"bJackID"}, {"bNrInputPins"},
    {"baSourceID", 1, FieldKind::Number, 2, [](const PartialDescriptor& d) -> size_t { return d[5]; }},
    {"baSourcePin"},
    {"iJack", 1, Str},
};
constexpr F MidiElementFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bElementID"}, {"bNrInputPins"},
    {"baSourceID", 1, FieldKind::Number, 2, [](const PartialDescriptor& d) -> size_t { return d[4]; }},
    {"baSourcePin"},
    {"bNrOutputPins"}, {"bInTerminalLink"}, {"bOutTerminalLink"}, {"bElCapsSize"},
    {"bmElementCaps", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[8u + 2u * d[4]]; }},
    {"iElement", 1, Str},
};
constexpr F MsEndpointFields[] = {
    {"bLength"}, {"bDescriptorType"}, {"bDescriptorSubtype"}, {"bNumEmbMIDIJack"},
    {"baAssocJackID", 1, FieldKind::Number, 1, [](const PartialDescriptor& d) -> size_t { return d[3]; }},
};

constexpr int8_t AnyVersion = -1;
constexpr int16_t Any = -1;

struct LayoutEntry {
    uint8_t type;
    int16_t subtype;  // Any for descriptors without one
    LayoutContext context;
    int8_t version;      // 1, 2 or AnyVersion
    int16_t formatType;  // byte 3 of a format descriptor, or Any
    DescriptorLayout layout;
};

constexpr uint8_t CsInterface = DescriptorType::CsInterface;
constexpr uint8_t CsEndpoint = DescriptorType::CsEndpoint;
constexpr uint8_t HidType = 0x21;
constexpr uint8_t FormatType1 = 1, FormatType2 = 2, FormatType3 = 3, FormatType4 = 4;
constexpr uint8_t MidiHeader = 1, MidiInJack = 2, MidiOutJack = 3, MidiElement = 4;
constexpr uint8_t MsGeneral = 1;
using C = LayoutContext;

const LayoutEntry LayoutTable[] = {
    {DescriptorType::Device, Any, C::None, AnyVersion, Any, {"device", DeviceFields}},
    {DescriptorType::Configuration, Any, C::None, AnyVersion, Any, {"configuration", ConfigurationFields}},
    {DescriptorType::OtherSpeedConfiguration, Any, C::None, AnyVersion, Any,
     {"other-speed configuration", ConfigurationFields}},
    {DescriptorType::Interface, Any, C::None, AnyVersion, Any, {"interface", InterfaceFields}},
    {DescriptorType::Endpoint, Any, C::None, AnyVersion, Any, {"endpoint", EndpointFields}},
    {DescriptorType::DeviceQualifier, Any, C::None, AnyVersion, Any, {"device qualifier", DeviceQualifierFields}},
    {DescriptorType::InterfaceAssociation, Any, C::None, AnyVersion, Any,
     {"interface association", InterfaceAssociationFields}},
    {HidType, Any, C::Hid, AnyVersion, Any, {"HID", HidFields}},
    {DescriptorType::DfuFunctional, Any, C::Dfu, AnyVersion, Any, {"DFU functional", DfuFunctionalFields}},

    {CsInterface, AcSubtype::Header, C::AudioControl, 1, Any, {"Audio 1.0 HEADER", Ac1HeaderFields}},
    {CsInterface, AcSubtype::InputTerminal, C::AudioControl, 1, Any,
     {"Audio 1.0 INPUT_TERMINAL", Ac1InputTerminalFields}},
    {CsInterface, AcSubtype::OutputTerminal, C::AudioControl, 1, Any,
     {"Audio 1.0 OUTPUT_TERMINAL", Ac1OutputTerminalFields}},
    {CsInterface, AcSubtype::MixerUnit, C::AudioControl, 1, Any, {"Audio 1.0 MIXER_UNIT", Ac1MixerFields}},
    {CsInterface, AcSubtype::SelectorUnit, C::AudioControl, 1, Any, {"Audio 1.0 SELECTOR_UNIT", Ac1SelectorFields}},
    {CsInterface, AcSubtype::FeatureUnit, C::AudioControl, 1, Any, {"Audio 1.0 FEATURE_UNIT", Ac1FeatureFields}},
    {CsInterface, AcSubtype::Uac1ProcessingUnit, C::AudioControl, 1, Any,
     {"Audio 1.0 PROCESSING_UNIT", Ac1ProcessingFields}},
    {CsInterface, AcSubtype::Uac1ExtensionUnit, C::AudioControl, 1, Any,
     {"Audio 1.0 EXTENSION_UNIT", Ac1ExtensionFields}},
    {CsInterface, AsSubtype::General, C::AudioStreaming, 1, Any, {"Audio 1.0 AS_GENERAL", As1GeneralFields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 1, FormatType1,
     {"Audio 1.0 FORMAT_TYPE_I", As1FormatType1Fields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 1, FormatType2,
     {"Audio 1.0 FORMAT_TYPE_II", As1FormatType2Fields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 1, FormatType3,
     {"Audio 1.0 FORMAT_TYPE_III", As1FormatType1Fields}},
    {CsInterface, AsSubtype::FormatSpecific, C::AudioStreaming, 1, Any,
     {"Audio 1.0 FORMAT_SPECIFIC", As1FormatSpecificFields}},
    {CsEndpoint, EpGeneralSubtype, C::AudioStreaming, 1, Any, {"Audio 1.0 EP_GENERAL", Ep1GeneralFields}},

    {CsInterface, AcSubtype::Header, C::AudioControl, 2, Any, {"Audio 2.0 HEADER", Ac2HeaderFields}},
    {CsInterface, AcSubtype::InputTerminal, C::AudioControl, 2, Any,
     {"Audio 2.0 INPUT_TERMINAL", Ac2InputTerminalFields}},
    {CsInterface, AcSubtype::OutputTerminal, C::AudioControl, 2, Any,
     {"Audio 2.0 OUTPUT_TERMINAL", Ac2OutputTerminalFields}},
    {CsInterface, AcSubtype::MixerUnit, C::AudioControl, 2, Any, {"Audio 2.0 MIXER_UNIT", Ac2MixerFields}},
    {CsInterface, AcSubtype::SelectorUnit, C::AudioControl, 2, Any, {"Audio 2.0 SELECTOR_UNIT", Ac2SelectorFields}},
    {CsInterface, AcSubtype::FeatureUnit, C::AudioControl, 2, Any, {"Audio 2.0 FEATURE_UNIT", Ac2FeatureFields}},
    {CsInterface, AcSubtype::Uac2EffectUnit, C::AudioControl, 2, Any, {"Audio 2.0 EFFECT_UNIT", Ac2EffectFields}},
    {CsInterface, AcSubtype::Uac2ProcessingUnit, C::AudioControl, 2, Any,
     {"Audio 2.0 PROCESSING_UNIT", Ac2ProcessingFields}},
    {CsInterface, AcSubtype::Uac2ExtensionUnit, C::AudioControl, 2, Any,
     {"Audio 2.0 EXTENSION_UNIT", Ac2ExtensionFields}},
    {CsInterface, AcSubtype::ClockSource, C::AudioControl, 2, Any, {"Audio 2.0 CLOCK_SOURCE", Ac2ClockSourceFields}},
    {CsInterface, AcSubtype::ClockSelector, C::AudioControl, 2, Any,
     {"Audio 2.0 CLOCK_SELECTOR", Ac2ClockSelectorFields}},
    {CsInterface, AcSubtype::ClockMultiplier, C::AudioControl, 2, Any,
     {"Audio 2.0 CLOCK_MULTIPLIER", Ac2ClockMultiplierFields}},
    {CsInterface, AcSubtype::SampleRateConverter, C::AudioControl, 2, Any,
     {"Audio 2.0 SAMPLE_RATE_CONVERTER", Ac2SampleRateConverterFields}},
    {CsInterface, AsSubtype::General, C::AudioStreaming, 2, Any, {"Audio 2.0 AS_GENERAL", As2GeneralFields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 2, FormatType1,
     {"Audio 2.0 FORMAT_TYPE_I", As2FormatType1Fields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 2, FormatType2,
     {"Audio 2.0 FORMAT_TYPE_II", As2FormatType2Fields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 2, FormatType3,
     {"Audio 2.0 FORMAT_TYPE_III", As2FormatType1Fields}},
    {CsInterface, AsSubtype::FormatType, C::AudioStreaming, 2, FormatType4,
     {"Audio 2.0 FORMAT_TYPE_IV", As2FormatType4Fields}},
    {CsEndpoint, EpGeneralSubtype, C::AudioStreaming, 2, Any, {"Audio 2.0 EP_GENERAL", Ep2GeneralFields}},

    {CsInterface, MidiHeader, C::MidiStreaming, AnyVersion, Any, {"MIDI MS_HEADER", MsHeaderFields}},
    {CsInterface, MidiInJack, C::MidiStreaming, AnyVersion, Any, {"MIDI MIDI_IN_JACK", MidiInJackFields}},
    {CsInterface, MidiOutJack, C::MidiStreaming, AnyVersion, Any, {"MIDI MIDI_OUT_JACK", MidiOutJackFields}},
    {CsInterface, MidiElement, C::MidiStreaming, AnyVersion, Any, {"MIDI ELEMENT", MidiElementFields}},
    {CsEndpoint, MsGeneral, C::MidiStreaming, AnyVersion, Any, {"MIDI MS_GENERAL endpoint", MsEndpointFields}},
};

bool IsStandard(uint8_t type) {
    return type == DescriptorType::Device || type == DescriptorType::Configuration ||
           type == DescriptorType::OtherSpeedConfiguration || type == DescriptorType::Interface ||
           type == DescriptorType::Endpoint || type == DescriptorType::DeviceQualifier ||
           type == DescriptorType::InterfaceAssociation;
}

constexpr uint8_t DfuSubclass = 0x01;
constexpr uint8_t Uac3InterfaceProtocol = 0x30;

}  // namespace

LayoutContext ContextOf(const InterfaceContext& interface, uint8_t audioClass) {
    if (!interface.any) return LayoutContext::None;
    uint8_t cls = interface.bInterfaceClass;
    // Audio 3.0 descriptors have layouts of their own that no table here
    // holds; such a function sits in another configuration than the one a
    // host of 1.0 and 2.0 drives.
    if (interface.bInterfaceProtocol == Uac3InterfaceProtocol) return LayoutContext::None;
    if (cls == InterfaceClass::Audio || (cls == audioClass && cls != 0)) {
        switch (interface.bInterfaceSubClass) {
            case AudioSubclass::AudioControl: return LayoutContext::AudioControl;
            case AudioSubclass::AudioStreaming: return LayoutContext::AudioStreaming;
            case AudioSubclass::MidiStreaming: return LayoutContext::MidiStreaming;
            default: return LayoutContext::None;
        }
    }
    if (cls == InterfaceClass::Hid) return LayoutContext::Hid;
    if (cls == InterfaceClass::ApplicationSpecific && interface.bInterfaceSubClass == DfuSubclass) {
        return LayoutContext::Dfu;
    }
    return LayoutContext::None;
}

UacVersion VersionOf(const InterfaceContext& interface) {
    return interface.bInterfaceProtocol == Uac2InterfaceProtocol ? UacVersion::Uac2 : UacVersion::Uac1;
}

const DescriptorLayout* FindLayout(uint8_t type, uint8_t subtype, uint8_t byte3, LayoutContext context,
                                   UacVersion version) {
    int8_t v = version == UacVersion::Uac2 ? 2 : 1;
    bool standard = IsStandard(type);
    for (const LayoutEntry& e : LayoutTable) {
        if (e.type != type) continue;
        if (!standard && e.context != context) continue;
        if (e.subtype != Any && e.subtype != subtype) continue;
        if (e.version != AnyVersion && e.version != v) continue;
        if (e.formatType != Any && e.formatType != byte3) continue;
        return &e.layout;
    }
    return nullptr;
}

std::vector<std::string> LayoutFieldNames() {
    std::vector<std::string> names;
    for (const LayoutEntry& e : LayoutTable) {
        for (const LayoutField& f : e.layout.fields) names.emplace_back(f.name);
    }
    return names;
}

const LayoutField* LayoutCursor::Next(const PartialDescriptor& placed, size_t* width) {
    while (true) {
        if (inRun_ && at_ == runEnd_) {
            if (runsLeft_ > 0) {
                --runsLeft_;
                at_ = runStart_;
            } else {
                inRun_ = false;
            }
        }
        if (at_ >= fields_.size()) return nullptr;
        const LayoutField& f = fields_[at_];
        bool repeating = inRun_ && at_ == runStart_;
        if (f.run > 0 && !repeating) {
            // A descriptor holds at most 255 bytes: no count can be larger.
            size_t n = f.count ? f.count(placed) : 0;
            if (n > 0xFF) n = 0xFF;
            if (n == 0) {
                at_ += f.run;
                continue;
            }
            inRun_ = true;
            runStart_ = at_;
            runEnd_ = at_ + f.run;
            runsLeft_ = n - 1;
        }
        *width = f.width != 0 ? f.width : placed[f.widthAt];
        ++at_;
        return &f;
    }
}

std::vector<NamedStringIndex> StringIndicesOf(const Bytes& deviceDescriptor, const std::vector<Bytes>& configurations,
                                              uint8_t audioClass) {
    std::map<uint8_t, std::string> found;
    InterfaceContext interface;
    auto scan = [&](const uint8_t* d, size_t length) {
        uint8_t type = d[1];
        if (type == DescriptorType::Interface && length >= 8) {
            interface = {d[5], d[6], d[7], true};
        }
        const DescriptorLayout* layout =
            FindLayout(type, length > 2 ? d[2] : 0, length > 3 ? d[3] : 0, ContextOf(interface, audioClass),
                       VersionOf(interface));
        if (!layout) return;
        LayoutCursor cursor(*layout);
        size_t offset = 0;
        size_t width = 0;
        while (const LayoutField* f = cursor.Next({d, offset}, &width)) {
            if (width == 0 || offset + width > length) break;
            if (f->kind == FieldKind::StringIndex && d[offset] != 0) found.emplace(d[offset], f->name);
            offset += width;
        }
    };
    if (deviceDescriptor.size() >= 2 && deviceDescriptor[0] >= 2) {
        scan(deviceDescriptor.data(), std::min<size_t>(deviceDescriptor[0], deviceDescriptor.size()));
    }
    for (const Bytes& c : configurations) {
        interface = {};
        size_t at = 0;
        while (at + 2 <= c.size()) {
            size_t length = c[at];
            if (length < 2 || at + length > c.size()) break;
            scan(c.data() + at, length);
            at += length;
        }
    }
    std::vector<NamedStringIndex> out;
    for (auto& [index, field] : found) out.push_back({index, field});
    return out;
}

}  // namespace sim::usb
