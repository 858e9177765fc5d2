// The malformed profiles: each is its good base with exactly the defect
// its name says (checked through the walk against the base), and every
// profile of every group gives a device that still answers requests.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <random>
#include <set>

#include "sim/usb/descriptor_damage.h"
#include "sim/usb/device.h"
#include "sim/usb/profiles/profiles.h"

namespace sim::usb {
namespace {

// The packet fields go in wire order, and length is wLength, the most bytes the reply may carry.
// Time is fixed at 0 here; Sweep calls Control itself because it needs a clock that moves.
ControlReply Send(Device& d, uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length,
                  const Bytes& out = {}) {
    return d.Control({type, request, value, index, length}, out, 0);
}

// Offsets where the two differ, over the length they share. {1, 2, 3} against {1, 5} gives {1}: a
// longer tail is not reported, so size is a separate comparison. Once bytes are inserted or
// removed, the offsets after that point no longer line up.
std::vector<size_t> Diff(const Bytes& a, const Bytes& b) {
    std::vector<size_t> at;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        if (a[i] != b[i]) at.push_back(i);
    }
    return at;
}

size_t Entity(const Bytes& c, uint8_t id) { return RequireDescriptor(c, DescriptorQuery::Entity(id)); }
// The length the configuration claims in bytes 2 and 3, little endian. Several profiles make it
// differ from c.size(), so the two are not interchangeable.
uint16_t TotalLength(const Bytes& c) { return GetLe16(&c[2]); }

// Alternate settings count too, since each starts with its own interface descriptor. With no later
// one the result is the end of the bytes, which lets a block at the very end be measured the same
// way.
size_t NextInterfaceAfter(const Bytes& c, size_t offset) {
    for (const DescriptorRef& d : WalkDescriptors(c).descriptors) {
        if (d.offset > offset && d.bDescriptorType == DescriptorType::Interface) return d.offset;
    }
    return c.size();
}

// The Audio Control header and the end of the block its wTotalLength claims.
std::pair<size_t, size_t> AcBlock(const Bytes& c) {
    // The release at offset 3 decides where wTotalLength lies: the 2.0 header has bCategory at 5
    // and the length at 6, the 1.0 header has the length at 5. The second value is one past the
    // last byte claimed, and may lie outside the real block when the claim is wrong.
    size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
    bool uac2 = GetLe16(&c[header + 3]) == 0x0200;
    return {header, header + GetLe16(&c[header + (uac2 ? 6 : 5)])};
}

// A set, so neither the order in the configuration nor a repeated setting shows in the comparison.
std::set<uint8_t> Alternates(const ConfigurationModel& m, uint8_t number) {
    std::set<uint8_t> alts;
    for (const AlternateModel& a : m.alternates) {
        if (a.bInterfaceNumber == number) alts.insert(a.bAlternateSetting);
    }
    return alts;
}

std::set<uint8_t> StreamingInterfaces(const ConfigurationModel& m) {
    std::set<uint8_t> s;
    for (uint8_t n : m.InterfaceNumbers()) {
        if (m.IsStreamingInterface(n)) s.insert(n);
    }
    return s;
}

// Pin ids start at byte 5 and byte 4 holds their count. The loop also ends at bLength, so an
// inflated count can't read into the next descriptor. A missing entity, or one that is no clock
// selector, gives an empty list, because the condition tests both before it reads a byte.
std::vector<uint8_t> SelectorInputs(const ConfigurationModel& m, uint8_t id) {
    const EntityModel* e = m.FindEntity(id);
    std::vector<uint8_t> pins;
    for (uint8_t i = 0; e && e->subtype == AcSubtype::ClockSelector && i < m.EntityByte(*e, 4) && 5u + i < e->bLength;
         ++i) {
        pins.push_back(m.EntityByte(*e, 5 + i));
    }
    return pins;
}

// Every endpoint descriptor of an address, with the walk's context.
std::vector<DescriptorRef> EndpointsOf(const Bytes& c, uint8_t address) {
    // An address usually recurs, once for each alternate setting that uses it, hence a list.
    // Descriptors shorter than 7 bytes are passed over so that callers can read up to bInterval at
    // offset 6.
    std::vector<DescriptorRef> eps;
    for (const DescriptorRef& d : WalkDescriptors(c).descriptors) {
        if (d.bDescriptorType == DescriptorType::Endpoint && d.bLength >= 7 && c[d.offset + 2] == address) {
            eps.push_back(d);
        }
    }
    return eps;
}

// One field of every descriptor of these endpoints holds the value, and
// nothing else differs from the base.
void ExpectOnlyEndpointField(const Bytes& bad, const Bytes& base, std::vector<uint8_t> addresses, size_t field,
                             size_t width, uint32_t value) {
    // Gathers the offsets the field covers in the damaged bytes: field 4 with width 2 allows ep+4
    // and ep+5. A difference at an allowed offset is permitted, not required, since one byte of a
    // two-byte field may already match the base.
    std::set<size_t> expected;
    for (uint8_t address : addresses) {
        std::vector<DescriptorRef> eps = EndpointsOf(bad, address);
        // Without this, an address the configuration doesn't have would pass with nothing
        // compared.
        EXPECT_FALSE(eps.empty()) << int(address);
        for (const DescriptorRef& ep : eps) {
            uint32_t v = width == 1 ? bad[ep.offset + field] : GetLe16(&bad[ep.offset + field]);
            EXPECT_EQ(v, value) << ep.offset;
            for (size_t i = 0; i < width; ++i) expected.insert(ep.offset + field + i);
        }
    }
    // Offsets from the damaged bytes are used against the base below, which holds only while both
    // have the same size.
    EXPECT_EQ(bad.size(), base.size());
    for (size_t at : Diff(bad, base)) EXPECT_TRUE(expected.count(at)) << at;
}

using Check = std::function<void(const Profile& bad, const Profile& base)>;

// Keyed by profile name, which the test matches in both directions against the list of variants.
// Defects of the same shape share a factory that returns the check; those lambdas capture by value
// because they run after this function has returned.
std::map<std::string, Check> Checks() {
    std::map<std::string, Check> c;

    // ---- lengths
    c["malformed-blength-zero"] = [](const Profile& bad, const Profile& base) {
        // The offset comes from the base because the walk of the damaged bytes stops at this
        // descriptor. bLength is a descriptor's byte 0, so the one differing offset is the
        // descriptor's own.
        size_t fu = Entity(base.configuration, 2);
        EXPECT_EQ(Diff(bad.configuration, base.configuration), std::vector<size_t>{fu});
        WalkResult w = WalkDescriptors(bad.configuration);
        EXPECT_TRUE(w.stoppedEarly);
        EXPECT_EQ(w.stopOffset, fu);
        EXPECT_EQ(bad.configuration[fu], 0);
    };
    c["malformed-blength-past-total"] = [](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        // Found in the base, as the damaged walk stops before it reports this descriptor.
        size_t last = WalkDescriptors(base.configuration).descriptors.back().offset;
        EXPECT_EQ(Diff(b, base.configuration), std::vector<size_t>{last});
        // The configuration's own total stays true; the last descriptor alone claims to run past
        // it.
        EXPECT_EQ(TotalLength(b), b.size());
        EXPECT_GT(last + b[last], TotalLength(b));
        WalkResult w = WalkDescriptors(b);
        EXPECT_TRUE(w.stoppedEarly);
        EXPECT_EQ(w.stopOffset, last);
    };
    c["malformed-total-length-past-data"] = [](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        EXPECT_EQ(b.size(), base.configuration.size());
        // The claim is 64 bytes more than there are. The walk goes by the bytes it is given, not
        // by the claim, so it still reaches the end without stopping.
        EXPECT_EQ(TotalLength(b), b.size() + 64);
        for (size_t at : Diff(b, base.configuration)) EXPECT_TRUE(at == 2 || at == 3) << at;
        EXPECT_FALSE(WalkDescriptors(b).stoppedEarly);
    };
    c["malformed-total-length-short"] = [](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        for (size_t at : Diff(b, base.configuration)) EXPECT_TRUE(at == 2 || at == 3) << at;
        size_t asGeneral = RequireDescriptor(b, DescriptorQuery::AsGeneral(1, 1));
        // The claimed end falls inside the class-specific general descriptor: after its first
        // byte, before its last. The full bytes are intact, so the descriptor is found there, but
        // a walk cut to the claimed length has to stop at it.
        EXPECT_GT(TotalLength(b), asGeneral);
        EXPECT_LT(TotalLength(b), asGeneral + b[asGeneral]);
        WalkResult w = WalkDescriptors(ByteView(b).first(TotalLength(b)));
        EXPECT_TRUE(w.stoppedEarly);
        EXPECT_EQ(w.stopOffset, asGeneral);
    };
    // Checks a descriptor cut from one bLength to a smaller one with its tail bytes removed, all
    // else kept consistent. For 17 to 8 the configuration is 9 bytes shorter, and both its total
    // and the Audio Control block length must already account for that, so the walk finishes
    // normally. The position is looked up in each configuration separately.
    auto truncated = [](std::function<size_t(const Bytes&)> find, uint8_t from, uint8_t to) {
        return [=](const Profile& bad, const Profile& base) {
            const Bytes& b = bad.configuration;
            size_t at = find(b);
            EXPECT_EQ(base.configuration[find(base.configuration)], from);
            EXPECT_EQ(b[at], to);
            EXPECT_EQ(b.size() + (from - to), base.configuration.size());
            EXPECT_EQ(TotalLength(b), b.size());
            EXPECT_FALSE(WalkDescriptors(b).stoppedEarly);
            auto [header, end] = AcBlock(b);
            EXPECT_EQ(end, NextInterfaceAfter(b, header));
            // The bytes kept are the descriptor's first ones.
            EXPECT_TRUE(std::equal(b.begin() + at + 1, b.begin() + at + to,
                                   base.configuration.begin() + find(base.configuration) + 1));
        };
    };
    // Eight bytes keep the 2.0 input terminal through its clock source id at offset 7 and drop the
    // channel fields that follow.
    c["malformed-truncated-input-terminal"] = truncated([](const Bytes& b) { return Entity(b, 1); }, 17, 8);
    // Six bytes keep the terminal link, controls and format type; the format bits and channel
    // count after them are gone.
    c["malformed-truncated-as-general"] =
        truncated([](const Bytes& b) { return RequireDescriptor(b, DescriptorQuery::AsGeneral(1, 1)); }, 16, 6);
    // A 1.0 format descriptor has 8 fixed bytes and 3 for each rate: 14 holds two rates, 11 holds
    // one. The count byte still says 2, so a reader has to bound the rates by bLength as well as
    // by the count.
    c["malformed-truncated-format-type"] = [truncated](const Profile& bad, const Profile& base) {
        auto find = [](const Bytes& b) { return RequireDescriptor(b, DescriptorQuery::FormatType(1, 1)); };
        truncated(find, 14, 11)(bad, base);
        size_t at = find(bad.configuration);
        EXPECT_EQ(bad.configuration[at + 7], 2) << "bSamFreqType";
        ConfigurationModel m(bad.configuration);
        EXPECT_EQ(m.FormatOf(*m.FindAlternate(1, 1)).rates.size(), 1u);  // what fits is read
    };
    c["malformed-ac-total-length-long"] = [](const Profile& bad, const Profile& base) {
        auto [header, end] = AcBlock(bad.configuration);
        // The claim reaches 20 bytes into the descriptors of the next interface. The configuration
        // size is unchanged, so nothing was added to fill them.
        EXPECT_EQ(end, NextInterfaceAfter(bad.configuration, header) + 20);
        EXPECT_EQ(bad.configuration.size(), base.configuration.size());
        for (size_t at : Diff(bad.configuration, base.configuration)) EXPECT_TRUE(at == header + 6 || at == header + 7);
    };
    c["malformed-ac-total-length-short"] = [](const Profile& bad, const Profile& base) {
        auto [header, end] = AcBlock(bad.configuration);
        size_t ot = Entity(bad.configuration, 6);
        // The claimed end cuts through entity 6. Since that is the last entity, it is the one
        // descriptor partly outside the block, and those before it stay whole.
        EXPECT_GT(end, ot);
        EXPECT_LT(end, ot + bad.configuration[ot]);
        EXPECT_EQ(NextInterfaceAfter(bad.configuration, ot), ot + bad.configuration[ot]);  // it is the last entity
        for (size_t at : Diff(bad.configuration, base.configuration)) EXPECT_TRUE(at == header + 6 || at == header + 7);
    };
    c["malformed-header-not-first"] = [](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        EXPECT_EQ(b.size(), base.configuration.size());
        std::vector<DescriptorRef> d = WalkDescriptors(b).descriptors;
        size_t ac = RequireDescriptor(b, DescriptorQuery::Interface(0, 0));
        // The loop below has no bound of its own; it ends because ac is the offset of a descriptor
        // that the walk lists.
        size_t i = 0;
        while (d[i].offset != ac) ++i;
        EXPECT_EQ(d[i + 1].bDescriptorType, DescriptorType::CsInterface);
        EXPECT_EQ(d[i + 1].bDescriptorSubtype, AcSubtype::ClockSource);
        EXPECT_EQ(d[i + 2].bDescriptorSubtype, AcSubtype::Header);
        auto [header, end] = AcBlock(b);
        // The block length counts from the header, so it leaves out the clock source now in front
        // of it. Had it still counted that descriptor, the end would lie past the next interface.
        EXPECT_EQ(end, NextInterfaceAfter(b, header));
    };

    // ---- links
    auto link = [](uint8_t entity, size_t field, uint8_t target, std::optional<uint8_t> targetSubtype) {
        return [=](const Profile& bad, const Profile& base) {
            size_t at = Entity(bad.configuration, entity) + field;
            EXPECT_EQ(Diff(bad.configuration, base.configuration), std::vector<size_t>{at});
            EXPECT_EQ(bad.configuration[at], target);
            ConfigurationModel m(bad.configuration);
            const EntityModel* t = m.FindEntity(target);
            if (targetSubtype) {
                ASSERT_NE(t, nullptr);
                EXPECT_EQ(t->subtype, *targetSubtype);
            } else {
                EXPECT_EQ(t, nullptr);
            }
        };
    };
    // Byte 7 of the 2.0 input terminal is its clock source id, here pointing at an output
    // terminal.
    c["malformed-csource-names-terminal"] = link(1, 7, 3, AcSubtype::OutputTerminal);
    // In the 2.0 output terminal the same offset 7 is the audio source id, here naming a clock.
    c["malformed-source-names-clock"] = link(3, 7, 10, AcSubtype::ClockSource);
    c["malformed-csource-dangling"] = link(1, 7, 0x7E, std::nullopt);
    // Both working alternates of interface 1 carry the link, at byte 3 of their general
    // descriptors, so both must be changed. The value is checked as the model decodes it and the
    // differences as raw offsets.
    auto terminalLink = [](uint8_t target, std::optional<uint8_t> subtype) {
        return [=](const Profile& bad, const Profile& base) {
            ConfigurationModel m(bad.configuration);
            std::set<size_t> expected;
            for (uint8_t alt : {1, 2}) {
                EXPECT_EQ(m.FormatOf(*m.FindAlternate(1, alt)).terminalLink, target);
                expected.insert(*m.FindAlternate(1, alt)->asGeneral + 3);
            }
            for (size_t at : Diff(bad.configuration, base.configuration)) EXPECT_TRUE(expected.count(at)) << at;
            const EntityModel* e = m.FindEntity(target);
            // A missing entity becomes nullopt, so this one comparison serves the dangling link as
            // well as the link to a wrong kind of entity.
            EXPECT_EQ(e ? std::optional<uint8_t>(e->subtype) : std::nullopt, subtype);
        };
    };
    c["malformed-terminal-link-unit"] = terminalLink(2, AcSubtype::FeatureUnit);
    c["malformed-terminal-link-dangling"] = terminalLink(0x7E, std::nullopt);
    c["malformed-clock-selector-self"] = [](const Profile& bad, const Profile& base) {
        ConfigurationModel m(bad.configuration);
        // The first pin leads back to selector 9 itself; the second still names 11, so a search
        // that survives the loop has another pin to try.
        EXPECT_EQ(SelectorInputs(m, 9), (std::vector<uint8_t>{9, 11}));
        EXPECT_EQ(Diff(bad.configuration, base.configuration).size(), 1u);
    };
    c["malformed-clock-selector-cycle"] = [](const Profile& bad, const Profile& base) {
        ConfigurationModel m(bad.configuration);
        // 9 leads to 12 and 12 leads back to 9, so comparing a selector with its own pins isn't
        // enough to notice the loop. Pin 11 remains a way out.
        EXPECT_EQ(SelectorInputs(m, 9), (std::vector<uint8_t>{12, 11}));
        EXPECT_EQ(SelectorInputs(m, 12), std::vector<uint8_t>{9});
        EXPECT_FALSE(WalkDescriptors(bad.configuration).stoppedEarly);
        auto [header, end] = AcBlock(bad.configuration);
        EXPECT_EQ(end, NextInterfaceAfter(bad.configuration, header));
        // Selector 12 has to lie inside the claimed block, or a parser that stops at the block's
        // end would never meet the cycle.
        EXPECT_GT(end, Entity(bad.configuration, 12));
    };
    c["malformed-selector-pins-overrun"] = [](const Profile& bad, const Profile& base) {
        size_t at = Entity(bad.configuration, 9);
        EXPECT_EQ(Diff(bad.configuration, base.configuration), std::vector<size_t>{at + 4});
        EXPECT_EQ(bad.configuration[at + 4], 40);
        // A clock selector takes 7 bytes plus one for each pin, so 40 pins would need a bLength of
        // 47.
        EXPECT_GT(7u + bad.configuration[at + 4], bad.configuration[at]);
    };

    // ---- interfaces
    c["malformed-interface-gap"] = [](const Profile& bad, const Profile& base) {
        // The numbers skip 2, and the header's list of streaming interfaces names 1 and 3 to
        // match. The gap in numbering is therefore the defect, not a header that points at a
        // missing interface.
        ConfigurationModel m(bad.configuration);
        EXPECT_EQ(m.InterfaceNumbers(), (std::vector<uint8_t>{0, 1, 3}));
        EXPECT_EQ(StreamingInterfaces(m), (std::set<uint8_t>{1, 3}));
        auto [header, end] = AcBlock(bad.configuration);
        EXPECT_EQ(bad.configuration[header + 7], 2) << "bInCollection";
        EXPECT_EQ(bad.configuration[header + 8], 1);
        EXPECT_EQ(bad.configuration[header + 9], 3);
        EXPECT_EQ(bad.configuration.size(), base.configuration.size());
    };
    c["malformed-alternate-gap"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(Alternates(ConfigurationModel(bad.configuration), 1), (std::set<uint8_t>{0, 1, 3}));
        // One changed byte means an alternate was renumbered, with none removed.
        EXPECT_EQ(Diff(bad.configuration, base.configuration).size(), 1u);
    };
    c["malformed-alternate-zero-missing"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(Alternates(ConfigurationModel(bad.configuration), 1), (std::set<uint8_t>{1, 2}));
        // Nine bytes is one standard interface descriptor: the idle alternate has nothing else to
        // remove.
        EXPECT_EQ(bad.configuration.size() + 9, base.configuration.size());
    };
    c["malformed-streaming-only-alternate-zero"] = [](const Profile& bad, const Profile& base) {
        ConfigurationModel m(bad.configuration);
        // Interface 2 is left with its idle setting, while interface 1 keeps its full set as a
        // working stream beside it.
        EXPECT_EQ(Alternates(m, 2), std::set<uint8_t>{0});
        EXPECT_EQ(Alternates(m, 1), (std::set<uint8_t>{0, 1, 2}));
        EXPECT_EQ(TotalLength(bad.configuration), bad.configuration.size());
    };
    // Checks that one alternate lost its general (16 bytes) and format type (6 bytes) descriptors,
    // 22 in all, but kept both endpoints. The kept alternate must still have its pair, so the
    // interface as a whole has a usable format.
    auto withoutFormat = [](uint8_t missing, uint8_t kept) {
        return [=](const Profile& bad, const Profile& base) {
            ConfigurationModel m(bad.configuration);
            const AlternateModel* gone = m.FindAlternate(1, missing);
            ASSERT_NE(gone, nullptr);
            EXPECT_FALSE(gone->asGeneral || gone->formatType);
            EXPECT_EQ(gone->endpoints.size(), 2u);
            const AlternateModel* other = m.FindAlternate(1, kept);
            EXPECT_TRUE(other->asGeneral && other->formatType);
            EXPECT_EQ(bad.configuration.size(), base.configuration.size() - 16 - 6);
            EXPECT_EQ(TotalLength(bad.configuration), bad.configuration.size());
        };
    };
    // The two variants differ in whether a parser meets the bare alternate after a complete one or
    // before it.
    c["malformed-alternate-without-format"] = withoutFormat(2, 1);
    c["malformed-first-alternate-without-format"] = withoutFormat(1, 2);
    c["malformed-endpoints-missing"] = [](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        size_t alt = RequireDescriptor(b, DescriptorQuery::Interface(1, 1));
        EXPECT_EQ(Diff(b, base.configuration), std::vector<size_t>{alt + 4});
        // Counts the endpoint descriptors between this interface descriptor and the next one, to
        // set against the endpoint count at byte 4: it claims 3 and 2 follow.
        size_t carried = 0;
        for (const DescriptorRef& d : WalkDescriptors(b).descriptors) {
            if (d.offset > alt && d.offset < NextInterfaceAfter(b, alt) && d.bDescriptorType == DescriptorType::Endpoint) {
                ++carried;
            }
        }
        EXPECT_EQ(b[alt + 4], 3);
        EXPECT_EQ(carried, 2u);
    };

    // ---- endpoints
    c["malformed-uac1-interval-zero"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(ConfigurationModel(bad.configuration).version, UacVersion::Uac1);
        ExpectOnlyEndpointField(bad.configuration, base.configuration, {0x01, 0x82}, 6, 1, 0);
    };
    c["malformed-uac1-interval-huge"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(ConfigurationModel(bad.configuration).version, UacVersion::Uac1);
        ExpectOnlyEndpointField(bad.configuration, base.configuration, {0x01, 0x82}, 6, 1, 255);
    };
    c["malformed-max-packet-zero"] = [](const Profile& bad, const Profile& base) {
        // Offset 4 with width 2 is wMaxPacketSize.
        ExpectOnlyEndpointField(bad.configuration, base.configuration, {0x82}, 4, 2, 0);
    };
    c["malformed-feedback-max-packet-zero"] = [](const Profile& bad, const Profile& base) {
        // Confirms from the attributes at offset 3 that 0x81 really is the feedback endpoint. An
        // empty list passes this loop but fails in the call that follows.
        for (const DescriptorRef& d : EndpointsOf(bad.configuration, 0x81)) {
            EXPECT_EQ(UsageTypeOf(bad.configuration[d.offset + 3]), UsageType::Feedback);
        }
        ExpectOnlyEndpointField(bad.configuration, base.configuration, {0x81}, 4, 2, 0);
    };
    c["malformed-feedback-interval-hs"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(bad.speed, UsbSpeed::High);
        // At high speed 5 means 2^4 = 16 microframes, so 2 ms between feedback values.
        ExpectOnlyEndpointField(bad.configuration, base.configuration, {0x81}, 6, 1, 5);
    };
    c["malformed-feedback-interval-fs"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(bad.speed, UsbSpeed::Full);
        // At full speed 16 means 2^15 = 32768 frames of 1 ms, over half a minute between feedback
        // values.
        ExpectOnlyEndpointField(bad.configuration, base.configuration, {0x81}, 6, 1, 16);
    };

    // ---- replies: the bytes are the base's; the device answers wrongly.
    c["malformed-uac2-range-short"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(bad.configuration, base.configuration);
        Device d(bad);
        // The fault lives in the device's answers, so it has to be installed before the first
        // request; a device built from the profile alone isn't enough for these checks.
        profiles::InstallReplyFaults(d);
        ASSERT_EQ(Send(d, 0x00, StandardRequest::SetConfiguration, 1, 0, 0).status, ControlStatus::Ack);
        // Read twice to show that the fault stays in force rather than being spent on the first
        // answer.
        for (int read = 0; read < 2; ++read) {
            Bytes r = Send(d, 0xA1, Uac2Request::Range, 0x0100, 10 << 8, 256).data;
            ASSERT_EQ(r.size(), 14u);
            // Six subranges need 2 + 6 * 12 = 74 bytes, but 14 hold just one.
            EXPECT_EQ(GetLe16(r.data()), 6);  // claims six subranges of 12 bytes
        }
        // The base asked in the same way returns all 74 bytes, so the limit of 256 isn't what
        // shortened the reply above.
        Device good(base);
        ASSERT_EQ(Send(good, 0x00, StandardRequest::SetConfiguration, 1, 0, 0).status, ControlStatus::Ack);
        EXPECT_EQ(Send(good, 0xA1, Uac2Request::Range, 0x0100, 10 << 8, 256).data.size(), 2u + 6 * 12);
    };
    c["malformed-uac2-range-huge-count"] = [](const Profile& bad, const Profile& base) {
        EXPECT_EQ(bad.configuration, base.configuration);
        Device d(bad);
        profiles::InstallReplyFaults(d);
        ASSERT_EQ(Send(d, 0x00, StandardRequest::SetConfiguration, 1, 0, 0).status, ControlStatus::Ack);
        Bytes r = Send(d, 0xA1, Uac2Request::Range, 0x0100, 10 << 8, 0xFFFF).data;
        ASSERT_EQ(r.size(), 14u);
        // 5461 subranges would take 65534 bytes and still fit a 16-bit length; 5462 take 65546,
        // which wraps to 10 in 16-bit arithmetic.
        EXPECT_EQ(GetLe16(r.data()), 5462);
        EXPECT_GT(2u + 12u * 5462, 0xFFFFu);
    };
    // Follows the usual host sequence: read 9 bytes, take the total length from them, then read
    // that many. The fault makes the first answer disagree with the second, so a host that sizes
    // its buffer by one and parses by the other is caught out.
    auto lengthChanges = [](bool grows) {
        return [=](const Profile& bad, const Profile& base) {
            EXPECT_EQ(bad.configuration, base.configuration);
            Device d(bad);
            profiles::InstallReplyFaults(d);
            Bytes first = Send(d, 0x80, StandardRequest::GetDescriptor, 0x0200, 0, 9).data;
            ASSERT_EQ(first.size(), 9u);
            uint16_t claimed = TotalLength(first);
            Bytes second = Send(d, 0x80, StandardRequest::GetDescriptor, 0x0200, 0, claimed).data;
            if (grows) {
                EXPECT_LT(claimed, base.configuration.size());
                // The reply is cut to the requested length, yet its own total states the full
                // size, so the total can't serve as the parsing bound.
                EXPECT_EQ(second.size(), claimed);
                EXPECT_EQ(TotalLength(second), base.configuration.size());  // more than the host asked for
            } else {
                EXPECT_EQ(claimed, base.configuration.size() + 64);
                EXPECT_EQ(second, base.configuration);  // less than the host asked for
            }
            // Later reads are true.
            EXPECT_EQ(TotalLength(Send(d, 0x80, StandardRequest::GetDescriptor, 0x0200, 0, 9).data),
                      base.configuration.size());
        };
    };
    // ---- class releases: the streaming interfaces numbered right after an
    // Audio Control interface of the other release, whose block names the
    // terminals they link to.
    auto releaseOf = [](const Bytes& c, uint8_t interfaceNumber) {
        DescriptorQuery q = DescriptorQuery::AcHeader();
        q.interfaceNumber = interfaceNumber;
        return GetLe16(&c[RequireDescriptor(c, q) + 3]);
    };
    // Checks that the two interfaces numbered after control are streaming ones, and that ids 1 and
    // 6 exist within that control interface's own block. An entity with the same id under another
    // control interface doesn't satisfy it.
    auto streamingAfter = [](const Bytes& c, uint8_t control) {
        ConfigurationModel m(c);
        EXPECT_TRUE(m.IsStreamingInterface(static_cast<uint8_t>(control + 1)));
        EXPECT_TRUE(m.IsStreamingInterface(static_cast<uint8_t>(control + 2)));
        for (uint8_t link : {1, 6}) {
            DescriptorQuery q = DescriptorQuery::Entity(link);
            q.interfaceNumber = control;
            EXPECT_TRUE(FindDescriptor(c, q).has_value()) << int(link);
        }
    };
    // The capture copies the two helpers above, which are locals of Checks.
    c["malformed-mixed-uac1-control-uac2-streaming"] = [=](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        EXPECT_EQ(releaseOf(b, 0), 0x0100);
        EXPECT_EQ(releaseOf(b, 6), 0x0200);
        streamingAfter(b, 0);
        // The 2.0 formats themselves are the base's.
        EXPECT_EQ(b[RequireDescriptor(b, DescriptorQuery::FormatType(1, 1))], 6);
        EXPECT_EQ(b.size(), base.configuration.size() + 12 + 9);  // a 1.0 input and output terminal
    };
    c["malformed-mixed-uac2-control-uac1-streaming"] = [=](const Profile& bad, const Profile& base) {
        const Bytes& b = bad.configuration;
        EXPECT_EQ(releaseOf(b, 0), 0x0200);
        EXPECT_EQ(releaseOf(b, 3), 0x0100);
        streamingAfter(b, 0);
        // Seven bytes is the 1.0 form of the general descriptor; the 2.0 form has 16.
        EXPECT_EQ(b[RequireDescriptor(b, DescriptorQuery::AsGeneral(1, 1))], 7);
        // Byte 4 of the configuration is its interface count, raised by the one added control
        // interface.
        EXPECT_EQ(b[4], base.configuration[4] + 1);
        // Everything of the 1.0 device follows the added interface unchanged
        // but for its control interface's number.
        ConfigurationModel m(b);
        const AlternateModel* control = m.FindAlternate(3, 0);
        ASSERT_NE(control, nullptr);
        // The tail starts at the moved control interface, and the base's at 9, just past the
        // configuration descriptor. Sizes are asserted first because Diff ignores a surplus; the
        // one difference left, at 2, is the interface number, 3 in place of 0.
        Bytes tail(b.begin() + static_cast<std::ptrdiff_t>(control->offset), b.end());
        Bytes baseTail(base.configuration.begin() + 9, base.configuration.end());
        ASSERT_EQ(tail.size(), baseTail.size());
        EXPECT_EQ(Diff(tail, baseTail), std::vector<size_t>{2});
    };
    c["malformed-config-grows-between-reads"] = lengthChanges(true);
    c["malformed-config-shrinks-between-reads"] = lengthChanges(false);
    return c;
}

// Looks up each listed variant's profile and its check, and runs the check against a base from the
// Standard group. Names are collected on the way so that a check left behind for a profile no
// longer listed fails too.
TEST(MalformedProfiles, EachHasExactlyTheDefectItsNameSays) {
    std::map<std::string, Check> checks = Checks();
    std::set<std::string> names;
    for (const profiles::MalformedVariant& v : profiles::MalformedVariants()) {
        SCOPED_TRACE(v.name);
        names.insert(v.name);
        const Profile* bad = FindProfile(v.name);
        ASSERT_NE(bad, nullptr);
        Profile base = v.base();
        EXPECT_EQ(GroupOf(base.name), ProfileGroup::Standard);
        EXPECT_NE(bad->description.find(base.name), std::string::npos) << "the description names the base";
        EXPECT_EQ(bad->deviceDescriptor, base.deviceDescriptor);
        EXPECT_EQ(bad->speed, base.speed);
        // Equal configurations mean the defect must be in the replies, and reply faults must not
        // come on top of damaged bytes: the two conditions have to agree.
        bool repliesOnly = bad->configuration == base.configuration;
        EXPECT_EQ(repliesOnly, !bad->behaviour.replyFaults.empty());
        auto check = checks.find(v.name);
        // Fatal, because the next line dereferences the iterator.
        ASSERT_NE(check, checks.end()) << "no check for this profile";
        check->second(*bad, base);
    }
    for (const auto& [name, check] : checks) EXPECT_TRUE(names.count(name)) << name << " is no malformed profile";
}

// Requests a host could send, aimed at what the device says it has, then
// isochronous packets on every endpoint it names; the device must answer
// each within its rules.
void Sweep(Device& d, std::mt19937& rng) {
    const ConfigurationModel& m = d.Model();
    uint64_t now = 0;
    auto send = [&](SetupPacket s, Bytes out = {}) {
        // Each request moves time on by 10000, which is 8 of the 1250-unit frames used below.
        now += 10000;
        ControlReply r = d.Control(s, out, now);
        ASSERT_NE(r.status, ControlStatus::NoDevice);
        ASSERT_LE(r.data.size(), s.wLength);
        if (r.status != ControlStatus::Ack) {
            ASSERT_TRUE(r.data.empty());
        }
    };
    for (uint16_t type : {DescriptorType::Device, DescriptorType::Configuration, DescriptorType::String,
                          DescriptorType::DeviceQualifier}) {
        // The lengths cover the 9-byte first read of a configuration, a one-byte maximum and the
        // largest wLength possible.
        for (uint16_t length : {9, 255, 0xFFFF}) send({0x80, StandardRequest::GetDescriptor, uint16_t(type << 8), 0, length});
    }
    send({0x00, StandardRequest::SetConfiguration, 1, 0, 0});
    // A configuration without an Audio Control interface is still swept, with interface 0 as the
    // address.
    uint8_t ac = m.acInterface.value_or(0);
    for (const AlternateModel& alt : m.alternates) {
        // Selected before its endpoints are used, so the packets below go to the alternate that
        // names them.
        send({0x01, StandardRequest::SetInterface, alt.bAlternateSetting, alt.bInterfaceNumber, 0});
        for (const EntityModel& e : m.entities) {
            uint16_t index = static_cast<uint16_t>(e.id << 8 | ac);
            for (uint8_t selector = 0; selector < 4; ++selector) {
                // Request codes of both releases go to each entity whatever the device's own
                // release is, so some don't belong to it and have to be handled as well.
                for (uint8_t request : {Uac2Request::Cur, Uac2Request::Range, Uac1Request::GetCur, Uac1Request::GetMin,
                                        Uac1Request::GetRes}) {
                    // A limit of 2 bytes forces longer answers to be cut; 256 leaves room for
                    // usual ones.
                    send({0xA1, request, uint16_t(selector << 8), index, uint16_t(rng() % 2 ? 256 : 2)});
                }
                Bytes value(1 + rng() % 4);
                for (uint8_t& b : value) b = static_cast<uint8_t>(rng());
                send({0x21, Uac2Request::Cur, uint16_t(selector << 8), index, uint16_t(value.size())}, value);
            }
        }
        for (const EndpointModel& ep : alt.endpoints) {
            send({0xA2, Uac1Request::GetCur, 0x0100, ep.bEndpointAddress, 3});
            // The three bytes are 0x00AC44 in little endian, a sampling rate of 44100 Hz.
            send({0x22, Uac1Request::SetCur, 0x0100, ep.bEndpointAddress, 3}, {0x44, 0xAC, 0x00});
            // The two requests above advance time by 20000, exactly 16 frames, so each endpoint's
            // run starts where the previous one ended and frame numbers don't repeat.
            for (uint64_t frame = now / 1250; frame < now / 1250 + 16; ++frame) {
                if (IsInEndpoint(ep.bEndpointAddress)) {
                    IsoInPacket p = d.ProducePacket(ep.bEndpointAddress, frame, rng() % 4096);
                    ASSERT_TRUE(p.status == IsoStatus::Ok || p.data.empty());
                } else {
                    // Between 0 and 1199 random bytes, so empty packets occur, and so do ones
                    // above the 1024-byte limit of a single isochronous transaction.
                    Bytes packet(rng() % 1200);
                    for (uint8_t& b : packet) b = static_cast<uint8_t>(rng());
                    d.ConsumePacket(ep.bEndpointAddress, frame, packet);
                }
            }
        }
        d.AdvanceTo(now);
    }
}

TEST(MalformedProfiles, EveryProfileStillAnswers) {
    // A fixed seed keeps a failure repeatable. The generator is shared by all profiles, so the
    // values one profile gets depend on those run before it.
    std::mt19937 rng(1207);
    for (const std::string& name : AllProfileNames()) {
        SCOPED_TRACE(name);
        Device d(*FindProfile(name));
        profiles::InstallReplyFaults(d);
        Sweep(d, rng);
        EXPECT_GT(d.RequestCount(), 0u);
        // Fatal assertions in Sweep and its lambda don't end this test by themselves; this stops
        // it at the first profile that fails, named by the trace.
        if (HasFatalFailure()) return;
    }
}

}  // namespace
}  // namespace sim::usb
