#include "sim/usb/iso_endpoint.h"

#include <algorithm>

namespace sim::usb {

namespace {

constexpr uint64_t FnvOffset = 0xcbf29ce484222325ull;
constexpr uint64_t FnvPrime = 0x100000001b3ull;

uint32_t ResolutionBits(const SampleLayout& l) {
    uint32_t container = 8u * std::min<uint32_t>(l.subslotBytes, 4);
    uint32_t bits = l.bitResolution == 0 ? container : l.bitResolution;
    return std::min(bits, container);
}

uint32_t Mask(uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : ((1u << bits) - 1); }

uint64_t FramesForUs(uint32_t rateHz, uint32_t us) {
    return static_cast<uint64_t>(rateHz) * us / 1000000;
}

}  // namespace

uint32_t PatternWord(uint64_t sampleIndex, const SampleLayout& layout) {
    uint32_t bits = ResolutionBits(layout);
    uint32_t container = 8u * std::min<uint32_t>(layout.subslotBytes, 4);
    uint32_t value = static_cast<uint32_t>(sampleIndex) & Mask(bits);
    return container - bits >= 32 ? 0 : value << (container - bits);
}

void WritePattern(uint8_t* out, uint64_t firstFrame, uint32_t frames, const SampleLayout& layout) {
    uint64_t sample = firstFrame * layout.channels;
    for (uint32_t f = 0; f < frames; ++f) {
        for (uint8_t c = 0; c < layout.channels; ++c, ++sample) {
            uint32_t word = PatternWord(sample, layout);
            for (uint8_t b = 0; b < layout.subslotBytes; ++b) *out++ = b < 4 ? static_cast<uint8_t>(word >> (8 * b)) : 0;
        }
    }
}

// ---- PatternChecker ------------------------------------------------------

void PatternChecker::Reset(const SampleLayout& layout, uint8_t silenceByte) {
    *this = PatternChecker();
    layout_ = layout;
    silenceByte_ = silenceByte;
}

uint32_t PatternChecker::Bits() const {
    uint32_t bits = ResolutionBits(layout_);
    return checkBits_ != 0 ? std::min<uint32_t>(bits, checkBits_) : bits;
}

uint32_t PatternChecker::ReadWord(const uint8_t* p) const {
    uint32_t word = 0;
    for (uint8_t b = 0; b < layout_.subslotBytes && b < 4; ++b) word |= static_cast<uint32_t>(p[b]) << (8 * b);
    uint32_t bits = Bits();
    uint32_t container = 8u * std::min<uint32_t>(layout_.subslotBytes, 4);
    return (container - bits >= 32 ? 0 : word >> (container - bits)) & Mask(bits);
}

void PatternChecker::Feed(const uint8_t* frames, uint32_t frameCount) {
    uint32_t frameBytes = layout_.FrameBytes();
    if (frameBytes == 0) return;
    uint32_t mask = Mask(Bits());
    for (uint32_t f = 0; f < frameCount; ++f, frames += frameBytes) {
        bool silent = std::all_of(frames, frames + frameBytes, [&](uint8_t b) { return b == silenceByte_; });
        // A counter frame can look like silence where the counter wraps.
        if (silent && !(locked_ && ReadWord(frames) == next_)) {
            ++silentFrames_;
            continue;
        }
        for (uint8_t c = 0; c < layout_.channels; ++c) {
            uint32_t word = ReadWord(frames + c * layout_.subslotBytes);
            if (locked_ && word != next_) ++breaks_;
            locked_ = true;
            next_ = (word + 1) & mask;
        }
        ++patternFrames_;
    }
}

uint32_t ServiceIntervalUnits(uint8_t bInterval) {
    uint8_t exponent = static_cast<uint8_t>(std::clamp<int>(bInterval, 1, 16) - 1);
    return 1u << exponent;
}

uint64_t BusUnitHns(UsbSpeed speed) { return speed == UsbSpeed::High ? MicroframeHns : FrameHns; }

// ---- IsoInEndpoint ---------------------------------------------------------

IsoInEndpoint::IsoInEndpoint(const EndpointModel& ep, const SampleLayout& layout, UsbSpeed speed)
    : ep_(ep), layout_(layout), writeLayout_(layout), speed_(speed), interval_(ServiceIntervalUnits(ep.bInterval)) {}

void IsoInEndpoint::SetCounterBits(uint8_t bits) {
    writeLayout_ = layout_;
    uint32_t resolution = ResolutionBits(layout_);
    if (bits != 0 && bits < resolution) writeLayout_.bitResolution = bits;
}

IsoInPacket IsoInEndpoint::Produce(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock,
                                   bool clockValid) {
    IsoInPacket packet;
    uint64_t unit = BusUnitHns(speed_);
    uint64_t f0 = clock.FramesAt(busFrame * unit);
    uint64_t f1 = clock.FramesAt((busFrame + interval_) * unit);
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
                case DataFaultKind::ShortPacket: frames -= std::min(frames, fault_->frames); break;
                case DataFaultKind::LongPacket:
                    frames += fault_->frames;
                    limit = maxBytes;  // a babbling device ignores its own wMaxPacketSize
                    break;
                case DataFaultKind::EmptyPacket: frames = 0; break;
                case DataFaultKind::PacketError: packet.status = IsoStatus::PacketError; break;
            }
            if (faultLeft_ != 0 && --faultLeft_ == 0) fault_.reset();
        }
        if (packet.status == IsoStatus::PacketError) {
            frames = 0;
        } else if (frameBytes != 0) {
            uint32_t fit = limit / frameBytes;
            if (frames > fit) {
                stats_.framesDropped += frames - fit;
                frames = fit;
            }
        } else {
            frames = 0;
        }
        packet.data.resize(static_cast<size_t>(frames) * frameBytes);
        WritePattern(packet.data.data(), first, frames, writeLayout_);
        stats_.framesProduced += frames;
    }
    history_.push_back({busFrame, frames});
    if (history_.size() > HistoryPackets) history_.pop_front();
    return packet;
}

// ---- IsoOutEndpoint ---------------------------------------------------------

IsoOutEndpoint::IsoOutEndpoint(const EndpointModel& ep, const SampleLayout& layout, UsbSpeed speed,
                               const RenderFifoConfig& config, uint32_t rateHz, uint8_t silenceByte)
    : ep_(ep), layout_(layout), speed_(speed), config_(config) {
    checker_.Reset(layout, silenceByte);
    stats_.checksum = FnvOffset;
    SetRate(rateHz);
}

void IsoOutEndpoint::SetRate(uint32_t rateHz) {
    if (playing_) return;
    uint32_t frameBytes = layout_.FrameBytes();
    uint32_t framesPerPacket = frameBytes == 0 ? 0 : BytesPerInterval(ep_.wMaxPacketSize) / frameBytes;
    stats_.fifoNominalFrames = static_cast<uint32_t>(std::max<uint64_t>(FramesForUs(rateHz, config_.nominalUs), 1));
    stats_.fifoCapacityFrames = static_cast<uint32_t>(
        std::max<uint64_t>(FramesForUs(rateHz, config_.capacityUs), stats_.fifoNominalFrames + framesPerPacket));
}

void IsoOutEndpoint::DrainTo(uint64_t nowHns, const DeviceClock& clock) {
    if (!playing_) return;
    uint64_t target = clock.FramesAt(nowHns) - playStartFrames_;
    uint64_t slots = stats_.framesPlayed + stats_.underrunFrames;
    if (target <= slots) return;
    uint64_t due = target - slots;
    uint64_t take = std::min(due, fifo_);
    if (probe_) RecordPlayed(slots, take);
    fifo_ -= take;
    stats_.framesPlayed += take;
    if (due > take) {
        stats_.underrunFrames += due - take;
        if (!starved_) ++stats_.underrunEvents;
        starved_ = true;
    }
}

void IsoOutEndpoint::Consume(uint64_t busFrame, ByteView data, const DeviceClock& clock) {
    uint64_t now = busFrame * BusUnitHns(speed_);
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
                payload = payload.first(std::min<size_t>(count, payload.size()));
            }
        }
    }
    if (payload.empty()) {
        ++stats_.zeroLengthPackets;
        return;
    }
    if (payload.size() > BytesPerInterval(ep_.wMaxPacketSize)) ++stats_.oversizePackets;
    uint32_t frameBytes = layout_.FrameBytes();
    if (frameBytes == 0) return;
    if (payload.size() % frameBytes != 0) ++stats_.misalignedPackets;
    for (uint8_t b : payload) stats_.checksum = (stats_.checksum ^ b) * FnvPrime;
    stats_.bytesReceived += payload.size();

    uint32_t frames = static_cast<uint32_t>(payload.size() / frameBytes);
    checker_.Feed(payload.data(), frames);
    stats_.framesReceived += frames;

    uint64_t space = stats_.fifoCapacityFrames - fifo_;
    if (frames > space) {
        stats_.overrunFrames += frames - space;
        if (!overflowing_) ++stats_.overrunEvents;
        overflowing_ = true;
        frames = static_cast<uint32_t>(space);
    } else {
        overflowing_ = false;
    }
    if (probe_) MarkCounterFrames(payload.data(), frames);
    fifoEntered_ += frames;
    fifo_ += frames;
    if (frames != 0) starved_ = false;
    if (!playing_ && fifo_ >= stats_.fifoNominalFrames) {
        playing_ = true;
        playStartFrames_ = clock.FramesAt(now);
    }
}

void IsoOutEndpoint::ArmPlayProbe(const SampleLayout& counter) {
    probe_ = counter;
    marks_.clear();
    played_.clear();
}

// The frames about to enter the FIFO (the first `count` of the packet).
void IsoOutEndpoint::MarkCounterFrames(const uint8_t* frames, uint32_t count) {
    uint32_t frameBytes = layout_.FrameBytes();
    uint32_t container = 8u * std::min<uint32_t>(layout_.subslotBytes, 4);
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
        if (std::all_of(frames, frames + frameBytes, [](uint8_t b) { return b == 0; })) continue;
        if (first % channels != 0) continue;
        if (layout_.channels >= 2 && word(frames + layout_.subslotBytes) != ((first + 1) & mask)) continue;
        marks_.push_back({first / channels, fifoEntered_ + f});
    }
}

// `take` frames leave the FIFO at slots firstSlot.. of the playback.
void IsoOutEndpoint::RecordPlayed(uint64_t firstSlot, uint64_t take) {
    uint64_t firstPosition = stats_.framesPlayed;
    while (!marks_.empty() && marks_.front().playedFrame < firstPosition + take) {
        PlayRecord r = marks_.front();
        marks_.pop_front();
        if (r.playedFrame < firstPosition) continue;  // dropped by an overrun
        r.playedFrame = playStartFrames_ + firstSlot + (r.playedFrame - firstPosition);
        played_.push_back(r);
        if (played_.size() > MaxPlayRecords) played_.pop_front();
    }
}

RenderStats IsoOutEndpoint::Stats() const {
    RenderStats s = stats_;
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
        refresh_ = 1u << std::min<uint8_t>(ep.bRefresh, 9);
    } else {
        refresh_ = ServiceIntervalUnits(ep.bInterval);
    }
    valueBytes_ = speed == UsbSpeed::High || options.format == FeedbackFormat::Q16In4Bytes ? 4 : 3;
}

uint32_t FeedbackEndpoint::Encode(const DeviceClock& clock) const {
    if (speed_ == UsbSpeed::High) return clock.FeedbackQ16PerMicroframe();
    if (options_.format == FeedbackFormat::Q16In4Bytes) return clock.FeedbackQ16PerFrame();
    return clock.FeedbackQ10_14PerFrame();
}

IsoInPacket FeedbackEndpoint::Produce(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock) {
    IsoInPacket packet;
    ++stats_.packets;
    bool refreshed = false;
    if (!nextRefresh_ || busFrame >= *nextRefresh_) {
        held_ = Encode(clock);
        nextRefresh_ = (busFrame / refresh_ + 1) * refresh_;
        refreshed = true;
    }
    uint32_t value = held_;
    bool empty = options_.emptyBetweenRefresh && !refreshed;
    if (fault_) {
        ++stats_.faultedPackets;
        empty = fault_->kind == FeedbackFaultKind::EmptyPacket;
        value = fault_->kind == FeedbackFaultKind::Value ? fault_->value : 0;
        if (faultLeft_ != 0 && --faultLeft_ == 0) fault_.reset();
    }
    if (empty) {
        ++stats_.emptyPackets;
        return packet;
    }
    uint32_t bytes = std::min(valueBytes_, maxBytes);
    for (uint32_t b = 0; b < bytes; ++b) packet.data.push_back(static_cast<uint8_t>(value >> (8 * b)));
    stats_.lastValue = value;
    return packet;
}

}  // namespace sim::usb
