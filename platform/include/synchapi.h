// Critical sections of the simulated platform: recursive locks of one
// process's threads, owned by the thread that entered them.
//
// A contended EnterCriticalSection blocks in the machine's dispatcher, so it
// counts for virtual time and deadlock reports like any other wait. Leaving
// a section the calling thread does not own, entering or deleting one that
// was never initialised (or deleting one that a thread holds) stops the
// machine with a bug check: on the platform these corrupt the lock silently.
#pragma once

#include <ntdef.h>

struct _RTL_CRITICAL_SECTION_DEBUG;

typedef struct _RTL_CRITICAL_SECTION {
    struct _RTL_CRITICAL_SECTION_DEBUG* DebugInfo;   // the stand-in's lock; null until initialised
    LONG LockCount;
    LONG RecursionCount;                             // entries of the owning thread
    HANDLE OwningThread;                             // the owner's thread id; null when free
    HANDLE LockSemaphore;
    ULONG_PTR SpinCount;
} RTL_CRITICAL_SECTION, *PRTL_CRITICAL_SECTION, CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

static_assert(sizeof(CRITICAL_SECTION) == 40);

extern "C" {

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// FALSE with ERROR_NO_SYSTEM_RESOURCES (or the injected error) when the lock
// cannot be made.
BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount);
VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
// TRUE when the section was free or already the caller's; never waits.
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection);
VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection);

}  // extern "C"
