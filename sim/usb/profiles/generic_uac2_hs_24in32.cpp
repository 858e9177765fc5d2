// Generic USB Audio 2.0 high-speed interface that carries 24-bit samples in
// 4-byte subslots in both directions, the most common professional format,
// with a 16-bit setting beside it; asynchronous with explicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2Hs24In32() {
    StreamLayout stream{.channels = 2,
                        .alternates = {{4, 24}, {2, 16}},
                        .dataEndpoint = 0x01,
                        .sync = SyncType::Async};
    StreamLayout render = stream;
    render.terminalType = TerminalType::LineConnector;
    render.feedbackEndpoint = 0x81;
    StreamLayout capture = stream;
    capture.terminalType = TerminalType::LineConnector;
    capture.dataEndpoint = 0x82;
    return MakeClassDevice({
        .name = "generic-uac2-hs-24in32",
        .description = "USB Audio 2.0 high speed, 2 in / 2 out, 24-bit samples in 4-byte subslots (and 16/2), "
                       "44.1-192 kHz, explicit feedback",
        .idProduct = 0x0010,
        .manufacturer = u"Test Audio",
        .product = u"UAC2 24in32",
        .serial = u"U2W-0010",
        .render = render,
        .capture = capture,
        .rates = {44100, 48000, 88200, 96000, 176400, 192000},
    });
}

}  // namespace sim::usb::profiles
