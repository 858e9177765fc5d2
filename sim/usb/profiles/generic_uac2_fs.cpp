// Generic USB Audio 2.0 device at full speed: 1 ms packets, 10.14 feedback
// in 3 bytes once per frame, 2 in / 2 out up to 96 kHz.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

// Describes the device as plain data and leaves the building of descriptors and behaviour to
// MakeClassDevice; the rates stand outside both stream layouts because a UAC2 rate belongs to a
// clock, not to a stream.
Profile GenericUac2FullSpeed() {
    // The largest format sets the packet load: 96 frames per 1 ms at 96 kHz, times 2 channels and
    // 3 bytes, is 576 bytes, within the 1023-byte full-speed isochronous limit.
    return MakeClassDevice({
        .name = "generic-uac2-fs",
        .description = "USB Audio 2.0 full speed, 2 in / 2 out, 44.1/48/96 kHz, explicit 10.14 feedback",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::Full,
        .idProduct = 0x0006,
        .manufacturer = u"Test Audio",
        .product = u"UAC2 Full Speed Audio",
        .serial = u"U2F-0006",
        .render = StreamLayout{.channels = 2,
                             .alternates = {{2, 16}, {3, 24}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .feedbackEndpoint = 0x81,
                             .feedbackInterval = 1},
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::Microphone,
                              .alternates = {{2, 16}, {3, 24}},
                              .dataEndpoint = 0x82},
        .rates = {44100, 48000, 96000},
    });
}

}  // namespace sim::usb::profiles
