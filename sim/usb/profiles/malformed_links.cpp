// Malformed profiles, links: entity IDs that name the wrong kind of entity
// or nothing, and clock graphs that loop.
#include "sim/usb/profiles/malformed.h"

namespace sim::usb::profiles {

namespace {

using namespace malformed;

// Each table row pairs the maker of a good profile with a captureless lambda that edits the
// configuration bytes of the profile it is given. The rows overwrite link or count fields; the
// cycle row also inserts a descriptor, so it has to bring the Audio Control length up to date as
// well. The function at the end hands out the table as a span.
constexpr uint8_t RenderInputTerminal = 1;
constexpr uint8_t RenderFeature = 2;
constexpr uint8_t RenderOutputTerminal = 3;
constexpr uint8_t ClockId = 10;
constexpr uint8_t SelectorId = 9;
// Must be an ID the base does not use, because the cycle row adds a new entity under it.
constexpr uint8_t SecondSelectorId = 12;
// The dangling rows work only while no entity in the base has this ID.
constexpr uint8_t NoEntity = 0x7E;

constexpr MalformedVariant Variants[] = {
    {"malformed-csource-names-terminal",
     "generic-uac2-hs whose render input terminal's bCSourceID names output terminal 3, not a clock",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetClockSourceId(p.configuration, RenderInputTerminal, RenderOutputTerminal); }},
    {"malformed-source-names-clock",
     "generic-uac2-hs whose render output terminal's bSourceID names clock source 10, not a unit or terminal",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetSourceId(p.configuration, RenderOutputTerminal, ClockId); }},
    {"malformed-csource-dangling",
     "generic-uac2-hs whose render input terminal's bCSourceID (0x7E) names no entity",
     GenericUac2HighSpeed,
     [](Profile& p) { damage::SetClockSourceId(p.configuration, RenderInputTerminal, NoEntity); }},
    {"malformed-terminal-link-unit",
     "generic-uac2-hs whose render alternates' bTerminalLink names feature unit 2, not a terminal",
     GenericUac2HighSpeed,
     [](Profile& p) {
         // Both alternates get the same link, so the damage shows whichever of the two a host
         // selects.
         for (uint8_t alt : {1, 2}) damage::SetTerminalLink(p.configuration, 1, alt, RenderFeature);
     }},
    {"malformed-terminal-link-dangling",
     "generic-uac2-hs whose render alternates' bTerminalLink (0x7E) names no entity",
     GenericUac2HighSpeed,
     [](Profile& p) {
         for (uint8_t alt : {1, 2}) damage::SetTerminalLink(p.configuration, 1, alt, NoEntity);
     }},
    {"malformed-clock-selector-self",
     "generic-uac2-hs-clock-selector whose selector 9 names itself on pin 1",
     GenericUac2ClockSelector,
     [](Profile& p) { damage::SetSelectorInput(p.configuration, SelectorId, 0, SelectorId); }},
    {"malformed-clock-selector-cycle",
     "generic-uac2-hs-clock-selector with a second selector 12: pin 1 of selector 9 names 12, whose only pin "
     "names 9",
     GenericUac2ClockSelector,
     [](Profile& p) {
         Bytes& c = p.configuration;
         size_t after = RequireDescriptor(c, DescriptorQuery::Entity(SelectorId));
         // Byte 0 of a descriptor is its bLength, so this steps past selector 9: with two pins it
         // is 9 bytes long, and offset 40 would become 49.
         after += c[after];
         damage::InsertDescriptor(c, after, ClockSelectorDescriptor({.bClockID = SecondSelectorId,
                                                                     .baCSourceID = {SelectorId}}));
         // Selector 12 lengthens the block; a stale total would add a second defect and could hide
         // the loop.
         FixAcTotalLength(c);
         // Index 0 is the description's pin 1. This closes the loop 9 -> 12 -> 9.
         damage::SetSelectorInput(c, SelectorId, 0, SecondSelectorId);
     }},
    {"malformed-selector-pins-overrun",
     "generic-uac2-hs-clock-selector whose selector 9 claims 40 input pins in a descriptor holding 2",
     GenericUac2ClockSelector,
     [](Profile& p) { damage::SetField(p.configuration, DescriptorQuery::Entity(SelectorId), 4, 40); }},
};

}  // namespace

// The table has static storage, so the span stays valid after the return.
std::span<const MalformedVariant> MalformedLinkVariants() { return Variants; }

}  // namespace sim::usb::profiles
