// The Win32 registry functions over the registry's system services, called
// in UserMode: the predefined keys become absolute paths of the one store,
// every other HKEY is a key handle of the calling process.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/thread.h"
#include "ob/object.h"
#include "reg/registry.h"
#include "win32/win32.h"

namespace win32 {
namespace {

// No value is larger than the store allows, so a query never needs more.
constexpr ULONG MaxValueBytes = ULONG(64) << 20;
constexpr size_t MaxPathBytes = 0xFFFE;
constexpr ULONG CreateOptionsPassed = REG_OPTION_VOLATILE | REG_OPTION_BACKUP_RESTORE;
constexpr ULONG ValueRecordHeader = offsetof(KEY_VALUE_PARTIAL_INFORMATION, Data);

std::optional<std::u16string> PredefinedPath(HKEY key)
{
    if (key == HKEY_LOCAL_MACHINE)
        return std::u16string(reg::MachineRoot);
    if (key == HKEY_CURRENT_USER)
        return reg::CurrentUserPath();
    if (key == HKEY_USERS)
        return std::u16string(reg::UserRoot);
    if (key == HKEY_CLASSES_ROOT)
        return std::u16string(reg::MachineRoot) + u"\\Software\\Classes";
    return std::nullopt;
}

std::u16string_view View(LPCWSTR text)
{
    return text != nullptr ? std::u16string_view(text) : std::u16string_view();
}

bool IsPredefined(HKEY key)
{
    return PredefinedPath(key).has_value();
}

LSTATUS ErrorOf(NTSTATUS status)
{
    return LSTATUS(ErrorFromStatus(status));
}

// A counted string over text; false when it is too long for one.
bool MakeName(std::u16string_view text, UNICODE_STRING* name)
{
    if (text.size() * sizeof(WCHAR) > MaxPathBytes)
        return false;
    name->Length = USHORT(text.size() * sizeof(WCHAR));
    name->MaximumLength = name->Length;
    name->Buffer = const_cast<PWSTR>(text.data());
    return true;
}

NTSTATUS OpenPath(HANDLE root, std::u16string_view path, ACCESS_MASK access, HANDLE* key)
{
    UNICODE_STRING name;
    if (!MakeName(path, &name))
        return STATUS_NAME_TOO_LONG;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return reg::NtOpenKey(UserMode, key, access, &attributes);
}

NTSTATUS CreatePath(HANDLE root, std::u16string_view path, ACCESS_MASK access, ULONG options, HANDLE* key,
                    ULONG* disposition)
{
    UNICODE_STRING name;
    if (!MakeName(path, &name))
        return STATUS_NAME_TOO_LONG;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, root, nullptr);
    return reg::NtCreateKey(UserMode, key, access, &attributes, options, disposition);
}

// Where a path below hKey starts: the root handle (null for a predefined
// key) and the text that goes before the sub-key path.
struct Base {
    HANDLE Root = nullptr;
    std::u16string Prefix;

    std::u16string Join(std::u16string_view subKey) const
    {
        if (Root != nullptr)
            return std::u16string(subKey);
        std::u16string path = Prefix;
        if (!subKey.empty()) {
            path += u'\\';
            path += subKey;
        }
        return path;
    }
};

LSTATUS BaseOf(HKEY key, std::u16string_view subKey, Base* base)
{
    if (!subKey.empty() && subKey.front() == u'\\')
        return ERROR_BAD_PATHNAME;
    if (std::optional<std::u16string> path = PredefinedPath(key)) {
        base->Prefix = std::move(*path);
        return ERROR_SUCCESS;
    }
    if (key == nullptr)
        return ERROR_INVALID_HANDLE;
    base->Root = reinterpret_cast<HANDLE>(key);
    return ERROR_SUCCESS;
}

// The key handle a value call works on: hKey itself, or one of its own for
// a predefined key, closed when it goes.
class KeyArgument {
public:
    LSTATUS Open(HKEY key, ACCESS_MASK access)
    {
        if (std::optional<std::u16string> path = PredefinedPath(key)) {
            NTSTATUS status = OpenPath(nullptr, *path, access, &Handle);
            Owned = NT_SUCCESS(status);
            return ErrorOf(status);
        }
        if (key == nullptr)
            return ERROR_INVALID_HANDLE;
        Handle = reinterpret_cast<HANDLE>(key);
        return ERROR_SUCCESS;
    }
    ~KeyArgument()
    {
        if (Owned)
            ob::CloseHandle(Handle, UserMode);
    }
    HANDLE Get() const { return Handle; }

private:
    HANDLE Handle = nullptr;
    bool Owned = false;
};

bool IsStringType(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

}  // namespace
}  // namespace win32

extern "C" {

LSTATUS WINAPI RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult)
{
    machine::SystemServiceScope service;
    if (phkResult == nullptr || (ulOptions & ~REG_OPTION_OPEN_LINK) != 0)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::u16string_view subKey = win32::View(lpSubKey);
    if (subKey.empty() && win32::IsPredefined(hKey)) {
        *phkResult = hKey;
        return ERROR_SUCCESS;
    }
    win32::Base base;
    if (LSTATUS error = win32::BaseOf(hKey, subKey, &base))
        return error;
    HANDLE key = nullptr;
    NTSTATUS status = win32::OpenPath(base.Root, base.Join(subKey), samDesired & ~KEY_WOW64_RES, &key);
    if (!NT_SUCCESS(status))
        return win32::ErrorOf(status);
    *phkResult = reinterpret_cast<HKEY>(key);
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
                               REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult,
                               LPDWORD lpdwDisposition)
{
    machine::SystemServiceScope service;
    if (phkResult == nullptr)
        return ERROR_INVALID_PARAMETER;
    *phkResult = nullptr;
    std::u16string_view subKey = win32::View(lpSubKey);
    win32::Base base;
    if (LSTATUS error = win32::BaseOf(hKey, subKey, &base))
        return error;
    ULONG options = dwOptions & ~ULONG(REG_OPTION_OPEN_LINK);
    if ((options & ~win32::CreateOptionsPassed) != 0)
        return ERROR_INVALID_PARAMETER;
    ACCESS_MASK access = samDesired & ~KEY_WOW64_RES;

    HANDLE key = nullptr;
    ULONG disposition = 0;
    NTSTATUS status = win32::CreatePath(base.Root, base.Join(subKey), access, options, &key, &disposition);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
        // A key is made below an existing parent only: make the missing ones first, from the top.
        for (size_t end = subKey.find(u'\\'); end != std::u16string_view::npos; end = subKey.find(u'\\', end + 1)) {
            HANDLE parent = nullptr;
            ULONG ignored = 0;
            status = win32::CreatePath(base.Root, base.Join(subKey.substr(0, end)), KEY_CREATE_SUB_KEY, options,
                                       &parent, &ignored);
            if (!NT_SUCCESS(status))
                return win32::ErrorOf(status);
            ob::CloseHandle(parent, UserMode);
        }
        status = win32::CreatePath(base.Root, base.Join(subKey), access, options, &key, &disposition);
    }
    if (!NT_SUCCESS(status))
        return win32::ErrorOf(status);
    *phkResult = reinterpret_cast<HKEY>(key);
    if (lpdwDisposition != nullptr)
        *lpdwDisposition = disposition;
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegCloseKey(HKEY hKey)
{
    machine::SystemServiceScope service;
    if (win32::IsPredefined(hKey))
        return ERROR_SUCCESS;
    NTSTATUS status = ob::CloseHandle(reinterpret_cast<HANDLE>(hKey), UserMode);
    if (!NT_SUCCESS(status)) {
        win32::CountBadClose();
        return win32::ErrorOf(status);
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData,
                                LPDWORD lpcbData)
{
    machine::SystemServiceScope service;
    if (lpReserved != nullptr || (lpData != nullptr && lpcbData == nullptr))
        return ERROR_INVALID_PARAMETER;
    win32::KeyArgument key;
    if (LSTATUS error = key.Open(hKey, KEY_QUERY_VALUE))
        return error;
    UNICODE_STRING name;
    if (!win32::MakeName(win32::View(lpValueName), &name))
        return ERROR_INVALID_PARAMETER;

    // The caller's buffer is written only when the whole value fits.
    ULONG capacity = lpData != nullptr ? *lpcbData : 0;
    std::vector<UCHAR> record(win32::ValueRecordHeader + std::min(capacity, win32::MaxValueBytes));
    ULONG needed = 0;
    NTSTATUS status = reg::NtQueryValueKey(UserMode, key.Get(), &name, KeyValuePartialInformation, record.data(),
                                           ULONG(record.size()), &needed);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_OVERFLOW)
        return win32::ErrorOf(status);
    KEY_VALUE_PARTIAL_INFORMATION info;
    std::memcpy(&info, record.data(), win32::ValueRecordHeader);
    if (lpType != nullptr)
        *lpType = info.Type;
    if (lpcbData != nullptr)
        *lpcbData = info.DataLength;
    if (lpData == nullptr)
        return ERROR_SUCCESS;
    if (status == STATUS_BUFFER_OVERFLOW)
        return ERROR_MORE_DATA;

    const UCHAR* data = record.data() + win32::ValueRecordHeader;
    std::memcpy(lpData, data, info.DataLength);
    // A string not stored with its terminator gets one when the caller left room for it.
    ULONG length = info.DataLength;
    if (win32::IsStringType(info.Type) && length >= sizeof(WCHAR) && capacity - length >= sizeof(WCHAR) &&
        (data[length - 2] != 0 || data[length - 1] != 0)) {
        lpData[length] = 0;
        lpData[length + 1] = 0;
    }
    return ERROR_SUCCESS;
}

LSTATUS WINAPI RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType, const BYTE* lpData,
                              DWORD cbData)
{
    machine::SystemServiceScope service;
    if (lpData == nullptr && cbData != 0)
        return ERROR_NOACCESS;
    win32::KeyArgument key;
    if (LSTATUS error = key.Open(hKey, KEY_SET_VALUE))
        return error;
    UNICODE_STRING name;
    if (!win32::MakeName(win32::View(lpValueName), &name))
        return ERROR_INVALID_PARAMETER;
    return win32::ErrorOf(reg::NtSetValueKey(UserMode, key.Get(), &name, dwType, lpData, cbData));
}

LSTATUS WINAPI RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName)
{
    machine::SystemServiceScope service;
    win32::KeyArgument key;
    if (LSTATUS error = key.Open(hKey, KEY_SET_VALUE))
        return error;
    UNICODE_STRING name;
    if (!win32::MakeName(win32::View(lpValueName), &name))
        return ERROR_INVALID_PARAMETER;
    return win32::ErrorOf(reg::NtDeleteValueKey(UserMode, key.Get(), &name));
}

LSTATUS WINAPI RegDeleteKeyExW(HKEY hKey, LPCWSTR lpSubKey, REGSAM samDesired, DWORD Reserved)
{
    machine::SystemServiceScope service;
    if (lpSubKey == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::u16string_view subKey = lpSubKey;
    // The roots of the hives stay.
    if (subKey.empty() && win32::IsPredefined(hKey))
        return ERROR_ACCESS_DENIED;
    win32::Base base;
    if (LSTATUS error = win32::BaseOf(hKey, subKey, &base))
        return error;
    HANDLE key = nullptr;
    NTSTATUS status = win32::OpenPath(base.Root, base.Join(subKey), DELETE, &key);
    if (!NT_SUCCESS(status))
        return win32::ErrorOf(status);
    status = reg::NtDeleteKey(UserMode, key);
    ob::CloseHandle(key, UserMode);
    return win32::ErrorOf(status);
}

LSTATUS WINAPI RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey)
{
    machine::SystemServiceScope service;
    return RegDeleteKeyExW(hKey, lpSubKey, 0, 0);
}

LSTATUS WINAPI RegEnumKeyW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, DWORD cchName)
{
    machine::SystemServiceScope service;
    if (lpName == nullptr)
        return ERROR_INVALID_PARAMETER;
    win32::KeyArgument key;
    if (LSTATUS error = key.Open(hKey, KEY_ENUMERATE_SUB_KEYS))
        return error;
    // A key name has at most 255 characters, so one record always holds it.
    constexpr ULONG NameOffset = offsetof(KEY_BASIC_INFORMATION, Name);
    std::vector<UCHAR> record(NameOffset + 256 * sizeof(WCHAR));
    ULONG needed = 0;
    NTSTATUS status = reg::NtEnumerateKey(UserMode, key.Get(), dwIndex, KeyBasicInformation, record.data(),
                                          ULONG(record.size()), &needed);
    if (!NT_SUCCESS(status))
        return win32::ErrorOf(status);
    KEY_BASIC_INFORMATION info;
    std::memcpy(&info, record.data(), NameOffset);
    size_t chars = info.NameLength / sizeof(WCHAR);
    if (chars + 1 > cchName)
        return ERROR_MORE_DATA;
    std::memcpy(lpName, record.data() + NameOffset, chars * sizeof(WCHAR));
    lpName[chars] = 0;
    return ERROR_SUCCESS;
}

}  // extern "C"
