#include "machine/race.h"

#if FENLOW_TSAN
#include <sanitizer/tsan_interface.h>

// The runtime's dynamic annotations (no public header declares them).
extern "C" {
void AnnotateIgnoreSyncBegin(const char* file, int line);
void AnnotateIgnoreSyncEnd(const char* file, int line);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}

namespace machine::race {

void Release(const void* sync)
{
    __tsan_release(const_cast<void*>(sync));
}

void Acquire(const void* sync)
{
    __tsan_acquire(const_cast<void*>(sync));
}

void BeginIgnoreSync()
{
    AnnotateIgnoreSyncBegin(__FILE__, __LINE__);
}

void EndIgnoreSync()
{
    AnnotateIgnoreSyncEnd(__FILE__, __LINE__);
}

void BeginIgnoreAccesses()
{
    AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
    AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
}

void EndIgnoreAccesses()
{
    AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
    AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
}

}  // namespace machine::race
#endif
