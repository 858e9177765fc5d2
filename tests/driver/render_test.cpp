// The render path on simulated devices: seconds of duplex streaming on the
// Fenlow models with a drifting device clock, the recovery from failed
// transfers (also when a failure completes inside the submission), feedback
// the engine must not believe, completion timing, and a start that meets the
// re-priming of a recovery.
#include <atomic>
#include <chrono>
#include <thread>
#include <optional>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "io/iointernal.h"
#include "ke/kernel.h"
#include "machine/thread.h"
#include "sim/audioengine.h"
#include "support/exact_sleep.h"

namespace {

using namespace enginetest;

// What the device recorded over a window of steady streaming.
struct RunRecord {
    sim::usb::RenderStats Render;
    uint64_t FramesReceived = 0;    // render frames that arrived in the window
    uint64_t CapturePackets = 0;    // capture packets the host asked for in the window
    uint64_t CaptureDropped = 0;
    uint64_t Invalid = 0;
    uint64_t PatternFrames = 0;     // frames of the counter the device received in the window
    bool Started = false;
};

class RenderTest : public EngineTest {
protected:
    void TearDown() override
    {
        Engine.reset();
        EngineTest::TearDown();
    }

    // Streams both directions of a Fenlow, lets them settle for a second
    // with the device clock off by ppm, then records a window of ms. With
    // waveRT the render direction plays the simulated audio engine's WaveRT
    // stream, which writes the counter the device checks; else the engine
    // is started by itself and sends silence.
    RunRecord Stream(ULONG rate, ULONG ms, double ppm, bool waveRT = false)
    {
        RunRecord r;
        if (waveRT) {
            std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(false);
            EXPECT_EQ(1u, links.size());
            if (links.empty())
                return r;
            Engine = std::make_unique<sim::AudioEngine>();
            sim::AudioEngineOptions options;
            options.Rate = rate;
            NTSTATUS status = Engine->OpenFilter(links[0]);
            if (NT_SUCCESS(status))
                status = Engine->CreatePin(options);
            if (NT_SUCCESS(status))
                status = Engine->Start();
            EXPECT_EQ(STATUS_SUCCESS, status) << "the WaveRT stream";
            if (!NT_SUCCESS(status))
                return r;
        } else {
            OpenAndStart(Render, 2, 16, rate);
            if (HasFatalFailure())
                return r;
        }
        r.Started = true;
        Device->SetDriftPpm(ppm, NowHns());
        SleepMs(1000);
        Device->AdvanceTo(NowHns());
        sim::usb::RenderStats render = *Device->Render(FenlowRender);
        sim::usb::CaptureStats capture = *Device->Capture(FenlowCapture);
        SleepMs(ms);
        Device->AdvanceTo(NowHns());
        r.Render = *Device->Render(FenlowRender);
        r.FramesReceived = r.Render.framesReceived - render.framesReceived;
        r.CapturePackets = Device->Capture(FenlowCapture)->packets - capture.packets;
        r.CaptureDropped = Device->Capture(FenlowCapture)->framesDropped;
        r.Invalid = Usb->Bus().GetCounters().Of(URB_FUNCTION_ISOCH_TRANSFER).Invalid;
        r.PatternFrames = r.Render.patternFrames - render.patternFrames;
        return r;
    }

    void StopStream()
    {
        if (Engine) {
            EXPECT_EQ(STATUS_SUCCESS, Engine->Stop());
            Engine->Close();
            Engine.reset();
        } else {
            StopAndClose(Render);
        }
    }

    std::unique_ptr<sim::AudioEngine> Engine;
};

// Implicit feedback sizes each render transfer from the captured blocks,
// which at 44.1 kHz hold 44 or 45 frames. Which of the render and capture
// completions of one bus instant runs first must not change what the render
// stream carries: started at the same phase of the bus and of the device
// clock's 10 ms cycle, every order sends as many frames against those
// captured, at each phase.
TEST_F(RenderTest, ImplicitFeedbackSendsTheSameFramesWhicheverCompletionOfAnInstantRunsFirst)
{
    enum class Order { CaptureFirst, RenderFirst, Serial };
    const char* const names[] = {"capture completes first", "render completes first", "serial completions"};
    constexpr ULONG64 LateHns = 500;           // well inside the frame the completions read
    constexpr ULONG64 CycleHns = 100000;       // 10 ms: 441 frames at 44.1 kHz
    for (const char* profile : {"fenlow-0c93", "generic-uac2-hs-implicit", "generic-uac1-fs-implicit"}) {
        for (ULONG phaseMs = 0; phaseMs < 10; ++phaseMs) {
            std::optional<int64_t> first;
            for (Order order : {Order::CaptureFirst, Order::RenderFirst, Order::Serial}) {
                SCOPED_TRACE(testing::Message() << profile << ", " << phaseMs << " ms into the cycle, "
                                                << names[int(order)]);
                SleepExactlyHns(CycleHns - NowHns() % CycleHns + phaseMs * 10000);
                ASSERT_NO_FATAL_FAILURE(Start(profile));
                usbbus::BusOptions options = BusOptions();
                options.SerialCompletions = order == Order::Serial;
                if (order != Order::Serial) {
                    options.LateEndpoint = order == Order::CaptureFirst ? FenlowRender : FenlowCapture;
                    options.LateCompletionHns = LateHns;
                }
                SetBusOptions(options);
                ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, 44100));
                SleepMs(200);
                Device->AdvanceTo(NowHns());
                sim::usb::RenderStats render = *Device->Render(FenlowRender);
                int64_t ahead = int64_t(render.framesReceived) -
                                int64_t(Device->Capture(FenlowCapture)->framesProduced);
                EXPECT_TRUE(render.playing);
                EXPECT_EQ(0u, render.underrunEvents + render.overrunEvents);
                if (!first)
                    first = ahead;
                EXPECT_EQ(*first, ahead) << "frames sent less frames captured, against the first order";
                StopAndClose(Render);
                TearDown();
                SetUp();
            }
        }
    }
}

TEST_F(RenderTest, DuplexStreamingStaysLockedToADriftingDeviceClock)
{
    struct Row {
        const char* Profile;
        ULONG Rate;
        double Ppm;
        bool Workaround;
    };
    const Row rows[] = {
        {"fenlow-0c91", 44100, 200, false},    // explicit feedback
        {"fenlow-0c91", 96000, -200, false},
        {"fenlow-0c92", 48000, 200, false},
        {"fenlow-0c93", 44100, -200, false},   // implicit feedback
        {"fenlow-0c93", 48000, 200, false},
        {"fenlow-0c94", 44100, 200, false},
        // Host-controller workaround: 7 contexts, 3 in flight, each sized,
        // filled and queued at its completion; the render direction plays a
        // WaveRT stream, so what reaches the device is checked as well as
        // how much.
        {"fenlow-0c91", 48000, -200, true},
        {"fenlow-0c93", 48000, 200, true},
        {"fenlow-0c93", 44100, -200, true},
    };
    constexpr ULONG WindowMs = 20000;
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " " << row.Rate << " Hz " << row.Ppm << " ppm"
                                        << (row.Workaround ? " workaround" : ""));
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile, [&](const std::u16string& key) {
            reg::SetDword(key, u"SampleRate", row.Rate);
            if (row.Workaround)
                reg::SetDword(key, u"ForceAMDChipset", 1);
        }));
        RunRecord r;
        ASSERT_NO_FATAL_FAILURE(r = Stream(row.Rate, WindowMs, row.Ppm, row.Workaround));
        ASSERT_TRUE(r.Started);
        EXPECT_EQ(0u, r.Invalid);
        EXPECT_TRUE(r.Render.playing);
        EXPECT_EQ(0u, r.Render.underrunEvents);
        EXPECT_EQ(0u, r.Render.overrunEvents);
        EXPECT_EQ(0u, r.Render.misalignedPackets + r.Render.oversizePackets);
        // The device's clock, not the nominal rate, paced what was sent: at
        // 200 ppm the two differ by 4 ms over the window, twice what the
        // window's edges (a 1 ms service of the schedule each) can blur.
        double expected = row.Rate * (1 + row.Ppm * 1e-6) * WindowMs / 1000;
        EXPECT_NEAR(expected, double(r.FramesReceived), row.Rate / 1000.0 * 2 + 2);
        // Capture never paused: a packet in every microframe.
        EXPECT_NEAR(8.0 * WindowMs, double(r.CapturePackets), 16);
        EXPECT_EQ(0u, r.CaptureDropped);
        EXPECT_EQ(0u, trace::Count("recovery begun"));
        if (row.Workaround) {
            // The WaveRT stream's counter, unbroken, in every frame sent.
            EXPECT_EQ(0u, r.Render.patternBreaks);
            EXPECT_EQ(r.FramesReceived, r.PatternFrames);
        }
        size_t blocks = EngineBlocks();
        StopStream();
        EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
        EXPECT_LE(EngineBlocks(), blocks);
        TearDown();
        SetUp();
    }
}

TEST_F(RenderTest, FeedbackTheEngineCannotTrustIsReplacedByTheNominalValue)
{
    const ULONG Rate = 48000;
    // 16.16 frames per microframe at high speed: 6.0 frames nominal.
    const uint32_t nominal = Rate * 65536ull / 1000 / 8;
    struct Row {
        const char* Name;
        sim::usb::FeedbackFault Fault;
    };
    const Row rows[] = {
        {"zero", {.kind = sim::usb::FeedbackFaultKind::Zero, .times = 0}},
        {"half a frame", {.kind = sim::usb::FeedbackFaultKind::Value, .value = 0x8000, .times = 0}},
        {"one and a half frames high",
         {.kind = sim::usb::FeedbackFaultKind::Value, .value = nominal + 0x18000, .times = 0}},
        {"one and a half frames low",
         {.kind = sim::usb::FeedbackFaultKind::Value, .value = nominal - 0x18000, .times = 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91", [&](const std::u16string& key) {
            reg::SetDword(key, u"SampleRate", Rate);
        }));
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, Rate));
        ASSERT_TRUE(Device->InjectFeedbackFault(FenlowFeedback, row.Fault));
        trace::Clear();
        SleepMs(2000);
        Device->AdvanceTo(NowHns());
        sim::usb::RenderStats stats = *Device->Render(FenlowRender);
        EXPECT_GT(trace::Count("nominal"), 0u);
        EXPECT_EQ(0u, trace::Count("recovery begun"));
        // Rendering went on at the nominal rate, which the device runs at.
        EXPECT_EQ(0u, stats.underrunEvents);
        EXPECT_EQ(0u, stats.overrunEvents);
        StopAndClose(Render);
        TearDown();
        SetUp();
    }
}

// A render-only device without feedback: every isochronous URB is a render
// transfer, so the bus fault fails exactly one of them.
TEST_F(RenderTest, FailedRenderTransferRecoversAfterTwentyFiveMilliseconds)
{
    for (bool inline_ : {false, true}) {
        SCOPED_TRACE(inline_ ? "failure completes inside the submission" : "failure completes later");
        ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-render-only"));
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, 48000));
        usbbus::BusOptions options = BusOptions();
        options.CompleteFailuresInline = inline_;
        SetBusOptions(options);
        SleepMs(100);
        trace::Clear();
        Usb->Bus().AddFault({.Function = URB_FUNCTION_ISOCH_TRANSFER, .Nth = 3, .Kind = usbbus::FaultKind::Fail});
        SleepMs(500);
        EXPECT_EQ(1u, trace::Count("render recovery begun"));
        EXPECT_EQ(1u, trace::Count("render recovery ended"));
        // The gap from the failure to the first transfer after it.
        ULONG64 begun = 0, ended = 0;
        for (const trace::Line& l : trace::Lines()) {
            if (l.Text.find("render recovery begun") != std::string::npos)
                begun = l.TimeHns;
            if (l.Text.find("render recovery ended") != std::string::npos)
                ended = l.TimeHns;
        }
        EXPECT_GE(ended - begun, 250000u);
        EXPECT_LT(ended - begun, 400000u);
        if (inline_) {
            EXPECT_GT(Usb->Bus().GetCounters().CompletedInline, 0u);
        }
        uint64_t packets = Device->Render(0x01)->packets;
        SleepMs(100);
        EXPECT_GT(Device->Render(0x01)->packets, packets + 90);
        EXPECT_EQ(1u, trace::Count("render recovery begun"));
        StopAndClose(Render);
        EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
        TearDown();
        SetUp();
    }
}

// A failed render transfer that gets no work item for its retry goes home at
// once: its slot first, then its pending count. The recovery resets the slot
// semaphore once the count says every context is home, so a slot given back
// after the count could land past the reset and lift the semaphore past its
// limit (a bug check on the platform), or leave a slot with no context to
// send. Every transfer fails here and none gets a work item; in the second
// recovery, whose reset is followed by a back-off pause, the processor of the
// completion that ends the count is held from that moment until the pause has
// begun, as an interrupt or a hypervisor may hold it.
TEST_F(RenderTest, AFailedTransferWithoutAWorkItemGivesItsSlotBackBeforeItsPendingCount)
{
    ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-render-only"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, 48000));
    SleepMs(100);
    trace::Clear();
    // Static: a completion that loaded the hook just before it is removed may
    // still run it after the test.
    static struct Hold {
        std::atomic<bool> Held{false};
        std::atomic<uint64_t> HeldHns{0};
    } hold;
    hold.Held = false;
    hold.HeldHns = 0;
    struct Unhook {
        ~Unhook() { ke::SetEventSetHook(nullptr, nullptr); }
    } unhook;
    ke::SetEventSetHook(
        [](PRKEVENT, bool waiters, void* context) {
            auto* h = static_cast<Hold*>(context);
            const machine::ThreadContext* self = machine::CurrentThread();
            // A completion DPC whose set wakes the recovering render thread.
            if (!waiters || !self || self->Kind != machine::ThreadKind::Service ||
                KeGetCurrentIrql() != DISPATCH_LEVEL || h->Held.load() ||
                trace::Count("render recovery begun") < 2)
                return;
            h->Held = true;
            const uint64_t from = machine::Now();
            while (trace::Count("no transfer completed since the last recovery") == 0 &&
                   machine::Now() - from < 10000000)
                KeStallExecutionProcessor(100);
            h->HeldHns = machine::Now() - from;
        },
        &hold);
    pool::FailTag(io::WorkItemTag);
    Usb->Bus().AddFault(
        {.Function = URB_FUNCTION_ISOCH_TRANSFER, .Times = 0, .Kind = usbbus::FaultKind::PacketErrors});
    SleepMs(300);
    Usb->Bus().ClearFaults();
    pool::ClearTagFailure(io::WorkItemTag);
    EXPECT_TRUE(hold.Held.load());
    // Held across the reset: the pipe reset, 25 ms and the slots' reset.
    EXPECT_GE(hold.HeldHns.load(), 250000u);
    EXPECT_LT(hold.HeldHns.load(), 10000000u);
    EXPECT_GE(trace::Count("render recovery begun"), 2u);
    // Streaming again once transfers go through, every slot with a context.
    SleepMs(1500);
    uint64_t packets = Device->Render(0x01)->packets;
    SleepMs(100);
    EXPECT_GT(Device->Render(0x01)->packets, packets + 90);
    StopAndClose(Render);
    EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
}

TEST_F(RenderTest, CompletionsEightFramesApartStartTheRecoverySevenOnlyTrace)
{
    struct Row {
        ULONG Batch;
        bool Recovery;
    };
    for (const Row& row : {Row{7, false}, Row{8, true}}) {
        SCOPED_TRACE(testing::Message() << "completions handed back every " << row.Batch << " frames");
        ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-render-only"));
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, 48000));
        usbbus::BusOptions options = BusOptions();
        options.CompletionBatchFrames = row.Batch;
        SetBusOptions(options);
        trace::Clear();
        SleepMs(200);
        EXPECT_EQ(row.Recovery, trace::Count("render recovery begun") > 0);
        EXPECT_EQ(row.Recovery, trace::Contains("render completion 8 frames after the last one"));
        EXPECT_TRUE(trace::Contains("render completion late: "));
        options.CompletionBatchFrames = 1;
        SetBusOptions(options);
        StopAndClose(Render);
        TearDown();
        SetUp();
    }
}

// A render transfer that fails before the first completion: the start that
// waits for that completion holds RestartWord and EngineMutex, and the
// recovery must still re-prime under its hold, so the start succeeds after
// the recovery's 25 ms instead of failing after 10 s.
TEST_F(RenderTest, RenderErrorBeforeTheFirstCompletionRecoversAndTheStartSucceeds)
{
    struct Row {
        const char* Profile;
        ULONG Rate;
    };
    const Row rows[] = {
        {"generic-uac2-hs-render-only", 48000},   // explicit feedback: the feedback request fails first
        {"generic-uac1-fs-render-only", 48000},   // the sample pattern: the first render transfer fails
        {"fenlow-0c91", 44100},                   // duplex: the first capture transfer fails
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        Usb->Bus().AddFault({.Function = URB_FUNCTION_ISOCH_TRANSFER, .Nth = 1, .Kind = usbbus::FaultKind::Fail});
        trace::Clear();
        ULONG64 begin = NowHns();
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, row.Rate));
        EXPECT_LT(NowHns() - begin, 10000000u);
        EXPECT_EQ(1u, Usb->Bus().GetCounters().InjectedFaults);
        SleepMs(200);
        uint64_t packets = Device->Render(0x01)->packets;
        SleepMs(100);
        EXPECT_GT(Device->Render(0x01)->packets, packets + 90);
        StopAndClose(Render);
        EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
        TearDown();
        SetUp();
    }
}

// A re-priming done under the hold of a start waiting for the first
// completion (the start holds RestartWord and EngineMutex) must end before
// that start goes on, whatever ends its wait: here the device goes away
// (the render thread is asked to stop) the moment the re-priming begins.
TEST_F(RenderTest, ARePrimingForAWaitingStartEndsBeforeTheStartGoesOn)
{
    ASSERT_NO_FATAL_FAILURE(Start("generic-uac2-hs-render-only"));
    // The feedback request fails first: the recovery runs before any render
    // completion, while the start still waits.
    Usb->Bus().AddFault({.Function = URB_FUNCTION_ISOCH_TRANSFER, .Nth = 1, .Kind = usbbus::FaultKind::Fail});
    trace::Clear();
    std::atomic<int> stage{0};      // 1: the re-priming has begun, 2: the start went on before it ended
    auto* adapter = static_cast<CUSBAudioAdapter*>(Adapter());
    trace::SetObserver([&](const trace::Line& line) {
        if (line.Text.find("render re-priming") != std::string::npos && stage.exchange(1) == 0) {
            // On the render thread, between its decision and the re-priming:
            // the stop ends the start's wait, and the re-priming goes on
            // slowly in host time, which holds the virtual clock.
            adapter->RequestThreadStop(Render);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (line.Text.find("thread ended before the first completion") != std::string::npos &&
            !trace::Contains("render re-primed under the waiting start's hold"))
            stage = 2;
    });
    struct ObserverScope {
        ~ObserverScope() { trace::SetObserver(nullptr); }
    } observerScope;
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(0, 1, 0));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 48000));
    EXPECT_EQ(STATUS_CANCELLED, Adapter()->StartStream(Render, 48000 * 4 / 100));
    EXPECT_EQ(1, stage.load()) << "the start went on while the re-priming made under its hold still ran";
    EXPECT_TRUE(trace::Contains("render re-primed under the waiting start's hold"));
    EXPECT_TRUE(trace::Contains("render recovery ended"));
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    Adapter()->CloseStream(Render);
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(0, 1));
    EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
}

// A capture failure on the implicit-feedback model also recovers render; a
// start arriving while the render path re-primes waits for it to end.
TEST_F(RenderTest, StartDuringTheRePrimingWaitsForItToEnd)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c93"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render));
    SleepMs(100);
    trace::Clear();
    ASSERT_TRUE(Device->InjectDataFault(FenlowCapture, {.kind = sim::usb::DataFaultKind::EmptyPacket}));
    for (int i = 0; i < 200 && !trace::Contains("render re-priming"); ++i)
        SleepMs(1);
    ASSERT_TRUE(trace::Contains("render re-priming"));
    ASSERT_FALSE(trace::Contains("render recovery ended"));
    ULONG64 called = NowHns();
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
    EXPECT_EQ((Counts{2, 2}), LastCounts());
    ULONG64 ended = 0, started = 0;
    for (const trace::Line& l : trace::Lines()) {
        if (l.Text.find("render recovery ended") != std::string::npos)
            ended = l.TimeHns;
        if (l.Text.find("started: start counts capture 2 render 2") != std::string::npos)
            started = l.TimeHns;
    }
    ASSERT_NE(0u, ended);
    EXPECT_LT(called, ended);
    EXPECT_GE(started, ended);
    EXPECT_EQ(1u, trace::Count("capture recovery begun"));
    EXPECT_EQ(1u, trace::Count("render recovery begun"));
    // Both directions stream on.
    uint64_t played = Device->Render(FenlowRender)->packets;
    SleepMs(100);
    EXPECT_GT(Device->Render(FenlowRender)->packets, played + 90);
    StopAndClose(Capture);
    StopAndClose(Render);
    EXPECT_EQ((Counts{0, 0}), LastCounts());
}

}  // namespace
