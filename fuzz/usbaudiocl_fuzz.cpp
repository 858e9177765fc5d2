// Arbitrary bytes as the configuration descriptor of a USB audio device on
// the machine's bus: CUSBAudioCL starts on it, selects the configuration,
// and then every question and format selection the rest of the driver can
// put to it runs against the simulated device's answers; the device leaves
// the bus again. A device is outside input to the kernel driver: nothing it
// describes may make the driver read outside a block, loop, or keep a pool
// block once its object is gone.
//
// The input's size picks the device's IDs (a class device or one of the
// devices the quirk table names) and its speed, so the quirk paths and both
// speeds' arithmetic get inputs too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "machine/machine.h"
#include "machine/thread.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "trace.h"
#include "usb/bus.h"
#include "usb/usbaudiocl.h"

namespace {

void Require(bool ok)
{
    if (!ok)
        __builtin_trap();
}

struct Ids {
    uint16_t Vendor;
    uint16_t Product;
};
constexpr Ids DeviceIds[] = {
    {0x1209, 0x7777}, {0x3A7C, 0x0C9E}, {0x0499, 0x1504}, {0x0944, 0x020A}, {0x20B1, 0x0002}, {0x054C, 0x09D5},
};

// One machine for the process, with a driver object and a functional
// device object standing for the function driver's.
struct World {
    World()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "fenlow-fuzz-XXXXXX").string();
        Require(mkdtemp(pattern.data()) != nullptr);
        Folder = pattern;
        machine::MachineConfig config;
        config.Folder = Folder;
        Machine = std::make_unique<machine::Machine>(config);
        Attached = std::make_unique<machine::AttachedThread>("fuzz");
        // The driver's trace provider stays unregistered: its trace points
        // cost nothing and no line is kept from input to input.
        Require(!DriverTraceProvider.Registered);
        // Control requests complete inside IoCallDriver: the same answers
        // without a thread switch for each of the many requests an input makes.
        usbbus::BusOptions options = usbbus::DefaultController()->Options();
        options.CompleteControlInline = true;
        usbbus::DefaultController()->SetOptions(options);
        Require(NT_SUCCESS(io::CreateDriver(u"\\Driver\\audioclfuzz", Init, &Driver)));
        Require(NT_SUCCESS(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo)));
        // libFuzzer ends the process with exit(): the machine must be shut
        // down before the platform's own statics are destroyed.
        std::atexit(Shutdown);
    }
    static void Shutdown();
    static NTSTATUS Init(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    std::filesystem::path Folder;
    std::unique_ptr<machine::Machine> Machine;
    std::unique_ptr<machine::AttachedThread> Attached;
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
};

World* TheWorld = nullptr;

void World::Shutdown()
{
    if (!TheWorld)
        return;
    IoDeleteDevice(TheWorld->Fdo);
    io::DeleteDriver(TheWorld->Driver);
    TheWorld->Attached.reset();
    TheWorld->Machine.reset();
    std::error_code ignored;
    std::filesystem::remove_all(TheWorld->Folder, ignored);
}

void Exercise(CUSBAudioCL* cl)
{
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

    const Ids& ids = DeviceIds[size % (sizeof(DeviceIds) / sizeof(DeviceIds[0]))];
    sim::usb::Profile profile;
    profile.name = "fuzz";
    profile.speed = (size / 8) % 2 ? sim::usb::UsbSpeed::Full : sim::usb::UsbSpeed::High;
    profile.deviceDescriptor = sim::usb::DeviceDescriptor(
        {.bcdUSB = 0x0200, .idVendor = ids.Vendor, .idProduct = ids.Product, .iManufacturer = 1});
    profile.configuration.assign(data, data + size);
    profile.strings.Set(1, u"Fuzz");
    // The quirk devices with a vendor-class function are simulated as such.
    profile.behaviour.audioInterfaceClass = FindDeviceQuirk(ids.Vendor, ids.Product)->InterfaceClass;

    sim::usb::Device device(profile);
    std::unique_ptr<sim::usb::Attachment> usb;
    if (!NT_SUCCESS(sim::usb::Attachment::Plug(device, {}, &usb)))
        return 0;   // not even a hub could enumerate it

    uint64_t mark = pool::NextSequence();
    auto* cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioCL;
    Require(cl != nullptr);
    if (NT_SUCCESS(cl->Start(usb->Pdo(), world->Fdo, 16)) && NT_SUCCESS(cl->SelectConfiguration()))
        Exercise(cl);
    delete cl;
    Require(pool::LiveBlocksSince(mark).empty());
    usb.reset();
    return 0;
}
