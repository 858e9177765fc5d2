// Threads: the thread object, system threads, the current thread and process.
#pragma once

#include <ntdef.h>
#include <ntaccess.h>
#include <ntstatus.h>
#include <wdm/types.h>
#include <wdm/ke.h>

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef VOID KSTART_ROUTINE(PVOID StartContext);
typedef KSTART_ROUTINE* PKSTART_ROUTINE;

// The kernel part of a thread. Header is signalled when the thread has ended,
// so a thread can be waited on like an event.
typedef struct _KTHREAD {
    DISPATCHER_HEADER Header;
    KWAIT_BLOCK WaitBlock[THREAD_WAIT_OBJECTS];   // for waits on up to THREAD_WAIT_OBJECTS objects
    KPRIORITY Priority;                           // recorded; the host schedules the threads
    PVOID MachineThread;                          // the machine's context while the thread lives, else NULL
} KTHREAD;

// A thread object. System threads are objects of *PsThreadType, with a
// reference held while they run; other machine threads (DPC processors,
// workers, attached host threads) have one owned by the machine.
typedef struct _ETHREAD {
    KTHREAD Tcb;
    CLIENT_ID Cid;
    NTSTATUS ExitStatus;
    PKSTART_ROUTINE StartRoutine;
    PVOID StartContext;
    BOOLEAN SystemThread;         // made by PsCreateSystemThread
} ETHREAD;

// The kernel part of a process, as KeStackAttachProcess takes it: a
// PEPROCESS cast to PRKPROCESS.
typedef struct _KPROCESS* PKPROCESS;
typedef struct _KPROCESS* PRKPROCESS;

// Filled by KeStackAttachProcess, handed back to KeUnstackDetachProcess.
typedef struct _KAPC_STATE {
    PEPROCESS Process;          // the process attached to
    PEPROCESS SavedProcess;     // the thread's process before the attach
    ULONG Attached;             // 1 between attach and detach
} KAPC_STATE, *PKAPC_STATE, *PRKAPC_STATE;

extern "C" {

// Runs the calling thread in the address space (and handle table) of
// Process until the matching detach; attaches nest, and must be undone in
// reverse order. The caller keeps a reference on Process meanwhile.
// IRQL: <= DISPATCH_LEVEL.
VOID KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState);
VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState);

// Starts StartRoutine on a new system thread at PASSIVE_LEVEL. ProcessHandle
// NULL means the system process. The handle honours OBJ_KERNEL_HANDLE in
// ObjectAttributes; close it with ZwClose. IRQL: PASSIVE_LEVEL.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread; does not return to it. Returns
// STATUS_INVALID_PARAMETER when the caller is not a system thread.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);

PETHREAD PsGetCurrentThread(VOID);
HANDLE PsGetCurrentThreadId(VOID);
HANDLE PsGetThreadId(PETHREAD Thread);
BOOLEAN PsIsSystemThread(PETHREAD Thread);
PEPROCESS PsGetCurrentProcess(VOID);
PEPROCESS IoGetCurrentProcess(VOID);
HANDLE PsGetCurrentProcessId(VOID);
HANDLE PsGetProcessId(PEPROCESS Process);

// Process creation and deletion callouts. A routine runs at PASSIVE_LEVEL
// once when a process is created (Create TRUE) and once when it ends
// (FALSE), in the context of that process: at its end before its handles are
// closed and before its address space goes, so a driver can still undo what
// it mapped there. At most 64 routines; registering one twice, or removing
// one not registered, is STATUS_INVALID_PARAMETER.
typedef VOID CREATE_PROCESS_NOTIFY_ROUTINE(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create);
typedef CREATE_PROCESS_NOTIFY_ROUTINE* PCREATE_PROCESS_NOTIFY_ROUTINE;
NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove);

// Returns the previous priority. Priorities are kept but do not change how the
// host runs the thread.
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);

}  // extern "C"
