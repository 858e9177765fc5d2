// System threads and the current thread and process.
//
// A system thread is an object of *PsThreadType. It holds one reference on
// itself while it runs (and one on its process, when it is not the system
// process); the handle holds another. Its start routine runs on a stack of
// its own (machine/ownstack.h), which is how PsTerminateSystemThread ends it
// without returning into, or unwinding, the kernel code that called it.
#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <system_error>

#include <wdm.h>

#include "ke/dispatcher.h"
#include "ke/irql.h"
#include "ke/kernel.h"
#include "ke/services.h"
#include "machine/ownstack.h"
#include "machine/scheduler.h"
#include "machine/thread.h"
#include "ob/object.h"
#include "ob/process.h"

namespace ke {
namespace {

std::atomic<uint64_t> FailCountdown{0};   // 0: off; n: the nth creation from now fails

bool InjectedFailure()
{
    uint64_t n = FailCountdown.load();
    while (n != 0 && !FailCountdown.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}

std::string ThreadName(PKSTART_ROUTINE routine)
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(routine), &info) && info.dli_sname)
        return std::string("system thread ") + info.dli_sname;
    char text[48];
    std::snprintf(text, sizeof text, "system thread %p", reinterpret_cast<void*>(routine));
    return text;
}

void RunStartRoutine(void* argument)
{
    auto* thread = static_cast<PETHREAD>(argument);
    thread->StartRoutine(thread->StartContext);
}

// The process a new thread runs in: null for the system process, else a referenced process.
NTSTATUS ReferenceProcess(HANDLE processHandle, PEPROCESS* process)
{
    *process = nullptr;
    if (!processHandle)
        return STATUS_SUCCESS;
    PVOID object = nullptr;
    if (processHandle == NtCurrentProcess()) {
        object = PsGetCurrentProcess();
        if (object)
            ObReferenceObject(object);
    } else {
        NTSTATUS status = ObReferenceObjectByHandle(processHandle, 0, *PsProcessType, KernelMode, &object, nullptr);
        if (!NT_SUCCESS(status))
            return status;
    }
    if (object == ob::SystemProcess()) {
        ObDereferenceObject(object);
        object = nullptr;
    }
    *process = static_cast<PEPROCESS>(object);
    return STATUS_SUCCESS;
}

}  // namespace

void FailNthThreadCreate(uint64_t n)
{
    FailCountdown.store(n);
}

}  // namespace ke

extern "C" {

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PsCreateSystemThread");
    if (!ThreadHandle || !StartRoutine)
        return STATUS_INVALID_PARAMETER;
    if (ke::InjectedFailure())
        return STATUS_INSUFFICIENT_RESOURCES;

    PEPROCESS process = nullptr;
    NTSTATUS status = ke::ReferenceProcess(ProcessHandle, &process);
    if (!NT_SUCCESS(status))
        return status;

    void* body = nullptr;
    status = ob::CreateObject(*PsThreadType, sizeof(ETHREAD), static_cast<PCUNICODE_STRING>(nullptr), &body);
    if (!NT_SUCCESS(status)) {
        if (process)
            ObDereferenceObject(process);
        return status;
    }
    auto* thread = static_cast<PETHREAD>(body);
    ke::InitializeThreadObject(thread);
    thread->SystemThread = TRUE;
    thread->StartRoutine = StartRoutine;
    thread->StartContext = StartContext;
    thread->Cid.UniqueProcess =
        reinterpret_cast<HANDLE>(process ? uintptr_t(process->UniqueProcessId) : machine::SystemProcessId);

    HANDLE handle = nullptr;
    bool kernelHandle = ObjectAttributes && (ObjectAttributes->Attributes & OBJ_KERNEL_HANDLE);
    status = ob::InsertHandle(body, DesiredAccess, kernelHandle, &handle);
    if (!NT_SUCCESS(status)) {
        ObDereferenceObject(body);
        if (process)
            ObDereferenceObject(process);
        return status;
    }

    // The creation reference becomes the running thread's own.
    machine::ThreadOptions options;
    options.Object = thread;
    options.Process = process;
    options.AtExit = [thread, process] {
        if (process)
            ObDereferenceObject(process);
        ObDereferenceObject(thread);
    };
    try {
        machine::StartThread(ke::ThreadName(StartRoutine),
                             [thread] { machine::RunOnOwnStack(ke::RunStartRoutine, thread); }, std::move(options))
            .Detach();
    } catch (const std::system_error&) {
        ob::CloseHandle(handle, KernelMode);
        ObDereferenceObject(body);
        if (process)
            ObDereferenceObject(process);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    {
        machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
        ++ke::CurrentServices("PsCreateSystemThread").Counters.SystemThreadsCreated;
    }
    if (ClientId)
        *ClientId = thread->Cid;   // alive: the handle holds a reference
    *ThreadHandle = handle;
    return STATUS_SUCCESS;
}

NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PsTerminateSystemThread");
    machine::ThreadContext* self = machine::CurrentThread();
    if (!self || !machine::OnOwnStack())
        return STATUS_INVALID_PARAMETER;
    auto* thread = reinterpret_cast<PETHREAD>(self->KThread);
    if (!thread->SystemThread)
        return STATUS_INVALID_PARAMETER;
    thread->ExitStatus = ExitStatus;
    machine::ExitOwnStack();
}

PETHREAD PsGetCurrentThread(VOID)
{
    machine::ThreadContext* t = machine::CurrentThread();
    return t ? reinterpret_cast<PETHREAD>(t->KThread) : nullptr;
}

HANDLE PsGetCurrentThreadId(VOID)
{
    PETHREAD t = PsGetCurrentThread();
    return t ? t->Cid.UniqueThread : nullptr;
}

HANDLE PsGetThreadId(PETHREAD Thread)
{
    return Thread->Cid.UniqueThread;
}

BOOLEAN PsIsSystemThread(PETHREAD Thread)
{
    return Thread->SystemThread;
}

PEPROCESS PsGetCurrentProcess(VOID)
{
    machine::ThreadContext* t = machine::CurrentThread();
    return t && t->Process ? t->Process : machine::SystemProcess();
}

PEPROCESS IoGetCurrentProcess(VOID)
{
    return PsGetCurrentProcess();
}

PKTHREAD KeGetCurrentThread(VOID)
{
    machine::ThreadContext* t = machine::CurrentThread();
    return t ? t->KThread : nullptr;
}

KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "KeSetPriorityThread");
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    KPRIORITY previous = Thread->Priority;
    Thread->Priority = Priority;
    machine::SetHostRealTimeLevel(static_cast<machine::ThreadContext*>(Thread->MachineThread),
                                  machine::HostLevelOfPriority(Priority));
    return previous;
}

KPRIORITY KeQueryPriorityThread(PKTHREAD Thread)
{
    machine::DispatcherLock lock = machine::CurrentScheduler().Lock();
    return Thread->Priority;
}

}  // extern "C"
