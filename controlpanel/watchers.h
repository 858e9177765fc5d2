// The panel dialog's worker threads.
//
// The host watcher is the panel's side of the attach protocol with the ASIO
// driver: it waits until no host holds the driver (it acquires
// AsioAttachedMutex), then turns a DSD clock left in "sampling_rate" into a
// PCM rate (clock / 32) under DeviceAccessMutex, resets AsioActiveEvent,
// releases the mutex and waits for the next host to set the event.
//
// The registry watcher (CRegKeyWatcher, CRegistryNotify for the panel)
// runs threadCount + 1 threads that each watch the settings key and report
// every change: each change is reported once by each thread.
//
// Threads reach the dialog only through its window (PostMessage) and the
// shared state below; DeviceAccessMutex orders their settings writes
// against the UI thread's and the ASIO driver's.
#pragma once

#include <vector>

#include <windows.h>

#include "cplregutil.h"

// What the dialog shares with its host watcher.
struct PanelShared {
    HANDLE deviceAccess = nullptr;  // DeviceAccessMutex
    CCplRegUtil settings;
};

struct HostWatcherState {
    PanelShared* owner = nullptr;
    HANDLE thread = nullptr;
    HANDLE stopEvent = nullptr;     // unnamed, manual reset
    HANDLE attachedMutex = nullptr; // AsioAttachedMutex
    HANDLE activeEvent = nullptr;   // AsioActiveEvent

    ~HostWatcherState();
};

// A DSD clock of DsdClockLabelTable.
bool IsDsdClock(DWORD rate);

// The thread's body, until the stop event.
void AsioHostWatcher(HostWatcherState* state);
// Makes the two named objects (created or opened), the stop event and the
// thread; on any failure stops again and answers FALSE.
BOOL StartHostWatcher(HostWatcherState* state, PanelShared* owner);
// Sets the stop event, waits for the thread and closes every handle.
void StopHostWatcher(HostWatcherState* state);

// Adds the logical processors (the set bits of every RelationProcessorCore
// record) to *count: 0, or 1 when the system has no
// GetLogicalProcessorInformation, 2 when memory runs out, 3 when the query
// fails.
LONG CountLogicalProcessors(LONG* count);

class CRegKeyWatcher {
public:
    CRegKeyWatcher(HKEY rootKey, const WCHAR* subKey);
    // Does not stop the threads: the owner stops them first.
    ~CRegKeyWatcher();
    CRegKeyWatcher(const CRegKeyWatcher&) = delete;
    CRegKeyWatcher& operator=(const CRegKeyWatcher&) = delete;

    // Called on a watcher thread after each change.
    virtual void OnChange() {}

    // threadCount (clamped to 1..16) + 1 threads; 0 or a Win32 error.
    DWORD Start();
    void Stop();
    // One thread's loop: 0 after the stop event, else the error that ended it.
    DWORD WatchLoop();

    HANDLE stopEvent = nullptr;     // manual reset
    HKEY rootKey;
    std::vector<HANDLE> threads;
    WCHAR* subKey;                  // a heap copy
    LONG threadCount = 0;
};

class CRegistryNotify : public CRegKeyWatcher {
public:
    CRegistryNotify();
    // Posts WM_APP (0, 0) to the target window.
    void OnChange() override;

    HWND target = nullptr;          // set before Start, cleared by no one while it runs
};
