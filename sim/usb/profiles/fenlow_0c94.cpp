// Fenlow model 0x0C94: 6 in, 2 out, 44.1/48 kHz, implicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Fenlow0C94() {
    return MakeFenlow({.name = "fenlow-0c94",
                       .description = "Fenlow 6x2 48k (0x3A7C/0x0C94): 6 in, 2 out, 44.1/48 kHz, implicit feedback",
                       .idProduct = 0x0C94,
                       .product = "Fenlow 6x2 48k",
                       .serial = "FL7C94A00001",
                       .captureChannels = 6,
                       .rates = {44100, 48000},
                       .dsd = false,
                       .implicitFeedback = true});
}

}  // namespace sim::usb::profiles
