#include "sim/usb/descriptor_walk.h"

#include <set>
#include <stdexcept>
#include <string>

namespace sim::usb {

WalkResult WalkDescriptors(ByteView bytes) {
    WalkResult result;
    DescriptorRef context;
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < 2 || bytes[pos] < 2 || bytes[pos] > bytes.size() - pos) {
            result.stoppedEarly = true;
            break;
        }
        DescriptorRef d = context;
        d.offset = pos;
        d.bLength = bytes[pos];
        d.bDescriptorType = bytes[pos + 1];
        d.bDescriptorSubtype = d.bLength >= 3 ? bytes[pos + 2] : 0;
        if (d.bDescriptorType == DescriptorType::Interface && d.bLength >= 9) {
            context.interfaceNumber = bytes[pos + 2];
            context.alternateSetting = bytes[pos + 3];
            context.interfaceClass = bytes[pos + 5];
            context.interfaceSubClass = bytes[pos + 6];
            d.interfaceNumber = context.interfaceNumber;
            d.alternateSetting = context.alternateSetting;
            d.interfaceClass = context.interfaceClass;
            d.interfaceSubClass = context.interfaceSubClass;
        }
        result.descriptors.push_back(d);
        pos += d.bLength;
    }
    result.stopOffset = pos;
    return result;
}

DescriptorQuery DescriptorQuery::Interface(uint8_t number, uint8_t alternate) {
    return {.type = DescriptorType::Interface, .interfaceNumber = number, .alternateSetting = alternate};
}
DescriptorQuery DescriptorQuery::Entity(uint8_t id) {
    return {.type = DescriptorType::CsInterface, .entityId = id};
}
DescriptorQuery DescriptorQuery::AcHeader() {
    return {.type = DescriptorType::CsInterface, .subtype = AcSubtype::Header,
            .interfaceSubClass = AudioSubclass::AudioControl};
}
DescriptorQuery DescriptorQuery::AsGeneral(uint8_t number, uint8_t alternate) {
    return {.type = DescriptorType::CsInterface, .subtype = AsSubtype::General, .interfaceNumber = number,
            .alternateSetting = alternate};
}
DescriptorQuery DescriptorQuery::FormatType(uint8_t number, uint8_t alternate) {
    return {.type = DescriptorType::CsInterface, .subtype = AsSubtype::FormatType, .interfaceNumber = number,
            .alternateSetting = alternate};
}
DescriptorQuery DescriptorQuery::Endpoint(uint8_t address) {
    return {.type = DescriptorType::Endpoint, .endpointAddress = address};
}
DescriptorQuery DescriptorQuery::Endpoint(uint8_t address, uint8_t number, uint8_t alternate) {
    return {.type = DescriptorType::Endpoint, .interfaceNumber = number, .alternateSetting = alternate,
            .endpointAddress = address};
}
DescriptorQuery DescriptorQuery::CsEndpoint(uint8_t number, uint8_t alternate) {
    return {.type = DescriptorType::CsEndpoint, .subtype = EpGeneralSubtype, .interfaceNumber = number,
            .alternateSetting = alternate};
}

namespace {

bool InAudioControl(const DescriptorRef& d) {
    return d.interfaceClass == InterfaceClass::Audio && d.interfaceSubClass == AudioSubclass::AudioControl;
}

bool Matches(ByteView bytes, const DescriptorRef& d, const DescriptorQuery& q) {
    if (q.type && d.bDescriptorType != *q.type) return false;
    if (q.subtype && (d.bLength < 3 || d.bDescriptorSubtype != *q.subtype)) return false;
    if (q.interfaceNumber && d.interfaceNumber != *q.interfaceNumber) return false;
    if (q.alternateSetting && d.alternateSetting != *q.alternateSetting) return false;
    if (q.interfaceSubClass && d.interfaceSubClass != *q.interfaceSubClass) return false;
    if (q.entityId) {
        if (d.bDescriptorType != DescriptorType::CsInterface || !InAudioControl(d) || d.bLength < 4 ||
            d.bDescriptorSubtype == AcSubtype::Header || bytes[d.offset + 3] != *q.entityId) {
            return false;
        }
    }
    if (q.endpointAddress) {
        if (d.bDescriptorType != DescriptorType::Endpoint || d.bLength < 3 ||
            bytes[d.offset + 2] != *q.endpointAddress) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::optional<size_t> FindDescriptor(ByteView bytes, const DescriptorQuery& query) {
    unsigned seen = 0;
    for (const DescriptorRef& d : WalkDescriptors(bytes).descriptors) {
        if (!Matches(bytes, d, query)) continue;
        if (seen++ == query.nth) return d.offset;
    }
    return std::nullopt;
}

size_t RequireDescriptor(ByteView bytes, const DescriptorQuery& query) {
    std::optional<size_t> at = FindDescriptor(bytes, query);
    if (!at) throw std::out_of_range("no descriptor matches the query");
    return *at;
}

// ---- StreamFormat -------------------------------------------------------

bool StreamFormat::OffersRate(uint32_t rate) const {
    if (rateRange) return rate >= rateRange->tLowerSamFreq && rate <= rateRange->tUpperSamFreq;
    for (uint32_t r : rates) {
        if (r == rate) return true;
    }
    return false;
}

// ---- ConfigurationModel -----------------------------------------------------

ConfigurationModel::ConfigurationModel(ByteView bytes, uint8_t audioClass)
    : audioClass_(audioClass), bytes_(bytes.begin(), bytes.end()) {
    WalkResult walk = WalkDescriptors(bytes_);
    stoppedEarly = walk.stoppedEarly;
    if (bytes_.size() >= 9 && bytes_[1] == DescriptorType::Configuration) {
        bConfigurationValue = bytes_[5];
        bmAttributes = bytes_[7];
    }

    // The audio function's Audio Control interface: the first one whose next
    // interface number is a streaming interface of the class (a control or
    // MIDI function may come first), else the first one.
    std::set<uint8_t> streaming;
    std::vector<uint8_t> controls;
    for (const DescriptorRef& d : walk.descriptors) {
        const uint8_t* p = bytes_.data() + d.offset;
        if (d.bDescriptorType != DescriptorType::Interface || d.bLength < 9 || p[5] != audioClass_) continue;
        if (p[6] == AudioSubclass::AudioStreaming && p[3] == 0) streaming.insert(p[2]);
        if (p[6] == AudioSubclass::AudioControl && p[3] == 0) controls.push_back(p[2]);
    }
    for (uint8_t number : controls) {
        if (number < 0xFF && streaming.count(static_cast<uint8_t>(number + 1)) != 0) {
            acInterface = number;
            break;
        }
    }
    if (!acInterface && !controls.empty()) acInterface = controls.front();

    AlternateModel* current = nullptr;
    EndpointModel* lastEndpoint = nullptr;
    bool headerSeen = false;
    for (const DescriptorRef& d : walk.descriptors) {
        const uint8_t* p = bytes_.data() + d.offset;
        if (d.bDescriptorType == DescriptorType::Interface && d.bLength >= 9) {
            AlternateModel alt;
            alt.offset = d.offset;
            alt.bInterfaceNumber = p[2];
            alt.bAlternateSetting = p[3];
            alt.bNumEndpoints = p[4];
            alt.bInterfaceClass = p[5];
            alt.bInterfaceSubClass = p[6];
            alt.bInterfaceProtocol = p[7];
            alternates.push_back(alt);
            current = &alternates.back();
            lastEndpoint = nullptr;
            continue;
        }
        if (current == nullptr) continue;
        if (d.bDescriptorType == DescriptorType::Endpoint && d.bLength >= 7) {
            // Endpoints beyond bNumEndpoints are not part of this setting.
            if (current->endpoints.size() >= current->bNumEndpoints) {
                lastEndpoint = nullptr;
                continue;
            }
            EndpointModel ep;
            ep.offset = d.offset;
            ep.bLength = d.bLength;
            ep.bEndpointAddress = p[2];
            ep.bmAttributes = p[3];
            ep.wMaxPacketSize = GetLe16(p + 4);
            ep.bInterval = p[6];
            if (d.bLength >= 9) {
                ep.bRefresh = p[7];
                ep.bSynchAddress = p[8];
            }
            current->endpoints.push_back(ep);
            lastEndpoint = &current->endpoints.back();
            continue;
        }
        if (d.bDescriptorType == DescriptorType::CsEndpoint) {
            if (lastEndpoint != nullptr && !lastEndpoint->csEndpoint && d.bDescriptorSubtype == EpGeneralSubtype) {
                lastEndpoint->csEndpoint = d.offset;
            }
            continue;
        }
        if (d.bDescriptorType != DescriptorType::CsInterface || d.bLength < 3) continue;
        bool isAudio = current->bInterfaceClass == audioClass_;
        if (isAudio && current->bInterfaceSubClass == AudioSubclass::AudioControl &&
            current->bInterfaceNumber == acInterface.value_or(0xFF)) {
            if (d.bDescriptorSubtype == AcSubtype::Header) {
                if (!headerSeen && d.bLength >= 5) {
                    version = GetLe16(p + 3) == 0x0200 ? UacVersion::Uac2 : UacVersion::Uac1;
                    headerSeen = true;
                }
                continue;
            }
            if (d.bLength >= 4) entities.push_back({d.offset, d.bLength, d.bDescriptorSubtype, p[3]});
            continue;
        }
        if (isAudio && current->bInterfaceSubClass == AudioSubclass::AudioStreaming) {
            if (d.bDescriptorSubtype == AsSubtype::General && !current->asGeneral) current->asGeneral = d.offset;
            if (d.bDescriptorSubtype == AsSubtype::FormatType && !current->formatType) current->formatType = d.offset;
        }
    }
}

const AlternateModel* ConfigurationModel::FindAlternate(uint8_t number, uint8_t alternate) const {
    for (const AlternateModel& a : alternates) {
        if (a.bInterfaceNumber == number && a.bAlternateSetting == alternate) return &a;
    }
    return nullptr;
}

const EntityModel* ConfigurationModel::FindEntity(uint8_t id) const {
    for (const EntityModel& e : entities) {
        if (e.id == id) return &e;
    }
    return nullptr;
}

const AlternateModel* ConfigurationModel::AlternateWithEndpoint(uint8_t address) const {
    for (const AlternateModel& a : alternates) {
        for (const EndpointModel& ep : a.endpoints) {
            if (ep.bEndpointAddress == address) return &a;
        }
    }
    return nullptr;
}

std::vector<uint8_t> ConfigurationModel::InterfaceNumbers() const {
    std::set<uint8_t> numbers;
    for (const AlternateModel& a : alternates) numbers.insert(a.bInterfaceNumber);
    return {numbers.begin(), numbers.end()};
}

bool ConfigurationModel::IsStreamingInterface(uint8_t number) const {
    const AlternateModel* a = FindAlternate(number, 0);
    if (a == nullptr && !alternates.empty()) {
        for (const AlternateModel& alt : alternates) {
            if (alt.bInterfaceNumber == number) {
                a = &alt;
                break;
            }
        }
    }
    return a != nullptr && a->bInterfaceClass == audioClass_ &&
           a->bInterfaceSubClass == AudioSubclass::AudioStreaming;
}

uint8_t ConfigurationModel::EntityByte(const EntityModel& e, size_t index, uint8_t fallback) const {
    return index < e.bLength ? bytes_[e.offset + index] : fallback;
}
uint16_t ConfigurationModel::EntityLe16(const EntityModel& e, size_t index) const {
    return static_cast<uint16_t>(EntityByte(e, index) | (EntityByte(e, index + 1) << 8));
}
uint32_t ConfigurationModel::EntityLe32(const EntityModel& e, size_t index) const {
    return static_cast<uint32_t>(EntityLe16(e, index)) | (static_cast<uint32_t>(EntityLe16(e, index + 2)) << 16);
}

StreamFormat ConfigurationModel::FormatOf(const AlternateModel& alt) const {
    StreamFormat f;
    auto field = [&](std::optional<size_t> at, size_t index) -> uint8_t {
        if (!at) return 0;
        return index < bytes_[*at] ? bytes_[*at + index] : 0;
    };
    f.terminalLink = field(alt.asGeneral, 3);
    if (version == UacVersion::Uac2) {
        f.channels = field(alt.asGeneral, 10);
        f.subslotBytes = field(alt.formatType, 4);
        f.bitResolution = field(alt.formatType, 5);
        return f;
    }
    f.channels = field(alt.formatType, 4);
    f.subslotBytes = field(alt.formatType, 5);
    f.bitResolution = field(alt.formatType, 6);
    if (!alt.formatType) return f;
    size_t at = *alt.formatType;
    uint8_t length = bytes_[at];
    uint8_t count = field(alt.formatType, 7);
    if (count == 0) {
        if (length >= 14) f.rateRange = SamFreqRange{GetLe24(&bytes_[at + 8]), GetLe24(&bytes_[at + 11])};
    } else {
        for (uint8_t i = 0; i < count && 8u + 3u * (i + 1u) <= length; ++i) {
            f.rates.push_back(GetLe24(&bytes_[at + 8 + 3 * i]));
        }
    }
    return f;
}

}  // namespace sim::usb
