// Device interfaces and their arrival and removal notifications.
#include <algorithm>
#include <deque>
#include <map>

#include "ke/irql.h"
#include "io/iomgr.h"
#include "pnp/pnpinternal.h"

namespace pnp {

namespace {

// Subscribers and the queue of notifications; the queue is drained by one
// work item at a time so that subscribers see changes in order.
struct Notifier {
    std::mutex Lock;
    std::map<uint64_t, InterfaceCallback> Subscribers;
    uint64_t NextCookie = 1;
    std::deque<std::pair<InterfaceChange, DeviceInterface>> Queue;
    bool Running = false;
    bool IdleReady = false;
    KEVENT Idle;                 // set while nothing is queued or being delivered
    WORK_QUEUE_ITEM Item;
};

Notifier& N()
{
    static Notifier notifier;
    std::lock_guard<std::mutex> lock(notifier.Lock);
    if (!notifier.IdleReady) {
        KeInitializeEvent(&notifier.Idle, NotificationEvent, TRUE);
        notifier.IdleReady = true;
    }
    return notifier;
}

VOID Deliver(PVOID)
{
    Notifier& n = N();
    for (;;) {
        std::pair<InterfaceChange, DeviceInterface> entry;
        std::vector<InterfaceCallback> subscribers;
        {
            std::lock_guard<std::mutex> lock(n.Lock);
            if (n.Queue.empty()) {
                n.Running = false;
                KeSetEvent(&n.Idle, IO_NO_INCREMENT, FALSE);
                return;
            }
            entry = std::move(n.Queue.front());
            n.Queue.pop_front();
            for (auto& [cookie, callback] : n.Subscribers)
                subscribers.push_back(callback);
        }
        for (auto& callback : subscribers) {
            callback(entry.first, entry.second);
            Count().NotificationsDelivered++;
        }
    }
}

void Notify(InterfaceChange change, const DeviceInterface& iface)
{
    Notifier& n = N();
    std::lock_guard<std::mutex> lock(n.Lock);
    if (n.Subscribers.empty())
        return;
    n.Queue.emplace_back(change, iface);
    if (!n.Running) {
        n.Running = true;
        KeClearEvent(&n.Idle);
        ExInitializeWorkItem(&n.Item, Deliver, nullptr);
        ExQueueWorkItem(&n.Item, DelayedWorkQueue);
    }
}

std::map<std::u16string, int>& BaseLinks()
{
    static std::map<std::u16string, int> links;
    return links;
}

InterfaceRecord* FindInterface(std::u16string_view link)
{
    std::u16string wanted = Upcase(link);
    // "\\?\" and "\??\" name the same link.
    if (wanted.rfind(u"\\\\?\\", 0) == 0)
        wanted = u"\\??\\" + wanted.substr(4);
    for (auto& r : S().Interfaces)
        if (Upcase(r->Public.SymbolicLink) == wanted)
            return r.get();
    return nullptr;
}

// Called with DataLock held.
void SetEnabled(InterfaceRecord* record, bool enable)
{
    record->Public.Enabled = enable;
    std::u16string base = Upcase(record->Base);
    int& count = BaseLinks()[base];
    if (enable) {
        if (count++ == 0)
            io::CreateLink(record->Base, record->Node->Pdo);
    } else {
        if (--count == 0) {
            io::DeleteLink(record->Base);
            BaseLinks().erase(base);
        }
    }
    Notify(enable ? InterfaceChange::Arrival : InterfaceChange::Removal, record->Public);
}

}  // namespace

void EnablePendingInterfaces(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    for (auto& r : S().Interfaces)
        if (r->Node == node && r->EnablePending) {
            r->EnablePending = false;
            SetEnabled(r.get(), true);
        }
}

void DisableNodeInterfaces(DeviceNode* node, bool forget)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    for (auto& r : S().Interfaces) {
        if (r->Node != node)
            continue;
        r->EnablePending = false;
        if (r->Public.Enabled)
            SetEnabled(r.get(), false);
    }
    if (forget) {
        auto& list = S().Interfaces;
        list.erase(std::remove_if(list.begin(), list.end(), [&](auto& r) { return r->Node == node; }), list.end());
    }
}

void ShutdownInterfaces()
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    for (auto& r : S().Interfaces)
        if (r->Public.Enabled)
            SetEnabled(r.get(), false);
    S().Interfaces.clear();
    BaseLinks().clear();
    // Subscribers belong to the machine that goes.
    Notifier& n = N();
    std::lock_guard<std::mutex> notifierLock(n.Lock);
    n.Subscribers.clear();
}

std::vector<DeviceInterface> GetDeviceInterfaces(const GUID& classGuid, bool enabledOnly)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    std::vector<DeviceInterface> out;
    for (auto& r : S().Interfaces)
        if (IsEqualGUID(r->Public.ClassGuid, classGuid) && (r->Public.Enabled || !enabledOnly))
            out.push_back(r->Public);
    return out;
}

std::vector<DeviceInterface> GetDeviceInterfacesOfNode(DeviceNode* node)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    std::vector<DeviceInterface> out;
    for (auto& r : S().Interfaces)
        if (r->Node == node)
            out.push_back(r->Public);
    return out;
}

uint64_t RegisterInterfaceNotification(InterfaceCallback callback)
{
    Notifier& n = N();
    std::lock_guard<std::mutex> lock(n.Lock);
    uint64_t cookie = n.NextCookie++;
    n.Subscribers.emplace(cookie, std::move(callback));
    return cookie;
}

void UnregisterInterfaceNotification(uint64_t cookie)
{
    Notifier& n = N();
    std::lock_guard<std::mutex> lock(n.Lock);
    n.Subscribers.erase(cookie);
}

void FlushInterfaceNotifications()
{
    KeWaitForSingleObject(&N().Idle, Executive, KernelMode, FALSE, nullptr);
}

}  // namespace pnp

using namespace pnp;

extern "C" {

NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
                                   PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoRegisterDeviceInterface");
    NodeRef node = PhysicalDeviceObject ? ReferenceNodeOfPdo(PhysicalDeviceObject) : NodeRef();
    if (!node || !InterfaceClassGuid || !SymbolicLinkName)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string reference;
    if (ReferenceString && ReferenceString->Buffer)
        reference.assign(ReferenceString->Buffer, ReferenceString->Length / sizeof(WCHAR));
    if (reference.find(u'\\') != std::u16string::npos)
        return STATUS_INVALID_PARAMETER;

    std::u16string instance = node->Info.InstanceId;
    std::replace(instance.begin(), instance.end(), u'\\', u'#');
    std::u16string base = u"\\??\\" + instance + u"#" + GuidText(*InterfaceClassGuid, false);
    std::u16string link = reference.empty() ? base : base + u"\\" + reference;
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        // A node deleted meanwhile forgot its interfaces already.
        if (NodeOfPdo(PhysicalDeviceObject) != node)
            return STATUS_INVALID_DEVICE_REQUEST;
        if (!FindInterface(link)) {
            auto record = std::make_unique<InterfaceRecord>();
            record->Public = DeviceInterface{*InterfaceClassGuid, link, reference, node->Info.InstanceId, false};
            record->Node = node;
            record->Base = base;
            S().Interfaces.push_back(std::move(record));
        }
    }
    UNICODE_STRING source{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                          static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
    return RtlDuplicateUnicodeString(RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE, &source, SymbolicLinkName);
}

NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoSetDeviceInterfaceState");
    if (!SymbolicLinkName || !SymbolicLinkName->Buffer)
        return STATUS_INVALID_PARAMETER;
    std::u16string_view link(SymbolicLinkName->Buffer, SymbolicLinkName->Length / sizeof(WCHAR));
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    InterfaceRecord* record = FindInterface(link);
    if (!record)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    if (Enable) {
        if (record->Public.Enabled || record->EnablePending)
            return STATUS_OBJECT_NAME_EXISTS;
        // A device on its way out gets no new interfaces.
        NodeState state = record->Node->State;
        if (state == NodeState::SurpriseRemoved || state == NodeState::Removed)
            return STATUS_INVALID_DEVICE_STATE;
        // Enabled during the start: nobody hears of it, nor can open it, until
        // the start has completed, so no client races the rest of the start.
        if (record->Node->Starting) {
            record->EnablePending = true;
            return STATUS_SUCCESS;
        }
        SetEnabled(record, true);
        return STATUS_SUCCESS;
    }
    if (record->EnablePending) {
        record->EnablePending = false;
        return STATUS_SUCCESS;
    }
    if (!record->Public.Enabled)
        return STATUS_OBJECT_NAME_NOT_FOUND;
    SetEnabled(record, false);
    return STATUS_SUCCESS;
}

}  // extern "C"
