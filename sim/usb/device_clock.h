// DeviceClock: a simulated device's sample clock, running at a nominal rate
// times (1 + drift), evaluated at times the caller passes in (100 ns units,
// the machine clock's unit) or at bus frame and microframe numbers.
//
// FramesAt(t) counts whole sample frames since the clock's origin with exact
// integer arithmetic, so the frames of any run of consecutive intervals add
// up to FramesAt(end) - FramesAt(start): packets sized from it average to
// the exact drifted rate, with no rounding that accumulates. A rate or drift
// change takes effect at the time given and keeps every frame counted so far.
#pragma once

#include <cstdint>

namespace sim::usb {

class DeviceClock {
public:
    explicit DeviceClock(uint32_t nominalHz = 48000, double driftPpm = 0.0, uint64_t originHns = 0);

    uint32_t NominalHz() const { return nominalHz_; }
    double DriftPpm() const { return static_cast<double>(driftPpb_) / 1000.0; }
    int64_t DriftPpb() const { return driftPpb_; }

    void SetRate(uint32_t nominalHz, uint64_t nowHns);
    void SetDriftPpm(double ppm, uint64_t nowHns);

    // Frames counted from the origin up to the time given; times before the
    // last change count as that change's time.
    uint64_t FramesAt(uint64_t timeHns) const;
    uint64_t FramesAtFrame(uint64_t frameNumber) const;
    uint64_t FramesAtMicroframe(uint64_t microframe) const;

    // The clock's rate as USB feedback values, truncated: 16.16 frames per
    // 125 us microframe, 16.16 or 10.14 frames per 1 ms frame.
    uint32_t FeedbackQ16PerMicroframe() const;
    uint32_t FeedbackQ16PerFrame() const;
    uint32_t FeedbackQ10_14PerFrame() const;

private:
    void Rebase(uint64_t nowHns);
    // Frames per 100 ns as a fraction: nominalHz * (1e9 + driftPpb) / (1e7 * 1e9).
    unsigned __int128 RateNumerator() const;

    uint32_t nominalHz_;
    int64_t driftPpb_;
    uint64_t originHns_;
    uint64_t originFrames_ = 0;
};

}  // namespace sim::usb
