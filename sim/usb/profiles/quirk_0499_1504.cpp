// Quirk device 0x0499/0x1504: an audio interface whose audio function
// follows the USB Audio 2.0 layout under the vendor-specific class code,
// beside a vendor-specific port with two bulk endpoints (its MIDI and
// remote-control link). The vendor's driver owns the whole device and
// configures every interface. Asynchronous render with explicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Quirk04991504() {
    return MakeClassDevice({
        .name = "quirk-0499-1504",
        .description = "vendor-class interface (0x0499/0x1504): 2.0 layout under class 0xFF, explicit feedback, "
                       "4 in / 4 out, 44.1-192 kHz, vendor bulk port",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idVendor = 0x0499,
        .idProduct = 0x1504,
        .bcdDevice = 0x0105,
        .manufacturer = u"Vendor 0499",
        .product = u"USB Audio Interface 1504",
        .serial = u"0499-1504-00A3",
        .deviceClass = InterfaceClass::VendorSpecific,
        .render = StreamLayout{.channels = 4,
                             .terminalType = TerminalType::LineConnector,
                             .alternates = {{3, 24}, {4, 32}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .feedbackEndpoint = 0x81,
                             .feedbackInterval = 4},
        .capture = StreamLayout{.channels = 4,
                              .terminalType = TerminalType::LineConnector,
                              .alternates = {{3, 24}, {4, 32}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async},
        .rates = {44100, 48000, 88200, 96000, 176400, 192000},
        .extras = {ExtraInterface::VendorBulk},
        .audioInterfaceClass = InterfaceClass::VendorSpecific,
    });
}

}  // namespace sim::usb::profiles
