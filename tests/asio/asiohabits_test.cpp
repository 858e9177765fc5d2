// The driver under the habits of real hosts, one row each: a host that acts
// on reset requests from its own thread, one that polls the position and
// stops and disposes from other threads, one that uses the smallest or the
// largest buffer, one beside which another program makes and releases a
// driver object only to read its name. Every row streams with the counter
// unbroken and leaves the device usable.
#include <atomic>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "namedobjects.h"
#include "ob/process.h"
#include "win32/process.h"

namespace asiodrivertest {
namespace {

constexpr uint8_t RenderEndpoint = 0x01;

struct Habit {
    const char* Name;
    DWORD Index;                // "buffer_size_index"
    bool ResetOnOwnThread;      // the panel changes the rate mid-stream, the host rebuilds
    bool PollFromOwnThread;
    bool StopFromOtherThread;   // stop and disposeBuffers from a thread of their own
    bool ListFromOtherProcess;  // another program lists the driver's name while it streams
};

class AsioHabitsTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredRate(48000);
        Panel = ob::CreateProcess("qvfl7asiocpl.exe");
    }
    void TearDown() override
    {
        Host.reset();
        if (Driver != nullptr)
            Release();
        ob::DestroyProcess(Panel);
        AsioDriverTest::TearDown();
    }

    // A rate change in the panel's process, told to the driver as the panel tells it.
    void PanelSetsRate(DWORD rate)
    {
        win32::RunInProcess(Panel, "panel", [&] {
            HANDLE mutex = CreateMutexExW(nullptr, DeviceAccessMutexName, 0, DeviceAccessMutexRights);
            DWORD wait = WaitForSingleObject(mutex, INFINITE);
            CmnRegUtil().SetSamplingRate(rate);
            HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
            SetEvent(changed);
            CloseHandle(changed);
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
                ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
    }

    // Runs the call on a machine thread of its own and waits for it.
    static ASIOError OnOtherThread(const std::function<ASIOError()>& call)
    {
        struct Job {
            const std::function<ASIOError()>* call;
            ASIOError result;
        } job{&call, ASE_HWMalfunction};
        HANDLE thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                j->result = (*j->call)();
                return 0;
            },
            &job, 0, nullptr);
        EXPECT_NE(thread, nullptr);
        EXPECT_EQ(WaitForSingleObject(thread, 60000), WAIT_OBJECT_0);
        CloseHandle(thread);
        return job.result;
    }

    PEPROCESS Panel = nullptr;
};

TEST_F(AsioHabitsTest, EveryHostHabitStreamsWithTheCounterUnbroken)
{
    const Habit habits[] = {
        {"plain", 8, false, false, false, false},
        {"resets acted on from the host's own thread", 8, true, false, false, false},
        {"position polled, stop and dispose from other threads", 8, false, true, true, false},
        {"the smallest buffer", 0, false, true, false, false},
        {"the largest buffer", 128, false, false, true, false},
        {"listed by another program while streaming", 8, false, false, false, true},
        {"all at once, smallest buffer", 0, true, true, true, true},
    };
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(device));
    for (const Habit& habit : habits) {
        SCOPED_TRACE(habit.Name);
        SetStoredIndex(habit.Index);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.ResetOnOwnThread = habit.ResetOnOwnThread;
        options.PollPositionFromOwnThread = habit.PollFromOwnThread;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(300);

        if (habit.ResetOnOwnThread) {
            PanelSetsRate(44100);
            Wait(100);
            Host->WaitForRebuilds();
            sim::AsioHostStats s = Host->Stats();
            EXPECT_EQ(s.Rebuilds, 1u);
            EXPECT_EQ(s.RebuildFailures, 0u) << s.LastRebuildError;
            // The new buffers keep the driver's rate and store it again.
            EXPECT_EQ(Rate(Driver), 48000);
        }
        if (habit.ListFromOtherProcess) {
            UseDriverFromOtherProgram("hostlist.exe", false);
            EXPECT_EQ(StoredRate(), 48000u) << "the lister left the stored rate alone";
        }

        // A stretch of steady streaming: the counter both ways, unbroken.
        std::optional<sim::usb::RenderStats> before = device.Device->Render(RenderEndpoint);
        sim::AsioHostStats first = Host->Stats();
        Wait(500);
        sim::AsioHostStats s = Host->Stats();
        std::optional<sim::usb::RenderStats> after = device.Device->Render(RenderEndpoint);
        ASSERT_TRUE(before.has_value() && after.has_value());
        EXPECT_GE(s.Switches - first.Switches, uint64_t(48000 / 2 / BufferSize) * 99 / 100);
        EXPECT_EQ(s.InputBreaks, 0u);
        EXPECT_GT(s.InputPatternFrames, first.InputPatternFrames);
        EXPECT_EQ(after->patternBreaks, before->patternBreaks);
        EXPECT_GT(after->patternFrames, before->patternFrames + 10000);
        EXPECT_EQ(s.HalfRepeats, first.HalfRepeats);
        if (habit.PollFromOwnThread)
            EXPECT_GT(s.PositionPolls, 100u);

        Host->StopHabits();
        if (habit.StopFromOtherThread) {
            EXPECT_EQ(OnOtherThread([&] { return Driver->stop(); }), ASE_OK);
            Host->Detach();
            EXPECT_EQ(OnOtherThread([&] { return Driver->disposeBuffers(); }), ASE_OK);
        } else {
            EXPECT_EQ(Driver->stop(), ASE_OK);
            EXPECT_EQ(Dispose(), ASE_OK);
        }
        Release();

        // The device is left usable: a new object streams on it at once.
        SetStoredIndex(8);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_GT(Host->Stats().Switches, 10u);
        EXPECT_EQ(Dispose(), ASE_OK);
        Host.reset();
        Release();
    }
}

}  // namespace
}  // namespace asiodrivertest
