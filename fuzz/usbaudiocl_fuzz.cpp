// Arbitrary bytes as what a USB audio device on the machine's bus describes:
// its configuration descriptor and, after it, its device descriptor and
// string descriptors. CUSBAudioCL starts on it (device descriptor, languages,
// configuration), selects the configuration, reads the strings the adapter
// reads, builds the filter descriptor, and then every question and format
// selection the rest of the driver can put to it runs against the simulated
// device's answers. A device is outside input to the kernel driver: nothing
// it describes may make the driver read outside a block, loop, or keep a
// pool block once its object is gone.
//
// Input: the configuration descriptor set (wTotalLength bytes, or the whole
// input when it claims more); what follows it, when at least 18 bytes, is
// the device descriptor, then string descriptors one after another (each as
// long as its bLength, at least 1), answered as string 0 (the languages),
// 1, 2, ... in the first language listed. Without that tail the device
// descriptor is a plain one whose IDs the input's size picks (a class device
// or one of the devices the quirk table names), with a manufacturer string.
// The size also picks the speed.
//
// The machine boots once and one device is plugged per speed (PnP makes its
// node once); between inputs only the simulated device behind the bus is
// replaced, in place, so each input costs the driver's own start and no
// enumeration or registry work.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "ex/pool.h"
#include "fuzz_machine.h"
#include "io/iomgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "trace.h"
#include "usb/bus.h"
#include "usb/filterdesc.h"
#include "usb/usbaudiocl.h"
#include "usb/usbstring.h"

namespace {

using fenlow::fuzz::Require;

struct Ids {
    uint16_t Vendor;
    uint16_t Product;
};
constexpr Ids DeviceIds[] = {
    {0x1209, 0x7777}, {0x3A7C, 0x0C9E}, {0x0499, 0x1504}, {0x0944, 0x020A}, {0x20B1, 0x0002}, {0x054C, 0x09D5},
};

// The device behind a plugged attachment. The attachment holds a reference
// to it, so each input's device is built in the same place; between inputs
// (nothing in flight, so the bus calls nothing on it) there is none.
struct Slot {
    std::optional<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
};

sim::usb::Profile BaseProfile(sim::usb::UsbSpeed speed)
{
    sim::usb::Profile profile;
    profile.name = "fuzz";
    profile.speed = speed;
    profile.deviceDescriptor = sim::usb::DeviceDescriptor({.bcdUSB = 0x0200, .idVendor = 0x1209, .idProduct = 0x7777});
    profile.configuration = sim::usb::FindProfile("generic-uac2-hs")->configuration;
    return profile;
}

// One machine for the process, with a driver object and a functional
// device object standing for the function driver's, and a device plugged
// at each speed.
struct World {
    World()
    {
        // The driver's trace provider stays unregistered: its trace points
        // cost nothing and no line is kept from input to input.
        Require(!DriverTraceProvider.Registered);
        Require(NT_SUCCESS(io::CreateDriver(u"\\Driver\\audioclfuzz", Init, &Driver)));
        Require(NT_SUCCESS(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo)));
        // The machine has filled the pool's free history and made control
        // requests complete inline (fuzz_machine.h).
        for (sim::usb::UsbSpeed speed : {sim::usb::UsbSpeed::Full, sim::usb::UsbSpeed::High}) {
            Slot& slot = SlotFor(speed);
            slot.Device.emplace(BaseProfile(speed));
            Require(NT_SUCCESS(sim::usb::Attachment::Plug(*slot.Device, {}, &slot.Usb)));
            slot.Device.reset();
        }
        // libFuzzer ends the process with exit(): the machine must be shut
        // down before the platform's own statics are destroyed.
        std::atexit(Shutdown);
    }
    Slot& SlotFor(sim::usb::UsbSpeed speed) { return speed == sim::usb::UsbSpeed::High ? High : Full; }
    static void Shutdown();
    static NTSTATUS Init(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    fenlow::fuzz::FuzzMachine Machine;
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
    Slot Full, High;
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    if (!TheWorld)
        return;
    // Unplugging tells the device it left the bus.
    for (Slot* slot : {&TheWorld->Full, &TheWorld->High}) {
        slot->Device.emplace(BaseProfile(slot == &TheWorld->High ? sim::usb::UsbSpeed::High : sim::usb::UsbSpeed::Full));
        slot->Usb.reset();
        slot->Device.reset();
    }
    IoDeleteDevice(TheWorld->Fdo);
    io::DeleteDriver(TheWorld->Driver);
    delete TheWorld;
    TheWorld = nullptr;
}

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The input as a device's profile (see the top of the file).
sim::usb::Profile ProfileOf(const uint8_t* data, size_t size)
{
    sim::usb::Profile profile = BaseProfile((size / 8) % 2 ? sim::usb::UsbSpeed::Full : sim::usb::UsbSpeed::High);
    size_t total = std::max<size_t>(Le16(data + 2), sizeof(USB_CONFIGURATION_DESCRIPTOR));
    if (total + sizeof(USB_DEVICE_DESCRIPTOR) > size)
        total = size;
    profile.configuration.assign(data, data + total);
    const uint8_t* tail = data + total;
    const uint8_t* end = data + size;
    if (tail == end) {
        const Ids& ids = DeviceIds[size % (sizeof(DeviceIds) / sizeof(DeviceIds[0]))];
        profile.deviceDescriptor = sim::usb::DeviceDescriptor(
            {.bcdUSB = 0x0200, .idVendor = ids.Vendor, .idProduct = ids.Product, .iManufacturer = 1});
        profile.strings.Set(1, u"Fuzz");
    } else {
        profile.deviceDescriptor.assign(tail, tail + sizeof(USB_DEVICE_DESCRIPTOR));
        tail += sizeof(USB_DEVICE_DESCRIPTOR);
        uint16_t language = 0;
        for (uint8_t index = 0; tail < end && index < 255; ++index) {
            size_t length = std::min<size_t>(std::max<uint8_t>(tail[0], 1), end - tail);
            sim::usb::Bytes bytes(tail, tail + length);
            if (index == 0 && length >= 4)
                language = Le16(tail + 2);
            profile.rawDescriptors[{sim::usb::DescriptorType::String, index, index == 0 ? uint16_t(0) : language}] =
                std::move(bytes);
            tail += length;
        }
    }
    // The quirk devices with a vendor-class function are simulated as such.
    const sim::usb::Bytes& d = profile.deviceDescriptor;
    profile.behaviour.audioInterfaceClass = FindDeviceQuirk(Le16(&d[8]), Le16(&d[10]))->InterfaceClass;
    return profile;
}

void Exercise(CUSBAudioCL* cl)
{
    // What the adapter's start reads and builds after the configuration.
    {
        CUSBStringDescriptor serial;
        cl->GetSerialNumberString(serial, 0);
        for (UCHAR index = 1; index < 4; ++index) {
            CUSBStringDescriptor text;
            cl->GetStringDescriptor(index, text, 0);
        }
        FilterDescriptor filter = {};
        if (NT_SUCCESS(cl->BuildFilterDescriptor(&filter)))
            cl->FreeFilterDescriptor(&filter);
        cl->FreeFilterDescriptor(&filter);
    }
    char name[32];
    for (CUSBAudioEntity* e = cl->Entities; e; e = e->Next) {
        e->GetName(name, sizeof(name));
        e->GetSourceId(0);
        if (CUSBAudioTerminal* t = AsTerminal(e))
            t->GetConnectors();
        if (CUSBAudioClockEntity* c = AsClock(e)) {
            ULONG rate = 0, low = 0, high = 0;
            c->GetFrequency(&rate);
            c->GetRange(&low, &high, 0, MAXULONG);
            c->IsValid();
        }
        if (e->GetKind() == EntityKind::FeatureUnit) {
            auto* f = static_cast<CUSBAudioFeatureUnit*>(e);
            for (UCHAR control = 0; control < 15; ++control)
                f->HasAnyChannelControl(control);
            UCHAR data[8] = {};
            f->Request(0, CUSBAudioFeatureUnit::VolumeControl, CUSBAudioFeatureUnit::DirectionGet, 1, data, 2);
        }
    }
    cl->IsCommonClock();
    cl->IsImplicitFeedback();
    cl->IsSampleRateSupported(48000);
    for (UCHAR direction : {0, 1}) {
        ULONG v[5];
        cl->GetStreamCapabilities(direction, &v[0], &v[1], &v[2], &v[3], &v[4]);
        cl->GetFormatCapabilities(direction, WAVE_FORMAT_PCM, 48000, &v[0], &v[1]);
        if (StreamingInterface* node = cl->GetNode(direction)) {
            ULONG lower = 0, upper = MAXULONG;
            if (cl->IsAudio20())
                cl->GetSampleRateRangeFromClock(node, &lower, &upper);
            else
                cl->GetSampleRateRangeFromFormats(node, &lower, &upper);
        }
        struct Format {
            USHORT Tag;
            ULONG Channels, Bits, Rate;
        };
        for (const Format& f : {Format{WAVE_FORMAT_PCM, 2, 16, 44100}, Format{WAVE_FORMAT_PCM, 2, 24, 48000},
                                Format{WAVE_FORMAT_IEEE_FLOAT, 8, 32, 96000}}) {
            ULONG channels, bits, nominal, maxBytes;
            LONG lower, upper;
            cl->SelectStreamingFormat(direction, f.Tag, f.Channels, f.Bits, f.Rate, 1, &channels, &bits, &maxBytes);
            cl->SelectStreamingFormat(direction, f.Tag, f.Channels, f.Bits, f.Rate, 1, &channels, &bits, &nominal,
                                      &lower, &upper, &maxBytes);
        }
        cl->SelectStreamingFormat(direction, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr);
    }
    cl->SetClockFrequency(48000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = TheWorld = new World;
    if (size < sizeof(USB_CONFIGURATION_DESCRIPTOR) || size > 0xFFFF)
        return 0;

    sim::usb::Profile profile = ProfileOf(data, size);
    Slot& slot = world->SlotFor(profile.speed);
    slot.Device.emplace(profile);

    uint64_t mark = pool::NextSequence();
    auto* cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioCL;
    Require(cl != nullptr);
    if (NT_SUCCESS(cl->Start(slot.Usb->Pdo(), world->Fdo, 16)) && NT_SUCCESS(cl->SelectConfiguration()))
        Exercise(cl);
    delete cl;
    Require(pool::LiveBlocksSince(mark).empty());
    // Nothing is in flight on the bus: the device goes with its input, so an
    // input that keeps memory is the driver's (libFuzzer checks each one).
    slot.Device.reset();
    return 0;
}
