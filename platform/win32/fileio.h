// Counters and fault injection of the user-mode file I/O and critical
// sections, for tools and tests. They reset when a machine boots.
#pragma once

#include <cstdint>

#include <windows.h>

namespace win32 {

struct FileIoCounters {
    uint64_t FilesOpened;           // CreateFileW that returned a handle
    uint64_t OpenFailures;          // CreateFileW that returned INVALID_HANDLE_VALUE
    uint64_t Requests;              // DeviceIoControl calls that reached a driver
    uint64_t RequestsPended;        // ... that returned ERROR_IO_PENDING
    uint64_t InjectedFailures;      // calls failed by FailNextOpen / FailNextRequest
    uint64_t CancelCalls;           // CancelIo and CancelIoEx
    uint64_t RequestsCancelled;     // requests they cancelled
    uint64_t CriticalSectionsLive;  // initialised and not yet deleted
};
FileIoCounters GetFileIoCounters();

// The next `count` CreateFileW calls fail with error before anything is
// opened.
void FailNextOpen(DWORD error, int count = 1);
// The next `count` DeviceIoControl calls with that code (0: any code) fail
// with error before the request reaches the driver, as a request that the
// stack refused would.
void FailNextRequest(DWORD code, DWORD error, int count = 1);
// The next `count` InitializeCriticalSectionAndSpinCount calls fail with
// error.
void FailNextCriticalSection(DWORD error, int count = 1);
// The next `count` GetDevicePowerState calls fail with error.
void FailNextPowerQuery(DWORD error, int count = 1);
void ClearFileIoFailures();

}  // namespace win32
