// Malformed profiles, lengths: descriptors that end too early, lengths
// that stop or overrun every walk, and the two wTotalLength fields
// disagreeing with the bytes they cover.
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

namespace {

using namespace malformed;

constexpr uint8_t RenderInputTerminal = 1;
constexpr uint8_t RenderFeature = 2;
constexpr uint8_t CaptureOutputTerminal = 6;
constexpr uint8_t ClockId = 10;

size_t EntityAt(const Bytes& c, uint8_t id) { return RequireDescriptor(c, DescriptorQuery::Entity(id)); }

constexpr MalformedVariant Variants[] = {
    {"malformed-blength-zero",
     "generic-uac2-hs whose render feature unit (2) has bLength 0: every walk stops there",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetLength(p.configuration, EntityAt(p.configuration, RenderFeature), 0); }},
    {"malformed-blength-past-total",
     "generic-uac2-hs whose last descriptor's bLength runs 32 bytes past wTotalLength and the data",
     GenericUac2HighSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         size_t last = WalkDescriptors(c).descriptors.back().offset;
         damage::SetLength(c, last, static_cast<uint8_t>(c.size() - last + 32));
     }},
    {"malformed-total-length-past-data",
     "generic-uac2-hs whose wTotalLength claims 64 bytes more than the descriptors it sends",
     GenericUac2HighSpeed,
     [](Profile& p) {
         damage::SetTotalLength(p.configuration, static_cast<uint16_t>(p.configuration.size() + 64));
     }},
    {"malformed-total-length-short",
     "generic-uac2-hs whose wTotalLength ends inside render alternate 1's AS_GENERAL descriptor",
     GenericUac2HighSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         size_t at = RequireDescriptor(c, DescriptorQuery::AsGeneral(1, 1));
         damage::SetTotalLength(c, static_cast<uint16_t>(at + 3));
     }},
    {"malformed-truncated-input-terminal",
     "generic-uac2-hs whose render input terminal (1) is cut to 8 of its 17 bytes: no cluster, no bmControls",
     GenericUac2HighSpeed,
     [](Profile& p) { TruncateDescriptor(p.configuration, EntityAt(p.configuration, RenderInputTerminal), 8); }},
    {"malformed-truncated-as-general",
     "generic-uac2-hs whose render alternate 1 AS_GENERAL is cut to 6 of 16 bytes: no bmFormats, no bNrChannels",
     GenericUac2HighSpeed,
     [](Profile& p) {
         TruncateDescriptor(p.configuration, RequireDescriptor(p.configuration, DescriptorQuery::AsGeneral(1, 1)), 6);
     }},
    {"malformed-truncated-format-type",
     "generic-uac1-fs whose render alternate 1 FORMAT_TYPE lists 2 rates (bSamFreqType 2) in bytes for one",
     GenericUac1FullSpeed,
     [](Profile& p) {
         TruncateDescriptor(p.configuration, RequireDescriptor(p.configuration, DescriptorQuery::FormatType(1, 1)),
                            11);
     }},
    {"malformed-ac-total-length-long",
     "generic-uac2-hs whose Audio Control header's wTotalLength runs 20 bytes past the next interface",
     GenericUac2HighSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
         damage::SetAcTotalLength(c, static_cast<uint16_t>(NextInterface(c, header) - header + 20));
     }},
    {"malformed-ac-total-length-short",
     "generic-uac2-hs whose Audio Control header's wTotalLength ends inside its last entity (output terminal 6)",
     GenericUac2HighSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
         damage::SetAcTotalLength(c, static_cast<uint16_t>(EntityAt(c, CaptureOutputTerminal) + 4 - header));
     }},
    {"malformed-header-not-first",
     "generic-uac2-hs whose clock source (10) lies between the Audio Control interface and its header",
     GenericUac2HighSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         damage::MoveDescriptor(c, EntityAt(c, ClockId), RequireDescriptor(c, DescriptorQuery::AcHeader()));
         FixAcTotalLength(c);
     }},
};

}  // namespace

std::span<const MalformedVariant> MalformedLengthVariants() { return Variants; }

}  // namespace sim::usb::profiles
