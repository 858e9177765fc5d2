#include "sim/usb/profile.h"

#include <algorithm>

namespace sim::usb {

void StringTable::Set(uint8_t index, std::u16string_view text, uint16_t langId) {
    if (std::find(langIds.begin(), langIds.end(), langId) == langIds.end()) langIds.push_back(langId);
    strings[{langId, index}] = std::u16string(text);
}

const std::u16string* StringTable::Find(uint8_t index, uint16_t langId) const {
    auto it = strings.find({langId, index});
    return it == strings.end() ? nullptr : &it->second;
}

}  // namespace sim::usb
