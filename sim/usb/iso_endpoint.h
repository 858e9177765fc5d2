// The isochronous endpoints of a simulated audio device: a capture source
// (IN data), a render sink with its FIFO (OUT data) and an explicit feedback
// source, all paced by a DeviceClock.
//
// Bus numbering: an endpoint of a high-speed device counts in 125 us
// microframes, of a full-speed device in 1 ms frames; "bus frame" below means
// whichever the device's speed uses. A packet for bus frame n covers the
// endpoint's service interval from the start of n.
//
// Sample content is a counter: sample s of the interleaved stream (frame f,
// channel c: s = f x channels + c) holds s modulo 2^bBitResolution, placed in
// the high bits of its little-endian container as the class defines for
// samples narrower than their subslot. A host that forwards the stream
// unchanged sends back words that count up by one; PatternChecker verifies
// that without keeping the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "sim/usb/descriptor_walk.h"
#include "sim/usb/device_clock.h"

namespace sim::usb {

enum class IsoStatus : uint8_t {
    Ok,
    NoSuchEndpoint,  // not part of a selected alternate setting (or wrong direction)
    DeviceRemoved,
    PacketError,     // the packet was lost on the bus (an injected CRC or bit-stuff error)
};

struct SampleLayout {
    uint8_t channels = 2;
    uint8_t subslotBytes = 2;
    uint8_t bitResolution = 16;
    uint32_t FrameBytes() const { return static_cast<uint32_t>(channels) * subslotBytes; }
};

// The container word of counter sample `sampleIndex`. Inline: hosts that
// write the counter a sample at a time call it for every sample.
inline uint32_t PatternWord(uint64_t sampleIndex, const SampleLayout& layout) {
    uint32_t container = 8u * (layout.subslotBytes < 4 ? layout.subslotBytes : 4u);
    uint32_t bits = layout.bitResolution == 0 || layout.bitResolution > container ? container : layout.bitResolution;
    uint32_t mask = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    return (static_cast<uint32_t>(sampleIndex) & mask) << (container - bits);
}
// Writes `frames` frames of the counter starting at frame `firstFrame`.
void WritePattern(uint8_t* out, uint64_t firstFrame, uint32_t frames, const SampleLayout& layout);

// Checks a stream of frames for the counter. A frame whose bytes all equal
// the silence byte counts as silence and does not break the count (a host
// may pad with silence and resume where it stopped); a pattern word other
// than the one after the last pattern word counts one break and resyncs.
class PatternChecker {
public:
    void Reset(const SampleLayout& layout, uint8_t silenceByte);
    void SetSilenceByte(uint8_t b) { silenceByte_ = b; }
    // Compares the counter in the top `bits` of each sample only (0: the
    // layout's resolution): a writer that counts at fewer bits than the
    // device carries is checked at its own resolution.
    void SetCheckBits(uint8_t bits) { checkBits_ = bits; }
    void Feed(const uint8_t* frames, uint32_t frameCount);

    uint64_t PatternFrames() const { return patternFrames_; }
    uint64_t SilentFrames() const { return silentFrames_; }
    uint64_t Breaks() const { return breaks_; }
    bool Locked() const { return locked_; }

private:
    uint32_t ReadWord(const uint8_t* p) const;
    uint32_t Bits() const;

    SampleLayout layout_;
    uint8_t silenceByte_ = 0;
    uint8_t checkBits_ = 0;
    bool locked_ = false;
    uint32_t next_ = 0;  // the counter value expected next
    uint64_t patternFrames_ = 0;
    uint64_t silentFrames_ = 0;
    uint64_t breaks_ = 0;
};

// (Micro)frames between two packets of an isochronous endpoint: 2^(bInterval-1).
uint32_t ServiceIntervalUnits(uint8_t bInterval);
uint64_t BusUnitHns(UsbSpeed speed);

struct IsoInPacket {
    IsoStatus status = IsoStatus::Ok;
    Bytes data;
};

// Faults on an IN data endpoint, applied to the next `times` packets (0:
// every packet until cleared).
enum class DataFaultKind : uint8_t { ShortPacket, LongPacket, EmptyPacket, PacketError };
struct DataFault {
    DataFaultKind kind = DataFaultKind::ShortPacket;
    uint32_t frames = 1;  // frames taken away or added by Short/LongPacket
    uint32_t times = 1;
};

struct PacketSizeRecord {
    uint64_t busFrame = 0;
    uint32_t frames = 0;
};

struct CaptureStats {
    uint64_t packets = 0;
    uint64_t framesProduced = 0;   // frames sent to the host
    uint64_t framesDropped = 0;    // frames the host's packet slot could not hold
    uint64_t emptyPackets = 0;     // packets sent while the clock was not valid
    uint64_t faultedPackets = 0;
};

// Capture source. Packets carry the frames the clock produced during the
// packet's service interval; frames of intervals the host did not ask for
// are lost, so the counter in the next packet shows the gap.
class IsoInEndpoint {
public:
    static constexpr size_t HistoryPackets = 4096;

    IsoInEndpoint(const EndpointModel& ep, const SampleLayout& layout, UsbSpeed speed);

    IsoInPacket Produce(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock, bool clockValid) {
        IsoInPacket packet;
        ProduceInto(busFrame, maxBytes, clock, clockValid, packet);
        return packet;
    }
    // The same into a packet the caller keeps: its buffer is reused, so the
    // bus's schedule allocates nothing per packet.
    void ProduceInto(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock, bool clockValid,
                     IsoInPacket& packet);
    void InjectFault(const DataFault& f) { fault_ = f; faultLeft_ = f.times; }
    void ClearFault() { fault_.reset(); }
    // Counts in the top `bits` of each sample only (0: the layout's
    // resolution), the low bits zero: a reader that keeps fewer bits than
    // the device carries still sees a counter that steps every sample.
    void SetCounterBits(uint8_t bits);

    const EndpointModel& Endpoint() const { return ep_; }
    const SampleLayout& Layout() const { return layout_; }
    const CaptureStats& Stats() const { return stats_; }
    // The clock frame of counter frame 0 (the first packet's start), once
    // a packet was produced: counter frame v was sampled at anchor + v.
    std::optional<uint64_t> AnchorFrames() const { return anchorFrames_; }
    // Frames per packet of the newest packets, oldest first: what a render
    // stream paced by implicit feedback should mirror.
    std::vector<PacketSizeRecord> History() const;

private:
    EndpointModel ep_;
    SampleLayout layout_;
    SampleLayout writeLayout_;  // layout_ at the counter's resolution
    UsbSpeed speed_;
    uint32_t interval_;
    std::optional<uint64_t> anchorFrames_;  // clock frames at the first packet
    std::optional<DataFault> fault_;
    uint32_t faultLeft_ = 0;
    CaptureStats stats_;
    // A ring once full, reserved at construction: a packet allocates nothing.
    std::vector<PacketSizeRecord> history_;
    size_t historyNext_ = 0;   // the oldest record once full
};

struct RenderFifoConfig {
    uint32_t nominalUs = 2000;   // playback starts once this much is buffered
    uint32_t capacityUs = 8000;  // frames beyond this are dropped (overrun)
    bool lengthPrefixed = false;  // each packet starts with a 32-bit byte count
};

struct RenderStats {
    uint64_t packets = 0;
    uint64_t zeroLengthPackets = 0;
    uint64_t oversizePackets = 0;    // longer than the endpoint's bytes per interval
    uint64_t misalignedPackets = 0;  // not a whole number of frames (the tail is dropped)
    uint64_t prefixErrors = 0;       // length-prefixed packets whose count disagrees
    uint64_t bytesReceived = 0;
    uint64_t framesReceived = 0;
    uint64_t framesPlayed = 0;
    uint64_t underrunFrames = 0;  // frames due while the FIFO was empty
    uint64_t underrunEvents = 0;
    uint64_t overrunFrames = 0;   // frames dropped because the FIFO was full
    uint64_t overrunEvents = 0;
    uint64_t patternFrames = 0;
    uint64_t silentFrames = 0;
    uint64_t patternBreaks = 0;
    uint64_t checksum = 0;  // FNV-1a over every audio byte received, in order, 8 bytes a step
    uint32_t fifoFrames = 0;
    uint32_t fifoNominalFrames = 0;
    uint32_t fifoCapacityFrames = 0;
    bool playing = false;
};

// One received frame that carried a counter frame, and the clock frame at
// which the FIFO played it.
struct PlayRecord {
    uint64_t counterFrame = 0;
    uint64_t playedFrame = 0;
};

// Render sink: received frames enter a FIFO; once the FIFO holds its nominal
// depth the device plays frames out at its clock. Only counts are kept,
// unless the play probe is armed.
class IsoOutEndpoint {
public:
    IsoOutEndpoint(const EndpointModel& ep, const SampleLayout& layout, UsbSpeed speed,
                   const RenderFifoConfig& config, uint32_t rateHz, uint8_t silenceByte);

    // Plays out up to the start of busFrame, then takes the packet.
    void Consume(uint64_t busFrame, ByteView data, const DeviceClock& clock);
    void DrainTo(uint64_t nowHns, const DeviceClock& clock);
    void SetSilenceByte(uint8_t b) { checker_.SetSilenceByte(b); }
    void SetCheckBits(uint8_t bits) { checker_.SetCheckBits(bits); }
    // A new sample rate sizes the FIFO again, unless playback has begun.
    void SetRate(uint32_t rateHz);
    // From now on, every received frame whose first channel holds a counter
    // word of `counter` (its channel count and resolution; the word read
    // MSB-aligned from this endpoint's container) and whose second channel,
    // if any, holds the next word, is recorded with the clock frame it is
    // played at. A host that echoes its input thus shows, per frame, when
    // the device sampled it and when it played it.
    void ArmPlayProbe(const SampleLayout& counter);
    // Played frames so far, oldest first (at most MaxPlayRecords, the newest).
    const std::deque<PlayRecord>& PlayRecords() const { return played_; }
    static constexpr size_t MaxPlayRecords = size_t(1) << 20;

    const EndpointModel& Endpoint() const { return ep_; }
    const SampleLayout& Layout() const { return layout_; }
    RenderStats Stats() const;

private:
    void Push(uint32_t frames);
    void Checksum(ByteView bytes);
    void MarkCounterFrames(const uint8_t* frames, uint32_t count);
    void RecordPlayed(uint64_t firstSlot, uint64_t take);

    EndpointModel ep_;
    SampleLayout layout_;
    UsbSpeed speed_;
    RenderFifoConfig config_;
    PatternChecker checker_;
    RenderStats stats_;
    uint64_t fifo_ = 0;
    bool playing_ = false;
    bool starved_ = false;
    bool overflowing_ = false;
    uint64_t playStartFrames_ = 0;  // clock frames when playback began
    uint64_t pending_ = 0;          // checksum bytes not yet a whole word
    uint32_t pendingBytes_ = 0;
    // Play probe: FIFO positions (frames that entered the FIFO, counted from
    // the endpoint's opening) of counter frames not yet played.
    std::optional<SampleLayout> probe_;
    uint64_t fifoEntered_ = 0;
    std::deque<PlayRecord> marks_;     // playedFrame holds the FIFO position until played
    std::deque<PlayRecord> played_;
};

enum class FeedbackFaultKind : uint8_t { Zero, Value, EmptyPacket };
struct FeedbackFault {
    FeedbackFaultKind kind = FeedbackFaultKind::Zero;
    uint32_t value = 0;  // sent as is (in the endpoint's format) for Value
    uint32_t times = 1;  // 0: until cleared
};

enum class FeedbackFormat : uint8_t {
    Auto,       // 10.14 in 3 bytes at full speed, 16.16 in 4 bytes at high speed
    Q16In4Bytes,  // 16.16 per frame in 4 bytes also at full speed
};

struct FeedbackOptions {
    FeedbackFormat format = FeedbackFormat::Auto;
    bool emptyBetweenRefresh = false;  // zero-length packets between value updates
};

struct FeedbackStats {
    uint64_t packets = 0;
    uint64_t emptyPackets = 0;
    uint64_t faultedPackets = 0;
    uint32_t lastValue = 0;
};

// Explicit feedback source: the device clock's rate per bus frame, renewed
// once per refresh period (2^bRefresh frames for a 1.0 synch endpoint, the
// service interval otherwise).
class FeedbackEndpoint {
public:
    FeedbackEndpoint(const EndpointModel& ep, UsbSpeed speed, const FeedbackOptions& options);

    IsoInPacket Produce(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock) {
        IsoInPacket packet;
        ProduceInto(busFrame, maxBytes, clock, packet);
        return packet;
    }
    void ProduceInto(uint64_t busFrame, uint32_t maxBytes, const DeviceClock& clock, IsoInPacket& packet);
    void InjectFault(const FeedbackFault& f) { fault_ = f; faultLeft_ = f.times; }
    void ClearFault() { fault_.reset(); }

    const EndpointModel& Endpoint() const { return ep_; }
    uint32_t RefreshUnits() const { return refresh_; }
    uint32_t ValueBytes() const { return valueBytes_; }
    const FeedbackStats& Stats() const { return stats_; }

private:
    uint32_t Encode(const DeviceClock& clock) const;

    EndpointModel ep_;
    UsbSpeed speed_;
    FeedbackOptions options_;
    uint32_t refresh_;
    uint32_t valueBytes_;
    std::optional<uint64_t> nextRefresh_;
    uint32_t held_ = 0;
    std::optional<FeedbackFault> fault_;
    uint32_t faultLeft_ = 0;
    FeedbackStats stats_;
};

}  // namespace sim::usb
