// Kernel core: IRQL, spin locks, dispatcher objects (events, semaphores,
// mutexes, timers), waits, DPCs, the clock, bug checks, interlocked
// operations, and the delayed work queue.
//
// Every wait, every IRQL change and every spin lock belongs to a machine
// thread. The checks of the platform are kept: a blocking wait at
// DISPATCH_LEVEL, a spin lock taken twice by its owner or released by another
// thread, a mutex released by a non-owner, a semaphore released past its limit
// and an IRQL lowered to a higher level are bug checks.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <wdm/types.h>

// ---------------------------------------------------------------------------
// Bug checks

#define APC_INDEX_MISMATCH                      0x00000001UL
#define IRQL_NOT_GREATER_OR_EQUAL               0x00000009UL
#define IRQL_NOT_LESS_OR_EQUAL                  0x0000000AUL
#define MAXIMUM_WAIT_OBJECTS_EXCEEDED           0x0000000CUL
#define SPIN_LOCK_ALREADY_OWNED                 0x0000000FUL
#define SPIN_LOCK_NOT_OWNED                     0x00000010UL
#define THREAD_NOT_MUTEX_OWNER                  0x00000011UL
#define SYSTEM_EXIT_OWNED_MUTEX                 0x00000039UL
#define KMODE_EXCEPTION_NOT_HANDLED             0x0000001EUL
#define NO_MORE_IRP_STACK_LOCATIONS             0x00000035UL
#define PROCESS_HAS_LOCKED_PAGES                0x00000076UL
#define MULTIPLE_IRP_COMPLETE_REQUESTS          0x00000044UL
#define IRQL_GT_ZERO_AT_SYSTEM_SERVICE          0x0000004AUL
#define INVALID_WORK_QUEUE_ITEM                 0x00000096UL
#define BAD_POOL_CALLER                         0x000000C2UL
#define DRIVER_VERIFIER_DETECTED_VIOLATION      0x000000C4UL
#define IRQL_UNEXPECTED_VALUE                   0x000000C8UL
#define DRIVER_VERIFIER_IOMANAGER_VIOLATION     0x000000C9UL
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL           0x000000D1UL
#define WORKER_THREAD_RETURNED_AT_BAD_IRQL      0x000000E1UL
#define MANUALLY_INITIATED_CRASH                0x000000E2UL
#define WORKER_INVALID                          0x000000E4UL
#define KERNEL_SECURITY_CHECK_FAILURE           0x00000139UL
#define THREAD_TERMINATE_HELD_MUTEX             0x4000008AUL

// ---------------------------------------------------------------------------
// Dispatcher objects

// DISPATCHER_HEADER.Type
#define EventNotificationObject         0
#define EventSynchronizationObject      1
#define MutantObject                    2
#define ProcessObject                   3
#define SemaphoreObject                 5
#define ThreadObject                    6
#define TimerNotificationObject         8
#define TimerSynchronizationObject      9
#define DpcObject                       0x13

// The first member of every object a thread can wait on.
// Guarded by the dispatcher lock once initialised.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Abandoned;        // mutants: the owner ended without releasing
    UCHAR Inserted;         // timers: in the timer queue
    UCHAR Size;             // in LONGs, as initialised
    LONG SignalState;       // > 0: signalled (a semaphore's count; 1 - a mutant's recursion)
    LIST_ENTRY WaitListHead;   // KWAIT_BLOCK.WaitListEntry of the threads waiting
} DISPATCHER_HEADER, *PDISPATCHER_HEADER;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
typedef enum _TIMER_TYPE { NotificationTimer, SynchronizationTimer } TIMER_TYPE;
typedef enum _WAIT_TYPE { WaitAll, WaitAny, WaitNotification, WaitDequeue } WAIT_TYPE;

typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
    WrEventPair,
    WrQueue,
    WrLpcReceive,
    WrLpcReply,
    WrVirtualMemory,
    WrPageOut,
    WrRendezvous,
    WrKeyedEvent,
    WrTerminated,
    WrProcessInSwap,
    WrCpuRateControl,
    WrCalloutStack,
    WrKernel,
    WrResource,
    WrPushLock,
    WrMutex,
    WrQuantumEnd,
    WrDispatchInt,
    WrPreempted,
    WrYieldExecution,
    WrFastMutex,
    WrGuardedMutex,
    WrRundown,
    MaximumWaitReason
} KWAIT_REASON;

// A thread's link to one object it waits on. Threads carry THREAD_WAIT_OBJECTS
// of their own; a wait on more objects needs a caller's array of
// MAXIMUM_WAIT_OBJECTS.
typedef struct _KWAIT_BLOCK {
    LIST_ENTRY WaitListEntry;
    PKTHREAD Thread;
    PVOID Object;
    USHORT WaitKey;         // index in the wait's object array
    UCHAR WaitType;         // WAIT_TYPE
    UCHAR Linked;           // in the object's WaitListHead
} KWAIT_BLOCK, *PKWAIT_BLOCK, *PRKWAIT_BLOCK;

#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PRKEVENT;

typedef struct _KSEMAPHORE {
    DISPATCHER_HEADER Header;
    LONG Limit;
} KSEMAPHORE, *PKSEMAPHORE, *PRKSEMAPHORE;

// A recursive mutex with an owner thread. A kernel mutex (KeInitializeMutex)
// disables normal kernel APCs while it is owned, and a thread that ends owning
// one is a bug check (THREAD_TERMINATE_HELD_MUTEX). A user-mode mutant whose
// owner ends is abandoned: the next owner's wait returns
// STATUS_ABANDONED_WAIT_0 + i.
typedef struct _KMUTANT {
    DISPATCHER_HEADER Header;
    LIST_ENTRY MutantListEntry;     // in the owner's list of held mutants
    PKTHREAD OwnerThread;
    ULONG Level;
    UCHAR ApcDisable;               // 1: a kernel mutex
} KMUTANT, *PKMUTANT, *PRKMUTANT, KMUTEX, *PKMUTEX, *PRKMUTEX;

typedef struct _KTIMER {
    DISPATCHER_HEADER Header;
    ULARGE_INTEGER DueTime;         // interrupt time at which it expires, while inserted
    LIST_ENTRY TimerListEntry;      // in the timer queue, by DueTime
    PKDPC Dpc;
    LONG Period;                    // ms; 0 for a one-shot timer
} KTIMER, *PKTIMER, *PRKTIMER;

// ---------------------------------------------------------------------------
// DPCs

typedef VOID KDEFERRED_ROUTINE(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
typedef KDEFERRED_ROUTINE* PKDEFERRED_ROUTINE;

typedef enum _KDPC_IMPORTANCE { LowImportance, MediumImportance, HighImportance, MediumHighImportance } KDPC_IMPORTANCE;

typedef struct _KDPC {
    UCHAR Type;                     // DpcObject once initialised
    UCHAR Importance;               // KDPC_IMPORTANCE; high goes to the front of the queue
    USHORT Number;                  // target processor + DpcTargetSet, or 0 for the caller's processor
    LIST_ENTRY DpcListEntry;
    PKDEFERRED_ROUTINE DeferredRoutine;
    PVOID DeferredContext;
    PVOID SystemArgument1;
    PVOID SystemArgument2;
    PVOID DpcData;                  // the processor's queue while queued, else NULL
} KDPC, *PRKDPC;

#define DpcTargetSet 0x100

typedef struct _PROCESSOR_NUMBER {
    USHORT Group;
    UCHAR Number;
    UCHAR Reserved;
} PROCESSOR_NUMBER, *PPROCESSOR_NUMBER;

// ---------------------------------------------------------------------------
// Spin locks

typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;

// ---------------------------------------------------------------------------
// Delayed work queue

typedef VOID WORKER_THREAD_ROUTINE(PVOID Parameter);
typedef WORKER_THREAD_ROUTINE* PWORKER_THREAD_ROUTINE;

typedef struct _WORK_QUEUE_ITEM {
    LIST_ENTRY List;                // Flink is non-NULL while the item is queued
    PWORKER_THREAD_ROUTINE WorkerRoutine;
    PVOID Parameter;
} WORK_QUEUE_ITEM, *PWORK_QUEUE_ITEM;

typedef enum _WORK_QUEUE_TYPE {
    CriticalWorkQueue,
    DelayedWorkQueue,
    HyperCriticalWorkQueue,
    NormalWorkQueue,
    BackgroundWorkQueue,
    RealTimeWorkQueue,
    SuperCriticalWorkQueue,
    MaximumWorkQueue
} WORK_QUEUE_TYPE;

#define ExInitializeWorkItem(Item, Routine, Context) \
    do {                                             \
        (Item)->WorkerRoutine = (Routine);           \
        (Item)->Parameter = (Context);               \
        (Item)->List.Flink = NULL;                   \
    } while (0)

// ---------------------------------------------------------------------------
// Functions

#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31
#define MAXIMUM_PRIORITY 32

extern "C" {

// Prints the code, its parameters and the calling thread, then stops the machine.
[[noreturn]] VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                               ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4);
[[noreturn]] VOID KeBugCheck(ULONG BugCheckCode);

// IRQL. A host thread outside the machine reads as PASSIVE_LEVEL; it may not
// raise IRQL or take spin locks.
KIRQL KeGetCurrentIrql(VOID);
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(VOID);

VOID KeEnterCriticalRegion(VOID);
VOID KeLeaveCriticalRegion(VOID);
BOOLEAN KeAreApcsDisabled(VOID);

// Spin locks: the Raise forms at IRQL <= DISPATCH_LEVEL, the AtDpcLevel forms at
// DISPATCH_LEVEL or above.
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock);
VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);
KIRQL KeAcquireSpinLockForDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLockForDpc(PKSPIN_LOCK SpinLock, KIRQL OldIrql);

// Events. KeSetEvent returns the previous state. Setting a notification event
// releases every waiter it can satisfy; a synchronization event releases one
// waiter and stays clear.
VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
VOID KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
LONG KePulseEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);

// Semaphores. Releasing past the limit raises STATUS_SEMAPHORE_LIMIT_EXCEEDED,
// which no kernel caller handles: a bug check.
VOID KeInitializeSemaphore(PRKSEMAPHORE Semaphore, LONG Count, LONG Limit);
LONG KeReleaseSemaphore(PRKSEMAPHORE Semaphore, KPRIORITY Increment, LONG Adjustment, BOOLEAN Wait);
LONG KeReadStateSemaphore(PRKSEMAPHORE Semaphore);

// Mutexes: acquired by a wait, recursively by their owner.
VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level);
LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN Wait);
LONG KeReadStateMutex(PRKMUTEX Mutex);
#define KeWaitForMutexObject KeWaitForSingleObject

// Timers. DueTime < 0: relative, in 100 ns; > 0: absolute system time. Period in
// ms. KeSetTimer* and KeCancelTimer return TRUE when the timer was queued.
VOID KeInitializeTimer(PKTIMER Timer);
VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type);
BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc);
BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc);
BOOLEAN KeCancelTimer(PKTIMER Timer);
BOOLEAN KeReadStateTimer(PKTIMER Timer);

// Waits. Timeout NULL waits for ever, 0 polls (allowed at DISPATCH_LEVEL),
// < 0 is relative, > 0 absolute system time. WaitAny returns STATUS_WAIT_0 + the
// lowest signalled index and acquires that object only; WaitAll acquires all.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
// Allowed at any IRQL; the other processors run meanwhile.
VOID KeStallExecutionProcessor(ULONG MicroSeconds);

// DPCs run at DISPATCH_LEVEL on the simulated processors. Without a target, a
// DPC runs on the processor of the thread that queues it.
VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext);
BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2);
BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc);
VOID KeFlushQueuedDpcs(VOID);
VOID KeSetTargetProcessorDpc(PRKDPC Dpc, CCHAR Number);
NTSTATUS KeSetTargetProcessorDpcEx(PKDPC Dpc, PPROCESSOR_NUMBER ProcNumber);
VOID KeSetImportanceDpc(PRKDPC Dpc, KDPC_IMPORTANCE Importance);

ULONG KeGetCurrentProcessorNumber(VOID);
ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber);
ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors);
ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber);

// The clock. Interrupt time counts 100 ns since boot; system time is 100 ns
// since 1601 (UTC); the performance counter runs at 10 MHz.
ULONGLONG KeQueryInterruptTime(VOID);
ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp);
ULONGLONG KeQueryUnbiasedInterruptTime(VOID);
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
VOID KeQueryTickCount(PLARGE_INTEGER TickCount);
ULONG KeQueryTimeIncrement(VOID);
// Records the request; returns the resolution now in force (100 ns units).
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

PKTHREAD KeGetCurrentThread(VOID);

// Runs the item on a worker thread at PASSIVE_LEVEL. Queuing an item that is
// still queued is a bug check.
VOID ExQueueWorkItem(PWORK_QUEUE_ITEM WorkItem, WORK_QUEUE_TYPE QueueType);

}  // extern "C"

#define KeAcquireSpinLock(SpinLock, OldIrql) (*(OldIrql) = KeAcquireSpinLockRaiseToDpc(SpinLock))

// PASSIVE_LEVEL (or APC_LEVEL) routines begin with this, so a caller at a raised
// IRQL is caught where it calls.
#define PAGED_CODE()                                                                       \
    do {                                                                                   \
        if (KeGetCurrentIrql() > APC_LEVEL)                                                \
            KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), APC_LEVEL, 0, 0);     \
    } while (0)
#define PAGED_CODE_LOCKED() ((void)0)

// ---------------------------------------------------------------------------
// Interlocked operations: sequentially consistent, on naturally aligned values.
// The arithmetic forms return the new value, the others the previous one.

inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) { return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedOr(LONG volatile* Destination, LONG Value) { return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedAnd(LONG volatile* Destination, LONG Value) { return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedXor(LONG volatile* Destination, LONG Value) { return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) { return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) { return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) { return __atomic_add_fetch(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) { return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedOr64(LONG64 volatile* Destination, LONG64 Value) { return __atomic_fetch_or(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedAnd64(LONG64 volatile* Destination, LONG64 Value) { return __atomic_fetch_and(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedXor64(LONG64 volatile* Destination, LONG64 Value) { return __atomic_fetch_xor(Destination, Value, __ATOMIC_SEQ_CST); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return Comparand;
}

inline VOID KeMemoryBarrier() { __atomic_thread_fence(__ATOMIC_SEQ_CST); }
#ifndef MemoryBarrier
#define MemoryBarrier() KeMemoryBarrier()
#endif
#define KeMemoryBarrierWithoutFence() __atomic_signal_fence(__ATOMIC_SEQ_CST)
inline LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline VOID WriteRelease(LONG volatile* Destination, LONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline LONG ReadNoFence(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence(LONG volatile* Destination, LONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELAXED); }
inline CHAR ReadNoFence8(CHAR const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteNoFence8(CHAR volatile* Destination, CHAR Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELAXED); }
inline ULONG ReadULongAcquire(ULONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline ULONG ReadULongNoFence(ULONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELAXED); }
inline LONG64 ReadAcquire64(LONG64 const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline LONG64 ReadNoFence64(LONG64 const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WriteRelease64(LONG64 volatile* Destination, LONG64 Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline VOID WriteNoFence64(LONG64 volatile* Destination, LONG64 Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELAXED); }
inline PVOID ReadPointerAcquire(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline PVOID ReadPointerNoFence(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_RELAXED); }
inline VOID WritePointerRelease(PVOID volatile* Destination, PVOID Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline VOID WritePointerNoFence(PVOID volatile* Destination, PVOID Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELAXED); }
