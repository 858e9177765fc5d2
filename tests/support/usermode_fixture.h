// UserModeTest: a machine with the driver image registered as its service
// "QVFL7AUDIO" (as the driver's installation names it), simulated USB
// devices plugged in and started by PnP, and a user-mode program's process
// in which the test's own thread runs the code under test. User mode reaches
// the devices only as a program does: SetupAPI, CreateFileW, DeviceIoControl.
//
//   class DeviceListTest : public UserModeTest {};
//   TEST_F(DeviceListTest, ...) {
//       PlugDevice("fenlow-0c91");
//       InProgram([&] { CDeviceList list; list.EnumerateDevices(); ... });
//   }
//
// The test binary must define FENLOW_MODULE_DIR (the folder of qvfl7audio.so).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wdm.h>

#include "io/iomgr.h"
#include "ob/process.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace usermodetest {

inline const std::u16string DriverService = u"QVFL7AUDIO";
inline const char* const DriverImage = FENLOW_MODULE_DIR "/qvfl7audio.so";

// A device as a test plugs it.
struct DeviceOptions {
    std::u16string service = DriverService;   // the function driver; another name: another driver's device
    std::u16string instancePart;              // the instance ID's last part; empty: the serial, as a hub does
    std::optional<std::u16string> serial;     // replaces the profile's serial-number string ("" keeps one of length 0)
    // Fills the device's hardware key before the driver starts
    // (e.g. "SampleRate").
    std::function<void(const std::u16string& deviceKey)> prepare;
};

struct PluggedDevice {
    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    std::u16string DeviceKey;

    pnp::DeviceNode* Node() const { return Usb->Node(); }
    const std::u16string& InstanceId() const { return Usb->Info().InstanceId; }
    PDEVICE_OBJECT Pdo() const { return Usb->Pdo(); }
};

// The profile with its serial-number string replaced.
inline sim::usb::Profile WithSerial(const sim::usb::Profile& base, const std::u16string& serial)
{
    sim::usb::Profile p = base;
    constexpr size_t SerialIndexOffset = 16;   // iSerialNumber in the device descriptor
    uint8_t index = p.deviceDescriptor.size() > SerialIndexOffset ? p.deviceDescriptor[SerialIndexOffset] : 0;
    if (index != 0) {
        for (uint16_t lang : p.strings.langIds)
            p.strings.Set(index, serial, lang);
    }
    return p;
}

class UserModeTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, pnp::RegisterService(DriverService, ToU16(DriverImage)));
        reg::CreateKey(std::u16string(reg::ServicesPath) + u"\\" + DriverService + u"\\Parameters");
        Program = ob::CreateProcess("program.exe");
        ProgramThread = std::make_unique<win32::ProcessScope>(Program);
    }

    void TearDown() override
    {
        ProgramThread.reset();
        // Handles the program left close here, so their cleanup runs before
        // the devices go.
        if (Program)
            ob::DestroyProcess(Program);
        Program = nullptr;
        for (auto& d : Devices)
            if (d->Usb && d->Usb->Plugged())
                d->Usb->Unplug();
        Devices.clear();
        MachineTest::TearDown();
    }

    static std::u16string ToU16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    // Plugs the profile's device and has PnP start it; whether the start
    // succeeded is the caller's to check (Started()).
    PluggedDevice& PlugDevice(const char* profile, const DeviceOptions& options = {})
    {
        const sim::usb::Profile* base = sim::usb::FindProfile(profile);
        EXPECT_NE(nullptr, base) << profile;
        auto d = std::make_unique<PluggedDevice>();
        d->Device = std::make_unique<sim::usb::Device>(options.serial ? WithSerial(*base, *options.serial) : *base);
        sim::usb::AttachOptions attach;
        attach.service = options.service;
        attach.serial = options.instancePart;
        {
            // PnP and the bus run as the system does, outside the program.
            win32::ProcessScope system(nullptr);
            EXPECT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*d->Device, attach, &d->Usb));
            if (d->Usb) {
                d->DeviceKey =
                    std::u16string(reg::EnumPath) + u"\\" + d->Usb->Info().InstanceId + u"\\Device Parameters";
                reg::CreateKey(d->DeviceKey);
                if (options.prepare)
                    options.prepare(d->DeviceKey);
                d->Usb->Configure();
            }
        }
        Devices.push_back(std::move(d));
        return *Devices.back();
    }

    static bool Started(const PluggedDevice& d) { return pnp::State(d.Node()) == pnp::NodeState::Started; }

    // Surprise removal, as pulling the cable is.
    void Unplug(PluggedDevice& d)
    {
        win32::ProcessScope system(nullptr);
        ASSERT_EQ(STATUS_SUCCESS, d.Usb->Unplug());
        pnp::FlushInterfaceNotifications();
    }

    // IRP_MN_SET_POWER for a device power state, sent to the top of the
    // device's stack as the power manager sends it.
    NTSTATUS SetDevicePower(PluggedDevice& d, DEVICE_POWER_STATE state)
    {
        win32::ProcessScope system(nullptr);
        io::IoResult r = io::SendSynchronous(
            IoGetAttachedDevice(d.Pdo()), IRP_MJ_POWER, IRP_MN_SET_POWER,
            [state](PIO_STACK_LOCATION stack) {
                stack->Parameters.Power.Type = DevicePowerState;
                stack->Parameters.Power.State.DeviceState = state;
            },
            STATUS_SUCCESS);
        return r.Status;
    }

    // Runs body on a second thread of the program and waits for it.
    void InProgram(const std::function<void()>& body) { win32::RunInProcess(Program, "program", body); }

    // Handles open in the program's process (the leak check of a test).
    size_t ProgramHandles() { return ob::HandleCount(Program); }

    PEPROCESS Program = nullptr;
    std::vector<std::unique_ptr<PluggedDevice>> Devices;

private:
    std::unique_ptr<win32::ProcessScope> ProgramThread;
};

}  // namespace usermodetest
