// Generic USB Audio 1.0 full-speed duplex device whose sample size follows
// the rate, as many small interfaces offer it: 24-bit samples in 3 bytes at
// 44.1 and 48 kHz, 16-bit samples in 2 bytes at 88.2 and 96 kHz, each an
// alternate setting with its own rate list, in both directions. A rate
// change across 48 kHz changes the samples of every stream; asynchronous
// render with a 3-byte synch endpoint.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1FullSpeedWidthByRate() {
    const std::vector<AltSettingFormat> alternates{
        {.subslotBytes = 3, .bitResolution = 24, .rates = {44100, 48000}},
        {.subslotBytes = 2, .bitResolution = 16, .rates = {88200, 96000}},
    };
    return MakeClassDevice({
        .name = "generic-uac1-fs-width-by-rate",
        .description = "USB Audio 1.0 full speed, 2 in / 2 out, 24/3 at 44.1/48 kHz and 16/2 at 88.2/96 kHz, "
                       "async render with 3-byte synch endpoint",
        .version = UacVersion::Uac1,
        .speed = UsbSpeed::Full,
        .idProduct = 0x0016,
        .manufacturer = u"Test Audio",
        .product = u"UAC1 Width By Rate",
        .serial = u"U1W-0016",
        .render = StreamLayout{.channels = 2,
                               .terminalType = TerminalType::LineConnector,
                               .alternates = alternates,
                               .dataEndpoint = 0x01,
                               .sync = SyncType::Async,
                               .feedbackEndpoint = 0x81,
                               .feedbackInterval = 2,
                               .rates = {44100, 48000, 88200, 96000},
                               .samplingFreqControl = true},
        .capture = StreamLayout{.channels = 2,
                                .terminalType = TerminalType::LineConnector,
                                .alternates = alternates,
                                .dataEndpoint = 0x82,
                                .sync = SyncType::Async,
                                .rates = {44100, 48000, 88200, 96000},
                                .samplingFreqControl = true},
    });
}

}  // namespace sim::usb::profiles
