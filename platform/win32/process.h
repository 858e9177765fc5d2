// Programs started with CreateProcessW, for the platform's own files, tools
// and tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace win32 {

// Every CreateProcessW call since boot, in order.
struct ProcessStart {
    std::u16string ApplicationName;     // as given (empty for NULL)
    std::u16string CommandLine;         // as the new process sees it
    DWORD CreationFlags;
    DWORD Error;                        // ERROR_SUCCESS when the process started
    ULONG ProcessId;                    // 0 when it did not
};
std::vector<ProcessStart> ProcessStarts();

}  // namespace win32
