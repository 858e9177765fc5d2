// Kernel32 of the simulated platform: handles, the last error, events and
// mutexes (named in the global and session namespaces), waits and threads.
//
// Every call runs on a machine thread; the calling thread's process owns the
// handles it makes. A successful call leaves the last error alone, except
// CreateEventW and CreateMutexW: ERROR_ALREADY_EXISTS when they opened an
// existing object, ERROR_SUCCESS when they made a new one. Only the W forms
// exist: the A/W macros (CreateEvent -> CreateEventW, ...) would rename the
// platform's own C++ functions of the same words.
#pragma once

#include <ntdef.h>
#include <winerror.h>
#include <winnt.h>

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INFINITE 0xFFFFFFFFu

#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 WAIT_ABANDONED
#define WAIT_IO_COMPLETION 0x000000C0u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

#define STILL_ACTIVE 259u
#define CREATE_SUSPENDED 0x00000004u

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

extern "C" {

DWORD WINAPI GetLastError(VOID);
VOID WINAPI SetLastError(DWORD dwErrCode);

// The pseudo-handles of GetCurrentProcess and GetCurrentThread close
// successfully and do nothing; so does INVALID_HANDLE_VALUE, which has the
// same value as GetCurrentProcess().
BOOL WINAPI CloseHandle(HANDLE hObject);

// Events and mutexes. A name without a prefix (or with "Local\") lives in
// the caller's session, one with "Global\" in the global namespace; an
// existing object of the same name is opened (the initial state or owner is
// then ignored) with ERROR_ALREADY_EXISTS, one of another type fails with
// ERROR_INVALID_HANDLE. The security descriptor is not kept: access is
// checked against the rights each handle was opened with.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName);
HANDLE WINAPI OpenEventW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner, LPCWSTR lpName);
HANDLE WINAPI OpenMutexW(DWORD dwDesiredAccess, BOOL bInheritHandle, LPCWSTR lpName);
// Fails with ERROR_NOT_OWNER unless the calling thread owns the mutex.
BOOL WINAPI ReleaseMutex(HANDLE hMutex);

// Waits on events, mutexes, threads and processes. A mutex whose owner
// thread ended without releasing it is acquired with WAIT_ABANDONED_0 + i.
// No APCs are queued to user threads yet, so an alertable wait never ends
// with WAIT_IO_COMPLETION.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
DWORD WINAPI WaitForSingleObjectEx(HANDLE hHandle, DWORD dwMilliseconds, BOOL bAlertable);
DWORD WINAPI WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds);
DWORD WINAPI WaitForMultipleObjectsEx(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll, DWORD dwMilliseconds,
                                      BOOL bAlertable);
VOID WINAPI Sleep(DWORD dwMilliseconds);

// Threads of the calling process. CREATE_SUSPENDED holds the routine back
// until ResumeThread brings the suspend count to 0. The exit code is the
// routine's result, STILL_ACTIVE before it returns.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter, DWORD dwCreationFlags,
                           LPDWORD lpThreadId);
DWORD WINAPI ResumeThread(HANDLE hThread);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
HANDLE WINAPI GetCurrentThread(VOID);
HANDLE WINAPI GetCurrentProcess(VOID);
DWORD WINAPI GetCurrentThreadId(VOID);
DWORD WINAPI GetCurrentProcessId(VOID);

// Length in characters without the terminator; 0 for NULL.
int WINAPI lstrlenW(LPCWSTR lpString);

}  // extern "C"
