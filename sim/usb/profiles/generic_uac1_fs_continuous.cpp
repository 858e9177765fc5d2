// Generic USB Audio 1.0 full-speed device whose formats give continuous
// rate ranges (bSamFreqType 0) instead of lists: render 8-96 kHz, capture
// 8-48 kHz, both endpoints with the sampling-frequency control.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1ContinuousRates() {
    return MakeClassDevice({
        .name = "generic-uac1-fs-continuous",
        .description = "USB Audio 1.0 full speed, 2 in / 2 out, continuous rates: render 8-96 kHz, "
                       "capture 8-48 kHz",
        .version = UacVersion::Uac1,
        .speed = UsbSpeed::Full,
        .idProduct = 0x000C,
        .manufacturer = u"Test Audio",
        .product = u"UAC1 Variable Rate Audio",
        .serial = u"U1V-000C",
        .render = StreamLayout{.channels = 2,
                             .alternates = {{2, 16}, {3, 24}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Adaptive,
                             .continuousRates = SamFreqRange{8000, 96000}},
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::Microphone,
                              .alternates = {{2, 16}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .continuousRates = SamFreqRange{8000, 48000}},
    });
}

}  // namespace sim::usb::profiles
