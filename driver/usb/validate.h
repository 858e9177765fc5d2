// The boundary between what a USB audio device sends and the parsers of the
// driver: the code values of the USB Audio Class 1.0 and 2.0 descriptors and
// requests, little-endian field readers, and the one validator pass that
// CUSBAudioCL::Start runs over the configuration descriptor before any
// parser reads it.
//
// After the pass, every descriptor of the configuration has bLength >= 2 and
// ends inside wTotalLength, every interface and endpoint descriptor is long
// enough for its standard fields, and every class-specific descriptor of the
// audio function's interfaces meets the rule of its (class release, subtype)
// row in AcRules, AsRules or AsEndpointRules. Parsers may then read the fixed
// fields a rule covers without checking bLength again; values used as an
// index or a count (bNrInPins, entity IDs, bSamFreqType) are still bounded
// where they are used.
#pragma once

#include <mmreg.h>
#include <wdm.h>
#include <usb.h>

// ---------------------------------------------------------------------------
// Class codes

constexpr UCHAR USB_AUDIO_SUBCLASS_AUDIOCONTROL = 0x01;
constexpr UCHAR USB_AUDIO_SUBCLASS_AUDIOSTREAMING = 0x02;

constexpr UCHAR USB_AUDIO_CS_INTERFACE = 0x24;
constexpr UCHAR USB_AUDIO_CS_ENDPOINT = 0x25;

// bcdADC of a USB Audio 2.0 function's Audio Control header.
constexpr USHORT UAC_BCD_ADC_2_0 = 0x0200;

// Audio Control descriptor subtypes. Both releases share 0x01 to 0x06; from
// 0x07 on they number differently.
constexpr UCHAR UAC_AC_HEADER = 0x01;
constexpr UCHAR UAC_INPUT_TERMINAL = 0x02;
constexpr UCHAR UAC_OUTPUT_TERMINAL = 0x03;
constexpr UCHAR UAC_MIXER_UNIT = 0x04;
constexpr UCHAR UAC_SELECTOR_UNIT = 0x05;
constexpr UCHAR UAC_FEATURE_UNIT = 0x06;
constexpr UCHAR UAC1_PROCESSING_UNIT = 0x07;
constexpr UCHAR UAC1_EXTENSION_UNIT = 0x08;
constexpr UCHAR UAC2_EFFECT_UNIT = 0x07;
constexpr UCHAR UAC2_PROCESSING_UNIT = 0x08;
constexpr UCHAR UAC2_EXTENSION_UNIT = 0x09;
constexpr UCHAR UAC2_CLOCK_SOURCE = 0x0A;
constexpr UCHAR UAC2_CLOCK_SELECTOR = 0x0B;
constexpr UCHAR UAC2_CLOCK_MULTIPLIER = 0x0C;
constexpr UCHAR UAC2_SAMPLE_RATE_CONVERTER = 0x0D;

// Audio Streaming descriptor subtypes.
constexpr UCHAR UAC_AS_GENERAL = 0x01;
constexpr UCHAR UAC_FORMAT_TYPE = 0x02;
constexpr UCHAR UAC_EP_GENERAL = 0x01;

constexpr UCHAR UAC_FORMAT_TYPE_I = 0x01;

// bmFormats bits of a 2.0 Type I format.
constexpr ULONG UAC2_FORMAT_PCM = 1u << 0;
constexpr ULONG UAC2_FORMAT_PCM8 = 1u << 1;
constexpr ULONG UAC2_FORMAT_IEEE_FLOAT = 1u << 2;
constexpr ULONG UAC2_FORMAT_ALAW = 1u << 3;
constexpr ULONG UAC2_FORMAT_MULAW = 1u << 4;

// wFormatTag values of a 1.0 Type I format.
constexpr USHORT UAC1_FORMAT_PCM = 0x0001;
constexpr USHORT UAC1_FORMAT_PCM8 = 0x0002;
constexpr USHORT UAC1_FORMAT_IEEE_FLOAT = 0x0003;
constexpr USHORT UAC1_FORMAT_ALAW = 0x0004;
constexpr USHORT UAC1_FORMAT_MULAW = 0x0005;

// bmAttributes of a 1.0 class-specific endpoint: the sampling frequency can be set.
constexpr UCHAR UAC1_EP_SAMPLING_FREQ_CONTROL = 0x01;

// Class requests. bmRequestType: class, interface (or endpoint) recipient.
constexpr UCHAR UAC_GET_REQUEST = 0xA1;
constexpr UCHAR UAC_SET_REQUEST = 0x21;
constexpr UCHAR UAC_GET_ENDPOINT_REQUEST = 0xA2;
constexpr UCHAR UAC_SET_ENDPOINT_REQUEST = 0x22;
constexpr UCHAR UAC_REQUEST_DIRECTION_IN = 0x80;
// 2.0 bRequest.
constexpr UCHAR UAC2_CUR = 0x01;
constexpr UCHAR UAC2_RANGE = 0x02;
// 1.0 bRequest: bit 7 marks a GET.
constexpr UCHAR UAC1_SET_CUR = 0x01;
constexpr UCHAR UAC1_GET_CUR = 0x81;

// Control selectors.
constexpr UCHAR UAC2_CS_SAM_FREQ_CONTROL = 0x01;
constexpr UCHAR UAC2_CS_CLOCK_VALID_CONTROL = 0x02;
constexpr UCHAR UAC2_CX_CLOCK_SELECTOR_CONTROL = 0x01;
constexpr UCHAR UAC2_CM_NUMERATOR_CONTROL = 0x01;
constexpr UCHAR UAC2_CM_DENOMINATOR_CONTROL = 0x02;
constexpr UCHAR UAC2_TE_CONNECTOR_CONTROL = 0x02;
constexpr UCHAR UAC1_EP_SAMPLING_FREQ_SELECTOR = 0x01;


// ---------------------------------------------------------------------------
// Field readers: descriptor fields are little-endian and unaligned.

inline USHORT ReadLe16(const UCHAR* p) { return (USHORT)(p[0] | p[1] << 8); }
inline ULONG ReadLe24(const UCHAR* p) { return (ULONG)p[0] | (ULONG)p[1] << 8 | (ULONG)p[2] << 16; }
inline ULONG ReadLe32(const UCHAR* p) { return ReadLe24(p) | (ULONG)p[3] << 24; }

// ---------------------------------------------------------------------------
// Rules

// Version 0 applies to both releases, 1 to USB Audio 1.0, 2 to 2.0.
// FullLength, when present, gives the length the descriptor needs once its
// MinLength bytes are known to be there (for counted arrays).
struct DescriptorRule {
    UCHAR Version;
    UCHAR Subtype;
    UCHAR MinLength;
    ULONG (*FullLength)(const UCHAR* d);
};

// What a class-specific descriptor of an audio interface needs when no row
// names its subtype: a subtype byte, and an ID byte for every entity kind.
constexpr UCHAR CsDescriptorMinLength = 3;
constexpr UCHAR AcEntityMinLength = 4;

// The rule for a class-specific descriptor met in an Audio Control interface
// (AC), an Audio Streaming interface (AS) or on an AS endpoint; NULL when no
// row names it. Exposed for tests and the fuzz target.
enum class DescriptorContext : UCHAR { AudioControl, AudioStreaming, AudioStreamingEndpoint };
const DescriptorRule* FindDescriptorRule(DescriptorContext context, UCHAR version, UCHAR subtype);

// Whether one class-specific descriptor (bLength bytes, already known to lie
// inside the configuration) meets its rule.
BOOLEAN IsClassDescriptorValid(DescriptorContext context, UCHAR version, const UCHAR* descriptor);

// Interface numbers are bytes.
constexpr ULONG MaxInterfaceNumbers = 256;

// The audio function CUSBAudioCL::Start drives, as the validator and the
// parsers both see it: its Audio Control interface, the release its header
// declares, and the streaming interfaces the parsers take for it (the
// interface numbers after the Audio Control interface without a gap, and
// past a gap those its 1.0 header lists or its association counts).
// With several Audio Control interfaces of the class, each function takes
// only its own interfaces (its interface association's, else those its 1.0
// header lists in baInterfaceNr), and the first function that has
// streaming interfaces is chosen; a control or MIDI function before the
// audio one is passed over. Otherwise, or when no function has any, it is
// the first Audio Control interface with alternate setting 0.
struct AudioFunction {
    const USB_INTERFACE_DESCRIPTOR* ControlInterface;   // NULL: none of the class
    UCHAR Version;                  // 1 or 2 as the header's bcdADC says; 0 without a header
    ULONG StreamingCount;
    ULONG ControlInterfaceCount;    // Audio Control interfaces of the class (alternate 0)
    UCHAR StreamingInterfaces[MaxInterfaceNumbers / 8];     // bit per interface number

    BOOLEAN HasStreamingInterface(UCHAR number) const;
};

// Finds the audio function in a configuration whose descriptor chain has
// been checked (every bLength >= 2 and inside wTotalLength, interface
// descriptors complete), as ValidateConfigurationDescriptor does first.
// IRQL: any; it only reads the block.
void FindAudioFunction(const USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR audioInterfaceClass,
                       AudioFunction* function);

// Why the USB stack refuses a standard endpoint descriptor when the
// alternate setting that holds it is selected, or NULL when it takes it.
// The stack does not mask what it cannot schedule: reserved bits of
// bmAttributes (6-7) or wMaxPacketSize (13-15), the reserved additional
// transaction count 3 of a high-speed periodic endpoint, an isochronous
// endpoint whose packet size is 0 in a setting that has endpoints, and a
// service interval outside its speed and type (isochronous: exponent 1 to
// 16; interrupt: 1 to 255 frames at full speed, exponent 1 to 16 at high
// speed) are refused. Bits 11-12 at full speed, and bulk intervals, carry
// nothing and are ignored.
// IRQL: any.
const char* EndpointRefusal(const USB_ENDPOINT_DESCRIPTOR* endpoint, BOOLEAN highSpeed);

// The validator pass. audioInterfaceClass is the bInterfaceClass the audio
// function's interfaces carry (1, or 0xFF for the devices the quirk table
// names). Every descriptor of the audio function (FindAudioFunction) is
// held to the release of its own header, the one the parsers use.
// STATUS_NOT_SUPPORTED, with one error trace naming the offset and the
// descriptor, for the first descriptor that breaks a rule.
// IRQL: any; it only reads the block.
NTSTATUS ValidateConfigurationDescriptor(const USB_CONFIGURATION_DESCRIPTOR* configuration,
                                         UCHAR audioInterfaceClass);
