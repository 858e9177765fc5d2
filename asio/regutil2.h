// CRegUtil2: the ASIO driver's settings object, the shared settings store
// (CmnRegUtil) with the driver's settings events (SYNCOBJ_ASIO), and the
// launch of the control panel. It keeps CmnRegUtil::Write as it is: the
// driver's own settings writes signal nothing to anybody.
//
// Owner: the driver object (its settings member); the destructor closes the
// three events. Threads: any, as CmnRegUtil.
#pragma once

#include <windows.h>

#include "regutil.h"
#include "syncobj.h"

// HKEY_LOCAL_MACHINE, 64-bit view: written at installation, read here only.
constexpr const WCHAR* DriverSetupKey = WTEXT("SOFTWARE\\Quorvix\\Fenlow Driver Setup");
constexpr const WCHAR* ControlPanelValueName = WTEXT("ControlPanel");
constexpr DWORD ControlPanelPathBytes = 256;

class CRegUtil2 : public CmnRegUtil, public SYNCOBJ_ASIO {
public:
    CRegUtil2() = default;
    ~CRegUtil2() override;

    // Starts the control panel program named by "ControlPanel" with no
    // command line (it then opens its panel); with wait, returns when it has
    // ended. FALSE when the path cannot be read or the program not started.
    BOOL LaunchControlPanel(BOOL wait);
    // "ControlPanel" into buffer (*sizeBytes in: its size, out: the bytes
    // read); TRUE only for a REG_SZ that fits.
    BOOL ReadControlPanelPath(WCHAR* buffer, DWORD* sizeBytes);
};
