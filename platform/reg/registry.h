// The registry store: one tree for kernel paths ("\Registry\Machine\...",
// "\Registry\User\<sid>\...") and, through them, the user-mode hives
// (HKEY_LOCAL_MACHINE\X is \Registry\Machine\X, HKEY_CURRENT_USER is
// CurrentUserPath()).
//
// Names compare without regard to case and keep the case they were created
// with; values keep their type and raw bytes. Subkeys enumerate in name order,
// values in creation order. Every change is saved to registry.txt in the
// machine's folder (a temporary file, flushed and renamed, so the file on disk
// is always whole); a new machine on the same folder reads it back. Volatile
// keys are never saved.
//
// Lock: one store lock guards the tree; it is not held while the query hook
// runs. Callers run at PASSIVE_LEVEL.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>

namespace reg {

constexpr std::u16string_view MachineRoot = u"\\Registry\\Machine";
constexpr std::u16string_view UserRoot = u"\\Registry\\User";
constexpr std::u16string_view ServicesPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services";
constexpr std::u16string_view EnumPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum";
constexpr std::u16string_view ControlPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control";
// The one interactive user of the machine.
constexpr std::u16string_view DefaultUserSid = u"S-1-5-21-3623811015-3361044348-30300820-1013";
std::u16string CurrentUserPath();    // \Registry\User\<sid>

struct Value {
    ULONG Type = REG_NONE;
    std::vector<UCHAR> Data;
};

// Path-based access for the machine, PnP, user-mode stand-ins and tests.
// Paths are absolute. CreateKey makes missing parents too; DeleteKey removes
// the key with everything below it.
NTSTATUS CreateKey(std::u16string_view path, bool isVolatile = false);
NTSTATUS DeleteKey(std::u16string_view path);
bool KeyExists(std::u16string_view path);
NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const void* data, size_t size);
NTSTATUS SetValue(std::u16string_view path, std::u16string_view name, ULONG type, const std::vector<UCHAR>& data);
NTSTATUS SetDword(std::u16string_view path, std::u16string_view name, ULONG value);
// REG_SZ (or REG_EXPAND_SZ) with its terminator.
NTSTATUS SetString(std::u16string_view path, std::u16string_view name, std::u16string_view text,
                   ULONG type = REG_SZ);
NTSTATUS GetValue(std::u16string_view path, std::u16string_view name, Value* value);
std::optional<Value> GetValue(std::u16string_view path, std::u16string_view name);
NTSTATUS DeleteValue(std::u16string_view path, std::u16string_view name);
std::vector<std::u16string> SubKeys(std::u16string_view path);
std::vector<std::u16string> ValueNames(std::u16string_view path);

// Runs at the start of every ZwQueryValueKey with the key's full path, the
// value's name and the number of queries since the hook was set (from 0), so
// a test can change a value between two reads. An empty function removes it.
using QueryHook =
    std::function<void(const std::u16string& keyPath, const std::u16string& valueName, int callIndex)>;
void SetQueryHook(QueryHook hook);

// Arms a one-shot change notification on the key a handle names: event (a
// handle to an event the caller may set) is reset now and set at the next
// change that the filter (REG_NOTIFY_CHANGE_*) concerns on the key, or
// below it with watchTree, when the key is deleted, or when the last handle
// to this key object closes. STATUS_KEY_DELETED for a deleted key.
NTSTATUS NotifyChangeKey(KPROCESSOR_MODE mode, HANDLE key, HANDLE event, ULONG filter, bool watchTree);

// Fault injection: the next `count` calls of the operation fail with status
// before they change anything.
enum class Operation { Open, Create, QueryValue, SetValue, DeleteValue, DeleteKey, Enumerate };
void FailNext(Operation operation, NTSTATUS status, int count = 1);
void ClearFailures();

struct Counters {
    uint64_t Queries;       // ZwQueryValueKey calls
    uint64_t Saves;         // files written
    uint64_t SaveFailures;
};
Counters GetCounters();

// The Zw services with an explicit previous mode, for the user-mode stand-ins:
// UserMode refuses kernel handles, ignores OBJ_KERNEL_HANDLE and checks each
// handle's granted access.
NTSTATUS NtOpenKey(KPROCESSOR_MODE mode, PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes);
NTSTATUS NtCreateKey(KPROCESSOR_MODE mode, PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes,
                     ULONG createOptions, PULONG disposition);
NTSTATUS NtQueryValueKey(KPROCESSOR_MODE mode, HANDLE key, PCUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS cls,
                         PVOID buffer, ULONG length, PULONG resultLength);
NTSTATUS NtEnumerateValueKey(KPROCESSOR_MODE mode, HANDLE key, ULONG index, KEY_VALUE_INFORMATION_CLASS cls,
                             PVOID buffer, ULONG length, PULONG resultLength);
NTSTATUS NtSetValueKey(KPROCESSOR_MODE mode, HANDLE key, PCUNICODE_STRING name, ULONG type, const void* data,
                       ULONG size);
NTSTATUS NtDeleteValueKey(KPROCESSOR_MODE mode, HANDLE key, PCUNICODE_STRING name);
NTSTATUS NtDeleteKey(KPROCESSOR_MODE mode, HANDLE key);
NTSTATUS NtQueryKey(KPROCESSOR_MODE mode, HANDLE key, KEY_INFORMATION_CLASS cls, PVOID buffer, ULONG length,
                    PULONG resultLength);
NTSTATUS NtEnumerateKey(KPROCESSOR_MODE mode, HANDLE key, ULONG index, KEY_INFORMATION_CLASS cls, PVOID buffer,
                        ULONG length, PULONG resultLength);
// The full path of the key a handle refers to.
NTSTATUS KeyPathOfHandle(KPROCESSOR_MODE mode, HANDLE key, std::u16string* path);

// Machine start and shutdown. Start reads <folder>/registry.txt (an empty
// folder keeps the store in memory only); Stop drops the store. Without a
// Start the store lives in memory.
void Start(const std::filesystem::path& folder);
void Stop();
std::filesystem::path StoreFile();      // empty when in memory only

}  // namespace reg
