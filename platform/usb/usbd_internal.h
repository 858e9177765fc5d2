// The USBD library as the bus driver, the machine and tests see it: counters,
// the registry of client handles and library URBs, fault injection and the
// length table the bus driver validates URBs with. Never for system code.
#pragma once

#include <cstdint>

#include <usbdlib.h>

// Bug check of the USB stack; the first parameter names the fault.
#define BUGCODE_USB_DRIVER 0x000000FEUL
#define USBBUGCODE_BAD_URB             2   // p2: the URB, p3: the handle given
#define USBBUGCODE_BAD_HANDLE          0x100  // p2: the handle
#define USBBUGCODE_HANDLE_URBS_PENDING 0x101  // p2: the handle, p3: URBs still allocated
#define USBBUGCODE_URB_PREFIX_CORRUPT  0x102  // p2: the URB
#define USBBUGCODE_BUFFER_SHORT        0x103  // p2: the buffer, p3: the transfer length, p4: the block's size

namespace usbd {

struct Counters {
    uint64_t HandlesCreated;
    uint64_t HandlesClosed;
    uint64_t CreateHandleFailures;
    uint64_t UrbsAllocated;         // library URBs, every kind
    uint64_t UrbsFreed;
    uint64_t UrbAllocateFailures;
    SIZE_T LiveHandles;
    SIZE_T LiveUrbs;
};
Counters GetCounters();

struct HandleInfo {
    PDEVICE_OBJECT DeviceObject;        // as given to USBD_CreateHandle
    PDEVICE_OBJECT TargetDeviceObject;
    ULONG ContractVersion;
    ULONG PoolTag;
    SIZE_T LiveUrbs;
};
// True when h is a live client handle.
bool FindHandle(USBD_HANDLE h, HandleInfo* info);

// A URB allocated by the library and not yet freed: the handle it belongs to
// and the bytes allocated for it (a bus driver refuses a Length beyond them).
struct LibraryUrb {
    USBD_HANDLE Handle;
    ULONG AllocatedBytes;
};
// Safe on any pointer: looks the URB up, never reads memory around it.
bool FindLibraryUrb(const URB* urb, LibraryUrb* info);

// The least Length a URB of its function needs: the fixed record, or for
// the variable ones the part up to the data that the URB itself describes
// (the packets of an isochronous URB). 0 for a function this stack does not
// know. The caller has checked that the header is readable; for an
// isochronous URB the fields up to NumberOfPackets.
ULONG RequiredUrbLength(const URB* urb);
// "URB_FUNCTION_ISOCH_TRANSFER" for 0x000A; "" for an unknown function.
const char* UrbFunctionName(USHORT function);

// Fault injection: the next USBD_CreateHandle fails with status, once.
// STATUS_SUCCESS clears it.
void FailNextCreateHandle(NTSTATUS status);

// Pool tag of USBD_CreateConfigurationRequestEx URBs (bytes "USBD").
constexpr ULONG ConfigurationRequestTag = POOL_TAG('U', 'S', 'B', 'D');

// Hidden in front of every library URB.
struct alignas(16) UrbPrefix {
    ULONG Signature;
    ULONG Bytes;            // of the URB behind the prefix
    USBD_HANDLE Handle;
    ULONG64 Guard[2];
};
static_assert(sizeof(UrbPrefix) == 32);

// Internal to the library: a zeroed URB of bytes from the handle's pool tag,
// registered; NULL when the handle is not live or the pool fails.
PURB AllocateUrb(USBD_HANDLE h, SIZE_T bytes);

}  // namespace usbd
