// Malformed profiles, interfaces: gaps in the interface and alternate
// setting numbers, settings that are missing or lack their format
// descriptors, and more endpoints declared than carried.
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

namespace {

using namespace malformed;

constexpr uint8_t Render = 1;
constexpr uint8_t Capture = 2;

void RemoveFormat(Bytes& c, uint8_t number, uint8_t alternate) {
    damage::RemoveDescriptor(c, RequireDescriptor(c, DescriptorQuery::FormatType(number, alternate)));
    damage::RemoveDescriptor(c, RequireDescriptor(c, DescriptorQuery::AsGeneral(number, alternate)));
}

constexpr MalformedVariant Variants[] = {
    {"malformed-interface-gap",
     "generic-uac1-fs whose capture interface is numbered 3 (the header lists 1 and 3): interface 2 is missing",
     GenericUac1FullSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         RenumberInterface(c, Capture, 3);
         size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
         for (size_t i = 8; i < c[header]; ++i) {
             if (c[header + i] == Capture) damage::SetByte(c, header + i, 3);
         }
     }},
    {"malformed-alternate-gap",
     "generic-uac2-hs whose render interface has alternate settings 0, 1 and 3 (2 renumbered)",
     GenericUac2HighSpeed,
     [](Profile& p) { RenumberSetting(p.configuration, Render, 2, 3); }},
    {"malformed-alternate-zero-missing",
     "generic-uac2-hs whose render interface lacks alternate setting 0 (1 and 2 remain)",
     GenericUac2HighSpeed,
     [](Profile& p) { RemoveSetting(p.configuration, Render, 0); }},
    {"malformed-streaming-only-alternate-zero",
     "generic-uac2-hs whose capture interface has only its zero-bandwidth alternate setting 0",
     GenericUac2HighSpeed,
     [](Profile& p) {
         RemoveSetting(p.configuration, Capture, 2);
         RemoveSetting(p.configuration, Capture, 1);
     }},
    {"malformed-alternate-without-format",
     "generic-uac2-hs whose render alternate 2 has no AS_GENERAL and no FORMAT_TYPE descriptor",
     GenericUac2HighSpeed,
     [](Profile& p) { RemoveFormat(p.configuration, Render, 2); }},
    {"malformed-first-alternate-without-format",
     "generic-uac2-hs whose render alternate 1 has no AS_GENERAL and no FORMAT_TYPE descriptor",
     GenericUac2HighSpeed,
     [](Profile& p) { RemoveFormat(p.configuration, Render, 1); }},
    {"malformed-endpoints-missing",
     "generic-uac2-hs whose render alternate 1 declares 3 endpoints and carries 2",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetNumEndpoints(p.configuration, Render, 1, 3); }},
};

}  // namespace

std::span<const MalformedVariant> MalformedInterfaceVariants() { return Variants; }

}  // namespace sim::usb::profiles
