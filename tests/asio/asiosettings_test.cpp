// The control panel's settings changes as the driver object hears of them:
// the panel writes under DeviceAccessMutex and signals SettingsChangedEvent
// when SettingsListenerEvent exists; the driver reloads its device while
// the host has no buffers, and asks the host to reset while it has.
#include <functional>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "namedobjects.h"

namespace asiodrivertest {
namespace {

// Runs the driver in the test's program and a second simulated process as the panel, then reads
// back through the driver's own calls what it took over. The stored settings are the state both
// sides share: SetUp puts them at known values, PanelChanges rewrites one of them from the panel's
// process, and the tests compare the driver's answers and the host's counters with it. Whether
// buffers exist at that moment decides which outcome is expected, so the order of Init, CreateAll,
// PanelChanges and Dispose matters in each test.
class AsioSettingsTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
        Panel = ob::CreateProcess("qvfl7asiocpl.exe");
    }
    void TearDown() override
    {
        // A test that ends early on a failed ASSERT, or that never releases the driver itself,
        // still holds it here.
        if (Driver != nullptr)
            Release();
        ob::DestroyProcess(Panel);
        AsioDriverTest::TearDown();
    }

    // What the panel does for one settings change, in its own process; true
    // when a listening driver was told.
    bool PanelChanges(const std::function<void(CmnRegUtil&)>& write)
    {
        // A failed ASSERT inside the lambda leaves only the lambda, so this stays false and the
        // caller sees an unheard change.
        bool told = false;
        win32::RunInProcess(Panel, "panel", [&] {
            HANDLE mutex = CreateMutexExW(nullptr, DeviceAccessMutexName, 0, DeviceAccessMutexRights);
            ASSERT_NE(mutex, nullptr);
            DWORD wait = WaitForSingleObject(mutex, INFINITE);
            CmnRegUtil store;
            write(store);
            // Opened only to learn whether the event exists. The handle is closed at once, since
            // an open one would keep the name alive after the driver has gone.
            HANDLE listener = OpenEventW(SYNCHRONIZE, FALSE, SettingsListenerEventName);
            if (listener != nullptr) {
                CloseHandle(listener);
                HANDLE changed = OpenEventW(EVENT_MODIFY_STATE, FALSE, SettingsChangedEventName);
                told = changed != nullptr && SetEvent(changed);
                CloseHandle(changed);
            }
            // An abandoned mutex is owned by the waiter too, so both results need the release.
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
                ReleaseMutex(mutex);
            CloseHandle(mutex);
        });
        Wait(10);   // the driver's settings thread reacts
        return told;
    }

    LONG PreferredSize()
    {
        LONG min = 0, max = 0, preferred = 0, granularity = 0;
        EXPECT_EQ(Driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
        return preferred;
    }

    PEPROCESS Panel = nullptr;
};

TEST_F(AsioSettingsTest, WithoutBuffersTheDriverTakesTheNewSettingsAtOnce)
{
    PluggedDevice& first = PlugDevice(Fenlow2x2);
    PluggedDevice& second = PlugDevice(Fenlow6x2);
    SetStoredSelected(first.InstanceId());
    // The write lands in the store all the same: index 4 replaces the 8 from SetUp, so the driver
    // loads with 4 x 32 = 128 frames, not 256.
    EXPECT_FALSE(PanelChanges([](CmnRegUtil& s) { s.SetBufferSizeIndex(4); })) << "no driver listens yet";
    ASSERT_NE(Init(), nullptr);
    EXPECT_EQ(PreferredSize(), 128);

    ASSERT_TRUE(PanelChanges([](CmnRegUtil& s) { s.SetBufferSizeIndex(3); }));
    EXPECT_EQ(PreferredSize(), 96);
    ASSERT_TRUE(PanelChanges([](CmnRegUtil& s) { s.SetSamplingRate(96000); }));
    EXPECT_EQ(Rate(Driver), 96000);
    ASSERT_TRUE(PanelChanges([&](CmnRegUtil& s) { s.SetSelected(second.InstanceId().c_str()); }));
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6) << "the newly selected device";
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(100);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    // 96000 / 96 is 1000 switches a second, about 100 in the 100 ms waited; the margin allows for
    // starting up.
    EXPECT_GT(Host->Stats().Switches, 90u) << "96 frames at 96 kHz";
    EXPECT_EQ(Dispose(), ASE_OK);

    Release();
    EXPECT_FALSE(PanelChanges([](CmnRegUtil& s) { s.SetBufferSizeIndex(8); })) << "nobody listens any more";
}

struct ChangeWithBuffers {
    const char* Name;
    std::function<void(CmnRegUtil&)> Write;
    bool Rebuild;           // start refused until the buffers are made again
};

TEST_F(AsioSettingsTest, WithBuffersTheHostIsAskedToReset)
{
    PluggedDevice& first = PlugDevice(Fenlow2x2);
    PluggedDevice& second = PlugDevice(Fenlow6x2);
    SetStoredSelected(first.InstanceId());
    const ChangeWithBuffers cases[] = {
        {"the rate", [](CmnRegUtil& s) { s.SetSamplingRate(96000); }, true},
        {"the buffer size", [](CmnRegUtil& s) { s.SetBufferSizeIndex(16); }, false},
        {"the device", [&](CmnRegUtil& s) { s.SetSelected(second.InstanceId().c_str()); }, false},
    };
    for (const ChangeWithBuffers& c : cases) {
        SCOPED_TRACE(c.Name);
        // The last round's change is still stored. Without these resets the buffer size round
        // would load at 96000.
        SetStoredIndex(8);
        SetStoredRate(48000);
        SetStoredSelected(first.InstanceId());
        ASSERT_NE(Init(), nullptr);
        ASSERT_EQ(CreateAll(), ASE_OK);
        ASSERT_TRUE(PanelChanges(c.Write));
        // Exactly one in each round, which relies on the host's counters starting afresh every
        // time.
        EXPECT_EQ(Host->Stats().ResetRequests, 1u);
        EXPECT_EQ(Driver->start(), c.Rebuild ? ASE_NotPresent : ASE_OK);
        // The result is left unchecked because in the rate round the start was refused and nothing
        // runs.
        Driver->stop();
        LONG inputs = 0, outputs = 0;
        EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        // The second device would show 6 inputs here.
        EXPECT_EQ(inputs, 2) << "the device stays until the driver is loaded again";
        EXPECT_EQ(Dispose(), ASE_OK);
        Release();
    }
}

TEST_F(AsioSettingsTest, BuffersMadeAgainAfterAPanelRateChangeTakeTheDriversRate)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_TRUE(PanelChanges([](CmnRegUtil& s) { s.SetSamplingRate(96000); }));
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    EXPECT_EQ(Dispose(), ASE_OK);
    // The host makes its buffers again without loading a new driver object.
    ASSERT_EQ(CreateAll(), ASE_OK);
    // The panel left 96000 in the store. Unlike a change without buffers, where the driver follows
    // the panel, here the second CreateAll overwrites the panel's value.
    EXPECT_EQ(StoredRate(), 48000u) << "the driver's own rate, written back";
    // A clock that gives no reading counts as 0 and fails the comparison.
    EXPECT_EQ(device.Device->ClockRate(16).value_or(0), 48000u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

}  // namespace
}  // namespace asiodrivertest
