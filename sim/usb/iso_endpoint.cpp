/*
 * Plays the device's side of isochronous streaming: capture packets filled with a counter, a
 * render FIFO that is drained by the clock, and feedback values taken from the clock's rate. The
 * caller drives it packet by packet with a bus frame number and the clock, and is expected to go
 * forward in bus time. On the render side a packet first lets the clock drain the FIFO, then goes
 * through checksum and pattern check, and only then is queued. Counter writer and checker share
 * one description of where the counter sits in a sample, so both agree on narrow samples and wide
 * subslots.
 */
#include "sim/usb/iso_endpoint.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <type_traits>

namespace sim::usb {

namespace {

constexpr uint64_t FnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t FnvPrime = 0x100000001b3ull;

// A resolution of zero means the whole container, and one wider than the container is cut to it:
// 24 bits in a 2-byte subslot count as 16.
uint32_t ResolutionBits(const SampleLayout& l) {
    uint32_t container = 8u * std::min<uint32_t>(l.subslotBytes, 4);
    uint32_t bits = l.bitResolution == 0 ? container : l.bitResolution;
    return std::min(bits, container);
}

// Shifting a 32-bit value by 32 is undefined, so the full width is a case of its own.
uint32_t Mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1); }

// Widened before multiplying, since 384000 Hz x 20000 us does not fit 32 bits. The division
// truncates: 44100 Hz over 2000 us gives 88 frames.
uint64_t FramesForUs(uint32_t rateHz, uint32_t us) {
    return static_cast<uint64_t>(rateHz) * us / 1000000;
}

// Where a layout's counter sits in its container word, worked out once per
// packet instead of once per sample.
struct CounterShape {
    uint32_t bytes;   // container bytes read or written (at most 4)
    uint32_t shift;   // the counter's place above the unused low bits
    uint32_t mask;    // the counter's bits
    bool empty;       // no counter bit fits the container
};

// `bits` must not exceed the container, as the difference is unsigned. 20 bits in 3 bytes give
// shift 4 and mask 0xFFFFF. A shift of 32 would be undefined, so that case is flagged empty and
// read or written as zero.
inline CounterShape ShapeOf(const SampleLayout& layout, uint32_t bits) {
    uint32_t container = 8u * std::min<uint32_t>(layout.subslotBytes, 4);
    bool empty = container - bits >= 32;
    return {std::min<uint32_t>(layout.subslotBytes, 4), empty ? 0 : container - bits, Mask(bits), empty};
}

// Container words of 2 and 4 bytes move as one load or store on a
// little-endian host; 1 and 3 bytes (and other hosts) byte by byte.
template <uint32_t Bytes>
void StoreLe(uint8_t* p, uint32_t word) {
    if constexpr (std::endian::native == std::endian::little && (Bytes == 2 || Bytes == 4)) {
        std::conditional_t<Bytes == 2, uint16_t, uint32_t> v = static_cast<decltype(v)>(word);
        // Going through memcpy allows any alignment of `p`, which a packed sample stream does not
        // promise.
        std::memcpy(p, &v, Bytes);
    } else {
        for (uint32_t b = 0; b < Bytes; ++b) p[b] = static_cast<uint8_t>(word >> (8 * b));
    }
}

template <uint32_t Bytes>
uint32_t LoadLe(const uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little && (Bytes == 2 || Bytes == 4)) {
        std::conditional_t<Bytes == 2, uint16_t, uint32_t> v;
        std::memcpy(&v, p, Bytes);
        return v;
    } else {
        uint32_t word = 0;
        for (uint32_t b = 0; b < Bytes; ++b) word |= static_cast<uint32_t>(p[b]) << (8 * b);
        return word;
    }
}

// Gives the same word on hosts of either byte order, which keeps the checksum comparable between
// them. Eight readable bytes are required at `p`.
uint64_t LoadLe64(const uint8_t* p) {
    uint64_t word = 0;
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(&word, p, 8);
    } else {
        for (uint32_t k = 0; k < 8; ++k) word |= uint64_t(p[k]) << (8 * k);
    }
    return word;
}

// `count` samples of the counter from `value`, each in a subslot of `stride`
// bytes whose bytes past the fourth stay zero.
template <uint32_t Bytes>
void StoreCounter(uint8_t* out, uint64_t count, uint32_t value, const CounterShape& shape, uint32_t stride) {
    // The value runs on unmasked and is masked at the store. Wrapping at 2^32 does no harm,
    // because the mask covers low bits only: at 8 bits, 255 is followed by 0.
    for (uint64_t i = 0; i < count; ++i, out += stride) {
        StoreLe<Bytes>(out, shape.empty ? 0 : (value & shape.mask) << shape.shift);
        ++value;
    }
}

}  // namespace

// The caller provides room for frames x channels x subslotBytes bytes; nothing here checks it.
// With no samples or a zero subslot `out` is not touched, so it may then be null.
void WritePattern(uint8_t* out, uint64_t firstFrame, uint32_t frames, const SampleLayout& layout) {
    uint64_t samples = uint64_t(frames) * layout.channels;
    uint32_t stride = layout.subslotBytes;
    if (samples == 0 || stride == 0) return;
    // The store loop writes at most the first four bytes of a subslot, so the rest has to be
    // zeroed beforehand.
    if (stride > 4) std::memset(out, 0, samples * stride);
    CounterShape shape = ShapeOf(layout, ResolutionBits(layout));
    // Only the low 32 bits matter, as no counter is wider. Frame 100 of a stereo stream starts at
    // sample 200.
    uint32_t value = static_cast<uint32_t>(firstFrame * layout.channels);
    // Choosing the size once lets the loop work with a constant byte count. The default case is 4,
    // as larger subslots are capped and zero has returned above.
    switch (shape.bytes) {
        case 1: StoreCounter<1>(out, samples, value, shape, stride); break;
        case 2: StoreCounter<2>(out, samples, value, shape, stride); break;
        case 3: StoreCounter<3>(out, samples, value, shape, stride); break;
        default: StoreCounter<4>(out, samples, value, shape, stride); break;
    }
}

// ---- PatternChecker ------------------------------------------------------

void PatternChecker::Reset(const SampleLayout& layout, uint8_t silenceByte) {
    *this = PatternChecker();
    // The assignment above also clears the check bits, the lock and the counts, so SetCheckBits
    // has to be called again after a Reset.
    layout_ = layout;
    silenceByte_ = silenceByte;
}

// Check bits can only narrow the comparison: 24 on a 16-bit layout still compares 16.
uint32_t PatternChecker::Bits() const {
    uint32_t bits = ResolutionBits(layout_);
    return checkBits_ != 0 ? std::min<uint32_t>(bits, checkBits_) : bits;
}

uint32_t PatternChecker::ReadWord(const uint8_t* p) const {
    CounterShape shape = ShapeOf(layout_, Bits());
    uint32_t word = 0;
    for (uint32_t b = 0; b < shape.bytes; ++b) word |= static_cast<uint32_t>(p[b]) << (8 * b);
    return shape.empty ? 0 : (word >> shape.shift) & shape.mask;
}

namespace {

// The checker's loop for one container size: a frame whose first word goes
// on with the count is a pattern frame whatever its bytes, so only a frame
// that breaks the count pays for the test for silence.
template <uint32_t Bytes>
void FeedFrames(const uint8_t* frames, uint32_t frameCount, const SampleLayout& layout, const CounterShape& shape,
                uint8_t silenceByte, bool& locked, uint32_t& next, uint64_t& patternFrames, uint64_t& silentFrames,
                uint64_t& breaks) {
    uint32_t stride = layout.subslotBytes;
    uint32_t frameBytes = layout.FrameBytes();
    // Bits below the counter are shifted out and so never cause a break. With 12 bits checked in a
    // 2-byte container, 0x1234 reads as 0x123.
    auto read = [&](const uint8_t* p) { return shape.empty ? 0 : (LoadLe<Bytes>(p) >> shape.shift) & shape.mask; };
    if (locked && frameCount != 0) {
        // The common case, without a branch per sample: every sample goes on
        // with the count, so every frame is a pattern frame and none breaks.
        uint64_t samples = uint64_t(frameCount) * layout.channels;
        // Collects each mismatch by OR, so it stays zero only if all samples match. No state has
        // been changed by then, which lets the slower loop below start again from the first frame
        // when one differs.
        uint32_t diff = 0;
        uint32_t expect = next;
        const uint8_t* p = frames;
        for (uint64_t i = 0; i < samples; ++i, p += stride, ++expect) diff |= read(p) ^ (expect & shape.mask);
        if (diff == 0) {
            next = expect & shape.mask;
            patternFrames += frameCount;
            return;
        }
    }
    for (uint32_t f = 0; f < frameCount; ++f, frames += frameBytes) {
        uint32_t first = read(frames);
        if (!(locked && first == next)) {
            // A counter frame can look like silence where the counter wraps.
            bool silent = std::all_of(frames, frames + frameBytes, [&](uint8_t b) { return b == silenceByte; });
            if (silent) {
                // Neither the lock nor the expected value changes here, so the count may resume
                // after the padding where it stopped.
                ++silentFrames;
                continue;
            }
        }
        const uint8_t* p = frames;
        for (uint8_t c = 0; c < layout.channels; ++c, p += stride) {
            uint32_t word = c == 0 ? first : read(p);
            // The first word ever seen only sets the lock. Later, if 10 is expected and 14
            // arrives, that is one break, and 15 is expected next, so a single gap is not counted
            // again on the samples behind it.
            if (locked && word != next) ++breaks;
            locked = true;
            next = (word + 1) & shape.mask;
        }
        ++patternFrames;
    }
}

}  // namespace

void PatternChecker::Feed(const uint8_t* frames, uint32_t frameCount) {
    // A layout with no channels or no subslot bytes has no frames to step over, so the data is
    // ignored.
    if (layout_.FrameBytes() == 0) return;
    CounterShape shape = ShapeOf(layout_, Bits());
    switch (shape.bytes) {
        case 1:
            FeedFrames<1>(frames, frameCount, layout_, shape, silenceByte_, locked_, next_, patternFrames_,
                          silentFrames_, breaks_);
            break;
        case 2:
            FeedFrames<2>(frames, frameCount, layout_, shape, silenceByte_, locked_, next_, patternFrames_,
                          silentFrames_, breaks_);
            break;
        case 3:
            FeedFrames<3>(frames, frameCount, layout_, shape, silenceByte_, locked_, next_, patternFrames_,
                          silentFrames_, breaks_);
            break;
        default:
            FeedFrames<4>(frames, frameCount, layout_, shape, silenceByte_, locked_, next_, patternFrames_,
                          silentFrames_, breaks_);
            break;
    }
}

// The clamp keeps the shift between 0 and 15: 4 gives 8 units, 0 is treated as 1 and gives 1, and
// 20 is treated as 16 and gives 32768.
uint32_t ServiceIntervalUnits(uint8_t bInterval) {
    uint8_t exponent = static_cast<uint8_t>(std::clamp<int>(bInterval, 1, 16) - 1);
    return 1u << exponent;
}

uint64_t BusUnitHns(UsbSpeed speed) { return speed == UsbSpeed::High ? MicroframeHns : FrameHns; }

// ---- IsoInEndpoint ---------------------------------------------------------

IsoInEndpoint::IsoInEndpoint(const EndpointModel& ep, const SampleLayout& layout, UsbSpeed speed)
    : ep_(ep), layout_(layout), writeLayout_(layout), speed_(speed), interval_(ServiceIntervalUnits(ep.bInterval)) {
    history_.reserve(HistoryPackets);
}

std::vector<PacketSizeRecord> IsoInEndpoint::History() const {
    // Until the ring is full historyNext_ is 0, so this range is the whole list and the next one
    // is empty. With a full ring and historyNext_ at 10, records 10 to 4095 come first, then 0 to
    // 9.
    std::vector<PacketSizeRecord> oldestFirst(history_.begin() + historyNext_, history_.end());
    oldestFirst.insert(oldestFirst.end(), history_.begin(), history_.begin() + historyNext_);
    return oldestFirst;
}

void IsoInEndpoint::SetCounterBits(uint8_t bits) {
    // Starting from the device's layout keeps calls from adding up: 12 after 8 gives 12 bits, and
    // 0 or anything not below the resolution restores the full counter.
    writeLayout_ = layout_;
    uint32_t resolution = ResolutionBits(layout_);
    if (bits != 0 && bits < resolution) writeLayout_.bitResolution = bits;
}

void IsoInEndpoint::ProduceInto(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock, bool clockValid,
                                IsoInPacket& packet) {
    packet.status = IsoStatus::Ok;
    packet.data.clear();
    uint64_t unit = BusUnitHns(speed_);
    // Both ends are rounded by the clock in the same way, so at a steady rate one packet's end is
    // the start of the next and no frame is lost or sent twice. At 44100 Hz and 1 ms, nine packets
    // of 44 frames are followed by one of 45.
    uint64_t f0 = clock.FramesAt(busFrame * unit);
    uint64_t f1 = clock.FramesAt((busFrame + interval_) * unit);
    // The first packet sets this even when the clock is not valid, so later counter frames are
    // still measured from that packet.
    if (!anchorFrames_) anchorFrames_ = f0;
    uint64_t first = f0 >= *anchorFrames_ ? f0 - *anchorFrames_ : 0;
    uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(f1 - f0, UINT32_MAX));
    ++stats_.packets;

    if (!clockValid) {
        // Without a locked clock there is nothing to sample.
        ++stats_.emptyPackets;
        frames = 0;
    } else {
        uint32_t frameBytes = layout_.FrameBytes();
        uint32_t limit = std::min<uint32_t>(maxBytes, BytesPerInterval(ep_.wMaxPacketSize));
        bool faulted = fault_.has_value();
        if (faulted) {
            ++stats_.faultedPackets;
            switch (fault_->kind) {
                // Taking the smaller number keeps the unsigned count from wrapping when the fault
                // asks for more frames than are due.
                case DataFaultKind::ShortPacket: frames -= std::min(frames, fault_->frames); break;
                case DataFaultKind::LongPacket:
                    frames += fault_->frames;
                    limit = maxBytes;  // a babbling device ignores its own wMaxPacketSize
                    break;
                case DataFaultKind::EmptyPacket: frames = 0; break;
                case DataFaultKind::PacketError: packet.status = IsoStatus::PacketError; break;
            }
            // `times` of 0 leaves faultLeft_ at 0, which skips the countdown and keeps the fault
            // until it is cleared. The reset comes after the switch because the switch still reads
            // the fault.
            if (faultLeft_ != 0 && --faultLeft_ == 0) fault_.reset();
        }
        if (packet.status == IsoStatus::PacketError) {
            frames = 0;
        } else if (frameBytes != 0) {
            // Only whole frames are sent. With a limit of 196 bytes and 6-byte frames 32 fit, so
            // of 44 due frames 12 are dropped; the next packet's counter then shows the gap.
            uint32_t fit = limit / frameBytes;
            if (frames > fit) {
                stats_.framesDropped += frames - fit;
                frames = fit;
            }
        } else {
            frames = 0;
        }
        // The buffer must have its final size before the pattern is written into it. With zero
        // frames WritePattern returns without using the pointer.
        packet.data.resize(static_cast<size_t>(frames) * frameBytes);
        WritePattern(packet.data.data(), first, frames, writeLayout_);
        stats_.framesProduced += frames;
    }
    // Empty and failed packets are recorded too, with 0 frames. Once full, the oldest record is
    // overwritten and the index moves to the next oldest.
    if (history_.size() < HistoryPackets) {
        history_.push_back({busFrame, frames});
    } else {
        history_[historyNext_] = {busFrame, frames};
        historyNext_ = (historyNext_ + 1) % HistoryPackets;
    }
}

// ---- IsoOutEndpoint ---------------------------------------------------------

IsoOutEndpoint::IsoOutEndpoint(const EndpointModel& ep, const SampleLayout& layout, UsbSpeed speed,
                               const RenderFifoConfig& config, uint32_t rateHz, uint8_t silenceByte)
    : ep_(ep), layout_(layout), speed_(speed), config_(config) {
    checker_.Reset(layout, silenceByte);
    stats_.checksum = FnvOffset;
    // Needs the endpoint, layout and configuration set above; playback has not begun, so the sizes
    // are computed.
    SetRate(rateHz);
}

void IsoOutEndpoint::SetRate(uint32_t rateHz) {
    if (playing_) return;
    uint32_t frameBytes = layout_.FrameBytes();
    uint32_t framesPerPacket = frameBytes == 0 ? 0 : BytesPerInterval(ep_.wMaxPacketSize) / frameBytes;
    // At least one frame, so playback cannot start from an empty FIFO.
    stats_.fifoNominalFrames = static_cast<uint32_t>(std::max<uint64_t>(FramesForUs(rateHz, config_.nominalUs), 1));
    // Room for one full packet above the starting depth is kept even if the configured capacity is
    // smaller. With 96 nominal frames and 48 per packet the capacity is at least 144.
    stats_.fifoCapacityFrames = static_cast<uint32_t>(
        std::max<uint64_t>(FramesForUs(rateHz, config_.capacityUs), stats_.fifoNominalFrames + framesPerPacket));
}

void IsoOutEndpoint::DrainTo(uint64_t nowHns, const DeviceClock& clock) {
    if (!playing_) return;
    // Frames due since playback began, compared with the slots already settled as played or
    // underrun. If 480 are due, 432 are settled and 30 are queued, 30 are played and 18 are
    // underrun. A second call for the same time finds nothing due.
    uint64_t target = clock.FramesAt(nowHns) - playStartFrames_;
    uint64_t slots = stats_.framesPlayed + stats_.underrunFrames;
    if (target <= slots) return;
    uint64_t due = target - slots;
    uint64_t take = std::min(due, fifo_);
    // Must run before framesPlayed moves on, because it reads that count as the FIFO position of
    // the first frame leaving.
    if (probe_) RecordPlayed(slots, take);
    fifo_ -= take;
    stats_.framesPlayed += take;
    if (due > take) {
        stats_.underrunFrames += due - take;
        // One event covers a whole dry spell, however many calls it spans; it ends when Consume
        // queues a frame.
        if (!starved_) ++stats_.underrunEvents;
        starved_ = true;
    }
}

void IsoOutEndpoint::Consume(uint64_t busFrame, ByteView data, const DeviceClock& clock) {
    uint64_t now = busFrame * BusUnitHns(speed_);
    // Draining first settles the slots that fell due before this packet, so its frames cannot fill
    // them late, and the space measured below is current.
    DrainTo(now, clock);
    ++stats_.packets;

    ByteView payload = data;
    if (config_.lengthPrefixed) {
        if (data.size() < 4) {
            ++stats_.prefixErrors;
            payload = {};
        } else {
            uint32_t count = GetLe32(data.data());
            payload = data.subspan(4);
            if (count != payload.size()) {
                ++stats_.prefixErrors;
                // Trusts neither length alone: a count of 80 before 96 bytes keeps 80, and a count
                // of 100 keeps the 96 that are there.
                payload = payload.first(std::min<size_t>(count, payload.size()));
            }
        }
    }
    // Also reached by a packet that holds only its prefix or too few bytes for one.
    if (payload.empty()) {
        ++stats_.zeroLengthPackets;
        return;
    }
    // Measured without the prefix, and only counted: the data is still taken in full.
    if (payload.size() > BytesPerInterval(ep_.wMaxPacketSize)) ++stats_.oversizePackets;
    uint32_t frameBytes = layout_.FrameBytes();
    if (frameBytes == 0) return;
    if (payload.size() % frameBytes != 0) ++stats_.misalignedPackets;
    // Covers the whole payload, including a partial frame at the end and frames that the FIFO is
    // about to drop.
    Checksum(payload);
    stats_.bytesReceived += payload.size();

    uint32_t frames = static_cast<uint32_t>(payload.size() / frameBytes);
    // Checked ahead of the FIFO limit, so frames dropped by an overrun do not show up as pattern
    // breaks.
    checker_.Feed(payload.data(), frames);
    stats_.framesReceived += frames;

    // The newest frames are the ones lost. With 384 capacity and 360 queued, a packet of 48 stores
    // its first 24 and counts 24 as overrun.
    uint64_t space = stats_.fifoCapacityFrames - fifo_;
    if (frames > space) {
        stats_.overrunFrames += frames - space;
        if (!overflowing_) ++stats_.overrunEvents;
        overflowing_ = true;
        frames = static_cast<uint32_t>(space);
    } else {
        overflowing_ = false;
    }
    // Has to come before fifoEntered_ is raised, since that count is the position of this packet's
    // first frame.
    if (probe_) MarkCounterFrames(payload.data(), frames);
    fifoEntered_ += frames;
    fifo_ += frames;
    if (frames != 0) starved_ = false;
    if (!playing_ && fifo_ >= stats_.fifoNominalFrames) {
        playing_ = true;
        // Slot 0 of the playback is this packet's bus time, so the first drain at a later time
        // counts from here.
        playStartFrames_ = clock.FramesAt(now);
    }
}

// Eight bytes to a step, as one little-endian word; the bytes of a word a
// packet leaves unfinished wait for the next, so how the stream was cut into
// packets does not change the sum.
void IsoOutEndpoint::Checksum(ByteView bytes) {
    size_t i = 0;
    // Completes a word left over from the previous packet. After 6 bytes and then 5, two of the
    // five finish the word and three wait in pending_.
    while (i < bytes.size() && pendingBytes_ != 0 && pendingBytes_ < 8) {
        pending_ |= uint64_t(bytes[i++]) << (8 * pendingBytes_);
        if (++pendingBytes_ == 8) {
            stats_.checksum = (stats_.checksum ^ pending_) * FnvPrime;
            pending_ = 0;
            pendingBytes_ = 0;
        }
    }
    // Reached with data left only if pending_ is empty, so these words start on a boundary of the
    // stream. Fewer than eight bytes remain for the last loop.
    for (; i + 8 <= bytes.size(); i += 8) {
        stats_.checksum = (stats_.checksum ^ LoadLe64(bytes.data() + i)) * FnvPrime;
    }
    for (; i < bytes.size(); ++i) pending_ |= uint64_t(bytes[i]) << (8 * pendingBytes_++);
}

void IsoOutEndpoint::ArmPlayProbe(const SampleLayout& counter) {
    // Frames already queued stay unmarked. fifoEntered_ keeps counting with or without a probe, so
    // positions are right whenever it is armed.
    probe_ = counter;
    marks_.clear();
    played_.clear();
}

// The frames about to enter the FIFO (the first `count` of the packet).
void IsoOutEndpoint::MarkCounterFrames(const uint8_t* frames, uint32_t count) {
    uint32_t frameBytes = layout_.FrameBytes();
    uint32_t container = 8u * std::min<uint32_t>(layout_.subslotBytes, 4);
    // The probe's layout may be wider than this endpoint's samples, so its resolution is cut to
    // what the container holds.
    uint32_t bits = std::min<uint32_t>(ResolutionBits(*probe_), container);
    uint32_t mask = Mask(bits);
    uint32_t channels = std::max<uint32_t>(probe_->channels, 1);
    auto word = [&](const uint8_t* p) {
        uint32_t w = 0;
        for (uint8_t b = 0; b < layout_.subslotBytes && b < 4; ++b) w |= static_cast<uint32_t>(p[b]) << (8 * b);
        return (container - bits >= 32 ? 0 : w >> (container - bits)) & mask;
    };
    for (uint32_t f = 0; f < count; ++f, frames += frameBytes) {
        uint32_t first = word(frames);
        // An all-zero frame is taken as padding, which also passes over a mono frame with counter
        // value 0.
        if (std::all_of(frames, frames + frameBytes, [](uint8_t b) { return b == 0; })) continue;
        // The first channel of a counter frame holds a multiple of the channel count. In stereo,
        // word 200 is frame 100, while 201 would be a stream shifted by one channel.
        if (first % channels != 0) continue;
        if (layout_.channels >= 2 && word(frames + layout_.subslotBytes) != ((first + 1) & mask)) continue;
        // The counter frame is known only up to the wrap: 16 bits in stereo repeat after 32768
        // frames.
        marks_.push_back({first / channels, fifoEntered_ + f});
    }
}

// `take` frames leave the FIFO at slots firstSlot.. of the playback.
void IsoOutEndpoint::RecordPlayed(uint64_t firstSlot, uint64_t take) {
    // Frames leave in the order they entered, so the count played so far is the position of the
    // next one out. Marks are in rising position too, and looking at the front is enough.
    uint64_t firstPosition = stats_.framesPlayed;
    while (!marks_.empty() && marks_.front().playedFrame < firstPosition + take) {
        PlayRecord r = marks_.front();
        marks_.pop_front();
        if (r.playedFrame < firstPosition) continue;  // dropped by an overrun
        // Turns the FIFO position into a clock frame, with underrun slots included. If playback
        // began at 1000 and this run starts at slot 480 and position 450, a mark at 455 was played
        // at 1485.
        r.playedFrame = playStartFrames_ + firstSlot + (r.playedFrame - firstPosition);
        played_.push_back(r);
        if (played_.size() > MaxPlayRecords) played_.pop_front();
    }
}

RenderStats IsoOutEndpoint::Stats() const {
    RenderStats s = stats_;
    // Closes the unfinished word in the copy only, so reading the statistics does not disturb the
    // running sum. At most seven bytes wait, which leaves the top byte free for their number; it
    // tells one trailing zero byte from two.
    if (pendingBytes_ != 0) s.checksum = (s.checksum ^ pending_ ^ (uint64_t(pendingBytes_) << 56)) * FnvPrime;
    s.fifoFrames = static_cast<uint32_t>(fifo_);
    s.playing = playing_;
    s.patternFrames = checker_.PatternFrames();
    s.silentFrames = checker_.SilentFrames();
    s.patternBreaks = checker_.Breaks();
    return s;
}

// ---- FeedbackEndpoint -------------------------------------------------------

FeedbackEndpoint::FeedbackEndpoint(const EndpointModel& ep, UsbSpeed speed, const FeedbackOptions& options)
    : ep_(ep), speed_(speed), options_(options) {
    // A 1.0 synch endpoint states its refresh period as a power of two
    // frames; other feedback endpoints renew at every service interval.
    if (ep.bLength >= 9 && ep.bRefresh != 0) {
        // A bRefresh of 5 gives 32 frames, and larger values stop at 512.
        refresh_ = 1u << std::min<uint8_t>(ep.bRefresh, 9);
    } else {
        refresh_ = ServiceIntervalUnits(ep.bInterval);
    }
    valueBytes_ = speed == UsbSpeed::High || options.format == FeedbackFormat::Q16In4Bytes ? 4 : 3;
}

// High speed is decided first, so the format option matters only for the other speeds.
uint32_t FeedbackEndpoint::Encode(const DeviceClock& clock) const {
    if (speed_ == UsbSpeed::High) return clock.FeedbackQ16PerMicroframe();
    if (options_.format == FeedbackFormat::Q16In4Bytes) return clock.FeedbackQ16PerFrame();
    return clock.FeedbackQ10_14PerFrame();
}

void FeedbackEndpoint::ProduceInto(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock,
                                   IsoInPacket& packet) {
    packet.status = IsoStatus::Ok;
    packet.data.clear();
    ++stats_.packets;
    bool refreshed = false;
    if (!nextRefresh_ || busFrame >= *nextRefresh_) {
        held_ = Encode(clock);
        // Aligned to multiples of the period, not counted from this packet: with a period of 32, a
        // refresh at bus frame 70 makes the next one due at 96. A late poll therefore does not
        // shift the schedule.
        nextRefresh_ = (busFrame / refresh_ + 1) * refresh_;
        refreshed = true;
    }
    // Between refreshes the held value is repeated, even if the clock's rate has changed
    // meanwhile.
    uint32_t value = held_;
    bool empty = options_.emptyBetweenRefresh && !refreshed;
    if (fault_) {
        ++stats_.faultedPackets;
        // A fault overrides the choice above, so a Zero or Value fault sends data even between
        // refreshes. held_ is left alone, and the real value returns once the fault ends.
        empty = fault_->kind == FeedbackFaultKind::EmptyPacket;
        value = fault_->kind == FeedbackFaultKind::Value ? fault_->value : 0;
        if (faultLeft_ != 0 && --faultLeft_ == 0) fault_.reset();
    }
    if (empty) {
        ++stats_.emptyPackets;
        return;
    }
    // Low bytes go first, so a short slot cuts off the high ones; lastValue still keeps the whole
    // value.
    uint32_t bytes = std::min(valueBytes_, maxBytes);
    for (uint32_t b = 0; b < bytes; ++b) packet.data.push_back(static_cast<uint8_t>(value >> (8 * b)));
    stats_.lastValue = value;
}

}  // namespace sim::usb
