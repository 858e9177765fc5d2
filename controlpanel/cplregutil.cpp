/*
 * Passes a settings write to the base store and, once that succeeds, wakes a listening driver
 * through two named events.
 */
#include "cplregutil.h"

#include "namedobjects.h"
#include "trace.h"

LONG CCplRegUtil::Write(LONG id, const void* data, DWORD size)
{
    LONG result = CmnRegUtil::Write(id, data, size);
    if (result == 0)
        NotifySettingsChanged();
    return result;
}

void NotifySettingsChanged()
{
    HANDLE listener = OpenEventW(SYNCHRONIZE, FALSE, SettingsListenerEventName);
    if (listener == nullptr)
        return;     // no ASIO driver listens
    // Opening this event only proves that a driver listens; it is neither waited on nor set.
    CloseHandle(listener);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
    if (changed == nullptr) {
        TraceCpl(TRACE_LEVEL_WARNING, "SettingsChangedEvent: error %u", GetLastError());
        return;
    }
    SetEvent(changed);
    CloseHandle(changed);
}
