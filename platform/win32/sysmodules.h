// The platform's own modules that every process has without loading them
// ("kernel32.dll"), for GetModuleHandleW and GetProcAddress, and the
// simulated processor topology. For the platform's own files and tests.
#pragma once

#include <string_view>

#include <windows.h>

namespace win32 {

// The handle of a system module by name ("kernel32" or "kernel32.dll", any
// case), or null.
HMODULE SystemModuleHandle(std::u16string_view name);
bool IsSystemModule(HMODULE module);
// An export of a system module, or null (also for one hidden by a test).
FARPROC SystemModuleExport(HMODULE module, const char* name);
// The export is not found until cleared, as on a platform release without it.
void HideSystemExport(const char* name);
void ClearSystemExportFaults();

// The processors GetLogicalProcessorInformation reports: cores with their
// logical processors (0, 0: one per simulated processor of the machine).
void SetProcessorTopology(unsigned cores, unsigned threadsPerCore);
// The next `count` queries fail with error (after any sizing call).
void FailNextProcessorQuery(DWORD error, int count = 1);

}  // namespace win32
