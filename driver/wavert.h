// The WaveRT miniport of the device's audio subdevice.
#pragma once

#include <portcls.h>

// Creates the WaveRT miniport object.
NTSTATUS CreateUSBAudioWaveRT(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_FLAGS flags);
