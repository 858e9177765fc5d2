// The adapter's KS property requests: the volume level and mute of the
// filter's feature-unit nodes (KSPROPSETID_Audio) and the jack descriptions
// of its bridge pins (KSPROPSETID_Jack), which the WaveRT miniport's
// handlers hand over. They translate between kernel-streaming units and the
// feature-unit requests of the class layer.
//
// Every request comes from user mode through the port: the node id, the
// channel, the pin id and both buffer sizes are whatever the caller sent.
// Nodes and pins are looked up in the registered miniport's filter and
// bounded there, channels are bounded by the feature unit's descriptor, and
// nothing is read or written outside the sizes the request states.
//
// Units: KS levels are signed 1/65536 dB, USB volumes signed 1/256 dB; a USB
// 0x8000 (minus infinity) is the KS 0x80000000.
//
// Locks: none of their own. The registered miniport is taken with a
//   reference (ReferenceMiniport); the entities it leads to belong to the
//   adapter's class layer and live as long as the adapter.
// IRQL: PASSIVE_LEVEL, in the requesting thread; the device requests are
//   synchronous.
#include <limits>

#include "adapter.h"

#include "trace.h"
#include "usb/filterdesc.h"
#include "wavert.h"

namespace {

constexpr ULONG AccessGetSetBasicSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET | KSPROPERTY_TYPE_BASICSUPPORT;
constexpr ULONG AccessGetBasicSupport = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT;

constexpr LONG KsMinusInfinity = std::numeric_limits<LONG>::min();
constexpr SHORT UsbMinusInfinity = std::numeric_limits<SHORT>::min();
constexpr LONG UsbToKsScale = 256;  // 1/256 dB -> 1/65536 dB
constexpr UCHAR MasterChannel = 0;
constexpr LONG AllChannels = -1;    // KS: the master channel; a volume set: every channel

// A node request's instance starts with its channel (LONG), a jack
// request's with its pin id (ULONG).
constexpr ULONG ChannelInstanceBytes = sizeof(LONG);

// A multichannel basic-support reply: the description, one members header,
// one stepped range per channel.
constexpr ULONG MultichannelHeaderBytes = sizeof(KSPROPERTY_DESCRIPTION) + sizeof(KSPROPERTY_MEMBERSHEADER);
static_assert(MultichannelHeaderBytes == 56);

struct JackDescriptionReply {
    KSMULTIPLE_ITEM Item;
    KSJACK_DESCRIPTION Jack;
};
static_assert(sizeof(JackDescriptionReply) == 36);

struct JackDescription2Reply {
    KSMULTIPLE_ITEM Item;
    KSJACK_DESCRIPTION2 Jack;
};
static_assert(sizeof(JackDescription2Reply) == 16);

// Bridge pins sit between the filter and a jack; they stand for what the
// device's terminal is plugged into, nothing the engine reports about it.
constexpr ULONG JackChannelMapping = KSAUDIO_SPEAKER_STEREO;
constexpr EPcxGeoLocation JackGeoLocation = eGeoLocFront;

// A unit with n control entries has n - 1 logical channels (entry 0 is the master).
ULONG LogicalChannels(CUSBAudioFeatureUnit* unit)
{
    ULONG entries = unit->GetChannelCount();
    return entries ? entries - 1 : 0;
}

// The registered miniport's filter, with the miniport referenced (the caller
// releases it), or NULL.
const PCFILTER_DESCRIPTOR* ReferenceFilter(CUSBAudioAdapter* adapter, IUSBAudioWaveRT** miniport)
{
    *miniport = adapter->ReferenceMiniport();
    if (!*miniport)
        return nullptr;
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (!NT_SUCCESS((*miniport)->GetDescription(&filter)))
        filter = nullptr;
    return filter;
}

// The feature unit behind a node of the registered miniport's filter; NULL
// without a miniport or descriptor, for a node out of range and for a node
// of anything else (the ADC, the DAC, other units).
CUSBAudioFeatureUnit* FindNodeFeatureUnit(CUSBAudioAdapter* adapter, ULONG node)
{
    IUSBAudioWaveRT* miniport = nullptr;
    const PCFILTER_DESCRIPTOR* filter = ReferenceFilter(adapter, &miniport);
    CUSBAudioFeatureUnit* unit = nullptr;
    // Nodes are the driver's own records only when NodeSize says so.
    if (filter && filter->Nodes && node < filter->NodeCount && filter->NodeSize == sizeof(FilterNode)) {
        CUSBAudioEntity* entity = static_cast<const FilterNode*>(filter->Nodes)[node].Entity;
        if (entity && entity->GetKind() == EntityKind::FeatureUnit)
            unit = static_cast<CUSBAudioFeatureUnit*>(entity);
    }
    if (miniport)
        miniport->Release();
    return unit;
}

// The node's feature unit, with channel checked against lowest..n-1 for a
// unit of n logical channels.
NTSTATUS FindChannelUnit(CUSBAudioAdapter* adapter, ULONG node, LONG channel, LONG lowest,
                         CUSBAudioFeatureUnit** unit)
{
    *unit = FindNodeFeatureUnit(adapter, node);
    if (!*unit) {
        TraceError("node %u: no feature unit", node);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG channels = LogicalChannels(*unit);
    if (channel < lowest || channel >= LONG(channels)) {
        TraceError("node %u: channel %d outside %d to %u", node, channel, lowest, channels);
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

struct JackPin {
    CUSBAudioTerminal* Terminal;
    BOOLEAN Bridge;
};

// A pin of the registered miniport's filter: FALSE without a miniport or
// descriptor and for a pin id out of range.
BOOLEAN FindJackPin(CUSBAudioAdapter* adapter, ULONG pin, JackPin* found)
{
    IUSBAudioWaveRT* miniport = nullptr;
    const PCFILTER_DESCRIPTOR* filter = ReferenceFilter(adapter, &miniport);
    BOOLEAN ok = FALSE;
    if (filter && filter->Pins && pin < filter->PinCount && filter->PinSize == sizeof(FilterPin)) {
        const FilterPin& entry = static_cast<const FilterPin*>(filter->Pins)[pin];
        KSPIN_COMMUNICATION communication = entry.KsPinDescriptor.Communication;
        found->Terminal = AsTerminal(entry.Entity);
        found->Bridge = communication == KSPIN_COMMUNICATION_BRIDGE || communication == KSPIN_COMMUNICATION_NONE;
        ok = TRUE;
    }
    if (miniport)
        miniport->Release();
    return ok;
}

// The request's first instance word; FALSE when the instance is shorter.
BOOLEAN ReadInstanceWord(PPCPROPERTY_REQUEST request, ULONG* word)
{
    if (!request->Instance || request->InstanceSize < sizeof(ULONG))
        return FALSE;
    RtlCopyMemory(word, request->Instance, sizeof(ULONG));
    return TRUE;
}

LONG KsLevelFromUsb(SHORT volume)
{
    return volume == UsbMinusInfinity ? KsMinusInfinity : LONG(volume) * UsbToKsScale;
}

// Levels reach this only clamped to a range the device reported, so they
// fit; the saturation keeps any other caller from wrapping into a loud value.
SHORT UsbVolumeFromKs(LONG level)
{
    if (level == KsMinusInfinity)
        return UsbMinusInfinity;
    LONG volume = level / UsbToKsScale;
    if (volume < std::numeric_limits<SHORT>::min())
        return std::numeric_limits<SHORT>::min();
    if (volume > std::numeric_limits<SHORT>::max())
        return std::numeric_limits<SHORT>::max();
    return SHORT(volume);
}

// A requested level onto the device's grid (halves away from zero), then
// into its range. Minus infinity stays itself until the range makes it the
// lowest level. 64-bit, since a caller's level may lie at either end of LONG.
LONG FitVolumeLevel(ULONG node, LONG channel, LONG level, LONG minimum, LONG maximum, ULONG step)
{
    LONGLONG fitted = level;
    if (level != KsMinusInfinity) {
        if (step == 0) {
            TraceEvents(TraceFlagControl, "node %u channel %d: volume step 0, level %d set as the lowest", node,
                        channel, level);
            fitted = KsMinusInfinity;
        } else if (fitted % LONGLONG(step) != 0) {
            LONGLONG s = step;
            fitted = fitted < 0 ? s * ((fitted - s / 2) / s) : s * ((fitted + s / 2) / s);
        }
    }
    if (fitted < minimum)
        fitted = minimum;
    if (fitted > maximum)
        fitted = maximum;
    return LONG(fitted);
}

// The reply to a basic-support request on a volume or mute node: the access
// flags alone (4 bytes), the description (40 bytes), or the description
// with one stepped range per logical channel. Volume ranges come from the
// device; mute is {1, 0, 0, 1} on every channel.
NTSTATUS LevelBasicSupport(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request, ULONG type, BOOLEAN volume)
{
    CUSBAudioFeatureUnit* unit = FindNodeFeatureUnit(adapter, request->Node);
    if (!unit) {
        TraceError("node %u: basic support without a feature unit", request->Node);
        return STATUS_UNSUCCESSFUL;
    }
    ULONG channels = LogicalChannels(unit);
    ULONG offered = request->ValueSize;
    NTSTATUS status = FillBasicSupport(request, AccessGetSetBasicSupport, type);
    if (!NT_SUCCESS(status)) {
        TraceError("node %u: basic support refused %u bytes", request->Node, offered);
        return status;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION))
        return status;

    // Channels are bounded by bLength (at most 248), so this cannot overflow.
    ULONG full = MultichannelHeaderBytes + channels * sizeof(KSPROPERTY_STEPPING_LONG);
    auto* value = static_cast<UCHAR*>(request->Value);
    auto* description = reinterpret_cast<KSPROPERTY_DESCRIPTION*>(value);
    description->DescriptionSize = full;
    description->MembersListCount = 1;
    if (offered < full)
        return STATUS_SUCCESS;

    // A range read that fails leaves the ranges behind it unwritten: clear them.
    RtlZeroMemory(value + sizeof(KSPROPERTY_DESCRIPTION), full - sizeof(KSPROPERTY_DESCRIPTION));
    auto* members = reinterpret_cast<KSPROPERTY_MEMBERSHEADER*>(value + sizeof(KSPROPERTY_DESCRIPTION));
    members->MembersFlags = KSPROPERTY_MEMBER_STEPPEDRANGES;
    members->MembersSize = sizeof(KSPROPERTY_STEPPING_LONG);
    members->MembersCount = channels;
    members->Flags = KSPROPERTY_MEMBER_FLAG_BASICSUPPORT_MULTICHANNEL;
    auto* ranges = reinterpret_cast<KSPROPERTY_STEPPING_LONG*>(value + MultichannelHeaderBytes);
    for (ULONG i = 0; i < channels; ++i) {
        KSPROPERTY_STEPPING_LONG& range = ranges[i];
        if (!volume) {
            range.SteppingDelta = 1;
            range.Bounds.SignedMinimum = 0;
            range.Bounds.SignedMaximum = 1;
            continue;
        }
        LONG minimum = 0;
        LONG maximum = 0;
        ULONG step = 0;
        status = adapter->GetVolumeRange(request->Node, LONG(i), &minimum, &maximum, &step);
        TraceEvents(TraceFlagControl, "node %u channel %u: volume %d to %d step %u, 0x%08X", request->Node, i,
                    minimum, maximum, step, (ULONG)status);
        if (!NT_SUCCESS(status))
            break;
        range.SteppingDelta = step;
        range.Bounds.SignedMinimum = minimum;
        range.Bounds.SignedMaximum = maximum;
    }
    request->ValueSize = full;
    return status;
}

// The value size and the channel of a level or mute request; a refusal is
// traced unless it is a size query.
NTSTATUS CheckChannelRequest(PPCPROPERTY_REQUEST request, ULONG valueBytes, const char* what, LONG* channel)
{
    ULONG offered = request->ValueSize;
    NTSTATUS status = CheckPropertyValueSize(request, valueBytes, ChannelInstanceBytes);
    ULONG word = 0;
    if (NT_SUCCESS(status) && !ReadInstanceWord(request, &word)) {
        request->ValueSize = 0;
        status = STATUS_BUFFER_TOO_SMALL;
    }
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_BUFFER_OVERFLOW)
            TraceError("node %u: %s value of %u bytes, instance of %u refused 0x%08X", request->Node, what, offered,
                       request->InstanceSize, (ULONG)status);
        return status;
    }
    *channel = LONG(word);
    return STATUS_SUCCESS;
}

NTSTATUS VolumeProperty(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request)
{
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return LevelBasicSupport(adapter, request, VT_I4, TRUE);

    ULONG node = request->Node;
    LONG channel = 0;
    NTSTATUS status = CheckChannelRequest(request, sizeof(LONG), "volume", &channel);
    if (!NT_SUCCESS(status))
        return status;

    LONG minimum = 0;
    LONG maximum = 0;
    ULONG step = 0;
    status = adapter->GetVolumeRange(node, channel, &minimum, &maximum, &step);
    if (!NT_SUCCESS(status)) {
        TraceError("node %u channel %d: volume range failed 0x%08X", node, channel, (ULONG)status);
        request->ValueSize = 0;
        return status;
    }

    if (request->Verb & KSPROPERTY_TYPE_GET) {
        LONG level = 0;
        status = adapter->GetVolume(node, channel, &level);
        if (!NT_SUCCESS(status)) {
            TraceError("node %u channel %d: volume get failed 0x%08X", node, channel, (ULONG)status);
            request->ValueSize = 0;
            return status;
        }
        // The device's own value is reported as it is.
        if (level < minimum || level > maximum || step == 0 || LONGLONG(level) % LONGLONG(step) != 0)
            TraceEvents(TraceFlagControl, "node %u channel %d: level %d off the range %d to %d step %u", node,
                        channel, level, minimum, maximum, step);
        RtlCopyMemory(request->Value, &level, sizeof(level));
        request->ValueSize = sizeof(level);
        return STATUS_SUCCESS;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        LONG level = 0;
        RtlCopyMemory(&level, request->Value, sizeof(level));
        LONG fitted = FitVolumeLevel(node, channel, level, minimum, maximum, step);
        status = adapter->SetVolume(node, channel, fitted);
        if (!NT_SUCCESS(status))
            TraceError("node %u channel %d: volume set %d (asked %d) failed 0x%08X", node, channel, fitted, level,
                       (ULONG)status);
        return status;
    }
    request->ValueSize = 0;
    return STATUS_SUCCESS;
}

NTSTATUS MuteProperty(CUSBAudioAdapter* adapter, PPCPROPERTY_REQUEST request)
{
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return LevelBasicSupport(adapter, request, VT_BOOL, FALSE);

    ULONG node = request->Node;
    LONG channel = 0;
    NTSTATUS status = CheckChannelRequest(request, sizeof(ULONG), "mute", &channel);
    if (!NT_SUCCESS(status))
        return status;

    if (request->Verb & KSPROPERTY_TYPE_GET) {
        ULONG mute = 0;
        status = adapter->GetMute(node, channel, &mute);
        if (NT_SUCCESS(status)) {
            ULONG value = mute ? 1 : 0;
            RtlCopyMemory(request->Value, &value, sizeof(value));
        } else {
            TraceError("node %u channel %d: mute get failed 0x%08X", node, channel, (ULONG)status);
        }
        request->ValueSize = sizeof(ULONG);
        return status;
    }
    if (request->Verb & KSPROPERTY_TYPE_SET) {
        ULONG value = 0;
        RtlCopyMemory(&value, request->Value, sizeof(value));
        status = adapter->SetMute(node, channel, value != 0);
        if (!NT_SUCCESS(status))
            TraceError("node %u channel %d: mute set %u failed 0x%08X", node, channel, value, (ULONG)status);
        return status;
    }
    request->ValueSize = 0;
    return STATUS_SUCCESS;
}

}  // namespace

// ---------------------------------------------------------------------------
// Feature-unit operations: a node id and a KS channel in, the class layer's
// request on the node's feature unit out.

NTSTATUS CUSBAudioAdapter::GetVolume(ULONG node, LONG channel, PLONG level)
{
    PAGED_CODE();
    if (!level)
        return STATUS_INVALID_PARAMETER;
    *level = 0;
    CUSBAudioFeatureUnit* unit = nullptr;
    NTSTATUS status = FindChannelUnit(this, node, channel, 0, &unit);
    if (!NT_SUCCESS(status))
        return status;
    SHORT volume = 0;
    status = UsbAudio.GetVolume(unit, UCHAR(channel + 1), &volume);
    if (NT_SUCCESS(status))
        *level = KsLevelFromUsb(volume);
    return status;
}

NTSTATUS CUSBAudioAdapter::SetVolume(ULONG node, LONG channel, LONG level)
{
    PAGED_CODE();
    SHORT volume = UsbVolumeFromKs(level);
    if (channel != AllChannels) {
        CUSBAudioFeatureUnit* unit = nullptr;
        NTSTATUS status = FindChannelUnit(this, node, channel, 0, &unit);
        if (!NT_SUCCESS(status))
            return status;
        return UsbAudio.SetVolume(unit, UCHAR(channel + 1), volume);
    }
    CUSBAudioFeatureUnit* unit = FindNodeFeatureUnit(this, node);
    if (!unit) {
        TraceError("node %u: no feature unit", node);
        return STATUS_INVALID_PARAMETER;
    }
    ULONG channels = LogicalChannels(unit);
    if (channels == 0) {
        TraceError("node %u: volume for every channel of a unit without channels", node);
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG usbChannel = 1; usbChannel <= channels; ++usbChannel) {
        NTSTATUS status = UsbAudio.SetVolume(unit, UCHAR(usbChannel), volume);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::GetVolumeRange(ULONG node, LONG channel, PLONG minimum, PLONG maximum, PULONG step)
{
    PAGED_CODE();
    if (!minimum || !maximum || !step)
        return STATUS_INVALID_PARAMETER;
    *minimum = 0;
    *maximum = 0;
    *step = 0;
    CUSBAudioFeatureUnit* unit = nullptr;
    NTSTATUS status = FindChannelUnit(this, node, channel, 0, &unit);
    if (!NT_SUCCESS(status))
        return status;
    SHORT low = 0;
    SHORT high = 0;
    USHORT resolution = 0;
    status = UsbAudio.GetVolumeRange(unit, UCHAR(channel + 1), &low, &high, &resolution);
    // A 1.0 device's values read before a failing request are kept, as the class layer keeps them.
    *minimum = LONG(low) * UsbToKsScale;
    *maximum = LONG(high) * UsbToKsScale;
    *step = ULONG(resolution) * UsbToKsScale;
    return status;
}

// KS mute has one value per channel, the device one for the unit: every
// channel reads and sets the master channel.
NTSTATUS CUSBAudioAdapter::GetMute(ULONG node, LONG channel, PULONG mute)
{
    PAGED_CODE();
    if (!mute)
        return STATUS_INVALID_PARAMETER;
    *mute = 0;
    CUSBAudioFeatureUnit* unit = nullptr;
    NTSTATUS status = FindChannelUnit(this, node, channel, AllChannels, &unit);
    if (!NT_SUCCESS(status))
        return status;
    UCHAR value = 0;
    status = UsbAudio.GetMute(unit, MasterChannel, &value);
    if (NT_SUCCESS(status))
        *mute = value ? 1 : 0;
    return status;
}

NTSTATUS CUSBAudioAdapter::SetMute(ULONG node, LONG channel, ULONG mute)
{
    PAGED_CODE();
    CUSBAudioFeatureUnit* unit = nullptr;
    NTSTATUS status = FindChannelUnit(this, node, channel, AllChannels, &unit);
    if (!NT_SUCCESS(status))
        return status;
    return UsbAudio.SetMute(unit, MasterChannel, mute ? 1 : 0);
}

// ---------------------------------------------------------------------------
// The property requests

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::PropertyAudioLevel(PPCPROPERTY_REQUEST request)
{
    PAGED_CODE();
    if (!request || !request->PropertyItem || !request->PropertyItem->Set ||
        !IsEqualGUID(*request->PropertyItem->Set, KSPROPSETID_Audio)) {
        TraceError("audio property: no request or another set");
        return STATUS_UNSUCCESSFUL;
    }
    if (request->Node == MAXULONG) {
        TraceError("audio property %u: not aimed at a node", request->PropertyItem->Id);
        return STATUS_UNSUCCESSFUL;
    }
    switch (request->PropertyItem->Id) {
    case KSPROPERTY_AUDIO_VOLUMELEVEL:
        return VolumeProperty(this, request);
    case KSPROPERTY_AUDIO_MUTE:
        return MuteProperty(this, request);
    default:
        TraceError("node %u: audio property %u not served", request->Node, request->PropertyItem->Id);
        return STATUS_UNSUCCESSFUL;
    }
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::PropertyJack(PPCPROPERTY_REQUEST request)
{
    PAGED_CODE();
    if (!request || !request->PropertyItem) {
        TraceError("jack property: no request");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG id = request->PropertyItem->Id;
    if (id != KSPROPERTY_JACK_DESCRIPTION && id != KSPROPERTY_JACK_DESCRIPTION2) {
        TraceError("jack property %u not served", id);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    ULONG pin = 0;
    if (!ReadInstanceWord(request, &pin)) {
        TraceError("jack property %u: instance of %u bytes", id, request->InstanceSize);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    JackPin found = {};
    if (!FindJackPin(this, pin, &found)) {
        TraceError("jack property %u: no pin %u in the registered filter", id, pin);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return FillBasicSupport(request, AccessGetBasicSupport, NoPropertyType);

    ULONG need = id == KSPROPERTY_JACK_DESCRIPTION ? sizeof(JackDescriptionReply) : sizeof(JackDescription2Reply);
    ULONG offered = request->ValueSize;
    NTSTATUS status = CheckPropertyValueSize(request, need, 0);
    if (!NT_SUCCESS(status)) {
        if (status != STATUS_BUFFER_OVERFLOW)
            TraceError("pin %u: jack property %u value of %u bytes refused 0x%08X", pin, id, offered, (ULONG)status);
        return status;
    }
    // The descriptions are read-only.
    if (!(request->Verb & KSPROPERTY_TYPE_GET)) {
        TraceError("pin %u: jack property %u verb 0x%08X refused", pin, id, request->Verb);
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!found.Bridge) {
        TraceEvents(TraceFlagNotice, "pin %u: jack property %u on a streaming pin", pin, id);
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    ULONG connectors = found.Terminal ? found.Terminal->GetConnectors() : CUSBAudioTerminal::ConnectorsUnknown;
    if (id == KSPROPERTY_JACK_DESCRIPTION) {
        JackDescriptionReply reply = {};
        reply.Item.Size = sizeof(reply);
        reply.Item.Count = 1;
        reply.Jack.ChannelMapping = JackChannelMapping;
        reply.Jack.ConnectionType = eConnTypeUnknown;
        reply.Jack.GeoLocation = JackGeoLocation;
        reply.Jack.GenLocation = eGenLocPrimaryBox;
        reply.Jack.PortConnection = ePortConnJack;
        // A jack that cannot tell counts as connected.
        reply.Jack.IsConnected = connectors == 0 ? FALSE : TRUE;
        RtlCopyMemory(request->Value, &reply, sizeof(reply));
        request->ValueSize = sizeof(reply);
    } else {
        JackDescription2Reply reply = {};
        reply.Item.Size = sizeof(reply);
        reply.Item.Count = 1;
        reply.Jack.JackCapabilities =
            connectors == CUSBAudioTerminal::ConnectorsUnknown ? 0 : JACKDESC2_PRESENCE_DETECT_CAPABILITY;
        RtlCopyMemory(request->Value, &reply, sizeof(reply));
        request->ValueSize = sizeof(reply);
    }
    TraceEvents(TraceFlagControl, "pin %u: jack property %u, connectors 0x%08X", pin, id, connectors);
    return STATUS_SUCCESS;
}
