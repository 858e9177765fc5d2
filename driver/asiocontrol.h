// The private control interface: one CAsioHandle per open "\asio" file.
// Requests arrive through the dispatch routines, which hold the adapter's
// run-down guard around every call into a handle.
#pragma once

#include <wdm.h>

#include "usb/kutil.h"

class CUSBAudioAdapter;

enum AsioHandleState : ULONG {
    ASIO_HANDLE_CLOSED = 0,
    ASIO_HANDLE_OPEN = 1,
    ASIO_HANDLE_OWNER = 2,
    ASIO_HANDLE_PREPARED = 3,
    ASIO_HANDLE_RUNNING = 4,
};

// Abstract base of the per-open objects.
class CHandleBase {
public:
    virtual ~CHandleBase() = default;
    virtual NTSTATUS Open() = 0;
    virtual NTSTATUS Cleanup(PIRP irp) = 0;
    virtual NTSTATUS Close() = 0;
    virtual NTSTATUS DeviceControl(PIRP irp) = 0;
};

// IRQL: every method at PASSIVE_LEVEL, in the requesting thread.
class CAsioHandle : public CHandleBase {
public:
    explicit CAsioHandle(CUSBAudioAdapter* adapter) : Adapter(adapter), State(ASIO_HANDLE_CLOSED) {}
    ~CAsioHandle() override { State = ASIO_HANDLE_CLOSED; }

    NTSTATUS Open() override;
    NTSTATUS Cleanup(PIRP irp) override;
    NTSTATUS Close() override;
    NTSTATUS DeviceControl(PIRP irp) override;

    CUSBAudioAdapter* GetAdapter() const { return Adapter; }
    ULONG GetState() const { return State; }

private:
    CUSBAudioAdapter* Adapter;
    ULONG State;
};
