#include "validate.h"

#include "trace.h"

namespace {

// The Type I format descriptor of 1.0 carries its rates: a continuous range
// (bSamFreqType 0: two 3-byte values) or bSamFreqType discrete 3-byte values.
ULONG Uac1FormatTypeLength(const UCHAR* d)
{
    if (d[3] != UAC_FORMAT_TYPE_I)
        return 4;
    if (d[0] < 8)
        return 8;
    return 8u + (d[7] == 0 ? 6u : 3u * d[7]);
}

// 2.0 Type I: bSubslotSize and bBitResolution; other types are not read.
ULONG Uac2FormatTypeLength(const UCHAR* d) { return d[3] == UAC_FORMAT_TYPE_I ? 6u : 4u; }

constexpr DescriptorRule AcRules[] = {
    { 1, UAC_AC_HEADER,              8, [](const UCHAR* d) { return 8u + d[7]; } },  // + bInCollection
    { 2, UAC_AC_HEADER,              9, nullptr },
    { 1, UAC_INPUT_TERMINAL,        12, nullptr },
    { 2, UAC_INPUT_TERMINAL,        17, nullptr },
    { 1, UAC_OUTPUT_TERMINAL,        9, nullptr },
    { 2, UAC_OUTPUT_TERMINAL,       12, nullptr },
    { 0, UAC_MIXER_UNIT,             AcEntityMinLength, nullptr },
    { 0, UAC_SELECTOR_UNIT,          AcEntityMinLength, nullptr },
    { 1, UAC_FEATURE_UNIT,           7, nullptr },  // bControlSize; the channel count follows bLength
    { 2, UAC_FEATURE_UNIT,           6, nullptr },
    { 1, UAC1_PROCESSING_UNIT,       AcEntityMinLength, nullptr },
    { 1, UAC1_EXTENSION_UNIT,        AcEntityMinLength, nullptr },
    { 2, UAC2_EFFECT_UNIT,           AcEntityMinLength, nullptr },
    { 2, UAC2_PROCESSING_UNIT,       AcEntityMinLength, nullptr },
    { 2, UAC2_EXTENSION_UNIT,        AcEntityMinLength, nullptr },
    { 2, UAC2_CLOCK_SOURCE,          8, nullptr },
    { 2, UAC2_CLOCK_SELECTOR,        7, [](const UCHAR* d) { return 7u + d[4]; } },  // + bNrInPins
    { 2, UAC2_CLOCK_MULTIPLIER,      7, nullptr },
    { 2, UAC2_SAMPLE_RATE_CONVERTER, AcEntityMinLength, nullptr },
};

constexpr DescriptorRule AsRules[] = {
    { 1, UAC_AS_GENERAL,   7, nullptr },
    { 2, UAC_AS_GENERAL,  16, nullptr },
    { 1, UAC_FORMAT_TYPE,  4, Uac1FormatTypeLength },
    { 2, UAC_FORMAT_TYPE,  4, Uac2FormatTypeLength },
};

constexpr DescriptorRule AsEndpointRules[] = {
    { 1, UAC_EP_GENERAL, 7, nullptr },
    { 2, UAC_EP_GENERAL, 8, nullptr },
};

template <size_t N>
const DescriptorRule* Lookup(const DescriptorRule (&rules)[N], UCHAR version, UCHAR subtype)
{
    for (const DescriptorRule& rule : rules) {
        if (rule.Subtype == subtype && (rule.Version == 0 || rule.Version == version))
            return &rule;
    }
    return nullptr;
}

enum class InterfaceKind : UCHAR { None, Other, AudioControl, AudioStreaming };

InterfaceKind KindOf(const USB_INTERFACE_DESCRIPTOR* i, UCHAR audioInterfaceClass)
{
    if (i->bInterfaceClass != audioInterfaceClass)
        return InterfaceKind::Other;
    if (i->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOCONTROL)
        return InterfaceKind::AudioControl;
    if (i->bInterfaceSubClass == USB_AUDIO_SUBCLASS_AUDIOSTREAMING)
        return InterfaceKind::AudioStreaming;
    return InterfaceKind::Other;
}

// The release an Audio Control interface declares: its header follows it
// directly. 0 when there is no header to read.
UCHAR VersionAfter(const UCHAR* next, ULONG remaining)
{
    if (remaining < 5 || next[0] < 5 || next[0] > remaining || next[1] != USB_AUDIO_CS_INTERFACE ||
        next[2] != UAC_AC_HEADER)
        return 0;
    return ReadLe16(next + 3) == UAC_BCD_ADC_2_0 ? 2 : 1;
}

// The release of the first Audio Control interface with alternate setting 0,
// the one CUSBAudioCL::Start drives. The chain is not trusted yet here.
UCHAR FirstFunctionVersion(const UCHAR* base, ULONG total, UCHAR audioInterfaceClass)
{
    for (ULONG offset = 0; total - offset >= 2;) {
        UCHAR length = base[offset];
        if (length < 2 || length > total - offset)
            break;
        if (base[offset + 1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)) {
            auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(base + offset);
            if (i->bAlternateSetting == 0 && KindOf(i, audioInterfaceClass) == InterfaceKind::AudioControl)
                return VersionAfter(base + offset + length, total - offset - length);
        }
        offset += length;
    }
    return 0;
}

}  // namespace

const DescriptorRule* FindDescriptorRule(DescriptorContext context, UCHAR version, UCHAR subtype)
{
    switch (context) {
    case DescriptorContext::AudioControl:
        return Lookup(AcRules, version, subtype);
    case DescriptorContext::AudioStreaming:
        return Lookup(AsRules, version, subtype);
    case DescriptorContext::AudioStreamingEndpoint:
        return Lookup(AsEndpointRules, version, subtype);
    }
    return nullptr;
}

BOOLEAN IsClassDescriptorValid(DescriptorContext context, UCHAR version, const UCHAR* descriptor)
{
    UCHAR length = descriptor[0];
    if (length < CsDescriptorMinLength)
        return FALSE;
    const DescriptorRule* rule = FindDescriptorRule(context, version, descriptor[2]);
    if (!rule)
        return TRUE;
    if (length < rule->MinLength)
        return FALSE;
    return !rule->FullLength || length >= rule->FullLength(descriptor);
}

NTSTATUS ValidateConfigurationDescriptor(const USB_CONFIGURATION_DESCRIPTOR* configuration,
                                         UCHAR audioInterfaceClass)
{
    if (!configuration)
        return STATUS_INVALID_PARAMETER;
    const UCHAR* base = reinterpret_cast<const UCHAR*>(configuration);
    ULONG total = configuration->wTotalLength;
    if (configuration->bLength < sizeof(USB_CONFIGURATION_DESCRIPTOR) ||
        configuration->bDescriptorType != USB_CONFIGURATION_DESCRIPTOR_TYPE || total < configuration->bLength) {
        TraceError("configuration descriptor: bLength %u type 0x%02X wTotalLength %u", configuration->bLength,
                   configuration->bDescriptorType, total);
        return STATUS_NOT_SUPPORTED;
    }

    UCHAR version = FirstFunctionVersion(base, total, audioInterfaceClass);
    InterfaceKind kind = InterfaceKind::None;
    for (ULONG offset = 0; offset < total;) {
        const UCHAR* d = base + offset;
        ULONG remaining = total - offset;
        UCHAR length = remaining >= 2 ? d[0] : 0;
        if (length < 2 || length > remaining) {
            TraceError("descriptor at offset %u: bLength %u with %u bytes left of wTotalLength %u", offset,
                       remaining >= 2 ? d[0] : 0u, remaining, total);
            return STATUS_NOT_SUPPORTED;
        }
        UCHAR type = d[1];
        bool valid = true;
        switch (type) {
        case USB_INTERFACE_DESCRIPTOR_TYPE:
            valid = length >= sizeof(USB_INTERFACE_DESCRIPTOR);
            if (valid) {
                kind = KindOf(reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d), audioInterfaceClass);
                if (kind == InterfaceKind::AudioControl) {
                    // A later audio function may declare another release.
                    UCHAR declared = VersionAfter(d + length, remaining - length);
                    if (declared)
                        version = declared;
                }
            }
            break;
        case USB_ENDPOINT_DESCRIPTOR_TYPE:
            valid = length >= sizeof(USB_ENDPOINT_DESCRIPTOR);
            break;
        case USB_AUDIO_CS_INTERFACE:
            if (kind == InterfaceKind::AudioControl)
                valid = IsClassDescriptorValid(DescriptorContext::AudioControl, version, d);
            else if (kind == InterfaceKind::AudioStreaming)
                valid = IsClassDescriptorValid(DescriptorContext::AudioStreaming, version, d);
            break;
        case USB_AUDIO_CS_ENDPOINT:
            if (kind == InterfaceKind::AudioStreaming)
                valid = IsClassDescriptorValid(DescriptorContext::AudioStreamingEndpoint, version, d);
            break;
        default:
            break;
        }
        if (!valid) {
            TraceError("descriptor at offset %u: type 0x%02X subtype 0x%02X bLength %u is too short (audio %u.0)",
                       offset, type, length >= 3 ? d[2] : 0u, length, version);
            return STATUS_NOT_SUPPORTED;
        }
        offset += length;
    }
    return STATUS_SUCCESS;
}
