// Fenlow model 0x0C92: 6 in, 2 out, 44.1/48/96 kHz, DSD, explicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Fenlow0C92() {
    return MakeFenlow({.name = "fenlow-0c92",
                       .description = "Fenlow 6x2 (0x3A7C/0x0C92): 6 in, 2 out, 44.1/48/96 kHz, DSD, explicit feedback",
                       .idProduct = 0x0C92,
                       .product = "Fenlow 6x2",
                       .serial = "FL7C92A00001",
                       .captureChannels = 6,
                       .rates = {44100, 48000, 96000},
                       .dsd = true,
                       .implicitFeedback = false});
}

}  // namespace sim::usb::profiles
