// User threads: machine threads bound to the creating process, with a thread
// object of *PsThreadType so their handles can be waited on like the kernel's.
#include <string>
#include <system_error>

#include "ke/dispatcher.h"
#include "machine/machine.h"
#include "machine/scheduler.h"
#include "ob/object.h"
#include "ob/process.h"
#include "win32/win32.h"

namespace win32 {
namespace {

constexpr DWORD KnownCreationFlags = CREATE_SUSPENDED | 0x00010000u;   // STACK_SIZE_PARAM_IS_A_RESERVATION

// The body of a user thread's object; the thread object comes first, so the
// body is an ordinary ETHREAD to the rest of the machine.
struct UserThread {
    ETHREAD Thread;
    KEVENT Resume;                  // notification event, set when SuspendCount reaches 0
    LONG SuspendCount;              // interlocked
    LPTHREAD_START_ROUTINE Routine;
    LPVOID Parameter;
};

// Marks a thread object as a UserThread; never called.
VOID UserThreadMarker(PVOID)
{
}

UserThread* AsUserThread(PETHREAD thread)
{
    return thread->StartRoutine == UserThreadMarker ? reinterpret_cast<UserThread*>(thread) : nullptr;
}

void RunUserThread(UserThread* t)
{
    KeWaitForSingleObject(&t->Resume, UserRequest, UserMode, FALSE, nullptr);
    DWORD code = t->Routine(t->Parameter);
    // Read by GetExitCodeThread after the thread object is signalled, under the dispatcher lock.
    t->Thread.ExitStatus = NTSTATUS(code);
}

}  // namespace
}  // namespace win32

extern "C" {

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId)
{
    if (lpStartAddress == nullptr || (dwCreationFlags & ~win32::KnownCreationFlags) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD error = win32::TakeFailure(win32::Operation::CreateThread)) {
        SetLastError(error);
        return nullptr;
    }
    bool suspended = (dwCreationFlags & CREATE_SUSPENDED) != 0;
    PEPROCESS process = ob::CurrentProcess();
    void* body = nullptr;
    NTSTATUS status = ob::CreateObject(*PsThreadType, sizeof(win32::UserThread), std::u16string_view(), &body,
                                       [&](void* b) {
                                           auto* t = new (b) win32::UserThread{};
                                           ke::InitializeThreadObject(&t->Thread);
                                           t->Thread.SystemThread = FALSE;
                                           t->Thread.StartRoutine = win32::UserThreadMarker;
                                           t->Thread.ExitStatus = NTSTATUS(STILL_ACTIVE);
                                           t->Thread.Cid.UniqueProcess =
                                               reinterpret_cast<HANDLE>(uintptr_t(process->UniqueProcessId));
                                           KeInitializeEvent(&t->Resume, NotificationEvent, suspended ? FALSE : TRUE);
                                           t->SuspendCount = suspended ? 1 : 0;
                                           t->Routine = lpStartAddress;
                                           t->Parameter = lpParameter;
                                       });
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return nullptr;
    }
    auto* thread = static_cast<win32::UserThread*>(body);
    ULONG attributes = lpThreadAttributes != nullptr && lpThreadAttributes->bInheritHandle ? OBJ_INHERIT : 0;
    HANDLE handle = nullptr;
    status = ob::InsertHandle(process, body, THREAD_ALL_ACCESS, attributes, &handle);
    if (!NT_SUCCESS(status)) {
        ObfDereferenceObject(body);
        win32::FailWith(status);
        return nullptr;
    }

    // The creation reference becomes the running thread's own; it keeps its process too.
    ObfReferenceObject(process);
    machine::ThreadOptions options;
    options.Object = &thread->Thread;
    options.Process = process == ob::SystemProcess() ? nullptr : process;
    options.AtExit = [thread, process] {
        ObfDereferenceObject(process);
        ObfDereferenceObject(thread);
    };
    try {
        machine::StartThread(process->ImageName + " thread", [thread] { win32::RunUserThread(thread); },
                             std::move(options))
            .Detach();
    } catch (const std::system_error&) {
        ob::CloseHandle(handle, UserMode);
        ObfDereferenceObject(process);
        ObfDereferenceObject(body);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    win32::CountCreated(win32::Operation::CreateThread);
    if (lpThreadId != nullptr)
        *lpThreadId = DWORD(reinterpret_cast<uintptr_t>(thread->Thread.Cid.UniqueThread));
    return handle;
}

DWORD WINAPI ResumeThread(HANDLE hThread)
{
    void* body = nullptr;
    NTSTATUS status = ob::ReferenceByHandle(hThread, THREAD_SUSPEND_RESUME, *PsThreadType, UserMode, &body);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return DWORD(-1);
    }
    LONG previous = 0;
    if (win32::UserThread* t = win32::AsUserThread(static_cast<PETHREAD>(body))) {
        previous = __atomic_load_n(&t->SuspendCount, __ATOMIC_SEQ_CST);
        while (previous > 0 && !__atomic_compare_exchange_n(&t->SuspendCount, &previous, previous - 1, false,
                                                            __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
        }
        if (previous == 1)
            KeSetEvent(&t->Resume, 0, FALSE);
    }
    ObfDereferenceObject(body);
    return DWORD(previous);
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    void* body = nullptr;
    NTSTATUS status =
        ob::ReferenceByHandle(hThread, THREAD_QUERY_LIMITED_INFORMATION, *PsThreadType, UserMode, &body);
    if (!NT_SUCCESS(status))
        return win32::FailWith(status);
    auto* thread = static_cast<PETHREAD>(body);
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        *lpExitCode = thread->Tcb.Header.SignalState > 0 ? DWORD(thread->ExitStatus) : DWORD(STILL_ACTIVE);
    }
    ObfDereferenceObject(body);
    return TRUE;
}

HANDLE WINAPI GetCurrentThread(VOID)
{
    return NtCurrentThread();
}

HANDLE WINAPI GetCurrentProcess(VOID)
{
    return NtCurrentProcess();
}

DWORD WINAPI GetCurrentThreadId(VOID)
{
    machine::ThreadContext* t = machine::CurrentThread();
    if (t == nullptr || t->KThread == nullptr)
        return 0;
    return DWORD(reinterpret_cast<uintptr_t>(reinterpret_cast<PETHREAD>(t->KThread)->Cid.UniqueThread));
}

DWORD WINAPI GetCurrentProcessId(VOID)
{
    return ob::CurrentProcess()->UniqueProcessId;
}

VOID WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0)
        return;
    if (dwMilliseconds == INFINITE) {
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        KeWaitForSingleObject(&never, UserRequest, UserMode, FALSE, nullptr);
        return;
    }
    LARGE_INTEGER interval;
    interval.QuadPart = -LONGLONG(dwMilliseconds) * 10000;
    KeDelayExecutionThread(UserMode, FALSE, &interval);
}

}  // extern "C"
