// What the race detector is told about the machine's own synchronisation.
//
// Every dispatcher operation takes the one dispatcher lock. Seen by
// ThreadSanitizer as an ordinary mutex it would order every thread that ever
// waits or signals after every other, and hide the races of the code above
// it. Under ThreadSanitizer the lock is therefore no synchronisation at all
// (its lock, unlock and condition waits run with synchronisation ignored, and
// what the stand-ins read and write while holding it is not recorded); the
// order the platform does promise is stated instead, object by object:
//   Release(x)  everything this thread did so far happens before ...
//   Acquire(x)  ... everything this thread does from now on.
// A signal releases its dispatcher object and a satisfied wait acquires it;
// queuing a DPC or a work item releases it and running it acquires it; a
// timer set releases the timer and its expiry acquires it. Elsewhere these
// are empty.
#pragma once

#include "machine/sanitizer.h"

namespace machine::race {

#if FENLOW_TSAN
void Release(const void* sync);
void Acquire(const void* sync);
// The dispatcher lock's own operations, and the scope while it is held.
void BeginIgnoreSync();
void EndIgnoreSync();
void BeginIgnoreAccesses();
void EndIgnoreAccesses();
#else
inline void Release(const void*) {}
inline void Acquire(const void*) {}
inline void BeginIgnoreSync() {}
inline void EndIgnoreSync() {}
inline void BeginIgnoreAccesses() {}
inline void EndIgnoreAccesses() {}
#endif

}  // namespace machine::race
