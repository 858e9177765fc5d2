#include "wavert.h"

#include "trace.h"

NTSTATUS CreateUSBAudioWaveRT(PUNKNOWN* unknown, REFCLSID, PUNKNOWN, POOL_FLAGS)
{
    // The miniport is not part of this driver yet: the device starts without
    // an audio subdevice.
    *unknown = nullptr;
    TraceEvents(TraceFlagNotice, "WaveRT miniport not available");
    return STATUS_NOT_IMPLEMENTED;
}
