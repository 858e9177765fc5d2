// Records and helpers shared by the I/O manager's files.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include <wdm.h>

#include "io/iomgr.h"

#ifndef NO_MORE_IRP_STACK_LOCATIONS
#define NO_MORE_IRP_STACK_LOCATIONS 0x00000035
#endif
#ifndef MULTIPLE_IRP_COMPLETE_REQUESTS
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#endif
#ifndef PNP_DETECTED_FATAL_ERROR
#define PNP_DETECTED_FATAL_ERROR 0x000000CA
#endif
#ifndef DRIVER_VERIFIER_IOMANAGER_VIOLATION
#define DRIVER_VERIFIER_IOMANAGER_VIOLATION 0x000000C9
#endif
#ifndef IRQL_NOT_LESS_OR_EQUAL
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#endif

namespace io {

// Pool tags of the I/O manager's own allocations.
constexpr ULONG SystemBufferTag = POOL_TAG('I', 'o', 'S', 'b');
constexpr ULONG MdlTag = POOL_TAG('M', 'd', 'l', ' ');
constexpr ULONG WorkItemTag = POOL_TAG('I', 'o', 'W', 'i');
constexpr ULONG NameTag = POOL_TAG('I', 'o', 'N', 'm');

// IRP.AllocationFlags bits of this I/O manager.
constexpr UCHAR IrpAllocatedByIo = 0x01;     // IoAllocateIrp (IoFreeIrp may free it)
constexpr UCHAR IrpThreaded = 0x02;          // built for a caller: completion finishes and frees it
constexpr UCHAR IrpOwnsMdl = 0x04;           // the I/O manager built MdlAddress
constexpr UCHAR IrpFileRequest = 0x08;       // issued on a file object (holds a reference on it)

// DEVOBJ_EXTENSION.ExtensionFlags
constexpr ULONG DoeDeletePending = 0x1;

}  // namespace io

// The I/O manager's private part of a device object.
struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo;       // the device below, or NULL
    ULONG ExtensionFlags;
    void* DeviceNode;                // the PnP manager's node for a PDO
    std::u16string* Name;            // "\Device\..." when named
    std::atomic<LONG> DevicePowerState;  // last PoSetPowerState(DevicePowerState); 0: never reported
    void (*Freed)(PDEVICE_OBJECT);   // a built-in driver's: the memory is about to go
};

namespace io {

// One lock for the device database: stacks, driver device lists, names.
// Held only for short bookkeeping, never across a call into a driver.
std::recursive_mutex& DatabaseLock();

std::u16string Upcase(std::u16string_view s);
std::u16string ToU16(std::string_view s);
std::string ToUtf8(std::u16string_view s);
std::u16string_view View(PCUNICODE_STRING s);

// Device references held by file objects and IoGetDeviceObjectPointer.
void ReferenceDeviceForFile(PDEVICE_OBJECT device);
void DereferenceDeviceForFile(PDEVICE_OBJECT device);

// Finishes a threaded request: copies buffered output back, fills the
// caller's status block, signals its event and frees the IRP.
void FinishThreadedRequest(PIRP irp);

// What the I/O manager keeps about a request it built for a caller, in
// IRP.Tail.Overlay.AuxiliaryBuffer.
struct RequestContext {
    ULONG OutputLength = 0;
    // File requests only: the file reference the request holds (none for a
    // close, which runs as the file object goes), and who hears of the end.
    PFILE_OBJECT File = nullptr;
    bool HoldsFileReference = false;
    std::function<void(const IoResult&)> FileCompletion;
};

// Finishes a request issued on a file object: runs its FileCompletion,
// drops the request's file reference, frees the context and the IRP.
void CompleteFileRequest(PIRP irp, RequestContext* context);

// An IRP for a request the platform never drops (cleanup, close): the first
// try meets the injected faults, a failed one is taken from the reserve.
PIRP AllocateIrpMustSucceed(CCHAR stackSize);

// Resolves a path to a device (referenced) and the rest of the path.
NTSTATUS ResolvePath(std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* rest);

}  // namespace io
