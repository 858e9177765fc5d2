// AudioDeviceTest: a simulated USB audio device on the machine's bus without
// a function driver, and a CUSBAudioCL of the test's own on its PDO, as the
// adapter would hold it. Descriptor sets come from the profile registry or
// from the builder (MakeProfile); the device's request log shows what the
// driver sent.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptors.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "trace.h"
#include "usb/usbaudiocl.h"

namespace audiotest {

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
        ADD_FAILURE() << "no profile " << name;
    static const sim::usb::Profile empty;
    return p ? *p : empty;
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
        WppUnregisterProvider(&DriverTraceProvider);
        MachineTest::TearDown();
    }

    // Puts the device on the bus and makes the driver's object for it.
    void Plug(const sim::usb::Profile& profile)
    {
        Device = std::make_unique<sim::usb::Device>(profile);
        ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, {}, &Usb));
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
