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
// A new handle in the target process to the object behind the source
// process's handle (GetCurrentProcess() names the caller's own); both
// process handles need PROCESS_DUP_HANDLE. DUPLICATE_CLOSE_SOURCE closes the
// source handle, DUPLICATE_SAME_ACCESS keeps its access.
BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions);
#define HANDLE_FLAG_INHERIT 0x00000001
#define HANDLE_FLAG_PROTECT_FROM_CLOSE 0x00000002
// A handle marked HANDLE_FLAG_INHERIT goes to every child that
// CreateProcessW starts with bInheritHandles, at the same value.
BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags);
BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags);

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

// Whether the device a file handle was opened on is in its working power
// state (D0): *pfOn FALSE once a driver of its stack reported a lower device
// power state with PoSetPowerState, TRUE again when it reports D0.
// ERROR_INVALID_HANDLE for a handle that is not a file.
BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn);

}  // extern "C"

// Thread priorities, termination and the tick counts (platform/win32).
#define THREAD_PRIORITY_LOWEST (-2)
#define THREAD_PRIORITY_BELOW_NORMAL (-1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_ABOVE_NORMAL 1
#define THREAD_PRIORITY_HIGHEST 2
#define THREAD_PRIORITY_TIME_CRITICAL 15
#define THREAD_PRIORITY_IDLE (-15)
#define THREAD_PRIORITY_ERROR_RETURN 0x7FFFFFFF

#define CREATE_MUTEX_INITIAL_OWNER 0x00000001u

typedef HANDLE HLOCAL;
#define LMEM_FIXED 0x0000u
#define LMEM_ZEROINIT 0x0040u
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

extern "C" {

// The machine's scheduler has no priorities: the value is kept per thread
// and read back, nothing more.
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
// Ends a user thread of the machine with dwExitCode. A thread that has not
// started yet (CREATE_SUSPENDED) never runs its routine; a running one ends
// at its next wait or Sleep, or at once when it is in one (a WaitAll only
// when it returns); the calling thread itself ends at once. Its frames are
// dropped without running anything in them, as on the platform: critical
// sections it holds stay held, mutexes it owns become abandoned.
BOOL WINAPI TerminateThread(HANDLE hThread, DWORD dwExitCode);

// CreateMutexW with the flags (CREATE_MUTEX_INITIAL_OWNER) and the rights
// the handle gets, also when it opens an existing mutex.
HANDLE WINAPI CreateMutexExW(LPSECURITY_ATTRIBUTES lpMutexAttributes, LPCWSTR lpName, DWORD dwFlags,
                             DWORD dwDesiredAccess);

// Milliseconds since the machine booted (the 32-bit one wraps after 49.7 days).
DWORD WINAPI GetTickCount(VOID);
ULONGLONG WINAPI GetTickCount64(VOID);

// Local memory: what the platform's functions hand out for the caller to free.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// NULL on success; the block itself (and ERROR_INVALID_HANDLE) for one that
// LocalAlloc did not hand out.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

}  // extern "C"

// Global memory and module resources (platform/win32: globalmem.cpp,
// resource.cpp).
#include <libloaderapi.h>

typedef HANDLE HGLOBAL;
typedef struct HRSRC__* HRSRC;
#define GMEM_FIXED 0x0000u
#define GMEM_MOVEABLE 0x0002u
#define GMEM_ZEROINIT 0x0040u
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

extern "C" {

// A fixed block's handle is its address; a moveable block's is a handle that
// GlobalLock turns into the address (counting locks) and GlobalUnlock counts
// back (FALSE with NO_ERROR at zero). GlobalFree answers NULL, or the handle
// (ERROR_INVALID_HANDLE) for one GlobalAlloc did not hand out; a block freed
// while locked is freed all the same, as on the platform.
HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags);
LPVOID WINAPI GlobalLock(HGLOBAL hMem);
BOOL WINAPI GlobalUnlock(HGLOBAL hMem);
SIZE_T WINAPI GlobalSize(HGLOBAL hMem);
HGLOBAL WINAPI GlobalFree(HGLOBAL hMem);
HGLOBAL WINAPI GlobalHandle(LPCVOID pMem);

// Resources of a loaded module (winres.h has their stored form). NULL
// hModule is the program. A name or type is a text or an ordinal made with
// MAKEINTRESOURCEW; texts compare without regard to case, and "#123" is the
// ordinal 123. ERROR_RESOURCE_TYPE_NOT_FOUND / ERROR_RESOURCE_NAME_NOT_FOUND
// when there is none; ERROR_RESOURCE_DATA_NOT_FOUND for a module that has no
// resources at all.
HRSRC WINAPI FindResourceW(HMODULE hModule, LPCWSTR lpName, LPCWSTR lpType);
HRSRC WINAPI FindResourceExW(HMODULE hModule, LPCWSTR lpType, LPCWSTR lpName, WORD wLanguage);
DWORD WINAPI SizeofResource(HMODULE hModule, HRSRC hResInfo);
// Resources stay in their module's image: the HGLOBAL is their address, valid
// while the module is loaded; FreeResource does nothing.
HGLOBAL WINAPI LoadResource(HMODULE hModule, HRSRC hResInfo);
LPVOID WINAPI LockResource(HGLOBAL hResData);
BOOL WINAPI FreeResource(HGLOBAL hResData);

// number * numerator / denominator in 64 bits, rounded half away from zero;
// -1 for a zero denominator or a result beyond 32 bits.
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator);

}  // extern "C"
