// Kernel dispatcher internals: the state of waitable objects and how a signal
// satisfies the threads waiting on them.
//
// Lock: every function here except those marked "takes the lock" requires the
// dispatcher lock (machine::Scheduler::Lock). An object's header and wait list,
// the wait blocks of a waiting thread and a thread's owned mutants are guarded
// by it.
//
// Other areas can make waitable objects of their own: put a DISPATCHER_HEADER
// first, initialise it with InitializeHeader (type ProcessObject gives
// notification semantics) and change its state with SetSignalState.
#pragma once

#include <wdm/ke.h>
#include <wdm/ps.h>

#include "machine/thread.h"

namespace ke {

void InitializeHeader(DISPATCHER_HEADER* h, UCHAR type, size_t objectSize, LONG state);
// A bug check naming api when h was never initialised.
void CheckObject(const DISPATCHER_HEADER* h, const char* api);

// True when a wait by t on h can be satisfied now (a mutant owned by t is).
bool IsSignalledFor(const DISPATCHER_HEADER* h, const machine::ThreadContext* t);
// Applies a satisfied wait's side effect (auto-reset, count, ownership).
// Returns STATUS_ABANDONED for an abandoned mutant, else STATUS_SUCCESS.
NTSTATUS AcquireFor(DISPATCHER_HEADER* h, machine::ThreadContext* t);
// Releases, in wait order, every waiter that h can satisfy while it stays signalled.
void SatisfyWaiters(DISPATCHER_HEADER* h);
// Unlinks the wait blocks of t's kernel wait, if still linked.
void UnlinkWaitBlocks(machine::ThreadContext* t);

// Takes the lock. Sets the state and releases the waiters it satisfies;
// returns the previous state.
LONG SetSignalState(DISPATCHER_HEADER* h, LONG state);

// Takes the lock. Abandons t's mutants and signals its thread object.
void ThreadEnded(machine::ThreadContext* t);

// Takes the lock. The first kernel mutex t owns (ApcDisable set), or null.
// A thread or work item that ends owning one is a bug check.
const KMUTANT* FirstOwnedKernelMutex(const machine::ThreadContext* t);

// A mutant as user mode makes it (CreateMutex, critical sections): owning it
// leaves APCs enabled, and an owner that ends abandons it.
void InitializeUserMutant(PRKMUTANT Mutant);

// A thread object, not yet signalled, with no wait in progress.
void InitializeThreadObject(PETHREAD thread);

}  // namespace ke
