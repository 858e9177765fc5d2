// The ASIO driver out of memory: each allocation of the host's thread in
// init, createBuffers, start, stop and disposeBuffers fails in turn, until
// the call runs through with none failing. Every call answers with its own
// failure (or succeeds), throws nothing, leaves no handle or critical
// section behind, and the same call made again afterwards works.
#include <cstdint>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "support/failing_new.h"
#include "win32/fileio.h"

namespace asiodrivertest {
namespace {

constexpr uint64_t SweepLimit = 2000;   // allocations of the longest call, with room

class AsioAllocationTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
        PlugDevice(Fenlow2x2);
    }

    static uint64_t LiveSections() { return win32::GetFileIoCounters().CriticalSectionsLive; }

    // Runs call with the nth allocation of this thread failing for n = 1, 2,
    // ... until a run meets no failure; after(result, failed) checks each run
    // and puts things back for the next. Returns the number of runs that met
    // a failure.
    template <class Result>
    uint64_t Sweep(const std::function<Result()>& call, const std::function<void(Result, bool)>& after)
    {
        uint64_t n = 1;
        for (; n <= SweepLimit; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            Result result{};
            failnew::FailNthAllocation(n);
            EXPECT_NO_THROW(result = call());
            bool failed = failnew::FailedAllocations() != 0;
            failnew::FailNthAllocation(0);
            after(result, failed);
            if (!failed || testing::Test::HasFatalFailure())
                break;
        }
        EXPECT_LT(n, SweepLimit) << "the sweep never ran through";
        return n - 1;
    }

    void StartHost()
    {
        ASSERT_EQ(CreateAll(), ASE_OK);
    }
};

TEST_F(AsioAllocationTest, InitFailsCleanlyAtEveryAllocation)
{
    size_t handles = ProgramHandles();
    uint64_t sections = LiveSections();
    ASSERT_NE(Create(), nullptr);
    uint64_t runs = Sweep<ASIOBool>(
        [&] { return Driver->init(nullptr); },
        [&](ASIOBool result, bool failed) {
            if (result != ASIOTrue) {
                EXPECT_TRUE(failed) << "init failed without a failed allocation: " << ErrorText();
                // Its undo leaves only the opened device (kept until the next
                // load or the release): the same object inits once memory is
                // there again.
                EXPECT_EQ(Driver->init(nullptr), ASIOTrue) << ErrorText();
            }
            Release();
            EXPECT_EQ(ProgramHandles(), handles) << "nothing left open";
            EXPECT_EQ(LiveSections(), sections);
            ASSERT_NE(Create(), nullptr);
        });
    EXPECT_GT(runs, 0u);
    EXPECT_EQ(Driver->init(nullptr), ASIOTrue) << "a later object inits as usual";
}

TEST_F(AsioAllocationTest, CreateBuffersFailsCleanlyAtEveryAllocation)
{
    ASSERT_NE(Init(), nullptr);
    size_t handles = ProgramHandles();
    LONG size = 0;
    {
        LONG min = 0, max = 0, granularity = 0;
        ASSERT_EQ(Driver->getBufferSize(&min, &max, &size, &granularity), ASE_OK);
    }
    std::vector<ASIOBufferInfo> infos = {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    sim::AsioTestHost host;
    Sweep<ASIOError>([&] { return Driver->createBuffers(infos.data(), LONG(infos.size()), size, host.Callbacks()); },
                     [&](ASIOError result, bool failed) {
                         if (result == ASE_OK) {
                             EXPECT_EQ(Driver->disposeBuffers(), ASE_OK);
                         } else {
                             EXPECT_TRUE(failed) << "refused without a failed allocation: " << result;
                             // The host's buffers, or the device's period buffers behind its stream.
                             EXPECT_TRUE(result == ASE_NoMemory || result == ASE_HWMalfunction) << result;
                             EXPECT_EQ(Driver->disposeBuffers(), ASE_NotPresent) << "no buffers were kept";
                         }
                         EXPECT_EQ(ProgramHandles(), handles);
                     });
    EXPECT_EQ(CreateAll(), ASE_OK);
    EXPECT_EQ(Driver->start(), ASE_OK);
    Wait(50);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioAllocationTest, StartAndStopFailCleanlyAtEveryAllocation)
{
    ASSERT_NE(Init(), nullptr);
    ASSERT_NO_FATAL_FAILURE(StartHost());
    size_t handles = ProgramHandles();
    Sweep<ASIOError>([&] { return Driver->start(); },
                     [&](ASIOError result, bool failed) {
                         if (result == ASE_OK) {
                             Wait(20);
                             EXPECT_EQ(Driver->stop(), ASE_OK);
                         } else {
                             EXPECT_TRUE(failed) << "refused without a failed allocation: " << result;
                         }
                         EXPECT_EQ(ProgramHandles(), handles);
                     });
    // Stops of a running stream.
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(20);
    Sweep<ASIOError>(
        [&] { return Driver->stop(); },
        [&](ASIOError result, bool) {
            (void)result;
            // A stop that failed leaves the stream as it was; the next stop ends it.
            EXPECT_EQ(Driver->stop(), ASE_OK);
            EXPECT_EQ(ProgramHandles(), handles);
            EXPECT_EQ(Driver->start(), ASE_OK);
            Wait(20);
        });
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioAllocationTest, DisposeFailsCleanlyAtEveryAllocation)
{
    ASSERT_NE(Init(), nullptr);
    size_t handles = ProgramHandles();
    ASSERT_NO_FATAL_FAILURE(StartHost());
    Host->Detach();
    Sweep<ASIOError>([&] { return Driver->disposeBuffers(); },
                     [&](ASIOError result, bool) {
                         if (result != ASE_OK) {
                             EXPECT_EQ(Driver->disposeBuffers(), ASE_OK);
                         }
                         EXPECT_EQ(ProgramHandles(), handles);
                         ASSERT_NO_FATAL_FAILURE(StartHost());
                         Host->Detach();
                     });
    EXPECT_EQ(Driver->disposeBuffers(), ASE_OK);
}

}  // namespace
}  // namespace asiodrivertest
