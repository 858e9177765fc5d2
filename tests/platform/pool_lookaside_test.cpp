// Lookaside lists (stale recycled entries, depth, pool accounting under the
// list's tag) and the interlocked lists.
#include <cstring>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ex/pool.h"
#include "machine/thread.h"
#include "support/machine_fixture.h"

namespace {

// Checks that a lookaside list serves allocations from its cache first and goes to the pool on a
// miss, while frees fill the cache up to the list's depth and spill the rest to the pool. Blocks
// are charged to this one tag, so the tests combine the list's own counters with the pool's live
// count, which must be back at zero once a list is deleted. The last two tests cover the
// interlocked lists, whose entries are links embedded in memory the caller owns.
constexpr ULONG ListTag = POOL_TAG('L', 'k', 'T', 's');

class LookasideTest : public MachineTest {
protected:
    void TearDown() override
    {
        // Disarms the tag fault before the base teardown, even when a test stops halfway.
        pool::ClearFaults();
        MachineTest::TearDown();
    }
};

TEST_F(LookasideTest, RecycledEntriesKeepTheirContents)
{
    NPAGED_LOOKASIDE_LIST list;
    // Depth 0 does not turn caching off: the entry freed below is the one handed out next.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 64, ListTag, 0);
    auto* first = static_cast<UCHAR*>(ExAllocateFromNPagedLookasideList(&list));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0x5A, 64);
    ExFreeToNPagedLookasideList(&list, first);

    auto* again = static_cast<UCHAR*>(ExAllocateFromNPagedLookasideList(&list));
    // Has to stop the test on a mismatch, because the byte check only means something if this is
    // the same block.
    ASSERT_EQ(again, first);
    // Only the link word was touched while the entry was cached.
    for (size_t i = sizeof(SLIST_ENTRY); i < 64; ++i)
        ASSERT_EQ(again[i], 0x5A) << "byte " << i;
    ExFreeToNPagedLookasideList(&list, again);
    // Deleting the list gives the cached entry back to the pool, which is why no block remains
    // live under the tag.
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool::LiveBlocks(ListTag), 0u);
}

TEST_F(LookasideTest, KeepsAtMostItsDepthAndFreesTheRestToThePool)
{
    NPAGED_LOOKASIDE_LIST list;
    // Entries of 40 bytes and a depth of 2, small enough for five frees to overflow the cache.
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 40, ListTag, 2);
    std::vector<void*> entries;
    for (int i = 0; i < 5; ++i)
        entries.push_back(ExAllocateFromNPagedLookasideList(&list));
    EXPECT_EQ(pool::LiveBlocks(ListTag), 5u);
    EXPECT_EQ(pool::LiveBytes(ListTag), 5u * 40);
    // Nothing is cached yet, so all five requests go on to the pool: 5 misses, 5 blocks, 200
    // bytes.
    EXPECT_EQ(list.L.AllocateMisses, 5u);

    for (void* e : entries)
        ExFreeToNPagedLookasideList(&list, e);
    EXPECT_EQ(QueryDepthSList(&list.L.ListHead), 2u);
    // Five frees against a depth of 2 leave three that pass through to the pool.
    EXPECT_EQ(list.L.FreeMisses, 3u);
    EXPECT_EQ(pool::LiveBlocks(ListTag), 2u);     // the cached ones still show under the list's tag

    // The first two freed filled the cache; the next two allocations take
    // them back, the third comes from the pool.
    std::set<void*> cached(entries.begin(), entries.begin() + 2);
    void* a = ExAllocateFromNPagedLookasideList(&list);
    void* b = ExAllocateFromNPagedLookasideList(&list);
    void* c = ExAllocateFromNPagedLookasideList(&list);
    // Tests membership only, so the order in which the cache returns its two entries does not
    // matter.
    EXPECT_TRUE(cached.count(a) && cached.count(b));
    // Totals run over the list's whole life: 5 + 3 = 8 allocations, of which 5 + 1 = 6 missed,
    // leaving the two cache hits.
    EXPECT_EQ(list.L.TotalAllocates, 8u);
    EXPECT_EQ(list.L.AllocateMisses, 6u);
    for (void* e : {a, b, c})
        ExFreeToNPagedLookasideList(&list, e);
    ExDeleteNPagedLookasideList(&list);
    EXPECT_EQ(pool::LiveBlocks(ListTag), 0u);
}

TEST_F(LookasideTest, AnEmptyListFailsWithThePoolButACachedEntryStillComes)
{
    NPAGED_LOOKASIDE_LIST list;
    ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, ListTag, 0);
    void* e = ExAllocateFromNPagedLookasideList(&list);
    ExFreeToNPagedLookasideList(&list, e);
    // The list allocates under its own tag, so failing that tag cuts off its supply from the pool
    // but leaves the cache alone.
    pool::FailTag(ListTag);
    // A cache hit makes no pool request and so cannot meet the fault. The next call finds the
    // cache empty, goes to the pool and gets null.
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), e);
    EXPECT_EQ(ExAllocateFromNPagedLookasideList(&list), nullptr);
    pool::ClearFaults();
    ExFreeToNPagedLookasideList(&list, e);
    ExDeleteNPagedLookasideList(&list);
}

// Records how a list calls its custom routines. They are plain functions with no context beyond
// the list pointer, hence the static counters. These are not reset between tests, so another test
// using them would have to compare against a baseline.
struct Callbacks {
    static inline int Allocated = 0;
    static inline int Freed = 0;
    static inline PLOOKASIDE_LIST_EX Seen = nullptr;
    static PVOID Allocate(POOL_TYPE type, SIZE_T size, ULONG tag, PLOOKASIDE_LIST_EX list)
    {
        ++Allocated;
        Seen = list;
        return ExAllocatePoolZero(type, size, tag);
    }
    static VOID Free(PVOID p, PLOOKASIDE_LIST_EX list)
    {
        ++Freed;
        Seen = list;
        // The routine is not given the tag, so it uses the free that accepts any.
        ExFreePool(p);
    }
};

TEST_F(LookasideTest, ExListsUseTheirRoutinesAndDeleteFreesTheCache)
{
    LOOKASIDE_LIST_EX list;
    ASSERT_EQ(ExInitializeLookasideListEx(&list, Callbacks::Allocate, Callbacks::Free, NonPagedPoolNx, 0, 24,
                                          ListTag, 0),
              STATUS_SUCCESS);
    void* a = ExAllocateFromLookasideListEx(&list);
    void* b = ExAllocateFromLookasideListEx(&list);
    // Both requests find an empty cache, so each reaches the custom routine.
    EXPECT_EQ(Callbacks::Allocated, 2);
    EXPECT_EQ(Callbacks::Seen, &list);
    ExFreeToLookasideListEx(&list, a);
    ExFreeToLookasideListEx(&list, b);
    // Two frees, yet the routine has not run: the entries went into the cache. It is called for
    // both when the list is deleted.
    EXPECT_EQ(Callbacks::Freed, 0);
    ExDeleteLookasideListEx(&list);
    EXPECT_EQ(Callbacks::Freed, 2);
    EXPECT_EQ(pool::LiveBlocks(ListTag), 0u);
    // The seventh argument, the tag, is 0 here. The list refuses it with a status, whereas the
    // pool bug-checks on a zero tag.
    EXPECT_EQ(ExInitializeLookasideListEx(&list, nullptr, nullptr, NonPagedPoolNx, 0, 24, 0, 0),
              STATUS_INVALID_PARAMETER);
}

TEST_F(LookasideTest, UseAfterDeleteBugChecks)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A deleted list counts as uninitialised, so it needs a new initialisation before any further
    // use.
    EXPECT_DEATH(
        {
            NPAGED_LOOKASIDE_LIST list;
            ExInitializeNPagedLookasideList(&list, nullptr, nullptr, 0, 32, ListTag, 0);
            ExDeleteNPagedLookasideList(&list);
            ExAllocateFromNPagedLookasideList(&list);
        },
        "not initialised");
    // The list is set up at low IRQL first, so the bug check can come only from the allocation at
    // level 2.
    EXPECT_DEATH(
        {
            PAGED_LOOKASIDE_LIST list;
            ExInitializePagedLookasideList(&list, nullptr, nullptr, 0, 32, ListTag, 0);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocateFromPagedLookasideList(&list);
        },
        "paged lookaside list \\(tag LkTs\\) at IRQL 2");
}

// The list sees only Link; CONTAINING_RECORD goes from a popped link back to the Item and its
// Value.
struct Item {
    SLIST_ENTRY Link;
    int Value;
};

TEST_F(LookasideTest, SListIsLastInFirstOutWithADepth)
{
    // On 64-bit Windows the header is updated by a 16-byte compare-exchange, which needs this
    // alignment.
    alignas(16) SLIST_HEADER head;
    InitializeSListHead(&head);
    Item items[3] = {{{}, 1}, {{}, 2}, {{}, 3}};
    // A push returns the previous first entry: null for an empty list, then items[0] for the
    // second push.
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[0].Link), nullptr);
    EXPECT_EQ(InterlockedPushEntrySList(&head, &items[1].Link), &items[0].Link);
    InterlockedPushEntrySList(&head, &items[2].Link);
    EXPECT_EQ(QueryDepthSList(&head), 3u);
    EXPECT_EQ(CONTAINING_RECORD(InterlockedPopEntrySList(&head), Item, Link)->Value, 3);
    // Detaches the whole chain in one step and leaves the list empty. With 3 already popped, the
    // chain is items[1], then items[0], then null.
    PSLIST_ENTRY rest = InterlockedFlushSList(&head);
    EXPECT_EQ(QueryDepthSList(&head), 0u);
    EXPECT_EQ(InterlockedPopEntrySList(&head), nullptr);
    ASSERT_EQ(rest, &items[1].Link);
    EXPECT_EQ(rest->Next, &items[0].Link);
    EXPECT_EQ(rest->Next->Next, nullptr);
}

TEST_F(LookasideTest, SpinLockListsStayConsistentAcrossThreads)
{
    // Two separate links let one node sit on both lists at the same time.
    struct Node {
        LIST_ENTRY Link;
        SINGLE_LIST_ENTRY Single;
    };
    constexpr int PerThread = 500;
    LIST_ENTRY head;
    SINGLE_LIST_ENTRY stack{};
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    InitializeListHead(&head);
    // Sized once up front: the lists hold pointers into this storage, so it must not reallocate
    // while they are in use.
    std::vector<Node> nodes(2 * PerThread);
    std::vector<machine::Thread> threads;
    for (int t = 0; t < 2; ++t) {
        // The thread index is captured by value because the loop changes it while earlier threads
        // run. The rest is by reference and outlives the threads, which are joined below.
        threads.push_back(machine::StartThread("list writer", [&, t] {
            for (int i = 0; i < PerThread; ++i) {
                // Thread 0 uses nodes 0 to 499 and thread 1 nodes 500 to 999, so only the list
                // heads and neighbouring links are contended, and those are under the lock.
                Node& n = nodes[t * PerThread + i];
                if (i % 2 == 0)
                    ExInterlockedInsertTailList(&head, &n.Link, &lock);
                else
                    ExInterlockedInsertHeadList(&head, &n.Link, &lock);
                // Both lists share the same spin lock, so every change to either must pass it.
                ExInterlockedPushEntryList(&stack, &n.Single, &lock);
            }
        }));
    }
    for (machine::Thread& t : threads)
        t.Join();
    int listed = 0, stacked = 0;
    // Draining until null counts what is linked. A lost update would show as fewer than the 1000
    // nodes inserted.
    while (ExInterlockedRemoveHeadList(&head, &lock) != nullptr)
        ++listed;
    while (ExInterlockedPopEntryList(&stack, &lock) != nullptr)
        ++stacked;
    EXPECT_EQ(listed, 2 * PerThread);
    EXPECT_EQ(stacked, 2 * PerThread);
    EXPECT_TRUE(IsListEmpty(&head));
}

}  // namespace
