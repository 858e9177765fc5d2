// Adapter drivers: PcInitializeAdapterDriver, PcAddAdapterDevice and
// PortCls' own dispatcher with its record of every request it received.
#include <algorithm>

#include "ke/irql.h"
#include "portcls/pcinternal.h"

namespace portcls {

namespace {

// The last RecordCapacity requests: once full, Next is the oldest entry and
// the one a new request replaces. Guarded by RecordLock.
struct RecordRing {
    std::vector<IrpRecord> Entries;
    size_t Next = 0;

    void Add(IrpRecord record)
    {
        if (Entries.size() < RecordCapacity) {
            Entries.push_back(std::move(record));
            return;
        }
        Entries[Next] = std::move(record);
        Next = (Next + 1) % RecordCapacity;
        Count().RecordsDropped++;
    }
    std::vector<IrpRecord> InOrder() const
    {
        std::vector<IrpRecord> out(Entries.begin() + static_cast<ptrdiff_t>(Next), Entries.end());
        out.insert(out.end(), Entries.begin(), Entries.begin() + static_cast<ptrdiff_t>(Next));
        return out;
    }
    void Clear()
    {
        Entries.clear();
        Next = 0;
    }
};

std::mutex RecordLock;
RecordRing& RecordList()
{
    static RecordRing records;
    return records;
}

std::mutex FaultLock;
std::vector<Fault>& Faults()
{
    static std::vector<Fault> faults;
    return faults;
}

std::u16string Upcase(std::u16string s)
{
    for (auto& c : s)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return s;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the request to the lower device and waits until it comes back.
NTSTATUS ForwardAndWait(ReservedArea* area, PIRP irp)
{
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(area->Lower, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    return irp->IoStatus.Status;
}

NTSTATUS PassDown(ReservedArea* area, PIRP irp)
{
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(area->Lower, irp);
}

PC_CALLS_DRIVER
NTSTATUS HandleStart(ReservedArea* area, PIRP irp)
{
    NTSTATUS status = ForwardAndWait(area, irp);
    if (NT_SUCCESS(status)) {
        PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
        PRESOURCELIST resources = nullptr;
        status = PcNewResourceList(&resources, nullptr, NonPagedPoolNx,
                                   stack->Parameters.StartDevice.AllocatedResourcesTranslated,
                                   stack->Parameters.StartDevice.AllocatedResources);
        if (NT_SUCCESS(status)) {
            Count().StartDeviceCalls++;
            status = area->StartDevice(area->Self, irp, resources);
            resources->Release();
        }
        if (NT_SUCCESS(status)) {
            std::lock_guard<std::mutex> lock(area->Device->Lock);
            area->Device->Started = true;
        }
    }
    return Complete(irp, status);
}

PC_CALLS_DRIVER
NTSTATUS HandleRemove(ReservedArea* area, PIRP irp)
{
    Count().Removals++;
    AdapterDevice* device = area->Device;
    std::vector<SubdeviceRecord> subdevices;
    std::vector<IPortClsSubdevice*> ports;
    PADAPTERPOWERMANAGEMENT power;
    {
        std::lock_guard<std::mutex> lock(device->Lock);
        device->Removed = true;
        device->Started = false;
        subdevices.swap(device->Subdevices);
        ports.swap(device->Ports);
        power = device->Power;
        device->Power = nullptr;
    }
    // PortCls' references go before the device does: the adapter's and
    // miniport's destructors may still use the device extension.
    for (auto& record : subdevices)
        TearDownSubdevice(record);
    for (auto* port : ports) {
        port->ReleaseChildren();
        port->Release();
    }
    if (power)
        power->Release();

    irp->IoStatus.Status = STATUS_SUCCESS;
    NTSTATUS status = PassDown(area, irp);
    PDEVICE_OBJECT self = area->Self;
    IoDetachDevice(area->Lower);
    area->Magic = 0;
    area->Device = nullptr;
    delete device;
    IoDeleteDevice(self);
    return status;
}

PC_CALLS_DRIVER
NTSTATUS DispatchPnp(ReservedArea* area, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
        return HandleStart(area, irp);
    case IRP_MN_REMOVE_DEVICE:
        return HandleRemove(area, irp);
    case IRP_MN_QUERY_CAPABILITIES: {
        NTSTATUS status = ForwardAndWait(area, irp);
        PADAPTERPOWERMANAGEMENT power;
        {
            std::lock_guard<std::mutex> lock(area->Device->Lock);
            power = area->Device->Power;
            if (power)
                power->AddRef();
        }
        if (NT_SUCCESS(status) && power)
            status = power->QueryDeviceCapabilities(stack->Parameters.DeviceCapabilities.Capabilities);
        if (power)
            power->Release();
        return Complete(irp, status, irp->IoStatus.Information);
    }
    case IRP_MN_SURPRISE_REMOVAL: {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        area->Device->SurpriseRemoved = true;
    }
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(area, irp);
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
    case IRP_MN_STOP_DEVICE:
        irp->IoStatus.Status = STATUS_SUCCESS;
        return PassDown(area, irp);
    default:
        return PassDown(area, irp);
    }
}

PC_CALLS_DRIVER
NTSTATUS DispatchPower(ReservedArea* area, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PoStartNextPowerIrp(irp);
    if (stack->Parameters.Power.Type == DevicePowerState &&
        (stack->MinorFunction == IRP_MN_SET_POWER || stack->MinorFunction == IRP_MN_QUERY_POWER)) {
        PADAPTERPOWERMANAGEMENT power;
        std::vector<IPortClsSubdevice*> ports;
        {
            std::lock_guard<std::mutex> lock(area->Device->Lock);
            power = area->Device->Power;
            if (power)
                power->AddRef();
            for (auto& r : area->Device->Subdevices) {
                r.Port->AddRef();
                ports.push_back(r.Port);
            }
        }
        NTSTATUS status = STATUS_SUCCESS;
        if (stack->MinorFunction == IRP_MN_QUERY_POWER) {
            if (power)
                status = power->QueryPowerChangeState(stack->Parameters.Power.State);
        } else {
            Count().PowerChanges++;
            if (power)
                power->PowerChangeState(stack->Parameters.Power.State);
            for (auto* port : ports)
                port->PowerChangeNotify(stack->Parameters.Power.State);
            // The port class driver reports the adapter's new state to the power manager.
            PoSetPowerState(area->Self, DevicePowerState, stack->Parameters.Power.State);
        }
        if (power)
            power->Release();
        for (auto* port : ports)
            port->Release();
        if (!NT_SUCCESS(status))
            return Complete(irp, status);
    }
    irp->IoStatus.Status = STATUS_SUCCESS;
    IoSkipCurrentIrpStackLocation(irp);
    return PoCallDriver(area->Lower, irp);
}

// "\<subdevice>" opens a filter of the subdevice; a create relative to a
// filter's file object makes a pin.
NTSTATUS DispatchCreate(ReservedArea* area, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (!file)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    if (file->RelatedFileObject) {
        KsObjectHeader* parent = KsObjectOf(file->RelatedFileObject);
        if (!parent || parent->Kind != KsKind::Filter)
            return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
        return CreatePin(area, irp, static_cast<CPortFilter*>(parent));
    }
    std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"", file->FileName.Length / sizeof(WCHAR));
    if (!name.empty() && name[0] == u'\\')
        name.erase(0, 1);
    CPortWaveRT* port = nullptr;
    bool gone = false;
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        gone = area->Device->SurpriseRemoved || area->Device->Removed;
        for (auto& r : area->Device->Subdevices)
            if (!name.empty() && Upcase(r.Name) == Upcase(name)) {
                port = static_cast<CPortWaveRT*>(r.Port);
                port->AddRef();
            }
    }
    if (!port)
        return Complete(irp, STATUS_OBJECT_NAME_NOT_FOUND);
    NTSTATUS status = STATUS_SUCCESS;
    if (gone)
        status = STATUS_DELETE_PENDING;
    else if (!port->OpenObject())
        status = STATUS_DEVICE_REMOVED;
    else
        file->FsContext = static_cast<KsObjectHeader*>(new CPortFilter(port, name));
    port->Release();
    return Complete(irp, status);
}

NTSTATUS DispatchClose(PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    if (KsObjectHeader* object = KsObjectOf(file)) {
        file->FsContext = nullptr;
        if (object->Kind == KsKind::Pin)
            delete static_cast<CPortPin*>(object);
        else
            delete static_cast<CPortFilter*>(object);
    }
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    KsObjectHeader* object = KsObjectOf(stack->FileObject);
    if (!object || stack->Parameters.DeviceIoControl.IoControlCode != IOCTL_KS_PROPERTY)
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    if (object->Kind == KsKind::Pin)
        return static_cast<CPortPin*>(object)->DispatchProperty(irp);
    return static_cast<CPortFilter*>(object)->DispatchProperty(irp);
}

VOID PortClsUnload(PDRIVER_OBJECT)
{
    Count().Unloads++;
}

}  // namespace

CounterSet& Count()
{
    static CounterSet counters;
    return counters;
}

ReservedArea* AreaOf(PDEVICE_OBJECT device)
{
    if (!device || !device->DeviceExtension)
        return nullptr;
    auto* area = static_cast<ReservedArea*>(device->DeviceExtension);
    return (area->Magic == ReservedMagic && area->Self == device && area->Device) ? area : nullptr;
}

bool TakeFault(Fault fault)
{
    std::lock_guard<std::mutex> lock(FaultLock);
    auto& list = Faults();
    auto it = std::find(list.begin(), list.end(), fault);
    if (it == list.end())
        return false;
    list.erase(it);
    return true;
}

void FailNext(Fault fault)
{
    std::lock_guard<std::mutex> lock(FaultLock);
    Faults().push_back(fault);
}

void ClearFaults()
{
    std::lock_guard<std::mutex> lock(FaultLock);
    Faults().clear();
}

std::vector<IrpRecord> Records()
{
    std::lock_guard<std::mutex> lock(RecordLock);
    return RecordList().InOrder();
}

void ClearRecords()
{
    std::lock_guard<std::mutex> lock(RecordLock);
    RecordList().Clear();
}

Counters GetCounters()
{
    CounterSet& c = Count();
    Counters out;
    out.DispatchedIrps = c.DispatchedIrps;
    out.RecordsDropped = c.RecordsDropped;
    out.DriverContextOnCreate = c.DriverContextOnCreate;
    out.ForeignFileRequests = c.ForeignFileRequests;
    out.AdapterDevices = c.AdapterDevices;
    out.StartDeviceCalls = c.StartDeviceCalls;
    out.Removals = c.Removals;
    out.PortsCreated = c.PortsCreated;
    out.LivePorts = static_cast<uint64_t>(std::max<int64_t>(c.LivePorts, 0));
    out.PortInits = c.PortInits;
    out.SubdevicesRegistered = c.SubdevicesRegistered;
    out.SubdevicesUnregistered = c.SubdevicesUnregistered;
    out.PowerRegistrations = c.PowerRegistrations;
    out.PowerChanges = c.PowerChanges;
    out.Unloads = c.Unloads;
    out.FilterOpens = c.FilterOpens;
    out.LiveFilters = static_cast<uint64_t>(std::max<int64_t>(c.LiveFilters, 0));
    out.PinCreates = c.PinCreates;
    out.PinCreatesRefused = c.PinCreatesRefused;
    out.FormatsRefused = c.FormatsRefused;
    out.LivePins = static_cast<uint64_t>(std::max<int64_t>(c.LivePins, 0));
    out.PropertyRequests = c.PropertyRequests;
    out.StateChanges = c.StateChanges;
    out.BuffersAllocated = c.BuffersAllocated;
    out.BuffersRefused = c.BuffersRefused;
    out.NotificationRegistrations = c.NotificationRegistrations;
    out.LivePageAllocations = static_cast<uint64_t>(std::max<int64_t>(c.LivePageAllocations, 0));
    out.LivePageMappings = static_cast<uint64_t>(std::max<int64_t>(c.LivePageMappings, 0));
    out.LeakedPageAllocations = c.LeakedPageAllocations;
    out.DescriptorsRefused = c.DescriptorsRefused;
    out.DrmForwards = c.DrmForwards;
    return out;
}

std::vector<std::u16string> Subdevices(PDEVICE_OBJECT fdo)
{
    std::vector<std::u16string> out;
    ReservedArea* area = AreaOf(fdo);
    if (!area)
        return out;
    std::lock_guard<std::mutex> lock(area->Device->Lock);
    for (auto& r : area->Device->Subdevices)
        out.push_back(r.Name);
    return out;
}

bool HasPowerManagement(PDEVICE_OBJECT fdo)
{
    ReservedArea* area = AreaOf(fdo);
    if (!area)
        return false;
    std::lock_guard<std::mutex> lock(area->Device->Lock);
    return area->Device->Power != nullptr;
}

bool IsAdapterDevice(PDEVICE_OBJECT device)
{
    return AreaOf(device) != nullptr;
}

}  // namespace portcls

using namespace portcls;

extern "C" {

NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PcInitializeAdapterDriver");
    if (!DriverObject || !AddDevice)
        return STATUS_INVALID_PARAMETER;
    for (auto& slot : DriverObject->MajorFunction)
        slot = PcDispatchIrp;
    DriverObject->DriverUnload = PortClsUnload;
    DriverObject->DriverExtension->AddDevice = AddDevice;
    return STATUS_SUCCESS;
}

NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PcAddAdapterDevice");
    if (!DriverObject || !PhysicalDeviceObject || !StartDevice || MaxObjects == 0)
        return STATUS_INVALID_PARAMETER;
    if (DeviceExtensionSize == 0)
        DeviceExtensionSize = PORT_CLASS_DEVICE_EXTENSION_SIZE;
    if (DeviceExtensionSize < PORT_CLASS_DEVICE_EXTENSION_SIZE)
        return STATUS_INVALID_PARAMETER;
    if (TakeFault(Fault::AddAdapterDevice))
        return STATUS_INSUFFICIENT_RESOURCES;

    PDEVICE_OBJECT fdo;
    NTSTATUS status = IoCreateDevice(DriverObject, DeviceExtensionSize, nullptr, FILE_DEVICE_KS,
                                     FILE_DEVICE_SECURE_OPEN | FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &fdo);
    if (!NT_SUCCESS(status))
        return status;
    PDEVICE_OBJECT lower = IoAttachDeviceToDeviceStack(fdo, PhysicalDeviceObject);
    if (!lower) {
        IoDeleteDevice(fdo);
        return STATUS_NO_SUCH_DEVICE;
    }
    auto* area = static_cast<ReservedArea*>(fdo->DeviceExtension);
    area->Magic = ReservedMagic;
    area->Self = fdo;
    area->Pdo = PhysicalDeviceObject;
    area->Lower = lower;
    area->StartDevice = StartDevice;
    area->MaxObjects = MaxObjects;
    area->Device = new AdapterDevice;
    fdo->Flags |= DO_DIRECT_IO | DO_POWER_PAGABLE;
    fdo->Flags &= ~DO_DEVICE_INITIALIZING;
    Count().AdapterDevices++;
    return STATUS_SUCCESS;
}

NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    PFILE_OBJECT file = stack->FileObject;
    IrpRecord record{};
    record.Device = DeviceObject;
    record.Major = stack->MajorFunction;
    record.Minor = stack->MinorFunction;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL || stack->MajorFunction == IRP_MJ_INTERNAL_DEVICE_CONTROL)
        record.IoControlCode = stack->Parameters.DeviceIoControl.IoControlCode;
    record.HasFileObject = file != nullptr;
    if (file && file->FileName.Buffer)
        record.FileName.assign(file->FileName.Buffer, file->FileName.Length / sizeof(WCHAR));
    record.DriverContext = file && file->FsContext2;
    bool fileRequest = stack->MajorFunction != IRP_MJ_PNP && stack->MajorFunction != IRP_MJ_POWER &&
                       stack->MajorFunction != IRP_MJ_SYSTEM_CONTROL && stack->MajorFunction != IRP_MJ_CREATE;
    record.ForeignFile = fileRequest && file && !KsObjectOf(file);
    Count().DispatchedIrps++;
    if (stack->MajorFunction == IRP_MJ_CREATE && record.DriverContext)
        Count().DriverContextOnCreate++;
    if (record.ForeignFile)
        Count().ForeignFileRequests++;
    {
        std::lock_guard<std::mutex> lock(RecordLock);
        RecordList().Add(std::move(record));
    }

    ReservedArea* area = AreaOf(DeviceObject);
    // A filter or pin outlives a device removed while it was open: its close
    // still gives its port and stream back.
    if (!area && stack->MajorFunction == IRP_MJ_CLOSE)
        return DispatchClose(Irp);
    if (!area)
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    switch (stack->MajorFunction) {
    case IRP_MJ_PNP:
        return DispatchPnp(area, Irp);
    case IRP_MJ_POWER:
        return DispatchPower(area, Irp);
    case IRP_MJ_SYSTEM_CONTROL:
        return PassDown(area, Irp);
    case IRP_MJ_CREATE:
        return DispatchCreate(area, Irp);
    case IRP_MJ_CLOSE:
        return DispatchClose(Irp);
    case IRP_MJ_CLEANUP:
        return Complete(Irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        return DispatchDeviceControl(Irp);
    default:
        return Complete(Irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status)
{
    if (Status != STATUS_PENDING)
        Complete(Irp, Status, Irp->IoStatus.Information);
    return Status;
}

NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    ReservedArea* area = AreaOf(DeviceObject);
    if (!area)
        return STATUS_INVALID_PARAMETER;
    return ForwardAndWait(area, Irp);
}

PC_CALLS_DRIVER
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PcRegisterAdapterPowerManagement");
    ReservedArea* area = AreaOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (!area || !Unknown)
        return STATUS_INVALID_PARAMETER;
    if (TakeFault(Fault::RegisterAdapterPowerManagement))
        return STATUS_INSUFFICIENT_RESOURCES;
    PADAPTERPOWERMANAGEMENT power = nullptr;
    NTSTATUS status = Unknown->QueryInterface(IID_IAdapterPowerManagement, reinterpret_cast<PVOID*>(&power));
    if (!NT_SUCCESS(status))
        return status;
    if (!power)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT previous;
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        previous = area->Device->Power;
        area->Device->Power = power;
    }
    if (previous)
        previous->Release();
    Count().PowerRegistrations++;
    return STATUS_SUCCESS;
}

PC_CALLS_DRIVER
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject)
{
    ReservedArea* area = AreaOf(DeviceObject);
    if (!area)
        return STATUS_INVALID_PARAMETER;
    PADAPTERPOWERMANAGEMENT previous;
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        previous = area->Device->Power;
        area->Device->Power = nullptr;
    }
    if (previous)
        previous->Release();
    return STATUS_SUCCESS;
}

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength)
{
    ReservedArea* area = AreaOf(static_cast<PDEVICE_OBJECT>(DeviceObject));
    if (!area)
        return STATUS_INVALID_PARAMETER;
    return IoGetDeviceProperty(area->Pdo, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

}  // extern "C"
