// The pool: zero fill, per-tag accounting, fault injection, the size cap, the
// checks that bug-check, and the leak report at machine shutdown.
#include <cstdlib>
#include <functional>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ex/pool.h"
#include "machine/sanitizer.h"
#include "support/machine_fixture.h"

#if FENLOW_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Drives the pool through the driver-facing Ex calls and reads the effects back through the pool::
// queries for counts, failures and ownership. Counters and armed faults are shared by all callers,
// so tests compare against a baseline taken first or rely on a tag having no live blocks, and the
// fixture disarms faults after each test. Misuse that bug-checks runs inside death-test children,
// so it ends the child and not the run. The leak test reboots the machine, because the report is
// produced at shutdown.
constexpr ULONG TagA = POOL_TAG('T', 's', 't', 'A');
constexpr ULONG TagB = POOL_TAG('T', 's', 't', 'B');

// True only if all n bytes match; an n of 0 gives true. A negated check therefore needs just one
// differing byte to pass.
bool AllBytes(const void* p, size_t n, UCHAR value)
{
    const UCHAR* b = static_cast<const UCHAR*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i] != value)
            return false;
    return true;
}

class PoolTest : public MachineTest {
protected:
    void TearDown() override
    {
        // Runs before the base teardown so that an armed fault cannot hit allocations made there.
        // It also covers tests that end with a fault still armed or leave early through an ASSERT.
        pool::ClearFaults();
        MachineTest::TearDown();
    }
};

TEST_F(PoolTest, Pool2ZeroFillsAndTheOlderInterfaceDoesNot)
{
    void* zeroed = ExAllocatePool2(POOL_FLAG_NON_PAGED, 100, TagA);
    void* paged = ExAllocatePool2(POOL_FLAG_PAGED, 100, TagA);
    void* raw = ExAllocatePoolWithTag(NonPagedPoolNx, 100, TagA);
    void* uninitialized = ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, 100, TagA);
    void* zero = ExAllocatePoolZero(NonPagedPoolNx, 100, TagA);
    ASSERT_TRUE(zeroed && paged && raw && uninitialized && zero);
    EXPECT_TRUE(AllBytes(zeroed, 100, 0));
    EXPECT_TRUE(AllBytes(paged, 100, 0));
    EXPECT_TRUE(AllBytes(zero, 100, 0));
    // Code that relies on zeroed memory from these must show its fault here.
    EXPECT_FALSE(AllBytes(raw, 100, 0));
    // One nonzero byte among the 100 is enough here, so this does not depend on which fill the
    // pool uses.
    EXPECT_FALSE(AllBytes(uninitialized, 100, 0));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(zeroed) % 16, 0u);
    for (void* p : {zeroed, paged, raw, uninitialized, zero})
        ExFreePoolWithTag(p, TagA);
}

TEST_F(PoolTest, CountsLiveBlocksAndBytesPerTag)
{
    // TagA is measured against this snapshot, so blocks already live under it do not matter. TagB
    // is compared with plain 1 and 7 below, which holds only if nothing of that tag is live yet.
    pool::TagStats a0 = pool::StatsForTag(TagA);
    SIZE_T total0 = pool::TotalLiveBlocks();
    void* a1 = ExAllocatePool2(POOL_FLAG_NON_PAGED, 10, TagA);
    void* a2 = ExAllocatePool2(POOL_FLAG_NON_PAGED, 20, TagA);
    void* b1 = ExAllocatePool2(POOL_FLAG_NON_PAGED, 7, TagB);
    EXPECT_EQ(pool::LiveBlocks(TagA), a0.LiveBlocks + 2);
    // Bytes are counted as requested, without rounding or guard bytes: 10 + 20 = 30, and 20 once
    // a1 is freed.
    EXPECT_EQ(pool::LiveBytes(TagA), a0.LiveBytes + 30);
    EXPECT_EQ(pool::LiveBlocks(TagB), 1u);
    EXPECT_EQ(pool::LiveBytes(TagB), 7u);
    EXPECT_EQ(pool::TotalLiveBlocks(), total0 + 3);
    EXPECT_TRUE(pool::Owns(a2));
    // Ownership means the exact start address; a pointer into the middle of a live block does not
    // count.
    EXPECT_FALSE(pool::Owns(static_cast<char*>(a2) + 1));

    ExFreePoolWithTag(a1, TagA);
    ExFreePool(b1);     // tag 0: any tag
    EXPECT_EQ(pool::LiveBlocks(TagA), a0.LiveBlocks + 1);
    EXPECT_EQ(pool::LiveBytes(TagA), a0.LiveBytes + 20);
    EXPECT_EQ(pool::LiveBlocks(TagB), 0u);
    // Allocations and Frees only accumulate: two allocations and one free by now, while the live
    // count stands one above the baseline.
    EXPECT_EQ(pool::StatsForTag(TagA).Allocations, a0.Allocations + 2);
    EXPECT_EQ(pool::StatsForTag(TagA).Frees, a0.Frees + 1);
    // Only the address value is looked up, so the freed memory is not touched.
    EXPECT_FALSE(pool::Owns(a1));
    // Tag 0 matches any tag through this call as well, not just through ExFreePool.
    ExFreePoolWithTag(a2, 0);
    EXPECT_EQ(pool::TotalLiveBlocks(), total0);
}

// One scenario: Arm sets the faults, then Tags[i] is allocated and must succeed exactly when
// Succeeds[i] is true. The loop is bounded by Tags, so both vectors need the same length.
struct FaultRow {
    const char* Name;
    std::function<void()> Arm;
    std::vector<ULONG> Tags;        // one allocation each, in order
    std::vector<bool> Succeeds;
};

TEST_F(PoolTest, FaultInjectionFailsExactlyTheChosenAllocations)
{
    // The countdown starts when armed, runs across tags and fires once. In "third" the requests A
    // and B pass, the third (A) fails and the fourth passes. A tag fault instead fails each
    // request of its tag, as both TagB requests in "tag" show.
    const FaultRow rows[] = {
        {"next", [] { pool::FailNthAllocation(1); }, {TagA, TagA, TagA}, {false, true, true}},
        {"third", [] { pool::FailNthAllocation(3); }, {TagA, TagB, TagA, TagB}, {true, true, false, true}},
        {"tag", [] { pool::FailTag(TagB); }, {TagA, TagB, TagA, TagB}, {true, false, true, false}},
        {"tag and nth",
         [] {
             // Both faults are armed together: the first A passes, the second A is request number
             // 2 and fails, B fails by its tag, and the last A passes because the countdown is
             // spent.
             pool::FailTag(TagB);
             pool::FailNthAllocation(2);
         },
         {TagA, TagA, TagB, TagA},
         {true, false, false, true}},
        {"cleared",
         [] {
             pool::FailTag(TagA);
             pool::FailNthAllocation(1);
             pool::ClearFaults();
         },
         {TagA, TagA},
         {true, true}},
    };
    for (const FaultRow& row : rows) {
        SCOPED_TRACE(row.Name);
        row.Arm();
        // The failure count runs on across rows, so each row looks only at its own increase.
        uint64_t failures = pool::TotalFailures();
        // Counts the nulls really returned, so the check after the loop ties the pool's own
        // counter to what the caller saw. For "tag and nth" both come to 2.
        size_t expectedFailures = 0;
        for (size_t i = 0; i < row.Tags.size(); ++i) {
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, row.Tags[i]);
            EXPECT_EQ(p != nullptr, row.Succeeds[i]) << "allocation " << i;
            if (p != nullptr)
                ExFreePoolWithTag(p, row.Tags[i]);
            else
                ++expectedFailures;
        }
        EXPECT_EQ(pool::TotalFailures() - failures, expectedFailures);
        // A tag fault stays armed after it has fired; without this, one row's tag fault would leak
        // into the next row.
        pool::ClearFaults();
    }
}

// The reserve serves what the platform never lets fail: injected faults pass
// it by, and its blocks are ordinary pool blocks.
TEST_F(PoolTest, TheReserveIsNotReachedByInjectedFaults)
{
    // Either fault alone would fail an ordinary TagA request, so a block coming back shows that
    // the reserve ignores both.
    pool::FailTag(TagA);
    pool::FailNthAllocation(1);
    uint64_t failures = pool::TotalFailures();
    void* p = pool::AllocateFromReserve(POOL_FLAG_NON_PAGED, 32, TagA);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllBytes(p, 32, 0));
    EXPECT_EQ(pool::LiveBlocks(TagA), 1u);
    // Passing a fault by is not a failure, so the counter must not move.
    EXPECT_EQ(pool::TotalFailures(), failures);
    ExFreePoolWithTag(p, TagA);
    // TagB is not the failing tag, so only the countdown can cause this null. It proves that the
    // reserve allocation did not use up the count of 1.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, 16, TagB), nullptr) << "the armed fault is still there";
}

#if FENLOW_ASAN
// Whichever compiler built it, a read past a block is caught where it happens.
TEST_F(PoolTest, GuardBytesArePoisonedUnderAddressSanitizer)
{
    auto* p = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, TagA));
    ASSERT_NE(p, nullptr);
    // For 24 bytes the last valid offset is 23 and the guard starts at 24, so the two checks pin
    // the boundary from both sides.
    EXPECT_FALSE(__asan_address_is_poisoned(p + 23));
    EXPECT_TRUE(__asan_address_is_poisoned(p + 24));
    ExFreePoolWithTag(p, TagA);
}
#endif

TEST_F(PoolTest, RequestsAboveOneGibibyteFail)
{
    uint64_t failures = pool::StatsForTag(TagA).Failures;
    // One byte over the cap is the smallest request that must fail.
    EXPECT_EQ(ExAllocatePool2(POOL_FLAG_NON_PAGED, pool::MaxAllocationBytes + 1, TagA), nullptr);
    // This size is 2^32, whose low 32 bits are zero. Cut to 32 bits it would look like the
    // zero-byte request below, which succeeds. The cast makes the shift happen in SIZE_T, since 4
    // << 30 does not fit an int.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPoolNx, SIZE_T(4) << 30, TagA), nullptr);
    EXPECT_EQ(pool::StatsForTag(TagA).Failures, failures + 2);
    // A zero-byte request still yields a real block that has to be freed.
    void* empty = ExAllocatePool2(POOL_FLAG_NON_PAGED, 0, TagA);
    EXPECT_NE(empty, nullptr);
    ExFreePoolWithTag(empty, TagA);
}

TEST_F(PoolTest, MisuseBugChecks)
{
    // In this style the child starts the test binary afresh instead of continuing from a bare
    // fork, which matters when the process may have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA);
            ExFreePoolWithTag(p, TagA);
            ExFreePoolWithTag(p, TagA);
        },
        "BAD_POOL_CALLER.*freed twice");
    EXPECT_DEATH(
        {
            void* foreign = std::malloc(8);
            ExFreePool(foreign);
        },
        "did not hand out");
    // A nonzero tag given to the free must equal the block's own, and the report names both.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA);
            ExFreePoolWithTag(p, TagB);
        },
        "of tag TstA freed with tag TstB");
    EXPECT_DEATH(ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, 0), "zero tag");
    EXPECT_DEATH(ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_PAGED, 8, TagA), "invalid pool flags");
    // Index 8 is the first byte past an 8-byte block. Without AddressSanitizer the write goes
    // through and the damage is found when the block is freed.
    EXPECT_DEATH(
        {
            void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA);
            static_cast<UCHAR*>(p)[8] = 1;
            ExFreePoolWithTag(p, TagA);
        },
        // AddressSanitizer, which sees the poisoned guard, stops the write itself.
        "written past its end at byte \\+8|use-after-poison");
    // DISPATCH_LEVEL is 2, too high for paged pool. The IRQL is not lowered again because the
    // child is expected to die in the allocation.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ExAllocatePool2(POOL_FLAG_PAGED, 8, TagA);
        },
        "paged allocation \\(tag TstA\\) at IRQL 2");
    // One level above DISPATCH_LEVEL is too high even for non-paged pool;
    // NonPagedPoolServesDispatchLevel covers the highest level that works.
    EXPECT_DEATH(
        {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL + 1, &old);
            ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA);
        },
        "non-paged allocation \\(tag TstA\\) at IRQL 3");
}

// The pool remembers the last 65536 frees: a block freed again within them
// is a double free, one freed before them an address it does not know. The
// other blocks are of another size, so the host heap does not hand out the
// freed block's address to them.
TEST_F(PoolTest, ASecondFreeIsToldWithinTheLast65536Frees)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The edge lies between 65535 and 65536. With 65535 frees in between, p's own free is the
    // oldest of 65536 remembered; one more pushes it out and the report changes.
    struct Row {
        ULONG freesBetween;
        const char* report;
    } rows[] = {
        {0, "freed twice"},
        {1000, "freed twice"},
        {65535, "freed twice"},
        {65536, "did not hand out"},
        {70000, "did not hand out"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.freesBetween);
        // Each row runs in its own child process, so the frees of one row do not add to the
        // history of the next.
        EXPECT_DEATH(
            {
                void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 8, TagA);
                ExFreePoolWithTag(p, TagA);
                for (ULONG i = 0; i < row.freesBetween; ++i)
                    ExFreePoolWithTag(ExAllocatePool2(POOL_FLAG_NON_PAGED, 200, TagB), TagB);
                ExFreePoolWithTag(p, TagA);
            },
            row.report);
    }
}

TEST_F(PoolTest, NonPagedPoolServesDispatchLevel)
{
    KIRQL old;
    // Allocation and free both happen at the raised level, so both are shown to work there. The
    // level is restored before the fixture tears down.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, 32, TagA);
    EXPECT_NE(p, nullptr);
    ExFreePoolWithTag(p, TagA);
    KeLowerIrql(old);
}

TEST_F(PoolTest, LeakReportAtShutdownListsTheBlocksLeftBehind)
{
    void* freed = ExAllocatePool2(POOL_FLAG_NON_PAGED, 11, TagA);
    // Reads the number the next allocation will get. It has to come after the first block and
    // directly before the leaked one, with no allocation in between.
    uint64_t sequence = pool::NextSequence();
    void* leaked = ExAllocatePool2(POOL_FLAG_NON_PAGED, 24, TagB);
    ExFreePoolWithTag(freed, TagA);

    // The report is printed during the shutdown inside Reboot, so the capture has to surround that
    // call.
    testing::internal::CaptureStderr();
    Reboot();
    std::string printed = testing::internal::GetCapturedStderr();

    // Other areas' blocks may appear too; this test's tags must show exactly its leak.
    std::vector<pool::BlockInfo> mine;
    for (const pool::BlockInfo& b : pool::LastLeakReport().Blocks)
        if (b.Tag == TagA || b.Tag == TagB)
            mine.push_back(b);
    // Stops the test here if the count is wrong, since the lines below index mine[0]. A count of 1
    // also shows that the freed TagA block is not listed.
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(mine[0].Address, leaked);
    EXPECT_EQ(mine[0].Tag, TagB);
    EXPECT_EQ(mine[0].Size, 24u);
    EXPECT_EQ(mine[0].Sequence, sequence);
    EXPECT_NE(printed.find("leak: tag TstB size 24 seq " + std::to_string(sequence)), std::string::npos) << printed;

    // The new machine's report covers only its own blocks.
    ExFreePoolWithTag(leaked, TagB);
    // This shutdown replaces the last report, and by now neither tag has a live block.
    Reboot();
    for (const pool::BlockInfo& b : pool::LastLeakReport().Blocks)
        EXPECT_TRUE(b.Tag != TagA && b.Tag != TagB);
}

}  // namespace
