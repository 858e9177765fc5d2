// The spine of the kernel driver: DriverEntry, AddDevice, StartDevice and the
// dispatch routines placed in front of PortCls. They serve only the file
// objects of the private control interface ("\asio") and hand every other
// request to PcDispatchIrp, so PortCls keeps serving its own pins.
#include "entry.h"

#include "adapter.h"
#include "asiocontrol.h"
#include "settings.h"
#include "trace.h"
#include "wavert.h"

WPP_PROVIDER DriverTraceProvider = {
    "qvfl7audio",
    {0x3B5C7E21, 0x94D6, 0x4A0F, {0x8E, 0x13, 0x6C, 0x2F, 0xA9, 0x57, 0xD0, 0x4B}},
    0, 0, 0};

namespace {

// Driver-wide state, written by DriverEntry, AddDevice and DriverUnload,
// which the platform serialises.
CDriverSettings* Settings;
PDRIVER_UNLOAD PortClsUnload;
PDEVICE_OBJECT PhysicalDeviceObject;   // last successful AddDevice

struct ReferenceName {
    ULONG Rate;
    PCWSTR Name;
};

#define ASIO_REFERENCE_WIDE WTEXT("{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}")

constexpr ReferenceName ReferenceNameTable[] = {
    {32000, ASIO_REFERENCE_WIDE WTEXT("_32000")},
    {44100, ASIO_REFERENCE_WIDE WTEXT("_44100")},
    {48000, ASIO_REFERENCE_WIDE WTEXT("_48000")},
    {88200, ASIO_REFERENCE_WIDE WTEXT("_88200")},
    {96000, ASIO_REFERENCE_WIDE WTEXT("_96000")},
    {176400, ASIO_REFERENCE_WIDE WTEXT("_176400")},
    {192000, ASIO_REFERENCE_WIDE WTEXT("_192000")},
    {352800, ASIO_REFERENCE_WIDE WTEXT("_352800")},
    {384000, ASIO_REFERENCE_WIDE WTEXT("_384000")},
    {705600, ASIO_REFERENCE_WIDE WTEXT("_705600")},
    {768000, ASIO_REFERENCE_WIDE WTEXT("_768000")},
    {0, nullptr},
};
static_assert(ARRAYSIZE(ReferenceNameTable) == 12);

const WCHAR AsioFileNameText[] = WTEXT("\\asio");
const UNICODE_STRING AsioFileName = {sizeof(AsioFileNameText) - sizeof(WCHAR), sizeof(AsioFileNameText),
                                     const_cast<PWSTR>(AsioFileNameText)};

void DestroySettings()
{
    if (Settings) {
        Settings->CloseKey();
        delete Settings;
        Settings = nullptr;
    }
}

NTSTATUS CompleteRequest(PIRP irp, NTSTATUS status, ULONG_PTR information)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

CAsioHandle* HandleOf(PIRP irp)
{
    return static_cast<CAsioHandle*>(IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2);
}

}  // namespace

static PCWSTR SubdeviceName(ULONG rate);

CDriverSettings* DriverSettings()
{
    return Settings;
}

void DriverUnload(PDRIVER_OBJECT driverObject);
NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject);
NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList);
NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp);
NTSTATUS DispatchOther(PDEVICE_OBJECT deviceObject, PIRP irp);

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject, PUNICODE_STRING registryPath)
{
    PAGED_CODE();
    WPP_INIT_TRACING(driverObject, registryPath);

    NTSTATUS status = STATUS_SUCCESS;
    Settings = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CDriverSettings();
    if (!Settings) {
        TraceError("settings allocation failed");
        status = STATUS_INSUFFICIENT_RESOURCES;
        goto Exit;
    }

    status = Settings->Load(registryPath);
    if (!NT_SUCCESS(status)) {
        TraceError("settings load failed 0x%08X", (ULONG)status);
        goto Exit;
    }

    status = PcInitializeAdapterDriver(driverObject, registryPath, AddDevice);
    if (!NT_SUCCESS(status)) {
        TraceError("PcInitializeAdapterDriver failed 0x%08X", (ULONG)status);
        goto Exit;
    }

    // Rings mapped into a process must go before its address space does,
    // even when the handle that prepared them lives on in another process.
    status = AsioControlInitialize();
    if (!NT_SUCCESS(status))
        goto Exit;

    // PortCls has filled every slot; ours go in front for the requests that
    // may concern "\asio" files, and for removal. Every other request that
    // can carry a file object passes DispatchOther, so PortCls never meets
    // a file object it did not create.
    for (UCHAR major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        if (major != IRP_MJ_POWER && major != IRP_MJ_SYSTEM_CONTROL)
            driverObject->MajorFunction[major] = DispatchOther;
    driverObject->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driverObject->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driverObject->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driverObject->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    PortClsUnload = driverObject->DriverUnload;
    driverObject->DriverUnload = DriverUnload;
    TraceEvents(TraceFlagNotice, "driver loaded: dispatch routines in front of PortCls");

Exit:
    if (!NT_SUCCESS(status)) {
        DestroySettings();
        WPP_CLEANUP(driverObject);
    }
    return status;
}

void DriverUnload(PDRIVER_OBJECT driverObject)
{
    PAGED_CODE();
    TraceEvents(TraceFlagNotice, "driver unloading");
    AsioControlUnload();
    DestroySettings();
    WPP_CLEANUP(driverObject);
    if (PortClsUnload)
        PortClsUnload(driverObject);
}

NTSTATUS AddDevice(PDRIVER_OBJECT driverObject, PDEVICE_OBJECT physicalDeviceObject)
{
    PAGED_CODE();
    NTSTATUS status = PcAddAdapterDevice(driverObject, physicalDeviceObject, StartDevice, 1,
                                         AdapterExtensionOffset + sizeof(AdapterExtension));
    if (!NT_SUCCESS(status)) {
        TraceError("PcAddAdapterDevice failed 0x%08X", (ULONG)status);
        return status;
    }
    PhysicalDeviceObject = physicalDeviceObject;

    // The functional device object PortCls just attached tops the PDO's
    // stack. It keeps its own PDO, so a second device added before the
    // first one starts cannot take its place, and its mutex is set up once,
    // before any request can wait on it.
    PDEVICE_OBJECT functionalDevice = IoGetAttachedDeviceReference(physicalDeviceObject);
    AdapterExtension* extension = GetAdapterExtension(functionalDevice);
    extension->Adapter = nullptr;
    extension->PhysicalDeviceObject = physicalDeviceObject;
    extension->Removing = 0;
    extension->Stopped = 0;
    extension->AsioHandles = 0;
    KeInitializeMutex(&extension->ExtensionMutex, 0);
    ObDereferenceObject(functionalDevice);

    TraceEvents(TraceFlagNotice, "AddDevice: device added");
    return status;
}

NTSTATUS StartDevice(PDEVICE_OBJECT deviceObject, PIRP irp, PRESOURCELIST resourceList)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(irp);
    UNREFERENCED_PARAMETER(resourceList);
    AdapterExtension* extension = GetAdapterExtension(deviceObject);
    PDEVICE_OBJECT physicalDevice =
        extension->PhysicalDeviceObject ? extension->PhysicalDeviceObject : PhysicalDeviceObject;

    KeWaitForSingleObject(&extension->ExtensionMutex, Executive, KernelMode, FALSE, nullptr);
    extension->Adapter = nullptr;
    extension->Removing = 0;
    extension->Stopped = 0;
    KeReleaseMutex(&extension->ExtensionMutex, FALSE);

    PUNKNOWN unknown = nullptr;
    IUSBAudioAdapter* adapter = nullptr;
    NTSTATUS status = CreateUSBAudioAdapter(&unknown, IID_IUSBAudioAdapter, nullptr, POOL_FLAG_NON_PAGED);
    if (!NT_SUCCESS(status)) {
        TraceError("adapter creation failed 0x%08X", (ULONG)status);
        goto Exit;
    }
    status = unknown->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<PVOID*>(&adapter));
    if (!NT_SUCCESS(status)) {
        TraceError("adapter interface query failed 0x%08X", (ULONG)status);
        goto Exit;
    }

    status = adapter->Init(physicalDevice, deviceObject);
    if (!NT_SUCCESS(status)) {
        TraceError("adapter Init failed 0x%08X", (ULONG)status);
        goto Exit;
    }

    status = PcRegisterAdapterPowerManagement(unknown, deviceObject);
    if (!NT_SUCCESS(status)) {
        TraceError("power management registration failed 0x%08X", (ULONG)status);
        goto Exit;
    }

    // A device whose subdevice cannot be installed still starts, without
    // an audio subdevice and without a control path.
    InstallWaveSubdevice(deviceObject, adapter);

    extension->Adapter = adapter;
    TraceEvents(TraceFlagNotice, "StartDevice: device started");

Exit:
    if (adapter)
        adapter->Release();
    if (unknown)
        unknown->Release();
    return status;
}

NTSTATUS InstallSubdevice(PDEVICE_OBJECT deviceObject, PIRP irp, PCWSTR name, REFGUID portClassId,
                          MiniportFactory miniportFactory, PUNKNOWN adapterUnknown, PUNKNOWN* portOut,
                          PUNKNOWN* miniportOut)
{
    PAGED_CODE();
    if (portOut)
        *portOut = nullptr;
    if (miniportOut)
        *miniportOut = nullptr;

    PPORT port = nullptr;
    PUNKNOWN miniport = nullptr;
    NTSTATUS status = PcNewPort(&port, portClassId);
    if (!NT_SUCCESS(status) || !port) {
        TraceError("PcNewPort failed 0x%08X", (ULONG)status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }

    if (miniportFactory)
        status = miniportFactory(&miniport, portClassId, nullptr, POOL_FLAG_NON_PAGED);
    else
        status = PcNewMiniport(reinterpret_cast<PMINIPORT*>(&miniport), portClassId);
    if (!NT_SUCCESS(status) || !miniport)
        goto Exit;

    status = port->Init(deviceObject, irp, miniport, adapterUnknown, nullptr);
    if (!NT_SUCCESS(status))
        goto Exit;

    {
        UNICODE_STRING subdeviceName;
        RtlInitUnicodeString(&subdeviceName, name);
        status = PcRegisterSubdevice(deviceObject, subdeviceName.Buffer, port);
        if (!NT_SUCCESS(status))
            goto Exit;
    }

    if (portOut) {
        status = port->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(portOut));
        if (NT_SUCCESS(status) && miniportOut)
            status = miniport->QueryInterface(IID_IUnknown, reinterpret_cast<PVOID*>(miniportOut));
    }

Exit:
    if (miniport)
        miniport->Release();
    port->Release();
    return status;
}

NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, IUSBAudioAdapter* adapter)
{
    PAGED_CODE();
    ULONG rate = 0;
    NTSTATUS status = adapter->GetSampleRate(&rate);
    if (!NT_SUCCESS(status))
        return status;

    PCWSTR name = SubdeviceName(rate);
    if (!name) {
        TraceError("no subdevice name for fixed rate %u", rate);
        return STATUS_UNSUCCESSFUL;
    }

    PUNKNOWN port = nullptr;
    PUNKNOWN miniport = nullptr;
    status = InstallSubdevice(deviceObject, nullptr, name, CLSID_PortWaveRT, CreateUSBAudioWaveRT, adapter, &port,
                              &miniport);
    if (!NT_SUCCESS(status))
        TraceError("WaveRT subdevice installation failed 0x%08X", (ULONG)status);
    if (port)
        port->Release();
    if (miniport)
        miniport->Release();
    return status;
}

// The reference name of the subdevice for a fixed rate (0: the rate follows
// the host), or NULL. Every row is compared; the last match wins.
static PCWSTR SubdeviceName(ULONG rate)
{
    if (rate == 0)
        return ASIO_REFERENCE_WIDE;
    PCWSTR name = nullptr;
    for (const ReferenceName& row : ReferenceNameTable)
        if (row.Name && row.Rate == rate)
            name = row.Name;
    return name;
}

bool IsSubdeviceRate(ULONG rate)
{
    return SubdeviceName(rate) != nullptr;
}

void ForgetAdapter(PDEVICE_OBJECT functionalDevice, CUSBAudioAdapter* adapter)
{
    AdapterExtension* extension = GetAdapterExtension(functionalDevice);
    if (extension->Adapter == static_cast<IUSBAudioAdapter*>(adapter))
        extension->Adapter = nullptr;
}

void MarkDeviceStopped(PDEVICE_OBJECT functionalDevice)
{
    InterlockedExchange(reinterpret_cast<volatile LONG*>(&GetAdapterExtension(functionalDevice)->Stopped), 1);
}

static bool IsAsioFileObject(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    return file && RtlEqualUnicodeString(&file->FileName, &AsioFileName, TRUE);
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);

    AdapterExtension* extension = GetAdapterExtension(deviceObject);
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    NTSTATUS status = STATUS_SUCCESS;

    KeWaitForSingleObject(&extension->ExtensionMutex, Executive, KernelMode, FALSE, nullptr);
    // No adapter: not started yet, or its start failed.
    if (extension->Removing || extension->Stopped || !extension->Adapter) {
        status = STATUS_DELETE_PENDING;
    } else {
        auto* adapter = static_cast<CUSBAudioAdapter*>(extension->Adapter);
        auto* handle = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CAsioHandle(adapter);
        if (!handle) {
            status = STATUS_INSUFFICIENT_RESOURCES;
        } else if (file->FsContext2) {
            status = STATUS_UNSUCCESSFUL;
            delete handle;
        } else {
            file->FsContext2 = handle;
            if (!adapter->RunDownGuard().Acquire()) {
                status = STATUS_DELETE_PENDING;
            } else {
                status = handle->Open();
                adapter->RunDownGuard().Release();
            }
            if (NT_SUCCESS(status)) {
                adapter->AddRef();
                InterlockedIncrement(&extension->AsioHandles);
            } else {
                file->FsContext2 = nullptr;
                delete handle;
            }
        }
    }
    KeReleaseMutex(&extension->ExtensionMutex, FALSE);

    if (NT_SUCCESS(status))
        TraceEvents(TraceFlagControl, "asio handle opened");
    return CompleteRequest(irp, status, 0);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);

    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    CAsioHandle* handle = HandleOf(irp);
    NTSTATUS status = STATUS_SUCCESS;
    if (handle) {
        CUSBAudioAdapter* adapter = handle->GetAdapter();
        // The close unwinds whatever the guard says, as the cleanup does: a
        // handle destroyed while it owns the device, or with rings mapped,
        // would keep both until the device goes.
        BOOLEAN guarded = adapter->RunDownGuard().Acquire();
        status = handle->Close();
        if (guarded)
            adapter->RunDownGuard().Release();
        else
            status = STATUS_DELETE_PENDING;
        file->FsContext2 = nullptr;
        delete handle;
        adapter->Release();
        InterlockedDecrement(&GetAdapterExtension(deviceObject)->AsioHandles);
    }
    return CompleteRequest(irp, status, 0);
}

static NTSTATUS DispatchToHandle(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);

    irp->IoStatus.Information = 0;
    CAsioHandle* handle = HandleOf(irp);
    NTSTATUS status = STATUS_INVALID_DEVICE_REQUEST;
    if (handle) {
        CUSBAudioAdapter* adapter = handle->GetAdapter();
        BOOLEAN guarded = adapter->RunDownGuard().Acquire();
        if (IoGetCurrentIrpStackLocation(irp)->MajorFunction == IRP_MJ_CLEANUP) {
            // A cleanup always unwinds: a stream left running, rings left
            // mapped in a process that is going, or an owner never freed
            // would outlast the handle.
            status = handle->Cleanup(irp);
        } else {
            status = guarded ? handle->DeviceControl(irp) : STATUS_DELETE_PENDING;
        }
        if (guarded)
            adapter->RunDownGuard().Release();
    }
    // The handlers never queue a request, so nothing marks it pending or
    // completes it later: a STATUS_PENDING here came up from a call below and
    // is no final status. Returned as it is, the request would never finish.
    if (status == STATUS_PENDING) {
        TraceError("\\asio request 0x%02X: a handler returned STATUS_PENDING",
                   (ULONG)IoGetCurrentIrpStackLocation(irp)->MajorFunction);
        status = STATUS_INTERNAL_ERROR;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    return DispatchToHandle(deviceObject, irp);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    return DispatchToHandle(deviceObject, irp);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    PAGED_CODE();
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_QUERY_REMOVE_DEVICE || minor == IRP_MN_REMOVE_DEVICE || minor == IRP_MN_SURPRISE_REMOVAL) {
        AdapterExtension* extension = GetAdapterExtension(deviceObject);
        KeWaitForSingleObject(&extension->ExtensionMutex, Executive, KernelMode, FALSE, nullptr);
        LONG handles = ReadNoFence(&extension->AsioHandles);
        if (minor == IRP_MN_QUERY_REMOVE_DEVICE && handles != 0) {
            // An orderly removal waits until the control handles are closed;
            // a surprise removal cannot be refused and is not.
            KeReleaseMutex(&extension->ExtensionMutex, FALSE);
            TraceEvents(TraceFlagNotice, "query-remove refused: %d \\asio handle(s) open", handles);
            return CompleteRequest(irp, STATUS_DEVICE_BUSY, 0);
        }
        ULONG wasRemoving = extension->Removing;
        extension->Removing = 1;
        IUSBAudioAdapter* adapter = extension->Adapter;
        KeReleaseMutex(&extension->ExtensionMutex, FALSE);
        if (!wasRemoving && adapter) {
            TraceEvents(TraceFlagNotice, "removal begun (minor 0x%02X)", minor);
            adapter->OnRemove();
        }
    }
    return PcDispatchIrp(deviceObject, irp);
}

// Reads, writes, information and flush requests, and any other request on a
// file: an "\asio" file serves none of them. PortCls would take its
// FsContext for a kernel-streaming object header it never made.
NTSTATUS DispatchOther(PDEVICE_OBJECT deviceObject, PIRP irp)
{
    if (!IsAsioFileObject(irp))
        return PcDispatchIrp(deviceObject, irp);
    TraceEvents(TraceFlagControl, "request major 0x%02X on an \\asio file refused",
                (ULONG)IoGetCurrentIrpStackLocation(irp)->MajorFunction);
    return CompleteRequest(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}
