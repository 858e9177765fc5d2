// A small adapter driver for the PnP and port class tests. It sits on
// PortCls as an audio adapter driver does: it keeps the file objects named
// "\test" for itself and hands every other request to PcDispatchIrp.
//
// Knobs (REG_DWORD under the service key's "Parameters"): "FailEntry" makes
// DriverEntry return that status; "VetoQueryRemove" fails query-remove with
// that status; "StartDelayMs" waits that long in the start after the
// subdevice is registered, as a driver with more to do would; "Pins" makes the
// miniport describe a filter (bit 0: a render pin, bit 1: a capture pin, bit
// 2: a bridge pin, bit 3: the filter lists KSCATEGORY_AUDIO and
// KSCATEGORY_CAPTURE as its own categories, bit 4: the filter has property
// TestPropertySet 1, whose GET answers 8 bytes of which it writes only the
// first 4, as a faulty handler would). What happened is kept in a log the test reads through
// TestDriverLog (looked up in the loaded image).
#include <new>

#include <portcls.h>
#include <stdunk.h>

#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr ULONG Tag = POOL_TAG('T', 'd', 'r', 'v');

char Log[8192];
size_t LogLength = 0;
KSPIN_LOCK LogLock;

void Append(const char* text)
{
    KIRQL irql;
    KeAcquireSpinLock(&LogLock, &irql);
    while (*text && LogLength + 1 < sizeof(Log))
        Log[LogLength++] = *text++;
    if (LogLength + 1 < sizeof(Log))
        Log[LogLength++] = ';';
    Log[LogLength] = 0;
    KeReleaseSpinLock(&LogLock, irql);
}

NTSTATUS FailEntryStatus = STATUS_SUCCESS;
NTSTATUS VetoStatus = STATUS_SUCCESS;
NTSTATUS StartDelayMs = 0;
NTSTATUS PinsKnob = 0;
PDRIVER_UNLOAD PortClsUnload = nullptr;

// The driver's part of the device extension, after PortCls' reserved area.
struct TestExtension {
    ULONG Magic;
    ULONG Starts;
};
constexpr ULONG ExtensionMagic = 0x54455354;

TestExtension* ExtensionOf(PDEVICE_OBJECT device)
{
    return reinterpret_cast<TestExtension*>(static_cast<PUCHAR>(device->DeviceExtension) +
                                            PORT_CLASS_DEVICE_EXTENSION_SIZE);
}

int FileMarker;   // FsContext2 of the driver's own files

bool IsTestFile(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!file || file->FileName.Length != 5 * sizeof(WCHAR))
        return false;
    const WCHAR name[] = WTEXT("\\test");
    for (int i = 0; i < 5; ++i)
        if (file->FileName.Buffer[i] != name[i])
            return false;
    return true;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status)
{
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

class CTestAdapter : public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestAdapter(PUNKNOWN outer) : CUnknown(outer) {}
    ~CTestAdapter() override { Append("adapter gone"); }

    STDMETHODIMP_(void) PowerChangeState(POWER_STATE state) override { Append("power change"); }
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE) override { return STATUS_SUCCESS; }
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES caps) override
    {
        caps->SurpriseRemovalOK = TRUE;
        Append("capabilities");
        return STATUS_SUCCESS;
    }
};

STDMETHODIMP_(NTSTATUS) CTestAdapter::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IAdapterPowerManagement)) {
        *object = static_cast<PVOID>(static_cast<IAdapterPowerManagement*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// {7A0E52C4-93B1-4F08-BD6A-25C1E4F9A713}
const GUID TestPropertySet = {0x7A0E52C4, 0x93B1, 0x4F08, {0xBD, 0x6A, 0x25, 0xC1, 0xE4, 0xF9, 0xA7, 0x13}};

NTSTATUS HalfWrittenProperty(PPCPROPERTY_REQUEST request)
{
    if (request->ValueSize < 8 || !request->Value)
        return STATUS_BUFFER_TOO_SMALL;
    ULONG written = 0x11223344;
    RtlCopyMemory(request->Value, &written, sizeof(written));
    request->ValueSize = 8;
    return STATUS_SUCCESS;
}

const PCPROPERTY_ITEM TestProperties[] = {
    {&TestPropertySet, 1, KSPROPERTY_TYPE_GET, HalfWrittenProperty},
};
const PCAUTOMATION_TABLE TestFilterAutomation = {sizeof(PCPROPERTY_ITEM), 1, TestProperties, 0, 0, nullptr, 0, 0,
                                                 nullptr, 0};

class CTestMiniport : public IMiniportWaveRT, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CTestMiniport(PUNKNOWN outer) : CUnknown(outer) {}
    ~CTestMiniport() override
    {
        if (Port)
            Port->Release();
        Append("miniport gone");
    }

    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override
    {
        if (!PinsKnob) {
            *description = nullptr;
            return STATUS_NOT_IMPLEMENTED;
        }
        *description = &Filter;
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG, PKSDATARANGE, PKSDATARANGE, ULONG, PVOID, PULONG) override
    {
        return STATUS_NO_MATCH;
    }
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN adapter, PRESOURCELIST, PPORTWAVERT port) override
    {
        Describe();
        Port = port;
        Port->AddRef();
        Append("miniport init");
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM, ULONG, BOOLEAN,
                                      PKSDATAFORMAT) override
    {
        *stream = nullptr;
        return STATUS_NOT_SUPPORTED;
    }
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION) override { return STATUS_SUCCESS; }

private:
    void Describe()
    {
        struct PinKind {
            ULONG Bit;
            KSPIN_DATAFLOW Flow;
            KSPIN_COMMUNICATION Communication;
        };
        static constexpr PinKind Kinds[] = {
            {1, KSPIN_DATAFLOW_IN, KSPIN_COMMUNICATION_SINK},
            {2, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_SINK},
            {4, KSPIN_DATAFLOW_OUT, KSPIN_COMMUNICATION_BRIDGE},
        };
        ULONG count = 0;
        for (const PinKind& kind : Kinds)
            if (ULONG(PinsKnob) & kind.Bit) {
                Pins[count] = PCPIN_DESCRIPTOR{};
                Pins[count].KsPinDescriptor.DataFlow = kind.Flow;
                Pins[count].KsPinDescriptor.Communication = kind.Communication;
                count++;
            }
        Filter = PCFILTER_DESCRIPTOR{};
        Filter.PinSize = sizeof(PCPIN_DESCRIPTOR);
        Filter.PinCount = count;
        Filter.Pins = Pins;
        Filter.NodeSize = sizeof(PCNODE_DESCRIPTOR);
        if (ULONG(PinsKnob) & 16)
            Filter.AutomationTable = &TestFilterAutomation;
        if (ULONG(PinsKnob) & 8) {
            OwnCategories[0] = KSCATEGORY_AUDIO;
            OwnCategories[1] = KSCATEGORY_CAPTURE;
            Filter.CategoryCount = 2;
            Filter.Categories = OwnCategories;
        }
    }

    GUID OwnCategories[2]{};
    PPORTWAVERT Port = nullptr;
    PCPIN_DESCRIPTOR Pins[3]{};
    PCFILTER_DESCRIPTOR Filter{};
};

STDMETHODIMP_(NTSTATUS) CTestMiniport::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT)) {
        *object = static_cast<PVOID>(static_cast<IMiniportWaveRT*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<PUNKNOWN>(*object)->AddRef();
    return STATUS_SUCCESS;
}

template <class T>
PUNKNOWN Create()
{
    T* object = new (std::nothrow) T(nullptr);
    if (!object)
        return nullptr;
    PUNKNOWN unknown = object->NonDelegatingUnknown();
    unknown->AddRef();
    return unknown;
}

NTSTATUS StartDevice(PDEVICE_OBJECT device, PIRP irp, PRESOURCELIST resources)
{
    Append("start");
    TestExtension* ext = ExtensionOf(device);
    ext->Magic = ExtensionMagic;
    ext->Starts++;
    PUNKNOWN adapter = Create<CTestAdapter>();
    PUNKNOWN miniport = Create<CTestMiniport>();
    PPORT port = nullptr;
    NTSTATUS status = (adapter && miniport) ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status))
        status = PcRegisterAdapterPowerManagement(adapter, device);
    if (NT_SUCCESS(status))
        status = PcNewPort(&port, CLSID_PortWaveRT);
    if (NT_SUCCESS(status))
        status = port->Init(device, irp, miniport, adapter, resources);
    if (NT_SUCCESS(status)) {
        WCHAR name[] = WTEXT("Wave");
        status = PcRegisterSubdevice(device, name, port);
    }
    if (NT_SUCCESS(status) && StartDelayMs > 0) {
        LARGE_INTEGER delay;
        delay.QuadPart = -10000LL * StartDelayMs;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
    }
    if (port)
        port->Release();
    if (miniport)
        miniport->Release();
    if (adapter)
        adapter->Release();
    return status;
}

NTSTATUS AddDevice(PDRIVER_OBJECT driver, PDEVICE_OBJECT pdo)
{
    Append("add device");
    return PcAddAdapterDevice(driver, pdo, StartDevice, 1, PORT_CLASS_DEVICE_EXTENSION_SIZE + sizeof(TestExtension));
}

NTSTATUS DispatchCreate(PDEVICE_OBJECT device, PIRP irp)
{
    if (!IsTestFile(irp))
        return PcDispatchIrp(device, irp);
    Append("create test");
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2 = &FileMarker;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchCleanup(PDEVICE_OBJECT device, PIRP irp)
{
    if (!IsTestFile(irp))
        return PcDispatchIrp(device, irp);
    Append("cleanup test");
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchClose(PDEVICE_OBJECT device, PIRP irp)
{
    if (!IsTestFile(irp))
        return PcDispatchIrp(device, irp);
    Append("close test");
    IoGetCurrentIrpStackLocation(irp)->FileObject->FsContext2 = nullptr;
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    switch (IoGetCurrentIrpStackLocation(irp)->MinorFunction) {
    case IRP_MN_START_DEVICE: Append("pnp start"); break;
    case IRP_MN_QUERY_REMOVE_DEVICE:
        Append("pnp query-remove");
        if (!NT_SUCCESS(VetoStatus))
            return Complete(irp, VetoStatus);
        break;
    case IRP_MN_CANCEL_REMOVE_DEVICE: Append("pnp cancel-remove"); break;
    case IRP_MN_REMOVE_DEVICE: Append("pnp remove"); break;
    case IRP_MN_SURPRISE_REMOVAL: Append("pnp surprise-removal"); break;
    default: break;
    }
    return PcDispatchIrp(device, irp);
}

VOID DriverUnload(PDRIVER_OBJECT driver)
{
    Append("unload");
    if (PortClsUnload)
        PortClsUnload(driver);
}

NTSTATUS ReadParameter(PUNICODE_STRING registryPath, PCWSTR valueName, NTSTATUS* value)
{
    WCHAR path[256];
    UNICODE_STRING keyName{0, sizeof(path), path};
    RtlCopyUnicodeString(&keyName, registryPath);
    RtlAppendUnicodeToString(&keyName, WTEXT("\\Parameters"));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &keyName, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    HANDLE key;
    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, valueName);
    UCHAR buffer[sizeof(KEY_VALUE_PARTIAL_INFORMATION) + sizeof(ULONG)];
    ULONG length;
    status = ZwQueryValueKey(key, &name, KeyValuePartialInformation, buffer, sizeof(buffer), &length);
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer);
    if (NT_SUCCESS(status) && info->Type == REG_DWORD && info->DataLength == sizeof(ULONG))
        memcpy(value, info->Data, sizeof(ULONG));
    ZwClose(key);
    return status;
}

}  // namespace

// The module's allocations come from the pool, as a driver's do.
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, Tag);
}
void* operator new(size_t size)
{
    return ExAllocatePool2(POOL_FLAG_NON_PAGED, size, Tag);
}
void operator delete(void* p) noexcept
{
    if (p)
        ExFreePoolWithTag(p, Tag);
}
void operator delete(void* p, size_t) noexcept
{
    if (p)
        ExFreePoolWithTag(p, Tag);
}

EXPORT const char* TestDriverLog()
{
    return Log;
}

EXPORT void TestDriverClearLog()
{
    LogLength = 0;
    Log[0] = 0;
}

EXPORT NTSTATUS DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath)
{
    KeInitializeSpinLock(&LogLock);
    FailEntryStatus = STATUS_SUCCESS;
    VetoStatus = STATUS_SUCCESS;
    ReadParameter(registryPath, WTEXT("FailEntry"), &FailEntryStatus);
    ReadParameter(registryPath, WTEXT("VetoQueryRemove"), &VetoStatus);
    StartDelayMs = 0;
    ReadParameter(registryPath, WTEXT("StartDelayMs"), &StartDelayMs);
    PinsKnob = 0;
    ReadParameter(registryPath, WTEXT("Pins"), &PinsKnob);
    Append("entry");
    if (!NT_SUCCESS(FailEntryStatus))
        return FailEntryStatus;
    NTSTATUS status = PcInitializeAdapterDriver(driver, registryPath, AddDevice);
    if (!NT_SUCCESS(status))
        return status;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchClose;
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    PortClsUnload = driver->DriverUnload;
    driver->DriverUnload = DriverUnload;
    return STATUS_SUCCESS;
}
