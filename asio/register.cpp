// The COM server's registry entries and the registry operations under them.
#include "register.h"

#include <objbase.h>

#include <string>
#include <vector>

#include "trace.h"

namespace {

constexpr WCHAR ClassesKey[] = WTEXT("CLSID");
constexpr WCHAR InprocServerKey[] = WTEXT("InprocServer32");
constexpr WCHAR ThreadingModelValue[] = WTEXT("ThreadingModel");
constexpr WCHAR SoftwareKey[] = WTEXT("SOFTWARE");
constexpr WCHAR AsioListKey[] = WTEXT("SOFTWARE\\ASIO");
constexpr WCHAR ClassIdValue[] = WTEXT("CLSID");
constexpr WCHAR DescriptionValue[] = WTEXT("Description");

std::basic_string<WCHAR> Join(LPCWSTR parent, LPCWSTR child)
{
    std::basic_string<WCHAR> path(parent);
    path += WTEXT('\\');
    path += child;
    return path;
}

// The module's path, lower-cased, and the class identifier's text; a
// RegisterDriverKeys code on failure.
struct DriverIdentity {
    WCHAR modulePath[RegPathChars] = {};
    WCHAR classIdText[ClassIdTextChars] = {};
};

LONG Identify(REFCLSID clsid, LPCWSTR moduleName, DriverIdentity* id)
{
    HMODULE module = GetModuleHandleW(moduleName);
    if (module == nullptr) {
        TraceAsio(TRACE_LEVEL_ERROR, "module %s not loaded: %d", TraceText(moduleName).c_str(), RegModuleNotLoaded);
        return RegModuleNotLoaded;
    }
    // A path cut to the buffer would register a module that does not exist.
    DWORD length = GetModuleFileNameW(module, id->modulePath, RegPathChars);
    if (length == 0 || length >= RegPathChars) {
        TraceAsio(TRACE_LEVEL_ERROR, "module path empty or longer than %u characters: %d", RegPathChars - 1,
                  RegModulePathEmpty);
        return RegModulePathEmpty;
    }
    CharLowerW(id->modulePath);

    LPOLESTR text = nullptr;
    if (FAILED(StringFromCLSID(clsid, &text))) {
        TraceAsio(TRACE_LEVEL_ERROR, "class identifier text failed: %d", RegClassIdTextFailed);
        return RegClassIdTextFailed;
    }
    int chars = lstrlenW(text);
    bool fits = DWORD(chars) < ClassIdTextChars;
    if (fits) {
        for (int i = 0; i <= chars; ++i)
            id->classIdText[i] = text[i];
    }
    CoTaskMemFree(text);
    if (!fits) {
        TraceAsio(TRACE_LEVEL_ERROR, "class identifier text too long: %d", RegClassIdTextTooLong);
        return RegClassIdTextTooLong;
    }
    return 0;
}

// True when the class key's server is the module at modulePath.
bool ClassNamesModule(const std::basic_string<WCHAR>& classKey, const WCHAR* modulePath)
{
    WCHAR registered[RegPathChars] = {};
    std::basic_string<WCHAR> inprocKey = Join(classKey.c_str(), InprocServerKey);
    // At most RegPathChars bytes: half the buffer, whose zeroed rest ends the text.
    if (GetRegString(HKEY_CLASSES_ROOT, inprocKey.c_str(), nullptr, registered, RegPathChars) != 0)
        return false;
    CharLowerW(registered);
    return std::basic_string_view<WCHAR>(registered) == std::basic_string_view<WCHAR>(modulePath);
}

// Each step's failure ends the registration; what was written stays.
class WriteSteps {
public:
    void Create(HKEY root, LPCWSTR parent, LPCWSTR child)
    {
        if (result == 0 && createRegPath(root, parent, child) != 0)
            Failed("create", parent, child);
    }
    void Set(HKEY root, LPCWSTR path, LPCWSTR valueName, LPCWSTR text)
    {
        if (result == 0 && SetRegString(root, path, valueName, text) != 0)
            Failed("write", path, valueName != nullptr ? valueName : WTEXT("(default)"));
    }
    LONG Result() const { return result; }

private:
    void Failed(const char* what, LPCWSTR path, LPCWSTR name)
    {
        TraceAsio(TRACE_LEVEL_ERROR, "%s %s, %s failed: %d", what, TraceText(path).c_str(), TraceText(name).c_str(),
                  RegWriteFailed);
        result = RegWriteFailed;
    }
    LONG result = 0;
};

}  // namespace

LONG RegisterDriverKeys(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR registryName, LPCWSTR description,
                        LPCWSTR threadingModel)
{
    DriverIdentity id;
    if (LONG error = Identify(clsid, moduleName, &id))
        return error;
    WriteSteps steps;

    // The class: kept whole when it already names this module.
    std::basic_string<WCHAR> classKey = Join(ClassesKey, id.classIdText);
    bool keepClass = RegKeyExists(HKEY_CLASSES_ROOT, classKey.c_str()) == 1 &&
                     ClassNamesModule(classKey, id.modulePath);
    if (!keepClass) {
        if (RegKeyExists(HKEY_CLASSES_ROOT, classKey.c_str()) == 1)
            DeleteRegKeyTree(HKEY_CLASSES_ROOT, ClassesKey, id.classIdText);
        std::basic_string<WCHAR> inprocKey = Join(classKey.c_str(), InprocServerKey);
        steps.Create(HKEY_CLASSES_ROOT, ClassesKey, id.classIdText);
        steps.Set(HKEY_CLASSES_ROOT, classKey.c_str(), nullptr, description);
        steps.Create(HKEY_CLASSES_ROOT, classKey.c_str(), InprocServerKey);
        steps.Set(HKEY_CLASSES_ROOT, inprocKey.c_str(), nullptr, id.modulePath);
        steps.Set(HKEY_CLASSES_ROOT, inprocKey.c_str(), ThreadingModelValue, threadingModel);
    }

    // The driver list entry: always written anew.
    std::basic_string<WCHAR> asioKey = Join(AsioListKey, registryName);
    if (RegKeyExists(HKEY_LOCAL_MACHINE, AsioListKey) == 1) {
        if (RegKeyExists(HKEY_LOCAL_MACHINE, asioKey.c_str()) == 1)
            DeleteRegKeyTree(HKEY_LOCAL_MACHINE, AsioListKey, registryName);
    } else {
        steps.Create(HKEY_LOCAL_MACHINE, SoftwareKey, WTEXT("ASIO"));
    }
    steps.Create(HKEY_LOCAL_MACHINE, AsioListKey, registryName);
    steps.Set(HKEY_LOCAL_MACHINE, asioKey.c_str(), ClassIdValue, id.classIdText);
    steps.Set(HKEY_LOCAL_MACHINE, asioKey.c_str(), DescriptionValue, description);
    return steps.Result();
}

LONG UnregisterDriverKeys(REFCLSID clsid, LPCWSTR moduleName, LPCWSTR registryName)
{
    DriverIdentity id;
    if (LONG error = Identify(clsid, moduleName, &id))
        return error;
    // The class goes whatever module it names; the driver list itself stays.
    std::basic_string<WCHAR> classKey = Join(ClassesKey, id.classIdText);
    if (RegKeyExists(HKEY_CLASSES_ROOT, classKey.c_str()) == 1)
        DeleteRegKeyTree(HKEY_CLASSES_ROOT, ClassesKey, id.classIdText);
    std::basic_string<WCHAR> asioKey = Join(AsioListKey, registryName);
    if (RegKeyExists(HKEY_LOCAL_MACHINE, AsioListKey) == 1 && RegKeyExists(HKEY_LOCAL_MACHINE, asioKey.c_str()) == 1)
        DeleteRegKeyTree(HKEY_LOCAL_MACHINE, AsioListKey, registryName);
    return 0;
}

LONG createRegPath(HKEY root, LPCWSTR parentPath, LPCWSTR childName)
{
    HKEY parent = nullptr;
    if (RegOpenKeyExW(root, parentPath, 0, KEY_CREATE_SUB_KEY, &parent) != ERROR_SUCCESS)
        return -1;
    HKEY child = nullptr;
    LSTATUS error =
        RegCreateKeyExW(parent, childName, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ, nullptr, &child, nullptr);
    RegCloseKey(parent);
    if (error != ERROR_SUCCESS)
        return -1;
    RegCloseKey(child);
    return 0;
}

LONG DeleteRegKeyTree(HKEY root, LPCWSTR parentPath, LPCWSTR childName)
{
    HKEY parent = nullptr;
    if (RegOpenKeyExW(root, parentPath, 0, KEY_READ, &parent) != ERROR_SUCCESS)
        return -1;

    // Every key of the tree after all of its subkeys, each with the open key of its parent.
    struct Listed {
        HKEY key;
        HKEY parent;
        std::basic_string<WCHAR> name;
    };
    std::vector<Listed> list;
    struct Walker {
        std::vector<Listed>& list;
        void Walk(HKEY key, HKEY parent, std::basic_string<WCHAR> name)
        {
            WCHAR subName[RegPathChars];
            for (DWORD index = 0; RegEnumKeyW(key, index, subName, RegPathChars) == ERROR_SUCCESS; ++index) {
                HKEY sub = nullptr;
                if (RegOpenKeyExW(key, subName, 0, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS)
                    Walk(sub, key, subName);
            }
            list.push_back(Listed{key, parent, std::move(name)});
        }
    };
    HKEY child = nullptr;
    if (RegOpenKeyExW(parent, childName, 0, KEY_ALL_ACCESS, &child) == ERROR_SUCCESS)
        Walker{list}.Walk(child, parent, childName);

    // Leaves first, the child itself last; a key's parent stays open until then.
    for (const Listed& entry : list) {
        RegCloseKey(entry.key);
        RegDeleteKeyW(entry.parent, entry.name.c_str());
    }
    RegCloseKey(parent);
    return list.empty() ? -1 : 0;
}

LONG RegKeyExists(HKEY root, LPCWSTR path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    return 1;
}

LONG SetRegString(HKEY root, LPCWSTR path, LPCWSTR valueName, LPCWSTR text)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return -1;
    DWORD bytes = DWORD(lstrlenW(text)) * sizeof(WCHAR);
    LSTATUS error = RegSetValueExW(key, valueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? 0 : -1;
}

LONG GetRegString(HKEY root, LPCWSTR path, LPCWSTR valueName, LPWSTR buffer, DWORD sizeBytes)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return -1;
    DWORD size = sizeBytes;
    LSTATUS error = RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return error == ERROR_SUCCESS ? 0 : -1;
}
