// Generic USB Audio 2.0 high-speed device with explicit feedback.
#include "sim/usb/profiles/profiles.h"

namespace sim::usb::profiles {

Profile GenericUac2HighSpeed() { return MakeGenericUac2(Uac2Pacing::ExplicitFeedback); }

}  // namespace sim::usb::profiles
