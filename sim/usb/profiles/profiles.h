// The profile makers, one per file in this folder; the registry
// (profile_registry.cpp) lists them.
#pragma once

#include "sim/usb/profile.h"

namespace sim::usb::profiles {

Profile Fenlow0C91();
Profile Fenlow0C92();
Profile Fenlow0C93();
Profile Fenlow0C94();
Profile GenericUac1FullSpeed();
Profile GenericUac1FullSpeedAsync();
Profile GenericUac2HighSpeed();
Profile GenericUac2HighSpeedImplicit();
Profile GenericUac2ClockSelector();

// The Fenlow family shares one layout; the models differ in these.
struct FenlowModel {
    const char* name;
    const char* description;
    uint16_t idProduct;
    const char* product;
    const char* serial;
    uint8_t captureChannels;
    std::vector<uint32_t> rates;
    bool dsd;               // 32-bit alternate settings and the stream-mode request
    bool implicitFeedback;  // otherwise an explicit feedback endpoint
};
Profile MakeFenlow(const FenlowModel& model);

// Generic class devices on the pid.codes test vendor ID.
inline constexpr uint16_t TestVendorId = 0x1209;
Profile MakeGenericUac1(bool asyncRender);
enum class Uac2Pacing { ExplicitFeedback, ImplicitFeedback, ClockSelector };
Profile MakeGenericUac2(Uac2Pacing pacing);

}  // namespace sim::usb::profiles
