// EngineTest: the driver image started through PnP on a simulated device,
// its adapter reached through the device extension, so every engine call
// runs in the module as the miniport and the control interface would make
// it. What the engine did is read from the device's own record (alternate
// settings, render FIFO, capture packets, feedback), the bus counters, the
// pool and, where a trace is the only effect (the start counts), the trace.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "adapter.h"
#include "entry.h"
#include "ex/pool.h"
#include "io/iomgr.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "trace.h"
#include "trace/tracelog.h"
#include "usb/bus.h"
#include "support/exact_sleep.h"

namespace enginetest {

inline const std::u16string Service = u"qvfl7audio";

// Endpoints of the Fenlow models.
constexpr uint8_t FenlowRender = 0x01;
constexpr uint8_t FenlowFeedback = 0x81;
constexpr uint8_t FenlowCapture = 0x82;
constexpr uint8_t FenlowRenderInterface = 1;
constexpr uint8_t FenlowCaptureInterface = 2;
constexpr uint8_t FenlowClock = 16;

constexpr UCHAR Render = 0;
constexpr UCHAR Capture = 1;

struct Counts {
    unsigned Capture = 0;
    unsigned Render = 0;
    bool operator==(const Counts&) const = default;
};
inline std::ostream& operator<<(std::ostream& os, const Counts& c)
{
    return os << "{capture " << c.Capture << ", render " << c.Render << "}";
}

inline ULONG64 NowHns() { return KeQueryInterruptTime(); }

inline void SleepMs(ULONG ms)
{
    SleepExactlyHns(LONGLONG(ms) * 10000);
}

class EngineTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        trace::Clear();
        ASSERT_EQ(STATUS_SUCCESS, pnp::RegisterService(Service, u"" FENLOW_MODULE_DIR "/qvfl7audio.so"));
        reg::CreateKey(std::u16string(reg::ServicesPath) + u"\\qvfl7audio\\Parameters");
    }

    void TearDown() override
    {
        if (Usb && Usb->Plugged())
            Usb->Unplug();
        Usb.reset();
        Device.reset();
        MachineTest::TearDown();
    }

    // Plugs the profile's device and has PnP start the driver on it; prepare
    // may fill the device key (DeviceKey) first. Whether the start succeeded
    // is the caller's to check.
    void Plug(const char* profile, const std::function<void(const std::u16string& key)>& prepare = {},
              usbbus::HostController* controller = nullptr)
    {
        Plug(*sim::usb::FindProfile(profile), prepare, controller);
    }

    void Plug(const sim::usb::Profile& profile, const std::function<void(const std::u16string& key)>& prepare = {},
              usbbus::HostController* controller = nullptr)
    {
        Device = std::make_unique<sim::usb::Device>(profile);
        sim::usb::AttachOptions options;
        options.service = Service;
        options.controller = controller;
        ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, options, &Usb));
        // A controller fetches OUT data ahead of its frame, as real ones do.
        usbbus::BusOptions bus = Usb->Bus().Controller()->Options();
        bus.OutReadAheadHns = ReadAheadHns;
        Usb->Bus().Controller()->SetOptions(bus);
        DeviceKey = std::u16string(reg::EnumPath) + u"\\" + Usb->Info().InstanceId + u"\\Device Parameters";
        reg::CreateKey(DeviceKey);
        if (prepare)
            prepare(DeviceKey);
        Usb->Configure();
    }

    // Plug, and the device must have started.
    void Start(const char* profile, const std::function<void(const std::u16string& key)>& prepare = {},
               usbbus::HostController* controller = nullptr)
    {
        ASSERT_NO_FATAL_FAILURE(Plug(profile, prepare, controller));
        ASSERT_EQ(pnp::NodeState::Started, pnp::State(Usb->Node()));
        ASSERT_NE(nullptr, Adapter());
    }

    PDEVICE_OBJECT Fdo() { return IoGetAttachedDevice(Usb->Pdo()); }
    IUSBAudioAdapter* Adapter() { return GetAdapterExtension(Fdo())->Adapter; }

    // The start counts the engine traced last.
    Counts LastCounts()
    {
        Counts c;
        for (const trace::Line& line : trace::Lines()) {
            size_t at = line.Text.find("start counts ");
            if (at != std::string::npos)
                std::sscanf(line.Text.c_str() + at, "start counts capture %u render %u", &c.Capture, &c.Render);
        }
        return c;
    }

    // Both WaveRT streams of a duplex device (or the render stream of a
    // render-only one) configured at the format and started.
    void OpenAndStart(UCHAR direction, ULONG channels = 2, ULONG bits = 16, ULONG rate = 44100)
    {
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStreams(direction ? 1 : 0, direction ? 0 : 1, 0));
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->OpenStream(direction, WAVE_FORMAT_PCM, channels, bits, rate));
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->StartStream(direction, rate * channels * bits / 8 / 100));
    }

    void StopAndClose(UCHAR direction)
    {
        EXPECT_EQ(STATUS_SUCCESS, Adapter()->StopStream(direction, 0));
        Adapter()->CloseStream(direction);
        EXPECT_EQ(STATUS_SUCCESS, Adapter()->CloseStreams(direction ? 1 : 0, direction ? 0 : 1));
    }

    // Live "USBA" blocks. Lookaside lists keep entries of one run for the
    // next, so runs are compared with each other, not with zero.
    static size_t EngineBlocks() { return pool::LiveBlocks(UsbAudioPoolTag); }

    usbbus::BusOptions BusOptions() { return Usb->Bus().Controller()->Options(); }
    void SetBusOptions(const usbbus::BusOptions& o) { Usb->Bus().Controller()->SetOptions(o); }

    // What the controller fetches ahead of each OUT packet's frame, as real
    // ones do (set before Plug).
    ULONG64 ReadAheadHns = 10000;

    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    std::u16string DeviceKey;
};

}  // namespace enginetest
