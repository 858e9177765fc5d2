// Quirk device 0x20B1/0x0002: a USB Audio 2.0 class device with a
// firmware-update interface beside the audio function. Its driver owns the
// whole device and configures every interface, the firmware-update one
// too. Asynchronous render with explicit feedback, up to 192 kHz.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Quirk20B10002() {
    return MakeClassDevice({
        .name = "quirk-20b1-0002",
        .description = "class device (0x20B1/0x0002): explicit feedback, firmware-update interface configured "
                       "with the audio function, 2 in / 2 out, 44.1-192 kHz",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idVendor = 0x20B1,
        .idProduct = 0x0002,
        .bcdDevice = 0x0620,
        .manufacturer = u"Vendor 20B1",
        .product = u"USB Audio 2.0 Device",
        .serial = u"20B1-0002-0419",
        .render = StreamLayout{.channels = 2,
                             .terminalType = TerminalType::Speaker,
                             .alternates = {{2, 16}, {3, 24}, {4, 32}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .feedbackEndpoint = 0x81,
                             .feedbackInterval = 4},
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::LineConnector,
                              .alternates = {{2, 16}, {3, 24}, {4, 32}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async},
        .rates = {44100, 48000, 88200, 96000, 176400, 192000},
        .extras = {ExtraInterface::Dfu},
    });
}

}  // namespace sim::usb::profiles
