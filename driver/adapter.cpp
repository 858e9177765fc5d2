#include "adapter.h"

#include "entry.h"
#include "settings.h"
#include "trace.h"

namespace {

// The adapter object comes from the pool under PortCls' creator tag.
constexpr ULONG PcCreatorPoolTag = POOL_TAG('P', 'c', 'C', 'r');

}  // namespace

CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outer)
    : CUnknown(outer),
      SettingsLink{nullptr, nullptr},
      PhysicalDevice(nullptr),
      FunctionalDevice(nullptr),
      AdapterPowerState(AdapterPowerD0),
      SampleRate(0),
      CurrentRate(0),
      AdapterWaveFormat(0),
      CaptureOpenCount(0),
      RenderOpenCount(0),
      ExclusiveOpen(0),
      AsioActive(0)
{
    Guard.Init(FALSE);
    KeInitializeEvent(&RemovalEvent, NotificationEvent, FALSE);
    KeInitializeMutex(&ControlMutex, 0);
    KeInitializeMutex(&StreamOpenMutex, 0);
}

CUSBAudioAdapter::~CUSBAudioAdapter()
{
    // A start that failed after Init leaves the adapter in the settings
    // list; the list must never keep a destroyed adapter.
    if (SettingsLink.Flink)
        DriverSettings()->RemoveAdapter(this);
    if (FunctionalDevice)
        ForgetAdapter(FunctionalDevice, this);
    DeviceKey.Close();
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (!object)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IUSBAudioAdapter)) {
        *object = static_cast<PVOID>(static_cast<IUSBAudioAdapter*>(this));
    } else if (IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *object = static_cast<PVOID>(static_cast<IAdapterPowerManagement*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice)
{
    PAGED_CODE();
    PhysicalDevice = physicalDevice;
    FunctionalDevice = functionalDevice;
    AdapterPowerState = AdapterPowerD0;
    KeClearEvent(&RemovalEvent);
    Guard.Reopen();

    NTSTATUS status = DeviceKey.OpenDeviceKey(physicalDevice);
    if (!NT_SUCCESS(status))
        return status;

    CaptureOpenCount = RenderOpenCount = ExclusiveOpen = 0;
    CurrentRate = 0;
    AsioActive = 0;

    DriverSettings()->AddAdapter(this);
    TraceEvents(TraceFlagNotice, "adapter initialised, wave format %u", AdapterWaveFormat);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBAudioAdapter::OnRemove()
{
    PAGED_CODE();
    DriverSettings()->RemoveAdapter(this);
    KeSetEvent(&RemovalEvent, 0, FALSE);
    TraceEvents(TraceFlagNotice, "adapter removal begun");
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSampleRate(PULONG rate)
{
    if (!rate)
        return STATUS_INVALID_PARAMETER;
    *rate = SampleRate;
    return STATUS_SUCCESS;
}

void CUSBAudioAdapter::ApplyWaveFormat(ULONG format)
{
    AdapterWaveFormat = format;
}

NTSTATUS CUSBAudioAdapter::LockStreamsIfIdle(PBOOLEAN busy)
{
    PAGED_CODE();
    NTSTATUS status = KeWaitForSingleObject(&StreamOpenMutex, Executive, KernelMode, FALSE, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    *busy = (ExclusiveOpen || CaptureOpenCount || RenderOpenCount || AsioActive) ? TRUE : FALSE;
    return STATUS_SUCCESS;
}

void CUSBAudioAdapter::UnlockStreams()
{
    KeReleaseMutex(&StreamOpenMutex, FALSE);
}

STDMETHODIMP_(void) CUSBAudioAdapter::PowerChangeState(POWER_STATE newState)
{
    if (newState.DeviceState == static_cast<DEVICE_POWER_STATE>(AdapterPowerState))
        return;
    if (newState.DeviceState >= PowerDeviceD0 && newState.DeviceState <= PowerDeviceD3) {
        AdapterPowerState = static_cast<ULONG>(newState.DeviceState);
        TraceEvents(TraceFlagPower, "power state D%u", AdapterPowerState - 1);
    }
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryPowerChangeState(POWER_STATE)
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities)
{
    capabilities->SurpriseRemovalOK = TRUE;
    TraceEvents(TraceFlagPower, "latencies D1 %u D2 %u D3 %u", capabilities->D1Latency, capabilities->D2Latency,
                capabilities->D3Latency);
    return STATUS_SUCCESS;
}

NTSTATUS CreateUSBAudioAdapter(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS flags)
{
    auto* adapter = new (flags, PcCreatorPoolTag) CUSBAudioAdapter(outer);
    if (!adapter)
        return STATUS_INSUFFICIENT_RESOURCES;
    *unknown = static_cast<PUNKNOWN>(static_cast<IUSBAudioAdapter*>(adapter));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}
