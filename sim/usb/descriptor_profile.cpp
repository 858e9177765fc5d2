#include "sim/usb/descriptor_profile.h"

#include <filesystem>

#include "sim/usb/descriptor_layout.h"
#include "sim/usb/descriptor_walk.h"

namespace sim::usb {

namespace {

constexpr size_t DeviceDescriptorLength = 18;
constexpr size_t ConfigurationHeaderLength = 9;
constexpr uint16_t MadeUpVendorId = 0x1209;
constexpr uint16_t MadeUpProductId = 0xFFFF;

bool IsDeviceDescriptor(const Bytes& b) {
    return b.size() >= DeviceDescriptorLength && b[0] == DeviceDescriptorLength && b[1] == DescriptorType::Device;
}

// Configurations one after the other, each as long as its wTotalLength says;
// a length that does not fit leaves the rest to the configuration it starts.
std::vector<Bytes> SplitConfigurations(const Bytes& bytes) {
    std::vector<Bytes> configurations;
    size_t at = 0;
    while (at < bytes.size()) {
        size_t rest = bytes.size() - at;
        size_t length = rest;
        if (rest >= ConfigurationHeaderLength && bytes[at + 1] == DescriptorType::Configuration) {
            size_t total = GetLe16(&bytes[at + 2]);
            size_t next = at + total;
            if (total >= ConfigurationHeaderLength && total < rest && next + 1 < bytes.size() &&
                bytes[next + 1] == DescriptorType::Configuration) {
                length = total;
            }
        }
        configurations.emplace_back(bytes.begin() + at, bytes.begin() + at + length);
        at += length;
    }
    return configurations;
}

// The class code the audio function's interfaces carry: the audio class,
// or the vendor-specific code where the layout is the audio class's.
uint8_t AudioClassOf(const Bytes& configuration) {
    ConfigurationModel audio(configuration, InterfaceClass::Audio);
    if (audio.acInterface) return InterfaceClass::Audio;
    ConfigurationModel vendor(configuration, InterfaceClass::VendorSpecific);
    return vendor.acInterface ? InterfaceClass::VendorSpecific : InterfaceClass::Audio;
}

// 2.0 functions and high-bandwidth endpoints need high speed; a 1.0
// function is taken for full speed, as nearly all are.
UsbSpeed InferSpeed(const ConfigurationModel& m) {
    if (m.version == UacVersion::Uac2) return UsbSpeed::High;
    for (const AlternateModel& alt : m.alternates) {
        for (const EndpointModel& ep : alt.endpoints) {
            if ((ep.wMaxPacketSize & 0x1800) != 0 || (ep.wMaxPacketSize & 0x7FF) > 1023) return UsbSpeed::High;
        }
    }
    return UsbSpeed::Full;
}

// A real device answers every string index its descriptors name. Where
// the text for one is not known (bytes alone, or a dump made without the
// right to read strings), a placeholder shows the index and the field that
// names it; an index no descriptor names stalls. A device whose indices are
// all 0 gets no LANGID list either: it has no strings.
void AddPlaceholderStrings(const std::vector<Bytes>& configurations, Profile* p) {
    std::vector<NamedStringIndex> named =
        StringIndicesOf(p->deviceDescriptor, configurations, p->behaviour.audioInterfaceClass);
    uint16_t langId = p->strings.langIds.empty() ? LangIdEnglishUs : p->strings.langIds.front();
    for (const NamedStringIndex& n : named) {
        if (p->strings.Find(n.index, langId)) continue;
        std::string text = "String " + std::to_string(n.index) + " (" + n.field + ")";
        p->strings.Set(n.index, std::u16string(text.begin(), text.end()), langId);
    }
}

}  // namespace

bool ProfileFromDescriptors(const DescriptorFileResult& file, std::string name, Profile* profile,
                            std::string* error) {
    Bytes bytes = file.bytes;
    Profile p;
    p.name = std::move(name);
    std::vector<Bytes> configurations = file.configurations;
    if (!configurations.empty()) {
        // Text that kept the descriptors apart.
        p.deviceDescriptor = file.device;
    } else {
        if (IsDeviceDescriptor(bytes)) {
            p.deviceDescriptor.assign(bytes.begin(), bytes.begin() + DeviceDescriptorLength);
            bytes.erase(bytes.begin(), bytes.begin() + DeviceDescriptorLength);
        }
        if (bytes.empty()) {
            *error = "no configuration descriptor after the device descriptor";
            return false;
        }
        configurations = SplitConfigurations(bytes);
    }
    p.configuration = configurations.front();
    p.moreConfigurations.assign(configurations.begin() + 1, configurations.end());
    p.behaviour.audioInterfaceClass = AudioClassOf(p.configuration);
    ConfigurationModel model(p.configuration, p.behaviour.audioInterfaceClass);
    p.speed = file.speed ? *file.speed : InferSpeed(model);
    if (p.deviceDescriptor.empty()) {
        DeviceFields f{.bcdUSB = 0x0200,
                       .idVendor = MadeUpVendorId,
                       .idProduct = MadeUpProductId,
                       .bNumConfigurations = static_cast<uint8_t>(configurations.size())};
        bool iad = FindDescriptor(p.configuration, {.type = DescriptorType::InterfaceAssociation}).has_value();
        p.deviceDescriptor = DeviceDescriptor(iad ? IadDeviceClass(f) : f);
    }
    if (file.strings) p.strings = *file.strings;
    AddPlaceholderStrings(configurations, &p);
    p.description = "made from descriptors";
    *profile = std::move(p);
    return true;
}

bool ProfileFromDescriptorFile(const std::string& path, Profile* profile, std::string* error,
                               std::vector<std::string>* notes) {
    DescriptorFileResult file = ReadDescriptorFile(path);
    if (!file.ok) {
        *error = file.error;
        return false;
    }
    if (notes) *notes = file.notes;
    return ProfileFromDescriptors(file, "file:" + std::filesystem::path(path).filename().string(), profile, error);
}

}  // namespace sim::usb
