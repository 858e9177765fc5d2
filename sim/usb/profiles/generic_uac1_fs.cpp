// Generic USB Audio 1.0 full-speed device with an adaptive render endpoint.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac1FullSpeed() { return MakeGenericUac1(false); }

}  // namespace sim::usb::profiles
