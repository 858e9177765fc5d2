// Generic USB Audio 2.0 high-speed device with high-bandwidth endpoints:
// 16 in / 16 out up to 192 kHz need more than one 1024-byte transaction per
// microframe, so both data endpoints declare two (wMaxPacketSize 0x0C00,
// 2048 bytes per microframe).
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2HighBandwidth() {
    constexpr uint16_t TwoFullTransactions = HighBandwidthPacketSize(1024, 2);
    static_assert(TwoFullTransactions == 0x0C00);
    return MakeClassDevice({
        .name = "generic-uac2-hs-high-bandwidth",
        .description = "USB Audio 2.0 high speed, 16 in / 16 out, 44.1-192 kHz, high-bandwidth data endpoints "
                       "(wMaxPacketSize 0x0C00), explicit feedback",
        .version = UacVersion::Uac2,
        .speed = UsbSpeed::High,
        .idProduct = 0x0007,
        .manufacturer = u"Test Audio",
        .product = u"UAC2 16x16 Audio",
        .serial = u"U2H-0007",
        .render = StreamLayout{.channels = 16,
                             .terminalType = TerminalType::LineConnector,
                             .alternates = {{3, 24}, {4, 32}},
                             .dataEndpoint = 0x01,
                             .sync = SyncType::Async,
                             .feedbackEndpoint = 0x81,
                             .feedbackInterval = 4,
                             .wMaxPacketSize = TwoFullTransactions},
        .capture = StreamLayout{.channels = 16,
                              .terminalType = TerminalType::LineConnector,
                              .alternates = {{3, 24}, {4, 32}},
                              .dataEndpoint = 0x82,
                              .wMaxPacketSize = TwoFullTransactions},
        .rates = {44100, 48000, 88200, 96000, 176400, 192000},
    });
}

}  // namespace sim::usb::profiles
