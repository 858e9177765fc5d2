// Damage helpers and the bounded descriptor walk that every reader of
// damaged bytes relies on.
#include "sim/usb/descriptor_damage.h"

#include <gtest/gtest.h>

#include <functional>

#include "sim/usb/descriptor_walk.h"
#include "sim/usb/profile.h"

namespace sim::usb {
namespace {

// A 2.0 function with a clock selector, an input terminal, two streaming
// settings and a feedback endpoint.
Bytes Uac2WithSelector() {
    // The order of the calls is the order of the bytes, and format and endpoint descriptors belong
    // to the streaming setting before them. The tests rely on the ids: clock sources 10 and 11,
    // selector 9, input terminal 1 and output terminal 3.
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10});
    b.ClockSource({.bClockID = 11});
    b.ClockSelector({.bClockID = 9, .baCSourceID = {10, 11}});
    b.InputTerminal({.bTerminalID = 1, .bCSourceID = 9});
    b.OutputTerminal({.bTerminalID = 3, .bSourceID = 1, .bCSourceID = 9});
    b.AsInterface(1, 0);
    b.AsInterface(1, 1);
    b.AsGeneral({.bTerminalLink = 1});
    b.FormatTypeI({.bSubslotSize = 3, .bBitResolution = 24});
    b.Endpoint({.bEndpointAddress = 0x01, .wMaxPacketSize = 56});
    b.CsIsoEndpoint({});
    // Only setting 1 has this endpoint, so setting 1 holds two endpoints and setting 2 holds one.
    // The endpoint count and interval rows depend on that difference.
    b.Endpoint({.bEndpointAddress = 0x81, .bmAttributes = IsoAttributes(SyncType::None, UsageType::Feedback),
                .wMaxPacketSize = 4, .bInterval = 4});
    // Setting 2 uses endpoint 0x01 again but with 4-byte subslots and 72-byte packets, against 3
    // and 56 in setting 1, so a test can tell which setting a query found.
    b.AsInterface(1, 2);
    b.AsGeneral({.bTerminalLink = 1});
    b.FormatTypeI({.bSubslotSize = 4, .bBitResolution = 32});
    b.Endpoint({.bEndpointAddress = 0x01, .wMaxPacketSize = 72});
    b.CsIsoEndpoint({});
    return b.Build();
}

TEST(DescriptorWalk, FindsByKindIdAndSetting) {
    Bytes b = Uac2WithSelector();
    size_t selector = RequireDescriptor(b, DescriptorQuery::Entity(9));
    // Offset 2 of a class-specific descriptor is its subtype.
    EXPECT_EQ(b[selector + 2], AcSubtype::ClockSelector);
    size_t general2 = RequireDescriptor(b, DescriptorQuery::AsGeneral(1, 2));
    size_t format2 = RequireDescriptor(b, DescriptorQuery::FormatType(1, 2));
    EXPECT_LT(general2, format2);
    EXPECT_EQ(b[format2 + 4], 4);
    // The same endpoint address in two settings: nth picks the second.
    DescriptorQuery second = DescriptorQuery::Endpoint(0x01);
    // nth counts from 0, so 1 skips the endpoint in setting 1. The wMaxPacketSize at offset 4 then
    // reads 72 and not 56.
    second.nth = 1;
    EXPECT_EQ(GetLe16(&b[RequireDescriptor(b, second) + 4]), 72);
    // The two lookups differ on a miss: FindDescriptor returns an empty optional, while
    // RequireDescriptor throws, so its result can be used as an index directly.
    EXPECT_EQ(FindDescriptor(b, DescriptorQuery::Entity(42)), std::nullopt);
    EXPECT_THROW(RequireDescriptor(b, DescriptorQuery::Interface(7, 0)), std::out_of_range);
}

// One kind of damage and its proof. The damage function edits a copy in place; the check gets the
// untouched bytes as well, so it can compare sizes and lengths.
struct DamageRow {
    const char* name;
    std::function<void(Bytes&)> damage;
    std::function<void(const Bytes& before, const Bytes& after)> check;
};

TEST(DescriptorDamage, EachHelperChangesWhatItNames) {
    const Bytes original = Uac2WithSelector();
    // Both offsets are taken from the undamaged bytes and captured by the rows below. They hold in
    // every row because each starts from a fresh copy. In a 2.0 header wTotalLength is at offset
    // 6, which is where the header row looks.
    const size_t terminal = RequireDescriptor(original, DescriptorQuery::Entity(1));
    const size_t header = RequireDescriptor(original, DescriptorQuery::AcHeader());

    const DamageRow rows[] = {
        {"bLength 0 stops every walk there",
         [&](Bytes& b) { damage::SetLength(b, terminal, 0); },
         [&](const Bytes&, const Bytes& after) {
             // A length of 0 gives the walk no way forward, so it stops at the terminal. The model
             // loses that terminal and also everything behind it, including the streaming
             // settings.
             WalkResult w = WalkDescriptors(after);
             EXPECT_TRUE(w.stoppedEarly);
             EXPECT_EQ(w.stopOffset, terminal);
             ConfigurationModel m(after);
             EXPECT_EQ(m.FindEntity(1), nullptr);
             EXPECT_EQ(m.FindAlternate(1, 1), nullptr);
         }},
        {"truncation inside a descriptor",
         [&](Bytes& b) { damage::Truncate(b, terminal + 5); },
         [&](const Bytes&, const Bytes& after) {
             // The cut leaves 5 bytes of a 17-byte input terminal. Its bLength runs past the end,
             // so the walk stops at its start and not at the end of the data.
             EXPECT_EQ(after.size(), terminal + 5);
             WalkResult w = WalkDescriptors(after);
             EXPECT_TRUE(w.stoppedEarly);
             EXPECT_EQ(w.stopOffset, terminal);
         }},
        {"wTotalLength longer than the data",
         [&](Bytes& b) { damage::SetTotalLength(b, static_cast<uint16_t>(b.size() + 40)); },
         [&](const Bytes& before, const Bytes& after) {
             // Only the length field grows; no bytes are added, so the configuration claims 40
             // bytes more than it has.
             EXPECT_EQ(GetLe16(&after[2]), before.size() + 40);
             EXPECT_EQ(after.size(), before.size());
         }},
        {"Audio Control header wTotalLength",
         [&](Bytes& b) { damage::SetAcTotalLength(b, 0x0400); },
         [&](const Bytes&, const Bytes& after) { EXPECT_EQ(GetLe16(&after[header + 6]), 0x0400); }},
        {"terminal link to a unit that is no terminal",
         [&](Bytes& b) { damage::SetTerminalLink(b, 1, 2, 9); },
         [&](const Bytes&, const Bytes& after) {
             // Entity 9 is the clock selector. Setting 1 is checked too, because a helper that
             // patched the first AS_GENERAL it met would change that one.
             ConfigurationModel m(after);
             EXPECT_EQ(m.FormatOf(*m.FindAlternate(1, 2)).terminalLink, 9);
             EXPECT_EQ(m.FormatOf(*m.FindAlternate(1, 1)).terminalLink, 1);
         }},
        {"clock selector naming itself",
         [&](Bytes& b) { damage::SetSelectorInput(b, 9, 1, 9); },
         [&](const Bytes&, const Bytes& after) {
             // The selector's inputs start at offset 5. Pins count from 0, so pin 1 is the byte at
             // offset 6 and the first input still names clock 10.
             size_t at = RequireDescriptor(after, DescriptorQuery::Entity(9));
             EXPECT_EQ(after[at + 5], 10);
             EXPECT_EQ(after[at + 6], 9);
         }},
        {"terminal clock pointing at nothing",
         [&](Bytes& b) { damage::SetClockSourceId(b, 3, 77); },
         [&](const Bytes&, const Bytes& after) {
             // Offset 8 of a 2.0 output terminal is bCSourceID, just behind bSourceID.
             EXPECT_EQ(after[RequireDescriptor(after, DescriptorQuery::Entity(3)) + 8], 77);
         }},
        {"more endpoints declared than present",
         [&](Bytes& b) { damage::SetNumEndpoints(b, 1, 2, 3); },
         [&](const Bytes&, const Bytes& after) {
             // The model keeps the declared count apart from the endpoints it found: 3 declared, 1
             // present, 1 listed.
             ConfigurationModel m(after);
             const AlternateModel* alt = m.FindAlternate(1, 2);
             ASSERT_NE(alt, nullptr);
             EXPECT_EQ(alt->bNumEndpoints, 3);
             EXPECT_EQ(alt->endpoints.size(), 1u);
         }},
        {"fewer endpoints declared than present",
         [&](Bytes& b) { damage::SetNumEndpoints(b, 1, 1, 1); },
         [&](const Bytes&, const Bytes& after) {
             // The opposite case: setting 1 has two endpoints but declares one, so the model lists
             // only the first. Together with the row above, the list is never longer than either
             // number.
             ConfigurationModel m(after);
             const AlternateModel* alt = m.FindAlternate(1, 1);
             ASSERT_EQ(alt->endpoints.size(), 1u);
             EXPECT_EQ(alt->endpoints[0].bEndpointAddress, 0x01);
         }},
        {"endpoint interval in every setting",
         [&](Bytes& b) { damage::SetEndpointInterval(b, 0x01, 5); },
         [&](const Bytes&, const Bytes& after) {
             // Endpoint 0x01 changes in both settings, while the feedback endpoint 0x81 keeps its
             // interval of 4.
             ConfigurationModel m(after);
             EXPECT_EQ(m.FindAlternate(1, 1)->endpoints[0].bInterval, 5);
             EXPECT_EQ(m.FindAlternate(1, 2)->endpoints[0].bInterval, 5);
             EXPECT_EQ(m.FindAlternate(1, 1)->endpoints[1].bInterval, 4);
         }},
        {"removing a descriptor keeps wTotalLength true",
         [&](Bytes& b) { damage::RemoveDescriptor(b, terminal); },
         [&](const Bytes& before, const Bytes& after) {
             // The first byte of the removed terminal is its own length, so that is exactly how
             // much the data shrinks. wTotalLength follows, which keeps the rest a well-formed
             // configuration.
             EXPECT_EQ(after.size(), before.size() - before[terminal]);
             EXPECT_EQ(GetLe16(&after[2]), after.size());
             EXPECT_FALSE(WalkDescriptors(after).stoppedEarly);
             EXPECT_EQ(ConfigurationModel(after).FindEntity(1), nullptr);
         }},
        {"header moved behind the clock sources",
         [&](Bytes& b) {
             // Looked up before the move. The header ends up directly in front of the descriptor
             // that this offset names.
             size_t selector = RequireDescriptor(b, DescriptorQuery::Entity(9));
             damage::MoveDescriptor(b, header, selector);
         },
         [&](const Bytes& before, const Bytes& after) {
             EXPECT_EQ(after.size(), before.size());
             EXPECT_EQ(after[header + 2], AcSubtype::ClockSource);
             size_t moved = RequireDescriptor(after, DescriptorQuery::AcHeader());
             // The header is 9 bytes long, so moved + 9 is the next descriptor and 2 more is its
             // subtype.
             EXPECT_EQ(after[moved + 9 + 2], AcSubtype::ClockSelector);
         }},
    };
    for (const DamageRow& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh copy for each row, so damage does not add up and the captured offsets stay
        // right.
        Bytes b = original;
        row.damage(b);
        row.check(original, b);
    }
}

// Every call names a target that does not exist: an interface, a pin, a field, an endpoint, or the
// byte one past the end. The comparison after the last one shows that none of them wrote anything
// before throwing.
TEST(DescriptorDamage, MissingTargetsThrowInsteadOfPatchingElsewhere) {
    Bytes b = Uac2WithSelector();
    const Bytes before = b;
    EXPECT_THROW(damage::SetTerminalLink(b, 5, 1, 1), std::out_of_range);
    EXPECT_THROW(damage::SetSelectorInput(b, 9, 2, 10), std::out_of_range);  // the selector has 2 pins
    EXPECT_THROW(damage::SetSourceId(b, 10, 1), std::out_of_range);          // a clock has no bSourceID
    EXPECT_THROW(damage::SetEndpointInterval(b, 0x83, 1), std::out_of_range);
    EXPECT_THROW(damage::SetByte(b, b.size(), 0), std::out_of_range);
    EXPECT_EQ(b, before);
}

TEST(DescriptorWalk, ModelReadsFieldsOnlyInsideEachDescriptor) {
    Bytes b = Uac2WithSelector();
    // A format descriptor cut to 4 bytes: its subslot size lies outside it.
    size_t format = RequireDescriptor(b, DescriptorQuery::FormatType(1, 1));
    // Swaps the 6-byte format for a 4-byte one at the same offset. Offset 4 from there is now the
    // bLength of the endpoint behind it, so a reader that ignored the descriptor's length would
    // report a 7-byte subslot.
    damage::RemoveDescriptor(b, format);
    damage::InsertDescriptor(b, format, {0x04, DescriptorType::CsInterface, AsSubtype::FormatType, FormatTypeI});
    ConfigurationModel m(b);
    StreamFormat f = m.FormatOf(*m.FindAlternate(1, 1));
    EXPECT_EQ(f.subslotBytes, 0);
    EXPECT_FALSE(f.Valid());
    // The short descriptor has a correct length for its size, so the walk continues past it and
    // setting 2 is still read in full.
    EXPECT_TRUE(m.FormatOf(*m.FindAlternate(1, 2)).Valid());
}

}  // namespace
}  // namespace sim::usb
