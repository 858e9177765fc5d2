// Process status: the image file of a process.
#pragma once

#include <ntdef.h>

extern "C" {

// The process's image in the device form of its path
// ("\Device\HarddiskVolume3\Program Files\...\x.exe" for "C:\Program
// Files\...\x.exe"; the image name alone for a process no program file
// started). Characters copied without the terminator; 0 on failure
// (ERROR_INSUFFICIENT_BUFFER when it does not fit). Needs
// PROCESS_QUERY_INFORMATION or PROCESS_QUERY_LIMITED_INFORMATION.
DWORD WINAPI K32GetProcessImageFileNameW(HANDLE hProcess, LPWSTR lpImageFileName, DWORD nSize);

}  // extern "C"

#define GetProcessImageFileNameW K32GetProcessImageFileNameW
