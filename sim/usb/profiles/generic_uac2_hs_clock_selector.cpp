// Generic USB Audio 2.0 high-speed device with a clock selector in front of two clock sources.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2ClockSelector() { return MakeGenericUac2(Uac2Pacing::ClockSelector); }

}  // namespace sim::usb::profiles
