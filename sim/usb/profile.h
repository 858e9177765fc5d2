// Profile: everything a simulated USB device is built from: its descriptors
// as bytes, its strings per language, and the behaviour that descriptors do
// not carry (clock ranges and settling time, volume ranges, connectors, the
// vendor stream-mode request, FIFO depth, drift).
//
// Profiles are data: each lives in sim/usb/profiles/ and is built with the
// descriptor builder. FindProfile and ProfileNames give the registry that the
// tool's --device option and the tests use.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/usb/descriptors.h"
#include "sim/usb/iso_endpoint.h"

namespace sim::usb {

// A UAC 2.0 sampling-frequency subrange, as the RANGE request returns it.
struct RateSubrange {
    uint32_t dMIN = 0;
    uint32_t dMAX = 0;
    uint32_t dRES = 0;
};

struct ClockBehaviour {
    uint8_t clockId = 0;
    uint32_t initialHz = 48000;
    std::vector<RateSubrange> ranges;
    uint64_t validDelayHns = 0;  // CLOCK_VALID reads false this long after each SET CUR
    uint64_t validFromHns = 0;   // ... and until this time after power-up
};

// A UAC volume subrange in 1/256 dB.
struct VolumeSubrange {
    int16_t wMIN = 0;
    int16_t wMAX = 0;
    uint16_t wRES = 0;
};

struct FeatureUnitBehaviour {
    uint8_t unitId = 0;
    std::vector<VolumeSubrange> volumeRanges;  // every channel; empty: -127..0 dB in 1 dB steps
    int16_t initialVolume = 0;
    bool initialMute = false;
};

// The cluster a UAC 2.0 terminal's connector control reports; bNrChannels 0
// means nothing is plugged in.
struct ConnectorState {
    uint8_t bNrChannels = 2;
    uint32_t bmChannelConfig = 0x3;
    uint8_t iChannelNames = 0;
};

struct ConnectorBehaviour {
    uint8_t terminalId = 0;
    ConnectorState state;
};

// The vendor request that sets a streaming interface's stream mode: wValue
// is the mode (0 PCM, 1 native DSD), the low byte of wIndex the interface.
struct StreamModeRequest {
    bool supported = false;  // otherwise the device stalls it
    uint8_t bmRequestType = 0x41;
    uint8_t bRequest = 0x00;
    uint16_t maxMode = 1;
};

struct DescriptorKey {
    uint8_t type = 0;
    uint8_t index = 0;
    uint16_t langId = 0;  // strings only
    auto operator<=>(const DescriptorKey&) const = default;
};

struct StringTable {
    std::vector<uint16_t> langIds;  // empty: the device has no string descriptors
    std::map<std::pair<uint16_t, uint8_t>, std::u16string> strings;

    // Adds text under index for a language (listed in langIds if new).
    void Set(uint8_t index, std::u16string_view text, uint16_t langId = LangIdEnglishUs);
    const std::u16string* Find(uint8_t index, uint16_t langId) const;
};

struct DeviceBehaviour {
    std::vector<ClockBehaviour> clocks;
    std::vector<FeatureUnitBehaviour> featureUnits;
    std::vector<ConnectorBehaviour> connectors;
    StreamModeRequest streamMode;
    double driftPpm = 0.0;  // of every sample clock of the device
    // A 1.0 endpoint without the sampling-frequency control still answers
    // GET_CUR with its fixed rate (otherwise it stalls).
    bool uac1GetCurWithoutControl = true;
    RenderFifoConfig renderFifo;
    FeedbackOptions feedback;
};

struct Profile {
    std::string name;
    std::string description;
    UsbSpeed speed = UsbSpeed::High;
    Bytes deviceDescriptor;
    Bytes configuration;
    StringTable strings;
    // Replies that take precedence over the above for GET_DESCRIPTOR (a
    // device qualifier, or a malformed string descriptor).
    std::map<DescriptorKey, Bytes> rawDescriptors;
    DeviceBehaviour behaviour;
};

// The registry. Names are lower case, e.g. "fenlow-0c91".
const Profile* FindProfile(std::string_view name);
std::vector<std::string> ProfileNames();

}  // namespace sim::usb
