// Programs of the simulated platform: CreateProcessW and what a process
// knows about itself and others.
//
// A program is a module (built like a library) that exports wWinMain. A new
// process loads it as its program, so GetModuleHandleW(NULL) there is the
// module, and its main thread calls wWinMain(hInstance, NULL, the command
// line after the program's name, the show command). The process ends when
// wWinMain returns, with its result as the exit code (the process object
// is signalled then, as at ExitProcess): a program ends its other threads
// before that.
#pragma once

#include <ntdef.h>
#include <winbase.h>

#define DEBUG_PROCESS 0x00000001u
#define DEBUG_ONLY_THIS_PROCESS 0x00000002u
#define DETACHED_PROCESS 0x00000008u
#define CREATE_NEW_CONSOLE 0x00000010u
#define NORMAL_PRIORITY_CLASS 0x00000020u
#define IDLE_PRIORITY_CLASS 0x00000040u
#define HIGH_PRIORITY_CLASS 0x00000080u
#define CREATE_NEW_PROCESS_GROUP 0x00000200u
#define CREATE_UNICODE_ENVIRONMENT 0x00000400u
#define BELOW_NORMAL_PRIORITY_CLASS 0x00004000u
#define ABOVE_NORMAL_PRIORITY_CLASS 0x00008000u
#define CREATE_NO_WINDOW 0x08000000u

#define STARTF_USESHOWWINDOW 0x00000001u

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;
static_assert(sizeof(STARTUPINFOW) == 104);

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

extern "C" {

// lpApplicationName (a full path) or the first token of lpCommandLine names
// the program; the command line is lpCommandLine, or lpApplicationName as
// it is when lpCommandLine is NULL. ERROR_FILE_NOT_FOUND for no such file,
// ERROR_BAD_EXE_FORMAT for a file that is no program (no wWinMain),
// ERROR_INVALID_PARAMETER for unknown creation flags. The handles in
// lpProcessInformation belong to the caller, with all access.
BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation);
// The process's command line; for a process that CreateProcessW did not
// start, its image name.
LPWSTR WINAPI GetCommandLineW(VOID);
// A handle to a running process; ERROR_INVALID_PARAMETER for an id that
// names none.
HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId);
BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);
DWORD WINAPI GetProcessId(HANDLE Process);

}  // extern "C"
