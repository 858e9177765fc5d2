// The port class driver's record of what reached it, its counters and fault
// injection, for tests and tools. Adapter drivers use <portcls.h>.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <portcls.h>

namespace portcls {

// One request PcDispatchIrp received, as it arrived.
struct IrpRecord {
    PDEVICE_OBJECT Device;
    UCHAR Major;
    UCHAR Minor;
    ULONG IoControlCode;        // device-control requests only
    bool HasFileObject;
    std::u16string FileName;    // the file object's name, "" without one
    // The file object carried a driver context (FsContext2) when it reached
    // PortCls: on a create that means the driver had claimed the file first.
    bool DriverContext;
    // A request other than a create on a file object PortCls did not open.
    bool ForeignFile;
};

// The record keeps the last RecordCapacity requests, oldest first; older
// ones are dropped and counted (Counters::RecordsDropped). A WaveRT client
// asks for its position many times a second: a record of everything grew
// without end in a long run.
constexpr size_t RecordCapacity = 4096;
std::vector<IrpRecord> Records();
void ClearRecords();

struct Counters {
    uint64_t DispatchedIrps = 0;
    uint64_t RecordsDropped = 0;          // requests that fell out of the record
    uint64_t DriverContextOnCreate = 0;   // creates that arrived with FsContext2 set
    uint64_t ForeignFileRequests = 0;
    uint64_t AdapterDevices = 0;          // PcAddAdapterDevice successes
    uint64_t StartDeviceCalls = 0;
    uint64_t Removals = 0;
    uint64_t PortsCreated = 0;
    uint64_t LivePorts = 0;
    uint64_t PortInits = 0;
    uint64_t SubdevicesRegistered = 0;
    uint64_t SubdevicesUnregistered = 0;
    uint64_t PowerRegistrations = 0;
    uint64_t PowerChanges = 0;
    uint64_t Unloads = 0;                 // PortCls' unload routine ran
    uint64_t FilterOpens = 0;
    uint64_t LiveFilters = 0;
    uint64_t PinCreates = 0;              // pins whose stream the miniport made
    uint64_t PinCreatesRefused = 0;       // by the port or the miniport
    uint64_t FormatsRefused = 0;          // connection formats no data range of the pin admits
    uint64_t LivePins = 0;
    uint64_t PropertyRequests = 0;
    uint64_t StateChanges = 0;            // SetState calls into miniport streams
    uint64_t BuffersAllocated = 0;        // cyclic buffers handed to clients
    uint64_t BuffersRefused = 0;          // miniport replies the port could not use
    uint64_t NotificationRegistrations = 0;
    uint64_t LivePageAllocations = 0;     // IPortWaveRTStream allocations not yet freed
    uint64_t LivePageMappings = 0;        // their system mappings not yet undone
    uint64_t LeakedPageAllocations = 0;   // left behind by a stream when its pin closed
    uint64_t DescriptorsRefused = 0;      // filter descriptors a port's Init refused
    uint64_t DrmForwards = 0;
};
Counters GetCounters();

// Fault injection: the next call of that entry point fails (once):
// STATUS_INSUFFICIENT_RESOURCES, or NULL for the stream memory calls.
enum class Fault {
    AddAdapterDevice,
    RegisterAdapterPowerManagement,
    NewPort,
    RegisterSubdevice,
    UnregisterSubdevice,
    PinCreate,              // before the miniport is asked
    AllocatePagesForMdl,
    MapAllocatedPages,
};
void FailNext(Fault fault);
void ClearFaults();

// Whether ports offer IDrmPort2 to their miniports (asked at the miniport's
// QueryInterface, so set it before the port's Init). On by default.
void OfferDrmPort(bool offer);

// What IDrmPort2::ForwardContentToDeviceObject was given.
struct DrmForwardRecord {
    ULONG ContentId;
    PDEVICE_OBJECT DeviceObject;
    PVOID Context;
};
std::vector<DrmForwardRecord> DrmForwards();
void ClearDrmForwards();

// The WaveRT port's buffer memory on its own, for tests of a miniport
// stream without a pin: one reference, Release it. Its allocations count in
// LivePageAllocations.
IPortWaveRTStream* CreatePortStream();
// Physical address of the first byte of a page the port's stream memory
// gave out, as GetPhysicalPageAddress reports it; every page lies below
// MaximumPhysicalAddress + 1.
constexpr uint64_t MaximumPhysicalAddress = 0xFFFFFFFFFull;   // 64 GB of simulated memory

// What an adapter device has registered.
std::vector<std::u16string> Subdevices(PDEVICE_OBJECT fdo);
bool HasPowerManagement(PDEVICE_OBJECT fdo);
bool IsAdapterDevice(PDEVICE_OBJECT device);

}  // namespace portcls
