// AudioDeviceTest: a simulated USB audio device on the machine's bus without
// a function driver, and a CUSBAudioCL of the test's own on its PDO, as the
// adapter would hold it. Descriptor sets come from the profile registry or
// from the builder (MakeProfile); the device's request log shows what the
// driver sent.
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "sim/usb/profiles/profiles.h"
#include "support/machine_fixture.h"
#include "trace.h"
#include "usb/usbaudiocl.h"

namespace audiotest {

// One control request as the device's log shows it, for tables of expected traffic.
struct Req {
    uint8_t Type;
    uint8_t Request;
    uint16_t Value;
    uint16_t Index;
    uint16_t Length;
    bool operator==(const Req&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Req& r)
{
    return os << std::hex << "{" << int(r.Type) << " " << int(r.Request) << " " << r.Value << " " << r.Index
              << std::dec << " " << r.Length << "}";
}

using sim::usb::Bytes;

// A device around descriptor bytes: strings and the behaviour the sim needs
// to answer (clocks, feature units), nothing else.
inline sim::usb::Profile MakeProfile(const Bytes& configuration, sim::usb::UsbSpeed speed,
                                     uint16_t idVendor = 0x1209, uint16_t idProduct = 0x7777)
{
    sim::usb::Profile p;
    p.name = "test";
    p.speed = speed;
    p.deviceDescriptor = sim::usb::DeviceDescriptor(
        {.bcdUSB = 0x0200, .idVendor = idVendor, .idProduct = idProduct, .iManufacturer = 1, .iProduct = 2});
    p.configuration = configuration;
    p.strings.Set(1, u"Test");
    p.strings.Set(2, u"Audio");
    return p;
}

inline const sim::usb::Profile& Named(const char* name)
{
    const sim::usb::Profile* p = sim::usb::FindProfile(name);
    if (!p)
        p = sim::usb::FindEditedProfile(name);
    if (!p)
        ADD_FAILURE() << "no profile " << name;
    static const sim::usb::Profile empty;
    return p ? *p : empty;
}

// Every question and selection the rest of the driver can put to a started
// device, with the results thrown away: for the tests (and fuzzing) that a
// device cannot make the driver read out of bounds, loop or leak.
inline void ExerciseEverything(CUSBAudioCL* cl)
{
    char name[32];
    for (CUSBAudioEntity* e = cl->Entities; e; e = e->Next) {
        e->Dump();
        e->GetName(name, sizeof(name));
        e->GetSourceId(0);
        if (CUSBAudioTerminal* t = AsTerminal(e)) {
            t->GetConnectors();
            t->GetTerminalType();
            t->GetClockSourceId();
        }
        if (CUSBAudioClockEntity* c = AsClock(e)) {
            ULONG rate = 0, low = 0, high = 0;
            c->GetFrequency(&rate);
            c->GetRange(&low, &high, 0, MAXULONG);
            c->IsFrequencySupported(48000);
            c->IsValid();
        }
        if (e->GetKind() == EntityKind::FeatureUnit) {
            auto* f = static_cast<CUSBAudioFeatureUnit*>(e);
            for (UCHAR control = 0; control < 15; ++control)
                f->HasAnyChannelControl(control);
            UCHAR data[8] = {};
            for (UCHAR channel = 0; channel < 3; ++channel) {
                f->Request(channel, 0, CUSBAudioFeatureUnit::DirectionGet, 1, data, 1);
                f->Request(channel, 1, CUSBAudioFeatureUnit::DirectionGet, 1, data, 2);
                f->Request(channel, 1, CUSBAudioFeatureUnit::DirectionGet, 2, data, cl->IsAudio20() ? 8 : 2);
            }
        }
    }
    cl->IsCommonClock();
    cl->IsImplicitFeedback();
    for (ULONG rate : {0u, 8000u, 44100u, 48000u, 96000u, 192000u, 0xFFFFFFFFu})
        cl->IsSampleRateSupported(rate);
    for (UCHAR direction : {0, 1}) {
        ULONG v[5];
        cl->GetStreamCapabilities(direction, &v[0], &v[1], &v[2], &v[3], &v[4]);
        StreamingInterface* node = cl->GetNode(direction);
        ULONG lower = 0, upper = MAXULONG;
        if (node) {
            if (cl->IsAudio20())
                cl->GetSampleRateRangeFromClock(node, &lower, &upper);
            else
                cl->GetSampleRateRangeFromFormats(node, &lower, &upper);
        }
        for (USHORT tag : {WAVE_FORMAT_PCM, WAVE_FORMAT_IEEE_FLOAT})
            cl->GetFormatCapabilities(direction, tag, 48000, &v[0], &v[1]);
        struct Format {
            USHORT Tag;
            ULONG Channels, Bits, Rate;
        };
        for (const Format& f : {Format{WAVE_FORMAT_PCM, 2, 16, 44100}, Format{WAVE_FORMAT_PCM, 2, 24, 48000},
                                Format{WAVE_FORMAT_PCM, 8, 32, 96000}, Format{WAVE_FORMAT_IEEE_FLOAT, 2, 32, 48000},
                                Format{WAVE_FORMAT_PCM, 1, 8, 0xFFFFFFFFu}}) {
            ULONG channels, bits, nominal, maxBytes;
            LONG lowerDeviation, upperDeviation;
            cl->SelectStreamingFormat(direction, f.Tag, f.Channels, f.Bits, f.Rate, 1, &channels, &bits, &maxBytes);
            cl->SelectStreamingFormat(direction, f.Tag, f.Channels, f.Bits, f.Rate, 2, &channels, &bits, &nominal,
                                      &lowerDeviation, &upperDeviation, &maxBytes);
            cl->GetNominalFeedback(direction);
        }
        cl->SelectStreamingFormat(direction, 0, 0, 0, 0, 1, nullptr, nullptr, nullptr);
        cl->GetCurrentAlternateSetting(direction);
    }
    cl->SetClockFrequency(48000);
}

class AudioDeviceTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        WppRegisterProvider(&DriverTraceProvider);
    }

    void TearDown() override
    {
        pool::ClearFaults();
        Unplug();
        WppUnregisterProvider(&DriverTraceProvider);
        MachineTest::TearDown();
    }

    // Ends the driver's object and takes the device off the bus, so that a
    // table-driven test can plug the next one.
    void Unplug()
    {
        delete Cl;
        Cl = nullptr;
        Usb.reset();
        Device.reset();
        if (Fdo)
            IoDeleteDevice(Fdo);
        Fdo = nullptr;
        if (Driver)
            io::DeleteDriver(Driver);
        Driver = nullptr;
    }

    // Puts the device on the bus and makes the driver's object for it.
    void Plug(const sim::usb::Profile& profile)
    {
        Device = std::make_unique<sim::usb::Device>(profile);
        ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, {}, &Usb));
        // Replies the device itself gets wrong, armed after the hub's enumeration.
        sim::usb::profiles::InstallReplyFaults(*Device);
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\audiocltest", InitDriver, &Driver));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo));
        Cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioCL;
        ASSERT_NE(nullptr, Cl);
    }
    NTSTATUS Start() { return Cl->Start(Usb->Pdo(), Fdo, 16); }

    // Plug, Start and SelectConfiguration, each expected to succeed.
    void PlugAndConfigure(const sim::usb::Profile& profile)
    {
        ASSERT_NO_FATAL_FAILURE(Plug(profile));
        ASSERT_EQ(STATUS_SUCCESS, Start());
        ASSERT_EQ(STATUS_SUCCESS, Cl->SelectConfiguration());
        Device->ClearLog();
    }

    // The class and vendor requests since the last ClearLog (standard ones,
    // the selections among them, are left out).
    std::vector<sim::usb::RequestLogEntry> ClassRequests() const
    {
        std::vector<sim::usb::RequestLogEntry> out;
        for (const sim::usb::RequestLogEntry& e : Device->Log())
            if ((e.setup.bmRequestType & 0x60) != 0)
                out.push_back(e);
        return out;
    }
    // SET_INTERFACE requests since the last ClearLog: {interface, alternate}.
    std::vector<std::pair<int, int>> Selections() const
    {
        std::vector<std::pair<int, int>> out;
        for (const sim::usb::RequestLogEntry& e : Device->Log())
            if (e.setup.bmRequestType == 0x01 && e.setup.bRequest == 0x0B)
                out.push_back({e.setup.wIndex, e.setup.wValue});
        return out;
    }

    static NTSTATUS InitDriver(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
    CUSBAudioCL* Cl = nullptr;
};

}  // namespace audiotest
