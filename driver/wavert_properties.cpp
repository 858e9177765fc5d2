// Property handlers of the WaveRT filter that the automation tables of the
// filter descriptor name (usb/filterdesc.h), and the value-size and
// basic-support rules every handler shares. The jack and audio handlers hand
// the request to the adapter of the miniport it is aimed at
// (adapter_properties.cpp). The port calls the handlers at
// PASSIVE_LEVEL in the requesting thread; they take no lock.
#include "usb/filterdesc.h"

#include "adapter.h"
#include "trace.h"
#include "wavert.h"

namespace {

// {9C41E6D2-7B08-4A3F-B6E5-2D90C73F1A48}
constexpr GUID ComponentProductId = { 0x9C41E6D2, 0x7B08, 0x4A3F, { 0xB6, 0xE5, 0x2D, 0x90, 0xC7, 0x3F, 0x1A, 0x48 } };
// {3F8D2B6A-E415-4C97-9A02-6B5E1D7C84F3}
constexpr GUID ComponentNameId = { 0x3F8D2B6A, 0xE415, 0x4C97, { 0x9A, 0x02, 0x6B, 0x5E, 0x1D, 0x7C, 0x84, 0xF3 } };
constexpr ULONG ComponentVersion = 1;
constexpr ULONG ComponentRevision = 0;

}  // namespace

NTSTATUS CheckPropertyValueSize(PPCPROPERTY_REQUEST request, ULONG need, ULONG minInstance)
{
    if (!request)
        return STATUS_INVALID_PARAMETER;
    if (need == 0) {
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (request->ValueSize == 0) {
        request->ValueSize = need;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (request->ValueSize < need || request->InstanceSize < minInstance) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize == need && request->Value)
        return STATUS_SUCCESS;
    request->ValueSize = 0;
    return STATUS_UNSUCCESSFUL;
}

NTSTATUS FillBasicSupport(PPCPROPERTY_REQUEST request, ULONG access, ULONG type)
{
    if (!request)
        return STATUS_INVALID_PARAMETER;
    if (request->ValueSize < sizeof(ULONG) || !request->Value) {
        request->ValueSize = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (request->ValueSize < sizeof(KSPROPERTY_DESCRIPTION)) {
        *static_cast<ULONG*>(request->Value) = access;
        request->ValueSize = sizeof(ULONG);
        return STATUS_SUCCESS;
    }
    auto* description = static_cast<KSPROPERTY_DESCRIPTION*>(request->Value);
    RtlZeroMemory(description, sizeof(*description));
    description->AccessFlags = access;
    description->DescriptionSize = sizeof(KSPROPERTY_DESCRIPTION);
    if (type != NoPropertyType) {
        description->PropTypeSet.Set = KSPROPTYPESETID_General;
        description->PropTypeSet.Id = type;
    }
    request->ValueSize = sizeof(KSPROPERTY_DESCRIPTION);
    return STATUS_SUCCESS;
}

NTSTATUS ComponentIdHandler(PPCPROPERTY_REQUEST request)
{
    PAGED_CODE();
    if (!request || !request->PropertyItem || request->PropertyItem->Id != KSPROPERTY_GENERAL_COMPONENTID) {
        TraceError("component id: request for another property");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (request->Verb & KSPROPERTY_TYPE_BASICSUPPORT)
        return FillBasicSupport(request, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT, NoPropertyType);

    // Only the exact size is answered, a size query included.
    NTSTATUS status = CheckPropertyValueSize(request, sizeof(KSCOMPONENTID), 0);
    if (!NT_SUCCESS(status)) {
        TraceError("component id: value of %u bytes refused, 0x%08X", request->ValueSize, (ULONG)status);
        request->ValueSize = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (!(request->Verb & KSPROPERTY_TYPE_GET)) {
        TraceError("component id: verb 0x%08X refused", request->Verb);
        request->ValueSize = 0;
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    auto* id = static_cast<KSCOMPONENTID*>(request->Value);
    INIT_MMREG_MID(&id->Manufacturer, MM_MICROSOFT);
    id->Product = ComponentProductId;
    id->Component = GUID_NULL;
    id->Name = ComponentNameId;
    id->Version = ComponentVersion;
    id->Revision = ComponentRevision;
    request->ValueSize = sizeof(KSCOMPONENTID);
    return STATUS_SUCCESS;
}

namespace {

// The adapter of the miniport a request is aimed at (MajorTarget), with a
// reference the caller releases, or NULL when the target is not this
// driver's miniport or has no adapter.
IUSBAudioAdapter* ReferenceTargetAdapter(PPCPROPERTY_REQUEST request)
{
    if (!request || !request->MajorTarget)
        return nullptr;
    IUSBAudioWaveRT* miniport = nullptr;
    if (!NT_SUCCESS(request->MajorTarget->QueryInterface(IID_IUSBAudioWaveRT, reinterpret_cast<PVOID*>(&miniport))) ||
        !miniport)
        return nullptr;
    IUSBAudioAdapter* adapter = static_cast<CUSBAudioWaveRT*>(miniport)->GetAdapter();
    if (adapter)
        adapter->AddRef();
    miniport->Release();
    return adapter;
}

}  // namespace

NTSTATUS JackPropertyHandler(PPCPROPERTY_REQUEST request)
{
    PAGED_CODE();
    IUSBAudioAdapter* adapter = ReferenceTargetAdapter(request);
    if (!adapter) {
        TraceError("jack property: the target has no adapter");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = adapter->PropertyJack(request);
    adapter->Release();
    return status;
}

NTSTATUS AudioPropertyHandler(PPCPROPERTY_REQUEST request)
{
    PAGED_CODE();
    IUSBAudioAdapter* adapter = ReferenceTargetAdapter(request);
    if (!adapter) {
        TraceError("audio property: the target has no adapter");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    NTSTATUS status = adapter->PropertyAudioLevel(request);
    adapter->Release();
    return status;
}
