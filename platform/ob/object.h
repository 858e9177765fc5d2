// Object manager internals for the other stand-ins (events, threads, files,
// keys, user-mode objects) and tests.
//
// An object is a header followed by its body; callers only see the body. The
// pointer count keeps the memory, the handle count keeps the name: a named
// object leaves its namespace when its last handle closes, and is deleted
// (type's delete procedure, then freed) when its last reference goes.
//
// Locks: one object-manager lock guards the namespace, every handle table and
// the process list; it is never held while a type's callback runs, so
// callbacks may call back into the object manager.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>

namespace ob {

struct TypeInfo {
    // Runs when the last reference goes, before the memory is freed.
    void (*Delete)(void* body) = nullptr;
    // Runs after each handle to the object is closed, with the handle count
    // that remains over all processes (0: the last handle; files send cleanup).
    void (*Close)(void* body, PEPROCESS process, ULONG_PTR remainingHandles) = nullptr;
    GENERIC_MAPPING Mapping = {STANDARD_RIGHTS_READ | SYNCHRONIZE, STANDARD_RIGHTS_WRITE | SYNCHRONIZE,
                               STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, STANDARD_RIGHTS_ALL | SPECIFIC_RIGHTS_ALL};
};

// Types live as long as the process. The predefined ones (*ExEventObjectType,
// *PsThreadType, ...) exist from the start; their owners give them callbacks
// with ConfigureType.
POBJECT_TYPE CreateType(const char* name, void (*deleteProc)(void* body));
POBJECT_TYPE CreateType(const char* name, const TypeInfo& info);
void ConfigureType(POBJECT_TYPE type, const TypeInfo& info);
const char* TypeName(POBJECT_TYPE type);
ACCESS_MASK MapGenericAccess(POBJECT_TYPE type, ACCESS_MASK access);

// A new object with a zero-filled body and one reference. `init` runs on the
// body before a named object becomes visible to lookups. A name already in use
// gives STATUS_OBJECT_NAME_COLLISION (and nothing is created).
NTSTATUS CreateObject(POBJECT_TYPE type, size_t bodySize, PCUNICODE_STRING name, void** body);
NTSTATUS CreateObject(POBJECT_TYPE type, size_t bodySize, std::u16string_view name, void** body,
                      const std::function<void(void* body)>& init = {});
// Opens the named object of that type or creates it; *created tells which.
// The result is referenced either way. Another type under the name gives
// STATUS_OBJECT_TYPE_MISMATCH.
NTSTATUS OpenOrCreateNamed(POBJECT_TYPE type, size_t bodySize, std::u16string_view name,
                           const std::function<void(void* body)>& init, void** body, bool* created);

// A referenced body, or nullptr when the name is unknown or has another type
// (type nullptr accepts any). Names compare without regard to case.
void* LookupNamed(std::u16string_view name, POBJECT_TYPE type);
NTSTATUS LookupNamed(std::u16string_view name, POBJECT_TYPE type, void** body);

// Handles. A handle holds its own reference; the caller keeps its own.
// Kernel handles go to the system process's table and carry the high bit;
// other handles go to the current process's table.
NTSTATUS InsertHandle(void* body, ACCESS_MASK access, bool kernelHandle, HANDLE* out);
NTSTATUS InsertHandle(PEPROCESS process, void* body, ACCESS_MASK access, ULONG attributes, HANDLE* out);
// As ObReferenceObjectByHandle, in the current process.
NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                           void** body, POBJECT_HANDLE_INFORMATION info = nullptr);
// STATUS_INVALID_HANDLE for an unknown handle, or a kernel handle from UserMode.
NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode);

constexpr ULONG_PTR KernelHandleBits = 0xFFFFFFFF80000000ull;
inline bool IsKernelHandle(HANDLE h)
{
    ULONG_PTR v = reinterpret_cast<ULONG_PTR>(h);
    return (v & KernelHandleBits) == KernelHandleBits && v != reinterpret_cast<ULONG_PTR>(NtCurrentProcess()) &&
           v != reinterpret_cast<ULONG_PTR>(NtCurrentThread());
}

// Object facts, for diagnostics and tests.
POBJECT_TYPE TypeOf(void* body);
std::u16string NameOf(void* body);
LONG_PTR PointerCount(void* body);
LONG_PTR HandleCount(void* body);
size_t LiveObjects(POBJECT_TYPE type);

struct HandleInfo {
    HANDLE Handle;
    ACCESS_MASK GrantedAccess;
    std::string TypeName;
    std::u16string ObjectName;
};

// Start creates the system process (machine start); Stop destroys every
// process, closing their handles, and reports the kernel handles still open
// (kept until the next Stop).
void Start();
void Stop();
const std::vector<HandleInfo>& LastKernelHandleLeaks();

}  // namespace ob
