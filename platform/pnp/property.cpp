// A PDO's registry keys and properties.
#include <cstdio>
#include <cstring>

#include "ke/irql.h"
#include "pnp/pnpinternal.h"

using namespace pnp;

namespace {

constexpr ULONG PnpDetectedFatalError = 0xCA;
constexpr ULONG InvalidPdo = 2;   // the bug check's first parameter for a device that is not a PDO

// Referenced: a removal on a worker may delete the node meanwhile.
NodeRef RequirePdo(PDEVICE_OBJECT device)
{
    NodeRef node = device ? ReferenceNodeOfPdo(device) : NodeRef();
    if (!node)
        KeBugCheckEx(PnpDetectedFatalError, InvalidPdo, reinterpret_cast<ULONG_PTR>(device), 0, 0);
    return node;
}

NTSTATUS CopyOut(const void* data, ULONG size, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    *resultLength = size;
    if (bufferLength < size || (!buffer && size))
        return STATUS_BUFFER_TOO_SMALL;
    std::memcpy(buffer, data, size);
    return STATUS_SUCCESS;
}

NTSTATUS CopyString(const std::u16string& text, ULONG bufferLength, PVOID buffer, PULONG resultLength)
{
    if (text.empty()) {
        *resultLength = 0;
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    return CopyOut(text.c_str(), static_cast<ULONG>((text.size() + 1) * sizeof(WCHAR)), bufferLength, buffer,
                   resultLength);
}

std::u16string DriverKeyName(DeviceNode* node)
{
    char index[8];
    std::snprintf(index, sizeof(index), "%04u", node->ClassIndex);
    return GuidText(node->Info.ClassGuid, false) + u"\\" + std::u16string(index, index + 4);
}

// ZwCreateKey makes one key under an existing parent: a device's keys are
// made component by component, as the PnP manager does when it installs it.
NTSTATUS CreateKeyPath(const std::u16string& path, ACCESS_MASK access, PHANDLE out)
{
    constexpr std::u16string_view root = u"\\Registry\\Machine";
    size_t pos = root.size();
    NTSTATUS status = STATUS_SUCCESS;
    for (;;) {
        size_t next = path.find(u'\\', pos + 1);
        std::u16string prefix = path.substr(0, next);
        UNICODE_STRING name{static_cast<USHORT>(prefix.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(prefix.size() * sizeof(WCHAR)), prefix.data()};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_KERNEL_HANDLE | OBJ_CASE_INSENSITIVE, nullptr, nullptr);
        HANDLE key = nullptr;
        bool last = next == std::u16string::npos;
        status = ZwCreateKey(&key, last ? access : KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE,
                             nullptr);
        if (!NT_SUCCESS(status))
            return status;
        if (last) {
            if (out)
                *out = key;
            else
                ZwClose(key);
            return status;
        }
        ZwClose(key);
        pos = next;
    }
}

}  // namespace

namespace pnp {

std::u16string EnumKeyPath(DeviceNode* node)
{
    return u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + node->Info.InstanceId;
}

// The device's instance key with what SetupAPI reads from it.
NTSTATUS WriteDeviceKeys(DeviceNode* node)
{
    HANDLE key;
    NTSTATUS status = CreateKeyPath(EnumKeyPath(node), KEY_ALL_ACCESS, &key);
    if (!NT_SUCCESS(status))
        return status;
    auto set = [&](const char16_t* valueName, ULONG type, const std::u16string& data) {
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, valueName);
        ULONG bytes = static_cast<ULONG>(data.size() * sizeof(WCHAR));
        if (type == REG_SZ)
            bytes += sizeof(WCHAR);
        ZwSetValueKey(key, &name, 0, type, const_cast<char16_t*>(data.c_str()), bytes);
    };
    set(u"HardwareID", REG_MULTI_SZ, MultiSz(node->Info.HardwareIds));
    if (!node->Info.CompatibleIds.empty())
        set(u"CompatibleIDs", REG_MULTI_SZ, MultiSz(node->Info.CompatibleIds));
    if (!node->Info.Service.empty())
        set(u"Service", REG_SZ, node->Info.Service);
    if (!node->Info.DeviceDescription.empty())
        set(u"DeviceDesc", REG_SZ, node->Info.DeviceDescription);
    set(u"ClassGUID", REG_SZ, GuidText(node->Info.ClassGuid, false));
    set(u"Driver", REG_SZ, DriverKeyName(node));
    ZwClose(key);
    return STATUS_SUCCESS;
}

}  // namespace pnp

extern "C" {

NTSTATUS IoGetDeviceProperty(PDEVICE_OBJECT DeviceObject, DEVICE_REGISTRY_PROPERTY DeviceProperty,
                             ULONG BufferLength, PVOID PropertyBuffer, PULONG ResultLength)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoGetDeviceProperty");
    NodeRef node = RequirePdo(DeviceObject);
    const DeviceNodeInfo& info = node->Info;
    switch (DeviceProperty) {
    case DevicePropertyDeviceDescription:
        return CopyString(info.DeviceDescription, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyFriendlyName:
        return CopyString(info.FriendlyName, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyManufacturer:
        return CopyString(info.Manufacturer, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyLocationInformation:
        return CopyString(info.LocationInformation, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyClassName:
        return CopyString(info.ClassName, BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyClassGuid:
        return CopyString(GuidText(info.ClassGuid, false), BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyDriverKeyName:
        return CopyString(DriverKeyName(node), BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyEnumeratorName:
        return CopyString(info.InstanceId.substr(0, info.InstanceId.find(u'\\')), BufferLength, PropertyBuffer,
                          ResultLength);
    case DevicePropertyHardwareID:
    case DevicePropertyCompatibleIDs: {
        const auto& ids = DeviceProperty == DevicePropertyHardwareID ? info.HardwareIds : info.CompatibleIds;
        if (ids.empty()) {
            *ResultLength = 0;
            return STATUS_OBJECT_NAME_NOT_FOUND;
        }
        std::u16string multi = MultiSz(ids);
        return CopyOut(multi.data(), static_cast<ULONG>(multi.size() * sizeof(WCHAR)), BufferLength,
                       PropertyBuffer, ResultLength);
    }
    case DevicePropertyAddress:
        return CopyOut(&info.Address, sizeof(ULONG), BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyUINumber:
        return CopyOut(&info.UINumber, sizeof(ULONG), BufferLength, PropertyBuffer, ResultLength);
    case DevicePropertyInstallState: {
        ULONG installed = 0;   // InstallStateInstalled
        return CopyOut(&installed, sizeof(installed), BufferLength, PropertyBuffer, ResultLength);
    }
    case DevicePropertyRemovalPolicy: {
        ULONG policy = node->RootPdo ? 1 : 3;   // no removal / expect surprise removal
        return CopyOut(&policy, sizeof(policy), BufferLength, PropertyBuffer, ResultLength);
    }
    default:
        *ResultLength = 0;
        return STATUS_INVALID_PARAMETER_2;
    }
}

NTSTATUS IoOpenDeviceRegistryKey(PDEVICE_OBJECT DeviceObject, ULONG DevInstKeyType, ACCESS_MASK DesiredAccess,
                                 PHANDLE DeviceRegKey)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoOpenDeviceRegistryKey");
    *DeviceRegKey = nullptr;
    NodeRef node = DeviceObject ? ReferenceNodeOfPdo(DeviceObject) : NodeRef();
    if (!node)
        return STATUS_INVALID_DEVICE_REQUEST;
    std::u16string path;
    if (DevInstKeyType == PLUGPLAY_REGKEY_DEVICE)
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Enum\\" + node->Info.InstanceId +
               u"\\Device Parameters";
    else if (DevInstKeyType == PLUGPLAY_REGKEY_DRIVER)
        path = u"\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Class\\" + DriverKeyName(node);
    else
        return STATUS_INVALID_PARAMETER;
    // The key exists for every installed device; it is made on first use.
    return CreateKeyPath(path, DesiredAccess, DeviceRegKey);
}

VOID IoInvalidateDeviceRelations(PDEVICE_OBJECT DeviceObject, DEVICE_RELATION_TYPE Type)
{
}

VOID IoInvalidateDeviceState(PDEVICE_OBJECT PhysicalDeviceObject)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoInvalidateDeviceState");
}

}  // extern "C"
