// SetupAPI's device information sets over the PnP manager. A set copies
// what it lists when it is made (see setupapi.h), so a device that goes
// away later cannot leave the set pointing at freed nodes.
#include <setupapi.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "machine/machine.h"
#include "machine/thread.h"
#include "pnp/pnpmgr.h"
#include "rtl/guidtext.h"
#include "rtl/unicode.h"
#include "setupapi/setupapi_internal.h"
#include "win32/win32.h"

namespace setupapi {
namespace {

constexpr uint64_t SetMagic = 0x5445534f464e4956ull;    // "VINFOSET"

struct DeviceRecord {
    std::u16string InstanceId;
    GUID ClassGuid;
    std::u16string ClassName;
    std::u16string Service;
    std::u16string Description;
    std::u16string FriendlyName;
    std::u16string Manufacturer;
    std::u16string Location;
    std::vector<std::u16string> HardwareIds;
    std::vector<std::u16string> CompatibleIds;
};

struct InterfaceRecord {
    GUID ClassGuid;
    std::u16string Path;        // "\\?\..."
    bool Enabled;
    size_t Device;              // index into Devices
};

struct DeviceInfoSet {
    uint64_t Magic = SetMagic;
    std::vector<DeviceRecord> Devices;
    std::vector<InterfaceRecord> Interfaces;
};

struct State {
    std::mutex Lock;
    std::set<DeviceInfoSet*> Sets;
    std::map<Call, std::pair<DWORD, int>> Failures;
    Counters Count{};
};

State& S()
{
    static State* state = new State;   // outlives every static destructor
    return *state;
}

// Sets left by a machine are freed when the next one boots; their handles
// are void from then on.
void StartSetupApi(machine::Machine&)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    for (DeviceInfoSet* set : s.Sets) {
        set->Magic = 0;
        delete set;
    }
    s.Sets.clear();
    s.Failures.clear();
    s.Count = {};
}

const bool Registered =
    (machine::RegisterSubsystem(machine::ServicesOrder + 52, StartSetupApi, nullptr), true);

// The injected error for the call, or 0.
DWORD TakeFailure(Call call)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.Failures.find(call);
    if (it == s.Failures.end())
        return 0;
    DWORD error = it->second.first;
    if (--it->second.second <= 0)
        s.Failures.erase(it);
    ++s.Count.InjectedFailures;
    return error;
}

BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The set behind a handle; null (and ERROR_INVALID_HANDLE) for anything else.
DeviceInfoSet* SetOf(HDEVINFO handle)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto* set = static_cast<DeviceInfoSet*>(handle);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !s.Sets.count(set) || set->Magic != SetMagic) {
        ++s.Count.BadHandles;
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return set;
}

// The device a SP_DEVINFO_DATA of this set names; null with the error set.
const DeviceRecord* DeviceOf(DeviceInfoSet* set, const SP_DEVINFO_DATA* data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVINFO_DATA)) {
        SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    if (data->Reserved != reinterpret_cast<ULONG_PTR>(set) || data->DevInst == 0 ||
        data->DevInst > set->Devices.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->Devices[data->DevInst - 1];
}

void FillDeviceInfo(DeviceInfoSet* set, size_t index, SP_DEVINFO_DATA* data)
{
    data->ClassGuid = set->Devices[index].ClassGuid;
    data->DevInst = static_cast<DWORD>(index + 1);
    data->Reserved = reinterpret_cast<ULONG_PTR>(set);
}

const InterfaceRecord* InterfaceOf(DeviceInfoSet* set, const SP_DEVICE_INTERFACE_DATA* data)
{
    if (data == nullptr || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(data == nullptr ? ERROR_INVALID_PARAMETER : ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    // Reserved carries the interface's index + 1 in its set.
    if (data->Reserved == 0 || data->Reserved > set->Interfaces.size()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return &set->Interfaces[data->Reserved - 1];
}

size_t AddDevice(DeviceInfoSet* set, pnp::DeviceNode* node)
{
    const pnp::DeviceNodeInfo& info = pnp::Info(node);
    for (size_t i = 0; i < set->Devices.size(); ++i)
        if (rtl::EqualNoCase(set->Devices[i].InstanceId, info.InstanceId))
            return i;
    DeviceRecord r;
    r.InstanceId = info.InstanceId;
    r.ClassGuid = info.ClassGuid;
    r.ClassName = info.ClassName;
    r.Service = info.Service;
    r.Description = info.DeviceDescription;
    r.FriendlyName = info.FriendlyName;
    r.Manufacturer = info.Manufacturer;
    r.Location = info.LocationInformation;
    r.HardwareIds = info.HardwareIds;
    r.CompatibleIds = info.CompatibleIds;
    set->Devices.push_back(std::move(r));
    return set->Devices.size() - 1;
}

bool Started(pnp::DeviceNode* node)
{
    pnp::NodeState state = pnp::State(node);
    return state == pnp::NodeState::Started || state == pnp::NodeState::QueryRemoved;
}

// "\??\x" -> "\\?\x", the form user mode opens.
std::u16string UserPath(const std::u16string& link)
{
    if (link.rfind(u"\\??\\", 0) == 0)
        return u"\\\\?\\" + link.substr(4);
    return link;
}

// A property's bytes and type; false when the device has none.
bool PropertyBytes(const DeviceRecord& d, DWORD property, DWORD* type, std::u16string* text)
{
    auto sz = [&](const std::u16string& value) {
        if (value.empty())
            return false;
        *type = REG_SZ;
        *text = value;
        text->push_back(0);
        return true;
    };
    auto multi = [&](const std::vector<std::u16string>& values) {
        if (values.empty())
            return false;
        *type = REG_MULTI_SZ;
        text->clear();
        for (const std::u16string& v : values) {
            *text += v;
            text->push_back(0);
        }
        text->push_back(0);
        return true;
    };
    switch (property) {
    case SPDRP_DEVICEDESC: return sz(d.Description);
    case SPDRP_HARDWAREID: return multi(d.HardwareIds);
    case SPDRP_COMPATIBLEIDS: return multi(d.CompatibleIds);
    case SPDRP_SERVICE: return sz(d.Service);
    case SPDRP_CLASS: return sz(d.ClassName);
    case SPDRP_CLASSGUID: {
        WCHAR guid[guidtext::Chars + 1];
        guidtext::Format(d.ClassGuid, guid);
        std::u16string lower(guid);
        for (char16_t& c : lower)
            c = rtl::Downcase(c);
        return sz(lower);
    }
    case SPDRP_MFG: return sz(d.Manufacturer);
    case SPDRP_FRIENDLYNAME: return sz(d.FriendlyName);
    case SPDRP_LOCATION_INFORMATION: return sz(d.Location);
    default: return false;
    }
}

bool KnownProperty(DWORD property)
{
    switch (property) {
    case SPDRP_DEVICEDESC: case SPDRP_HARDWAREID: case SPDRP_COMPATIBLEIDS: case SPDRP_SERVICE:
    case SPDRP_CLASS: case SPDRP_CLASSGUID: case SPDRP_MFG: case SPDRP_FRIENDLYNAME:
    case SPDRP_LOCATION_INFORMATION:
        return true;
    default:
        return property < SPDRP_MAXIMUM_PROPERTY;
    }
}

}  // namespace

void FailNext(Call call, DWORD error, int count)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (count <= 0)
        s.Failures.erase(call);
    else
        s.Failures[call] = {error, count};
}

void ClearFailures()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Failures.clear();
}

Counters GetCounters()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    Counters c = s.Count;
    c.LiveSets = s.Sets.size();
    return c;
}

}  // namespace setupapi

using namespace setupapi;

extern "C" {

HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags)
{
    machine::SystemServiceScope service;
    if (DWORD error = TakeFailure(Call::GetClassDevs)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    bool allClasses = (Flags & DIGCF_ALLCLASSES) != 0;
    if (ClassGuid == nullptr && !allClasses) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool present = (Flags & DIGCF_PRESENT) != 0;
    std::u16string enumerator = Enumerator ? std::u16string(Enumerator) : std::u16string();

    auto set = std::make_unique<DeviceInfoSet>();
    for (pnp::DeviceNode* node : pnp::DeviceNodes()) {
        const pnp::DeviceNodeInfo& info = pnp::Info(node);
        if (!enumerator.empty() && !rtl::EqualNoCase(enumerator, info.InstanceId))
            continue;
        if (Flags & DIGCF_DEVICEINTERFACE) {
            for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(node)) {
                if (!allClasses && !IsEqualGUID(i.ClassGuid, *ClassGuid))
                    continue;
                if (present && !i.Enabled)
                    continue;
                size_t device = AddDevice(set.get(), node);
                set->Interfaces.push_back(InterfaceRecord{i.ClassGuid, UserPath(i.SymbolicLink), i.Enabled, device});
            }
        } else {
            if (!allClasses && !IsEqualGUID(info.ClassGuid, *ClassGuid))
                continue;
            if (present && !Started(node))
                continue;
            AddDevice(set.get(), node);
        }
    }
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    DeviceInfoSet* raw = set.release();
    s.Sets.insert(raw);
    ++s.Count.SetsCreated;
    return raw;
}

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet)
{
    machine::SystemServiceScope service;
    setupapi::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Sets.erase(set);
    set->Magic = 0;
    delete set;
    ++s.Count.SetsDestroyed;
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData)
{
    machine::SystemServiceScope service;
    if (DWORD error = TakeFailure(Call::EnumDeviceInfo))
        return Fail(error);
    setupapi::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    if (DeviceInfoData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    if (MemberIndex >= set->Devices.size())
        return Fail(ERROR_NO_MORE_ITEMS);
    FillDeviceInfo(set, MemberIndex, DeviceInfoData);
    return TRUE;
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData)
{
    machine::SystemServiceScope service;
    if (DWORD error = TakeFailure(Call::EnumDeviceInterfaces))
        return Fail(error);
    setupapi::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    if (InterfaceClassGuid == nullptr || DeviceInterfaceData == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    if (DeviceInterfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    const DeviceRecord* only = nullptr;
    if (DeviceInfoData) {
        only = DeviceOf(set, DeviceInfoData);
        if (!only)
            return FALSE;
    }
    DWORD seen = 0;
    for (size_t i = 0; i < set->Interfaces.size(); ++i) {
        const InterfaceRecord& r = set->Interfaces[i];
        if (!IsEqualGUID(r.ClassGuid, *InterfaceClassGuid) || (only && &set->Devices[r.Device] != only))
            continue;
        if (seen++ != MemberIndex)
            continue;
        DeviceInterfaceData->InterfaceClassGuid = r.ClassGuid;
        DeviceInterfaceData->Flags = r.Enabled ? SPINT_ACTIVE : 0;
        DeviceInterfaceData->Reserved = i + 1;
        return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData)
{
    machine::SystemServiceScope service;
    if (DWORD error = TakeFailure(Call::GetDeviceInterfaceDetail))
        return Fail(error);
    setupapi::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    const setupapi::InterfaceRecord* r = InterfaceOf(set, DeviceInterfaceData);
    if (!r)
        return FALSE;
    constexpr DWORD head = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath);
    if (DeviceInterfaceDetailData) {
        if (DeviceInterfaceDetailDataSize < head + sizeof(WCHAR) ||
            DeviceInterfaceDetailData->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return Fail(ERROR_INVALID_USER_BUFFER);
    } else if (DeviceInterfaceDetailDataSize != 0) {
        return Fail(ERROR_INVALID_USER_BUFFER);
    }
    if (DeviceInfoData && DeviceInfoData->cbSize != sizeof(SP_DEVINFO_DATA))
        return Fail(ERROR_INVALID_USER_BUFFER);
    DWORD required = head + static_cast<DWORD>((r->Path.size() + 1) * sizeof(WCHAR));
    if (RequiredSize)
        *RequiredSize = required;
    if (DeviceInfoData)
        FillDeviceInfo(set, r->Device, DeviceInfoData);
    if (!DeviceInterfaceDetailData || DeviceInterfaceDetailDataSize < required)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInterfaceDetailData->DevicePath, r->Path.c_str(), (r->Path.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize)
{
    machine::SystemServiceScope service;
    if (DWORD error = TakeFailure(Call::GetDeviceRegistryProperty))
        return Fail(error);
    setupapi::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    const DeviceRecord* d = DeviceOf(set, DeviceInfoData);
    if (!d)
        return FALSE;
    if (!KnownProperty(Property))
        return Fail(ERROR_INVALID_REG_PROPERTY);
    if (PropertyBuffer == nullptr && PropertyBufferSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    DWORD type = REG_NONE;
    std::u16string value;
    if (!PropertyBytes(*d, Property, &type, &value))
        return Fail(ERROR_INVALID_DATA);
    DWORD bytes = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    if (RequiredSize)
        *RequiredSize = bytes;
    if (PropertyRegDataType)
        *PropertyRegDataType = type;
    if (PropertyBuffer == nullptr || PropertyBufferSize < bytes)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(PropertyBuffer, value.data(), bytes);
    return TRUE;
}

BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize)
{
    machine::SystemServiceScope service;
    if (DWORD error = TakeFailure(Call::GetDeviceInstanceId))
        return Fail(error);
    setupapi::DeviceInfoSet* set = SetOf(DeviceInfoSet);
    if (!set)
        return FALSE;
    const DeviceRecord* d = DeviceOf(set, DeviceInfoData);
    if (!d)
        return FALSE;
    if (DeviceInstanceId == nullptr && DeviceInstanceIdSize != 0)
        return Fail(ERROR_INVALID_USER_BUFFER);
    DWORD chars = static_cast<DWORD>(d->InstanceId.size() + 1);
    if (RequiredSize)
        *RequiredSize = chars;
    if (DeviceInstanceId == nullptr || DeviceInstanceIdSize < chars)
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(DeviceInstanceId, d->InstanceId.c_str(), chars * sizeof(WCHAR));
    return TRUE;
}

}  // extern "C"
