/*
 * Turns bus or machine time into sample frame counts by one 128-bit multiply and divide from a
 * stored origin, a pair of time and frame count. Rate and drift apply to the whole span since that
 * origin, so a setter first moves it to the time of the change.
 */
#include "sim/usb/device_clock.h"

#include <cmath>
#include <stdexcept>

#include "sim/usb/usb_codes.h"

namespace sim::usb {

namespace {

constexpr int64_t PpbScale = 1000000000;
constexpr unsigned __int128 Denominator = static_cast<unsigned __int128>(HnsPerSecond) * PpbScale;

// The negated test also turns away NaN. 25.5 ppm becomes 25500.
int64_t ToPpb(double ppm) {
    // A clock that runs backwards or stands still is no clock.
    if (!(ppm > -1e6 && ppm < 1e6)) throw std::invalid_argument("drift out of range");
    return std::llround(ppm * 1000.0);
}

}  // namespace

DeviceClock::DeviceClock(uint32_t nominalHz, double driftPpm, uint64_t originHns)
    : nominalHz_(nominalHz), driftPpb_(ToPpb(driftPpm)), originHns_(originHns) {}

unsigned __int128 DeviceClock::RateNumerator() const {
    return static_cast<unsigned __int128>(nominalHz_) * static_cast<unsigned __int128>(PpbScale + driftPpb_);
}

uint64_t DeviceClock::FramesAt(uint64_t timeHns) const {
    if (timeHns <= originHns_) return originFrames_;
    unsigned __int128 elapsed = timeHns - originHns_;
    // At 48000 Hz without drift, 10000 units (1 ms) give 48 frames.
    return originFrames_ + static_cast<uint64_t>(elapsed * RateNumerator() / Denominator);
}

uint64_t DeviceClock::FramesAtFrame(uint64_t frameNumber) const { return FramesAt(frameNumber * FrameHns); }

uint64_t DeviceClock::FramesAtMicroframe(uint64_t microframe) const {
    return FramesAt(microframe * MicroframeHns);
}

void DeviceClock::Rebase(uint64_t nowHns) {
    if (nowHns > originHns_) {
        // Count with the old origin before moving it; the other order would lose the elapsed
        // frames.
        originFrames_ = FramesAt(nowHns);
        originHns_ = nowHns;
    }
}

void DeviceClock::SetRate(uint32_t nominalHz, uint64_t nowHns) {
    Rebase(nowHns);
    nominalHz_ = nominalHz;
}

void DeviceClock::SetDriftPpm(double ppm, uint64_t nowHns) {
    // Converted first, so a throw leaves the clock unchanged.
    int64_t ppb = ToPpb(ppm);
    Rebase(nowHns);
    driftPpb_ = ppb;
}

uint32_t DeviceClock::FeedbackQ16PerMicroframe() const {
    // 48000 Hz is 6 frames per microframe, sent as 6 x 65536 = 393216.
    return static_cast<uint32_t>(RateNumerator() * 65536 / (static_cast<unsigned __int128>(8000) * PpbScale));
}

uint32_t DeviceClock::FeedbackQ16PerFrame() const {
    return static_cast<uint32_t>(RateNumerator() * 65536 / (static_cast<unsigned __int128>(1000) * PpbScale));
}

uint32_t DeviceClock::FeedbackQ10_14PerFrame() const {
    return static_cast<uint32_t>(RateNumerator() * 16384 / (static_cast<unsigned __int128>(1000) * PpbScale));
}

}  // namespace sim::usb
