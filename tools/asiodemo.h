// The ASIO part of the main job.
#pragma once

#include <cstdint>
#include <filesystem>

#include "phase.h"
#include "sim/usb/device.h"

// Installs and registers the ASIO driver module, then streams `seconds`
// through it from a host process; passed when both directions arrived whole.
PhaseOutcome RunAsioHost(sim::usb::Device& device, const std::filesystem::path& moduleFile, uint32_t seconds);
