// Quirk device 0x0944/0x020A: a USB Audio 2.0 class device with a HID
// interface for its controls outside the audio function; its driver
// configures the audio interfaces only. Render is paced by implicit
// feedback from the capture endpoint, and the device's packets stray by up
// to two frames from the nominal count, so both data endpoints leave room
// for two extra frames (the driver's extra-packet rule sizes for that).
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Quirk0944020A() {
    constexpr uint8_t StrayFrames = 2;
    return MakeClassDevice({
        .name = "quirk-0944-020a",
        .description = "class device (0x0944/0x020A): implicit feedback, packets up to two frames off nominal, "
                       "HID controls beside the audio function, 2 in / 2 out, 44.1/48 kHz",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idVendor = 0x0944,
        .idProduct = 0x020A,
        .bcdDevice = 0x0100,
        .manufacturer = u"Vendor 0944",
        .product = u"USB Audio Device 020A",
        .serial = u"0944-020A-1B7",
        .render = StreamLayout{.channels = 2,
                             .terminalType = TerminalType::Speaker,
                             .alternates = {{3, 24}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .extraFrames = StrayFrames},
        .capture = StreamLayout{.channels = 2,
                              .terminalType = TerminalType::LineConnector,
                              .alternates = {{3, 24}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .usage = UsageType::ImplicitFeedbackData,
                              .extraFrames = StrayFrames},
        .rates = {44100, 48000},
        .extras = {ExtraInterface::Hid},
    });
}

}  // namespace sim::usb::profiles
