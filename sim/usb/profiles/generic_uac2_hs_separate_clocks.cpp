// Generic USB Audio 2.0 high-speed device whose directions run on clocks of
// their own: render terminals on clock 10, capture terminals on clock 11
// (each settable apart), so render and capture share no clock.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2SeparateClocks() {
    return MakeClassDevice({
        .name = "generic-uac2-hs-separate-clocks",
        .description = "USB Audio 2.0 high speed, 2 in / 2 out, render on clock 10 and capture on clock 11, "
                       "44.1-96 kHz, explicit feedback",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idProduct = 0x000B,
        .manufacturer = u"Test Audio",
        .product = u"UAC2 Two-Clock Audio",
        .serial = u"U2S-000B",
        .render = StreamLayout{.channels = 2,
                             .alternates = {{3, 24}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .feedbackEndpoint = 0x81,
                             .feedbackInterval = 4},
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::Microphone,
                              .alternates = {{3, 24}},
                              .dataEndpoint = 0x82},
        .rates = {44100, 48000, 88200, 96000},
        .separateClocks = true,
        .captureRates = {44100, 48000, 88200, 96000},
    });
}

}  // namespace sim::usb::profiles
