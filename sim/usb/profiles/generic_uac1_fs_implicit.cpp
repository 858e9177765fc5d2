// Generic USB Audio 1.0 full-speed duplex device paced by implicit
// feedback: the render endpoint is asynchronous without a synch endpoint
// (the host follows the capture stream's packet sizes), and the capture
// endpoint has no sampling-frequency control; the render endpoint's control
// sets the device's one clock for both.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1FullSpeedImplicit() {
    return MakeClassDevice({
        .name = "generic-uac1-fs-implicit",
        .description = "USB Audio 1.0 full speed, 2 in / 2 out, 44.1/48 kHz, implicit feedback, capture without "
                       "frequency control",
        .version = UacVersion::Uac1,
        .speed = UsbSpeed::Full,
        .idProduct = 0x0011,
        .manufacturer = u"Test Audio",
        .product = u"UAC1 Implicit Duplex",
        .serial = u"U1I-0011",
        .render = StreamLayout{.channels = 2,
                               .terminalType = TerminalType::Headphones,
                               .alternates = {{2, 16}},
                               .dataEndpoint = 0x01,
                               .sync = SyncType::Async,
                               .rates = {44100, 48000},
                               .samplingFreqControl = true},
        .capture = StreamLayout{.channels = 2,
                                .terminalType = TerminalType::Microphone,
                                .alternates = {{2, 16}},
                                .dataEndpoint = 0x82,
                                .sync = SyncType::Async,
                                .rates = {44100, 48000},
                                .samplingFreqControl = false},
    });
}

}  // namespace sim::usb::profiles
