// Attachment: a simulated USB device plugged into a root port of the
// machine's USB bus. It enumerates the device as a hub does (address,
// device and configuration descriptors, string 0, serial and product
// strings), has the bus driver create its PDO and the PnP manager a node
// with the IDs a hub gives the first function of a device:
//
//   instance   USB\VID_3A7C&PID_0C91&MI_00\<serial, or generated>
//   hardware   USB\VID_3A7C&PID_0C91&REV_0100&MI_00, USB\VID_3A7C&PID_0C91&MI_00,
//              USB\VID_3A7C&PID_0C91&REV_0100, USB\VID_3A7C&PID_0C91
//   compatible USB\Class_01&SubClass_01&Prot_20, USB\Class_01&SubClass_01, USB\Class_01
//              (interface 0's codes)
//
// The serial is the device's serial-number string when it makes a valid
// instance ID part (printable ASCII without ',' or '\', at most 126
// characters); otherwise "6&<hash>&0&0000" from the controller and port, as
// a hub names a device without one. Unplugging is a surprise removal.
//
//   sim::usb::Device device(*sim::usb::FindProfile("fenlow-0c91"));
//   std::unique_ptr<sim::usb::Attachment> usb;
//   sim::usb::Attachment::Plug(device, {.service = u"qvfl7audio", .configure = true}, &usb);
//   ... the driver runs on usb->Pdo() ...
//   usb->Unplug();
//
// The bus calls the Attachment (as its DeviceModel) with the controller's
// lock held; it forwards to the Device, whose own mutex is a leaf. The
// Device must outlive the Attachment. Threads: Plug, Unplug and the
// destructor on a machine thread at PASSIVE_LEVEL, or (destructor only)
// anywhere once the machine is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sim/usb/device.h"
#include "usb/bus.h"

namespace sim::usb {

struct AttachOptions {
    ::usbbus::HostController* controller = nullptr;  // default: the machine's first controller
    std::u16string service;                          // the function driver; empty: none
    std::u16string serial;                           // the instance ID's last part; empty: see above
    uint32_t port = 0;                               // root port; 0: the lowest free one
    bool configure = false;                          // AddDevice and IRP_MN_START_DEVICE at once
};

// What enumeration read from the device.
struct EnumeratedDevice {
    Bytes deviceDescriptor;
    Bytes configuration;
    std::vector<uint16_t> langIds;
    std::u16string serial;
    std::u16string product;
    std::u16string manufacturer;
};

// The node a hub makes for a device on a port of a controller.
pnp::DeviceNodeInfo NodeInfoFor(const EnumeratedDevice& device, std::u16string_view instancePart, uint32_t port);
// Whether a serial-number string can be the last part of an instance ID.
bool IsValidInstanceSerial(std::u16string_view serial);
// "6&<8 hex digits>&0&0000" for a device without a usable serial.
std::u16string GeneratedInstancePart(uint32_t controllerIndex, uint32_t port);

class Attachment final : public ::usbbus::DeviceModel {
public:
    // configure: ConfigureDevice's status decides the result only when the
    // node could not be made; a driver that fails its start leaves the node
    // StartFailed and Plug still succeeds.
    static NTSTATUS Plug(Device& device, const AttachOptions& options, std::unique_ptr<Attachment>* out);
    ~Attachment() override;
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

    // Surprise removal (see usbbus::BusDevice::Unplug).
    NTSTATUS Unplug();
    void UnplugAt(uint64_t timeHns);
    bool Plugged() const;
    // AddDevice and IRP_MN_START_DEVICE for the node.
    NTSTATUS Configure();

    Device& SimDevice() const { return device_; }
    ::usbbus::BusDevice& Bus() const { return *bus_; }
    PDEVICE_OBJECT Pdo() const;
    pnp::DeviceNode* Node() const;
    const pnp::DeviceNodeInfo& Info() const;
    const EnumeratedDevice& Enumerated() const { return enumerated_; }

    // ---- usbbus::DeviceModel ----
    ::usbbus::DeviceSpeed Speed() const override;
    ::usbbus::ControlResult Control(const ::usbbus::SetupPacket& setup, UCHAR* data, ULONG64 nowHns) override;
    ::usbbus::ControlResult SelectConfiguration(UCHAR configurationValue, ULONG64 nowHns) override;
    ::usbbus::ControlResult SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting, ULONG64 nowHns) override;
    ::usbbus::PacketResult IsoIn(UCHAR endpointAddress, ULONG64 busFrame, UCHAR* buffer, ULONG maxBytes) override;
    ::usbbus::PacketStatus IsoOut(UCHAR endpointAddress, ULONG64 busFrame, const UCHAR* data, ULONG bytes) override;
    void Unplugged() override;

private:
    explicit Attachment(Device& device) : device_(device) {}
    void Enumerate(uint8_t address, uint64_t nowHns);

    Device& device_;
    // IsoIn's packet, kept so that its buffer is reused: the bus's schedule
    // asks for one packet at a time, under its lock.
    IsoInPacket scratch_;
    EnumeratedDevice enumerated_;
    std::shared_ptr<::usbbus::BusDevice> bus_;
};

}  // namespace sim::usb
