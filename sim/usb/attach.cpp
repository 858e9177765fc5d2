#include "sim/usb/attach.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "machine/machine.h"
#include "sim/usb/descriptor_walk.h"

namespace sim::usb {

namespace {

// The most a string descriptor can hold.
constexpr uint16_t StringRequestBytes = 255;
constexpr size_t MaxInstanceSerialChars = 126;

std::u16string Text(const char* s)
{
    return std::u16string(s, s + std::strlen(s));
}

std::u16string Hex4(uint16_t v)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04X", v);
    return Text(text);
}

std::u16string Hex2(uint8_t v)
{
    char text[4];
    std::snprintf(text, sizeof(text), "%02X", v);
    return Text(text);
}

uint16_t Le16At(const Bytes& b, size_t offset)
{
    return offset + 1 < b.size() ? GetLe16(b.data() + offset) : 0;
}

uint8_t ByteAt(const Bytes& b, size_t offset)
{
    return offset < b.size() ? b[offset] : 0;
}

// The text of a string descriptor, bounded by its own bLength and the reply.
std::u16string StringOf(const Bytes& reply)
{
    if (reply.size() < 2 || reply[1] != DescriptorType::String)
        return {};
    size_t bytes = std::min<size_t>(reply[0], reply.size());
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes; i += 2)
        text.push_back(static_cast<char16_t>(GetLe16(reply.data() + i)));
    return text;
}

::usbbus::ControlResult FromReply(const ControlReply& reply, const SetupPacket& setup, UCHAR* data)
{
    ::usbbus::ControlResult r;
    switch (reply.status) {
    case ControlStatus::Ack:
        r.Status = ::usbbus::Handshake::Ack;
        break;
    case ControlStatus::Stall:
        r.Status = ::usbbus::Handshake::Stall;
        break;
    case ControlStatus::NoDevice:
        r.Status = ::usbbus::Handshake::NoResponse;
        break;
    }
    if (reply.status == ControlStatus::Ack && setup.IsIn() && data) {
        size_t n = std::min<size_t>(reply.data.size(), setup.wLength);
        std::memcpy(data, reply.data.data(), n);
        r.Bytes = static_cast<ULONG>(n);
    }
    r.DelayHns = reply.delayHns;
    r.NeverCompletes = reply.neverCompletes;
    return r;
}

}  // namespace

bool IsValidInstanceSerial(std::u16string_view serial)
{
    if (serial.empty() || serial.size() > MaxInstanceSerialChars)
        return false;
    return std::all_of(serial.begin(), serial.end(),
                       [](char16_t c) { return c > 0x20 && c < 0x7F && c != u',' && c != u'\\'; });
}

std::u16string GeneratedInstancePart(uint32_t controllerIndex, uint32_t port)
{
    // FNV-1a over where the device sits: the same port gives the same name.
    uint32_t hash = 2166136261u;
    char where[48];
    std::snprintf(where, sizeof(where), "HCD%u\\PORT%u", controllerIndex, port);
    for (const char* p = where; *p; ++p)
        hash = (hash ^ static_cast<uint8_t>(*p)) * 16777619u;
    char text[32];
    std::snprintf(text, sizeof(text), "6&%08x&0&0000", hash);
    return Text(text);
}

pnp::DeviceNodeInfo NodeInfoFor(const EnumeratedDevice& device, std::u16string_view instancePart, uint32_t port)
{
    const Bytes& d = device.deviceDescriptor;
    std::u16string ids = u"USB\\VID_" + Hex4(Le16At(d, 8)) + u"&PID_" + Hex4(Le16At(d, 10));
    std::u16string rev = u"&REV_" + Hex4(Le16At(d, 12));

    pnp::DeviceNodeInfo info;
    info.InstanceId = ids + u"&MI_00\\" + std::u16string(instancePart);
    info.HardwareIds = {ids + rev + u"&MI_00", ids + u"&MI_00", ids + rev, ids};
    ConfigurationModel model(device.configuration);
    if (const AlternateModel* first = model.FindAlternate(0, 0)) {
        std::u16string cls = u"USB\\Class_" + Hex2(first->bInterfaceClass);
        std::u16string sub = cls + u"&SubClass_" + Hex2(first->bInterfaceSubClass);
        info.CompatibleIds = {sub + u"&Prot_" + Hex2(first->bInterfaceProtocol), sub, cls};
    }
    info.DeviceDescription = device.product.empty() ? u"USB Audio Device" : device.product;
    info.Manufacturer = device.manufacturer;
    char location[48];
    std::snprintf(location, sizeof(location), "Port_#%04u.Hub_#0001", port);
    info.LocationInformation = Text(location);
    info.Address = port;
    info.UINumber = port;
    return info;
}

void Attachment::Enumerate(uint8_t address, uint64_t nowHns)
{
    auto get = [&](uint8_t type, uint8_t index, uint16_t language, uint16_t length) -> Bytes {
        SetupPacket s{RequestType::DirectionIn, StandardRequest::GetDescriptor,
                      static_cast<uint16_t>(type << 8 | index), language, length};
        ControlReply reply = device_.Control(s, {}, nowHns);
        return reply.status == ControlStatus::Ack ? reply.data : Bytes{};
    };
    device_.Control({0x00, StandardRequest::SetAddress, address, 0, 0}, {}, nowHns);
    enumerated_.deviceDescriptor = get(DescriptorType::Device, 0, 0, 18);
    Bytes head = get(DescriptorType::Configuration, 0, 0, 9);
    uint16_t total = Le16At(head, 2);
    if (total != 0)
        enumerated_.configuration = get(DescriptorType::Configuration, 0, 0, total);
    Bytes languages = get(DescriptorType::String, 0, 0, StringRequestBytes);
    size_t end = std::min<size_t>(ByteAt(languages, 0), languages.size());
    for (size_t i = 2; i + 1 < end; i += 2)
        enumerated_.langIds.push_back(GetLe16(languages.data() + i));
    if (enumerated_.langIds.empty())
        return;
    uint16_t language = enumerated_.langIds.front();
    auto text = [&](size_t field) -> std::u16string {
        uint8_t index = ByteAt(enumerated_.deviceDescriptor, field);
        if (index == 0)
            return std::u16string();
        return StringOf(get(DescriptorType::String, index, language, StringRequestBytes));
    };
    enumerated_.manufacturer = text(14);
    enumerated_.product = text(15);
    enumerated_.serial = text(16);
}

NTSTATUS Attachment::Plug(Device& device, const AttachOptions& options, std::unique_ptr<Attachment>* out)
{
    out->reset();
    ::usbbus::HostController* controller = options.controller ? options.controller : ::usbbus::DefaultController();
    if (!controller)
        return STATUS_INSUFFICIENT_RESOURCES;
    uint32_t port = options.port ? options.port : controller->FreePort();
    if (port == 0 || port > 127)
        return STATUS_INSUFFICIENT_RESOURCES;

    std::unique_ptr<Attachment> a(new Attachment(device));
    a->Enumerate(static_cast<uint8_t>(port), machine::Now());
    ::usbbus::PlugInfo plug;
    plug.Port = port;
    std::u16string part = options.serial;
    if (part.empty() && IsValidInstanceSerial(a->enumerated_.serial)) {
        part = a->enumerated_.serial;
        plug.UniqueId = true;
    }
    if (part.empty())
        part = GeneratedInstancePart(controller->Index(), port);
    plug.Node = NodeInfoFor(a->enumerated_, part, port);
    plug.Node.Service = options.service;
    NTSTATUS status = ::usbbus::PlugDevice(controller, *a, plug, &a->bus_);
    if (!NT_SUCCESS(status))
        return status;
    if (options.configure)
        a->Configure();
    *out = std::move(a);
    return STATUS_SUCCESS;
}

Attachment::~Attachment()
{
    if (bus_)
        bus_->Unplug();
}

NTSTATUS Attachment::Unplug()
{
    return bus_->Unplug();
}

void Attachment::UnplugAt(uint64_t timeHns)
{
    bus_->UnplugAt(timeHns);
}

bool Attachment::Plugged() const
{
    return bus_->Present();
}

NTSTATUS Attachment::Configure()
{
    pnp::DeviceNode* node = bus_->Node();
    return node ? pnp::ConfigureDevice(node) : STATUS_NO_SUCH_DEVICE;
}

PDEVICE_OBJECT Attachment::Pdo() const
{
    return bus_->Pdo();
}

pnp::DeviceNode* Attachment::Node() const
{
    return bus_->Node();
}

const pnp::DeviceNodeInfo& Attachment::Info() const
{
    return bus_->Info();
}

// ---- usbbus::DeviceModel ----------------------------------------------------

::usbbus::DeviceSpeed Attachment::Speed() const
{
    return device_.Speed() == UsbSpeed::High ? ::usbbus::DeviceSpeed::High : ::usbbus::DeviceSpeed::Full;
}

::usbbus::ControlResult Attachment::Control(const ::usbbus::SetupPacket& setup, UCHAR* data, ULONG64 nowHns)
{
    SetupPacket s{setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength};
    ByteView out;
    if (!s.IsIn() && data)
        out = ByteView(data, setup.wLength);
    return FromReply(device_.Control(s, out, nowHns), s, data);
}

::usbbus::ControlResult Attachment::SelectConfiguration(UCHAR configurationValue, ULONG64 nowHns)
{
    SetupPacket s{0x00, StandardRequest::SetConfiguration, configurationValue, 0, 0};
    return FromReply(device_.Control(s, {}, nowHns), s, nullptr);
}

::usbbus::ControlResult Attachment::SelectInterface(UCHAR interfaceNumber, UCHAR alternateSetting, ULONG64 nowHns)
{
    SetupPacket s{RequestType::Interface, StandardRequest::SetInterface, alternateSetting, interfaceNumber, 0};
    return FromReply(device_.Control(s, {}, nowHns), s, nullptr);
}

::usbbus::PacketResult Attachment::IsoIn(UCHAR endpointAddress, ULONG64 busFrame, UCHAR* buffer, ULONG maxBytes)
{
    IsoInPacket& packet = scratch_;
    device_.ProducePacketInto(endpointAddress, busFrame, maxBytes, packet);
    switch (packet.status) {
    case IsoStatus::Ok:
        break;
    case IsoStatus::PacketError:
        return {::usbbus::PacketStatus::Error, 0};
    case IsoStatus::NoSuchEndpoint:
    case IsoStatus::DeviceRemoved:
        return {::usbbus::PacketStatus::NoResponse, 0};
    }
    ULONG n = static_cast<ULONG>(std::min<size_t>(packet.data.size(), maxBytes));
    if (n != 0)
        std::memcpy(buffer, packet.data.data(), n);
    if (packet.data.size() > maxBytes)
        return {::usbbus::PacketStatus::Overrun, n};
    return {::usbbus::PacketStatus::Ok, n};
}

::usbbus::PacketStatus Attachment::IsoOut(UCHAR endpointAddress, ULONG64 busFrame, const UCHAR* data, ULONG bytes)
{
    switch (device_.ConsumePacket(endpointAddress, busFrame, ByteView(data, bytes))) {
    case IsoStatus::Ok:
        return ::usbbus::PacketStatus::Ok;
    case IsoStatus::PacketError:
        return ::usbbus::PacketStatus::Error;
    default:
        return ::usbbus::PacketStatus::NoResponse;
    }
}

void Attachment::Unplugged()
{
    device_.Remove();
}

}  // namespace sim::usb
