// Generic USB Audio 1.0 full-speed device with an asynchronous render
// endpoint and explicit 10.14 feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1FullSpeedAsync() { return MakeGenericUac1(true); }

}  // namespace sim::usb::profiles
