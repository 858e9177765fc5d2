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

constexpr UCHAR IadDescriptorType = 0x0B;
constexpr UCHAR IadMinLength = 8;
constexpr ULONG IadFirstInterfaceOffset = 2;
constexpr ULONG IadInterfaceCountOffset = 3;
constexpr ULONG Uac1CollectionCountOffset = 7;      // bInCollection, then baInterfaceNr
constexpr ULONG Uac1CollectionOffset = 8;

// Calls visit(descriptor, length) for each descriptor of a chain whose
// lengths have been checked, until visit returns false.
template <typename Visit>
void ForEachDescriptor(const UCHAR* base, ULONG total, Visit&& visit)
{
    for (ULONG offset = 0; total - offset >= 2;) {
        UCHAR length = base[offset];
        if (length < 2 || length > total - offset)
            return;
        if (!visit(base + offset, (ULONG)length))
            return;
        offset += length;
    }
}

const USB_INTERFACE_DESCRIPTOR* AsInterface(const UCHAR* d, ULONG length)
{
    return d[1] == USB_INTERFACE_DESCRIPTOR_TYPE && length >= sizeof(USB_INTERFACE_DESCRIPTOR)
               ? reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d)
               : nullptr;
}

void SetBit(UCHAR* bits, UCHAR n) { bits[n / 8] |= (UCHAR)(1u << (n % 8)); }
bool TestBit(const UCHAR* bits, UCHAR n) { return (bits[n / 8] & (1u << (n % 8))) != 0; }

// Whether an alternate-0 streaming interface of the class has this number.
bool HasStreamingInterface(const UCHAR* base, ULONG total, UCHAR audioInterfaceClass, UCHAR number)
{
    bool found = false;
    ForEachDescriptor(base, total, [&](const UCHAR* d, ULONG length) {
        const USB_INTERFACE_DESCRIPTOR* i = AsInterface(d, length);
        found = i && i->bInterfaceNumber == number && i->bAlternateSetting == 0 &&
                KindOf(i, audioInterfaceClass) == InterfaceKind::AudioStreaming;
        return !found;
    });
    return found;
}

// Whether an interface association other than own counts the number.
bool ClaimedByAnotherAssociation(const UCHAR* base, ULONG total, const UCHAR* own, ULONG number)
{
    bool claimed = false;
    ForEachDescriptor(base, total, [&](const UCHAR* d, ULONG length) {
        if (d != own && d[1] == IadDescriptorType && length >= IadMinLength) {
            ULONG first = d[IadFirstInterfaceOffset];
            claimed = number >= first && number < first + d[IadInterfaceCountOffset];
        }
        return !claimed;
    });
    return claimed;
}

// The interface numbers that belong to the function of an Audio Control
// interface: those of the interface association that holds it, else those
// its 1.0 header lists in baInterfaceNr. FALSE when neither says.
bool FunctionMembers(const UCHAR* base, ULONG total, UCHAR audioInterfaceClass, const UCHAR* control,
                     UCHAR* members)
{
    auto* ac = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(control);
    const UCHAR* association = nullptr;
    ULONG end = 0;
    ForEachDescriptor(base, total, [&](const UCHAR* d, ULONG length) {
        if (d >= control)
            return false;
        if (d[1] == IadDescriptorType && length >= IadMinLength) {
            ULONG first = d[IadFirstInterfaceOffset];
            ULONG count = d[IadInterfaceCountOffset];
            if (ac->bInterfaceNumber >= first && ac->bInterfaceNumber < first + count) {
                // The last association before the interface that holds it.
                RtlZeroMemory(members, MaxInterfaceNumbers / 8);
                for (ULONG n = first; n < first + count && n < MaxInterfaceNumbers; ++n)
                    SetBit(members, (UCHAR)n);
                association = d;
                end = first + count;
            }
        }
        return true;
    });
    if (association) {
        // An association that counts too few interfaces (devices get
        // bInterfaceCount wrong): the streaming interfaces right after its
        // last one are its own while no other association claims them.
        for (ULONG n = end; n < MaxInterfaceNumbers; ++n) {
            if (!HasStreamingInterface(base, total, audioInterfaceClass, (UCHAR)n) ||
                ClaimedByAnotherAssociation(base, total, association, n))
                break;
            SetBit(members, (UCHAR)n);
        }
        return true;
    }
    const UCHAR* header = control + ac->bLength;
    ULONG remaining = total - (ULONG)(header - base);
    if (VersionAfter(header, remaining) != 1 || header[0] < Uac1CollectionOffset)
        return false;
    ULONG listed = header[Uac1CollectionCountOffset];
    if (listed > header[0] - Uac1CollectionOffset)
        listed = header[0] - Uac1CollectionOffset;
    RtlZeroMemory(members, MaxInterfaceNumbers / 8);
    for (ULONG k = 0; k < listed; ++k)
        SetBit(members, header[Uac1CollectionOffset + k]);
    return true;
}

// The streaming interfaces the parsers take for an Audio Control interface:
// the numbers after it, one by one, up to the first that is no alternate-0
// streaming interface of the class or, when members is given, no member of
// the function. Returns their count.
ULONG CollectStreaming(const UCHAR* base, ULONG total, UCHAR audioInterfaceClass, const UCHAR* control,
                       const UCHAR* members, UCHAR* streaming)
{
    RtlZeroMemory(streaming, MaxInterfaceNumbers / 8);
    ULONG count = 0;
    ULONG number = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(control)->bInterfaceNumber;
    // The numbers never wrap round to the Audio Control interface.
    while (++number < MaxInterfaceNumbers) {
        if (members && !TestBit(members, (UCHAR)number))
            break;
        if (!HasStreamingInterface(base, total, audioInterfaceClass, (UCHAR)number))
            break;
        SetBit(streaming, (UCHAR)number);
        ++count;
    }
    return count;
}

// The function's further streaming interfaces past a gap in the numbers: a
// 1.0 header lists its interfaces one by one (a HID or vendor interface
// between two streaming interfaces is common), and an association counts
// a range that may hold a non-audio interface. Returns how many it added.
ULONG CollectListedStreaming(const UCHAR* base, ULONG total, UCHAR audioInterfaceClass, const UCHAR* control,
                             const UCHAR* members, UCHAR* streaming)
{
    ULONG count = 0;
    ULONG number = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(control)->bInterfaceNumber;
    while (++number < MaxInterfaceNumbers) {
        if (!TestBit(members, (UCHAR)number) || TestBit(streaming, (UCHAR)number) ||
            !HasStreamingInterface(base, total, audioInterfaceClass, (UCHAR)number))
            continue;
        SetBit(streaming, (UCHAR)number);
        ++count;
    }
    return count;
}

}  // namespace

const char* EndpointRefusal(const USB_ENDPOINT_DESCRIPTOR* endpoint, BOOLEAN highSpeed)
{
    constexpr UCHAR AttributesReservedBits = 0xC0;
    constexpr USHORT MaxPacketReservedBits = 0xE000;
    constexpr USHORT MaxPacketSizeMask = 0x07FF;
    constexpr ULONG AdditionalTransactionsShift = 11;
    constexpr ULONG AdditionalTransactionsMask = 3;
    constexpr ULONG AdditionalTransactionsReserved = 3;
    constexpr UCHAR MaxPeriodExponent = 16;

    UCHAR type = endpoint->bmAttributes & USB_ENDPOINT_TYPE_MASK;
    bool periodic = type == USB_ENDPOINT_TYPE_ISOCHRONOUS || type == USB_ENDPOINT_TYPE_INTERRUPT;
    if (endpoint->bmAttributes & AttributesReservedBits)
        return "reserved bits set in bmAttributes";
    if (endpoint->wMaxPacketSize & MaxPacketReservedBits)
        return "reserved bits set in wMaxPacketSize";
    if (highSpeed && periodic &&
        ((endpoint->wMaxPacketSize >> AdditionalTransactionsShift) & AdditionalTransactionsMask) ==
            AdditionalTransactionsReserved)
        return "the reserved additional transaction count 3 in wMaxPacketSize";
    if (type == USB_ENDPOINT_TYPE_ISOCHRONOUS) {
        if ((endpoint->wMaxPacketSize & MaxPacketSizeMask) == 0)
            return "an isochronous wMaxPacketSize of 0 in a setting with bandwidth";
        if (endpoint->bInterval < 1 || endpoint->bInterval > MaxPeriodExponent)
            return "an isochronous bInterval outside 1 to 16";
    } else if (type == USB_ENDPOINT_TYPE_INTERRUPT) {
        if (endpoint->bInterval < 1 || (highSpeed && endpoint->bInterval > MaxPeriodExponent))
            return highSpeed ? "an interrupt bInterval outside 1 to 16" : "an interrupt bInterval of 0";
    }
    return nullptr;
}

BOOLEAN AudioFunction::HasStreamingInterface(UCHAR number) const { return TestBit(StreamingInterfaces, number); }

void FindAudioFunction(const USB_CONFIGURATION_DESCRIPTOR* configuration, UCHAR audioInterfaceClass,
                       AudioFunction* function)
{
    RtlZeroMemory(function, sizeof(*function));
    const UCHAR* base = reinterpret_cast<const UCHAR*>(configuration);
    ULONG total = configuration->wTotalLength;

    const UCHAR* first = nullptr;
    ULONG controls = 0;
    ForEachDescriptor(base, total, [&](const UCHAR* d, ULONG length) {
        const USB_INTERFACE_DESCRIPTOR* i = AsInterface(d, length);
        if (i && i->bAlternateSetting == 0 && KindOf(i, audioInterfaceClass) == InterfaceKind::AudioControl) {
            if (!first)
                first = d;
            ++controls;
        }
        return true;
    });
    if (!first)
        return;

    // With one Audio Control interface every streaming interface after it is
    // its own. With more, each takes only the members of its function, and
    // the first one that has streaming interfaces is the audio function (a
    // control or MIDI function may come before it).
    const UCHAR* chosen = nullptr;
    if (controls > 1) {
        ForEachDescriptor(base, total, [&](const UCHAR* d, ULONG length) {
            const USB_INTERFACE_DESCRIPTOR* i = AsInterface(d, length);
            if (!i || i->bAlternateSetting != 0 || KindOf(i, audioInterfaceClass) != InterfaceKind::AudioControl)
                return true;
            UCHAR members[MaxInterfaceNumbers / 8];
            bool bounded = FunctionMembers(base, total, audioInterfaceClass, d, members);
            ULONG count = CollectStreaming(base, total, audioInterfaceClass, d, bounded ? members : nullptr,
                                           function->StreamingInterfaces);
            if (bounded)
                count += CollectListedStreaming(base, total, audioInterfaceClass, d, members,
                                                function->StreamingInterfaces);
            if (count == 0)
                return true;
            chosen = d;
            function->StreamingCount = count;
            return false;
        });
    }
    if (!chosen) {
        chosen = first;
        function->StreamingCount =
            CollectStreaming(base, total, audioInterfaceClass, first, nullptr, function->StreamingInterfaces);
        UCHAR members[MaxInterfaceNumbers / 8];
        if (FunctionMembers(base, total, audioInterfaceClass, first, members))
            function->StreamingCount += CollectListedStreaming(base, total, audioInterfaceClass, first, members,
                                                               function->StreamingInterfaces);
    }
    auto* ac = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(chosen);
    function->ControlInterface = ac;
    function->ControlInterfaceCount = controls;
    function->Version = VersionAfter(chosen + ac->bLength, total - (ULONG)(chosen - base) - ac->bLength);
}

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

    // First the chain and the standard descriptors, so that the audio
    // function can be looked for in it.
    for (ULONG offset = 0; offset < total;) {
        const UCHAR* d = base + offset;
        ULONG remaining = total - offset;
        UCHAR length = remaining >= 2 ? d[0] : 0;
        if (length < 2 || length > remaining) {
            TraceError("descriptor at offset %u: bLength %u with %u bytes left of wTotalLength %u", offset,
                       remaining >= 2 ? d[0] : 0u, remaining, total);
            return STATUS_NOT_SUPPORTED;
        }
        bool valid = true;
        if (d[1] == USB_INTERFACE_DESCRIPTOR_TYPE)
            valid = length >= sizeof(USB_INTERFACE_DESCRIPTOR);
        else if (d[1] == USB_ENDPOINT_DESCRIPTOR_TYPE)
            valid = length >= sizeof(USB_ENDPOINT_DESCRIPTOR);
        if (!valid) {
            TraceError("descriptor at offset %u: type 0x%02X bLength %u is too short", offset, d[1], length);
            return STATUS_NOT_SUPPORTED;
        }
        offset += length;
    }

    // The interfaces the parsers read (the audio function's Audio Control
    // interface and its streaming interfaces, found by number wherever they
    // lie) are held to the release the parsers use, that of the function's
    // own header. Another audio function's interfaces keep the release of
    // the Audio Control header last seen.
    AudioFunction function;
    FindAudioFunction(configuration, audioInterfaceClass, &function);
    UCHAR otherVersion = function.Version;
    UCHAR version = otherVersion;
    InterfaceKind kind = InterfaceKind::None;
    for (ULONG offset = 0; offset < total;) {
        const UCHAR* d = base + offset;
        UCHAR length = d[0];
        UCHAR type = d[1];
        bool valid = true;
        switch (type) {
        case USB_INTERFACE_DESCRIPTOR_TYPE: {
            auto* i = reinterpret_cast<const USB_INTERFACE_DESCRIPTOR*>(d);
            kind = KindOf(i, audioInterfaceClass);
            if (kind == InterfaceKind::AudioControl) {
                UCHAR declared = VersionAfter(d + length, total - offset - length);
                if (declared)
                    otherVersion = declared;
            }
            bool ours = i == function.ControlInterface ||
                        (kind == InterfaceKind::AudioStreaming && function.HasStreamingInterface(i->bInterfaceNumber));
            version = ours ? function.Version : otherVersion;
            break;
        }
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
