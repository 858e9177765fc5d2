// Modules of a user-mode program: loading a library into the calling
// process, its exports and its file name.
//
// A process has its own copy of every module it loads, globals included, as
// on the platform; loading the same module again in the same process only
// counts a reference. Paths are the simulated machine's ("C:\..."); a name
// without a path is looked for among the process's loaded modules and then in
// C:\Windows\System32, and gets ".dll" when it has no extension. DllMain runs
// under the process's loader lock: it must not wait for another thread.
#pragma once

#include <ntdef.h>
#include <winerror.h>

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef INT_PTR(WINAPI* FARPROC)();

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

extern "C" {

// NULL on failure: ERROR_MOD_NOT_FOUND (no such file), ERROR_BAD_EXE_FORMAT
// (not a module image), ERROR_PROC_NOT_FOUND (an import it needs is missing),
// ERROR_DLL_INIT_FAILED (its DllMain refused to attach).
HMODULE WINAPI LoadLibraryW(LPCWSTR lpLibFileName);
// The last reference detaches the module (DllMain with DLL_PROCESS_DETACH)
// and unloads it.
BOOL WINAPI FreeLibrary(HMODULE hLibModule);
// Only the module's own exports; ERROR_PROC_NOT_FOUND otherwise.
FARPROC WINAPI GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A loaded module by file name or full path, without adding a reference;
// NULL is the program itself.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);
// The full path in characters without the terminator. A buffer too small
// receives the path cut to nSize - 1 characters and a terminator; the result
// is then nSize and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// The optional entry point of a module, called at load and unload.
__attribute__((visibility("default"))) BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason,
                                                           LPVOID lpvReserved);

}  // extern "C"
