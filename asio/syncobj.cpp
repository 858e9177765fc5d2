/*
 * Makes, lends and closes a set of three events. Create fills the members, CopyHandles lends the
 * full set to another object, and Close releases it, leaving nulls so that a repeated Close does
 * nothing.
 */
#include "syncobj.h"

#include "namedobjects.h"
#include "trace.h"

namespace {

void CloseAndForget(HANDLE* handle)
{
    if (*handle != nullptr) {
        CloseHandle(*handle);
        *handle = nullptr;
    }
}

}  // namespace

BOOL SYNCOBJ_ASIO::Create()
{
    listener = CreateEventW(nullptr, TRUE, FALSE, SettingsListenerEventName);
    if (listener != nullptr)
        changed = CreateEventW(nullptr, FALSE, FALSE, SettingsChangedEventName);
    if (changed != nullptr)
        stop = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (stop != nullptr)
        return TRUE;
    // GetLastError is read before Close, whose CloseHandle calls could overwrite the code of the
    // failed creation.
    TraceAsio(TRACE_LEVEL_ERROR, "settings events not created (error %u)", GetLastError());
    Close();
    return FALSE;
}

void SYNCOBJ_ASIO::Close()
{
    CloseAndForget(&changed);
    CloseAndForget(&stop);
    CloseAndForget(&listener);
}

BOOL SYNCOBJ_ASIO::CopyHandles(SYNCOBJ_ASIO* target) const
{
    if (listener == nullptr || changed == nullptr || stop == nullptr)
        return FALSE;
    target->listener = listener;
    target->changed = changed;
    target->stop = stop;
    return TRUE;
}
