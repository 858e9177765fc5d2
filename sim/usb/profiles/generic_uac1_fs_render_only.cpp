// Generic USB Audio 1.0 full-speed playback-only device: one adaptive
// stereo render interface at 44.1 or 48 kHz, no capture.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1RenderOnly() {
    return MakeClassDevice({
        .name = "generic-uac1-fs-render-only",
        .description = "USB Audio 1.0 full speed, render only (2 out), adaptive, 44.1/48 kHz",
        .version = UacVersion::Uac1,
        .speed = UsbSpeed::Full,
        .idProduct = 0x0008,
        .manufacturer = u"Test Audio",
        .product = u"UAC1 Speaker",
        .serial = u"U1R-0008",
        .render = StreamLayout{.channels = 2,
                             .alternates = {{2, 16}, {3, 24}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Adaptive,
                             .rates = {44100, 48000}},
    });
}

}  // namespace sim::usb::profiles
