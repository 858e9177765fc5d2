// Events, mutexes, their names, waits and CloseHandle.
//
// An event is an object of *ExEventObjectType over a KEVENT, a mutex one of
// the "Mutant" type over a KMUTANT, so waits go through the kernel's own
// dispatcher (ownership, recursion and abandonment included) and the kernel
// driver can reference a user event by handle.
#include <new>
#include <string>
#include <string_view>

#include "ex/exutil.h"
#include "ke/dispatcher.h"
#include "ke/klist.h"
#include "machine/machine.h"
#include "machine/scheduler.h"
#include "ob/object.h"
#include "ob/process.h"
#include "rtl/unicode.h"
#include "win32/win32.h"

namespace win32 {
namespace {

constexpr std::u16string_view GlobalPrefix = u"Global\\";
constexpr std::u16string_view LocalPrefix = u"Local\\";
constexpr std::u16string_view GlobalDirectory = u"\\BaseNamedObjects\\";
constexpr size_t MaxObjectNameChars = 260;

// A mutant deleted while a thread still owns it leaves that thread's list of
// owned mutants, as the platform's delete procedure abandons it.
void DeleteMutant(void* body)
{
    auto* m = static_cast<KMUTANT*>(body);
    if (machine::Machine::Current() == nullptr) {
        m->OwnerThread = nullptr;
        return;
    }
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    if (m->OwnerThread != nullptr) {
        ke::ListRemove(&m->MutantListEntry);
        m->OwnerThread = nullptr;
    }
}

POBJECT_TYPE MutantType()
{
    static POBJECT_TYPE type = [] {
        ob::TypeInfo info;
        info.Delete = DeleteMutant;
        info.Mapping = GENERIC_MAPPING{STANDARD_RIGHTS_READ | MUTANT_QUERY_STATE, STANDARD_RIGHTS_WRITE,
                                       STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, MUTANT_ALL_ACCESS};
        return ob::CreateType("Mutant", info);
    }();
    return type;
}

// Made when the platform loads: the first CreateMutexW has no type to make.
const POBJECT_TYPE MutantTypeAtLoad = MutantType();

bool ConfigureEventType()
{
    ob::TypeInfo info;
    info.Mapping = GENERIC_MAPPING{STANDARD_RIGHTS_READ | EVENT_QUERY_STATE, STANDARD_RIGHTS_WRITE | EVENT_MODIFY_STATE,
                                   STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, EVENT_ALL_ACCESS};
    ob::ConfigureType(*ExEventObjectType, info);
    return true;
}

const bool EventTypeConfigured = ConfigureEventType();

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && rtl::EqualNoCase(text.substr(0, prefix.size()), prefix);
}

// The object-manager name of a Win32 object name: "Global\x" is
// \BaseNamedObjects\x, "Local\x" and a bare "x" live in the caller's session.
NTSTATUS ObjectName(std::u16string_view name, std::u16string* full)
{
    bool global = false;
    if (StartsWithNoCase(name, GlobalPrefix)) {
        global = true;
        name.remove_prefix(GlobalPrefix.size());
    } else if (StartsWithNoCase(name, LocalPrefix)) {
        name.remove_prefix(LocalPrefix.size());
    }
    if (name.empty())
        return STATUS_OBJECT_NAME_INVALID;
    if (name.size() > MaxObjectNameChars)
        return STATUS_NAME_TOO_LONG;
    if (name.find(u'\\') != std::u16string_view::npos)
        return STATUS_OBJECT_PATH_NOT_FOUND;
    ULONG session = ob::CurrentProcess()->SessionId;
    try {
        if (global || session == 0)
            *full = std::u16string(GlobalDirectory);
        else
            *full = u"\\Sessions\\" + ex::Widen(std::to_string(session)) + u"\\BaseNamedObjects\\";
        *full += name;
    } catch (const std::bad_alloc&) {
        return STATUS_NO_MEMORY;
    }
    return STATUS_SUCCESS;
}

// Creates an unnamed object, or opens or creates a named one. On success the
// caller gets a handle and the last error tells a new object (ERROR_SUCCESS)
// from an existing one (ERROR_ALREADY_EXISTS).
HANDLE CreateOrOpen(Operation operation, POBJECT_TYPE type, size_t bodySize, LPCWSTR lpName, ACCESS_MASK access,
                    const SECURITY_ATTRIBUTES* attributes, const std::function<void(void*)>& init)
{
    if (DWORD error = TakeFailure(operation)) {
        SetLastError(error);
        return nullptr;
    }
    std::u16string_view name = lpName != nullptr ? std::u16string_view(lpName) : std::u16string_view();
    void* body = nullptr;
    bool created = true;
    NTSTATUS status;
    if (name.empty()) {
        status = ob::CreateObject(type, bodySize, std::u16string_view(), &body, init);
    } else {
        std::u16string full;
        status = ObjectName(name, &full);
        if (NT_SUCCESS(status))
            status = ob::OpenOrCreateNamed(type, bodySize, full, init, &body, &created);
    }
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return nullptr;
    }
    ULONG handleAttributes = attributes != nullptr && attributes->bInheritHandle ? OBJ_INHERIT : 0;
    HANDLE handle = nullptr;
    status = ob::InsertHandle(ob::CurrentProcess(), body, access, handleAttributes, &handle);
    ObfDereferenceObject(body);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return nullptr;
    }
    if (created)
        CountCreated(operation);
    SetLastError(created ? ERROR_SUCCESS : ERROR_ALREADY_EXISTS);
    return handle;
}

HANDLE OpenNamed(POBJECT_TYPE type, DWORD access, BOOL inherit, LPCWSTR lpName)
{
    if (lpName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::u16string full;
    NTSTATUS status = ObjectName(lpName, &full);
    void* body = nullptr;
    if (NT_SUCCESS(status))
        status = ob::LookupNamed(full, type, &body);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return nullptr;
    }
    HANDLE handle = nullptr;
    status = ob::InsertHandle(ob::CurrentProcess(), body, access, inherit ? OBJ_INHERIT : 0, &handle);
    ObfDereferenceObject(body);
    if (!NT_SUCCESS(status)) {
        FailWith(status);
        return nullptr;
    }
    return handle;
}

// A referenced object of the type with the access, or FALSE with the last error set.
BOOL Reference(HANDLE handle, ACCESS_MASK access, POBJECT_TYPE type, void** body)
{
    NTSTATUS status = ob::ReferenceByHandle(handle, access, type, UserMode, body);
    return NT_SUCCESS(status) ? TRUE : FailWith(status);
}

bool IsWaitable(POBJECT_TYPE type)
{
    return type == *ExEventObjectType || type == MutantType() || type == *PsThreadType || type == *PsProcessType ||
           type == *ExSemaphoreObjectType;
}

DWORD Wait(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    PVOID objects[MAXIMUM_WAIT_OBJECTS];
    DWORD referenced = 0;
    auto release = [&] {
        for (DWORD i = 0; i < referenced; ++i)
            ObfDereferenceObject(objects[i]);
    };
    for (; referenced < count; ++referenced) {
        void* body = nullptr;
        NTSTATUS status = ob::ReferenceByHandle(handles[referenced], SYNCHRONIZE, nullptr, UserMode, &body);
        if (NT_SUCCESS(status) && !IsWaitable(ob::TypeOf(body))) {
            ObfDereferenceObject(body);
            status = STATUS_OBJECT_TYPE_MISMATCH;
        }
        if (!NT_SUCCESS(status)) {
            release();
            FailWith(status);
            return WAIT_FAILED;
        }
        objects[referenced] = body;
    }
    // The kernel stops on an object named twice in a WaitAll; user mode gets an error.
    if (waitAll)
        for (DWORD i = 0; i < count; ++i)
            for (DWORD j = 0; j < i; ++j)
                if (objects[i] == objects[j]) {
                    release();
                    SetLastError(ERROR_INVALID_PARAMETER);
                    return WAIT_FAILED;
                }
    // A user thread's wait for any object also ends when TerminateThread asks
    // it to; its event comes last, so the indexes of the caller's objects stay.
    DWORD waited = count;
    PKEVENT terminate = waitAll ? nullptr : CurrentTerminationEvent();
    if (terminate != nullptr && count < MAXIMUM_WAIT_OBJECTS)
        objects[waited++] = terminate;
    LARGE_INTEGER timeout;
    timeout.QuadPart = -LONGLONG(milliseconds) * 10000;
    KWAIT_BLOCK blocks[MAXIMUM_WAIT_OBJECTS];
    NTSTATUS status = KeWaitForMultipleObjects(waited, objects, waitAll ? WaitAll : WaitAny, UserRequest, UserMode,
                                               FALSE, milliseconds == INFINITE ? nullptr : &timeout, blocks);
    release();
    EndThreadIfTerminated();
    return DWORD(status);
}

}  // namespace
}  // namespace win32

extern "C" {

BOOL WINAPI CloseHandle(HANDLE hObject)
{
    if (hObject == NtCurrentProcess() || hObject == NtCurrentThread())
        return TRUE;
    NTSTATUS status = ob::CloseHandle(hObject, UserMode);
    if (!NT_SUCCESS(status)) {
        win32::CountBadClose();
        return win32::FailWith(status);
    }
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName)
{
    return win32::CreateOrOpen(win32::Operation::CreateEvent, *ExEventObjectType, sizeof(KEVENT), lpName,
                               EVENT_ALL_ACCESS, lpEventAttributes, [&](void* body) {
                                   KeInitializeEvent(static_cast<PRKEVENT>(body),
                                                     bManualReset ? NotificationEvent : SynchronizationEvent,
                                                     bInitialState ? TRUE : FALSE);
                               });
}

HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    return win32::OpenNamed(*ExEventObjectType, dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI SetEvent(HANDLE hEvent)
{
    void* body = nullptr;
    if (!win32::Reference(hEvent, EVENT_MODIFY_STATE, *ExEventObjectType, &body))
        return FALSE;
    KeSetEvent(static_cast<PRKEVENT>(body), 0, FALSE);
    ObfDereferenceObject(body);
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent)
{
    void* body = nullptr;
    if (!win32::Reference(hEvent, EVENT_MODIFY_STATE, *ExEventObjectType, &body))
        return FALSE;
    KeResetEvent(static_cast<PRKEVENT>(body));
    ObfDereferenceObject(body);
    return TRUE;
}

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("CreateMutexW");
    return win32::CreateOrOpen(win32::Operation::CreateMutex, win32::MutantType(), sizeof(KMUTANT), lpName,
                               MUTANT_ALL_ACCESS, lpMutexAttributes, [&](void* body) {
                                   auto* m = static_cast<KMUTANT*>(body);
                                   KeInitializeMutex(m, 0);
                                   if (bInitialOwner) {
                                       // Owned before the name is visible, so no other thread gets it first.
                                       machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
                                       ke::AcquireFor(&m->Header, self);
                                   }
                               });
}

HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess)
{
    if ((dwFlags & ~CREATE_MUTEX_INITIAL_OWNER) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    machine::ThreadContext* self = machine::RequireCurrentThread("CreateMutexExW");
    bool owner = (dwFlags & CREATE_MUTEX_INITIAL_OWNER) != 0;
    return win32::CreateOrOpen(win32::Operation::CreateMutex, win32::MutantType(), sizeof(KMUTANT), lpName,
                               dwDesiredAccess, lpMutexAttributes, [&](void* body) {
                                   auto* m = static_cast<KMUTANT*>(body);
                                   KeInitializeMutex(m, 0);
                                   if (owner) {
                                       machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
                                       ke::AcquireFor(&m->Header, self);
                                   }
                               });
}

HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName)
{
    return win32::OpenNamed(win32::MutantType(), dwDesiredAccess, bInheritHandle, lpName);
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("ReleaseMutex");
    void* body = nullptr;
    if (!win32::Reference(hMutex, MUTEX_MODIFY_STATE, win32::MutantType(), &body))
        return FALSE;
    auto* m = static_cast<KMUTANT*>(body);
    bool owned;
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        owned = m->OwnerThread == self->KThread;
    }
    // Only the owner changes the owner, so the answer holds until the release.
    if (owned)
        KeReleaseMutex(m, FALSE);
    ObfDereferenceObject(body);
    return owned ? TRUE : win32::FailWithError(ERROR_NOT_OWNER);
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return win32::Wait(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable)
{
    return win32::Wait(1, &hHandle, FALSE, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds)
{
    return win32::Wait(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable)
{
    return win32::Wait(nCount, lpHandles, bWaitAll, dwMilliseconds);
}

}  // extern "C"
