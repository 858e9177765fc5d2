// The pool: host heap blocks with a side table of live blocks.
//
// Every block is followed by guard bytes that are checked when it is freed, so
// an overrun shows at the free instead of corrupting a neighbour silently.
// Freed addresses are remembered (a bounded history) to tell a double free
// from a pointer the pool never handed out.
//
// Parameter 1 of BAD_POOL_CALLER, as this pool uses it:
//   0x07 block already freed        0x08 allocation at a bad IRQL
//   0x09 free at a bad IRQL         0x0A free with a tag other than the block's
//   0x46 address not a pool block   0x9B allocation with a zero tag
//   0x9C invalid pool flags or type  0x9D lookaside list not initialised
#include "ex/pool.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ex/exutil.h"
#include "machine/machine.h"

#include "machine/sanitizer.h"

#if FENLOW_ASAN
#include <sanitizer/asan_interface.h>
// The guard bytes are poisoned, so AddressSanitizer reports a read past a
// block at once; the free-time check only sees writes.
#define POOL_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define POOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POOL_POISON(p, n) ((void)(p), (void)(n))
#define POOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace pool {
namespace {

constexpr ULONG_PTR CallerFreedTwice = 0x07;
constexpr ULONG_PTR CallerAllocateIrql = 0x08;
constexpr ULONG_PTR CallerFreeIrql = 0x09;
constexpr ULONG_PTR CallerWrongTag = 0x0A;
constexpr ULONG_PTR CallerBadAddress = 0x46;
constexpr ULONG_PTR CallerZeroTag = 0x9B;
constexpr ULONG_PTR CallerBadFlags = 0x9C;
constexpr ULONG_PTR HeaderGuardOverrun = 0x20;

constexpr size_t GuardBytes = 16;
constexpr UCHAR GuardFill = 0xFD;
constexpr UCHAR UninitializedFill = 0xA5;  // what "not initialised" looks like
constexpr UCHAR FreedFill = 0xDD;
constexpr size_t CacheLineBytes = 64;
constexpr size_t FreedHistory = 1 << 16;

constexpr POOL_FLAGS PoolTypeFlags = POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
constexpr POOL_FLAGS KnownFlags = POOL_FLAG_USE_QUOTA | POOL_FLAG_UNINITIALIZED | POOL_FLAG_SESSION |
                                  POOL_FLAG_CACHE_ALIGNED | PoolTypeFlags;
constexpr ULONG NoneTag = POOL_TAG('N', 'o', 'n', 'e');

struct Block {
    ULONG Tag;
    SIZE_T Size;
    POOL_FLAGS Flags;
    uint64_t Sequence;
};

// The addresses of the last FreedHistory frees, less those handed out again:
// a ring in free order and an open-addressed table to look them up, both
// sized once, so that a free allocates nothing of the host heap (a free that
// allocated would leave every stretch of work with more allocations than
// frees, however it ended). Addresses are kept inverted: they are of freed
// blocks, and a leak checker that scans the heap need not follow them.
class FreedHistoryTable {
public:
    FreedHistoryTable() : Ring(FreedHistory), Slots(TableSize) {}

    bool Contains(const void* p) const { return Find(Key(p)) != nullptr; }

    // A free: remembered, the oldest free forgotten once the ring is full.
    void Add(const void* p)
    {
        Entry& oldest = Ring[Next];
        if (oldest.Key) {
            const Entry* e = Find(oldest.Key);
            if (e && e->Number == oldest.Number)
                Erase(oldest.Key);
        }
        const uintptr_t key = Key(p);
        const uint64_t n = ++Count;
        oldest = Entry{key, n};
        Next = (Next + 1) % FreedHistory;
        size_t i = Home(key);
        while (Slots[i].Key && Slots[i].Key != key)
            i = (i + 1) & (TableSize - 1);
        Slots[i] = Entry{key, n};
    }

    // The address was handed out again.
    void Erase(const void* p) { Erase(Key(p)); }

private:
    struct Entry {
        uintptr_t Key = 0;     // the inverted address; 0: none
        uint64_t Number = 0;   // the free's number
    };
    // At most FreedHistory entries: the table stays at most half full.
    static constexpr size_t TableSize = FreedHistory * 2;

    static uintptr_t Key(const void* p) { return ~reinterpret_cast<uintptr_t>(p); }
    static size_t Home(uintptr_t key) { return (key * 0x9E3779B97F4A7C15ull >> 32) & (TableSize - 1); }

    const Entry* Find(uintptr_t key) const
    {
        for (size_t i = Home(key); Slots[i].Key; i = (i + 1) & (TableSize - 1))
            if (Slots[i].Key == key)
                return &Slots[i];
        return nullptr;
    }

    void Erase(uintptr_t key)
    {
        size_t i = Home(key);
        while (Slots[i].Key != key) {
            if (!Slots[i].Key)
                return;
            i = (i + 1) & (TableSize - 1);
        }
        // Backward shift: every entry after the hole that may sit in it moves up.
        for (size_t j = (i + 1) & (TableSize - 1); Slots[j].Key; j = (j + 1) & (TableSize - 1)) {
            const size_t home = Home(Slots[j].Key);
            if (((j - home) & (TableSize - 1)) >= ((j - i) & (TableSize - 1))) {
                Slots[i] = Slots[j];
                i = j;
            }
        }
        Slots[i] = Entry{};
    }

    std::vector<Entry> Ring;    // in free order from Next
    std::vector<Entry> Slots;
    size_t Next = 0;
    uint64_t Count = 0;
};

struct State {
    std::mutex Lock;
    std::unordered_map<const void*, Block> Live;
    FreedHistoryTable Freed;
    std::map<ULONG, TagStats> Tags;
    uint64_t NextSequence = 1;
    uint64_t Attempts = 0;
    uint64_t FailAtAttempt = 0;  // 0: none armed
    std::unordered_set<ULONG> FailTags;
    uint64_t Failures = 0;
    SIZE_T TotalBlocks = 0;
    SIZE_T TotalBytes = 0;
    uint64_t SessionMark = 1;
    LeakReport Last;
};

// Never destroyed: operator delete reaches the pool during static destruction.
State& S()
{
    static State* state = new State;
    return *state;
}

std::atomic<size_t> LiveCount{0};
std::atomic<void (*)(void*, SIZE_T)> FreeHook{nullptr};

// Set while this thread holds the pool lock. The pool's own tables allocate
// from the host heap, and the test executables' global operator delete asks
// Owns() about every pointer: a free from inside the pool is never a pool
// block, and must not take the lock again.
thread_local int InsidePool = 0;

// The pool lock, marking the thread as inside the pool while held.
class Locked {
public:
    explicit Locked(State& s) : Hold(s.Lock) { ++InsidePool; }
    ~Locked()
    {
        if (Hold.owns_lock())
            --InsidePool;
    }
    void unlock()
    {
        --InsidePool;
        Hold.unlock();
    }

private:
    std::unique_lock<std::mutex> Hold;
};

bool IsPaged(POOL_FLAGS flags)
{
    return (flags & POOL_FLAG_PAGED) != 0;
}

void CheckGuard(const void* p, const Block& b)
{
    const UCHAR* guard = static_cast<const UCHAR*>(p) + b.Size;
    POOL_UNPOISON(guard, GuardBytes);
    for (size_t i = 0; i < GuardBytes; ++i) {
        if (guard[i] != GuardFill) {
            ex::BugCheck(ex::BugCheckBadPoolHeader, HeaderGuardOverrun, reinterpret_cast<ULONG_PTR>(p), b.Size,
                         b.Tag, "pool",
                         "block %p (tag %s, %zu bytes, #%" PRIu64 ") was written past its end at byte +%zu", p,
                         TagText(b.Tag).c_str(), b.Size, b.Sequence, b.Size + i);
        }
    }
    POOL_POISON(guard, GuardBytes);
}

PVOID Allocate(POOL_FLAGS flags, SIZE_T size, ULONG tag, bool reserve = false)
{
    if (tag == 0)
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerZeroTag, 0, flags, size, "pool",
                     "allocation of %zu bytes with a zero tag", size);
    POOL_FLAGS type = flags & PoolTypeFlags;
    if ((flags & ~KnownFlags) != 0 || (type != POOL_FLAG_NON_PAGED && type != POOL_FLAG_NON_PAGED_EXECUTE &&
                                       type != POOL_FLAG_PAGED))
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerBadFlags, static_cast<ULONG_PTR>(flags), tag, size, "pool",
                     "invalid pool flags 0x%llx (tag %s)", static_cast<unsigned long long>(flags),
                     TagText(tag).c_str());
    KIRQL irql = ex::CurrentIrql();
    if (irql > DISPATCH_LEVEL || (IsPaged(flags) && irql >= DISPATCH_LEVEL))
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerAllocateIrql, irql, static_cast<ULONG_PTR>(flags), tag, "pool",
                     "%s allocation (tag %s) at IRQL %u", IsPaged(flags) ? "paged" : "non-paged",
                     TagText(tag).c_str(), irql);

    State& s = S();
    {
        Locked hold(s);
        // The reserve is not an attempt: injected faults neither reach it nor wait for it.
        bool fail = size > MaxAllocationBytes;
        if (!reserve) {
            ++s.Attempts;
            fail = fail || s.FailTags.count(tag) != 0;
            if (s.FailAtAttempt != 0 && s.Attempts == s.FailAtAttempt) {
                s.FailAtAttempt = 0;
                fail = true;
            }
        }
        if (fail) {
            ++s.Failures;
            ++s.Tags[tag].Failures;
            return nullptr;
        }
    }

    size_t total = size + GuardBytes;
    void* p;
    // As on the platform, a block of a page or more starts on a page and owns
    // its pages, so the memory manager can map them into a process.
    if (size >= PAGE_SIZE)
        p = std::aligned_alloc(PAGE_SIZE, (total + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE);
    else if (flags & POOL_FLAG_CACHE_ALIGNED)
        p = std::aligned_alloc(CacheLineBytes, (total + CacheLineBytes - 1) / CacheLineBytes * CacheLineBytes);
    else
        p = std::malloc(total);
    if (p == nullptr) {
        Locked hold(s);
        ++s.Failures;
        ++s.Tags[tag].Failures;
        return nullptr;
    }
    std::memset(p, (flags & POOL_FLAG_UNINITIALIZED) ? UninitializedFill : 0, size);
    std::memset(static_cast<UCHAR*>(p) + size, GuardFill, GuardBytes);
    POOL_POISON(static_cast<UCHAR*>(p) + size, GuardBytes);

    Locked hold(s);
    Block b{tag, size, flags, s.NextSequence++};
    s.Live.emplace(p, b);
    s.Freed.Erase(p);
    TagStats& t = s.Tags[tag];
    ++t.LiveBlocks;
    t.LiveBytes += size;
    ++t.Allocations;
    ++s.TotalBlocks;
    s.TotalBytes += size;
    LiveCount.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void Free(PVOID p, ULONG tag)
{
    State& s = S();
    Block b;
    {
        Locked hold(s);
        auto it = s.Live.find(p);
        if (it == s.Live.end()) {
            bool freedBefore = s.Freed.Contains(p);
            hold.unlock();
            if (freedBefore)
                ex::BugCheck(ex::BugCheckBadPoolCaller, CallerFreedTwice, 0, reinterpret_cast<ULONG_PTR>(p), tag,
                             "pool", "block %p freed twice", p);
            ex::BugCheck(ex::BugCheckBadPoolCaller, CallerBadAddress, reinterpret_cast<ULONG_PTR>(p), 0, tag,
                         "pool", "free of %p, which the pool did not hand out", p);
        }
        b = it->second;
        if (tag != 0 && tag != b.Tag) {
            hold.unlock();
            ex::BugCheck(ex::BugCheckBadPoolCaller, CallerWrongTag, reinterpret_cast<ULONG_PTR>(p), tag, b.Tag,
                         "pool", "block %p of tag %s freed with tag %s", p, TagText(b.Tag).c_str(),
                         TagText(tag).c_str());
        }
        KIRQL irql = ex::CurrentIrql();
        if (irql > DISPATCH_LEVEL || (IsPaged(b.Flags) && irql >= DISPATCH_LEVEL)) {
            hold.unlock();
            ex::BugCheck(ex::BugCheckBadPoolCaller, CallerFreeIrql, irql, static_cast<ULONG_PTR>(b.Flags),
                         reinterpret_cast<ULONG_PTR>(p), "pool", "%s block %p (tag %s) freed at IRQL %u",
                         IsPaged(b.Flags) ? "paged" : "non-paged", p, TagText(b.Tag).c_str(), irql);
        }
        CheckGuard(p, b);
        s.Live.erase(it);
        s.Freed.Add(p);
        TagStats& t = s.Tags[b.Tag];
        --t.LiveBlocks;
        t.LiveBytes -= b.Size;
        ++t.Frees;
        --s.TotalBlocks;
        s.TotalBytes -= b.Size;
        LiveCount.fetch_sub(1, std::memory_order_relaxed);
    }
    if (auto hook = FreeHook.load(std::memory_order_acquire))
        hook(p, b.Size);
    std::memset(p, FreedFill, b.Size);
    POOL_UNPOISON(static_cast<UCHAR*>(p) + b.Size, GuardBytes);
    std::free(p);
}

POOL_FLAGS FlagsForType(POOL_TYPE type)
{
    ULONG t = static_cast<ULONG>(type);
    // Bit 0 selects paged pool, bit 2 cache alignment; the rest (must-succeed,
    // session, NX) change nothing here.
    POOL_FLAGS flags = (t & 1) ? POOL_FLAG_PAGED : POOL_FLAG_NON_PAGED;
    if (t & 4)
        flags |= POOL_FLAG_CACHE_ALIGNED;
    return flags;
}

}  // namespace

bool Owns(const void* p)
{
    if (p == nullptr || InsidePool != 0 || LiveCount.load(std::memory_order_relaxed) == 0)
        return false;
    State& s = S();
    Locked hold(s);
    return s.Live.count(p) != 0;
}

bool BlockSize(const void* p, SIZE_T* size)
{
    *size = 0;
    if (p == nullptr || InsidePool != 0 || LiveCount.load(std::memory_order_relaxed) == 0)
        return false;
    State& s = S();
    Locked hold(s);
    auto it = s.Live.find(p);
    if (it == s.Live.end())
        return false;
    *size = it->second.Size;
    return true;
}

TagStats StatsForTag(ULONG tag)
{
    State& s = S();
    Locked hold(s);
    auto it = s.Tags.find(tag);
    return it == s.Tags.end() ? TagStats{} : it->second;
}

SIZE_T LiveBlocks(ULONG tag)
{
    return StatsForTag(tag).LiveBlocks;
}

SIZE_T LiveBytes(ULONG tag)
{
    return StatsForTag(tag).LiveBytes;
}

SIZE_T TotalLiveBlocks()
{
    State& s = S();
    Locked hold(s);
    return s.TotalBlocks;
}

SIZE_T TotalLiveBytes()
{
    State& s = S();
    Locked hold(s);
    return s.TotalBytes;
}

uint64_t TotalFailures()
{
    State& s = S();
    Locked hold(s);
    return s.Failures;
}

uint64_t NextSequence()
{
    State& s = S();
    Locked hold(s);
    return s.NextSequence;
}

std::vector<BlockInfo> LiveBlocksSince(uint64_t mark)
{
    State& s = S();
    std::vector<BlockInfo> out;
    {
        Locked hold(s);
        for (const auto& [p, b] : s.Live)
            if (b.Sequence >= mark)
                out.push_back(BlockInfo{p, b.Tag, b.Size, b.Flags, b.Sequence});
    }
    std::sort(out.begin(), out.end(), [](const BlockInfo& a, const BlockInfo& b) { return a.Sequence < b.Sequence; });
    return out;
}

bool FindLiveBlock(bool (*test)(const BlockInfo& block, const void* context), const void* context, BlockInfo* found)
{
    State& s = S();
    Locked hold(s);
    for (const auto& [p, b] : s.Live) {
        BlockInfo info{p, b.Tag, b.Size, b.Flags, b.Sequence};
        if (test(info, context)) {
            *found = info;
            return true;
        }
    }
    return false;
}

void SetFreeHook(void (*hook)(void* block, SIZE_T size))
{
    FreeHook.store(hook, std::memory_order_release);
}

void FailNthAllocation(uint64_t n)
{
    State& s = S();
    Locked hold(s);
    s.FailAtAttempt = n == 0 ? 0 : s.Attempts + n;
}

PVOID AllocateFromReserve(POOL_FLAGS flags, SIZE_T size, ULONG tag)
{
    PVOID p = Allocate(flags, size, tag, true);
    if (!p)
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerBadFlags, static_cast<ULONG_PTR>(flags), tag, size, "pool",
                     "must-succeed allocation of %zu bytes (tag %s) failed", size, TagText(tag).c_str());
    return p;
}

void FailTag(ULONG tag)
{
    State& s = S();
    Locked hold(s);
    s.FailTags.insert(tag);
}

void ClearTagFailure(ULONG tag)
{
    State& s = S();
    Locked hold(s);
    s.FailTags.erase(tag);
}

void ClearFaults()
{
    State& s = S();
    Locked hold(s);
    s.FailTags.clear();
    s.FailAtAttempt = 0;
}

void CheckAllBlocks()
{
    State& s = S();
    Locked hold(s);
    for (const auto& [p, b] : s.Live)
        CheckGuard(p, b);
}

void BeginSession()
{
    State& s = S();
    Locked hold(s);
    s.SessionMark = s.NextSequence;
}

LeakReport EndSession()
{
    uint64_t mark;
    {
        State& s = S();
        Locked hold(s);
        mark = s.SessionMark;
    }
    LeakReport report;
    report.Blocks = LiveBlocksSince(mark);
    for (const BlockInfo& b : report.Blocks)
        report.Bytes += b.Size;
    if (!report.Blocks.empty()) {
        ex::Diagnostic("pool", "%zu block(s), %zu bytes still allocated at shutdown:", report.Blocks.size(),
                       report.Bytes);
        for (const BlockInfo& b : report.Blocks)
            ex::Diagnostic("pool", "  leak: tag %s size %zu seq %" PRIu64 " at %p", TagText(b.Tag).c_str(), b.Size,
                           b.Sequence, b.Address);
    }
    State& s = S();
    Locked hold(s);
    s.Last = report;
    s.SessionMark = s.NextSequence;
    return report;
}

const LeakReport& LastLeakReport()
{
    return S().Last;
}

std::string TagText(ULONG tag)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((tag >> (8 * i)) & 0xFF);
        text += (c >= 0x20 && c < 0x7F) ? c : '.';
    }
    return text;
}

}  // namespace pool

extern "C" {

PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    return pool::Allocate(Flags, NumberOfBytes, Tag);
}

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return pool::Allocate(pool::FlagsForType(PoolType) | POOL_FLAG_UNINITIALIZED, NumberOfBytes, Tag);
}

PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return pool::Allocate(pool::FlagsForType(PoolType) | POOL_FLAG_UNINITIALIZED, NumberOfBytes, Tag);
}

PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return pool::Allocate(pool::FlagsForType(PoolType), NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes)
{
    return pool::Allocate(pool::FlagsForType(PoolType) | POOL_FLAG_UNINITIALIZED, NumberOfBytes, pool::NoneTag);
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag)
{
    pool::Free(P, Tag);
}

VOID ExFreePool(PVOID P)
{
    pool::Free(P, 0);
}

}  // extern "C"

namespace {

// The lowest order: the pool starts first and its shutdown, the leak report,
// runs last, after every other area has released what it holds.
constexpr int PoolOrder = machine::ServicesOrder - 1000;

void StartPool(machine::Machine&)
{
    pool::ClearFaults();
    pool::BeginSession();
}

void StopPool(machine::Machine&)
{
    pool::EndSession();
    pool::ClearFaults();
}

const bool Registered = (machine::RegisterSubsystem(PoolOrder, StartPool, StopPool), true);

}  // namespace
