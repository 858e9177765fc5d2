// Device nodes, the root bus that owns root-enumerated PDOs, and the PnP
// requests of a device's life.
#include <algorithm>
#include <cstdio>

#include "io/iomgr.h"
#include "machine/machine.h"
#include "pnp/pnpinternal.h"

namespace pnp {

namespace {

// Keeps the list of device nodes and moves each node through its states by sending PnP requests
// down the device stack built on its PDO. A node is created on a PDO, gets its driver's AddDevice
// call and a start request, and later leaves by a query and a remove, or by a surprise removal
// whose final remove may wait for open files. The root driver here sits at the bottom of
// root-enumerated stacks and completes what reaches it. OperationLock serialises whole operations
// and stays held while drivers are called; DataLock covers the shared list and fields, is taken
// inside it, and is released before a request is sent.
constexpr ULONG PNP_DETECTED_FATAL_ERROR_CODE = 0xCA;

// Null outside the time between PnpInit and PnpShutdown. S() stops the machine on null, so code
// that may run outside that time has to test Live first.
PnpState* Live = nullptr;

// The root bus answers as a bus driver does: the requests it knows succeed,
// the others keep the status the sender set (STATUS_NOT_SUPPORTED).
NTSTATUS CompleteWith(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // Returns the parameter and not irp->IoStatus.Status, because the IRP may already be freed
    // once IoCompleteRequest returns.
    return status;
}

// Copies text into paged pool with one terminator added: two characters take (2 + 1) * 2 = 6
// bytes. Nulls inside text are copied too, which multi-string IDs depend on. Whoever receives the
// completed IRP owns the buffer and frees it; null means the allocation failed.
PWCHAR PoolString(const std::u16string& text)
{
    auto* buffer = static_cast<PWCHAR>(
        ExAllocatePool2(POOL_FLAG_PAGED, (text.size() + 1) * sizeof(WCHAR), POOL_TAG('P', 'n', 'p', 'I')));
    if (buffer) {
        std::copy(text.begin(), text.end(), buffer);
        buffer[text.size()] = 0;
    }
    return buffer;
}

// Splits the instance ID at its last backslash: ROOT\DEV\0000 gives the device ID ROOT\DEV and the
// instance ID 0000. An ID without a backslash is returned whole for both.
NTSTATUS RootQueryId(DeviceNode* node, PIRP irp, BUS_QUERY_ID_TYPE type)
{
    const std::u16string& id = node->Info.InstanceId;
    size_t slash = id.rfind(u'\\');
    std::u16string text;
    switch (type) {
    case BusQueryDeviceID:
        text = id.substr(0, slash);
        break;
    case BusQueryInstanceID:
        text = slash == std::u16string::npos ? id : id.substr(slash + 1);
        break;
    case BusQueryHardwareIDs:
        text = MultiSz(node->Info.HardwareIds);
        text.pop_back();   // PoolString adds the last terminator
        break;
    case BusQueryCompatibleIDs:
        text = MultiSz(node->Info.CompatibleIds);
        text.pop_back();
        break;
    default:
        return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    }
    PWCHAR buffer = PoolString(text);
    if (!buffer)
        return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
    return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
}

NTSTATUS RootDispatchPnp(PDEVICE_OBJECT device, PIRP irp)
{
    // The node is null once DeleteDeviceNode has unlinked it, while the device object may live on
    // through other references. The cases below that need node data check for this.
    auto* node = static_cast<DeviceNode*>(io::GetDeviceNode(device));
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MinorFunction) {
    case IRP_MN_START_DEVICE:
    case IRP_MN_QUERY_REMOVE_DEVICE:
    case IRP_MN_CANCEL_REMOVE_DEVICE:
    case IRP_MN_REMOVE_DEVICE:
    case IRP_MN_SURPRISE_REMOVAL:
    case IRP_MN_STOP_DEVICE:
    case IRP_MN_QUERY_STOP_DEVICE:
    case IRP_MN_CANCEL_STOP_DEVICE:
        return CompleteWith(irp, STATUS_SUCCESS);
    case IRP_MN_QUERY_CAPABILITIES: {
        PDEVICE_CAPABILITIES caps = stack->Parameters.DeviceCapabilities.Capabilities;
        caps->DeviceState[PowerSystemWorking] = PowerDeviceD0;
        // The sleep states, hibernation and shutdown all map to D3. The PowerSystemUnspecified
        // entry is left as the sender set it.
        for (int s = PowerSystemSleeping1; s < POWER_SYSTEM_MAXIMUM; ++s)
            caps->DeviceState[s] = PowerDeviceD3;
        caps->SystemWake = PowerSystemUnspecified;
        caps->DeviceWake = PowerDeviceUnspecified;
        // Declares the instance ID unique across the machine, so it needs no prefix from the
        // parent bus. AddNode keeps this true by refusing duplicates.
        caps->UniqueID = TRUE;
        // Without a node, Address and UINumber keep the sender's values, which are 0xFFFFFFFF
        // (unknown) when StartAddedNode asks.
        if (node) {
            caps->Address = node->Info.Address;
            caps->UINumber = node->Info.UINumber;
        }
        return CompleteWith(irp, STATUS_SUCCESS);
    }
    case IRP_MN_QUERY_ID:
        if (!node)
            break;
        return RootQueryId(node, irp, stack->Parameters.QueryId.IdType);
    case IRP_MN_QUERY_DEVICE_TEXT:
        if (node && stack->Parameters.QueryDeviceText.DeviceTextType == DeviceTextDescription &&
            !node->Info.DeviceDescription.empty()) {
            PWCHAR buffer = PoolString(node->Info.DeviceDescription);
            if (!buffer)
                return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(buffer));
        }
        break;
    case IRP_MN_QUERY_DEVICE_RELATIONS:
        if (stack->Parameters.QueryDeviceRelations.Type == TargetDeviceRelation) {
            // DEVICE_RELATIONS already has room for one object pointer, so the plain structure
            // size is enough for this single entry.
            auto* relations = static_cast<PDEVICE_RELATIONS>(
                ExAllocatePool2(POOL_FLAG_PAGED, sizeof(DEVICE_RELATIONS), POOL_TAG('P', 'n', 'p', 'R')));
            if (!relations)
                return CompleteWith(irp, STATUS_INSUFFICIENT_RESOURCES);
            relations->Count = 1;
            relations->Objects[0] = device;
            // The receiver of the relations drops one reference for each object listed, so the
            // device needs an extra one here.
            ObReferenceObject(device);
            return CompleteWith(irp, STATUS_SUCCESS, reinterpret_cast<ULONG_PTR>(relations));
        }
        break;
    case IRP_MN_QUERY_PNP_DEVICE_STATE:
        // Turns the status into success but passes on the state flags that drivers higher in the
        // stack may have put in Information.
        return CompleteWith(irp, STATUS_SUCCESS, irp->IoStatus.Information);
    default:
        break;
    }
    return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS RootDispatchPower(PDEVICE_OBJECT, PIRP irp)
{
    // Has to come before completion, while the IRP and its current stack location still belong to
    // this driver.
    PoStartNextPowerIrp(irp);
    UCHAR minor = IoGetCurrentIrpStackLocation(irp)->MinorFunction;
    if (minor == IRP_MN_SET_POWER || minor == IRP_MN_QUERY_POWER)
        return CompleteWith(irp, STATUS_SUCCESS);
    return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS RootDispatchSystemControl(PDEVICE_OBJECT, PIRP irp)
{
    return CompleteWith(irp, irp->IoStatus.Status, irp->IoStatus.Information);
}

NTSTATUS RootDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_PNP] = RootDispatchPnp;
    driver->MajorFunction[IRP_MJ_POWER] = RootDispatchPower;
    driver->MajorFunction[IRP_MJ_SYSTEM_CONTROL] = RootDispatchSystemControl;
    return STATUS_SUCCESS;
}

// Looks up the top device afresh for each request, since drivers attach and detach during a node's
// life. With nothing attached it is the PDO itself. The caller must drop the reference.
PDEVICE_OBJECT TopOf(DeviceNode* node)
{
    return IoGetAttachedDeviceReference(node->Pdo);
}

// Sends one request from the top of the stack and waits for its completion, so setup may store
// pointers to the caller's locals. The reference on the top device spans the call because a remove
// request makes drivers detach and delete their devices. If no driver handles the request, the
// result stays STATUS_NOT_SUPPORTED.
io::IoResult SendPnp(DeviceNode* node, UCHAR minor, const std::function<void(PIO_STACK_LOCATION)>& setup = {})
{
    PDEVICE_OBJECT top = TopOf(node);
    io::IoResult result = io::SendSynchronous(top, IRP_MJ_PNP, minor, setup, STATUS_NOT_SUPPORTED);
    ObDereferenceObject(top);
    return result;
}

// The state changes before the event is set, so a thread woken by WaitForRemoval reads Removed.
// The event is a notification event and stays set, so later waiters return at once.
void MarkRemoved(DeviceNode* node)
{
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        node->State = NodeState::Removed;
    }
    DisableNodeInterfaces(node, false);
    KeSetEvent(&node->Removed, IO_NO_INCREMENT, FALSE);
}

// Final step of both orderly and surprise removal, called with the operation lock held. When a
// delete was postponed, the node is deleted here and may be freed, so a caller that uses it
// afterwards needs its own reference. DeleteDeviceNode accepts the node at that point because
// MarkRemoved has already made it Removed.
void SendRemove(DeviceNode* node)
{
    Count().RemoveRequests++;
    SendPnp(node, IRP_MN_REMOVE_DEVICE);
    MarkRemoved(node);
    if (node->DeleteAfterRemoval)
        DeleteDeviceNode(node);
}

// Whether PnP still knows the node; the caller holds a reference, so the
// memory cannot have gone to another node meanwhile.
bool NodeExists(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    return std::find(S().Nodes.begin(), S().Nodes.end(), node) != S().Nodes.end();
}

// A surprise-removed stack whose last file object went: the removal runs
// on a worker, outside the releasing thread's locks. It holds the node,
// which its removal may delete.
struct DelayedRemoval {
    WORK_QUEUE_ITEM Item;
    NodeRef Node;
};

VOID RunDelayedRemoval(PVOID parameter)
{
    auto* work = static_cast<DelayedRemoval*>(parameter);
    {
        OperationGuard guard;
        // Checked again because the node may have been removed or deleted between queueing and
        // running, for instance by shutdown or by SurpriseRemoveDevice itself. The request is then
        // not sent a second time.
        if (Live && NodeExists(work->Node) && work->Node->State == NodeState::SurpriseRemoved)
            SendRemove(work->Node);
    }
    delete work;
    // Last: shutdown frees the state once the count is back to zero, so the
    // event is set after the lock is let go and nothing of the state is
    // touched after it.
    bool last;
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        last = --S().PendingRemovals == 0;
    }
    if (last)
        KeSetEvent(&S().RemovalsDone, IO_NO_INCREMENT, FALSE);
}

void OnStackIdle(PDEVICE_OBJECT pdo)
{
    if (!Live)
        return;
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    auto* node = static_cast<DeviceNode*>(io::GetDeviceNode(pdo));
    // Closes on a healthy stack are ignored, and RemoveQueued keeps a stack that goes idle
    // repeatedly from queueing a second removal.
    if (!node || node->State != NodeState::SurpriseRemoved || node->RemoveQueued)
        return;
    node->RemoveQueued = true;
    // Only the step from 0 to 1 clears the event. With two removals queued the count goes 0, 1, 2,
    // then back 1, 0, and the worker that reaches 0 sets the event again.
    if (S().PendingRemovals++ == 0)
        KeClearEvent(&S().RemovalsDone);
    auto* work = new DelayedRemoval{{}, NodeRef(node)};
    ExInitializeWorkItem(&work->Item, RunDelayedRemoval, work);
    ExQueueWorkItem(&work->Item, DelayedWorkQueue);
}

// Registers a node for pdo, or for a new root PDO when pdo is null. The ID checks come before
// anything is created, so a rejected call has nothing to undo, and *out stays null on failure.
// Instance IDs are compared without regard to case. The pointer handed out carries no reference
// for the caller.
NTSTATUS AddNode(const DeviceNodeInfo& info, PDEVICE_OBJECT pdo, bool root, DeviceNode** out)
{
    *out = nullptr;
    if (info.InstanceId.empty())
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    for (DeviceNode* n : S().Nodes)
        if (Upcase(n->Info.InstanceId) == Upcase(info.InstanceId))
            return STATUS_OBJECT_NAME_COLLISION;
    if (!pdo) {
        NTSTATUS status = IoCreateDevice(S().RootDriver, 0, nullptr, FILE_DEVICE_UNKNOWN,
                                         FILE_AUTOGENERATED_DEVICE_NAME, FALSE, &pdo);
        if (!NT_SUCCESS(status))
            return status;
    }
    pdo->Flags |= DO_BUS_ENUMERATED_DEVICE;
    // IoCreateDevice sets this flag, and outside a DriverEntry the I/O manager does not clear it.
    // While it is set, other drivers cannot attach to the PDO.
    pdo->Flags &= ~DO_DEVICE_INITIALIZING;
    // The node's reference on its PDO: the bus deletes a PDO at its removal,
    // and the node still clears it when it goes.
    if (!root)
        ObReferenceObject(pdo);
    // The node's starting reference belongs to the S().Nodes list; DeleteDeviceNode drops it after
    // taking the node out.
    auto* added = new DeviceNode;
    Count().LiveNodes++;
    added->Info = info;
    added->Pdo = pdo;
    added->RootPdo = root;
    added->ClassIndex = S().NextClassIndex++;
    KeInitializeEvent(&added->Removed, NotificationEvent, FALSE);
    // Links the PDO back to its node, which is how the root dispatch routines, OnStackIdle and
    // NodeOfPdo find it.
    io::SetDeviceNode(pdo, added);
    *out = added;
    S().Nodes.push_back(added);
    // A failure here is only logged: the node is already listed and stays usable without its keys.
    NTSTATUS status = WriteDeviceKeys(added);
    if (!NT_SUCCESS(status))
        std::fprintf(stderr, "PnP: device keys of %s not written: 0x%08X\n", ToUtf8(info.InstanceId).c_str(),
                     static_cast<unsigned>(status));
    return STATUS_SUCCESS;
}

void PnpInit(machine::Machine&)
{
    Live = new PnpState;
    KeInitializeMutex(&Live->OperationLock, 0);
    // Starts signalled because no removal is pending; otherwise a shutdown without delayed
    // removals would wait forever.
    KeInitializeEvent(&Live->RemovalsDone, NotificationEvent, TRUE);
    NTSTATUS status = io::CreateDriver(u"\\Driver\\PnpManager", RootDriverEntry, &Live->RootDriver);
    if (!NT_SUCCESS(status))
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR_CODE, static_cast<ULONG_PTR>(status), 0, 0, 0);
    io::SetStackIdleCallback(OnStackIdle);
}

void PnpShutdown(machine::Machine&)
{
    {
        OperationGuard guard;
        // Devices go first (their drivers see a removal), then the drivers.
        std::vector<NodeRef> nodes = DeviceNodes();
        // These states still have drivers on the stack that expect a remove request. It is sent
        // without a query, so no driver can veto shutdown. The NodeRefs keep each node valid even
        // if SendRemove deletes it.
        for (DeviceNode* node : nodes) {
            switch (node->State) {
            case NodeState::Started:
            case NodeState::QueryRemoved:
            case NodeState::SurpriseRemoved:
                SendRemove(node);
                break;
            default:
                break;
            }
        }
        // Takes a new list, since the first pass may have deleted nodes. The ones left are in
        // states that DeleteDeviceNode accepts.
        for (DeviceNode* node : DeviceNodes()) {
            node->DeleteAfterRemoval = false;
            DeleteDeviceNode(node);
        }
        FlushInterfaceNotifications();
        ShutdownInterfaces();
        FlushInterfaceNotifications();
        ShutdownDrivers();
    }
    io::SetStackIdleCallback({});
    // A delayed removal queued by a last close may still be on its worker:
    // it finds no node any more, but still needs the state to get there.
    KeWaitForSingleObject(&Live->RemovalsDone, Executive, KernelMode, FALSE, nullptr);
    io::DeleteDriver(Live->RootDriver);
    delete Live;
    Live = nullptr;
}

// Constructing this static object registers the init and shutdown routines during static
// initialisation.
struct Registration {
    Registration() { machine::RegisterSubsystem(20, PnpInit, PnpShutdown); }
} registration;

}  // namespace

// Stops the machine when PnP is not running instead of returning a bad reference. The result must
// not be kept past PnpShutdown, which frees the state.
PnpState& S()
{
    if (!Live)
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR_CODE, 0, 0, 0, 0);
    return *Live;
}

CounterSet& Count()
{
    // Kept apart from PnpState so that the counts survive a shutdown and DereferenceNode can still
    // lower LiveNodes after the state is gone.
    static CounterSet counters;
    return counters;
}

Counters GetCounters()
{
    CounterSet& c = Count();
    // The values are listed by position and must follow the member order of Counters. They are
    // read one after another without a lock, so they need not all belong to the same moment.
    return Counters{c.DriversLoaded,  c.DriversUnloaded,  c.AddDeviceCalls, c.StartRequests,         c.RemoveRequests,
                    c.SurpriseRemovals, c.Vetoes,         c.NotificationsDelivered, c.LiveNodes};
}

// A kernel mutex can be taken again by the thread that owns it, so guarded functions may call each
// other, as RemoveDevice does with QueryRemoveDevice. The wait can block, so the caller must be
// below DISPATCH_LEVEL, and the guard must end on the thread that made it.
OperationGuard::OperationGuard()
{
    PAGED_CODE();
    KeWaitForSingleObject(&S().OperationLock, Executive, KernelMode, FALSE, nullptr);
}

OperationGuard::~OperationGuard()
{
    KeReleaseMutex(&S().OperationLock, FALSE);
}

const char* StateName(NodeState state)
{
    switch (state) {
    case NodeState::Initialized: return "Initialized";
    case NodeState::Started: return "Started";
    case NodeState::QueryRemoved: return "QueryRemoved";
    case NodeState::SurpriseRemoved: return "SurpriseRemoved";
    case NodeState::Removed: return "Removed";
    case NodeState::StartFailed: return "StartFailed";
    }
    return "?";
}

NTSTATUS CreateDeviceNode(const DeviceNodeInfo& info, DeviceNode** node)
{
    OperationGuard guard;
    return AddNode(info, nullptr, true, node);
}

NTSTATUS CreateBusDeviceNode(const DeviceNodeInfo& info, PDEVICE_OBJECT pdo, DeviceNode** node)
{
    // AddNode takes a null PDO as a request to create a root device, so null has to be refused
    // here.
    if (!pdo)
        return STATUS_INVALID_PARAMETER;
    OperationGuard guard;
    return AddNode(info, pdo, false, node);
}

// Deletes at once only when no stack is running. A started or query-removed node gives
// STATUS_DEVICE_BUSY and must be removed first. A surprise-removed one gives STATUS_PENDING and is
// deleted by SendRemove later. A second delete by a caller still holding a reference gives
// STATUS_NOT_FOUND.
NTSTATUS DeleteDeviceNode(DeviceNode* node)
{
    OperationGuard guard;
    switch (node->State) {
    case NodeState::Started:
    case NodeState::QueryRemoved:
        return STATUS_DEVICE_BUSY;
    case NodeState::SurpriseRemoved:
        node->DeleteAfterRemoval = true;
        return STATUS_PENDING;
    default:
        break;
    }
    DisableNodeInterfaces(node, true);
    PDEVICE_OBJECT pdo;
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        auto it = std::find(S().Nodes.begin(), S().Nodes.end(), node);
        if (it == S().Nodes.end())
            return STATUS_NOT_FOUND;
        S().Nodes.erase(it);
        pdo = node->Pdo;
        // Both links are cut under the lock, so no lookup through the PDO can reach the node after
        // its list reference is dropped. From here on Pdo() returns null for it.
        io::SetDeviceNode(pdo, nullptr);
        node->Pdo = nullptr;
    }
    // A root PDO is ours to delete; a bus PDO its bus deletes. Either goes
    // with its last reference, and the node with its own last one: a caller
    // that holds a NodeRef still reads it (Removed, its event set).
    if (node->RootPdo)
        IoDeleteDevice(pdo);
    else
        ObDereferenceObject(pdo);
    DereferenceNode(node);
    return STATUS_SUCCESS;
}

// The pointer returned is not referenced and the lock is already released, so the caller must make
// sure the node is not deleted while using it. DeviceNodes gives references instead.
DeviceNode* FindDeviceNode(std::u16string_view instanceId)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    std::u16string wanted = Upcase(instanceId);
    for (DeviceNode* n : S().Nodes)
        if (Upcase(n->Info.InstanceId) == wanted)
            return n;
    return nullptr;
}

std::vector<NodeRef> DeviceNodes()
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    std::vector<NodeRef> out;
    out.reserve(S().Nodes.size());
    for (DeviceNode* n : S().Nodes)
        out.emplace_back(n);
    return out;
}

void ReferenceNode(DeviceNode* node)
{
    // Relaxed order is enough because the caller must already have the node kept alive. A previous
    // count of 0 or less means the node was already being freed, so the machine stops instead of
    // reviving it.
    LONG before = node->References.fetch_add(1, std::memory_order_relaxed);
    if (before <= 0)
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR_CODE, 0x100, reinterpret_cast<ULONG_PTR>(node), before, 0);
}

// Nothing of the machine is touched: a NodeRef may outlive it.
void DereferenceNode(DeviceNode* node)
{
    // fetch_sub returns the old count, hence the extra 1: an old count of 1 gives 0 and frees the
    // node. The acquire-release order makes what other holders wrote visible before the delete.
    LONG after = node->References.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (after < 0)
        KeBugCheckEx(PNP_DETECTED_FATAL_ERROR_CODE, 0x101, reinterpret_cast<ULONG_PTR>(node), after, 0);
    if (after == 0) {
        delete node;
        Count().LiveNodes--;
    }
}

PDEVICE_OBJECT Pdo(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    return node->Pdo;
}

NodeState State(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    return node->State;
}

const DeviceNodeInfo& Info(DeviceNode* node)
{
    // Returned by reference without a lock, so it is valid only as long as the caller keeps the
    // node alive.
    return node->Info;
}

DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo)
{
    return static_cast<DeviceNode*>(io::GetDeviceNode(pdo));
}

NodeRef ReferenceNodeOfPdo(PDEVICE_OBJECT pdo)
{
    // DeleteDeviceNode clears the PDO's node under the lock before it lets go.
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    return NodeRef(NodeOfPdo(pdo));
}

DEVICE_CAPABILITIES Capabilities(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    return node->Caps;
}

// Unlike the other overload, this offers an existing node to a driver, whose AddDevice attaches
// its device to the PDO. Success leaves the state alone, since the start request is still to come.
// Failure sets StartFailed and LastStatus, and a driver without AddDevice counts as a failure.
NTSTATUS AddNode(DeviceNode* node, PDRIVER_OBJECT driver)
{
    PDRIVER_ADD_DEVICE addDevice = driver->DriverExtension->AddDevice;
    if (!addDevice) {
        node->State = NodeState::StartFailed;
        return node->LastStatus = STATUS_NOT_SUPPORTED;
    }
    Count().AddDeviceCalls++;
    NTSTATUS status = addDevice(driver, node->Pdo);
    if (!NT_SUCCESS(status)) {
        node->State = NodeState::StartFailed;
        return node->LastStatus = status;
    }
    return STATUS_SUCCESS;
}

NTSTATUS StartNode(DeviceNode* node, PDRIVER_OBJECT driver)
{
    NTSTATUS status = AddNode(node, driver);
    return NT_SUCCESS(status) ? StartAddedNode(node) : status;
}

// Needs a stack already built by AddDevice. Starting is true only while the start request is
// travelling through the stack.
NTSTATUS StartAddedNode(DeviceNode* node)
{
    Count().StartRequests++;
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        node->Starting = true;
    }
    io::IoResult start = SendPnp(node, IRP_MN_START_DEVICE, [](PIO_STACK_LOCATION stack) {
        // Null lists tell the driver that the device has been given no hardware resources.
        stack->Parameters.StartDevice.AllocatedResources = nullptr;
        stack->Parameters.StartDevice.AllocatedResourcesTranslated = nullptr;
    });
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        node->Starting = false;
    }
    if (!NT_SUCCESS(start.Status)) {
        // A stack that failed to start is taken down again.
        Count().RemoveRequests++;
        // Sent directly and not through SendRemove, because the node has to end as StartFailed and
        // not as Removed. Its Removed event is not set here, so WaitForRemoval does not wake for a
        // failed start.
        SendPnp(node, IRP_MN_REMOVE_DEVICE);
        DisableNodeInterfaces(node, false);
        node->State = NodeState::StartFailed;
        return node->LastStatus = start.Status;
    }
    // Drivers expect Size and Version to be filled in. 0xFFFFFFFF marks Address and UINumber as
    // unknown, and these defaults stand if no driver answers, since the result of the query is not
    // checked.
    DEVICE_CAPABILITIES caps{};
    caps.Size = sizeof(caps);
    caps.Version = 1;
    caps.Address = 0xFFFFFFFF;
    caps.UINumber = 0xFFFFFFFF;
    SendPnp(node, IRP_MN_QUERY_CAPABILITIES,
            [&caps](PIO_STACK_LOCATION stack) { stack->Parameters.DeviceCapabilities.Capabilities = &caps; });
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        // Stored together with the state under one lock, so a reader that sees Started also gets
        // the capabilities of this start.
        node->Caps = caps;
        node->State = NodeState::Started;
    }
    EnablePendingInterfaces(node);
    return node->LastStatus = STATUS_SUCCESS;
}

NTSTATUS ConfigureDevice(DeviceNode* node)
{
    OperationGuard guard;
    if (node->State != NodeState::Initialized)
        return STATUS_INVALID_DEVICE_STATE;
    if (node->Info.Service.empty())
        return STATUS_SUCCESS;   // no function driver: the node stays as it is
    LoadedDriverRecord* record = FindDriver(node->Info.Service);
    if (!record) {
        NTSTATUS status = LoadDriver(node->Info.Service);
        if (!NT_SUCCESS(status))
            return status;
        // LoadDriver is relied on to have offered this node to the new driver, so it is not
        // started again here; LastStatus tells how that went.
        return node->LastStatus;
    }
    return StartNode(node, record->Driver);
}

NTSTATUS QueryRemoveDevice(DeviceNode* node)
{
    OperationGuard guard;
    if (node->State != NodeState::Started)
        return STATUS_INVALID_DEVICE_STATE;
    io::IoResult query = SendPnp(node, IRP_MN_QUERY_REMOVE_DEVICE);
    if (!NT_SUCCESS(query.Status)) {
        Count().Vetoes++;
        // Drivers higher in the stack may have agreed and stopped taking new work before a lower
        // one refused. The cancel lets them resume, and the node stays Started.
        SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
        return query.Status;
    }
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    node->State = NodeState::QueryRemoved;
    return STATUS_SUCCESS;
}

NTSTATUS CancelRemoveDevice(DeviceNode* node)
{
    OperationGuard guard;
    if (node->State != NodeState::QueryRemoved)
        return STATUS_INVALID_DEVICE_STATE;
    io::IoResult cancel = SendPnp(node, IRP_MN_CANCEL_REMOVE_DEVICE);
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    // The node goes back to Started whatever the drivers answered; their status is only reported
    // to the caller.
    node->State = NodeState::Started;
    return cancel.Status;
}

// Queries a started node first and passes a veto on to the caller. A node that QueryRemoveDevice
// has already prepared goes straight to the remove request.
NTSTATUS RemoveDevice(DeviceNode* node)
{
    OperationGuard guard;
    if (node->State == NodeState::Started) {
        NTSTATUS status = QueryRemoveDevice(node);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (node->State != NodeState::QueryRemoved)
        return STATUS_INVALID_DEVICE_STATE;
    SendRemove(node);
    return STATUS_SUCCESS;
}

NTSTATUS SurpriseRemoveDevice(DeviceNode* node)
{
    OperationGuard guard;
    if (node->State != NodeState::Started && node->State != NodeState::QueryRemoved)
        return STATUS_INVALID_DEVICE_STATE;
    Count().SurpriseRemovals++;
    io::IoResult surprise = SendPnp(node, IRP_MN_SURPRISE_REMOVAL);
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        node->State = NodeState::SurpriseRemoved;
    }
    DisableNodeInterfaces(node, false);
    // Files are counted after the state is set, so a last close is either seen here or handled by
    // OnStackIdle. If a close in between causes both, the queued worker later finds the node
    // Removed and sends nothing.
    if (io::OpenFilesOnStack(node->Pdo) == 0)
        SendRemove(node);
    return surprise.Status;
}

// Kernel waits take relative times as negative 100 ns units: one second is 10,000,000 and is
// passed as -10,000,000. Zero only polls, and a negative argument waits without limit. The caller
// needs a reference on the node and must not hold an OperationGuard, which a delayed removal has
// to acquire.
bool WaitForRemoval(DeviceNode* node, LONGLONG timeoutHns)
{
    LARGE_INTEGER timeout;
    timeout.QuadPart = -timeoutHns;
    NTSTATUS status = KeWaitForSingleObject(&node->Removed, Executive, KernelMode, FALSE,
                                            timeoutHns < 0 ? nullptr : &timeout);
    // Compared exactly because STATUS_TIMEOUT also passes NT_SUCCESS.
    return status == STATUS_SUCCESS;
}

}  // namespace pnp
