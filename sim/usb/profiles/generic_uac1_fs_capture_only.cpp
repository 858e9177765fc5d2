// Generic USB Audio 1.0 full-speed recording-only device: one stereo
// capture interface at 44.1 or 48 kHz with the sampling-frequency control,
// no render.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1CaptureOnly() {
    return MakeClassDevice({
        .name = "generic-uac1-fs-capture-only",
        .description = "USB Audio 1.0 full speed, capture only (2 in), 44.1/48 kHz",
        .version = UacVersion::Uac1,
        .speed = UsbSpeed::Full,
        .idProduct = 0x0009,
        .manufacturer = u"Test Audio",
        .product = u"UAC1 Microphone",
        .serial = u"U1C-0009",
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::Microphone,
                              .alternates = {{2, 16}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .rates = {44100, 48000}},
    });
}

}  // namespace sim::usb::profiles
