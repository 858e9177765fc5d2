// Malformed profiles, replies: a device whose answers disagree with
// themselves, a RANGE reply that claims more subranges than it carries and
// a configuration descriptor whose length changes between the host's two
// reads (the 9-byte read for wTotalLength, then the whole set).
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

namespace {

using namespace malformed;

constexpr uint8_t ClockId = 10;
constexpr uint8_t AcInterface = 0;
constexpr uint16_t SamFreqControl = ClockSourceControl::SamFreq << 8;
constexpr uint16_t ClockRequestIndex = ClockId << 8 | AcInterface;
constexpr uint16_t ConfigurationDescriptor = DescriptorType::Configuration << 8;
constexpr uint16_t ImpossibleSubranges = 5462;  // 2 + 12 x 5462 bytes do not fit a control transfer
constexpr size_t ConfigurationHeaderBytes = 9;
constexpr size_t SubrangeBytes = 12;

ReplyFault RangeFault() {
    return {.bmRequestType = GetClassInterface, .bRequest = Uac2Request::Range, .wValue = SamFreqControl,
            .wIndex = ClockRequestIndex};
}

// The first read answers with a header claiming `total` bytes; every later
// read answers truly.
void ChangeLengthBetweenReads(Profile& p, size_t total) {
    Bytes header(p.configuration.begin(), p.configuration.begin() + ConfigurationHeaderBytes);
    damage::SetTotalLength(header, static_cast<uint16_t>(total));
    p.behaviour.replyFaults.push_back({.bmRequestType = GetStandardDevice,
                                       .bRequest = StandardRequest::GetDescriptor,
                                       .wValue = ConfigurationDescriptor,
                                       .kind = ReplyFault::Kind::ReplaceReply,
                                       .reply = header,
                                       .times = 1});
}

constexpr MalformedVariant Variants[] = {
    {"malformed-uac2-range-short",
     "generic-uac2-hs whose clock 10 answers every sampling-frequency RANGE request with 14 bytes: "
     "wNumSubRanges 6 and one subrange",
     GenericUac2HighSpeed,
     [](Profile& p) {
         ReplyFault f = RangeFault();
         f.kind = ReplyFault::Kind::ShortReply;
         f.replyLimit = 2 + SubrangeBytes;
         p.behaviour.replyFaults.push_back(f);
     }},
    {"malformed-uac2-range-huge-count",
     "generic-uac2-hs whose clock 10 answers every sampling-frequency RANGE request with wNumSubRanges 5462 "
     "and one subrange",
     GenericUac2HighSpeed,
     [](Profile& p) {
         ReplyFault f = RangeFault();
         f.kind = ReplyFault::Kind::ReplaceReply;
         PutLe16(f.reply, ImpossibleSubranges);
         for (uint32_t v : {44100u, 44100u, 0u}) PutLe32(f.reply, v);
         p.behaviour.replyFaults.push_back(f);
     }},
    {"malformed-config-grows-between-reads",
     "generic-uac2-hs whose first configuration read claims only the Audio Control part; the second read "
     "returns bytes whose wTotalLength covers the whole set",
     GenericUac2HighSpeed,
     [](Profile& p) {
         ChangeLengthBetweenReads(p, RequireDescriptor(p.configuration, DescriptorQuery::Interface(1, 0)));
     }},
    {"malformed-config-shrinks-between-reads",
     "generic-uac2-hs whose first configuration read claims 64 bytes more than the second read returns",
     GenericUac2HighSpeed,
     [](Profile& p) { ChangeLengthBetweenReads(p, p.configuration.size() + 64); }},
};

}  // namespace

std::span<const MalformedVariant> MalformedReplyVariants() { return Variants; }

}  // namespace sim::usb::profiles
