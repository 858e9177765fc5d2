/*
 * Turns a streaming layout into an ordered run of ConfigurationBuilder calls, working out the data
 * endpoint's wMaxPacketSize for each format on the way. AddStreamingInterface hands the interval,
 * top rate and bytes per audio frame to DataPacketSize, which returns the encoded field or throws
 * std::invalid_argument when the stream cannot fit. No state is kept here: the result lands in the
 * builder, whose version and speed also choose between the 1.0 and 2.0 values.
 */
#include "sim/usb/audio_function.h"

#include <stdexcept>

namespace sim::usb {

namespace {

constexpr uint32_t HighSpeedMaxTransaction = 1024;
constexpr uint32_t HighSpeedMaxTransactions = 3;
constexpr uint32_t FullSpeedMaxIsoPacket = 1023;

}  // namespace

// At high speed with bInterval 1, 48000 Hz and 4-byte frames, 48000 / 8000 gives 6 frames, plus
// one is 7, so the result is 28 bytes.
uint16_t DataPacketSize(UsbSpeed speed, uint8_t bInterval, uint32_t maxRateHz, uint32_t frameBytes) {
    // bInterval is an exponent, so 4 means 8 units. Values outside 1 to 16 are clamped, which
    // keeps the shift between 0 and 15.
    uint32_t intervalUnits = 1u << (bInterval < 1 ? 0 : (bInterval > 16 ? 15 : bInterval - 1));
    uint64_t unitsPerSecond = speed == UsbSpeed::High ? 8000 : 1000;
    // Frames in one service interval, rounded up, plus one.
    uint64_t frames = (static_cast<uint64_t>(maxRateHz) * intervalUnits + unitsPerSecond - 1) / unitsPerSecond + 1;
    uint64_t bytes = frames * frameBytes;
    if (speed == UsbSpeed::Full) {
        if (bytes > FullSpeedMaxIsoPacket) throw std::invalid_argument("stream too wide for full speed");
        return static_cast<uint16_t>(bytes);
    }
    uint32_t transactions = static_cast<uint32_t>((bytes + HighSpeedMaxTransaction - 1) / HighSpeedMaxTransaction);
    if (transactions > HighSpeedMaxTransactions) throw std::invalid_argument("stream too wide for one endpoint");
    if (transactions <= 1) return static_cast<uint16_t>(bytes);
    // Cannot exceed 1024, because the transaction count was itself rounded up: 1568 bytes become
    // two transactions of 784.
    uint32_t perTransaction = static_cast<uint32_t>((bytes + transactions - 1) / transactions);
    return HighBandwidthPacketSize(static_cast<uint16_t>(perTransaction), static_cast<uint8_t>(transactions));
}

void AddStreamingInterface(ConfigurationBuilder& b, const StreamingInterfaceLayout& layout) {
    bool uac2 = b.Version() == UacVersion::Uac2;
    b.AsInterface(layout.interfaceNumber, 0, layout.iInterface);
    uint8_t alternate = 1;
    for (const AltSettingFormat& alt : layout.alternates) {
        uint8_t channels = alt.channels.value_or(layout.channels);
        // This rate alone sizes the endpoint and the rate lists are not consulted, so it must
        // cover the highest rate offered.
        uint32_t maxRateHz = alt.maxRateHz.value_or(layout.maxRateHz);
        b.AsInterface(layout.interfaceNumber, alternate++, layout.iInterface);
        // A setting with its own channel count reports channel config 0, since the interface's
        // mask describes a different set of channels.
        b.AsGeneral({.bTerminalLink = layout.terminalLink,
                     .bDelay = 1,
                     .wFormatTag = alt.wFormatTag,
                     .bmControls = 0,
                     .bFormatType = FormatTypeI,
                     .bmFormats = alt.bmFormats,
                     .bNrChannels = channels,
                     .bmChannelConfig = alt.channels ? 0 : layout.channelConfig,
                     .iChannelNames = 0});
        b.FormatTypeI({.bFormatType = FormatTypeI,
                       .bNrChannels = channels,
                       .bSubslotSize = alt.subslotBytes,
                       .bBitResolution = alt.bitResolution,
                       .tSamFreq = alt.rates.empty() ? layout.rates : alt.rates,
                       .continuous = layout.continuousRates});
        uint32_t frameBytes = static_cast<uint32_t>(channels) * alt.subslotBytes;
        b.Endpoint({.bEndpointAddress = layout.dataEndpoint,
                    .bmAttributes = IsoAttributes(layout.sync, layout.usage),
                    .wMaxPacketSize = DataPacketSize(b.Speed(), layout.bInterval, maxRateHz, frameBytes),
                    .bInterval = layout.bInterval,
                    .bRefresh = 0,
                    .bSynchAddress = !uac2 && layout.feedbackEndpoint ? *layout.feedbackEndpoint : uint8_t{0}});
        // Belongs to the data endpoint just added, so it must come before the feedback endpoint.
        b.CsIsoEndpoint({.bmAttributes = !uac2 && layout.samplingFreqControl ? uint8_t{0x01} : uint8_t{0}});
        if (layout.feedbackEndpoint) {
            bool highSpeed = b.Speed() == UsbSpeed::High;
            // Feedback values take 4 bytes (16.16) at high speed and 3 bytes (10.14) at full
            // speed.
            b.Endpoint({.bEndpointAddress = *layout.feedbackEndpoint,
                        .bmAttributes = IsoAttributes(SyncType::None, UsageType::Feedback),
                        .wMaxPacketSize = static_cast<uint16_t>(highSpeed ? 4 : 3),
                        .bInterval = uac2 ? layout.feedbackInterval : uint8_t{1},
                        .bRefresh = uac2 ? uint8_t{0} : layout.feedbackInterval,
                        .bSynchAddress = 0});
        }
    }
}

}  // namespace sim::usb
