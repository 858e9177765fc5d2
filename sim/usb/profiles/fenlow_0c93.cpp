// Fenlow model 0x0C93: 2 in, 2 out, 44.1/48 kHz, implicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Fenlow0C93() {
    return MakeFenlow({.name = "fenlow-0c93",
                       .description = "Fenlow 2x2 48k (0x3A7C/0x0C93): 2 in, 2 out, 44.1/48 kHz, implicit feedback",
                       .idProduct = 0x0C93,
                       .product = "Fenlow 2x2 48k",
                       .serial = "FL7C93A00001",
                       .captureChannels = 2,
                       .rates = {44100, 48000},
                       .dsd = false,
                       .implicitFeedback = true});
}

}  // namespace sim::usb::profiles
