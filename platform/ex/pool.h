// Pool accounting, fault injection and leak report, for the machine, the other
// stand-ins and tests. The pool itself is ExAllocatePool2 and friends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <wdm.h>

namespace pool {

// Larger requests fail, as a real non-paged pool would; the host would
// otherwise hand out overcommitted memory.
constexpr SIZE_T MaxAllocationBytes = SIZE_T(1) << 30;

struct BlockInfo {
    const void* Address;
    ULONG Tag;
    SIZE_T Size;
    POOL_FLAGS Flags;
    uint64_t Sequence;      // allocation number since the process began, from 1
};

struct TagStats {
    SIZE_T LiveBlocks;
    SIZE_T LiveBytes;
    uint64_t Allocations;   // successful, since the process began
    uint64_t Frees;
    uint64_t Failures;      // injected or refused
};

// True when p is the start of a live pool block.
bool Owns(const void* p);
// The size asked for the live pool block that starts at p; false when p
// starts none (then *size is 0).
bool BlockSize(const void* p, SIZE_T* size);

TagStats StatsForTag(ULONG tag);
SIZE_T LiveBlocks(ULONG tag);
SIZE_T LiveBytes(ULONG tag);
SIZE_T TotalLiveBlocks();
SIZE_T TotalLiveBytes();
uint64_t TotalFailures();
// The sequence number the next allocation gets; blocks with a number at or
// above a mark were allocated after it.
uint64_t NextSequence();
// Live blocks, oldest first; those allocated at or after the mark only.
std::vector<BlockInfo> LiveBlocksSince(uint64_t mark = 0);
// The first live block (in no particular order) that test accepts, without
// copying or sorting the live set; false when none does.
bool FindLiveBlock(bool (*test)(const BlockInfo& block, const void* context), const void* context, BlockInfo* found);

// Called for every block being freed, after the pool's checks and before its
// memory goes back to the host heap; the memory manager undoes its own use
// of the block's pages there.
void SetFreeHook(void (*hook)(void* block, SIZE_T size));

// Fault injection. FailNthAllocation(1) fails the next allocation, (2) the
// one after it, and so on; it fires once. FailTag fails every allocation with
// that tag until cleared. Lookaside lists reach the pool only when their cache
// is empty.
void FailNthAllocation(uint64_t n);
// An allocation the platform never lets fail (the I/O manager's cleanup and
// close requests come from a reserve it keeps for them): accounted like any
// other block, but no injected fault reaches it. Only the stand-ins call it.
PVOID AllocateFromReserve(POOL_FLAGS flags, SIZE_T size, ULONG tag);
void FailTag(ULONG tag);
void ClearTagFailure(ULONG tag);
void ClearFaults();

// Checks every live block's guard bytes; an overrun is a bug check.
void CheckAllBlocks();

// Leak report: the blocks still live that were allocated since the report's
// session began (machine start). Printed to stderr at machine shutdown and
// kept until the next shutdown.
struct LeakReport {
    std::vector<BlockInfo> Blocks;
    SIZE_T Bytes = 0;
};
void BeginSession();            // called at machine start
LeakReport EndSession();        // called at machine shutdown: reports and prints
const LeakReport& LastLeakReport();

std::string TagText(ULONG tag);   // "USBA" for 0x41425355; unprintable bytes as '.'

}  // namespace pool
