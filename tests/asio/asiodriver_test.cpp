// The driver object's life: init and the texts it leaves, the device that
// "selected" names, the one-host rule, what undoing a failed init leaves,
// the stored rate on the way out, and the launch of the control panel.
#include <string>

#include <gtest/gtest.h>

#include "../../driver/asioctl.h"
#include "asiodriver_fixture.h"
#include "namedobjects.h"
#include "regutil2.h"
#include "support/failing_new.h"
#include "user32/wm.h"
#include "win32/process.h"

namespace asiodrivertest {
namespace {

class AsioDriverLifeTest : public AsioDriverTest {
protected:
    void TearDown() override
    {
        win32::ClearFailures();
        AsioDriverTest::TearDown();
    }

    // The device's control path opened and owned from another program.
    HANDLE OwnFromElsewhere(PEPROCESS elsewhere, PluggedDevice& device)
    {
        HANDLE handle = INVALID_HANDLE_VALUE;
        win32::RunInProcess(elsewhere, "other", [&] {
            CDeviceList list;
            list.EnumerateDevices();
            CDeviceEntry* entry = list.Find(device.InstanceId().c_str());
            ASSERT_NE(entry, nullptr);
            handle = CreateFileW(entry->controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(handle, INVALID_HANDLE_VALUE);
            DWORD returned = 0;
            EXPECT_TRUE(DeviceIoControl(handle, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned, nullptr));
        });
        return handle;
    }
};

TEST_F(AsioDriverLifeTest, InitOpensTheSelectedDeviceOnce)
{
    PluggedDevice& device = PlugDevice(Fenlow6x2);
    SetStoredSelected(device.InstanceId());
    IASIO* driver = Create();
    char text[124] = {'x'};
    driver->getErrorMessage(text);
    EXPECT_STREQ(text, "") << "before any failure";
    char name[32] = {};
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Quorvix Fenlow ASIO Driver");
    EXPECT_EQ(driver->getDriverVersion(), 1);
    LONG inputs = -1, outputs = -1;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_NotPresent) << "loaded";
    EXPECT_EQ(driver->start(), ASE_NotPresent);
    EXPECT_EQ(driver->controlPanel(), ASE_OK) << "also while loaded";

    ASSERT_EQ(driver->init(nullptr), ASIOTrue);
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(outputs, 2);
    ASIOChannelInfo info{};
    info.channel = 5;
    info.isInput = ASIOTrue;
    ASSERT_EQ(driver->getChannelInfo(&info), ASE_OK);
    EXPECT_STREQ(info.name, "In 6");
    EXPECT_EQ(info.isActive, 0);
    info.channel = 6;
    EXPECT_EQ(driver->getChannelInfo(&info), ASE_InvalidParameter);

    // A second init leaves everything as it was.
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(), "ASIO driver was initialized before this time.\n");
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), ASE_OK);

    // One object per process: a second creation yields none until the first is gone.
    HRESULT hr = S_OK;
    EXPECT_EQ(CreateAsioDriverInstance(nullptr, &hr), nullptr);
    Release();
    EXPECT_NE(Create(), nullptr);
}

struct InitFailure {
    const char* Name;
    const char* Text;
};

TEST_F(AsioDriverLifeTest, FailedInitsLeaveTheirTextAndNothingRunning)
{
    // No device at all.
    IASIO* driver = Create();
    size_t handles = ProgramHandles();
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(), "No device\n");
    EXPECT_EQ(StoredSelected(), u"") << "nothing to select";
    LONG min = 0, max = 0, preferred = 0, granularity = 0;
    EXPECT_EQ(driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_NotPresent) << "still loaded";
    EXPECT_EQ(ProgramHandles(), handles) << "no thread or object left";

    // The device is there now, but owned by another program.
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    PEPROCESS other = ob::CreateProcess("otherhost.exe");
    HANDLE owner = OwnFromElsewhere(other, device);
    EXPECT_EQ(driver->init(nullptr), ASIOFalse);
    EXPECT_EQ(ErrorText(), "No channel\n");
    win32::RunInProcess(other, "other", [&] { CloseHandle(owner); });

    // Objects that cannot be made.
    struct Fault {
        const char* Name;
        void (*Arrange)();
    };
    const Fault faults[] = {
        {"events", [] { win32::FailNext(win32::Operation::CreateEvent, ERROR_NO_SYSTEM_RESOURCES); }},
        {"the window thread", [] { win32::FailNext(win32::Operation::CreateThread, ERROR_NO_SYSTEM_RESOURCES); }},
        {"the window",
         [] { user32::FailNext(user32::Operation::CreateWindow, ERROR_NOT_ENOUGH_MEMORY); }},
        {"the window class",
         [] { user32::FailNext(user32::Operation::RegisterClass, ERROR_NOT_ENOUGH_MEMORY); }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.Name);
        f.Arrange();
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        EXPECT_EQ(ErrorText(), "No sufficient system resource\n");
        win32::ClearFailures();
    }
    // Each failure undid what it had made: the next init succeeds (a window
    // class left registered would refuse its window).
    EXPECT_EQ(driver->init(nullptr), ASIOTrue) << ErrorText();
    EXPECT_EQ(ErrorText(), "No sufficient system resource\n") << "a success leaves the last text";
    Release();
    EXPECT_EQ(ProgramHandles(), handles);
    ob::DestroyProcess(other);
}

TEST_F(AsioDriverLifeTest, OneHostSystemWide)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);

    // Another host process with a driver object of its own.
    PEPROCESS other = ob::CreateProcess("otherhost.exe");
    win32::RunInProcess(other, "other", [&] {
        // The test binary holds one copy of the driver's globals, so the
        // other process's object is made while ours is parked.
        CUnknown* unknown = new CItfAsioDriver(nullptr);
        IASIO* driver = nullptr;
        unknown->NonDelegatingQueryInterface(CLSID_AsioDriver, reinterpret_cast<void**>(&driver));
        EXPECT_EQ(driver->init(nullptr), ASIOFalse);
        char text[124] = {};
        driver->getErrorMessage(text);
        EXPECT_STREQ(text, "Used by another ASIO host\n");
        driver->Release();
    });
    EXPECT_EQ(ob::HandleCount(other), 0u) << "the other host kept nothing";
    ob::DestroyProcess(other);

    // Ours is undisturbed, attached, and its host mutex goes with it.
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
    HANDLE active = OpenEventW(SYNCHRONIZE, FALSE, AsioActiveEventName);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_OBJECT_0) << "a host is attached";
    Release();
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_TIMEOUT) << "detached";
    CloseHandle(active);
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, AsioHostMutexName), nullptr);
}

TEST_F(AsioDriverLifeTest, AnAbsentSelectionFallsToTheFirstDeviceByName)
{
    // Names are the devices' serial-number strings.
    PluggedDevice& later = PlugDevice(Fenlow6x2, {.serial = u"FL7ZZZ"});
    PluggedDevice& earlier = PlugDevice(Fenlow2x2, {.serial = u"FL7AAA"});
    SetStoredSelected(u"USB\\VID_3A7C&PID_0C91&MI_00\\GONE-AND-A-LONGER-ID-THAN-ANY");
    ASSERT_NE(Init(), nullptr);
    EXPECT_EQ(StoredSelected(), earlier.InstanceId());
    LONG inputs = 0, outputs = 0;
    EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 2);
    Release();

    // A shorter ID stored over a longer one is read whole, without the old tail.
    SetStoredSelected(later.InstanceId());
    ASSERT_NE(Init(), nullptr);
    EXPECT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
    EXPECT_EQ(inputs, 6);
    EXPECT_EQ(StoredSelected(), later.InstanceId());
}

TEST_F(AsioDriverLifeTest, TheStoredRateIsClampedIntoTheDeviceRangeButNotRewritten)
{
    PlugDevice(Fenlow2x2Low);   // 44.1 and 48 kHz
    SetStoredRate(96000);
    ASSERT_NE(Init(), nullptr);
    EXPECT_EQ(Rate(Driver), 48000);
    EXPECT_EQ(StoredRate(), 96000u) << "until buffers are made";
    sim::AsioHostOptions options;
    ASSERT_EQ(CreateAll(256, options), ASE_OK);
    EXPECT_EQ(StoredRate(), 48000u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

struct StoredRateCase {
    DWORD Stored;
    DWORD Left;
};

TEST_F(AsioDriverLifeTest, ReleaseLeavesAPcmRateInTheSettings)
{
    PlugDevice(Fenlow2x2);
    const StoredRateCase cases[] = {
        {3072000, 96000}, {2822400, 88200}, {32000, 44100}, {48000, 48000}, {44100, 44100}, {0, 44100},
    };
    for (const StoredRateCase& c : cases) {
        SCOPED_TRACE(c.Stored);
        SetStoredRate(44100);
        ASSERT_NE(Init(), nullptr);
        SetStoredRate(c.Stored);
        Release();
        EXPECT_EQ(StoredRate(), c.Left);
    }
}

TEST_F(AsioDriverLifeTest, OnlyAnObjectThatWasInitialisedNormalisesTheStoredRate)
{
    // A DSD host runs and has stored its clock. Another host process makes
    // a driver object of its own: to list the driver's name, or to init it
    // (refused: the driver is in use). Neither touches the running host's
    // rate on its way out.
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    SetStoredRate(3072000);
    struct Row {
        const char* name;
        bool init;
    };
    const Row rows[] = {{"listed for its name", false}, {"init refused", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        UseDriverFromOtherProgram("otherhost.exe", row.init);
        EXPECT_EQ(StoredRate(), 3072000u);
    }
    // The running host's own release does.
    Release();
    EXPECT_EQ(StoredRate(), 96000u);
}

TEST_F(AsioDriverLifeTest, AConstructionThatRunsOutOfMemoryLeavesTheProcessFreeToTryAgain)
{
    // Each allocation of the construction in turn fails, until one runs
    // through without a failure: no exception leaves the creation function,
    // and a failed one leaves the process free to make the next object.
    PlugDevice(Fenlow2x2);
    for (uint64_t nth = 1;; ++nth) {
        SCOPED_TRACE(nth);
        HRESULT hr = S_OK;
        CUnknown* unknown = nullptr;
        failnew::FailNthAllocation(nth);
        EXPECT_NO_THROW(unknown = CreateAsioDriverInstance(nullptr, &hr));
        uint64_t failed = failnew::FailedAllocations();
        failnew::FailNthAllocation(0);
        if (unknown == nullptr) {
            EXPECT_EQ(hr, E_OUTOFMEMORY);
        } else {
            IASIO* driver = nullptr;
            EXPECT_EQ(unknown->NonDelegatingQueryInterface(CLSID_AsioDriver, reinterpret_cast<void**>(&driver)),
                      S_OK);
            driver->Release();
        }
        if (failed == 0 || nth == 200)
            break;
    }
    ASSERT_NE(Init(), nullptr) << "a later object is made as usual";
}

TEST_F(AsioDriverLifeTest, TheControlPanelStartsFromItsInstalledPath)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    size_t before = win32::ProcessStarts().size();
    EXPECT_EQ(Driver->controlPanel(), ASE_OK);
    EXPECT_EQ(win32::ProcessStarts().size(), before) << "no path installed: nothing starts";

    const std::u16string path = u"C:\\Program Files\\Quorvix\\Fenlow\\qvfl7asiocpl.exe";
    const std::u16string setup = u"\\Registry\\Machine\\SOFTWARE\\Quorvix\\Fenlow Driver Setup";
    ASSERT_EQ(reg::CreateKey(setup), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(setup, u"ControlPanel", REG_SZ, path.data(), path.size() * sizeof(WCHAR)),
              STATUS_SUCCESS);
    EXPECT_EQ(Driver->controlPanel(), ASE_OK) << "a path that is no program";
    std::vector<win32::ProcessStart> starts = win32::ProcessStarts();
    ASSERT_EQ(starts.size(), before + 1);
    EXPECT_EQ(starts.back().ApplicationName, path);
    EXPECT_EQ(starts.back().CreationFlags, DWORD(CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS));

    // A text of the whole buffer without a terminator is read no further.
    std::u16string full(ControlPanelPathBytes / sizeof(WCHAR), u'x');
    ASSERT_EQ(reg::SetValue(setup, u"ControlPanel", REG_SZ, full.data(), full.size() * sizeof(WCHAR)),
              STATUS_SUCCESS);
    EXPECT_EQ(Driver->controlPanel(), ASE_OK);
    starts = win32::ProcessStarts();
    ASSERT_EQ(starts.size(), before + 2);
    EXPECT_EQ(starts.back().ApplicationName, full);
    // Another type is no path.
    DWORD number = 1;
    ASSERT_EQ(reg::SetValue(setup, u"ControlPanel", REG_DWORD, &number, sizeof number), STATUS_SUCCESS);
    EXPECT_EQ(Driver->controlPanel(), ASE_OK);
    EXPECT_EQ(win32::ProcessStarts().size(), before + 2);
}

}  // namespace
}  // namespace asiodrivertest
