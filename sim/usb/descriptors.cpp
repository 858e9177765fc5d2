#include "sim/usb/descriptors.h"

#include <set>
#include <stdexcept>

namespace sim::usb {

void PutLe16(Bytes& out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}
void PutLe24(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
    out.push_back(static_cast<uint8_t>(value >> 16));
}
void PutLe32(Bytes& out, uint32_t value) {
    PutLe16(out, static_cast<uint16_t>(value));
    PutLe16(out, static_cast<uint16_t>(value >> 16));
}
uint16_t GetLe16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t GetLe24(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16);
}
uint32_t GetLe32(const uint8_t* p) {
    return static_cast<uint32_t>(GetLe16(p)) | (static_cast<uint32_t>(GetLe16(p + 2)) << 16);
}

namespace {

// Starts a descriptor whose bLength is set by Finish.
Bytes Begin(uint8_t type) { return Bytes{0, type}; }
Bytes BeginCs(uint8_t type, uint8_t subtype) { return Bytes{0, type, subtype}; }
Bytes Finish(Bytes d) {
    if (d.size() > 0xFF) throw std::length_error("descriptor longer than 255 bytes");
    d[0] = static_cast<uint8_t>(d.size());
    return d;
}
uint8_t PinCount(const std::optional<uint8_t>& given, size_t actual) {
    if (given) return *given;
    if (actual > 0xFF) throw std::length_error("too many input pins");
    return static_cast<uint8_t>(actual);
}
void PutControls(Bytes& d, UacVersion v, uint8_t controlSize, uint32_t controls) {
    if (v == UacVersion::Uac2) {
        PutLe32(d, controls);
        return;
    }
    for (uint8_t i = 0; i < controlSize; ++i) d.push_back(i < 4 ? static_cast<uint8_t>(controls >> (8 * i)) : 0);
}

}  // namespace

Bytes DeviceDescriptor(const DeviceFields& f) {
    Bytes d = Begin(DescriptorType::Device);
    PutLe16(d, f.bcdUSB);
    d.push_back(f.bDeviceClass);
    d.push_back(f.bDeviceSubClass);
    d.push_back(f.bDeviceProtocol);
    d.push_back(f.bMaxPacketSize0);
    PutLe16(d, f.idVendor);
    PutLe16(d, f.idProduct);
    PutLe16(d, f.bcdDevice);
    d.push_back(f.iManufacturer);
    d.push_back(f.iProduct);
    d.push_back(f.iSerialNumber);
    d.push_back(f.bNumConfigurations);
    return Finish(std::move(d));
}

Bytes EndpointDescriptor(const EndpointFields& f, uint8_t bLength) {
    if (bLength < 7) throw std::invalid_argument("an endpoint descriptor has at least 7 bytes");
    Bytes d = Begin(DescriptorType::Endpoint);
    d.push_back(f.bEndpointAddress);
    d.push_back(f.bmAttributes);
    PutLe16(d, f.wMaxPacketSize);
    d.push_back(f.bInterval);
    d.push_back(f.bRefresh);
    d.push_back(f.bSynchAddress);
    d.resize(bLength, 0);
    d[0] = bLength;
    return d;
}

Bytes AcHeaderDescriptor(UacVersion v, const AcHeaderFields& f, uint16_t totalLength,
                         const std::vector<uint8_t>& collection) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::Header);
    uint16_t bcd = f.bcdADC != 0 ? f.bcdADC : (v == UacVersion::Uac2 ? 0x0200 : 0x0100);
    PutLe16(d, bcd);
    if (v == UacVersion::Uac2) {
        d.push_back(f.bCategory);
        PutLe16(d, totalLength);
        d.push_back(f.bmControls);
    } else {
        PutLe16(d, totalLength);
        d.push_back(static_cast<uint8_t>(collection.size()));
        d.insert(d.end(), collection.begin(), collection.end());
    }
    return Finish(std::move(d));
}

Bytes InputTerminalDescriptor(UacVersion v, const InputTerminalFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::InputTerminal);
    d.push_back(f.bTerminalID);
    PutLe16(d, f.wTerminalType);
    d.push_back(f.bAssocTerminal);
    if (v == UacVersion::Uac2) {
        d.push_back(f.bCSourceID);
        d.push_back(f.bNrChannels);
        PutLe32(d, f.bmChannelConfig);
        d.push_back(f.iChannelNames);
        PutLe16(d, f.bmControls);
    } else {
        d.push_back(f.bNrChannels);
        PutLe16(d, static_cast<uint16_t>(f.bmChannelConfig));
        d.push_back(f.iChannelNames);
    }
    d.push_back(f.iTerminal);
    return Finish(std::move(d));
}

Bytes OutputTerminalDescriptor(UacVersion v, const OutputTerminalFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::OutputTerminal);
    d.push_back(f.bTerminalID);
    PutLe16(d, f.wTerminalType);
    d.push_back(f.bAssocTerminal);
    d.push_back(f.bSourceID);
    if (v == UacVersion::Uac2) {
        d.push_back(f.bCSourceID);
        PutLe16(d, f.bmControls);
    }
    d.push_back(f.iTerminal);
    return Finish(std::move(d));
}

Bytes FeatureUnitDescriptor(UacVersion v, const FeatureUnitFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::FeatureUnit);
    d.push_back(f.bUnitID);
    d.push_back(f.bSourceID);
    if (v == UacVersion::Uac1) d.push_back(f.bControlSize);
    for (uint32_t c : f.bmaControls) PutControls(d, v, f.bControlSize, c);
    d.push_back(f.iFeature);
    return Finish(std::move(d));
}

Bytes ClockSourceDescriptor(const ClockSourceFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::ClockSource);
    d.push_back(f.bClockID);
    d.push_back(f.bmAttributes);
    d.push_back(f.bmControls);
    d.push_back(f.bAssocTerminal);
    d.push_back(f.iClockSource);
    return Finish(std::move(d));
}

Bytes ClockSelectorDescriptor(const ClockSelectorFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::ClockSelector);
    d.push_back(f.bClockID);
    d.push_back(PinCount(f.bNrInPins, f.baCSourceID.size()));
    d.insert(d.end(), f.baCSourceID.begin(), f.baCSourceID.end());
    d.push_back(f.bmControls);
    d.push_back(f.iClockSelector);
    return Finish(std::move(d));
}

Bytes ClockMultiplierDescriptor(const ClockMultiplierFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::ClockMultiplier);
    d.push_back(f.bClockID);
    d.push_back(f.bCSourceID);
    d.push_back(f.bmControls);
    d.push_back(f.iClockMultiplier);
    return Finish(std::move(d));
}

Bytes SelectorUnitDescriptor(UacVersion v, const SelectorUnitFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::SelectorUnit);
    d.push_back(f.bUnitID);
    d.push_back(PinCount(f.bNrInPins, f.baSourceID.size()));
    d.insert(d.end(), f.baSourceID.begin(), f.baSourceID.end());
    if (v == UacVersion::Uac2) d.push_back(f.bmControls);
    d.push_back(f.iSelector);
    return Finish(std::move(d));
}

Bytes MixerUnitDescriptor(UacVersion v, const MixerUnitFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AcSubtype::MixerUnit);
    d.push_back(f.bUnitID);
    d.push_back(PinCount(std::nullopt, f.baSourceID.size()));
    d.insert(d.end(), f.baSourceID.begin(), f.baSourceID.end());
    d.push_back(f.bNrChannels);
    if (v == UacVersion::Uac2) {
        PutLe32(d, f.bmChannelConfig);
    } else {
        PutLe16(d, static_cast<uint16_t>(f.bmChannelConfig));
    }
    d.push_back(f.iChannelNames);
    d.insert(d.end(), f.bmMixerControls.begin(), f.bmMixerControls.end());
    if (v == UacVersion::Uac2) d.push_back(f.bmControls);
    d.push_back(f.iMixer);
    return Finish(std::move(d));
}

Bytes ProcessingUnitDescriptor(UacVersion v, const ProcessingUnitFields& f, bool extension) {
    uint8_t subtype;
    if (v == UacVersion::Uac2) {
        subtype = extension ? AcSubtype::Uac2ExtensionUnit : AcSubtype::Uac2ProcessingUnit;
    } else {
        subtype = extension ? AcSubtype::Uac1ExtensionUnit : AcSubtype::Uac1ProcessingUnit;
    }
    Bytes d = BeginCs(DescriptorType::CsInterface, subtype);
    d.push_back(f.bUnitID);
    PutLe16(d, f.wProcessType);  // wExtensionCode for extension units
    d.push_back(PinCount(std::nullopt, f.baSourceID.size()));
    d.insert(d.end(), f.baSourceID.begin(), f.baSourceID.end());
    d.push_back(f.bNrChannels);
    if (v == UacVersion::Uac2) {
        PutLe32(d, f.bmChannelConfig);
        d.push_back(f.iChannelNames);
        if (extension) {
            d.push_back(static_cast<uint8_t>(f.bmControls2));
        } else {
            PutLe16(d, f.bmControls2);
        }
    } else {
        PutLe16(d, static_cast<uint16_t>(f.bmChannelConfig));
        d.push_back(f.iChannelNames);
        d.push_back(static_cast<uint8_t>(f.bmControls1.size()));
        d.insert(d.end(), f.bmControls1.begin(), f.bmControls1.end());
    }
    d.push_back(f.iProcessing);
    if (!extension) d.insert(d.end(), f.processSpecific.begin(), f.processSpecific.end());
    return Finish(std::move(d));
}

Bytes AsGeneralDescriptor(UacVersion v, const AsGeneralFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AsSubtype::General);
    d.push_back(f.bTerminalLink);
    if (v == UacVersion::Uac2) {
        d.push_back(f.bmControls);
        d.push_back(f.bFormatType);
        PutLe32(d, f.bmFormats);
        d.push_back(f.bNrChannels);
        PutLe32(d, f.bmChannelConfig);
        d.push_back(f.iChannelNames);
    } else {
        d.push_back(f.bDelay);
        PutLe16(d, f.wFormatTag);
    }
    return Finish(std::move(d));
}

Bytes FormatTypeIDescriptor(UacVersion v, const FormatTypeIFields& f) {
    Bytes d = BeginCs(DescriptorType::CsInterface, AsSubtype::FormatType);
    d.push_back(f.bFormatType);
    if (v == UacVersion::Uac2) {
        d.push_back(f.bSubslotSize);
        d.push_back(f.bBitResolution);
        return Finish(std::move(d));
    }
    d.push_back(f.bNrChannels);
    d.push_back(f.bSubslotSize);
    d.push_back(f.bBitResolution);
    if (f.continuous) {
        d.push_back(f.bSamFreqType.value_or(0));
        PutLe24(d, f.continuous->tLowerSamFreq);
        PutLe24(d, f.continuous->tUpperSamFreq);
    } else {
        d.push_back(f.bSamFreqType.value_or(static_cast<uint8_t>(f.tSamFreq.size())));
        for (uint32_t rate : f.tSamFreq) PutLe24(d, rate);
    }
    return Finish(std::move(d));
}

Bytes CsIsoEndpointDescriptor(UacVersion v, const CsIsoEndpointFields& f) {
    Bytes d = BeginCs(DescriptorType::CsEndpoint, EpGeneralSubtype);
    d.push_back(f.bmAttributes);
    if (v == UacVersion::Uac2) d.push_back(f.bmControls);
    d.push_back(f.bLockDelayUnits);
    PutLe16(d, f.wLockDelay);
    return Finish(std::move(d));
}

Bytes LangIdDescriptor(const std::vector<uint16_t>& langIds) {
    Bytes d = Begin(DescriptorType::String);
    for (uint16_t id : langIds) PutLe16(d, id);
    return Finish(std::move(d));
}

Bytes StringDescriptor(std::u16string_view text) {
    Bytes d = Begin(DescriptorType::String);
    for (char16_t c : text) PutLe16(d, static_cast<uint16_t>(c));
    return Finish(std::move(d));
}

std::u16string Utf16(std::string_view ascii) {
    std::u16string s;
    s.reserve(ascii.size());
    for (char c : ascii) s.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return s;
}

// ---- ConfigurationBuilder ---------------------------------------------------

ConfigurationBuilder::ConfigurationBuilder(UacVersion version, UsbSpeed speed)
    : version_(version), speed_(speed) {}

ConfigurationBuilder& ConfigurationBuilder::Add(Item item) {
    items_.push_back(std::move(item));
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::Configuration(const ConfigurationFields& f) {
    config_ = f;
    return *this;
}

ConfigurationBuilder& ConfigurationBuilder::InterfaceAssociation(const InterfaceAssociationFields& f) {
    Bytes d = Begin(DescriptorType::InterfaceAssociation);
    d.push_back(f.bFirstInterface);
    d.push_back(f.bInterfaceCount.value_or(0));
    d.push_back(f.bFunctionClass);
    d.push_back(f.bFunctionSubClass);
    d.push_back(f.bFunctionProtocol);
    d.push_back(f.iFunction);
    return Add({Kind::Iad, Finish(std::move(d)), !f.bInterfaceCount.has_value()});
}

ConfigurationBuilder& ConfigurationBuilder::Interface(const InterfaceFields& f) {
    Bytes d = Begin(DescriptorType::Interface);
    d.push_back(f.bInterfaceNumber);
    d.push_back(f.bAlternateSetting);
    d.push_back(f.bNumEndpoints.value_or(0));
    d.push_back(f.bInterfaceClass);
    d.push_back(f.bInterfaceSubClass);
    d.push_back(f.bInterfaceProtocol);
    d.push_back(f.iInterface);
    return Add({Kind::Interface, Finish(std::move(d)), !f.bNumEndpoints.has_value()});
}

ConfigurationBuilder& ConfigurationBuilder::AcInterface(uint8_t bInterfaceNumber, uint8_t iInterface,
                                                        const AcHeaderFields& header) {
    Interface({.bInterfaceNumber = bInterfaceNumber,
               .bAlternateSetting = 0,
               .bNumEndpoints = std::nullopt,
               .bInterfaceClass = InterfaceClass::Audio,
               .bInterfaceSubClass = AudioSubclass::AudioControl,
               .bInterfaceProtocol = version_ == UacVersion::Uac2 ? Uac2InterfaceProtocol : uint8_t{0},
               .iInterface = iInterface});
    std::vector<uint8_t> collection = header.baInterfaceNr.value_or(std::vector<uint8_t>{});
    Item item{Kind::AcHeader, AcHeaderDescriptor(version_, header, header.wTotalLength.value_or(0), collection)};
    item.header = header;
    item.autoTotal = !header.wTotalLength.has_value();
    item.autoCollection = version_ == UacVersion::Uac1 && !header.baInterfaceNr.has_value();
    return Add(std::move(item));
}

ConfigurationBuilder& ConfigurationBuilder::InputTerminal(const InputTerminalFields& f) {
    return Add({Kind::Other, InputTerminalDescriptor(version_, f)});
}
ConfigurationBuilder& ConfigurationBuilder::OutputTerminal(const OutputTerminalFields& f) {
    return Add({Kind::Other, OutputTerminalDescriptor(version_, f)});
}
ConfigurationBuilder& ConfigurationBuilder::FeatureUnit(const FeatureUnitFields& f) {
    return Add({Kind::Other, FeatureUnitDescriptor(version_, f)});
}
ConfigurationBuilder& ConfigurationBuilder::ClockSource(const ClockSourceFields& f) {
    return Add({Kind::Other, ClockSourceDescriptor(f)});
}
ConfigurationBuilder& ConfigurationBuilder::ClockSelector(const ClockSelectorFields& f) {
    return Add({Kind::Other, ClockSelectorDescriptor(f)});
}
ConfigurationBuilder& ConfigurationBuilder::ClockMultiplier(const ClockMultiplierFields& f) {
    return Add({Kind::Other, ClockMultiplierDescriptor(f)});
}
ConfigurationBuilder& ConfigurationBuilder::SelectorUnit(const SelectorUnitFields& f) {
    return Add({Kind::Other, SelectorUnitDescriptor(version_, f)});
}
ConfigurationBuilder& ConfigurationBuilder::MixerUnit(const MixerUnitFields& f) {
    return Add({Kind::Other, MixerUnitDescriptor(version_, f)});
}
ConfigurationBuilder& ConfigurationBuilder::ProcessingUnit(const ProcessingUnitFields& f) {
    return Add({Kind::Other, ProcessingUnitDescriptor(version_, f, false)});
}
ConfigurationBuilder& ConfigurationBuilder::ExtensionUnit(const ProcessingUnitFields& f) {
    return Add({Kind::Other, ProcessingUnitDescriptor(version_, f, true)});
}

ConfigurationBuilder& ConfigurationBuilder::AsInterface(uint8_t bInterfaceNumber, uint8_t bAlternateSetting,
                                                        uint8_t iInterface,
                                                        std::optional<uint8_t> bNumEndpoints) {
    return Interface({.bInterfaceNumber = bInterfaceNumber,
                      .bAlternateSetting = bAlternateSetting,
                      .bNumEndpoints = bNumEndpoints,
                      .bInterfaceClass = InterfaceClass::Audio,
                      .bInterfaceSubClass = AudioSubclass::AudioStreaming,
                      .bInterfaceProtocol =
                          version_ == UacVersion::Uac2 ? Uac2InterfaceProtocol : uint8_t{0},
                      .iInterface = iInterface});
}

ConfigurationBuilder& ConfigurationBuilder::AsGeneral(const AsGeneralFields& f) {
    return Add({Kind::Other, AsGeneralDescriptor(version_, f)});
}
ConfigurationBuilder& ConfigurationBuilder::FormatTypeI(const FormatTypeIFields& f) {
    return Add({Kind::Other, FormatTypeIDescriptor(version_, f)});
}

bool ConfigurationBuilder::InStreamingInterface() const {
    for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
        if (it->kind == Kind::Interface) {
            return it->bytes[5] == InterfaceClass::Audio && it->bytes[6] == AudioSubclass::AudioStreaming;
        }
    }
    return false;
}

ConfigurationBuilder& ConfigurationBuilder::Endpoint(const EndpointFields& f) {
    uint8_t length = f.bLength.value_or(version_ == UacVersion::Uac1 && InStreamingInterface() ? 9 : 7);
    return Add({Kind::Endpoint, EndpointDescriptor(f, length)});
}

ConfigurationBuilder& ConfigurationBuilder::CsIsoEndpoint(const CsIsoEndpointFields& f) {
    return Add({Kind::Other, CsIsoEndpointDescriptor(version_, f)});
}

ConfigurationBuilder& ConfigurationBuilder::Raw(Bytes descriptor) {
    Kind kind = Kind::Other;
    if (descriptor.size() >= 2 && descriptor[1] == DescriptorType::Interface) kind = Kind::Interface;
    if (descriptor.size() >= 2 && descriptor[1] == DescriptorType::Endpoint) kind = Kind::Endpoint;
    return Add({kind, std::move(descriptor)});
}

Bytes ConfigurationBuilder::Build() const {
    std::vector<Bytes> bytes;
    bytes.reserve(items_.size());
    for (const Item& item : items_) bytes.push_back(item.bytes);

    auto isInterface = [&](size_t j) { return items_[j].kind == Kind::Interface && bytes[j].size() >= 9; };
    auto isAudioInterface = [&](size_t j, uint8_t subclass) {
        return isInterface(j) && bytes[j][5] == InterfaceClass::Audio && bytes[j][6] == subclass;
    };

    // A 1.0 header lists the streaming interfaces of its function, which
    // changes its length: settle that before any offset is computed.
    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        if (item.kind != Kind::AcHeader || !item.autoCollection) continue;
        std::vector<uint8_t> collection;
        for (size_t j = i + 1; j < items_.size(); ++j) {
            if (isAudioInterface(j, AudioSubclass::AudioControl) || items_[j].kind == Kind::Iad) break;
            if (isAudioInterface(j, AudioSubclass::AudioStreaming) && bytes[j][3] == 0) {
                collection.push_back(bytes[j][2]);
            }
        }
        bytes[i] = AcHeaderDescriptor(version_, item.header, item.header.wTotalLength.value_or(0), collection);
    }

    std::vector<size_t> offset(items_.size());
    size_t total = 9;
    for (size_t i = 0; i < items_.size(); ++i) {
        offset[i] = total;
        total += bytes[i].size();
    }
    if (total > 0xFFFF && !config_.wTotalLength) throw std::length_error("configuration longer than 65535 bytes");

    std::set<uint8_t> interfaceNumbers;
    for (size_t i = 0; i < items_.size(); ++i) {
        if (isInterface(i)) interfaceNumbers.insert(bytes[i][2]);
    }

    for (size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        Bytes& b = bytes[i];
        if (item.kind == Kind::Interface && item.autoCount && b.size() >= 5) {
            size_t endpoints = 0;
            for (size_t j = i + 1; j < items_.size() && !isInterface(j) && items_[j].kind != Kind::Iad; ++j) {
                if (items_[j].kind == Kind::Endpoint) ++endpoints;
            }
            b[4] = static_cast<uint8_t>(endpoints);
        }
        if (item.kind == Kind::Iad && item.autoCount) {
            // The interfaces of the function's class that follow the
            // association, up to the next association or another class.
            std::set<uint8_t> members;
            for (size_t j = i + 1; j < items_.size() && items_[j].kind != Kind::Iad; ++j) {
                if (!isInterface(j)) continue;
                if (bytes[j][5] != b[4]) break;
                members.insert(bytes[j][2]);
            }
            b[3] = static_cast<uint8_t>(members.size());
        }
        if (item.kind == Kind::AcHeader && item.autoTotal) {
            // The class-specific block runs from the header to the next
            // interface (or association) descriptor.
            size_t end = total;
            for (size_t j = i + 1; j < items_.size(); ++j) {
                if (isInterface(j) || items_[j].kind == Kind::Iad) {
                    end = offset[j];
                    break;
                }
            }
            uint16_t blockLength = static_cast<uint16_t>(end - offset[i]);
            size_t at = version_ == UacVersion::Uac2 ? 6 : 5;
            b[at] = static_cast<uint8_t>(blockLength);
            b[at + 1] = static_cast<uint8_t>(blockLength >> 8);
        }
    }

    Bytes out = Begin(DescriptorType::Configuration);
    PutLe16(out, config_.wTotalLength.value_or(static_cast<uint16_t>(total)));
    out.push_back(config_.bNumInterfaces.value_or(static_cast<uint8_t>(interfaceNumbers.size())));
    out.push_back(config_.bConfigurationValue);
    out.push_back(config_.iConfiguration);
    out.push_back(config_.bmAttributes);
    out.push_back(config_.bMaxPower);
    out[0] = 9;
    for (const Bytes& b : bytes) out.insert(out.end(), b.begin(), b.end());
    return out;
}

}  // namespace sim::usb
