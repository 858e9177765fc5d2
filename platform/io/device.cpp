// Driver and device objects, device stacks and the device namespace.
//
// A device object lives in one object-manager object: DEVICE_OBJECT, then the
// I/O manager's DEVOBJ_EXTENSION, then the driver's extension. IoDeleteDevice
// only marks it; the deletion completes (the device leaves its driver's list
// and drops its existence reference) once no file object refers to it. The
// memory goes with the last object reference, so a driver that still holds
// one (IoGetAttachedDeviceReference) reads a valid, deleted object.
#include <cstdio>
#include <cstring>
#include <map>

#include "ke/irql.h"
#include "io/iointernal.h"
#include "io/objects.h"
#include "machine/machine.h"

namespace io {

namespace {

// The driver's extension starts on a multiple of this, so the driver may place aligned data at its
// beginning.
constexpr SIZE_T ExtensionAlignment = 16;

// Owns the text that the driver's UNICODE_STRING fields point into. The strings must not change
// after CreateDriverObject, or those buffers would dangle.
struct DriverPrivate {
    std::u16string Name;
    std::u16string ServiceKeyName;
};

// Everything that follows DRIVER_OBJECT in its object.
struct DriverBody {
    // Must stay the first member: the object body is used both as a DriverBody and as a
    // PDRIVER_OBJECT, and DeleteDriverObject passes the latter to ObDereferenceObject.
    DRIVER_OBJECT Object;
    DRIVER_EXTENSION Extension;
    DriverPrivate* Private;
};

// A name in the device namespace: a device, or a link to another name.
struct NameEntry {
    // Null marks the entry as a link, and Target then holds the name to go on with. An entry holds
    // no reference on its device, so it has to be erased before the device goes.
    PDEVICE_OBJECT Device = nullptr;
    std::u16string Target;
};

// Keys are upper case, which makes lookups case-insensitive. Access it only under DatabaseLock.
std::map<std::u16string, NameEntry>& Names()
{
    static std::map<std::u16string, NameEntry> names;
    return names;
}

// While set, IoCreateDevice fails with STATUS_INSUFFICIENT_RESOURCES before it allocates anything.
std::atomic<bool> FailDevices{false};
std::atomic<uint64_t> LiveDeviceCount{0};
// Incremented before use, so the first generated name is \Device\00000001.
std::atomic<uint32_t> AutoNameCounter{0};
// Guarded by DatabaseLock. DereferenceDeviceForFile copies it under the lock and calls the copy
// after letting go.
std::function<void(PDEVICE_OBJECT)> StackIdle;

// Default handler for every major function a driver leaves unset. The status is returned as a
// constant because the IRP may no longer be touched once IoCompleteRequest has been called.
NTSTATUS InvalidDeviceRequest(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// "\DosDevices\x", "\GLOBAL??\x", "\\?\x" and "\\.\x" all name "\??\x".
std::u16string NormalizeName(std::u16string_view name)
{
    static constexpr std::u16string_view prefixes[] = {u"\\DosDevices\\", u"\\GLOBAL??\\", u"\\\\?\\", u"\\\\.\\"};
    std::u16string upper = Upcase(name);
    for (std::u16string_view p : prefixes) {
        std::u16string up = Upcase(p);
        if (upper.compare(0, up.size(), up) == 0)
            return u"\\??\\" + std::u16string(name.substr(p.size()));
    }
    return std::u16string(name);
}

// Runs when the last object reference goes, which can be long after IoDeleteDevice.
void DeleteDeviceObjectBody(void* body)
{
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    PDEVOBJ_EXTENSION ext = device->DeviceObjectExtension;
    // The callback comes first, while the name and the reference on the driver are still in place
    // for it to use.
    if (ext->Freed)
        ext->Freed(device);
    delete ext->Name;
    ext->Name = nullptr;
    PDRIVER_OBJECT driver = device->DriverObject;
    LiveDeviceCount--;
    GetCounters().DevicesDeleted++;
    // Drops the reference IoCreateDevice took. It comes last because it may be the one that
    // destroys the driver object.
    ObDereferenceObject(driver);
}

// The deletion proper: the device leaves its driver and its name table
// entries, and its existence reference goes.
void CompleteDeviceDeletion(PDEVICE_OBJECT device)
{
    {
        std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
        // Walking the address of each link, not the device itself, lets the list head and a middle
        // entry be unlinked by the same assignment.
        PDEVICE_OBJECT* link = &device->DriverObject->DeviceObject;
        while (*link && *link != device)
            link = &(*link)->NextDevice;
        if (*link)
            *link = device->NextDevice;
        device->NextDevice = nullptr;
        // IoDeleteDevice has already erased the names, but CreateLink can add another while open
        // files delay the deletion, so they are swept again here.
        for (auto it = Names().begin(); it != Names().end();) {
            if (it->second.Device == device)
                it = Names().erase(it);
            else
                ++it;
        }
    }
    // Done outside the lock, since this may be the last reference and so run
    // DeleteDeviceObjectBody with its Freed callback.
    ObDereferenceObject(device);
}

void DeleteDriverObjectBody(void* body)
{
    auto* driver = static_cast<DriverBody*>(body);
    delete driver->Private;
    driver->Private = nullptr;
}

// The namespace belongs to one machine: what a machine leaves goes with it.
void IoShutdown(machine::Machine&)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    Names().clear();
    StackIdle = {};
}

// Constructing the one static instance registers IoShutdown during static initialization, before
// any machine code needs to know of this module.
struct Registration {
    Registration() { machine::RegisterSubsystem(10, nullptr, IoShutdown); }
} registration;

}  // namespace

// Guards the names, the driver device lists, the attachment links and the file counts. It is
// recursive because holders call helpers that take it again, as IoGetAttachedDeviceReference does
// with IoGetAttachedDevice.
std::recursive_mutex& DatabaseLock()
{
    static std::recursive_mutex lock;
    return lock;
}

Counters& GetCounters()
{
    static Counters counters;
    return counters;
}

uint64_t LiveDevices()
{
    return LiveDeviceCount.load();
}

void FailDeviceCreation(bool fail)
{
    FailDevices.store(fail);
}

// Changes only a to z and never the length. ResolvePath relies on that when it applies an offset
// found in the upper-case copy to the original text.
std::u16string Upcase(std::u16string_view s)
{
    std::u16string out(s);
    for (auto& c : out)
        if (c >= u'a' && c <= u'z')
            c = static_cast<char16_t>(c - u'a' + u'A');
    return out;
}

// Widens char by char without decoding, so the input has to be ASCII.
std::u16string ToU16(std::string_view s)
{
    return std::u16string(s.begin(), s.end());
}

// Anything outside ASCII becomes '?', one for each UTF-16 unit, so a surrogate pair gives two.
std::string ToUtf8(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return out;
}

// Length is in bytes, so 8 gives four characters. The view borrows the buffer and is valid only as
// long as that is; a null string or buffer gives an empty view.
std::u16string_view View(PCUNICODE_STRING s)
{
    if (!s || !s->Buffer)
        return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

// ---------------------------------------------------------------------------
// Drivers

PDRIVER_OBJECT CreateDriverObject(std::u16string_view name, std::u16string_view serviceKeyName)
{
    void* body = NewIoObject(ObjectKind::Driver, sizeof(DriverBody), DeleteDriverObjectBody);
    if (!body)
        return nullptr;
    auto* d = static_cast<DriverBody*>(body);
    d->Private = new DriverPrivate{std::u16string(name), std::u16string(serviceKeyName)};
    PDRIVER_OBJECT driver = &d->Object;
    driver->Type = IO_TYPE_DRIVER;
    driver->Size = sizeof(DRIVER_OBJECT);
    driver->DriverExtension = &d->Extension;
    d->Extension.DriverObject = driver;
    // Length leaves out the terminator and MaximumLength includes it: "\Driver\Null" has 12
    // characters, giving 24 and 26 bytes.
    auto setString = [](UNICODE_STRING& s, std::u16string& text) {
        s.Buffer = text.data();
        s.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        s.MaximumLength = static_cast<USHORT>(s.Length + sizeof(WCHAR));
    };
    setString(driver->DriverName, d->Private->Name);
    setString(d->Extension.ServiceKeyName, d->Private->ServiceKeyName);
    // Filled before the driver's own entry routine runs, which then overwrites the slots it
    // handles. No slot is left for a dispatcher to call through null.
    for (auto& slot : driver->MajorFunction)
        slot = InvalidDeviceRequest;
    return driver;
}

// Drops only the creator's reference. Each device holds one of its own, so the object stays until
// the last device is gone.
void DeleteDriverObject(PDRIVER_OBJECT driver)
{
    ObDereferenceObject(driver);
}

// Covers just the devices that exist when the entry routine returns. One created later keeps
// DO_DEVICE_INITIALIZING until its driver clears it.
void FinishDriverEntry(PDRIVER_OBJECT driver)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    for (PDEVICE_OBJECT d = driver->DeviceObject; d; d = d->NextDevice)
        d->Flags &= ~DO_DEVICE_INITIALIZING;
}

NTSTATUS CreateDriver(std::u16string_view name, PDRIVER_INITIALIZE init, PDRIVER_OBJECT* out)
{
    *out = nullptr;
    // Takes the part after the last backslash, so "\Driver\Null" gives "Null". Without a backslash
    // rfind returns npos, adding one wraps to 0, and the whole name is used.
    std::u16string_view service = name.substr(name.rfind(u'\\') + 1);
    PDRIVER_OBJECT driver = CreateDriverObject(name, service);
    if (!driver)
        return STATUS_INSUFFICIENT_RESOURCES;
    std::u16string keyPath = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\" + std::u16string(service);
    // This string lives on the stack of this call, so a driver that needs the path after its entry
    // routine must copy the text.
    UNICODE_STRING registryPath{static_cast<USHORT>(keyPath.size() * sizeof(WCHAR)),
                                static_cast<USHORT>(keyPath.size() * sizeof(WCHAR)), keyPath.data()};
    NTSTATUS status = init(driver, &registryPath);
    if (!NT_SUCCESS(status)) {
        DeleteDriverObject(driver);
        return status;
    }
    FinishDriverEntry(driver);
    *out = driver;
    return STATUS_SUCCESS;
}

void DeleteDriver(PDRIVER_OBJECT driver)
{
    // Unload runs while the driver object is still referenced, so the routine can walk and delete
    // its devices.
    if (driver->DriverUnload)
        driver->DriverUnload(driver);
    DeleteDriverObject(driver);
}

// ---------------------------------------------------------------------------
// Device bookkeeping

// A node is set and cleared by PnP (a delayed removal on a worker) while
// anyone may ask a PDO for it.
void SetDeviceNode(PDEVICE_OBJECT pdo, void* node)
{
    // The release store pairs with the acquire load in GetDeviceNode: a thread that sees the node
    // also sees what was written to it before it was published.
    std::atomic_ref<void*>(pdo->DeviceObjectExtension->DeviceNode).store(node, std::memory_order_release);
}

void* GetDeviceNode(PDEVICE_OBJECT device)
{
    return device ? std::atomic_ref<void*>(device->DeviceObjectExtension->DeviceNode).load(std::memory_order_acquire)
                  : nullptr;
}

// Follows AttachedTo down to the device with nothing beneath it. No reference is taken, so the
// result is only sure to stay valid while the caller holds the lock or a reference.
PDEVICE_OBJECT GetLowestDevice(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    while (device->DeviceObjectExtension->AttachedTo)
        device = device->DeviceObjectExtension->AttachedTo;
    return device;
}

// Sums from the bottom device up, so the answer is the same whichever device of the stack is
// passed.
LONG OpenFilesOnStack(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    LONG count = 0;
    for (PDEVICE_OBJECT d = GetLowestDevice(device); d; d = d->AttachedDevice)
        count += d->ReferenceCount;
    return count;
}

bool StackPoweredOn(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    for (PDEVICE_OBJECT d = IoGetAttachedDevice(device); d; d = d->DeviceObjectExtension->AttachedTo) {
        // A device that never reported a power state counts as on, so only an explicit state other
        // than D0 makes the stack count as off.
        LONG state = d->DeviceObjectExtension->DevicePowerState.load();
        if (state != PowerDeviceUnspecified && state != PowerDeviceD0)
            return false;
    }
    return true;
}

void SetDeviceFreedCallback(PDEVICE_OBJECT device, void (*freed)(PDEVICE_OBJECT))
{
    device->DeviceObjectExtension->Freed = freed;
}

bool IsDeletePending(PDEVICE_OBJECT device)
{
    return (device->DeviceObjectExtension->ExtensionFlags & DoeDeletePending) != 0;
}

void SetStackIdleCallback(std::function<void(PDEVICE_OBJECT)> callback)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    StackIdle = std::move(callback);
}

// Takes two counts: ReferenceCount delays the completion of a deletion, and the object reference
// keeps the memory. DereferenceDeviceForFile gives both back.
void ReferenceDeviceForFile(PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    device->ReferenceCount++;
    ObReferenceObject(device);
}

void DereferenceDeviceForFile(PDEVICE_OBJECT device)
{
    bool completeDelete = false;
    bool stackIdle = false;
    std::function<void(PDEVICE_OBJECT)> idle;
    PDEVICE_OBJECT pdo = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
        LONG left = --device->ReferenceCount;
        // Tested under the same lock as the mark and test in IoDeleteDevice, so a last close and a
        // delete running together cannot both leave the completion to the other.
        completeDelete = left == 0 && IsDeletePending(device);
        pdo = GetLowestDevice(device);
        // This device reaching zero is not enough, as files may be open on others in the stack.
        // With counts of 0 and 1 the stack is still busy.
        stackIdle = left == 0 && OpenFilesOnStack(device) == 0;
        idle = StackIdle;
        // Keeps the lowest device valid for the callback, which runs after the lock is released.
        if (stackIdle && pdo)
            ObReferenceObject(pdo);
    }
    // Called without the lock, so the callback may wait on other threads that need the database.
    if (stackIdle && idle)
        idle(pdo);
    if (stackIdle && pdo)
        ObDereferenceObject(pdo);
    if (completeDelete)
        CompleteDeviceDeletion(device);
    // The file's own object reference goes last, because every step above still uses the device.
    ObDereferenceObject(device);
}

// ---------------------------------------------------------------------------
// Names

NTSTATUS CreateLink(std::u16string_view linkName, PDEVICE_OBJECT device)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    // Links straight to the device, not to its name, so an unnamed device can have a link too. The
    // entry disappears with the device.
    auto [it, inserted] = Names().emplace(Upcase(NormalizeName(linkName)), NameEntry{device, {}});
    if (!inserted)
        return STATUS_OBJECT_NAME_COLLISION;
    return STATUS_SUCCESS;
}

void DeleteLink(std::u16string_view linkName)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    Names().erase(Upcase(NormalizeName(linkName)));
}

PDEVICE_OBJECT LookupLink(std::u16string_view linkName)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    auto it = Names().find(Upcase(NormalizeName(linkName)));
    // Gives null for an unknown name and also for a symbolic link, which has no device of its own.
    // The device is returned without a reference.
    return it == Names().end() ? nullptr : it->second.Device;
}

// Turns a path into a device and the part of the path left over for its driver. On success the
// caller owns a reference on the device.
NTSTATUS ResolvePath(std::u16string_view path, PDEVICE_OBJECT* device, std::u16string* rest)
{
    std::u16string current = NormalizeName(path);
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    // Links may point at links; a loop ends after a few hops.
    for (int hops = 0; hops < 8; ++hops) {
        std::u16string upper = Upcase(current);
        // The longest name that covers whole path components.
        size_t end = upper.size();
        for (;;) {
            auto it = Names().find(upper.substr(0, end));
            if (it != Names().end()) {
                std::u16string remainder = current.substr(end);
                if (it->second.Device) {
                    *device = it->second.Device;
                    // Taken while the lock is held, so the device cannot be deleted between being
                    // found and being referenced.
                    ObReferenceObject(*device);
                    *rest = remainder;
                    return STATUS_SUCCESS;
                }
                current = it->second.Target + remainder;
                break;
            }
            // The search starts before the current end, so each miss drops one more component.
            // Only the leading backslash remaining means that no prefix is known.
            size_t slash = upper.rfind(u'\\', end ? end - 1 : 0);
            if (slash == std::u16string::npos || slash == 0)
                return STATUS_OBJECT_NAME_NOT_FOUND;
            end = slash;
        }
    }
    return STATUS_OBJECT_PATH_NOT_FOUND;
}

}  // namespace io

using namespace io;

extern "C" {

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        DEVICE_TYPE DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateDevice");
    *DeviceObject = nullptr;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), PASSIVE_LEVEL, 0, 0);
    if (FailDevices.load())
        return STATUS_INSUFFICIENT_RESOURCES;

    std::u16string name;
    // A name passed by the caller wins, and one is generated only when there is none. With
    // neither, the device stays unnamed and is reachable only by pointer or link.
    if (DeviceName && DeviceName->Length)
        name = std::u16string(View(DeviceName));
    else if (DeviceCharacteristics & FILE_AUTOGENERATED_DEVICE_NAME) {
        char text[32];
        std::snprintf(text, sizeof(text), "\\Device\\%08X", ++AutoNameCounter);
        name = ToU16(text);
    }

    // Rounds the two fixed structures up to the alignment: a sum of 100 would give (100 + 15) / 16
    // * 16 = 112. The driver's extension begins at that offset.
    constexpr SIZE_T head = (sizeof(DEVICE_OBJECT) + sizeof(_DEVOBJ_EXTENSION) + ExtensionAlignment - 1) /
                            ExtensionAlignment * ExtensionAlignment;
    void* body = NewIoObject(ObjectKind::Device, head + DeviceExtensionSize, DeleteDeviceObjectBody);
    if (!body)
        return STATUS_INSUFFICIENT_RESOURCES;
    auto* device = static_cast<PDEVICE_OBJECT>(body);
    // The I/O manager's extension directly follows the DEVICE_OBJECT, which is why head counts
    // both sizes.
    auto* ext = reinterpret_cast<PDEVOBJ_EXTENSION>(device + 1);
    device->Type = IO_TYPE_DEVICE;
    device->Size = static_cast<USHORT>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize);
    device->DriverObject = DriverObject;
    device->Flags = DO_DEVICE_INITIALIZING | (Exclusive ? DO_EXCLUSIVE : 0);
    // The request for a generated name is used up here and does not show in the characteristics
    // the device keeps.
    device->Characteristics = DeviceCharacteristics & ~FILE_AUTOGENERATED_DEVICE_NAME;
    device->DeviceExtension = DeviceExtensionSize ? static_cast<PUCHAR>(body) + head : nullptr;
    device->DeviceType = DeviceType;
    // A device on its own needs one IRP stack location; attaching it above another raises this.
    device->StackSize = 1;
    device->DeviceObjectExtension = ext;
    ext->DeviceObject = device;
    ObReferenceObject(DriverObject);   // a driver stays while any of its devices exists

    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    if (!name.empty()) {
        auto [it, inserted] = Names().emplace(Upcase(name), NameEntry{device, {}});
        if (!inserted) {
            ObDereferenceObject(device);
            return STATUS_OBJECT_NAME_COLLISION;
        }
        // Keeps the caller's spelling, unlike the upper-case key. DeleteDeviceObjectBody frees it.
        ext->Name = new std::u16string(name);
        device->Flags |= DO_DEVICE_HAS_NAME;
    }
    // New devices go to the head, so the driver's list runs from newest to oldest.
    device->NextDevice = DriverObject->DeviceObject;
    DriverObject->DeviceObject = device;
    LiveDeviceCount++;
    GetCounters().DevicesCreated++;
    *DeviceObject = device;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteDevice");
    bool now;
    {
        std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
        PDEVOBJ_EXTENSION ext = DeviceObject->DeviceObjectExtension;
        // A second delete of the same device is a driver error and stops the machine, as it would
        // drop the existence reference twice.
        if (ext->ExtensionFlags & DoeDeletePending)
            KeBugCheckEx(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(DeviceObject), 1, 0, 0);
        ext->ExtensionFlags |= DoeDeletePending;
        // The name goes at once: nothing new can open the device.
        for (auto it = Names().begin(); it != Names().end();) {
            if (it->second.Device == DeviceObject)
                it = Names().erase(it);
            else
                ++it;
        }
        // With files still open the deletion is left to DereferenceDeviceForFile, which completes
        // it when the count reaches zero.
        now = DeviceObject->ReferenceCount == 0;
    }
    if (now)
        CompleteDeviceDeletion(DeviceObject);
}

PDEVICE_OBJECT IoGetAttachedDevice(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    while (DeviceObject->AttachedDevice)
        DeviceObject = DeviceObject->AttachedDevice;
    return DeviceObject;
}

// Finding the top and referencing it happen under one hold of the lock, so it cannot be detached
// and freed in between. The caller must dereference the result.
PDEVICE_OBJECT IoGetAttachedDeviceReference(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    PDEVICE_OBJECT top = IoGetAttachedDevice(DeviceObject);
    ObReferenceObject(top);
    return top;
}

// Returns null for the lowest device, and otherwise a reference the caller must drop.
PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject)
{
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    PDEVICE_OBJECT lower = DeviceObject->DeviceObjectExtension->AttachedTo;
    if (lower)
        ObReferenceObject(lower);
    return lower;
}

NTSTATUS IoAttachDeviceToDeviceStackSafe(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice,
                                         PDEVICE_OBJECT* AttachedToDeviceObject)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStackSafe");
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    *AttachedToDeviceObject = nullptr;
    // The source goes on top of the whole stack, not directly on the target. Holding the lock
    // until the links are set keeps two callers from choosing the same top.
    PDEVICE_OBJECT top = IoGetAttachedDevice(TargetDevice);
    // Refuses a top that is being deleted, and a source that already sits on another device, since
    // it has room for only one lower link.
    if (IsDeletePending(top) || SourceDevice->DeviceObjectExtension->AttachedTo)
        return STATUS_NO_SUCH_DEVICE;
    top->AttachedDevice = SourceDevice;
    SourceDevice->DeviceObjectExtension->AttachedTo = top;
    // An IRP needs a location for each device it passes, so a filter over a device of size 1 gets
    // 2.
    SourceDevice->StackSize = static_cast<CCHAR>(top->StackSize + 1);
    SourceDevice->AlignmentRequirement = top->AlignmentRequirement;
    *AttachedToDeviceObject = top;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoAttachDeviceToDeviceStack");
    PDEVICE_OBJECT top;
    return NT_SUCCESS(IoAttachDeviceToDeviceStackSafe(SourceDevice, TargetDevice, &top)) ? top : nullptr;
}

// Takes the lower device, the one that attaching returned, and cuts both directions of the link.
// It does nothing when no device is attached above.
VOID IoDetachDevice(PDEVICE_OBJECT TargetDevice)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDetachDevice");
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    PDEVICE_OBJECT above = TargetDevice->AttachedDevice;
    if (above)
        above->DeviceObjectExtension->AttachedTo = nullptr;
    TargetDevice->AttachedDevice = nullptr;
}

// Looked up on every call, so a filter attached after the file was opened is included. No
// reference is taken.
PDEVICE_OBJECT IoGetRelatedDeviceObject(PFILE_OBJECT FileObject)
{
    return IoGetAttachedDevice(FileObject->DeviceObject);
}

// The target is stored as text and not checked, so a link may be made before its device exists.
// ResolvePath follows it at each open.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    auto [it, inserted] =
        Names().emplace(Upcase(NormalizeName(View(SymbolicLinkName))), NameEntry{nullptr, std::u16string(View(DeviceName))});
    return inserted ? STATUS_SUCCESS : STATUS_OBJECT_NAME_COLLISION;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    std::lock_guard<std::recursive_mutex> lock(DatabaseLock());
    // erase returns the number of entries removed, so zero means the name was not there.
    return Names().erase(Upcase(NormalizeName(View(SymbolicLinkName)))) ? STATUS_SUCCESS
                                                                          : STATUS_OBJECT_NAME_NOT_FOUND;
}

}  // extern "C"
