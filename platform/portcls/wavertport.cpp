// The WaveRT port: binding to its miniport, the check of the filter the
// miniport describes, unregistration, content forwarding and the
// bookkeeping its filters and pins share.
#include <algorithm>
#include <cstdio>

#include "machine/bugcheck.h"
#include "portcls/pcinternal.h"

namespace portcls {

namespace {

std::atomic<bool> DrmOffer{true};
std::mutex DrmLock;
std::vector<DrmForwardRecord>& DrmRecords()
{
    static std::vector<DrmForwardRecord> records;
    return records;
}

bool CheckTable(const PCAUTOMATION_TABLE* table, const char* what, ULONG id, std::string* why)
{
    if (!table)
        return true;
    char text[160];
    if (table->PropertyCount && (!table->Properties || table->PropertyItemSize < sizeof(PCPROPERTY_ITEM))) {
        std::snprintf(text, sizeof(text), "%s %u: property table of %u items of %u bytes", what, id,
                      table->PropertyCount, table->PropertyItemSize);
        *why = text;
        return false;
    }
    for (ULONG i = 0; i < table->PropertyCount; ++i) {
        auto* item = reinterpret_cast<const PCPROPERTY_ITEM*>(reinterpret_cast<const UCHAR*>(table->Properties) +
                                                              SIZE_T(i) * table->PropertyItemSize);
        if (!item->Set) {
            std::snprintf(text, sizeof(text), "%s %u: property item %u names no set", what, id, i);
            *why = text;
            return false;
        }
    }
    return true;
}

}  // namespace

bool ValidateFilterDescriptor(const PCFILTER_DESCRIPTOR* filter, std::string* why)
{
    char text[160];
    auto fail = [&](const char* format, ULONG a, ULONG b) {
        std::snprintf(text, sizeof(text), format, a, b);
        *why = text;
        return false;
    };
    auto failOne = [&](const char* format, ULONG a) {
        std::snprintf(text, sizeof(text), format, a);
        *why = text;
        return false;
    };
    if (filter->PinCount && (!filter->Pins || filter->PinSize < sizeof(PCPIN_DESCRIPTOR)))
        return fail("%u pins with a stride of %u bytes", filter->PinCount, filter->PinSize);
    if (filter->NodeCount && (!filter->Nodes || filter->NodeSize < sizeof(PCNODE_DESCRIPTOR)))
        return fail("%u nodes with a stride of %u bytes", filter->NodeCount, filter->NodeSize);
    if (filter->ConnectionCount && !filter->Connections)
        return failOne("%u connections without a table", filter->ConnectionCount);
    if (!CheckTable(filter->AutomationTable, "filter", 0, why))
        return false;
    for (ULONG p = 0; p < filter->PinCount; ++p) {
        auto* pin = reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Pins) +
                                                              SIZE_T(p) * filter->PinSize);
        const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
        if (ks.DataFlow != KSPIN_DATAFLOW_IN && ks.DataFlow != KSPIN_DATAFLOW_OUT)
            return fail("pin %u: data flow %u", p, ks.DataFlow);
        if (ks.DataRangesCount && !ks.DataRanges)
            return fail("pin %u: %u data ranges without a table", p, ks.DataRangesCount);
        for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
            PKSDATARANGE range = ks.DataRanges[r];
            if (!range)
                return fail("pin %u: data range %u is NULL", p, r);
            if (r > 0 && (ks.DataRanges[r - 1]->Flags & KSDATARANGE_ATTRIBUTES))
                continue;   // the attribute list of the range before it
            if (range->FormatSize < sizeof(KSDATARANGE))
                return fail("pin %u: data range of %u bytes", p, range->FormatSize);
            if ((range->Flags & KSDATARANGE_ATTRIBUTES) && r + 1 == ks.DataRangesCount)
                return fail("pin %u: range %u announces attributes that do not follow", p, r);
        }
        if (!CheckTable(pin->AutomationTable, "pin", p, why))
            return false;
    }
    for (ULONG n = 0; n < filter->NodeCount; ++n) {
        auto* node = reinterpret_cast<const PCNODE_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter->Nodes) +
                                                                SIZE_T(n) * filter->NodeSize);
        if (!CheckTable(node->AutomationTable, "node", n, why))
            return false;
    }
    for (ULONG c = 0; c < filter->ConnectionCount; ++c) {
        const PCCONNECTION_DESCRIPTOR& k = filter->Connections[c];
        for (auto [node, pin] : {std::pair{k.FromNode, k.FromNodePin}, std::pair{k.ToNode, k.ToNodePin}}) {
            if (node == PCFILTER_NODE ? pin >= filter->PinCount : node >= filter->NodeCount)
                return fail("connection %u names node %u that does not exist", c, node);
        }
    }
    return true;
}

std::vector<PKSDATARANGE> PinDataRanges(const PCPIN_DESCRIPTOR* pin)
{
    std::vector<PKSDATARANGE> ranges;
    const KSPIN_DESCRIPTOR& ks = pin->KsPinDescriptor;
    for (ULONG r = 0; r < ks.DataRangesCount; ++r) {
        if (r > 0 && (ks.DataRanges[r - 1]->Flags & KSDATARANGE_ATTRIBUTES))
            continue;
        ranges.push_back(ks.DataRanges[r]);
    }
    return ranges;
}

// ---------------------------------------------------------------------------
// CPortWaveRT

CPortWaveRT::CPortWaveRT()
{
    Count().PortsCreated++;
    Count().LivePorts++;
}

CPortWaveRT::~CPortWaveRT()
{
    DropMiniport();
    Count().LivePorts--;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::QueryInterface(REFIID iid, PVOID* object)
{
    if (!object)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPort) || IsEqualGUID(iid, IID_IPortWaveRT))
        *object = static_cast<IPortWaveRT*>(this);
    else if (IsEqualGUID(iid, IID_IUnregisterSubdevice))
        *object = static_cast<IUnregisterSubdevice*>(this);
    else if (IsEqualGUID(iid, IID_IPortClsSubdevice))
        *object = static_cast<IPortClsSubdevice*>(this);
    else if ((IsEqualGUID(iid, IID_IDrmPort) || IsEqualGUID(iid, IID_IDrmPort2)) && DrmOffered())
        *object = static_cast<IDrmPort2*>(this);
    else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    AddRef();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(ULONG) CPortWaveRT::Release()
{
    LONG left = --Refs;
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

PC_CALLS_DRIVER
STDMETHODIMP_(NTSTATUS) CPortWaveRT::Init(PDEVICE_OBJECT DeviceObject, PIRP Irp, PUNKNOWN UnknownMiniport,
                                          PUNKNOWN UnknownAdapter, PRESOURCELIST ResourceList)
{
    if (!DeviceObject || !UnknownMiniport)
        return STATUS_INVALID_PARAMETER;
    if (Initialized || Miniport)
        return STATUS_INVALID_DEVICE_REQUEST;
    PMINIPORTWAVERT miniport = nullptr;
    NTSTATUS status = UnknownMiniport->QueryInterface(IID_IMiniportWaveRT, reinterpret_cast<PVOID*>(&miniport));
    if (!NT_SUCCESS(status))
        return status;
    if (!miniport)
        return STATUS_INVALID_PARAMETER;
    Device = DeviceObject;
    Miniport = miniport;
    Count().PortInits++;
    status = miniport->Init(UnknownAdapter, ResourceList, this);
    if (!NT_SUCCESS(status)) {
        DropMiniport();
        Device = nullptr;
        return status;
    }

    // A miniport that describes no filter gets one without pins; one whose
    // description the port cannot walk is refused.
    PPCFILTER_DESCRIPTOR filter = nullptr;
    if (NT_SUCCESS(miniport->GetDescription(&filter)) && filter) {
        std::string why;
        if (!ValidateFilterDescriptor(filter, &why)) {
            std::fprintf(stderr, "PortCls: filter descriptor refused: %s\n", why.c_str());
            Count().DescriptorsRefused++;
            DropMiniport();
            Device = nullptr;
            return STATUS_INVALID_PARAMETER;
        }
        Filter = filter;
        Global.assign(filter->PinCount, 0);
    }
    Initialized = true;
    if (ReservedArea* area = AreaOf(DeviceObject)) {
        AddRef();
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        area->Device->Ports.push_back(this);
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::GetDeviceProperty(DEVICE_REGISTRY_PROPERTY DeviceProperty, ULONG BufferLength,
                                                       PVOID PropertyBuffer, PULONG ResultLength)
{
    if (!Device)
        return STATUS_INVALID_DEVICE_STATE;
    return PcGetDeviceProperty(Device, DeviceProperty, BufferLength, PropertyBuffer, ResultLength);
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::NewRegistryKey(PREGISTRYKEY* OutRegistryKey, PUNKNOWN, ULONG, ACCESS_MASK,
                                                    POBJECT_ATTRIBUTES, ULONG, PULONG)
{
    if (OutRegistryKey)
        *OutRegistryKey = nullptr;
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::UnregisterSubdevice(PDEVICE_OBJECT DeviceObject, PUNKNOWN Unknown)
{
    ReservedArea* area = AreaOf(DeviceObject);
    if (!area)
        return STATUS_INVALID_PARAMETER;
    if (TakeFault(Fault::UnregisterSubdevice))
        return STATUS_INSUFFICIENT_RESOURCES;
    SubdeviceRecord record{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        auto& list = area->Device->Subdevices;
        auto it = std::find_if(list.begin(), list.end(), [&](const SubdeviceRecord& r) {
            return r.Port == static_cast<IPortClsSubdevice*>(this);
        });
        if (it != list.end()) {
            record = std::move(*it);
            list.erase(it);
            found = true;
        }
    }
    if (!found)
        return STATUS_NOT_FOUND;
    TearDownSubdevice(record);
    // The port leaves the device's list too: it has no miniport left, and
    // only its callers' references keep it now.
    bool listed = false;
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        auto& ports = area->Device->Ports;
        auto it = std::find(ports.begin(), ports.end(), static_cast<IPortClsSubdevice*>(this));
        if (it != ports.end()) {
            ports.erase(it);
            listed = true;
        }
    }
    if (listed)
        Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CPortWaveRT::ReleaseChildren()
{
    {
        std::lock_guard<std::mutex> lock(KsLock);
        Initialized = false;
        // The streams of open pins point into the miniport.
        if (OpenObjects) {
            ReleasePending = true;
            return;
        }
    }
    DropMiniport();
}

PC_CALLS_DRIVER
void CPortWaveRT::DropMiniport()
{
    PMINIPORTWAVERT miniport;
    {
        std::lock_guard<std::mutex> lock(KsLock);
        miniport = Miniport;
        Miniport = nullptr;
        Filter = nullptr;
        Initialized = false;
        ReleasePending = false;
    }
    if (miniport)
        miniport->Release();
}

PC_CALLS_DRIVER
STDMETHODIMP_(void) CPortWaveRT::PowerChangeNotify(POWER_STATE state)
{
    PMINIPORTWAVERT miniport = ReferenceMiniport();
    if (!miniport)
        return;
    PPOWERNOTIFY notify = nullptr;
    if (NT_SUCCESS(miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify))) && notify) {
        notify->PowerChangeNotify(state);
        notify->Release();
    }
    miniport->Release();
}

PC_CALLS_DRIVER
PMINIPORTWAVERT CPortWaveRT::ReferenceMiniport()
{
    std::lock_guard<std::mutex> lock(KsLock);
    if (Miniport)
        Miniport->AddRef();
    return Miniport;
}

STDMETHODIMP_(void) CPortWaveRT::GetCategories(std::vector<const GUID*>* categories)
{
    categories->clear();
    if (Filter && Filter->CategoryCount && Filter->Categories) {
        for (ULONG i = 0; i < Filter->CategoryCount; i++)
            categories->push_back(&Filter->Categories[i]);
        return;
    }
    bool render = false;
    bool capture = false;
    for (ULONG id = 0; Filter && id < Filter->PinCount; id++) {
        const KSPIN_DESCRIPTOR& ks = Pin(id)->KsPinDescriptor;
        if (ks.Communication != KSPIN_COMMUNICATION_SINK && ks.Communication != KSPIN_COMMUNICATION_SOURCE &&
            ks.Communication != KSPIN_COMMUNICATION_BOTH)
            continue;   // a bridge pin carries no stream
        render |= ks.DataFlow == KSPIN_DATAFLOW_IN;
        capture |= ks.DataFlow == KSPIN_DATAFLOW_OUT;
    }
    categories->push_back(&KSCATEGORY_AUDIO);
    if (render)
        categories->push_back(&KSCATEGORY_RENDER);
    if (capture)
        categories->push_back(&KSCATEGORY_CAPTURE);
    categories->push_back(&KSCATEGORY_REALTIME);
}

const PCPIN_DESCRIPTOR* CPortWaveRT::Pin(ULONG id) const
{
    if (!Filter || id >= Filter->PinCount)
        return nullptr;
    return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(Filter->Pins) +
                                                     SIZE_T(id) * Filter->PinSize);
}

bool CPortWaveRT::OpenObject()
{
    std::lock_guard<std::mutex> lock(KsLock);
    if (!Miniport || ReleasePending)
        return false;
    ++OpenObjects;
    return true;
}

void CPortWaveRT::CloseObject()
{
    bool drop = false;
    {
        std::lock_guard<std::mutex> lock(KsLock);
        if (OpenObjects == 0)
            machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, 0x2000, reinterpret_cast<ULONG_PTR>(this), 0, 0,
                              "PortCls: port %p closed more objects than it opened", static_cast<void*>(this));
        drop = --OpenObjects == 0 && ReleasePending;
    }
    if (drop)
        DropMiniport();
}

bool CPortWaveRT::ClaimGlobalInstance(ULONG pin)
{
    const PCPIN_DESCRIPTOR* descriptor = Pin(pin);
    std::lock_guard<std::mutex> lock(KsLock);
    if (!descriptor || pin >= Global.size() || Global[pin] >= descriptor->MaxGlobalInstanceCount)
        return false;
    ++Global[pin];
    return true;
}

void CPortWaveRT::ReturnGlobalInstance(ULONG pin)
{
    std::lock_guard<std::mutex> lock(KsLock);
    if (pin < Global.size() && Global[pin])
        --Global[pin];
}

ULONG CPortWaveRT::GlobalInstances(ULONG pin)
{
    std::lock_guard<std::mutex> lock(KsLock);
    return pin < Global.size() ? Global[pin] : 0;
}

// ---------------------------------------------------------------------------
// Content forwarding: content ids are counted, rights are the default, and
// what reaches ForwardContentToDeviceObject is recorded.

STDMETHODIMP_(NTSTATUS) CPortWaveRT::CreateContentMixed(PULONG paContentId, ULONG cContentId, PULONG pMixedContentId)
{
    if (!pMixedContentId || (cContentId && !paContentId))
        return STATUS_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(KsLock);
    *pMixedContentId = NextContentId++;
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::DestroyContent(ULONG)
{
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::ForwardContentToFileObject(ULONG, PFILE_OBJECT FileObject)
{
    return FileObject ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::ForwardContentToInterface(ULONG, PUNKNOWN pUnknown, ULONG NumMethods)
{
    return pUnknown && NumMethods ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::GetContentRights(ULONG, PDRMRIGHTS DrmRights)
{
    if (!DrmRights)
        return STATUS_INVALID_PARAMETER;
    *DrmRights = DRMRIGHTS{FALSE, 0, FALSE};
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::AddContentHandlers(ULONG, PVOID* paHandlers, ULONG NumHandlers)
{
    return paHandlers && NumHandlers ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(NTSTATUS) CPortWaveRT::ForwardContentToDeviceObject(ULONG ContentId, PVOID Reserved,
                                                                  PCDRMFORWARD DrmForward)
{
    if (Reserved || !DrmForward || DrmForward->Flags != 0 || !DrmForward->DeviceObject)
        return STATUS_INVALID_PARAMETER;
    RecordDrmForward(DrmForwardRecord{ContentId, DrmForward->DeviceObject, DrmForward->Context});
    return STATUS_SUCCESS;
}

bool DrmOffered()
{
    return DrmOffer.load();
}

void RecordDrmForward(const DrmForwardRecord& record)
{
    Count().DrmForwards++;
    std::lock_guard<std::mutex> lock(DrmLock);
    DrmRecords().push_back(record);
}

void OfferDrmPort(bool offer)
{
    DrmOffer = offer;
}

std::vector<DrmForwardRecord> DrmForwards()
{
    std::lock_guard<std::mutex> lock(DrmLock);
    return DrmRecords();
}

void ClearDrmForwards()
{
    std::lock_guard<std::mutex> lock(DrmLock);
    DrmRecords().clear();
}

}  // namespace portcls
