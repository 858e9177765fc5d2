// The window manager: windows and their destruction, message order and
// delivery across threads, sends between threads (and their time-out),
// window timers on the virtual clock, the modal dialog loop and message
// boxes, power broadcasts to hidden windows of two processes.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "machine/clock.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "user32/wm.h"
#include "win32/win32.h"

namespace {

constexpr char16_t TestClass[] = u"FenlowTestWindow";

// What the test window procedure saw, in order, over every window.
struct Seen {
    HWND Window;
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
    DWORD Thread;
    uint64_t TimeMs;
};

std::mutex SeenLock;
std::vector<Seen> SeenMessages;
// Optional behaviour for one message, run inside the procedure.
std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> Reaction;

bool Interesting(UINT m)
{
    return m == WM_CREATE || m == WM_DESTROY || m == WM_NCDESTROY || m == WM_TIMER || m == WM_PAINT ||
           m == WM_POWERBROADCAST || m >= WM_APP || m == WM_COMMAND || m == WM_CLOSE;
}

LRESULT CALLBACK TestProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    if (Interesting(m)) {
        std::lock_guard<std::mutex> hold(SeenLock);
        SeenMessages.push_back(Seen{h, m, w, l, GetCurrentThreadId(), machine::Now() / machine::HnsPerMs});
    }
    if (Reaction) {
        LRESULT r = 0;
        if (Reaction(h, m, w, l, &r))
            return r;
    }
    return DefWindowProcW(h, m, w, l);
}

std::vector<Seen> Take()
{
    std::lock_guard<std::mutex> hold(SeenLock);
    std::vector<Seen> out;
    out.swap(SeenMessages);
    return out;
}

std::vector<UINT> MessagesOf(const std::vector<Seen>& seen, HWND h)
{
    std::vector<UINT> out;
    for (const Seen& s : seen)
        if (s.Window == h)
            out.push_back(s.Message);
    return out;
}

void RegisterTestClass()
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = TestProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.cbWndExtra = 16;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = TestClass;
    ASSERT_NE(RegisterClassExW(&wc), 0);
}

HWND HiddenWindow(LPCWSTR title = u"", HWND parent = nullptr, DWORD style = WS_OVERLAPPEDWINDOW, int size = 0)
{
    return CreateWindowExW(0, TestClass, title, style, CW_USEDEFAULT, CW_USEDEFAULT, size, size, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

// A user thread of the current process; joined (and its handle closed) by the destructor.
class UserThread {
public:
    explicit UserThread(std::function<DWORD()> body) : Body(std::move(body))
    {
        Handle = CreateThread(
            nullptr, 0, [](LPVOID p) -> DWORD { return static_cast<UserThread*>(p)->Body(); }, this, 0, &Id);
        EXPECT_NE(Handle, nullptr);
    }
    ~UserThread() { Join(); }
    DWORD Join()
    {
        DWORD code = 0;
        if (Handle != nullptr) {
            EXPECT_EQ(WaitForSingleObject(Handle, INFINITE), WAIT_OBJECT_0);
            GetExitCodeThread(Handle, &code);
            CloseHandle(Handle);
            Handle = nullptr;
        }
        return code;
    }
    DWORD Id = 0;
    HANDLE Handle = nullptr;

private:
    std::function<DWORD()> Body;
};

// Runs a message loop until WM_QUIT; returns its exit code.
DWORD Pump()
{
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return DWORD(msg.wParam);
}

class User32Test : public ExactTickTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Take();
        Reaction = nullptr;
        Program = ob::CreateProcess("windows.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
        RegisterTestClass();
    }
    void TearDown() override
    {
        Reaction = nullptr;
        user32::ClearFailures();
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    // Waits (virtual time, 1 ms steps) until the thread waits for messages.
    static void UntilWaiting(DWORD thread)
    {
        for (int i = 0; i < 1000 && !user32::IsWaitingForMessages(thread); ++i)
            Sleep(1);
        ASSERT_TRUE(user32::IsWaitingForMessages(thread));
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(User32Test, CreationSendsItsMessagesAndTheWindowIsFoundByTitle)
{
    struct Created {
        LPVOID Param = nullptr;
        int Calls = 0;
    };
    static Created created;
    created = {};
    Reaction = [](HWND h, UINT m, WPARAM, LPARAM l, LRESULT*) {
        if (m == WM_CREATE) {
            created.Param = reinterpret_cast<CREATESTRUCTW*>(l)->lpCreateParams;
            ++created.Calls;
        }
        return false;
    };
    int marker = 0;
    HWND h = CreateWindowExW(0, TestClass, u"Global\\{A47D29E0}", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                             0, 0, nullptr, nullptr, GetModuleHandleW(nullptr), &marker);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(created.Calls, 1);
    EXPECT_EQ(created.Param, &marker) << "WM_CREATE carries the creation parameter, synchronously";
    EXPECT_FALSE(IsWindowVisible(h));
    EXPECT_EQ(FindWindowW(nullptr, u"Global\\{A47D29E0}"), h);
    EXPECT_EQ(FindWindowW(TestClass, nullptr), h);
    EXPECT_EQ(FindWindowW(nullptr, u"nothing"), nullptr);
    WCHAR title[64] = {};
    EXPECT_EQ(GetWindowTextW(h, title, 64), 17);
    EXPECT_EQ(std::u16string(title), u"Global\\{A47D29E0}");
    DWORD pid = 0;
    EXPECT_EQ(GetWindowThreadProcessId(h, &pid), GetCurrentThreadId());
    EXPECT_EQ(pid, Program->UniqueProcessId);

    // A second registration of the class in the module fails; the class cannot go while it has windows.
    WNDCLASSEXW again{};
    again.cbSize = sizeof(again);
    again.lpfnWndProc = TestProc;
    again.hInstance = GetModuleHandleW(nullptr);
    again.lpszClassName = TestClass;
    EXPECT_EQ(RegisterClassExW(&again), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
    EXPECT_FALSE(UnregisterClassW(TestClass, GetModuleHandleW(nullptr)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));

    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(MessagesOf(Take(), h), (std::vector<UINT>{WM_CREATE, WM_DESTROY, WM_NCDESTROY}));
    EXPECT_FALSE(DestroyWindow(h));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(UnregisterClassW(TestClass, GetModuleHandleW(nullptr)));

    // Creation failing by fault injection or by WM_CREATE's -1.
    RegisterTestClass();
    user32::FailNext(user32::Operation::CreateWindow, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(HiddenWindow(), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    Reaction = [](HWND, UINT m, WPARAM, LPARAM, LRESULT* r) {
        *r = -1;
        return m == WM_CREATE;
    };
    uint64_t destroyedBefore = user32::GetCounters().WindowsDestroyed;
    EXPECT_EQ(HiddenWindow(), nullptr);
    EXPECT_EQ(user32::GetCounters().WindowsDestroyed, destroyedBefore + 1);
}

TEST_F(User32Test, AWindowDestroysItselfInsideAMessageAndItsChildrenGoInThePlatformsOrder)
{
    HWND parent = HiddenWindow(u"parent");
    HWND child = HiddenWindow(u"child", parent, WS_CHILD);
    HWND grandchild = HiddenWindow(u"grandchild", child, WS_CHILD);
    ASSERT_NE(grandchild, nullptr);
    static HWND self;
    static BOOL afterDestroy;
    static LONG_PTR fieldAfter;
    self = parent;
    Reaction = [](HWND h, UINT m, WPARAM w, LPARAM, LRESULT* r) {
        if (h == self && m == WM_COMMAND) {
            EXPECT_TRUE(DestroyWindow(h));
            // The procedure goes on after its window is gone; the handle names nothing now.
            afterDestroy = IsWindow(h);
            fieldAfter = SetWindowLongPtrW(h, GWLP_USERDATA, 5);
            *r = 7;
            return true;
        }
        return false;
    };
    Take();
    EXPECT_EQ(SendMessageW(parent, WM_COMMAND, 1, 0), 7);
    EXPECT_FALSE(afterDestroy);
    EXPECT_EQ(fieldAfter, 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(IsWindow(child));
    EXPECT_FALSE(IsWindow(grandchild));
    std::vector<std::pair<HWND, UINT>> order;
    for (const Seen& s : Take())
        if (s.Message == WM_DESTROY || s.Message == WM_NCDESTROY)
            order.emplace_back(s.Window, s.Message);
    EXPECT_EQ(order, (std::vector<std::pair<HWND, UINT>>{{parent, WM_DESTROY},
                                                          {child, WM_DESTROY},
                                                          {grandchild, WM_DESTROY},
                                                          {grandchild, WM_NCDESTROY},
                                                          {child, WM_NCDESTROY},
                                                          {parent, WM_NCDESTROY}}));

    // Another thread may not destroy a window; the messages posted to a window go with it.
    HWND h = HiddenWindow();
    UserThread other([&] { return DWORD(DestroyWindow(h) ? 0 : GetLastError()); });
    EXPECT_EQ(other.Join(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_TRUE(PostMessageW(h, WM_APP, 0, 0));
    EXPECT_EQ(user32::PostedCount(GetCurrentThreadId()), 1u);
    EXPECT_TRUE(DestroyWindow(h));
    EXPECT_EQ(user32::PostedCount(GetCurrentThreadId()), 0u);
}

TEST_F(User32Test, MessagesComeSentFirstThenPostedThenQuitThenPaintThenTimer)
{
    HWND h = HiddenWindow(u"", nullptr, WS_OVERLAPPEDWINDOW, 200);
    ASSERT_NE(h, nullptr);
    ShowWindow(h, SW_SHOWNA);                 // an update region: WM_PAINT pending
    ASSERT_EQ(SetTimer(h, 7, 10, nullptr), 7u);
    ASSERT_TRUE(PostMessageW(h, WM_APP + 1, 1, 0));
    ASSERT_TRUE(PostMessageW(h, WM_APP + 2, 2, 0));
    PostQuitMessage(5);
    Take();
    // Another thread sends while this one is busy; the send waits for this thread's next look.
    LRESULT reply = 0;
    UserThread sender([&] {
        reply = SendMessageW(h, WM_APP + 9, 0, 0);
        return DWORD(0);
    });
    Sleep(20);                                // the timer is due and the send is queued
    ASSERT_EQ(user32::PendingSentCount(GetCurrentThreadId()), 1u);

    std::vector<UINT> retrieved;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        retrieved.push_back(msg.message);
        DispatchMessageW(&msg);
    }
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, 5u);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        retrieved.push_back(msg.message);
        DispatchMessageW(&msg);         // DefWindowProcW's WM_PAINT validates
        if (msg.message == WM_TIMER)
            break;
    }
    EXPECT_EQ(retrieved, (std::vector<UINT>{WM_APP + 1, WM_APP + 2, WM_PAINT, WM_TIMER}));
    std::vector<Seen> seen = Take();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front().Message, UINT(WM_APP + 9)) << "the sent message is delivered before anything posted";
    EXPECT_EQ(seen.front().Thread, GetCurrentThreadId()) << "on the window's own thread";
    sender.Join();
    EXPECT_EQ(reply, 0);
    EXPECT_TRUE(DestroyWindow(h));

    // Filters: a window filter takes its children's messages too; (HWND)-1 takes thread messages only.
    HWND parent = HiddenWindow();
    HWND child = HiddenWindow(u"", parent, WS_CHILD);
    HWND other = HiddenWindow();
    PostMessageW(other, WM_APP, 0, 0);
    PostMessageW(child, WM_APP + 1, 0, 0);
    PostThreadMessageW(GetCurrentThreadId(), WM_APP + 2, 0, 0);
    ASSERT_TRUE(PeekMessageW(&msg, parent, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.hwnd, child);
    ASSERT_TRUE(PeekMessageW(&msg, reinterpret_cast<HWND>(LONG_PTR(-1)), 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_APP + 2));
    EXPECT_EQ(msg.hwnd, nullptr);
    EXPECT_FALSE(PeekMessageW(&msg, parent, 0, 0, PM_REMOVE));
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_APP, WM_APP, PM_NOREMOVE));
    EXPECT_EQ(msg.hwnd, other);
    EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(uintptr_t(0x123)), 0, 0), -1);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    DestroyWindow(parent);
    DestroyWindow(other);
}

TEST_F(User32Test, SendsBetweenThreadsServeEachOtherAndTimeOutExactly)
{
    // B's window answers A's send by sending to A's window first: neither waits for ever.
    HWND a = HiddenWindow(u"a");
    static HWND windowOfA;
    windowOfA = a;
    HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND b = nullptr;
    DWORD receiverThread = 0;
    Reaction = [](HWND h, UINT m, WPARAM w, LPARAM, LRESULT* r) {
        if (m == WM_APP + 1) {
            EXPECT_TRUE(InSendMessage());
            *r = 100 + SendMessageW(windowOfA, WM_APP + 2, w, 0);
            return true;
        }
        if (m == WM_APP + 2) {
            *r = LRESULT(w) * 2;
            return true;
        }
        return false;
    };
    UserThread receiver([&] {
        b = HiddenWindow(u"b");
        receiverThread = GetCurrentThreadId();
        SetEvent(ready);
        return Pump();
    });
    ASSERT_EQ(WaitForSingleObject(ready, INFINITE), WAIT_OBJECT_0);
    Take();
    EXPECT_FALSE(InSendMessage());
    EXPECT_EQ(SendMessageW(b, WM_APP + 1, 21, 0), 142);
    std::vector<Seen> seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].Thread, receiverThread);
    EXPECT_EQ(seen[1].Thread, GetCurrentThreadId()) << "A served B's send while it waited";

    // A receiver that does not look for messages: the send times out at exactly its limit and is withdrawn.
    Reaction = [](HWND h, UINT m, WPARAM, LPARAM, LRESULT* r) {
        if (m == WM_APP + 3) {
            Sleep(500);     // busy, not pumping
            *r = 1;
            return true;
        }
        return false;
    };
    PostMessageW(b, WM_APP + 3, 0, 0);
    Sleep(1);
    uint64_t start = machine::Now();
    DWORD_PTR result = 99;
    EXPECT_EQ(SendMessageTimeoutW(b, WM_APP + 4, 0, 0, SMTO_NORMAL, 200, &result), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(machine::Now() - start, 200 * machine::HnsPerMs);
    EXPECT_EQ(user32::PendingSentCount(receiverThread), 0u) << "a timed-out message is not delivered later";
    EXPECT_EQ(user32::GetCounters().SendTimeouts, 1u);

    PostMessageW(b, WM_QUIT, 0, 0);
    receiver.Join();
    EXPECT_FALSE(IsWindow(b)) << "a thread's windows end with it";
    EXPECT_EQ(SendMessageW(b, WM_APP + 1, 0, 0), 0);
    CloseHandle(ready);
    DestroyWindow(a);
}

TEST_F(User32Test, TimersFireAtExactVirtualTimes)
{
    struct Row {
        UINT Requested;
        UINT Runs;          // the platform's floor applies below 10 ms
        int Ticks;
    };
    const Row rows[] = {{25, 25, 4}, {6, 10, 3}, {1000, 1000, 2}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Requested);
        static int remaining;
        remaining = row.Ticks;
        Reaction = [](HWND h, UINT m, WPARAM w, LPARAM, LRESULT*) {
            if (m == WM_TIMER && --remaining == 0) {
                KillTimer(h, w);
                PostQuitMessage(0);
            }
            return false;
        };
        HWND h = nullptr;
        uint64_t startMs = 0;
        UserThread t([&] {
            h = HiddenWindow();
            startMs = machine::Now() / machine::HnsPerMs;
            SetTimer(h, 2, row.Requested, nullptr);
            auto timers = user32::Timers();
            EXPECT_EQ(timers.size(), 1u);
            EXPECT_EQ(timers[0].RequestedMs, row.Requested);
            EXPECT_EQ(timers[0].IntervalMs, row.Runs);
            Pump();
            DestroyWindow(h);
            return DWORD(0);
        });
        t.Join();
        std::vector<uint64_t> at;
        for (const Seen& s : Take())
            if (s.Message == WM_TIMER) {
                at.push_back(s.TimeMs - startMs);
                EXPECT_EQ(s.WParam, 2u);
            }
        std::vector<uint64_t> expected;
        for (int i = 1; i <= row.Ticks; ++i)
            expected.push_back(uint64_t(i) * row.Runs);
        EXPECT_EQ(at, expected);
    }

    // SetTimer belongs to the window's thread; KillTimer works from another thread of the process.
    HWND h = HiddenWindow();
    UserThread other([&] { return DWORD(SetTimer(h, 1, 100, nullptr) ? 0 : GetLastError()); });
    EXPECT_EQ(other.Join(), DWORD(ERROR_ACCESS_DENIED));
    ASSERT_NE(SetTimer(h, 1, 100, nullptr), 0u);
    UserThread killer([&] { return DWORD(KillTimer(h, 1)); });
    EXPECT_EQ(killer.Join(), DWORD(TRUE));
    EXPECT_TRUE(user32::Timers().empty());
    // Another process cannot stop them.
    ASSERT_NE(SetTimer(h, 1, 100, nullptr), 0u);
    PEPROCESS stranger = ob::CreateProcess("stranger.exe");
    DWORD refused = 0;
    win32::RunInProcess(stranger, "stranger", [&] { refused = KillTimer(h, 1) ? 0 : GetLastError(); });
    ob::DestroyProcess(stranger);
    EXPECT_EQ(refused, DWORD(ERROR_ACCESS_DENIED));
    EXPECT_EQ(user32::Timers().size(), 1u);
    // A posted WM_TIMER naming a callback that SetTimer did not register calls nothing.
    static int callbackRuns;
    callbackRuns = 0;
    TIMERPROC proc = [](HWND, UINT, UINT_PTR, DWORD) { ++callbackRuns; };
    MSG forged{h, WM_TIMER, 1, reinterpret_cast<LPARAM>(proc), 0, {}, 0};
    DispatchMessageW(&forged);
    EXPECT_EQ(callbackRuns, 0);
    SetTimer(h, 1, 100, proc);
    DispatchMessageW(&forged);
    EXPECT_EQ(callbackRuns, 1);
    DestroyWindow(h);
    EXPECT_TRUE(user32::Timers().empty()) << "a window's timers go with it";
}

TEST_F(User32Test, MsgWaitReturnsForObjectsForNewInputAndForTimers)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HWND h = HiddenWindow();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 50, QS_ALLINPUT), WAIT_TIMEOUT);
    PostMessageW(h, WM_APP, 0, 0);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 50, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
    MSG msg;
    // Looked at (not removed): no longer new, so the wait does not return for it.
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 50, QS_ALLINPUT), WAIT_TIMEOUT);
    EXPECT_EQ(MsgWaitForMultipleObjectsEx(1, &event, 50, QS_ALLINPUT, MWMO_INPUTAVAILABLE), WAIT_OBJECT_0 + 1);
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
    SetEvent(event);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, 50, QS_ALLINPUT), WAIT_OBJECT_0);
    ResetEvent(event);
    SetTimer(h, 3, 30, nullptr);
    uint64_t start = machine::Now();
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &event, FALSE, INFINITE, QS_TIMER), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(machine::Now() - start, 30 * machine::HnsPerMs);
    DestroyWindow(h);
    CloseHandle(event);
}

// Dialog templates in the resource compiler's layout.
std::vector<WORD> DialogTemplate(DWORD style, std::u16string_view title, std::u16string_view childClass = {})
{
    std::vector<WORD> t;
    auto dword = [&](DWORD d) {
        t.push_back(WORD(d));
        t.push_back(WORD(d >> 16));
    };
    dword(style);
    dword(0);
    t.push_back(childClass.empty() ? 0 : 1);
    for (short v : {10, 10, 200, 100})
        t.push_back(WORD(v));
    t.push_back(0);
    t.push_back(0);
    for (char16_t c : title)
        t.push_back(c);
    t.push_back(0);
    if (!childClass.empty()) {
        if (t.size() % 2)
            t.push_back(0);
        dword(WS_CHILD | WS_VISIBLE | WS_TABSTOP);
        dword(0);
        for (short v : {5, 5, 50, 14})
            t.push_back(WORD(v));
        t.push_back(1001);
        for (char16_t c : childClass)
            t.push_back(c);
        t.push_back(0);
        t.push_back(0);     // no title
        t.push_back(0);     // no creation data
    }
    return t;
}

TEST_F(User32Test, AModalDialogDisablesItsOwnerRunsItsLoopAndReturnsTheEndDialogResult)
{
    HWND owner = HiddenWindow(u"owner");
    static bool ownerDisabledInside;
    static HWND item;
    static LPARAM initParam;
    ownerDisabledInside = false;
    DLGPROC proc = [](HWND d, UINT m, WPARAM w, LPARAM l) -> INT_PTR {
        switch (m) {
        case WM_INITDIALOG:
            initParam = l;
            item = GetDlgItem(d, 1001);
            SetTimer(d, 1, 40, nullptr);
            return TRUE;
        case WM_TIMER:
            ownerDisabledInside = !IsWindowEnabled(GetParent(d));
            KillTimer(d, 1);
            // A message posted to the owner is served by the dialog's loop.
            PostMessageW(GetParent(d), WM_APP + 5, 0, 0);
            return TRUE;
        case WM_COMMAND:
            if (LOWORD(w) == IDOK)
                EndDialog(d, 42);
            return TRUE;
        default:
            return FALSE;
        }
    };
    Reaction = [](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
        if (m == WM_APP + 5)
            PostMessageW(GetWindow(h, GW_ENABLEDPOPUP), WM_COMMAND, IDOK, 0);
        return false;
    };
    std::vector<WORD> t = DialogTemplate(WS_POPUP | WS_CAPTION | DS_MODALFRAME, u"Panel", TestClass);
    uint64_t start = machine::Now();
    INT_PTR result =
        DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), owner, proc, 77);
    EXPECT_EQ(result, 42);
    EXPECT_EQ(machine::Now() - start, 40 * machine::HnsPerMs);
    EXPECT_TRUE(ownerDisabledInside);
    EXPECT_TRUE(IsWindowEnabled(owner));
    EXPECT_EQ(initParam, 77);
    EXPECT_NE(item, nullptr) << "the template's control was made";
    EXPECT_FALSE(IsWindow(item)) << "and went with the dialog";

    // WM_QUIT ends the modal loop and is posted again for the outer loop.
    DLGPROC quitter = [](HWND d, UINT m, WPARAM, LPARAM) -> INT_PTR {
        if (m == WM_INITDIALOG)
            PostQuitMessage(9);
        return FALSE;
    };
    EXPECT_EQ(DialogBoxIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(t.data()), owner,
                                      quitter, 0),
              0);
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, UINT(WM_QUIT));
    EXPECT_EQ(msg.wParam, 9u);
    EXPECT_TRUE(IsWindowEnabled(owner));
    DestroyWindow(owner);
}

TEST_F(User32Test, AMessageBoxIsModalAndATestAnswersIt)
{
    HWND owner = HiddenWindow(u"owner");
    int answer = -1;
    UserThread ui([&] {
        HWND own = HiddenWindow(u"panel");
        answer = MessageBoxW(own, u"An audio application is active. Quit it and try again.",
                             u"Quorvix Fenlow Control Panel", MB_ICONEXCLAMATION);
        EXPECT_TRUE(IsWindowEnabled(own));
        DestroyWindow(own);
        return DWORD(0);
    });
    user32::MessageBoxInfo box;
    ASSERT_TRUE(user32::WaitForMessageBox(&box, 1000));
    EXPECT_EQ(box.Text, u"An audio application is active. Quit it and try again.");
    EXPECT_EQ(box.Caption, u"Quorvix Fenlow Control Panel");
    EXPECT_EQ(box.Type, UINT(MB_ICONEXCLAMATION));
    EXPECT_EQ(box.Buttons, (std::vector<int>{IDOK}));
    EXPECT_EQ(box.ThreadId, ui.Id);
    EXPECT_FALSE(IsWindowEnabled(box.Owner)) << "the owner is disabled while the box is up";
    EXPECT_EQ(FindWindowW(u"#32770", u"Quorvix Fenlow Control Panel"), box.Box);
    EXPECT_FALSE(user32::AnswerMessageBox(box.Box, IDYES)) << "no such button";
    EXPECT_TRUE(user32::AnswerMessageBox(box.Box, IDOK));
    ui.Join();
    EXPECT_EQ(answer, IDOK);
    EXPECT_TRUE(user32::MessageBoxes().empty());
    EXPECT_EQ(user32::MessageBoxHistory().size(), 1u);

    // Closing a Yes/No box does nothing; Escape on an OK box answers OK.
    answer = -1;
    UserThread yesNo([&] {
        answer = MessageBoxW(nullptr, u"Sure?", nullptr, MB_YESNO);
        return DWORD(0);
    });
    ASSERT_TRUE(user32::WaitForMessageBox(&box, 1000));
    EXPECT_EQ(box.Caption, u"Error");
    PostMessageW(box.Box, WM_CLOSE, 0, 0);
    Sleep(10);
    EXPECT_EQ(user32::MessageBoxes().size(), 1u);
    EXPECT_TRUE(user32::AnswerMessageBox(box.Box, IDNO));
    yesNo.Join();
    EXPECT_EQ(answer, IDNO);
    DestroyWindow(owner);
}

TEST_F(User32Test, PowerBroadcastsReachHiddenWindowsOfTwoProcessesOnTheirOwnThreads)
{
    struct Host {
        PEPROCESS Process = nullptr;
        HWND Window = nullptr;
        DWORD Thread = 0;
        HANDLE Ready = nullptr;
        HANDLE Handle = nullptr;
    };
    static std::atomic<bool> hang;
    hang = false;
    Reaction = [](HWND, UINT m, WPARAM w, LPARAM, LRESULT* r) {
        if (m == WM_POWERBROADCAST && hang && w == PBT_APMRESUMEAUTOMATIC)
            Sleep(5000);
        return false;
    };
    Host hosts[2];
    const char* names[2] = {"host1.exe", "host2.exe"};
    for (int i = 0; i < 2; ++i) {
        Host& host = hosts[i];
        host.Process = ob::CreateProcess(names[i]);
        win32::ProcessScope scope(host.Process);
        RegisterTestClass();
        host.Ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        host.Handle = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* h = static_cast<Host*>(p);
                h->Window = HiddenWindow(u"");
                h->Thread = GetCurrentThreadId();
                SetEvent(h->Ready);
                Pump();
                DestroyWindow(h->Window);
                return 0;
            },
            &host, 0, nullptr);
        ASSERT_EQ(WaitForSingleObject(host.Ready, INFINITE), WAIT_OBJECT_0);
    }
    // A message-only window gets no broadcasts.
    HWND messageOnly =
        CreateWindowExW(0, TestClass, u"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(messageOnly, nullptr);
    Take();
    EXPECT_EQ(user32::BroadcastPower(PBT_APMSUSPEND), 2u);
    std::vector<Seen> seen = Take();
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen& s : seen) {
        EXPECT_EQ(s.Message, UINT(WM_POWERBROADCAST));
        EXPECT_EQ(s.WParam, WPARAM(PBT_APMSUSPEND));
        bool known = (s.Window == hosts[0].Window && s.Thread == hosts[0].Thread) ||
                     (s.Window == hosts[1].Window && s.Thread == hosts[1].Thread);
        EXPECT_TRUE(known) << "on the window's own thread";
    }
    // A window that does not answer in time holds the broadcast only up to the limit.
    hang = true;
    uint64_t start = machine::Now();
    EXPECT_EQ(user32::BroadcastPower(PBT_APMRESUMEAUTOMATIC, 2000), 0u);
    EXPECT_EQ(machine::Now() - start, 4000 * machine::HnsPerMs);
    hang = false;
    for (Host& host : hosts) {
        PostMessageW(host.Window, WM_QUIT, 0, 0);
        win32::ProcessScope scope(host.Process);
        EXPECT_EQ(WaitForSingleObject(host.Handle, INFINITE), WAIT_OBJECT_0);
        CloseHandle(host.Handle);
        CloseHandle(host.Ready);
    }
    for (Host& host : hosts)
        EXPECT_EQ(ob::DestroyProcess(host.Process), 0u);
    DestroyWindow(messageOnly);
}

TEST_F(User32Test, WindowsOfAnEndedProcessAreGone)
{
    PEPROCESS other = ob::CreateProcess("other.exe");
    HWND h = nullptr;
    {
        win32::ProcessScope scope(other);
        RegisterTestClass();
        h = HiddenWindow(u"other window");
        ASSERT_NE(h, nullptr);
        SetTimer(h, 1, 10, nullptr);
    }
    EXPECT_EQ(FindWindowW(nullptr, u"other window"), h);
    // Another process's text is read without a message; its procedure is not ours to replace.
    EXPECT_EQ(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TestProc)), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    ob::DestroyProcess(other);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_TRUE(user32::Timers().empty());
    EXPECT_FALSE(PostMessageW(h, WM_APP, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

}  // namespace
