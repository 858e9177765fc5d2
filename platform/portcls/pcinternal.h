// Port class driver internals shared by its files.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <portcls.h>

#include "portcls/portclsmgr.h"

namespace portcls {

// Adapter drivers build without RTTI, so the sanitizer's virtual-pointer
// check cannot know their objects' types: calls from PortCls into a driver's
// COM objects are exempt from that one check.
#define PC_CALLS_DRIVER __attribute__((no_sanitize("vptr")))

// {8E1C5B37-2F4A-4D60-9B7E-51A3C0D9E482}: what every PortCls port offers
// PortCls itself.
DEFINE_GUID(IID_IPortClsSubdevice, 0x8E1C5B37, 0x2F4A, 0x4D60, 0x9B, 0x7E, 0x51, 0xA3, 0xC0, 0xD9, 0xE4, 0x82);

struct IPortClsSubdevice : public IUnknown {
    STDMETHOD_(bool, IsInitialized)() PURE;
    // Drops the port's miniport: the port <-> miniport references are a
    // cycle that only PortCls breaks (unregistration, device removal).
    STDMETHOD_(void, ReleaseChildren)() PURE;
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE state) PURE;
};

struct SubdeviceRecord {
    std::u16string Name;
    IPortClsSubdevice* Port;            // referenced
    std::vector<std::u16string> Links;  // enabled interfaces
};

// Per adapter device, on the host heap; its pointer lives in the reserved
// area of the device extension.
struct AdapterDevice {
    std::mutex Lock;                    // guards the lists and flags below
    std::vector<SubdeviceRecord> Subdevices;
    // Every port initialised on the device (referenced), registered or not:
    // removal breaks each one's cycle with its miniport, so a port whose
    // registration failed does not keep its miniport (and adapter) for ever.
    std::vector<IPortClsSubdevice*> Ports;
    PADAPTERPOWERMANAGEMENT Power = nullptr;   // referenced
    bool Started = false;
    bool Removed = false;
};

// PortCls' reserved area at the start of the device extension.
struct ReservedArea {
    ULONG Magic;
    PDEVICE_OBJECT Self;
    PDEVICE_OBJECT Pdo;
    PDEVICE_OBJECT Lower;
    PCPFNSTARTDEVICE StartDevice;
    ULONG MaxObjects;
    AdapterDevice* Device;
};
static_assert(sizeof(ReservedArea) <= PORT_CLASS_DEVICE_EXTENSION_SIZE);
constexpr ULONG ReservedMagic = POOL_TAG('P', 'c', 'D', 'x');

// The reserved area of an adapter device, or NULL for any other device.
ReservedArea* AreaOf(PDEVICE_OBJECT device);

struct CounterSet {
    std::atomic<uint64_t> DispatchedIrps{0};
    std::atomic<uint64_t> DriverContextOnCreate{0};
    std::atomic<uint64_t> ForeignFileRequests{0};
    std::atomic<uint64_t> AdapterDevices{0};
    std::atomic<uint64_t> StartDeviceCalls{0};
    std::atomic<uint64_t> Removals{0};
    std::atomic<uint64_t> PortsCreated{0};
    std::atomic<int64_t> LivePorts{0};
    std::atomic<uint64_t> PortInits{0};
    std::atomic<uint64_t> SubdevicesRegistered{0};
    std::atomic<uint64_t> SubdevicesUnregistered{0};
    std::atomic<uint64_t> PowerRegistrations{0};
    std::atomic<uint64_t> PowerChanges{0};
    std::atomic<uint64_t> Unloads{0};
    std::atomic<uint64_t> FilterOpens{0};
};
CounterSet& Count();

bool TakeFault(Fault fault);

// Takes a subdevice down: its interfaces go, the port drops its miniport
// and the registration's reference. Called without the device's lock.
void TearDownSubdevice(SubdeviceRecord& record);

}  // namespace portcls
