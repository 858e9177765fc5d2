// Rtl registry helpers over the Zw services.
#include <string>
#include <vector>

#include "ke/irql.h"
#include "reg/registry.h"
#include "rtl/rtlinternal.h"

namespace {

constexpr std::u16string_view WindowsNtPath = u"\\Registry\\Machine\\Software\\Microsoft\\Windows NT\\CurrentVersion";
constexpr std::u16string_view DeviceMapPath = u"\\Registry\\Machine\\Hardware\\DeviceMap";

size_t WideLength(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// The absolute path RelativeTo and Path name; false for an unknown base.
bool AbsolutePath(ULONG relativeTo, PCWSTR path, std::u16string* out)
{
    std::u16string_view tail = path != nullptr ? std::u16string_view(path, WideLength(path)) : std::u16string_view();
    std::u16string base;
    switch (relativeTo & ~(RTL_REGISTRY_OPTIONAL | RTL_REGISTRY_HANDLE)) {
    case RTL_REGISTRY_ABSOLUTE:
        *out = std::u16string(tail);
        return true;
    case RTL_REGISTRY_SERVICES:
        base = reg::ServicesPath;
        break;
    case RTL_REGISTRY_CONTROL:
        base = reg::ControlPath;
        break;
    case RTL_REGISTRY_WINDOWS_NT:
        base = WindowsNtPath;
        break;
    case RTL_REGISTRY_DEVICEMAP:
        base = DeviceMapPath;
        break;
    case RTL_REGISTRY_USER:
        base = reg::CurrentUserPath();
        break;
    default:
        return false;
    }
    *out = tail.empty() ? base : base + u"\\" + std::u16string(tail);
    return true;
}

// A key handle for RelativeTo/Path; *owned tells whether the caller closes it.
NTSTATUS OpenKey(ULONG relativeTo, PCWSTR path, bool create, ACCESS_MASK access, HANDLE* key, bool* owned)
{
    *owned = false;
    if (relativeTo & RTL_REGISTRY_HANDLE) {
        *key = reinterpret_cast<HANDLE>(const_cast<PWSTR>(path));
        return STATUS_SUCCESS;
    }
    std::u16string absolute;
    if (!AbsolutePath(relativeTo, path, &absolute))
        return STATUS_INVALID_PARAMETER;
    if (create) {
        NTSTATUS status = reg::CreateKey(absolute);
        if (!NT_SUCCESS(status))
            return status;
    }
    UNICODE_STRING name;
    name.Buffer = absolute.data();
    name.Length = name.MaximumLength = static_cast<USHORT>(absolute.size() * sizeof(WCHAR));
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = ZwOpenKey(key, access, &attributes);
    *owned = NT_SUCCESS(status);
    return status;
}

class KeyHolder {
public:
    ~KeyHolder() { Close(); }
    void Close()
    {
        if (Owned)
            ZwClose(Key);
        Owned = false;
        Key = nullptr;
    }
    HANDLE Key = nullptr;
    bool Owned = false;
};

struct QueriedValue {
    std::u16string Name;
    ULONG Type;
    std::vector<UCHAR> Data;
};

NTSTATUS QueryFull(HANDLE key, const UNICODE_STRING* name, ULONG index, bool byIndex, QueriedValue* out)
{
    std::vector<UCHAR> buffer;
    ULONG needed = 0;
    NTSTATUS status;
    for (int attempt = 0; attempt < 4; ++attempt) {
        buffer.resize(needed);
        status = byIndex ? ZwEnumerateValueKey(key, index, KeyValueFullInformation,
                                               buffer.empty() ? nullptr : buffer.data(),
                                               static_cast<ULONG>(buffer.size()), &needed)
                         : ZwQueryValueKey(key, const_cast<PUNICODE_STRING>(name), KeyValueFullInformation,
                                           buffer.empty() ? nullptr : buffer.data(),
                                           static_cast<ULONG>(buffer.size()), &needed);
        if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW)
            break;
    }
    if (!NT_SUCCESS(status))
        return status;
    auto* info = reinterpret_cast<const KEY_VALUE_FULL_INFORMATION*>(buffer.data());
    out->Type = info->Type;
    out->Name.assign(info->Name, info->NameLength / sizeof(WCHAR));
    const UCHAR* data = buffer.data() + info->DataOffset;
    out->Data.assign(data, data + info->DataLength);
    return STATUS_SUCCESS;
}

bool IsString(ULONG type)
{
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// Stores a value into a direct entry's EntryContext.
NTSTATUS StoreDirect(PRTL_QUERY_REGISTRY_TABLE entry, ULONG type, const void* data, ULONG length)
{
    if (IsString(type)) {
        auto* s = static_cast<PUNICODE_STRING>(entry->EntryContext);
        if (length > 0xFFFF)
            return STATUS_BUFFER_TOO_SMALL;
        if (s->Buffer == nullptr) {
            PWSTR buffer = static_cast<PWSTR>(rtl::AllocateString(length == 0 ? sizeof(WCHAR) : length));
            if (buffer == nullptr)
                return STATUS_NO_MEMORY;
            s->Buffer = buffer;
            s->MaximumLength = static_cast<USHORT>(length);
        } else if (length > s->MaximumLength) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        std::memcpy(s->Buffer, data, length);
        ULONG chars = length / sizeof(WCHAR);
        // Length counts the text without its terminator.
        s->Length = static_cast<USHORT>((chars != 0 && s->Buffer[chars - 1] == 0 ? chars - 1 : chars) * sizeof(WCHAR));
        return STATUS_SUCCESS;
    }
    if (length <= sizeof(ULONG)) {
        std::memcpy(entry->EntryContext, data, length);
        return STATUS_SUCCESS;
    }
    LONG size = *static_cast<LONG*>(entry->EntryContext);
    if (size >= 0 || static_cast<ULONG>(-static_cast<LONGLONG>(size)) < length)
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(entry->EntryContext, data, length);
    return STATUS_SUCCESS;
}

NTSTATUS CallRoutine(PRTL_QUERY_REGISTRY_TABLE entry, std::u16string name, ULONG type, const void* data,
                     ULONG length, PVOID context)
{
    if (type == REG_MULTI_SZ && !(entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND)) {
        const WCHAR* text = static_cast<const WCHAR*>(data);
        size_t chars = length / sizeof(WCHAR);
        size_t i = 0;
        while (i < chars && text[i] != 0) {
            size_t start = i;
            while (i < chars && text[i] != 0)
                ++i;
            std::u16string one(text + start, i - start);
            NTSTATUS status = entry->QueryRoutine(name.data(), REG_SZ, one.data(),
                                                  static_cast<ULONG>((one.size() + 1) * sizeof(WCHAR)), context,
                                                  entry->EntryContext);
            if (!NT_SUCCESS(status))
                return status;
            ++i;
        }
        return STATUS_SUCCESS;
    }
    if (type == REG_EXPAND_SZ && !(entry->Flags & RTL_QUERY_REGISTRY_NOEXPAND))
        type = REG_SZ;      // there is no environment to expand from
    return entry->QueryRoutine(name.data(), type, const_cast<void*>(data), length, context, entry->EntryContext);
}

NTSTATUS Deliver(PRTL_QUERY_REGISTRY_TABLE entry, const std::u16string& name, ULONG type, const void* data,
                 ULONG length, PVOID context)
{
    if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT)
        return StoreDirect(entry, type, data, length);
    return CallRoutine(entry, name, type, data, length, context);
}

NTSTATUS QueryAllValues(HANDLE key, PRTL_QUERY_REGISTRY_TABLE entry, PVOID context)
{
    for (ULONG index = 0;; ++index) {
        QueriedValue v;
        NTSTATUS status = QueryFull(key, nullptr, index, true, &v);
        if (status == STATUS_NO_MORE_ENTRIES)
            return STATUS_SUCCESS;
        if (!NT_SUCCESS(status))
            return status;
        status = CallRoutine(entry, v.Name, v.Type, v.Data.data(), static_cast<ULONG>(v.Data.size()), context);
        if (!NT_SUCCESS(status))
            return status;
    }
}

NTSTATUS QueryEntry(HANDLE key, PRTL_QUERY_REGISTRY_TABLE entry, PVOID context)
{
    if (entry->Name == nullptr) {
        if (entry->Flags & RTL_QUERY_REGISTRY_DIRECT)
            return STATUS_INVALID_PARAMETER;
        if (entry->Flags & RTL_QUERY_REGISTRY_NOVALUE)
            return entry->QueryRoutine(nullptr, REG_NONE, nullptr, 0, context, entry->EntryContext);
        return QueryAllValues(key, entry, context);
    }
    std::u16string name(entry->Name, WideLength(entry->Name));
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, entry->Name);
    QueriedValue v;
    NTSTATUS status = QueryFull(key, &valueName, 0, false, &v);
    if (NT_SUCCESS(status)) {
        if (entry->Flags & RTL_QUERY_REGISTRY_TYPECHECK) {
            ULONG expected = entry->DefaultType >> RTL_QUERY_REGISTRY_TYPECHECK_SHIFT;
            if (v.Type != expected)
                return STATUS_OBJECT_TYPE_MISMATCH;
        }
        status = Deliver(entry, name, v.Type, v.Data.data(), static_cast<ULONG>(v.Data.size()), context);
        if (NT_SUCCESS(status) && (entry->Flags & RTL_QUERY_REGISTRY_DELETE))
            ZwDeleteValueKey(key, &valueName);
        return status;
    }
    if (status != STATUS_OBJECT_NAME_NOT_FOUND)
        return status;
    if (entry->Flags & RTL_QUERY_REGISTRY_REQUIRED)
        return status;
    ULONG type = entry->DefaultType & ~RTL_QUERY_REGISTRY_TYPECHECK_MASK;
    if (type == REG_NONE)
        return STATUS_SUCCESS;
    ULONG length = entry->DefaultLength;
    if (length == 0 && IsString(type) && entry->DefaultData != nullptr) {
        // A zero length means "up to the terminator" for strings (both for lists).
        const WCHAR* text = static_cast<const WCHAR*>(entry->DefaultData);
        size_t n = 0;
        if (type == REG_MULTI_SZ) {
            while (text[n] != 0 || text[n + 1] != 0)
                ++n;
            n += 2;
        } else {
            n = WideLength(text) + 1;
        }
        length = static_cast<ULONG>(n * sizeof(WCHAR));
    }
    return Deliver(entry, name, type, entry->DefaultData, length, context);
}

NTSTATUS QueryValues(ULONG relativeTo, PCWSTR path, PRTL_QUERY_REGISTRY_TABLE table, PVOID context)
{
    if (table == nullptr)
        return STATUS_INVALID_PARAMETER;
    KeyHolder top;
    NTSTATUS status = OpenKey(relativeTo, path, false, KEY_READ, &top.Key, &top.Owned);
    if (!NT_SUCCESS(status))
        return status;
    KeyHolder sub;
    HANDLE current = top.Key;
    for (PRTL_QUERY_REGISTRY_TABLE entry = table;
         entry->QueryRoutine != nullptr || (entry->Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_DIRECT));
         ++entry) {
        if (entry->Flags & (RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_SUBKEY)) {
            sub.Close();
            current = top.Key;
        }
        if (entry->Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry->Name == nullptr)
                return STATUS_INVALID_PARAMETER;
            UNICODE_STRING name;
            RtlInitUnicodeString(&name, entry->Name);
            OBJECT_ATTRIBUTES attributes;
            InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, top.Key,
                                       nullptr);
            status = ZwOpenKey(&sub.Key, KEY_READ, &attributes);
            if (!NT_SUCCESS(status))
                return status;
            sub.Owned = true;
            current = sub.Key;
            if (entry->QueryRoutine != nullptr) {
                status = QueryAllValues(current, entry, context);
                if (!NT_SUCCESS(status))
                    return status;
            }
            continue;
        }
        status = QueryEntry(current, entry, context);
        if (!NT_SUCCESS(status))
            return status;
    }
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

NTSTATUS RtlCheckRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlCheckRegistryKey");
    KeyHolder key;
    return OpenKey(RelativeTo, Path, false, KEY_READ, &key.Key, &key.Owned);
}

NTSTATUS RtlCreateRegistryKey(ULONG RelativeTo, PWSTR Path)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlCreateRegistryKey");
    KeyHolder key;
    return OpenKey(RelativeTo, Path, true, KEY_READ, &key.Key, &key.Owned);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType, PVOID ValueData,
                               ULONG ValueLength)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlWriteRegistryValue");
    KeyHolder key;
    NTSTATUS status = OpenKey(RelativeTo, Path, true, KEY_SET_VALUE, &key.Key, &key.Owned);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    return ZwSetValueKey(key.Key, &name, 0, ValueType, ValueData, ValueLength);
}

NTSTATUS RtlDeleteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlDeleteRegistryValue");
    KeyHolder key;
    NTSTATUS status = OpenKey(RelativeTo, Path, false, KEY_SET_VALUE, &key.Key, &key.Owned);
    if (!NT_SUCCESS(status))
        return status;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, ValueName);
    return ZwDeleteValueKey(key.Key, &name);
}

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable, PVOID Context,
                                PVOID Environment)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValues");
    UNREFERENCED_PARAMETER(Environment);
    return QueryValues(RelativeTo, Path, QueryTable, Context);
}

NTSTATUS RtlQueryRegistryValuesEx(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                  PVOID Context, PVOID Environment)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "RtlQueryRegistryValuesEx");
    UNREFERENCED_PARAMETER(Environment);
    return QueryValues(RelativeTo, Path, QueryTable, Context);
}

}  // extern "C"
