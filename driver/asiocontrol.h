// The private control interface: one CAsioHandle per open "\asio" file.
// The dispatch routines hold the adapter's run-down guard around every
// request into a handle and always deliver its cleanup; a handle passes its
// requests and its cleanup, with its state word, to the adapter, which
// serialises them under its ControlMutex (asiocontrol.cpp).
#pragma once

#include <wdm.h>

#include "asioctl.h"
#include "usb/kutil.h"

class CUSBAudioAdapter;

// Abstract base of the per-open objects.
class CHandleBase {
public:
    virtual ~CHandleBase() = default;
    virtual NTSTATUS Open() = 0;
    virtual NTSTATUS Cleanup(PIRP irp) = 0;
    virtual NTSTATUS Close() = 0;
    virtual NTSTATUS DeviceControl(PIRP irp) = 0;
};

// State: one of ASIO_HANDLE_*, changed only under the adapter's
// ControlMutex once the handle is open.
// IRQL: every method at PASSIVE_LEVEL, in the requesting thread.
class CAsioHandle : public CHandleBase {
public:
    explicit CAsioHandle(CUSBAudioAdapter* adapter) : Adapter(adapter), State(ASIO_HANDLE_CLOSED) {}
    ~CAsioHandle() override { State = ASIO_HANDLE_CLOSED; }

    NTSTATUS Open() override;
    // Unwinds the handle to ASIO_HANDLE_OPEN; never fails.
    NTSTATUS Cleanup(PIRP irp) override;
    NTSTATUS Close() override;
    // Sets the IRP's Information itself.
    NTSTATUS DeviceControl(PIRP irp) override;

    CUSBAudioAdapter* GetAdapter() const { return Adapter; }
    ULONG GetState() const { return State; }

private:
    CUSBAudioAdapter* Adapter;
    ULONG State;
};
