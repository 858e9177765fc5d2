// WM_DEVICECHANGE for device interfaces: a window registered for one class
// hears that class's interfaces arrive when a device starts and go when it
// is removed, on its own thread, with the interface's device path; other
// classes, unregistered and destroyed windows hear nothing.
#include <mutex>
#include <string>
#include <vector>

#include <dbt.h>
#include <ksmedia.h>
#include <windows.h>

#include "ob/process.h"
#include "pnp_driver_fixture.h"
#include "user32/wm.h"
#include "win32/win32.h"

namespace {

struct Broadcast {
    WPARAM Event;
    DWORD DeviceType;
    GUID Class;
    std::u16string Name;
    DWORD Size;
    DWORD Thread;
};
std::mutex HeardLock;
std::vector<Broadcast> Heard;

LRESULT CALLBACK ListenerProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (m == WM_DEVICECHANGE && l != 0) {
        // The record lives only while the message is sent: copy it now.
        auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(l);
        Broadcast b{w, header->dbch_devicetype, {}, {}, header->dbch_size, GetCurrentThreadId()};
        if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
            auto* iface = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(l);
            b.Class = iface->dbcc_classguid;
            b.Name = iface->dbcc_name;
        }
        std::lock_guard<std::mutex> hold(HeardLock);
        Heard.push_back(b);
        return TRUE;
    }
    return DefWindowProcW(h, m, w, l);
}

std::vector<Broadcast> TakeHeard()
{
    std::lock_guard<std::mutex> hold(HeardLock);
    std::vector<Broadcast> out;
    out.swap(Heard);
    return out;
}

class DeviceChangeTest : public PnpDriverTest {
protected:
    void SetUp() override
    {
        PnpDriverTest::SetUp();
        TakeHeard();
        Program = ob::CreateProcess("qvfl7asiocpl.exe");
    }
    void TearDown() override
    {
        if (Program)
            ob::DestroyProcess(Program);
        PnpDriverTest::TearDown();
    }

    // The panel's window thread: registers for KSCATEGORY_AUDIO and pumps.
    struct Listener {
        HWND Window = nullptr;
        HDEVNOTIFY Notify = nullptr;
        DWORD Thread = 0;
        HANDLE Ready = nullptr;
        HANDLE Handle = nullptr;
    };
    void Start(Listener& l)
    {
        win32::ProcessScope scope(Program);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = ListenerProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = u"Listener";
        RegisterClassExW(&wc);
        l.Ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        l.Handle = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* l = static_cast<Listener*>(p);
                l->Window = CreateWindowExW(0, u"Listener", u"panel", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                                            GetModuleHandleW(nullptr), nullptr);
                DEV_BROADCAST_DEVICEINTERFACE_W filter{};
                filter.dbcc_size = sizeof(filter);
                filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
                filter.dbcc_classguid = KSCATEGORY_AUDIO;
                l->Notify = RegisterDeviceNotificationW(l->Window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
                l->Thread = GetCurrentThreadId();
                SetEvent(l->Ready);
                MSG msg;
                while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                    DispatchMessageW(&msg);
                DestroyWindow(l->Window);
                return 0;
            },
            &l, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(l.Ready, INFINITE), WAIT_OBJECT_0);
        ASSERT_NE(l.Notify, nullptr);
    }
    void Stop(Listener& l)
    {
        PostMessageW(l.Window, WM_QUIT, 0, 0);
        win32::ProcessScope scope(Program);
        EXPECT_EQ(WaitForSingleObject(l.Handle, INFINITE), WAIT_OBJECT_0);
        CloseHandle(l.Handle);
        CloseHandle(l.Ready);
    }

    PEPROCESS Program = nullptr;
};

TEST_F(DeviceChangeTest, ARegisteredWindowHearsItsClassArriveAndGo)
{
    Listener l;
    Start(l);
    pnp::DeviceNode* node = AddNode(u"ROOT\\MEDIA\\0000");
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    pnp::FlushInterfaceNotifications();
    std::vector<Broadcast> heard = TakeHeard();
    ASSERT_EQ(heard.size(), 1u) << "the audio interface only, not the realtime one";
    EXPECT_EQ(heard[0].Event, WPARAM(DBT_DEVICEARRIVAL));
    EXPECT_EQ(heard[0].DeviceType, DBT_DEVTYP_DEVICEINTERFACE);
    EXPECT_EQ(heard[0].Class, KSCATEGORY_AUDIO);
    EXPECT_EQ(heard[0].Name, u"\\\\?\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave");
    EXPECT_EQ(heard[0].Size, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (heard[0].Name.size() + 1) * 2);
    EXPECT_EQ(heard[0].Thread, l.Thread) << "sent to the window's own thread";

    ASSERT_EQ(pnp::RemoveDevice(node), STATUS_SUCCESS);
    pnp::FlushInterfaceNotifications();
    heard = TakeHeard();
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].Event, WPARAM(DBT_DEVICEREMOVECOMPLETE));

    // Unregistered: nothing more.
    {
        win32::ProcessScope scope(Program);
        EXPECT_TRUE(UnregisterDeviceNotification(l.Notify));
        EXPECT_FALSE(UnregisterDeviceNotification(l.Notify));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }
    EXPECT_EQ(pnp::ConfigureDevice(AddNode(u"ROOT\\MEDIA\\0001")), STATUS_SUCCESS);
    pnp::FlushInterfaceNotifications();
    EXPECT_TRUE(TakeHeard().empty());
    Stop(l);
    EXPECT_EQ(user32::GetCounters().DeviceBroadcasts, 2u);
}

TEST_F(DeviceChangeTest, AWindowThatIsGoneHearsNothingAndBadFiltersAreRefused)
{
    Listener l;
    Start(l);
    Stop(l);    // its window is destroyed; the registration goes with it
    AddNode(u"ROOT\\MEDIA\\0000");
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    pnp::FlushInterfaceNotifications();
    EXPECT_TRUE(TakeHeard().empty());
    EXPECT_EQ(user32::GetCounters().DeviceBroadcasts, 0u);

    win32::ProcessScope scope(Program);
    HWND h = CreateWindowExW(0, u"Listener", u"", WS_POPUP, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                             nullptr);
    DEV_BROADCAST_HDR shortHeader{4, DBT_DEVTYP_DEVICEINTERFACE, 0};
    EXPECT_EQ(RegisterDeviceNotificationW(h, &shortHeader, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_DATA));
    DEV_BROADCAST_HDR volume{sizeof(DEV_BROADCAST_HDR), DBT_DEVTYP_VOLUME, 0};
    EXPECT_EQ(RegisterDeviceNotificationW(h, &volume, DEVICE_NOTIFY_WINDOW_HANDLE), nullptr);
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof(filter);
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    EXPECT_EQ(RegisterDeviceNotificationW(h, &filter, DEVICE_NOTIFY_SERVICE_HANDLE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(RegisterDeviceNotificationW(reinterpret_cast<HWND>(uintptr_t(0x5555)), &filter, 0), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(h);
}

}  // namespace
