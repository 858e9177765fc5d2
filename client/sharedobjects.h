// The named kernel objects through which the ASIO driver and the control
// panel meet (they share no memory), and the rights both ask for.
//
// DeviceAccessMutex: held by either program around every device and
//   settings change; every user may wait for it and release it, nothing
//   more. AsioAttachedMutex / AsioActiveEvent: tell the panel's host
//   watcher that a host holds the driver. SettingsListenerEvent (its
//   existence: a driver object listens) and SettingsChangedEvent (set by the
//   panel after each settings write) live in the session's namespace.
#pragma once

#include <windows.h>

constexpr const WCHAR* DeviceAccessMutexName = WTEXT("Global\\{1B9F6C42-D870-4A3E-8C5D-27E0A9B4F615}");
constexpr const WCHAR* AsioAttachedMutexName = WTEXT("Global\\{7F3B8E14-C5A9-42D0-9B61-E8D2047A5C9F}");
constexpr const WCHAR* AsioActiveEventName = WTEXT("Global\\{E2A05D7B-93C4-4F1A-B6E8-4C71D0F9A382}");
constexpr const WCHAR* SettingsListenerEventName = WTEXT("{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}0");
constexpr const WCHAR* SettingsChangedEventName = WTEXT("{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1");

// The only rights on DeviceAccessMutex, granted to every user (World) by
// its descriptor and asked for by both programs.
constexpr DWORD DeviceAccessMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
// The descriptor of DeviceAccessMutex in its string form.
constexpr const WCHAR* DeviceAccessMutexSddl = WTEXT("D:(A;;0x00100001;;;WD)");

// Creates or opens DeviceAccessMutex with its descriptor; null on failure
// (GetLastError() says why).
HANDLE CreateDeviceAccessMutex();
