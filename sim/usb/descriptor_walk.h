// Walking and finding descriptors in a configuration descriptor set, and the
// simulated device's own model of its configuration.
//
// The walk never trusts the bytes: it stops at a descriptor whose bLength is
// below 2 or that runs past the end of the buffer, and reports that it did.
// A simulated device built from damaged bytes therefore knows only what a
// careful reader could make of them, and never reads out of bounds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "sim/usb/descriptors.h"

namespace sim::usb {

using ByteView = std::span<const uint8_t>;

struct DescriptorRef {
    size_t offset = 0;
    uint8_t bLength = 0;
    uint8_t bDescriptorType = 0;
    uint8_t bDescriptorSubtype = 0;  // byte 2; 0 when the descriptor is shorter
    // The interface descriptor in force at this point (-1 before the first).
    int interfaceNumber = -1;
    int alternateSetting = -1;
    uint8_t interfaceClass = 0;
    uint8_t interfaceSubClass = 0;
};

struct WalkResult {
    std::vector<DescriptorRef> descriptors;
    bool stoppedEarly = false;  // a bLength below 2 or a descriptor past the end
    size_t stopOffset = 0;      // where the walk ended
};

WalkResult WalkDescriptors(ByteView bytes);

// Every set field must match. entityId matches byte 3 of class-specific
// descriptors of an Audio Control interface (terminals, units, clocks);
// endpointAddress matches endpoint descriptors. nth picks among matches.
struct DescriptorQuery {
    std::optional<uint8_t> type;
    std::optional<uint8_t> subtype;
    std::optional<uint8_t> interfaceNumber;
    std::optional<uint8_t> alternateSetting;
    std::optional<uint8_t> interfaceSubClass;  // of the enclosing interface
    std::optional<uint8_t> entityId;
    std::optional<uint8_t> endpointAddress;
    unsigned nth = 0;

    static DescriptorQuery Interface(uint8_t number, uint8_t alternate);
    static DescriptorQuery Entity(uint8_t id);
    static DescriptorQuery AcHeader();
    static DescriptorQuery AsGeneral(uint8_t number, uint8_t alternate);
    static DescriptorQuery FormatType(uint8_t number, uint8_t alternate);
    static DescriptorQuery Endpoint(uint8_t address);
    static DescriptorQuery Endpoint(uint8_t address, uint8_t number, uint8_t alternate);
    static DescriptorQuery CsEndpoint(uint8_t number, uint8_t alternate);
};

std::optional<size_t> FindDescriptor(ByteView bytes, const DescriptorQuery& query);
// As FindDescriptor, but a miss throws std::out_of_range: for tests that
// damage a descriptor they know is there.
size_t RequireDescriptor(ByteView bytes, const DescriptorQuery& query);

// ---- The device's model of its configuration ---------------------------------

struct EndpointModel {
    size_t offset = 0;
    uint8_t bLength = 0;
    uint8_t bEndpointAddress = 0;
    uint8_t bmAttributes = 0;
    uint16_t wMaxPacketSize = 0;
    uint8_t bInterval = 0;
    uint8_t bRefresh = 0;       // 9-byte form only
    uint8_t bSynchAddress = 0;  // 9-byte form only
    std::optional<size_t> csEndpoint;  // the class-specific endpoint descriptor after it
};

struct AlternateModel {
    size_t offset = 0;
    uint8_t bInterfaceNumber = 0;
    uint8_t bAlternateSetting = 0;
    uint8_t bNumEndpoints = 0;
    uint8_t bInterfaceClass = 0;
    uint8_t bInterfaceSubClass = 0;
    uint8_t bInterfaceProtocol = 0;
    std::vector<EndpointModel> endpoints;  // those actually present, at most bNumEndpoints
    std::optional<size_t> asGeneral;
    std::optional<size_t> formatType;
};

struct EntityModel {
    size_t offset = 0;
    uint8_t bLength = 0;
    uint8_t subtype = 0;
    uint8_t id = 0;
};

// What an alternate setting streams, read with every field bounded by the
// descriptor's own length (fields it lacks read as 0).
struct StreamFormat {
    uint8_t terminalLink = 0;
    uint8_t channels = 0;
    uint8_t subslotBytes = 0;
    uint8_t bitResolution = 0;
    std::vector<uint32_t> rates;             // 1.0 discrete rates
    std::optional<SamFreqRange> rateRange;   // 1.0 continuous range
    bool Valid() const { return channels != 0 && subslotBytes != 0; }
    uint32_t FrameBytes() const { return static_cast<uint32_t>(channels) * subslotBytes; }
    bool OffersRate(uint32_t rate) const;
};

class ConfigurationModel {
public:
    ConfigurationModel() = default;
    // audioClass: the interface class the device's audio interfaces carry
    // (a vendor-class device keeps the audio layout under class 0xFF).
    explicit ConfigurationModel(ByteView bytes, uint8_t audioClass = InterfaceClass::Audio);

    uint8_t AudioClass() const { return audioClass_; }

    bool stoppedEarly = false;
    uint8_t bConfigurationValue = 0;
    uint8_t bmAttributes = 0;
    UacVersion version = UacVersion::Uac1;
    std::optional<uint8_t> acInterface;  // the audio function's Audio Control interface
    std::vector<AlternateModel> alternates;  // every interface descriptor, in order
    std::vector<EntityModel> entities;       // class-specific AC descriptors but the header

    const AlternateModel* FindAlternate(uint8_t number, uint8_t alternate) const;
    const EntityModel* FindEntity(uint8_t id) const;
    // The alternate setting holding this endpoint address, on this interface
    // and alternate when given.
    const AlternateModel* AlternateWithEndpoint(uint8_t address) const;
    std::vector<uint8_t> InterfaceNumbers() const;
    bool IsStreamingInterface(uint8_t number) const;

    // Byte `index` of the entity's descriptor, or fallback when the
    // descriptor is shorter.
    uint8_t EntityByte(const EntityModel& e, size_t index, uint8_t fallback = 0) const;
    uint16_t EntityLe16(const EntityModel& e, size_t index) const;
    uint32_t EntityLe32(const EntityModel& e, size_t index) const;

    StreamFormat FormatOf(const AlternateModel& alt) const;
    ByteView Raw() const { return bytes_; }

private:
    uint8_t audioClass_ = InterfaceClass::Audio;
    std::vector<uint8_t> bytes_;
};

}  // namespace sim::usb
