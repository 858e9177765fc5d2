/*
 * Counts each device control call and answers STATUS_PENDING without touching the request it is
 * given.
 */
#include "pending_handle.h"

namespace entrytest {

PendingHandle::PendingHandle(CUSBAudioAdapter* adapter) : CAsioHandle(adapter) {}

PendingHandle::~PendingHandle() = default;

NTSTATUS PendingHandle::DeviceControl(PIRP)
{
    ++Calls;
    return STATUS_PENDING;
}

}  // namespace entrytest
