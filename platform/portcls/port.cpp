// Port creation, resource lists and subdevice registration (the WaveRT port
// itself is wavertport.cpp, its filters and pins ksfilter.cpp and kspin.cpp).
//
// A port holds its miniport from Init until PortCls releases it (the
// subdevice is unregistered or its device removed, and its last filter or
// pin has closed); the miniport holds the port it was given at Init. A
// registered subdevice holds one more reference on its port.
#include <algorithm>

#include "ke/irql.h"
#include "portcls/pcinternal.h"

namespace portcls {

namespace {

class CResourceList final : public IResourceList {
public:
    STDMETHODIMP_(NTSTATUS) QueryInterface(REFIID iid, PVOID* object) override
    {
        if (!object)
            return STATUS_INVALID_PARAMETER;
        if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IResourceList)) {
            *object = static_cast<IResourceList*>(this);
            AddRef();
            return STATUS_SUCCESS;
        }
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++Refs); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG left = --Refs;
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

    STDMETHODIMP_(ULONG) NumberOfEntries() override { return static_cast<ULONG>(Translated.size()); }
    STDMETHODIMP_(ULONG) NumberOfEntriesOfType(CM_RESOURCE_TYPE type) override
    {
        return static_cast<ULONG>(std::count_if(Translated.begin(), Translated.end(),
                                                [&](const auto& d) { return d.Type == type; }));
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindTranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override
    {
        return Find(Translated, type, index);
    }
    STDMETHODIMP_(PCM_PARTIAL_RESOURCE_DESCRIPTOR) FindUntranslatedEntry(CM_RESOURCE_TYPE type, ULONG index) override
    {
        return Find(Untranslated, type, index);
    }
    STDMETHODIMP_(NTSTATUS) AddEntry(PCM_PARTIAL_RESOURCE_DESCRIPTOR translated,
                                     PCM_PARTIAL_RESOURCE_DESCRIPTOR untranslated) override
    {
        if (!translated || !untranslated)
            return STATUS_INVALID_PARAMETER;
        Translated.push_back(*translated);
        Untranslated.push_back(*untranslated);
        return STATUS_SUCCESS;
    }
    STDMETHODIMP_(NTSTATUS) AddEntryFromParent(IResourceList* parent, CM_RESOURCE_TYPE type, ULONG index) override
    {
        if (!parent)
            return STATUS_INVALID_PARAMETER;
        PCM_PARTIAL_RESOURCE_DESCRIPTOR t = parent->FindTranslatedEntry(type, index);
        PCM_PARTIAL_RESOURCE_DESCRIPTOR u = parent->FindUntranslatedEntry(type, index);
        if (!t || !u)
            return STATUS_INVALID_PARAMETER;
        return AddEntry(t, u);
    }
    STDMETHODIMP_(PCM_RESOURCE_LIST) TranslatedList() override { return nullptr; }
    STDMETHODIMP_(PCM_RESOURCE_LIST) UntranslatedList() override { return nullptr; }

    void Load(PCM_RESOURCE_LIST list, std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& into)
    {
        if (!list)
            return;
        // Only the first full descriptor matters for a device on one bus.
        if (list->Count == 0)
            return;
        const CM_PARTIAL_RESOURCE_LIST& partial = list->List[0].PartialResourceList;
        for (ULONG i = 0; i < partial.Count; ++i)
            into.push_back(partial.PartialDescriptors[i]);
    }

    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Translated;
    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> Untranslated;

private:
    static PCM_PARTIAL_RESOURCE_DESCRIPTOR Find(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR>& list,
                                                CM_RESOURCE_TYPE type, ULONG index)
    {
        for (auto& d : list)
            if (d.Type == type && index-- == 0)
                return &d;
        return nullptr;
    }
    std::atomic<LONG> Refs{1};
};

}  // namespace

PC_CALLS_DRIVER
void TearDownSubdevice(SubdeviceRecord& record)
{
    for (auto& link : record.Links) {
        UNICODE_STRING name{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
        IoSetDeviceInterfaceState(&name, FALSE);
    }
    record.Links.clear();
    IPortClsSubdevice* port = record.Port;
    record.Port = nullptr;
    Count().SubdevicesUnregistered++;
    if (port) {
        port->ReleaseChildren();
        port->Release();
    }
}

}  // namespace portcls

using namespace portcls;

extern "C" {

NTSTATUS PcNewPort(PPORT* OutPort, REFCLSID ClassId)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PcNewPort");
    if (!OutPort)
        return STATUS_INVALID_PARAMETER;
    *OutPort = nullptr;
    if (!IsEqualGUID(ClassId, CLSID_PortWaveRT))
        return STATUS_INVALID_PARAMETER;
    if (TakeFault(Fault::NewPort))
        return STATUS_INSUFFICIENT_RESOURCES;
    *OutPort = static_cast<IPortWaveRT*>(new CPortWaveRT);
    return STATUS_SUCCESS;
}

NTSTATUS PcNewMiniport(PMINIPORT* OutMiniport, REFCLSID ClassId)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PcNewMiniport");
    // PortCls' own miniports (synthesizers and the like) are not provided.
    if (OutMiniport)
        *OutMiniport = nullptr;
    return STATUS_INVALID_PARAMETER;
}

NTSTATUS PcNewResourceList(PRESOURCELIST* OutResourceList, PUNKNOWN OuterUnknown, POOL_TYPE PoolType,
                           PCM_RESOURCE_LIST TranslatedResources, PCM_RESOURCE_LIST UntranslatedResources)
{
    if (!OutResourceList)
        return STATUS_INVALID_PARAMETER;
    auto* list = new CResourceList;
    list->Load(TranslatedResources, list->Translated);
    list->Load(UntranslatedResources ? UntranslatedResources : TranslatedResources, list->Untranslated);
    *OutResourceList = list;
    return STATUS_SUCCESS;
}

PC_CALLS_DRIVER
NTSTATUS PcRegisterSubdevice(PDEVICE_OBJECT DeviceObject, PWSTR Name, PUNKNOWN Unknown)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PcRegisterSubdevice");
    ReservedArea* area = AreaOf(DeviceObject);
    if (!area || !Name || !*Name || !Unknown)
        return STATUS_INVALID_PARAMETER;
    IPortClsSubdevice* port = nullptr;
    if (!NT_SUCCESS(Unknown->QueryInterface(IID_IPortClsSubdevice, reinterpret_cast<PVOID*>(&port))) || !port)
        return STATUS_INVALID_PARAMETER;
    if (!port->IsInitialized()) {
        port->Release();
        return STATUS_INVALID_DEVICE_STATE;
    }
    if (TakeFault(Fault::RegisterSubdevice)) {
        port->Release();
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    std::u16string name(Name);
    {
        std::lock_guard<std::mutex> lock(area->Device->Lock);
        auto& list = area->Device->Subdevices;
        if (list.size() >= area->MaxObjects) {
            port->Release();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        for (auto& r : list)
            if (r.Name.size() == name.size() &&
                std::equal(r.Name.begin(), r.Name.end(), name.begin(), [](char16_t a, char16_t b) {
                    auto up = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - 32) : c; };
                    return up(a) == up(b);
                })) {
                port->Release();
                return STATUS_OBJECT_NAME_COLLISION;
            }
    }

    SubdeviceRecord record{name, port, {}};
    UNICODE_STRING reference{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                             static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
    NTSTATUS status = STATUS_SUCCESS;
    std::vector<const GUID*> categories;
    port->GetCategories(&categories);
    for (const GUID* category : categories) {
        UNICODE_STRING link{};
        status = IoRegisterDeviceInterface(area->Pdo, category, &reference, &link);
        if (!NT_SUCCESS(status))
            break;
        status = IoSetDeviceInterfaceState(&link, TRUE);
        if (NT_SUCCESS(status))
            record.Links.emplace_back(link.Buffer, link.Length / sizeof(WCHAR));
        RtlFreeUnicodeString(&link);
        if (!NT_SUCCESS(status))
            break;
    }
    if (!NT_SUCCESS(status)) {
        // The port stays its caller's, miniport and all.
        for (auto& link : record.Links) {
            UNICODE_STRING text{static_cast<USHORT>(link.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(link.size() * sizeof(WCHAR)), link.data()};
            IoSetDeviceInterfaceState(&text, FALSE);
        }
        port->Release();
        return status;
    }
    Count().SubdevicesRegistered++;
    std::lock_guard<std::mutex> lock(area->Device->Lock);
    area->Device->Subdevices.push_back(std::move(record));
    return STATUS_SUCCESS;
}

NTSTATUS PcRegisterPhysicalConnection(PDEVICE_OBJECT DeviceObject, PUNKNOWN FromUnknown, ULONG FromPin,
                                      PUNKNOWN ToUnknown, ULONG ToPin)
{
    if (!AreaOf(DeviceObject) || !FromUnknown || !ToUnknown)
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

}  // extern "C"
