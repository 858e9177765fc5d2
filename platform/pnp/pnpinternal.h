// The PnP manager's records, shared by its files.
//
// Locks: OperationLock (a kernel mutex) serialises PnP operations (driver
// loads, starts, removals) and is held while drivers handle them; DataLock
// (host mutex, taken after OperationLock when both are held) guards the node,
// driver and interface lists for short bookkeeping and is never held across
// a call into a driver.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>

#include "pnp/pnpmgr.h"

struct pnp::DeviceNode {
    // The PnP manager's own reference (from AddNode to DeleteDeviceNode) and
    // those of NodeRef holders; the memory goes with the last.
    std::atomic<LONG> References{1};
    DeviceNodeInfo Info;
    PDEVICE_OBJECT Pdo = nullptr;           // referenced until the node is deleted
    bool RootPdo = false;
    NodeState State = NodeState::Initialized;
    bool Starting = false;                  // its start request is under way (DataLock)
    NTSTATUS LastStatus = STATUS_SUCCESS;   // of the last configuration attempt
    DEVICE_CAPABILITIES Caps{};
    KEVENT Removed;                         // notification event, set once Removed
    bool DeleteAfterRemoval = false;
    bool RemoveQueued = false;
    ULONG ClassIndex = 0;                   // the driver key "{class}\NNNN"
};

namespace pnp {

struct LoadedDriverRecord {
    std::u16string Service;
    PDRIVER_OBJECT Driver = nullptr;
    void* Image = nullptr;                  // dlopen handle
    std::u16string RegistryPath;
};

struct InterfaceRecord {
    DeviceInterface Public;
    DeviceNode* Node = nullptr;
    std::u16string Base;                    // the link without the reference string
    bool EnablePending = false;             // enabled while its device was starting
};

struct CounterSet {
    std::atomic<uint64_t> DriversLoaded{0};
    std::atomic<uint64_t> DriversUnloaded{0};
    std::atomic<uint64_t> AddDeviceCalls{0};
    std::atomic<uint64_t> StartRequests{0};
    std::atomic<uint64_t> RemoveRequests{0};
    std::atomic<uint64_t> SurpriseRemovals{0};
    std::atomic<uint64_t> Vetoes{0};
    std::atomic<uint64_t> NotificationsDelivered{0};
    std::atomic<uint64_t> LiveNodes{0};
};

// One per live machine, from the PnP subsystem's init to its shutdown.
struct PnpState {
    KMUTEX OperationLock;
    std::recursive_mutex DataLock;
    // The nodes PnP knows, each holding its own reference. A deleted node
    // leaves the list and goes with the last NodeRef of a caller that kept it
    // across the removal (a waiter, a delayed removal on a worker).
    std::vector<DeviceNode*> Nodes;
    std::vector<std::unique_ptr<LoadedDriverRecord>> Drivers;
    std::vector<std::unique_ptr<InterfaceRecord>> Interfaces;
    PDRIVER_OBJECT RootDriver = nullptr;
    ULONG NextClassIndex = 0;
    // Delayed removals queued and not yet finished (under DataLock); the
    // last one to finish sets RemovalsDone, for which shutdown waits.
    ULONG PendingRemovals = 0;
    KEVENT RemovalsDone;
};

PnpState& S();
CounterSet& Count();

// Holds OperationLock for a scope (PASSIVE_LEVEL).
class OperationGuard {
public:
    OperationGuard();
    ~OperationGuard();
    OperationGuard(const OperationGuard&) = delete;
    OperationGuard& operator=(const OperationGuard&) = delete;
};

std::u16string Upcase(std::u16string_view s);
std::string ToUtf8(std::u16string_view s);
std::u16string GuidText(const GUID& guid, bool upper);
std::u16string MultiSz(const std::vector<std::u16string>& strings);

NTSTATUS WriteDeviceKeys(DeviceNode* node);

// Called with OperationLock held.
NTSTATUS StartNode(DeviceNode* node, PDRIVER_OBJECT driver);
// The two halves of StartNode: AddDevice, then IRP_MN_START_DEVICE.
NTSTATUS AddNode(DeviceNode* node, PDRIVER_OBJECT driver);
NTSTATUS StartAddedNode(DeviceNode* node);
LoadedDriverRecord* FindDriver(std::u16string_view service);
void DisableNodeInterfaces(DeviceNode* node, bool forget);
// Enables the interfaces a driver enabled while its device was starting.
void EnablePendingInterfaces(DeviceNode* node);
void ShutdownInterfaces();
void ShutdownDrivers();
NTSTATUS UnloadDriverLocked(LoadedDriverRecord* record);

}  // namespace pnp
