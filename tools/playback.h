// Plays a counter pattern into a simulated device through the driver's USB
// audio class layer, the way the streaming engine keeps render transfers in
// flight, and reads back what the device received.
#pragma once

#include <cstdint>
#include <string>

#include "sim/usb/attach.h"
#include "sim/usb/device.h"

struct PlaybackResult {
    bool Ok = false;
    bool Skipped = false;         // the device's pacing needs the streaming engine
    std::string Error;            // why it could not run, or was skipped
    uint32_t Rate = 0;
    uint32_t Channels = 0;
    uint32_t Bits = 0;             // container bits per sample
    bool ExplicitFeedback = false;
    uint64_t FramesSent = 0;
    sim::usb::RenderStats Device;  // the device's record as the last transfer ended
};

// The device must be plugged without a function driver. Runs on the
// caller's machine thread at PASSIVE_LEVEL.
PlaybackResult PlayCounterPattern(sim::usb::Device& device, sim::usb::Attachment& usb, uint32_t rate,
                                  uint32_t seconds);
