// The capture path on simulated devices: a failed capture transfer is
// aborted, the pipe reset and transfers resume at once; render recovers with
// it only where render depends on capture (a WaveRT capture stream runs both
// directions of a duplex device with no render input paced by capture);
// failures that complete inside the submission; completion timing.
#include <atomic>
#include <string>

#include "engine_fixture.h"
#include "ex/pool.h"
#include "ke/services.h"

namespace {

using namespace enginetest;

class CaptureTest : public EngineTest {
protected:
    // Pipe requests the bus has seen so far.
    uint64_t PipeRequests(USHORT function) { return Usb->Bus().GetCounters().Of(function).Submitted; }
};

TEST_F(CaptureTest, FailedCaptureTransferRecoversAtOnceAndRenderOnlyWhereItDependsOnCapture)
{
    using sim::usb::DataFaultKind;
    struct Row {
        const char* Name;
        const char* Profile;
        sim::usb::DataFault Fault;
        bool RenderRecovers;
    };
    const Row rows[] = {
        {"explicit feedback, empty packet", "fenlow-0c91", {.kind = DataFaultKind::EmptyPacket}, false},
        {"explicit feedback, lost packet", "fenlow-0c91", {.kind = DataFaultKind::PacketError}, false},
        {"explicit feedback, packet two frames long", "fenlow-0c91", {.kind = DataFaultKind::LongPacket, .frames = 2},
         false},
        {"implicit feedback, packet two frames short", "fenlow-0c93",
         {.kind = DataFaultKind::ShortPacket, .frames = 2}, true},
        {"implicit feedback, empty packet", "fenlow-0c93", {.kind = DataFaultKind::EmptyPacket}, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
        SleepMs(200);
        trace::Clear();
        uint64_t aborts = PipeRequests(URB_FUNCTION_ABORT_PIPE);
        uint64_t resets = PipeRequests(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL);
        ASSERT_TRUE(Device->InjectDataFault(FenlowCapture, row.Fault));
        SleepMs(300);
        EXPECT_EQ(1u, trace::Count("capture recovery begun"));
        EXPECT_EQ(1u, trace::Count("capture recovery ended"));
        EXPECT_EQ(row.RenderRecovers ? 1u : 0u, trace::Count("render recovery begun"));
        // Capture aborts and resets its pipe; a render recovery resets the
        // render data pipe as well.
        EXPECT_EQ(aborts + 1, PipeRequests(URB_FUNCTION_ABORT_PIPE));
        EXPECT_EQ(resets + (row.RenderRecovers ? 2 : 1), PipeRequests(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL));
        // No pause: the recovery is over within the frame or two the abort
        // takes.
        ULONG64 begun = 0, ended = 0;
        for (const trace::Line& l : trace::Lines()) {
            if (l.Text.find("capture recovery begun") != std::string::npos)
                begun = l.TimeHns;
            if (l.Text.find("capture recovery ended") != std::string::npos)
                ended = l.TimeHns;
        }
        EXPECT_LT(ended - begun, 30000u);
        // Both directions stream on, render undisturbed where it does not
        // depend on capture.
        Device->AdvanceTo(NowHns());
        uint64_t captured = Device->Capture(FenlowCapture)->packets;
        sim::usb::RenderStats before = *Device->Render(FenlowRender);
        SleepMs(200);
        Device->AdvanceTo(NowHns());
        EXPECT_NEAR(double(captured + 1600), double(Device->Capture(FenlowCapture)->packets), 16);
        sim::usb::RenderStats after = *Device->Render(FenlowRender);
        EXPECT_GT(after.packets, before.packets + 1500);
        if (!row.RenderRecovers) {
            EXPECT_EQ(0u, after.underrunEvents);
        }
        EXPECT_EQ(1u, trace::Count("capture recovery begun"));
        StopAndClose(Capture);
        EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
        TearDown();
        SetUp();
    }
}

// On a device that only records every isochronous URB is a capture transfer:
// the bus fault fails exactly one, also inside its submission from the DPC.
TEST_F(CaptureTest, CaptureFailureCompletingInsideItsSubmission)
{
    for (bool inline_ : {false, true}) {
        SCOPED_TRACE(inline_ ? "inside the submission" : "later");
        ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-capture-only"));
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
        usbbus::BusOptions options = BusOptions();
        options.CompleteFailuresInline = inline_;
        SetBusOptions(options);
        SleepMs(100);
        trace::Clear();
        Usb->Bus().AddFault({.Function = URB_FUNCTION_ISOCH_TRANSFER, .Nth = 2, .Kind = usbbus::FaultKind::Fail});
        SleepMs(200);
        EXPECT_EQ(1u, trace::Count("capture recovery begun"));
        EXPECT_EQ(1u, Usb->Bus().GetCounters().InjectedFaults);
        if (inline_) {
            EXPECT_GT(Usb->Bus().GetCounters().CompletedInline, 0u);
        }
        uint64_t packets = Device->Capture(0x82)->packets;
        SleepMs(100);
        EXPECT_GT(Device->Capture(0x82)->packets, packets + 90);
        StopAndClose(Capture);
        EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
        TearDown();
        SetUp();
    }
}

TEST_F(CaptureTest, CompletionsEightFramesApartFailSevenOnlyTrace)
{
    for (ULONG batch : {7u, 8u}) {
        bool late = batch == 8;
        SCOPED_TRACE(testing::Message() << "completions handed back every " << batch << " frames");
        ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-capture-only"));
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
        usbbus::BusOptions options = BusOptions();
        options.CompletionBatchFrames = batch;
        SetBusOptions(options);
        trace::Clear();
        SleepMs(200);
        EXPECT_EQ(late, trace::Count("capture recovery begun") > 0);
        EXPECT_EQ(late, trace::Contains("capture completion 8 frames after the last one"));
        EXPECT_TRUE(trace::Contains("capture completion late: "));
        options.CompletionBatchFrames = 1;
        SetBusOptions(options);
        StopAndClose(Capture);
        TearDown();
        SetUp();
    }
}

// Capture transfers that cannot be made again after a recovery (no pool for
// their buffers) must not have the thread take its slot back at once for
// good: it pauses, longer each time, and capture resumes once memory is back.
// A thread that retried without pausing would never block, and the virtual
// clock would stand still for good: past the most recoveries the pauses
// allow, the test gives the memory back itself, so such a fault fails the
// counts below instead of hanging.
TEST_F(CaptureTest, TransfersThatCannotBeMadeBackOffAndResume)
{
    constexpr size_t MostRecoveries = 10;
    ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-capture-only"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
    SleepMs(100);
    trace::Clear();
    std::atomic<size_t> begun{0};
    trace::SetObserver([&](const trace::Line& line) {
        if (line.Text.find("capture recovery begun") != std::string::npos && ++begun == MostRecoveries + 1)
            pool::ClearTagFailure(UsbAudioPoolTag);
    });
    struct ObserverScope {
        ~ObserverScope() { trace::SetObserver(nullptr); }
    } observerScope;
    pool::FailTag(UsbAudioPoolTag);
    ASSERT_TRUE(Device->InjectDataFault(0x82, {.kind = sim::usb::DataFaultKind::EmptyPacket}));
    SleepMs(2000);
    // 25, 50, 100, ... 1000 ms between the attempts: a handful in 2 s.
    size_t recoveries = trace::Count("capture recovery begun");
    EXPECT_GE(recoveries, 4u);
    EXPECT_LE(recoveries, MostRecoveries) << "recoveries that do not pause";
    EXPECT_TRUE(trace::Contains("engine i: no transfer completed since the last recovery, waiting 1000 ms"));
    EXPECT_LT(trace::Lines().size(), 200u);
    pool::ClearTagFailure(UsbAudioPoolTag);
    SleepMs(1200);
    uint64_t packets = Device->Capture(0x82)->packets;
    SleepMs(100);
    EXPECT_GT(Device->Capture(0x82)->packets, packets + 90);
    StopAndClose(Capture);
    EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
}

// Full power again while capture streams: the running direction keeps its
// interface and its transfers, instead of finding its pipe gone.
TEST_F(CaptureTest, ReturnToFullPowerKeepsARunningDirectionStreaming)
{
    ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-capture-only"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
    SleepMs(100);
    auto* adapter = static_cast<CUSBAudioAdapter*>(Adapter());
    for (DEVICE_POWER_STATE state : {PowerDeviceD3, PowerDeviceD0}) {
        POWER_STATE power;
        power.DeviceState = state;
        adapter->PowerChangeState(power);
    }
    trace::Clear();
    uint64_t packets = Device->Capture(0x82)->packets;
    SleepMs(200);
    EXPECT_GT(Device->Capture(0x82)->packets, packets + 190);
    EXPECT_EQ(0u, trace::Count("capture recovery begun"));
    EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(1));
    StopAndClose(Capture);
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(1));
    EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
}


// A capture completion already runs at DISPATCH_LEVEL: it hands its block to
// the outputs itself, with no DPC of the engine's between the bus's
// completion and the delivery, whichever way the bus hands completions back.
TEST_F(CaptureTest, CompletionsDeliverTheirBlocksWithoutAnotherDpc)
{
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial completions" : "parallel completions");
        ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c92"));
        usbbus::BusOptions options = BusOptions();
        options.SerialCompletions = serial;
        SetBusOptions(options);
        ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
        SleepMs(200);
        uint64_t dpcs = ke::Counters().DpcsQueued;
        uint64_t completions = Usb->Bus().GetCounters().CompletedDeferred;
        uint64_t packets = Device->Capture(FenlowCapture)->packets;
        SleepMs(1000);
        dpcs = ke::Counters().DpcsQueued - dpcs;
        completions = Usb->Bus().GetCounters().CompletedDeferred - completions;
        EXPECT_GT(Device->Capture(FenlowCapture)->packets - packets, 900u * 8);
        EXPECT_GT(completions, 900u);
        // The bus's own completion DPCs (none when the schedule thread hands
        // completions back itself), nothing more: a DPC per capture transfer
        // would add a thousand. A completion's DPC is queued before it counts
        // as handed back, so the few queued at the window's end count once
        // more than their completions.
        EXPECT_LE(dpcs, serial ? 0u : completions + 16);
        StopAndClose(Capture);
        TearDown();
        SetUp();
    }
}

}  // namespace
