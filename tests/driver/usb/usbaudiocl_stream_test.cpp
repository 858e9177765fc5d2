// Render packet plans and feedback parsing as tables of hand-worked cases,
// and CUSBAudioCL's transfer operations on a simulated device: capture
// packet validation, feedback request sizes, the feedback request with a
// failing bus, the length-prefixed layout and the refusals of SendData.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "usb/bus.h"
#include "usb/usbaudiocl_stream.h"
#include "usb/usbd_internal.h"
#include "usbaudiocl_fixture.h"

namespace {

using audiotest::AudioDeviceTest;
using audiotest::Named;

// Audio bytes of each packet, from Offset and Length as laid out.
std::vector<ULONG> Lengths(const std::vector<USBD_ISO_PACKET_DESCRIPTOR>& p)
{
    std::vector<ULONG> out;
    for (const auto& d : p)
        out.push_back(d.Length);
    return out;
}

std::vector<ULONG> Repeat(std::initializer_list<std::pair<ULONG, ULONG>> runs)
{
    std::vector<ULONG> out;
    for (auto [value, times] : runs)
        out.insert(out.end(), times, value);
    return out;
}

RenderPlanInput Input(RenderPacing pacing, BOOLEAN highSpeed, ULONG interval, ULONG frameBytes, ULONG bytes)
{
    RenderPlanInput in = {};
    in.Pacing = pacing;
    in.HighSpeed = highSpeed;
    in.ServiceInterval = interval;
    in.BytesPerFrame = frameBytes;
    in.Bytes = bytes;
    in.Milliseconds = 1;
    in.MaxPacketBytes = 1000;
    return in;
}

TEST(RenderPlanTest, LayoutsOfTheThreePlans)
{
    struct Row {
        const char* What;
        RenderPlanInput In;
        RenderPlanState State;
        std::vector<ULONG> Packets;   // audio bytes per packet
        RenderPlanState After;
    };
    auto implicit = [](ULONG interval, ULONG w, BOOLEAN shortOk, ULONG bytes) {
        RenderPlanInput in = Input(RenderPacing::Implicit, TRUE, interval, 6, bytes);
        in.NominalPacketBytes = w;
        in.ShortPacketAllowed = shortOk;
        return in;
    };
    auto explicitFb = [](BOOLEAN hs, ULONG interval, ULONG f, ULONG fb, ULONG bytes) {
        RenderPlanInput in = Input(RenderPacing::Explicit, hs, interval, f, bytes);
        in.Feedback = fb;
        return in;
    };
    auto pattern = [](BOOLEAN hs, ULONG interval, ULONG f, ULONG rate, ULONG bytes) {
        RenderPlanInput in = Input(RenderPacing::Pattern, hs, interval, f, bytes);
        in.Row = FindSamplePattern(rate);
        return in;
    };
    const Row rows[] = {
        {"implicit, two frames more", implicit(1, 36, TRUE, 300), {}, Repeat({{42, 2}, {36, 6}}), {}},
        {"implicit, two frames fewer", implicit(1, 36, TRUE, 276), {}, Repeat({{36, 6}, {30, 2}}), {}},
        {"implicit, fewer without short packets", implicit(1, 36, FALSE, 276), {}, Repeat({{36, 7}, {24, 1}}), {}},
        // K = 19 > d: nominal packets until the bytes are placed, then the frame is filled.
        {"implicit, beyond one frame per packet", implicit(1, 36, TRUE, 402), {},
         Repeat({{36, 11}, {6, 1}, {0, 4}}), {}},
        // Service interval 2: four packets of 12 frames per millisecond.
        {"implicit, interval 2", implicit(2, 72, TRUE, 300), {}, Repeat({{78, 2}, {72, 2}}), {}},
        {"implicit, interval 2, nominal", implicit(2, 72, TRUE, 288), {}, Repeat({{72, 4}}), {}},
        {"explicit, 44.1 frames per frame", explicitFb(FALSE, 1, 4, 2890138, 441 * 4), {0, 0},
         Repeat({{176, 9}, {180, 1}}), {0, 4}},
        {"explicit, 6.0 per microframe", explicitFb(TRUE, 1, 6, 6 << 16, 48 * 6), {0, 0x8000}, Repeat({{36, 8}}),
         {0, 0x8000}},
        // 7 units round up to 8 packets: the frames are spread, the fraction stays.
        {"explicit, rounded up", explicitFb(TRUE, 1, 6, 6 << 16, 42 * 6), {0, 0x1234},
         Repeat({{36, 2}, {30, 6}}), {0, 0x1234}},
        {"explicit, interval 2", explicitFb(TRUE, 2, 4, 6 << 16, 48 * 4), {0, 0}, Repeat({{48, 4}}), {0, 0}},
        // A pipe sized for exactly 48 frames carries 48.0 per frame, whatever fraction is carried.
        {"explicit, whole frames filling the pipe", [&] {
             RenderPlanInput in = explicitFb(FALSE, 1, 4, 48 << 16, 48 * 4 * 2);
             in.MaxPacketBytes = 48 * 4;
             return in;
         }(), {0, 0xFFFF}, Repeat({{192, 2}}), {0, 0xFFFF}},
        {"pattern, 44.1 kHz full speed", pattern(FALSE, 1, 4, 44100, 441 * 4), {0, 0},
         Repeat({{180, 1}, {176, 9}}), {0, 0}},
        {"pattern, 44.1 kHz from the middle", pattern(FALSE, 1, 4, 44100, 45 * 4 + 44 * 4), {9, 0},
         Repeat({{176, 1}, {180, 1}}), {1, 0}},
        {"pattern, 48 kHz high speed, short", pattern(TRUE, 1, 4, 48000, 3 * 6 * 4), {0, 0},
         Repeat({{24, 3}, {0, 5}}), {0, 0}},   // a one-entry sequence
        {"pattern, 48 kHz interval 4", pattern(TRUE, 4, 4, 48000, 48 * 4), {0, 0}, Repeat({{96, 2}}), {0, 0}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ULONG packets = 0;
        ASSERT_EQ(STATUS_SUCCESS, CountRenderPackets(row.In, row.State, &packets));
        std::vector<USBD_ISO_PACKET_DESCRIPTOR> out(packets);
        RenderPlanState state = row.State;
        ASSERT_EQ(STATUS_SUCCESS, LayoutRenderPackets(row.In, &state, packets, out.data()));
        EXPECT_EQ(row.Packets, Lengths(out));
        ULONG offset = 0;
        for (const auto& p : out) {
            EXPECT_EQ(offset, p.Offset);
            offset += p.Length;
        }
        EXPECT_EQ(row.In.Bytes, offset);
        EXPECT_EQ(row.After.PatternPosition, state.PatternPosition);
        EXPECT_EQ(row.After.FeedbackFraction, state.FeedbackFraction);
    }
}

TEST(RenderPlanTest, InputNoPlanCanCarryIsRefused)
{
    RenderPlanInput good = Input(RenderPacing::Explicit, TRUE, 1, 6, 48 * 6);
    good.Feedback = 6 << 16;
    struct Row {
        const char* What;
        void (*Spoil)(RenderPlanInput&);
    };
    const Row rows[] = {
        {"feedback 0", [](RenderPlanInput& in) { in.Feedback = 0; }},
        {"feedback beyond a packet", [](RenderPlanInput& in) { in.Feedback = 0xFFFFFFFF; }},
        // 1/65536 frame per unit: far more packets than a URB may have.
        {"feedback tiny", [](RenderPlanInput& in) { in.Feedback = 1; }},
        // A fraction above whole frames makes some packets one frame longer.
        {"feedback a little above what the pipe holds",
         [](RenderPlanInput& in) {
             in.Feedback = (6 << 16) + 1;
             in.MaxPacketBytes = 6 * 6;
         }},
        {"no frame size", [](RenderPlanInput& in) { in.BytesPerFrame = 0; }},
        {"no bytes", [](RenderPlanInput& in) { in.Bytes = 0; }},
        {"part of a frame", [](RenderPlanInput& in) { in.Bytes = 48 * 6 + 1; }},
        {"interval 3", [](RenderPlanInput& in) { in.ServiceInterval = 3; }},
        {"no pattern", [](RenderPlanInput& in) { in.Pacing = RenderPacing::Pattern; }},
        {"implicit nominal 0", [](RenderPlanInput& in) { in.Pacing = RenderPacing::Implicit; }},
        {"implicit, too many packets",
         [](RenderPlanInput& in) {
             in.Pacing = RenderPacing::Implicit;
             in.NominalPacketBytes = 6;
             in.Bytes = 6 * 2000;
         }},
        {"pattern, too many packets",
         [](RenderPlanInput& in) {
             in.Pacing = RenderPacing::Pattern;
             in.Row = FindSamplePattern(8000);
             in.Bytes = 6 * 1025;
         }},
    };
    ULONG packets = 0;
    ASSERT_EQ(STATUS_SUCCESS, CountRenderPackets(good, {}, &packets));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        RenderPlanInput in = good;
        row.Spoil(in);
        EXPECT_EQ(STATUS_INVALID_PARAMETER, CountRenderPackets(in, {}, &packets));
        EXPECT_EQ(0u, packets);
    }
    // A layout whose packets exceed the pipe is refused and moves nothing.
    RenderPlanInput small = Input(RenderPacing::Pattern, FALSE, 1, 4, 441 * 4);
    small.Row = FindSamplePattern(44100);
    small.MaxPacketBytes = 178;
    small.LengthPrefix = FALSE;
    ASSERT_EQ(STATUS_SUCCESS, CountRenderPackets(small, {}, &packets));
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> out(packets);
    RenderPlanState state = {3, 0};
    EXPECT_EQ(STATUS_INVALID_PARAMETER, LayoutRenderPackets(small, &state, packets, out.data()));
    EXPECT_EQ(3u, state.PatternPosition);
}

// ---------------------------------------------------------------------------
// Feedback packets

struct FeedbackPacket {
    std::vector<UCHAR> Bytes;
    USBD_STATUS Status = USBD_STATUS_SUCCESS;
};

ULONG Average(const std::vector<FeedbackPacket>& packets, ULONG* last, ULONG slot = 4)
{
    std::vector<UCHAR> buffer(packets.size() * slot);
    std::vector<USBD_ISO_PACKET_DESCRIPTOR> d(packets.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        d[i].Offset = static_cast<ULONG>(i * slot);
        d[i].Length = static_cast<ULONG>(packets[i].Bytes.size());
        d[i].Status = packets[i].Status;
        std::copy(packets[i].Bytes.begin(), packets[i].Bytes.end(), buffer.begin() + i * slot);
    }
    return AverageFeedbackPackets(buffer.data(), static_cast<ULONG>(buffer.size()), d.data(),
                                  static_cast<ULONG>(d.size()), last);
}

TEST(FeedbackParseTest, PacketsAverageIntoOneValue)
{
    const FeedbackPacket q48 = {{0x00, 0x00, 0x0C}};                 // 10.14: 48.0
    const FeedbackPacket q6 = {{0x00, 0x00, 0x06, 0x00}};            // 16.16: 6.0
    const FeedbackPacket q6half = {{0x00, 0x80, 0x06, 0x00}};        // 6.5
    const FeedbackPacket empty = {{}};
    const FeedbackPacket bad = {{0x00, 0x00, 0x30}, USBD_STATUS_ISO_NOT_ACCESSED_LATE};
    const FeedbackPacket odd = {{0x01, 0x02}};
    const FeedbackPacket hostile = {{0xFF, 0xFF, 0xFF, 0xFF}};
    struct Row {
        const char* What;
        std::vector<FeedbackPacket> Packets;
        ULONG LastBefore;
        ULONG Value;
        ULONG LastAfter;
    };
    const Row rows[] = {
        {"four 10.14 packets", {q48, q48, q48, q48}, 0, 0x300000, 0x300000},
        {"an error packet is left out", {q48, bad, q48, q48}, 0, 0x300000, 0x300000},
        {"16.16 packets", {q6, q6half}, 0, 0x64000, 0x68000},
        {"empty packets repeat the last value", {empty, q6half, empty}, 6 << 16, (0x60000 + 0x68000 * 2) / 3,
         0x68000},
        {"all empty: the last value", {empty, empty, empty}, 0x60123, 0x60123, 0x60123},
        {"other lengths are skipped", {odd, q6}, 0, 0x60000, 0x60000},
        {"nothing usable", {odd, bad}, 0x50000, 0, 0x50000},
        {"hostile values do not wrap", std::vector<FeedbackPacket>(32, hostile), 0, 0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        ULONG last = row.LastBefore;
        EXPECT_EQ(row.Value, Average(row.Packets, &last));
        EXPECT_EQ(row.LastAfter, last);
    }
}

TEST(FeedbackParseTest, APacketOutsideTheBufferIsNotRead)
{
    UCHAR buffer[4] = {0x00, 0x00, 0x06, 0x00};
    USBD_ISO_PACKET_DESCRIPTOR d[2] = {{0, 4, 0}, {2, 4, 0}};
    ULONG last = 0;
    EXPECT_EQ(0x60000u, AverageFeedbackPackets(buffer, sizeof(buffer), d, 2, &last));
}

// ---------------------------------------------------------------------------
// On a device

class StreamDeviceTest : public AudioDeviceTest {
protected:
    void Open(const char* profile, ULONG rate, bool capture = true)
    {
        ASSERT_NO_FATAL_FAILURE(PlugAndConfigure(Named(profile)));
        ULONG channels, bits, maxBytes;
        ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, 24, rate, 1, &channels, &bits,
                                                            &maxBytes));
        if (capture) {
            ASSERT_EQ(STATUS_SUCCESS, Cl->SelectStreamingFormat(1, WAVE_FORMAT_PCM, 2, 24, rate, 1, &channels, &bits,
                                                                &maxBytes));
        }
        UrbsBefore = usbd::GetCounters().LiveUrbs;
    }
    ULONG RecordsInUse() { return Cl->TransferLookaside.L.TotalAllocates - Cl->TransferLookaside.L.TotalFrees; }
    void ExpectEverythingReturned()
    {
        EXPECT_EQ(UrbsBefore, usbd::GetCounters().LiveUrbs);
        EXPECT_EQ(0u, RecordsInUse());
        EXPECT_EQ(0u, pool::LiveBlocks(POOL_TAG('B', 'P', 'M', 'T')));
    }
    SIZE_T UrbsBefore = 0;
};

TEST_F(StreamDeviceTest, CapturePacketsOutsideTheirLimitsFailTheTransfer)
{
    // 48 kHz, 6 bytes per frame, one packet per microframe: 30 to 42 bytes.
    Open("generic-uac2-hs", 48000);
    ASSERT_EQ(30u, Cl->CaptureNode->MinimumPacketBytes);
    ASSERT_EQ(42u, Cl->CaptureNode->MaximumPacketBytes);
    struct Row {
        const char* What;
        NTSTATUS In;
        ULONG Flags;
        std::vector<ULONG> Lengths;
        NTSTATUS Out;
    };
    const ULONG in = USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP;
    const Row rows[] = {
        {"in range", STATUS_SUCCESS, in, {30, 36, 42}, STATUS_SUCCESS},
        {"one frame over", STATUS_SUCCESS, in, {36, 48, 36}, STATUS_UNEXPECTED_IO_ERROR},
        {"one frame under", STATUS_SUCCESS, in, {24, 36, 36}, STATUS_UNEXPECTED_IO_ERROR},
        {"failure passes", STATUS_CANCELLED, in, {0, 0, 0}, STATUS_CANCELLED},
        {"render is not checked", STATUS_SUCCESS, USBD_START_ISO_TRANSFER_ASAP, {0, 99, 0}, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        std::vector<UCHAR> storage(GET_ISO_URB_SIZE(row.Lengths.size()));
        auto* urb = reinterpret_cast<URB*>(storage.data());
        urb->UrbHeader.Function = URB_FUNCTION_ISOCH_TRANSFER;
        urb->UrbIsochronousTransfer.TransferFlags = row.Flags;
        urb->UrbIsochronousTransfer.NumberOfPackets = static_cast<ULONG>(row.Lengths.size());
        for (size_t i = 0; i < row.Lengths.size(); ++i)
            urb->UrbIsochronousTransfer.IsoPacket[i].Length = row.Lengths[i];
        EXPECT_EQ(row.Out, Cl->OnTransferComplete(row.In, urb, nullptr));
    }
}

TEST_F(StreamDeviceTest, FeedbackTransferSizeIsFourMilliseconds)
{
    struct Row {
        const char* Profile;
        int Interval;   // -1: as bound
        ULONG Bytes;
    };
    const Row rows[] = {
        {"generic-uac2-hs", 4, 16},
        {"generic-uac2-hs", 1, 128},
        {"generic-uac2-hs", 2, 64},
        {"generic-uac2-fs", -1, 12},
        {"quirk-3a7c-0c9e", -1, 0},   // no feedback endpoint
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << " interval " << row.Interval);
        Open(row.Profile, 48000, false);
        if (row.Interval > 0)
            Cl->RenderNode->FeedbackPipe->Interval = static_cast<UCHAR>(row.Interval);
        EXPECT_EQ(row.Bytes, Cl->GetFeedbackTransferSize());
        Unplug();
    }
}

struct FeedbackCalls {
    std::atomic<int> Calls{0};
    NTSTATUS Status = STATUS_PENDING;
    ULONG Value = 1;
    KEVENT Done;
    FeedbackCalls() { KeInitializeEvent(&Done, NotificationEvent, FALSE); }
    static void OnFeedback(NTSTATUS status, ULONG value, ULONG, void* context, ULONG framesCovered)
    {
        auto* c = static_cast<FeedbackCalls*>(context);
        c->Status = status;
        c->Value = value;
        EXPECT_EQ(0u, framesCovered);
        c->Calls++;
        KeSetEvent(&c->Done, IO_NO_INCREMENT, FALSE);
    }
};

TEST_F(StreamDeviceTest, FeedbackRequestReportsOnceAndReturnsEverything)
{
    struct Row {
        const char* What;
        bool Fail;
        bool Inline;
    };
    for (const Row& row : {Row{"measured", false, false}, Row{"failed later", true, false},
                           Row{"failed inside the submission", true, true}}) {
        SCOPED_TRACE(row.What);
        Open("generic-uac2-hs", 48000, false);
        if (row.Fail) {
            usbbus::Fault fault;
            fault.Function = URB_FUNCTION_ISOCH_TRANSFER;
            fault.Kind = usbbus::FaultKind::Fail;
            Usb->Bus().AddFault(fault);
            usbbus::BusOptions options = Usb->Bus().Controller()->Options();
            options.CompleteFailuresInline = row.Inline;
            Usb->Bus().Controller()->SetOptions(options);
        }
        ULONG bytes = Cl->GetFeedbackTransferSize();
        std::vector<UCHAR> buffer(bytes);
        FeedbackCalls calls;
        ASSERT_EQ(STATUS_SUCCESS, Cl->RecvFeedback(buffer.data(), bytes, FeedbackCalls::OnFeedback, &calls));
        KeWaitForSingleObject(&calls.Done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());
        EXPECT_EQ(1, calls.Calls);
        if (row.Fail) {
            EXPECT_FALSE(NT_SUCCESS(calls.Status));
            EXPECT_EQ(0u, calls.Value);
        } else {
            EXPECT_EQ(STATUS_SUCCESS, calls.Status);
            EXPECT_EQ(Cl->GetNominalFeedback(0), calls.Value);   // no drift: 6.0 per microframe
        }
        ExpectEverythingReturned();
        Unplug();
    }
}

// A feedback endpoint that declares 8 bytes and sends 4: the request's
// slots are 8 bytes apart, so the bytes received (written back into the
// URB's length) end halfway through them. Every packet is still read: the
// walk is bounded by the buffer the request gave. Two packets of 7.0 frames,
// then two of the nominal 6.0, average 6.5.
TEST_F(StreamDeviceTest, FeedbackPacketsShorterThanTheirSlotsAreAllRead)
{
    Open("edit-hs-feedback-max-packet-8", 48000, false);
    ASSERT_EQ(8u, Cl->RenderNode->FeedbackPipe->MaximumPacketSize);
    ULONG bytes = Cl->GetFeedbackTransferSize();
    ASSERT_EQ(32u, bytes);   // 4 ms of packets, one per millisecond
    sim::usb::FeedbackFault fault;
    fault.kind = sim::usb::FeedbackFaultKind::Value;
    fault.value = 0x70000;
    fault.times = 2;
    ASSERT_TRUE(Device->InjectFeedbackFault(0x81, fault));
    std::vector<UCHAR> buffer(bytes);
    FeedbackCalls calls;
    ASSERT_EQ(STATUS_SUCCESS, Cl->RecvFeedback(buffer.data(), bytes, FeedbackCalls::OnFeedback, &calls));
    KeWaitForSingleObject(&calls.Done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());
    EXPECT_EQ(STATUS_SUCCESS, calls.Status);
    EXPECT_EQ(0x68000u, calls.Value);
    EXPECT_EQ(0x60000u, Cl->RenderNode->LastFeedbackPacket);
    ExpectEverythingReturned();
    Unplug();
}

TEST_F(StreamDeviceTest, SendDataRefusesWhatNoPlanCarries)
{
    Open("generic-uac2-hs", 48000, false);
    std::vector<UCHAR> audio(48 * 6);
    auto cb = [](NTSTATUS, ULONG, ULONG, void*, ULONG) {};
    struct Row {
        const char* What;
        ULONG Feedback;
        ULONG FrameBytes;
        PVOID Buffer;
        ULONG Bytes;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"feedback 0", 0, 6, audio.data(), 48 * 6, STATUS_INVALID_PARAMETER},
        {"feedback absurd", 0xFFFFFFFF, 6, audio.data(), 48 * 6, STATUS_INVALID_PARAMETER},
        {"no frame size", 6 << 16, 0, audio.data(), 48 * 6, STATUS_INVALID_PARAMETER},
        {"no buffer", 6 << 16, 6, nullptr, 48 * 6, STATUS_INVALID_PARAMETER},
    };
    const usbbus::Counters before = Usb->Bus().GetCounters();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        Cl->RenderNode->AppliedFeedback = row.Feedback;
        Cl->RenderNode->BytesPerFrame = row.FrameBytes;
        EXPECT_EQ(row.Status, Cl->SendData(row.Buffer, nullptr, row.Bytes, 1, cb, nullptr));
    }
    EXPECT_EQ(before.Of(URB_FUNCTION_ISOCH_TRANSFER).Submitted,
              Usb->Bus().GetCounters().Of(URB_FUNCTION_ISOCH_TRANSFER).Submitted);
    // The pattern plan without a pattern.
    Cl->RenderNode->BytesPerFrame = 6;
    Cl->RenderNode->FeedbackPipe = nullptr;
    Cl->PatternRow = nullptr;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->SendData(audio.data(), nullptr, 48 * 6, 1, cb, nullptr));
    ExpectEverythingReturned();
}

}  // namespace
