#include "adapter.h"

#include "entry.h"
#include "settings.h"
#include "trace.h"
#include "wavert.h"

DriverPerformanceSettings PerformanceSettings = {1, 8, 1, 8, 0};

namespace {

// The adapter object comes from the pool under PortCls' creator tag.
constexpr ULONG PcCreatorPoolTag = POOL_TAG('P', 'c', 'C', 'r');

constexpr ULONG DefaultSampleRate = 44100;
constexpr ULONG StartIrpCount = 16;

// Host controllers that need the render workaround: matched on the PCI vendor
// and, where given, the controller flavour.
struct ControllerWorkaroundRow {
    USHORT PciVendor;
    bool AnyFlavor;
    USB_CONTROLLER_FLAVOR Flavor;
};
constexpr ControllerWorkaroundRow ControllerWorkaroundTable[] = {
    {0x1022, false, OHCI_Generic},
    {0x1002, true, USB_HcGeneric},
};

// Render transfer geometry while the workaround is in force.
constexpr ULONG WorkaroundRenderMilliseconds = 2;
constexpr ULONG WorkaroundRenderTransfers = 3;
constexpr ULONG RenderOnlyMaxMilliseconds = 4;

const WCHAR SampleRateValue[] = WTEXT("SampleRate");

}  // namespace

CUSBAudioAdapter::CUSBAudioAdapter(PUNKNOWN outer)
    : CUnknown(outer),
      SettingsLink{nullptr, nullptr},
      RingHolderLink{nullptr, nullptr},
      RingProcessId(nullptr),
      InjectRenderError(0),
      InjectCaptureError(0),
      RenderTransferFramesOverride(0),
      PhysicalDevice(nullptr),
      FunctionalDevice(nullptr),
      Miniport(nullptr),
      AdapterPowerState(AdapterPowerD0),
      AmdWorkaround(0),
      SampleRate(0),
      CurrentRate(0),
      AdapterWaveFormat(0),
      PreparedStreamMode(0),
      DsdSupported(0),
      RenderOnly(0),
      CaptureOpenCount(0),
      RenderOpenCount(0),
      ExclusiveOpen(0),
      AsioActive(0),
      AsioStreaming(0),
      OwnerHandle(nullptr)
{
    Guard.Init(FALSE);
    KeInitializeSpinLock(&MiniportLock);
    KeInitializeEvent(&RemovalEvent, NotificationEvent, FALSE);
    KeInitializeMutex(&EngineMutex, 0);
    KeInitializeMutex(&ControlMutex, 0);
    KeInitializeMutex(&RateMutex, 0);
    KeInitializeMutex(&StreamOpenMutex, 0);
    InitializeEngine();
}

CUSBAudioAdapter::~CUSBAudioAdapter()
{
    TeardownEngine();
    // The rings and the host's event, should the last handle have gone
    // without its cleanup.
    AsioBufferSet.SetNotifyEvent(0);
    AsioBufferSet.Release();
    // A start that failed after Init leaves the adapter in the settings
    // list; the list must never keep a destroyed adapter.
    if (SettingsLink.Flink)
        DriverSettings()->RemoveAdapter(this);
    if (FunctionalDevice) {
        ForgetAdapter(FunctionalDevice, this);
        ObDereferenceObject(FunctionalDevice);
    }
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
    } else if (IsEqualGUID(iid, IID_IUSBAudioStreamMode) && DsdSupported) {
        *object = static_cast<PVOID>(static_cast<IUSBAudioStreamMode*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Reads a REG_DWORD of the device key with exactly its type and size.
NTSTATUS CUSBAudioAdapter::ReadDeviceDword(PCWSTR name, PULONG value)
{
    return DeviceKey.QueryValue(name, REG_DWORD, value, sizeof(*value));
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice)
{
    PAGED_CODE();
    PhysicalDevice = physicalDevice;
    // Held to the end: the engine's completions and work items use the
    // device object, and a reference on the adapter may outlive the stack.
    if (functionalDevice && !FunctionalDevice)
        ObReferenceObject(functionalDevice);
    FunctionalDevice = functionalDevice;
    AmdWorkaround = 0;
    AdapterPowerState = AdapterPowerD0;
    KeClearEvent(&RemovalEvent);
    Guard.Reopen();
    for (EngineDirectionState* e : {&RenderEngine, &CaptureEngine}) {
        e->StartCount = 0;
        e->RequestedFormat = {};
        e->FormatInfo = {};
        e->StreamConfigured = 0;
    }

    NTSTATUS status = DeviceKey.OpenDeviceKey(physicalDevice);
    if (!NT_SUCCESS(status))
        return status;

    status = UsbAudio.Start(physicalDevice, functionalDevice, StartIrpCount);
    if (!NT_SUCCESS(status)) {
        TraceError("USB audio start failed 0x%08X", (ULONG)status);
        return status;
    }

    DecideControllerWorkaround();

    status = UsbAudio.SelectConfiguration();
    if (!NT_SUCCESS(status)) {
        TraceError("configuration failed 0x%08X", (ULONG)status);
        return status;
    }

    status = UsbAudio.GetSerialNumberString(SerialNumber, 0);
    if (status == STATUS_INVALID_DEVICE_REQUEST) {
        TraceEvents(TraceFlagNotice, "device has no serial number");
    } else if (!NT_SUCCESS(status)) {
        TraceError("serial number read failed 0x%08X", (ULONG)status);
        return status;
    } else if (WppIsEnabled(&DriverTraceProvider, TRACE_LEVEL_INFORMATION, TraceFlagNotice)) {
        char text[64];
        ULONG length = SerialNumber.GetStringLength();
        ULONG n = 0;
        for (; n < length && n < sizeof(text) - 1; ++n) {
            WCHAR c = *SerialNumber.GetString(n);
            text[n] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
        }
        text[n] = 0;
        TraceEvents(TraceFlagNotice, "serial number \"%s\"", text);
    }

    PreparedStreamMode = 0;
    ReadDsdSupport();

    {
        ULONG dump = 0;
        if (NT_SUCCESS(ReadDeviceDword(WTEXT("gDumpCapture"), &dump)))
            PerformanceSettings.DumpCaptureMode = static_cast<LONG>(dump);
    }

    bool hasRender = UsbAudio.GetNode(0) != nullptr;
    bool hasCapture = UsbAudio.GetNode(1) != nullptr;
    if (hasRender && hasCapture) {
        RenderOnly = 0;
        if (AmdWorkaround) {
            PerformanceSettings.Param1 = WorkaroundRenderMilliseconds;
            PerformanceSettings.Param2 = WorkaroundRenderTransfers;
        }
    } else if (hasRender) {
        if (PerformanceSettings.Param1 > RenderOnlyMaxMilliseconds)
            PerformanceSettings.Param1 = RenderOnlyMaxMilliseconds;
        RenderOnly = 1;
    }
    ReadPerformanceSettings(0, &PerformanceSettings.Param1, &PerformanceSettings.Param2, PerformanceSettings.Param1,
                            PerformanceSettings.Param2);
    ReadPerformanceSettings(1, &PerformanceSettings.Param3, &PerformanceSettings.Param4, PerformanceSettings.Param3,
                            PerformanceSettings.Param4);

    status = ChooseSampleRate();
    if (!NT_SUCCESS(status))
        return status;

    CaptureOpenCount = RenderOpenCount = ExclusiveOpen = 0;
    CurrentRate = 0;
    AsioActive = 0;
    AsioStreaming = 0;
    AsioBufferSet.ClearRunState();

    status = WireRoutes();
    if (!NT_SUCCESS(status))
        return status;

    {
        ULONG lowest = 0;
        ULONG highest = 0;
        if (NT_SUCCESS(GetSampleRateLimits(&lowest, &highest)))
            TraceEvents(TraceFlagNotice, "sample rates %u to %u Hz", lowest, highest);
    }

    DriverSettings()->AddAdapter(this);
    TraceEvents(TraceFlagNotice, "adapter initialised: rate %u, wave format %u, DSD %u, workaround %u", SampleRate,
                AdapterWaveFormat, DsdSupported, AmdWorkaround);
    return STATUS_SUCCESS;
}

// The route objects between the engine and its clients, and the engine's
// seams to them.
NTSTATUS CUSBAudioAdapter::WireRoutes()
{
    AsioEngineBuffers.Wire(&AsioBufferSet);
    AsioRenderSource.Wire(&AsioBufferSet);
    WaveRenderSource.Wire(this);
    AsioInput.Wire(this, &AsioRenderSource);
    WaveInput.Wire(this, &WaveRenderSource);
    AsioOutput.Wire(this);
    WaveOutput.Wire(this);
    AsioSink.Wire(&AsioBufferSet, &AsioOutput);
    WaveSink.Wire(this, &WaveOutput);
    NTSTATUS status = AsioOutput.Attach(&AsioSink);
    if (NT_SUCCESS(status))
        status = WaveOutput.Attach(&WaveSink);
    if (!NT_SUCCESS(status)) {
        TraceError("capture sinks not attached 0x%08X", (ULONG)status);
        return status;
    }
    RenderInputs[AsioRenderInput] = &AsioInput;
    RenderInputs[WaveRenderInput] = &WaveInput;
    CaptureOutputs[AsioCaptureOutput] = &AsioOutput;
    CaptureOutputs[WaveCaptureOutput] = &WaveOutput;
    AsioBuffers = &AsioEngineBuffers;
    return STATUS_SUCCESS;
}

// The workaround is decided only when the controller answers.
void CUSBAudioAdapter::DecideControllerWorkaround()
{
    USB_CONTROLLER_INFO_0 info = {};
    if (!NT_SUCCESS(UsbAudio.GetControllerInfo(&info)))
        return;

    ULONG forced = 0;
    ReadDeviceDword(WTEXT("ForceAMDChipset"), &forced);
    bool controllerNeedsIt = false;
    for (const ControllerWorkaroundRow& row : ControllerWorkaroundTable)
        if (info.PciVendorId == row.PciVendor && (row.AnyFlavor || info.ControllerFlavor == row.Flavor))
            controllerNeedsIt = true;
    bool bothDirections = UsbAudio.GetNode(0) && UsbAudio.GetNode(1);
    AmdWorkaround = ((forced != 0 || controllerNeedsIt) && bothDirections) ? 1 : 0;
    TraceEvents(TraceFlagNotice, "controller %04X:%04X flavour %u, workaround %u", info.PciVendorId,
                info.PciDeviceId, (ULONG)info.ControllerFlavor, AmdWorkaround);
}

void CUSBAudioAdapter::ReadDsdSupport()
{
    ULONG value = 0;
    if (NT_SUCCESS(ReadDeviceDword(WTEXT("DSDNativeModeSupported"), &value)))
        DsdSupported = value != 0 ? 1 : 0;
    else
        DsdSupported = NT_SUCCESS(UsbAudio.SetStreamMode(0)) ? 1 : 0;
    TraceEvents(TraceFlagNotice, "DSD native mode %s", DsdSupported ? "Enabled" : "Disabled");
}

NTSTATUS CUSBAudioAdapter::ChooseSampleRate()
{
    if (!UsbAudio.IsCommonClock() && RenderOnly) {
        // The rate follows the host; the device key is not read.
        SampleRate = 0;
        return STATUS_SUCCESS;
    }

    ULONG rate = 0;
    NTSTATUS status = ReadDeviceDword(SampleRateValue, &rate);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        rate = DefaultSampleRate;
        status = DeviceKey.SetValue(SampleRateValue, REG_DWORD, &rate, sizeof(rate));
        if (!NT_SUCCESS(status)) {
            TraceError("SampleRate default write failed 0x%08X", (ULONG)status);
            return status;
        }
    } else if (!NT_SUCCESS(status)) {
        TraceError("SampleRate unreadable 0x%08X", (ULONG)status);
        return status;
    }

    status = UsbAudio.IsSampleRateSupported(rate);
    if (status == STATUS_INVALID_PARAMETER) {
        TraceEvents(TraceFlagNotice, "SampleRate %u not supported", rate);
        ULONG lowest = 0;
        ULONG highest = 0;
        rate = NT_SUCCESS(GetSampleRateLimits(&lowest, &highest)) ? lowest : DefaultSampleRate;
        // Those limits are the render side's: its lowest rate may be one the
        // capture side lacks.
        ULONG common = 0;
        if (!NT_SUCCESS(UsbAudio.IsSampleRateSupported(rate)) && NT_SUCCESS(UsbAudio.FindCommonSampleRate(&common)))
            rate = common;
        NTSTATUS written = DeviceKey.SetValue(SampleRateValue, REG_DWORD, &rate, sizeof(rate));
        if (!NT_SUCCESS(written))
            TraceError("SampleRate write-back failed 0x%08X", (ULONG)written);
    } else if (!NT_SUCCESS(status)) {
        return status;
    }
    SampleRate = rate;

    status = UsbAudio.SetClockFrequency(SampleRate);
    if (!NT_SUCCESS(status))
        TraceError("clock set to %u Hz failed 0x%08X", SampleRate, (ULONG)status);
    return STATUS_SUCCESS;
}

LONG ReadPerformanceSettings(UCHAR capture, PULONG first, PULONG second, ULONG firstDefault, ULONG secondDefault)
{
    PAGED_CODE();
    constexpr ULONG MaxTransfers = 8;
    if (!first || !second)
        return -1;
    if (firstDefault != 1 || secondDefault < 1 || secondDefault > MaxTransfers)
        return -2;

    ULONG firstValue = firstDefault;
    ULONG secondValue = secondDefault;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    // A direct query writes into a 4-byte destination only what is exactly
    // a REG_DWORD: the expected type rides in DefaultType's top byte.
    const ULONG flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    const ULONG type = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    table[0].Flags = flags;
    table[0].Name = const_cast<PWSTR>(capture ? WTEXT("param3") : WTEXT("param1"));
    table[0].EntryContext = &firstValue;
    table[0].DefaultType = type;
    table[0].DefaultData = &firstDefault;
    table[0].DefaultLength = sizeof(ULONG);
    table[1].Flags = flags;
    table[1].Name = const_cast<PWSTR>(capture ? WTEXT("param4") : WTEXT("param2"));
    table[1].EntryContext = &secondValue;
    table[1].DefaultType = type;
    table[1].DefaultData = &secondDefault;
    table[1].DefaultLength = sizeof(ULONG);

    const WCHAR path[] = WTEXT("\\Registry\\Machine\\SOFTWARE\\Quorvix\\Fenlow Driver Performance");
    UNICODE_STRING routineName;
    RtlInitUnicodeString(&routineName, WTEXT("RtlQueryRegistryValuesEx"));
    using QueryRoutine = NTSTATUS (*)(ULONG, PCWSTR, PRTL_QUERY_REGISTRY_TABLE, PVOID, PVOID);
    auto queryEx = reinterpret_cast<QueryRoutine>(MmGetSystemRoutineAddress(&routineName));
    NTSTATUS status = queryEx ? queryEx(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr)
                              : RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, path, table, nullptr, nullptr);
    if (status != STATUS_SUCCESS) {
        *first = firstDefault;
        *second = secondDefault;
        return 1;
    }

    LONG result = 0;
    if (firstValue == 0) {
        *first = firstDefault;
        result |= 2;
    } else if (firstValue > 1) {
        *first = 1;
        result |= 4;
    } else {
        *first = 1;
    }
    if (secondValue == 0) {
        *second = secondDefault;
        result |= 8;
    } else if (secondValue > MaxTransfers) {
        *second = MaxTransfers;
        result |= 0x10;
    } else {
        *second = secondValue;
    }
    return result;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::RegisterMiniport(IUSBAudioWaveRT* miniport)
{
    if (!miniport)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    Miniport = miniport;
    KeReleaseSpinLock(&MiniportLock, irql);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::UnregisterMiniport(IUSBAudioWaveRT* miniport)
{
    if (!miniport)
        return STATUS_INVALID_PARAMETER;
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    if (Miniport == miniport)
        Miniport = nullptr;
    KeReleaseSpinLock(&MiniportLock, irql);
    return STATUS_SUCCESS;
}

// The registered miniport with a reference of the caller's, or NULL.
IUSBAudioWaveRT* CUSBAudioAdapter::ReferenceMiniport()
{
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    IUSBAudioWaveRT* miniport = Miniport;
    if (miniport)
        miniport->AddRef();
    KeReleaseSpinLock(&MiniportLock, irql);
    return miniport;
}

// The pointer is read and the stream guard taken under MiniportLock, which
// the miniport's unregistration also takes: a miniport on its way out is
// either gone from the adapter or still whole when its guard is asked for.
IUSBAudioWaveRT* CUSBAudioAdapter::BeginWaveStreamAccess(UCHAR direction)
{
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    IUSBAudioWaveRT* miniport = Miniport;
    if (miniport && !miniport->BeginStreamAccess(direction ? TRUE : FALSE))
        miniport = nullptr;
    KeReleaseSpinLock(&MiniportLock, irql);
    return miniport;
}

NTSTATUS CUSBAudioAdapter::QueryWaveStreamPosition(UCHAR direction, PKSAUDIO_POSITION position)
{
    KIRQL irql;
    KeAcquireSpinLock(&MiniportLock, &irql);
    NTSTATUS status =
        Miniport ? Miniport->GetStreamPosition(direction ? TRUE : FALSE, position) : STATUS_DEVICE_NOT_READY;
    KeReleaseSpinLock(&MiniportLock, irql);
    return status;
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

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::SetSampleRate(ULONG rate)
{
    PAGED_CODE();
    if (!UsbAudio.IsCommonClock() && RenderOnly)
        return STATUS_INVALID_DEVICE_REQUEST;
    if (rate == SampleRate && (CurrentRate == 0 || CurrentRate == rate))
        return STATUS_SUCCESS;
    // A device being removed keeps what it has.
    if (IsRemoving())
        return STATUS_DELETE_PENDING;
    if (!NT_SUCCESS(UsbAudio.IsSampleRateSupported(rate)))
        return STATUS_INVALID_PARAMETER;
    // A rate without a subdevice name would leave the device without its
    // audio subdevice and control path, with nothing to repair it.
    if (!IsSubdeviceRate(rate))
        return STATUS_INVALID_PARAMETER;
    IUSBAudioWaveRT* miniport = ReferenceMiniport();
    if (!miniport)
        return STATUS_DEVICE_NOT_READY;

    // The miniport stops and closes its streams, then its subdevice goes;
    // the port releases it, and our reference keeps it until it has returned.
    miniport->DetachDevice();
    NTSTATUS status = miniport->UnregisterSubdevice(FunctionalDevice);
    miniport->Release();
    if (!NT_SUCCESS(status)) {
        // The rate stays: a second subdevice under a new name would leave
        // the old one registered beside it.
        TraceError("subdevice unregistration for %u Hz failed 0x%08X", rate, (ULONG)status);
        return status;
    }

    // The device is asked before EngineMutex is taken: every stop of the
    // engine needs it, and a device slow to answer would hold them all for
    // as long as its control transfers take (a time-out each).
    status = UsbAudio.SetClockFrequency(rate);
    if (!NT_SUCCESS(status))
        TraceError("clock set to %u Hz failed 0x%08X", rate, (ULONG)status);
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    CurrentRate = 0;
    SampleRate = rate;
    status = DeviceKey.SetValue(SampleRateValue, REG_DWORD, &rate, sizeof(rate));
    if (!NT_SUCCESS(status))
        TraceError("SampleRate write failed 0x%08X", (ULONG)status);
    KeReleaseMutex(&EngineMutex, FALSE);

    InstallWaveSubdevice(FunctionalDevice, this);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSampleRateLimits(PULONG lowest, PULONG highest)
{
    if (!lowest || !highest)
        return STATUS_INVALID_PARAMETER;
    UCHAR direction = UsbAudio.GetNode(0) ? 0 : 1;
    if (!UsbAudio.GetNode(direction))
        return STATUS_INVALID_DEVICE_REQUEST;
    ULONG channels = 0;
    ULONG minBits = 0;
    ULONG maxBits = 0;
    return UsbAudio.GetStreamCapabilities(direction, &channels, &minBits, &maxBits, lowest, highest);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::GetSampleRateRange(UCHAR capture, PULONG lower, PULONG upper)
{
    StreamingInterface* node = UsbAudio.GetNode(capture ? 1 : 0);
    if (UsbAudio.IsAudio20())
        return UsbAudio.GetSampleRateRangeFromClock(node, lower, upper);
    return UsbAudio.GetSampleRateRangeFromFormats(node, lower, upper);
}

void CUSBAudioAdapter::ApplyWaveFormat(ULONG format)
{
    AdapterWaveFormat = format;
    // A device whose rate follows the host has no fixed clock to set again.
    if (SampleRate == 0)
        return;
    NTSTATUS status = UsbAudio.SetClockFrequency(SampleRate);
    if (!NT_SUCCESS(status))
        TraceError("clock set to %u Hz failed 0x%08X", SampleRate, (ULONG)status);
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

STDMETHODIMP_(NTSTATUS) CUSBAudioAdapter::ApplyStreamMode(USHORT mode)
{
    PAGED_CODE();
    if (!DsdSupported)
        return mode == 0 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    if (mode == UsbAudio.GetStreamMode())
        return STATUS_SUCCESS;
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status =
        (CaptureEngine.StartCount || RenderEngine.StartCount) ? STATUS_DEVICE_BUSY : UsbAudio.SetStreamMode(mode);
    KeReleaseMutex(&EngineMutex, FALSE);
    return status;
}

STDMETHODIMP_(void) CUSBAudioAdapter::PowerChangeState(POWER_STATE newState)
{
    ULONG state = static_cast<ULONG>(newState.DeviceState);
    if (state == AdapterPowerState)
        return;
    if (state == AdapterPowerD0) {
        AdapterPowerState = state;
        // Both streaming interfaces back to the zero-bandwidth setting,
        // except a direction still started: its thread keeps transfers on
        // the pipes the setting holds, and would find them gone.
        KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
        for (UCHAR direction : {EngineRender, EngineCapture}) {
            if (Engine(direction).StartCount == 0)
                CloseInterface(direction);
            else
                TraceEvents(TraceFlagPower, "D0: engine %c still started, interface kept", DirectionLetter(direction));
        }
        KeReleaseMutex(&EngineMutex, FALSE);
        if (DsdSupported) {
            NTSTATUS status = UsbAudio.RestoreStreamMode();
            if (!NT_SUCCESS(status))
                TraceError("stream mode restore failed 0x%08X", (ULONG)status);
        }
        TraceEvents(TraceFlagPower, "power state D0");
    } else if (state > AdapterPowerD0 && state <= AdapterPowerD3) {
        AdapterPowerState = state;
        TraceEvents(TraceFlagPower, "power state D%u", state - 1);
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
