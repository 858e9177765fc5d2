// RegNotifyChangeKeyValue over the registry store's change notifications.
#include "reg/registry.h"
#include "win32/win32.h"

extern "C" {

LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous)
{
    // A predefined key has no key object of its own to watch through here.
    if (hKey == nullptr || (reinterpret_cast<ULONG_PTR>(hKey) & 0xFFFFFFF0u) == 0x80000000u)
        return ERROR_INVALID_HANDLE;
    if (fAsynchronous && hEvent == nullptr)
        return ERROR_INVALID_PARAMETER;
    HANDLE event = hEvent;
    if (!fAsynchronous) {
        event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (event == nullptr)
            return GetLastError();
    }
    NTSTATUS status = reg::NotifyChangeKey(UserMode, reinterpret_cast<HANDLE>(hKey), event, dwNotifyFilter,
                                           bWatchSubtree != FALSE);
    LSTATUS result = ERROR_SUCCESS;
    if (status == STATUS_KEY_DELETED)
        result = ERROR_KEY_DELETED;
    else if (!NT_SUCCESS(status))
        result = win32::ErrorFromStatus(status);
    if (!fAsynchronous) {
        if (result == ERROR_SUCCESS)
            WaitForSingleObject(event, INFINITE);
        CloseHandle(event);
    }
    return result;
}

}  // extern "C"
