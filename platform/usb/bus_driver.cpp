// The bus driver "\Driver\usbhub": one PDO per device on a controller's bus,
// the PnP, power and internal I/O requests that reach it, the USBDI bus
// interface, plugging and unplugging, and the bus's part of the machine's
// boot and shutdown.
//
// Machine life: the bus state exists from boot to the end of shutdown. The
// PnP manager stops before the bus does: it removes every stack (the PDOs
// see IRP_MN_REMOVE_DEVICE) and forgets the nodes; then the bus deletes
// what is left (PDOs, controllers, drivers). Unplugging calls into the PnP
// manager only while it runs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <usbdi.h>
#include <usbioctl.h>

#include "io/iomgr.h"
#include "machine/machine.h"
#include "usb/bus_internal.h"
#include "usb/usbd_internal.h"

namespace usbbus {

namespace {

// Subsystems with a higher order are stopped earlier: 25 runs PnpPartStop while the PnP manager
// still works, and 15 runs BusStop after it has ended. The PnP manager's own order has to stay
// between the two.
constexpr int ShutdownBeforePnpOrder = 25;   // stops PnP work before the PnP manager ends
constexpr int ShutdownAfterPnpOrder = 15;    // ends the bus once the PnP manager is gone
constexpr ULONG IdTag = POOL_TAG('U', 's', 'b', 'I');
constexpr ULONG RelationsTag = POOL_TAG('U', 's', 'b', 'R');

struct BusState {
    // Recursive because DefaultController holds it while it calls CreateController, which takes it
    // again.
    std::recursive_mutex Lock;   // guards the fields below but the worker's
    PDRIVER_OBJECT Hub = nullptr;
    PDRIVER_OBJECT Hcd = nullptr;
    std::vector<std::unique_ptr<HostController>> Controllers;
    HostController* Default = nullptr;
    // Goes into the name of the next PDO. It is not turned back when a device leaves, so a new PDO
    // cannot collide with the name of an old one that open files still keep alive.
    ULONG NextPdo = 0;

    // The worker that does the PnP part of timed unplugs. Removals and
    // WorkerStop are guarded by the dispatcher lock.
    machine::Thread Worker;
    bool WorkerStarted = false;
    machine::WaitQueue WorkerWake{"USB hub worker"};
    // Shared pointers, so a record waiting here outlives its removal from the controller's device
    // list.
    std::deque<std::shared_ptr<BusDevice>> Removals;
    bool WorkerStop = false;
};

// Null outside the span from BusStart to BusStop. Most code reaches it through S(), which stops
// the machine on null, while DeviceOfPdo tests it and returns null instead.
BusState* Live = nullptr;
std::atomic<bool> PnpRunning{false};
// Counts the machines: a record of an earlier one is a record only.
std::atomic<uint64_t> MachineNumber{1};

// Guards the record pointer in each PDO's extension (set at the plug,
// cleared when the PDO's memory goes or the machine ends) and PdoFreed.
// Taken before a controller's lock.
std::mutex& PdoLock()
{
    // A function-local static is built at its first use, so the lock does not depend on the order
    // in which static objects are initialised.
    static std::mutex lock;
    return lock;
}

// The machine the record was made in is gone: nothing of it is touched.
bool Gone(const Dev& dev)
{
    // Either sign is enough: Dead is set when a plug fails half way, and the number differs once
    // BusStop has run. A record made in machine 1 is gone as soon as MachineNumber reads 2, even
    // if a test still holds its BusDevice.
    return dev.Dead.load() || dev.Machine != MachineNumber.load();
}

BusState& S()
{
    // Without a bus there is no state to return and no caller prepared for a failure, so the
    // machine bug checks rather than follow a null pointer.
    if (!Live)
        KeBugCheckEx(BUGCODE_USB_DRIVER, 0, 0, 0, 0);
    return *Live;
}

NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    // Both results must be in place before IoCompleteRequest, after which the IRP may already be
    // freed. That is why the status returned comes from the parameter and not from the IRP.
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// Passes on what the sender set: the answer of a bus driver to a request it
// does not handle.
NTSTATUS CompleteUnchanged(PIRP irp)
{
    return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

PWCHAR PoolText(const std::u16string& text)
{
    // One WCHAR more than the text holds, for the terminator: three characters take 8 bytes. The
    // result is null when the pool is exhausted; otherwise the buffer passes to whoever receives
    // it in the IRP's Information.
    auto* buffer =
        static_cast<PWCHAR>(ExAllocatePool2(POOL_FLAG_PAGED, (text.size() + 1) * sizeof(WCHAR), IdTag));
    if (buffer) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = 0;
    }
    return buffer;
}

// REG_MULTI_SZ without its final terminator (PoolText adds it).
std::u16string MultiText(const std::vector<std::u16string>& strings)
{
    // Two strings "A" and "B" become A, 0, B, 0, and the terminator from PoolText makes the second
    // zero at the end. An empty list yields empty text and so a buffer of a single zero.
    std::u16string out;
    for (const auto& s : strings) {
        out += s;
        out.push_back(0);
    }
    return out;
}

// The PnP half of an unplug: surprise removal, then the node and the PDO go.
// When files are still open on the stack the removal waits for them; the
// node then goes by itself and the PDO with the IRP_MN_REMOVE_DEVICE to come.
void FinishUnplug(Dev& dev)
{
    // Once PnpPartStop has cleared the flag, the PnP manager removes the stacks itself and the bus
    // deletes the PDOs that are left.
    if (!PnpRunning.load())
        return;
    PDEVICE_OBJECT pdo;
    {
        // The flag and the pointer are read under one hold of the lock, since LetGoOfPdo changes
        // both together and leaves Pdo null.
        std::lock_guard<std::mutex> hold(dev.Controller->Lock);
        if (dev.PdoReleased)
            return;
        pdo = dev.Pdo;
        ObReferenceObject(pdo);   // a removal on a worker may let it go meanwhile
    }
    bool pending = false;
    // A PDO without a node has no stack to take down, so pending stays false and the PDO is let go
    // below.
    if (pnp::NodeRef node = pnp::ReferenceNodeOfPdo(pdo)) {
        pnp::SurpriseRemoveDevice(node);   // STATUS_INVALID_DEVICE_STATE for a node that never ran
        pending = pnp::DeleteDeviceNode(node) == STATUS_PENDING;
    }
    // This can be the last reference, in which case OnPdoFreed runs here and takes the record off
    // the controller's list. The caller therefore has to keep the record alive across this
    // function, as RunWorker does with its shared pointer.
    ObDereferenceObject(pdo);
    // The remove request may already have let the PDO go through RemoveDevice. LetGoOfPdo checks
    // PdoReleased, so the second call does nothing.
    if (!pending)
        LetGoOfPdo(dev);
}

void RunWorker()
{
    // Takes one record at a time from Removals and finishes its unplug. QueuePnpRemoval fills the
    // queue, and PnpPartStop ends the loop.
    machine::Scheduler& sched = machine::CurrentScheduler();
    BusState& s = S();
    for (;;) {
        std::shared_ptr<BusDevice> next;
        {
            machine::DispatcherLock lock = sched.Lock();
            // Checked again after each wake, because WakeAll says that something changed and not
            // that there is a record to take.
            while (s.Removals.empty() && !s.WorkerStop)
                machine::WaitOn(lock, s.WorkerWake, machine::NoDeadline, s.WorkerWake.Name, true);
            // An empty queue at this point means WorkerStop is set. With records still queued the
            // loop goes on, so a stop request drains the queue before the thread ends.
            if (s.Removals.empty())
                return;
            next = std::move(s.Removals.front());
            s.Removals.pop_front();
        }
        // Runs outside the dispatcher lock, as the PnP calls send requests down the stack and may
        // have to wait.
        if (!next->In().Dead.load())
            FinishUnplug(next->In());
    }
}

void StartWorkerOnce()
{
    // The flag is tested and set under the bus lock, so two timed unplugs arriving together start
    // a single thread. A machine without timed unplugs has no worker at all.
    BusState& s = S();
    std::lock_guard<std::recursive_mutex> hold(s.Lock);
    if (s.WorkerStarted)
        return;
    s.WorkerStarted = true;
    s.Worker = machine::StartThread("USB hub worker", RunWorker, machine::ThreadOptions{machine::ThreadKind::Service});
}

// ---------------------------------------------------------------------------
// PnP requests on a PDO

NTSTATUS QueryId(Dev& dev, PIRP irp, BUS_QUERY_ID_TYPE type)
{
    // The device and instance IDs are cut from one path at its last backslash:
    // "USB\VID_1234&PID_5678\0001" gives the device ID "USB\VID_1234&PID_5678" and the instance ID
    // "0001". Without a backslash the whole string serves as both.
    const pnp::DeviceNodeInfo& info = dev.Plug.Node;
    size_t slash = info.InstanceId.rfind(u'\\');
    std::u16string text;
    switch (type) {
    case BusQueryDeviceID:
        text = info.InstanceId.substr(0, slash);
        break;
    case BusQueryInstanceID:
        text = slash == std::u16string::npos ? info.InstanceId : info.InstanceId.substr(slash + 1);
        break;
    case BusQueryHardwareIDs:
        text = MultiText(info.HardwareIds);
        break;
    case BusQueryCompatibleIDs:
        text = MultiText(info.CompatibleIds);
        break;
    // The last part of the path counts as a serial number only if the device was plugged with
    // UniqueId set. Otherwise it is merely an instance name, and the request goes back unanswered.
    case BusQueryDeviceSerialNumber:
        if (!dev.Plug.UniqueId || slash == std::u16string::npos)
            return CompleteUnchanged(irp);
        text = info.InstanceId.substr(slash + 1);
        break;
    default:
        return CompleteUnchanged(irp);
    }
    PWCHAR buffer = PoolText(text);
    if (!buffer)
        return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
    // The pool buffer now belongs to the sender of the request, who frees it.
    return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

NTSTATUS QueryCapabilities(Dev& dev, PIRP irp)
{
    PDEVICE_CAPABILITIES caps = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceCapabilities.Capabilities;
    if (!caps)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // The working state maps to D0, and every state from the first sleep state through shutdown
    // maps to D3. The entry for the unspecified state at index 0 stays as the sender left it.
    caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
    for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s)
        caps->DeviceState[s] = PowerDeviceD3;
    // Unspecified in both fields tells the function driver that the device cannot wake the system
    // from any state.
    caps->SystemWake = PowerSystemUnspecified;
    caps->DeviceWake = PowerDeviceUnspecified;
    caps->Removable = TRUE;
    // Tells the PnP manager that the device may leave without notice, which is what Unplug and
    // UnplugAt do.
    caps->SurpriseRemovalOK = TRUE;
    // Taken from the same flag that decides whether QueryId answers for a serial number, so the
    // two answers agree.
    caps->UniqueID = dev.Plug.UniqueId ? TRUE : FALSE;
    caps->Address = dev.Plug.Port;
    caps->UINumber = dev.Plug.Port;
    return Complete(irp, STATUS_SUCCESS);
}

// ---------------------------------------------------------------------------
// The USBDI bus interface

// The interface's context is the record: it stays while referenced.
VOID BusInterfaceReference(PVOID context)
{
    auto* dev = static_cast<Dev*>(context);
    // The lock makes the count and InterfaceKeep change as one step. With the atomic count alone,
    // a release to zero could clear the pointer that a new first reference had just set.
    std::lock_guard<std::mutex> hold(dev->InterfaceLock);
    // fetch_add returns the old value, so 0 marks the first reference. The record then holds a
    // shared pointer to itself until the count is back at zero.
    if (dev->InterfaceRefs.fetch_add(1) == 0)
        dev->InterfaceKeep = dev->Self.lock();
}

VOID BusInterfaceDereference(PVOID context)
{
    auto* dev = static_cast<Dev*>(context);
    std::shared_ptr<BusDevice> last;   // let go after the lock: it may be the record's last
    std::lock_guard<std::mutex> hold(dev->InterfaceLock);
    // An old value of 1 means the count has just reached zero, so the record stops holding itself.
    if (dev->InterfaceRefs.fetch_sub(1) == 1)
        last = std::move(dev->InterfaceKeep);
}

VOID BusGetUsbdiVersion(PVOID, PULONG usbdiVersion, PULONG hcdCapabilities)
{
    // Either output pointer may be null; the caller then gets just the other value.
    if (usbdiVersion)
        *usbdiVersion = USBDI_VERSION;
    if (hcdCapabilities)
        *hcdCapabilities = 0;
}

NTSTATUS BusQueryBusTime(PVOID, PULONG currentUsbFrame)
{
    // The 64-bit frame count is cut to its low 32 bits below, so a caller comparing two answers
    // has to allow for wrap-around.
    if (!currentUsbFrame)
        return STATUS_INVALID_PARAMETER;
    *currentUsbFrame = static_cast<ULONG>(CurrentFrame64());
    return STATUS_SUCCESS;
}

NTSTATUS BusSubmitIsoOutUrb(PVOID, PURB)
{
    // The URB is not touched, so it remains the caller's to send in another way or to free.
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS BusQueryBusInformation(PVOID context, ULONG level, PVOID buffer, PULONG bufferLength, PULONG actualLength)
{
    auto* dev = static_cast<Dev*>(context);
    if (!bufferLength)
        return STATUS_INVALID_PARAMETER;
    // Bits per millisecond of the device's bus.
    ULONG total = dev->Speed == DeviceSpeed::High ? 480'000 : 12'000;
    std::u16string name = dev->Controller ? dev->Controller->Name : u"";
    ULONG needed;
    // Level 1 needs its fixed fields plus the name without a terminator: 12 bytes and a name of 10
    // characters make 32.
    if (level == 0)
        needed = sizeof(USB_BUS_INFORMATION_LEVEL_0);
    else if (level == 1)
        needed = static_cast<ULONG>(offsetof(USB_BUS_INFORMATION_LEVEL_1, ControllerNameUnicodeString) +
                                    name.size() * sizeof(WCHAR));
    else
        return STATUS_NOT_SUPPORTED;
    // Set before the buffer is checked, so a caller can pass a null buffer, get
    // STATUS_BUFFER_TOO_SMALL and learn how much to allocate.
    if (actualLength)
        *actualLength = needed;
    if (!buffer || *bufferLength < needed)
        return STATUS_BUFFER_TOO_SMALL;
    // The level 0 structure is the beginning of the level 1 structure, so these two fields are
    // filled the same way for both levels.
    auto* info = static_cast<PUSB_BUS_INFORMATION_LEVEL_0>(buffer);
    info->TotalBandwidth = total;
    info->ConsumedBandwidth = 0;
    if (level == 1) {
        auto* info1 = static_cast<PUSB_BUS_INFORMATION_LEVEL_1>(buffer);
        // The length is in bytes, and the name that follows has no terminator. A reader must go by
        // this field to find its end.
        info1->ControllerNameLength = static_cast<ULONG>(name.size() * sizeof(WCHAR));
        std::memcpy(info1->ControllerNameUnicodeString, name.data(), name.size() * sizeof(WCHAR));
    }
    *bufferLength = needed;
    return STATUS_SUCCESS;
}

BOOLEAN BusIsDeviceHighSpeed(PVOID context)
{
    return static_cast<Dev*>(context)->Speed == DeviceSpeed::High ? TRUE : FALSE;
}

NTSTATUS QueryInterface(Dev& dev, PIRP irp)
{
    auto& q = IoGetCurrentIrpStackLocation(irp)->Parameters.QueryInterface;
    // Other interfaces are left to whatever status the IRP already carries, so an answer set by a
    // driver above is not overwritten.
    if (!q.InterfaceType || !IsEqualGUID(*q.InterfaceType, USB_BUS_INTERFACE_USBDI_GUID))
        return CompleteUnchanged(irp);
    if (!q.Interface)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // Versions 0 and 1 only; a client asking for more learns it is not there.
    if (q.Version > USB_BUSIF_USBDI_VERSION_1)
        return Complete(irp, STATUS_NOT_SUPPORTED);
    // The size depends on the version asked for, so a version 0 client may pass the smaller
    // structure and still succeed.
    USHORT size = q.Version == USB_BUSIF_USBDI_VERSION_0 ? sizeof(USB_BUS_INTERFACE_USBDI_V0)
                                                          : sizeof(USB_BUS_INTERFACE_USBDI_V1);
    if (q.Size < size)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    // Version 0 is the beginning of version 1, so one pointer type serves both. IsDeviceHighSpeed
    // lies past the end of a version 0 buffer and must be written just for version 1.
    auto* bus = reinterpret_cast<PUSB_BUS_INTERFACE_USBDI_V1>(q.Interface);
    bus->Size = size;
    bus->Version = q.Version;
    // A plain pointer to the record. It stays valid through the reference taken below, even after
    // the device has left and the PDO is gone.
    bus->BusContext = &dev;
    bus->InterfaceReference = BusInterfaceReference;
    bus->InterfaceDereference = BusInterfaceDereference;
    bus->GetUSBDIVersion = BusGetUsbdiVersion;
    bus->QueryBusTime = BusQueryBusTime;
    bus->SubmitIsoOutUrb = BusSubmitIsoOutUrb;
    bus->QueryBusInformation = BusQueryBusInformation;
    if (q.Version >= USB_BUSIF_USBDI_VERSION_1)
        bus->IsDeviceHighSpeed = BusIsDeviceHighSpeed;
    // The holder gets one reference, dropped with InterfaceDereference.
    BusInterfaceReference(&dev);
    // The reference is taken before this completion, since the client may use or release the
    // interface as soon as the IRP is back.
    return Complete(irp, STATUS_SUCCESS);
}

// A stack being removed: what is in flight ends, the pipes close. A device
// still on the bus is left unconfigured and keeps its PDO; the PDO of one
// that left goes now.
NTSTATUS RemoveDevice(Dev& dev, PIRP irp)
{
    Hc& hc = *dev.Controller;
    bool letGo = false;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        // Packets are serviced up to the present first, and what is then still in flight ends as
        // cancelled.
        ServicePacketsLocked(hc, machine::Now());
        EndDeviceLocked(hc, dev, STATUS_CANCELLED, USBD_STATUS_CANCELED);
        // The handles and pipes of the old configuration lose their meaning here; a later start
        // has to select a configuration again.
        dev.Interfaces.clear();
        dev.Configuration.clear();
        dev.ConfigurationHandle = 0;
        dev.Started = false;
        // Model is null after a failed plug, and a device that has left is no longer told about
        // its configuration. Configuration 0 is the unconfigured state in USB.
        if (dev.Present && dev.Model)
            dev.Model->SelectConfiguration(0, machine::Now());
        // Decided under the lock but acted on after it, because LetGoOfPdo takes the same lock and
        // std::mutex cannot be taken twice by one thread.
        letGo = !dev.Present && !dev.PdoReleased;
    }
    Kick(hc);
    // The IRP is completed before the PDO is deleted, so the request is finished with the device
    // object by then.
    Complete(irp, STATUS_SUCCESS);
    if (letGo)
        LetGoOfPdo(dev);
    return STATUS_SUCCESS;
}

NTSTATUS DispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // Null when the record has been detached from the PDO, as ForgetPdo does. The request then
    // goes back as it came.
    Dev* dev = DeviceOfPdo(device);
    if (!dev || !dev->Controller)
        return CompleteUnchanged(irp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    // A device unplugged between its enumeration and this request fails to start. Present is read
    // and Started is set under one hold of the lock, so an unplug cannot fall between them.
    case IRP_MN_START_DEVICE: {
        bool present;
        {
            std::lock_guard<std::mutex> hold(dev->Controller->Lock);
            present = dev->Present;
            dev->Started = present;
        }
        return Complete(irp, present ? STATUS_SUCCESS : STATUS_NO_SUCH_DEVICE);
    }
    // These succeed without any change to the record. Transfers end and pipes close with
    // IRP_MN_REMOVE_DEVICE, and the departure itself was recorded at the unplug.
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MN_REMOVE_DEVICE:
        return RemoveDevice(*dev, irp);
    case IRP_MN_QUERY_CAPABILITIES:
        return QueryCapabilities(*dev, irp);
    case IRP_MN_QUERY_ID:
        return QueryId(*dev, irp, stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_INTERFACE:
        return QueryInterface(*dev, irp);
    case IRP_MN_QUERY_DEVICE_TEXT: {
        std::u16string text;
        if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription)
            text = dev->Plug.Node.DeviceDescription;
        else if (stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextLocationInformation)
            text = dev->Plug.Node.LocationInformation;
        // Covers both an unknown text type and a device that was plugged without this text.
        if (text.empty())
            return CompleteUnchanged(irp);
        PWCHAR buffer = PoolText(text);
        if (!buffer)
            return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
        return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
    }
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePool2(POOL_FLAG_PAGED, sizeof(DEVICE_RELATIONS), RelationsTag));
            if (!relations)
                return Complete(irp, STATUS_INSUFFICIENT_RESOURCES);
            // DEVICE_RELATIONS has room for one object, which is all this relation needs. The
            // reference on the PDO goes to the sender along with the list, and the sender drops
            // it.
            relations->Count = 1;
            relations->Objects[0] = device;
            ObReferenceObject(device);
            return Complete(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
        }
        return CompleteUnchanged(irp);
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // Keeps the state flags that drivers above may have put in Information and turns the
        // status into success.
        return Complete(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    default:
        return CompleteUnchanged(irp);
    }
}

NTSTATUS DispatchPower(PDEVICE_OBJECT, PIRP irp)
{
    // Has to come before the completion, because the IRP must not be touched afterwards.
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
        return Complete(irp, STATUS_SUCCESS);
    return CompleteUnchanged(irp);
}

NTSTATUS DispatchUnchanged(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteUnchanged(irp);
}

NTSTATUS DispatchOpenClose(PDEVICE_OBJECT, PIRP irp)
{
    // The bus keeps nothing per open file, so create, cleanup and close have nothing to set up or
    // undo.
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchDeviceControl(PDEVICE_OBJECT, PIRP irp)
{
    return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
}

NTSTATUS GetControllerName(Dev& dev, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto* name = static_cast<PUSB_HUB_NAME>(stack->Parameters.Others.Argument1);
    // The length travels in a pointer-sized argument and is not an address.
    ULONG length = static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(stack->Parameters.Others.Argument2));
    if (!name)
        return Complete(irp, STATUS_INVALID_PARAMETER);
    if (length < sizeof(ULONG))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    const std::u16string& text = dev.Controller->Name;
    ULONG bytes = static_cast<ULONG>(text.size() * sizeof(WCHAR));
    // The space behind the length field is rounded down to whole characters: a length of 11 leaves
    // 7 bytes, of which 6 are used for three characters.
    ULONG room = (length - sizeof(ULONG)) / sizeof(WCHAR) * sizeof(WCHAR);
    // Holds the full size of the name even when less is copied, so the sender can see that the
    // name was cut and ask again with a larger buffer. The copy adds no terminator.
    name->ActualLength = bytes;
    std::memcpy(reinterpret_cast<PUCHAR>(name) + sizeof(ULONG), text.data(), std::min(bytes, room));
    return Complete(irp, STATUS_SUCCESS);
}

NTSTATUS DispatchInternalDeviceControl(PDEVICE_OBJECT device, PIRP irp)
{
    Dev* dev = DeviceOfPdo(device);
    // Unlike DispatchPnp this sets a failure, since a function driver waiting for a transfer needs
    // a definite answer.
    if (!dev || !dev->Controller)
        return Complete(irp, STATUS_NO_SUCH_DEVICE);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->Parameters.DeviceIoControl.IoControlCode) {
    case IOCTL_INTERNAL_USB_SUBMIT_URB:
        // SubmitUrb takes over the IRP and its completion, so nothing here may touch it
        // afterwards.
        return SubmitUrb(*dev, irp);
    case IOCTL_INTERNAL_USB_GET_CONTROLLER_NAME:
        return GetControllerName(*dev, irp);
    case IOCTL_INTERNAL_USB_GET_PORT_STATUS: {
        auto* status = static_cast<PULONG>(stack->Parameters.Others.Argument1);
        if (!status)
            return Complete(irp, STATUS_INVALID_PARAMETER);
        // Copied under the lock and reported after it, so a device that has just left shows
        // neither flag.
        bool present;
        {
            std::lock_guard<std::mutex> hold(dev->Controller->Lock);
            present = dev->Present;
        }
        *status = present ? (USBD_PORT_ENABLED | USBD_PORT_CONNECTED) : 0;
        return Complete(irp, STATUS_SUCCESS);
    }
    // Known requests that this bus does not implement get STATUS_NOT_SUPPORTED, which sets them
    // apart from the unknown codes in the default case.
    case IOCTL_INTERNAL_USB_RESET_PORT:
    case IOCTL_INTERNAL_USB_CYCLE_PORT:
    case IOCTL_INTERNAL_USB_ENABLE_PORT:
    case IOCTL_INTERNAL_USB_GET_ROOTHUB_PDO:
    case IOCTL_INTERNAL_USB_GET_HUB_COUNT:
    case IOCTL_INTERNAL_USB_GET_HUB_NAME:
    case IOCTL_INTERNAL_USB_SUBMIT_IDLE_NOTIFICATION:
    case IOCTL_INTERNAL_USB_GET_BUS_INFO:
    case IOCTL_INTERNAL_USB_GET_BUSGUID_INFO:
    case IOCTL_INTERNAL_USB_GET_PARENT_HUB_INFO:
    case IOCTL_INTERNAL_USB_GET_DEVICE_HANDLE:
        return Complete(irp, STATUS_NOT_SUPPORTED);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS HubDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = DispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = DispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = DispatchUnchanged;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchInternalDeviceControl;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DispatchDeviceControl;
    driver->MajorFunction[IRP_MJ_CREATE] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = DispatchOpenClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = DispatchOpenClose;
    return STATUS_SUCCESS;
}

NTSTATUS ControllerDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    // Every major function goes to the same handler, which has to tell the requests apart itself.
    for (auto& slot : driver->MajorFunction)
        slot = DispatchControllerIrp;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Machine life

void BusStart(machine::Machine&)
{
    Live = new BusState;
}

void PnpPartStart(machine::Machine&)
{
    PnpRunning.store(true);
}

// Before the PnP manager stops: the worker finishes the unplugs it has.
void PnpPartStop(machine::Machine&)
{
    BusState& s = S();
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        // Set under the lock that the worker holds while it tests its condition, so the wake
        // cannot fall between that test and its wait. The lock is released before the join, as the
        // worker needs it to finish.
        s.WorkerStop = true;
        s.WorkerWake.WakeAll();
    }
    // The join must come before PnpRunning is cleared: FinishUnplug returns at once when the flag
    // is false, and the queued unplugs would be skipped.
    if (s.WorkerStarted)
        s.Worker.Join();
    PnpRunning.store(false);
}

void BusStop(machine::Machine&)
{
    BusState& s = S();
    // The controllers are shut down while their driver objects and the bus state still exist, and
    // their memory goes after the drivers are deleted.
    for (auto& c : s.Controllers)
        ShutdownController(c->In());
    if (s.Hub)
        io::DeleteDriver(s.Hub);
    if (s.Hcd)
        io::DeleteDriver(s.Hcd);
    s.Controllers.clear();
    delete Live;
    Live = nullptr;
    // From here on Gone() is true for every record of this machine, so a BusDevice that is still
    // held no longer follows its controller pointer.
    MachineNumber++;
}

// The constructor runs during static initialisation, so both subsystems are registered before a
// machine can boot.
struct Registration {
    Registration()
    {
        machine::RegisterSubsystem(ShutdownAfterPnpOrder, BusStart, BusStop);
        machine::RegisterSubsystem(ShutdownBeforePnpOrder, PnpPartStart, PnpPartStop);
    }
} registration;

}  // namespace

// ---------------------------------------------------------------------------

Dev* DeviceOfPdo(PDEVICE_OBJECT pdo)
{
    // The driver object is compared before the extension is read, because the extension of another
    // driver's device does not hold a record pointer.
    if (!pdo || !Live || pdo->DriverObject != Live->Hub || !pdo->DeviceExtension)
        return nullptr;
    std::lock_guard<std::mutex> pdoLock(PdoLock());
    return *static_cast<Dev**>(pdo->DeviceExtension);
}

std::shared_ptr<BusDevice> DropIfUnusedLocked(Hc& hc, Dev& dev)
{
    // Called with the controller's lock held. The record must outlast both the PDO's memory and
    // its last transfer, and Dropped keeps its counters from being added to the controller's
    // totals twice.
    if (!dev.PdoFreed || dev.Dropped || dev.Stats.InFlight != 0)
        return nullptr;
    dev.Dropped = true;
    AddCounters(hc.Gone, dev.Stats);
    std::shared_ptr<BusDevice> dropped;
    auto it = std::find_if(hc.Devices.begin(), hc.Devices.end(), [&](auto& d) { return &d->In() == &dev; });
    if (it != hc.Devices.end()) {
        dropped = std::move(*it);
        hc.Devices.erase(it);
    }
    // Handed back rather than released here, since it may be the last reference; the caller lets
    // it go after unlocking.
    return dropped;
}

void AddCounters(Counters& sum, const Counters& c)
{
    for (USHORT f = 0; f < FunctionSlots; ++f) {
        sum.ByFunction[f].Submitted += c.ByFunction[f].Submitted;
        sum.ByFunction[f].Completed += c.ByFunction[f].Completed;
        sum.ByFunction[f].Invalid += c.ByFunction[f].Invalid;
    }
    sum.UnknownFunctions += c.UnknownFunctions;
    sum.MissingUrbs += c.MissingUrbs;
    sum.InFlight += c.InFlight;
    // A peak and not a sum: devices with peaks of 3 and 5 give 5, the highest seen on any one of
    // them.
    sum.MaxInFlight = std::max(sum.MaxInFlight, c.MaxInFlight);
    sum.CompletedInline += c.CompletedInline;
    sum.CompletedDeferred += c.CompletedDeferred;
    sum.Cancelled += c.Cancelled;
    sum.FailedRemoved += c.FailedRemoved;
    sum.BadStartFrames += c.BadStartFrames;
    sum.IsoPacketsIn += c.IsoPacketsIn;
    sum.IsoPacketsOut += c.IsoPacketsOut;
    sum.IsoPacketErrors += c.IsoPacketErrors;
    sum.LatePackets += c.LatePackets;
    sum.InjectedFaults += c.InjectedFaults;
}

// The bus no longer uses the PDO once it is deleted: the PnP manager's
// reference (its node clears the PDO), open files' and a late sender's keep
// the object until they go, and the record serves it until then.
void LetGoOfPdo(Dev& dev)
{
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard<std::mutex> hold(dev.Controller->Lock);
        // Unplug, the worker and RemoveDevice can all get here for the same device. The first one
        // sets the flag under the lock, and the others leave without deleting the PDO again.
        if (dev.PdoReleased)
            return;
        pdo = dev.Pdo;
        dev.PdoReleased = true;
        dev.Pdo = nullptr;
    }
    // Outside the lock, because deleting the device may drop its last reference and run OnPdoFreed
    // in this thread, which takes the same lock.
    IoDeleteDevice(pdo);
}

// The PDO's last reference went (io's freed callback, in the dereferencing
// thread): the record is dropped once its transfers are delivered.
void OnPdoFreed(PDEVICE_OBJECT pdo)
{
    // Declared ahead of both guards and therefore destroyed after them. Destroying the record
    // while they were held would run its destructor under the locks.
    std::shared_ptr<BusDevice> dropped;   // let go after the locks
    std::lock_guard<std::mutex> pdoLock(PdoLock());
    auto** slot = static_cast<Dev**>(pdo->DeviceExtension);
    Dev* dev = *slot;
    if (!dev)
        return;   // forgotten at the machine's end
    *slot = nullptr;
    Hc& hc = *dev->Controller;
    std::lock_guard<std::mutex> hold(hc.Lock);
    dev->PdoFreed = true;
    dropped = DropIfUnusedLocked(hc, *dev);
}

void ForgetPdo(Dev& dev)
{
    std::lock_guard<std::mutex> pdoLock(PdoLock());
    // PdoObject is used because Pdo is already null once the PDO was let go, although open files
    // may still keep its memory. PdoFreed tells whether that memory is still there to write to.
    if (!dev.PdoFreed && dev.PdoObject)
        *static_cast<Dev**>(dev.PdoObject->DeviceExtension) = nullptr;
}

void QueuePnpRemoval(Dev& dev)
{
    // A device leaves the bus once, so one entry in the queue is enough.
    if (dev.PnpRemovalQueued)
        return;
    dev.PnpRemovalQueued = true;
    BusState& s = S();
    std::shared_ptr<BusDevice> keep = dev.Self.lock();
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    // After the stop request the worker may have ended, so nothing more is queued. The PnP
    // manager's own shutdown then removes the stack.
    if (s.WorkerStop || !keep)
        return;
    s.Removals.push_back(std::move(keep));
    s.WorkerWake.WakeAll();
}

PDRIVER_OBJECT HubDriver()
{
    BusState& s = S();
    std::lock_guard<std::recursive_mutex> hold(s.Lock);
    // Created at the first use and kept until BusStop deletes it. The lock keeps two first callers
    // from creating the driver twice.
    if (!s.Hub && !NT_SUCCESS(io::CreateDriver(u"\\Driver\\usbhub", HubDriverEntry, &s.Hub)))
        return nullptr;
    return s.Hub;
}

PDRIVER_OBJECT ControllerDriver()
{
    BusState& s = S();
    std::lock_guard<std::recursive_mutex> hold(s.Lock);
    if (!s.Hcd && !NT_SUCCESS(io::CreateDriver(u"\\Driver\\usbxhci", ControllerDriverEntry, &s.Hcd)))
        return nullptr;
    return s.Hcd;
}

HostController* DefaultController()
{
    BusState& s = S();
    std::lock_guard<std::recursive_mutex> hold(s.Lock);
    // CreateController takes the same lock again inside this call. If it fails, Default stays null
    // and the next call tries once more.
    if (!s.Default)
        s.Default = CreateController(ControllerOptions{});
    return s.Default;
}

HostController* CreateController(const ControllerOptions& options)
{
    BusState& s = S();
    std::lock_guard<std::recursive_mutex> hold(s.Lock);
    // The index is the number of controllers so far, so the first gets 0. The list owns the
    // controller, and the pointer returned is good until BusStop.
    HostController* c = NewController(options, static_cast<ULONG>(s.Controllers.size()));
    if (c)
        s.Controllers.emplace_back(c);
    return c;
}

NTSTATUS PlugDevice(HostController* controller, DeviceModel& model, const PlugInfo& info,
                    std::shared_ptr<BusDevice>* device)
{
    // Cleared first, so the caller holds no old device after a failure.
    device->reset();
    if (!controller || info.Node.InstanceId.empty())
        return STATUS_INVALID_PARAMETER;
    Hc& hc = controller->In();
    PDRIVER_OBJECT hub = HubDriver();
    if (!hub)
        return STATUS_INSUFFICIENT_RESOURCES;

    auto record = std::make_unique<Dev>();
    record->Controller = &hc;
    // The model is borrowed and not copied, so the caller has to keep it alive while the device
    // can use it.
    record->Model = &model;
    record->Plug = info;
    record->Speed = model.Speed();
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        ULONG port = info.Port;
        // Port 0 asks for a free port, and a second 0 from FreePortLocked means there is none.
        if (port == 0) {
            port = FreePortLocked(hc);
            if (port == 0)
                return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Only devices that are present occupy a port. An unplugged device may stay in the list
        // while files are open, yet its port can be used again.
        for (auto& d : hc.Devices)
            if (d->In().Present && d->In().Plug.Port == port)
                return STATUS_DEVICE_BUSY;
        record->Plug.Port = port;
    }
    ULONG number;
    {
        std::lock_guard<std::recursive_mutex> hold(S().Lock);
        number = S().NextPdo++;
    }
    char text[48];
    std::snprintf(text, sizeof(text), "\\Device\\USBPDO-%u", number);
    std::u16string name(text, text + std::strlen(text));
    // The lengths are in bytes without a terminator: "\Device\USBPDO-0" has 16 characters and
    // gives 32.
    UNICODE_STRING deviceName{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                              static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
    PDEVICE_OBJECT pdo = nullptr;
    // The extension holds nothing but a pointer to the record, which lets the record outlive the
    // PDO's memory and be detached from it.
    NTSTATUS status = IoCreateDevice(hub, sizeof(Dev*), &deviceName, FILE_DEVICE_USB, FILE_DEVICE_SECURE_OPEN,
                                     FALSE, &pdo);
    if (!NT_SUCCESS(status))
        return status;
    // Two copies with different lives: Pdo becomes null when the bus lets the device go, while
    // PdoObject still finds the extension for ForgetPdo.
    record->Pdo = record->PdoObject = pdo;
    record->Machine = MachineNumber.load();
    auto shared = std::make_shared<BusDevice>(std::move(record));
    Dev& dev = shared->In();
    dev.Self = shared;
    {
        // The pointer has to be in place before the node is created, because requests that reach
        // the PDO find the record through it.
        std::lock_guard<std::mutex> pdoLock(PdoLock());
        *static_cast<Dev**>(pdo->DeviceExtension) = &dev;
    }
    io::SetDeviceFreedCallback(pdo, OnPdoFreed);
    pdo->Flags |= DO_POWER_PAGABLE;
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        // Listed before the node exists, so that DropIfUnusedLocked can find the record if the
        // plug fails and the PDO goes away again.
        hc.Devices.push_back(shared);
    }
    pnp::DeviceNode* node = nullptr;
    status = pnp::CreateBusDeviceNode(dev.Plug.Node, pdo, &node);
    if (!NT_SUCCESS(status)) {
        {
            std::lock_guard<std::mutex> hold(hc.Lock);
            // Frees the port for another plug and makes sure the caller's model is not used again.
            dev.Present = false;
            dev.Model = nullptr;
        }
        LetGoOfPdo(dev);
        // The local shared pointer keeps the record valid here, even if letting the PDO go has
        // already taken it off the list.
        dev.Dead.store(true);
        return status;
    }
    *device = std::move(shared);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// BusDevice

BusDevice::BusDevice(std::unique_ptr<Internal> internal) : I(std::move(internal)) {}
BusDevice::~BusDevice() = default;

PDEVICE_OBJECT BusDevice::Pdo() const
{
    // The test comes before the lock, because after the machine's end the controller that owns the
    // lock is gone. The pointer returned carries no reference of its own.
    if (Gone(*I))
        return nullptr;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    return I->Pdo;
}

pnp::DeviceNode* BusDevice::Node() const
{
    // Nodes belong to the PnP manager, so none is looked up before it runs or after it stops.
    if (Gone(*I) || !PnpRunning.load())
        return nullptr;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    return I->PdoReleased ? nullptr : pnp::NodeOfPdo(I->Pdo);
}

HostController* BusDevice::Controller() const
{
    return Gone(*I) || !I->Controller ? nullptr : I->Controller->Self;
}

ULONG BusDevice::Port() const
{
    // Settled before the record is shared and unchanged by an unplug, so it needs no lock and
    // still answers after the machine has ended.
    return I->Plug.Port;
}

DeviceSpeed BusDevice::Speed() const
{
    return I->Speed;
}

const pnp::DeviceNodeInfo& BusDevice::Info() const
{
    return I->Plug.Node;
}

bool BusDevice::Present() const
{
    if (Gone(*I))
        return false;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    return I->Present;
}

NTSTATUS BusDevice::Unplug()
{
    if (Gone(*I) || !I->Controller)
        return STATUS_NO_SUCH_DEVICE;
    Hc& hc = *I->Controller;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        // Tested under the lock, so of two concurrent calls one unplugs and the other gets
        // STATUS_NO_SUCH_DEVICE.
        if (!I->Present)
            return STATUS_NO_SUCH_DEVICE;
        UnplugLocked(hc, *I);
    }
    Kick(hc);
    // The PnP half runs in the calling thread and takes the controller's lock itself, so that lock
    // must be free by now.
    FinishUnplug(*I);
    return STATUS_SUCCESS;
}

void BusDevice::UnplugAt(ULONG64 timeHns)
{
    if (Gone(*I) || !I->Controller)
        return;
    // Started before the time is set, since the time may already have passed and the removal is
    // then due as soon as the controller is kicked.
    StartWorkerOnce();
    Hc& hc = *I->Controller;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        I->UnplugAtHns = timeHns;
    }
    Kick(hc);
}

Counters BusDevice::GetCounters() const
{
    // The counters are part of the record and can still be read after the machine's end, when the
    // controller and its lock no longer exist.
    if (Gone(*I))
        return I->Stats;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    return I->Stats;
}

int BusDevice::AddFault(const Fault& fault)
{
    if (Gone(*I))
        return 0;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    // The number identifies the fault for RemoveFault and is not reused after a removal, so an old
    // id cannot remove a newer fault.
    int id = I->NextFault++;
    I->Faults[id] = FaultSlot{fault, 0, 0};
    return id;
}

void BusDevice::RemoveFault(int id)
{
    if (Gone(*I))
        return;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    // An id that is unknown or already removed changes nothing.
    I->Faults.erase(id);
}

void BusDevice::ClearFaults()
{
    if (Gone(*I))
        return;
    std::lock_guard<std::mutex> hold(I->Controller->Lock);
    I->Faults.clear();
}

LONG BusDevice::BusInterfaceReferences() const
{
    return I->InterfaceRefs.load();
}

// ---------------------------------------------------------------------------
// Counters

const FunctionCounts& Counters::Of(USHORT function) const
{
    // Static because a reference is returned: a function code of FunctionSlots or above gets these
    // zero counts instead of a read past the table.
    static const FunctionCounts none{};
    return function < FunctionSlots ? ByFunction[function] : none;
}

FunctionCounts Counters::Total() const
{
    // Adds up the table alone; requests counted in UnknownFunctions or MissingUrbs are not part of
    // the total.
    FunctionCounts total;
    for (const FunctionCounts& f : ByFunction) {
        total.Submitted += f.Submitted;
        total.Completed += f.Completed;
        total.Invalid += f.Invalid;
    }
    return total;
}

}  // namespace usbbus
