// RegisterDeviceNotificationW: device-interface arrival and removal, sent to
// the registered windows as WM_DEVICECHANGE from the PnP manager's
// notification worker, as the platform's PnP service sends them.
#include <algorithm>
#include <cstring>

#include <dbt.h>

#include "machine/machine.h"
#include "pnp/pnpmgr.h"
#include "user32/wminternal.h"

namespace user32 {
namespace {

// Keeps one list of registrations under S().Lock and fans each PnP interface change out to the
// windows in it. The first registration opens a single PnP subscription that later ones share, and
// Stop closes it. OnInterface copies the matching windows while it holds the lock and sends after
// releasing it, so a receiver can register or unregister from inside its handler.
constexpr int DeviceNotifyOrder = machine::ServicesOrder + 56;
constexpr uintptr_t FirstNotifyValue = 0x00500010;
constexpr uintptr_t NotifyStep = 4;
// How long one window may take over a device broadcast before the PnP side
// goes on, as the platform's limit for a hung window.
constexpr UINT BroadcastTimeoutMs = 30000;

struct Registration {
    uintptr_t Handle;
    HWND Window;
    ULONG ProcessId;
    // When set, Class is still stored but does not limit which interfaces match.
    bool AllClasses;
    GUID Class;
};

struct Registrations {
    std::vector<Registration> List;     // guarded by S().Lock
    // Handles count up in NotifyStep, 0x00500010 and then 0x00500014, and are not reused until
    // Boot starts the count again.
    uintptr_t Next = FirstNotifyValue;
    uint64_t Cookie = 0;                // the PnP subscription; 0 when none
};

Registrations& R()
{
    // Allocated once and never deleted, so the list outlives the destruction of static objects at
    // exit.
    static Registrations* r = new Registrations;
    return *r;
}

// The user-mode form of an interface's link: "\\?\" for "\??\".
std::u16string DevicePath(const std::u16string& link)
{
    if (link.rfind(u"\\??\\", 0) == 0)
        return u"\\\\?\\" + link.substr(4);
    return link;
}

void OnInterface(pnp::InterfaceChange change, const pnp::DeviceInterface& iface)
{
    // A window with several matching registrations is listed once, so it gets one message per
    // change.
    std::vector<HWND> targets;
    {
        Guard g(S().Lock);
        for (const Registration& r : R().List)
            if (r.AllClasses || r.Class == iface.ClassGuid)
                if (std::find(targets.begin(), targets.end(), r.Window) == targets.end())
                    targets.push_back(r.Window);
    }
    std::u16string path = DevicePath(iface.SymbolicLink);
    // The size counts the name with its terminator from the offset of dbcc_name. A path of 10
    // characters gives 28 + 22 = 50 bytes, which the storage below rounds up to seven 8-byte
    // units; those are zeroed and aligned for the record.
    size_t bytes = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (path.size() + 1) * sizeof(WCHAR);
    WPARAM event = change == pnp::InterfaceChange::Arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    for (HWND h : targets) {
        // A fresh record for each window: a receiver may write into it.
        std::vector<uint64_t> storage((std::max(bytes, sizeof(DEV_BROADCAST_DEVICEINTERFACE_W)) + 7) / 8);
        auto* record = reinterpret_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(storage.data());
        record->dbcc_size = DWORD(bytes);
        record->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        record->dbcc_classguid = iface.ClassGuid;
        std::memcpy(record->dbcc_name, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
        // The window may have been destroyed since the list was copied, and then it is neither
        // counted nor sent to.
        if (!IsWindow(h))
            continue;
        {
            Guard g(S().Lock);
            ++S().Count.DeviceBroadcasts;
        }
        DWORD_PTR result = 0;
        SendMessageTimeoutW(h, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(record), SMTO_ABORTIFHUNG,
                            BroadcastTimeoutMs, &result);
    }
}

void Boot(machine::Machine&)
{
    Guard g(S().Lock);
    R().List.clear();
    R().Next = FirstNotifyValue;
}

void Stop(machine::Machine&)
{
    // The cookie is taken under the lock but given back outside it, because OnInterface needs the
    // same lock to finish a change already under way.
    uint64_t cookie;
    {
        Guard g(S().Lock);
        R().List.clear();
        cookie = R().Cookie;
        R().Cookie = 0;
    }
    if (cookie != 0)
        pnp::UnregisterInterfaceNotification(cookie);
}

const bool Registered = (machine::RegisterSubsystem(DeviceNotifyOrder, Boot, Stop), true);

}  // namespace

// Drops the window's registrations but leaves the PnP subscription open; with no match left,
// OnInterface just finds no targets.
void ForgetDeviceNotifications(HWND hwnd)
{
    Guard g(S().Lock);
    auto& list = R().List;
    list.erase(std::remove_if(list.begin(), list.end(), [&](const Registration& r) { return r.Window == hwnd; }),
               list.end());
}

void ForgetDeviceNotificationsOfProcess(ULONG processId)
{
    Guard g(S().Lock);
    auto& list = R().List;
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const Registration& r) { return r.ProcessId == processId; }),
               list.end());
}

}  // namespace user32

using namespace user32;

extern "C" {

HDEVNOTIFY WINAPI RegisterDeviceNotificationW(HANDLE hRecipient, LPVOID NotificationFilter, DWORD Flags)
{
    if (DWORD error = TakeFailure(Operation::RegisterDeviceNotification)) {
        SetLastError(error);
        return nullptr;
    }
    // The recipient must be a window, so the service flag is refused, as is any flag bit other
    // than the all-classes one.
    if ((Flags & DEVICE_NOTIFY_SERVICE_HANDLE) || (Flags & ~(DEVICE_NOTIFY_SERVICE_HANDLE |
                                                             DEVICE_NOTIFY_ALL_INTERFACE_CLASSES)) != 0 ||
        NotificationFilter == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto hwnd = static_cast<HWND>(hRecipient);
    if (!Find(hwnd))
        return nullptr;
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, NotificationFilter, sizeof(header));
    if (header.dbch_size < sizeof(DEV_BROADCAST_HDR)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // The fixed part up to dbcc_name is enough, since a filter's name is not read.
    if (header.dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
        SetLastError(ERROR_INVALID_DATA);
        return nullptr;
    }
    auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(NotificationFilter);
    MarkProcess();
    bool subscribe;
    uintptr_t handle;
    {
        Guard g(S().Lock);
        handle = R().Next;
        R().Next += NotifyStep;
        R().List.push_back(Registration{handle, hwnd, CurrentProcessId(),
                                        (Flags & DEVICE_NOTIFY_ALL_INTERFACE_CLASSES) != 0, filter->dbcc_classguid});
        subscribe = R().Cookie == 0;
        // The placeholder keeps a second thread from subscribing too while the lock is released
        // for the PnP call. The registration is already in the list by then, so the first change
        // delivered can find it.
        if (subscribe)
            R().Cookie = UINT64_MAX;    // claimed; set below
    }
    if (subscribe) {
        uint64_t cookie = pnp::RegisterInterfaceNotification(OnInterface);
        Guard g(S().Lock);
        R().Cookie = cookie;
    }
    return reinterpret_cast<HDEVNOTIFY>(handle);
}

// Both the handle and the calling process must match, so one process cannot remove another's
// registration.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY Handle)
{
    Guard g(S().Lock);
    auto& list = R().List;
    ULONG pid = CurrentProcessId();
    auto it = std::find_if(list.begin(), list.end(), [&](const Registration& r) {
        return r.Handle == reinterpret_cast<uintptr_t>(Handle) && r.ProcessId == pid;
    });
    if (it == list.end()) {
        g.unlock();
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    list.erase(it);
    return TRUE;
}

}  // extern "C"
