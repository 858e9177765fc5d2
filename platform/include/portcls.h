// Port class driver: adapter driver entry points, ports and miniports.
// The kernel-streaming side of ports (filters, pins, properties) grows with
// the streaming interfaces.
#pragma once

#include <wdm.h>
#include <unknwn.h>
#include <ks.h>
#include <ksmedia.h>
#include <drmk.h>

// PortCls owns the first part of every adapter device's extension; the
// adapter's own fields follow it.
#define PORT_CLASS_DEVICE_EXTENSION_SIZE (64 * sizeof(ULONG_PTR))
static_assert(PORT_CLASS_DEVICE_EXTENSION_SIZE == 512);

typedef struct _PCFILTER_DESCRIPTOR PCFILTER_DESCRIPTOR, *PPCFILTER_DESCRIPTOR;

struct IResourceList;
struct IPort;
struct IPortWaveRT;
struct IPortWaveRTStream;
struct IMiniport;
struct IMiniportWaveRT;
struct IMiniportWaveRTStream;
struct IRegistryKey;
typedef IResourceList* PRESOURCELIST;
typedef IPort* PPORT;
typedef IPortWaveRT* PPORTWAVERT;
typedef IPortWaveRTStream* PPORTWAVERTSTREAM;
typedef IMiniport* PMINIPORT;
typedef IMiniportWaveRT* PMINIPORTWAVERT;
typedef IMiniportWaveRTStream* PMINIPORTWAVERTSTREAM;
typedef IRegistryKey* PREGISTRYKEY;

typedef UCHAR CM_RESOURCE_TYPE;

// Interface and class identifiers.
// {22C6AC60-851B-11D0-9A7F-00AA0038ACFE}
DEFINE_GUID(IID_IResourceList, 0x22C6AC60, 0x851B, 0x11D0, 0x9A, 0x7F, 0x00, 0xAA, 0x00, 0x38, 0xAC, 0xFE);
// {B4C90A25-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IPort, 0xB4C90A25, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {B4C90A24-5791-11D0-86F9-00A0C911B544}
DEFINE_GUID(IID_IMiniport, 0xB4C90A24, 0x5791, 0x11D0, 0x86, 0xF9, 0x00, 0xA0, 0xC9, 0x11, 0xB5, 0x44);
// {339FF909-68A9-4310-B09B-274E96EE4CBD}
DEFINE_GUID(IID_IPortWaveRT, 0x339FF909, 0x68A9, 0x4310, 0xB0, 0x9B, 0x27, 0x4E, 0x96, 0xEE, 0x4C, 0xBD);
// {0F9FC4D6-6061-4F3C-B1FC-075E35F7960A}
DEFINE_GUID(IID_IMiniportWaveRT, 0x0F9FC4D6, 0x6061, 0x4F3C, 0xB1, 0xFC, 0x07, 0x5E, 0x35, 0xF7, 0x96, 0x0A);
// {1809CE5A-64BC-4E62-BD7D-95BCE43DE393}
DEFINE_GUID(IID_IPortWaveRTStream, 0x1809CE5A, 0x64BC, 0x4E62, 0xBD, 0x7D, 0x95, 0xBC, 0xE4, 0x3D, 0xE3, 0x93);
// {000AC9AB-FAAB-4F3D-9455-6FF8306A74A0}
DEFINE_GUID(IID_IMiniportWaveRTStream, 0x000AC9AB, 0xFAAB, 0x4F3D, 0x94, 0x55, 0x6F, 0xF8, 0x30, 0x6A, 0x74, 0xA0);
// {CC9BE57A-EB9E-42B4-94FC-0CAD3DBCE7FA}
DEFINE_GUID(CLSID_PortWaveRT, 0xCC9BE57A, 0xEB9E, 0x42B4, 0x94, 0xFC, 0x0C, 0xAD, 0x3D, 0xBC, 0xE7, 0xFA);
// {793417D0-35FE-11D1-AD08-00A0C90AB1B0}
DEFINE_GUID(IID_IAdapterPowerManagement, 0x793417D0, 0x35FE, 0x11D1, 0xAD, 0x08, 0x00, 0xA0, 0xC9, 0x0A, 0xB1,
            0xB0);
// {3DD648B8-969F-11D1-95A9-00C04FB925D3}
DEFINE_GUID(IID_IPowerNotify, 0x3DD648B8, 0x969F, 0x11D1, 0x95, 0xA9, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// {16738177-E199-41F9-9A87-ABB2A5432F21}
DEFINE_GUID(IID_IUnregisterSubdevice, 0x16738177, 0xE199, 0x41F9, 0x9A, 0x87, 0xAB, 0xB2, 0xA5, 0x43, 0x2F, 0x21);
// {E8DA4302-F304-11D0-958B-00C04FB925D3}
DEFINE_GUID(IID_IRegistryKey, 0xE8DA4302, 0xF304, 0x11D0, 0x95, 0x8B, 0x00, 0xC0, 0x4F, 0xB9, 0x25, 0xD3);
// {23759128-96F1-423B-AB4D-81635BCF8CA1}
DEFINE_GUID(IID_IMiniportWaveRTStreamNotification, 0x23759128, 0x96F1, 0x423B, 0xAB, 0x4D, 0x81, 0x63, 0x5B, 0xCF,
            0x8C, 0xA1);
// {EF9DFB26-B5D1-4EE2-9C9F-C4FF8B9A9D68}
DEFINE_GUID(IID_IMiniportAudioSignalProcessing, 0xEF9DFB26, 0xB5D1, 0x4EE2, 0x9C, 0x9F, 0xC4, 0xFF, 0x8B, 0x9A,
            0x9D, 0x68);
// {5DADB7DC-A2CB-4540-A4A9-7C5F6F83EF95}
DEFINE_GUID(IID_IPinCount, 0x5DADB7DC, 0xA2CB, 0x4540, 0xA4, 0xA9, 0x7C, 0x5F, 0x6F, 0x83, 0xEF, 0x95);
// {286D3DF8-CA22-4E2E-B9BC-20B4F0E201CE}
DEFINE_GUID(IID_IDrmPort, 0x286D3DF8, 0xCA22, 0x4E2E, 0xB9, 0xBC, 0x20, 0xB4, 0xF0, 0xE2, 0x01, 0xCE);
// {1ACCE59C-7311-4B6B-9FBA-CC3BA59ACDCE}
DEFINE_GUID(IID_IDrmPort2, 0x1ACCE59C, 0x7311, 0x4B6B, 0x9F, 0xBA, 0xCC, 0x3B, 0xA5, 0x9A, 0xCD, 0xCE);

// ---------------------------------------------------------------------------
// Interfaces. Kernel COM methods return NTSTATUS.

DECLARE_INTERFACE_(IResourceList, IUnknown)
{
    STDMETHOD_(ULONG, NumberOfEntries)() PURE;
    STDMETHOD_(ULONG, NumberOfEntriesOfType)(CM_RESOURCE_TYPE Type) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindTranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_PARTIAL_RESOURCE_DESCRIPTOR, FindUntranslatedEntry)(CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(NTSTATUS, AddEntry)(PCM_PARTIAL_RESOURCE_DESCRIPTOR Translated,
                                   PCM_PARTIAL_RESOURCE_DESCRIPTOR Untranslated) PURE;
    STDMETHOD_(NTSTATUS, AddEntryFromParent)(IResourceList* Parent, CM_RESOURCE_TYPE Type, ULONG Index) PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, TranslatedList)() PURE;
    STDMETHOD_(PCM_RESOURCE_LIST, UntranslatedList)() PURE;
};

DECLARE_INTERFACE_(IRegistryKey, IUnknown)
{
    STDMETHOD_(NTSTATUS, QueryKey)(KEY_INFORMATION_CLASS KeyInformationClass, PVOID KeyInformation, ULONG Length,
                                   PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateKey)(ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                                       PVOID KeyInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, QueryValueKey)(PUNICODE_STRING ValueName,
                                        KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                        PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, EnumerateValueKey)(ULONG Index, KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass,
                                            PVOID KeyValueInformation, ULONG Length, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, SetValueKey)(PUNICODE_STRING ValueName, ULONG Type, PVOID Data, ULONG DataSize) PURE;
    STDMETHOD_(NTSTATUS, QueryRegistryValues)(PVOID QueryTable, PVOID Context) PURE;
    STDMETHOD_(NTSTATUS, NewSubKey)(IRegistryKey** RegistrySubKey, PUNKNOWN OuterUnknown,
                                    ACCESS_MASK DesiredAccess, PUNICODE_STRING SubKeyName, ULONG CreateOptions,
                                    PULONG Disposition) PURE;
    STDMETHOD_(NTSTATUS, DeleteKey)() PURE;
};

// Registry key kinds for IPort::NewRegistryKey.
#define GeneralRegistryKey 0
#define DeviceRegistryKey 1
#define DriverRegistryKey 2
#define HwProfileRegistryKey 3
#define DeviceInterfaceRegistryKey 4

DECLARE_INTERFACE_(IPort, IUnknown)
{
    // Binds the port to its miniport: the port keeps a reference on the
    // miniport and calls the miniport's Init. Irp and ResourceList may be NULL.
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                               PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceProperty)(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                            PVOID PropertyBuffer, PULONG ResultLength) PURE;
    STDMETHOD_(NTSTATUS, NewRegistryKey)(PREGISTRYKEY* OutRegistryKey, PUNKNOWN OuterUnknown,
                                         ULONG RegistryKeyType, ACCESS_MASK DesiredAccess,
                                         POBJECT_ATTRIBUTES ObjectAttributes, ULONG CreateOptions,
                                         PULONG Disposition) PURE;
};

DECLARE_INTERFACE_(IPortWaveRT, IPort)
{
};

DECLARE_INTERFACE_(IMiniport, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetDescription)(PPCFILTER_DESCRIPTOR* Description) PURE;
    STDMETHOD_(NTSTATUS, DataRangeIntersection)(ULONG PinId, PKSDATARANGE DataRange, PKSDATARANGE MatchingDataRange,
                                                ULONG OutputBufferLength, PVOID ResultantFormat,
                                                PULONG ResultantFormatLength) PURE;
};

DECLARE_INTERFACE_(IMiniportWaveRT, IMiniport)
{
    STDMETHOD_(NTSTATUS, Init)(PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList, PPORTWAVERT Port) PURE;
    STDMETHOD_(NTSTATUS, NewStream)(PMINIPORTWAVERTSTREAM* Stream, PPORTWAVERTSTREAM PortStream, ULONG Pin,
                                    BOOLEAN Capture, PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(NTSTATUS, GetDeviceDescription)(PDEVICE_DESCRIPTION DeviceDescription) PURE;
};

// What the WaveRT port offers each stream of its miniport: the memory of the
// cyclic buffer. Pages come from non-paged memory and are described by an
// MDL; the miniport maps them for itself and frees them again.
DECLARE_INTERFACE_(IPortWaveRTStream, IUnknown)
{
    // Pages for TotalBytes (rounded up to whole pages), every one at a
    // physical address at most HighAddress; NULL when none can be had.
    STDMETHOD_(PMDL, AllocatePagesForMdl)(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes) PURE;
    STDMETHOD_(PMDL, AllocateContiguousPagesForMdl)(PHYSICAL_ADDRESS LowAddress, PHYSICAL_ADDRESS HighAddress,
                                                    SIZE_T TotalBytes) PURE;
    // The system address of the pages; NULL when they cannot be mapped.
    STDMETHOD_(PVOID, MapAllocatedPages)(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType) PURE;
    STDMETHOD_(VOID, UnmapAllocatedPages)(PVOID BaseAddress, PMDL MemoryDescriptorList) PURE;
    // The pages must no longer be mapped.
    STDMETHOD_(VOID, FreePagesFromMdl)(PMDL MemoryDescriptorList) PURE;
    STDMETHOD_(ULONG, GetPhysicalPagesCount)(PMDL MemoryDescriptorList) PURE;
    STDMETHOD_(PHYSICAL_ADDRESS, GetPhysicalPageAddress)(PMDL MemoryDescriptorList, ULONG Index) PURE;
};

// A stream of a WaveRT miniport, made by its NewStream. The port moves it
// through the KS states one step at a time (STOP, ACQUIRE, PAUSE, RUN and
// back) and asks it for the cyclic buffer the audio engine uses.
DECLARE_INTERFACE_(IMiniportWaveRTStream, IUnknown)
{
    STDMETHOD_(NTSTATUS, SetFormat)(PKSDATAFORMAT DataFormat) PURE;
    STDMETHOD_(NTSTATUS, SetState)(KSSTATE State) PURE;
    STDMETHOD_(NTSTATUS, GetPosition)(PKSAUDIO_POSITION Position) PURE;
    STDMETHOD_(NTSTATUS, AllocateAudioBuffer)(ULONG RequestedSize, PMDL* AudioBufferMdl, ULONG* ActualSize,
                                              ULONG* OffsetFromFirstPage, MEMORY_CACHING_TYPE* CacheType) PURE;
    STDMETHOD_(VOID, FreeAudioBuffer)(PMDL AudioBufferMdl, ULONG BufferSize) PURE;
    STDMETHOD_(VOID, GetHWLatency)(PKSRTAUDIO_HWLATENCY HwLatency) PURE;
    STDMETHOD_(NTSTATUS, GetPositionRegister)(PKSRTAUDIO_HWREGISTER Register) PURE;
    STDMETHOD_(NTSTATUS, GetClockRegister)(PKSRTAUDIO_HWREGISTER Register) PURE;
};

// A stream that sets the port's events as its position passes points of the
// buffer (NotificationCount per pass).
DECLARE_INTERFACE_(IMiniportWaveRTStreamNotification, IMiniportWaveRTStream)
{
    STDMETHOD_(NTSTATUS, AllocateBufferWithNotification)(ULONG NotificationCount, ULONG RequestedSize,
                                                         PMDL* AudioBufferMdl, ULONG* ActualSize,
                                                         ULONG* OffsetFromFirstPage,
                                                         MEMORY_CACHING_TYPE* CacheType) PURE;
    STDMETHOD_(VOID, FreeBufferWithNotification)(PMDL AudioBufferMdl, ULONG BufferSize) PURE;
    STDMETHOD_(NTSTATUS, RegisterNotificationEvent)(PKEVENT NotificationEvent) PURE;
    STDMETHOD_(NTSTATUS, UnregisterNotificationEvent)(PKEVENT NotificationEvent) PURE;
};
typedef IMiniportWaveRTStreamNotification* PMINIPORTWAVERTSTREAMNOTIFICATION;

// Offered by a miniport whose streaming pins name their signal-processing
// modes. Count in: the room of SignalProcessingMode (NULL or 0: a count query).
DECLARE_INTERFACE_(IMiniportAudioSignalProcessing, IUnknown)
{
    STDMETHOD_(NTSTATUS, GetModes)(ULONG Pin, GUID* SignalProcessingMode, ULONG* NumSignalProcessingModes) PURE;
};
typedef IMiniportAudioSignalProcessing* PMINIPORTAUDIOSIGNALPROCESSING;

// Offered by ports that handle protected content.
DECLARE_INTERFACE_(IDrmPort, IUnknown)
{
    STDMETHOD_(NTSTATUS, CreateContentMixed)(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId) PURE;
    STDMETHOD_(NTSTATUS, DestroyContent)(ULONG ContentId) PURE;
    STDMETHOD_(NTSTATUS, ForwardContentToFileObject)(ULONG ContentId, PFILE_OBJECT FileObject) PURE;
    STDMETHOD_(NTSTATUS, ForwardContentToInterface)(ULONG ContentId, PUNKNOWN pUnknown, ULONG NumMethods) PURE;
    STDMETHOD_(NTSTATUS, GetContentRights)(ULONG ContentId, PDRMRIGHTS DrmRights) PURE;
};
typedef IDrmPort* PDRMPORT;

DECLARE_INTERFACE_(IDrmPort2, IDrmPort)
{
    STDMETHOD_(NTSTATUS, AddContentHandlers)(ULONG ContentId, PVOID* paHandlers, ULONG NumHandlers) PURE;
    // The content goes on to the device object (and the context on it) that
    // DrmForward names. Reserved must be NULL.
    STDMETHOD_(NTSTATUS, ForwardContentToDeviceObject)(ULONG ContentId, PVOID Reserved,
                                                       PCDRMFORWARD DrmForward) PURE;
};
typedef IDrmPort2* PDRMPORT2;

// The adapter's power interface, registered with PcRegisterAdapterPowerManagement.
DECLARE_INTERFACE_(IAdapterPowerManagement, IUnknown)
{
    STDMETHOD_(void, PowerChangeState)(POWER_STATE NewState) PURE;
    STDMETHOD_(NTSTATUS, QueryPowerChangeState)(POWER_STATE NewStateQuery) PURE;
    STDMETHOD_(NTSTATUS, QueryDeviceCapabilities)(PDEVICE_CAPABILITIES PowerDeviceCaps) PURE;
};
typedef IAdapterPowerManagement* PADAPTERPOWERMANAGEMENT;

// Offered by a miniport that wants to hear of its device's power changes.
DECLARE_INTERFACE_(IPowerNotify, IUnknown)
{
    STDMETHOD_(void, PowerChangeNotify)(POWER_STATE PowerState) PURE;
};
typedef IPowerNotify* PPOWERNOTIFY;

// Offered by ports: takes a registered subdevice down again (its device
// interfaces go away and the port releases its miniport).
DECLARE_INTERFACE_(IUnregisterSubdevice, IUnknown)
{
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown) PURE;
};
typedef IUnregisterSubdevice* PUNREGISTERSUBDEVICE;

// ---------------------------------------------------------------------------
// Adapter driver entry points

typedef NTSTATUS (*PCPFNSTARTDEVICE)(PDEVICE_OBJECT DeviceObject, PIRP Irp, PRESOURCELIST ResourceList);

extern "C" {

// Every major-function slot gets PcDispatchIrp, the unload slot PortCls' own
// unload routine, and AddDevice becomes the driver's AddDevice routine.
NTSTATUS PcInitializeAdapterDriver(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPathName,
                                   PDRIVER_ADD_DEVICE AddDevice);

// Creates the adapter's functional device object (extension of
// DeviceExtensionSize bytes, PortCls' reserved area first) and attaches it
// to the PDO. StartDevice runs on IRP_MN_START_DEVICE once the lower stack
// has started. MaxObjects bounds the subdevices the adapter registers.
NTSTATUS PcAddAdapterDevice(PDRIVER_OBJECT DriverObject, PDEVICE_OBJECT PhysicalDeviceObject,
                            PCPFNSTARTDEVICE StartDevice, ULONG MaxObjects, ULONG DeviceExtensionSize);

// PortCls' handling of any request sent to an adapter device.
NTSTATUS PcDispatchIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp);

NTSTATUS PcCompleteIrp(PDEVICE_OBJECT DeviceObject, PIRP Irp, NTSTATUS Status);
NTSTATUS PcForwardIrpSynchronous(PDEVICE_OBJECT DeviceObject, PIRP Irp);

// PortCls keeps a reference on the adapter's IAdapterPowerManagement until
// the device is removed (or the registration is replaced or withdrawn).
NTSTATUS PcRegisterAdapterPowerManagement(PUNKNOWN Unknown, PVOID DeviceObject);
NTSTATUS PcUnregisterAdapterPowerManagement(PDEVICE_OBJECT DeviceObject);

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId);
NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId);
NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources);

// Registers an initialised port as a subdevice: its device interfaces
// (audio, render, capture, realtime) appear under the reference string Name.
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown);
NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin);

NTSTATUS PcGetDeviceProperty(PVOID DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                             PVOID PropertyBuffer, PULONG ResultLength);

}  // extern "C"

// ---------------------------------------------------------------------------
// Filter descriptors: what a miniport's GetDescription hands the port. The
// port steps through Pins and Nodes by PinSize and NodeSize, so a miniport
// may keep private fields behind each platform descriptor.

#define PCFILTER_NODE KSFILTER_NODE

typedef struct _PCPROPERTY_REQUEST PCPROPERTY_REQUEST, *PPCPROPERTY_REQUEST;
typedef struct _PCMETHOD_REQUEST PCMETHOD_REQUEST, *PPCMETHOD_REQUEST;
typedef struct _PCEVENT_REQUEST PCEVENT_REQUEST, *PPCEVENT_REQUEST;

typedef NTSTATUS (*PCPFNPROPERTY_HANDLER)(PPCPROPERTY_REQUEST PropertyRequest);
typedef NTSTATUS (*PCPFNMETHOD_HANDLER)(PPCMETHOD_REQUEST MethodRequest);
typedef NTSTATUS (*PCPFNEVENT_HANDLER)(PPCEVENT_REQUEST EventRequest);

// Flags of a property item: the verbs the port routes to its handler.
#define PCPROPERTY_ITEM_FLAG_GET KSPROPERTY_TYPE_GET
#define PCPROPERTY_ITEM_FLAG_SET KSPROPERTY_TYPE_SET
#define PCPROPERTY_ITEM_FLAG_BASICSUPPORT KSPROPERTY_TYPE_BASICSUPPORT

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNPROPERTY_HANDLER Handler;
} PCPROPERTY_ITEM, *PPCPROPERTY_ITEM;
static_assert(sizeof(PCPROPERTY_ITEM) == 24);

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNMETHOD_HANDLER Handler;
} PCMETHOD_ITEM, *PPCMETHOD_ITEM;

typedef struct {
    const GUID* Set;
    ULONG Id;
    ULONG Flags;
    PCPFNEVENT_HANDLER Handler;
} PCEVENT_ITEM, *PPCEVENT_ITEM;

// One property request as the port hands it to a handler. Node is MAXULONG
// (the platform's 32-bit ULONG_MAX) when the request is aimed at the filter
// or a pin rather than a node. The handler sets ValueSize to the bytes it
// returns (or needs).
struct _PCPROPERTY_REQUEST {
    PUNKNOWN MajorTarget;       // the miniport
    PUNKNOWN MinorTarget;       // the stream, for pin requests
    ULONG Node;
    const PCPROPERTY_ITEM* PropertyItem;
    ULONG Verb;                 // KSPROPERTY_TYPE_*
    ULONG InstanceSize;
    PVOID Instance;
    ULONG ValueSize;
    PVOID Value;
    PIRP Irp;
};

typedef struct {
    ULONG PropertyItemSize;
    ULONG PropertyCount;
    const PCPROPERTY_ITEM* Properties;
    ULONG MethodItemSize;
    ULONG MethodCount;
    const PCMETHOD_ITEM* Methods;
    ULONG EventItemSize;
    ULONG EventCount;
    const PCEVENT_ITEM* Events;
    ULONG Reserved;
} PCAUTOMATION_TABLE, *PPCAUTOMATION_TABLE;

#define DEFINE_PCAUTOMATION_TABLE_PROP(AutomationTable, PropertyTable)                         \
    const PCAUTOMATION_TABLE AutomationTable = {sizeof((PropertyTable)[0]),                    \
                                                (ULONG)ARRAYSIZE(PropertyTable),               \
                                                (const PCPROPERTY_ITEM*)(PropertyTable),       \
                                                0, 0, nullptr, 0, 0, nullptr, 0}

typedef struct {
    ULONG MaxGlobalInstanceCount;
    ULONG MaxFilterInstanceCount;
    ULONG MinFilterInstanceCount;
    const PCAUTOMATION_TABLE* AutomationTable;
    KSPIN_DESCRIPTOR KsPinDescriptor;
} PCPIN_DESCRIPTOR, *PPCPIN_DESCRIPTOR;

typedef struct {
    ULONG Flags;
    const PCAUTOMATION_TABLE* AutomationTable;
    const GUID* Type;
    const GUID* Name;
} PCNODE_DESCRIPTOR, *PPCNODE_DESCRIPTOR;

// A pin of the filter is FromNode or ToNode PCFILTER_NODE with the pin's id
// as the node pin.
typedef struct {
    ULONG FromNode;
    ULONG FromNodePin;
    ULONG ToNode;
    ULONG ToNodePin;
} PCCONNECTION_DESCRIPTOR, *PPCCONNECTION_DESCRIPTOR;
static_assert(sizeof(PCCONNECTION_DESCRIPTOR) == 16);

struct _PCFILTER_DESCRIPTOR {
    ULONG Version;
    const PCAUTOMATION_TABLE* AutomationTable;
    ULONG PinSize;
    ULONG PinCount;
    const PCPIN_DESCRIPTOR* Pins;
    ULONG NodeSize;
    ULONG NodeCount;
    const PCNODE_DESCRIPTOR* Nodes;
    ULONG ConnectionCount;
    const PCCONNECTION_DESCRIPTOR* Connections;
    ULONG CategoryCount;
    const GUID* Categories;
};
