// The host controller: its device object "\Device\USBFDO-<n>" (what the
// controller-name request names and IoGetDeviceObjectPointer opens), the
// user requests it answers, its options and counters.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include <usbioctl.h>
#include <usbuser.h>

#include "machine/machine.h"
#include "usb/bus_internal.h"

namespace usbbus {

namespace {

// Returns the status it stored, so a dispatch path can end with one return statement. The IRP
// belongs to the I/O manager once IoCompleteRequest has run, so nothing may touch it after this
// call.
NTSTATUS Complete(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

// The device extension holds a single pointer to the Hc, not the Hc itself. The driver check is
// what makes the cast valid: another driver's extension could hold anything. Null means the device
// is not a controller of this driver.
Hc* ControllerOfDevice(PDEVICE_OBJECT device)
{
    if (!device || device->DriverObject != ControllerDriver() || !device->DeviceExtension)
        return nullptr;
    return *static_cast<Hc**>(device->DeviceExtension);
}

// Widens one char at a time, which is right for ASCII text only.
std::u16string U16(const char* text)
{
    return std::u16string(text, text + std::strlen(text));
}

// IOCTL_USB_USER_REQUEST: one buffer, header first, in and out. The IRP
// succeeds whenever the header could be read; how the request itself went
// is the header's UsbUserStatusCode.
NTSTATUS UserRequest(Hc& hc, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    ULONG inLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    ULONG outLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    auto* header = static_cast<PUSBUSER_REQUEST_HEADER>(irp->AssociatedIrp.SystemBuffer);
    // The reply overwrites the request in the same buffer, so both lengths must cover the header
    // before any status can be written into it.
    if (!header || inLength < sizeof(USBUSER_REQUEST_HEADER) || outLength < sizeof(USBUSER_REQUEST_HEADER))
        return Complete(irp, STATUS_BUFFER_TOO_SMALL);
    // The smaller length bounds what may be both read and written. With 64 bytes in and 32 out, a
    // RequestBufferLength of 40 is refused.
    ULONG size = std::min(inLength, outLength);
    if (header->RequestBufferLength > size || header->RequestBufferLength < sizeof(USBUSER_REQUEST_HEADER)) {
        header->UsbUserStatusCode = UsbUserInvalidHeaderParameter;
        return Complete(irp, STATUS_SUCCESS, sizeof(USBUSER_REQUEST_HEADER));
    }
    switch (header->UsbUserRequest) {
    case USBUSER_GET_CONTROLLER_INFO_0: {
        // Set before the size check, so a caller whose buffer is too short still learns the size
        // it needs.
        header->ActualBufferLength = sizeof(USBUSER_CONTROLLER_INFO_0);
        if (header->RequestBufferLength < sizeof(USBUSER_CONTROLLER_INFO_0)) {
            header->UsbUserStatusCode = UsbUserBufferTooSmall;
            return Complete(irp, STATUS_SUCCESS, sizeof(USBUSER_REQUEST_HEADER));
        }
        auto* reply = reinterpret_cast<PUSBUSER_CONTROLLER_INFO_0>(header);
        {
            // SetControllerInfo can replace Info at any time; the lock keeps the copy from mixing
            // old and new fields.
            std::lock_guard<std::mutex> hold(hc.Lock);
            reply->Info0 = hc.Info;
        }
        header->UsbUserStatusCode = UsbUserSuccess;
        return Complete(irp, STATUS_SUCCESS, sizeof(USBUSER_CONTROLLER_INFO_0));
    }
    default:
        header->ActualBufferLength = sizeof(USBUSER_REQUEST_HEADER);
        header->UsbUserStatusCode = UsbUserInvalidRequestCode;
        return Complete(irp, STATUS_SUCCESS, sizeof(USBUSER_REQUEST_HEADER));
    }
}

}  // namespace

// Every path completes the IRP before returning, so no request is left pending here. A device
// without an Hc can still be opened and closed, but its control requests get
// STATUS_INVALID_DEVICE_REQUEST.
NTSTATUS DispatchControllerIrp(PDEVICE_OBJECT device, PIRP irp)
{
    Hc* hc = ControllerOfDevice(device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
    case IRP_MJ_CLEANUP:
    case IRP_MJ_CLOSE:
        return Complete(irp, STATUS_SUCCESS);
    case IRP_MJ_DEVICE_CONTROL:
        if (hc && stack->Parameters.DeviceIoControl.IoControlCode == IOCTL_USB_USER_REQUEST)
            return UserRequest(*hc, irp);
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    case IRP_MJ_PNP:
    case IRP_MJ_POWER:
    case IRP_MJ_SYSTEM_CONTROL:
        // The power call needs a live IRP, so it comes before completion.
        if (stack->MajorFunction == IRP_MJ_POWER)
            PoStartNextPowerIrp(irp);
        // The status and information already in the IRP are passed back unchanged.
        return Complete(irp, irp->IoStatus.Status, irp->IoStatus.Information);
    default:
        return Complete(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

// Returns null if there is no driver or the device cannot be created; the unique_ptr then frees
// the Hc. The schedule starts last, once the device, the names and Self are set.
HostController* NewController(const ControllerOptions& options, ULONG index)
{
    PDRIVER_OBJECT driver = ControllerDriver();
    if (!driver)
        return nullptr;
    auto internal = std::make_unique<Hc>();
    // This reference outlives the later move of the unique_ptr, because moving it does not move
    // the Hc. The pointer in the device extension relies on the same fact.
    Hc& hc = *internal;
    hc.Index = index;
    hc.Options = options;
    char text[48];
    // The largest index has ten digits, giving 25 characters and a terminator, so 48 is enough
    // here and for the link name below.
    std::snprintf(text, sizeof(text), "\\Device\\USBFDO-%u", index);
    hc.Name = options.DeviceName.empty() ? U16(text) : options.DeviceName;
    hc.Info = {options.PciVendorId,       options.PciDeviceId,      options.PciRevision,
               options.NumberOfRootPorts, options.ControllerFlavor, options.HcFeatureFlags};

    // Lengths are in bytes and exclude the terminator: "\Device\USBFDO-0" has 16 characters, so
    // 32. The string borrows the storage of hc.Name.
    UNICODE_STRING name{static_cast<USHORT>(hc.Name.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(hc.Name.size() * sizeof(WCHAR)), hc.Name.data()};
    PDEVICE_OBJECT device = nullptr;
    if (!NT_SUCCESS(IoCreateDevice(driver, sizeof(Hc*), &name, FILE_DEVICE_CONTROLLER, FILE_DEVICE_SECURE_OPEN,
                                   FALSE, &device)))
        return nullptr;
    *static_cast<Hc**>(device->DeviceExtension) = &hc;
    // Cleared only after the extension is filled, so a request that reaches the device finds its
    // Hc.
    device->Flags &= ~DO_DEVICE_INITIALIZING;
    hc.Device = device;
    // The platform's user-mode name of a host controller.
    std::snprintf(text, sizeof(text), "\\DosDevices\\HCD%u", index);
    hc.LinkName = U16(text);
    UNICODE_STRING link{static_cast<USHORT>(hc.LinkName.size() * sizeof(WCHAR)),
                        static_cast<USHORT>(hc.LinkName.size() * sizeof(WCHAR)), hc.LinkName.data()};
    // A missing link does not fail the controller. The empty LinkName tells ShutdownController
    // that there is nothing to delete.
    if (!NT_SUCCESS(IoCreateSymbolicLink(&link, &name)))
        hc.LinkName.clear();

    auto* controller = new HostController(std::move(internal));
    hc.Self = controller;
    StartSchedule(hc);
    return controller;
}

// Ends transfers first, then the schedule, then the devices' PDOs, and deletes the controller's
// own device last. The Hc itself is not freed here.
void ShutdownController(Hc& hc)
{
    std::vector<std::shared_ptr<BusDevice>> devices;
    {
        std::lock_guard<std::mutex> hold(hc.Lock);
        for (auto& d : hc.Devices) {
            Dev& dev = d->In();
            // Whatever a test left in flight ends here, as the hub's own
            // removal would end it.
            EndDeviceLocked(hc, dev, STATUS_CANCELLED, USBD_STATUS_CANCELED);
            dev.Model = nullptr;
            dev.Present = false;
        }
        // The copied shared pointers keep the devices alive for the loop below, which runs without
        // the lock.
        devices = hc.Devices;
    }
    StopSchedule(hc);
    for (auto& d : devices) {
        LetGoOfPdo(d->In());
        ForgetPdo(d->In());
        d->In().Dead.store(true);
    }
    if (!hc.LinkName.empty()) {
        UNICODE_STRING link{static_cast<USHORT>(hc.LinkName.size() * sizeof(WCHAR)),
                            static_cast<USHORT>(hc.LinkName.size() * sizeof(WCHAR)), hc.LinkName.data()};
        IoDeleteSymbolicLink(&link);
    }
    if (hc.Device)
        IoDeleteDevice(hc.Device);
    // From here DeviceObject() returns null.
    hc.Device = nullptr;
}

// The caller holds hc.Lock. Gives the lowest free port; numbering starts at 1, so 0 means all are
// taken. With four ports and 1, 2 and 4 in use, the result is 3. A device that is no longer
// Present does not hold its port.
ULONG FreePortLocked(const Hc& hc)
{
    for (ULONG port = 1; port <= hc.Info.NumberOfRootPorts; ++port) {
        bool used = false;
        for (auto& d : hc.Devices)
            used = used || (d->In().Present && d->In().Plug.Port == port);
        if (!used)
            return port;
    }
    return 0;
}

// ---------------------------------------------------------------------------
// HostController

HostController::HostController(std::unique_ptr<Internal> internal) : I(std::move(internal)) {}
HostController::~HostController() = default;

const std::u16string& HostController::Name() const
{
    return I->Name;
}

PDEVICE_OBJECT HostController::DeviceObject() const
{
    return I->Device;
}

ULONG HostController::Index() const
{
    return I->Index;
}

// Returns a copy, so later changes through SetOptions do not show in it.
BusOptions HostController::Options() const
{
    std::lock_guard<std::mutex> hold(I->Lock);
    return I->Options.Bus;
}

void HostController::SetOptions(const BusOptions& options)
{
    {
        std::lock_guard<std::mutex> hold(I->Lock);
        I->Options.Bus = options;
        // Zero is raised to 1, and Options() then reports 1.
        if (I->Options.Bus.CompletionBatchFrames == 0)
            I->Options.Bus.CompletionBatchFrames = 1;
    }
    // Called after the lock is released, with the new options already in place.
    Kick(*I);
}

// Also changes the port range that FreePortLocked searches, since it reads NumberOfRootPorts from
// Info.
void HostController::SetControllerInfo(const USB_CONTROLLER_INFO_0& info)
{
    std::lock_guard<std::mutex> hold(I->Lock);
    I->Info = info;
}

USB_CONTROLLER_INFO_0 HostController::ControllerInfo() const
{
    std::lock_guard<std::mutex> hold(I->Lock);
    return I->Info;
}

// Keeps the low 32 bits, so the number wraps: frame 4294967297 reads as 1.
ULONG HostController::CurrentFrame() const
{
    return static_cast<ULONG>(CurrentFrame64());
}

// The port is not reserved; another caller may get the same number until a device occupies it.
ULONG HostController::FreePort() const
{
    std::lock_guard<std::mutex> hold(I->Lock);
    return FreePortLocked(*I);
}

// An atomic read without the lock. Relaxed order suits a plain count, but it says nothing about
// the state of other fields.
uint64_t HostController::ScheduleWakeups() const
{
    return I->ScheduleWakeups.load(std::memory_order_relaxed);
}

// Starts from a copy of Gone and adds the Stats of each device still listed, so the stored totals
// stay unchanged.
Counters HostController::GetCounters() const
{
    std::lock_guard<std::mutex> hold(I->Lock);
    Counters sum = I->Gone;
    for (auto& d : I->Devices)
        AddCounters(sum, d->In().Stats);
    return sum;
}

// The list is a copy, but the devices are shared. It can include devices that are no longer
// Present.
std::vector<std::shared_ptr<BusDevice>> HostController::Devices() const
{
    std::lock_guard<std::mutex> hold(I->Lock);
    return I->Devices;
}

}  // namespace usbbus
