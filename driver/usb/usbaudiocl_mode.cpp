// Controls, clock validity and stream mode of CUSBAudioCL: the volume and
// mute operations on a feature unit that the KS property handlers call, the
// clock-validity question the streaming engine asks before it streams, and
// the vendor request that switches every streaming interface between PCM
// and native DSD streaming.
//
// Every value a GET brings back reaches user mode through the property
// handlers, so the outputs are cleared before the request is sent: a failed
// or refused request leaves zeros, never stale kernel memory. Short replies
// already fail in SendEntityRequest.
#include "usbaudiocl.h"

#include "trace.h"

namespace {

constexpr UCHAR CurRequest = UAC2_CUR;          // CUR in both releases (GET_CUR is 0x80 | CUR)
constexpr UCHAR RangeRequest = UAC2_RANGE;      // 2.0
// 1.0: GET_MIN, GET_MAX and GET_RES without the GET bit.
constexpr UCHAR Uac1MinRequest = 2;
constexpr UCHAR Uac1MaxRequest = 3;
constexpr UCHAR Uac1ResRequest = 4;

constexpr USHORT MuteLength = 1;
constexpr USHORT VolumeLength = 2;
// 2.0 volume RANGE as read: wNumSubRanges, then the first {wMIN, wMAX, wRES}.
constexpr USHORT VolumeRangeLength = 8;
constexpr ULONG VolumeRangeMinOffset = 2;
constexpr ULONG VolumeRangeMaxOffset = 4;
constexpr ULONG VolumeRangeResOffset = 6;

// Vendor request to a streaming interface, no data stage: wValue the mode,
// wIndex the interface number.
constexpr UCHAR StreamModeRequestType = USB_REQUEST_TYPE_VENDOR | BMREQUEST_TO_INTERFACE;
constexpr UCHAR StreamModeRequest = 0x00;

NTSTATUS SendStreamMode(CUSBAudioCL* device, const StreamingInterface* node, USHORT mode)
{
    NTSTATUS status =
        device->ControlRequest(StreamModeRequestType, StreamModeRequest, mode, node->InterfaceNumber, 0, nullptr);
    if (!NT_SUCCESS(status))
        TraceError("interface %u: stream mode %u refused 0x%08X", node->InterfaceNumber, mode, (ULONG)status);
    return status;
}

}  // namespace

// ---------------------------------------------------------------------------
// Mute and volume

NTSTATUS CUSBAudioCL::GetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR* mute)
{
    PAGED_CODE();
    if (!mute)
        return STATUS_INVALID_PARAMETER;
    *mute = 0;
    if (!unit)
        return STATUS_INVALID_PARAMETER;
    UCHAR value = 0;
    NTSTATUS status = unit->Request(channel, CUSBAudioFeatureUnit::MuteControl, CUSBAudioFeatureUnit::DirectionGet,
                                    CurRequest, &value, MuteLength);
    if (NT_SUCCESS(status))
        *mute = value;
    return status;
}

NTSTATUS CUSBAudioCL::SetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR mute)
{
    PAGED_CODE();
    if (!unit)
        return STATUS_INVALID_PARAMETER;
    return unit->Request(channel, CUSBAudioFeatureUnit::MuteControl, CUSBAudioFeatureUnit::DirectionSet, CurRequest,
                         &mute, MuteLength);
}

NTSTATUS CUSBAudioCL::GetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT* volume)
{
    PAGED_CODE();
    if (!volume)
        return STATUS_INVALID_PARAMETER;
    *volume = 0;
    if (!unit)
        return STATUS_INVALID_PARAMETER;
    UCHAR value[VolumeLength] = {};
    NTSTATUS status = unit->Request(channel, CUSBAudioFeatureUnit::VolumeControl, CUSBAudioFeatureUnit::DirectionGet,
                                    CurRequest, value, sizeof(value));
    if (NT_SUCCESS(status))
        *volume = (SHORT)ReadLe16(value);
    return status;
}

NTSTATUS CUSBAudioCL::SetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT volume)
{
    PAGED_CODE();
    if (!unit)
        return STATUS_INVALID_PARAMETER;
    UCHAR value[VolumeLength] = {(UCHAR)volume, (UCHAR)((USHORT)volume >> 8)};
    return unit->Request(channel, CUSBAudioFeatureUnit::VolumeControl, CUSBAudioFeatureUnit::DirectionSet,
                         CurRequest, value, sizeof(value));
}

NTSTATUS CUSBAudioCL::GetVolumeRange(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT* minimum, SHORT* maximum,
                                     USHORT* resolution)
{
    PAGED_CODE();
    if (!minimum || !maximum || !resolution)
        return STATUS_INVALID_PARAMETER;
    *minimum = 0;
    *maximum = 0;
    *resolution = 0;
    if (!unit)
        return STATUS_INVALID_PARAMETER;

    if (IsAudio20()) {
        // Only the first subrange is read; it carries the limits a caller shows.
        UCHAR range[VolumeRangeLength] = {};
        NTSTATUS status = unit->Request(channel, CUSBAudioFeatureUnit::VolumeControl,
                                        CUSBAudioFeatureUnit::DirectionGet, RangeRequest, range, sizeof(range));
        if (!NT_SUCCESS(status))
            return status;
        // No subrange: the bytes after the count describe nothing.
        if (ReadLe16(range) == 0) {
            TraceError("feature unit %u channel %u: volume range without subranges", unit->GetId(), channel);
            return STATUS_DEVICE_PROTOCOL_ERROR;
        }
        *minimum = (SHORT)ReadLe16(range + VolumeRangeMinOffset);
        *maximum = (SHORT)ReadLe16(range + VolumeRangeMaxOffset);
        *resolution = ReadLe16(range + VolumeRangeResOffset);
        return STATUS_SUCCESS;
    }

    // 1.0: one request per value, in this order; the first failure stops.
    struct Part {
        UCHAR Request;
        USHORT* Out;
    };
    const Part parts[] = {
        {Uac1MinRequest, (USHORT*)minimum},
        {Uac1MaxRequest, (USHORT*)maximum},
        {Uac1ResRequest, resolution},
    };
    for (const Part& part : parts) {
        UCHAR value[VolumeLength] = {};
        NTSTATUS status = unit->Request(channel, CUSBAudioFeatureUnit::VolumeControl,
                                        CUSBAudioFeatureUnit::DirectionGet, part.Request, value, sizeof(value));
        if (!NT_SUCCESS(status))
            return status;
        *part.Out = ReadLe16(value);
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Clock validity

bool CUSBAudioCL::IsClockStable(UCHAR direction)
{
    PAGED_CODE();
    // 1.0 clocks cannot be asked; they follow the endpoint's rate at once.
    if (!IsAudio20())
        return true;
    StreamingInterface* node = GetNode(direction);
    if (!node) {
        TraceError("clock validity: no %s interface", direction ? "capture" : "render");
        return false;
    }
    CUSBAudioClockEntity* clock = GetClock(node);
    if (!clock) {
        TraceError("clock validity: interface %u has no clock", node->InterfaceNumber);
        return false;
    }
    return clock->IsValid() != FALSE;
}

// ---------------------------------------------------------------------------
// Stream mode

NTSTATUS CUSBAudioCL::SetStreamMode(USHORT mode)
{
    PAGED_CODE();
    // Interfaces before a failure keep the new mode: each record says what
    // its interface last accepted.
    for (StreamingInterface* node = StreamingInterfaces; node; node = node->Next) {
        NTSTATUS status = SendStreamMode(this, node, mode);
        if (!NT_SUCCESS(status))
            return status;
        node->StreamMode = mode;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioCL::RestoreStreamMode()
{
    PAGED_CODE();
    for (StreamingInterface* node = StreamingInterfaces; node; node = node->Next) {
        NTSTATUS status = SendStreamMode(this, node, node->StreamMode);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

USHORT CUSBAudioCL::GetStreamMode() const
{
    return StreamingInterfaces ? StreamingInterfaces->StreamMode : 0;
}
