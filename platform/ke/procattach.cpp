// Attaching a thread to another process. A thread's process decides whose
// handle table its handles go to and whose user mappings it may undo; an
// attach swaps it for the attach's scope, as the platform's stack attach
// swaps the address space.
#include <wdm.h>

#include "ex/exutil.h"
#include "ke/irql.h"
#include "machine/thread.h"

#ifndef INVALID_PROCESS_ATTACH_ATTEMPT
#define INVALID_PROCESS_ATTACH_ATTEMPT 0x00000005UL
#endif
#ifndef INVALID_PROCESS_DETACH_ATTEMPT
#define INVALID_PROCESS_DETACH_ATTEMPT 0x00000006UL
#endif

extern "C" {

VOID KeStackAttachProcess(PRKPROCESS PROCESS, PRKAPC_STATE ApcState)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeStackAttachProcess");
    machine::ThreadContext* t = machine::RequireCurrentThread("KeStackAttachProcess");
    auto* process = reinterpret_cast<PEPROCESS>(PROCESS);
    if (process == nullptr || ApcState == nullptr)
        ex::BugCheck(INVALID_PROCESS_ATTACH_ATTEMPT, reinterpret_cast<ULONG_PTR>(process),
                     reinterpret_cast<ULONG_PTR>(ApcState), 0, 0, "ke", "KeStackAttachProcess without %s",
                     process == nullptr ? "a process" : "a state block");
    ApcState->SavedProcess = t->Process;
    ApcState->Process = process;
    ApcState->Attached = 1;
    t->Process = process;
}

VOID KeUnstackDetachProcess(PRKAPC_STATE ApcState)
{
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeUnstackDetachProcess");
    machine::ThreadContext* t = machine::RequireCurrentThread("KeUnstackDetachProcess");
    // The innermost attach is the only one that may be undone.
    if (ApcState == nullptr || ApcState->Attached != 1 || t->Process != ApcState->Process)
        ex::BugCheck(INVALID_PROCESS_DETACH_ATTEMPT, reinterpret_cast<ULONG_PTR>(ApcState),
                     reinterpret_cast<ULONG_PTR>(t->Process), 0, 0, "ke",
                     "KeUnstackDetachProcess with a state block that is not the thread's innermost attach");
    ApcState->Attached = 0;
    t->Process = ApcState->SavedProcess;
}

}  // extern "C"
