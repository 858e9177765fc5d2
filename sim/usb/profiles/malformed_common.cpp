// The malformed profiles as a whole: every theme's variants in registry
// order, a variant made from its base, the profile's own reply faults armed
// on a device, and the byte surgery the variants share.
#include <stdexcept>

#include "sim/usb/device.h"
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

std::vector<MalformedVariant> MalformedVariants() {
    std::vector<MalformedVariant> all;
    for (auto theme : {MalformedLengthVariants, MalformedLinkVariants, MalformedInterfaceVariants,
                       MalformedEndpointVariants, MalformedReplyVariants, MalformedReleaseVariants}) {
        for (const MalformedVariant& v : theme()) all.push_back(v);
    }
    return all;
}

Profile MakeMalformed(const MalformedVariant& variant) {
    Profile p = variant.base();
    p.name = variant.name;
    p.description = variant.description;
    variant.damage(p);
    return p;
}

void InstallReplyFaults(Device& device) {
    for (const ReplyFault& f : device.GetProfile().behaviour.replyFaults) {
        RequestFault r;
        r.match = {f.bmRequestType, f.bRequest, f.wValue, f.wIndex};
        r.action = f.kind == ReplyFault::Kind::ShortReply ? FaultAction::ShortReply : FaultAction::ReplaceReply;
        r.replyLimit = f.replyLimit;
        r.reply = f.reply;
        r.times = f.times;
        device.AddFault(r);
    }
}

namespace malformed {

size_t NextInterface(const Bytes& c, size_t offset) {
    for (const DescriptorRef& d : WalkDescriptors(c).descriptors) {
        if (d.offset > offset && d.bDescriptorType == DescriptorType::Interface) return d.offset;
    }
    return c.size();
}

void FixAcTotalLength(Bytes& c) {
    size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
    damage::SetAcTotalLength(c, static_cast<uint16_t>(NextInterface(c, header) - header));
}

void TruncateDescriptor(Bytes& c, size_t at, uint8_t bLength) {
    if (at >= c.size() || bLength < 2 || bLength > c[at]) throw std::out_of_range("cannot cut the descriptor so");
    auto first = c.begin() + static_cast<std::ptrdiff_t>(at + bLength);
    c.erase(first, first + (c[at] - bLength));
    c[at] = bLength;
    damage::FixTotalLength(c);
    FixAcTotalLength(c);
}

void RemoveSetting(Bytes& c, uint8_t interfaceNumber, uint8_t alternate) {
    size_t at = RequireDescriptor(c, DescriptorQuery::Interface(interfaceNumber, alternate));
    size_t end = NextInterface(c, at);
    c.erase(c.begin() + static_cast<std::ptrdiff_t>(at), c.begin() + static_cast<std::ptrdiff_t>(end));
    damage::FixTotalLength(c);
}

void RenumberInterface(Bytes& c, uint8_t from, uint8_t to) {
    ConfigurationModel m(c);
    bool found = false;
    for (const AlternateModel& alt : m.alternates) {
        if (alt.bInterfaceNumber != from) continue;
        damage::SetByte(c, alt.offset + 2, to);
        found = true;
    }
    if (!found) throw std::out_of_range("no such interface");
}

void RenumberSetting(Bytes& c, uint8_t interfaceNumber, uint8_t from, uint8_t to) {
    damage::SetField(c, DescriptorQuery::Interface(interfaceNumber, from), 3, to);
}

}  // namespace malformed
}  // namespace sim::usb::profiles
