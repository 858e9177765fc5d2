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

// What the adapter knows of one handle; changed only under its
// ControlMutex once the handle is open.
struct AsioHandleState {
    ULONG State;        // ASIO_HANDLE_*
    // Set by the handle's cleanup. A request can still reach the driver
    // after it (one issued by another thread while the last handle closed,
    // or sent on a file object a kernel component keeps): it is refused, or
    // it would take ownership or map rings that nothing unwinds any more.
    ULONG CleanedUp;
};

// IRQL: every method at PASSIVE_LEVEL, in the requesting thread.
class CAsioHandle : public CHandleBase {
public:
    explicit CAsioHandle(CUSBAudioAdapter* adapter) : Adapter(adapter), Record{ASIO_HANDLE_CLOSED, 0} {}
    ~CAsioHandle() override { Record.State = ASIO_HANDLE_CLOSED; }

    NTSTATUS Open() override;
    // Unwinds the handle to ASIO_HANDLE_OPEN and refuses every later
    // request; never fails.
    NTSTATUS Cleanup(PIRP irp) override;
    // Unwinds as a cleanup does (a close without one, or after a request
    // that slipped past it, must not leave the device owned or rings
    // mapped), then ASIO_HANDLE_CLOSED.
    NTSTATUS Close() override;
    // Sets the IRP's Information itself.
    NTSTATUS DeviceControl(PIRP irp) override;

    CUSBAudioAdapter* GetAdapter() const { return Adapter; }
    ULONG GetState() const { return Record.State; }

private:
    CUSBAudioAdapter* Adapter;
    AsioHandleState Record;
};
