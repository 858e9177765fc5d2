// Quirk device 0x054C/0x09D5: a USB Audio 1.0 full-speed headset with a
// HID interface for its buttons. Its driver owns the whole device and
// configures every interface, the HID one too. Stereo adaptive playback and
// mono capture at 48 kHz only.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile Quirk054C09D5() {
    return MakeClassDevice({
        .name = "quirk-054c-09d5",
        .description = "1.0 full-speed headset (0x054C/0x09D5): HID buttons configured with the audio function, "
                       "2 out / 1 in, 48 kHz only",
        .version = UacVersion::Uac1,
        .speed = UsbSpeed::Full,
        .idVendor = 0x054C,
        .idProduct = 0x09D5,
        .bcdDevice = 0x0100,
        .manufacturer = u"Vendor 054C",
        .product = u"USB Headset 09D5",
        .serial = u"054C09D5-5521",
        .render = StreamLayout{.channels = 2,
                             .terminalType = TerminalType::Headphones,
                             .alternates = {{2, 16}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Adaptive,
                             .rates = {48000}},
        .capture = StreamLayout{.channels = 1,
                              .terminalType = TerminalType::Microphone,
                              .alternates = {{2, 16}},
                              .dataEndpoint = 0x82,
                              .sync = SyncType::Async,
                              .rates = {48000},
                              .samplingFreqControl = false},
        .extras = {ExtraInterface::Hid},
    });
}

}  // namespace sim::usb::profiles
