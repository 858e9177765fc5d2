// Generic USB Audio 2.0 high-speed playback-only device: one clock, one
// render interface with explicit feedback, no capture (so no common clock
// to compare).
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2RenderOnly() {
    return MakeClassDevice({
        .name = "generic-uac2-hs-render-only",
        .description = "USB Audio 2.0 high speed, render only (2 out), 44.1-192 kHz, explicit feedback",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idProduct = 0x000A,
        .manufacturer = u"Test Audio",
        .product = u"UAC2 DAC",
        .serial = u"U2R-000A",
        .render = StreamLayout{.channels = 2,
                             .terminalType = TerminalType::Headphones,
                             .alternates = {{3, 24}, {4, 32}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .feedbackEndpoint = 0x81,
                             .feedbackInterval = 4},
        .rates = {44100, 48000, 88200, 96000, 176400, 192000},
    });
}

}  // namespace sim::usb::profiles
