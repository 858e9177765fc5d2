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

std::vector<IrpRecord> Records();
void ClearRecords();

struct Counters {
    uint64_t DispatchedIrps = 0;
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
};
Counters GetCounters();

// Fault injection: the next call of that entry point fails with
// STATUS_INSUFFICIENT_RESOURCES (once).
enum class Fault { AddAdapterDevice, RegisterAdapterPowerManagement, NewPort, RegisterSubdevice, UnregisterSubdevice };
void FailNext(Fault fault);
void ClearFaults();

// What an adapter device has registered.
std::vector<std::u16string> Subdevices(PDEVICE_OBJECT fdo);
bool HasPowerManagement(PDEVICE_OBJECT fdo);
bool IsAdapterDevice(PDEVICE_OBJECT device);

}  // namespace portcls
