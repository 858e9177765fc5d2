// Descriptor builder for simulated USB Audio 1.0 and 2.0 devices.
//
// Each *Fields record names the bytes of one descriptor with the USB names;
// the emitters turn a record into the exact bytes of that descriptor for the
// chosen class release. ConfigurationBuilder strings descriptors together
// into a configuration descriptor and fills in the fields that depend on the
// whole set (wTotalLength, bNumInterfaces, bNumEndpoints, the Audio Control
// header's wTotalLength and interface collection, an IAD's interface count)
// unless a record sets them explicitly. Setting them explicitly is also the
// way to build a wrong value on purpose; descriptor_damage.h patches bytes
// after the fact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/usb/usb_codes.h"

namespace sim::usb {

using Bytes = std::vector<uint8_t>;

// Little-endian writers and readers; every multi-byte descriptor field is
// little-endian.
void PutLe16(Bytes& out, uint16_t value);
void PutLe24(Bytes& out, uint32_t value);
void PutLe32(Bytes& out, uint32_t value);
uint16_t GetLe16(const uint8_t* p);
uint32_t GetLe24(const uint8_t* p);
uint32_t GetLe32(const uint8_t* p);

// ---- Standard descriptors ---------------------------------------------------

struct DeviceFields {
    uint16_t bcdUSB = 0x0200;
    uint8_t bDeviceClass = 0;
    uint8_t bDeviceSubClass = 0;
    uint8_t bDeviceProtocol = 0;
    uint8_t bMaxPacketSize0 = 64;
    uint16_t idVendor = 0;
    uint16_t idProduct = 0;
    uint16_t bcdDevice = 0x0100;
    uint8_t iManufacturer = 0;
    uint8_t iProduct = 0;
    uint8_t iSerialNumber = 0;
    uint8_t bNumConfigurations = 1;
};
Bytes DeviceDescriptor(const DeviceFields& f);

// A device built of interface associations announces it in its class codes.
inline constexpr DeviceFields IadDeviceClass(DeviceFields f) {
    f.bDeviceClass = InterfaceClass::Miscellaneous;
    f.bDeviceSubClass = 0x02;
    f.bDeviceProtocol = 0x01;
    return f;
}

struct ConfigurationFields {
    std::optional<uint16_t> wTotalLength;   // automatic: the whole set
    std::optional<uint8_t> bNumInterfaces;  // automatic: distinct interface numbers
    uint8_t bConfigurationValue = 1;
    uint8_t iConfiguration = 0;
    uint8_t bmAttributes = 0x80;  // bit 7 reserved (one), bit 6 self-powered
    uint8_t bMaxPower = 50;       // 2 mA units
};

struct InterfaceAssociationFields {
    uint8_t bFirstInterface = 0;
    std::optional<uint8_t> bInterfaceCount;  // automatic: audio interfaces that follow
    uint8_t bFunctionClass = InterfaceClass::Audio;
    uint8_t bFunctionSubClass = AudioSubclass::Undefined;
    uint8_t bFunctionProtocol = Uac2InterfaceProtocol;
    uint8_t iFunction = 0;
};

struct InterfaceFields {
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    std::optional<uint8_t> bNumEndpoints;  // automatic: endpoints up to the next interface
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    uint8_t iInterface = 0;
};

// A standard endpoint descriptor. USB Audio 1.0 endpoints of streaming
// interfaces carry two more bytes (bRefresh, bSynchAddress): the builder
// emits the 9-byte form there unless bLength says otherwise.
struct EndpointFields {
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = IsoAttributes(SyncType::Async, UsageType::Data);
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 1;
    uint8_t bRefresh = 0;
    uint8_t bSynchAddress = 0;
    std::optional<uint8_t> bLength;  // 7 or 9; automatic by class release and interface
};
Bytes EndpointDescriptor(const EndpointFields& f, uint8_t bLength);

// ---- Audio Control descriptors -------------------------------------------

struct AcHeaderFields {
    uint16_t bcdADC = 0;                    // automatic: 0x0100 or 0x0200
    std::optional<uint16_t> wTotalLength;   // automatic: the class-specific block
    uint8_t bCategory = 0x08;               // 2.0: I/O box
    uint8_t bmControls = 0;                 // 2.0: latency control
    std::optional<std::vector<uint8_t>> baInterfaceNr;  // 1.0: automatic, the AS interfaces
};

struct InputTerminalFields {
    uint8_t bTerminalID = 0;
    uint16_t wTerminalType = TerminalType::UsbStreaming;
    uint8_t bAssocTerminal = 0;
    uint8_t bCSourceID = 0;  // 2.0 only
    uint8_t bNrChannels = 2;
    uint32_t bmChannelConfig = 0x3;  // 1.0: wChannelConfig, low 16 bits
    uint8_t iChannelNames = 0;
    uint16_t bmControls = 0;  // 2.0 only
    uint8_t iTerminal = 0;
};

struct OutputTerminalFields {
    uint8_t bTerminalID = 0;
    uint16_t wTerminalType = TerminalType::Speaker;
    uint8_t bAssocTerminal = 0;
    uint8_t bSourceID = 0;
    uint8_t bCSourceID = 0;   // 2.0 only
    uint16_t bmControls = 0;  // 2.0 only
    uint8_t iTerminal = 0;
};

// bmaControls[0] is the master channel. 2.0: four bytes per channel, two
// bits per control (01 read-only, 11 read-write); 1.0: bControlSize bytes per
// channel, one bit per control.
struct FeatureUnitFields {
    uint8_t bUnitID = 0;
    uint8_t bSourceID = 0;
    uint8_t bControlSize = 1;  // 1.0 only
    std::vector<uint32_t> bmaControls;
    uint8_t iFeature = 0;
};

// Control bit helpers for feature units. Index c is the control selector
// minus one (0 mute, 1 volume, ...).
inline constexpr uint32_t Uac2ControlReadOnly(unsigned c) { return 1u << (2 * c); }
inline constexpr uint32_t Uac2ControlReadWrite(unsigned c) { return 3u << (2 * c); }
inline constexpr uint32_t Uac1Control(unsigned c) { return 1u << c; }

struct ClockSourceFields {
    uint8_t bClockID = 0;
    uint8_t bmAttributes = 0x03;  // bits 1..0: 00 external, 01 fixed, 10 variable, 11 programmable
    uint8_t bmControls = 0x07;    // frequency read-write, validity read-only
    uint8_t bAssocTerminal = 0;
    uint8_t iClockSource = 0;
};

struct ClockSelectorFields {
    uint8_t bClockID = 0;
    std::vector<uint8_t> baCSourceID;
    std::optional<uint8_t> bNrInPins;  // automatic: the size of baCSourceID
    uint8_t bmControls = 0x03;         // selector read-write
    uint8_t iClockSelector = 0;
};

struct ClockMultiplierFields {
    uint8_t bClockID = 0;
    uint8_t bCSourceID = 0;
    uint8_t bmControls = 0x05;  // numerator and denominator read-only
    uint8_t iClockMultiplier = 0;
};

struct SelectorUnitFields {
    uint8_t bUnitID = 0;
    std::vector<uint8_t> baSourceID;
    std::optional<uint8_t> bNrInPins;
    uint8_t bmControls = 0x03;  // 2.0 only
    uint8_t iSelector = 0;
};

struct MixerUnitFields {
    uint8_t bUnitID = 0;
    std::vector<uint8_t> baSourceID;
    uint8_t bNrChannels = 2;
    uint32_t bmChannelConfig = 0x3;
    uint8_t iChannelNames = 0;
    std::vector<uint8_t> bmMixerControls;  // bit matrix of programmable crossings
    uint8_t bmControls = 0;                // 2.0 only
    uint8_t iMixer = 0;
};

// Processing (1.0 subtype 0x07, 2.0 subtype 0x08) and extension units, enough
// to describe them and to damage them.
struct ProcessingUnitFields {
    uint8_t bUnitID = 0;
    uint16_t wProcessType = 0x0001;
    std::vector<uint8_t> baSourceID;
    uint8_t bNrChannels = 2;
    uint32_t bmChannelConfig = 0x3;
    uint8_t iChannelNames = 0;
    std::vector<uint8_t> bmControls1;  // 1.0: bControlSize bytes
    uint16_t bmControls2 = 0;          // 2.0
    uint8_t iProcessing = 0;
    Bytes processSpecific;
};

// ---- Audio Streaming descriptors --------------------------------------------

struct AsGeneralFields {
    uint8_t bTerminalLink = 0;
    uint8_t bDelay = 1;                   // 1.0
    uint16_t wFormatTag = Uac1Format::Pcm;  // 1.0
    uint8_t bmControls = 0;               // 2.0
    uint8_t bFormatType = FormatTypeI;    // 2.0
    uint32_t bmFormats = Uac2Format::Pcm;  // 2.0
    uint8_t bNrChannels = 2;              // 2.0
    uint32_t bmChannelConfig = 0x3;       // 2.0
    uint8_t iChannelNames = 0;            // 2.0
};

struct SamFreqRange {
    uint32_t tLowerSamFreq = 0;
    uint32_t tUpperSamFreq = 0;
};

// Type I format. 2.0 carries only bSubslotSize and bBitResolution (the rates
// belong to the clock); 1.0 adds channels, subframe size and the rates, a
// list (bSamFreqType = count) or a continuous range (bSamFreqType 0).
struct FormatTypeIFields {
    uint8_t bFormatType = FormatTypeI;
    uint8_t bNrChannels = 2;     // 1.0
    uint8_t bSubslotSize = 2;    // 1.0: bSubframeSize
    uint8_t bBitResolution = 16;
    std::vector<uint32_t> tSamFreq;        // 1.0 discrete rates
    std::optional<SamFreqRange> continuous;  // 1.0 continuous range
    std::optional<uint8_t> bSamFreqType;   // automatic
};

// Class-specific isochronous audio data endpoint descriptor.
struct CsIsoEndpointFields {
    uint8_t bmAttributes = 0;  // 1.0: bit 0 sampling frequency, bit 1 pitch, bit 7 max packets only
    uint8_t bmControls = 0;    // 2.0
    uint8_t bLockDelayUnits = 0;
    uint16_t wLockDelay = 0;
};

// ---- Strings ---------------------------------------------------------------

// String descriptor 0: the list of LANGIDs.
Bytes LangIdDescriptor(const std::vector<uint16_t>& langIds);
// A string descriptor holding text as UTF-16LE, without terminator.
Bytes StringDescriptor(std::u16string_view text);
std::u16string Utf16(std::string_view ascii);

// ---- The configuration -----------------------------------------------------

class ConfigurationBuilder {
public:
    ConfigurationBuilder(UacVersion version, UsbSpeed speed);

    UacVersion Version() const { return version_; }
    UsbSpeed Speed() const { return speed_; }

    // The configuration descriptor always comes first; this sets its fields.
    ConfigurationBuilder& Configuration(const ConfigurationFields& f);
    ConfigurationBuilder& InterfaceAssociation(const InterfaceAssociationFields& f);
    ConfigurationBuilder& Interface(const InterfaceFields& f);

    // Audio Control interface descriptor followed by the class-specific header.
    ConfigurationBuilder& AcInterface(uint8_t bInterfaceNumber, uint8_t iInterface = 0,
                                      const AcHeaderFields& header = {});
    ConfigurationBuilder& InputTerminal(const InputTerminalFields& f);
    ConfigurationBuilder& OutputTerminal(const OutputTerminalFields& f);
    ConfigurationBuilder& FeatureUnit(const FeatureUnitFields& f);
    ConfigurationBuilder& ClockSource(const ClockSourceFields& f);
    ConfigurationBuilder& ClockSelector(const ClockSelectorFields& f);
    ConfigurationBuilder& ClockMultiplier(const ClockMultiplierFields& f);
    ConfigurationBuilder& SelectorUnit(const SelectorUnitFields& f);
    ConfigurationBuilder& MixerUnit(const MixerUnitFields& f);
    ConfigurationBuilder& ProcessingUnit(const ProcessingUnitFields& f);
    ConfigurationBuilder& ExtensionUnit(const ProcessingUnitFields& f);

    // Audio Streaming interface descriptor (class audio, subclass 2).
    ConfigurationBuilder& AsInterface(uint8_t bInterfaceNumber, uint8_t bAlternateSetting,
                                      uint8_t iInterface = 0,
                                      std::optional<uint8_t> bNumEndpoints = std::nullopt);
    ConfigurationBuilder& AsGeneral(const AsGeneralFields& f);
    ConfigurationBuilder& FormatTypeI(const FormatTypeIFields& f);
    ConfigurationBuilder& Endpoint(const EndpointFields& f);
    ConfigurationBuilder& CsIsoEndpoint(const CsIsoEndpointFields& f);

    // Any descriptor, as given (a vendor descriptor, a DFU functional
    // descriptor, or a malformed one).
    ConfigurationBuilder& Raw(Bytes descriptor);

    Bytes Build() const;

private:
    enum class Kind : uint8_t { Iad, Interface, AcHeader, Endpoint, Other };
    struct Item {
        Kind kind = Kind::Other;
        Bytes bytes;
        bool autoCount = false;  // Iad: bInterfaceCount; Interface: bNumEndpoints
        bool autoTotal = false;  // AcHeader: wTotalLength
        bool autoCollection = false;  // AcHeader 1.0: bInCollection/baInterfaceNr
        AcHeaderFields header;        // AcHeader: its fields, for the rebuild with a collection
    };

    ConfigurationBuilder& Add(Item item);
    bool InStreamingInterface() const;

    UacVersion version_;
    UsbSpeed speed_;
    ConfigurationFields config_;
    std::vector<Item> items_;
};

// Emitters used by the builder, exposed for tests that need one descriptor.
Bytes AcHeaderDescriptor(UacVersion v, const AcHeaderFields& f, uint16_t totalLength,
                         const std::vector<uint8_t>& collection);
Bytes InputTerminalDescriptor(UacVersion v, const InputTerminalFields& f);
Bytes OutputTerminalDescriptor(UacVersion v, const OutputTerminalFields& f);
Bytes FeatureUnitDescriptor(UacVersion v, const FeatureUnitFields& f);
Bytes ClockSourceDescriptor(const ClockSourceFields& f);
Bytes ClockSelectorDescriptor(const ClockSelectorFields& f);
Bytes ClockMultiplierDescriptor(const ClockMultiplierFields& f);
Bytes SelectorUnitDescriptor(UacVersion v, const SelectorUnitFields& f);
Bytes MixerUnitDescriptor(UacVersion v, const MixerUnitFields& f);
Bytes ProcessingUnitDescriptor(UacVersion v, const ProcessingUnitFields& f, bool extension);
Bytes AsGeneralDescriptor(UacVersion v, const AsGeneralFields& f);
Bytes FormatTypeIDescriptor(UacVersion v, const FormatTypeIFields& f);
Bytes CsIsoEndpointDescriptor(UacVersion v, const CsIsoEndpointFields& f);

}  // namespace sim::usb
