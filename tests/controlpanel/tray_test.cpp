// The control panel program as it runs: the module qvfl7asiocpl started with
// CreateProcessW, its command words, its single instance and the hand-over
// of an open request, the notification-area icon, its menu, and the end of
// the program.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicelist.h"
#include "namedobjects.h"
#include "resource.h"
#include "shell/shell.h"
#include "support/usermode_fixture.h"
#include "user32/wm.h"
#include "win32/modules.h"

namespace {

using namespace usermodetest;

// Where SetUp installs the module and Start launches it. The path contains spaces, which is why
// Start puts it in quotes on the command line.
constexpr char16_t PanelProgram[] = u"C:\\Program Files\\Quorvix\\Fenlow\\qvfl7asiocpl.exe";

// Runs the program in processes of its own and watches it from outside, through window titles,
// posted messages, the icon list and named objects. Start keeps each process handle in Programs,
// and TearDown ends what still runs and closes the handles, so a test must not close them itself.
class TrayTest : public UserModeTest {
protected:
    void SetUp() override
    {
        UserModeTest::SetUp();
        ASSERT_TRUE(win32::InstallFile(FENLOW_MODULE_DIR "/qvfl7asiocpl.so", PanelProgram));
    }
    void TearDown() override
    {
        for (HANDLE p : Programs) {
            // A zero wait tells whether the program has already ended. One still runs when a test
            // leaves it so on purpose or when a failed ASSERT returned early; it is then asked to
            // exit through its tray window, so that it cannot disturb the next test.
            if (WaitForSingleObject(p, 0) != WAIT_OBJECT_0) {
                if (HWND tray = FindWindowW(nullptr, SingleInstanceName))
                    PostMessageW(tray, WM_COMMAND, ID_TRAY_EXIT, 0);
                EXPECT_EQ(WaitForSingleObject(p, 60000), WAIT_OBJECT_0) << "the program did not end";
            }
            CloseHandle(p);
        }
        UserModeTest::TearDown();
    }

    // Starts the program with the word (none for an empty one).
    HANDLE Start(const std::u16string& word)
    {
        // CreateProcessW may write to its command line, so the line is built in a string of its
        // own and passed through data(), never as a literal.
        std::u16string line = u"\"" + std::u16string(PanelProgram) + u"\"";
        if (!word.empty())
            line += u" " + word;
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_TRUE(CreateProcessW(PanelProgram, line.data(), nullptr, nullptr, FALSE,
                                   CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
            << GetLastError();
        CloseHandle(pi.hThread);
        // Tests use Programs.back() for the latest start, so the order of starting matters.
        Programs.push_back(pi.hProcess);
        return pi.hProcess;
    }

    static void Pass(DWORD ms = 50) { Sleep(ms); }

    // Waits until the program's windows have nothing left to do.
    static void Settle()
    {
        // At most 100 rounds of 10 ms, about a second. Running out is not reported as a failure,
        // so the checks after a call must stand on their own.
        for (int i = 0; i < 100; ++i) {
            Pass(10);
            HWND tray = FindWindowW(nullptr, SingleInstanceName);
            // Without a tray window there is nothing to wait for: the program has ended or has not
            // made the window yet. Call WaitForWindow first after a start.
            if (tray == nullptr)
                return;
            DWORD thread = GetWindowThreadProcessId(tray, nullptr);
            // Both conditions are needed: a thread may have an empty queue while it is still
            // working on its last message.
            if (user32::IsWaitingForMessages(thread) && user32::PostedCount(thread) == 0)
                return;
        }
    }

    // Polls every 10 ms and returns null once the time is up, so callers check the result.
    // FindWindowW also finds hidden windows, which the tray window needs.
    static HWND WaitForWindow(const WCHAR* title, DWORD ms = 10000)
    {
        for (DWORD waited = 0; waited < ms; waited += 10) {
            if (HWND h = FindWindowW(nullptr, title))
                return h;
            Pass(10);
        }
        return nullptr;
    }

    // Counts visible top-level windows by title, in any process. The about box has the same title
    // and would be counted too. The callback cannot capture, so the counter travels through the
    // LPARAM.
    static int PanelsOpen()
    {
        int n = 0;
        EnumWindows(
            [](HWND h, LPARAM p) -> BOOL {
                WCHAR title[64] = {};
                GetWindowTextW(h, title, 64);
                if (std::u16string(title) == PanelTitle && IsWindowVisible(h))
                    ++*reinterpret_cast<int*>(p);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&n));
        return n;
    }

    static DWORD ExitCode(HANDLE process)
    {
        // Preset so that a failed query reads as still running and not as an exit code of 0.
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process, &code);
        return code;
    }

    static bool HoldsInstance()
    {
        // Opening never creates the mutex, so success means that some process has it open. The
        // handle is closed at once, or this probe would itself keep the name alive.
        HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, SingleInstanceName);
        if (m == nullptr)
            return false;
        CloseHandle(m);
        return true;
    }

    std::vector<HANDLE> Programs;
};

TEST_F(TrayTest, QuitWithNothingRunningEndsWithoutTakingAnything)
{
    HANDLE p = Start(u"quit");
    ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(HoldsInstance());
    EXPECT_TRUE(shell::Icons().empty());
    EXPECT_EQ(FindWindowW(nullptr, SingleInstanceName), nullptr);
}

TEST_F(TrayTest, NoDialogShowsTheIconOnlyAndQuitEndsIt)
{
    HANDLE first = Start(u"nodialog");
    HWND tray = WaitForWindow(SingleInstanceName);
    ASSERT_NE(tray, nullptr);
    Settle();
    EXPECT_FALSE(IsWindowVisible(tray));
    EXPECT_EQ(PanelsOpen(), 0);
    shell::IconInfo icon{};
    ASSERT_TRUE(shell::FindIcon(tray, TRAY_ICON_ID, &icon));
    EXPECT_EQ(icon.Tip, PanelTitle);
    EXPECT_EQ(icon.CallbackMessage, static_cast<UINT>(WM_TRAY_NOTIFY));
    EXPECT_EQ(icon.Flags & (NIF_MESSAGE | NIF_TIP | NIF_ICON), NIF_MESSAGE | NIF_TIP | NIF_ICON);
    EXPECT_TRUE(HoldsInstance());

    // A second start with "nodialog" simply ends.
    HANDLE second = Start(u"nodialog");
    ASSERT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
    // A timeout on a zero wait means that the first program is still running, untouched by the
    // second start.
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));

    // "quit" tells the running one to end.
    HANDLE quit = Start(u"quit");
    ASSERT_EQ(WaitForSingleObject(quit, 10000), WAIT_OBJECT_0);
    ASSERT_EQ(WaitForSingleObject(first, 10000), WAIT_OBJECT_0);
    // The window is gone by now; its old handle serves only as the key under which the icon was
    // listed.
    EXPECT_FALSE(shell::FindIcon(tray, TRAY_ICON_ID, &icon));
    EXPECT_FALSE(HoldsInstance());
}

TEST_F(TrayTest, AnyOtherWordOpensThePanel)
{
    // Words are compared with their case, so "Quit" opens the panel like any unknown word. A
    // command word still counts after a switch: "/x nodialog" shows no panel and "-v quit" ends at
    // once.
    struct Case {
        const char16_t* Word;
        bool Panel;
    } const cases[] = {{u"", true}, {u"Quit", true}, {u"foo", true}, {u"/x nodialog", false}, {u"-v quit", false}};
    for (const Case& c : cases) {
        HANDLE p = Start(c.Word);
        // This search is case-sensitive as well: it matches "-v quit", which has no window to wait
        // for, but not "Quit", which goes on to the panel checks.
        if (std::u16string(c.Word).find(u"quit") != std::u16string::npos) {
            ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
            continue;
        }
        ASSERT_NE(WaitForWindow(SingleInstanceName), nullptr);
        Settle();
        EXPECT_EQ(PanelsOpen(), c.Panel ? 1 : 0);
        // Each round ends its program, so that the next word meets no running instance and is not
        // handed over.
        PostMessageW(FindWindowW(nullptr, SingleInstanceName), WM_COMMAND, ID_TRAY_EXIT, 0);
        ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(PanelsOpen(), 0);
    }
}

TEST_F(TrayTest, ASecondStartHandsItsOpenRequestToTheFirst)
{
    HANDLE first = Start(u"nodialog");
    HWND tray = WaitForWindow(SingleInstanceName);
    ASSERT_NE(tray, nullptr);
    Settle();

    // Another program's window is in front when the second start comes.
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = u"TrayTestFront";
    RegisterClassExW(&wc);
    HWND front = CreateWindowExW(0, u"TrayTestFront", u"front", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 100, 100,
                                 nullptr, nullptr, wc.hInstance, nullptr);
    ASSERT_TRUE(SetForegroundWindow(front));

    HANDLE second = Start(u"");
    ASSERT_EQ(WaitForSingleObject(second, 10000), WAIT_OBJECT_0);
    HWND panel = WaitForWindow(PanelTitle);
    ASSERT_NE(panel, nullptr);
    Settle();
    EXPECT_EQ(PanelsOpen(), 1);
    DWORD pid = 0;
    GetWindowThreadProcessId(panel, &pid);
    // The panel belongs to the first process: the second only passed its request on and had
    // already ended.
    EXPECT_EQ(pid, GetProcessId(first));

    // Closing the panel brings the remembered window back to the front.
    PostMessageW(panel, WM_COMMAND, MAKEWPARAM(IDC_CLOSE_BUTTON, BN_CLICKED), 0);
    Settle();
    EXPECT_EQ(PanelsOpen(), 0);
    EXPECT_EQ(GetForegroundWindow(), front);
    MSG msg;
    // The front window belongs to this thread, which runs no message loop, so what focus changes
    // queued for it is handled here before it is destroyed.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
        DispatchMessageW(&msg);
    DestroyWindow(front);
}

TEST_F(TrayTest, TheIconOpensThePanelOnceAndItsMenuEndsTheProgram)
{
    HANDLE p = Start(u"nodialog");
    HWND tray = WaitForWindow(SingleInstanceName);
    ASSERT_NE(tray, nullptr);
    Settle();
    ASSERT_TRUE(shell::ClickIcon(tray, TRAY_ICON_ID, shell::Button::Left));
    HWND panel = WaitForWindow(PanelTitle);
    ASSERT_NE(panel, nullptr);
    Settle();
    // A second click raises the open panel instead of opening another.
    ASSERT_TRUE(shell::ClickIcon(tray, TRAY_ICON_ID, shell::Button::Left));
    Settle();
    EXPECT_EQ(PanelsOpen(), 1);
    EXPECT_EQ(GetForegroundWindow(), panel);

    // The panel is closed before the right click, so the menu is tested with only the icon
    // showing.
    PostMessageW(panel, WM_COMMAND, MAKEWPARAM(IDC_CLOSE_BUTTON, BN_CLICKED), 0);
    Settle();
    ASSERT_TRUE(shell::ClickIcon(tray, TRAY_ICON_ID, shell::Button::Right));
    user32::ActiveMenuInfo menu;
    ASSERT_TRUE(user32::WaitForMenu(&menu, 5000));
    ASSERT_EQ(menu.Items.size(), 2u);
    EXPECT_EQ(menu.Items[0].Text, u"Open(&O)");
    EXPECT_EQ(menu.Items[0].Id, static_cast<UINT_PTR>(ID_TRAY_OPEN));
    EXPECT_EQ(menu.Items[1].Text, u"Exit(&X)");
    EXPECT_EQ(menu.Items[1].Id, static_cast<UINT_PTR>(ID_TRAY_EXIT));
    EXPECT_EQ(menu.Flags & TPM_RIGHTBUTTON, TPM_RIGHTBUTTON);
    ASSERT_TRUE(user32::ChooseMenuItem(ID_TRAY_EXIT));
    ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(shell::Icons().empty());
    EXPECT_FALSE(HoldsInstance());
}

TEST_F(TrayTest, ExitWhileThePanelIsOpenClosesItFirst)
{
    // The exit command, and a WM_CLOSE from another program (an installer
    // closing this program's windows): either ends the panel before the tray.
    struct Row {
        // Names the row in failure messages, since both rows run through the same checks.
        const char* name;
        UINT message;
        WPARAM wParam;
    };
    const Row rows[] = {
        {"the exit command", WM_COMMAND, ID_TRAY_EXIT},
        {"WM_CLOSE to the tray window", WM_CLOSE, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        HANDLE p = Start(u"");
        HWND panel = WaitForWindow(PanelTitle);
        ASSERT_NE(panel, nullptr);
        Settle();
        PostMessageW(FindWindowW(nullptr, SingleInstanceName), row.message, row.wParam, 0);
        ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCode(p), 0u);
        EXPECT_TRUE(shell::Icons().empty());
        // Nothing of the panel is left held: DeviceAccessMutex is free.
        HANDLE access = CreateDeviceAccessMutex();
        ASSERT_NE(access, nullptr);
        EXPECT_EQ(WaitForSingleObject(access, 0), WAIT_OBJECT_0);
        // The successful wait made this thread the owner, so it must release the mutex before the
        // next row's program needs it.
        ReleaseMutex(access);
        CloseHandle(access);
    }
}

TEST_F(TrayTest, ExitWhileTheBusyMessageIsUpWaitsForItWithoutHoldingTheDevice)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91");
    ASSERT_TRUE(Started(d));
    HANDLE p = Start(u"");
    HWND panel = WaitForWindow(PanelTitle);
    ASSERT_NE(panel, nullptr);
    Settle();
    // An ASIO host owns the device, so a format change is refused busy.
    CDeviceList devices;
    // The list is read only for the control path, through which the test opens the device as a
    // host would.
    devices.EnumerateDevices();
    ASSERT_EQ(devices.Count(), 1u);
    HANDLE owner = CreateFileW(devices.Entry(0)->controlPath, GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(owner, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &got, nullptr));
    HWND formats = GetDlgItem(panel, IDC_FORMAT_LIST);
    int current = static_cast<int>(SendMessageW(formats, CB_GETCURSEL, 0, 0));
    SendMessageW(formats, CB_SETCURSEL, current == 0 ? 1 : 0, 0);
    // CB_SETCURSEL sends no CBN_SELCHANGE, so the notification is made by hand. It is posted, not
    // sent, because a send would not return until the message box is answered, and this thread is
    // the one that answers it.
    PostMessageW(panel, WM_COMMAND, MAKEWPARAM(IDC_FORMAT_LIST, CBN_SELCHANGE), reinterpret_cast<LPARAM>(formats));
    user32::MessageBoxInfo box;
    ASSERT_TRUE(user32::WaitForMessageBox(&box, 5000));

    // Exit now: the program waits for the box, and the device's lock is free.
    PostMessageW(FindWindowW(nullptr, SingleInstanceName), WM_COMMAND, ID_TRAY_EXIT, 0);
    // Gives the exit command time to arrive while the box is up. The checks that follow need both
    // results: the lock can be taken at once, and the process has not ended.
    Pass(200);
    HANDLE access = CreateDeviceAccessMutex();
    EXPECT_EQ(WaitForSingleObject(access, 0), WAIT_OBJECT_0);
    ReleaseMutex(access);
    CloseHandle(access);
    EXPECT_EQ(WaitForSingleObject(p, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ASSERT_TRUE(user32::AnswerMessageBox(box.Box, IDOK));
    ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(p), 0u);
    CloseHandle(owner);
}

TEST_F(TrayTest, AStartWhoseWindowCannotBeMadeEndsAndLetsGo)
{
    // Set before the start, so the new program's window creation is what fails. It counts for one
    // creation only, which lets the second start below succeed.
    user32::FailNext(user32::Operation::CreateWindow, ERROR_NOT_ENOUGH_MEMORY);
    HANDLE p = Start(u"nodialog");
    ASSERT_EQ(WaitForSingleObject(p, 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(HoldsInstance());
    EXPECT_TRUE(shell::Icons().empty());
    // The next start works.
    Start(u"nodialog");
    EXPECT_NE(WaitForWindow(SingleInstanceName), nullptr);
}

TEST_F(TrayTest, TheIconIsTriedFiveTimesASecondApart)
{
    // Four refusals and one success make the five calls counted below. The counter is read before
    // the start so that earlier calls do not matter.
    shell::FailNextNotifyIcon(4);
    uint64_t calls = shell::GetCounters().NotifyCalls;
    Start(u"nodialog");
    HWND tray = WaitForWindow(SingleInstanceName);
    ASSERT_NE(tray, nullptr);
    // The window is being made while the icon is tried: about 4 s.
    shell::IconInfo icon{};
    // Waits up to 10 s, well over the four one-second pauses between five tries.
    for (int i = 0; i < 100 && !shell::FindIcon(tray, TRAY_ICON_ID, &icon); ++i)
        Pass(100);
    EXPECT_TRUE(shell::FindIcon(tray, TRAY_ICON_ID, &icon));
    EXPECT_EQ(shell::GetCounters().NotifyCalls, calls + 5);
    PostMessageW(tray, WM_COMMAND, ID_TRAY_EXIT, 0);
    ASSERT_EQ(WaitForSingleObject(Programs.back(), 10000), WAIT_OBJECT_0);

    // Five refusals: no icon, the program runs on.
    shell::FailNextNotifyIcon(5);
    Start(u"nodialog");
    tray = WaitForWindow(SingleInstanceName);
    ASSERT_NE(tray, nullptr);
    // Five tries have four pauses, about 4 s, so after 6 s the program must have given up. A
    // shorter wait could find no icon merely because the tries were still going on.
    Pass(6000);
    Settle();
    EXPECT_FALSE(shell::FindIcon(tray, TRAY_ICON_ID, &icon));
    EXPECT_EQ(WaitForSingleObject(Programs.back(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

}  // namespace
