// The host controller's isochronous schedule on the virtual clock: a minute
// of streaming in both directions with exact packet counts and contiguous
// ASAP start frames, the schedule's options, explicit start frames that are
// refused or late, aborts and cancels that end each transfer exactly once,
// batching, surprise removal with transfers in flight, and the inline
// failure that catches a caller holding a spin lock.
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include <usbdlib.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "machine/machine.h"
#include "sim/usb/attach.h"
#include "sim/usb/attach_client.h"
#include "sim/usb/device.h"
#include "sim/usb/iso_endpoint.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "usb/bus.h"
#include "usb/usbd_internal.h"

namespace {

using sim::usb::Attachment;
using sim::usb::UrbClient;

// generic-uac1-fs: render interface 1 (EP 0x01 OUT, adaptive), capture
// interface 2 (EP 0x82 IN, fixed at 44.1 kHz); stereo 16-bit on setting 1.
constexpr UCHAR RenderEndpoint = 0x01;
constexpr UCHAR CaptureEndpoint = 0x82;
constexpr ULONG FrameBytes = 4;
const sim::usb::SampleLayout Stereo16{2, 2, 16};

void Sleep(ULONG64 hns)
{
    LARGE_INTEGER interval{.QuadPart = -static_cast<LONGLONG>(hns)};
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// To the start of the next frame whose number is `phase` modulo `modulo`.
ULONG AlignToFrame(ULONG modulo = 1, ULONG phase = 0)
{
    ULONG64 frame = machine::Now() / 10000 + 1;
    while (frame % modulo != phase)
        ++frame;
    Sleep(frame * 10000 - machine::Now());
    return static_cast<ULONG>(frame);
}

// Keeps `depth` isochronous transfers in flight on one pipe, each one sent
// again from its own completion until `total` have gone.
class IsoStream {
public:
    struct Shape {
        USBD_PIPE_INFORMATION pipe{};
        ULONG packets = 8;
        ULONG packetSize = 0;
        ULONG depth = 4;
        ULONG total = 4;
    };

    IsoStream(UrbClient& client, const Shape& shape) : Client(client), S(shape)
    {
        KeInitializeEvent(&Finished, NotificationEvent, FALSE);
        for (ULONG i = 0; i < S.depth; ++i) {
            auto slot = std::make_unique<Slot>();
            slot->Buffer.resize(S.packets * S.packetSize);
            slot->Urb = Client.NewIsoUrb(S.pipe.PipeHandle, slot->Buffer.data(),
                                         static_cast<ULONG>(slot->Buffer.size()), S.packets, S.packetSize,
                                         USBD_START_ISO_TRANSFER_ASAP, 0);
            Slots.push_back(std::move(slot));
        }
    }
    ~IsoStream()
    {
        for (auto& s : Slots)
            Client.FreeUrb(s->Urb);
    }

    // OUT: fills transfer n's buffer before it goes.
    std::function<void(ULONG n, UCHAR* buffer)> Fill;
    // After each completion, with the URB as the bus left it.
    std::function<void(PURB urb, const UCHAR* buffer)> Received;

    void Start()
    {
        for (auto& s : Slots)
            Submit(*s);
    }
    void Wait() { KeWaitForSingleObject(&Finished, Executive, KernelMode, FALSE, nullptr); }

    std::vector<ULONG> StartFrames;   // in completion order
    std::vector<ULONG64> CompletionTimes;
    ULONG Succeeded = 0;
    ULONG ErrorPackets = 0;
    std::vector<NTSTATUS> Failures;

private:
    struct Slot {
        PURB Urb = nullptr;
        std::vector<UCHAR> Buffer;
    };

    void Submit(Slot& s)
    {
        {
            std::lock_guard<std::mutex> hold(Lock);
            if (Sent == S.total)
                return;
            if (Fill)
                Fill(Sent, s.Buffer.data());
            ++Sent;
        }
        auto& u = s.Urb->UrbIsochronousTransfer;
        u.Hdr.Status = 0;
        u.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        u.StartFrame = 0;
        u.ErrorCount = 0;
        // The bus wrote the bytes moved into it.
        u.TransferBufferLength = static_cast<ULONG>(s.Buffer.size());
        for (ULONG i = 0; i < S.packets; ++i) {
            u.IsoPacket[i].Length = 0;
            u.IsoPacket[i].Status = 0;
        }
        Client.SendAsync(s.Urb, [this, &s](NTSTATUS status) { Done(s, status); });
    }

    void Done(Slot& s, NTSTATUS status)
    {
        bool last;
        {
            std::lock_guard<std::mutex> hold(Lock);
            auto& u = s.Urb->UrbIsochronousTransfer;
            StartFrames.push_back(u.StartFrame);
            CompletionTimes.push_back(machine::Now());
            ErrorPackets += u.ErrorCount;
            if (NT_SUCCESS(status))
                ++Succeeded;
            else
                Failures.push_back(status);
            if (Received)
                Received(s.Urb, s.Buffer.data());
            last = ++Completed == S.total;
        }
        if (last)
            KeSetEvent(&Finished, IO_NO_INCREMENT, FALSE);
        else
            Submit(s);
    }

    UrbClient& Client;
    Shape S;
    std::vector<std::unique_ptr<Slot>> Slots;
    std::mutex Lock;
    ULONG Sent = 0;
    ULONG Completed = 0;
    KEVENT Finished;
};

class UsbIsoTest : public ExactTickTest {
protected:
    void Plug(const char* profile, const sim::usb::AttachOptions& options = {})
    {
        Device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile(profile));
        ASSERT_EQ(Attachment::Plug(*Device, options, &Usb), STATUS_SUCCESS);
        Client = std::make_unique<UrbClient>(Usb->Pdo());
        IrpsBefore = io::LiveIrps();
        UrbsBefore = usbd::GetCounters().LiveUrbs;
        BlocksBefore = pool::TotalLiveBlocks();
    }

    // Configured; both streaming interfaces on stereo 16-bit; render at 48 kHz.
    void Stream()
    {
        ASSERT_EQ(Client->SelectConfiguration(Device->GetProfile().configuration), STATUS_SUCCESS);
        ASSERT_EQ(Client->SelectInterface(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
        UCHAR rate[3] = {0x80, 0xBB, 0x00};  // 48000
        ASSERT_EQ(Client->ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, 0, sim::usb::Uac1Request::SetCur, 0x0100,
                                        RenderEndpoint, rate, 3),
                  STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (Usb && Usb->Plugged()) {
            usbbus::Counters c = Usb->Bus().GetCounters();
            EXPECT_EQ(c.InFlight, 0u);
            EXPECT_EQ(c.Total().Submitted, c.Total().Completed);
            EXPECT_EQ(io::LiveIrps(), IrpsBefore) << "IRP leaked";
            EXPECT_EQ(usbd::GetCounters().LiveUrbs, UrbsBefore) << "URB leaked";
            EXPECT_EQ(pool::TotalLiveBlocks(), BlocksBefore) << "pool block leaked";
        }
        Client.reset();
        Usb.reset();
        Device.reset();
        MachineTest::TearDown();
    }

    void ChangeOptions(const std::function<void(usbbus::BusOptions&)>& change)
    {
        usbbus::BusOptions o = usbbus::DefaultController()->Options();
        change(o);
        usbbus::DefaultController()->SetOptions(o);
    }

    IsoStream::Shape Capture(ULONG packets, ULONG depth, ULONG total)
    {
        USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
        return {pipe, packets, pipe.MaximumPacketSize, depth, total};
    }
    IsoStream::Shape Render(ULONG packets, ULONG depth, ULONG total)
    {
        // 48 frames per 1 ms packet.
        return {Client->Pipe(RenderEndpoint), packets, 48 * FrameBytes, depth, total};
    }

    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<Attachment> Usb;
    std::unique_ptr<UrbClient> Client;
    uint64_t IrpsBefore = 0;
    SIZE_T UrbsBefore = 0;
    SIZE_T BlocksBefore = 0;
};

// Completions are handed back where the platform hands them back: each
// endpoint's on one processor of its own, in order, at DISPATCH_LEVEL, so
// capture and render complete side by side; the serial option keeps them all
// on the schedule thread.
TEST_F(UsbIsoTest, EachEndpointCompletesInOrderOnAProcessorOfItsOwn)
{
    for (bool serial : {false, true}) {
        SCOPED_TRACE(serial ? "serial" : "parallel");
        Plug("generic-uac1-fs");
        Stream();
        usbbus::BusOptions options = Usb->Bus().Controller()->Options();
        options.SerialCompletions = serial;
        Usb->Bus().Controller()->SetOptions(options);
        constexpr ULONG Transfers = 50;
        {
            IsoStream capture(*Client, Capture(2, 4, Transfers));
            IsoStream render(*Client, Render(2, 4, Transfers));
            std::set<std::string> captureThreads, renderThreads;
            std::atomic<ULONG> wrongIrql{0};   // both directions complete at once
            auto where = [&](std::set<std::string>& threads) {
                return [&threads, &wrongIrql](PURB, const UCHAR*) {
                    threads.insert(machine::CurrentThread()->Name);
                    wrongIrql += KeGetCurrentIrql() == DISPATCH_LEVEL ? 0 : 1;
                };
            };
            capture.Received = where(captureThreads);
            render.Received = where(renderThreads);
            AlignToFrame();
            capture.Start();
            render.Start();
            capture.Wait();
            render.Wait();
            EXPECT_EQ(0u, wrongIrql.load());
            ASSERT_EQ(1u, captureThreads.size());
            ASSERT_EQ(1u, renderThreads.size());
            for (IsoStream* st : {&capture, &render}) {
                EXPECT_EQ(Transfers, st->Succeeded);
                for (size_t k = 1; k < st->StartFrames.size(); ++k)
                    ASSERT_EQ(st->StartFrames[k - 1] + 2, st->StartFrames[k]) << k;
            }
            if (serial) {
                EXPECT_EQ("USB schedule 0", *captureThreads.begin());
                EXPECT_EQ("USB schedule 0", *renderThreads.begin());
            } else {
                EXPECT_EQ(0u, captureThreads.begin()->rfind("processor ", 0));
                EXPECT_EQ(0u, renderThreads.begin()->rfind("processor ", 0));
                EXPECT_NE(*captureThreads.begin(), *renderThreads.begin());
            }
        }
        TearDown();
        SetUp();
    }
}

// With a read-ahead the controller takes an OUT packet's bytes that long
// before its frame: what the client writes into them afterwards does not
// reach the device. Four packets of the counter from frame S; the buffer is
// silenced half a frame into S. A bus as it comes reads a frame ahead, as
// the platform's controllers do.
TEST_F(UsbIsoTest, OutReadAheadTakesPacketsBeforeTheirFrames)
{
    constexpr ULONG64 AsTheBusComes = ~0ull;
    struct Row {
        ULONG64 ReadAheadHns;
        uint64_t PatternFrames;   // the packets fetched before the buffer was silenced
    };
    const Row rows[] = {{AsTheBusComes, 96}, {0, 48}, {2500, 48}, {10000, 96}, {12500, 96}, {20000, 144}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ReadAheadHns);
        Plug("generic-uac1-fs");
        Stream();
        if (row.ReadAheadHns != AsTheBusComes)
            ChangeOptions([&](usbbus::BusOptions& o) { o.OutReadAheadHns = row.ReadAheadHns; });
        USBD_PIPE_INFORMATION pipe = Client->Pipe(RenderEndpoint);
        std::vector<UCHAR> buffer(4 * 48 * FrameBytes);
        sim::usb::WritePattern(buffer.data(), 0, 4 * 48, Stereo16);
        ULONG start = AlignToFrame() + 4;
        PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 4,
                                     48 * FrameBytes, 0, start);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        ASSERT_EQ(Client->SendAsync(urb, [&](NTSTATUS) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); }),
                  STATUS_PENDING);
        Sleep(start * 10000ull + 5000 - machine::Now());
        // The controller fetches under its lock, which every request takes:
        // the request before the write follows the fetches made so far, the
        // one after it comes before the later ones (the clock stands still
        // meanwhile, so no fetch falls between).
        Client->CurrentFrame();
        std::fill(buffer.begin(), buffer.end(), 0);
        Client->CurrentFrame();
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(USBD_STATUS_SUCCESS, urb->UrbHeader.Status);
        sim::usb::RenderStats played = *Device->Render(RenderEndpoint);
        EXPECT_EQ(row.PatternFrames, played.patternFrames);
        EXPECT_EQ(4u * 48 - row.PatternFrames, played.silentFrames);
        Client->FreeUrb(urb);
        TearDown();
        SetUp();
    }
}

// The send path delay tells a client how far ahead of its frame the
// controller takes an OUT pipe's data: the read-ahead in whole milliseconds,
// rounded up; an IN pipe's data is not taken ahead.
TEST_F(UsbIsoTest, PathDelaysReportTheReadAhead)
{
    struct Row {
        ULONG64 ReadAheadHns;
        ULONG RenderMs;
    };
    const Row rows[] = {{0, 0}, {5000, 1}, {10000, 1}, {12500, 2}, {20000, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.ReadAheadHns);
        Plug("generic-uac1-fs");
        Stream();
        ChangeOptions([&](usbbus::BusOptions& o) { o.OutReadAheadHns = row.ReadAheadHns; });
        for (auto [endpoint, expected] : {std::pair{RenderEndpoint, row.RenderMs}, std::pair{CaptureEndpoint, 0u}}) {
            URB urb = {};
            auto& u = urb.UrbGetIsochPipeTransferPathDelays;
            u.Hdr.Length = sizeof(u);
            u.Hdr.Function = URB_FUNCTION_GET_ISOCH_PIPE_TRANSFER_PATH_DELAYS;
            u.PipeHandle = Client->Pipe(endpoint).PipeHandle;
            u.MaximumSendPathDelayInMilliSeconds = 77;
            ASSERT_EQ(STATUS_SUCCESS, Client->Send(&urb));
            EXPECT_EQ(expected, u.MaximumSendPathDelayInMilliSeconds) << "endpoint " << int(endpoint);
            EXPECT_EQ(1u, u.MaximumCompletionPathDelayInMilliSeconds);
        }
        TearDown();
        SetUp();
    }
}

// One minute of capture and render: 60000 packets each way, in contiguous
// ASAP transfers of 8 frames, four in flight per pipe.
TEST_F(UsbIsoTest, AMinuteOfStreamingServesEveryFrameOnce)
{
    Plug("generic-uac1-fs");
    Stream();
    constexpr ULONG Transfers = 7500;
    constexpr ULONG Packets = 8;
    IsoStream capture(*Client, Capture(Packets, 4, Transfers));
    IsoStream render(*Client, Render(Packets, 4, Transfers));
    render.Fill = [](ULONG n, UCHAR* buffer) {
        sim::usb::WritePattern(buffer, uint64_t(n) * Packets * 48, Packets * 48, Stereo16);
    };
    sim::usb::PatternChecker received;
    received.Reset(Stereo16, 0);
    uint64_t bytesIn = 0;
    // Counted by capture and render completions, which may run at once.
    std::atomic<uint64_t> lengthsWrittenBack{0};
    capture.Received = [&](PURB urb, const UCHAR* buffer) {
        auto& u = urb->UrbIsochronousTransfer;
        ULONG sum = 0;
        for (ULONG i = 0; i < u.NumberOfPackets; ++i) {
            bytesIn += u.IsoPacket[i].Length;
            sum += u.IsoPacket[i].Length;
            received.Feed(buffer + u.IsoPacket[i].Offset, u.IsoPacket[i].Length / FrameBytes);
        }
        // The bytes transferred, written back as the platform does.
        lengthsWrittenBack += u.TransferBufferLength == sum ? 1 : 0;
    };
    render.Received = [&](PURB urb, const UCHAR*) {
        lengthsWrittenBack += urb->UrbIsochronousTransfer.TransferBufferLength == Packets * 48 * FrameBytes ? 1 : 0;
    };

    ULONG frame = AlignToFrame();
    uint64_t begin = machine::Now();
    capture.Start();
    render.Start();
    capture.Wait();
    render.Wait();

    for (IsoStream* s : {&capture, &render}) {
        EXPECT_EQ(s->Succeeded, Transfers);
        EXPECT_EQ(s->ErrorPackets, 0u);
        ASSERT_EQ(s->StartFrames.size(), Transfers);
        // The first starts after the next frame and one of latency; the rest follow on.
        EXPECT_EQ(s->StartFrames.front(), frame + 2);
        for (ULONG k = 1; k < Transfers; ++k)
            ASSERT_EQ(s->StartFrames[k], s->StartFrames[k - 1] + Packets) << k;
    }
    // The last transfer completes as its last frame ends.
    EXPECT_EQ(machine::Now() - begin, (2 + 60000) * 10000ull);
    EXPECT_EQ(2u * Transfers, lengthsWrittenBack.load());

    usbbus::Counters c = Usb->Bus().GetCounters();
    EXPECT_EQ(c.IsoPacketsIn, 60000u);
    EXPECT_EQ(c.IsoPacketsOut, 60000u);
    EXPECT_EQ(c.ByFunction[URB_FUNCTION_ISOCH_TRANSFER].Completed, 2 * Transfers);
    EXPECT_EQ(c.MaxInFlight, 8u);

    // The device saw every packet at its frame: a minute of capture at the
    // rate the render endpoint set (a 1.0 device has one clock), and a
    // render FIFO that neither ran dry nor overflowed.
    std::optional<sim::usb::CaptureStats> in = Device->Capture(CaptureEndpoint);
    ASSERT_TRUE(in);
    EXPECT_EQ(in->packets, 60000u);
    EXPECT_EQ(in->framesProduced, 48000u * 60);
    EXPECT_EQ(bytesIn, 48000u * 60 * FrameBytes);
    EXPECT_EQ(received.PatternFrames(), 48000u * 60);
    EXPECT_EQ(received.Breaks(), 0u);
    std::optional<sim::usb::RenderStats> out = Device->Render(RenderEndpoint);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->packets, 60000u);
    EXPECT_EQ(out->framesReceived, 48000u * 60);
    EXPECT_EQ(out->patternFrames, 48000u * 60);
    EXPECT_EQ(out->patternBreaks, 0u);
    EXPECT_EQ(out->underrunEvents, 0u);
    EXPECT_EQ(out->overrunEvents, 0u);
}

// A high-speed device: capture packets in every microframe (8 to a
// transfer of one frame), explicit feedback every 8 microframes (one packet
// a frame). A transfer covers whole frames.
TEST_F(UsbIsoTest, HighSpeedPacketsRunInMicroframesAtTheirInterval)
{
    Plug("generic-uac2-hs");
    ASSERT_EQ(Client->SelectConfiguration(Device->GetProfile().configuration), STATUS_SUCCESS);
    ASSERT_EQ(Client->SelectInterface(1, 1), STATUS_SUCCESS);
    ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    constexpr UCHAR FeedbackEndpoint = 0x81;
    USBD_PIPE_INFORMATION fb = Client->Pipe(FeedbackEndpoint);
    EXPECT_EQ(fb.Interval, 4);
    EXPECT_EQ(fb.MaximumPacketSize, 4);

    USBD_PIPE_INFORMATION data = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(7 * data.MaximumPacketSize);
    PURB odd = Client->NewIsoUrb(data.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 7,
                                 data.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
    EXPECT_EQ(Client->Send(odd), STATUS_INVALID_PARAMETER);
    Client->FreeUrb(odd);

    IsoStream capture(*Client, Capture(8, 4, 1000));
    IsoStream feedback(*Client, {fb, 4, fb.MaximumPacketSize, 4, 250});
    ULONG f = AlignToFrame();
    capture.Start();
    feedback.Start();
    capture.Wait();
    feedback.Wait();
    EXPECT_EQ(capture.ErrorPackets + feedback.ErrorPackets, 0u);
    EXPECT_EQ(capture.StartFrames.front(), f + 2);
    EXPECT_EQ(feedback.StartFrames.front(), f + 2);
    for (size_t k = 1; k < capture.StartFrames.size(); ++k)
        ASSERT_EQ(capture.StartFrames[k], capture.StartFrames[k - 1] + 1);
    for (size_t k = 1; k < feedback.StartFrames.size(); ++k)
        ASSERT_EQ(feedback.StartFrames[k], feedback.StartFrames[k - 1] + 4);
    EXPECT_EQ(capture.CompletionTimes.back(), (f + 2 + 1000) * 10000ull);
    EXPECT_EQ(feedback.CompletionTimes.back(), (f + 2 + 1000) * 10000ull);
    EXPECT_EQ(Device->Capture(CaptureEndpoint)->packets, 8000u);
    EXPECT_EQ(Device->Feedback(FeedbackEndpoint)->packets, 1000u);
}

// The schedule's options change when the schedule wakes and when transfers
// are handed back, never what the device sees.
TEST_F(UsbIsoTest, ScheduleOptionsKeepWhatTheDeviceSees)
{
    struct Row {
        const char* what;
        bool everyFrame;
        ULONG batch;
    } rows[] = {
        {"every frame", true, 1},
        {"only when due", false, 1},
        {"batches of 4 ms", true, 4},
        {"only when due, batches of 8 ms", false, 8},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Plug("generic-uac1-fs");
        ChangeOptions([&](usbbus::BusOptions& o) {
            o.ServiceEveryFrame = r.everyFrame;
            o.CompletionBatchFrames = r.batch;
        });
        Stream();
        {
            // One second; eight transfers of 8 frames in flight cover a batch.
            IsoStream capture(*Client, Capture(8, 8, 125));
            IsoStream render(*Client, Render(8, 8, 125));
            render.Fill = [](ULONG n, UCHAR* buffer) {
                sim::usb::WritePattern(buffer, uint64_t(n) * 384, 384, Stereo16);
            };
            AlignToFrame(8);
            capture.Start();
            render.Start();
            capture.Wait();
            render.Wait();
            for (IsoStream* s : {&capture, &render}) {
                EXPECT_EQ(s->Succeeded, 125u);
                EXPECT_EQ(s->ErrorPackets, 0u);
                for (size_t k = 1; k < s->StartFrames.size(); ++k)
                    ASSERT_EQ(s->StartFrames[k], s->StartFrames[k - 1] + 8);
                for (ULONG64 t : s->CompletionTimes)
                    EXPECT_EQ(t % (r.batch * 10000), 0u);
        }
        EXPECT_EQ(Device->Capture(CaptureEndpoint)->framesProduced, 48000u);  // the render endpoint set the clock
        std::optional<sim::usb::RenderStats> out = Device->Render(RenderEndpoint);
        EXPECT_EQ(out->packets, 1000u);
        EXPECT_EQ(out->patternBreaks, 0u);
        EXPECT_EQ(out->underrunEvents, 0u);
        EXPECT_EQ(out->overrunEvents, 0u);
        }
        TearDown();
        SetUp();
    }
}

// Completions in groups: eight one-frame transfers, handed back every 4 ms.
TEST_F(UsbIsoTest, BatchedCompletionsArriveTogether)
{
    Plug("generic-uac1-fs");
    ChangeOptions([](usbbus::BusOptions& o) { o.CompletionBatchFrames = 4; });
    Stream();
    IsoStream capture(*Client, Capture(1, 8, 8));
    // Submitted in a frame F with F % 4 == 2: the transfers take frames
    // F+2 .. F+9 and end at F+3 .. F+10; the 4 ms ticks after them are F+6
    // (the first four) and F+10 (the other four).
    ULONG f = AlignToFrame(4, 2);
    capture.Start();
    capture.Wait();
    ASSERT_EQ(capture.CompletionTimes.size(), 8u);
    for (size_t k = 0; k < 8; ++k)
        EXPECT_EQ(capture.CompletionTimes[k], (f + (k < 4 ? 6 : 10)) * 10000ull) << k;
}

// The schedule thread wakes for what is due and for nothing else: not for a
// resubmission from a completion when that transfer is due after the moment
// the thread sleeps to. One second of capture and render in transfers of 8
// frames, four in flight each way, resubmitted from their completions.
TEST_F(UsbIsoTest, TheScheduleWakesOnlyWhenSomethingIsDue)
{
    struct Row {
        const char* what;
        bool everyFrame;
        ULONG64 readAheadHns;
        uint64_t moments;  // distinct instants with something due in the second
    } rows[] = {
        {"only when due", false, 0, 125},
        {"every frame", true, 0, 1000},
        {"every frame, read ahead", true, 2500, 2000},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Plug("generic-uac1-fs");
        ChangeOptions([&](usbbus::BusOptions& o) {
            o.ServiceEveryFrame = r.everyFrame;
            o.OutReadAheadHns = r.readAheadHns;
        });
        Stream();
        {
            IsoStream capture(*Client, Capture(8, 4, 125));
            IsoStream render(*Client, Render(8, 4, 125));
            ULONG f = AlignToFrame();
            uint64_t before = usbbus::DefaultController()->ScheduleWakeups();
            capture.Start();
            render.Start();
            capture.Wait();
            render.Wait();
            uint64_t wakes = usbbus::DefaultController()->ScheduleWakeups() - before;
            // Before the fix every resubmission woke it too: about 250 more.
            EXPECT_LE(wakes, r.moments + 4);
            EXPECT_GE(wakes, r.moments);
            for (IsoStream* s : {&capture, &render}) {
                EXPECT_EQ(s->ErrorPackets, 0u);
                ASSERT_EQ(s->CompletionTimes.size(), 125u);
                for (size_t k = 0; k < 125; ++k)
                    ASSERT_EQ(s->CompletionTimes[k], (f + 2 + 8 * (k + 1)) * 10000ull) << k;
            }
            EXPECT_EQ(Device->Render(RenderEndpoint)->packets, 1000u);
        }
        TearDown();
        SetUp();
    }
}

// ---------------------------------------------------------------------------
// Explicit start frames

TEST_F(UsbIsoTest, ExplicitStartFramesOutsideTheWindowAreRefused)
{
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(8 * pipe.MaximumPacketSize);
    struct Row {
        const char* what;
        LONG ahead;
        NTSTATUS status;
        USBD_STATUS usbd;
    } rows[] = {
        {"the frame before", -1, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"long past", -5000, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"a window ahead", 1024, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME},
        {"the last frame of the window", 1023, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"a few frames ahead", 3, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ULONG now = AlignToFrame();
        ULONG start = now + r.ahead;
        uint64_t packets = Usb->Bus().GetCounters().IsoPacketsIn;
        PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                     pipe.MaximumPacketSize, 0, start);
        EXPECT_EQ(Client->Send(urb), r.status);
        EXPECT_EQ(urb->UrbHeader.Status, r.usbd);
        EXPECT_EQ(urb->UrbIsochronousTransfer.StartFrame, start);
        EXPECT_EQ(Usb->Bus().GetCounters().IsoPacketsIn - packets, NT_SUCCESS(r.status) ? 8u : 0u);
        if (NT_SUCCESS(r.status)) {
            EXPECT_EQ(urb->UrbIsochronousTransfer.ErrorCount, 0u);
            EXPECT_EQ(machine::Now(), (start + 8) * 10000ull);
        }
        Client->FreeUrb(urb);
    }
    EXPECT_EQ(Usb->Bus().GetCounters().BadStartFrames, 3u);

    // Frames a queued transfer holds cannot be taken again.
    AlignToFrame();
    PURB first = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                   pipe.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ASSERT_EQ(Client->SendAsync(first, [&](NTSTATUS) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); }),
              STATUS_PENDING);
    std::vector<UCHAR> other(buffer.size());
    PURB overlap = Client->NewIsoUrb(pipe.PipeHandle, other.data(), static_cast<ULONG>(other.size()), 8,
                                     pipe.MaximumPacketSize, 0, first->UrbIsochronousTransfer.StartFrame + 7);
    EXPECT_EQ(Client->Send(overlap), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(overlap->UrbHeader.Status, USBD_STATUS_BAD_START_FRAME);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Client->FreeUrb(overlap);
    Client->FreeUrb(first);
}

// A high-speed transfer for the current frame, sent 300 us into it: the
// microframes that had begun are not served.
TEST_F(UsbIsoTest, PacketsWhoseMicroframeHasBegunAreLate)
{
    Plug("generic-uac2-hs");
    ASSERT_EQ(Client->SelectConfiguration(Device->GetProfile().configuration), STATUS_SUCCESS);
    ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(8 * pipe.MaximumPacketSize);
    ULONG frame = AlignToFrame();
    Sleep(3000);
    PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                 pipe.MaximumPacketSize, 0, frame);
    EXPECT_EQ(Client->Send(urb), STATUS_SUCCESS);
    auto& u = urb->UrbIsochronousTransfer;
    EXPECT_EQ(u.ErrorCount, 3u);
    for (ULONG i = 0; i < 8; ++i)
        EXPECT_EQ(u.IsoPacket[i].Status, i < 3 ? USBD_STATUS_ISO_NOT_ACCESSED_LATE : USBD_STATUS_SUCCESS) << i;
    EXPECT_EQ(Usb->Bus().GetCounters().LatePackets, 3u);
    EXPECT_EQ(Device->Capture(CaptureEndpoint)->packets, 5u);
    Client->FreeUrb(urb);
}

// A transfer the PacketErrors fault takes is scheduled as usual and fails at
// its time, every packet with a transaction error; nothing reaches the device
// or comes from it.
TEST_F(UsbIsoTest, PacketErrorsFailATransferAtItsTimeWithEveryPacket)
{
    Plug("generic-uac2-hs");
    ASSERT_EQ(Client->SelectConfiguration(Device->GetProfile().configuration), STATUS_SUCCESS);
    for (UCHAR endpoint : {CaptureEndpoint, RenderEndpoint}) {
        const bool in = endpoint == CaptureEndpoint;
        SCOPED_TRACE(in ? "IN" : "OUT");
        ASSERT_EQ(Client->SelectInterface(in ? 2 : 1, 1), STATUS_SUCCESS);
        USBD_PIPE_INFORMATION pipe = Client->Pipe(endpoint);
        std::vector<UCHAR> buffer(8 * pipe.MaximumPacketSize);
        ULONG frame = AlignToFrame() + 1;
        Usb->Bus().AddFault({.Function = URB_FUNCTION_ISOCH_TRANSFER, .Kind = usbbus::FaultKind::PacketErrors});
        PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                     pipe.MaximumPacketSize, 0, frame);
        EXPECT_EQ(Client->Send(urb), STATUS_UNSUCCESSFUL);
        // Eight microframes from its start frame's beginning.
        EXPECT_EQ(machine::Now(), (frame + 1) * 10000ull);
        auto& u = urb->UrbIsochronousTransfer;
        EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
        EXPECT_EQ(u.ErrorCount, 8u);
        for (ULONG i = 0; i < 8; ++i) {
            EXPECT_EQ(u.IsoPacket[i].Status, USBD_STATUS_XACT_ERROR) << i;
            if (in)
                EXPECT_EQ(u.IsoPacket[i].Length, 0u) << i;
        }
        if (in)
            EXPECT_EQ(Device->Capture(CaptureEndpoint)->packets, 0u);
        else
            EXPECT_EQ(Device->Render(RenderEndpoint)->packets, 0u);
        Client->FreeUrb(urb);
    }
}

// ---------------------------------------------------------------------------
// Ending transfers early

TEST_F(UsbIsoTest, AbortEndsEveryTransferInFlightExactlyOnce)
{
    for (bool inlineControls : {false, true}) {
        SCOPED_TRACE(inlineControls ? "controls complete inline" : "controls complete later");
        Plug("generic-uac1-fs");
        ChangeOptions([&](usbbus::BusOptions& o) { o.CompleteControlInline = inlineControls; });
        Stream();
        USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
        struct Sent {
            PURB Urb;
            std::vector<UCHAR> Buffer;
            // Written by completions on other processors; a sleep in virtual
            // time orders nothing for the race detector.
            std::atomic<int> Completions{0};
            std::atomic<NTSTATUS> Status{STATUS_PENDING};
        };
        std::vector<Sent> sent(6);
        std::atomic<int> completed{0};
        ULONG f = AlignToFrame();
        for (Sent& s : sent) {
            s.Buffer.resize(8 * pipe.MaximumPacketSize);
            s.Urb = Client->NewIsoUrb(pipe.PipeHandle, s.Buffer.data(), static_cast<ULONG>(s.Buffer.size()), 8,
                                      pipe.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
            Client->SendAsync(s.Urb, [&s, &completed](NTSTATUS status) {
                ++s.Completions;
                s.Status = status;
                ++completed;
            });
        }
        // The first transfer (frames f+2 .. f+9) is done; the second has
        // had frames f+10 .. f+12.
        Sleep(12 * 10000);
        ASSERT_EQ(completed.load(), 1);
        USBD_STATUS usbd = 0;
        EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe.PipeHandle, &usbd), STATUS_SUCCESS);
        // Everything ended before the abort itself came back.
        EXPECT_EQ(completed.load(), 6);
        for (size_t k = 0; k < sent.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(sent[k].Completions.load(), 1);
            EXPECT_EQ(sent[k].Status.load(), k == 0 ? STATUS_SUCCESS : STATUS_CANCELLED);
            EXPECT_EQ(sent[k].Urb->UrbHeader.Status, k == 0 ? USBD_STATUS_SUCCESS : USBD_STATUS_CANCELED);
        }
        EXPECT_EQ(sent[1].Urb->UrbIsochronousTransfer.ErrorCount, 5u);
        EXPECT_EQ(sent[1].Urb->UrbIsochronousTransfer.IsoPacket[2].Status, USBD_STATUS_SUCCESS);
        EXPECT_EQ(sent[1].Urb->UrbIsochronousTransfer.IsoPacket[3].Status, USBD_STATUS_CANCELED);
        EXPECT_EQ(sent[5].Urb->UrbIsochronousTransfer.ErrorCount, 8u);
        EXPECT_EQ(Device->Capture(CaptureEndpoint)->packets, 11u);
        EXPECT_EQ(Usb->Bus().GetCounters().Cancelled, 5u);

        // An abort is no reset: the next ASAP transfer goes on from the
        // first frame the ended ones had not reached (f+13), not afresh.
        ULONG now = Client->CurrentFrame();
        EXPECT_EQ(f + 12, now);
        EXPECT_EQ(Client->Send(sent[0].Urb), STATUS_SUCCESS);
        EXPECT_EQ(sent[0].Urb->UrbIsochronousTransfer.StartFrame, f + 13);
        EXPECT_EQ(sent[0].Urb->UrbIsochronousTransfer.ErrorCount, 0u);
        for (Sent& s : sent)
            Client->FreeUrb(s.Urb);
        TearDown();
        SetUp();
    }
}

// An ASAP transfer on a pipe that has drained continues the pipe's schedule:
// the frames that passed meanwhile are late, and a transfer wholly in the
// past fails. Only a reset (or a new selection) starts the schedule afresh.
TEST_F(UsbIsoTest, AnAsapTransferOnADrainedPipeContinuesItsSchedule)
{
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(8 * pipe.MaximumPacketSize);
    PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                 pipe.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
    auto& u = urb->UrbIsochronousTransfer;
    auto again = [&] {
        u.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        u.TransferBufferLength = static_cast<ULONG>(buffer.size());
        return Client->Send(urb);
    };
    ULONG f = AlignToFrame();
    ASSERT_EQ(Client->Send(urb), STATUS_SUCCESS);   // frames f+2 .. f+9, done at f+10
    EXPECT_EQ(u.StartFrame, f + 2);
    ASSERT_EQ(machine::Now(), (f + 10) * 10000ull);

    struct Row {
        const char* what;
        ULONG gapFrames;   // idle frames after the last transfer's end
        bool reset;        // the schedule starts afresh: at the frame after next
        NTSTATUS status;
        ULONG late;        // packets whose frame had passed
    } rows[] = {
        {"sent again at once", 0, false, STATUS_SUCCESS, 0},
        {"three frames late", 3, false, STATUS_SUCCESS, 3},
        {"wholly in the past", 20, false, STATUS_UNSUCCESSFUL, 8},
        {"after a reset", 20, true, STATUS_SUCCESS, 0},
    };
    ULONG end = f + 10;   // the frame after the pipe's last scheduled packet
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Sleep(ULONG64(r.gapFrames) * 10000);
        if (r.reset) {
            ASSERT_EQ(Client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe.PipeHandle),
                      STATUS_SUCCESS);
        }
        ULONG now = static_cast<ULONG>(machine::Now() / 10000);
        uint64_t late = Usb->Bus().GetCounters().LatePackets;
        EXPECT_EQ(again(), r.status);
        EXPECT_EQ(u.StartFrame, r.reset ? now + 2 : end);
        EXPECT_EQ(u.ErrorCount, r.late);
        EXPECT_EQ(Usb->Bus().GetCounters().LatePackets - late, r.late);
        if (r.late) {
            EXPECT_EQ(u.IsoPacket[r.late - 1].Status, USBD_STATUS_ISO_NOT_ACCESSED_LATE);
        }
        if (!NT_SUCCESS(r.status)) {
            EXPECT_EQ(urb->UrbHeader.Status, USBD_STATUS_ISOCH_REQUEST_FAILED);
        }
        end = u.StartFrame + 8;
        // A transfer wholly in the past completes at once, the others after their last frame.
        EXPECT_EQ(machine::Now(), r.late == 8 ? now * 10000ull : end * 10000ull);
    }
    Client->FreeUrb(urb);
}

TEST_F(UsbIsoTest, CancellingOneTransferLeavesTheOthers)
{
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<std::vector<UCHAR>> buffers(3, std::vector<UCHAR>(8 * pipe.MaximumPacketSize));
    std::vector<PURB> urbs;
    std::vector<PIRP> irps(3);
    std::vector<NTSTATUS> results(3, STATUS_PENDING);
    KEVENT last;
    KeInitializeEvent(&last, NotificationEvent, FALSE);
    for (int k = 0; k < 3; ++k) {
        urbs.push_back(Client->NewIsoUrb(pipe.PipeHandle, buffers[k].data(), static_cast<ULONG>(buffers[k].size()),
                                         8, pipe.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0));
        Client->SendAsync(
            urbs[k],
            [&, k](NTSTATUS s) {
                results[k] = s;
                if (k == 2)
                    KeSetEvent(&last, IO_NO_INCREMENT, FALSE);
            },
            &irps[k]);
    }
    EXPECT_TRUE(IoCancelIrp(irps[1]));
    EXPECT_EQ(results[1], STATUS_CANCELLED);
    KeWaitForSingleObject(&last, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[2], STATUS_SUCCESS);
    // The third keeps the frames it was given.
    EXPECT_EQ(urbs[2]->UrbIsochronousTransfer.StartFrame, urbs[0]->UrbIsochronousTransfer.StartFrame + 16);
    EXPECT_EQ(Device->Capture(CaptureEndpoint)->packets, 16u);
    for (PURB u : urbs)
        Client->FreeUrb(u);
}

TEST_F(UsbIsoTest, SurpriseRemovalEndsTransfersInFlight)
{
    struct Row {
        const char* what;
        NTSTATUS removed;
        bool timed;
    } rows[] = {
        {"unplugged now", STATUS_NO_SUCH_DEVICE, false},
        {"unplugged now, not connected", STATUS_DEVICE_NOT_CONNECTED, false},
        {"unplugged at a time", STATUS_NO_SUCH_DEVICE, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Plug("generic-uac1-fs");
        ChangeOptions([&](usbbus::BusOptions& o) { o.RemovedStatus = r.removed; });
        Stream();
        {
            IsoStream capture(*Client, Capture(8, 4, 100));
            IsoStream render(*Client, Render(8, 4, 100));
            ULONG f = AlignToFrame();
            capture.Start();
            render.Start();
            // Frames f+2 .. f+14 are served: the device leaves halfway through
            // f+14, or (timed) as f+15 begins, which it takes no part in.
            ULONG64 gone = (f + 15) * 10000ull - (r.timed ? 0 : 5000);
            if (r.timed) {
                Usb->UnplugAt(gone);
            } else {
                Sleep(gone - machine::Now());
                EXPECT_EQ(Usb->Unplug(), STATUS_SUCCESS);
        }
        capture.Wait();
        render.Wait();
        for (IsoStream* s : {&capture, &render}) {
            // One transfer was done (f+2 .. f+9); four were in flight.
            EXPECT_EQ(s->Succeeded, 1u);
            ASSERT_EQ(s->Failures.size(), 99u);
            for (NTSTATUS status : s->Failures)
                EXPECT_EQ(status, r.removed);
            EXPECT_EQ(s->CompletionTimes.back(), gone);
        }
        EXPECT_EQ(Device->Capture(CaptureEndpoint)->packets, 13u);
        EXPECT_EQ(Device->Render(RenderEndpoint)->packets, 13u);
        EXPECT_TRUE(Device->Removed());
        usbbus::Counters c = Usb->Bus().GetCounters();
        EXPECT_EQ(c.InFlight, 0u);
        EXPECT_EQ(c.FailedRemoved, 2 * 99u);
        }

        // The PnP manager forgets the node (the worker does it for a timed unplug).
        for (int i = 0; i < 100 && Usb->Node(); ++i)
            Sleep(10000);
        EXPECT_EQ(Usb->Node(), nullptr);
        EXPECT_EQ(pnp::FindDeviceNode(Usb->Info().InstanceId), nullptr);
        EXPECT_FALSE(Usb->Plugged());
        EXPECT_EQ(io::LiveIrps(), IrpsBefore);
        EXPECT_EQ(usbd::GetCounters().LiveUrbs, UrbsBefore);
        TearDown();
        SetUp();
    }
}

// A URB is one record in the controller's schedule: sending it again before
// it came back is a bug check; sent again from its completion, it is fine.
TEST_F(UsbIsoTest, AUrbSentAgainWhileInFlightIsABugCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(8 * pipe.MaximumPacketSize);
    PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                 pipe.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
    EXPECT_EQ(Client->Send(urb), STATUS_SUCCESS);
    EXPECT_EQ(Client->Send(urb), STATUS_SUCCESS);   // back from the first: free to go again
    EXPECT_DEATH(
        {
            Client->SendAsync(urb, [](NTSTATUS) {});
            Client->SendAsync(urb, [](NTSTATUS) {});
        },
        "submitted again while in flight(.|\n)*STOP: 0x000000C4");
    Client->FreeUrb(urb);
}

// With failures completing inside IoCallDriver, a caller that submits under
// its spin lock and takes it again in the completion routine is caught.
TEST_F(UsbIsoTest, InlineFailureCatchesASubmitterHoldingItsLock)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
                Plug("generic-uac1-fs");
                ChangeOptions([](usbbus::BusOptions& o) { o.CompleteFailuresInline = true; });
                KSPIN_LOCK lock;
                KeInitializeSpinLock(&lock);
                URB urb{};
                UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                             USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, nullptr, nullptr, 18, nullptr);
                KIRQL irql;
                KeAcquireSpinLock(&lock, &irql);
                Client->SendAsync(&urb, [&](NTSTATUS) {
                    KIRQL inner;
                    KeAcquireSpinLock(&lock, &inner);
                    KeReleaseSpinLock(&lock, inner);
                });
                KeReleaseSpinLock(&lock, irql);
            },
            "taken again by its owner");
    }

    }  // namespace

namespace {

// The same schedule on the host's clock: frames pass in real time.
class UsbIsoRealTimeTest : public UsbIsoTest {
    void Configure(machine::MachineConfig& config) override
    {
        UsbIsoTest::Configure(config);
        config.Mode = machine::TimeMode::Real;
    }
};

TEST_F(UsbIsoRealTimeTest, StreamsOnTheHostClock)
{
    Plug("generic-uac1-fs");
    Stream();
    // 200 ms of capture, 32 ms queued ahead.
    IsoStream capture(*Client, Capture(8, 4, 25));
    uint64_t begin = machine::Now();
    capture.Start();
    capture.Wait();
    EXPECT_EQ(capture.Succeeded, 25u);
    for (size_t k = 1; k < capture.StartFrames.size(); ++k)
        EXPECT_EQ(capture.StartFrames[k], capture.StartFrames[k - 1] + 8);
    EXPECT_GE(machine::Now() - begin, 200 * machine::HnsPerMs);
}

}  // namespace
