// The ASIO driver as hosts meet it: installed and registered by an
// installer process, found in the ASIO driver list and created through COM
// in a host process (its own copy of the module), initialised on a
// simulated Fenlow and streamed for ten virtual seconds: a counter goes out
// to the device's record and the device's capture comes back unbroken. A
// second host process meanwhile is turned away.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <iasiodrv.h>
#include <objbase.h>
#include <windows.h>

#include "comserver.h"
#include "regutil.h"
#include "sim/asiohost.h"
#include "sim/asioinstall.h"
#include "support/usermode_fixture.h"
#include "win32/com.h"
#include "win32/modules.h"
#include "support/exact_sleep.h"

namespace {

using namespace usermodetest;

const std::filesystem::path ModuleFile = std::filesystem::path(FENLOW_MODULE_DIR) / "qvfl7asio.so";
const std::u16string InstallPath = u"C:\\Program Files\\Quorvix\\Fenlow ASIO\\qvfl7asio.dll";
constexpr uint8_t RenderEndpoint = 0x01;

class MainRoadTest : public UserModeTest {
protected:
    void SetUp() override
    {
        UserModeTest::SetUp();
        ASSERT_TRUE(win32::InstallFile(ModuleFile, InstallPath));
        PEPROCESS installer = ob::CreateProcess("regsvr32.exe");
        win32::RunInProcess(installer, "regsvr32", [] { EXPECT_TRUE(sim::RegisterServer(InstallPath)); });
        ob::DestroyProcess(installer);
    }

    static IASIO* CreateDriver()
    {
        CLSID clsid{};
        EXPECT_TRUE(sim::FindAsioDriver(u"Quorvix Fenlow ASIO Driver", &clsid));
        IASIO* driver = nullptr;
        EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver)),
                  S_OK);
        return driver;
    }

    // Another host process: its driver object's init and the text it left.
    static std::string InitElsewhere(PEPROCESS process)
    {
        std::string text;
        win32::RunInProcess(process, "other host", [&] {
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            IASIO* driver = CreateDriver();
            ASSERT_NE(driver, nullptr);
            if (driver->init(nullptr) == ASIOFalse) {
                char message[124] = {};
                driver->getErrorMessage(message);
                text = message;
            }
            driver->Release();
            CoUninitialize();
        });
        return text;
    }
};

TEST_F(MainRoadTest, AHostStreamsTenSecondsThroughTheRegisteredDriver)
{
    PluggedDevice& device = PlugDevice("fenlow-0c91");
    // The panel's buffer size: code 8, 256 frames.
    CmnRegUtil settings;
    DWORD probe = 0;
    settings.Read(SamplingRateId, &probe, sizeof probe);
    ASSERT_EQ(settings.SetBufferSizeIndex(8), SettingsOk);
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    IASIO* driver = CreateDriver();
    ASSERT_NE(driver, nullptr);
    ASSERT_EQ(driver->init(nullptr), ASIOTrue);

    LONG inputs = 0, outputs = 0;
    ASSERT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    ASSERT_EQ(inputs, 2);
    ASSERT_EQ(outputs, 2);
    LONG min = 0, max = 0, size = 0, granularity = 0;
    ASSERT_EQ(driver->getBufferSize(&min, &max, &size, &granularity), ASE_OK);
    ASSERT_EQ(size, 256);
    ASSERT_EQ(driver->setSampleRate(44100), ASE_OK);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(driver->getSampleRate(&rate), ASE_OK);
    ASSERT_EQ(rate, 44100);
    std::vector<ASIOBufferInfo> infos;
    for (LONG i = 0; i < inputs; ++i)
        infos.push_back({ASIOTrue, i, {}});
    for (LONG i = 0; i < outputs; ++i)
        infos.push_back({ASIOFalse, i, {}});
    sim::AsioTestHost host;
    ASSERT_EQ(driver->createBuffers(infos.data(), LONG(infos.size()), size, host.Callbacks()), ASE_OK);
    host.Attach(driver, infos.data(), LONG(infos.size()), size, inputs, outputs);
    LONG inputLatency = 0, outputLatency = 0;
    ASSERT_EQ(driver->getLatencies(&inputLatency, &outputLatency), ASE_OK);
    EXPECT_GT(outputLatency, size);

    ASSERT_EQ(driver->start(), ASE_OK);
    SleepExactlyHns(1000 * 10000);
    // A second host is turned away while this one holds the driver.
    PEPROCESS second = ob::CreateProcess("recorder.exe");
    EXPECT_EQ(InitElsewhere(second), "Used by another ASIO host\n");
    SleepExactlyHns(9000 * 10000);
    ASSERT_EQ(driver->stop(), ASE_OK);
    sim::AsioHostStats s = host.Stats();
    host.Detach();
    ASSERT_EQ(driver->disposeBuffers(), ASE_OK);
    EXPECT_EQ(driver->Release(), 0u);
    CoUninitialize();

    // Ten seconds at 44.1 kHz in periods of 256 frames, each handed over once.
    EXPECT_GE(s.Switches, 1719u);
    EXPECT_LE(s.Switches, 1723u);
    EXPECT_EQ(s.HalfRepeats, 0u);
    EXPECT_EQ(s.ResetRequests, 0u);
    EXPECT_EQ(uint64_t(s.LastPosition.lo), s.Switches * uint64_t(size));
    EXPECT_EQ(s.InputPatternFrames, s.Switches * uint64_t(size)) << "the capture, unbroken";
    EXPECT_EQ(s.InputBreaks, 0u);
    std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(played->patternFrames, 10 * 44100u - 2000);
    EXPECT_EQ(played->patternBreaks, 0u);
    EXPECT_EQ(played->underrunFrames, 0u);
    EXPECT_EQ(played->overrunFrames, 0u);

    // Once the first host has let go, another one gets the driver.
    EXPECT_EQ(InitElsewhere(second), "");
    EXPECT_EQ(ob::DestroyProcess(second), 0u);
    EXPECT_EQ(ProgramHandles(), 0u) << "the host's driver object left nothing open";
}

}  // namespace
