// Generic USB Audio 2.0 high-speed device with implicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2HighSpeedImplicit() { return MakeGenericUac2(Uac2Pacing::ImplicitFeedback); }

}  // namespace sim::usb::profiles
