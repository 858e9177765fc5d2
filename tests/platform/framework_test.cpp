// The application framework: message maps and their base classes, the
// default handling, subclassing, temporary objects, the main window's end,
// modal dialogs with data exchange, point fonts and CString's formatting.
#include <afxwin.h>
#include <winres.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/state.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/resources.h"
#include "win32/win32.h"

namespace {

std::vector<std::string> Calls;

class BaseWnd : public CWnd {
protected:
    afx_msg void OnPaint()
    {
        Calls.push_back("base paint");
        Default();
    }
    afx_msg LRESULT OnPing(WPARAM w, LPARAM) { Calls.push_back("base ping " + std::to_string(w)); return 7; }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(BaseWnd, CWnd)
    ON_WM_PAINT()
    ON_MESSAGE(WM_APP + 1, OnPing)
END_MESSAGE_MAP()

class TestWnd : public BaseWnd {
public:
    bool Deleted = false;
    bool* DeletedFlag = nullptr;

protected:
    afx_msg int OnCreate(LPCREATESTRUCTW cs)
    {
        Calls.push_back("create");
        return CWnd::OnCreate(cs);
    }
    afx_msg LRESULT OnPing(WPARAM w, LPARAM) { Calls.push_back("ping " + std::to_string(w)); return 42; }
    afx_msg void OnGo() { Calls.push_back("go"); }
    afx_msg void OnDestroy()
    {
        Calls.push_back("destroy");
        CWnd::OnDestroy();
    }
    void PostNcDestroy() override
    {
        if (DeletedFlag != nullptr)
            *DeletedFlag = true;
        delete this;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(TestWnd, BaseWnd)
    ON_WM_CREATE()
    ON_MESSAGE(WM_APP + 1, OnPing)
    ON_COMMAND(500, OnGo)
    ON_WM_DESTROY()
END_MESSAGE_MAP()

class FrameworkTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("framework.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
        Calls.clear();
    }
    void TearDown() override
    {
        win32::SetModuleResources(Program, GetModuleHandleW(nullptr), nullptr);
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(FrameworkTest, MessagesGoThroughTheMapsOfTheClassAndItsBases)
{
    bool deleted = false;
    auto* w = new TestWnd;
    w->DeletedFlag = &deleted;
    ASSERT_TRUE(w->CreateEx(0, AfxRegisterWndClass(0), u"framework", WS_POPUP | WS_VISIBLE, 0, 0, 50, 50, nullptr,
                            nullptr));
    HWND h = w->m_hWnd;
    EXPECT_EQ(CWnd::FromHandlePermanent(h), w);
    ASSERT_FALSE(Calls.empty());
    EXPECT_EQ(Calls.front(), "create");
    // The derived map wins over the base's for the same message.
    EXPECT_EQ(SendMessageW(h, WM_APP + 1, 3, 0), 42);
    EXPECT_EQ(Calls.back(), "ping 3");
    // A message only the base handles reaches it.
    Calls.clear();
    InvalidateRect(h, nullptr, FALSE);
    Pump();
    EXPECT_EQ(Calls, std::vector<std::string>{"base paint"});
    // Commands by their ID; others go to DefWindowProc (0).
    EXPECT_EQ(SendMessageW(h, WM_COMMAND, 500, 0), 1);
    EXPECT_EQ(Calls.back(), "go");
    EXPECT_EQ(SendMessageW(h, WM_COMMAND, 501, 0), 0);
    // The text is DefWindowProc's.
    WCHAR text[16] = {};
    GetWindowTextW(h, text, 16);
    EXPECT_EQ(std::u16string(text), u"framework");
    // The end: WM_DESTROY, then WM_NCDESTROY detaches and PostNcDestroy.
    ASSERT_TRUE(DestroyWindow(h));
    EXPECT_TRUE(deleted);
    EXPECT_EQ(Calls.back(), "destroy");
    EXPECT_EQ(CWnd::FromHandlePermanent(h), nullptr);
}

TEST_F(FrameworkTest, TheEndOfTheMainWindowEndsTheMessageLoop)
{
    CWinApp app(u"framework test");
    auto* w = new TestWnd;
    ASSERT_TRUE(w->CreateEx(0, AfxRegisterWndClass(0), u"main", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
    app.m_pMainWnd = w;
    EXPECT_EQ(AfxGetMainWnd(), w);
    w->PostMessage(WM_CLOSE);
    EXPECT_EQ(app.Run(), 0);    // WM_CLOSE destroys, the main window's end posts WM_QUIT
    EXPECT_EQ(app.m_pMainWnd, nullptr);
}

TEST_F(FrameworkTest, SubclassedControlsKeepTheirOwnBehaviour)
{
    auto* parent = new TestWnd;
    ASSERT_TRUE(parent->CreateEx(0, AfxRegisterWndClass(0), u"parent", WS_POPUP | WS_VISIBLE, 0, 0, 100, 100, nullptr,
                                 nullptr));
    HWND button = CreateWindowExW(0, u"Button", u"b", WS_CHILD | WS_VISIBLE, 0, 0, 30, 20, parent->m_hWnd,
                                  reinterpret_cast<HMENU>(500), nullptr, nullptr);
    CButton control;
    ASSERT_TRUE(control.SubclassWindow(button));
    EXPECT_EQ(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(button, GWLP_WNDPROC)), AfxWndProc);
    Calls.clear();
    SendMessageW(button, BM_CLICK, 0, 0);
    EXPECT_EQ(Calls, std::vector<std::string>{"go"});   // the button still notifies its parent
    EXPECT_EQ(CWnd::FromHandle(button), &control);
    // A window nobody attached gives a temporary object, the same one
    // within one message.
    HWND other = CreateWindowExW(0, u"Static", u"s", WS_CHILD, 0, 0, 1, 1, parent->m_hWnd, nullptr, nullptr, nullptr);
    CWnd* temp = CWnd::FromHandle(other);
    EXPECT_EQ(CWnd::FromHandle(other), temp);
    EXPECT_EQ(CWnd::FromHandlePermanent(other), nullptr);
    EXPECT_EQ(temp->m_hWnd, other);
    EXPECT_EQ(control.UnsubclassWindow(), button);
    EXPECT_NE(reinterpret_cast<WNDPROC>(GetWindowLongPtrW(button, GWLP_WNDPROC)), AfxWndProc);
    parent->DestroyWindow();
}

// A dialog template: popup, a combo box 100 and a push button IDCANCEL.
std::vector<uint8_t> DialogTemplate()
{
    std::vector<uint8_t> t;
    auto word = [&](WORD w) { t.push_back(w & 0xFF), t.push_back(w >> 8); };
    auto dword = [&](DWORD d) { word(d & 0xFFFF), word(d >> 16); };
    dword(WS_POPUP | WS_VISIBLE);
    dword(0);
    word(2);
    for (int i = 0; i < 4; ++i)
        word(50);
    word(0), word(0), word(0);
    auto item = [&](WORD atom, DWORD style, WORD id) {
        while (t.size() % 4 != 0)
            t.push_back(0);
        dword(style | WS_CHILD | WS_VISIBLE);
        dword(0);
        for (int i = 0; i < 4; ++i)
            word(10);
        word(id);
        word(0xFFFF), word(atom), word(0), word(0);
    };
    item(0x0085, CBS_DROPDOWNLIST | CBS_HASSTRINGS, 100);
    item(0x0080, BS_PUSHBUTTON, IDCANCEL);
    return t;
}

class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(300) {}
    CComboBox list;
    bool exchanged = false;
    int items = 0;

protected:
    void DoDataExchange(CDataExchange* pDX) override
    {
        DDX_Control(pDX, 100, list);
        exchanged = true;
    }
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        list.AddString(u"x");
        items = list.GetCount();
        PostMessage(WM_COMMAND, IDCANCEL, 0);
        return TRUE;
    }
};

TEST_F(FrameworkTest, ModalDialogsExchangeDataAndEndWithTheirResult)
{
    std::vector<uint8_t> tmpl = DialogTemplate();
    const FENLOW_RESOURCE entries[] = {{RT_DIALOG, MAKEINTRESOURCEW(300), tmpl.data(), static_cast<DWORD>(tmpl.size())}};
    const FENLOW_RESOURCE_TABLE table{1, entries};
    win32::SetModuleResources(Program, GetModuleHandleW(nullptr), &table);
    TestDialog dialog;
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    EXPECT_TRUE(dialog.exchanged);
    EXPECT_EQ(dialog.items, 1);
    EXPECT_EQ(dialog.m_hWnd, nullptr);
    EXPECT_EQ(dialog.list.m_hWnd, nullptr);     // detached with its window
    // A template the program does not have.
    CDialog missing(301);
    EXPECT_EQ(missing.DoModal(), -1);
}

// A window whose handler runs a modal dialog. Destroying the window from
// inside the dialog deletes its object (PostNcDestroy) while the handler
// waits in the loop, which then returns into freed memory: the framework
// notes it, and a program's wWinMain then answers an access violation's
// code. Ending the dialog first and closing the window after the handler
// has returned is no fault.
class ModalHostWnd : public CWnd {
public:
    bool DestroyFromDialog = false;
    bool* DeletedFlag = nullptr;

protected:
    afx_msg LRESULT OnRun(WPARAM, LPARAM);
    void PostNcDestroy() override
    {
        *DeletedFlag = true;
        delete this;
    }
    DECLARE_MESSAGE_MAP()
};

BEGIN_MESSAGE_MAP(ModalHostWnd, CWnd)
    ON_MESSAGE(WM_APP + 2, OnRun)
END_MESSAGE_MAP()

class OwnerClosingDialog : public CDialog {
public:
    OwnerClosingDialog(CWnd* owner, bool destroyOwner) : CDialog(300, owner), owner(owner), destroyOwner(destroyOwner) {}

protected:
    BOOL OnInitDialog() override
    {
        CDialog::OnInitDialog();
        if (destroyOwner)
            ::DestroyWindow(owner->m_hWnd);
        else
            PostMessage(WM_COMMAND, IDCANCEL, 0);
        return TRUE;
    }
    CWnd* owner;
    bool destroyOwner;
};

LRESULT ModalHostWnd::OnRun(WPARAM, LPARAM)
{
    OwnerClosingDialog dialog(this, DestroyFromDialog);
    dialog.DoModal();
    return 0;   // nothing of this object is touched after the loop
}

TEST_F(FrameworkTest, AWindowDeletedWhileItsHandlerRunsAModalLoopIsNoted)
{
    std::vector<uint8_t> tmpl = DialogTemplate();
    const FENLOW_RESOURCE entries[] = {{RT_DIALOG, MAKEINTRESOURCEW(300), tmpl.data(), static_cast<DWORD>(tmpl.size())}};
    const FENLOW_RESOURCE_TABLE table{1, entries};
    win32::SetModuleResources(Program, GetModuleHandleW(nullptr), &table);
    for (bool fromDialog : {false, true}) {
        SCOPED_TRACE(fromDialog ? "destroyed from the dialog" : "closed after the dialog ended");
        afx::ClearDeletedUnderModalLoop();
        bool deleted = false;
        auto* host = new ModalHostWnd;
        host->DestroyFromDialog = fromDialog;
        host->DeletedFlag = &deleted;
        ASSERT_TRUE(host->CreateEx(0, AfxRegisterWndClass(0), u"host", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr));
        HWND h = host->m_hWnd;
        ::SendMessageW(h, WM_APP + 2, 0, 0);
        EXPECT_EQ(deleted, fromDialog);
        if (!fromDialog)
            ::DestroyWindow(h);
        EXPECT_TRUE(deleted);
        EXPECT_EQ(afx::DeletedUnderModalLoop(), fromDialog);
    }
    afx::ClearDeletedUnderModalLoop();
    EXPECT_EQ(afx::DeletedUnderModalLoopExitCode, int(0xC0000005));
}

TEST_F(FrameworkTest, PointFontsAreTenthsOfAPointAtTheScreensResolution)
{
    struct Case {
        int Tenths;
        LONG Height;
    } const cases[] = {{190, -25}, {140, -19}, {105, -14}, {96, -13}, {86, -11}};
    for (const Case& c : cases) {
        CFont font;
        ASSERT_TRUE(font.CreatePointFont(c.Tenths, u"Arial"));
        LOGFONTW lf{};
        font.GetObject(sizeof(lf), &lf);
        EXPECT_EQ(lf.lfHeight, c.Height) << c.Tenths;
        EXPECT_EQ(std::u16string(lf.lfFaceName), u"Arial");
    }
}

TEST(CStringTest, FormatFollowsThePlatformsWideRules)
{
    struct Case {
        std::u16string Expected;
        CString Got;
    };
    CString s;
    std::vector<Case> cases;
    s.Format(u"Version %s", u"1.0.0.3");
    cases.push_back({u"Version 1.0.0.3", s});
    s.Format(u"Built %04d/%02d/%02d", 2025, 7, 14);
    cases.push_back({u"Built 2025/07/14", s});
    s.Format(u"%S and %hs", "narrow", "also");
    cases.push_back({u"narrow and also", s});
    s.Format(u"%ls|%-5s|%5s|%.2s", u"w", u"ab", u"cd", u"xyz");
    cases.push_back({u"w|ab   |   cd|xy", s});
    s.Format(u"%u %ld %lu %x %X %08X", 4000000000u, -5, 7u, 255u, 255u, 0xBEEFu);
    cases.push_back({u"4000000000 -5 7 ff FF 0000BEEF", s});
    s.Format(u"%lld %I64u %Iu %zu", -1ll, 18446744073709551615ull, static_cast<size_t>(9), static_cast<size_t>(10));
    cases.push_back({u"-1 18446744073709551615 9 10", s});
    s.Format(u"%c%C%% %.3f", u'A', u'B', 1.5);
    cases.push_back({u"AB% 1.500", s});
    for (const Case& c : cases)
        EXPECT_EQ(c.Got.Str(), c.Expected);
    CString a(u"  Hello  ");
    a.Trim();
    EXPECT_EQ(a, u"Hello");
    EXPECT_EQ(a.Left(2) + a.Mid(3), CString(u"Helo"));
    EXPECT_EQ(a.CompareNoCase(u"HELLO"), 0);
    WCHAR* buffer = a.GetBuffer(10);
    buffer[2] = 0;
    a.ReleaseBuffer();
    EXPECT_EQ(a.GetLength(), 2);
}

}  // namespace
