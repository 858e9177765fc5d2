// The COM server of the ASIO driver: its class, and what registration writes.
#pragma once

#include <objbase.h>
#include <windows.h>

// {A47D29E0-6B15-4C83-9E2A-F05B71C8D364}; hosts ask for it as the interface too.
DEFINE_GUID(CLSID_AsioDriver, 0xA47D29E0, 0x6B15, 0x4C83, 0x9E, 0x2A, 0xF0, 0x5B, 0x71, 0xC8, 0xD3, 0x64);

constexpr WCHAR AsioModuleFileName[] = WTEXT("qvfl7asio.dll");
// The name of the driver's key in the ASIO driver list, and its description.
constexpr WCHAR AsioRegistryName[] = WTEXT("Quorvix Fenlow ASIO Driver");
constexpr WCHAR AsioDescription[] = WTEXT("Quorvix Fenlow ASIO Driver");
constexpr WCHAR AsioThreadingModel[] = WTEXT("Apartment");
