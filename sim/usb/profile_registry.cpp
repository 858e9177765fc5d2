// The profile registry: the profile makers of profiles/, by name and group.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb {

namespace {

using Maker = Profile (*)();
struct Row {
    ProfileGroup group;
    Maker make;
};
constexpr Row Rows[] = {
    {ProfileGroup::Standard, profiles::Fenlow0C91},
    {ProfileGroup::Standard, profiles::Fenlow0C92},
    {ProfileGroup::Standard, profiles::Fenlow0C93},
    {ProfileGroup::Standard, profiles::Fenlow0C94},
    {ProfileGroup::Standard, profiles::GenericUac1FullSpeed},
    {ProfileGroup::Standard, profiles::GenericUac1FullSpeedAsync},
    {ProfileGroup::Standard, profiles::GenericUac2HighSpeed},
    {ProfileGroup::Standard, profiles::GenericUac2HighSpeedImplicit},
    {ProfileGroup::Standard, profiles::GenericUac2ClockSelector},
    {ProfileGroup::Standard, profiles::GenericUac2FullSpeed},
    {ProfileGroup::Standard, profiles::GenericUac2HighBandwidth},
    {ProfileGroup::Standard, profiles::GenericUac1RenderOnly},
    {ProfileGroup::Standard, profiles::GenericUac1CaptureOnly},
    {ProfileGroup::Standard, profiles::GenericUac2RenderOnly},
    {ProfileGroup::Standard, profiles::GenericUac2SeparateClocks},
    {ProfileGroup::Standard, profiles::GenericUac2AfterMidi},
    {ProfileGroup::Standard, profiles::GenericUac2ReadOnlySelectorSplit},
    {ProfileGroup::Extra, profiles::GenericUac1ContinuousRates},
    {ProfileGroup::Extra, profiles::GenericUac2HsContinuous},
    {ProfileGroup::Standard, profiles::GenericUac2Hs24In32},
    {ProfileGroup::Standard, profiles::GenericUac2ReadOnlySelector},
    {ProfileGroup::Standard, profiles::GenericUac2Hs34Channels},
    {ProfileGroup::Standard, profiles::GenericUac2DacDsd},
    {ProfileGroup::Standard, profiles::GenericUac1FullSpeedImplicit},
    {ProfileGroup::Standard, profiles::GenericUac2NoStrings},
    {ProfileGroup::Standard, profiles::GenericUac1FullSpeedWidthByRate},
    {ProfileGroup::Quirk, profiles::Quirk3A7C0C9E},
    {ProfileGroup::Quirk, profiles::Quirk04991504},
    {ProfileGroup::Quirk, profiles::Quirk0944020A},
    {ProfileGroup::Quirk, profiles::Quirk20B10002},
    {ProfileGroup::Quirk, profiles::Quirk054C09D5},
};

struct Entry {
    ProfileGroup group;
    Profile profile;
};

const std::vector<Entry>& All() {
    static const std::vector<Entry> all = [] {
        std::vector<Entry> v;
        for (const Row& row : Rows) v.push_back({row.group, row.make()});
        // Malformed profiles build their good base themselves, never
        // through FindProfile: this table is not ready yet.
        for (const profiles::MalformedVariant& variant : profiles::MalformedVariants()) {
            v.push_back({ProfileGroup::Malformed, profiles::MakeMalformed(variant)});
        }
        return v;
    }();
    return all;
}

const Entry* Find(std::string_view name) {
    for (const Entry& e : All()) {
        if (e.profile.name == name) return &e;
    }
    return nullptr;
}

}  // namespace

const Profile* FindProfile(std::string_view name) {
    const Entry* e = Find(name);
    return e == nullptr ? nullptr : &e->profile;
}

std::optional<ProfileGroup> GroupOf(std::string_view name) {
    const Entry* e = Find(name);
    if (e == nullptr) return std::nullopt;
    return e->group;
}

std::vector<std::string> ProfileNames(ProfileGroup group) {
    std::vector<std::string> names;
    for (const Entry& e : All()) {
        if (e.group == group) names.push_back(e.profile.name);
    }
    return names;
}

std::vector<std::string> ProfileNames() { return ProfileNames(ProfileGroup::Standard); }
std::vector<std::string> QuirkProfileNames() { return ProfileNames(ProfileGroup::Quirk); }
std::vector<std::string> MalformedProfileNames() { return ProfileNames(ProfileGroup::Malformed); }

namespace {

const std::vector<Profile>& Edited() {
    static const std::vector<Profile> edited = [] {
        std::vector<Profile> v;
        for (const profiles::MalformedVariant& variant : profiles::EditedVariants())
            v.push_back(profiles::MakeMalformed(variant));
        return v;
    }();
    return edited;
}

}  // namespace

const Profile* FindEditedProfile(std::string_view name) {
    for (const Profile& p : Edited()) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

std::vector<std::string> EditedProfileNames() {
    std::vector<std::string> names;
    for (const Profile& p : Edited()) names.push_back(p.name);
    return names;
}

std::vector<std::string> AllProfileNames() {
    std::vector<std::string> names;
    for (const Entry& e : All()) names.push_back(e.profile.name);
    return names;
}

}  // namespace sim::usb
