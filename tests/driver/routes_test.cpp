// The mix and route objects: an ASIO host streaming a counter through the
// rings on every Fenlow model, read back from the device's own record; the
// ASIO render input mixed with a WaveRT render stream; the write-ahead lead
// and where captured frames land in the transfers in flight; the WaveRT
// render source's timer; the recoveries that follow a render input paced by
// capture.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include <mmsystem.h>

#include "asiohost.h"
#include "converters.h"
#include "machine/clock.h"
#include "reg/registry.h"

namespace {

using namespace asiotest;

constexpr ULONG64 HnsPerSecond = 10'000'000;

class RoutesTest : public AsioTest {
protected:
    // The rate the device key fixes before the driver starts.
    void StartAt(const char* profile, ULONG rate)
    {
        ASSERT_NO_FATAL_FAILURE(Start(profile, [rate](const std::u16string& key) {
            ULONG value = rate;
            reg::SetValue(key, u"SampleRate", REG_DWORD, &value, sizeof(value));
        }));
    }

    sim::usb::RenderStats RenderRecord()
    {
        Device->AdvanceTo(NowHns());
        return *Device->Render(FenlowRender);
    }

    // A render recovery's cost, read from the trace, whichever completion of
    // an instant ran first: the recovery ends at the first clock tick after
    // its 25 ms back-off from the feedback pipe's last completion, and the
    // stream is silent for no longer than from the failed transfer to then.
    void ExpectRenderRecoveryCost(uint64_t packetsBefore, uint64_t runHns)
    {
        constexpr uint64_t RecoveryDelayHns = 250'000;
        constexpr uint64_t MicroframeHns = 1'250;
        uint64_t failed = 0, feedbackIdle = 0, ended = 0;
        for (const trace::Line& line : trace::Lines()) {
            if (!failed && line.Text.find("render transfer failed") != std::string::npos)
                failed = line.TimeHns;
            if (!ended && line.Text.find("feedback request given up") != std::string::npos)
                feedbackIdle = line.TimeHns;
            if (!ended && line.Text.find("render recovery ended") != std::string::npos)
                ended = line.TimeHns;
        }
        ASSERT_NE(0u, failed);
        ASSERT_NE(0u, ended);
        uint64_t tick = machine::TimerResolution();
        uint64_t due = std::max(failed, feedbackIdle) + RecoveryDelayHns;
        EXPECT_LE(ended, (due + tick - 1) / tick * tick) << "the recovery waited past its back-off";
        uint64_t silent = (ended - failed) / MicroframeHns + 8;  // and the re-priming's first frame
        EXPECT_GE(RenderRecord().packets - packetsBefore + silent, runHns / MicroframeHns);
    }

    // Half a second of the host's stream after a render failure injected
    // into it: one render recovery, at its cost, and none for capture.
    HostRun InjectRenderErrorAndRecover(AsioHost& host, HANDLE handle)
    {
        trace::Clear();
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_INJECT_RENDER_ERROR).Status);
        uint64_t before = RenderRecord().packets;
        HostRun after = host.Run(HnsPerSecond / 2, 2, 2);
        EXPECT_EQ(1u, trace::Count("render recovery begun"));
        EXPECT_EQ(1u, trace::Count("render recovery ended"));
        EXPECT_EQ(0u, trace::Count("capture recovery begun"));
        ExpectRenderRecoveryCost(before, HnsPerSecond / 2);
        return after;
    }
};

// An ASIO host on its own process: per period it reads the capture ring and
// writes the next frames of a counter into the render ring. The device
// receives the counter without a break, and the captured counter reaches
// the host whole.
TEST_F(RoutesTest, AsioStreamCarriesTheCounterOnEveryFenlow)
{
    struct Row {
        const char* Profile;
        ULONG Rate;
        ULONG Frames;
        bool Capture, Render;
        ULONG CaptureChannels;
        ULONG BufferPercent = 50;
        double DriftPpm = 0;
        ULONG64 ReadAheadHns = 10000;
    };
    const Row rows[] = {
        {"fenlow-0c91", 44100, 256, true, true, 2},
        {"fenlow-0c92", 96000, 128, true, true, 6},
        {"fenlow-0c93", 48000, 64, true, true, 2},
        {"fenlow-0c94", 44100, 512, true, true, 6},
        {"fenlow-0c91", 48000, 256, false, true, 2},
        {"fenlow-0c93", 44100, 128, true, false, 2},
        // Implicit feedback at a rate that is no whole number of frames per
        // millisecond, host periods shorter than a transfer, and the lowest
        // lead (what the ASIO driver asks for at its smallest buffer): the
        // frames written ahead must stay clear of the transfer the
        // controller is already reading.
        {"fenlow-0c93", 44100, 16, true, true, 2, 0},
        {"fenlow-0c93", 44100, 32, true, true, 2, 0},
        {"fenlow-0c93", 44100, 32, true, true, 2},
        {"generic-uac2-hs-implicit", 44100, 16, true, true, 2, 0},
        {"fenlow-0c93", 44100, 16, true, true, 2, 0, 200},
        {"fenlow-0c93", 44100, 16, true, true, 2, 0, -200},
        // The lowest lead with no read-ahead and with 2 ms of it.
        {"fenlow-0c93", 44100, 16, true, true, 2, 0, 0, 0},
        {"fenlow-0c93", 44100, 16, true, true, 2, 0, 0, 20000},
        {"generic-uac2-hs-implicit", 44100, 16, true, true, 2, 0, 0, 20000},
        {"fenlow-0c91", 48000, 64, true, true, 2, 0, 0, 20000},
    };
    const ULONG64 seconds = 3;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " at " << row.Rate << " Hz, " << row.Frames
                                        << " frames, capture " << row.Capture << " render " << row.Render
                                        << ", lead at " << row.BufferPercent << "%, drift " << row.DriftPpm
                                        << " ppm, read-ahead " << row.ReadAheadHns);
        ReadAheadHns = row.ReadAheadHns;
        ASSERT_NO_FATAL_FAILURE(StartAt(row.Profile, row.Rate));
        if (row.DriftPpm != 0)
            Device->SetDriftPpm(row.DriftPpm, NowHns());
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_EQ(STATUS_SUCCESS,
                  Prepare(Host, handle,
                          PrepareRequest(row.Frames, row.Capture, row.Render, event, ASIO_STREAM_MODE_PCM, 1,
                                         row.BufferPercent),
                          &reply));
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_START).Status);

        AsioHost host(this, Host, handle, event, reply, row.Frames);
        HostRun run = host.Run(seconds * HnsPerSecond, 2, row.CaptureChannels);
        sim::usb::RenderStats rendered = RenderRecord();

        EXPECT_EQ(0u, run.Timeouts);
        EXPECT_EQ(0u, run.RingErrors);
        EXPECT_EQ(0u, CallOut(Host, handle, IOCTL_ASIO_GET_ERROR_FLAG));
        if (row.Capture) {
            // Counted from the first signalled period.
            EXPECT_LT(run.FirstPosition, row.Frames);
        }
        const double frames = double(seconds * row.Rate);
        if (row.Capture) {
            // Every period of captured frames, at most a wake per period.
            EXPECT_NEAR(frames / row.Frames, double(run.Periods), frames / row.Frames * 0.02 + 2);
            EXPECT_LE(run.Wakes, run.Periods + 2);
            EXPECT_GT(double(run.CapturePatternFrames), frames * 0.97);
            EXPECT_EQ(0u, run.CaptureBreaks);
        } else {
            // Without capture, a wake per period of device time: at most
            // two, not one per 1 ms transfer.
            const double periods = frames / row.Frames;
            EXPECT_LE(double(run.Wakes), 2 * periods);
            EXPECT_GE(double(run.Wakes), periods * 0.98 - 2);
        }
        if (row.Render) {
            EXPECT_EQ(0u, rendered.patternBreaks);
            EXPECT_GT(double(rendered.patternFrames), frames * 0.97);
            EXPECT_LE(rendered.patternFrames, run.RenderFramesWritten);
            EXPECT_EQ(0u, rendered.underrunEvents);
            EXPECT_EQ(0u, rendered.overrunEvents);
        }

        EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_STOP).Status);
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_RELEASE_BUFFERS).Status);
        EXPECT_EQ((Counts{0, 0}), LastCounts());
        Close(Host, handle);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// The host-controller workaround sizes, fills and queues each render
// context at its completion, a turn or more before it is sent: the counter
// must still reach the device whole, with explicit feedback, implicit
// feedback and the sample pattern, and with a render-only ASIO stream on a
// duplex device (its input copied, not paced by capture).
TEST_F(RoutesTest, ControllerWorkaroundCarriesTheCounterWhole)
{
    struct Row {
        const char* Profile;
        ULONG Rate;
        bool Capture;
    };
    const Row rows[] = {
        {"fenlow-0c91", 44100, true},    // explicit feedback
        {"fenlow-0c91", 48000, true},
        {"fenlow-0c93", 44100, true},    // implicit feedback
        {"fenlow-0c91", 44100, false},   // render only: copied at completion
        {"generic-uac1-fs", 44100, true},   // the sample pattern, full speed
    };
    const ULONG64 seconds = 2;
    const ULONG frames = 256;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " at " << row.Rate << " Hz, capture " << row.Capture);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile, [&](const std::u16string& key) {
            reg::SetDword(key, u"SampleRate", row.Rate);
            reg::SetDword(key, u"ForceAMDChipset", 1);
        }));
        ASSERT_TRUE(Driver()->IsAmdWorkaround());
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_EQ(STATUS_SUCCESS, Prepare(Host, handle, PrepareRequest(frames, row.Capture, true, event), &reply));
        ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_START).Status);
        AsioHost host(this, Host, handle, event, reply, frames);
        HostRun run = host.Run(seconds * HnsPerSecond, 2, 2);
        Device->AdvanceTo(NowHns());
        uint8_t endpoint = 0x01;
        sim::usb::RenderStats rendered = *Device->Render(endpoint);
        EXPECT_EQ(0u, run.Timeouts);
        EXPECT_EQ(0u, rendered.patternBreaks);
        EXPECT_GT(double(rendered.patternFrames), double(seconds * row.Rate) * 0.95);
        EXPECT_EQ(0u, rendered.underrunEvents);
        EXPECT_EQ(0u, rendered.overrunEvents);
        EXPECT_EQ(0u, trace::Count("recovery begun"));
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_STOP).Status);
        EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_RELEASE_BUFFERS).Status);
        Close(Host, handle);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// A WaveRT render stream starts beside the running ASIO host and stops
// again: both inputs mix into the same transfers, and silence from the
// WaveRT side leaves the host's counter as it was.
TEST_F(RoutesTest, AsioRenderMixedWithWaveRtSilenceArrivesIntact)
{
    ASSERT_NO_FATAL_FAILURE(StartAt("fenlow-0c91", 44100));
    HANDLE event = NewEvent(Host);
    HANDLE handle = Open(Host);
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_ACQUIRE).Status);
    ASIO_PREPARE_REPLY reply = {};
    ASSERT_EQ(STATUS_SUCCESS, Prepare(Host, handle, PrepareRequest(256, true, true, event), &reply));
    ASSERT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_START).Status);
    AsioHost host(this, Host, handle, event, reply, 256);
    IEngineRenderInput& wave = Driver()->RenderInput(WaveRenderInput);

    HostRun first = host.Run(HnsPerSecond, 2, 2);
    uint64_t before = RenderRecord().patternFrames;
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(0, 1, 0));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->StartStream(Render, 17640));
    EXPECT_TRUE(wave.IsRunning());
    EXPECT_TRUE(wave.IsCapturePaced());
    EXPECT_EQ(2u, trace::Count("render input started"));
    HostRun mixed = host.Run(HnsPerSecond, 2, 2);
    uint64_t during = RenderRecord().patternFrames;
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->StopStream(Render, 0));
    Adapter()->CloseStream(Render);
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(0, 1));
    EXPECT_FALSE(wave.IsRunning());
    HostRun last = host.Run(HnsPerSecond / 2, 2, 2);
    sim::usb::RenderStats rendered = RenderRecord();

    for (const HostRun* run : {&first, &mixed, &last}) {
        EXPECT_EQ(0u, run->Timeouts);
        EXPECT_EQ(0u, run->CaptureBreaks);
    }
    EXPECT_GT(during, before + 43000);
    EXPECT_GT(rendered.patternFrames, during + 21000);
    EXPECT_EQ(0u, rendered.patternBreaks);
    EXPECT_EQ(0u, rendered.underrunEvents);
    EXPECT_EQ(STATUS_SUCCESS, Call(Host, handle, IOCTL_ASIO_STOP).Status);
    Close(Host, handle);
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

// WaveRT streams in float are converted as floats on their way to and from
// the device, not carried as integer PCM; a later integer stream of the
// same size is integer again.
TEST_F(RoutesTest, FloatWaveRtStreamsAreConvertedAsFloats)
{
    ASSERT_NO_FATAL_FAILURE(StartAt("fenlow-0c91", 44100));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(1, 1, 0));
    CWaveRenderSource& source = Driver()->WaveSource();
    CRenderInput& input = Driver()->RenderInput(WaveRenderInput);
    const float samples[2] = {0.5f, -0.25f};
    struct Row {
        USHORT Tag;
        int32_t First, Second;   // what a 32-bit integer device gets
    };
    const int32_t half = 0x40000000;
    const int32_t minusQuarter = -0x20000000;
    int32_t raw[2];
    std::memcpy(raw, samples, sizeof(raw));
    for (const Row& row : {Row{WAVE_FORMAT_IEEE_FLOAT, half, minusQuarter}, Row{WAVE_FORMAT_PCM, raw[0], raw[1]}}) {
        SCOPED_TRACE(row.Tag);
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, row.Tag, 2, 32, 44100));
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Capture, row.Tag, 2, 32, 44100));
        EXPECT_EQ(row.Tag, source.GetFormatTag());
        EXPECT_EQ(row.Tag, Driver()->GetRequestedFormat(Capture)->FormatTag);
        ASSERT_EQ(WAVE_FORMAT_PCM, input.GetFormatTag()) << "the Fenlow streams integer PCM";
        ASSERT_EQ(32u, input.GetBitsPerSample());
        // The converter the render input takes at its start.
        SampleConverter converter;
        ASSERT_EQ(STATUS_SUCCESS, SelectStreamConverter(&converter, input.GetFormatTag(), &source, &input));
        int32_t out[2] = {};
        converter.Convert(out, 2, samples, 2, 1);
        EXPECT_EQ(row.First, out[0]);
        EXPECT_EQ(row.Second, out[1]);
        Adapter()->CloseStream(Render);
        Adapter()->CloseStream(Capture);
    }
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(1, 1));
}

// A failed render transfer while the ASIO render input runs paced by
// capture: one recovery, the stream's error flag raised for the host, and
// the counter flows on.
TEST_F(RoutesTest, InjectedRenderErrorRecoversOnceAndTellsTheHost)
{
    // The feedback transfer completing at the failed render transfer's
    // instant runs before or after it: before, it is sent again and the
    // feedback pipe goes idle one interval later.
    struct Row {
        const char* What;
        UCHAR LateEndpoint;
    } rows[] = {
        {"the failed render transfer completes first", FenlowFeedback},
        {"the feedback transfer of that instant completes first", FenlowRender},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(StartAt("fenlow-0c91", 44100));
        usbbus::BusOptions options = BusOptions();
        options.LateEndpoint = row.LateEndpoint;
        options.LateCompletionHns = 500;
        SetBusOptions(options);
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, ASIO_HANDLE_RUNNING, 256, event, &reply));
        AsioHost host(this, Host, handle, event, reply, 256);
        host.Run(HnsPerSecond / 2, 2, 2);
        EXPECT_EQ(0u, CallOut(Host, handle, IOCTL_ASIO_GET_ERROR_FLAG));
        HostRun after = InjectRenderErrorAndRecover(host, handle);
        EXPECT_EQ(1u, CallOut(Host, handle, IOCTL_ASIO_GET_ERROR_FLAG));
        EXPECT_GT(after.RingErrors, 0u);
        Close(Host, handle);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
        }
        TearDown();
        SetUp();
    }
}

// The streaming paths keep their deadlines on the platform's clock tick,
// whoever asks for a finer one: the counter reaches the device and the host
// whole, and a render failure recovers once, at the default 15.625 ms tick,
// with the host's process asking for 1 ms, and with a driver asking for the
// finest tick.
TEST_F(RoutesTest, StreamsKeepTheirCounterAtEveryClockTick)
{
    enum class Ask { Nothing, HostProcess, Kernel };
    struct Row {
        const char* What;
        Ask By;
        ULONG KernelTick;   // in force while streaming
    } rows[] = {
        {"the default tick", Ask::Nothing, 156'250},
        {"the host asks for 1 ms", Ask::HostProcess, 10'000},
        {"a driver asks for the finest", Ask::Kernel, 5'000},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ASSERT_NO_FATAL_FAILURE(StartAt("fenlow-0c91", 44100));
        if (row.By == Ask::HostProcess) {
            win32::ProcessScope in(Host);
            ASSERT_EQ(UINT(TIMERR_NOERROR), timeBeginPeriod(1));
        } else if (row.By == Ask::Kernel) {
            ExSetTimerResolution(1, TRUE);
        }
        HANDLE event = NewEvent(Host);
        HANDLE handle = Open(Host);
        ASIO_PREPARE_REPLY reply = {};
        ASSERT_NO_FATAL_FAILURE(Reach(Host, handle, ASIO_HANDLE_RUNNING, 256, event, &reply));
        EXPECT_EQ(row.KernelTick, machine::TimerResolution());
        AsioHost host(this, Host, handle, event, reply, 256);
        HostRun steady = host.Run(HnsPerSecond, 2, 2);
        sim::usb::RenderStats rendered = RenderRecord();
        EXPECT_EQ(0u, steady.Timeouts);
        EXPECT_EQ(0u, steady.RingErrors);
        EXPECT_EQ(0u, steady.CaptureBreaks);
        EXPECT_GT(double(steady.CapturePatternFrames), 44100 * 0.97);
        EXPECT_EQ(0u, rendered.patternBreaks);
        EXPECT_EQ(0u, rendered.underrunEvents);
        EXPECT_GT(double(rendered.patternFrames), 44100 * 0.97);

        HostRun after = InjectRenderErrorAndRecover(host, handle);
        EXPECT_EQ(0u, after.Timeouts);

        Close(Host, handle);
        {
            win32::ProcessScope in(Host);
            CloseHandle(event);
            if (row.By == Ask::HostProcess) {
                EXPECT_EQ(UINT(TIMERR_NOERROR), timeEndPeriod(1));
            }
        }
        if (row.By == Ask::Kernel)
            ExSetTimerResolution(0, FALSE);
        EXPECT_EQ(156'250u, machine::TimerResolution());
        TearDown();
        SetUp();
    }
}

// A capture failure starts the render recovery too once a render input runs
// paced by capture: here the WaveRT stream's input on a duplex device.
TEST_F(RoutesTest, CaptureFailureRecoversRenderBehindAPacedWaveRtInput)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render));
    EXPECT_TRUE(Driver()->RenderInput(WaveRenderInput).IsCapturePaced());
    SleepMs(100);
    trace::Clear();
    ASSERT_TRUE(Device->InjectDataFault(FenlowCapture, {.kind = sim::usb::DataFaultKind::EmptyPacket}));
    SleepMs(300);
    EXPECT_EQ(1u, trace::Count("capture recovery begun"));
    EXPECT_EQ(1u, trace::Count("render recovery begun"));
    StopAndClose(Render);
    EXPECT_EQ((Counts{0, 0}), LastCounts());
}

// Without a capture interface the WaveRT render source is copied at
// submission and its 1 ms timer ticks the stream's position with a raised
// timer resolution; with one, no timer runs.
TEST_F(RoutesTest, WaveRtRenderTimerRunsOnlyWithoutACaptureInterface)
{
    struct Row {
        const char* Profile;
        bool Timer;
    };
    for (const Row& row : {Row{"generic-uac1-fs-render-only", true}, Row{"fenlow-0c91", false}}) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        const uint32_t resolution = machine::TimerResolution();
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render));
        const CPeriodicTimer& timer = Driver()->WaveSource().GetTimer();
        EXPECT_EQ(!row.Timer, Driver()->RenderInput(WaveRenderInput).IsCapturePaced());
        ULONG ticks = timer.GetTicks();
        SleepMs(100);
        EXPECT_EQ(row.Timer, timer.IsRunning() != FALSE);
        if (row.Timer) {
            EXPECT_NEAR(100.0, double(timer.GetTicks() - ticks), 2.0);
            // Its 1 ms period, asked in 100 ns units: 1 ms, not the finest tick.
            EXPECT_EQ(machine::TimerResolution(), 10'000u);
        } else {
            EXPECT_EQ(ticks, timer.GetTicks());
            EXPECT_EQ(resolution, machine::TimerResolution());
        }
        StopAndClose(Render);
        ticks = timer.GetTicks();
        SleepMs(20);
        EXPECT_FALSE(timer.IsRunning());
        EXPECT_EQ(ticks, timer.GetTicks());
        EXPECT_EQ(resolution, machine::TimerResolution());
        TearDown();
        SetUp();
    }
}

// ---------------------------------------------------------------------------
// A render input of the test's own on a running engine, fed by a source
// whose frames count up, writing into transfer contexts the test holds.

// Stereo 32-bit PCM at 44.1 kHz, the Fenlow 0c91's render format there:
// frame f carries f + 1 in both samples.
class CountingSource : public CRenderSource {
public:
    USHORT GetStreamMode() override { return StreamModePcm; }
    USHORT GetFormatTag() override { return WAVE_FORMAT_PCM; }
    ULONG GetBitsPerSample() override { return 32; }
    ULONG GetChannels() override { return 2; }
    ULONG GetSampleRate() override { return 44100; }
    ULONG Read(void* destination, ULONG frames) override
    {
        auto* out = static_cast<int32_t*>(destination);
        for (ULONG i = 0; i < frames; ++i) {
            ++Next;
            out[2 * i] = out[2 * i + 1] = static_cast<int32_t>(Next);
        }
        return frames;
    }
    BOOLEAN IsCapturePaced() override { return TRUE; }
    BOOLEAN IsStarted() override { return Started ? TRUE : FALSE; }
    NTSTATUS Start(ULONG) override { return STATUS_SUCCESS; }
    void AfterRead(ULONG) override {}
    void Stop() override {}

    ULONG Next = 0;
    bool Started = true;
};

class LeadTest : public RoutesTest {
protected:
    LeadTest() { ReadAheadHns = 0; }

    // Both directions of a 0c91 at 44.1 kHz opened (2 x 32 bits, 8 bytes a
    // frame), with param2 as the performance key gives it.
    void StartEngine(std::optional<ULONG> param2 = {})
    {
        const std::u16string key = u"\\Registry\\Machine\\SOFTWARE\\Quorvix\\Fenlow Driver Performance";
        if (param2) {
            reg::CreateKey(key);
            reg::SetDword(key, u"param2", *param2);
        }
        ASSERT_NO_FATAL_FAILURE(StartAt("fenlow-0c91", 44100));
        if (param2)
            reg::DeleteKey(key);
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
        ASSERT_EQ(8u, Driver()->GetStreamFormatInfo(Render)->BytesPerFrame);
        Input = std::make_unique<CAsioRenderInput>();
        Input->Wire(Driver(), &Source);
    }

    // The input goes while the machine that its locks live on still runs.
    void StopEngine()
    {
        Input.reset();
        StopAndClose(Capture);
    }

    struct Context {
        TransferContext Record = {};
        std::vector<unsigned char> Bytes = std::vector<unsigned char>(384, 0);
        Context() { Record.Buffer = Bytes.data(), Record.Size = 384; }
    };
    // The samples of one frame of a context.
    static int32_t Sample(const Context& c, ULONG frame)
    {
        int32_t v;
        std::memcpy(&v, c.Bytes.data() + frame * 8, 4);
        return v;
    }

    CountingSource Source;
    std::unique_ptr<CAsioRenderInput> Input;
};

// One capture transfer (rounded up to whole frames per millisecond) at 0 %,
// the transfers in flight less two capture transfers at 100 %; the override
// capped at the ceiling; with two transfers in flight no room above the
// lower bound. A controller that reads OUT data ahead of its frames moves
// the lead past what it may already have taken (whole milliseconds, up to
// the last transfer in flight); without read-ahead nothing is added.
TEST_F(LeadTest, LeadLiesBetweenOneCaptureTransferAndTheTransfersInFlight)
{
    struct Row {
        ULONG Percent;
        ULONG Ceiling;
        ULONG Override;
        LONG Lead;
    };
    const Row defaults[] = {
        {0, 16, 0, 45 * 8},           // (44100 + 999) / 1000 frames
        {50, 16, 0, 133 * 8},         // halfway to 5 ms of 44 frames, the nearest frame
        {100, 16, 0, 5 * 44 * 8},
        {100, 2, 0, 2 * 44 * 8},
        {200, 16, 0, 5 * 44 * 8},     // above 100 counts as 100
        {0, 16, 100, 100 * 8},
        {0, 16, 1000, 722 * 8},       // 16 ms of 45.099 frames, to the nearest frame
    };
    const Row twoInFlight[] = {
        {0, 16, 0, 45 * 8},
        {100, 16, 0, 0},
    };
    // 0.5 ms and 1 ms of read-ahead: one more millisecond (45 frames), up to
    // where a capture block (45 frames) still ends inside the seven
    // transfers in flight but the completing one, at 44 frames each.
    constexpr LONG Cap = (7 * 44 - 45) * 8;
    const Row oneMs[] = {
        {0, 16, 0, 90 * 8},
        {100, 16, 0, Cap},            // 5 x 44 + 45 frames would pass it by 2
        {100, 2, 0, (2 * 44 + 45) * 8},
        {0, 16, 100, 100 * 8},        // the owner's override stays as asked
    };
    const Row twoMs[] = {
        {0, 16, 0, 135 * 8},
        {50, 16, 0, (133 + 90) * 8},  // within it
        {100, 16, 0, Cap},
    };
    // With two transfers in flight the lead cannot pass what was taken; it
    // stays at the lower bound.
    const Row twoInFlightOneMs[] = {
        {0, 16, 0, 45 * 8},
    };
    struct Config {
        const char* Name;
        std::optional<ULONG> Param2;
        ULONG64 ReadAheadHns;
        const Row* Rows;
        size_t Count;
    };
    const Config configs[] = {
        {"defaults", {}, 0, defaults, std::size(defaults)},
        {"two render transfers in flight", 2, 0, twoInFlight, std::size(twoInFlight)},
        {"0.5 ms read-ahead", {}, 5000, oneMs, std::size(oneMs)},
        {"1 ms read-ahead", {}, 10000, oneMs, std::size(oneMs)},
        {"2 ms read-ahead", {}, 20000, twoMs, std::size(twoMs)},
        {"two in flight, 1 ms read-ahead", 2, 10000, twoInFlightOneMs, std::size(twoInFlightOneMs)},
    };
    for (const Config& config : configs) {
        auto param2 = config.Param2;
        const Row* rows = config.Rows;
        size_t count = config.Count;
        SCOPED_TRACE(config.Name);
        ReadAheadHns = config.ReadAheadHns;
        ASSERT_NO_FATAL_FAILURE(StartEngine(param2));
        for (size_t i = 0; i < count; ++i) {
            const Row& row = rows[i];
            SCOPED_TRACE(testing::Message() << row.Percent << " %, " << row.Ceiling << " ms, override "
                                            << row.Override);
            Input->SetBufferPercent(row.Percent);
            Driver()->RenderTransferFramesOverride = row.Override;
            EXPECT_EQ(row.Lead, Input->ComputeLead(row.Ceiling));
        }
        Driver()->RenderTransferFramesOverride = 0;
        StopEngine();
        TearDown();
        SetUp();
    }
}

// Captured frames go LeadBytes behind the oldest transfer in flight and on
// into the next ones; the block of the frame the writing began at is not
// written, and the first one written lies a capture transfer further on; a
// completion takes its bytes off the lead, one out of order leaves the queue
// from the middle, and a lead below 0 writes nothing.
TEST_F(LeadTest, WriteAheadPlacesCapturedFramesBehindTheLead)
{
    ASSERT_NO_FATAL_FAILURE(StartEngine());
    Input->SetBufferPercent(0);
    ASSERT_EQ(STATUS_SUCCESS, Input->Start());
    ASSERT_EQ(45 * 8, Input->GetLeadBytes());
    // The first completion after the source started begins the writing.
    Input->OnTransferComplete(nullptr, 0, 100);
    ASSERT_TRUE(Input->IsWriting());

    Context c[4];
    for (Context& context : c)
        Input->Queue(&context.Record);
    const ULONG captureFrameBytes = 8;

    // The block of frame 100 (counter 1 to 10), whether its completion ran
    // before the render completion or after, as here.
    Input->Pull(10 * captureFrameBytes, 100);
    for (const Context& context : c)
        for (ULONG f = 0; f < 48; ++f)
            ASSERT_EQ(0, Sample(context, f)) << f;
    EXPECT_EQ(45 * 8, Input->GetLeadBytes());

    // 10 frames from byte 360 + 44 x 8 (a capture transfer at 44.1 kHz): 7
    // into the second context from its frame 41, 3 into the third.
    Input->Pull(10 * captureFrameBytes, 101);
    for (ULONG f = 0; f < 41; ++f)
        ASSERT_EQ(0, Sample(c[1], f)) << f;
    for (ULONG f = 41; f < 48; ++f)
        EXPECT_EQ(int32_t(f - 30), Sample(c[1], f)) << f;
    for (ULONG f = 0; f < 3; ++f)
        EXPECT_EQ(int32_t(f + 18), Sample(c[2], f)) << f;
    EXPECT_EQ(0, Sample(c[2], 3));
    EXPECT_EQ(99 * 8, Input->GetLeadBytes());

    // The oldest transfer completes: the next frames follow on in the third.
    Input->OnTransferComplete(&c[0].Record, 384, 102);
    EXPECT_EQ(3u, Input->GetQueueLength());
    EXPECT_EQ(51 * 8, Input->GetLeadBytes());
    Input->Pull(10 * captureFrameBytes, 102);
    for (ULONG f = 3; f < 13; ++f)
        EXPECT_EQ(int32_t(f + 18), Sample(c[2], f)) << f;
    EXPECT_EQ(0, Sample(c[2], 13));

    // The third completes before the second: it leaves from the middle, and
    // the lead goes on in the second.
    Input->OnTransferComplete(&c[2].Record, 384, 103);
    EXPECT_EQ(2u, Input->GetQueueLength());
    EXPECT_EQ(61 * 8 - 384, Input->GetLeadBytes());
    Input->Pull(10 * captureFrameBytes, 103);
    for (ULONG f = 13; f < 23; ++f)
        EXPECT_EQ(int32_t(f + 18), Sample(c[1], f)) << f;
    EXPECT_EQ(0, Sample(c[1], 23));

    // The head completes (no context named): the lead falls below 0, and
    // nothing is written into the fourth.
    Input->OnTransferComplete(nullptr, 0, 104);
    EXPECT_EQ(1u, Input->GetQueueLength());
    EXPECT_EQ(23 * 8 - 384, Input->GetLeadBytes());
    std::vector<unsigned char> fourth = c[3].Bytes;
    Input->Pull(10 * captureFrameBytes, 104);
    EXPECT_EQ(fourth, c[3].Bytes);
    EXPECT_EQ(33 * 8 - 384, Input->GetLeadBytes());
    Input->Stop();
    Input->ResetQueue();
    StopEngine();
}

// The source starts with the capture delivery of frame 100, after that
// frame's pull. Whether the render completion of frame 100 runs before the
// capture completion or after, the writing begins at frame 101, and the
// first frames written land in the same place.
TEST_F(LeadTest, WritingBeginsAtTheFrameAfterTheSourceStartedInEitherOrder)
{
    enum class First { Render, Capture };
    const ULONG captureFrameBytes = 8;
    std::optional<std::vector<unsigned char>> placed;
    for (First first : {First::Render, First::Capture}) {
        SCOPED_TRACE(first == First::Render ? "render completes first" : "capture completes first");
        ASSERT_NO_FATAL_FAILURE(StartEngine());
        Input->SetBufferPercent(0);
        Source.Started = false;
        Source.Next = 0;
        ASSERT_EQ(STATUS_SUCCESS, Input->Start());
        Context c[4];
        for (Context& context : c)
            Input->Queue(&context.Record);

        if (first == First::Render)
            Input->OnTransferComplete(nullptr, 0, 100);
        Input->Pull(10 * captureFrameBytes, 100);
        Source.Started = true;   // the delivery of frame 100 starts it
        if (first == First::Capture)
            Input->OnTransferComplete(nullptr, 0, 100);
        EXPECT_FALSE(Input->IsWriting());

        Input->OnTransferComplete(nullptr, 0, 101);
        EXPECT_TRUE(Input->IsWriting());
        Input->Pull(10 * captureFrameBytes, 101);
        Input->Pull(10 * captureFrameBytes, 102);
        std::vector<unsigned char> all;
        for (const Context& context : c)
            all.insert(all.end(), context.Bytes.begin(), context.Bytes.end());
        EXPECT_NE(all, std::vector<unsigned char>(all.size(), 0));
        if (!placed)
            placed = all;
        EXPECT_EQ(*placed, all);
        Input->Stop();
        Input->ResetQueue();
        StopEngine();
        TearDown();
        SetUp();
    }
}

}  // namespace
