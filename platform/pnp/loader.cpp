// Driver images: the service key, dlopen, DriverEntry and DriverUnload.
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "io/iomgr.h"
#include "machine/machine.h"
#include "pnp/pnpinternal.h"

#ifndef STATUS_ILL_FORMED_SERVICE_ENTRY
#define STATUS_ILL_FORMED_SERVICE_ENTRY ((NTSTATUS)0xC0000160L)
#endif

namespace pnp {

namespace {

const std::u16string ServicesKey = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\";

struct KeyHandle {
    HANDLE Handle = nullptr;
    ~KeyHandle()
    {
        if (Handle)
            ZwClose(Handle);
    }
};

NTSTATUS OpenKey(const std::u16string& path, bool create, KeyHandle* key)
{
    UNICODE_STRING name{static_cast<USHORT>(path.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(path.size() * sizeof(WCHAR)), const_cast<PWSTR>(path.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    if (create)
        return ZwCreateKey(&key->Handle, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, nullptr);
    return ZwOpenKey(&key->Handle, KEY_READ, &attributes);
}

NTSTATUS SetValue(HANDLE key, std::u16string_view valueName, ULONG type, const void* data, ULONG size)
{
    std::u16string name(valueName);
    UNICODE_STRING us{static_cast<USHORT>(name.size() * sizeof(WCHAR)),
                      static_cast<USHORT>(name.size() * sizeof(WCHAR)), name.data()};
    return ZwSetValueKey(key, &us, 0, type, const_cast<void*>(data), size);
}

NTSTATUS ReadImagePath(std::u16string_view service, std::u16string* imagePath)
{
    KeyHandle key;
    NTSTATUS status = OpenKey(ServicesKey + std::u16string(service), false, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string valueName = u"ImagePath";
    UNICODE_STRING name{static_cast<USHORT>(valueName.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(valueName.size() * sizeof(WCHAR)), valueName.data()};
    ULONG needed = 0;
    status = ZwQueryValueKey(key.Handle, &name, KeyValuePartialInformation, nullptr, 0, &needed);
    if (status == STATUS_OBJECT_NAME_NOT_FOUND)
        return STATUS_ILL_FORMED_SERVICE_ENTRY;
    if (!needed)
        return NT_SUCCESS(status) ? STATUS_ILL_FORMED_SERVICE_ENTRY : status;
    std::vector<UCHAR> buffer(needed);
    status = ZwQueryValueKey(key.Handle, &name, KeyValuePartialInformation, buffer.data(), needed, &needed);
    if (!NT_SUCCESS(status))
        return status;
    auto* info = reinterpret_cast<PKEY_VALUE_PARTIAL_INFORMATION>(buffer.data());
    if (info->Type != REG_SZ && info->Type != REG_EXPAND_SZ)
        return STATUS_ILL_FORMED_SERVICE_ENTRY;
    // Registry strings are outside input: the terminator may be missing.
    size_t chars = info->DataLength / sizeof(WCHAR);
    std::u16string text(reinterpret_cast<const char16_t*>(info->Data), chars);
    text.erase(std::find(text.begin(), text.end(), u'\0'), text.end());
    if (text.empty())
        return STATUS_ILL_FORMED_SERVICE_ENTRY;
    *imagePath = text;
    return STATUS_SUCCESS;
}

std::filesystem::path HostPath(const std::u16string& imagePath)
{
    std::filesystem::path path(ToUtf8(imagePath));
    if (path.is_relative()) {
        machine::Machine* m = machine::Machine::Current();
        if (m && !m->Folder().empty())
            path = m->Folder() / path;
    }
    return path;
}

}  // namespace

std::u16string Upcase(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

std::string ToUtf8(std::u16string_view s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string GuidText(const GUID& g, bool upper)
{
    char text[40];
    std::snprintf(text, sizeof(text),
                  upper ? "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
                        : "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    return std::u16string(text, text + std::char_traits<char>::length(text));
}

std::u16string MultiSz(const std::vector<std::u16string>& strings)
{
    std::u16string out;
    for (const auto& s : strings) {
        out += s;
        out.push_back(0);
    }
    out.push_back(0);
    if (strings.empty())
        out.push_back(0);
    return out;
}

LoadedDriverRecord* FindDriver(std::u16string_view service)
{
    std::lock_guard<std::recursive_mutex> lock(S().DataLock);
    std::u16string wanted = Upcase(service);
    for (auto& d : S().Drivers)
        if (Upcase(d->Service) == wanted)
            return d.get();
    return nullptr;
}

PDRIVER_OBJECT LoadedDriver(std::u16string_view service)
{
    LoadedDriverRecord* record = FindDriver(service);
    return record ? record->Driver : nullptr;
}

NTSTATUS RegisterService(std::u16string_view service, std::u16string_view imagePath)
{
    KeyHandle key;
    NTSTATUS status = OpenKey(ServicesKey + std::u16string(service), true, &key);
    if (!NT_SUCCESS(status))
        return status;
    std::u16string path(imagePath);
    status = SetValue(key.Handle, u"ImagePath", REG_EXPAND_SZ, path.c_str(),
                      static_cast<ULONG>((path.size() + 1) * sizeof(WCHAR)));
    if (!NT_SUCCESS(status))
        return status;
    ULONG type = 1;    // kernel driver
    ULONG start = 3;   // on demand
    status = SetValue(key.Handle, u"Type", REG_DWORD, &type, sizeof(type));
    if (NT_SUCCESS(status))
        status = SetValue(key.Handle, u"Start", REG_DWORD, &start, sizeof(start));
    return status;
}

NTSTATUS LoadDriver(std::u16string_view service)
{
    OperationGuard guard;
    LoadedDriverRecord* record = FindDriver(service);
    if (!record) {
        std::u16string imagePath;
        NTSTATUS status = ReadImagePath(service, &imagePath);
        if (!NT_SUCCESS(status))
            return status;
        std::filesystem::path file = HostPath(imagePath);
        void* image = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!image) {
            std::fprintf(stderr, "PnP: cannot load %s: %s\n", file.c_str(), dlerror());
            return STATUS_DLL_NOT_FOUND;
        }
        auto entry = reinterpret_cast<PDRIVER_INITIALIZE>(dlsym(image, "DriverEntry"));
        if (!entry) {
            dlclose(image);
            return STATUS_ENTRYPOINT_NOT_FOUND;
        }
        auto owned = std::make_unique<LoadedDriverRecord>();
        owned->Service = std::u16string(service);
        owned->Image = image;
        owned->RegistryPath = ServicesKey + std::u16string(service);
        PDRIVER_OBJECT driver = io::CreateDriverObject(u"\\Driver\\" + std::u16string(service), service);
        if (!driver) {
            dlclose(image);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        Dl_info where{};
        if (dladdr(reinterpret_cast<void*>(entry), &where))
            driver->DriverStart = where.dli_fbase;
        driver->DriverSection = image;
        driver->DriverInit = entry;
        UNICODE_STRING registryPath{static_cast<USHORT>(owned->RegistryPath.size() * sizeof(WCHAR)),
                                    static_cast<USHORT>(owned->RegistryPath.size() * sizeof(WCHAR)),
                                    owned->RegistryPath.data()};
        status = entry(driver, &registryPath);
        if (!NT_SUCCESS(status)) {
            // A failed DriverEntry leaves nothing behind: the driver is gone.
            io::DeleteDriverObject(driver);
            dlclose(image);
            return status;
        }
        io::FinishDriverEntry(driver);
        owned->Driver = driver;
        record = owned.get();
        {
            std::lock_guard<std::recursive_mutex> lock(S().DataLock);
            S().Drivers.push_back(std::move(owned));
        }
        Count().DriversLoaded++;
    }
    // As the platform does for the devices a newly loaded driver serves:
    // every one is added before the first is started (starts follow the
    // resource assignment), so a driver cannot take the last device added
    // for the one it starts.
    std::u16string wanted = Upcase(service);
    std::vector<DeviceNode*> added;
    for (DeviceNode* node : DeviceNodes())
        if (node->State == NodeState::Initialized && Upcase(node->Info.Service) == wanted &&
            NT_SUCCESS(AddNode(node, record->Driver)))
            added.push_back(node);
    for (DeviceNode* node : added)
        StartAddedNode(node);
    return STATUS_SUCCESS;
}

NTSTATUS UnloadDriverLocked(LoadedDriverRecord* record)
{
    PDRIVER_OBJECT driver = record->Driver;
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        if (driver->DeviceObject)
            return STATUS_DEVICE_BUSY;
    }
    if (driver->DriverUnload)
        driver->DriverUnload(driver);
    void* image = record->Image;
    io::DeleteDriverObject(driver);
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        auto& list = S().Drivers;
        list.erase(std::remove_if(list.begin(), list.end(), [&](auto& d) { return d.get() == record; }), list.end());
    }
    dlclose(image);
    Count().DriversUnloaded++;
    return STATUS_SUCCESS;
}

NTSTATUS UnloadDriver(std::u16string_view service)
{
    OperationGuard guard;
    LoadedDriverRecord* record = FindDriver(service);
    if (!record)
        return STATUS_NOT_FOUND;
    return UnloadDriverLocked(record);
}

void ShutdownDrivers()
{
    std::vector<LoadedDriverRecord*> records;
    {
        std::lock_guard<std::recursive_mutex> lock(S().DataLock);
        for (auto& d : S().Drivers)
            records.push_back(d.get());
    }
    for (LoadedDriverRecord* record : records) {
        NTSTATUS status = UnloadDriverLocked(record);
        if (!NT_SUCCESS(status))
            std::fprintf(stderr, "PnP: driver %s still has devices at shutdown; left loaded\n",
                         ToUtf8(record->Service).c_str());
    }
}

}  // namespace pnp
