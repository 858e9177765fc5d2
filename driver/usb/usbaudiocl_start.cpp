// CUSBAudioCL start and configuration: the validator pass, the Audio Control
// header and entities, the streaming interfaces with their alternate
// settings and endpoints, the implicit-feedback decision, the configuration
// request and the pipes.
#include "usbaudiocl.h"

#include <new>

#include "trace.h"

namespace {

constexpr UCHAR AcHeaderVersionLength = 5;      // bLength .. bcdADC
constexpr ULONG Uac1HeaderTotalLengthOffset = 5;
constexpr ULONG Uac2HeaderTotalLengthOffset = 6;
constexpr ULONG MaxAlternateSettings = 256;     // bAlternateSetting is a byte
constexpr ULONG MaxConfigurationsSearched = 8;  // configurations looked at for the audio function
constexpr UCHAR Uac1EndpointLength = 9;         // + bRefresh, bSynchAddress
constexpr ULONG Uac1SynchAddressOffset = 8;
constexpr UCHAR AsTerminalLinkOffset = 3;

constexpr UCHAR EndpointUsageMask = USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_MASK;
constexpr UCHAR EndpointUsageFeedback = USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_FEEDBACK_ENDPOINT;
constexpr UCHAR EndpointUsageImplicitFeedback = USB_ENDPOINT_TYPE_ISOCHRONOUS_USAGE_IMPLICIT_FEEDBACK_DATA_ENDPOINT;
constexpr UCHAR EndpointFeedbackBit = 0x10;     // usage feedback or reserved: not a data endpoint
constexpr UCHAR EndpointSyncMask = USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_MASK;

constexpr UCHAR HighSpeedMaxPipeInterval = 4;
constexpr UCHAR MaxIsoIntervalExponent = 16;     // 2^15 (micro)frames

// What each Audio Control subtype becomes, per class release. End stops the
// entity walk: what follows it in the block is not read.
enum class EntityCreate : UCHAR { End, InputTerminal, OutputTerminal, FeatureUnit, ClockSource, ClockSelector,
                                  ProcessingUnit, DummyUnit };
struct EntityRow {
    UCHAR Subtype;
    EntityCreate Uac1;
    EntityCreate Uac2;
};
constexpr EntityRow EntityTable[] = {
    { UAC_INPUT_TERMINAL,         EntityCreate::InputTerminal,  EntityCreate::InputTerminal },
    { UAC_OUTPUT_TERMINAL,        EntityCreate::OutputTerminal, EntityCreate::OutputTerminal },
    { UAC_MIXER_UNIT,             EntityCreate::DummyUnit,      EntityCreate::DummyUnit },
    { UAC_SELECTOR_UNIT,          EntityCreate::DummyUnit,      EntityCreate::DummyUnit },
    { UAC_FEATURE_UNIT,           EntityCreate::FeatureUnit,    EntityCreate::FeatureUnit },
    { 0x07,                       EntityCreate::ProcessingUnit, EntityCreate::DummyUnit },  // 1.0 processing, 2.0 effect
    { 0x08,                       EntityCreate::DummyUnit,      EntityCreate::DummyUnit },  // 1.0 extension, 2.0 processing
    { UAC2_EXTENSION_UNIT,        EntityCreate::End,            EntityCreate::DummyUnit },
    { UAC2_CLOCK_SOURCE,          EntityCreate::End,            EntityCreate::ClockSource },
    { UAC2_CLOCK_SELECTOR,        EntityCreate::End,            EntityCreate::ClockSelector },
    { UAC2_CLOCK_MULTIPLIER,      EntityCreate::End,            EntityCreate::DummyUnit },
    { UAC2_SAMPLE_RATE_CONVERTER, EntityCreate::End,            EntityCreate::DummyUnit },
};

EntityCreate EntityFor(UCHAR subtype, BOOLEAN audio20)
{
    for (const EntityRow& row : EntityTable) {
        if (row.Subtype == subtype)
            return audio20 ? row.Uac2 : row.Uac1;
    }
    return EntityCreate::End;
}

CUSBAudioEntity* NewEntity(EntityCreate kind, CUSBAudioCL* owner, const UCHAR* d)
{
    switch (kind) {
    case EntityCreate::InputTerminal:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioInputTerminal(owner, d);
    case EntityCreate::OutputTerminal:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioOutputTerminal(owner, d);
    case EntityCreate::FeatureUnit:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioFeatureUnit(owner, d);
    case EntityCreate::ClockSource:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioClockSource(owner, d);
    case EntityCreate::ClockSelector:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioClockSelector(owner, d);
    case EntityCreate::ProcessingUnit:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioProcessingUnit(owner, d);
    case EntityCreate::DummyUnit:
        return new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioDummyUnit(owner, d);
    case EntityCreate::End:
        break;
    }
    return nullptr;
}

const UCHAR* Bytes(const void* p) { return static_cast<const UCHAR*>(p); }
const USB_ENDPOINT_DESCRIPTOR* AsEndpoint(const UCHAR* p) { return reinterpret_cast<const USB_ENDPOINT_DESCRIPTOR*>(p); }

}  // namespace

CUSBAudioCL::CUSBAudioCL()
    : FixedSampleRate(0),
      ExtraPacketQuirk(0),
      PatternRow(nullptr),
      PatternPosition(0),
      ServiceInterval(1),
      Audio20(0),
      AudioControlInterface(nullptr),
      AudioControlHeader(nullptr),
      Function(),
      Entities(nullptr),
      StreamingCount(0),
      StreamingInterfaces(nullptr),
      RenderNode(nullptr),
      CaptureNode(nullptr),
      ImplicitFeedbackMode(0),
      FeedbackEndpointRejected(0),
      Quirk(FindDeviceQuirk(0, 0))
{
    InitializeListHead(&CopiedTransfers);
    KeInitializeSpinLock(&CopyLock);
}

CUSBAudioCL::~CUSBAudioCL() { FreeLists(); }

void CUSBAudioCL::FreeLists()
{
    while (StreamingInterfaces) {
        StreamingInterface* node = StreamingInterfaces;
        StreamingInterfaces = node->Next;
        if (node->Alternates)
            ExFreePoolWithTag(node->Alternates, 0);
        ExFreePoolWithTag(node, 0);
    }
    StreamingCount = 0;
    RenderNode = nullptr;
    CaptureNode = nullptr;
    while (Entities) {
        CUSBAudioEntity* e = Entities;
        Entities = e->Next;
        delete e;
    }
}

// ---------------------------------------------------------------------------
// Descriptor walks, bounded by the configuration the validator checked

const UCHAR* CUSBAudioCL::ConfigurationEnd() const
{
    return Bytes(ConfigurationDescriptor) + ConfigurationDescriptor->wTotalLength;
}

const UCHAR* CUSBAudioCL::FindDescriptor(const UCHAR* from, const UCHAR* end, UCHAR type, LONG subtype) const
{
    while (from < end) {
        auto* d = Bytes(USBD_ParseDescriptors(ConfigurationDescriptor, ConfigurationDescriptor->wTotalLength,
                                              const_cast<UCHAR*>(from), type));
        if (!d || d >= end)
            return nullptr;
        if (subtype < 0 || (d[0] >= CsDescriptorMinLength && d[2] == subtype))
            return d;
        from = d + d[0];
    }
    return nullptr;
}

const UCHAR* CUSBAudioCL::NextInterfaceOrEnd(const UCHAR* p) const
{
    const UCHAR* end = ConfigurationEnd();
    const UCHAR* next = FindDescriptor(p + p[0], end, USB_INTERFACE_DESCRIPTOR_TYPE, -1);
    return next ? next : end;
}

const UCHAR* CUSBAudioCL::ClassSpecificEnd(const UCHAR* header) const
{
    ULONG length = ReadLe16(header + (Audio20 ? Uac2HeaderTotalLengthOffset : Uac1HeaderTotalLengthOffset));
    ULONG offset = (ULONG)(header - Bytes(ConfigurationDescriptor));
    // Never a pointer past the block: a length that runs beyond it ends there.
    if (length > ConfigurationDescriptor->wTotalLength - offset)
        return nullptr;
    return header + length;
}

// ---------------------------------------------------------------------------
// Start

NTSTATUS CUSBAudioCL::Start(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice, ULONG irpCount)
{
    PAGED_CODE();
    NTSTATUS status = CUSBCL::Start(physicalDevice, functionalDevice, irpCount);
    if (!NT_SUCCESS(status))
        return status;

    Quirk = FindDeviceQuirk(DeviceDescriptor.idVendor, DeviceDescriptor.idProduct);
    ExtraPacketQuirk = (Quirk->Flags & QuirkExtraPacket) ? 1 : 0;
    UCHAR audioClass = Quirk->InterfaceClass;

    // A device whose first configuration has no audio function (a vendor or
    // firmware mode) may offer it in a later one; the first that has it is used.
    ULONG configurations = DeviceDescriptor.bNumConfigurations;
    if (configurations > MaxConfigurationsSearched)
        configurations = MaxConfigurationsSearched;
    for (ULONG index = 0;; ) {
        status = ValidateConfigurationDescriptor(ConfigurationDescriptor, audioClass);
        if (!NT_SUCCESS(status))
            return status;
        // The same choice the validator held the descriptors to.
        FindAudioFunction(ConfigurationDescriptor, audioClass, &Function);
        if (Function.ControlInterface || ++index >= configurations)
            break;
        status = ReadConfiguration((UCHAR)index);
        if (!NT_SUCCESS(status))
            return status;
        TraceEvents(TraceFlagNotice, "configuration %u has no audio function: configuration %u (value %u) read",
                    index - 1, index, ConfigurationDescriptor->bConfigurationValue);
    }
    AudioControlInterface = Function.ControlInterface;
    if (!AudioControlInterface) {
        TraceError("no Audio Control interface of class 0x%02X", audioClass);
        return STATUS_NOT_SUPPORTED;
    }
    if (Function.ControlInterfaceCount > 1)
        TraceEvents(TraceFlagNotice, "Audio Control interface %u of %u chosen: its function has %u streaming interfaces",
                    AudioControlInterface->bInterfaceNumber, Function.ControlInterfaceCount, Function.StreamingCount);
    const UCHAR* blockEnd = NextInterfaceOrEnd(Bytes(AudioControlInterface));
    const UCHAR* header = Bytes(AudioControlInterface) + AudioControlInterface->bLength;
    if (header >= blockEnd || header[0] < AcHeaderVersionLength || header[1] != USB_AUDIO_CS_INTERFACE ||
        header[2] != UAC_AC_HEADER) {
        TraceError("interface %u: no Audio Control header after the interface descriptor",
                   AudioControlInterface->bInterfaceNumber);
        return STATUS_NOT_SUPPORTED;
    }
    Audio20 = ReadLe16(header + 3) == UAC_BCD_ADC_2_0;
    const UCHAR* classEnd = ClassSpecificEnd(header);
    if (!classEnd || classEnd > blockEnd) {
        TraceError("interface %u: class-specific block of %u bytes runs past the interface",
                   AudioControlInterface->bInterfaceNumber,
                   ReadLe16(header + (Audio20 ? Uac2HeaderTotalLengthOffset : Uac1HeaderTotalLengthOffset)));
        return STATUS_NOT_SUPPORTED;
    }
    AudioControlHeader = header;
    TraceEvents(TraceFlagNotice, "USB Audio %s, Audio Control interface %u", Audio20 ? "2.0" : "1.0",
                AudioControlInterface->bInterfaceNumber);

    status = ParseEntities(header);
    if (!NT_SUCCESS(status))
        return status;
    status = EnumerateStreamingInterfaces();
    if (!NT_SUCCESS(status))
        return status;

    for (StreamingInterface* node = StreamingInterfaces; node; node = node->Next) {
        const UCHAR* general = node->Alternates[1].AsGeneral;
        if (!general) {
            TraceError("interface %u: alternate setting 1 has no AS_GENERAL", node->InterfaceNumber);
            return STATUS_NOT_SUPPORTED;
        }
        // The link must name a terminal: everything later asks it terminal questions.
        node->Terminal = AsTerminal(FindEntity(general[AsTerminalLinkOffset]));
        if (!node->Terminal) {
            TraceError("interface %u: bTerminalLink %u names no terminal", node->InterfaceNumber,
                       general[AsTerminalLinkOffset]);
            return STATUS_NOT_SUPPORTED;
        }
    }

    for (StreamingInterface* node = StreamingInterfaces; node; node = node->Next) {
        if (node->Direction && !CaptureNode)
            CaptureNode = node;
        if (!node->Direction && !RenderNode)
            RenderNode = node;
    }

    ImplicitFeedbackMode = RenderNode && CaptureNode && IsCommonClock() && FeedbackEndpointRejected ? 1 : 0;
    // An asynchronous render endpoint with no feedback endpoint, on the clock
    // capture runs on, has nothing else to pace it by: paced at the nominal
    // rate it would over- or underrun as the device's clock drifts.
    if (!IsImplicitFeedback() && RenderNode && CaptureNode && IsCommonClock() && IsAsyncRenderWithoutFeedback())
        ImplicitFeedbackMode = 1;
    TraceEvents(TraceFlagNotice, "render interface %d, capture interface %d, implicit feedback %u",
                RenderNode ? RenderNode->InterfaceNumber : -1, CaptureNode ? CaptureNode->InterfaceNumber : -1,
                ImplicitFeedbackMode);
    return status;
}

NTSTATUS CUSBAudioCL::ParseEntities(const UCHAR* header)
{
    PAGED_CODE();
    while (Entities) {
        CUSBAudioEntity* e = Entities;
        Entities = e->Next;
        delete e;
    }
    const UCHAR* end = ClassSpecificEnd(header);
    if (!end)
        return STATUS_NOT_SUPPORTED;

    CUSBAudioEntity** tail = &Entities;
    for (const UCHAR* d = FindDescriptor(header + header[0], end, USB_AUDIO_CS_INTERFACE, -1); d;
         d = FindDescriptor(d + d[0], end, USB_AUDIO_CS_INTERFACE, -1)) {
        EntityCreate kind = EntityFor(d[2], Audio20);
        if (kind == EntityCreate::End)
            break;
        CUSBAudioEntity* e = NewEntity(kind, this, d);
        if (!e) {
            TraceError("no memory for entity %u; the entity walk ends", d[3]);
            break;
        }
        *tail = e;
        tail = &e->Next;
    }

    // Every entity exists before the first Init, so links may point forward.
    NTSTATUS status = STATUS_SUCCESS;
    for (CUSBAudioEntity* e = Entities; e; e = e->Next) {
        e->Dump();
        status = e->Init();
    }
    return status;
}

NTSTATUS CUSBAudioCL::EnumerateStreamingInterfaces()
{
    PAGED_CODE();
    while (StreamingInterfaces) {
        StreamingInterface* node = StreamingInterfaces;
        StreamingInterfaces = node->Next;
        if (node->Alternates)
            ExFreePoolWithTag(node->Alternates, 0);
        ExFreePoolWithTag(node, 0);
    }
    StreamingCount = 0;

    NTSTATUS status = STATUS_SUCCESS;
    StreamingInterface** tail = &StreamingInterfaces;
    // The numbers after the Audio Control interface that the function has
    // (FindAudioFunction), in order, past any gap its header or association
    // allows; they never wrap round to it.
    for (ULONG n = AudioControlInterface->bInterfaceNumber + 1ul; n < MaxInterfaceNumbers; ++n) {
        UCHAR number = (UCHAR)n;
        if (!Function.HasStreamingInterface(number) ||
            !USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, number, 0,
                                                 Quirk->InterfaceClass, USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1))
            continue;
        auto* node = static_cast<StreamingInterface*>(
            ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(StreamingInterface), UsbAudioPoolTag));
        if (!node) {
            TraceError("interface %u: no memory for its record", number);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        KeInitializeSpinLock(&node->FeedbackLock);
        node->InterfaceNumber = number;
        status = ParseStreamingInterface(node);
        if (!NT_SUCCESS(status)) {
            if (node->Alternates)
                ExFreePoolWithTag(node->Alternates, 0);
            ExFreePoolWithTag(node, 0);
            return status;
        }
        *tail = node;
        tail = &node->Next;
        ++StreamingCount;
    }
    return status;
}

NTSTATUS CUSBAudioCL::ParseStreamingInterface(StreamingInterface* node)
{
    PAGED_CODE();
    UCHAR number = node->InterfaceNumber;
    auto find = [&](ULONG alternate) {
        return USBD_ParseConfigurationDescriptorEx(ConfigurationDescriptor, ConfigurationDescriptor, number,
                                                   (LONG)alternate, Quirk->InterfaceClass,
                                                   USB_AUDIO_SUBCLASS_AUDIOSTREAMING, -1);
    };

    // The direction is that of alternate setting 1's data endpoint: its
    // first endpoint that is no feedback endpoint (a render interface may
    // list its IN synch endpoint first), else its first endpoint.
    const USB_INTERFACE_DESCRIPTOR* first = find(1);
    const UCHAR* endpoint = nullptr;
    if (first && first->bNumEndpoints > 0) {
        const UCHAR* firstEnd = NextInterfaceOrEnd(Bytes(first));
        const UCHAR* from = Bytes(first) + first->bLength;
        for (ULONG k = 0; k < first->bNumEndpoints; ++k) {
            const UCHAR* p = FindDescriptor(from, firstEnd, USB_ENDPOINT_DESCRIPTOR_TYPE, -1);
            if (!p)
                break;
            if (!endpoint)
                endpoint = p;
            if (!(AsEndpoint(p)->bmAttributes & EndpointFeedbackBit)) {
                endpoint = p;
                break;
            }
            from = p + p[0];
        }
    }
    if (!endpoint) {
        TraceError("interface %u: alternate setting 1 has no endpoint", number);
        return STATUS_NOT_SUPPORTED;
    }
    node->Direction = USB_ENDPOINT_DIRECTION_IN(AsEndpoint(endpoint)->bEndpointAddress) ? 1 : 0;
    node->CurrentAlternate = 0;

    ULONG count = 2;
    while (count < MaxAlternateSettings && find(count))
        ++count;
    node->Alternates = static_cast<AlternateSetting*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, count * sizeof(AlternateSetting), UsbAudioPoolTag));
    if (!node->Alternates) {
        TraceError("interface %u: no memory for %u alternate settings", number, count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    for (ULONG m = 0; m < count; ++m) {
        AlternateSetting* alt = &node->Alternates[m];
        alt->Interface = find(m);
        if (!alt->Interface) {
            TraceError("interface %u: alternate setting %u is missing", number, m);
            ExFreePoolWithTag(node->Alternates, 0);
            node->Alternates = nullptr;
            return STATUS_NOT_SUPPORTED;
        }
        const UCHAR* begin = Bytes(alt->Interface) + alt->Interface->bLength;
        const UCHAR* end = NextInterfaceOrEnd(Bytes(alt->Interface));
        // Without endpoints the alternate carries no stream (alternate 0
        // of every interface, or a device's spare one): a format kept here
        // would be offered while no selection could reach it.
        if (alt->Interface->bNumEndpoints == 0)
            continue;
        alt->AsGeneral = FindDescriptor(begin, end, USB_AUDIO_CS_INTERFACE, UAC_AS_GENERAL);
        // A refused setting keeps only its AS_GENERAL (the terminal link of
        // alternate 1): no format, no endpoint, so nothing offers or opens it.
        if (!IsAlternateSchedulable(number, m, alt->Interface, end))
            continue;
        ClassifyEndpoints(alt, end);
        if (!alt->DataEndpoint && IsDataIntervalRefused(number, m, alt->Interface, end)) {
            alt->FeedbackEndpoint = nullptr;
            continue;
        }
        if (alt->DataEndpoint && !IsDataIntervalStreamed(number, m, alt->DataEndpoint)) {
            alt->DataEndpoint = nullptr;
            alt->FeedbackEndpoint = nullptr;
            continue;
        }
        alt->FormatType = FindDescriptor(begin, end, USB_AUDIO_CS_INTERFACE, UAC_FORMAT_TYPE);
        if (alt->DataEndpoint)
            alt->CsEndpoint = FindDescriptor(Bytes(alt->DataEndpoint) + alt->DataEndpoint->bLength, end,
                                             USB_AUDIO_CS_ENDPOINT, UAC_EP_GENERAL);
    }
    node->AlternateCount = count;
    return STATUS_SUCCESS;
}

// Whether the stack takes every endpoint of a setting when it is selected;
// a refused one is traced with the rule it breaks.
bool CUSBAudioCL::IsAlternateSchedulable(UCHAR number, ULONG alternate, const USB_INTERFACE_DESCRIPTOR* setting,
                                         const UCHAR* end)
{
    const UCHAR* from = Bytes(setting) + setting->bLength;
    for (ULONG k = 0; k < setting->bNumEndpoints; ++k) {
        const UCHAR* p = FindDescriptor(from, end, USB_ENDPOINT_DESCRIPTOR_TYPE, -1);
        if (!p)
            break;
        const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(p);
        if (const char* why = EndpointRefusal(ep, HighSpeed)) {
            TraceError("interface %u alternate %u refused: endpoint %02X (bmAttributes 0x%02X, wMaxPacketSize "
                       "0x%04X, bInterval %u) has %s",
                       number, alternate, ep->bEndpointAddress, ep->bmAttributes, ep->wMaxPacketSize, ep->bInterval,
                       why);
            return false;
        }
        from = p + p[0];
    }
    return true;
}

// The transfer plans put one packet in every service interval of the data
// pipe as the stack schedules it (2^(bInterval-1) (micro)frames): at high
// speed 1 to 8 microframes, at full speed every frame. A data endpoint
// served less often would get packets the bus never carries, so its
// setting is refused.
bool CUSBAudioCL::IsDataIntervalStreamed(UCHAR number, ULONG alternate, const USB_ENDPOINT_DESCRIPTOR* data)
{
    if ((data->bmAttributes & USB_ENDPOINT_TYPE_MASK) != USB_ENDPOINT_TYPE_ISOCHRONOUS)
        return true;
    UCHAR highest = HighSpeed ? HighSpeedMaxPipeInterval : 1;
    if (data->bInterval >= 1 && data->bInterval <= highest)
        return true;
    TraceError("interface %u alternate %u refused: data endpoint %02X bInterval %u is served every %u %s; "
               "the driver streams a packet at least every %u",
               number, alternate, data->bEndpointAddress, data->bInterval,
               data->bInterval >= 1 && data->bInterval <= MaxIsoIntervalExponent ? 1u << (data->bInterval - 1) : 0u,
               HighSpeed ? "microframes" : "frames", HighSpeed ? 1u << (HighSpeedMaxPipeInterval - 1) : 1u);
    return false;
}

// Whether a setting left without a data endpoint was left so because its
// first data candidate has an interval the driver does not stream (traced
// as refused).
bool CUSBAudioCL::IsDataIntervalRefused(UCHAR number, ULONG alternate, const USB_INTERFACE_DESCRIPTOR* setting,
                                        const UCHAR* end)
{
    const UCHAR* from = Bytes(setting) + setting->bLength;
    for (ULONG k = 0; k < setting->bNumEndpoints; ++k) {
        const UCHAR* p = FindDescriptor(from, end, USB_ENDPOINT_DESCRIPTOR_TYPE, -1);
        if (!p)
            return false;
        const USB_ENDPOINT_DESCRIPTOR* ep = AsEndpoint(p);
        if (!(ep->bmAttributes & EndpointFeedbackBit))
            return !IsDataIntervalStreamed(number, alternate, ep);
        from = p + p[0];
    }
    return false;
}

// The endpoints of one alternate setting, never looked for beyond its end.
void CUSBAudioCL::ClassifyEndpoints(AlternateSetting* alt, const UCHAR* end)
{
    const UCHAR* begin = Bytes(alt->Interface) + alt->Interface->bLength;
    ULONG declared = alt->Interface->bNumEndpoints;

    // One walk over the declared endpoints; callers visit in order.
    auto forEach = [&](auto&& visit) {
        const UCHAR* from = begin;
        for (ULONG k = 0; k < declared; ++k) {
            const UCHAR* p = FindDescriptor(from, end, USB_ENDPOINT_DESCRIPTOR_TYPE, -1);
            if (!p)
                break;
            visit(AsEndpoint(p));
            from = p + p[0];
        }
    };

    if (Audio20) {
        forEach([&](const USB_ENDPOINT_DESCRIPTOR* ep) {
            DumpEndpoint(ep);
            BOOLEAN valid = IsEndpointIntervalValid(ep);
            if (!(ep->bmAttributes & EndpointFeedbackBit) && valid) {
                if (!alt->DataEndpoint)
                    alt->DataEndpoint = ep;
            } else if ((ep->bmAttributes & EndpointUsageMask) == EndpointUsageFeedback) {
                if (!valid)
                    FeedbackEndpointRejected = 1;
                else if (!alt->FeedbackEndpoint)
                    alt->FeedbackEndpoint = ep;
            }
        });
        return;
    }

    // 1.0: the data endpoint first (with the interval check every other
    // endpoint gets), then its synch endpoint by bSynchAddress.
    forEach([&](const USB_ENDPOINT_DESCRIPTOR* ep) {
        DumpEndpoint(ep);
        if (!alt->DataEndpoint && !(ep->bmAttributes & EndpointFeedbackBit) && IsEndpointIntervalValid(ep))
            alt->DataEndpoint = ep;
    });
    const USB_ENDPOINT_DESCRIPTOR* data = alt->DataEndpoint;
    UCHAR synchAddress = data && data->bLength >= Uac1EndpointLength ? Bytes(data)[Uac1SynchAddressOffset] : 0;
    forEach([&](const USB_ENDPOINT_DESCRIPTOR* ep) {
        BOOLEAN valid = IsEndpointIntervalValid(ep);
        if ((ep->bmAttributes & EndpointUsageMask) == EndpointUsageFeedback && !valid)
            FeedbackEndpointRejected = 1;
        if (synchAddress && !alt->FeedbackEndpoint && ep != data && valid && (ep->bmAttributes & EndpointSyncMask) == 0 &&
            ep->bEndpointAddress == synchAddress)
            alt->FeedbackEndpoint = ep;
    });
}

// ---------------------------------------------------------------------------
// Configuration and pipes

USBD_INTERFACE_LIST_ENTRY* CUSBAudioCL::CreateAudioInterfaceList(LONG* count)
{
    PAGED_CODE();
    *count = 0;
    if (!AudioControlInterface)
        return nullptr;
    ULONG entries = StreamingCount + 2;     // Audio Control, the streaming interfaces, the end
    auto* list = static_cast<USBD_INTERFACE_LIST_ENTRY*>(
        ExAllocatePool2(POOL_FLAG_NON_PAGED, entries * sizeof(USBD_INTERFACE_LIST_ENTRY), UsbAudioPoolTag));
    if (!list) {
        TraceError("no memory for an interface list of %u entries", entries);
        return nullptr;
    }
    ULONG n = 0;
    list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(AudioControlInterface);
    for (StreamingInterface* node = StreamingInterfaces; node; node = node->Next)
        list[n++].InterfaceDescriptor = const_cast<PUSB_INTERFACE_DESCRIPTOR>(node->Alternates[0].Interface);
    *count = (LONG)StreamingCount + 1;
    return list;
}

NTSTATUS CUSBAudioCL::SelectConfiguration()
{
    PAGED_CODE();
    LONG count = 0;
    USBD_INTERFACE_LIST_ENTRY* list =
        (Quirk->Flags & QuirkAllInterfaces) ? CreateInterfaceList(&count) : CreateAudioInterfaceList(&count);
    if (!list)
        return STATUS_INSUFFICIENT_RESOURCES;

    NTSTATUS status = ConfigurationRequest(list, count);
    for (StreamingInterface* node = StreamingInterfaces; NT_SUCCESS(status) && node; node = node->Next) {
        node->CurrentAlternate = 0;
        status = SelectAlternate(node->InterfaceNumber, 0);
    }
    if (NT_SUCCESS(status))
        status = BindPipes();
    // Its failure only leaves that terminal without a clock.
    for (CUSBAudioEntity* e = Entities; NT_SUCCESS(status) && e; e = e->Next)
        if (CUSBAudioTerminal* terminal = AsTerminal(e))
            terminal->CheckClockMultiplier();
    ExFreePoolWithTag(list, 0);
    return status;
}

NTSTATUS CUSBAudioCL::BindPipes()
{
    PAGED_CODE();
    NTSTATUS status = STATUS_SUCCESS;
    auto bind = [&](StreamingInterface* node, const USB_ENDPOINT_DESCRIPTOR* endpoint) -> PUSBD_PIPE_INFORMATION {
        if (!endpoint)
            return nullptr;
        PUSBD_PIPE_INFORMATION pipe = FindPipe(endpoint->bEndpointAddress);
        if (!pipe) {
            TraceError("interface %u alternate %u: endpoint %02X has no pipe", node->InterfaceNumber,
                       node->CurrentAlternate, endpoint->bEndpointAddress);
            status = STATUS_NOT_SUPPORTED;
            return nullptr;
        }
        CheckPipeInterval(pipe);    // a clamped interval is what the transfers use
        return pipe;
    };
    for (StreamingInterface* node = StreamingInterfaces; node; node = node->Next) {
        const AlternateSetting* alt =
            node->CurrentAlternate < node->AlternateCount ? &node->Alternates[node->CurrentAlternate] : nullptr;
        node->DataPipe = bind(node, alt ? alt->DataEndpoint : nullptr);
        node->FeedbackPipe = bind(node, alt ? alt->FeedbackEndpoint : nullptr);
    }
    return status;
}

NTSTATUS CUSBAudioCL::CheckPipeInterval(PUSBD_PIPE_INFORMATION pipe)
{
    if (pipe->PipeType != UsbdPipeTypeIsochronous)
        return STATUS_SUCCESS;
    // At full speed the pipe keeps the Interval the stack serves it at
    // (2^(Interval-1) frames): a data pipe has 1 (other settings are
    // refused at parse), a feedback pipe's period is read as it is.
    if (!HighSpeed)
        return STATUS_SUCCESS;
    UCHAR interval = pipe->Interval;
    interval = interval < 1 ? 1 : interval > HighSpeedMaxPipeInterval ? HighSpeedMaxPipeInterval : interval;
    if (interval == pipe->Interval)
        return STATUS_SUCCESS;
    TraceEvents(TraceFlagNotice, "endpoint %02X: interval %u used as %u", pipe->EndpointAddress, pipe->Interval,
                interval);
    pipe->Interval = interval;
    return STATUS_UNSUCCESSFUL;
}

// ---------------------------------------------------------------------------
// Questions about the parsed device

CUSBAudioEntity* CUSBAudioCL::FindEntity(ULONG id)
{
    for (CUSBAudioEntity* e = Entities; e; e = e->Next) {
        if (e->Descriptor[3] == id)
            return e;
    }
    return nullptr;
}

bool CUSBAudioCL::IsCommonClock()
{
    if (!CaptureNode || !RenderNode || !CaptureNode->Terminal || !RenderNode->Terminal)
        return false;
    if (!Audio20)
        return true;
    return CaptureNode->Terminal->GetClockSourceId() == RenderNode->Terminal->GetClockSourceId();
}

// The first render setting with a data endpoint: asynchronous (the device's
// clock decides the rate) and no feedback endpoint beside it.
bool CUSBAudioCL::IsAsyncRenderWithoutFeedback()
{
    if (!RenderNode)
        return false;
    for (ULONG m = 1; m < RenderNode->AlternateCount; ++m) {
        const AlternateSetting& alt = RenderNode->Alternates[m];
        if (!alt.DataEndpoint)
            continue;
        bool async = (alt.DataEndpoint->bmAttributes & EndpointSyncMask) ==
                     USB_ENDPOINT_TYPE_ISOCHRONOUS_SYNCHRONIZATION_ASYNCHRONOUS;
        if (async && !alt.FeedbackEndpoint)
            TraceEvents(TraceFlagNotice,
                        "interface %u: asynchronous render endpoint %02X without feedback: paced by capture",
                        RenderNode->InterfaceNumber, alt.DataEndpoint->bEndpointAddress);
        return async && !alt.FeedbackEndpoint;
    }
    return false;
}

bool CUSBAudioCL::IsImplicitFeedback()
{
    if (ImplicitFeedbackMode)
        return true;
    if (!CaptureNode || CaptureNode->AlternateCount < 2 || !CaptureNode->Alternates)
        return false;
    const USB_ENDPOINT_DESCRIPTOR* data = CaptureNode->Alternates[1].DataEndpoint;
    return data && (data->bmAttributes & EndpointUsageMask) == EndpointUsageImplicitFeedback;
}

CUSBAudioClockEntity* CUSBAudioCL::GetClock(const StreamingInterface* node)
{
    return node && node->Terminal ? node->Terminal->Clock : nullptr;
}
