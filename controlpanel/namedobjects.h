// The names the control panel meets other programs by: its own single
// instance, the objects it shares with the ASIO driver, and the title that
// its windows carry.
#pragma once

#include <windows.h>

#include "sharedobjects.h"

// The single-instance mutex and the hidden tray window's title: "Global\"
// and the ASIO driver's class ID.
constexpr const WCHAR* SingleInstanceName = WTEXT("Global\\{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}");

// The title of the panel, the about box and the tray icon's tip.
constexpr const WCHAR* PanelTitle = WTEXT("Quorvix Fenlow Control Panel");
