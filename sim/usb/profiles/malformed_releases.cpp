// Malformed profiles, class releases: a configuration whose 1.0 and 2.0
// Audio Control interfaces disagree over which of them owns the streaming
// interfaces, so that a streaming interface's descriptors lie after one
// release's header in the bytes and belong to the other release's control
// interface by number.
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

namespace {

using namespace malformed;

// Both variants splice control descriptors of one release in front of streaming interfaces of the
// other, then renumber interfaces so that the numbers support the wrong owner. The first extends
// the existing 1.0 control block of a two-function device; the second builds a 2.0 control
// interface and puts it ahead of a 1.0 device's own. Lengths and counts are updated along the way,
// so that the conflict over ownership is what a parser meets.
constexpr uint8_t MidiStreaming = 1;
constexpr uint8_t AfterMidiRender = 3;
constexpr uint8_t AfterMidiCapture = 4;
constexpr uint8_t MovedMidiStreaming = 5;
constexpr uint8_t AfterMidiControl = 2;
constexpr uint8_t MovedAfterMidiControl = 6;
constexpr uint8_t RenderLink = 1;
// An entity ID, unrelated to the interface number 6 above. The two link IDs must match the
// bTerminalLink values of the base's streaming interfaces.
constexpr uint8_t CaptureLink = 6;
constexpr uint8_t ConfigurationLength = 9;
constexpr size_t NumInterfacesOffset = 4;

// Inserts class-specific Audio Control descriptors at the end of the first
// Audio Control block (its header's wTotalLength follows).
void AppendToFirstAcBlock(Bytes& c, const std::vector<Bytes>& descriptors) {
    size_t header = RequireDescriptor(c, DescriptorQuery::AcHeader());
    size_t at = NextInterface(c, header);
    // Every insertion goes to the same offset and pushes the earlier ones back, so walking the
    // list in reverse leaves the descriptors in their given order.
    for (auto it = descriptors.rbegin(); it != descriptors.rend(); ++it) damage::InsertDescriptor(c, at, *it);
    // Offset 5 is wTotalLength in a 1.0 header only; a 2.0 header has it at 6. The insertions lie
    // behind the header, so its offset still holds.
    uint16_t uac1TotalLength = GetLe16(&c[header + 5]);
    size_t added = 0;
    for (const Bytes& d : descriptors) added += d.size();
    // A 12-byte input terminal and a 9-byte output terminal add 21, so a total of 9 would become
    // 30.
    damage::SetLe16(c, header + 5, static_cast<uint16_t>(uac1TotalLength + added));
}

constexpr MalformedVariant Variants[] = {
    {"malformed-mixed-uac1-control-uac2-streaming",
     "generic-uac2-hs-after-midi whose 2.0 streaming interfaces are numbered 1 and 2, right after the 1.0 control "
     "interface, which lists interface 1 and carries the terminals they link to (the MIDI port moved to 5, the 2.0 control interface to 6): 2.0 "
     "formats, too short for 1.0, inside the 1.0 function",
     GenericUac2AfterMidi,
     [](Profile& p) {
         Bytes& c = p.configuration;
         // The order matters: 1 and 2 must be vacated before the streaming interfaces 3 and 4 take
         // them, or two interfaces would share a number and could no longer be told apart.
         RenumberInterface(c, MidiStreaming, MovedMidiStreaming);
         RenumberInterface(c, AfterMidiControl, MovedAfterMidiControl);
         RenumberInterface(c, AfterMidiRender, 1);
         RenumberInterface(c, AfterMidiCapture, 2);
         AppendToFirstAcBlock(c, {InputTerminalDescriptor(UacVersion::Uac1, {.bTerminalID = RenderLink}),
                                  OutputTerminalDescriptor(UacVersion::Uac1, {.bTerminalID = CaptureLink,
                                                                              .wTerminalType = TerminalType::UsbStreaming,
                                                                              .bSourceID = RenderLink})});
     }},
    {"malformed-mixed-uac2-control-uac1-streaming",
     "generic-uac1-fs behind a 2.0 Audio Control interface 0 whose clock and terminals the 1.0 streaming "
     "interfaces link to (the 1.0 control interface renumbered 3): 1.0 formats, too short for 2.0, claimed by the "
     "2.0 function",
     GenericUac1FullSpeed,
     [](Profile& p) {
         Bytes& c = p.configuration;
         // Frees number 0 before the 2.0 control interface arrives with it.
         RenumberInterface(c, 0, 3);
         ConfigurationBuilder b(UacVersion::Uac2, p.speed);
         b.AcInterface(0);
         b.ClockSource({.bClockID = 10});
         b.InputTerminal({.bTerminalID = RenderLink, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = 10});
         b.OutputTerminal({.bTerminalID = CaptureLink, .wTerminalType = TerminalType::UsbStreaming,
                           .bSourceID = RenderLink, .bCSourceID = 10});
         Bytes control = b.Build();
         // Build returns a whole configuration, so its own 9-byte header is skipped and the rest
         // goes right behind the base's header, ahead of every other interface.
         c.insert(c.begin() + ConfigurationLength, control.begin() + ConfigurationLength, control.end());
         // The plain vector insert leaves wTotalLength at its old value.
         damage::FixTotalLength(c);
         // One interface was added: a base with interfaces 0 to 2 goes from 3 to 4.
         damage::SetByte(c, NumInterfacesOffset, static_cast<uint8_t>(c[NumInterfacesOffset] + 1));
     }},
};

}  // namespace

std::span<const MalformedVariant> MalformedReleaseVariants() { return Variants; }

}  // namespace sim::usb::profiles
