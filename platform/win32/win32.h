// User mode of the simulated platform, for its own files, tools and tests.
//
// A simulated program runs in a process of the object manager
// (ob::CreateProcess); its threads are machine threads bound to that process,
// so the handles they make go to its handle table and Win32 calls on them
// reach the kernel stand-ins with UserMode checks (no kernel handles,
// granted access enforced). A thread outside any program runs in the system
// process. docs/usermode.md has the design.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <wdm.h>
#include <windows.h>

#include "machine/thread.h"

namespace win32 {

// machine::ThreadContext::UserSlot index that holds the thread's last error.
constexpr size_t LastErrorSlot = 0;

// The platform's NTSTATUS -> Win32 error mapping (RtlNtStatusToDosError):
// ERROR_SUCCESS for success statuses except STATUS_PENDING
// (ERROR_IO_PENDING) and STATUS_TIMEOUT (ERROR_TIMEOUT); an unknown failure
// gives ERROR_MR_MID_NOT_FOUND, as on the platform.
DWORD ErrorFromStatus(NTSTATUS status);

// Sets the calling thread's last error from status and returns FALSE, for
// BOOL functions that fail.
BOOL FailWith(NTSTATUS status);
BOOL FailWithError(DWORD error);

// Binds the calling machine thread to a program's process for its scope, so
// a test's own thread can act as one of the program's threads.
class ProcessScope {
public:
    explicit ProcessScope(PEPROCESS process);
    ~ProcessScope();
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

private:
    machine::ThreadContext* Thread;
    PEPROCESS Previous;
};

// Runs body on a new user thread of process and waits for it to end.
void RunInProcess(PEPROCESS process, std::string threadName, const std::function<void()>& body);

// Fault injection: the next `count` calls of the operation fail with error
// before they create anything.
enum class Operation { CreateEvent, CreateMutex, CreateThread };
// The `count` calls after the next `skip` ones fail with error.
void FailNext(Operation operation, DWORD error, int count = 1, int skip = 0);
void ClearFailures();

struct Counters {
    uint64_t EventsCreated;     // new objects, not opens of an existing name
    uint64_t MutexesCreated;
    uint64_t ThreadsCreated;
    uint64_t BadCloses;         // CloseHandle or RegCloseKey of a handle that is not open
};
Counters GetCounters();

// Internal to the area.
// The calling user thread's termination event (null on other threads), which
// its waits include, and the end of a thread TerminateThread asked to end.
PKEVENT CurrentTerminationEvent();
void EndThreadIfTerminated();
DWORD TakeFailure(Operation operation);     // 0 when none is injected
void CountCreated(Operation operation);
void CountBadClose();

}  // namespace win32
