#include "phase.h"

#include <algorithm>

const char* PhaseResultName(PhaseResult result)
{
    switch (result) {
    case PhaseResult::Passed:
        return "passed";
    case PhaseResult::Failed:
        return "failed";
    case PhaseResult::NotSupported:
        return "not-supported";
    case PhaseResult::NotRun:
        return "not-run";
    }
    return "?";
}

namespace {

// The direction of a streaming alternate's isochronous data endpoint.
bool StreamsIn(const sim::usb::ConfigurationModel& model, const sim::usb::AlternateModel& alt, bool capture)
{
    using namespace sim::usb;
    if (alt.bInterfaceClass != model.AudioClass() || alt.bInterfaceSubClass != AudioSubclass::AudioStreaming)
        return false;
    for (const EndpointModel& ep : alt.endpoints)
        if (TransferTypeOf(ep.bmAttributes) == TransferType::Isochronous &&
            UsageTypeOf(ep.bmAttributes) != UsageType::Feedback && IsInEndpoint(ep.bEndpointAddress) == capture) {
            // A 1.0 synch endpoint is an IN endpoint a render setting names.
            bool synch = false;
            for (const EndpointModel& other : alt.endpoints)
                synch = synch || (other.bLength >= 9 && other.bSynchAddress == ep.bEndpointAddress);
            if (!synch)
                return true;
        }
    return false;
}

}  // namespace

bool DeviceHasDirection(const sim::usb::ConfigurationModel& model, bool capture)
{
    for (const sim::usb::AlternateModel& alt : model.alternates)
        if (StreamsIn(model, alt, capture))
            return true;
    return false;
}

uint8_t DeviceCounterBits(const sim::usb::ConfigurationModel& model, bool capture, uint32_t containerBytes)
{
    uint8_t bits = 0;
    for (const sim::usb::AlternateModel& alt : model.alternates) {
        if (!StreamsIn(model, alt, capture))
            continue;
        sim::usb::StreamFormat f = model.FormatOf(alt);
        if (f.subslotBytes != containerBytes || f.bitResolution == 0)
            continue;
        bits = bits == 0 ? f.bitResolution : std::min(bits, f.bitResolution);
    }
    return bits;
}
