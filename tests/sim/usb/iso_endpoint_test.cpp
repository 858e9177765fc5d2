// Isochronous endpoints of the simulated device: capture packets paced by
// the device clock, the render FIFO and its record, explicit feedback.
#include "sim/usb/iso_endpoint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>

#include "sim/usb/device.h"

namespace sim::usb {
namespace {

ControlReply Set(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, const Bytes& data = {}) {
    return d.Control({type, request, value, index, static_cast<uint16_t>(data.size())}, data, 0);
}

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Le24(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)}; }

// A configured device streaming `alternate` of `interfaceNumber` at `rate`.
std::unique_ptr<Device> Streaming(const char* profile, uint32_t rate, uint8_t interfaceNumber, uint8_t alternate,
                                  double ppm = 0) {
    Profile p = *FindProfile(profile);
    p.behaviour.driftPpm = ppm;
    auto d = std::make_unique<Device>(p);
    EXPECT_EQ(Set(*d, 0x00, StandardRequest::SetConfiguration, 1, 0).status, ControlStatus::Ack);
    if (d->Model().version == UacVersion::Uac2) {
        const AlternateModel* alt = d->Model().FindAlternate(interfaceNumber, alternate);
        uint8_t link = d->Model().FormatOf(*alt).terminalLink;
        const EntityModel* terminal = d->Model().FindEntity(link);
        uint8_t clock = d->Model().EntityByte(*terminal, terminal->subtype == AcSubtype::InputTerminal ? 7 : 8);
        EXPECT_EQ(Set(*d, 0x21, Uac2Request::Cur, 0x0100, static_cast<uint16_t>(clock << 8), Le32(rate)).status,
                  ControlStatus::Ack);
    }
    EXPECT_EQ(Set(*d, 0x01, StandardRequest::SetInterface, alternate, interfaceNumber).status, ControlStatus::Ack);
    if (d->Model().version == UacVersion::Uac1) {
        uint8_t ep = d->Model().FindAlternate(interfaceNumber, alternate)->endpoints[0].bEndpointAddress;
        EXPECT_EQ(Set(*d, 0x22, Uac1Request::SetCur, 0x0100, ep, Le24(rate)).status, ControlStatus::Ack);
    }
    return d;
}

uint64_t Start(const Device& d) {
    // The Fenlow clock relocks for 10 ms after the rate request at time 0.
    return d.Speed() == UsbSpeed::High ? 160 : 20;
}

TEST(IsoCapture, TenSecondsOfPacketsCarryTheClocksFrames) {
    struct Row {
        const char* profile;
        uint32_t rate;
        double ppm;
        uint8_t alternate;
        uint32_t frameBytes;
        double exact;  // frames in 10 s at the drifted rate, by hand
        uint32_t smallest;
        uint32_t largest;
    } rows[] = {
        {"fenlow-0c91", 96000, 0, 2, 6, 960000, 12, 12},
        {"fenlow-0c91", 48000, +200, 2, 6, 480096, 6, 7},
        {"fenlow-0c92", 48000, 0, 3, 24, 480000, 6, 6},
        {"generic-uac2-hs", 44100, -200, 1, 6, 440911.8, 5, 6},
        {"generic-uac1-fs-async", 44100, 0, 1, 4, 441000, 44, 45},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        auto d = Streaming(r.profile, r.rate, 2, r.alternate, r.ppm);
        const EndpointModel& ep = d->Model().FindAlternate(2, r.alternate)->endpoints[0];
        const uint64_t units = d->Speed() == UsbSpeed::High ? 80000 : 10000;
        const uint64_t first = Start(*d);
        uint64_t frames = 0;
        uint32_t smallest = UINT32_MAX;
        uint32_t largest = 0;
        for (uint64_t n = first; n < first + units; ++n) {
            IsoInPacket packet = d->ProducePacket(ep.bEndpointAddress, n, ep.wMaxPacketSize);
            ASSERT_EQ(packet.status, IsoStatus::Ok);
            ASSERT_EQ(packet.data.size() % r.frameBytes, 0u);
            uint32_t f = static_cast<uint32_t>(packet.data.size() / r.frameBytes);
            frames += f;
            smallest = std::min(smallest, f);
            largest = std::max(largest, f);
        }
        // Within one frame of the exact amount: equal to it when that is whole.
        EXPECT_LT(std::abs(static_cast<double>(frames) - r.exact), 1.0) << frames;
        EXPECT_EQ(smallest, r.smallest);
        EXPECT_EQ(largest, r.largest);
        CaptureStats stats = *d->Capture(ep.bEndpointAddress);
        EXPECT_EQ(stats.framesProduced, frames);
        EXPECT_EQ(stats.framesDropped, 0u);
    }
}

TEST(IsoCapture, PacketsCarryAContinuousCounter) {
    auto d = Streaming("fenlow-0c92", 44100, 2, 2);  // 6 channels, 24 bits in 3 bytes
    const SampleLayout layout{6, 3, 24};
    PatternChecker checker;
    checker.Reset(layout, 0);
    for (uint64_t n = 160; n < 160 + 8000; ++n) {
        IsoInPacket packet = d->ProducePacket(0x82, n, 1024);
        checker.Feed(packet.data.data(), static_cast<uint32_t>(packet.data.size() / layout.FrameBytes()));
    }
    EXPECT_EQ(checker.PatternFrames(), 44100u);
    EXPECT_EQ(checker.Breaks(), 0u);

    // Packets the host never asked for are lost: the counter jumps.
    d->ProducePacket(0x82, 160 + 8000 + 8, 1024);
    IsoInPacket after = d->ProducePacket(0x82, 160 + 8000 + 9, 1024);
    checker.Feed(after.data.data(), static_cast<uint32_t>(after.data.size() / layout.FrameBytes()));
    EXPECT_EQ(checker.Breaks(), 1u);

    // The first samples, by hand: sample s holds s in the container's top bits.
    uint8_t frames[2 * 4];
    WritePattern(frames, 0, 1, {2, 4, 24});
    EXPECT_EQ(Bytes(frames, frames + 8), (Bytes{0, 0, 0, 0, 0, 1, 0, 0}));
    WritePattern(frames, 0x10000, 1, {2, 2, 16});
    EXPECT_EQ(Bytes(frames, frames + 4), (Bytes{0, 0, 1, 0}));  // 16-bit counter wraps
}

// The writer and the checker work a packet at a time; what they write and
// what the checker finds is still every sample's own: for each layout, one
// flipped bit of the counter in any sample of a stream is two breaks (the
// wrong word, then the right one after it), one in the first or the last
// sample is one, and a flip below the checked bits is none. A row with check
// bits has a writer counting at that resolution in a wider device word.
TEST(IsoCapture, ASingleWrongSampleAnywhereIsFound) {
    struct Row {
        SampleLayout layout;
        uint8_t checkBits;
    } rows[] = {
        {{2, 2, 16}, 0},  {{6, 3, 24}, 0}, {{2, 4, 24}, 0},  {{8, 4, 32}, 0}, {{1, 1, 8}, 0},
        {{32, 4, 24}, 0}, {{2, 4, 24}, 16}, {{3, 3, 20}, 0}, {{2, 6, 24}, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << int(r.layout.channels) << "x" << int(r.layout.subslotBytes) << "/"
                                        << int(r.layout.bitResolution) << " check " << int(r.checkBits));
        constexpr uint32_t Frames = 40;
        const uint32_t frameBytes = r.layout.FrameBytes();
        Bytes stream(Frames * frameBytes);
        SampleLayout written = r.layout;
        if (r.checkBits)
            written.bitResolution = r.checkBits;
        // From just below a wrap of an 8-bit counter, so wraps are inside.
        WritePattern(stream.data(), 250, Frames, written);
        // Byte by byte as the class places it: the counter in the top bits.
        uint32_t container = 8u * std::min<uint32_t>(r.layout.subslotBytes, 4);
        uint32_t bits = std::min<uint32_t>(written.bitResolution, container);
        for (uint32_t s = 0; s < Frames * r.layout.channels; ++s) {
            uint32_t word = 0;
            for (uint32_t b = 0; b < std::min<uint32_t>(r.layout.subslotBytes, 4); ++b)
                word |= uint32_t(stream[s * r.layout.subslotBytes + b]) << (8 * b);
            uint32_t value = (250u * r.layout.channels + s) & (bits >= 32 ? ~0u : (1u << bits) - 1);
            ASSERT_EQ(word, bits >= 32 ? value : value << (container - bits)) << s;
            for (uint32_t b = 4; b < r.layout.subslotBytes; ++b)
                ASSERT_EQ(stream[s * r.layout.subslotBytes + b], 0) << s;
        }
        uint32_t checked = r.checkBits ? std::min<uint32_t>(bits, r.checkBits) : bits;
        auto feed = [&](const Bytes& bytes) {
            PatternChecker checker;
            checker.Reset(r.layout, 0x55);
            checker.SetCheckBits(r.checkBits);
            // In packets of 1 to 7 frames.
            for (uint32_t f = 0, n = 1; f < Frames; f += n, n = n % 7 + 1)
                checker.Feed(bytes.data() + f * frameBytes, std::min(n, Frames - f));
            return checker;
        };
        PatternChecker clean = feed(stream);
        EXPECT_EQ(clean.Breaks(), 0u);
        EXPECT_EQ(clean.PatternFrames(), Frames);
        const uint32_t samples = Frames * r.layout.channels;
        for (uint32_t s = 0; s < samples; ++s) {
            Bytes bad = stream;
            // The lowest checked bit, then one below the checked ones where there is one.
            uint32_t top = container - checked;
            bad[s * r.layout.subslotBytes + top / 8] ^= uint8_t(1u << (top % 8));
            EXPECT_EQ(feed(bad).Breaks(), s == 0 || s + 1 == samples ? 1u : 2u) << "sample " << s;
            if (top != 0) {
                Bytes below = stream;
                below[s * r.layout.subslotBytes + (top - 1) / 8] ^= uint8_t(1u << ((top - 1) % 8));
                EXPECT_EQ(feed(below).Breaks(), 0u) << "sample " << s;
            }
        }
        // A frame of silence inside the stream is counted as silence, not a break.
        Bytes quiet = stream;
        std::fill(quiet.begin() + 5 * frameBytes, quiet.begin() + 6 * frameBytes, uint8_t(0x55));
        PatternChecker q = feed(quiet);
        EXPECT_EQ(q.SilentFrames(), 1u);
        EXPECT_EQ(q.Breaks(), 1u);  // the count resumes one frame on
    }
}

// The counter and its rules one sample at a time, as the writer and checker
// define them, to hold the packet-at-a-time code to.
struct ReferenceCounter {
    SampleLayout layout;
    uint8_t silence = 0;
    uint8_t checkBits = 0;
    bool locked = false;
    uint32_t next = 0;
    uint64_t pattern = 0, silent = 0, breaks = 0;

    uint32_t Container() const { return 8u * std::min<uint32_t>(layout.subslotBytes, 4); }
    uint32_t Bits(uint8_t limit) const {
        uint32_t bits = layout.bitResolution == 0 ? Container() : std::min<uint32_t>(layout.bitResolution, Container());
        return limit ? std::min<uint32_t>(bits, limit) : bits;
    }
    static uint32_t Mask(uint32_t bits) { return bits >= 32 ? ~0u : (1u << bits) - 1; }
    void Write(uint8_t* out, uint64_t first, uint32_t frames) const {
        for (uint64_t s = first * layout.channels; s < (first + frames) * layout.channels; ++s) {
            uint32_t word = (uint32_t(s) & Mask(Bits(0))) << (Container() - Bits(0));
            for (uint32_t b = 0; b < layout.subslotBytes; ++b) *out++ = b < 4 ? uint8_t(word >> (8 * b)) : 0;
        }
    }
    uint32_t Read(const uint8_t* p) const {
        uint32_t word = 0;
        for (uint32_t b = 0; b < std::min<uint32_t>(layout.subslotBytes, 4); ++b) word |= uint32_t(p[b]) << (8 * b);
        return (word >> (Container() - Bits(checkBits))) & Mask(Bits(checkBits));
    }
    void Feed(const uint8_t* p, uint32_t frames) {
        for (uint32_t f = 0; f < frames; ++f, p += layout.FrameBytes()) {
            bool quiet = std::all_of(p, p + layout.FrameBytes(), [&](uint8_t b) { return b == silence; });
            if (quiet && !(locked && Read(p) == next)) {
                ++silent;
                continue;
            }
            for (uint32_t c = 0; c < layout.channels; ++c) {
                uint32_t word = Read(p + c * layout.subslotBytes);
                if (locked && word != next) ++breaks;
                locked = true;
                next = (word + 1) & Mask(Bits(checkBits));
            }
            ++pattern;
        }
    }
};

// Random layouts (1 to 8 channels, 1 to 6 bytes, 0 to 32 bits, check bits or
// not) and streams, clean, with a flipped bit, a silent frame or scattered
// damage, cut into random packets: the same bytes and the same counts.
TEST(IsoCapture, PacketAtATimeMatchesTheSampleAtATimeRules) {
    std::mt19937 rng(7);
    for (int n = 0; n < 3000; ++n) {
        ReferenceCounter ref;
        ref.layout = {uint8_t(1 + rng() % 8), uint8_t(1 + rng() % 6), uint8_t(rng() % 33)};
        ref.checkBits = rng() % 3 == 0 ? uint8_t(rng() % 33) : 0;
        ref.silence = rng() % 2 ? 0 : 0x55;
        const uint32_t frames = 1 + rng() % 60;
        const uint32_t frameBytes = ref.layout.FrameBytes();
        const uint64_t first = rng() % 100000;
        Bytes expected(frames * frameBytes), stream(frames * frameBytes);
        ref.Write(expected.data(), first, frames);
        WritePattern(stream.data(), first, frames, ref.layout);
        ASSERT_EQ(stream, expected) << n;
        switch (rng() % 4) {
            case 1: stream[rng() % stream.size()] ^= uint8_t(1u << (rng() % 8)); break;
            case 2: std::fill_n(stream.begin() + (rng() % frames) * frameBytes, frameBytes, ref.silence); break;
            case 3:
                for (uint8_t& b : stream)
                    if (rng() % 50 == 0) b = uint8_t(rng());
                break;
        }
        PatternChecker checker;
        checker.Reset(ref.layout, ref.silence);
        checker.SetCheckBits(ref.checkBits);
        for (uint32_t f = 0, k = 1; f < frames; f += k, k = 1 + rng() % 9) {
            checker.Feed(stream.data() + f * frameBytes, std::min(k, frames - f));
            ref.Feed(stream.data() + f * frameBytes, std::min(k, frames - f));
        }
        ASSERT_EQ(checker.PatternFrames(), ref.pattern) << n;
        ASSERT_EQ(checker.SilentFrames(), ref.silent) << n;
        ASSERT_EQ(checker.Breaks(), ref.breaks) << n;
        ASSERT_EQ(checker.Locked(), ref.locked) << n;
    }
}

// A 16-bit reader of 24-bit capture keeps only the top two bytes of each
// sample: counting there, the device gives it a counter that steps per sample.
TEST(IsoCapture, CounterAtTheReadersResolution) {
    auto d = Streaming("fenlow-0c92", 44100, 2, 2);  // 6 channels, 24 bits in 3 bytes
    d->SetCaptureCounterBits(16);
    const SampleLayout layout{6, 3, 24};
    PatternChecker checker;
    checker.Reset(layout, 0);
    checker.SetCheckBits(16);
    IsoInPacket first;
    for (uint64_t n = 160; n < 160 + 800; ++n) {
        IsoInPacket packet = d->ProducePacket(0x82, n, 1024);
        if (n == 160) first = packet;
        checker.Feed(packet.data.data(), static_cast<uint32_t>(packet.data.size() / layout.FrameBytes()));
    }
    EXPECT_EQ(checker.PatternFrames(), 4410u);
    EXPECT_EQ(checker.Breaks(), 0u);
    // Samples 0 and 1: the counter in the top 16 bits, the low byte zero.
    ASSERT_GE(first.data.size(), 6u);
    EXPECT_EQ(Bytes(first.data.begin(), first.data.begin() + 6), (Bytes{0, 0, 0, 0, 1, 0}));

    // Wider than the device carries: its own resolution.
    d->SetCaptureCounterBits(32);
    IsoInPacket full = d->ProducePacket(0x82, 160 + 800, 1024);
    PatternChecker wide;
    wide.Reset(layout, 0);
    wide.Feed(full.data.data(), static_cast<uint32_t>(full.data.size() / layout.FrameBytes()));
    EXPECT_EQ(wide.Breaks(), 0u);
    EXPECT_GT(wide.PatternFrames(), 0u);
}

TEST(IsoCapture, ImplicitFeedbackPacketSizesAreExposed) {
    auto d = Streaming("fenlow-0c93", 44100, 2, 1);
    ASSERT_EQ(UsageTypeOf(d->Model().FindAlternate(2, 1)->endpoints[0].bmAttributes), UsageType::ImplicitFeedbackData);
    for (uint64_t n = 160; n < 160 + 80; ++n) d->ProducePacket(0x82, n, 1024);
    std::vector<PacketSizeRecord> sizes = d->CapturePacketSizes(0x82);
    ASSERT_EQ(sizes.size(), 80u);
    EXPECT_EQ(sizes.front().busFrame, 160u);
    uint32_t total = 0;
    for (const PacketSizeRecord& s : sizes) {
        EXPECT_TRUE(s.frames == 5 || s.frames == 6) << s.frames;
        total += s.frames;
    }
    EXPECT_EQ(total, 441u);  // 10 ms at 44.1 kHz
}

// The history keeps the newest packets, oldest first, however many came.
TEST(IsoCapture, PacketSizeHistoryKeepsTheNewestPackets) {
    constexpr uint64_t First = 160;
    const size_t cap = IsoInEndpoint::HistoryPackets;
    for (size_t total : {size_t(1), cap - 1, cap, cap + 1, 2 * cap + 37}) {
        SCOPED_TRACE(total);
        auto fresh = Streaming("fenlow-0c93", 44100, 2, 1);
        for (uint64_t n = First; n < First + total; ++n) fresh->ProducePacket(0x82, n, 1024);
        std::vector<PacketSizeRecord> sizes = fresh->CapturePacketSizes(0x82);
        ASSERT_EQ(sizes.size(), std::min(total, cap));
        EXPECT_EQ(sizes.front().busFrame, First + total - sizes.size());
        for (size_t i = 1; i < sizes.size(); ++i) ASSERT_EQ(sizes[i].busFrame, sizes[i - 1].busFrame + 1);
        EXPECT_EQ(sizes.back().busFrame, First + total - 1);
    }
}

TEST(IsoCapture, NoSamplesWhileTheClockIsNotValid) {
    auto d = Streaming("fenlow-0c91", 48000, 2, 1);  // rate set at time 0; valid from 10 ms = microframe 80
    EXPECT_TRUE(d->ProducePacket(0x82, 79, 1024).data.empty());
    EXPECT_EQ(d->ProducePacket(0x82, 80, 1024).data.size(), 6u * 4);
    EXPECT_EQ(d->Capture(0x82)->emptyPackets, 1u);
}

TEST(IsoCapture, EndpointsExistOnlyInTheSelectedSetting) {
    auto d = Streaming("fenlow-0c91", 48000, 1, 1);
    EXPECT_EQ(d->ProducePacket(0x82, 200, 1024).status, IsoStatus::NoSuchEndpoint);  // capture at setting 0
    EXPECT_EQ(d->ProducePacket(0x01, 200, 1024).status, IsoStatus::NoSuchEndpoint);  // an OUT endpoint
    EXPECT_EQ(d->ConsumePacket(0x81, 200, Bytes(4)), IsoStatus::NoSuchEndpoint);     // an IN endpoint
    EXPECT_EQ(d->ProducePacket(0x81, 200, 4).status, IsoStatus::Ok);
    Set(*d, 0x01, StandardRequest::SetInterface, 0, 1);
    EXPECT_EQ(d->ProducePacket(0x81, 201, 4).status, IsoStatus::NoSuchEndpoint);
    EXPECT_TRUE(d->Feedback(0x81).has_value());  // the record stays readable
}

TEST(IsoCapture, InjectedDataFaults) {
    auto d = Streaming("fenlow-0c91", 48000, 2, 1);  // 6 frames of 4 bytes per microframe
    uint64_t n = 160;
    auto next = [&] { return d->ProducePacket(0x82, n++, 1024); };
    ASSERT_TRUE(d->InjectDataFault(0x82, {.kind = DataFaultKind::ShortPacket, .frames = 1, .times = 1}));
    EXPECT_EQ(next().data.size(), 5u * 4);
    EXPECT_EQ(next().data.size(), 6u * 4);
    d->InjectDataFault(0x82, {.kind = DataFaultKind::LongPacket, .frames = 2, .times = 1});
    EXPECT_EQ(next().data.size(), 8u * 4);
    d->InjectDataFault(0x82, {.kind = DataFaultKind::EmptyPacket, .times = 2});
    EXPECT_TRUE(next().data.empty());
    EXPECT_TRUE(next().data.empty());
    d->InjectDataFault(0x82, {.kind = DataFaultKind::PacketError, .times = 1});
    EXPECT_EQ(next().status, IsoStatus::PacketError);
    EXPECT_EQ(next().data.size(), 6u * 4);
    EXPECT_EQ(d->Capture(0x82)->faultedPackets, 5u);
    // A host slot smaller than the packet loses the rest.
    EXPECT_EQ(d->ProducePacket(0x82, n++, 16).data.size(), 16u);
    EXPECT_EQ(d->Capture(0x82)->framesDropped, 2u);
}

// ---- Render FIFO ------------------------------------------------------------

class RenderFifo : public ::testing::Test {
protected:
    // 48 kHz stereo, 24 bits in 3 bytes, high speed: 6 frames per microframe;
    // the FIFO starts playing at 96 frames (2 ms) and holds 384 (8 ms).
    RenderFifo()
        : ep_{.bEndpointAddress = 0x01, .bmAttributes = 0x05, .wMaxPacketSize = 7 * 6, .bInterval = 1},
          clock_(48000),
          out_(ep_, layout_, UsbSpeed::High, {}, 48000, 0) {}

    void Send(uint64_t microframe, uint32_t frames) {
        Bytes b(frames * layout_.FrameBytes());
        WritePattern(b.data(), sent_, frames, layout_);
        sent_ += frames;
        out_.Consume(microframe, b, clock_);
    }

    EndpointModel ep_;
    SampleLayout layout_{2, 3, 24};
    DeviceClock clock_;
    IsoOutEndpoint out_;
    uint64_t sent_ = 0;
};

TEST_F(RenderFifo, SteadyFeedPlaysWithoutUnderrunOrOverrun) {
    for (uint64_t n = 0; n < 8000; ++n) Send(n, 6);
    out_.DrainTo(8000 * MicroframeHns, clock_);
    RenderStats s = out_.Stats();
    EXPECT_EQ(s.fifoNominalFrames, 96u);
    EXPECT_EQ(s.fifoCapacityFrames, 384u);
    EXPECT_EQ(s.framesReceived, 48000u);
    // Playback began at microframe 15 (96 frames in); by 1 s it has played
    // 48000 - 90 frames and 90 wait.
    EXPECT_EQ(s.framesPlayed, 47910u);
    EXPECT_EQ(s.fifoFrames, 90u);
    EXPECT_EQ(s.underrunFrames, 0u);
    EXPECT_EQ(s.overrunFrames, 0u);
    EXPECT_EQ(s.patternFrames, 48000u);
    EXPECT_EQ(s.patternBreaks, 0u);
}

TEST_F(RenderFifo, StarvedFifoCountsUnderrun) {
    for (uint64_t n = 0; n < 100; ++n) Send(n, 6);
    out_.DrainTo(180 * MicroframeHns, clock_);
    RenderStats s = out_.Stats();
    // Due by microframe 180: 180 x 6 - 90 = 990 frames; 600 were there.
    EXPECT_EQ(s.framesPlayed, 600u);
    EXPECT_EQ(s.underrunFrames, 390u);
    EXPECT_EQ(s.underrunEvents, 1u);
    // Feeding again ends the episode; the next starvation is a new one.
    Send(180, 6);
    out_.DrainTo(200 * MicroframeHns, clock_);
    EXPECT_EQ(out_.Stats().underrunEvents, 2u);
}

TEST_F(RenderFifo, OverfedFifoCountsOverrun) {
    for (uint64_t n = 0; n < 100; ++n) Send(n, 12);
    RenderStats s = out_.Stats();
    // Playback starts at microframe 7; from microframe 56 on every packet
    // finds room for 6 of its 12 frames.
    EXPECT_EQ(s.overrunFrames, 44u * 6);
    EXPECT_EQ(s.overrunEvents, 1u);
    EXPECT_EQ(s.fifoFrames, 384u);
    EXPECT_EQ(s.framesReceived, s.framesPlayed + s.fifoFrames + s.overrunFrames);
}

// The checksum of what was received depends on the bytes and their order,
// not on how they were cut into packets.
TEST(RenderChecksum, BytesNotPacketsDecide) {
    EndpointModel ep{.bEndpointAddress = 0x01, .bmAttributes = 0x05, .wMaxPacketSize = 7 * 6, .bInterval = 1};
    const SampleLayout layout{2, 3, 24};
    DeviceClock clock(48000);
    Bytes stream(60 * layout.FrameBytes());
    WritePattern(stream.data(), 7, 60, layout);
    auto sum = [&](const Bytes& bytes, uint32_t framesPerPacket) {
        IsoOutEndpoint out(ep, layout, UsbSpeed::High, {}, 48000, 0);
        uint64_t n = 0;
        for (size_t at = 0; at < bytes.size(); at += framesPerPacket * layout.FrameBytes(), ++n) {
            size_t len = std::min<size_t>(framesPerPacket * layout.FrameBytes(), bytes.size() - at);
            out.Consume(n, ByteView(bytes.data() + at, len), clock);
        }
        return out.Stats().checksum;
    };
    uint64_t whole = sum(stream, 6);
    for (uint32_t cut : {1u, 2u, 5u, 7u})
        EXPECT_EQ(sum(stream, cut), whole) << cut;
    for (size_t at : {size_t(0), size_t(8), size_t(200), stream.size() - 1}) {
        Bytes changed = stream;
        changed[at] ^= 0x10;
        EXPECT_NE(sum(changed, 6), whole) << at;
    }
    // A stream one byte shorter, or with a zero byte more, is another stream.
    Bytes shorter(stream.begin(), stream.end() - 6);
    Bytes longer = shorter;
    longer.insert(longer.end(), {0, 0, 0, 0, 0, 0});
    EXPECT_NE(sum(shorter, 1), sum(longer, 1));
}

TEST_F(RenderFifo, RecordsPacketShapesAndContinuity) {
    Send(0, 6);
    sent_ += 1;  // the host loses a frame
    Send(1, 6);
    Bytes silence(6 * layout_.FrameBytes(), 0);
    out_.Consume(2, silence, clock_);
    Send(3, 6);  // silence does not break the count
    out_.Consume(4, {}, clock_);
    out_.Consume(5, Bytes(7, 0), clock_);
    out_.Consume(6, Bytes(8 * layout_.FrameBytes(), 0), clock_);
    RenderStats s = out_.Stats();
    EXPECT_EQ(s.patternFrames, 18u);
    EXPECT_EQ(s.patternBreaks, 1u);
    EXPECT_EQ(s.silentFrames, 6u + 1u + 8u);  // 7 bytes hold one whole frame
    EXPECT_EQ(s.zeroLengthPackets, 1u);
    EXPECT_EQ(s.misalignedPackets, 1u);
    EXPECT_EQ(s.oversizePackets, 1u);
    EXPECT_EQ(s.packets, 7u);
    EXPECT_EQ(s.bytesReceived, 18u * 6 + 36 + 7 + 48);
}

// The play probe: each counter frame with the clock frame it left the FIFO
// at. Playback starts at clock frame 90 (microframe 15), one frame a frame
// after; an underrun's empty slots push what follows later.
TEST_F(RenderFifo, PlayProbeFindsTheFrameEachCounterFrameIsPlayedAt) {
    out_.ArmPlayProbe(layout_);
    for (uint64_t n = 0; n < 100; ++n) Send(n, 6);
    Bytes silence(6 * layout_.FrameBytes(), 0);
    out_.Consume(100, silence, clock_);  // silence is no counter frame
    out_.DrainTo(180 * MicroframeHns, clock_);
    Send(180, 6);
    out_.DrainTo(200 * MicroframeHns, clock_);
    const std::deque<PlayRecord>& played = out_.PlayRecords();
    ASSERT_EQ(played.size(), 606u);
    for (uint64_t k = 0; k < 600; ++k) {
        ASSERT_EQ(played[k].counterFrame, k);
        ASSERT_EQ(played[k].playedFrame, 90 + k);
    }
    // 606 slots of frames and silence, then 384 starved ones, before counter frame 600.
    EXPECT_EQ(played[600].counterFrame, 600u);
    EXPECT_EQ(played[600].playedFrame, 90u + 606 + 384);
}

// Frames an overrun drops never play: the probe skips them, and the frames
// that entered the FIFO keep their slots.
TEST_F(RenderFifo, PlayProbeSkipsWhatAnOverrunDropped) {
    out_.ArmPlayProbe(layout_);
    for (uint64_t n = 0; n < 100; ++n) Send(n, 12);
    out_.DrainTo(200 * MicroframeHns, clock_);  // the FIFO has run dry
    const std::deque<PlayRecord>& played = out_.PlayRecords();
    RenderStats s = out_.Stats();
    ASSERT_EQ(played.size(), s.framesPlayed);
    // Playback began at microframe 7 (clock frame 42).
    for (size_t i = 0; i < played.size(); ++i) ASSERT_EQ(played[i].playedFrame, 42 + i);
    // From microframe 56 each packet kept its first 6 frames: counter frame
    // 56 x 12 + 6 never played, 57 x 12 did.
    bool dropped = false, kept = false;
    for (const PlayRecord& r : played) {
        dropped = dropped || r.counterFrame == 56 * 12 + 6;
        kept = kept || r.counterFrame == 57 * 12;
    }
    EXPECT_FALSE(dropped);
    EXPECT_TRUE(kept);
}

TEST(RenderFifoPrefix, LengthPrefixedPacketsAreChecked) {
    EndpointModel ep{.bEndpointAddress = 0x01, .bmAttributes = 0x05, .wMaxPacketSize = 196};
    DeviceClock clock(44100);
    IsoOutEndpoint out(ep, {2, 2, 16}, UsbSpeed::Full, {.lengthPrefixed = true}, 44100, 0);
    Bytes good{8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    out.Consume(0, good, clock);
    Bytes bad{12, 0, 0, 0, 1, 2, 3, 4};
    out.Consume(1, bad, clock);
    out.Consume(2, Bytes{1, 0}, clock);
    RenderStats s = out.Stats();
    EXPECT_EQ(s.framesReceived, 3u);  // two from the good packet, one from the bad
    EXPECT_EQ(s.prefixErrors, 2u);
}

TEST(IsoRender, DeviceKeepsTheRecordOfWhatWasPlayed) {
    auto d = Streaming("fenlow-0c91", 48000, 1, 2);  // 2 x 24-bit
    const SampleLayout layout{2, 3, 24};
    uint64_t sent = 0;
    for (uint64_t n = 0; n < 8000; ++n) {
        Bytes b(6 * layout.FrameBytes());
        WritePattern(b.data(), sent, 6, layout);
        sent += 6;
        ASSERT_EQ(d->ConsumePacket(0x01, n, b), IsoStatus::Ok);
    }
    d->AdvanceTo(8000 * MicroframeHns);
    RenderStats s = *d->Render(0x01);
    EXPECT_EQ(s.framesReceived, 48000u);
    EXPECT_EQ(s.framesPlayed, 47910u);
    EXPECT_EQ(s.patternBreaks, 0u);
    EXPECT_EQ(s.underrunFrames + s.overrunFrames, 0u);

    // In native DSD mode silence is 0x96; a new setting starts a new record.
    Set(*d, 0x41, 0x00, 1, 1);
    Set(*d, 0x01, StandardRequest::SetInterface, 3, 1);
    d->ConsumePacket(0x01, 8000, Bytes(6 * 8, 0x96));
    EXPECT_EQ(d->Render(0x01)->silentFrames, 6u);
    EXPECT_EQ(d->Render(0x01)->framesReceived, 6u);
}

// ---- Feedback -------------------------------------------------------------

TEST(IsoFeedback, EncodingAtBothSpeeds) {
    struct Row {
        const char* what;
        UsbSpeed speed;
        uint32_t rate;
        double ppm;
        FeedbackFormat format;
        Bytes expected;
    } rows[] = {
        {"full speed 44.1 kHz: 10.14", UsbSpeed::Full, 44100, 0, FeedbackFormat::Auto, {0x66, 0x06, 0x0B}},
        {"full speed 48 kHz: 10.14", UsbSpeed::Full, 48000, 0, FeedbackFormat::Auto, {0x00, 0x00, 0x0C}},
        {"full speed, 16.16 in 4 bytes", UsbSpeed::Full, 44100, 0, FeedbackFormat::Q16In4Bytes, {0x99, 0x19, 0x2C, 0x00}},
        {"high speed 48 kHz: 16.16", UsbSpeed::High, 48000, 0, FeedbackFormat::Auto, {0x00, 0x00, 0x06, 0x00}},
        {"high speed 44.1 kHz", UsbSpeed::High, 44100, 0, FeedbackFormat::Auto, {0x33, 0x83, 0x05, 0x00}},
        {"high speed 48 kHz +100 ppm", UsbSpeed::High, 48000, 100, FeedbackFormat::Auto, {0x27, 0x00, 0x06, 0x00}},
    };
    for (const Row& r : rows) {
        EndpointModel ep{.bLength = 7, .bEndpointAddress = 0x81, .bmAttributes = 0x11, .wMaxPacketSize = 4, .bInterval = 1};
        FeedbackEndpoint fb(ep, r.speed, {.format = r.format});
        DeviceClock clock(r.rate, r.ppm);
        EXPECT_EQ(fb.Produce(0, 4, clock).data, r.expected) << r.what;
    }
}

TEST(IsoFeedback, DeviceReportsItsClockOnTheFeedbackEndpoint) {
    auto hs = Streaming("fenlow-0c91", 48000, 1, 1, -200);
    EXPECT_EQ(hs->ProducePacket(0x81, 8, 4).data, Le32(0x0005FFB1));  // 5.9988 frames per microframe
    auto fs = Streaming("generic-uac1-fs-async", 44100, 1, 1);
    EXPECT_EQ(fs->ProducePacket(0x81, 8, 3).data, (Bytes{0x66, 0x06, 0x0B}));
    // The host asked for fewer bytes than the value has.
    EXPECT_EQ(fs->ProducePacket(0x81, 9, 2).data.size(), 2u);
}

TEST(IsoFeedback, InjectedValuesThenBackToTheClock) {
    auto d = Streaming("fenlow-0c91", 48000, 1, 1);
    uint64_t n = 160;
    ASSERT_TRUE(d->InjectFeedbackFault(0x81, {.kind = FeedbackFaultKind::Zero, .times = 1}));
    EXPECT_EQ(d->ProducePacket(0x81, n += 8, 4).data, Le32(0));
    d->InjectFeedbackFault(0x81, {.kind = FeedbackFaultKind::Value, .value = 0xFFFFFFFF, .times = 1});
    EXPECT_EQ(d->ProducePacket(0x81, n += 8, 4).data, Le32(0xFFFFFFFF));
    d->InjectFeedbackFault(0x81, {.kind = FeedbackFaultKind::EmptyPacket, .times = 2});
    EXPECT_TRUE(d->ProducePacket(0x81, n += 8, 4).data.empty());
    EXPECT_TRUE(d->ProducePacket(0x81, n += 8, 4).data.empty());
    EXPECT_EQ(d->ProducePacket(0x81, n += 8, 4).data, Le32(0x00060000));
    FeedbackStats s = *d->Feedback(0x81);
    EXPECT_EQ(s.faultedPackets, 4u);
    EXPECT_EQ(s.emptyPackets, 2u);
}

TEST(IsoFeedback, EmptyPacketsBetweenRefreshes) {
    // A 1.0 synch endpoint with bRefresh 2 renews its value every 4 frames.
    EndpointModel ep{.bLength = 9, .bEndpointAddress = 0x81, .bmAttributes = 0x11, .wMaxPacketSize = 3,
                     .bInterval = 1, .bRefresh = 2};
    FeedbackEndpoint fb(ep, UsbSpeed::Full, {.emptyBetweenRefresh = true});
    EXPECT_EQ(fb.RefreshUnits(), 4u);
    DeviceClock clock(48000);
    std::vector<size_t> sizes;
    for (uint64_t frame = 0; frame < 9; ++frame) sizes.push_back(fb.Produce(frame, 3, clock).data.size());
    EXPECT_EQ(sizes, (std::vector<size_t>{3, 0, 0, 0, 3, 0, 0, 0, 3}));
}

}  // namespace
}  // namespace sim::usb
