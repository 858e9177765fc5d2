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

// The ratio a 2.0 clock multiplier answers for its numerator and
// denominator controls; a multiplier without a row answers 1/1.
struct MultiplierBehaviour {
    uint8_t clockId = 0;
    uint16_t numerator = 1;
    uint16_t denominator = 1;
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

// A reply the device itself gets wrong, whoever asks: part of what the
// device is, unlike the faults a test adds to one Device. Each set field
// must equal the setup packet's; the first matching fault decides.
struct ReplyFault {
    std::optional<uint8_t> bmRequestType;
    std::optional<uint8_t> bRequest;
    std::optional<uint16_t> wValue;
    std::optional<uint16_t> wIndex;
    enum class Kind : uint8_t {
        ShortReply,    // the true reply cut to replyLimit bytes
        ReplaceReply,  // `reply` instead of the true one (cut to wLength)
    } kind = Kind::ShortReply;
    uint16_t replyLimit = 0;
    Bytes reply;
    uint32_t times = 0;  // replies it spoils, counted from power-up; 0: every one
};

// What the device's converters add at one rate: an input sample is sampled
// inputFrames before the capture stream carries it, and a frame the render
// FIFO plays is heard outputFrames later.
struct ConverterDelay {
    uint32_t rateHz = 0;
    uint32_t inputFrames = 0;
    uint32_t outputFrames = 0;
};

struct DeviceBehaviour {
    // bInterfaceClass of the audio function's interfaces. Some devices
    // follow the audio class layout (subclass 1 control, 2 streaming) under
    // the vendor-specific class code 0xFF, so that only their own driver
    // binds to them.
    uint8_t audioInterfaceClass = InterfaceClass::Audio;
    // Armed on a Device by profiles::InstallReplyFaults (profiles/profiles.h).
    std::vector<ReplyFault> replyFaults;
    std::vector<ClockBehaviour> clocks;
    std::vector<MultiplierBehaviour> multipliers;
    std::vector<FeatureUnitBehaviour> featureUnits;
    std::vector<ConnectorBehaviour> connectors;
    StreamModeRequest streamMode;
    double driftPpm = 0.0;  // of every sample clock of the device
    // A 1.0 endpoint without the sampling-frequency control still answers
    // GET_CUR with its fixed rate (otherwise it stalls).
    bool uac1GetCurWithoutControl = true;
    RenderFifoConfig renderFifo;
    FeedbackOptions feedback;
    // Per rate; a rate not listed has none.
    std::vector<ConverterDelay> converterDelays;
};

struct Profile {
    std::string name;
    std::string description;
    UsbSpeed speed = UsbSpeed::High;
    Bytes deviceDescriptor;
    Bytes configuration;
    // Configurations 1.. of a device with several (bNumConfigurations > 1):
    // GET_DESCRIPTOR(configuration, i) returns configuration i.
    std::vector<Bytes> moreConfigurations;
    StringTable strings;
    // Replies that take precedence over the above for GET_DESCRIPTOR (a
    // device qualifier, or a malformed string descriptor).
    std::map<DescriptorKey, Bytes> rawDescriptors;
    DeviceBehaviour behaviour;
};

// The registry. Names are lower case, e.g. "fenlow-0c91". Every profile
// belongs to one group; FindProfile finds them all.
enum class ProfileGroup : uint8_t {
    Standard,   // well-formed class devices: the Fenlow models and generic devices
    Quirk,      // devices the driver knows by vendor and product ID ("quirk-<vid>-<pid>")
    Malformed,  // damaged descriptor sets and faulty replies ("malformed-..."), built from good profiles
    // Well-formed class devices kept out of Standard because code written
    // for that set reads every 1.0 format's rates as a list (these have
    // continuous ranges).
    Extra,
};

const Profile* FindProfile(std::string_view name);
std::optional<ProfileGroup> GroupOf(std::string_view name);
std::vector<std::string> ProfileNames();  // the Standard group
std::vector<std::string> ProfileNames(ProfileGroup group);
std::vector<std::string> QuirkProfileNames();
std::vector<std::string> MalformedProfileNames();
std::vector<std::string> AllProfileNames();  // every group, in registry order

// Built-in profiles changed in one field (profiles/edited.cpp), named
// "edit-...": outside every group, so lists of the registry leave them out.
const Profile* FindEditedProfile(std::string_view name);
std::vector<std::string> EditedProfileNames();

}  // namespace sim::usb
