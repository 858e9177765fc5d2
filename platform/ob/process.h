// Simulated processes: the system process (kernel handles, system threads)
// and one per simulated program. A process is an object of type *PsProcessType.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <wdm.h>

#include "ob/object.h"

namespace ob {

class HandleTable;

// Per-process state of other stand-ins hangs in slots (see RegisterProcessSlot).
constexpr size_t MaxProcessSlots = 16;

}  // namespace ob

struct _EPROCESS {
    DISPATCHER_HEADER Header;       // signalled when the process has ended
    std::string ImageName;          // "System", or the program's file name (UTF-8)
    ULONG UniqueProcessId;          // 4 for the system process, then multiples of 4
    ULONG ParentProcessId;          // the creator's; 0 for the system process
    ULONG SessionId;                // 0 for the system process, 1 for programs
    uint64_t AddressSpaceId;        // 0 for the system process; user mappings are per address space
    ob::HandleTable* Handles;       // owned by the object manager
    std::atomic<bool> Exiting;
    NTSTATUS ExitStatus;
    void* Slots[ob::MaxProcessSlots];
};

namespace ob {

PEPROCESS SystemProcess();
// The current thread's process; the system process outside a simulated program.
PEPROCESS CurrentProcess();

// A new process that lives until DestroyProcess (and any references after it).
PEPROCESS CreateProcess(std::string_view imageName);
// Runs the process-exit callouts (PsSetCreateProcessNotifyRoutine) in the
// process's context, closes every handle of the process (so leaked handles
// are cleaned up here), runs the slots' cleanups, and drops the process's own
// reference. Returns the number of handles that were still open.
size_t DestroyProcess(PEPROCESS process, NTSTATUS exitStatus = STATUS_SUCCESS);

PEPROCESS FindProcess(ULONG processId);    // not referenced; nullptr when gone
std::vector<PEPROCESS> Processes();

// Handle inheritance, as a child created with bInheritHandles gets it: every
// handle of parent marked OBJ_INHERIT, at the same value, with the same
// access and attributes. The child's table must still be empty. Returns the
// number of handles inherited.
size_t InheritHandles(PEPROCESS parent, PEPROCESS child);
// Changes the attributes in mask (OBJ_INHERIT, OBJ_PROTECT_CLOSE) of one
// handle of process; STATUS_INVALID_HANDLE when it has no such handle.
NTSTATUS SetHandleAttributes(PEPROCESS process, HANDLE handle, ULONG mask, ULONG attributes);
NTSTATUS GetHandleAttributes(PEPROCESS process, HANDLE handle, ULONG* attributes);

size_t HandleCount(PEPROCESS process);
std::vector<HandleInfo> Handles(PEPROCESS process);

// A slot index for per-process state; cleanup(process, value) runs for a
// non-null value when the process is destroyed.
size_t RegisterProcessSlot(void (*cleanup)(PEPROCESS process, void* value));

}  // namespace ob
