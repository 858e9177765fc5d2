// CCplRegUtil: the control panel's settings store, CmnRegUtil with a Write
// that tells a listening ASIO driver about every successful write (it sets
// SettingsChangedEvent when SettingsListenerEvent exists). The typed setters
// of the store go through Write, so they signal too.
//
// Threads: the UI thread and the host watcher; it keeps no state.
#pragma once

#include "regutil.h"

class CCplRegUtil : public CmnRegUtil {
public:
    ~CCplRegUtil() override = default;
    // The codes of CmnRegUtil::Write; a signal follows only a result of 0.
    LONG Write(LONG id, const void* data, DWORD size) override;
};

// Sets SettingsChangedEvent when a driver object listens (its
// SettingsListenerEvent exists); both live in this session's namespace.
void NotifySettingsChanged();
