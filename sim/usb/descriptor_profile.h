// A Profile made from a device's descriptors alone (a file of bytes, a hex
// dump, or the text lsusb -v prints), for devices the project has no maker
// for. Everything the device answers comes from those descriptors: its
// configurations (several when it has several), its strings when the text
// carries them and a placeholder for every other string index its
// descriptors name ("String 2 (iProduct)"; other indices stall), clock rates from
// each clock source's own descriptor, and a speed inferred from them.
#pragma once

#include <string>
#include <vector>

#include "sim/usb/descriptor_file.h"
#include "sim/usb/profile.h"

namespace sim::usb {

// The descriptors read: a device descriptor followed by its configurations,
// or one or more configurations alone (a device descriptor is then made up,
// on the pid.codes test vendor ID).
bool ProfileFromDescriptors(const DescriptorFileResult& file, std::string name, Profile* profile,
                            std::string* error);
// notes: what the reader had to assume, each naming its line.
bool ProfileFromDescriptorFile(const std::string& path, Profile* profile, std::string* error,
                               std::vector<std::string>* notes = nullptr);

}  // namespace sim::usb
