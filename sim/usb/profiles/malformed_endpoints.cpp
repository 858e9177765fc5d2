// Malformed profiles, endpoints: service intervals and packet sizes that a
// host cannot schedule or divide by.
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

namespace {

using namespace malformed;

constexpr uint8_t RenderData = 0x01;
constexpr uint8_t RenderFeedback = 0x81;
constexpr uint8_t CaptureData = 0x82;

constexpr MalformedVariant Variants[] = {
    {"malformed-uac1-interval-zero",
     "generic-uac1-fs whose data endpoints (0x01, 0x82) have bInterval 0",
     GenericUac1FullSpeed,
     [](Profile& p) {
         for (uint8_t ep : {RenderData, CaptureData}) damage::SetEndpointInterval(p.configuration, ep, 0);
     }},
    {"malformed-uac1-interval-huge",
     "generic-uac1-fs whose data endpoints (0x01, 0x82) have bInterval 255",
     GenericUac1FullSpeed,
     [](Profile& p) {
         for (uint8_t ep : {RenderData, CaptureData}) damage::SetEndpointInterval(p.configuration, ep, 255);
     }},
    {"malformed-max-packet-zero",
     "generic-uac2-hs whose capture data endpoint (0x82) has wMaxPacketSize 0 in every alternate setting",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointMaxPacketSize(p.configuration, CaptureData, 0); }},
    {"malformed-feedback-max-packet-zero",
     "generic-uac2-hs whose feedback endpoint (0x81) has wMaxPacketSize 0",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointMaxPacketSize(p.configuration, RenderFeedback, 0); }},
    {"malformed-feedback-interval-hs",
     "generic-uac2-hs whose feedback endpoint (0x81) has bInterval 5 (2 ms), beyond the 1-4 a host accepts",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetEndpointInterval(p.configuration, RenderFeedback, 5); }},
    {"malformed-feedback-interval-fs",
     "generic-uac2-fs whose feedback endpoint (0x81) has bInterval 16 where full speed allows only 1",
     GenericUac2FullSpeed,
     [](Profile& p) { damage::SetEndpointInterval(p.configuration, RenderFeedback, 16); }},
};

}  // namespace

std::span<const MalformedVariant> MalformedEndpointVariants() { return Variants; }

}  // namespace sim::usb::profiles
