// User mappings of locked pages (MmMapLockedPagesSpecifyCache with
// UserMode): counters, fault injection and queries for tests. Kernel code
// uses the Mm* routines of <wdm.h>.
//
// A user mapping is a second host mapping of the same pages at another
// address: the pool block's pages are moved onto a memory file the first
// time one of them is mapped into a process (the kernel address stays as it
// was), and each user mapping maps that file again. Kernel and user
// addresses therefore differ while both see the same bytes. The pages stay
// on the file until the pool block is freed.
//
// Rules the stand-in enforces (bug checks): a user mapping only at IRQL <=
// APC_LEVEL, of an MDL over locked or non-paged pages that lie in the whole
// pages of one pool block of at least a page; unmapped in the process that
// holds it, with the MDL it was made from, before that MDL is freed and
// before the pool block is freed. A process that ends with a user mapping
// left is a bug check (PROCESS_HAS_LOCKED_PAGES, counted in ExitTeardowns
// first): drivers undo their mappings in their handles' cleanup or in a
// process-exit callout (PsSetCreateProcessNotifyRoutine), which both come
// before the address space goes.
//
// While a block's pages move onto the memory file (its first user mapping),
// nothing else may write the block; callers map a block they have just
// allocated, as drivers do.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wdm.h>

namespace mm {

struct Counters {
    uint64_t UserMappings;        // made, since the process began
    uint64_t UserUnmaps;          // undone by MmUnmapLockedPages
    uint64_t ExitTeardowns;       // undone because their process ended
    uint64_t FailedMappings;      // injected failures
};
Counters GetCounters();

// Mappings whose process still has them; of one process, or of all with null.
size_t LiveUserMappings(PEPROCESS process = nullptr);

// The process whose live user mapping contains address, or null.
PEPROCESS ProcessOfUserAddress(const void* address);

// Fault injection: FailNthUserMapping(1) fails the next user mapping, (2)
// the one after it, and so on, once; the mapping raises
// STATUS_INSUFFICIENT_RESOURCES (or bug checks when its caller asked for
// that) before anything is mapped.
void FailNthUserMapping(uint64_t n);
void ClearFaults();

// Internal to the I/O manager: IoFreeMdl reports each MDL it frees.
void OnMdlFreed(PMDL mdl);

}  // namespace mm
