// The registry entries of the COM server: the class under
// HKEY_CLASSES_ROOT\CLSID and the driver's entry in the ASIO driver list,
// HKEY_LOCAL_MACHINE\SOFTWARE\ASIO, which hosts read to find drivers.
//
// Results: 0 success, negative failure (RegKeyExists: 1 or 0). Strings are
// written as REG_SZ of their characters without a terminating zero; readers
// here read into zeroed buffers. Called by DllRegisterServer and
// DllUnregisterServer on the installer's thread.
#pragma once

#include <windows.h>

// Path and name buffers, in characters.
constexpr DWORD RegPathChars = 360;
// The class identifier's text buffer, in characters.
constexpr DWORD ClassIdTextChars = 100;

// RegisterDriverKeys and UnregisterDriverKeys results besides 0.
constexpr LONG RegModuleNotLoaded = -101;
constexpr LONG RegModulePathEmpty = -102;       // also a path that does not fit RegPathChars
constexpr LONG RegClassIdTextFailed = -103;
constexpr LONG RegClassIdTextTooLong = -104;
constexpr LONG RegWriteFailed = -105;           // a key could not be created or a value written

LONG RegisterDriverKeys(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR registryName, LPCWSTR description,
                        LPCWSTR threadingModel);
LONG UnregisterDriverKeys(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR registryName);

// 0 when parent\child exists or was created; -1 when the parent cannot be
// opened or the child cannot be created.
LONG createRegPath(HKEY root, LPCWSTR parentPath, LPCWSTR childName);
// Deletes parent\child with everything below it, leaves first; 0 when
// something was deleted, -1 when the parent cannot be opened or the child
// was not found.
LONG DeleteRegKeyTree(HKEY root, LPCWSTR parentPath, LPCWSTR childName);
LONG RegKeyExists(HKEY root, LPCWSTR path);
// valueName null: the key's default value.
LONG SetRegString(HKEY root, LPCWSTR path, LPCWSTR valueName, LPCWSTR text);
// 0 when the value exists and fits sizeBytes (then it is read), else -1.
LONG GetRegString(HKEY root, LPCWSTR path, LPCWSTR valueName, LPWSTR buffer, DWORD sizeBytes);
