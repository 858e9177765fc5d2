/*
 * Watches, on background threads, for hosts attaching to the driver and for changes under a
 * registry key, and counts logical processors. The host watcher alternates between waiting for a
 * named mutex to come free and for a named event to be set, and replaces a DSD sampling rate when
 * it gets the mutex. The registry watcher runs one loop on several threads, each with its own key
 * handle, and reports through OnChange. Both have a manual-reset stop event that stays set for
 * every wait; their stop functions set it, wait for the threads, and only then close the shared
 * handles.
 */
#include "watchers.h"

#include <cstdlib>
#include <cstring>

#include <sysinfoapi.h>

#include "devicelist.h"
#include "namedobjects.h"
#include "scopedmutex.h"
#include "trace.h"

namespace {

constexpr ULONG MaxWatcherThreads = 16;
constexpr DWORD RegistryChangeFilter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_ATTRIBUTES |
                                       REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_SECURITY;
// A failed wait is retried after this pause rather than at once, so a
// watcher whose handles broke does not spin.
constexpr DWORD FailedWaitRetryMs = 10;

void CloseAndForget(HANDLE* h)
{
    if (*h != nullptr) {
        CloseHandle(*h);
        *h = nullptr;
    }
}

bool StopRequested(HANDLE stopEvent)
{
    return WaitForSingleObject(stopEvent, 0) == WAIT_OBJECT_0;
}

DWORD WINAPI HostWatcherThread(LPVOID parameter)
{
    AsioHostWatcher(static_cast<HostWatcherState*>(parameter));
    return 0;
}

DWORD WINAPI RegistryWatcherThread(LPVOID parameter)
{
    if (parameter == nullptr)
        return ERROR_INVALID_PARAMETER;
    return static_cast<CRegKeyWatcher*>(parameter)->WatchLoop();
}

}  // namespace

HostWatcherState::~HostWatcherState()
{
    StopHostWatcher(this);
}

bool IsDsdClock(DWORD rate)
{
    for (const RateLabel& row : DsdClockLabelTable)
        if (static_cast<DWORD>(row.rate) == rate)
            return true;
    return false;
}

void AsioHostWatcher(HostWatcherState* state)
{
    for (;;) {
        // 1. Until no host holds the driver.
        HANDLE released[2] = {state->attachedMutex, state->stopEvent};
        DWORD r = WaitForMultipleObjects(2, released, FALSE, INFINITE);
        // An abandoned mutex means its holder ended without releasing it. This thread owns the
        // mutex in both cases and has to release it below.
        if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED_0) {
            {
                CScopedMutex hold(&state->owner->deviceAccess);
                // Reading and rewriting the rate happen under one hold of deviceAccess, so other
                // code that takes this mutex does not change the setting in between.
                DWORD rate = state->owner->settings.GetSamplingRate();
                if (IsDsdClock(rate)) {
                    TraceCpl(TRACE_LEVEL_INFORMATION, "host gone: sampling_rate %u becomes %u", rate, rate >> 5);
                    // The shift divides by 32: a listed clock of 2822400 would be stored as 88200.
                    // Rates not in the table stay as they are.
                    state->owner->settings.SetSamplingRate(rate >> 5);
                }
            }
            // Reset while the mutex is still held. After the release, a host could take the mutex
            // and set the event at once, and a late reset would wipe out that signal and leave
            // step 2 waiting.
            ResetEvent(state->activeEvent);
            ReleaseMutex(state->attachedMutex);
        } else if (r == WAIT_OBJECT_0 + 1) {
            return;
        } else {
            TraceCpl(TRACE_LEVEL_WARNING, "host watcher: wait %u, error %u", r, GetLastError());
            if (StopRequested(state->stopEvent))
                return;
            Sleep(FailedWaitRetryMs);
        }
        // 2. Until a host attaches.
        HANDLE attached[2] = {state->activeEvent, state->stopEvent};
        r = WaitForMultipleObjects(2, attached, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0 + 1)
            return;
        if (r != WAIT_OBJECT_0) {
            TraceCpl(TRACE_LEVEL_WARNING, "host watcher: wait %u, error %u", r, GetLastError());
            if (StopRequested(state->stopEvent))
                return;
            Sleep(FailedWaitRetryMs);
        }
    }
}

BOOL StartHostWatcher(HostWatcherState* state, PanelShared* owner)
{
    state->owner = owner;
    state->activeEvent = CreateEventW(nullptr, TRUE, FALSE, AsioActiveEventName);
    // Created without initial ownership, so the watcher acquires it only through the wait in its
    // loop.
    state->attachedMutex = CreateMutexW(nullptr, FALSE, AsioAttachedMutexName);
    state->stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (state->activeEvent != nullptr && state->attachedMutex != nullptr && state->stopEvent != nullptr)
        state->thread = CreateThread(nullptr, 0, HostWatcherThread, state, 0, nullptr);
    // A handle that could not be created also ends up here, because the thread is then not
    // started. StopHostWatcher closes whatever was made.
    if (state->thread == nullptr) {
        TraceCpl(TRACE_LEVEL_ERROR, "host watcher cannot start: error %u", GetLastError());
        StopHostWatcher(state);
        return FALSE;
    }
    return TRUE;
}

void StopHostWatcher(HostWatcherState* state)
{
    // The thread waits on the handles closed below, so it must have ended first. Closed handles
    // become null, which lets this run again after a failed start or from the destructor.
    if (state->thread != nullptr) {
        SetEvent(state->stopEvent);
        WaitForSingleObject(state->thread, INFINITE);
        CloseAndForget(&state->thread);
    }
    CloseAndForget(&state->stopEvent);
    CloseAndForget(&state->attachedMutex);
    CloseAndForget(&state->activeEvent);
}

// Returns 0 on success, 1 when the system lacks the call, 2 when memory runs out and 3 when the
// query fails otherwise. The result is added to *count, so the caller sets the starting value; on
// failure *count is untouched.
LONG CountLogicalProcessors(LONG* count)
{
    // Older systems lack the call, so it is found by name; no header names its pointer type.
    typedef BOOL(WINAPI * GetLogicalProcessorInformationFn)(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION, PDWORD);
    HMODULE kernel = GetModuleHandleW(WTEXT("kernel32"));
    auto query = reinterpret_cast<GetLogicalProcessorInformationFn>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "GetLogicalProcessorInformation")));
    if (query == nullptr)
        return 1;
    PSYSTEM_LOGICAL_PROCESSOR_INFORMATION buffer = nullptr;
    DWORD length = 0;
    // The first call, with no buffer, fails and reports the length needed. Looping rather than
    // calling twice covers a length that has grown in the meantime.
    while (!query(buffer, &length)) {
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            std::free(buffer);
            return 3;
        }
        std::free(buffer);
        buffer = static_cast<PSYSTEM_LOGICAL_PROCESSOR_INFORMATION>(std::malloc(length));
        if (buffer == nullptr)
            return 2;
    }
    LONG others = 0;
    for (DWORD i = 0; i < length / sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION); ++i) {
        // Each core record has one mask bit per logical processor: a core with mask 0x3 adds 2.
        if (buffer[i].Relationship == RelationProcessorCore)
            *count += __builtin_popcountll(static_cast<unsigned long long>(buffer[i].ProcessorMask));
        else
            ++others;
    }
    TraceCpl(TRACE_LEVEL_VERBOSE, "logical processors %d, other records %d", *count, others);
    std::free(buffer);
    return 0;
}

CRegKeyWatcher::CRegKeyWatcher(HKEY rootKey, const WCHAR* subKey) : rootKey(rootKey)
{
    size_t n = 0;
    while (subKey != nullptr && subKey[n] != 0)
        ++n;
    // The watcher keeps its own copy, freed in the destructor, because the threads read the name
    // after the constructor has returned.
    this->subKey = new WCHAR[n + 1];
    std::memcpy(this->subKey, subKey, n * sizeof(WCHAR));
    this->subKey[n] = 0;
}

CRegKeyWatcher::~CRegKeyWatcher()
{
    CloseAndForget(&stopEvent);
    delete[] subKey;
}

DWORD CRegKeyWatcher::Start()
{
    // Zero becomes 1. The unsigned comparison also catches negative values: -1 reads as 4294967295
    // and is cut to 16.
    if (threadCount == 0)
        threadCount = 1;
    if (static_cast<ULONG>(threadCount) > MaxWatcherThreads)
        threadCount = MaxWatcherThreads;
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr)
        return GetLastError();
    for (LONG i = 0; i < threadCount + 1; ++i) {
        // Created suspended, so that no thread runs before all of them exist and a failure midway
        // can still be undone.
        HANDLE thread = CreateThread(nullptr, 0, RegistryWatcherThread, this, CREATE_SUSPENDED, nullptr);
        if (thread == nullptr) {
            DWORD error = GetLastError();
            // The threads made so far must not stay suspended for ever with
            // this watcher's address: they run into the stop event and end.
            SetEvent(stopEvent);
            for (HANDLE made : threads) {
                ResumeThread(made);
                WaitForSingleObject(made, INFINITE);
                CloseHandle(made);
            }
            threads.clear();
            TraceCpl(TRACE_LEVEL_ERROR, "registry watcher: thread %d: error %u", i, error);
            return error;
        }
        threads.push_back(thread);
    }
    for (HANDLE thread : threads)
        ResumeThread(thread);
    return 0;
}

// Must not be called from OnChange: that runs on a watcher thread, which would then wait for
// itself. Calling it again, or after a failed Start, does no harm.
void CRegKeyWatcher::Stop()
{
    if (stopEvent != nullptr)
        SetEvent(stopEvent);
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    threads.clear();
    CloseAndForget(&stopEvent);
}

DWORD CRegKeyWatcher::WatchLoop()
{
    HANDLE notify = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (notify == nullptr)
        return GetLastError();
    HKEY key = nullptr;
    LSTATUS opened = RegOpenKeyExW(rootKey, subKey, 0, KEY_NOTIFY, &key);
    if (opened != ERROR_SUCCESS) {
        TraceCpl(TRACE_LEVEL_ERROR, "registry watcher: open %s: error %d", CplTraceText(subKey).c_str(), opened);
        CloseHandle(notify);
        return static_cast<DWORD>(opened);
    }
    DWORD result = 0;
    for (;;) {
        // One call reports one change, so it is armed anew on each pass. The notification is also
        // tied to the calling thread, which is why the same thread arms it and waits.
        LSTATUS armed = RegNotifyChangeKeyValue(key, TRUE, RegistryChangeFilter, notify, TRUE);
        if (armed != ERROR_SUCCESS) {
            TraceCpl(TRACE_LEVEL_ERROR, "registry watcher: notify: error %d", armed);
            RegCloseKey(key);
            result = static_cast<DWORD>(armed);
            break;
        }
        // The stop event comes first because the lowest signalled index wins: a stop is seen even
        // when changes keep arriving.
        HANDLE waits[2] = {stopEvent, notify};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (r == WAIT_OBJECT_0) {
            // Closing the key completes the pending notification.
            RegCloseKey(key);
            // Waits for that completion, so the event is not closed while the notification is
            // still pending.
            WaitForSingleObject(notify, INFINITE);
            break;
        }
        if (r == WAIT_OBJECT_0 + 1) {
            // Runs on this watcher thread. Every thread watches the same key, so one change can
            // lead to several calls, possibly at the same time.
            OnChange();
            continue;
        }
        DWORD error = GetLastError();
        if (r == WAIT_FAILED && error != 0) {
            RegCloseKey(key);
            result = error;
            break;
        }
    }
    CloseHandle(notify);
    return result;
}

CRegistryNotify::CRegistryNotify() : CRegKeyWatcher(HKEY_CURRENT_USER, DriverSettingsKey) {}

void CRegistryNotify::OnChange()
{
    // Posting keeps the watcher thread from blocking on the window's thread, which could deadlock
    // if that thread were inside Stop. With a null window the message would go to the watcher
    // thread's own queue.
    if (target != nullptr)
        PostMessageW(target, WM_APP, 0, 0);
}
