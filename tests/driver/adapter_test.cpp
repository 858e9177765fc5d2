// The adapter on a simulated device: the driver image starts it through PnP,
// its settings come from the device key and the performance key.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "adapter.h"
#include "engine_fixture.h"
#include "entry.h"
#include "usb/filterdesc.h"
#include "portcls/portclsmgr.h"
#include "io/iomgr.h"
#include "pnp/pnpmgr.h"
#include "reg/registry.h"
#include "rtl/sysroutine.h"
#include "sim/usb/attach.h"
#include "sim/usb/descriptor_profile.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "trace.h"
#include "trace/tracelog.h"
#include "usb/bus.h"

namespace {

const std::u16string PerformanceKey = u"\\Registry\\Machine\\SOFTWARE\\Quorvix\\Fenlow Driver Performance";

struct StartOutcome {
    bool Started = false;
    ULONG Rate = 0;
    ULONG Dsd = 0;
    ULONG Workaround = 0;
};

class AdapterTest : public enginetest::EngineTest {
protected:
    // Plugs the profile's device, lets prepare fill its device key, starts it
    // and reads what the adapter's Init traced.
    StartOutcome Start(const char* profile, const std::function<void(const std::u16string& key)>& prepare = {},
                       usbbus::HostController* controller = nullptr)
    {
        return Start(*sim::usb::FindProfile(profile), prepare, controller);
    }

    StartOutcome Start(const sim::usb::Profile& profile,
                       const std::function<void(const std::u16string& key)>& prepare = {},
                       usbbus::HostController* controller = nullptr)
    {
        Plug(
            profile,
            [&](const std::u16string& key) {
                if (prepare)
                    prepare(key);
                trace::Clear();
            },
            controller);

        StartOutcome outcome;
        outcome.Started = Usb && pnp::State(Usb->Node()) == pnp::NodeState::Started;
        for (const trace::Line& line : trace::Lines()) {
            size_t at = line.Text.find("adapter initialised: ");
            if (at == std::string::npos)
                continue;
            unsigned rate = 0, format = 0, dsd = 0, workaround = 0;
            std::sscanf(line.Text.c_str() + at, "adapter initialised: rate %u, wave format %u, DSD %u, workaround %u",
                        &rate, &format, &dsd, &workaround);
            outcome.Rate = rate;
            outcome.Dsd = dsd;
            outcome.Workaround = workaround;
        }
        return outcome;
    }

    std::optional<ULONG> StoredDword(const std::u16string& name)
    {
        auto value = reg::GetValue(DeviceKey, name);
        if (!value || value->Type != REG_DWORD || value->Data.size() != 4)
            return std::nullopt;
        ULONG v;
        memcpy(&v, value->Data.data(), 4);
        return v;
    }

};

TEST_F(AdapterTest, SampleRateComesFromTheDeviceKey)
{
    struct Row {
        const char* What;
        std::optional<ULONG> Stored;
        bool AsString;
        bool Started;
        ULONG Rate;
        std::optional<ULONG> StoredAfter;
    };
    const Row rows[] = {
        {"absent: 44100 written", std::nullopt, false, true, 44100, 44100u},
        {"supported rate kept", 96000u, false, true, 96000, 96000u},
        {"unsupported: the lowest rate, written back", 12345u, false, true, 44100, 44100u},
        {"stored as a string: the start fails", std::nullopt, true, false, 0, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        StartOutcome outcome = Start("fenlow-0c91", [&](const std::u16string& key) {
            if (row.AsString)
                reg::SetString(key, u"SampleRate", u"48000");
            else if (row.Stored)
                reg::SetDword(key, u"SampleRate", *row.Stored);
        });
        EXPECT_EQ(row.Started, outcome.Started);
        if (row.Started) {
            EXPECT_EQ(row.Rate, outcome.Rate);
        } else {
            EXPECT_TRUE(trace::Contains("SampleRate unreadable 0xC0000272"));
        }
        if (!row.AsString) {
            EXPECT_EQ(row.StoredAfter, StoredDword(u"SampleRate"));
        }
        TearDown();
        SetUp();
    }
}

// Strings are optional: a device whose string indices are all 0 and which
// stalls every string request, string descriptor 0 included, still starts,
// without a serial number.
TEST_F(AdapterTest, DeviceWithoutStringsStarts)
{
    StartOutcome outcome = Start("generic-uac2-hs-no-strings");
    ASSERT_TRUE(outcome.Started);
    EXPECT_NE(0u, outcome.Rate);
    EXPECT_TRUE(trace::Contains("string descriptor 0 failed 0xC0000001: the device has no strings"));
    EXPECT_TRUE(trace::Contains("device has no serial number"));
}

// A headset whose microphone runs only at 48 kHz while its playback also
// offers 44.1 kHz: the device's rate is one both directions have.
TEST_F(AdapterTest, FallbackRateIsOneEveryDirectionOffers)
{
    sim::usb::Profile headset;
    std::string error;
    ASSERT_TRUE(sim::usb::ProfileFromDescriptorFile(FENLOW_TEST_DATA_DIR "/uac1-usb-headset.lsusb.txt", &headset,
                                                    &error))
        << error;
    StartOutcome outcome = Start(headset);
    ASSERT_TRUE(outcome.Started);
    EXPECT_EQ(48000u, outcome.Rate);
    EXPECT_EQ(48000u, StoredDword(u"SampleRate"));
}

TEST_F(AdapterTest, RenderOnlyDeviceWithoutACommonClockFollowsTheHost)
{
    StartOutcome outcome = Start("generic-uac1-fs-render-only");
    ASSERT_TRUE(outcome.Started);
    EXPECT_EQ(0u, outcome.Rate);
    EXPECT_EQ(std::nullopt, StoredDword(u"SampleRate"));
}

TEST_F(AdapterTest, HostControllerWorkaround)
{
    struct Row {
        const char* What;
        ULONG Vendor;
        USB_CONTROLLER_FLAVOR Flavor;
        std::optional<ULONG> Forced;
        const char* Profile;
        ULONG Workaround;
    };
    const Row rows[] = {
        {"plain controller", 0x8086, USB_HcGeneric, std::nullopt, "fenlow-0c91", 0},
        {"0x1022 OHCI", 0x1022, OHCI_Generic, std::nullopt, "fenlow-0c91", 1},
        {"0x1022 other flavour", 0x1022, USB_HcGeneric, std::nullopt, "fenlow-0c91", 0},
        {"0x1002 any flavour", 0x1002, USB_HcGeneric, std::nullopt, "fenlow-0c91", 1},
        {"forced", 0x8086, USB_HcGeneric, 1u, "fenlow-0c91", 1},
        {"forced off changes nothing", 0x1002, USB_HcGeneric, 0u, "fenlow-0c91", 1},
        {"render only", 0x1002, USB_HcGeneric, 1u, "generic-uac1-fs-render-only", 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        usbbus::ControllerOptions controller;
        controller.PciVendorId = row.Vendor;
        controller.ControllerFlavor = row.Flavor;
        StartOutcome outcome = Start(
            row.Profile,
            [&](const std::u16string& key) {
                if (row.Forced)
                    reg::SetDword(key, u"ForceAMDChipset", *row.Forced);
            },
            usbbus::CreateController(controller));
        ASSERT_TRUE(outcome.Started);
        EXPECT_EQ(row.Workaround, outcome.Workaround);
        TearDown();
        SetUp();
    }
}

TEST_F(AdapterTest, DsdSupportFromTheKeyOrTheDevicesAnswer)
{
    struct Row {
        const char* What;
        const char* Profile;
        std::optional<ULONG> Stored;
        ULONG Dsd;
    };
    const Row rows[] = {
        {"device takes the stream-mode request", "fenlow-0c91", std::nullopt, 1},
        {"device stalls it", "fenlow-0c93", std::nullopt, 0},
        {"key says no", "fenlow-0c91", 0u, 0},
        {"key says yes", "fenlow-0c93", 1u, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        StartOutcome outcome = Start(row.Profile, [&](const std::u16string& key) {
            if (row.Stored)
                reg::SetDword(key, u"DSDNativeModeSupported", *row.Stored);
        });
        ASSERT_TRUE(outcome.Started);
        EXPECT_EQ(row.Dsd, outcome.Dsd);
        TearDown();
        SetUp();
    }
}

TEST_F(AdapterTest, ReturnToFullPowerRestoresIdleInterfacesAndTheStreamMode)
{
    ASSERT_TRUE(Start("fenlow-0c91").Started);
    auto setPower = [&](DEVICE_POWER_STATE state) {
        POWER_STATE power;
        power.DeviceState = state;
        return io::SendSynchronous(
                   Fdo(), IRP_MJ_POWER, IRP_MN_SET_POWER,
                   [&](PIO_STACK_LOCATION stack) {
                       stack->Parameters.Power.Type = DevicePowerState;
                       stack->Parameters.Power.State = power;
                   },
                   STATUS_SUCCESS)
            .Status;
    };
    ASSERT_EQ(STATUS_SUCCESS, setPower(PowerDeviceD3));
    Device->ClearLog();
    ASSERT_EQ(STATUS_SUCCESS, setPower(PowerDeviceD0));
    size_t modeRequests = 0;
    for (const sim::usb::RequestLogEntry& e : Device->Log())
        if (e.setup.bmRequestType == 0x41 && e.setup.bRequest == 0)
            ++modeRequests;
    EXPECT_EQ(2u, modeRequests);   // the render and the capture interface
    for (uint8_t i : {1, 2})
        EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(i));

    // The same state again: nothing is sent.
    Device->ClearLog();
    ASSERT_EQ(STATUS_SUCCESS, setPower(PowerDeviceD0));
    EXPECT_EQ(0u, Device->RequestCount());
}

class PerformanceSettingsTest : public MachineTest {
protected:
    void TearDown() override
    {
        mm::ShowAllSystemRoutines();
        MachineTest::TearDown();
    }
};

TEST_F(PerformanceSettingsTest, RegistryCanOnlyConfirmOneMillisecondAndSetOneToEightTransfers)
{
    struct Row {
        const char* What;
        std::optional<ULONG> First;     // param1 (render) / param3 (capture)
        std::optional<ULONG> Second;    // param2 / param4
        bool KeyPresent;
        bool SecondAsText;              // a value of the wrong type never reaches the 4-byte destination
        LONG Result;
        ULONG FirstAfter;
        ULONG SecondAfter;
    };
    const Row rows[] = {
        {"key absent", std::nullopt, std::nullopt, false, false, 1, 1, 8},
        {"values absent", std::nullopt, std::nullopt, true, false, 0, 1, 8},
        {"in range", 1u, 4u, true, false, 0, 1, 4},
        {"second 0", std::nullopt, 0u, true, false, 8, 1, 8},
        {"second 20", std::nullopt, 20u, true, false, 0x10, 1, 8},
        {"first 3", 3u, std::nullopt, true, false, 4, 1, 8},
        {"first 0", 0u, 1u, true, false, 2, 1, 1},
        {"second as text", 1u, std::nullopt, true, true, 1, 1, 8},
    };
    for (UCHAR capture : {UCHAR(0), UCHAR(1)}) {
        for (bool fallback : {false, true}) {
            mm::HideSystemRoutine("RtlQueryRegistryValuesEx", fallback);
            for (const Row& row : rows) {
                SCOPED_TRACE(std::string(row.What) + (capture ? " capture" : " render") +
                             (fallback ? " without the Ex routine" : ""));
                reg::DeleteKey(PerformanceKey);
                if (row.KeyPresent)
                    reg::CreateKey(PerformanceKey);
                if (row.First)
                    reg::SetDword(PerformanceKey, capture ? u"param3" : u"param1", *row.First);
                if (row.Second)
                    reg::SetDword(PerformanceKey, capture ? u"param4" : u"param2", *row.Second);
                if (row.SecondAsText)
                    reg::SetString(PerformanceKey, capture ? u"param4" : u"param2", u"4444444444444444");
                ULONG first = 99, second = 99;
                EXPECT_EQ(row.Result, ReadPerformanceSettings(capture, &first, &second, 1, 8));
                EXPECT_EQ(row.FirstAfter, first);
                EXPECT_EQ(row.SecondAfter, second);
            }
        }
    }
}

TEST_F(PerformanceSettingsTest, BadArgumentsLeaveTheOutputsAlone)
{
    ULONG first = 99, second = 99;
    EXPECT_EQ(-1, ReadPerformanceSettings(0, nullptr, &second, 1, 8));
    EXPECT_EQ(-2, ReadPerformanceSettings(0, &first, &second, 2, 3));   // the workaround's render values
    EXPECT_EQ(-2, ReadPerformanceSettings(1, &first, &second, 1, 9));
    EXPECT_EQ(99u, first);
    EXPECT_EQ(99u, second);
}

}  // namespace

// The adapter the driver stored for the device; calls go through its vtable
// into the module.
class AdapterRateTest : public AdapterTest {
protected:
    std::vector<std::u16string> References()
    {
        std::vector<std::u16string> names;
        for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO))
            names.push_back(i.ReferenceString);
        return names;
    }
};

TEST_F(AdapterRateTest, NewFixedRateBringsTheSubdeviceBackUnderItsNewName)
{
    ASSERT_TRUE(Start("fenlow-0c91").Started);
    auto nameOf = [](ULONG rate) {
        std::string suffix = "_" + std::to_string(rate);
        return std::u16string(u"" ASIO_REFERENCE_STRING) + std::u16string(suffix.begin(), suffix.end());
    };
    ASSERT_EQ(std::vector<std::u16string>{nameOf(44100)}, References());
    portcls::Counters before = portcls::GetCounters();

    struct Row {
        const char* What;
        ULONG Rate;
        NTSTATUS Status;
        ULONG RateAfter;
        bool Traffic;   // requests that change the device
    };
    const Row rows[] = {
        {"same rate: nothing happens", 44100, STATUS_SUCCESS, 44100, false},
        {"unsupported rate refused before anything is torn down", 12345, STATUS_INVALID_PARAMETER, 44100, false},
        {"new rate", 96000, STATUS_SUCCESS, 96000, true},
        {"and back", 48000, STATUS_SUCCESS, 48000, true},
    };
    ULONG registrations = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        Device->ClearLog();
        EXPECT_EQ(row.Status, Adapter()->SetSampleRate(row.Rate));
        ULONG rate = 0;
        ASSERT_EQ(STATUS_SUCCESS, Adapter()->GetSampleRate(&rate));
        EXPECT_EQ(row.RateAfter, rate);
        EXPECT_EQ(std::optional<ULONG>(row.RateAfter), StoredDword(u"SampleRate"));
        EXPECT_EQ(std::vector<std::u16string>{nameOf(row.RateAfter)}, References());
        size_t sets = 0;
        for (const sim::usb::RequestLogEntry& e : Device->Log())
            sets += (e.setup.bmRequestType & 0x80) == 0;
        EXPECT_EQ(row.Traffic, sets != 0);
        if (row.Traffic) {
            ++registrations;
            EXPECT_EQ(std::optional<uint32_t>(row.Rate), Device->StreamRate(1));
        }
    }
    portcls::Counters after = portcls::GetCounters();
    EXPECT_EQ(registrations, after.SubdevicesRegistered - before.SubdevicesRegistered);
    EXPECT_EQ(registrations, after.SubdevicesUnregistered - before.SubdevicesUnregistered);
    // Each old miniport went with its subdevice: one port remains.
    EXPECT_EQ(before.LivePorts, after.LivePorts);
}

TEST_F(AdapterRateTest, RateChangesAreRefusedWhereTheyCannotHappen)
{
    // A device whose rate follows the host has no fixed rate to change.
    ASSERT_TRUE(Start("generic-uac1-fs-render-only").Started);
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, Adapter()->SetSampleRate(48000));
    TearDown();
    SetUp();

    // The subdevice could not be installed at start: no miniport to take down.
    ASSERT_TRUE(Start("fenlow-0c91", [](const std::u16string&) { portcls::FailNext(portcls::Fault::NewPort); })
                    .Started);
    ASSERT_TRUE(References().empty());
    EXPECT_EQ(STATUS_DEVICE_NOT_READY, Adapter()->SetSampleRate(96000));
    EXPECT_EQ(std::optional<ULONG>(44100), StoredDword(u"SampleRate"));
    TearDown();
    SetUp();

    // The port keeps the old subdevice: so does the adapter keep its rate.
    ASSERT_TRUE(Start("fenlow-0c91").Started);
    portcls::FailNext(portcls::Fault::UnregisterSubdevice);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Adapter()->SetSampleRate(96000));
    ULONG rate = 0;
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->GetSampleRate(&rate));
    EXPECT_EQ(44100u, rate);
    EXPECT_EQ(std::optional<ULONG>(44100), StoredDword(u"SampleRate"));
    EXPECT_EQ(1u, References().size());
    TearDown();
    SetUp();

    // Removal has begun: the device keeps what it has.
    ASSERT_TRUE(Start("fenlow-0c91").Started);
    IUSBAudioAdapter* adapter = Adapter();
    adapter->AddRef();
    ASSERT_EQ(STATUS_SUCCESS, pnp::SurpriseRemoveDevice(Usb->Node()));
    EXPECT_EQ(STATUS_DELETE_PENDING, adapter->SetSampleRate(96000));
    adapter->Release();
}

TEST_F(AdapterRateTest, StreamModeGoesToEveryStreamingInterfaceOnce)
{
    // Without DSD the interface is not offered at all.
    ASSERT_TRUE(Start("fenlow-0c91", [](const std::u16string& key) {
                    reg::SetDword(key, u"DSDNativeModeSupported", 0);
                }).Started);
    IUSBAudioStreamMode* mode = nullptr;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Adapter()->QueryInterface(IID_IUSBAudioStreamMode, (PVOID*)&mode));
    EXPECT_EQ(nullptr, mode);
    TearDown();
    SetUp();

    ASSERT_TRUE(Start("fenlow-0c91").Started);
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->QueryInterface(IID_IUSBAudioStreamMode, (PVOID*)&mode));
    auto modeRequests = [&] {
        size_t n = 0;
        for (const sim::usb::RequestLogEntry& e : Device->Log())
            n += e.setup.bmRequestType == 0x41 && e.setup.bRequest == 0;
        return n;
    };
    struct Row {
        const char* What;
        USHORT Mode;
        bool Stall;
        NTSTATUS Status;
        size_t Requests;
        uint16_t ModeAfter;
    };
    const Row rows[] = {
        {"the mode already sent: no request", 0, false, STATUS_SUCCESS, 0, 0},
        {"DSD native", 1, false, STATUS_SUCCESS, 2, 1},
        {"again: no request", 1, false, STATUS_SUCCESS, 0, 1},
        {"the device refuses: its status", 0, true, STATUS_UNSUCCESSFUL, 1, 1},
        {"back to PCM", 0, false, STATUS_SUCCESS, 2, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        Device->ClearLog();
        if (row.Stall)
            Device->AddFault({.match = {.bmRequestType = 0x41, .bRequest = 0}, .action = sim::usb::FaultAction::Stall});
        NTSTATUS status = mode->ApplyStreamMode(row.Mode);
        if (row.Status == STATUS_SUCCESS)
            EXPECT_EQ(STATUS_SUCCESS, status);
        else
            EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(row.Requests, modeRequests());
        for (uint8_t i : {1, 2})
            EXPECT_EQ(row.ModeAfter, Device->StreamMode(i));
        Device->ClearFaults();
    }
    mode->Release();
}

TEST_F(AdapterRateTest, PinModesFollowTheRegisteredMiniportsFilter)
{
    ASSERT_TRUE(Start("fenlow-0c91").Started);
    FilterDescriptor filter = {};
    ASSERT_EQ(STATUS_SUCCESS, Adapter()->GetFilterDescriptor(&filter));
    ASSERT_GT(filter.Filter.PinCount, 0u);
    auto pinAt = [&](ULONG i) {
        return reinterpret_cast<const PCPIN_DESCRIPTOR*>(reinterpret_cast<const UCHAR*>(filter.Filter.Pins) +
                                                          SIZE_T(i) * filter.Filter.PinSize);
    };
    ULONG streaming = MAXULONG, bridge = MAXULONG;
    for (ULONG i = 0; i < filter.Filter.PinCount; ++i) {
        if (pinAt(i)->KsPinDescriptor.Communication == KSPIN_COMMUNICATION_BRIDGE)
            bridge = i;
        else
            streaming = i;
    }
    ASSERT_NE(MAXULONG, streaming);
    ASSERT_NE(MAXULONG, bridge);

    struct Row {
        const char* What;
        ULONG Pin;
        bool Buffer;
        ULONG Count;
        NTSTATUS Status;
        ULONG CountAfter;
        bool Raw;
    };
    const Row rows[] = {
        {"streaming pin, no buffer", streaming, false, 0, STATUS_SUCCESS, 1, false},
        {"streaming pin, empty buffer", streaming, true, 0, STATUS_BUFFER_TOO_SMALL, 1, false},
        {"streaming pin, room for one", streaming, true, 1, STATUS_SUCCESS, 1, true},
        {"bridge pin", bridge, true, 4, STATUS_NOT_SUPPORTED, 0, false},
        {"no such pin", filter.Filter.PinCount, true, 4, STATUS_INVALID_PARAMETER, 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        GUID mode = GUID_NULL;
        ULONG count = row.Count;
        EXPECT_EQ(row.Status, Adapter()->GetPinModes(row.Pin, row.Buffer ? &mode : nullptr, &count));
        EXPECT_EQ(row.CountAfter, count);
        EXPECT_EQ(row.Raw, IsEqualGUID(mode, AUDIO_SIGNALPROCESSINGMODE_RAW));
    }
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Adapter()->GetPinModes(streaming, nullptr, nullptr));
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->FreeFilterDescriptor(&filter));
    EXPECT_EQ(STATUS_SUCCESS, Adapter()->FreeFilterDescriptor(&filter));
    EXPECT_EQ(nullptr, filter.Filter.Pins);

    // Without a registered miniport there is no filter to ask.
    TearDown();
    SetUp();
    ASSERT_TRUE(Start("fenlow-0c91", [](const std::u16string&) { portcls::FailNext(portcls::Fault::NewPort); })
                    .Started);
    ULONG count = 3;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Adapter()->GetPinModes(0, nullptr, &count));
    EXPECT_EQ(0u, count);
}
