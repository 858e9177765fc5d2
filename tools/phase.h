// The phases of the main job and what each found.
#pragma once

#include <cstdint>
#include <string>

#include "sim/usb/descriptor_walk.h"

enum class PhaseResult : uint8_t {
    Passed,
    Failed,
    NotSupported,  // the device cannot do it (capture on a DAC): not a failure
    NotRun,        // an earlier phase failed, or the option asked for none
};

struct PhaseOutcome {
    PhaseResult result = PhaseResult::NotRun;
    std::string note;
};

const char* PhaseResultName(PhaseResult result);

// Whether the device's selected configuration has a streaming interface
// with an isochronous data endpoint of that direction.
bool DeviceHasDirection(const sim::usb::ConfigurationModel& model, bool capture);

// The resolution a counter through containers of `containerBytes` runs at
// on this device: the least bBitResolution of that direction's alternate
// settings with that subslot size (0 when none has it). A writer counts at
// it so that the device, whichever of them the driver chose, sees the
// count whole.
uint8_t DeviceCounterBits(const sim::usb::ConfigurationModel& model, bool capture, uint32_t containerBytes);
