// The multimedia class scheduler stand-in (<avrt.h>), for tests: what each
// thread joined, and failures of the next joins.
#pragma once

#include <cstdint>
#include <string>

#include <avrt.h>
#include <windows.h>

namespace win32 {

struct MmcssMembership {
    std::u16string Task;            // as the platform names the class
    DWORD TaskIndex;
    AVRT_PRIORITY Priority;         // AVRT_PRIORITY_NORMAL until set
};

// The membership of the thread with that id (GetCurrentThreadId), while it
// has one.
bool GetMmcssMembership(DWORD threadId, MmcssMembership* membership);

struct MmcssCounters {
    uint64_t Joins;
    uint64_t FailedJoins;
    uint64_t PrioritiesSet;
    uint64_t Reverts;
};
MmcssCounters GetMmcssCounters();

// The next `count` joins fail with error (the platform answers
// ERROR_INVALID_TASK_NAME for an unknown class, other errors when the
// service cannot take the thread).
void FailNextMmcssJoin(DWORD error, int count = 1);

}  // namespace win32
