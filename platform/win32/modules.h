// The simulated machine's disk and the user-mode module loader, for the
// platform's own files, tools and tests.
//
// Disk: drive X: is the folder "drive_x" in the machine's folder, so what is
// installed there survives a reboot like the registry. Windows paths are
// resolved case-insensitively, component by component; "." and ".." are
// resolved lexically and never climb above the drive's root, so no path
// reaches a host file outside the drive. A machine without a folder has no
// disk.
//
// Loader: each process that loads a module gets a private copy of its file,
// opened on its own (dlopen with RTLD_LOCAL), so each process has its own
// copy of the module's globals; the copy lives in the folder "images" of the
// machine's folder while the module is loaded. A module binds its own symbols
// to itself (-Bsymbolic) and takes the platform from the one shared platform
// library. docs/modules.md has the design.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>
#include <windows.h>

namespace win32 {

// The host file behind a Windows path ("C:\..."); empty when the path is not
// a drive path, is malformed or the machine has no folder. The file need not
// exist; existing components are matched without regard to case.
std::filesystem::path HostPathOf(std::u16string_view windowsPath);
// "C:\dir\file" for the path: drive letter upper-case, separators '\',
// "." and ".." resolved; empty when the path is not a drive path or holds a
// character no file name may hold.
std::u16string CanonicalPath(std::u16string_view windowsPath);

// Copies a host file to a Windows path, making the folders along it.
bool InstallFile(const std::filesystem::path& hostFile, std::u16string_view windowsPath);
bool RemoveFile(std::u16string_view windowsPath);

// Fault injection. The next `count` LoadLibraryW calls fail with error before
// anything is loaded. A hidden export is not found by GetProcAddress in any
// module whose file name matches (without regard to case), as if the module
// did not export it.
void FailNextLoad(DWORD error, int count = 1);
void HideExport(std::u16string_view moduleFileName, std::string_view exportName);
void ClearModuleFaults();

struct ModuleCounters {
    uint64_t ImagesLoaded;      // private copies opened
    uint64_t ImagesUnloaded;
    uint64_t LoadFailures;      // LoadLibraryW calls that failed, injected ones included
};
ModuleCounters GetModuleCounters();

struct LoadedModule {
    std::u16string Path;        // as GetModuleFileNameW reports it
    HMODULE Handle;
    ULONG References;
};
// Makes a module the process's program (CreateProcessW): GetModuleHandleW(NULL)
// and GetModuleFileNameW(NULL) then name it. False when the process does not
// hold the module.
bool SetProgramModule(PEPROCESS process, HMODULE module);

// The modules a process holds, in load order.
std::vector<LoadedModule> LoadedModules(PEPROCESS process);

}  // namespace win32
