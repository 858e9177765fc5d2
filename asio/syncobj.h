// The settings events of the ASIO driver: SettingsListenerEvent (set while
// the settings thread listens; its existence tells the control panel that a
// driver object wants to hear of changes), SettingsChangedEvent (set by the
// panel after each settings write) and an unnamed stop event that ends the
// settings thread.
//
// SYNCOBJ_ASIO holds the three handles but closes nothing by itself: the
// settings object (CRegUtil2) owns them and closes them in its destructor;
// the copy the settings thread works with (CopyHandles) only borrows them.
#pragma once

#include <windows.h>

struct SYNCOBJ {
};

struct SYNCOBJ_ASIO : SYNCOBJ {
    HANDLE listener = nullptr;      // SettingsListenerEvent: manual reset, not signalled
    HANDLE changed = nullptr;       // SettingsChangedEvent: auto reset, not signalled
    HANDLE stop = nullptr;          // unnamed: auto reset, not signalled

    // Creates the three events in that order; any failure closes those made
    // and answers FALSE.
    BOOL Create();
    // Closes changed, stop and listener and forgets them.
    void Close();
    // FALSE, copying nothing, when any handle is null; else the three
    // handles (not duplicated) into target.
    BOOL CopyHandles(SYNCOBJ_ASIO* target) const;
};
