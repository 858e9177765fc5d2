// The driver object's streaming, from createBuffers to disposeBuffers, on
// simulated Fenlows in virtual time: what the host's buffer switches see,
// what the device plays and captures, how the driver answers stream errors
// and a device that goes away.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "../../driver/asioctl.h"
#include "asiodriver_fixture.h"
#include "win32/mmcss.h"

namespace asiodrivertest {
namespace {

constexpr uint8_t RenderEndpoint = 0x01;
constexpr LONG Frames = 256;            // "buffer_size_index" 8

class AsioStreamTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
    }

    // A duplicate of the driver object's own handle that owns the device's
    // stream: the kernel takes fault-injection requests from the owner of
    // the device only. The driver's "\asio" handles of the device are in
    // the program's process; the owner is the one whose tuning request
    // (lead 0, the computed one) succeeds.
    HANDLE OwnersHandle(PluggedDevice& device)
    {
        PDEVICE_OBJECT top = IoGetAttachedDevice(device.Pdo());
        for (const ob::HandleInfo& info : ob::Handles(Program)) {
            PFILE_OBJECT file = io::ReferenceFileObject(info.Handle);
            if (file == nullptr)
                continue;
            std::u16string name(file->FileName.Buffer ? file->FileName.Buffer : u"",
                                file->FileName.Length / sizeof(WCHAR));
            bool mine = IoGetAttachedDevice(file->DeviceObject) == top && (name == u"\\asio" || name == u"\\ASIO");
            ObDereferenceObject(file);
            ULONG lead = 0;
            DWORD returned = 0;
            if (mine && DeviceIoControl(info.Handle, IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, &lead, sizeof(lead),
                                        nullptr, 0, &returned, nullptr)) {
                HANDLE copy = nullptr;
                EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), info.Handle, GetCurrentProcess(), &copy, 0, FALSE,
                                            DUPLICATE_SAME_ACCESS));
                return copy;
            }
        }
        ADD_FAILURE() << "no handle of the program owns the device";
        return nullptr;
    }

    static void Send(HANDLE handle, DWORD code)
    {
        DWORD returned = 0;
        EXPECT_TRUE(DeviceIoControl(handle, code, nullptr, 0, nullptr, 0, &returned, nullptr)) << GetLastError();
    }

    static uint64_t Position(const ASIOSamples& s) { return uint64_t(s.hi) << 32 | s.lo; }

    // Buffers for a host that takes its switches with the time record.
    void CreateForTimeInfo()
    {
        PlugDevice(Fenlow2x2);
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.TimeInfo = true;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
    }
};

TEST_F(AsioStreamTest, FullDuplexCarriesTheCounterBothWays)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(device));
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(BufferSize, Frames);
    DWORD streamThread = 0;
    win32::MmcssMembership membership{};
    bool joined = false;
    Host->OnSwitch = [&](LONG) {
        if (streamThread == 0) {
            streamThread = GetCurrentThreadId();
            joined = win32::GetMmcssMembership(streamThread, &membership);
        }
    };

    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(2000);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    sim::AsioHostStats s = Host->Stats();
    EXPECT_EQ(Dispose(), ASE_OK);

    // 2 s at 48 kHz are 375 periods of 256 frames, one switch each, paced by the capture.
    EXPECT_GE(s.Switches, 373u);
    EXPECT_LE(s.Switches, 376u);
    EXPECT_EQ(s.HalfRepeats, 0u);
    EXPECT_EQ(s.ResetRequests, 0u);
    EXPECT_EQ(Position(s.LastPosition), s.Switches * Frames) << "host samples handed over";
    EXPECT_EQ(s.InputPatternFrames, s.Switches * Frames) << "every captured frame in counter order";
    EXPECT_EQ(s.InputBreaks, 0u);
    ASSERT_TRUE(joined);
    EXPECT_EQ(membership.Task, u"Pro Audio");
    EXPECT_EQ(membership.Priority, AVRT_PRIORITY_HIGH);

    std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(played->patternFrames, 2 * 48000u - 5 * Frames) << "all but the latency";
    EXPECT_EQ(played->patternBreaks, 0u);
    EXPECT_EQ(played->underrunFrames, 0u);
    EXPECT_EQ(played->overrunFrames, 0u);
}

TEST_F(AsioStreamTest, AThreadThatCannotJoinProAudioRunsTimeCritical)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    std::atomic<int> priority{0};
    std::atomic<bool> member{true};
    Host->OnSwitch = [&](LONG) {
        priority = GetThreadPriority(GetCurrentThread());
        win32::MmcssMembership m;
        member = win32::GetMmcssMembership(GetCurrentThreadId(), &m);
    };
    win32::FailNextMmcssJoin(ERROR_NOT_ENOUGH_MEMORY);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    EXPECT_GT(Host->Stats().Switches, 15u) << "streaming all the same";
    EXPECT_EQ(priority.load(), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_FALSE(member.load());
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioStreamTest, OutputReadyHostsGetTheirPeriodOutAtOnceAndOnlyOnce)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    sim::AsioHostOptions options;
    options.CallOutputReady = true;
    ASSERT_EQ(CreateAll(0, options), ASE_OK);
    ASSERT_EQ(Driver->outputReady(), ASE_OK) << "prepared: nothing to send";
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(1000);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    sim::AsioHostStats s = Host->Stats();
    EXPECT_EQ(Dispose(), ASE_OK);
    std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
    ASSERT_TRUE(played.has_value());
    // A second write per period would overrun the render ring and break the count.
    EXPECT_EQ(played->patternBreaks, 0u);
    EXPECT_EQ(played->underrunFrames, 0u);
    EXPECT_GT(played->patternFrames, 48000u - 4 * Frames);
    EXPECT_EQ(s.InputBreaks, 0u);
}

TEST_F(AsioStreamTest, TimeInfoHostsSeeTimeCodeAndAClockChangeOnce)
{
    ASSERT_NO_FATAL_FAILURE(CreateForTimeInfo());
    EXPECT_EQ(Driver->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    std::mutex lock;
    std::vector<ULONG> flags;
    Host->OnSwitch = [&](LONG) {
        std::lock_guard<std::mutex> hold(lock);
        flags.push_back(Host->Stats().LastTimeInfoFlags);
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(50);
    EXPECT_EQ(Driver->setClockSource(0), ASE_OK);
    Wait(50);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    sim::AsioHostStats s = Host->Stats();
    EXPECT_EQ(s.TimeInfoSwitches, s.Switches);
    constexpr ULONG Valid = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
    ASSERT_GE(flags.size(), 10u);
    EXPECT_EQ(flags[0], Valid);
    EXPECT_EQ(std::count(flags.begin(), flags.end(), Valid | kClockSourceChanged), 1)
        << "the switch after the change, and only that one";
    EXPECT_EQ(std::count(flags.begin(), flags.end(), Valid), std::ptrdiff_t(flags.size() - 1));
    // Time code: the rate x 600 plus the position's low word.
    EXPECT_EQ(s.LastTimeCode.lo, 48000u * 600u + s.LastPosition.lo);
    EXPECT_EQ(s.LastTimeCode.hi, 0u);
    EXPECT_EQ(Driver->setClockSource(1), ASE_NotPresent);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioStreamTest, AClockChangeDuringASwitchShowsInTheNextOne)
{
    ASSERT_NO_FATAL_FAILURE(CreateForTimeInfo());
    constexpr size_t ChangeAt = 5;
    std::mutex lock;
    std::vector<ULONG> flags;
    Host->OnSwitch = [&](LONG) {
        size_t n;
        {
            std::lock_guard<std::mutex> hold(lock);
            flags.push_back(Host->Stats().LastTimeInfoFlags);
            n = flags.size();
        }
        // From inside the host's switch, on the streaming thread.
        if (n == ChangeAt)
            EXPECT_EQ(Driver->setClockSource(0), ASE_OK);
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(50);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    std::lock_guard<std::mutex> hold(lock);
    ASSERT_GT(flags.size(), ChangeAt + 1);
    for (size_t i = 0; i < flags.size(); ++i)
        EXPECT_EQ((flags[i] & kClockSourceChanged) != 0, i == ChangeAt) << "switch " << i;
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioStreamTest, AHostThatActivatesOnlySomeChannelsGetsThoseAndSilenceElsewhere)
{
    PluggedDevice& device = PlugDevice(Fenlow6x2);
    ASSERT_NE(Init(), nullptr);
    // Inputs 1 and 4 and no output at all.
    std::vector<ASIOBufferInfo> infos(2);
    infos[0] = {ASIOTrue, 4, {nullptr, nullptr}};
    infos[1] = {ASIOTrue, 1, {nullptr, nullptr}};
    ASSERT_EQ(CreateWith(infos, Frames), ASE_OK);
    std::vector<uint32_t> first;
    Host->OnSwitch = [&](LONG half) {
        if (first.empty()) {
            const auto* a = static_cast<const uint32_t*>(infos[0].buffers[half]);
            const auto* b = static_cast<const uint32_t*>(infos[1].buffers[half]);
            first = {a[0], a[1], b[0], b[1]};
        }
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(500);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    EXPECT_GT(Host->Stats().Switches, 90u);
    ASSERT_EQ(first.size(), 4u);
    // The counter numbers the device's interleaved samples: channel c of frame f is f x 6 + c.
    sim::usb::SampleLayout layout{6, 3, 24};
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
    if (info.type == ASIOSTInt32LSB)
        layout = {6, 4, 32};
    else if (info.type == ASIOSTInt16LSB)
        layout = {6, 2, 16};
    uint32_t mask = layout.subslotBytes == 4 ? 0xFFFFFFFFu : (1u << (8 * layout.subslotBytes)) - 1;
    auto word = [&](uint32_t v) { return v & mask; };
    // Samples of one frame are 6 apart, the two channels 3 apart.
    uint32_t step = sim::usb::PatternWord(6, layout) - sim::usb::PatternWord(0, layout);
    EXPECT_EQ(word(first[1] - first[0]), word(step));
    EXPECT_EQ(word(first[0] - first[2]), word(sim::usb::PatternWord(3, layout) - sim::usb::PatternWord(0, layout)));

    // The device's outputs, which no buffer feeds, play silence without a gap.
    std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(played->patternFrames, 0u);
    EXPECT_EQ(played->underrunFrames, 0u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioStreamTest, AKernelStreamErrorIsRepairedWithoutTheHost)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    SetStoredSelected(device.InstanceId());
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    HANDLE injector = OwnersHandle(device);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(500);
    uint64_t before = Host->Stats().Switches;
    trace::Clear();
    // A failed render transfer: the kernel recovers the render path and
    // raises its error flag with the rings'.
    Send(injector, IOCTL_ASIO_INJECT_RENDER_ERROR);
    Wait(1000);
    sim::AsioHostStats s = Host->Stats();
    ASSERT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(s.ResetRequests, 0u);
    EXPECT_EQ(trace::Count("restarting"), 1u);
    // The stream went on, and the position with it from where it was.
    EXPECT_GT(s.Switches, before + 150);
    EXPECT_EQ(Position(s.LastPosition), s.Switches * Frames);
    EXPECT_EQ(s.HalfRepeats, 0u);
    EXPECT_EQ(Dispose(), ASE_OK);
    CloseHandle(injector);
}

TEST_F(AsioStreamTest, ACaptureErrorTheKernelHasNotConfirmedYetEndsInAResetRequest)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    SetStoredSelected(device.InstanceId());
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    HANDLE injector = OwnersHandle(device);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(300);
    // The failed transfer reaches the capture ring at once; the driver-wide
    // flag only when the capture thread has recovered its pipe. Its pipe
    // reset is held back: else the recovery ends at the very instant the
    // host is woken, and which of the two threads runs first decides.
    device.Usb->Bus().AddFault({.Function = URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL,
                                .Kind = usbbus::FaultKind::Delay,
                                .DelayHns = 5 * machine::HnsPerMs});
    Send(injector, IOCTL_ASIO_INJECT_CAPTURE_ERROR);
    Wait(300);
    sim::AsioHostStats s = Host->Stats();
    EXPECT_EQ(s.ResetRequests, 1u);
    uint64_t switches = s.Switches;
    Wait(100);
    EXPECT_EQ(Host->Stats().Switches, switches) << "the streaming thread has ended";
    EXPECT_EQ(Driver->start(), ASE_NotPresent) << "still running for the host";
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Driver->start(), ASE_NotPresent) << "the buffers must be made again";
    EXPECT_EQ(Dispose(), ASE_OK);
    CloseHandle(injector);
}

// What a host's thread does while the streaming thread is inside a switch.
struct HostCall {
    const char* Name;
    ASIOError (*Call)(IASIO* driver);
};

ASIOError StopCall(IASIO* driver)
{
    return driver->stop();
}

ASIOError RateChangeCall(IASIO* driver)
{
    return driver->setSampleRate(96000);
}

// The call on a thread of its own; its result, and how long it took.
struct TimedCall {
    IASIO* Driver;
    ASIOError (*Call)(IASIO* driver);
    ASIOError Result = ASE_HWMalfunction;
    ULONGLONG Ms = 0;
    std::atomic<HANDLE> Thread{nullptr};   // started on the streaming thread, joined on the test's

    void Start()
    {
        Thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* c = static_cast<TimedCall*>(p);
                ULONGLONG begin = GetTickCount64();
                c->Result = c->Call(c->Driver);
                c->Ms = GetTickCount64() - begin;
                return 0;
            },
            this, 0, nullptr);
    }
    bool Join()
    {
        HANDLE thread = Thread.exchange(nullptr);
        bool ended = thread != nullptr && WaitForSingleObject(thread, 30000) == WAIT_OBJECT_0;
        if (thread != nullptr)
            CloseHandle(thread);
        return ended;
    }
};

ASIOError DisposeCall(IASIO* driver)
{
    return driver->disposeBuffers();
}

TEST_F(AsioStreamTest, AHostThreadMeetingAStopThatWaitsForTheSwitchFindsTheStreamRunningOrStopped)
{
    // The first call waits for the streaming thread, which the host holds in
    // its switch; the second comes meanwhile from another host thread. The
    // buffers of the switch stay the host's until it returns, the kernel's
    // stream is stopped before anyone sees PREPARED, and a stop is never
    // undone by the rate change that waited with it.
    struct Row {
        const char* Name;
        HostCall First;
        HostCall Second;
        ASIOError SecondAnswer;
        bool GoesOn;
        double Rate;
    };
    const Row rows[] = {
        {"stop, then disposeBuffers", {"stop", StopCall}, {"disposeBuffers", DisposeCall}, ASE_NotPresent, false,
         48000},
        // The change finds the stream still running and waits for the stop;
        // it changes the rate of the stopped stream and leaves it stopped.
        {"stop, then setSampleRate", {"stop", StopCall}, {"setSampleRate", RateChangeCall}, ASE_OK, false, 96000},
        {"setSampleRate, then stop", {"setSampleRate", RateChangeCall}, {"stop", StopCall}, ASE_OK, false, 96000},
        {"setSampleRate, then disposeBuffers", {"setSampleRate", RateChangeCall}, {"disposeBuffers", DisposeCall},
         ASE_NotPresent, true, 96000},
    };
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        SetStoredRate(48000);
        ASSERT_EQ(Driver->setSampleRate(48000), ASE_OK);
        ASSERT_EQ(CreateAll(), ASE_OK);
        HANDLE inSwitch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<int> switches{0};
        std::atomic<uint32_t> touched{0};
        Host->OnSwitch = [&](LONG half) {
            if (++switches != 20)
                return;
            SetEvent(inSwitch);
            WaitForSingleObject(release, INFINITE);
            // Still the host's: the sanitizer build sees a buffer freed under it.
            uint32_t sum = 0;
            for (const ASIOBufferInfo& info : Infos)
                sum += *static_cast<volatile uint8_t*>(info.buffers[half]);
            touched.store(sum + 1);
        };
        ASSERT_EQ(Driver->start(), ASE_OK);
        ASSERT_EQ(WaitForSingleObject(inSwitch, 2000), WAIT_OBJECT_0);
        TimedCall first{Driver, row.First.Call};
        TimedCall second{Driver, row.Second.Call};
        first.Start();
        Sleep(50);
        second.Start();
        Sleep(50);
        SetEvent(release);
        ASSERT_TRUE(first.Join());
        ASSERT_TRUE(second.Join());
        EXPECT_EQ(first.Result, ASE_OK) << row.First.Name;
        EXPECT_EQ(second.Result, row.SecondAnswer) << row.Second.Name;
        EXPECT_NE(touched.load(), 0u);
        Host->OnSwitch = nullptr;
        uint64_t before = Host->Stats().Switches;
        Wait(200);
        if (row.GoesOn) {
            EXPECT_GT(Host->Stats().Switches, before + 10) << "the rate change started the stream again";
        } else {
            EXPECT_EQ(Host->Stats().Switches, before) << "stopped as the host asked";
        }
        EXPECT_EQ(Rate(Driver), row.Rate);
        EXPECT_EQ(Host->Stats().ResetRequests, 0u);
        // The buffers and the kernel's rings go, and new ones stream.
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);
        ASSERT_EQ(CreateAll(), ASE_OK);
        EXPECT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_GT(Host->Stats().Switches, 10u);
        EXPECT_EQ(Dispose(), ASE_OK);
        CloseHandle(inSwitch);
        CloseHandle(release);
    }
}

TEST_F(AsioStreamTest, ADisposeBetweenTheStopAndTheRestartOfARateChangeFindsTheStreamRunningAgain)
{
    // The rate change has stopped the stream and waits for the device's
    // power to start it again (it lost power meanwhile); the host disposes
    // from another thread in that pause, and the power comes back.
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    HANDLE inSwitch = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> switches{0};
    Host->OnSwitch = [&](LONG) {
        if (++switches != 20)
            return;
        SetEvent(inSwitch);
        WaitForSingleObject(release, INFINITE);
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    ASSERT_EQ(WaitForSingleObject(inSwitch, 2000), WAIT_OBJECT_0);
    TimedCall change{Driver, RateChangeCall};
    TimedCall dispose{Driver, DisposeCall};
    change.Start();
    Sleep(50);                  // the change waits for the switch
    ASSERT_EQ(SetDevicePower(device, PowerDeviceD3), STATUS_SUCCESS);
    SetEvent(release);
    Sleep(300);                 // stopped, and polling for power to start again
    dispose.Start();
    Sleep(300);
    ASSERT_EQ(SetDevicePower(device, PowerDeviceD0), STATUS_SUCCESS);
    ASSERT_TRUE(change.Join());
    ASSERT_TRUE(dispose.Join());
    EXPECT_EQ(change.Result, ASE_OK);
    EXPECT_EQ(dispose.Result, ASE_NotPresent) << "the stream runs again: its buffers stay";
    Host->OnSwitch = nullptr;
    uint64_t before = Host->Stats().Switches;
    Wait(200);
    EXPECT_GT(Host->Stats().Switches, before + 10);
    EXPECT_EQ(Rate(Driver), 96000);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
    ASSERT_EQ(CreateAll(), ASE_OK) << "the kernel's rings went with the buffers";
    EXPECT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
    CloseHandle(inSwitch);
    CloseHandle(release);
}

TEST_F(AsioStreamTest, AStreamErrorWhileTheHostStopsEndsInAResetRequest)
{
    // A stop, and a rate change (which holds DeviceAccessMutex while it
    // waits for the streaming thread): neither waits on the thread's reset.
    const HostCall calls[] = {{"stop", StopCall}, {"setSampleRate", RateChangeCall}};
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    SetStoredSelected(device.InstanceId());
    ASSERT_NE(Init(), nullptr);
    HANDLE injector = OwnersHandle(device);
    for (const HostCall& call : calls) {
        SCOPED_TRACE(call.Name);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(300);
        // Inside one switch: a render error whose recovery raises the flags,
        // then the call on another thread that takes the engine section and
        // waits for this thread. The error the thread then finds cannot be
        // repaired.
        std::atomic<bool> done{false};
        TimedCall timed{Driver, call.Call};
        Host->OnSwitch = [&](LONG) {
            if (done.exchange(true))
                return;
            Send(injector, IOCTL_ASIO_INJECT_RENDER_ERROR);
            Sleep(60);
            timed.Start();
            Sleep(20);
        };
        Wait(500);
        ASSERT_TRUE(timed.Join());
        EXPECT_EQ(timed.Result, ASE_OK);
        EXPECT_LT(timed.Ms, 1000u) << "nobody waited for the cut-off";
        EXPECT_EQ(Host->Stats().ResetRequests, 1u);
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);
        SetStoredRate(48000);
        EXPECT_EQ(Driver->setSampleRate(48000), ASE_OK);
    }
    CloseHandle(injector);
}

TEST_F(AsioStreamTest, AStopOrRateChangeWhileAnOutputOnlyStreamPrimesIsNoFailure)
{
    const HostCall calls[] = {{"stop", StopCall}, {"setSampleRate", RateChangeCall}};
    PluggedDevice& device = PlugDevice("generic-uac2-hs-render-only");
    ASSERT_TRUE(Started(device));
    ASSERT_NE(Init(), nullptr);
    for (const HostCall& call : calls) {
        SCOPED_TRACE(call.Name);
        ASSERT_EQ(CreateAll(), ASE_OK);
        // The first switches fill the render ring before it is armed: the
        // call comes in the first of them.
        std::atomic<bool> done{false};
        TimedCall timed{Driver, call.Call};
        Host->OnSwitch = [&](LONG) {
            if (done.exchange(true))
                return;
            timed.Start();
            Sleep(20);
        };
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(200);
        ASSERT_TRUE(timed.Join());
        EXPECT_EQ(timed.Result, ASE_OK);
        EXPECT_LT(timed.Ms, 1000u) << "nobody waited for the cut-off";
        EXPECT_EQ(Host->Stats().ResetRequests, 0u);
        Host->OnSwitch = nullptr;
        // Stopped by the host, or restarted by the rate change: either way
        // the stream runs again.
        if (call.Call == StopCall)
            EXPECT_EQ(Driver->start(), ASE_OK);
        uint64_t before = Host->Stats().Switches;
        Wait(300);
        EXPECT_GT(Host->Stats().Switches, before + 10);
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);
        SetStoredRate(48000);
        EXPECT_EQ(Driver->setSampleRate(48000), ASE_OK);
    }
}

TEST_F(AsioStreamTest, AHostStuckInItsSwitchIsCutOffAfterTenSeconds)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<int> entered{0};
    Host->OnSwitch = [&](LONG) {
        if (entered++ == 10)
            WaitForSingleObject(never, INFINITE);
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(200);
    ULONGLONG begin = GetTickCount64();
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_GE(GetTickCount64() - begin, 10000u);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    // The stream was stopped in the kernel and the buffers go as usual.
    EXPECT_EQ(Driver->start(), ASE_NotPresent) << "the host was asked to make its buffers again";
    EXPECT_EQ(Dispose(), ASE_OK);
    ASSERT_EQ(CreateAll(), ASE_OK);
    Host->OnSwitch = nullptr;
    EXPECT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_GT(Host->Stats().Switches, 10u);
    EXPECT_EQ(Dispose(), ASE_OK);
    CloseHandle(never);
}

TEST_F(AsioStreamTest, ARemovedDeviceEndsInAResetRequestAndTheHostCanLetGo)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(300);
    Unplug(device);
    Wait(300);
    EXPECT_GE(Host->Stats().ResetRequests, 1u);
    uint64_t switches = Host->Stats().Switches;
    Wait(300);
    EXPECT_EQ(Host->Stats().Switches, switches) << "no more switches";
    Driver->stop();
    Dispose();
    Release();
    EXPECT_EQ(ProgramHandles(), 0u) << "the driver left nothing open";
    // The last close lets the removal finish, on a work item.
    Wait(50);
}

TEST_F(AsioStreamTest, ADeviceWithoutInputsRunsOnePeriodPerPeriodOfDeviceTime)
{
    // The kernel signals once per 1 ms render transfer; a host buffer
    // shorter than that must still see one switch per buffer of device time,
    // and the device must play the host's counter without a gap.
    struct Row {
        DWORD index;
        DWORD rate;
        LONG frames;
    };
    const Row rows[] = {{0, 44100, 16}, {0, 48000, 16}, {1, 96000, 32}, {8, 48000, 256}};
    PluggedDevice& device = PlugDevice("generic-uac2-hs-render-only");
    ASSERT_TRUE(Started(device));
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.frames << " frames at " << row.rate);
        SetStoredIndex(row.index);
        SetStoredRate(row.rate);
        ASSERT_NE(Init(), nullptr);
        LONG inputs = -1, outputs = -1;
        ASSERT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        ASSERT_EQ(inputs, 0);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_EQ(BufferSize, row.frames);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(2000);
        sim::AsioHostStats first = Host->Stats();
        std::optional<sim::usb::RenderStats> mid = device.Device->Render(RenderEndpoint);
        Wait(1000);
        sim::AsioHostStats s = Host->Stats();
        std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
        ASSERT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);
        EXPECT_EQ(s.ResetRequests, 0u);
        EXPECT_EQ(s.HalfRepeats, 0u);
        // One second of steady streaming: the rate's worth of switches.
        uint64_t expected = row.rate / DWORD(row.frames);
        EXPECT_NEAR(double(s.Switches - first.Switches), double(expected), double(expected) * 0.01 + 2);
        ASSERT_TRUE(mid.has_value() && played.has_value());
        EXPECT_EQ(played->patternBreaks, 0u);
        EXPECT_EQ(played->underrunEvents, mid->underrunEvents) << "no underrun once streaming";
        EXPECT_NEAR(double(played->patternFrames - mid->patternFrames), double(row.rate), row.rate * 0.01);
        Release();
    }
}

TEST_F(AsioStreamTest, EachDirectionStreamsInItsOwnSampleSize)
{
    // A 1.0 device that captures 16-bit samples and renders 24-bit ones:
    // each direction's rings, periods and host buffers have their own size.
    PluggedDevice& device = PlugDevice("generic-uac1-fs-async");
    ASSERT_TRUE(Started(device));
    ASSERT_NE(Init(), nullptr);
    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_GT(inputs, 0);
    ASSERT_GT(outputs, 0);
    EXPECT_EQ(ChannelType(true, inputs, outputs), ASIOSTInt16LSB);
    EXPECT_EQ(ChannelType(false, inputs, outputs), ASIOSTInt24LSB);
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(1000);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    sim::AsioHostStats s = Host->Stats();
    EXPECT_EQ(Dispose(), ASE_OK);
    EXPECT_EQ(s.ResetRequests, 0u);
    EXPECT_GT(s.InputPatternFrames, 40000u);
    EXPECT_EQ(s.InputBreaks, 0u);
    std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(played->patternBreaks, 0u);
    EXPECT_GT(played->patternFrames, 40000u);
}

}  // namespace
}  // namespace asiodrivertest
