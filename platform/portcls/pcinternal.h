// Port class driver internals shared by its files.
//
// Objects and their references:
//   a registered subdevice holds its port (SubdeviceRecord::Port);
//   a port holds its miniport from Init until PortCls releases it, which
//     waits for the last filter or pin open on the port (the miniport's
//     streams point into it);
//   a filter (one per open of the subdevice) holds its port;
//   a pin holds its filter's file object (the I/O manager's RelatedFileObject),
//     its port and its miniport stream; the stream's buffer memory
//     (CPortWaveRTStream) belongs to the pin.
//
// Locks: AdapterDevice::Lock and CPortWaveRT::KsLock are host mutexes held
// only for bookkeeping, never across a call into the driver. A pin's
// StateMutex (kernel mutex) serialises the requests that change the pin
// (state, buffer, events) and is held across the miniport's calls, which may
// wait on the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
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
    // cycle that only PortCls breaks (unregistration, device removal). With
    // filters or pins still open the miniport goes when the last one closes.
    STDMETHOD_(void, ReleaseChildren)() PURE;
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE state) PURE;
    // The categories the subdevice's interfaces are registered under: the
    // filter's own list, or without one KSCATEGORY_AUDIO and the port's
    // category with render for a streaming pin that takes data in and
    // capture for one that gives data out.
    STDMETHOD_(void, GetCategories)(std::vector<const GUID*>* categories) PURE;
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
    bool SurpriseRemoved = false;       // new filters and pins are refused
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
    std::atomic<uint64_t> RecordsDropped{0};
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
    std::atomic<int64_t> LiveFilters{0};
    std::atomic<uint64_t> PinCreates{0};
    std::atomic<uint64_t> PinCreatesRefused{0};
    std::atomic<uint64_t> FormatsRefused{0};
    std::atomic<int64_t> LivePins{0};
    std::atomic<uint64_t> PropertyRequests{0};
    std::atomic<uint64_t> StateChanges{0};
    std::atomic<uint64_t> BuffersAllocated{0};
    std::atomic<uint64_t> BuffersRefused{0};
    std::atomic<uint64_t> NotificationRegistrations{0};
    std::atomic<int64_t> LivePageAllocations{0};
    std::atomic<int64_t> LivePageMappings{0};
    std::atomic<uint64_t> LeakedPageAllocations{0};
    std::atomic<uint64_t> DescriptorsRefused{0};
    std::atomic<uint64_t> DrmForwards{0};
};
CounterSet& Count();

bool TakeFault(Fault fault);
bool DrmOffered();
void RecordDrmForward(const DrmForwardRecord& record);

// Takes a subdevice down: its interfaces go, the port drops its miniport
// and the registration's reference. Called without the device's lock.
void TearDownSubdevice(SubdeviceRecord& record);

// ---------------------------------------------------------------------------
// Kernel-streaming objects. FsContext of every file object PortCls opened
// (a filter or a pin) points at one of these.

enum class KsKind : ULONG { Filter = 1, Pin = 2 };
constexpr ULONG KsObjectMagic = POOL_TAG('P', 'c', 'K', 's');

struct KsObjectHeader {
    ULONG Magic = KsObjectMagic;
    KsKind Kind;
    explicit KsObjectHeader(KsKind kind) : Kind(kind) {}
};

inline KsObjectHeader* KsObjectOf(PFILE_OBJECT file)
{
    auto* header = file ? static_cast<KsObjectHeader*>(file->FsContext) : nullptr;
    return header && header->Magic == KsObjectMagic ? header : nullptr;
}

class CPortFilter;
class CPortPin;

// The WaveRT port of one subdevice.
class CPortWaveRT final : public IPortWaveRT,
                          public IUnregisterSubdevice,
                          public IPortClsSubdevice,
                          public IDrmPort2 {
public:
    CPortWaveRT();
    ~CPortWaveRT();

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++Refs); }
    STDMETHODIMP_(ULONG) Release() override;

    // IPort
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                 PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                              PVOID PropertyBuffer, PULONG ResultLength) override;
    STDMETHODIMP_(NTSTATUS) NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK,
                                           POBJECT_ATTRIBUTES, ULONG, PULONG) override;

    // IUnregisterSubdevice
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) override;

    // IPortClsSubdevice
    STDMETHODIMP_(bool) IsInitialized() override { return Initialized; }
    STDMETHODIMP_(void) ReleaseChildren() override;
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE state) override;
    STDMETHODIMP_(void) GetCategories(std::vector<const GUID*>* categories) override;

    // IDrmPort, IDrmPort2
    STDMETHODIMP_(NTSTATUS) CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) override;
    STDMETHODIMP_(NTSTATUS) DestroyContent(ULONG ContentId) override;
    STDMETHODIMP_(NTSTATUS) ForwardContentToFileObject(ULONG ContentId, PFILE_OBJECT FileObject) override;
    STDMETHODIMP_(NTSTATUS) ForwardContentToInterface(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) override;
    STDMETHODIMP_(NTSTATUS) GetContentRights(ULONG ContentId, PDRMRIGHTS DrmRights) override;
    STDMETHODIMP_(NTSTATUS) AddContentHandlers(ULONG ContentId, PVOID* paHandlers, ULONG NumHandlers) override;
    STDMETHODIMP_(NTSTATUS) ForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved,
                                                         PCDRMFORWARD DrmForward) override;

    // ---- For the filters and pins ----

    // The miniport with a reference of the caller's, or NULL once released.
    PMINIPORTWAVERT ReferenceMiniport();
    // The filter the miniport described at Init; NULL when it described none.
    const PCFILTER_DESCRIPTOR* Descriptor() const { return Filter; }
    const PCPIN_DESCRIPTOR* Pin(ULONG id) const;
    // A filter or pin opens on the port (false once PortCls released the
    // miniport) and closes again; the last close after a release drops it.
    bool OpenObject();
    void CloseObject();
    // Pin instances across all filters of the port.
    bool ClaimGlobalInstance(ULONG pin);
    void ReturnGlobalInstance(ULONG pin);
    ULONG GlobalInstances(ULONG pin);
    PDEVICE_OBJECT DeviceObject() const { return Device; }

private:
    void DropMiniport();

    std::atomic<LONG> Refs{1};
    bool Initialized = false;
    PDEVICE_OBJECT Device = nullptr;
    PMINIPORTWAVERT Miniport = nullptr;   // referenced from Init until released
    const PCFILTER_DESCRIPTOR* Filter = nullptr;
    std::mutex KsLock;                    // guards the members below and Miniport's release
    ULONG OpenObjects = 0;
    bool ReleasePending = false;
    std::vector<ULONG> Global;            // instances per pin id
    ULONG NextContentId = 1;
};

// Checks what a miniport's GetDescription returned; false with the reason
// for a descriptor the port cannot serve.
bool ValidateFilterDescriptor(const PCFILTER_DESCRIPTOR* filter, std::string* why);

// One filter: an open of a subdevice's interface.
class CPortFilter final : public KsObjectHeader {
public:
    CPortFilter(CPortWaveRT* port, std::u16string subdevice);
    ~CPortFilter();

    CPortWaveRT* Port() const { return PortObject; }
    bool ClaimInstance(ULONG pin);
    void ReturnInstance(ULONG pin);
    ULONG Instances(ULONG pin);

    NTSTATUS DispatchProperty(PIRP irp);

private:
    CPortWaveRT* PortObject;      // referenced
    std::u16string Subdevice;
    std::mutex Lock;
    std::vector<ULONG> Local;     // instances per pin id on this filter
};

// The memory the WaveRT port gives a miniport stream for its buffer: pages
// of a page-aligned non-paged pool block each, with a physical address
// below the caller's limit, an MDL over them and the system mapping.
class CPortWaveRTStream final : public IPortWaveRTStream {
public:
    CPortWaveRTStream();
    ~CPortWaveRTStream();

    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override;
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++Refs); }
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP_(PMDL) AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) override;
    STDMETHODIMP_(PMDL) AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                      SIZE_T TotalBytes) override;
    STDMETHODIMP_(PVOID) MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) override;
    STDMETHODIMP_(VOID) UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(VOID) FreePagesFromMdl(PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(ULONG) GetPhysicalPagesCount(PMDL MemoryDescriptorList) override;
    STDMETHODIMP_(PHYSICAL_ADDRESS) GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index) override;

    // Allocations the stream's user left behind; they are freed and counted.
    size_t FreeLeftovers();
    size_t LiveAllocations();

private:
    struct Allocation {
        PMDL Mdl;
        PVOID Block;
        std::vector<uint64_t> Frames;   // page frame numbers
        ULONG Mappings;
    };
    PMDL Allocate(uint64_t lowFrame, uint64_t highFrame, SIZE_T bytes, bool contiguous);
    Allocation* Find(PMDL mdl);
    void Release(Allocation& allocation);

    std::atomic<LONG> Refs{1};
    std::mutex Lock;
    std::vector<Allocation> Allocations;
};

// One pin: a stream of the miniport.
class CPortPin final : public KsObjectHeader {
public:
    CPortPin(CPortFilter* filter, ULONG pinId, bool capture, std::vector<uint8_t> format);
    ~CPortPin();

    // Makes the miniport's stream; the pin is unusable when this fails.
    NTSTATUS Create(PMINIPORTWAVERT miniport);
    // Back to KSSTATE_STOP, events withdrawn, buffer freed, stream released.
    void Close();

    NTSTATUS DispatchProperty(PIRP irp);

    ULONG PinId() const { return Id; }
    CPortFilter* Filter() const { return Parent; }

private:
    struct Registration {
        HANDLE Handle;
        PKEVENT Event;      // referenced
    };
    NTSTATUS SetState(KSSTATE state);
    NTSTATUS AllocateBuffer(ULONG size, ULONG notifications, bool withNotification, PKSRTAUDIO_BUFFER reply,
                            KPROCESSOR_MODE mode);
    void FreeBuffer();
    NTSTATUS RegisterEvent(HANDLE handle, KPROCESSOR_MODE mode);
    NTSTATUS UnregisterEvent(HANDLE handle, KPROCESSOR_MODE mode);
    void Lock();
    void Unlock();

    CPortFilter* Parent;                    // kept by the file object's RelatedFileObject
    CPortWaveRT* Port;                      // referenced
    ULONG Id;
    bool Capture;
    std::vector<uint8_t> Format;            // the connection's KSDATAFORMAT
    PMINIPORTWAVERTSTREAM Stream = nullptr; // referenced
    CPortWaveRTStream* Memory = nullptr;    // referenced
    KMUTEX StateMutex;
    KSSTATE State = KSSTATE_STOP;
    // The buffer as the miniport handed it out and as the client sees it.
    PMDL BufferMdl = nullptr;
    ULONG BufferSize = 0;
    bool BufferWithNotification = false;
    PVOID UserAddress = nullptr;
    PEPROCESS UserProcess = nullptr;        // referenced while UserAddress is set
    std::vector<Registration> Events;
};

// Parses and answers a pin create (IRP_MJ_CREATE relative to a filter).
NTSTATUS CreatePin(ReservedArea* area, PIRP irp, CPortFilter* filter);

// ---------------------------------------------------------------------------
// Property requests (IOCTL_KS_PROPERTY, METHOD_NEITHER): the port captures
// the caller's buffers, answers its own property sets and hands the rest to
// the automation tables of the miniport's descriptor.

struct PropertyCall {
    PIRP Irp;
    KPROCESSOR_MODE Mode;
    std::vector<uint8_t> Input;     // the KSPROPERTY and what follows it, captured
    ULONG OutputLength;
    std::vector<uint8_t> Output;    // OutputLength bytes, copied back on success
    ULONG ValueSize = 0;            // bytes answered (or needed)

    const KSPROPERTY* Property() const { return reinterpret_cast<const KSPROPERTY*>(Input.data()); }
    ULONG Verb() const { return Property()->Flags & ~KSPROPERTY_TYPE_TOPOLOGY; }
    template <class T>
    const T* InputAs() const
    {
        return Input.size() >= sizeof(T) ? reinterpret_cast<const T*>(Input.data()) : nullptr;
    }
    template <class T>
    T* OutputAs()
    {
        return OutputLength >= sizeof(T) ? reinterpret_cast<T*>(Output.data()) : nullptr;
    }
    // Answers a fixed-size value: the size query, too small, or success.
    template <class T>
    NTSTATUS Reply(const T& value)
    {
        ValueSize = sizeof(T);
        if (OutputLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        if (OutputLength < sizeof(T))
            return STATUS_BUFFER_TOO_SMALL;
        *reinterpret_cast<T*>(Output.data()) = value;
        return STATUS_SUCCESS;
    }
};

// Runs handle over the captured request and completes the IRP with its
// status and the bytes it answered.
NTSTATUS DispatchPropertyIrp(PIRP irp, const std::function<NTSTATUS(PropertyCall&)>& handle);

// The item of an automation table for the request's set and id, handed to
// its handler in a PCPROPERTY_REQUEST; STATUS_NOT_FOUND when the table has
// none. Instance is what follows the first instanceOffset bytes.
NTSTATUS CallAutomationTable(const PCAUTOMATION_TABLE* table, PropertyCall& call, PUNKNOWN major, PUNKNOWN minor,
                             ULONG node, ULONG instanceOffset);

// A pin's data ranges without the attribute lists that follow flagged ones.
std::vector<PKSDATARANGE> PinDataRanges(const PCPIN_DESCRIPTOR* pin);

}  // namespace portcls
