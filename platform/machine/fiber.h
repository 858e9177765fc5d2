// Machine threads as fibers.
//
// In virtual time the clock stands still while any machine thread runs, so
// running machine threads side by side gains nothing; what costs is each
// hand-off, a host wake-up and task switch. The platform's own service
// threads whose code waits only through the machine (the DPC processors, the
// timer thread, a host controller's schedule) therefore run as fibers of one
// host thread, the fiber host: each fiber runs until it blocks in the
// scheduler, and the fiber host then switches, in user mode, to the next one
// released, in the order they were released. What the code under test sees
// does not change: its processor numbers, IRQL, thread identity and clock are
// the machine thread's, and a wake from or to a host thread is a host hand-off
// as before. The rule for such code: never block in the scheduler while
// holding a host lock, and never wait on the host (another fiber would need
// the host thread to release it).
//
// Real time keeps a host thread per machine thread (a real device's timing
// depends on them running side by side), and so does the race detector's
// build, whose checks look for races between host threads. FENLOW_FIBERS=0 in
// the environment turns fibers off.
#pragma once

#include "machine/machine.h"

namespace machine {

// True when threads that may run as fibers do so in a machine of this mode.
bool FibersWanted(TimeMode mode);

}  // namespace machine

namespace machine {

struct ThreadContext;

// The fiber host's switch of the host thread's machine identity
// (CurrentThread) and of the registered thread-locals.
void SetCurrentThread(ThreadContext* t);
void LoadFiberLocals(ThreadContext* t);
void SaveFiberLocals(ThreadContext* t);

}  // namespace machine
