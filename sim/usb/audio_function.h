// Helpers that profiles use to describe a streaming interface in a few
// lines: alternate setting 0 without endpoints, then one alternate setting
// per format with its AS_GENERAL, FORMAT_TYPE, data endpoint (sized for the
// highest rate), class-specific endpoint and optional feedback endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "sim/usb/descriptors.h"

namespace sim::usb {

struct AltSettingFormat {
    uint8_t subslotBytes = 2;
    uint8_t bitResolution = 16;
    uint32_t bmFormats = Uac2Format::Pcm;   // 2.0
    uint16_t wFormatTag = Uac1Format::Pcm;  // 1.0
    // This setting's own channel count and highest rate (a device that
    // trades channels for rate), instead of the interface's.
    std::optional<uint8_t> channels;
    std::optional<uint32_t> maxRateHz;
    // 1.0: this setting's own rate list, instead of the interface's (a
    // device that trades sample size for rate).
    std::vector<uint32_t> rates;
};

struct StreamingInterfaceLayout {
    uint8_t interfaceNumber = 1;
    uint8_t terminalLink = 0;
    uint8_t channels = 2;
    uint32_t channelConfig = 0x3;
    std::vector<AltSettingFormat> alternates;
    uint8_t dataEndpoint = 0x01;  // bit 7 gives the direction
    SyncType sync = SyncType::Async;
    UsageType usage = UsageType::Data;
    uint8_t bInterval = 1;
    uint32_t maxRateHz = 48000;  // sizes wMaxPacketSize
    // Explicit feedback: 2.0 feedback endpoint (bInterval), or 1.0 synch
    // endpoint named by the data endpoint's bSynchAddress (bRefresh).
    std::optional<uint8_t> feedbackEndpoint;
    uint8_t feedbackInterval = 4;  // 2.0: bInterval; 1.0: bRefresh
    // 1.0 only: the rates of every alternate setting and the endpoint's
    // sampling-frequency control.
    std::vector<uint32_t> rates;
    std::optional<SamFreqRange> continuousRates;
    bool samplingFreqControl = true;
    uint8_t iInterface = 0;
};

// Bytes one service interval needs at the highest rate, with room for one
// extra frame; high-bandwidth above 1024 bytes at high speed.
uint16_t DataPacketSize(UsbSpeed speed, uint8_t bInterval, uint32_t maxRateHz, uint32_t frameBytes);

void AddStreamingInterface(ConfigurationBuilder& b, const StreamingInterfaceLayout& layout);

}  // namespace sim::usb
