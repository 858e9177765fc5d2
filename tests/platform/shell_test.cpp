// The shell's notification area and the tray menu: icons added, modified
// and deleted, their callback messages on a click, the record's versions
// and unterminated texts, icons whose window is gone, the shell's restart,
// and TrackPopupMenu's modal loop with a scripted choice.
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "gdi/gdi.h"
#include "machine/clock.h"
#include "ob/process.h"
#include "shell/shell.h"
#include "support/machine_fixture.h"
#include "user32/wm.h"
#include "win32/win32.h"

namespace {

constexpr char16_t TrayClass[] = u"FenlowTestTray";
constexpr UINT TrayId = 100;
constexpr UINT TrayMessage = 0x8001;
constexpr UINT OpenCommand = 57664;
constexpr UINT ExitCommand = 57665;

struct Event {
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
    DWORD Thread;
};
std::mutex EventsLock;
std::vector<Event> Events;
HMENU TrayMenu = nullptr;
BOOL TrackResult = -1;

// The menu resource of the tray: popup "File" with Open and Exit.
std::vector<WORD> MenuTemplate()
{
    std::vector<WORD> t = {0, 0};
    auto text = [&](std::u16string_view s) {
        for (char16_t c : s)
            t.push_back(c);
        t.push_back(0);
    };
    t.push_back(WORD(MF_POPUP | MF_END));
    text(u"File");
    t.push_back(0);
    t.push_back(WORD(OpenCommand));
    text(u"Open(&O)");
    t.push_back(WORD(MF_END));
    t.push_back(WORD(ExitCommand));
    text(u"Exit(&X)");
    return t;
}

NOTIFYICONDATAW IconData(HWND h, UINT flags, const char16_t* tip)
{
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = h;
    nid.uID = TrayId;
    nid.uFlags = flags;
    nid.uCallbackMessage = TrayMessage;
    nid.hIcon = LoadIconW(nullptr, IDI_APPLICATION);
    for (size_t i = 0; tip != nullptr && tip[i] != 0 && i < 127; ++i)
        nid.szTip[i] = tip[i];
    return nid;
}

// The tray window as the control panel's: the icon's callback posts the
// button-up message to itself, a right button shows the menu, Exit closes.
LRESULT CALLBACK TrayProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    switch (m) {
    case WM_CREATE: {
        NOTIFYICONDATAW nid = IconData(h, NIF_MESSAGE | NIF_TIP | NIF_ICON, u"Quorvix Fenlow Control Panel");
        EXPECT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
        return 0;
    }
    case TrayMessage:
        {
            std::lock_guard<std::mutex> hold(EventsLock);
            Events.push_back(Event{m, w, l, GetCurrentThreadId()});
        }
        if (w == TrayId && (l == WM_LBUTTONUP || l == WM_RBUTTONUP))
            PostMessageW(h, UINT(l), 0, 0);
        return 0;
    case WM_RBUTTONUP: {
        POINT at;
        GetCursorPos(&at);
        std::vector<WORD> t = MenuTemplate();
        TrayMenu = LoadMenuIndirectW(t.data());
        SetForegroundWindow(h);
        TrackResult = TrackPopupMenu(GetSubMenu(TrayMenu, 0), TPM_RIGHTBUTTON, at.x, at.y, 0, h, nullptr);
        PostMessageW(h, WM_NULL, 0, 0);
        DestroyMenu(TrayMenu);
        return 0;
    }
    case WM_COMMAND:
        {
            std::lock_guard<std::mutex> hold(EventsLock);
            Events.push_back(Event{m, w, l, GetCurrentThreadId()});
        }
        if (LOWORD(w) == ExitCommand)
            PostMessageW(h, WM_CLOSE, 0, 0);
        return 0;
    case WM_DESTROY: {
        NOTIFYICONDATAW nid = IconData(h, NIF_MESSAGE, nullptr);
        Shell_NotifyIconW(NIM_DELETE, &nid);
        PostQuitMessage(0);
        return 0;
    }
    default:
        if (m >= 0xC000) {
            std::lock_guard<std::mutex> hold(EventsLock);
            Events.push_back(Event{m, w, l, GetCurrentThreadId()});
        }
        return DefWindowProcW(h, m, w, l);
    }
}

class ShellTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        {
            std::lock_guard<std::mutex> hold(EventsLock);
            Events.clear();
        }
        Program = ob::CreateProcess("qvfl7asiocpl.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = TrayProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = TrayClass;
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void TearDown() override
    {
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    // The tray's UI thread: creates the hidden tool window and pumps until it is destroyed.
    void StartTray()
    {
        Ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<ShellTest*>(p);
                self->Tray = CreateWindowExW(WS_EX_TOOLWINDOW, TrayClass, u"Global\\{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}",
                                             0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
                SetEvent(self->Ready);
                MSG msg;
                while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                return 0;
            },
            this, 0, &ThreadId);
        ASSERT_EQ(WaitForSingleObject(Ready, INFINITE), WAIT_OBJECT_0);
    }
    void StopTray()
    {
        if (IsWindow(Tray))
            PostMessageW(Tray, WM_CLOSE, 0, 0);
        EXPECT_EQ(WaitForSingleObject(Thread, INFINITE), WAIT_OBJECT_0);
        CloseHandle(Thread);
        CloseHandle(Ready);
    }
    std::vector<Event> TakeEvents()
    {
        std::lock_guard<std::mutex> hold(EventsLock);
        std::vector<Event> out;
        out.swap(Events);
        return out;
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
    HWND Tray = nullptr;
    HANDLE Ready = nullptr;
    HANDLE Thread = nullptr;
    DWORD ThreadId = 0;
};

TEST_F(ShellTest, AnIconIsAddedModifiedAndDeletedAndItsTipIsCut)
{
    StartTray();
    std::vector<shell::IconInfo> icons = shell::Icons();
    ASSERT_EQ(icons.size(), 1u);
    EXPECT_EQ(icons[0].Window, Tray);
    EXPECT_EQ(icons[0].Id, TrayId);
    EXPECT_EQ(icons[0].CallbackMessage, TrayMessage);
    EXPECT_EQ(icons[0].Tip, u"Quorvix Fenlow Control Panel");
    EXPECT_EQ(icons[0].Flags, UINT(NIF_MESSAGE | NIF_TIP | NIF_ICON));
    EXPECT_NE(icons[0].Icon, nullptr);

    NOTIFYICONDATAW nid = IconData(Tray, NIF_MESSAGE | NIF_TIP, u"x");
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &nid)) << "the same window and ID twice";
    // A tip of 128 characters with no terminator: the shell keeps 128 and reads no further.
    for (WCHAR& c : nid.szTip)
        c = u'T';
    nid.uFlags = NIF_TIP;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &nid));
    shell::IconInfo icon;
    ASSERT_TRUE(shell::FindIcon(Tray, TrayId, &icon));
    EXPECT_EQ(icon.Tip, std::u16string(128, u'T'));
    EXPECT_EQ(icon.CallbackMessage, TrayMessage) << "fields not in uFlags stay";

    // Records the shell does not know, and windows that do not exist, are refused.
    NOTIFYICONDATAW odd = IconData(Tray, NIF_TIP, u"odd");
    odd.cbSize = 500;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &odd));
    NOTIFYICONDATAW v1 = IconData(Tray, NIF_TIP, u"first version");
    v1.cbSize = NOTIFYICONDATAW_V1_SIZE;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &v1));
    ASSERT_TRUE(shell::FindIcon(Tray, TrayId, &icon));
    EXPECT_EQ(icon.Tip, u"first version");
    NOTIFYICONDATAW stranger = IconData(reinterpret_cast<HWND>(uintptr_t(0x4444)), NIF_TIP, u"");
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, &stranger));
    NOTIFYICONDATAW other = IconData(Tray, NIF_TIP, u"");
    other.uID = 7;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &other));

    // The shell busy while it starts: the first tries fail, a later one is taken.
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    shell::FailNextNotifyIcon(2);
    nid = IconData(Tray, NIF_MESSAGE | NIF_TIP, u"again");
    int tries = 0;
    while (!Shell_NotifyIconW(NIM_ADD, &nid) && ++tries < 5)
        Sleep(1000);
    EXPECT_EQ(tries, 2);
    EXPECT_EQ(shell::Icons().size(), 1u);

    StopTray();
    EXPECT_TRUE(shell::Icons().empty()) << "WM_DESTROY deleted it";
}

TEST_F(ShellTest, AClickPostsTheCallbackMessageAndTheTrayMenuReturnsTheChoice)
{
    StartTray();
    ASSERT_TRUE(shell::ClickIcon(Tray, TrayId, shell::Button::Left));
    Sleep(1);
    std::vector<Event> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].WParam, TrayId);
    EXPECT_EQ(events[0].LParam, LPARAM(WM_LBUTTONDOWN));
    EXPECT_EQ(events[1].LParam, LPARAM(WM_LBUTTONUP));
    EXPECT_EQ(events[1].Thread, ThreadId) << "delivered on the window's own thread";
    POINT cursor;
    GetCursorPos(&cursor);
    shell::IconInfo icon;
    ASSERT_TRUE(shell::FindIcon(Tray, TrayId, &icon));
    EXPECT_EQ(cursor.x, icon.At.x) << "the cursor is on the icon";

    // Right click: the menu is up, modal on the tray's thread, with the template's items.
    ASSERT_TRUE(shell::ClickIcon(Tray, TrayId, shell::Button::Right));
    user32::ActiveMenuInfo menu;
    ASSERT_TRUE(user32::WaitForMenu(&menu, 1000));
    EXPECT_EQ(menu.Owner, Tray);
    EXPECT_EQ(menu.ThreadId, ThreadId);
    EXPECT_EQ(menu.At.x, icon.At.x);
    ASSERT_EQ(menu.Items.size(), 2u);
    EXPECT_EQ(menu.Items[0].Text, u"Open(&O)");
    EXPECT_EQ(menu.Items[0].Id, OpenCommand);
    EXPECT_EQ(menu.Items[1].Text, u"Exit(&X)");
    EXPECT_FALSE(user32::ChooseMenuItem(4711)) << "no such item";
    TakeEvents();
    ASSERT_TRUE(user32::ChooseMenuItem(ExitCommand));
    // Exit: WM_COMMAND, WM_CLOSE, WM_DESTROY deletes the icon, the loop ends.
    EXPECT_EQ(WaitForSingleObject(Thread, INFINITE), WAIT_OBJECT_0);
    events = TakeEvents();
    bool command = false;
    for (const Event& e : events)
        command = command || (e.Message == WM_COMMAND && LOWORD(e.WParam) == ExitCommand);
    EXPECT_TRUE(command);
    EXPECT_EQ(TrackResult, TRUE);
    EXPECT_FALSE(IsMenu(TrayMenu));
    EXPECT_TRUE(shell::Icons().empty());
    CloseHandle(Thread);
    CloseHandle(Ready);
}

TEST_F(ShellTest, AMenuWhoseOwnerIsNotInFrontStaysUpOnAClickOutside)
{
    HWND owner = CreateWindowExW(0, TrayClass, u"front", 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleW(nullptr),
                                 nullptr);
    HMENU popup = CreatePopupMenu();
    ASSERT_TRUE(AppendMenuW(popup, MF_STRING, OpenCommand, u"Open(&O)"));
    ASSERT_TRUE(AppendMenuW(popup, MF_STRING | MF_GRAYED, ExitCommand, u"Exit(&X)"));
    struct Choice {
        HMENU Menu;
        HWND Owner;
        UINT Result;
    } choice{popup, owner, 0};
    HANDLE other = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* c = static_cast<Choice*>(p);
            // A window of this thread owns the menu; it is not in front.
            HWND mine = CreateWindowExW(0, TrayClass, u"mine", 0, 0, 0, 0, 0, nullptr, nullptr,
                                        GetModuleHandleW(nullptr), nullptr);
            c->Result = UINT(TrackPopupMenu(c->Menu, TPM_RETURNCMD | TPM_NONOTIFY, 10, 10, 0, mine, nullptr));
            DestroyWindow(mine);
            return 0;
        },
        &choice, 0, nullptr);
    SetForegroundWindow(owner);
    user32::ActiveMenuInfo menu;
    ASSERT_TRUE(user32::WaitForMenu(&menu, 1000));
    EXPECT_FALSE(user32::DismissMenu());
    EXPECT_FALSE(user32::ChooseMenuItem(ExitCommand)) << "a grayed item cannot be chosen";
    EXPECT_TRUE(user32::ChooseMenuItem(OpenCommand));
    EXPECT_EQ(WaitForSingleObject(other, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(choice.Result, OpenCommand);
    CloseHandle(other);
    EXPECT_TRUE(DestroyMenu(popup));
    DestroyWindow(owner);
}

TEST_F(ShellTest, AnIconOutlivesItsWindowUntilClickedAndTheShellsRestartIsAnnounced)
{
    StartTray();
    NOTIFYICONDATAW nid = IconData(Tray, NIF_MESSAGE | NIF_TIP, u"version 4");
    nid.uID = 5;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    nid.uVersion = NOTIFYICON_VERSION_4;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_SETVERSION, &nid));
    TakeEvents();
    ASSERT_TRUE(shell::ClickIcon(Tray, 5, shell::Button::Left));
    Sleep(1);
    std::vector<Event> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(LOWORD(events[1].LParam), WM_LBUTTONUP) << "version 4: the event in the low word";
    EXPECT_EQ(HIWORD(events[1].LParam), 5u) << "and the ID in the high word";

    // The shell restarts: icons are gone and every top-level window hears "TaskbarCreated".
    UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    EXPECT_EQ(created, RegisterWindowMessageW(u"taskbarcreated"));
    shell::RestartShell();
    EXPECT_TRUE(shell::Icons().empty());
    Sleep(1);
    events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].Message, created);
    EXPECT_EQ(events[0].Thread, ThreadId);

    // A window that goes without deleting its icon leaves it behind until the pointer finds it gone.
    nid = IconData(Tray, NIF_MESSAGE | NIF_TIP, u"ghost");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    nid.uID = 6;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &nid));
    HWND tray = Tray;
    PostMessageW(Tray, WM_QUIT, 0, 0);      // the loop ends without WM_DESTROY's clean-up
    EXPECT_EQ(WaitForSingleObject(Thread, INFINITE), WAIT_OBJECT_0);
    ASSERT_EQ(shell::Icons().size(), 2u);
    EXPECT_FALSE(shell::Icons()[0].WindowAlive);
    EXPECT_FALSE(shell::ClickIcon(tray, 6));
    EXPECT_EQ(shell::Icons().size(), 1u);
    CloseHandle(Thread);
    CloseHandle(Ready);
}

// A picture of the screen: the taskbar along the bottom with the icon in
// its notification area, the icon's tip while the pointer rests on it, the
// tray menu while TrackPopupMenu tracks it (no tip then), and nothing of the
// icon once it is deleted.
class ShellPictureTest : public ShellTest {
protected:
    // The screen as a picture shows it, 0xAARRGGBB per pixel.
    struct Screen {
        gdi::DecodedImage Image;
        uint32_t At(LONG x, LONG y) const
        {
            const uint8_t* p = &Image.Bgra[(size_t(y) * size_t(Image.Width) + size_t(x)) * 4];
            return uint32_t(p[3]) << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
        }
    };
    Screen Take(const char* name)
    {
        std::filesystem::path file = folder() / name;
        EXPECT_TRUE(gdi::SaveScreenPng(file));
        if (const char* keep = std::getenv("FENLOW_PICTURES"))
            gdi::SaveScreenPng(std::filesystem::path(keep) / name);
        std::ifstream in(file, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        Screen s;
        EXPECT_TRUE(gdi::DecodePng(bytes.data(), bytes.size(), &s.Image));
        EXPECT_EQ(s.Image.Width, 1920);
        EXPECT_EQ(s.Image.Height, 1080);
        return s;
    }
    // Every opaque pixel of the shell's copy of the icon, at its place.
    static size_t IconPixelsShown(const Screen& s, const shell::IconInfo& icon, const shell::IconImage& image)
    {
        size_t shown = 0;
        for (LONG y = 0; y < image.Height; ++y)
            for (LONG x = 0; x < image.Width; ++x) {
                uint32_t v = image.Bgra[size_t(y) * size_t(image.Width) + size_t(x)];
                if (v >> 24 != 0xFF)
                    continue;
                shown += s.At(icon.At.x - image.Width / 2 + x, icon.At.y - image.Height / 2 + y) == v;
            }
        return shown;
    }
};

constexpr uint32_t DesktopPixel = 0xFF0063B1;   // RGB(0, 99, 177)
constexpr uint32_t TaskbarPixel = 0xFF202020;
constexpr uint32_t TipPixel = 0xFFF9F9F9;
constexpr uint32_t MenuPixel = 0xFFF2F2F2;

// A 32 x 32 icon: a transparent frame of 8 pixels around an opaque red
// square whose top-left quarter is green. At 16 pixels the shell shows a
// transparent frame of 4 around an 8 x 8 square, green in its 4 x 4 corner.
HICON TestIcon()
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 32;
    info.bmiHeader.biHeight = -32;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP color = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    auto* p = static_cast<uint32_t*>(bits);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            bool inside = x >= 8 && x < 24 && y >= 8 && y < 24;
            bool corner = inside && x < 16 && y < 16;
            p[y * 32 + x] = !inside ? 0 : corner ? 0xFF00FF00u : 0xFFFF0000u;
        }
    HBITMAP mask = CreateBitmap(32, 32, 1, 1, nullptr);
    ICONINFO ii{TRUE, 0, 0, mask, color};
    HICON icon = CreateIconIndirect(&ii);
    DeleteObject(mask);
    DeleteObject(color);
    return icon;
}

TEST_F(ShellPictureTest, TheTaskbarShowsTheIconItsTipAndTheTrackedMenu)
{
    StartTray();
    // A system icon has no pixels on this machine; the tray's own picture
    // goes in by NIM_MODIFY, and the shell keeps its copy.
    EXPECT_FALSE(shell::IconPicture(Tray, TrayId, nullptr));
    NOTIFYICONDATAW change = IconData(Tray, NIF_ICON, nullptr);
    change.hIcon = TestIcon();
    ASSERT_NE(change.hIcon, nullptr);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &change));
    ASSERT_TRUE(DestroyIcon(change.hIcon));
    shell::IconInfo icon;
    ASSERT_TRUE(shell::FindIcon(Tray, TrayId, &icon));
    shell::IconImage image;
    ASSERT_TRUE(shell::IconPicture(Tray, TrayId, &image));
    ASSERT_EQ(image.Width, shell::IconSide);
    ASSERT_EQ(image.Height, shell::IconSide);
    for (LONG y = 0; y < 16; ++y)
        for (LONG x = 0; x < 16; ++x) {
            bool inside = x >= 4 && x < 12 && y >= 4 && y < 12;
            uint32_t expected = !inside ? 0 : x < 8 && y < 8 ? 0xFF00FF00u : 0xFFFF0000u;
            ASSERT_EQ(image.Bgra[size_t(y) * 16 + size_t(x)], expected) << x << ", " << y;
        }
    const size_t opaque = 64;
    EXPECT_EQ(icon.At.y, 1080 - shell::TaskbarHeight / 2) << "the icon sits in the taskbar";
    // Where a tip of the icon would be: above the taskbar, over the icon.
    const LONG tipY = 1080 - shell::TaskbarHeight - 12;

    user32::MoveCursor(POINT{10, 10});
    Screen away = Take("shell-away.png");
    EXPECT_EQ(away.At(10, 10), DesktopPixel);
    EXPECT_EQ(away.At(10, 1075), TaskbarPixel);
    EXPECT_EQ(away.At(1919, 1080 - shell::TaskbarHeight + 2), TaskbarPixel);
    EXPECT_EQ(IconPixelsShown(away, icon, image), opaque);
    EXPECT_EQ(away.At(icon.At.x, tipY), DesktopPixel) << "no tip while the pointer is elsewhere";

    ASSERT_TRUE(shell::PointAtIcon(Tray, TrayId));
    Screen pointed = Take("shell-tip.png");
    EXPECT_EQ(pointed.At(icon.At.x, tipY), TipPixel);
    EXPECT_EQ(IconPixelsShown(pointed, icon, image), opaque);

    // The right click opens the menu at the cursor; up from the bottom edge.
    ASSERT_TRUE(shell::ClickIcon(Tray, TrayId, shell::Button::Right));
    user32::ActiveMenuInfo menu;
    ASSERT_TRUE(user32::WaitForMenu(&menu, 1000));
    Screen menuUp = Take("shell-menu.png");
    EXPECT_EQ(menuUp.At(icon.At.x + 5, icon.At.y - 5), MenuPixel);
    EXPECT_EQ(menuUp.At(icon.At.x + 5, icon.At.y + 5), TaskbarPixel) << "the menu ends at the cursor";
    EXPECT_EQ(menuUp.At(icon.At.x - 5, icon.At.y - 30), DesktopPixel) << "and begins at it";
    EXPECT_NE(menuUp.At(icon.At.x, tipY), TipPixel) << "no tip while a menu is up";
    ASSERT_TRUE(user32::DismissMenu());

    NOTIFYICONDATAW nid = IconData(Tray, NIF_MESSAGE, nullptr);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &nid));
    EXPECT_FALSE(shell::IconPicture(Tray, TrayId, nullptr));
    Screen gone = Take("shell-gone.png");
    for (LONG y = icon.At.y - shell::IconSide / 2; y < icon.At.y + shell::IconSide / 2; ++y)
        for (LONG x = icon.At.x - shell::IconSide / 2; x < icon.At.x + shell::IconSide / 2; ++x)
            ASSERT_EQ(gone.At(x, y), TaskbarPixel) << x << ", " << y;
    EXPECT_NE(gone.At(icon.At.x, tipY), TipPixel) << "a deleted icon has no tip";
    StopTray();
}

}  // namespace
