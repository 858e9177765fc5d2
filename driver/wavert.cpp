#include "wavert.h"

#include "adapter.h"
#include "trace.h"
#include "usb/kutil.h"

namespace {
constexpr ULONG PcCreatorPoolTag = POOL_TAG('P', 'c', 'C', 'r');
}

// ---------------------------------------------------------------------------
// WaveDeviceLock

void WaveDeviceLock::Initialize()
{
    KeInitializeMutex(&Mutex, 0);
    Valid = 0;
    Adapter = nullptr;
    Miniport = nullptr;
    RenderState = 0;
    CaptureState = 0;
}

BOOLEAN WaveDeviceLock::Lock()
{
    PAGED_CODE();
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
    if (Valid)
        return TRUE;
    KeReleaseMutex(&Mutex, FALSE);
    return FALSE;
}

void WaveDeviceLock::Unlock()
{
    KeReleaseMutex(&Mutex, FALSE);
}

void WaveDeviceLock::Attach(IUSBAudioAdapter* adapter, CUSBAudioWaveRT* miniport)
{
    PAGED_CODE();
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
    Adapter = adapter;
    Miniport = miniport;
    Valid = 1;
    KeReleaseMutex(&Mutex, FALSE);
}

void WaveDeviceLock::Detach()
{
    PAGED_CODE();
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
    Valid = 0;
    KeReleaseMutex(&Mutex, FALSE);
    // No stream opens a direction yet, so there is nothing to unwind.
    RenderState = 0;
    CaptureState = 0;
}

// ---------------------------------------------------------------------------
// CUSBAudioWaveRT

CUSBAudioWaveRT::CUSBAudioWaveRT(PUNKNOWN outer)
    : CUnknown(outer), Adapter(nullptr), Port(nullptr), PowerState(1), FixedRate(0)
{
    RtlZeroMemory(&Descriptor, sizeof(Descriptor));
    DeviceLock.Initialize();
}

CUSBAudioWaveRT::~CUSBAudioWaveRT()
{
    ReleaseAdapter();
    if (Port) {
        Port->Release();
        Port = nullptr;
    }
}

void CUSBAudioWaveRT::ReleaseAdapter()
{
    if (!Adapter)
        return;
    Adapter->UnregisterMiniport(this);
    Adapter->FreeFilterDescriptor(&Descriptor);
    Adapter->Release();
    Adapter = nullptr;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (!object)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
        IsEqualGUID(iid, IID_IUSBAudioWaveRT)) {
        *object = static_cast<PVOID>(static_cast<IUSBAudioWaveRT*>(this));
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
        *object = static_cast<PVOID>(static_cast<IPowerNotify*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* description)
{
    if (!description)
        return STATUS_INVALID_PARAMETER;
    *description = &Descriptor.Filter;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID,
                                                               PULONG)
{
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resources, PPORTWAVERT port)
{
    PAGED_CODE();
    if (!unknownAdapter || !port)
        return STATUS_INVALID_PARAMETER;
    Port = port;
    Port->AddRef();

    NTSTATUS status =
        unknownAdapter->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<PVOID*>(&Adapter));
    if (!NT_SUCCESS(status)) {
        Adapter = nullptr;
    } else {
        PowerState = 1;
        if (!NT_SUCCESS(status = Adapter->GetFilterDescriptor(&Descriptor)))
            TraceError("miniport: no filter descriptor 0x%08X", (ULONG)status);
        else if (!NT_SUCCESS(status = Adapter->GetSampleRate(&FixedRate)))
            TraceError("miniport: fixed rate unreadable 0x%08X", (ULONG)status);
        else if (!NT_SUCCESS(status = Adapter->RegisterMiniport(this)))
            TraceError("miniport: registration with the adapter failed 0x%08X", (ULONG)status);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseAdapter();
        Port->Release();
        Port = nullptr;
        return status;
    }

    if (!resources)
        TraceEvents(TraceFlagNotice, "miniport: no resource list");
    DeviceLock.Attach(Adapter, this);
    TraceEvents(TraceFlagNotice, "miniport initialised, fixed rate %u", FixedRate);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM, ULONG, BOOLEAN,
                                                   PKSDATAFORMAT)
{
    if (stream)
        *stream = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION description)
{
    if (!description) {
        TraceError("miniport: no device description record");
        return STATUS_SUCCESS;
    }
    RtlZeroMemory(description, sizeof(*description));
    description->Master = TRUE;
    description->ScatterGather = TRUE;
    description->Dma32BitAddresses = TRUE;
    description->InterfaceType = PCIBus;
    description->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// No stream exists yet, so every data call finds none.
STDMETHODIMP_(void) CUSBAudioWaveRT::FillSilence(BOOLEAN, PVOID, ULONG) {}
STDMETHODIMP_(void) CUSBAudioWaveRT::AdvancePosition(BOOLEAN, ULONG) {}
STDMETHODIMP_(BOOLEAN) CUSBAudioWaveRT::BeginStreamAccess(BOOLEAN)
{
    return FALSE;
}
STDMETHODIMP_(void) CUSBAudioWaveRT::EndStreamAccess(BOOLEAN) {}
STDMETHODIMP_(void) CUSBAudioWaveRT::TransferData(BOOLEAN, ULONG) {}
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetStreamPosition(BOOLEAN, PKSAUDIO_POSITION)
{
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(void) CUSBAudioWaveRT::DetachDevice()
{
    PAGED_CODE();
    DeviceLock.Detach();
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::UnregisterSubdevice(PDEVICE_OBJECT deviceObject)
{
    PAGED_CODE();
    // A second call after a successful one has no port left to ask.
    if (!Port)
        return STATUS_INVALID_DEVICE_STATE;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status) || !unregister) {
        TraceError("miniport: the port cannot unregister subdevices 0x%08X", (ULONG)status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = unregister->UnregisterSubdevice(deviceObject, Port);
    unregister->Release();
    if (!NT_SUCCESS(status)) {
        TraceError("miniport: subdevice unregistration failed 0x%08X", (ULONG)status);
        return status;
    }
    PPORTWAVERT port = Port;
    Port = nullptr;
    port->Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBAudioWaveRT::PowerChangeNotify(POWER_STATE newState)
{
    ULONG state = newState.DeviceState;
    if (state == PowerState) {
        TraceEvents(TraceFlagNotice, "miniport: power state %u again", state);
        return;
    }
    if (state < 1 || state > 4) {
        TraceError("miniport: power state %u out of range", state);
        return;
    }
    PowerState = state;
}

NTSTATUS CreateUSBAudioWaveRT(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS flags)
{
    if (!unknown)
        return STATUS_INVALID_PARAMETER;
    auto* miniport = new (flags, PcCreatorPoolTag) CUSBAudioWaveRT(outer);
    if (!miniport) {
        *unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<PUNKNOWN>(static_cast<IUSBAudioWaveRT*>(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}
