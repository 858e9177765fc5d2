// Power suspend and resume of a streaming driver object, as the machine
// sleeps and wakes (user32::SuspendMachine / ResumeMachine): the host's
// buffer switches from the keep-alive timer while the device sleeps, the
// restart where the stream left off, and the reset request when the device
// does not come back.
#include <algorithm>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "namedobjects.h"
#include "../../driver/asioctl.h"
#include "user32/wm.h"
#include "win32/fileio.h"

namespace asiodrivertest {
namespace {

constexpr LONG Frames = 256;
constexpr UINT_PTR ResumeRetryTimer = 1;
constexpr UINT_PTR KeepAliveTimer = 2;

class AsioPowerTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
        PlugDevice(Fenlow2x2);
        ASSERT_NE(Init(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
    }

    void TearDown() override
    {
        if (user32::MachineSuspended())
            user32::ResumeMachine();
        AsioDriverTest::TearDown();
    }

    static std::optional<user32::TimerInfo> Timer(UINT_PTR id)
    {
        for (const user32::TimerInfo& t : user32::Timers())
            if (t.Id == id)
                return t;
        return std::nullopt;
    }

    static uint64_t Position(const ASIOSamples& s) { return uint64_t(s.hi) << 32 | s.lo; }

    DWORD StreamingThread()
    {
        Wait(20);
        return Host->Stats().LastThread;
    }
};

TEST_F(AsioPowerTest, TheHostKeepsItsSwitchesWhileTheMachineSleepsAndTheStreamGoesOnAfter)
{
    ASSERT_EQ(Driver->start(), ASE_OK);
    DWORD streaming = StreamingThread();
    Wait(300);
    user32::SuspendMachine();
    std::optional<user32::TimerInfo> keepAlive = Timer(KeepAliveTimer);
    ASSERT_TRUE(keepAlive.has_value());
    EXPECT_EQ(keepAlive->RequestedMs, 6u) << "one period of 256 frames at 48 kHz, rounded up";

    sim::AsioHostStats before = Host->Stats();
    Wait(500);
    sim::AsioHostStats asleep = Host->Stats();
    EXPECT_NE(asleep.LastThread, streaming) << "the window thread calls the host now";
    uint64_t timerSwitches = asleep.Switches - before.Switches;
    // Every 10 ms, the platform's shortest window timer, which fires on the
    // 15.625 ms clock tick: 32 in 500 ms.
    EXPECT_GE(timerSwitches, 31u);
    EXPECT_LE(timerSwitches, 33u);
    EXPECT_EQ(asleep.HalfRepeats, 0u);
    EXPECT_EQ(Position(asleep.LastPosition), asleep.Switches * Frames) << "the position goes on";

    user32::ResumeMachine();
    Wait(500);
    sim::AsioHostStats awake = Host->Stats();
    EXPECT_EQ(awake.ResetRequests, 0u);
    EXPECT_FALSE(Timer(KeepAliveTimer).has_value());
    EXPECT_NE(awake.LastThread, asleep.LastThread) << "a streaming thread again";
    EXPECT_GE(awake.Switches - asleep.Switches, 90u);
    EXPECT_EQ(Position(awake.LastPosition), awake.Switches * Frames) << "continued, not restarted from 0";
    EXPECT_EQ(awake.HalfRepeats, 0u);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, ADeviceThatStaysAsleepEndsInAResetRequestAfterTenChecks)
{
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    user32::SuspendMachine();
    Wait(100);
    // The devices come back only after 2 s: the checks end after about 900 ms.
    user32::ResumeMachine(2000);
    Wait(850);
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);
    EXPECT_TRUE(Timer(ResumeRetryTimer).has_value());
    Wait(150);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    EXPECT_FALSE(Timer(ResumeRetryTimer).has_value());
    EXPECT_FALSE(Timer(KeepAliveTimer).has_value());
    uint64_t switches = Host->Stats().Switches;
    Wait(100);
    EXPECT_EQ(Host->Stats().Switches, switches) << "nothing calls the host any more";

    // The host stops and disposes while the device still sleeps.
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
    Wait(1000);
    ASSERT_EQ(CreateAll(), ASE_OK) << "the device is back";
    EXPECT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, AResumeThatCannotAskForPowerOrRestartEndsInAResetRequest)
{
    // On resume the device's power cannot be queried, or the kernel refuses
    // the restart: the host is asked to reset once, nothing calls it any
    // more, and it can stop, dispose and stream again.
    struct Row {
        const char* name;
        void (*inject)();
    };
    const Row rows[] = {
        {"the power query fails", [] { win32::FailNextPowerQuery(ERROR_GEN_FAILURE); }},
        {"the restart fails", [] { win32::FailNextRequest(IOCTL_ASIO_START, ERROR_GEN_FAILURE); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        user32::SuspendMachine();
        Wait(100);
        uint64_t resets = Host->Stats().ResetRequests;
        row.inject();
        user32::ResumeMachine();
        Wait(300);
        win32::ClearFileIoFailures();
        EXPECT_EQ(Host->Stats().ResetRequests, resets + 1);
        EXPECT_FALSE(Timer(KeepAliveTimer).has_value());
        EXPECT_FALSE(Timer(ResumeRetryTimer).has_value());
        uint64_t switches = Host->Stats().Switches;
        Wait(100);
        EXPECT_EQ(Host->Stats().Switches, switches) << "nothing calls the host any more";
        EXPECT_EQ(Driver->start(), ASE_NotPresent) << "the buffers must be made again";
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        EXPECT_GT(Host->Stats().Switches, 10u);
        EXPECT_EQ(Driver->stop(), ASE_OK);
    }
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, AStopDuringTheChecksEndsThemForGood)
{
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    user32::SuspendMachine();
    user32::ResumeMachine(1000);
    Wait(250);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_FALSE(Timer(ResumeRetryTimer).has_value());
    EXPECT_FALSE(Timer(KeepAliveTimer).has_value());
    uint64_t switches = Host->Stats().Switches;
    Wait(2000);
    EXPECT_EQ(Host->Stats().Switches, switches) << "neither the checks nor the device's return restart it";
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, AStopThatMeetsASuspendOnItsWayEndsStoppedAndTheResumeLeavesItSo)
{
    // The device loses power first; the host's stop, waiting for it, meets
    // the suspend broadcast that follows, and the resume after it.
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    PluggedDevice& device = *Devices.front();
    ASSERT_EQ(SetDevicePower(device, PowerDeviceD3), STATUS_SUCCESS);
    struct Job {
        IASIO* driver;
        ASIOError result;
    } job{Driver, ASE_HWMalfunction};
    HANDLE stopper = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* j = static_cast<Job*>(p);
            j->result = j->driver->stop();
            return 0;
        },
        &job, 0, nullptr);
    ASSERT_NE(stopper, nullptr);
    Wait(150);
    user32::BroadcastPower(PBT_APMSUSPEND);
    ASSERT_EQ(WaitForSingleObject(stopper, 5000), WAIT_OBJECT_0);
    CloseHandle(stopper);
    EXPECT_EQ(job.result, ASE_OK) << "the stop completes: a suspended stream needs no power to stop";
    EXPECT_FALSE(Timer(KeepAliveTimer).has_value());

    ASSERT_EQ(SetDevicePower(device, PowerDeviceD0), STATUS_SUCCESS);
    user32::BroadcastPower(PBT_APMRESUMEAUTOMATIC);
    uint64_t switches = Host->Stats().Switches;
    Wait(500);
    EXPECT_EQ(Host->Stats().Switches, switches) << "the resume does not stream for a host that stopped";
    EXPECT_EQ(Dispose(), ASE_OK) << "prepared";
}

TEST_F(AsioPowerTest, AResetRaisedInsideTheKeepAliveSwitchReachesTheHostAfterTheSwitch)
{
    // While suspended the host's switch runs from the keep-alive timer under
    // the engine section. A start the host makes there with a size the panel
    // changed meanwhile asks for a reset; the host's answer stops the stream
    // from another thread, which needs that section: the request must come
    // once the switch has left it.
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    // The broadcast only: the device keeps its power, so the start works.
    user32::BroadcastPower(PBT_APMSUSPEND);
    Wait(50);
    SetStoredIndex(4);
    HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
    ASSERT_NE(changed, nullptr);
    SetEvent(changed);
    CloseHandle(changed);
    Wait(50);
    ASSERT_EQ(Host->Stats().ResetRequests, 1u) << "the panel's change";

    std::atomic<bool> armed{true};
    std::atomic<ASIOError> started{ASE_HWMalfunction};
    std::atomic<ASIOError> stopped{ASE_HWMalfunction};
    std::atomic<DWORD> stopWait{WAIT_FAILED};
    IASIO* driver = Driver;
    Host->OnSwitch = [&](LONG) {
        if (armed.exchange(false))
            started.store(driver->start());
    };
    Host->OnMessage = [&](LONG selector, LONG, LONG*) {
        if (selector != kAsioResetRequest || stopWait.load() != WAIT_FAILED)
            return false;
        struct Job {
            IASIO* driver;
            std::atomic<ASIOError>* result;
        };
        // Left to the thread when it does not end: this answer must return.
        auto* job = new Job{driver, &stopped};
        HANDLE stopper = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* j = static_cast<Job*>(p);
                j->result->store(j->driver->stop());
                delete j;
                return 0;
            },
            job, 0, nullptr);
        stopWait.store(WaitForSingleObject(stopper, 1000));
        CloseHandle(stopper);
        return false;
    };
    Wait(100);
    EXPECT_FALSE(armed.load()) << "the keep-alive switch came";
    EXPECT_EQ(started.load(), ASE_OK);
    EXPECT_EQ(stopWait.load(), DWORD(WAIT_OBJECT_0)) << "the stop from the host's answer did not wait for the switch";
    EXPECT_EQ(stopped.load(), ASE_OK);
    Host->OnSwitch = nullptr;
    Host->OnMessage = nullptr;
    uint64_t switches = Host->Stats().Switches;
    Wait(100);
    EXPECT_EQ(Host->Stats().Switches, switches) << "stopped";
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, AStreamStartedFromTheKeepAliveSwitchBeginsWithTheFirstHalf)
{
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    user32::BroadcastPower(PBT_APMSUSPEND);     // the device keeps its power
    Wait(50);
    std::atomic<bool> armed{true};
    std::atomic<DWORD> keepAliveThread{0};
    std::atomic<LONG> firstHalf{-1};
    std::atomic<ASIOError> started{ASE_HWMalfunction};
    IASIO* driver = Driver;
    Host->OnSwitch = [&](LONG half) {
        if (armed.exchange(false)) {
            keepAliveThread.store(GetCurrentThreadId());
            started.store(driver->start());
        } else if (keepAliveThread.load() != 0 && GetCurrentThreadId() != keepAliveThread.load()) {
            LONG none = -1;
            firstHalf.compare_exchange_strong(none, half);
        }
    };
    Wait(200);
    EXPECT_EQ(started.load(), ASE_OK);
    EXPECT_EQ(firstHalf.load(), 0) << "the keep-alive switch did not turn the new stream's half";
    Host->OnSwitch = nullptr;
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, ASuspendWithoutAStreamChangesNothing)
{
    user32::SuspendMachine();
    EXPECT_FALSE(Timer(KeepAliveTimer).has_value());
    user32::ResumeMachine();
    Wait(100);
    EXPECT_EQ(Host->Stats().Switches, 0u);
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);
    EXPECT_EQ(Driver->start(), ASE_OK) << "still prepared";
    Wait(100);
    EXPECT_GT(Host->Stats().Switches, 10u);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioPowerTest, AStreamStartedAfterASuspendedStopIsCalledFromOneThreadOnly)
{
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    user32::SuspendMachine();
    Wait(50);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
    user32::ResumeMachine();
    ASSERT_EQ(CreateAll(), ASE_OK);
    std::vector<DWORD> threads;
    std::mutex lock;
    Host->OnSwitch = [&](LONG) {
        std::lock_guard<std::mutex> hold(lock);
        threads.push_back(GetCurrentThreadId());
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(300);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_FALSE(threads.empty());
    EXPECT_EQ(std::count(threads.begin(), threads.end(), threads.front()), std::ptrdiff_t(threads.size()));
    EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
}

}  // namespace
}  // namespace asiodrivertest
