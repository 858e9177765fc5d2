// The streaming engine's start and stop on simulated devices: user counts of
// the streaming interfaces, the WaveRT format rules, counted starts and
// stops, and the ways a start fails.
#include <atomic>

#include "engine_fixture.h"
#include "machine/thread.h"
#include "ob/object.h"
#include "usb/usbd_internal.h"

namespace {

using namespace enginetest;

// The adapter's RestartWord, which only the engine's starts and stops and
// the render path's re-priming touch: a test stands in for a re-priming by
// holding it at 2. (An explicit instantiation may name a private member.)
struct RestartWordOf {
    using type = LONG CUSBAudioAdapter::*;
    friend type Member(RestartWordOf);
};
template <typename Tag, typename Tag::type M>
struct PrivateMember {
    friend typename Tag::type Member(Tag) { return M; }
};
template struct PrivateMember<RestartWordOf, &CUSBAudioAdapter::RestartWord>;

LONG* RestartWord(IUSBAudioAdapter* adapter)
{
    return &(static_cast<CUSBAudioAdapter*>(adapter)->*Member(RestartWordOf{}));
}

TEST_F(EngineTest, OpenStreamsAdmitsSharedUsersAndOneExclusiveUser)
{
    enum Op { Open, Close };
    struct Step {
        Op What;
        ULONG Capture, Render, Exclusive;
        NTSTATUS Status;
    };
    struct Row {
        const char* Name;
        const char* Profile;
        std::vector<Step> Steps;
    };
    const Row rows[] = {
        {"duplex: shared users of both directions, then no exclusive one",
         "fenlow-0c91",
         {{Open, 0, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_SUCCESS},
          {Open, 1, 0, 0, STATUS_SUCCESS},
          {Open, 1, 1, 1, STATUS_DEVICE_BUSY},
          {Close, 0, 1, 0, STATUS_SUCCESS},
          {Close, 0, 1, 0, STATUS_SUCCESS},
          {Close, 1, 0, 0, STATUS_SUCCESS},
          {Open, 1, 1, 1, STATUS_SUCCESS}}},
        {"duplex: an exclusive user keeps everyone out until it closes",
         "fenlow-0c91",
         {{Open, 1, 1, 1, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_DEVICE_BUSY},
          {Open, 1, 1, 1, STATUS_DEVICE_BUSY},
          {Close, 1, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_SUCCESS}}},
        {"render-only: one user per direction",
         "generic-uac1-fs-render-only",
         {{Open, 0, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_DEVICE_BUSY},
          {Close, 0, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_SUCCESS}}},
        {"a close below zero changes nothing",
         "generic-uac1-fs-render-only",
         {{Close, 0, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_SUCCESS},
          {Open, 0, 1, 0, STATUS_DEVICE_BUSY}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        int n = 0;
        for (const Step& s : row.Steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            if (s.What == Open)
                EXPECT_EQ(s.Status, Adapter()->OpenStreams(s.Capture, s.Render, s.Exclusive));
            else
                EXPECT_EQ(s.Status, Adapter()->CloseStreams(s.Capture, s.Render));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(EngineTest, DuplexDeviceRunsBothDirectionsWhicheverStartsAndCountsThemTogether)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render));
    EXPECT_EQ((Counts{1, 1}), LastCounts());
    EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowCaptureInterface));
    SleepMs(20);
    uint64_t captured = Device->Capture(FenlowCapture)->packets;
    uint64_t played = Device->Render(FenlowRender)->packets;
    EXPECT_GT(captured, 0u);
    EXPECT_GT(played, 0u);

    // A second client of the other direction only counts.
    size_t starts = trace::Count("first completion after");
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
    EXPECT_EQ((Counts{2, 2}), LastCounts());
    EXPECT_EQ(starts, trace::Count("first completion after"));

    // The first stop leaves both running; the last takes both down.
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->StopStream(Render, 0));
    EXPECT_EQ((Counts{1, 1}), LastCounts());
    SleepMs(20);
    EXPECT_GT(Device->Capture(FenlowCapture)->packets, captured);
    EXPECT_GT(Device->Render(FenlowRender)->packets, played);
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->StopStream(Capture, 0));
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowCaptureInterface));
    Adapter()->CloseStream(Render);
    Adapter()->CloseStream(Capture);
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(1, 1));

    // Threads, contexts, buffers: a second run leaves nothing behind. A
    // completion DPC may still be returning its transfer record when the
    // stop returns: the counts are read once the DPCs have run.
    KeFlushQueuedDpcs();
    size_t blocks = EngineBlocks();
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Capture));
    EXPECT_EQ((Counts{1, 1}), LastCounts());
    SleepMs(20);
    StopAndClose(Capture);
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    KeFlushQueuedDpcs();
    EXPECT_EQ(blocks, EngineBlocks());
}

// A start or stop that finds the render path re-priming (RestartWord 2)
// waits until the re-priming has ended (the word back at 0), not only until
// its own first exchange has replaced the 2: a start let through at that
// point would run while the re-priming still does, and its end would clear
// the word under the start.
TEST_F(EngineTest, StartsAndStopsWaitForTheRePrimingToEnd)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(1, 0, 0));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Capture, WAVE_FORMAT_PCM, 2, 16, 44100));
    struct Row {
        const char* Name;
        bool Start;
        Counts After;
    };
    const Row rows[] = {{"a start", true, {2, 2}}, {"a stop", false, {1, 1}}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        LONG* word = RestartWord(Adapter());
        ASSERT_EQ(0, InterlockedCompareExchange(word, 2, 0)) << "no start, stop or re-priming runs";
        std::atomic<bool> done{false};
        NTSTATUS status = STATUS_PENDING;
        machine::Thread caller = machine::StartThread(row.Name, [&] {
            status = row.Start ? Adapter()->StartStream(Capture, 44100 * 4 / 100) : Adapter()->StopStream(Capture, 0);
            done = true;
        });
        SleepMs(50);
        EXPECT_FALSE(done.load()) << "let through while the re-priming runs";
        InterlockedExchange(word, 0);
        SleepMs(5);
        EXPECT_TRUE(done.load());
        caller.Join();
        EXPECT_EQ(STATUS_SUCCESS, status);
        EXPECT_EQ(row.After, LastCounts());
        EXPECT_EQ(0, *word) << "the word is free again once the call is done";
    }
    Adapter()->CloseStream(Capture);
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(1, 0));
    StopAndClose(Render);
}

TEST_F(EngineTest, StopOfADirectionNeverStartedChangesNothing)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    // The render stream's format opens its interface; a stop must not close it.
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    std::optional<uint8_t> alternate = Device->CurrentAlternate(FenlowRenderInterface);
    EXPECT_NE(std::optional<uint8_t>(0), alternate);
    Device->ClearLog();
    for (UCHAR direction : {Render, Capture})
        EXPECT_EQ(STATUS_SUCCESS, Adapter()->StopStream(direction, 0));
    EXPECT_EQ(0u, Device->RequestCount());
    EXPECT_EQ(alternate, Device->CurrentAlternate(FenlowRenderInterface));
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    // Closing the stream's format does close it.
    Adapter()->CloseStream(Render);
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
}

TEST_F(EngineTest, WaveRTFormatRules)
{
    struct Call {
        UCHAR Direction;
        USHORT Tag;
        ULONG Channels, Bits, Rate;
        NTSTATUS Status;
    };
    struct Row {
        const char* Name;
        const char* Profile;
        std::vector<Call> Calls;
    };
    const Row rows[] = {
        {"fixed rate with capture: another rate is refused",
         "fenlow-0c91",
         {{Render, WAVE_FORMAT_PCM, 2, 16, 48000, STATUS_NO_MATCH}, {Capture, WAVE_FORMAT_PCM, 2, 24, 96000, STATUS_NO_MATCH}}},
        {"a sample format without a converter is refused",
         "fenlow-0c91",
         {{Render, WAVE_FORMAT_PCM, 2, 12, 44100, STATUS_NO_MATCH},
          {Render, WAVE_FORMAT_IEEE_FLOAT, 2, 16, 44100, STATUS_NO_MATCH},
          {Render, 0x55, 2, 16, 44100, STATUS_NO_MATCH}}},
        // The stored format is the only thing compared: the same tag,
        // channels, bits and rate pass without a check, and a refused request
        // leaves the stored one in place. The tag counts: the routes convert
        // by it, so another tag of the same size is checked afresh.
        {"the format already stored skips every check",
         "fenlow-0c91",
         {{Render, WAVE_FORMAT_PCM, 2, 16, 44100, STATUS_SUCCESS},
          {Render, WAVE_FORMAT_IEEE_FLOAT, 2, 16, 44100, STATUS_NO_MATCH},
          {Render, WAVE_FORMAT_PCM, 2, 16, 48000, STATUS_NO_MATCH},
          {Render, 0x55, 2, 16, 44100, STATUS_NO_MATCH},
          {Render, WAVE_FORMAT_PCM, 2, 16, 44100, STATUS_SUCCESS}}},
        {"render-only device following the host: any rate it has",
         "generic-uac1-fs-render-only",
         {{Render, WAVE_FORMAT_PCM, 2, 16, 48000, STATUS_SUCCESS}, {Render, WAVE_FORMAT_PCM, 2, 16, 44100, STATUS_SUCCESS}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        int n = 0;
        for (const Call& c : row.Calls) {
            SCOPED_TRACE(testing::Message() << "call " << n++);
            EXPECT_EQ(c.Status, Adapter()->OpenStream(c.Direction, c.Tag, c.Channels, c.Bits, c.Rate));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(EngineTest, RenderOnlyDeviceOpensAtTheStreamsOwnFormatAndRate)
{
    ASSERT_NO_FATAL_FAILURE(Start("generic-uac1-fs-render-only"));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 48000));
    EXPECT_EQ(std::optional<uint32_t>(48000), Device->StreamRate(1));
    EXPECT_TRUE(trace::Contains("engine o opened: format 1, 2 channels, 16 bits, 48000 Hz"));
    // A rate the device lacks fails where the interface is selected; the
    // stream is not left configured, and the next format opens normally.
    EXPECT_FALSE(NT_SUCCESS(Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 12345)));
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(1));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    EXPECT_EQ(std::optional<uint32_t>(44100), Device->StreamRate(1));
    ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render, 2, 16, 44100));
    EXPECT_EQ((Counts{0, 1}), LastCounts());
    SleepMs(50);
    EXPECT_GT(Device->Render(0x01)->packets, 0u);
    StopAndClose(Render);
    EXPECT_EQ((Counts{0, 0}), LastCounts());
}

TEST_F(EngineTest, FloatWaveFormatFallsBackToPcmWithoutAFloatSetting)
{
    reg::SetDword(std::u16string(reg::ServicesPath) + u"\\qvfl7audio\\Parameters", u"WaveFormat", WAVE_FORMAT_IEEE_FLOAT);
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    EXPECT_TRUE(trace::Contains("engine o opened: format 1,"));
    EXPECT_FALSE(trace::Contains("engine o opened: format 3,"));
}

TEST_F(EngineTest, ClockThatNeverBecomesValidFailsTheStartAfterAHundredMilliseconds)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    Device->SetClockValidOverride(FenlowClock, false);
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->StartStream(Render, 1764));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    size_t blocks = EngineBlocks();
    ULONG64 begin = NowHns();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->StartStream(Render, 1764));
    ULONG64 elapsedMs = (NowHns() - begin) / 10000;
    EXPECT_GE(elapsedMs, 100u);
    EXPECT_LT(elapsedMs, 110u);
    EXPECT_TRUE(trace::Contains("clock not valid within 100 ms"));
    // No thread ran: no transfer was ever sent, nothing was allocated.
    EXPECT_EQ(0u, Usb->Bus().GetCounters().Of(URB_FUNCTION_ISOCH_TRANSFER).Submitted);
    EXPECT_EQ(blocks, EngineBlocks());
    for (uint8_t i : {FenlowRenderInterface, FenlowCaptureInterface})
        EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(i));
    EXPECT_EQ((Counts{0, 0}), LastCounts());

    // With the clock back the same stream starts.
    Device->SetClockValidOverride(FenlowClock, std::nullopt);
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->StartStream(Render, 1764));
    EXPECT_EQ((Counts{1, 1}), LastCounts());
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->StopStream(Render, 0));
}

TEST_F(EngineTest, NoFirstCompletionWithinTenSecondsFailsTheStart)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    // The controller hands completions back every 20 s only.
    usbbus::BusOptions options = BusOptions();
    options.CompletionBatchFrames = 20000;
    SetBusOptions(options);
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Capture, WAVE_FORMAT_PCM, 2, 16, 44100));
    ULONG64 begin = NowHns();
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->StartStream(Capture, 1764));
    EXPECT_GE((NowHns() - begin) / 10000, 10000u);
    EXPECT_TRUE(trace::Contains("engine i: no first completion within 10000 ms"));
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    for (uint8_t i : {FenlowRenderInterface, FenlowCaptureInterface})
        EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(i));
    // Every transfer of the failed start has come home.
    EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
}

// An isochronous endpoint that carries nothing (wMaxPacketSize 0) in a
// setting with bandwidth is one the stack refuses to select: the driver
// refuses that setting when it parses the device, so opening fails at once,
// no transfer is ever made, and the device stays in its zero-bandwidth
// settings.
TEST_F(EngineTest, EndpointThatCarriesNothingRefusesTheStartAtOnce)
{
    struct Row {
        const char* Profile;
        const char* Trace;
    };
    const Row rows[] = {
        {"malformed-max-packet-zero", "interface 2 alternate 1 refused: endpoint 82"},
        {"malformed-feedback-max-packet-zero", "interface 1 alternate 1 refused: endpoint 81"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        EXPECT_TRUE(trace::Contains(row.Trace));
        EXPECT_TRUE(trace::Contains("an isochronous wMaxPacketSize of 0 in a setting with bandwidth"));
        for (UCHAR direction : {Render, Capture}) {
            SCOPED_TRACE(direction ? "capture" : "render");
            ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(direction, !direction, 0));
            ULONG64 begin = NowHns();
            NTSTATUS open = Adapter()->OpenStream(direction, WAVE_FORMAT_PCM, 2, 32, 44100);
            NTSTATUS start = NT_SUCCESS(open) ? Adapter()->StartStream(direction, 3528) : open;
            EXPECT_FALSE(NT_SUCCESS(start));
            EXPECT_LT(NowHns() - begin, 100000u);
            EXPECT_EQ(0u, Usb->Bus().GetCounters().Of(URB_FUNCTION_ISOCH_TRANSFER).Submitted);
            EXPECT_EQ(0u, Usb->Bus().GetCounters().Of(URB_FUNCTION_SELECT_INTERFACE).Invalid);
            EXPECT_EQ((Counts{0, 0}), LastCounts());
            Adapter()->CloseStream(direction);
            EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(direction, !direction));
            for (uint8_t i : {FenlowRenderInterface, FenlowCaptureInterface})
                EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(i));
        }
        TearDown();
        SetUp();
    }
}

TEST_F(EngineTest, StartsFailOnceRemovalHasBegun)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    IUSBAudioAdapter* adapter = Adapter();
    adapter->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, adapter->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    adapter->OnRemove();
    EXPECT_EQ(STATUS_DELETE_PENDING, adapter->OpenStream(Capture, WAVE_FORMAT_PCM, 2, 16, 44100));
    EXPECT_EQ(STATUS_DELETE_PENDING, adapter->StartStream(Render, 1764));
    EXPECT_EQ((Counts{0, 0}), LastCounts());
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    adapter->Release();
}

TEST_F(EngineTest, DataPipeForContentForwarding)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    DRMFORWARD forward = {7, nullptr, nullptr, nullptr};
    // Closed interface: no pipe, the record stays as it was.
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->GetDataPipe(Render, &forward));
    EXPECT_EQ(7u, forward.Flags);
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->GetDataPipe(Render, &forward));
    EXPECT_EQ(0u, forward.Flags);
    EXPECT_EQ(Usb->Pdo(), forward.DeviceObject);
    EXPECT_EQ(nullptr, forward.FileObject);
    EXPECT_NE(nullptr, forward.Context);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->GetDataPipe(Capture, &forward));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Adapter()->GetDataPipe(Render, nullptr));
}

// The device leaves the bus while both directions stream. The transfers
// that find it gone stop the threads; the last reference (PortCls at once,
// or an open "\asio" handle later) takes the adapter down. What a device
// start and removal leave behind without streaming is the measure.
TEST_F(EngineTest, DeviceRemovedMidStreamLeavesNoThreadAndNoBlock)
{
    enum Kind { Idle, Streaming, StreamingWithHandle };
    struct Row {
        const char* Name;
        const char* Profile;
        Kind What;
        NTSTATUS RemovedStatus;
    };
    const Row rows[] = {
        {"explicit feedback, idle", "fenlow-0c91", Idle, STATUS_NO_SUCH_DEVICE},
        {"explicit feedback", "fenlow-0c91", Streaming, STATUS_NO_SUCH_DEVICE},
        {"explicit feedback, an \\asio handle open", "fenlow-0c91", StreamingWithHandle, STATUS_NO_SUCH_DEVICE},
        {"implicit feedback, idle", "fenlow-0c93", Idle, STATUS_DEVICE_NOT_CONNECTED},
        {"implicit feedback", "fenlow-0c93", Streaming, STATUS_DEVICE_NOT_CONNECTED},
        {"implicit feedback, an \\asio handle open", "fenlow-0c93", StreamingWithHandle, STATUS_DEVICE_NOT_CONNECTED},
    };
    size_t idleBlocks = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        usbbus::BusOptions options = BusOptions();
        options.RemovedStatus = row.RemovedStatus;
        SetBusOptions(options);
        size_t threads = ob::LiveObjects(*PsThreadType);
        HANDLE handle = nullptr;
        IUSBAudioAdapter* adapter = Adapter();
        if (row.What != Idle) {
            ASSERT_NO_FATAL_FAILURE(OpenAndStart(Render));
            SleepMs(100);
            EXPECT_EQ(threads + 2, ob::LiveObjects(*PsThreadType));
        }
        if (row.What == StreamingWithHandle) {
            ASSERT_EQ(STATUS_SUCCESS, io::CreateFileOnDevice(Fdo(), u"\\asio", {}, &handle));
        }
        PDEVICE_OBJECT fdo = Fdo();
        ASSERT_EQ(STATUS_SUCCESS, Usb->Unplug());
        SleepMs(50);
        if (row.What == StreamingWithHandle) {
            // The handle keeps the stack: the engine's own stop collects the
            // threads that ended by themselves.
            // Set by a completion on another processor: read as the driver reads it.
            EXPECT_EQ(1u, std::atomic_ref<ULONG>(GetAdapterExtension(fdo)->Stopped).load());
            ULONG64 before = NowHns();
            EXPECT_EQ(STATUS_SUCCESS, adapter->StopStream(Render, 0));
            EXPECT_LT(NowHns() - before, 10000u);
            EXPECT_EQ(threads, ob::LiveObjects(*PsThreadType));
            adapter->CloseStream(Render);
            adapter->CloseStreams(0, 1);
            EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handle));
        }
        for (int i = 0; i < 100 && Usb->Node(); ++i)
            SleepMs(10);
        EXPECT_EQ(nullptr, Usb->Node());
        EXPECT_EQ(threads, ob::LiveObjects(*PsThreadType));
        if (row.What == Idle) {
            idleBlocks = EngineBlocks();
        } else {
            EXPECT_EQ(idleBlocks, EngineBlocks());
        }
        TearDown();
        SetUp();
    }
}

// The WaveRT side and the control path start and stop on their own threads
// while captured packets fail and the render path recovers: nothing hangs,
// no start fails, and the counts come back to 0.
TEST_F(EngineTest, StartsAndStopsRacingRecoveriesNeitherHangNorFail)
{
    for (const char* profile : {"fenlow-0c91", "fenlow-0c93"}) {
        SCOPED_TRACE(profile);
        ASSERT_NO_FATAL_FAILURE(Start(profile));
        IUSBAudioAdapter* adapter = Adapter();
        ASSERT_EQ(STATUS_SUCCESS, adapter->OpenStreams(1, 1, 0));
        ASSERT_EQ(STATUS_SUCCESS, adapter->OpenStream(Render, WAVE_FORMAT_PCM, 2, 16, 44100));
        ASSERT_EQ(STATUS_SUCCESS, adapter->OpenStream(Capture, WAVE_FORMAT_PCM, 2, 16, 44100));
        ASSERT_EQ(STATUS_SUCCESS, adapter->StartStream(Render, 1764));
        machine::Thread control = machine::StartThread("control path", [&] {
            for (int i = 0; i < 30; ++i) {
                EXPECT_EQ(STATUS_SUCCESS, adapter->StartStream(Capture, 1764));
                SleepMs(7);
                EXPECT_EQ(STATUS_SUCCESS, adapter->StopStream(Capture, 0));
                SleepMs(3);
            }
        });
        for (int i = 0; i < 12; ++i) {
            Device->InjectDataFault(FenlowCapture, {.kind = sim::usb::DataFaultKind::EmptyPacket});
            SleepMs(11 + i);
            EXPECT_EQ(STATUS_SUCCESS, adapter->StopStream(Render, 0));
            SleepMs(2);
            EXPECT_EQ(STATUS_SUCCESS, adapter->StartStream(Render, 1764));
        }
        control.Join();
        EXPECT_EQ(STATUS_SUCCESS, adapter->StopStream(Render, 0));
        EXPECT_EQ((Counts{0, 0}), LastCounts());
        EXPECT_GT(trace::Count("capture recovery begun"), 0u);
        EXPECT_EQ(0u, Usb->Bus().GetCounters().InFlight);
        for (uint8_t i : {FenlowRenderInterface, FenlowCaptureInterface})
            EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(i));
        TearDown();
        SetUp();
    }
}


// A running stream reuses what its start allocated: steady streaming makes
// no pool allocations, so the count over a window does not grow with it.
TEST_F(EngineTest, SteadyStreamingAllocatesNothingFromThePool)
{
    struct Row {
        const char* Profile;
        ULONG Rate;
        UCHAR Direction;
        bool Workaround;
    };
    const Row rows[] = {
        {"fenlow-0c91", 48000, Render, false},   // explicit feedback
        {"fenlow-0c93", 44100, Render, false},   // implicit feedback
        {"generic-uac2-hs-implicit", 48000, Render, false},
        {"fenlow-0c91", 44100, Render, true},    // host-controller workaround
        {"fenlow-0c92", 48000, Capture, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " at " << row.Rate << (row.Workaround ? " workaround" : ""));
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile, [&](const std::u16string& key) {
            reg::SetDword(key, u"SampleRate", row.Rate);
            if (row.Workaround)
                reg::SetDword(key, u"ForceAMDChipset", 1);
        }));
        SIZE_T urbsBefore = usbd::GetCounters().LiveUrbs;
        OpenAndStart(row.Direction, 2, 16, row.Rate);
        ASSERT_FALSE(HasFatalFailure());
        SleepMs(200);
        uint64_t before = pool::NextSequence();
        SleepMs(1000);
        uint64_t oneSecond = pool::NextSequence() - before;
        SleepMs(2000);
        uint64_t threeSeconds = pool::NextSequence() - before;
        EXPECT_EQ(0u, oneSecond);
        EXPECT_EQ(oneSecond, threeSeconds);
        StopAndClose(row.Direction);
        // What the stream kept goes with its pipes.
        EXPECT_EQ(urbsBefore, usbd::GetCounters().LiveUrbs);
        TearDown();
        SetUp();
    }
}

}  // namespace
