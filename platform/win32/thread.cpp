// User threads: machine threads bound to the creating process, with a thread
// object of *PsThreadType so their handles can be waited on like the kernel's.
//
// A user thread's routine runs on a stack of its own (machine/ownstack.h), so
// that TerminateThread can end it from its next wait without returning into
// its frames, as the platform drops a terminated thread's stack.
#include <string>
#include <new>
#include <system_error>

#include "ke/dispatcher.h"
#include "machine/machine.h"
#include "machine/ownstack.h"
#include "machine/scheduler.h"
#include "ob/object.h"
#include "ob/process.h"
#include "user32/wm.h"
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
    KEVENT Terminate;               // notification event, set by TerminateThread
    LONG TerminateRequested;        // interlocked; the first request's code wins
    DWORD TerminateCode;
    DWORD Result;                   // the routine's, when it returned
    LONG Returned;
    LONG Priority;                  // SetThreadPriority's value; interlocked
};

// Marks a thread object as a UserThread; never called.
VOID UserThreadMarker(PVOID)
{
}

UserThread* AsUserThread(PETHREAD thread)
{
    return thread->StartRoutine == UserThreadMarker ? reinterpret_cast<UserThread*>(thread) : nullptr;
}

void RunRoutine(void* argument)
{
    auto* t = static_cast<UserThread*>(argument);
    t->Result = t->Routine(t->Parameter);
    __atomic_store_n(&t->Returned, 1, __ATOMIC_SEQ_CST);
}

bool TerminationRequested(UserThread* t)
{
    return __atomic_load_n(&t->TerminateRequested, __ATOMIC_SEQ_CST) != 0;
}

void RunUserThread(UserThread* t)
{
    KeWaitForSingleObject(&t->Resume, UserRequest, UserMode, FALSE, nullptr);
    if (!TerminationRequested(t))
        machine::RunOnOwnStack(RunRoutine, t);
    DWORD code = __atomic_load_n(&t->Returned, __ATOMIC_SEQ_CST) ? t->Result : t->TerminateCode;
    // The thread's windows and message queue end with it, before it is signalled.
    user32::ThreadExiting();
    // Read by GetExitCodeThread after the thread object is signalled, under the dispatcher lock.
    t->Thread.ExitStatus = NTSTATUS(code);
}

UserThread* CurrentUserThread()
{
    machine::ThreadContext* self = machine::CurrentThread();
    if (self == nullptr || self->KThread == nullptr)
        return nullptr;
    return AsUserThread(reinterpret_cast<PETHREAD>(self->KThread));
}

// The thread of a handle, referenced; the pseudo-handle is the calling
// thread (referenced too when it is a user thread).
NTSTATUS ReferenceThread(HANDLE handle, ACCESS_MASK access, PETHREAD* thread)
{
    if (handle == NtCurrentThread()) {
        machine::ThreadContext* self = machine::CurrentThread();
        if (self == nullptr || self->KThread == nullptr)
            return STATUS_INVALID_HANDLE;
        *thread = reinterpret_cast<PETHREAD>(self->KThread);
        if (AsUserThread(*thread) != nullptr)
            ObfReferenceObject(*thread);
        return STATUS_SUCCESS;
    }
    void* body = nullptr;
    NTSTATUS status = ob::ReferenceByHandle(handle, access, *PsThreadType, UserMode, &body);
    *thread = static_cast<PETHREAD>(body);
    return status;
}

void DereferenceThread(HANDLE handle, PETHREAD thread)
{
    if (handle != NtCurrentThread() || AsUserThread(thread) != nullptr)
        ObfDereferenceObject(thread);
}

}  // namespace

PKEVENT CurrentTerminationEvent()
{
    UserThread* t = CurrentUserThread();
    return t != nullptr ? &t->Terminate : nullptr;
}

void EndThreadIfTerminated()
{
    UserThread* t = CurrentUserThread();
    if (t != nullptr && TerminationRequested(t) && machine::OnOwnStack())
        machine::ExitOwnStack();
}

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
    NTSTATUS status = STATUS_NO_MEMORY;
    // The initialiser is held on the heap: without memory nothing is made.
    try {
        status = ob::CreateObject(*PsThreadType, sizeof(win32::UserThread), std::u16string_view(), &body,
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
                                           KeInitializeEvent(&t->Terminate, NotificationEvent, FALSE);
                                       });
    } catch (const std::bad_alloc&) {
    }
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
    } catch (const std::exception&) {
        // No host thread or no memory for the machine's records: nothing started.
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

BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode)
{
    PETHREAD thread = nullptr;
    NTSTATUS status = win32::ReferenceThread(hThread, THREAD_TERMINATE, &thread);
    if (!NT_SUCCESS(status))
        return win32::FailWith(status);
    win32::UserThread* t = win32::AsUserThread(thread);
    if (t == nullptr) {
        win32::DereferenceThread(hThread, thread);
        return win32::FailWithError(ERROR_ACCESS_DENIED);
    }
    LONG expected = 0;
    if (__atomic_load_n(&t->TerminateRequested, __ATOMIC_SEQ_CST) == 0) {
        t->TerminateCode = dwExitCode;
        __atomic_compare_exchange_n(&t->TerminateRequested, &expected, 1, false, __ATOMIC_SEQ_CST,
                                    __ATOMIC_SEQ_CST);
    }
    KeSetEvent(&t->Terminate, 0, FALSE);
    KeSetEvent(&t->Resume, 0, FALSE);       // a thread that never started ends without running
    bool self = t == win32::CurrentUserThread();
    win32::DereferenceThread(hThread, thread);
    if (self)
        win32::EndThreadIfTerminated();
    return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority)
{
    bool known = (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
                 nPriority == THREAD_PRIORITY_TIME_CRITICAL || nPriority == THREAD_PRIORITY_IDLE;
    if (!known)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    PETHREAD thread = nullptr;
    NTSTATUS status = win32::ReferenceThread(hThread, THREAD_SET_INFORMATION, &thread);
    if (!NT_SUCCESS(status))
        return win32::FailWith(status);
    if (win32::UserThread* t = win32::AsUserThread(thread))
        __atomic_store_n(&t->Priority, LONG(nPriority), __ATOMIC_SEQ_CST);
    else
        thread->Tcb.Priority = nPriority;
    win32::DereferenceThread(hThread, thread);
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread)
{
    PETHREAD thread = nullptr;
    NTSTATUS status = win32::ReferenceThread(hThread, THREAD_QUERY_LIMITED_INFORMATION, &thread);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return THREAD_PRIORITY_ERROR_RETURN;
    }
    int priority;
    if (win32::UserThread* t = win32::AsUserThread(thread))
        priority = int(__atomic_load_n(&t->Priority, __ATOMIC_SEQ_CST));
    else
        priority = int(thread->Tcb.Priority);
    win32::DereferenceThread(hThread, thread);
    return priority;
}

VOID WINAPI Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0)
        return;
    if (PKEVENT terminate = win32::CurrentTerminationEvent()) {
        LARGE_INTEGER timeout;
        timeout.QuadPart = -LONGLONG(dwMilliseconds) * 10000;
        KeWaitForSingleObject(terminate, UserRequest, UserMode, FALSE,
                              dwMilliseconds == INFINITE ? nullptr : &timeout);
        win32::EndThreadIfTerminated();
        return;
    }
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
