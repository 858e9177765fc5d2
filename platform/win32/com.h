// The COM runtime's counters and fault injection, for the platform's own
// files, tools and tests. docs/modules.md has the design.
#pragma once

#include <cstdint>

namespace win32 {

// The next `count` CoTaskMemAlloc calls (and the texts made with them) fail.
void FailNextTaskMemAlloc(int count = 1);

struct ComCounters {
    uint64_t ServersLoaded;         // modules the runtime loaded for a class
    uint64_t ServersFreed;          // ... and let go again
    uint64_t ClassObjectRequests;   // DllGetClassObject calls
    int64_t TaskMemBlocks;          // task memory blocks not yet freed
};
ComCounters GetComCounters();

}  // namespace win32
