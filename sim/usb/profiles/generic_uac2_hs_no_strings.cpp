// Generic USB Audio 2.0 high-speed device without strings: every string
// index 0, and every string request stalls, the LANGID list included.
// Strings are optional; a host must still start it.
#include "sim/usb/profiles/profiles.h"

#include "sim/usb/descriptor_walk.h"

namespace sim::usb::profiles {

namespace {
constexpr uint16_t NoStringsProductId = 0x0016;
constexpr size_t IdProductOffset = 10;
constexpr size_t FirstStringIndexOffset = 14;  // iManufacturer, iProduct, iSerialNumber
constexpr size_t IFunctionOffset = 7;
}  // namespace

Profile GenericUac2NoStrings() {
    Profile p = GenericUac2HighSpeed();
    p.name = "generic-uac2-hs-no-strings";
    p.description = "generic-uac2-hs with every string index 0; it stalls every string request, LANGIDs included";
    p.deviceDescriptor[IdProductOffset] = static_cast<uint8_t>(NoStringsProductId);
    p.deviceDescriptor[IdProductOffset + 1] = static_cast<uint8_t>(NoStringsProductId >> 8);
    for (size_t i = 0; i < 3; ++i) p.deviceDescriptor[FirstStringIndexOffset + i] = 0;
    if (auto iad = FindDescriptor(p.configuration, {.type = DescriptorType::InterfaceAssociation})) {
        p.configuration[*iad + IFunctionOffset] = 0;
    }
    p.strings = {};
    return p;
}

}  // namespace sim::usb::profiles
