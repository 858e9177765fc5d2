// The USBD client contract: client handles and the URBs allocated through
// them. A registry of live handles and URBs lets every call validate its
// arguments without touching memory it does not own, and lets the bus driver
// recognise library URBs.
#include <mutex>
#include <unordered_map>

#include <wdm.h>
#include <usbdlib.h>

#include "machine/bugcheck.h"
#include "usb/usbd_internal.h"

struct USBD_HANDLE__ {
    ULONG Signature;
    ULONG PoolTag;
    ULONG ContractVersion;
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT TargetDeviceObject;
};

namespace usbd {
namespace {

constexpr ULONG HandleSignature = POOL_TAG('U', 'd', 'H', 'n');
constexpr ULONG UrbSignature = POOL_TAG('U', 'd', 'U', 'r');
constexpr ULONG64 PrefixGuard = 0x5AFEC0DE5AFEC0DEull;
// Length is 16 bits: a larger URB could not describe itself.
constexpr SIZE_T MaxUrbBytes = 0xFFFF;

struct HandleState {
    SIZE_T LiveUrbs = 0;
};

// Guards everything below; held only for table updates, never across a call
// out of the library.
std::mutex Lock;
std::unordered_map<const USBD_HANDLE__*, HandleState> Handles;
std::unordered_map<const URB*, LibraryUrb> Urbs;
Counters Stats{};
NTSTATUS CreateHandleFault = STATUS_SUCCESS;

void RequireIrqlAtMost(KIRQL most, const char* routine)
{
    KIRQL irql = KeGetCurrentIrql();
    if (irql > most)
        machine::BugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, most, 0, 0, "%s called at IRQL %u, allowed up to %u",
                          routine, irql, most);
}

UrbPrefix* PrefixOf(const URB* urb)
{
    return reinterpret_cast<UrbPrefix*>(reinterpret_cast<UCHAR*>(const_cast<URB*>(urb)) - sizeof(UrbPrefix));
}

}  // namespace

Counters GetCounters()
{
    std::lock_guard<std::mutex> hold(Lock);
    Counters c = Stats;
    c.LiveHandles = Handles.size();
    c.LiveUrbs = Urbs.size();
    return c;
}

bool FindHandle(USBD_HANDLE h, HandleInfo* info)
{
    std::lock_guard<std::mutex> hold(Lock);
    auto it = Handles.find(h);
    if (it == Handles.end())
        return false;
    if (info)
        *info = {h->DeviceObject, h->TargetDeviceObject, h->ContractVersion, h->PoolTag, it->second.LiveUrbs};
    return true;
}

bool FindLibraryUrb(const URB* urb, LibraryUrb* info)
{
    std::lock_guard<std::mutex> hold(Lock);
    auto it = Urbs.find(urb);
    if (it == Urbs.end())
        return false;
    if (info)
        *info = it->second;
    return true;
}

void FailNextCreateHandle(NTSTATUS status)
{
    std::lock_guard<std::mutex> hold(Lock);
    CreateHandleFault = status;
}

PURB AllocateUrb(USBD_HANDLE h, SIZE_T bytes)
{
    ULONG tag;
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (Handles.find(h) == Handles.end())
            return nullptr;
        tag = h->PoolTag;
    }
    if (bytes == 0 || bytes > MaxUrbBytes)
        return nullptr;
    auto* prefix = static_cast<UrbPrefix*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(UrbPrefix) + bytes, tag));
    std::unique_lock<std::mutex> hold(Lock);
    if (!prefix) {
        ++Stats.UrbAllocateFailures;
        return nullptr;
    }
    // Closed meanwhile by another thread of the client.
    if (Handles.find(h) == Handles.end()) {
        hold.unlock();
        ExFreePoolWithTag(prefix, tag);
        return nullptr;
    }
    prefix->Signature = UrbSignature;
    prefix->Bytes = static_cast<ULONG>(bytes);
    prefix->Handle = h;
    prefix->Guard[0] = prefix->Guard[1] = PrefixGuard;
    auto* urb = reinterpret_cast<PURB>(prefix + 1);
    Urbs[urb] = {h, static_cast<ULONG>(bytes)};
    ++Handles[h].LiveUrbs;
    ++Stats.UrbsAllocated;
    return urb;
}

}  // namespace usbd

using namespace usbd;

extern "C" {

NTSTATUS USBD_CreateHandle(PDEVICE_OBJECT DeviceObject, PDEVICE_OBJECT TargetDeviceObject,
                           ULONG USBDClientContractVersion, ULONG PoolTag, USBD_HANDLE* USBDHandle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "USBD_CreateHandle");
    if (!USBDHandle)
        return STATUS_INVALID_PARAMETER;
    *USBDHandle = nullptr;
    // The argument order is not checked: the two objects are only recorded.
    if (!DeviceObject || !TargetDeviceObject || PoolTag == 0)
        return STATUS_INVALID_PARAMETER;
    if (USBDClientContractVersion == USBD_CLIENT_CONTRACT_VERSION_INVALID ||
        USBDClientContractVersion < USBD_CLIENT_CONTRACT_VERSION_602)
        return STATUS_NOT_SUPPORTED;
    {
        std::lock_guard<std::mutex> hold(Lock);
        if (CreateHandleFault != STATUS_SUCCESS) {
            NTSTATUS status = CreateHandleFault;
            CreateHandleFault = STATUS_SUCCESS;
            ++Stats.CreateHandleFailures;
            return status;
        }
    }
    auto* h = static_cast<USBD_HANDLE__*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(USBD_HANDLE__), PoolTag));
    std::lock_guard<std::mutex> hold(Lock);
    if (!h) {
        ++Stats.CreateHandleFailures;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    h->Signature = HandleSignature;
    h->PoolTag = PoolTag;
    h->ContractVersion = USBDClientContractVersion;
    h->DeviceObject = DeviceObject;
    h->TargetDeviceObject = TargetDeviceObject;
    Handles[h] = {};
    ++Stats.HandlesCreated;
    *USBDHandle = h;
    return STATUS_SUCCESS;
}

VOID USBD_CloseHandle(USBD_HANDLE USBDHandle)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "USBD_CloseHandle");
    ULONG tag;
    {
        std::lock_guard<std::mutex> hold(Lock);
        auto it = Handles.find(USBDHandle);
        if (it == Handles.end())
            machine::BugCheck(BUGCODE_USB_DRIVER, USBBUGCODE_BAD_HANDLE, reinterpret_cast<ULONG_PTR>(USBDHandle), 0,
                              0, "USBD_CloseHandle of %p, which is not a live client handle",
                              static_cast<void*>(USBDHandle));
        // The URBs would outlive the pool tag and handle they refer to.
        if (it->second.LiveUrbs != 0)
            machine::BugCheck(BUGCODE_USB_DRIVER, USBBUGCODE_HANDLE_URBS_PENDING,
                              reinterpret_cast<ULONG_PTR>(USBDHandle), it->second.LiveUrbs, 0,
                              "USBD_CloseHandle of %p with %zu URBs still allocated on it",
                              static_cast<void*>(USBDHandle), it->second.LiveUrbs);
        Handles.erase(it);
        ++Stats.HandlesClosed;
        tag = USBDHandle->PoolTag;
        USBDHandle->Signature = 0;
    }
    ExFreePoolWithTag(USBDHandle, tag);
}

NTSTATUS USBD_UrbAllocate(USBD_HANDLE USBDHandle, PURB* Urb)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_UrbAllocate");
    if (!Urb)
        return STATUS_INVALID_PARAMETER;
    *Urb = nullptr;
    if (!FindHandle(USBDHandle, nullptr))
        return STATUS_INVALID_PARAMETER;
    *Urb = AllocateUrb(USBDHandle, sizeof(URB));
    return *Urb ? STATUS_SUCCESS : STATUS_INSUFFICIENT_RESOURCES;
}

NTSTATUS USBD_IsochUrbAllocate(USBD_HANDLE USBDHandle, ULONG NumberOfIsochPacket, PURB* Urb)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_IsochUrbAllocate");
    if (!Urb)
        return STATUS_INVALID_PARAMETER;
    *Urb = nullptr;
    if (!FindHandle(USBDHandle, nullptr) || NumberOfIsochPacket == 0)
        return STATUS_INVALID_PARAMETER;
    // Checked before the multiplication can wrap.
    if (NumberOfIsochPacket > (MaxUrbBytes - sizeof(struct _URB_ISOCH_TRANSFER)) / sizeof(USBD_ISO_PACKET_DESCRIPTOR))
        return STATUS_INVALID_PARAMETER;
    SIZE_T bytes = GET_ISO_URB_SIZE(NumberOfIsochPacket);
    PURB urb = AllocateUrb(USBDHandle, bytes);
    if (!urb)
        return STATUS_INSUFFICIENT_RESOURCES;
    urb->UrbIsochronousTransfer.Hdr.Length = static_cast<USHORT>(bytes);
    urb->UrbIsochronousTransfer.Hdr.Function = URB_FUNCTION_ISOCH_TRANSFER;
    urb->UrbIsochronousTransfer.NumberOfPackets = NumberOfIsochPacket;
    *Urb = urb;
    return STATUS_SUCCESS;
}

VOID USBD_UrbFree(USBD_HANDLE USBDHandle, PURB Urb)
{
    RequireIrqlAtMost(DISPATCH_LEVEL, "USBD_UrbFree");
    UrbPrefix* prefix;
    ULONG tag;
    {
        std::lock_guard<std::mutex> hold(Lock);
        auto it = Urbs.find(Urb);
        if (it == Urbs.end())
            machine::BugCheck(BUGCODE_USB_DRIVER, USBBUGCODE_BAD_URB, reinterpret_cast<ULONG_PTR>(Urb),
                              reinterpret_cast<ULONG_PTR>(USBDHandle), 0,
                              "USBD_UrbFree of %p, which is no live URB of the USBD library (freed twice, or "
                              "allocated elsewhere)",
                              static_cast<void*>(Urb));
        if (it->second.Handle != USBDHandle)
            machine::BugCheck(BUGCODE_USB_DRIVER, USBBUGCODE_BAD_URB, reinterpret_cast<ULONG_PTR>(Urb),
                              reinterpret_cast<ULONG_PTR>(USBDHandle), reinterpret_cast<ULONG_PTR>(it->second.Handle),
                              "USBD_UrbFree of URB %p with handle %p; it was allocated on handle %p",
                              static_cast<void*>(Urb), static_cast<void*>(USBDHandle),
                              static_cast<void*>(it->second.Handle));
        prefix = PrefixOf(Urb);
        // A client that wrote in front of its URB has damaged the prefix.
        if (prefix->Signature != UrbSignature || prefix->Handle != USBDHandle || prefix->Guard[0] != PrefixGuard ||
            prefix->Guard[1] != PrefixGuard || prefix->Bytes != it->second.AllocatedBytes)
            machine::BugCheck(BUGCODE_USB_DRIVER, USBBUGCODE_URB_PREFIX_CORRUPT, reinterpret_cast<ULONG_PTR>(Urb), 0,
                              0, "USBD_UrbFree of URB %p: the bytes in front of it were overwritten",
                              static_cast<void*>(Urb));
        Urbs.erase(it);
        auto h = Handles.find(USBDHandle);
        if (h != Handles.end())
            --h->second.LiveUrbs;
        ++Stats.UrbsFreed;
        tag = USBDHandle->PoolTag;
        prefix->Signature = 0;
    }
    ExFreePoolWithTag(prefix, tag);
}

NTSTATUS USBD_QueryUsbCapability(USBD_HANDLE USBDHandle, const GUID* CapabilityType, ULONG OutputBufferLength,
                                 PUCHAR OutputBuffer, PULONG ResultLength)
{
    RequireIrqlAtMost(PASSIVE_LEVEL, "USBD_QueryUsbCapability");
    if (ResultLength)
        *ResultLength = 0;
    if (!FindHandle(USBDHandle, nullptr) || !CapabilityType || (OutputBufferLength != 0 && !OutputBuffer))
        return STATUS_INVALID_PARAMETER;
    return STATUS_NOT_SUPPORTED;
}

}  // extern "C"
