// Fenlow model 0x0C91: 2 in, 2 out, 44.1/48/96 kHz, DSD, explicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Fenlow0C91() {
    return MakeFenlow({.name = "fenlow-0c91",
                       .description = "Fenlow 2x2 (0x3A7C/0x0C91): 2 in, 2 out, 44.1/48/96 kHz, DSD, explicit feedback",
                       .idProduct = 0x0C91,
                       .product = "Fenlow 2x2",
                       .serial = "FL7C91A00001",
                       .captureChannels = 2,
                       .rates = {44100, 48000, 96000},
                       .dsd = true,
                       .implicitFeedback = false});
}

}  // namespace sim::usb::profiles
