#include "entities.h"

#include <ntstrsafe.h>

#include "trace.h"
#include "usbaudiocl.h"

namespace {

// Sampling-frequency RANGE: wNumSubRanges, then {dMIN, dMAX, dRES} of 4
// bytes each. The first read is a probe for the count.
constexpr USHORT RangeProbeLength = 16;
constexpr ULONG RangeHeaderLength = 2;
constexpr ULONG SubrangeLength = 12;
constexpr ULONG MaxRangeLength = 0xFFFF;    // wLength is 16 bits: at most 5461 subranges

constexpr UCHAR ClockValidityReadable = 0x04;   // clock source bmControls bits 3..2 = x1
// A control's two bits in bmControls: 01 read-only, 11 read-write; 00 is
// absent and 10 undefined (neither readable nor writable here).
constexpr UCHAR ControlAccessMask = 0x03;
constexpr UCHAR ControlReadable = 0x01;
constexpr UCHAR ControlReadWrite = 0x03;
constexpr ULONG MultiplierSourceOffset = 4;     // bCSourceID of a clock multiplier
constexpr ULONG MultiplierControlsOffset = 5;
constexpr USHORT FrequencyLength = 4;
constexpr USHORT ConnectorClusterLength = 6;    // bNrChannels, bmChannelConfig, iChannelNames
constexpr UCHAR SelectorFirstPinOffset = 5;

constexpr UCHAR Uac2ControlBits = 2;
constexpr UCHAR Uac2MaxControls = 16;       // 2 bits each in 32
constexpr UCHAR Uac1MaxControls = 32;       // 1 bit each in at most 4 bytes
constexpr UCHAR Uac1MaxControlBytes = 4;

// The feature-unit requests the driver sends; anything else is refused
// before it reaches the device. Version 0: both releases.
struct FeatureRequestRule {
    UCHAR Control;
    UCHAR Version;
    UCHAR FirstRequest;
    UCHAR LastRequest;
    USHORT Length;
};
constexpr FeatureRequestRule FeatureRequestRules[] = {
    { CUSBAudioFeatureUnit::MuteControl,   0, UAC2_CUR,   UAC2_CUR,   1 },
    { CUSBAudioFeatureUnit::VolumeControl, 2, UAC2_CUR,   UAC2_CUR,   2 },
    { CUSBAudioFeatureUnit::VolumeControl, 2, UAC2_RANGE, UAC2_RANGE, 8 },  // wNumSubRanges and the first subrange
    { CUSBAudioFeatureUnit::VolumeControl, 1, 1,          4,          2 },  // CUR, MIN, MAX, RES
};

// The lowest and highest rate of one {dMIN, dMAX, dRES} subrange inside the
// window [low, high], on the subrange's grid; false when none lies in it.
// A resolution of 0 with dMIN != dMAX is taken as continuous.
bool SubrangeInWindow(ULONG dMIN, ULONG dMAX, ULONG dRES, ULONG low, ULONG high, ULONG* first, ULONG* last)
{
    if (dMIN > dMAX || dMAX < low || dMIN > high)
        return false;
    // A resolution of 0 names its two bounds and nothing between them (the
    // rates FindSubrange accepts).
    if (dRES == 0) {
        bool minIn = dMIN >= low && dMIN <= high;
        bool maxIn = dMAX >= low && dMAX <= high;
        if (!minIn && !maxIn)
            return false;
        *first = minIn ? dMIN : dMAX;
        *last = maxIn ? dMAX : dMIN;
        return true;
    }
    ULONGLONG a = dMIN, b = dMAX;
    if (a < low)
        a = dRES ? dMIN + ((ULONGLONG)(low - dMIN) + dRES - 1) / dRES * dRES : low;
    if (b > high)
        b = dRES ? dMIN + (ULONGLONG)(high - dMIN) / dRES * dRES : high;
    if (a > b || a > dMAX || b < dMIN)
        return false;
    *first = (ULONG)a;
    *last = (ULONG)b;
    return true;
}

void PutLe32(UCHAR* p, ULONG value)
{
    p[0] = (UCHAR)value;
    p[1] = (UCHAR)(value >> 8);
    p[2] = (UCHAR)(value >> 16);
    p[3] = (UCHAR)(value >> 24);
}

}  // namespace

// ---------------------------------------------------------------------------
// CUSBAudioEntity

CUSBAudioEntity::CUSBAudioEntity(CUSBAudioCL* owner, const UCHAR* descriptor, EntityKind kind)
    : Next(nullptr), Descriptor(descriptor), Owner(owner), Kind(kind)
{
}

void CUSBAudioEntity::Dump()
{
    TraceEvents(TraceFlagDetail, "entity: bLength %u bDescriptorType 0x%02X bDescriptorSubtype 0x%02X bUnitID %u",
                Descriptor[0], Descriptor[1], Descriptor[2], Descriptor[3]);
}

UCHAR CUSBAudioEntity::GetId() { return Descriptor[3]; }

BOOLEAN CUSBAudioEntity::IsAudio20() const { return Owner->IsAudio20(); }

NTSTATUS CUSBAudioEntity::FormatName(char* buffer, ULONG size, const char* format)
{
    return RtlStringCchPrintfA(buffer, size, format, (LONG)GetId());
}

CUSBAudioEntity* CUSBAudioEntity::FindSignalSource(UCHAR id)
{
    CUSBAudioEntity* e = Owner->FindEntity(id);
    if (!e || e == this || e->Kind == EntityKind::OutputTerminal || e->IsClock())
        return nullptr;
    if (IsAudio20() && e->GetSubtype() == UAC2_CLOCK_MULTIPLIER)
        return nullptr;
    return e;
}

NTSTATUS CUSBAudioEntity::Send(UCHAR requestType, UCHAR request, UCHAR selector, UCHAR channel, USHORT length,
                               void* data, ULONG* returned)
{
    return Owner->SendEntityRequest(requestType, request, selector, channel, GetId(), length, data, returned);
}

CUSBAudioClockEntity::~CUSBAudioClockEntity() = default;

// ---------------------------------------------------------------------------
// CUSBAudioClockSource

NTSTATUS CUSBAudioClockSource::Init() { return IsAudio20() ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED; }

NTSTATUS CUSBAudioClockSource::GetName(char* buffer, ULONG size)
{
    return FormatName(buffer, size, "ClockSource(%ld)");
}

NTSTATUS CUSBAudioClockSource::GetFrequency(ULONG* rate)
{
    PAGED_CODE();
    UCHAR value[FrequencyLength] = {};
    NTSTATUS status = Send(UAC_GET_REQUEST, UAC2_CUR, UAC2_CS_SAM_FREQ_CONTROL, 0, sizeof(value), value);
    if (NT_SUCCESS(status))
        *rate = ReadLe32(value);
    return status;
}

NTSTATUS CUSBAudioClockSource::ReadRanges(UCHAR** block, ULONG* subranges)
{
    PAGED_CODE();
    *block = nullptr;
    *subranges = 0;
    UCHAR probe[RangeProbeLength] = {};
    ULONG returned = 0;
    NTSTATUS status = Send(UAC_GET_REQUEST, UAC2_RANGE, UAC2_CS_SAM_FREQ_CONTROL, 0, sizeof(probe), probe, &returned);
    if (!NT_SUCCESS(status))
        return status;
    if (returned < RangeHeaderLength) {
        TraceError("clock %u: RANGE reply of %u bytes has no subrange count", GetId(), returned);
        return STATUS_DEVICE_PROTOCOL_ERROR;
    }
    ULONG count = ReadLe16(probe);
    ULONG size = RangeHeaderLength + SubrangeLength * count;
    if (size > MaxRangeLength) {
        TraceError("clock %u: %u subranges do not fit one request", GetId(), count);
        return STATUS_UNSUCCESSFUL;
    }
    auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, UsbAudioPoolTag));
    if (!buffer) {
        TraceError("clock %u: no memory for %u subranges", GetId(), count);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    status = Send(UAC_GET_REQUEST, UAC2_RANGE, UAC2_CS_SAM_FREQ_CONTROL, 0, (USHORT)size, buffer, &returned);
    if (!NT_SUCCESS(status)) {
        ExFreePoolWithTag(buffer, 0);
        return status;
    }
    // Only the subranges that arrived whole are read.
    ULONG arrived = returned >= RangeHeaderLength ? (returned - RangeHeaderLength) / SubrangeLength : 0;
    if (arrived < count)
        TraceEvents(TraceFlagDetail, "clock %u: %u of %u subranges arrived", GetId(), arrived, count);
    *block = buffer;
    *subranges = arrived < count ? arrived : count;
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioClockSource::GetRange(ULONG* minimum, ULONG* maximum, ULONG lowLimit, ULONG highLimit)
{
    PAGED_CODE();
    UCHAR* block;
    ULONG count;
    NTSTATUS status = ReadRanges(&block, &count);
    if (!NT_SUCCESS(status))
        return status;
    // A clock the host cannot set runs at its current rate; the window is
    // that rate when the ranges hold it. An unreadable rate leaves the ranges.
    ULONG current = 0;
    if (!IsFrequencyWritable() && NT_SUCCESS(GetFrequency(&current)) && current != 0) {
        ULONG at = 0;
        if (FindSubrange(block, count, current, &at) && current >= lowLimit && current <= highLimit)
            lowLimit = highLimit = current;
    }
    *minimum = 0;
    *maximum = 0;
    // Only what lies inside the window counts: a subrange outside it adds
    // nothing, one across its edge adds its rates inside it.
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* subrange = block + RangeHeaderLength + SubrangeLength * i;
        ULONG first = 0, last = 0;
        if (!SubrangeInWindow(ReadLe32(subrange), ReadLe32(subrange + 4), ReadLe32(subrange + 8), lowLimit,
                              highLimit, &first, &last))
            continue;
        if (*minimum == 0 || first < *minimum)
            *minimum = first;
        if (last > *maximum)
            *maximum = last;
    }
    ExFreePoolWithTag(block, 0);
    return STATUS_SUCCESS;
}

BOOLEAN CUSBAudioClockSource::FindSubrange(const UCHAR* block, ULONG count, ULONG rate, ULONG* index)
{
    for (ULONG i = 0; i < count; ++i) {
        const UCHAR* subrange = block + RangeHeaderLength + SubrangeLength * i;
        ULONG dMIN = ReadLe32(subrange);
        ULONG dMAX = ReadLe32(subrange + 4);
        ULONG dRES = ReadLe32(subrange + 8);
        // A resolution of 0 offers its bounds only: one rate, or two when
        // they differ (devices list a pair of rates that way).
        bool named = dRES == 0 ? rate == dMIN || rate == dMAX : (rate - dMIN) % dRES == 0;
        if (dMIN <= rate && rate <= dMAX && named) {
            *index = i;
            return TRUE;
        }
    }
    return FALSE;
}

BOOLEAN CUSBAudioClockSource::IsFrequencyWritable() const
{
    return (Descriptor[5] & ControlAccessMask) == ControlReadWrite;
}

NTSTATUS CUSBAudioClockSource::IsFrequencySupported(ULONG rate)
{
    PAGED_CODE();
    UCHAR* block;
    ULONG count;
    NTSTATUS status = ReadRanges(&block, &count);
    if (!NT_SUCCESS(status))
        return status;
    ULONG at = 0;
    status = FindSubrange(block, count, rate, &at) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    ExFreePoolWithTag(block, 0);
    // A clock the host cannot set supports the rate it runs at, nothing else.
    ULONG current = 0;
    if (NT_SUCCESS(status) && !IsFrequencyWritable() && NT_SUCCESS(GetFrequency(&current)) && current != rate)
        status = STATUS_NOT_SUPPORTED;
    return status;
}

NTSTATUS CUSBAudioClockSource::SetFrequency(ULONG rate)
{
    PAGED_CODE();
    if (IsFrequencyWritable()) {
        UCHAR value[FrequencyLength];
        PutLe32(value, rate);
        return Send(UAC_SET_REQUEST, UAC2_CUR, UAC2_CS_SAM_FREQ_CONTROL, 0, sizeof(value), value);
    }
    // Read-only or absent: nothing is written. The clock gives the rate
    // when it already runs at it.
    ULONG current = 0;
    NTSTATUS status = GetFrequency(&current);
    if (NT_SUCCESS(status) && current == rate)
        return STATUS_SUCCESS;
    TraceError("clock %u: frequency not settable (bmControls 0x%02X), runs at %u Hz, %u Hz refused", GetId(),
               Descriptor[5], current, rate);
    return STATUS_NOT_SUPPORTED;
}

BOOLEAN CUSBAudioClockSource::IsValid()
{
    PAGED_CODE();
    if (!(Descriptor[5] & ClockValidityReadable))
        return TRUE;
    UCHAR valid = 0;
    NTSTATUS status = Send(UAC_GET_REQUEST, UAC2_CUR, UAC2_CS_CLOCK_VALID_CONTROL, 0, sizeof(valid), &valid);
    return NT_SUCCESS(status) && valid != 0;
}

// ---------------------------------------------------------------------------
// CUSBAudioClockSelector

CUSBAudioClockSelector::CUSBAudioClockSelector(CUSBAudioCL* owner, const UCHAR* descriptor)
    : CUSBAudioClockEntity(owner, descriptor, EntityKind::ClockSelector), State(ChainState::Unresolved), Height(0)
{
    RtlZeroMemory(UsablePins, sizeof(UsablePins));
}

NTSTATUS CUSBAudioClockSelector::Init()
{
    if (!IsAudio20())
        return STATUS_NOT_SUPPORTED;
    ResolveChain(0);
    return STATUS_SUCCESS;
}

BOOLEAN CUSBAudioClockSelector::ResolveChain(ULONG depth)
{
    if (State == ChainState::Resolved)
        return Height > 0;
    // On the walk already: this pin would close a cycle. Too deep: the walk
    // stops before the kernel stack is at risk.
    if (State == ChainState::Resolving || depth >= MaxChainDepth)
        return FALSE;
    State = ChainState::Resolving;
    UCHAR height = 0;
    for (ULONG i = 0; i < GetPinCount(); ++i) {
        UCHAR id = Descriptor[SelectorFirstPinOffset + i];
        CUSBAudioEntity* e = Owner->FindEntity(id);
        BOOLEAN usable = FALSE;
        UCHAR below = 0;
        if (e && e->GetKind() == EntityKind::ClockSource) {
            usable = TRUE;
        } else if (e && e->GetKind() == EntityKind::ClockSelector) {
            auto* selector = static_cast<CUSBAudioClockSelector*>(e);
            usable = selector->ResolveChain(depth + 1) && selector->Height < MaxChainDepth;
            below = selector->Height;
        }
        if (!usable) {
            TraceError("clock selector %u: pin %u (clock %u) leads to no clock source", GetId(), i + 1, id);
            continue;
        }
        UsablePins[i / 8] |= (UCHAR)(1u << (i % 8));
        if (below + 1 > height)
            height = below + 1;
    }
    Height = height;
    State = ChainState::Resolved;
    return Height > 0;
}

NTSTATUS CUSBAudioClockSelector::GetName(char* buffer, ULONG size)
{
    return FormatName(buffer, size, "ClockSelector(%ld)");
}

ULONG CUSBAudioClockSelector::GetSourceId(LONG index)
{
    if (index < 0 || (ULONG)index >= GetPinCount())
        return NoEntityId;
    return Descriptor[SelectorFirstPinOffset + index];
}

CUSBAudioClockEntity* CUSBAudioClockSelector::GetPinClock(ULONG index)
{
    if (index >= GetPinCount() || !(UsablePins[index / 8] & (1u << (index % 8))))
        return nullptr;
    return AsClock(Owner->FindEntity(Descriptor[SelectorFirstPinOffset + index]));
}

NTSTATUS CUSBAudioClockSelector::GetSelectedPin(UCHAR* pin)
{
    PAGED_CODE();
    if (GetPinCount() == 0) {
        TraceError("clock selector %u has no input pins", GetId());
        return STATUS_UNSUCCESSFUL;
    }
    if (GetPinCount() == 1) {
        *pin = 1;
        return STATUS_SUCCESS;
    }
    return Send(UAC_GET_REQUEST, UAC2_CUR, UAC2_CX_CLOCK_SELECTOR_CONTROL, 0, sizeof(*pin), pin);
}

NTSTATUS CUSBAudioClockSelector::SelectPin(UCHAR pin)
{
    PAGED_CODE();
    return Send(UAC_SET_REQUEST, UAC2_CUR, UAC2_CX_CLOCK_SELECTOR_CONTROL, 0, sizeof(pin), &pin);
}

CUSBAudioClockEntity* CUSBAudioClockSelector::SelectedClock(NTSTATUS* status)
{
    UCHAR pin = 0;
    *status = GetSelectedPin(&pin);
    if (!NT_SUCCESS(*status))
        return nullptr;
    CUSBAudioClockEntity* clock = pin >= 1 ? GetPinClock(pin - 1u) : nullptr;
    if (!clock) {
        TraceError("clock selector %u: pin %u of %u selects no clock", GetId(), pin, GetPinCount());
        *status = STATUS_NOT_SUPPORTED;
    }
    return clock;
}

NTSTATUS CUSBAudioClockSelector::GetFrequency(ULONG* rate)
{
    PAGED_CODE();
    NTSTATUS status;
    CUSBAudioClockEntity* clock = SelectedClock(&status);
    return clock ? clock->GetFrequency(rate) : status;
}

BOOLEAN CUSBAudioClockSelector::IsValid()
{
    PAGED_CODE();
    NTSTATUS status;
    CUSBAudioClockEntity* clock = SelectedClock(&status);
    return clock ? clock->IsValid() : FALSE;
}

BOOLEAN CUSBAudioClockSelector::IsSelectorWritable() const
{
    return (Descriptor[SelectorFirstPinOffset + GetPinCount()] & ControlAccessMask) == ControlReadWrite;
}

NTSTATUS CUSBAudioClockSelector::GetRange(ULONG* minimum, ULONG* maximum, ULONG lowLimit, ULONG highLimit)
{
    PAGED_CODE();
    *minimum = 0;
    *maximum = 0;
    // A selector the host cannot switch offers what its selected clock offers.
    if (!IsSelectorWritable()) {
        NTSTATUS status;
        CUSBAudioClockEntity* clock = SelectedClock(&status);
        return clock ? clock->GetRange(minimum, maximum, lowLimit, highLimit) : status;
    }
    // A pin that leads to no clock (traced when the selector was resolved)
    // offers nothing; the other pins still do.
    NTSTATUS status = GetPinCount() ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS;
    BOOLEAN answered = FALSE;
    for (ULONG i = 0; i < GetPinCount(); ++i) {
        CUSBAudioClockEntity* clock = GetPinClock(i);
        if (!clock)
            continue;
        ULONG low = 0, high = 0;
        status = clock->GetRange(&low, &high, lowLimit, highLimit);
        // A clock that cannot tell its range (an external input without a
        // frequency control stalls the request), or has none, adds nothing.
        if (!NT_SUCCESS(status))
            continue;
        answered = TRUE;
        if (low == 0 && high == 0)
            continue;
        if (*minimum == 0 || low < *minimum)
            *minimum = low;
        if (*maximum == 0 || high > *maximum)
            *maximum = high;
    }
    // The range is the pins' that answered; only when none did is it a failure.
    return answered ? STATUS_SUCCESS : status;
}

NTSTATUS CUSBAudioClockSelector::IsFrequencySupported(ULONG rate)
{
    PAGED_CODE();
    if (!IsSelectorWritable()) {
        NTSTATUS status;
        CUSBAudioClockEntity* clock = SelectedClock(&status);
        return clock ? clock->IsFrequencySupported(rate) : status;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < GetPinCount(); ++i) {
        CUSBAudioClockEntity* clock = GetPinClock(i);
        if (!clock)
            continue;
        status = clock->IsFrequencySupported(rate);
        if (NT_SUCCESS(status))
            return STATUS_SUCCESS;
    }
    return status;
}

NTSTATUS CUSBAudioClockSelector::SetFrequency(ULONG rate)
{
    PAGED_CODE();
    // Read-only or absent: the selector is not written; the selected clock
    // gives the rate or the rate is refused.
    if (!IsSelectorWritable()) {
        NTSTATUS status;
        CUSBAudioClockEntity* clock = SelectedClock(&status);
        if (!clock)
            return status;
        status = clock->IsFrequencySupported(rate);
        if (NT_SUCCESS(status))
            status = clock->SetFrequency(rate);
        if (!NT_SUCCESS(status))
            TraceError("clock selector %u cannot be switched: its clock %u refuses %u Hz", GetId(), clock->GetId(),
                       rate);
        return status;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    for (ULONG i = 0; i < GetPinCount(); ++i) {
        CUSBAudioClockEntity* clock = GetPinClock(i);
        if (!clock)
            continue;
        status = clock->IsFrequencySupported(rate);
        if (NT_SUCCESS(status))
            status = clock->SetFrequency(rate);
        if (NT_SUCCESS(status))
            status = SelectPin((UCHAR)(i + 1));
        if (NT_SUCCESS(status))
            return STATUS_SUCCESS;
    }
    return status;
}

// ---------------------------------------------------------------------------
// Terminals

CUSBAudioTerminal::~CUSBAudioTerminal() = default;

// A clock multiplier's output runs at its input clock's rate only when its
// ratio is 1:1; controls the descriptor declares absent leave the ratio to
// the device, and it is taken as 1:1, the only ratio a host could stream
// with. The device answers class requests only once configured.
NTSTATUS CUSBAudioTerminal::CheckClockMultiplier()
{
    PAGED_CODE();
    if (!Multiplier || !Clock)
        return STATUS_SUCCESS;
    const UCHAR controls = Multiplier->Descriptor[MultiplierControlsOffset];
    USHORT ratio[2] = { 1, 1 };
    const UCHAR selectors[2] = { UAC2_CM_NUMERATOR_CONTROL, UAC2_CM_DENOMINATOR_CONTROL };
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; NT_SUCCESS(status) && i < 2; ++i) {
        if (!((controls >> (2 * i)) & ControlReadable))
            continue;
        UCHAR value[2] = {};
        status = Owner->SendEntityRequest(UAC_GET_REQUEST, UAC2_CUR, selectors[i], 0, Multiplier->GetId(),
                                          sizeof(value), value, nullptr);
        ratio[i] = ReadLe16(value);
    }
    if (NT_SUCCESS(status) && (ratio[0] == 0 || ratio[0] != ratio[1]))
        status = STATUS_NOT_SUPPORTED;
    if (!NT_SUCCESS(status)) {
        // As with a clock link that names nothing: every clock operation of
        // this terminal answers STATUS_NOT_SUPPORTED.
        TraceError("terminal %u: clock multiplier %u at %u/%u (0x%08X), no rate to stream at", GetId(),
                   Multiplier->GetId(), ratio[0], ratio[1], (ULONG)status);
        Clock = nullptr;
    }
    return status;
}

NTSTATUS CUSBAudioTerminal::ResolveClock()
{
    Clock = nullptr;
    if (!IsAudio20())
        return STATUS_SUCCESS;
    UCHAR id = Descriptor[ClockIdOffset()];
    CUSBAudioEntity* linked = Owner->FindEntity(id);
    Multiplier = nullptr;
    if (linked && linked->GetKind() == EntityKind::DummyUnit && linked->GetSubtype() == UAC2_CLOCK_MULTIPLIER) {
        Multiplier = linked;
        linked = Owner->FindEntity(linked->Descriptor[MultiplierSourceOffset]);
    }
    Clock = AsClock(linked);
    if (!Clock) {
        TraceError("terminal %u: bCSourceID %u names no clock", GetId(), id);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

ULONG CUSBAudioTerminal::GetClockSourceId() { return IsAudio20() ? Descriptor[ClockIdOffset()] : NoEntityId; }

USHORT CUSBAudioTerminal::GetControls() { return IsAudio20() ? ReadLe16(Descriptor + ControlsOffset()) : 0; }

BOOLEAN CUSBAudioTerminal::HasControl(UCHAR control)
{
    if (control >= ControlCount()) {
        TraceError("terminal %u has no control %u", GetId(), control);
        return FALSE;
    }
    USHORT controls = GetControls();
    switch ((controls >> (Uac2ControlBits * control)) & 3) {
    case 1:     // read-only
    case 3:     // read-write
        return TRUE;
    case 2:
        TraceError("terminal %u: control %u undefined in bmControls 0x%04X", GetId(), control, controls);
        return FALSE;
    default:
        return FALSE;
    }
}

ULONG CUSBAudioTerminal::GetConnectors()
{
    PAGED_CODE();
    if (!HasControl(ConnectorControl)) {
        if (IsInputTerminal())
            TraceEvents(TraceFlagDetail, "terminal %u: connector not readable", GetId());
        return ConnectorsUnknown;
    }
    UCHAR cluster[ConnectorClusterLength] = {};
    NTSTATUS status = Send(UAC_GET_REQUEST, UAC2_CUR, UAC2_TE_CONNECTOR_CONTROL, 0, sizeof(cluster), cluster);
    if (!NT_SUCCESS(status))
        return ConnectorsUnknown;
    return cluster[0] != 0 ? 1 : 0;     // bNrChannels 0: nothing plugged in
}

USHORT CUSBAudioTerminal::GetTerminalType()
{
    constexpr USHORT UsbUndefined = 0x0100;
    if (!Descriptor) {
        TraceError("terminal without a descriptor");
        return UsbUndefined;
    }
    return ReadLe16(Descriptor + 4);
}

NTSTATUS CUSBAudioInputTerminal::Init() { return ResolveClock(); }

NTSTATUS CUSBAudioInputTerminal::GetName(char* buffer, ULONG size) { return FormatName(buffer, size, "IT(%ld)"); }

NTSTATUS CUSBAudioOutputTerminal::Init()
{
    UCHAR id = Descriptor[7];
    Source = FindSignalSource(id);
    // The clock is resolved also when the source is not, so that a clock
    // user never meets a half-initialised terminal.
    NTSTATUS status = ResolveClock();
    if (!Source) {
        TraceError("terminal %u: bSourceID %u names no source", GetId(), id);
        return STATUS_NOT_SUPPORTED;
    }
    return status;
}

NTSTATUS CUSBAudioOutputTerminal::GetName(char* buffer, ULONG size) { return FormatName(buffer, size, "OT(%ld)"); }

ULONG CUSBAudioOutputTerminal::GetSourceId(LONG index) { return Source ? Descriptor[7] : NoEntityId; }

// ---------------------------------------------------------------------------
// CUSBAudioFeatureUnit

NTSTATUS CUSBAudioFeatureUnit::Init()
{
    UCHAR id = Descriptor[4];
    Source = FindSignalSource(id);
    if (!Source) {
        TraceError("feature unit %u: bSourceID %u names no source", GetId(), id);
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioFeatureUnit::GetName(char* buffer, ULONG size) { return FormatName(buffer, size, "Feature(%ld)"); }

ULONG CUSBAudioFeatureUnit::GetSourceId(LONG index) { return Source ? Descriptor[4] : NoEntityId; }

ULONG CUSBAudioFeatureUnit::GetChannelCount()
{
    ULONG length = Descriptor[0];
    if (IsAudio20())
        return length < 6 ? 0 : (length - 6) / 4;
    ULONG controlSize = Descriptor[5];
    return length < 7 || controlSize == 0 ? 0 : (length - 7) / controlSize;
}

BOOLEAN CUSBAudioFeatureUnit::HasChannelControl(UCHAR channel, UCHAR control, UCHAR access)
{
    if (channel >= GetChannelCount())
        return FALSE;
    if (IsAudio20()) {
        if (control >= Uac2MaxControls)
            return FALSE;
        ULONG bits = ReadLe32(Descriptor + 5 + 4 * channel);
        ULONG mask = (ULONG)(access & 3) << (Uac2ControlBits * control);
        return (bits & mask) == mask;
    }
    if (control >= Uac1MaxControls)
        return FALSE;
    ULONG controlSize = Descriptor[5];
    const UCHAR* entry = Descriptor + 6 + controlSize * channel;
    ULONG bits = 0;
    for (ULONG i = 0; i < controlSize && i < Uac1MaxControlBytes; ++i)
        bits |= (ULONG)entry[i] << (8 * i);
    return (bits & (1u << control)) != 0;
}

BOOLEAN CUSBAudioFeatureUnit::HasAnyChannelControl(UCHAR control)
{
    ULONG channels = GetChannelCount();
    if (channels > 255)
        channels = 255;
    for (ULONG channel = 0; channel < channels; ++channel) {
        if (HasChannelControl((UCHAR)channel, control, AccessRead))
            return TRUE;
    }
    return FALSE;
}

BOOLEAN CUSBAudioFeatureUnit::IsRequestAllowed(UCHAR control, UCHAR request, USHORT length)
{
    UCHAR version = IsAudio20() ? 2 : 1;
    for (const FeatureRequestRule& rule : FeatureRequestRules) {
        if (rule.Control == control && (rule.Version == 0 || rule.Version == version) &&
            request >= rule.FirstRequest && request <= rule.LastRequest && length == rule.Length)
            return TRUE;
    }
    return FALSE;
}

NTSTATUS CUSBAudioFeatureUnit::Request(UCHAR channel, UCHAR control, UCHAR direction, UCHAR request, void* data,
                                       USHORT length)
{
    PAGED_CODE();
    if (!IsRequestAllowed(control, request, length)) {
        TraceError("feature unit %u: control %u request %u of %u bytes is not sent", GetId(), control, request,
                   length);
        return STATUS_NOT_SUPPORTED;
    }
    UCHAR access = direction ? AccessRead : AccessWrite;
    if (!HasChannelControl(channel, control, access)) {
        TraceError("feature unit %u: channel %u lacks control %u for %s", GetId(), channel, control,
                   direction ? "reading" : "writing");
        return STATUS_NOT_SUPPORTED;
    }
    UCHAR requestType = direction ? UAC_GET_REQUEST : UAC_SET_REQUEST;
    UCHAR code = IsAudio20() ? request : (UCHAR)(request | direction);
    return Send(requestType, code, (UCHAR)(control + 1), channel, length, data);
}

// ---------------------------------------------------------------------------
// Units the driver recognises without driving them

NTSTATUS CUSBAudioProcessingUnit::GetName(char* buffer, ULONG size)
{
    return FormatName(buffer, size, "Processing(%ld)");
}

NTSTATUS CUSBAudioDummyUnit::GetName(char* buffer, ULONG size) { return FormatName(buffer, size, "Dummy(%ld)"); }
