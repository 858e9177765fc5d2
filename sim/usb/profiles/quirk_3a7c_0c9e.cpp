// Quirk device 0x3A7C/0x0C9E: an earlier Quorvix interface driven only by
// the vendor's own driver. Its interfaces follow the USB Audio 2.0 layout
// under the vendor-specific class code, so the whole device (its control
// port too) belongs to that driver, which configures every interface.
//
// Render is synchronous without a feedback endpoint: the host paces it by
// the rate's frame pattern. Each render packet starts with a 32-bit
// little-endian byte count before its audio bytes, so the data endpoint
// leaves 4 bytes of room for it; the device checks every count.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Quirk3A7C0C9E() {
    constexpr uint8_t LengthPrefixBytes = 4;
    return MakeClassDevice({
        .name = "quirk-3a7c-0c9e",
        .description = "vendor-class interface (0x3A7C/0x0C9E): 2.0 layout under class 0xFF, synchronous render "
                       "without feedback, length-prefixed render packets, 2 in / 2 out, 44.1-96 kHz",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idVendor = 0x3A7C,
        .idProduct = 0x0C9E,
        .bcdDevice = 0x0210,
        .manufacturer = u"Quorvix",
        .product = u"Quorvix USB Audio Interface",
        .serial = u"QX0C9E-004417",
        .deviceClass = InterfaceClass::VendorSpecific,
        .render = StreamLayout{.channels = 2,
                             .terminalType = TerminalType::LineConnector,
                             .alternates = {{2, 16}, {3, 24}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Sync,
                             .extraBytes = LengthPrefixBytes},
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::LineConnector,
                              .alternates = {{2, 16}, {3, 24}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async},
        .rates = {44100, 48000, 88200, 96000},
        .extras = {ExtraInterface::VendorBulk},
        .audioInterfaceClass = InterfaceClass::VendorSpecific,
        .lengthPrefixedRender = true,
    });
}

}  // namespace sim::usb::profiles
