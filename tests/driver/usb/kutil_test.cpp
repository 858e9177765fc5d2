// Kernel utilities against the machine's pool, registry and dispatcher.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "reg/registry.h"
#include "machine/thread.h"
#include "support/machine_fixture.h"
#include "trace.h"
#include "trace/tracelog.h"
#include "usb/kutil.h"
#include "support/exact_sleep.h"

namespace {

using KutilTest = MachineTest;

TEST_F(KutilTest, PoolBufferRoundsUpAndKeepsTheRequestedSize)
{
    CPoolBuffer buffer = {0, nullptr};
    uint64_t mark = pool::NextSequence();
    ASSERT_EQ(STATUS_SUCCESS, buffer.Resize(5));
    EXPECT_EQ(5u, buffer.Size);
    auto blocks = pool::LiveBlocksSince(mark);
    ASSERT_EQ(1u, blocks.size());
    EXPECT_EQ(8u, blocks[0].Size);
    EXPECT_EQ(UsbAudioPoolTag, blocks[0].Tag);

    ASSERT_EQ(STATUS_SUCCESS, buffer.Resize(0));
    EXPECT_EQ(nullptr, buffer.Buffer);
    EXPECT_EQ(0u, buffer.Size);
    EXPECT_TRUE(pool::LiveBlocksSince(mark).empty());
}

TEST_F(KutilTest, PoolBufferFailsCleanly)
{
    struct Row {
        ULONG Size;
        bool InjectFailure;
    };
    const Row rows[] = {
        {0xFFFFFFFDu, false},   // rounding up would wrap to 0
        {0xFFFFFFFFu, false},
        {16, true},
    };
    for (const Row& row : rows) {
        CPoolBuffer buffer = {0, nullptr};
        ASSERT_EQ(STATUS_SUCCESS, buffer.Resize(4));
        uint64_t mark = pool::NextSequence();
        if (row.InjectFailure)
            pool::FailNthAllocation(1);
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, buffer.Resize(row.Size)) << row.Size;
        EXPECT_EQ(nullptr, buffer.Buffer);
        EXPECT_EQ(0u, buffer.Size);
        EXPECT_TRUE(pool::LiveBlocksSince(mark).empty());
    }
    pool::ClearFaults();
}

TEST_F(KutilTest, SafeCopyMemoryRefusesWhatDoesNotFitAndMovesOverlaps)
{
    UCHAR small[3] = {7, 7, 7};
    const UCHAR four[4] = {1, 2, 3, 4};
    WppRegisterProvider(&DriverTraceProvider);
    trace::Clear();
    SafeCopyMemory(small, sizeof(small), four, sizeof(four));
    EXPECT_EQ(7, small[0]);
    EXPECT_EQ(7, small[2]);
    EXPECT_TRUE(trace::Contains("refused"));
    WppUnregisterProvider(&DriverTraceProvider);

    UCHAR packets[8] = {0, 0, 1, 2, 3, 4, 5, 6};
    SafeCopyMemory(packets, sizeof(packets), packets + 2, 6);
    const UCHAR moved[8] = {1, 2, 3, 4, 5, 6, 5, 6};
    EXPECT_EQ(0, memcmp(moved, packets, sizeof(moved)));
}

// Values as the registry can hold them; QueryValue accepts only REG_DWORD of
// exactly four bytes.
class QueryValueTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        reg::CreateKey(KeyPath);
        UNICODE_STRING path;
        RtlInitUnicodeString(&path, KeyPath);
        ASSERT_EQ(STATUS_SUCCESS, Key.Open(&path));
    }
    void TearDown() override
    {
        Key.Close();
        reg::SetQueryHook(nullptr);
        MachineTest::TearDown();
    }
    void Store(ULONG type, std::vector<UCHAR> bytes) { reg::SetValue(KeyPath, u"SampleRate", type, bytes); }

    static constexpr const char16_t* KeyPath = u"\\Registry\\Machine\\SOFTWARE\\KutilTest";
    CRegKeyHolder Key;
};

TEST_F(QueryValueTest, TypeAndSizeMustMatchExactly)
{
    struct Row {
        const char* What;
        bool Present;
        ULONG Type;
        std::vector<UCHAR> Bytes;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"dword", true, REG_DWORD, {0x44, 0xAC, 0, 0}, STATUS_SUCCESS},
        {"string", true, REG_SZ, {'4', 0, '8', 0, 0, 0}, STATUS_NO_MATCH},
        {"binary of 8", true, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, STATUS_NO_MATCH},
        {"binary of 4", true, REG_BINARY, {0x44, 0xAC, 0, 0}, STATUS_NO_MATCH},
        {"short dword", true, REG_DWORD, {1, 2}, STATUS_NO_MATCH},
        {"missing", false, REG_DWORD, {}, STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Row& row : rows) {
        reg::DeleteValue(KeyPath, u"SampleRate");
        if (row.Present)
            Store(row.Type, row.Bytes);
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(row.Expected, Key.QueryValue(WTEXT("SampleRate"), REG_DWORD, &value, sizeof(value))) << row.What;
        EXPECT_EQ(row.Expected == STATUS_SUCCESS ? 44100u : 0xDEADBEEFu, value) << row.What;
    }
}

TEST_F(QueryValueTest, ValueChangedBetweenTheTwoReadsIsRefused)
{
    // The hook runs at the start of each query: call 1 is the second read.
    const std::vector<UCHAR> changes[] = {
        {1, 2, 3, 4, 5, 6, 7, 8},   // grew
        {1, 2},                     // shrank
    };
    for (const auto& changed : changes) {
        Store(REG_DWORD, {0x44, 0xAC, 0, 0});
        reg::SetQueryHook([&changed](const std::u16string&, const std::u16string& name, int call) {
            if (name == u"SampleRate" && call == 1)
                reg::SetValue(KeyPath, u"SampleRate", REG_DWORD, changed);
        });
        ULONG value = 0xDEADBEEF;
        EXPECT_EQ(STATUS_NO_MATCH, Key.QueryValue(WTEXT("SampleRate"), REG_DWORD, &value, sizeof(value)))
            << changed.size();
        EXPECT_EQ(0xDEADBEEFu, value);
        reg::SetQueryHook(nullptr);
    }
}

TEST_F(QueryValueTest, SetValueThenQueryRoundTrips)
{
    ULONG written = 96000;
    ASSERT_EQ(STATUS_SUCCESS, Key.SetValue(WTEXT("SampleRate"), REG_DWORD, &written, sizeof(written)));
    ULONG read = 0;
    EXPECT_EQ(STATUS_SUCCESS, Key.QueryValue(WTEXT("SampleRate"), REG_DWORD, &read, sizeof(read)));
    EXPECT_EQ(96000u, read);
    Key.Close();
    Key.Close();   // a second close does nothing
    EXPECT_EQ(nullptr, Key.Key);
}

using RunDownGuardTest = MachineTest;

TEST_F(RunDownGuardTest, CloseRefusesNewCallersUntilReopened)
{
    CRunDownGuard guard;
    guard.Init(FALSE);
    EXPECT_FALSE(guard.Acquire());
    guard.Reopen();
    ASSERT_TRUE(guard.Acquire());
    guard.Release();
    uint64_t before = machine::Now();
    EXPECT_EQ(STATUS_SUCCESS, guard.CloseAndWait());   // nobody inside: at once
    EXPECT_EQ(before, machine::Now());
    EXPECT_FALSE(guard.Acquire());
}

TEST_F(RunDownGuardTest, CloseWaitsForTheLastCallerInside)
{
    CRunDownGuard guard;
    guard.Init(TRUE);
    ASSERT_TRUE(guard.Acquire());
    ASSERT_TRUE(guard.Acquire());

    // Two callers leave 10 ms and 20 ms from now; the close returns with the second.
    std::vector<machine::Thread> callers;
    for (int i = 1; i <= 2; ++i) {
        callers.push_back(machine::StartThread("caller", [&guard, i] {
            SleepExactlyHns(10 * 10000LL * i);
            guard.Release();
        }));
    }
    uint64_t start = machine::Now();
    EXPECT_EQ(STATUS_SUCCESS, guard.CloseAndWait());
    EXPECT_EQ(start + 20 * 10000, machine::Now());
    for (auto& c : callers)
        c.Join();
}

// Callers race the owner's close-and-free; ASan sees any touch of a freed guard.
TEST_F(RunDownGuardTest, OwnerMayFreeTheGuardAsSoonAsCloseReturns)
{
    constexpr int Rounds = 200;
    constexpr int Callers = 4;
    for (int round = 0; round < Rounds; ++round) {
        auto* guard = static_cast<CRunDownGuard*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(CRunDownGuard), 1));
        ASSERT_NE(nullptr, guard);
        guard->Init(TRUE);
        std::atomic<int> admitted{0};
        std::vector<machine::Thread> threads;
        for (int i = 0; i < Callers; ++i) {
            // Every caller enters before the close, so none touches the guard after it.
            ASSERT_TRUE(guard->Acquire());
            threads.push_back(machine::StartThread("caller", [guard, &admitted] {
                admitted.fetch_add(1);
                guard->Release();
            }));
        }
        EXPECT_EQ(STATUS_SUCCESS, guard->CloseAndWait());
        ExFreePoolWithTag(guard, 0);
        for (auto& t : threads)
            t.Join();
        EXPECT_EQ(Callers, admitted.load());
    }
}

}  // namespace
