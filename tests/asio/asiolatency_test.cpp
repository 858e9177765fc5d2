// The latencies the driver reports against what the simulated device
// measures. A host echoes each input to the same output in the same switch;
// the device's probe finds, for each echoed frame, the clock frame at which
// its input sampled it and the one at which it was heard. Reported input
// plus output latency must equal that round trip to the frame, and each
// direction must hold what it reports.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "rules.h"
#include "win32/fileio.h"
#include "support/exact_sleep.h"

namespace asiodrivertest {
namespace {

constexpr uint8_t RenderEndpoint = 0x01;
constexpr uint8_t CaptureEndpoint = 0x82;
constexpr DWORD DsdClock = 3072000;

struct Trip {
    size_t Frames = 0;  // echoed frames heard
    int64_t Min = 0;
    int64_t Max = 0;
};

// Which of the render and capture completions of one bus instant runs
// first: as the bus has them (in parallel, each endpoint's on a processor
// of its own), one after the other from the schedule thread, or with one
// endpoint's completion path a little slower.
enum class Order { Parallel, Serial, CaptureFirst, RenderFirst };

constexpr const char* OrderNames[] = {"parallel completions", "serial completions", "capture completes first",
                                      "render completes first"};

// Well inside the 1 ms frame the completion reads.
constexpr ULONG64 LateCompletionHns = 500;

struct Stream {
    const char* Profile;
    DWORD Rate;         // the host's rate (DSD: its clock)
    DWORD Index;        // "buffer_size_index"
    bool OutputReady;
    Order Completions = Order::Parallel;
    ULONG64 ReadAheadHns = 10000;   // the controller fetches OUT packets that long before their frame
};

class AsioLatencyTest : public AsioDriverTest {
protected:
    // Device frames in the host's samples.
    static LONG HostSamplesPerFrame(DWORD rate) { return rate == DsdClock ? 32 : 1; }

    // Plugs, inits and streams: the host echoes when the device has inputs,
    // else writes its counter; the probe is armed for either.
    PluggedDevice& Start(const Stream& s)
    {
        if (!DefaultBus)
            DefaultBus = usbbus::DefaultController()->Options();
        usbbus::BusOptions bus = *DefaultBus;
        bus.SerialCompletions = s.Completions == Order::Serial;
        bus.OutReadAheadHns = s.ReadAheadHns;
        if (s.Completions == Order::CaptureFirst || s.Completions == Order::RenderFirst) {
            bus.LateEndpoint = s.Completions == Order::CaptureFirst ? RenderEndpoint : CaptureEndpoint;
            bus.LateCompletionHns = LateCompletionHns;
        }
        usbbus::DefaultController()->SetOptions(bus);
        PluggedDevice& device = PlugDevice(s.Profile);
        EXPECT_TRUE(Started(device));
        SetStoredIndex(s.Index);
        SetStoredRate(s.Rate == DsdClock ? 96000 : s.Rate);
        EXPECT_NE(Init(), nullptr);
        if (s.Rate == DsdClock) {
            ASIOIoFormat dsd{};
            dsd.FormatType = kASIODSDFormat;
            EXPECT_EQ(Driver->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
            EXPECT_EQ(Driver->setSampleRate(DsdClock), ASE_OK);
        }
        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        sim::AsioHostOptions options;
        options.Echo = inputs > 0;
        options.CallOutputReady = s.OutputReady;
        EXPECT_EQ(CreateAll(0, options), ASE_OK);
        EXPECT_EQ(Driver->start(), ASE_OK);
        std::optional<uint8_t> counter;
        if (inputs > 0)
            counter = CaptureEndpoint;
        if (outputs > 0) {
            EXPECT_TRUE(device.Device->ArmPlayProbe(RenderEndpoint, counter));
        }
        // Six periods, and at least 200 ms of steady streaming.
        DWORD frames = DWORD(BufferSize / HostSamplesPerFrame(s.Rate));
        DWORD rate = s.Rate == DsdClock ? 96000 : s.Rate;
        Wait(std::max<DWORD>(200, 6 * frames * 1000 / rate));
        device.Device->AdvanceTo(KeQueryInterruptTime());
        return device;
    }

    void Finish(PluggedDevice& device)
    {
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);
        Host.reset();
        Release();
        Unplug(device);
        if (DefaultBus)
            usbbus::DefaultController()->SetOptions(*DefaultBus);
    }

    std::optional<usbbus::BusOptions> DefaultBus;   // as the machine made the bus

    // To the next tenth of a second of machine time: a stream started there
    // meets the bus frames and a new device's clock at the same phase.
    static void WaitForWholeTenth()
    {
        constexpr ULONG64 TenthHns = 1000000;
        SleepExactlyHns(TenthHns - KeQueryInterruptTime() % TenthHns);
    }

    // Sampled to heard, over every echoed frame.
    static Trip RoundTrip(PluggedDevice& device)
    {
        Trip t;
        for (const sim::usb::PlayRecord& p : device.Device->HeardFrames(RenderEndpoint)) {
            std::optional<uint64_t> sampled = device.Device->SampledFrame(CaptureEndpoint, p.counterFrame);
            if (!sampled)
                continue;
            int64_t trip = int64_t(p.playedFrame) - int64_t(*sampled);
            t.Min = t.Frames == 0 ? trip : std::min(t.Min, trip);
            t.Max = t.Frames == 0 ? trip : std::max(t.Max, trip);
            ++t.Frames;
        }
        return t;
    }

    // Per switch in device frames: from the sampling of its input's first
    // frame to the switch, and from the switch to when its output's first
    // frame is heard (the echoed input frame, or the host's counter).
    struct Direction {
        size_t Switches = 0;
        int64_t InputMin = INT64_MAX, InputMax = INT64_MIN;
        int64_t OutputMin = INT64_MAX, OutputMax = INT64_MIN;
    };
    Direction PerSwitch(PluggedDevice& device, bool echo)
    {
        std::map<uint64_t, uint64_t> heard;
        for (const sim::usb::PlayRecord& p : device.Device->HeardFrames(RenderEndpoint))
            heard[p.counterFrame] = p.playedFrame;
        Direction d;
        for (const sim::AsioSwitchRecord& r : Host->SwitchRecords()) {
            std::optional<uint64_t> at = device.Device->ClockFramesAt(RenderEndpoint, r.TimeHns);
            if (!at || (echo && !r.HasInputFrame))
                continue;
            uint64_t first = echo ? r.InputFrame : r.OutputFrame;
            auto out = heard.find(first);
            if (out == heard.end())
                continue;
            if (echo) {
                std::optional<uint64_t> sampled = device.Device->SampledFrame(CaptureEndpoint, first);
                if (!sampled)
                    continue;
                int64_t in = int64_t(*at) - int64_t(*sampled);
                d.InputMin = std::min(d.InputMin, in);
                d.InputMax = std::max(d.InputMax, in);
            }
            int64_t o = int64_t(out->second) - int64_t(*at);
            d.OutputMin = std::min(d.OutputMin, o);
            d.OutputMax = std::max(d.OutputMax, o);
            ++d.Switches;
        }
        return d;
    }

    // What a host reads once the stream runs (a host that calls outputReady
    // has done so by then).
    void Reported(LONG* in, LONG* out) { ASSERT_EQ(Driver->getLatencies(in, out), ASE_OK); }

    // The echo reached the device whole: the heard counter runs without a
    // break (a block the kernel wrote where no transfer was queued yet, or
    // into packets the controller had taken, is missing from it). Only an
    // echo over as many outputs as inputs is the render counter.
    void ExpectEveryEchoPlayed(PluggedDevice& device)
    {
        LONG inputs = 0, outputs = 0;
        ASSERT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        if (inputs != outputs)
            return;
        std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
        ASSERT_TRUE(played.has_value());
        EXPECT_EQ(played->patternBreaks, 0u);
    }
};

// Every Fenlow model at each of its rates, at the smallest, a middle and the
// largest buffer, with and without outputReady; and a DSD stream.
TEST_F(AsioLatencyTest, ReportedInputPlusOutputIsTheMeasuredRoundTrip)
{
    struct Model {
        const char* Profile;
        bool Has96k;
        bool ImplicitFeedback;
    };
    const Model models[] = {{"fenlow-0c91", true, false}, {"fenlow-0c92", true, false},
                            {"fenlow-0c93", false, true}, {"fenlow-0c94", false, true}};
    std::vector<Stream> streams;
    for (const Model& m : models)
        for (DWORD rate : {44100u, 48000u, 96000u})
            for (DWORD index : {0u, 8u, 128u})
                for (bool ready : {false, true})
                    if (rate != 96000 || m.Has96k)
                        streams.push_back({m.Profile, rate, index, ready});
    for (DWORD index : {0u, 8u, 128u})
        for (bool ready : {false, true})
            streams.push_back({"fenlow-0c91", DsdClock, index, ready});

    for (const Stream& s : streams) {
        SCOPED_TRACE(testing::Message() << s.Profile << " at " << s.Rate << " Hz, index " << s.Index
                                        << (s.OutputReady ? ", outputReady" : ""));
        PluggedDevice& device = Start(s);
        Trip trip = RoundTrip(device);
        LONG in = 0, out = 0;
        Reported(&in, &out);
        EXPECT_GT(trip.Frames, 1000u);
        EXPECT_EQ(trip.Min, trip.Max) << "every echoed frame takes the same time";
        int64_t measured = trip.Min * HostSamplesPerFrame(s.Rate);
        EXPECT_EQ(int64_t(in) + out, measured);
        EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
        Finish(device);
    }
}

// A controller that fetches OUT packets ahead of their frames makes the
// kernel write the host's output further ahead, past the packets already
// taken: the output figure grows by the same frames, explicit and implicit
// feedback alike, at every rate, buffer and output mode. At 2 and 3 ms the
// largest buffer's lead meets its cap: a capture block written there ends
// inside the render transfers in flight but the one completing. The capture
// completion that writes it may run before the render completion of the same
// instant that queues the next transfer (as it does at random where the two
// run side by side): with a lead into that transfer every block was lost.
TEST_F(AsioLatencyTest, TheRoundTripHoldsWhenTheControllerReadsAhead)
{
    struct Model {
        const char* Profile;
        bool Has96k;
    };
    const Model models[] = {{"fenlow-0c91", true}, {"fenlow-0c93", false}};
    std::vector<Stream> streams;
    for (const Model& m : models)
        for (ULONG64 readAhead : {5000u, 10000u, 20000u, 30000u})
            for (DWORD rate : {44100u, 48000u, 96000u})
                for (DWORD index : {0u, 128u})
                    for (bool ready : {false, true})
                        for (Order order : {Order::Parallel, Order::CaptureFirst})
                            if ((rate != 96000 || m.Has96k) && (order == Order::Parallel || index == 128))
                                streams.push_back({m.Profile, rate, index, ready, order, readAhead});

    for (const Stream& s : streams) {
        SCOPED_TRACE(testing::Message() << s.Profile << " at " << s.Rate << " Hz, index " << s.Index
                                        << (s.OutputReady ? ", outputReady" : "") << ", read-ahead "
                                        << s.ReadAheadHns << " hns, " << OrderNames[int(s.Completions)]);
        PluggedDevice& device = Start(s);
        Trip trip = RoundTrip(device);
        LONG in = 0, out = 0;
        Reported(&in, &out);
        EXPECT_GT(trip.Frames, 1000u);
        EXPECT_EQ(trip.Min, trip.Max);
        EXPECT_EQ(int64_t(in) + out, trip.Min);
        EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
        ExpectEveryEchoPlayed(device);
        Finish(device);
    }
}

// On a device without a model row the output figure carries the generic
// allowance, so only its change is exact: the read-ahead moves the reported
// figure as far as the round trip. A render-only ring is written at
// submission, before any fetch: its figure neither changes nor falls short.
TEST_F(AsioLatencyTest, AReadAheadMovesTheGenericFiguresAsFarAsTheDevice)
{
    for (DWORD index : {0u, 128u}) {
        SCOPED_TRACE(testing::Message() << "generic duplex, index " << index);
        int64_t trips[2] = {};
        LONG outs[2] = {};
        const ULONG64 readAheads[] = {0, 10000};
        for (int i = 0; i < 2; ++i) {
            WaitForWholeTenth();
            PluggedDevice& device = Start({"generic-uac2-hs", 48000, index, true, Order::Parallel, readAheads[i]});
            Trip trip = RoundTrip(device);
            LONG in = 0;
            Reported(&in, &outs[i]);
            EXPECT_GT(trip.Frames, 1000u);
            EXPECT_EQ(trip.Min, trip.Max);
            trips[i] = trip.Min;
            Finish(device);
        }
        EXPECT_EQ(trips[1] - trips[0], 48) << "1 ms at 48 kHz";
        EXPECT_EQ(outs[1] - outs[0], trips[1] - trips[0]);
    }
    for (DWORD index : {0u, 128u}) {
        SCOPED_TRACE(testing::Message() << "render only, index " << index);
        LONG outs[2] = {};
        const ULONG64 readAheads[] = {0, 20000};
        for (int i = 0; i < 2; ++i) {
            PluggedDevice& device =
                Start({"generic-uac2-hs-render-only", 48000, index, true, Order::Parallel, readAheads[i]});
            LONG in = 0;
            Reported(&in, &outs[i]);
            Direction d = PerSwitch(device, false);
            EXPECT_GE(d.Switches, 3u);
            EXPECT_LE(d.OutputMax, outs[i]);
            Finish(device);
        }
        EXPECT_EQ(outs[0], outs[1]);
    }
}

// Which of a render and a capture completion of the same bus instant runs
// first decides nothing: not the render transfers sized from the captured
// blocks (implicit feedback, whose packets vary at 44.1 kHz: 5 or 6 frames
// a microframe, 44 or 45 a frame), not the frame the capture-paced input
// begins writing at, not the first block of the rings armed at that
// instant. Every order starts at the same phase of the bus and the device
// clock, so the order is all that differs: the round trip is the same in
// each, and on a Fenlow model it is what the driver reports.
TEST_F(AsioLatencyTest, TheRoundTripIsTheSameWhicheverCompletionOfAnInstantRunsFirst)
{
    struct Device {
        const char* Profile;
        bool Model;   // reports its round trip to the frame
    };
    const Device devices[] = {{"fenlow-0c93", true},
                              {"fenlow-0c94", true},
                              {"fenlow-0c91", true},   // explicit feedback: the rings' arming
                              {"generic-uac2-hs-implicit", false},
                              {"generic-uac1-fs-implicit", false}};
    const Order orders[] = {Order::CaptureFirst, Order::RenderFirst, Order::Serial, Order::Parallel};
    for (const Device& d : devices)
        for (DWORD index : {0u, 8u, 128u}) {
            std::optional<int64_t> first;
            for (Order order : orders) {
                SCOPED_TRACE(testing::Message() << d.Profile << " at 44100 Hz, index " << index << ", "
                                                << OrderNames[int(order)]);
                WaitForWholeTenth();
                PluggedDevice& device = Start({d.Profile, 44100, index, true, order});
                Trip trip = RoundTrip(device);
                LONG in = 0, out = 0;
                Reported(&in, &out);
                EXPECT_GT(trip.Frames, 1000u);
                EXPECT_EQ(trip.Min, trip.Max);
                if (d.Model) {
                    EXPECT_EQ(int64_t(in) + out, trip.Min);
                }
                ExpectEveryEchoPlayed(device);
                if (!first)
                    first = trip.Min;
                EXPECT_EQ(trip.Min, *first) << "the round trip when " << OrderNames[int(orders[0])];
                EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
                Finish(device);
            }
        }
}

// At 44.1 kHz a microframe carries 5 or 6 frames, and how many ticks of the
// device's sample clock fall between two bus boundaries a fixed time apart
// depends on where the ticks lie against the bus (87 microframes: 479 or 480
// ticks). The streams start on bus frames whatever the host does; what a
// later start moves is the sample clock's phase, set when the rate is. The
// render FIFO's onset, which the kernel cannot see, lies a fixed number of
// bus units after the capture stream's first packet, so the round trip takes
// the ticks between the two: exact when the clock is set on a frame
// boundary, otherwise up to a frame longer with explicit feedback; with
// implicit feedback the render cadence copies the capture cadence as well,
// and the round trip lies a frame below to two above. Every echoed frame
// still takes the same time.
TEST_F(AsioLatencyTest, TheRoundTripAt44100FollowsTheSampleClocksPhaseAgainstTheBus)
{
    struct Model {
        const char* Profile;
        int64_t Below;   // the farthest the round trip falls below the reported figure
        int64_t Above;   // and rises above it
    };
    const Model models[] = {{"fenlow-0c91", 0, 1}, {"fenlow-0c93", 1, 2}};
    // hns past a frame boundary: whole microframes, and between them
    const ULONG64 phases[] = {0, 2500, 5000, 7500, 300, 625, 3100, 8750};
    for (const Model& m : models)
        for (DWORD index : {0u, 128u})
            for (ULONG64 phase : phases) {
                SCOPED_TRACE(testing::Message() << m.Profile << " at 44100 Hz, index " << index << ", set up "
                                                << phase << " hns into a bus frame");
                WaitForWholeTenth();
                if (phase != 0) {
                    SleepExactlyHns(phase);
                }
                PluggedDevice& device = Start({m.Profile, 44100, index, true});
                Trip trip = RoundTrip(device);
                LONG in = 0, out = 0;
                Reported(&in, &out);
                EXPECT_GT(trip.Frames, 1000u);
                EXPECT_EQ(trip.Min, trip.Max) << "every echoed frame takes the same time";
                int64_t reported = int64_t(in) + out;
                if (phase == 0) {
                    EXPECT_EQ(trip.Min, reported);
                } else {
                    EXPECT_GE(trip.Min, reported - m.Below);
                    EXPECT_LE(trip.Min, reported + m.Above);
                }
                EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
                Finish(device);
            }
}

// Input counts the longest its period waits (the whole capture transfer
// behind the period's last frame), output the rest of the round trip; a
// render-only stream's output counts the latest any period is heard after
// its switch, and at most the unknown device's allowance more.
TEST_F(AsioLatencyTest, EachDirectionHoldsWhatItReports)
{
    const Stream duplex[] = {
        {"fenlow-0c91", 48000, 0, true},      {"fenlow-0c91", 48000, 8, false}, {"fenlow-0c91", 48000, 128, true},
        {"fenlow-0c91", DsdClock, 0, false}, {"fenlow-0c91", DsdClock, 8, true}, {"fenlow-0c91", DsdClock, 128, false},
    };
    for (const Stream& s : duplex) {
        SCOPED_TRACE(testing::Message() << s.Rate << " Hz, index " << s.Index);
        PluggedDevice& device = Start(s);
        LONG in = 0, out = 0;
        Reported(&in, &out);
        LONG scale = HostSamplesPerFrame(s.Rate);
        int64_t transfer = (s.Rate == DsdClock ? 96000 : s.Rate) / 1000;   // one 1 ms capture transfer
        Trip trip = RoundTrip(device);
        Direction d = PerSwitch(device, true);
        EXPECT_GE(d.Switches, 3u);
        EXPECT_LE(d.InputMax * scale, in);
        EXPECT_GE(d.InputMin * scale, in - transfer * scale);
        EXPECT_EQ(d.InputMax + d.OutputMin, trip.Min) << "each switch's two parts make the round trip";
        EXPECT_GE(d.OutputMin * scale, out);
        EXPECT_EQ(int64_t(in) + out, trip.Min * scale);
        Finish(device);
    }

    const DWORD unknownDevice48k = 294;   // 6.132 ms
    for (DWORD index : {0u, 32u, 128u}) {
        SCOPED_TRACE(testing::Message() << "render only, index " << index);
        PluggedDevice& device = Start({"generic-uac2-hs-render-only", 48000, index, true});
        LONG in = 0, out = 0;
        Reported(&in, &out);
        Direction d = PerSwitch(device, false);
        EXPECT_GE(d.Switches, 3u);
        EXPECT_EQ(in, 0);
        EXPECT_LE(d.OutputMax, out);
        EXPECT_GE(d.OutputMax, int64_t(out) - unknownDevice48k);
        Finish(device);
    }
}

// Before its first outputReady a host's output latency counts the other
// half of the double buffer; after it, that half is gone, and the host is
// told once, after its switch: with capture and on a render-only ring. The
// bus reads 1 ms ahead, as by default: the start also learns those 48 frames
// and tells the host once (also on a render-only ring, whose figure has no
// such term).
TEST_F(AsioLatencyTest, TheFirstOutputReadyTellsTheHostItsOutputLatencyDropped)
{
    struct Row {
        const char* What;
        const char* Profile;
        bool CallsOutputReady;
        uint64_t Notices;
        LONG Drop;
    };
    constexpr LONG ReadAheadFrames = 48;
    const Row rows[] = {
        {"a host that calls outputReady", "fenlow-0c91", true, 2, 256 - ReadAheadFrames},
        {"one that does not", "fenlow-0c91", false, 1, -ReadAheadFrames},
        {"render only, a host that calls outputReady", "generic-uac2-hs-render-only", true, 2, 256},
        {"render only, one that does not", "generic-uac2-hs-render-only", false, 1, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        if (!DefaultBus)
            DefaultBus = usbbus::DefaultController()->Options();
        usbbus::BusOptions bus = *DefaultBus;
        bus.OutReadAheadHns = 10000;
        usbbus::DefaultController()->SetOptions(bus);
        PluggedDevice& device = PlugDevice(row.Profile);
        SetStoredIndex(8);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.CallOutputReady = row.CallsOutputReady;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
        LONG in = 0, before = 0, after = 0;
        Reported(&in, &before);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        Reported(&in, &after);
        EXPECT_EQ(Host->Stats().LatencyChanges, row.Notices);
        EXPECT_EQ(before - after, row.Drop);
        Finish(device);
    }
}

// A 1632-frame period at 44.1 kHz fits 37 capture transfers (1631.7
// frames) or takes 38, by the phase of the device's clock at the start: the
// figure read with the buffers prepared counts 38, and a start whose first
// period took 37 tells the host once, after the first switch, that its
// output latency is 44 frames lower (38 transfers' frames less 37's).
TEST_F(AsioLatencyTest, AFirstPeriodThatTookOneTransferFewerIsToldToTheHost)
{
    struct Row {
        const char* Profile;
        uint64_t Notices;
        LONG Drop;
    };
    // Each model's start meets the device's clock at its own phase.
    const Row rows[] = {{"fenlow-0c93", 1, 44}, {"fenlow-0c91", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        // A controller that reads nothing ahead: the start learns no delay.
        if (!DefaultBus)
            DefaultBus = usbbus::DefaultController()->Options();
        usbbus::BusOptions bus = *DefaultBus;
        bus.OutReadAheadHns = 0;
        usbbus::DefaultController()->SetOptions(bus);
        WaitForWholeTenth();
        PluggedDevice& device = PlugDevice(row.Profile);
        SetStoredIndex(51);
        SetStoredRate(44100);
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.Echo = true;
        options.CallOutputReady = false;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
        ASSERT_EQ(BufferSize, 1632);
        LONG in = 0, prepared = 0, running = 0, again = 0;
        Reported(&in, &prepared);
        ASSERT_EQ(Driver->start(), ASE_OK);
        EXPECT_TRUE(device.Device->ArmPlayProbe(RenderEndpoint, CaptureEndpoint));
        Wait(300);
        device.Device->AdvanceTo(KeQueryInterruptTime());
        Reported(&in, &running);
        EXPECT_EQ(Host->Stats().LatencyChanges, row.Notices);
        EXPECT_EQ(prepared - running, row.Drop);
        Trip trip = RoundTrip(device);
        EXPECT_GT(trip.Frames, 1000u);
        EXPECT_LE(std::abs(int64_t(in) + running - trip.Min), 1);
        ASSERT_EQ(Driver->stop(), ASE_OK);
        Reported(&in, &again);
        EXPECT_EQ(again, running) << "kept until the next start measures again";
        Finish(device);
    }
}

// The kernel learns the controller's read-ahead when the render interface
// first opens, at the first start: a host that read its latencies with the
// buffers prepared is told once that they grew. A later start of the same
// device finds the figure right before it starts, and tells nothing.
TEST_F(AsioLatencyTest, AReadAheadLearntAtTheFirstStartIsToldToTheHost)
{
    struct Row {
        const char* What;
        ULONG64 ReadAheadHns;
        LONG Growth;   // frames at 48 kHz
    };
    const Row rows[] = {{"a controller that reads 1 ms ahead", 10000, 48}, {"one that does not", 0, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        if (!DefaultBus)
            DefaultBus = usbbus::DefaultController()->Options();
        usbbus::BusOptions bus = *DefaultBus;
        bus.OutReadAheadHns = row.ReadAheadHns;
        usbbus::DefaultController()->SetOptions(bus);
        PluggedDevice& device = PlugDevice("fenlow-0c91");
        SetStoredIndex(8);
        SetStoredRate(48000);
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.CallOutputReady = false;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
        LONG in = 0, prepared = 0, running = 0, again = 0;
        Reported(&in, &prepared);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        Reported(&in, &running);
        EXPECT_EQ(Host->Stats().LatencyChanges, row.Growth != 0 ? 1u : 0u);
        EXPECT_EQ(running - prepared, row.Growth);
        ASSERT_EQ(Driver->stop(), ASE_OK);
        Reported(&in, &again);
        EXPECT_EQ(again, running) << "known before the second start";
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(100);
        Reported(&in, &again);
        EXPECT_EQ(again, running);
        EXPECT_EQ(Host->Stats().LatencyChanges, row.Growth != 0 ? 1u : 0u);
        Finish(device);
    }
}

// A kernel that does not know the send path delay request answers
// ERROR_INVALID_FUNCTION: the driver streams and reports as it did before
// the request, whatever the controller reads ahead, and tells nothing.
TEST_F(AsioLatencyTest, AKernelWithoutTheSendPathDelayRequestReportsAsBefore)
{
    LONG outs[2] = {};
    const ULONG64 readAheads[] = {0, 10000};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(testing::Message() << "read-ahead " << readAheads[i] << " hns");
        win32::FailNextRequest(IOCTL_ASIO_GET_SEND_PATH_DELAY, ERROR_INVALID_FUNCTION, 1000);
        PluggedDevice& device = Start({"fenlow-0c91", 48000, 8, false, Order::Parallel, readAheads[i]});
        Trip trip = RoundTrip(device);
        LONG in = 0;
        Reported(&in, &outs[i]);
        EXPECT_GT(trip.Frames, 1000u);
        if (readAheads[i] == 0) {
            EXPECT_EQ(int64_t(in) + outs[i], trip.Min);
        }
        EXPECT_EQ(Host->Stats().LatencyChanges, 0u);
        EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
        EXPECT_GT(win32::GetFileIoCounters().InjectedFailures, 0u);
        Finish(device);
        win32::ClearFileIoFailures();
    }
    EXPECT_EQ(outs[0], outs[1]);
}

// Every buffer size the driver offers (every "buffer_size_index") at each
// rate of each Fenlow model, with and without outputReady, and on a
// render-only and a capture-only device. On a Fenlow model the reported sum
// is the measured round trip: to the frame at 48 and 96 kHz; at 44.1 kHz,
// where a millisecond carries 44 or 45 frames by the phase of the device's
// clock at the start, within one frame either way. A render-only device
// without a model row reports the latest any period is heard after its
// switch plus at most the unknown device's allowance; a capture-only one
// reports the period, which its input waits for at most one capture
// transfer beyond.
struct SweepCase {
    const char* Profile;
    DWORD Rate;
    bool OutputReady;
};

void PrintTo(const SweepCase& c, std::ostream* os)
{
    *os << c.Profile << " at " << c.Rate << " Hz" << (c.OutputReady ? ", outputReady" : "");
}

class AsioLatencySweep : public AsioLatencyTest, public testing::WithParamInterface<SweepCase> {
protected:
    // From the sampling of a switch's first input frame to the switch, in
    // the capture clock's frames, over every switch: {min, max}.
    static std::optional<std::pair<int64_t, int64_t>> CaptureWait(PluggedDevice& device,
                                                                  const std::vector<sim::AsioSwitchRecord>& records)
    {
        std::optional<std::pair<int64_t, int64_t>> range;
        for (const sim::AsioSwitchRecord& r : records) {
            std::optional<uint64_t> at = device.Device->ClockFramesAt(CaptureEndpoint, r.TimeHns);
            if (!at || !r.HasInputFrame)
                continue;
            std::optional<uint64_t> sampled = device.Device->SampledFrame(CaptureEndpoint, r.InputFrame);
            if (!sampled)
                continue;
            int64_t wait = int64_t(*at) - int64_t(*sampled);
            if (!range)
                range = std::make_pair(wait, wait);
            range->first = std::min(range->first, wait);
            range->second = std::max(range->second, wait);
        }
        return range;
    }
};

TEST_P(AsioLatencySweep, EveryBufferSizeReportsWhatTheDeviceMeasures)
{
    const SweepCase& c = GetParam();
    const bool fenlow = std::string_view(c.Profile).substr(0, 6) == "fenlow";
    const int64_t tolerance = fenlow && c.Rate == 44100 ? 1 : 0;
    const int64_t unknownDevice = int64_t(double(c.Rate) / 1000.0 * 6.132);
    const int64_t captureTransfer = (c.Rate + 999) / 1000;
    for (DWORD index = 0; index <= MaxBufferSizeIndex; ++index) {
        SCOPED_TRACE(testing::Message() << c.Profile << " at " << c.Rate << " Hz, index " << index
                                        << (c.OutputReady ? ", outputReady" : ""));
        WaitForWholeTenth();
        PluggedDevice& device = Start({c.Profile, c.Rate, index, c.OutputReady});
        EXPECT_EQ(BufferSize, LONG(BufferFramesFor(index, c.Rate, false)));
        LONG in = 0, out = 0;
        Reported(&in, &out);
        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        if (inputs > 0 && outputs > 0) {
            Trip trip = RoundTrip(device);
            EXPECT_GT(trip.Frames, 1000u);
            EXPECT_EQ(trip.Min, trip.Max) << "every echoed frame takes the same time";
            EXPECT_LE(std::abs(int64_t(in) + out - trip.Min), tolerance)
                << "reported " << in << " + " << out << ", measured " << trip.Min;
        } else if (outputs > 0) {
            Direction d = PerSwitch(device, false);
            EXPECT_GE(d.Switches, 3u);
            EXPECT_EQ(in, 0);
            EXPECT_LE(d.OutputMax, out);
            EXPECT_GE(d.OutputMax, int64_t(out) - unknownDevice);
        } else {
            std::optional<std::pair<int64_t, int64_t>> wait = CaptureWait(device, Host->SwitchRecords());
            EXPECT_TRUE(wait.has_value());
            EXPECT_EQ(out, 0);
            if (wait) {
                EXPECT_GE(wait->first, int64_t(in));
                EXPECT_LE(wait->second, int64_t(in) + captureTransfer);
            }
        }
        EXPECT_EQ(Host->Stats().HalfRepeats, 0u);
        Finish(device);
    }
}

std::vector<SweepCase> SweepCases()
{
    struct Profile {
        const char* Name;
        std::vector<DWORD> Rates;
    };
    const Profile profiles[] = {
        {"fenlow-0c91", {44100, 48000, 96000}},
        {"fenlow-0c92", {44100, 48000, 96000}},
        {"fenlow-0c93", {44100, 48000}},
        {"fenlow-0c94", {44100, 48000}},
        {"generic-uac2-hs-render-only", {44100, 48000, 96000}},
        {"generic-uac1-fs-capture-only", {44100, 48000}},
    };
    std::vector<SweepCase> cases;
    for (const Profile& p : profiles)
        for (DWORD rate : p.Rates)
            for (bool ready : {false, true})
                cases.push_back({p.Name, rate, ready});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Profiles, AsioLatencySweep, testing::ValuesIn(SweepCases()),
                         [](const testing::TestParamInfo<SweepCase>& info) {
                             std::string name = std::string(info.param.Profile) + "_" +
                                                std::to_string(info.param.Rate) +
                                                (info.param.OutputReady ? "_outputReady" : "_noOutputReady");
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

}  // namespace
}  // namespace asiodrivertest
