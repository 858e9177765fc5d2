// Code values of USB 2.0 chapter 9 and of the USB Audio Class 1.0 and 2.0
// documents, as the simulated devices use them.
//
// The names live in nested namespaces instead of the usual upper-case macro
// names, so that a file including both these and the platform's USB headers
// never sees one name defined twice.
#pragma once

#include <cstdint>

namespace sim::usb {

enum class UsbSpeed : uint8_t { Full, High };
enum class UacVersion : uint8_t { Uac1, Uac2 };

namespace DescriptorType {
inline constexpr uint8_t Device = 0x01;
inline constexpr uint8_t Configuration = 0x02;
inline constexpr uint8_t String = 0x03;
inline constexpr uint8_t Interface = 0x04;
inline constexpr uint8_t Endpoint = 0x05;
inline constexpr uint8_t DeviceQualifier = 0x06;
inline constexpr uint8_t OtherSpeedConfiguration = 0x07;
inline constexpr uint8_t InterfaceAssociation = 0x0B;
inline constexpr uint8_t DfuFunctional = 0x21;
inline constexpr uint8_t CsInterface = 0x24;
inline constexpr uint8_t CsEndpoint = 0x25;
}  // namespace DescriptorType

// bRequest of the standard requests.
namespace StandardRequest {
inline constexpr uint8_t GetStatus = 0x00;
inline constexpr uint8_t ClearFeature = 0x01;
inline constexpr uint8_t SetFeature = 0x03;
inline constexpr uint8_t SetAddress = 0x05;
inline constexpr uint8_t GetDescriptor = 0x06;
inline constexpr uint8_t SetDescriptor = 0x07;
inline constexpr uint8_t GetConfiguration = 0x08;
inline constexpr uint8_t SetConfiguration = 0x09;
inline constexpr uint8_t GetInterface = 0x0A;
inline constexpr uint8_t SetInterface = 0x0B;
inline constexpr uint8_t SynchFrame = 0x0C;
}  // namespace StandardRequest

namespace FeatureSelector {
inline constexpr uint16_t EndpointHalt = 0;
inline constexpr uint16_t DeviceRemoteWakeup = 1;
inline constexpr uint16_t TestMode = 2;
}  // namespace FeatureSelector

// bmRequestType fields.
namespace RequestType {
inline constexpr uint8_t DirectionIn = 0x80;
inline constexpr uint8_t TypeMask = 0x60;
inline constexpr uint8_t Standard = 0x00;
inline constexpr uint8_t Class = 0x20;
inline constexpr uint8_t Vendor = 0x40;
inline constexpr uint8_t RecipientMask = 0x1F;
inline constexpr uint8_t Device = 0x00;
inline constexpr uint8_t Interface = 0x01;
inline constexpr uint8_t Endpoint = 0x02;
inline constexpr uint8_t Other = 0x03;
}  // namespace RequestType

namespace InterfaceClass {
inline constexpr uint8_t Audio = 0x01;
inline constexpr uint8_t Hid = 0x03;
inline constexpr uint8_t Miscellaneous = 0xEF;
inline constexpr uint8_t ApplicationSpecific = 0xFE;
inline constexpr uint8_t VendorSpecific = 0xFF;
}  // namespace InterfaceClass

namespace AudioSubclass {
inline constexpr uint8_t Undefined = 0x00;
inline constexpr uint8_t AudioControl = 0x01;
inline constexpr uint8_t AudioStreaming = 0x02;
inline constexpr uint8_t MidiStreaming = 0x03;
}  // namespace AudioSubclass

// bInterfaceProtocol / bFunctionProtocol of USB Audio 2.0 functions.
inline constexpr uint8_t Uac2InterfaceProtocol = 0x20;

// Class-specific Audio Control descriptor subtypes. 1.0 and 2.0 share the
// first six; from 0x07 on the two releases number differently.
namespace AcSubtype {
inline constexpr uint8_t Header = 0x01;
inline constexpr uint8_t InputTerminal = 0x02;
inline constexpr uint8_t OutputTerminal = 0x03;
inline constexpr uint8_t MixerUnit = 0x04;
inline constexpr uint8_t SelectorUnit = 0x05;
inline constexpr uint8_t FeatureUnit = 0x06;
inline constexpr uint8_t Uac1ProcessingUnit = 0x07;
inline constexpr uint8_t Uac1ExtensionUnit = 0x08;
inline constexpr uint8_t Uac2EffectUnit = 0x07;
inline constexpr uint8_t Uac2ProcessingUnit = 0x08;
inline constexpr uint8_t Uac2ExtensionUnit = 0x09;
inline constexpr uint8_t ClockSource = 0x0A;
inline constexpr uint8_t ClockSelector = 0x0B;
inline constexpr uint8_t ClockMultiplier = 0x0C;
inline constexpr uint8_t SampleRateConverter = 0x0D;
}  // namespace AcSubtype

namespace AsSubtype {
inline constexpr uint8_t General = 0x01;
inline constexpr uint8_t FormatType = 0x02;
inline constexpr uint8_t FormatSpecific = 0x03;
}  // namespace AsSubtype

inline constexpr uint8_t EpGeneralSubtype = 0x01;
inline constexpr uint8_t FormatTypeI = 0x01;

// UAC 2.0 bmFormats bits of Type I formats.
namespace Uac2Format {
inline constexpr uint32_t Pcm = 1u << 0;
inline constexpr uint32_t Pcm8 = 1u << 1;
inline constexpr uint32_t IeeeFloat = 1u << 2;
inline constexpr uint32_t Alaw = 1u << 3;
inline constexpr uint32_t Mulaw = 1u << 4;
}  // namespace Uac2Format

// UAC 1.0 wFormatTag values of Type I formats.
namespace Uac1Format {
inline constexpr uint16_t Pcm = 0x0001;
inline constexpr uint16_t Pcm8 = 0x0002;
inline constexpr uint16_t IeeeFloat = 0x0003;
inline constexpr uint16_t Alaw = 0x0004;
inline constexpr uint16_t Mulaw = 0x0005;
}  // namespace Uac1Format

// Terminal types (USB Audio Terminal Types document).
namespace TerminalType {
inline constexpr uint16_t UsbStreaming = 0x0101;
inline constexpr uint16_t UsbVendor = 0x01FF;
inline constexpr uint16_t Microphone = 0x0201;
inline constexpr uint16_t Speaker = 0x0301;
inline constexpr uint16_t Headphones = 0x0302;
inline constexpr uint16_t LineConnector = 0x0603;
inline constexpr uint16_t SpdifInterface = 0x0605;
}  // namespace TerminalType

// Class request codes. UAC 2.0 uses CUR and RANGE; UAC 1.0 has separate
// codes per attribute, with bit 7 marking GET.
namespace Uac2Request {
inline constexpr uint8_t Cur = 0x01;
inline constexpr uint8_t Range = 0x02;
inline constexpr uint8_t Mem = 0x03;
}  // namespace Uac2Request

namespace Uac1Request {
inline constexpr uint8_t SetCur = 0x01;
inline constexpr uint8_t SetMin = 0x02;
inline constexpr uint8_t SetMax = 0x03;
inline constexpr uint8_t SetRes = 0x04;
inline constexpr uint8_t GetCur = 0x81;
inline constexpr uint8_t GetMin = 0x82;
inline constexpr uint8_t GetMax = 0x83;
inline constexpr uint8_t GetRes = 0x84;
}  // namespace Uac1Request

// Control selectors (the high byte of wValue).
namespace ClockSourceControl {
inline constexpr uint8_t SamFreq = 0x01;
inline constexpr uint8_t ClockValid = 0x02;
}  // namespace ClockSourceControl
inline constexpr uint8_t ClockSelectorControl = 0x01;
namespace ClockMultiplierControl {
inline constexpr uint8_t Numerator = 0x01;
inline constexpr uint8_t Denominator = 0x02;
}  // namespace ClockMultiplierControl
namespace FeatureControl {
inline constexpr uint8_t Mute = 0x01;
inline constexpr uint8_t Volume = 0x02;
}  // namespace FeatureControl
inline constexpr uint8_t TerminalConnectorControl = 0x02;
namespace Uac1EndpointControl {
inline constexpr uint8_t SamplingFreq = 0x01;
inline constexpr uint8_t Pitch = 0x02;
}  // namespace Uac1EndpointControl

// Endpoint bmAttributes fields.
enum class TransferType : uint8_t { Control = 0, Isochronous = 1, Bulk = 2, Interrupt = 3 };
enum class SyncType : uint8_t { None = 0, Async = 1, Adaptive = 2, Sync = 3 };
enum class UsageType : uint8_t { Data = 0, Feedback = 1, ImplicitFeedbackData = 2 };

constexpr uint8_t IsoAttributes(SyncType sync, UsageType usage) {
    return static_cast<uint8_t>(static_cast<uint8_t>(TransferType::Isochronous) |
                                (static_cast<uint8_t>(sync) << 2) |
                                (static_cast<uint8_t>(usage) << 4));
}
constexpr TransferType TransferTypeOf(uint8_t bmAttributes) {
    return static_cast<TransferType>(bmAttributes & 0x03);
}
constexpr SyncType SyncTypeOf(uint8_t bmAttributes) {
    return static_cast<SyncType>((bmAttributes >> 2) & 0x03);
}
constexpr UsageType UsageTypeOf(uint8_t bmAttributes) {
    return static_cast<UsageType>((bmAttributes >> 4) & 0x03);
}

inline constexpr uint8_t EndpointDirectionIn = 0x80;
constexpr bool IsInEndpoint(uint8_t bEndpointAddress) {
    return (bEndpointAddress & EndpointDirectionIn) != 0;
}

// wMaxPacketSize: bits 10..0 are the bytes of one transaction, bits 12..11 the
// additional transactions per microframe of a high-bandwidth endpoint.
constexpr uint16_t HighBandwidthPacketSize(uint16_t bytesPerTransaction, uint8_t transactions) {
    return static_cast<uint16_t>((bytesPerTransaction & 0x7FF) | (((transactions - 1) & 0x3) << 11));
}
constexpr uint32_t BytesPerInterval(uint16_t wMaxPacketSize) {
    return static_cast<uint32_t>(wMaxPacketSize & 0x7FF) * (((wMaxPacketSize >> 11) & 0x3) + 1);
}

inline constexpr uint16_t LangIdEnglishUs = 0x0409;

// Frame lengths on the bus, in 100 ns units.
inline constexpr uint64_t FrameHns = 10000;
inline constexpr uint64_t MicroframeHns = 1250;
inline constexpr uint64_t HnsPerSecond = 10000000;

}  // namespace sim::usb
