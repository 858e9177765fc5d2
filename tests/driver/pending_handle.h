// A control handle whose device control returns STATUS_PENDING without
// marking the request, as no handler of the driver's does: the dispatch's
// answer to it is tested with this stand-in. Built without RTTI, as the
// driver is (the handle it derives from has no type information).
#pragma once

#include "asiocontrol.h"

class CUSBAudioAdapter;

namespace entrytest {

class PendingHandle final : public CAsioHandle {
public:
    explicit PendingHandle(CUSBAudioAdapter* adapter);
    ~PendingHandle() override;
    NTSTATUS DeviceControl(PIRP irp) override;
    int Calls = 0;
};

}  // namespace entrytest
