// The registry for user mode: the predefined keys over the one registry
// store (HKEY_LOCAL_MACHINE is \Registry\Machine, HKEY_CURRENT_USER the
// interactive user's \Registry\User\<sid>, HKEY_USERS \Registry\User,
// HKEY_CLASSES_ROOT \Registry\Machine\Software\Classes).
//
// The functions return a Win32 error code and leave GetLastError() alone.
// Values keep their type and raw bytes: a string is stored with exactly the
// bytes given. Every process sees the one 64-bit view; KEY_WOW64_64KEY and
// KEY_WOW64_32KEY are accepted and change nothing.
#pragma once

#include <ntdef.h>
#include <winbase.h>
#include <winerror.h>
#include <winnt.h>

typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))

extern "C" {

// lpSubKey NULL or empty: a predefined key is returned as it is, another key
// is opened again. ulOptions is 0 or REG_OPTION_OPEN_LINK.
LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// Creates every missing key along lpSubKey. The disposition is that of the
// last key: REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition);
LSTATUS WINAPI RegCloseKey(HKEY hKey);

// Two-call sizing: without lpData the size goes to *lpcbData and the call
// succeeds; a value longer than *lpcbData gives ERROR_MORE_DATA with the size
// needed in *lpcbData, the type in *lpType and nothing written to lpData. A
// string value (REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ) whose last character is
// not NUL gets a NUL after its bytes when the buffer has room for it; the
// size reported stays that of the stored bytes.
LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData);
LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData);
LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED otherwise).
LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);
LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved);

// The name of subkey dwIndex (subkeys in name order) with its terminator;
// ERROR_NO_MORE_ITEMS past the last one, ERROR_MORE_DATA when cchName
// characters cannot hold the name and its terminator.
LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName);

// One change notification: hEvent (reset now) is set at the next change of
// the key (or below it with bWatchSubtree) that dwNotifyFilter names, when
// the key is deleted, or when hKey is closed; without fAsynchronous the call
// waits for that itself. ERROR_KEY_DELETED when the key is already gone.
// Predefined keys cannot be watched here (ERROR_INVALID_HANDLE).
LSTATUS WINAPI RegNotifyChangeKeyValue(HKEY hKey, BOOL bWatchSubtree, DWORD dwNotifyFilter, HANDLE hEvent,
                                       BOOL fAsynchronous);

}  // extern "C"
