// Generic USB Audio 2.0 high-speed interface whose clock answers RANGE with
// one continuous subrange (8-192 kHz in 1 Hz steps) instead of a list of
// rates; asynchronous with explicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2HsContinuous() {
    StreamLayout render{.channels = 2,
                        .terminalType = TerminalType::Speaker,
                        .alternates = {{4, 24}, {2, 16}},
                        .dataEndpoint = 0x01,
                        .sync = SyncType::Async,
                        .feedbackEndpoint = 0x81};
    StreamLayout capture{.channels = 2,
                         .terminalType = TerminalType::Microphone,
                         .alternates = {{4, 24}, {2, 16}},
                         .dataEndpoint = 0x82,
                         .sync = SyncType::Async};
    return MakeClassDevice({
        .name = "generic-uac2-hs-continuous",
        .description = "USB Audio 2.0 high speed, 2 in / 2 out, one continuous clock subrange 8-192 kHz "
                       "(resolution 1 Hz), explicit feedback",
        .idProduct = 0x0015,
        .manufacturer = u"Test Audio",
        .product = u"UAC2 Continuous Clock",
        .serial = u"U2C-0015",
        .render = render,
        .capture = capture,
        .rateRanges = {{8000, 192000, 1}},
    });
}

}  // namespace sim::usb::profiles
