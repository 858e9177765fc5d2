// Global memory and module resources of the user-mode stand-ins, for the
// platform's own files, tools and tests.
#pragma once

#include <cstdint>

#include <wdm.h>
#include <windows.h>
#include <winres.h>

namespace win32 {

// A program that the loader did not load (a test binary acting as one) has
// no FenlowResources export to be found; this gives the module of that
// process a table instead (null removes it). The table must outlive its use.
void SetModuleResources(PEPROCESS process, HMODULE module, const FENLOW_RESOURCE_TABLE* table);

// Fault injection: the next `count` FindResourceW / FindResourceExW calls
// fail with error; the next `count` GlobalAlloc / GlobalReAlloc calls fail
// with ERROR_NOT_ENOUGH_MEMORY.
void FailNextFindResource(DWORD error, int count = 1);
void FailNextGlobalAlloc(int count = 1);
void ClearResourceFaults();

struct GlobalCounters {
    uint64_t Allocated;     // blocks handed out
    uint64_t Freed;
    uint64_t Live;
    uint64_t BadHandles;    // calls refused for a handle GlobalAlloc did not hand out
};
GlobalCounters GetGlobalCounters();
// The lock count of a moveable block (0 for a fixed one or a bad handle).
LONG GlobalLockCount(HGLOBAL memory);

}  // namespace win32
