// The names the control panel meets other programs by: its own single
// instance, the objects it shares with the ASIO driver, and the title that
// its windows carry.
#pragma once

#include <windows.h>

// The single-instance mutex and the hidden tray window's title: "Global\"
// and the ASIO driver's class ID.
constexpr const WCHAR* SingleInstanceName = WTEXT("Global\\{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}");

constexpr const WCHAR* DeviceAccessMutexName = WTEXT("Global\\{1B9F6C42-D870-4A3E-8C5D-27E0A9B4F615}");
constexpr const WCHAR* AsioAttachedMutexName = WTEXT("Global\\{7F3B8E14-C5A9-42D0-9B61-E8D2047A5C9F}");
constexpr const WCHAR* AsioActiveEventName = WTEXT("Global\\{E2A05D7B-93C4-4F1A-B6E8-4C71D0F9A382}");
constexpr const WCHAR* SettingsListenerEventName = WTEXT("{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}0");
constexpr const WCHAR* SettingsChangedEventName = WTEXT("{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1");

// DeviceAccessMutex: every user (World) may wait for it and release it, and
// both programs ask for only these rights.
constexpr DWORD DeviceAccessMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr const WCHAR* DeviceAccessMutexSddl = WTEXT("D:(A;;0x00100001;;;WD)");

// The title of the panel, the about box and the tray icon's tip.
constexpr const WCHAR* PanelTitle = WTEXT("Quorvix Fenlow Control Panel");

// Creates or opens DeviceAccessMutex with its descriptor; null on failure
// (GetLastError() says why).
HANDLE CreateDeviceAccessMutex();
