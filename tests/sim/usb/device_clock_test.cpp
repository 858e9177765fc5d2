// The device sample clock: exact frame counts per interval, drift, rate
// changes, and the clock's rate as feedback values.
#include "sim/usb/device_clock.h"

#include <gtest/gtest.h>

#include "sim/usb/usb_codes.h"

namespace sim::usb {
namespace {

TEST(DeviceClock, TenSecondsOfIntervalsAddUpToTheRate) {
    struct Row {
        uint32_t rate;
        UsbSpeed speed;
        double ppm;
        uint64_t frames;  // in 10 s, worked out by hand (drifted values truncated)
        uint32_t smallest;
        uint32_t largest;
    } rows[] = {
        {44100, UsbSpeed::Full, 0, 441000, 44, 45},
        {48000, UsbSpeed::High, 0, 480000, 6, 6},
        {96000, UsbSpeed::High, 0, 960000, 12, 12},
        {44100, UsbSpeed::High, 0, 441000, 5, 6},
        {44100, UsbSpeed::Full, +200, 441088, 44, 45},   // 441088.2
        {48000, UsbSpeed::High, -200, 479904, 5, 6},     // 479904.0
        {96000, UsbSpeed::High, +200, 960192, 12, 13},   // 960192.0
    };
    for (const Row& r : rows) {
        DeviceClock clock(r.rate, r.ppm);
        const bool high = r.speed == UsbSpeed::High;
        const uint64_t units = high ? 80000 : 10000;
        uint64_t sum = 0;
        uint32_t smallest = UINT32_MAX;
        uint32_t largest = 0;
        for (uint64_t n = 0; n < units; ++n) {
            uint64_t frames = high ? clock.FramesAtMicroframe(n + 1) - clock.FramesAtMicroframe(n)
                                   : clock.FramesAtFrame(n + 1) - clock.FramesAtFrame(n);
            sum += frames;
            smallest = std::min<uint32_t>(smallest, static_cast<uint32_t>(frames));
            largest = std::max<uint32_t>(largest, static_cast<uint32_t>(frames));
        }
        EXPECT_EQ(sum, r.frames) << r.rate << " Hz " << r.ppm << " ppm";
        EXPECT_EQ(clock.FramesAt(10 * HnsPerSecond), r.frames);
        EXPECT_EQ(smallest, r.smallest) << r.rate << " Hz " << r.ppm << " ppm";
        EXPECT_EQ(largest, r.largest) << r.rate << " Hz " << r.ppm << " ppm";
    }
}

TEST(DeviceClock, ChangesKeepTheFramesCountedSoFar) {
    DeviceClock clock(48000);
    const uint64_t half = HnsPerSecond / 2;
    clock.SetRate(96000, half);
    EXPECT_EQ(clock.FramesAt(half), 24000u);
    EXPECT_EQ(clock.FramesAt(HnsPerSecond), 24000u + 48000u);
    clock.SetDriftPpm(1000, HnsPerSecond);
    EXPECT_EQ(clock.FramesAt(2 * HnsPerSecond), 72000u + 96096u);
    // Times before the last change count as the change's time.
    EXPECT_EQ(clock.FramesAt(0), 72000u);
}

TEST(DeviceClock, FeedbackValues) {
    struct Row {
        uint32_t rate;
        double ppm;
        uint32_t q16PerMicroframe;
        uint32_t q10_14PerFrame;
        uint32_t q16PerFrame;
    } rows[] = {
        {48000, 0, 0x00060000, 0x0C0000, 0x00300000},     // 6.0 and 48.0 frames
        {44100, 0, 0x00058333, 0x0B0666, 0x002C1999},     // 5.5125 and 44.1, truncated
        {96000, 0, 0x000C0000, 0x180000, 0x00600000},
        {48000, +100, 0x00060027, 0x0C004E, 0x0030013A},  // 6.0006 and 48.0048
        {44100, +200, 0x0005837B, 0x0B06F6, 0x002C1BDB},  // 5.5136025 and 44.10882
    };
    for (const Row& r : rows) {
        DeviceClock clock(r.rate, r.ppm);
        EXPECT_EQ(clock.FeedbackQ16PerMicroframe(), r.q16PerMicroframe) << r.rate << " " << r.ppm;
        EXPECT_EQ(clock.FeedbackQ10_14PerFrame(), r.q10_14PerFrame) << r.rate << " " << r.ppm;
        EXPECT_EQ(clock.FeedbackQ16PerFrame(), r.q16PerFrame) << r.rate << " " << r.ppm;
    }
}

}  // namespace
}  // namespace sim::usb
