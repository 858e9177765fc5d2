/*
 * Registers a window for the arrival and removal of audio interfaces, any vendor's included; a
 * null result is traced and returned, a handle is the caller's to unregister.
 */
#include "devicelist.h"

#include <dbt.h>
#include <ksmedia.h>

#include "clienttrace.h"

HDEVNOTIFY RegisterAudioDeviceNotification(HWND window)
{
    DEV_BROADCAST_DEVICEINTERFACE_W filter = {};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = KSCATEGORY_AUDIO;
    HDEVNOTIFY notify = RegisterDeviceNotificationW(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
    if (!notify)
        ClientTraceError("device notification: registration failed, error %u", unsigned(GetLastError()));
    return notify;
}
