// Running a routine on a stack of its own, so that it can be abandoned.
//
// PsTerminateSystemThread must end the calling thread without returning into
// the kernel code that called it, and that code builds without exceptions, so
// it cannot be unwound. A system thread's start routine therefore runs on its
// own stack (like a kernel stack); ending the thread switches back to the host
// thread's stack and drops the routine's frames without running anything in
// them, as the platform does. Destructors in those frames do not run.
#pragma once

namespace machine {

// Runs entry(argument) on a fresh stack; returns when it returns or calls
// ExitOwnStack. One level only: a routine on its own stack cannot nest another.
void RunOnOwnStack(void (*entry)(void*), void* argument);

// True when the caller runs inside RunOnOwnStack.
bool OnOwnStack();

// Leaves the RunOnOwnStack of the calling thread at once.
[[noreturn]] void ExitOwnStack();

}  // namespace machine
