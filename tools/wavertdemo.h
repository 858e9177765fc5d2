// The WaveRT phases of the main job.
#pragma once

#include <cstdint>

#include "phase.h"
#include "sim/usb/device.h"

// Streams `seconds` of a counter through the driver's WaveRT pin of one
// direction as the platform's audio engine does: render writes it ahead of
// the position and the device's record says what arrived; capture reads
// behind the position and checks the device's counter.
PhaseOutcome RunWaveRT(sim::usb::Device& device, bool capture, uint32_t seconds);
