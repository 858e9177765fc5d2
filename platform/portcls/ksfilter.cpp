// Filters of a WaveRT subdevice: one per open of its interface. A filter
// answers the pin properties a client needs to choose a pin and a format
// (counts, data flow, communication, data ranges, data intersection through
// the miniport, signal-processing modes), hands the rest to the miniport's
// automation tables, and creates pins.
//
// A pin create is an IRP_MJ_CREATE relative to the filter's file object,
// named KSSTRING_Pin, a backslash and the binary KSPIN_CONNECT with its
// KSDATAFORMAT (the client's bytes, checked here before the miniport sees
// them). The port accepts a format when the miniport's DataRangeIntersection
// of the format, taken as a range of its own values, with one of the pin's
// data ranges gives that same format back (channels, rate and sample size),
// and the format's own fields agree with each other.
#include <algorithm>
#include <cstring>

#include "portcls/pcinternal.h"

namespace portcls {

namespace {

// sizeof of a string literal counts its terminating zero, so one character is taken off. CreatePin
// compares this many characters and expects the backslash at exactly this index.
constexpr size_t PinPrefixChars = sizeof(KSSTRING_Pin) / sizeof(WCHAR) - 1;

// Rounds up to a multiple of eight and leaves a multiple alone: 92 plus 7 is 99, and clearing the
// low three bits gives 96, while 96 stays 96. The list writer and the list walkers below share it,
// so both sides place entries at the same offsets.
ULONG AlignQuad(ULONG n)
{
    return (n + FILE_QUAD_ALIGNMENT) & ~ULONG(FILE_QUAD_ALIGNMENT);
}

// GUID_NULL on either side is a wildcard: a range that leaves a GUID null accepts whatever the
// other side names there. Otherwise the two must be identical.
bool GuidMatches(const GUID& a, const GUID& b)
{
    return IsEqualGUID(a, GUID_NULL) || IsEqualGUID(b, GUID_NULL) || IsEqualGUID(a, b);
}

// Compares the kind of data and nothing else; channels, sample sizes and rates are left to the
// miniport's intersection or to the limits test in FormatAdmitted. That function passes a
// KSDATAFORMAT as the client side, which works because KS declares both names for the same
// structure.
bool RangeMatches(const KSDATARANGE* client, const KSDATARANGE* mine)
{
    return GuidMatches(client->MajorFormat, mine->MajorFormat) && GuidMatches(client->SubFormat, mine->SubFormat) &&
           GuidMatches(client->Specifier, mine->Specifier);
}

// The pin a KSP_PIN request names, or NULL.
const PCPIN_DESCRIPTOR* RequestedPin(CPortWaveRT* port, PropertyCall& call, ULONG* id)
{
    // Callers test the input length first, so they can answer a short request with
    // STATUS_INVALID_BUFFER_SIZE and report a NULL from here as a bad pin id.
    const KSP_PIN* request = call.InputAs<KSP_PIN>();
    if (!request)
        return nullptr;
    *id = request->PinId;
    return port->Pin(request->PinId);
}

// Walks the ranges twice, once to add up the size and once to copy, and both passes must align
// alike or the copy would run past the size that was checked. Ranges of 84 and 64 bytes give 8,
// then 92, aligned to 96, then 160; nothing is padded after the last one.
NTSTATUS AnswerDataRanges(const PCPIN_DESCRIPTOR* pin, PropertyCall& call)
{
    std::vector<PKSDATARANGE> ranges = PinDataRanges(pin);
    ULONG size = sizeof(KSMULTIPLE_ITEM);
    for (PKSDATARANGE r : ranges)
        size = AlignQuad(size) + r->FormatSize;
    call.ValueSize = size;
    // An empty output buffer is a size query. ValueSize is set before either refusal, so the size
    // needed is on record whether the buffer is missing or merely short.
    if (call.OutputLength == 0)
        return STATUS_BUFFER_OVERFLOW;
    if (call.OutputLength < size)
        return STATUS_BUFFER_TOO_SMALL;
    auto* item = reinterpret_cast<KSMULTIPLE_ITEM*>(call.Output.data());
    item->Size = size;
    item->Count = static_cast<ULONG>(ranges.size());
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    for (PKSDATARANGE r : ranges) {
        at = AlignQuad(at);
        std::memcpy(call.Output.data() + at, r, r->FormatSize);
        at += r->FormatSize;
    }
    return STATUS_SUCCESS;
}

// The client's ranges follow the KSP_PIN as a KSMULTIPLE_ITEM; each is
// checked to lie inside the item before the miniport reads it.
PC_CALLS_DRIVER
NTSTATUS AnswerDataIntersection(CPortWaveRT* port, ULONG pinId, const PCPIN_DESCRIPTOR* pin, PropertyCall& call)
{
    if (call.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    const ULONG base = sizeof(KSP_PIN);
    // The next test subtracts base from the input size; this one makes sure that the subtraction
    // cannot wrap and that the item header can be read.
    if (call.Input.size() < base + sizeof(KSMULTIPLE_ITEM))
        return STATUS_INVALID_BUFFER_SIZE;
    KSMULTIPLE_ITEM item;
    std::memcpy(&item, call.Input.data() + base, sizeof(item));
    // Size includes the header itself, so 8 describes an empty list. With a Count of 0 such a list
    // ends in STATUS_NO_MATCH, and with a Count of 1 the walk finds no room for a range and
    // reports a bad size.
    if (item.Size < sizeof(KSMULTIPLE_ITEM) || item.Size > call.Input.size() - base)
        return STATUS_INVALID_BUFFER_SIZE;
    // The client's ranges are read in a copy that starts on a quad boundary.
    std::vector<uint64_t> copy((item.Size + 7) / 8);
    std::memcpy(copy.data(), call.Input.data() + base, item.Size);
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(copy.data());

    // The reference keeps the miniport alive across the calls in the loop, which is why errors
    // found during the walk break out to the Release below instead of returning.
    PMINIPORTWAVERT miniport = port->ReferenceMiniport();
    if (!miniport)
        return STATUS_DEVICE_REMOVED;
    std::vector<PKSDATARANGE> mine = PinDataRanges(pin);
    NTSTATUS status = STATUS_NO_MATCH;
    ULONG at = sizeof(KSMULTIPLE_ITEM);
    // Ranges are tried in the client's order, and the first one the miniport settles ends both
    // loops. Count is the client's number, so the room left is checked on each turn: a Count of 5
    // with space for two ranges fails on the third, unless an earlier one was settled.
    for (ULONG n = 0; n < item.Count && status == STATUS_NO_MATCH; ++n) {
        at = AlignQuad(at);
        // Alignment can carry the offset past the end: after a 68-byte range in a 76-byte item, 76
        // becomes 80. Testing at against Size first keeps the unsigned subtraction from wrapping.
        if (at > item.Size || item.Size - at < sizeof(KSDATARANGE)) {
            status = STATUS_INVALID_BUFFER_SIZE;
            break;
        }
        auto* client = reinterpret_cast<const KSDATARANGE*>(bytes + at);
        if (client->FormatSize < sizeof(KSDATARANGE) || client->FormatSize > item.Size - at) {
            status = STATUS_INVALID_BUFFER_SIZE;
            break;
        }
        at += client->FormatSize;
        if (client->Flags & KSDATARANGE_ATTRIBUTES) {
            // Its attribute list follows; it is skipped, not matched.
            at = AlignQuad(at);
            KSMULTIPLE_ITEM attributes;
            if (at > item.Size || item.Size - at < sizeof(attributes)) {
                status = STATUS_INVALID_BUFFER_SIZE;
                break;
            }
            std::memcpy(&attributes, bytes + at, sizeof(attributes));
            if (attributes.Size < sizeof(attributes) || attributes.Size > item.Size - at) {
                status = STATUS_INVALID_BUFFER_SIZE;
                break;
            }
            at += attributes.Size;
        }
        for (PKSDATARANGE range : mine) {
            if (!RangeMatches(client, range))
                continue;
            ULONG length = 0;
            NTSTATUS result = miniport->DataRangeIntersection(
                pinId, const_cast<PKSDATARANGE>(client), range, call.OutputLength,
                call.OutputLength ? call.Output.data() : nullptr, &length);
            // These three mean that this pair of ranges does not fit, and the pin's next range is
            // tried. Anything else is the final answer, errors included, and its length is passed
            // on in ValueSize.
            if (result == STATUS_NO_MATCH || result == STATUS_NOT_SUPPORTED || result == STATUS_NOT_IMPLEMENTED)
                continue;
            status = result;
            call.ValueSize = length;
            if (NT_SUCCESS(result) && length > call.OutputLength) {
                // The miniport claims to have written more than it was given.
                status = STATUS_BUFFER_OVERFLOW;
            }
            break;
        }
    }
    miniport->Release();
    return status;
}

// Asks the miniport twice, first for the number of modes and then for the modes themselves,
// because the size of the reply has to be known before the client's buffer can be judged.
PC_CALLS_DRIVER
NTSTATUS AnswerModes(CPortWaveRT* port, ULONG pinId, PropertyCall& call)
{
    if (call.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    PMINIPORTWAVERT miniport = port->ReferenceMiniport();
    if (!miniport)
        return STATUS_DEVICE_REMOVED;
    PMINIPORTAUDIOSIGNALPROCESSING modes = nullptr;
    NTSTATUS status =
        miniport->QueryInterface(IID_IMiniportAudioSignalProcessing, reinterpret_cast<PVOID*>(&modes));
    // A successful QueryInterface returns a pointer with its own reference, so the miniport's can
    // be given back before the result is examined.
    miniport->Release();
    if (!NT_SUCCESS(status) || !modes)
        return STATUS_NOT_SUPPORTED;
    ULONG count = 0;
    status = modes->GetModes(pinId, nullptr, &count);
    // The miniport may report the count with success or with STATUS_BUFFER_TOO_SMALL, and both are
    // accepted. Three modes make a reply of 8 + 3 * 16 = 56 bytes.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
        ULONG size = sizeof(KSMULTIPLE_ITEM) + count * sizeof(GUID);
        call.ValueSize = size;
        if (call.OutputLength == 0) {
            status = STATUS_BUFFER_OVERFLOW;
        } else if (call.OutputLength < size) {
            status = STATUS_BUFFER_TOO_SMALL;
        } else {
            // An empty result still gets one element, so the copy of zero bytes further down has a
            // valid source pointer.
            std::vector<GUID> list(count ? count : 1);
            ULONG room = count;
            status = count ? modes->GetModes(pinId, list.data(), &room) : STATUS_SUCCESS;
            if (NT_SUCCESS(status)) {
                // The second call may report another number than the first. The smaller one is
                // used, which keeps the copy inside both the list and the buffer measured earlier,
                // and the header and ValueSize are then set to match it.
                room = std::min(room, count);
                auto* header = reinterpret_cast<KSMULTIPLE_ITEM*>(call.Output.data());
                header->Size = sizeof(KSMULTIPLE_ITEM) + room * sizeof(GUID);
                header->Count = room;
                std::memcpy(call.Output.data() + sizeof(KSMULTIPLE_ITEM), list.data(), room * sizeof(GUID));
                call.ValueSize = header->Size;
            }
        }
    }
    modes->Release();
    return status;
}

// The caller must have checked that the port has a descriptor, as DispatchProperty does; it is
// used here without a test.
PC_CALLS_DRIVER
NTSTATUS AnswerPinProperty(CPortFilter* filter, PropertyCall& call)
{
    CPortWaveRT* port = filter->Port();
    const PCFILTER_DESCRIPTOR* descriptor = port->Descriptor();
    ULONG id = call.Property()->Id;
    // The pin count belongs to the whole filter, so it is answered before the request is required
    // to name a pin.
    if (id == KSPROPERTY_PIN_CTYPES) {
        if (call.Verb() != KSPROPERTY_TYPE_GET)
            return STATUS_INVALID_DEVICE_REQUEST;
        return call.Reply<ULONG>(descriptor->PinCount);
    }
    ULONG pinId = 0;
    if (call.Input.size() < sizeof(KSP_PIN))
        return STATUS_INVALID_BUFFER_SIZE;
    const PCPIN_DESCRIPTOR* pin = RequestedPin(port, call, &pinId);
    if (!pin)
        return STATUS_INVALID_PARAMETER;
    if (call.Verb() != KSPROPERTY_TYPE_GET)
        return STATUS_INVALID_DEVICE_REQUEST;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    switch (id) {
    case KSPROPERTY_PIN_CINSTANCES:
        // The limit comes first and the number in use second. Another create can change the number
        // right after it is read; the decision that counts is made when CreatePin claims an
        // instance.
        return call.Reply(KSPIN_CINSTANCES{pin->MaxFilterInstanceCount, filter->Instances(pinId)});
    case KSPROPERTY_PIN_GLOBALCINSTANCES:
        return call.Reply(KSPIN_CINSTANCES{pin->MaxGlobalInstanceCount, port->GlobalInstances(pinId)});
    case KSPROPERTY_PIN_NECESSARYINSTANCES:
        return call.Reply<ULONG>(pin->MinFilterInstanceCount);
    case KSPROPERTY_PIN_DATAFLOW:
        return call.Reply(ks.DataFlow);
    case KSPROPERTY_PIN_COMMUNICATION:
        return call.Reply(ks.Communication);
    case KSPROPERTY_PIN_CATEGORY:
        if (!ks.Category)
            return STATUS_NOT_FOUND;
        return call.Reply(*ks.Category);
    case KSPROPERTY_PIN_DATARANGES:
        return AnswerDataRanges(pin, call);
    case KSPROPERTY_PIN_DATAINTERSECTION:
        return AnswerDataIntersection(port, pinId, pin, call);
    default:
        return STATUS_NOT_FOUND;
    }
}

// Once IoCompleteRequest has been called the IRP may be gone, so the caller gets the status from
// the argument and must not touch the IRP again.
NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The wave format of a connection's KSDATAFORMAT, inside its FormatSize.
const WAVEFORMATEX* WaveOf(const KSDATAFORMAT* format)
{
    // The specifier decides how the bytes behind KSDATAFORMAT are read, and FormatSize must cover
    // 64 + 18 = 82 bytes before they are. The pointer returned points into the caller's format and
    // lives no longer than it.
    if (!IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX) ||
        format->FormatSize < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX))
        return nullptr;
    return &reinterpret_cast<const KSDATAFORMAT_WAVEFORMATEX*>(format)->WaveFormatEx;
}

// Whether a data range of the pin admits the format, as described at the top.
PC_CALLS_DRIVER
bool FormatAdmitted(PMINIPORTWAVERT miniport, ULONG pinId, const PCPIN_DESCRIPTOR* pin, const KSDATAFORMAT* format)
{
    const WAVEFORMATEX* wave = WaveOf(format);
    // The derived fields must follow from the others: two channels of 16 bits give a block of 2 *
    // 2 = 4 bytes, and at 48000 Hz that makes 192000 bytes per second.
    if (!wave || wave->nChannels == 0 || wave->nBlockAlign != wave->nChannels * (wave->wBitsPerSample / 8) ||
        wave->nAvgBytesPerSec != wave->nBlockAlign * wave->nSamplesPerSec)
        return false;
    const GUID* subFormat = &format->SubFormat;
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // The extensible tail is read only when both the wave header's own cbSize and the outer
        // FormatSize cover it. Valid bits may be fewer than the container's, such as 24 in 32, but
        // not more, and the two subformats must agree.
        if (wave->cbSize < WaveFormatExtensibleExtraBytes ||
            format->FormatSize < sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE))
            return false;
        auto* ext = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        if (ext->Samples.wValidBitsPerSample > wave->wBitsPerSample || !IsEqualGUID(ext->SubFormat, format->SubFormat))
            return false;
        subFormat = &ext->SubFormat;
    }
    for (PKSDATARANGE range : PinDataRanges(pin)) {
        if (!RangeMatches(format, range) || range->FormatSize < sizeof(KSDATARANGE_AUDIO))
            continue;
        // The format becomes a range with equal ends: 48000 Hz and 16 bits set both frequencies to
        // 48000 and both sample sizes to 16. FormatSize is that of the audio range, and Flags is
        // cleared because no attribute list follows this local structure.
        KSDATARANGE_AUDIO client{};
        client.DataRange = *format;
        client.DataRange.FormatSize = sizeof(KSDATARANGE_AUDIO);
        client.DataRange.Flags = 0;
        client.MaximumChannels = wave->nChannels;
        client.MinimumBitsPerSample = client.MaximumBitsPerSample = wave->wBitsPerSample;
        client.MinimumSampleFrequency = client.MaximumSampleFrequency = wave->nSamplesPerSec;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
        ULONG length = 0;
        NTSTATUS status = miniport->DataRangeIntersection(pinId, &client.DataRange, range, sizeof(result), &result,
                                                          &length);
        if (status == STATUS_NOT_IMPLEMENTED) {
            // The port's own intersection: the format inside the range's limits.
            auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
            if (wave->nChannels <= audio->MaximumChannels && wave->wBitsPerSample >= audio->MinimumBitsPerSample &&
                wave->wBitsPerSample <= audio->MaximumBitsPerSample &&
                wave->nSamplesPerSec >= audio->MinimumSampleFrequency &&
                wave->nSamplesPerSec <= audio->MaximumSampleFrequency)
                return true;
            continue;
        }
        // The answer is compared only if the reported length covers a plain wave format and does
        // not exceed the local result.
        if (!NT_SUCCESS(status) || length < sizeof(KSDATAFORMAT) + sizeof(WAVEFORMATEX) || length > sizeof(result))
            continue;
        const WAVEFORMATEX& answer = result.WaveFormatExt.Format;
        // KSDATARANGE_AUDIO has no lower limit for channels, so a miniport may answer a stereo
        // request with a mono format. Comparing the fields turns such an answer into a mismatch.
        if (answer.nChannels == wave->nChannels && answer.nSamplesPerSec == wave->nSamplesPerSec &&
            answer.wBitsPerSample == wave->wBitsPerSample && IsEqualGUID(result.DataFormat.SubFormat, *subFormat))
            return true;
    }
    return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// CPortFilter

CPortFilter::CPortFilter(CPortWaveRT* port, std::u16string subdevice)
    : KsObjectHeader(KsKind::Filter), PortObject(port), Subdevice(std::move(subdevice))
{
    // The constructor takes a reference but no object count, although the destructor gives one
    // back. The creator must have had a successful OpenObject first, as CreatePin does for pins.
    PortObject->AddRef();
    // Without a descriptor Local stays empty, and ClaimInstance then refuses every pin id.
    if (const PCFILTER_DESCRIPTOR* d = PortObject->Descriptor())
        Local.assign(d->PinCount, 0);
    Count().FilterOpens++;
    Count().LiveFilters++;
}

CPortFilter::~CPortFilter()
{
    // CloseObject still uses the port, so the reference has to go last.
    PortObject->CloseObject();
    PortObject->Release();
    Count().LiveFilters--;
}

// The limit test and the increment share one hold of the lock; apart, two creates could both see
// the last free instance and both take it. Each success must be paired with one ReturnInstance.
bool CPortFilter::ClaimInstance(ULONG pin)
{
    const PCPIN_DESCRIPTOR* descriptor = PortObject->Pin(pin);
    std::lock_guard<std::mutex> lock(Lock);
    if (!descriptor || pin >= Local.size() || Local[pin] >= descriptor->MaxFilterInstanceCount)
        return false;
    ++Local[pin];
    return true;
}

// An unknown pin or a count already at zero is ignored, so the unsigned count cannot wrap.
void CPortFilter::ReturnInstance(ULONG pin)
{
    std::lock_guard<std::mutex> lock(Lock);
    if (pin < Local.size() && Local[pin])
        --Local[pin];
}

ULONG CPortFilter::Instances(ULONG pin)
{
    std::lock_guard<std::mutex> lock(Lock);
    return pin < Local.size() ? Local[pin] : 0;
}

// Chooses who answers: node requests go to the node's automation table, pin and signal-processing
// mode requests to the helpers above, and the rest to the filter's own table.
PC_CALLS_DRIVER
NTSTATUS CPortFilter::DispatchProperty(PIRP irp)
{
    const PCFILTER_DESCRIPTOR* descriptor = PortObject->Descriptor();
    if (!descriptor)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    return DispatchPropertyIrp(irp, [&](PropertyCall& call) -> NTSTATUS {
        const KSPROPERTY* property = call.Property();
        if (property->Flags & KSPROPERTY_TYPE_TOPOLOGY) {
            const KSNODEPROPERTY* request = call.InputAs<KSNODEPROPERTY>();
            if (!request)
                return STATUS_INVALID_BUFFER_SIZE;
            if (request->NodeId >= descriptor->NodeCount)
                return STATUS_INVALID_PARAMETER;
            // The entries are NodeSize bytes apart, which the descriptor sets, so the address is
            // computed in bytes and not by indexing PCNODE_DESCRIPTOR. The product is taken in
            // SIZE_T to keep it from overflowing 32 bits.
            auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(
                reinterpret_cast<const UCHAR*>(descriptor->Nodes) + SIZE_T(request->NodeId) * descriptor->NodeSize);
            PMINIPORTWAVERT miniport = PortObject->ReferenceMiniport();
            if (!miniport)
                return STATUS_DEVICE_REMOVED;
            NTSTATUS status = CallAutomationTable(node->AutomationTable, call, miniport, nullptr, request->NodeId,
                                                  sizeof(KSNODEPROPERTY));
            miniport->Release();
            return status;
        }
        if (IsEqualGUID(property->Set, KSPROPSETID_Pin))
            return AnswerPinProperty(this, call);
        if (IsEqualGUID(property->Set, KSPROPSETID_AudioSignalProcessing) &&
            property->Id == KSPROPERTY_AUDIOSIGNALPROCESSING_MODES) {
            ULONG pinId = 0;
            if (call.Input.size() < sizeof(KSP_PIN))
                return STATUS_INVALID_BUFFER_SIZE;
            if (!RequestedPin(PortObject, call, &pinId))
                return STATUS_INVALID_PARAMETER;
            return AnswerModes(PortObject, pinId, call);
        }
        PMINIPORTWAVERT miniport = PortObject->ReferenceMiniport();
        if (!miniport)
            return STATUS_DEVICE_REMOVED;
        // MAXULONG stands in the place where the branch above passes a node id, as this request
        // names none.
        NTSTATUS status = CallAutomationTable(descriptor->AutomationTable, call, miniport, nullptr, MAXULONG,
                                              sizeof(KSPROPERTY));
        miniport->Release();
        return status;
    });
}

// ---------------------------------------------------------------------------
// Pin creation

PC_CALLS_DRIVER
NTSTATUS CreatePin(ReservedArea* area, PIRP irp, CPortFilter* filter)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    CPortWaveRT* port = filter->Port();
    // Completes the IRP as well as counting the refusal, so each use must return at once and leave
    // the IRP alone.
    auto refuse = [&](NTSTATUS status) {
        Count().PinCreatesRefused++;
        return Complete(irp, status);
    };
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        if (area->Device->SurpriseRemoved || area->Device->Removed)
            return refuse(STATUS_DELETE_PENDING);
    }
    const PCFILTER_DESCRIPTOR* descriptor = port->Descriptor();
    if (!descriptor)
        return refuse(STATUS_INVALID_DEVICE_REQUEST);

    // KSSTRING_Pin, a backslash, then the binary create parameters.
    std::u16string_view name(file->FileName.Buffer ? file->FileName.Buffer : u"",
                             file->FileName.Length / sizeof(WCHAR));
    if (name.size() <= PinPrefixChars || name.substr(0, PinPrefixChars) != KSSTRING_Pin ||
        name[PinPrefixChars] != u'\\')
        return refuse(STATUS_OBJECT_NAME_NOT_FOUND);
    size_t bytes = (name.size() - PinPrefixChars - 1) * sizeof(WCHAR);
    // Both fixed structures must fit before any field of theirs is read; the variable part is
    // measured from FormatSize afterwards.
    if (bytes < sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT))
        return refuse(STATUS_INVALID_BUFFER_SIZE);
    // A copy that starts on a quad boundary: the parameters follow an odd
    // number of characters.
    std::vector<uint64_t> copy((bytes + 7) / 8);
    std::memcpy(copy.data(), name.data() + PinPrefixChars + 1, bytes);
    auto* connect = reinterpret_cast<const KSPIN_CONNECT*>(copy.data());
    auto* format = reinterpret_cast<const KSDATAFORMAT*>(connect + 1);
    size_t formatRoom = bytes - sizeof(KSPIN_CONNECT);
    if (format->FormatSize < sizeof(KSDATAFORMAT) || format->FormatSize > formatRoom)
        return refuse(STATUS_INVALID_BUFFER_SIZE);
    if (format->Flags & KSDATAFORMAT_ATTRIBUTES) {
        // The attribute list the flag announces must follow the format.
        size_t at = AlignQuad(format->FormatSize);
        KSMULTIPLE_ITEM attributes{};
        if (at > formatRoom || formatRoom - at < sizeof(attributes))
            return refuse(STATUS_INVALID_PARAMETER);
        std::memcpy(&attributes, reinterpret_cast<const UCHAR*>(format) + at, sizeof(attributes));
        if (attributes.Size < sizeof(attributes) || attributes.Size > formatRoom - at)
            return refuse(STATUS_INVALID_PARAMETER);
    }

    const PCPIN_DESCRIPTOR* pin = port->Pin(connect->PinId);
    if (!pin)
        return refuse(STATUS_INVALID_PARAMETER);
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    // A client can open only a pin that receives requests, which KS calls a sink; this says
    // nothing about the direction of the audio.
    if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_BOTH)
        return refuse(STATUS_INVALID_DEVICE_REQUEST);
    if (!IsEqualGUID(connect->Interface.Set, KSINTERFACESETID_Standard) ||
        connect->Interface.Id != KSINTERFACE_STANDARD_LOOPED_STREAMING ||
        !IsEqualGUID(connect->Medium.Set, KSMEDIUMSETID_Standard) || connect->Medium.Id != KSMEDIUM_TYPE_ANYINSTANCE ||
        connect->PinToHandle)
        return refuse(STATUS_NO_MATCH);

    if (TakeFault(Fault::PinCreate))
        return refuse(STATUS_INSUFFICIENT_RESOURCES);
    PMINIPORTWAVERT miniport = port->ReferenceMiniport();
    if (!miniport)
        return refuse(STATUS_DEVICE_REMOVED);
    if (!FormatAdmitted(miniport, connect->PinId, pin, format)) {
        miniport->Release();
        Count().FormatsRefused++;
        return refuse(STATUS_NO_MATCH);
    }
    // From here on each failure undoes the earlier steps in reverse: filter instance, global
    // instance, then the port's object count. A new step needs its undo in every later branch.
    if (!filter->ClaimInstance(connect->PinId)) {
        miniport->Release();
        return refuse(STATUS_DEVICE_BUSY);
    }
    if (!port->ClaimGlobalInstance(connect->PinId)) {
        filter->ReturnInstance(connect->PinId);
        miniport->Release();
        return refuse(STATUS_DEVICE_BUSY);
    }
    if (!port->OpenObject()) {
        port->ReturnGlobalInstance(connect->PinId);
        filter->ReturnInstance(connect->PinId);
        miniport->Release();
        return refuse(STATUS_DEVICE_REMOVED);
    }

    const auto* formatBytes = reinterpret_cast<const uint8_t*>(format);
    // The pin takes over both instances and the object count; its destructor returns them, so they
    // must not be returned by hand after this point.
    auto* created = new CPortPin(filter, connect->PinId, ks.DataFlow == KSPIN_DATAFLOW_OUT,
                                 std::vector<uint8_t>(formatBytes, formatBytes + format->FormatSize));
    NTSTATUS status = created->Create(miniport);
    miniport->Release();
    if (!NT_SUCCESS(status)) {
        delete created;     // returns the instances and the port's object count
        return refuse(status);
    }
    // Stored as a pointer to the KsObjectHeader base, so code that reads this void pointer must
    // cast it to that type first. It is set before completion, when the client may start to use
    // the file.
    file->FsContext = static_cast<KsObjectHeader*>(created);
    Count().PinCreates++;
    return Complete(irp, STATUS_SUCCESS);
}

}  // namespace portcls
