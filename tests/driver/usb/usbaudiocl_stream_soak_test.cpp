// Render conservation over every rate of SamplePatternTable, both speeds
// and the three pacing modes, ten seconds of virtual time each: a small
// engine of the test's own keeps 8 transfers in flight the way the
// streaming engine does, and the simulated device's record says what
// arrived. Pattern pacing delivers exactly rate x seconds frames; with the
// device clock 200 ppm off, explicit and implicit pacing keep the render
// FIFO from running dry or over; the bus refuses no URB; every transfer
// carries the bytes GetRenderTransferSize predicted; nothing is left behind.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "sim/usb/profiles/profiles.h"
#include "usb/bus.h"
#include "usb/usbd_internal.h"
#include "usbaudiocl_fixture.h"
#include "support/exact_sleep.h"

namespace {

using audiotest::AudioDeviceTest;
using sim::usb::UsbSpeed;
namespace profiles = sim::usb::profiles;

constexpr ULONG InFlight = 8;
constexpr ULONG Seconds = 10;
constexpr ULONG TransferMs = 8;   // long transfers keep the host time small
constexpr UCHAR RenderEndpoint = 0x01;

enum class Mode { Pattern, Explicit, Implicit };
const char* ModeName(Mode m) { return m == Mode::Pattern ? "pattern" : m == Mode::Explicit ? "explicit" : "implicit"; }

// A class device with every rate of the table (full speed: the rates one
// 1023-byte packet per frame can carry in mono 16-bit).
sim::usb::Profile SoakProfile(UsbSpeed speed, Mode mode, UCHAR dataInterval)
{
    bool hs = speed == UsbSpeed::High;
    std::vector<uint32_t> rates;
    for (const SamplePatternRow& row : SamplePatternTable)
        if (hs || row.Rate <= 384000)
            rates.push_back(row.Rate);
    profiles::StreamLayout render{.channels = static_cast<uint8_t>(hs ? 2 : 1),
                                  .alternates = {{2, 16}},
                                  .dataEndpoint = RenderEndpoint,
                                  .sync = mode == Mode::Pattern ? sim::usb::SyncType::Sync : sim::usb::SyncType::Async};
    if (mode == Mode::Explicit) {
        render.feedbackEndpoint = 0x81;
        render.feedbackInterval = hs ? 4 : 1;
    }
    profiles::StreamLayout capture = render;
    capture.dataEndpoint = 0x82;
    capture.feedbackEndpoint.reset();
    capture.sync = sim::usb::SyncType::Async;
    capture.terminalType = sim::usb::TerminalType::Microphone;
    if (mode == Mode::Implicit)
        capture.usage = sim::usb::UsageType::ImplicitFeedbackData;
    sim::usb::Profile p = profiles::MakeClassDevice({.name = "soak",
                                                     .speed = speed,
                                                     .idProduct = 0x7E57,
                                                     .render = render,
                                                     .capture = capture,
                                                     .rates = rates});
    // A longer service interval on both data endpoints: their packets were
    // sized for the highest rate at interval 1, room enough for the rates
    // the rows run at this interval.
    if (dataInterval != 1) {
        sim::usb::Bytes& c = p.configuration;
        for (size_t i = 0; i + 1 < c.size() && c[i] >= 2; i += c[i])
            if (c[i + 1] == 5 && c[i] >= 7 && (c[i + 2] == RenderEndpoint || c[i + 2] == 0x82))
                c[i + 6] = dataInterval;
    }
    return p;
}

struct Soak {
    CUSBAudioCL* Cl = nullptr;
    Mode Pacing = Mode::Pattern;
    ULONG Transfers = 0;              // render transfers to make
    std::atomic<ULONG> Reserved{0};
    std::atomic<ULONG> RenderDone{0};
    std::atomic<ULONG> Failures{0};
    std::atomic<ULONG> CaptureErrors{0};   // empty packets while the new rate settles
    std::atomic<ULONG> WrongBytes{0};
    std::atomic<uint64_t> BytesSent{0};
    std::atomic<uint64_t> BytesPredicted{0};
    std::atomic<bool> Stopping{false};
    std::atomic<LONG> CaptureInFlight{0};
    std::atomic<LONG> FeedbackInFlight{0};
    KEVENT Done;
    KEVENT Idle;
    struct Slot {
        Soak* Owner;
        std::vector<UCHAR> Buffer;
        ULONG Bytes;
    };
    std::vector<Slot> Render, Capture;
    std::vector<UCHAR> FeedbackBuffer;

    bool Busy() const { return CaptureInFlight != 0 || FeedbackInFlight != 0; }
    void CheckIdle()
    {
        if (Stopping && !Busy())
            KeSetEvent(&Idle, IO_NO_INCREMENT, FALSE);
    }

    // The next render transfer of a slot; implicit: the frames just captured.
    void SendRender(Slot* slot, ULONG bytes)
    {
        if (Reserved++ >= Transfers)
            return;
        if (Pacing != Mode::Implicit)
            BytesPredicted += bytes;
        slot->Bytes = bytes;
        NTSTATUS status = Cl->SendData(slot->Buffer.data(), nullptr, bytes, TransferMs, OnRender, slot);
        if (!NT_SUCCESS(status)) {
            Failures++;
            Finished();
        }
    }
    ULONG Predict()
    {
        ULONG fb = 0;
        StreamingInterface* node = Cl->RenderNode;
        KLOCK_QUEUE_HANDLE hold;
        KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
        fb = node->AppliedFeedback;
        KeReleaseInStackQueuedSpinLock(&hold);
        return Cl->GetRenderTransferSize(TransferMs, fb);
    }
    void Finished()
    {
        if (++RenderDone == Transfers) {
            Stopping = true;
            KeSetEvent(&Done, IO_NO_INCREMENT, FALSE);
            CheckIdle();
        }
    }
    static void OnRender(NTSTATUS status, ULONG value, ULONG, void* context, ULONG)
    {
        auto* slot = static_cast<Slot*>(context);
        Soak* s = slot->Owner;
        if (!NT_SUCCESS(status))
            s->Failures++;
        if (value != slot->Bytes)
            s->WrongBytes++;
        s->BytesSent += value;
        // Implicit pacing sends from the capture completions instead.
        if (s->Pacing != Mode::Implicit)
            s->SendRender(slot, s->Predict());
        s->Finished();
    }
    static void OnCapture(NTSTATUS status, ULONG value, ULONG, void* context, ULONG)
    {
        auto* slot = static_cast<Slot*>(context);
        Soak* s = slot->Owner;
        if (!NT_SUCCESS(status))
            s->CaptureErrors++;
        // One render transfer of the frames this capture transfer brought.
        size_t index = slot - s->Capture.data();
        ULONG frames = value / s->Cl->CaptureNode->BytesPerFrame;
        if (!s->Stopping && NT_SUCCESS(status) && frames)
            s->SendRender(&s->Render[index], frames * s->Cl->RenderNode->BytesPerFrame);
        if (s->Stopping || !NT_SUCCESS(s->Cl->RecvData(slot->Buffer.data(), static_cast<ULONG>(slot->Buffer.size()),
                                                       OnCapture, slot))) {
            s->CaptureInFlight--;
            s->CheckIdle();
        }
    }
    static void OnFeedback(NTSTATUS status, ULONG value, ULONG, void* context, ULONG)
    {
        Soak* s = static_cast<Soak*>(context);
        StreamingInterface* node = s->Cl->RenderNode;
        ULONG nominal = s->Cl->GetNominalFeedback(0);
        // What the engine accepts: within one frame of the nominal value.
        if (NT_SUCCESS(status) && value + 0x10000 > nominal && value < nominal + 0x10000) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
            node->AppliedFeedback = value;
            KeReleaseInStackQueuedSpinLock(&hold);
        }
        if (s->Stopping || !NT_SUCCESS(s->Cl->RecvFeedback(s->FeedbackBuffer.data(),
                                                           static_cast<ULONG>(s->FeedbackBuffer.size()), OnFeedback,
                                                           s))) {
            s->FeedbackInFlight--;
            s->CheckIdle();
        }
    }
};

class StreamSoakTest : public AudioDeviceTest {};

TEST_F(StreamSoakTest, RenderConservesFramesAtEveryRateSpeedAndPacing)
{
    struct Row {
        UsbSpeed Speed;
        Mode Pacing;
        UCHAR Interval;
        ULONG Rate;
        const char* Named = nullptr;   // a registered profile instead of the soak device
    };
    std::vector<Row> rows;
    for (UsbSpeed speed : {UsbSpeed::Full, UsbSpeed::High})
        for (Mode mode : {Mode::Pattern, Mode::Explicit, Mode::Implicit})
            for (const SamplePatternRow& r : SamplePatternTable)
                if (speed == UsbSpeed::High || r.Rate <= 384000)
                    rows.push_back({speed, mode, 1, r.Rate});
    // Longer service intervals at high speed.
    for (Mode mode : {Mode::Pattern, Mode::Explicit, Mode::Implicit})
        for (ULONG rate : {44100u, 48000u, 96000u}) {
            rows.push_back({UsbSpeed::High, mode, 2, rate});
            rows.push_back({UsbSpeed::High, mode, 3, rate});
        }
    // The length-prefixed device.
    for (ULONG rate : {44100u, 48000u, 88200u, 96000u})
        rows.push_back({UsbSpeed::High, Mode::Pattern, 1, rate, "quirk-3a7c-0c9e"});

    int n = 0;
    for (const Row& row : rows) {
        bool hs = row.Speed == UsbSpeed::High;
        SCOPED_TRACE(testing::Message() << (hs ? "high" : "full") << " speed, " << ModeName(row.Pacing)
                                        << ", bInterval " << int(row.Interval) << ", " << row.Rate << " Hz"
                                        << (row.Named ? ", " : "") << (row.Named ? row.Named : ""));
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(row.Named ? audiotest::Named(row.Named)
                                                           : SoakProfile(row.Speed, row.Pacing, row.Interval)));
        usbbus::BusOptions options = Usb->Bus().Controller()->Options();
        options.ServiceEveryFrame = false;
        Usb->Bus().Controller()->SetOptions(options);
        ASSERT_EQ(row.Pacing == Mode::Implicit, Cl->IsImplicitFeedback());
        ULONG channels = hs ? 2 : 1;
        ULONG ch, bits, maxBytes, nominal;
        LONG lower, upper;
        ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(1, WAVE_FORMAT_PCM, channels, 16, row.Rate, TransferMs,
                                                            &ch, &bits, &maxBytes));
        if (row.Pacing == Mode::Implicit) {
            ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, channels, 16, row.Rate,
                                                                TransferMs, &ch, &bits, &nominal, &lower, &upper,
                                                                &maxBytes));
        } else {
            ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, channels, 16, row.Rate,
                                                                TransferMs, &ch, &bits, &maxBytes));
        }
        // Capture packets are empty until the new rate's clock is valid.
        SleepExactlyHns(100 * 10'000);
        if (row.Pacing != Mode::Pattern)
            Device->SetDriftPpm(n++ % 2 ? -200.0 : 200.0, KeQueryInterruptTime());
        SIZE_T urbsBefore = usbd::GetCounters().LiveUrbs;

        Soak soak;
        soak.Cl = Cl;
        soak.Pacing = row.Pacing;
        soak.Transfers = Seconds * 1000 / TransferMs;
        KeInitializeEvent(&soak.Done, NotificationEvent, FALSE);
        KeInitializeEvent(&soak.Idle, NotificationEvent, FALSE);
        ULONG renderMax = Cl->RenderNode->DataPipe->MaximumPacketSize * (hs ? 8 : 1) * TransferMs;
        soak.Render.resize(InFlight);
        for (Soak::Slot& slot : soak.Render)
            slot = {&soak, std::vector<UCHAR>(renderMax), 0};
        if (row.Pacing == Mode::Explicit) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&Cl->RenderNode->FeedbackLock, &hold);
            Cl->RenderNode->AppliedFeedback = Cl->RenderNode->LatestFeedback;
            KeReleaseInStackQueuedSpinLock(&hold);
            soak.FeedbackBuffer.resize(Cl->GetFeedbackTransferSize());
            soak.FeedbackInFlight = 1;
            ASSERT_EQ(STATUS_SUCCESS, Cl->RecvFeedback(soak.FeedbackBuffer.data(),
                                                       static_cast<ULONG>(soak.FeedbackBuffer.size()),
                                                       Soak::OnFeedback, &soak));
        }
        if (row.Pacing == Mode::Implicit) {
            // 1 ms of capture packets, one per service interval.
            ULONG captureBytes =
                Cl->CaptureNode->DataPipe->MaximumPacketSize * (hs ? 8 >> (row.Interval - 1) : 1) * TransferMs;
            soak.Capture.resize(InFlight);
            soak.CaptureInFlight = InFlight;
            for (Soak::Slot& slot : soak.Capture) {
                slot = {&soak, std::vector<UCHAR>(captureBytes), 0};
                ASSERT_EQ(STATUS_SUCCESS,
                          Cl->RecvData(slot.Buffer.data(), captureBytes, Soak::OnCapture, &slot));
            }
        } else {
            for (Soak::Slot& slot : soak.Render)
                soak.SendRender(&slot, soak.Predict());
        }
        KeWaitForSingleObject(&soak.Done, Executive, KernelMode, FALSE, nullptr);
        // The record as the last render transfer ends, before the FIFO drains.
        Device->AdvanceTo(KeQueryInterruptTime());
        const sim::usb::RenderStats stats = *Device->Render(RenderEndpoint);
        if (soak.Busy())
            KeWaitForSingleObject(&soak.Idle, Executive, KernelMode, FALSE, nullptr);
        ASSERT_EQ(STATUS_SUCCESS, Cl->Stop());

        ULONG F = Cl->RenderNode->BytesPerFrame;
        EXPECT_EQ(0u, soak.Failures);
        EXPECT_EQ(0u, soak.WrongBytes);
        EXPECT_EQ(0u, Usb->Bus().GetCounters().Of(URB_FUNCTION_ISOCH_TRANSFER).Invalid);
        EXPECT_EQ(soak.BytesSent.load(), stats.bytesReceived);
        EXPECT_EQ(0u, stats.misalignedPackets + stats.oversizePackets);
        if (row.Pacing != Mode::Implicit) {
            EXPECT_EQ(soak.BytesPredicted.load(), soak.BytesSent.load());
        }
        if (row.Pacing == Mode::Pattern) {
            EXPECT_EQ(uint64_t(row.Rate) * Seconds, stats.framesReceived);
        } else {
            EXPECT_NEAR(double(row.Rate) * Seconds, double(stats.framesReceived), row.Rate * Seconds * 300e-6 + 8);
        }
        EXPECT_EQ(soak.BytesSent.load() / F, stats.framesReceived);
        // The FIFO neither ran dry after playback began nor overflowed.
        EXPECT_EQ(0u, stats.overrunFrames);
        EXPECT_EQ(0u, stats.underrunEvents);
        EXPECT_EQ(urbsBefore, usbd::GetCounters().LiveUrbs);
        EXPECT_EQ(Cl->TransferLookaside.L.TotalAllocates, Cl->TransferLookaside.L.TotalFrees);
        EXPECT_EQ(0u, pool::LiveBlocks(POOL_TAG('B', 'P', 'M', 'T')));
        Unplug();
        if (HasFatalFailure())
            return;
    }
}

}  // namespace
