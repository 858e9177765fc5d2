#include "sim/asioinstall.h"

#include <windows.h>

namespace sim {

bool RegisterServer(const std::u16string& installedPath)
{
    HMODULE module = LoadLibraryW(installedPath.c_str());
    if (!module)
        return false;
    auto entry = reinterpret_cast<HRESULT (*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "DllRegisterServer")));
    bool registered = entry && entry() == S_OK;
    FreeLibrary(module);
    return registered;
}

bool FindAsioDriver(const std::u16string& name, CLSID* clsid)
{
    std::u16string key = u"SOFTWARE\\ASIO\\" + name;
    HKEY entry = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &entry) != ERROR_SUCCESS)
        return false;
    WCHAR text[128] = {};
    DWORD size = sizeof text - sizeof(WCHAR);
    DWORD type = 0;
    bool found = RegQueryValueExW(entry, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
                     ERROR_SUCCESS &&
                 type == REG_SZ && SUCCEEDED(CLSIDFromString(text, clsid));
    RegCloseKey(entry);
    return found;
}

}  // namespace sim
