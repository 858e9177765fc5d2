// Allocation failures for user-mode tests: the calling thread's next
// allocations through the global operator new can be made to fail, as a
// process out of memory fails them (std::bad_alloc, or null from the
// nothrow forms). Only the arming thread is affected, so the machine's other
// threads allocate as usual, and so does what the thread runs inside a
// platform service (machine::SystemServiceScope: the I/O manager and the
// drivers below it, the registry, SetupAPI, tracing), which has fault
// injection of its own. Linked into the user-mode test binaries only
// (tests/CMakeLists.txt), where it replaces the global operator new.
#pragma once

#include <cstddef>
#include <cstdint>

namespace failnew {

// The `nth` allocation from now on this thread fails (1: the next one);
// 0 disarms.
void FailNthAllocation(uint64_t nth);
// Every allocation of exactly `bytes` on this thread fails until disarmed
// (0 disarms).
void FailAllocationsOfSize(size_t bytes);
// Allocations this thread has seen fail since it armed.
uint64_t FailedAllocations();

}  // namespace failnew
