// The profile registry: the profile makers of profiles/, by name.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb {

namespace {

using Maker = Profile (*)();
constexpr Maker Makers[] = {
    profiles::Fenlow0C91,
    profiles::Fenlow0C92,
    profiles::Fenlow0C93,
    profiles::Fenlow0C94,
    profiles::GenericUac1FullSpeed,
    profiles::GenericUac1FullSpeedAsync,
    profiles::GenericUac2HighSpeed,
    profiles::GenericUac2HighSpeedImplicit,
    profiles::GenericUac2ClockSelector,
};

const std::vector<Profile>& All() {
    static const std::vector<Profile> all = [] {
        std::vector<Profile> v;
        for (Maker make : Makers) v.push_back(make());
        return v;
    }();
    return all;
}

}  // namespace

const Profile* FindProfile(std::string_view name) {
    for (const Profile& p : All()) {
        if (p.name == name) return &p;
    }
    return nullptr;
}

std::vector<std::string> ProfileNames() {
    std::vector<std::string> names;
    for (const Profile& p : All()) names.push_back(p.name);
    return names;
}

}  // namespace sim::usb
