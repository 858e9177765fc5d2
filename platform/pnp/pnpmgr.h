// The PnP manager: device nodes, driver images loaded from their service
// keys, the PnP requests of a device's life, and device interfaces.
//
// A device node has an instance ID, hardware and compatible IDs and the name
// of its function driver's service. Its PDO comes from the built-in root bus
// (CreateDeviceNode) or from a bus driver of the platform (CreateBusDeviceNode),
// which then answers the PDO's requests itself.
//
// Life of a node:
//   Initialized -> (ConfigureDevice / LoadDriver: AddDevice, IRP_MN_START_DEVICE)
//   Started <-> QueryRemoved (QueryRemoveDevice / CancelRemoveDevice)
//   Started|QueryRemoved -> Removed (RemoveDevice: query-remove first, a failure vetoes)
//   Started|QueryRemoved -> SurpriseRemoved (SurpriseRemoveDevice) -> Removed once the
//     last file object on the stack is closed (at once when none is open)
//   a failed AddDevice or start -> StartFailed (a failed start removes the stack again)
//
// Threads: every function runs on a machine thread at PASSIVE_LEVEL. PnP
// operations are serialised machine-wide; drivers see them in the calling
// thread (a removal that waited for file objects runs on a worker thread).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <wdm.h>

namespace pnp {

struct DeviceNode;

enum class NodeState { Initialized, Started, QueryRemoved, SurpriseRemoved, Removed, StartFailed };
const char* StateName(NodeState state);

// {4d36e96c-e325-11ce-bfc1-08002be10318}: sound, video and game controllers.
inline constexpr GUID GUID_DEVCLASS_MEDIA = {0x4d36e96c, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

struct DeviceNodeInfo {
    std::u16string InstanceId;                  // e.g. "USB\VID_3A7C&PID_0C9E\SN0001"
    std::vector<std::u16string> HardwareIds;    // most specific first
    std::vector<std::u16string> CompatibleIds;
    std::u16string Service;                     // the function driver; empty: none
    std::u16string DeviceDescription;
    std::u16string FriendlyName;
    std::u16string Manufacturer;
    std::u16string LocationInformation;
    GUID ClassGuid = GUID_DEVCLASS_MEDIA;
    std::u16string ClassName = u"MEDIA";
    ULONG Address = 0xFFFFFFFF;
    ULONG UINumber = 0xFFFFFFFF;
};

// A node's memory lasts while it is referenced: by the PnP manager from its
// creation until DeleteDeviceNode, and by each NodeRef. A pointer without a
// reference is good only while the node is known (in DeviceNodes()); one
// kept across a removal (a surprise removal may end on a worker once the
// last file closes, and the node is deleted with it) needs a NodeRef, and
// reads a Removed node with its PDO gone (Pdo() NULL).
void ReferenceNode(DeviceNode* node);
void DereferenceNode(DeviceNode* node);

// Holds a reference on a node (or on nothing) for its lifetime.
class NodeRef {
public:
    NodeRef() = default;
    explicit NodeRef(DeviceNode* node) : Node(node)
    {
        if (Node)
            ReferenceNode(Node);
    }
    NodeRef(const NodeRef& other) : NodeRef(other.Node) {}
    NodeRef(NodeRef&& other) noexcept : Node(other.Node) { other.Node = nullptr; }
    NodeRef& operator=(NodeRef other) noexcept
    {
        std::swap(Node, other.Node);
        return *this;
    }
    ~NodeRef()
    {
        if (Node)
            DereferenceNode(Node);
    }
    DeviceNode* get() const { return Node; }
    DeviceNode* operator->() const { return Node; }
    operator DeviceNode*() const { return Node; }

private:
    DeviceNode* Node = nullptr;
};

// A node whose PDO the root bus makes. STATUS_OBJECT_NAME_COLLISION for an
// instance ID already in use.
NTSTATUS CreateDeviceNode(const DeviceNodeInfo& info, DeviceNode** node);
// A node over a PDO that a bus driver created (IoCreateDevice with its own
// driver object); the bus answers the PDO's requests and deletes the PDO
// after DeleteDeviceNode.
NTSTATUS CreateBusDeviceNode(const DeviceNodeInfo& info, PDEVICE_OBJECT pdo, DeviceNode** node);
// Forgets a node that is not running (Initialized, Removed, StartFailed):
// it leaves DeviceNodes(), its PDO's node is cleared and PnP's references on
// the node and on the PDO go (a root PDO is deleted). STATUS_DEVICE_BUSY otherwise (a surprise-removed
// node is deleted once its removal has run).
NTSTATUS DeleteDeviceNode(DeviceNode* node);

DeviceNode* FindDeviceNode(std::u16string_view instanceId);
// Every node known, each referenced for as long as the list is kept.
std::vector<NodeRef> DeviceNodes();
// NULL once the node is deleted.
PDEVICE_OBJECT Pdo(DeviceNode* node);
NodeState State(DeviceNode* node);
const DeviceNodeInfo& Info(DeviceNode* node);
DeviceNode* NodeOfPdo(PDEVICE_OBJECT pdo);
NodeRef ReferenceNodeOfPdo(PDEVICE_OBJECT pdo);
// The capabilities the stack reported after its start.
DEVICE_CAPABILITIES Capabilities(DeviceNode* node);

// ---------------------------------------------------------------------------
// Drivers. A service key is
// "\Registry\Machine\System\CurrentControlSet\Services\<service>"; its "ImagePath"
// (REG_SZ or REG_EXPAND_SZ) is the path of the driver module (relative paths
// are taken from the machine's folder).

// Writes the service key: ImagePath, Type 1 (kernel driver), Start 3 (on demand).
NTSTATUS RegisterService(std::u16string_view service, std::u16string_view imagePath);

// Loads the image (dlopen, RTLD_NOW | RTLD_LOCAL), calls DriverEntry with a
// new driver object and the service key path, then adds and starts every
// Initialized node of the service. A failed DriverEntry leaves the driver
// unloaded. Already loaded: only the nodes are configured. The result is
// DriverEntry's (device starts report through the nodes' states).
NTSTATUS LoadDriver(std::u16string_view service);
// DriverUnload, then the image is closed. STATUS_DEVICE_BUSY while the driver
// still has device objects; STATUS_NOT_FOUND when it is not loaded.
NTSTATUS UnloadDriver(std::u16string_view service);
PDRIVER_OBJECT LoadedDriver(std::u16string_view service);   // NULL when not loaded

// AddDevice and IRP_MN_START_DEVICE for one Initialized node, loading its
// driver first if needed. Returns the start's status (or the failure before it).
NTSTATUS ConfigureDevice(DeviceNode* node);

// ---------------------------------------------------------------------------
// Removal. Each returns the status of the request named.

// IRP_MN_QUERY_REMOVE_DEVICE; a failure is a veto: IRP_MN_CANCEL_REMOVE_DEVICE
// follows at once and the node stays Started.
NTSTATUS QueryRemoveDevice(DeviceNode* node);
NTSTATUS CancelRemoveDevice(DeviceNode* node);
// Query-remove (unless already QueryRemoved), then IRP_MN_REMOVE_DEVICE.
NTSTATUS RemoveDevice(DeviceNode* node);
// IRP_MN_SURPRISE_REMOVAL now; IRP_MN_REMOVE_DEVICE when the stack has no
// open file object left.
NTSTATUS SurpriseRemoveDevice(DeviceNode* node);
// Waits (machine time) until the node is Removed; false on time-out. The
// caller holds a reference when the removal may delete the node.
bool WaitForRemoval(DeviceNode* node, LONGLONG timeoutHns = -1);

// ---------------------------------------------------------------------------
// Device interfaces. A symbolic link reads
// "\??\<instance ID, '#' for each backslash>#{class guid}\<reference string>";
// the part before the reference string opens the device, so that part plus
// "\asio" reaches the stack with FileName "\asio".

struct DeviceInterface {
    GUID ClassGuid;
    std::u16string SymbolicLink;
    std::u16string ReferenceString;
    std::u16string InstanceId;
    bool Enabled;
};

std::vector<DeviceInterface> GetDeviceInterfaces(const GUID& classGuid, bool enabledOnly = true);
std::vector<DeviceInterface> GetDeviceInterfacesOfNode(DeviceNode* node);

enum class InterfaceChange { Arrival, Removal };
using InterfaceCallback = std::function<void(InterfaceChange change, const DeviceInterface& iface)>;
// Notifications arrive on a worker thread, one at a time, in the order the
// states changed.
uint64_t RegisterInterfaceNotification(InterfaceCallback callback);
void UnregisterInterfaceNotification(uint64_t cookie);
// Waits until every notification queued so far has been delivered.
void FlushInterfaceNotifications();

// ---------------------------------------------------------------------------
// Counters and fault injection.
struct Counters {
    uint64_t DriversLoaded = 0;
    uint64_t DriversUnloaded = 0;
    uint64_t AddDeviceCalls = 0;
    uint64_t StartRequests = 0;
    uint64_t RemoveRequests = 0;
    uint64_t SurpriseRemovals = 0;
    uint64_t Vetoes = 0;
    uint64_t NotificationsDelivered = 0;
    uint64_t LiveNodes = 0;   // node records whose memory is held (known or referenced)
};
Counters GetCounters();

}  // namespace pnp
