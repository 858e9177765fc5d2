#include "regutil2.h"

#include "trace.h"

namespace {

constexpr DWORD ProcessPollMs = 50;
constexpr DWORD ControlPanelFlags = CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS;

}  // namespace

CRegUtil2::~CRegUtil2()
{
    Close();
}

BOOL CRegUtil2::ReadControlPanelPath(WCHAR* buffer, DWORD* sizeBytes)
{
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, DriverSetupKey, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status != ERROR_SUCCESS) {
        TraceAsio(TRACE_LEVEL_WARNING, "no setup key (error %d)", status);
        return FALSE;
    }
    DWORD type = 0;
    status = RegQueryValueExW(key, ControlPanelValueName, nullptr, &type, reinterpret_cast<BYTE*>(buffer), sizeBytes);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) {
        TraceAsio(TRACE_LEVEL_WARNING, "no control panel path (error %d, type %u)", status, type);
        return FALSE;
    }
    return TRUE;
}

BOOL CRegUtil2::LaunchControlPanel(BOOL wait)
{
    // A stored text need not end in a terminator: one more zeroed character
    // behind the 256 bytes read keeps the path terminated.
    WCHAR path[ControlPanelPathBytes / sizeof(WCHAR) + 1] = {};
    DWORD size = ControlPanelPathBytes;
    if (!ReadControlPanelPath(path, &size))
        return FALSE;
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(path, nullptr, nullptr, nullptr, FALSE, ControlPanelFlags, nullptr, nullptr, &startup,
                        &process)) {
        TraceAsio(TRACE_LEVEL_ERROR, "control panel %s not started (error %u)", TraceText(path).c_str(),
                  GetLastError());
        return FALSE;
    }
    if (wait)
        while (WaitForSingleObject(process.hProcess, ProcessPollMs) == WAIT_TIMEOUT) {
        }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return TRUE;
}
