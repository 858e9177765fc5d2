// The panel's worker threads: the processor count that sizes the registry
// watcher, the registry watcher's reports of a change, and the host watcher's
// side of the attach protocol with the ASIO driver.
#include "panel_fixture.h"

#include "watchers.h"

namespace paneltest {
namespace {

class WatcherTest : public ControlPanelTest {
protected:
    void SetUp() override
    {
        ControlPanelTest::SetUp();
        Settings.GetSamplingRate();     // the settings key with its defaults
    }

    // A window of this thread that counts the WM_APP messages it gets.
    HWND CountingWindow()
    {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_APP)
                ++Received;
            return DefWindowProcW(h, m, w, l);
        };
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = u"WatcherTestWindow";
        RegisterClassExW(&wc);
        Received = 0;
        return CreateWindowExW(0, u"WatcherTestWindow", u"", 0, 0, 0, 0, 0, nullptr, nullptr, wc.hInstance, nullptr);
    }
    // Dispatches what has come, letting the watchers run in between.
    static void Pump()
    {
        for (int i = 0; i < 20; ++i) {
            Pass(5);
            MSG msg;
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&msg);
        }
    }

    static inline int Received = 0;
};

struct ThreadCase {
    unsigned Cores;
    unsigned Threads;
    bool Hidden;        // no GetLogicalProcessorInformation
    bool QueryFails;
    LONG Result;
    int Reports;        // per change: threadCount + 1
};

TEST_F(WatcherTest, EveryWatcherThreadReportsEachChange)
{
    const ThreadCase cases[] = {
        {8, 1, false, false, 0, 9},
        {4, 2, false, false, 0, 9},
        {1, 1, false, false, 0, 2},
        {32, 1, false, false, 0, 17},    // clamped to 16 + 1
        {8, 1, true, false, 1, 2},       // no count: 0, clamped to 1
        {8, 1, false, true, 3, 2},
    };
    HWND window = CountingWindow();
    ASSERT_NE(window, nullptr);
    char16_t name = u'a';
    for (const ThreadCase& c : cases) {
        win32::SetProcessorTopology(c.Cores, c.Threads);
        win32::ClearSystemExportFaults();
        if (c.Hidden)
            win32::HideSystemExport("GetLogicalProcessorInformation");
        if (c.QueryFails)
            win32::FailNextProcessorQuery(ERROR_GEN_FAILURE);
        CRegistryNotify watcher;
        EXPECT_EQ(CountLogicalProcessors(&watcher.threadCount), c.Result) << c.Cores;
        watcher.target = window;
        ASSERT_EQ(watcher.Start(), 0u);
        EXPECT_EQ(static_cast<int>(watcher.threads.size()), c.Reports);
        Pass(20);
        Received = 0;
        Settings.SetSamplingRate(48000 + c.Cores);
        Pump();
        EXPECT_EQ(Received, c.Reports) << c.Cores << "x" << c.Threads;
        // A change below the key counts too (the subtree is watched).
        Received = 0;
        reg::CreateKey(reg::CurrentUserPath() + u"\\" + DriverSettingsKey + u"\\below" + name++);
        Pump();
        EXPECT_EQ(Received, c.Reports);
        watcher.Stop();     // returns: closing each thread's key ends its wait
        EXPECT_TRUE(watcher.threads.empty());
    }
    DestroyWindow(window);
}

TEST_F(WatcherTest, AWatcherThatCannotMakeItsThreadsReportsWhy)
{
    // The first, the second or the last thread cannot be made: the watcher
    // reports why, keeps none of its threads, and the ones it made end.
    for (int made : {0, 1, 2}) {
        SCOPED_TRACE(made);
        CRegistryNotify watcher;
        watcher.threadCount = 3;
        uint64_t before = win32::GetCounters().ThreadsCreated;
        win32::FailNext(win32::Operation::CreateThread, ERROR_NOT_ENOUGH_MEMORY, 1, made);
        EXPECT_EQ(watcher.Start(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
        EXPECT_TRUE(watcher.threads.empty());
        EXPECT_EQ(win32::GetCounters().ThreadsCreated - before, uint64_t(made));
        watcher.Stop();
        win32::ClearFailures();
    }
    EXPECT_EQ(ProgramHandles(), 0u) << "every thread made was closed";
}

TEST_F(WatcherTest, TheHostWatcherNormalisesADsdClockWhenTheHostGoes)
{
    struct Case {
        DWORD Left;
        DWORD After;
    } const cases[] = {{5644800, 176400}, {3072000, 96000}, {48000, 48000}};
    for (const Case& c : cases) {
        PanelShared shared;
        shared.deviceAccess = CreateDeviceAccessMutex();
        HostWatcherState state;
        FakeAsioHost& host = AttachHost();
        Settings.SetSamplingRate(c.Left);
        ASSERT_TRUE(StartHostWatcher(&state, &shared));
        Pass(50);
        // The host holds the driver: the watcher waits and touches nothing.
        EXPECT_EQ(Settings.GetSamplingRate(), c.Left);
        FakeListener& driver = Listen();
        host.Detach();
        Pass(50);
        EXPECT_EQ(Settings.GetSamplingRate(), c.After);
        EXPECT_EQ(driver.Signalled(), c.Left != c.After);
        StopHostWatcher(&state);
        CloseHandle(shared.deviceAccess);
        Host.reset();
        Listener.reset();
    }
}

TEST_F(WatcherTest, AHostThatEndsWithoutLettingGoIsNoticed)
{
    PanelShared shared;
    shared.deviceAccess = CreateDeviceAccessMutex();
    HostWatcherState state;
    ASSERT_TRUE(StartHostWatcher(&state, &shared));
    Pass(50);
    // With no host the watcher passed at once and reset the event.
    HANDLE active = CreateEventW(nullptr, TRUE, FALSE, AsioActiveEventName);
    EXPECT_EQ(WaitForSingleObject(active, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    FakeAsioHost& host = AttachHost();
    Settings.SetSamplingRate(3072000);
    Pass(50);
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_OBJECT_0);
    EXPECT_EQ(Settings.GetSamplingRate(), 3072000u);
    // The host's thread ends holding AsioAttachedMutex: abandoned.
    host.Detach(true);
    Pass(50);
    EXPECT_EQ(Settings.GetSamplingRate(), 96000u);
    EXPECT_EQ(WaitForSingleObject(active, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    StopHostWatcher(&state);
    CloseHandle(active);
    CloseHandle(shared.deviceAccess);
}

TEST_F(WatcherTest, StoppingWhileAHostIsAttachedLeavesItsEventSet)
{
    PanelShared shared;
    shared.deviceAccess = CreateDeviceAccessMutex();
    AttachHost();
    HostWatcherState state;
    ASSERT_TRUE(StartHostWatcher(&state, &shared));
    Pass(50);
    StopHostWatcher(&state);
    EXPECT_EQ(state.thread, nullptr);
    HANDLE active = OpenEventW(SYNCHRONIZE, FALSE, AsioActiveEventName);
    ASSERT_NE(active, nullptr);
    EXPECT_EQ(WaitForSingleObject(active, 0), WAIT_OBJECT_0);
    CloseHandle(active);
    CloseHandle(shared.deviceAccess);
}

}  // namespace
}  // namespace paneltest
