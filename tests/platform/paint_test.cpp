// Painting on windows and the standard controls: window DCs over the root's
// surface (origin, clipping to the client area, the ancestors and the update
// region, WS_CLIPCHILDREN, hidden windows), BeginPaint's erase, surfaces
// kept between paints; buttons, statics and drop-down combo boxes with
// their notifications, colours and owner drawing.
#include <windows.h>

#include <functional>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gdi/gdi.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "user32/wm.h"
#include "win32/win32.h"

namespace {

// What the test windows saw.
struct Note {
    // One recorded message with its raw parameters. LParam may hold a pointer that is good only
    // while the message is handled, so the tests compare it but don't follow it later.
    HWND Window;
    UINT Message;
    WPARAM WParam;
    LPARAM LParam;
};
// Filled by Proc in order of arrival. Tests clear it after the first Pump so that start-up
// painting doesn't count.
std::vector<Note> Notes;
// A test's own handler: it returns true to claim a message and passes the answer through the last
// argument, or false to leave the message to DefWindowProcW.
std::function<bool(HWND, UINT, WPARAM, LPARAM, LRESULT*)> React;

LRESULT CALLBACK Proc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    // Recorded before React or the default handling runs, so a message sent from inside another
    // one stands after it in Notes.
    if (m == WM_COMMAND || m == WM_DRAWITEM || m == WM_ERASEBKGND || m == WM_PAINT || m == WM_MEASUREITEM)
        Notes.push_back(Note{h, m, w, l});
    // A React that claims a message without writing a result answers 0.
    LRESULT r = 0;
    if (React && React(h, m, w, l, &r))
        return r;
    return DefWindowProcW(h, m, w, l);
}

class PaintTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("painter.exe");
        // Built on Program and entered before the class is registered; TearDown has to release it
        // before it destroys the process.
        Scope = std::make_unique<win32::ProcessScope>(Program);
        Notes.clear();
        React = nullptr;
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        // A class brush may be a system colour index plus one; the one keeps index 0 apart from a
        // null brush.
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
        wc.lpszClassName = u"PaintTestWindow";
        ASSERT_NE(RegisterClassExW(&wc), 0);
    }
    void TearDown() override
    {
        // React's lambdas capture locals of the test body by reference. They are gone by now, so
        // no message during the teardown may reach it.
        React = nullptr;
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    // A popup without border or caption has its client area at its corner, so child positions can
    // be used directly as pixel positions in At.
    HWND Top(int w = 200, int h = 100, DWORD style = WS_POPUP | WS_VISIBLE)
    {
        return CreateWindowExW(0, u"PaintTestWindow", u"top", style, 10, 10, w, h, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    }
    HWND Child(HWND parent, int x, int y, int w, int h, const WCHAR* cls = u"PaintTestWindow", DWORD style = 0,
               int id = 0, const WCHAR* text = u"")
    {
        // For a child window the menu argument carries the control ID, which comes back in
        // WM_COMMAND and in DRAWITEMSTRUCT.
        return CreateWindowExW(0, cls, text, WS_CHILD | WS_VISIBLE | style, x, y, w, h, parent,
                               reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
    }
    // Runs until the queue is empty. WM_PAINT keeps coming while a window has an update region, so
    // a React that claims it must validate the window, as BeginPaint does, or this never ends.
    static void Pump()
    {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    }
    // Reads a pixel at a position relative to w and drops the top byte. The result is 0xRRGGBB,
    // the reverse of a COLORREF: RGB(10, 20, 30) reads as 0x0A141E. A failed read is reported and,
    // if v was left alone, gives black.
    static uint32_t At(HWND w, LONG x, LONG y)
    {
        uint32_t v = 0;
        EXPECT_TRUE(gdi::WindowPixel(w, x, y, &v));
        return v & 0x00FFFFFF;
    }
    // FillRect leaves out the right and bottom edges: a rectangle from 0 to 20 covers pixels 0 to
    // 19.
    static void Fill(HDC dc, RECT r, COLORREF c)
    {
        HBRUSH b = CreateSolidBrush(c);
        FillRect(dc, &r, b);
        DeleteObject(b);
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(PaintTest, ChildDCsDrawIntoTheRootAtTheirPlaceAndStayInside)
{
    HWND top = Top();
    HWND child = Child(top, 20, 10, 50, 30);
    HWND grand = Child(child, 40, 20, 40, 40);  // sticks out of its parent
    // Lets the pending erases and paints happen first; later they would cover what the test draws.
    Pump();
    HDC dc = GetDC(grand);
    Fill(dc, RECT{0, 0, 100, 100}, RGB(255, 0, 0));
    ReleaseDC(grand, dc);
    // The grandchild starts at (60, 30) of the root, cut by its parent's (70, 40).
    EXPECT_EQ(At(top, 60, 30), 0xFF0000u);
    EXPECT_EQ(At(top, 69, 39), 0xFF0000u);
    EXPECT_NE(At(top, 70, 39), 0xFF0000u);
    EXPECT_NE(At(top, 69, 40), 0xFF0000u);
    EXPECT_NE(At(top, 59, 30), 0xFF0000u);
    EXPECT_EQ(At(grand, 0, 0), 0xFF0000u);

    // A hidden window's DC draws nothing.
    ShowWindow(child, SW_HIDE);
    // The grandchild still has its own WS_VISIBLE style; its hidden parent is what silences the
    // DC. There is no Pump before the pixel is read, since a repaint of the root could remove the
    // red.
    dc = GetDC(grand);
    Fill(dc, RECT{0, 0, 100, 100}, RGB(0, 255, 0));
    ReleaseDC(grand, dc);
    EXPECT_EQ(At(top, 60, 30), 0xFF0000u);
    EXPECT_EQ(gdi::GetCounters().LiveDCs, 0u);
    DestroyWindow(top);
}

TEST_F(PaintTest, ClipChildrenKeepsTheParentOffItsChildren)
{
    HWND top = Top(200, 100, WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN);
    HWND child = Child(top, 10, 10, 20, 20);
    Pump();
    HDC dc = GetDC(child);
    Fill(dc, RECT{0, 0, 20, 20}, RGB(0, 0, 255));
    ReleaseDC(child, dc);
    // The fill covers the whole client area, the child's pixels 10 to 29 included. Only
    // WS_CLIPCHILDREN keeps (15, 15) blue.
    dc = GetDC(top);
    Fill(dc, RECT{0, 0, 200, 100}, RGB(255, 255, 0));
    ReleaseDC(top, dc);
    EXPECT_EQ(At(top, 15, 15), 0x0000FFu);
    EXPECT_EQ(At(top, 5, 5), 0xFFFF00u);
    DestroyWindow(top);
}

TEST_F(PaintTest, BeginPaintErasesAndClipsToTheUpdateRegion)
{
    HWND top = Top();
    Pump();
    HDC dc = GetDC(top);
    // A known colour under everything, so that pixels outside the update region can be told from
    // both the white erase and the red fill.
    Fill(dc, RECT{0, 0, 200, 100}, RGB(10, 20, 30));
    ReleaseDC(top, dc);
    Notes.clear();
    RECT part{50, 20, 60, 30};
    ASSERT_TRUE(InvalidateRect(top, &part, TRUE));
    // Only WM_PAINT is claimed. The WM_ERASEBKGND that BeginPaint sends goes on to DefWindowProcW,
    // which fills with the class brush.
    React = [&](HWND h, UINT m, WPARAM, LPARAM, LRESULT*) {
        if (h != top || m != WM_PAINT)
            return false;
        PAINTSTRUCT ps;
        HDC pdc = BeginPaint(h, &ps);
        EXPECT_EQ(ps.rcPaint.left, 50);
        EXPECT_EQ(ps.rcPaint.bottom, 30);
        // Deliberately larger than the update region, to show that the DC does the clipping.
        Fill(pdc, RECT{0, 0, 200, 100}, RGB(200, 0, 0));
        EndPaint(h, &ps);
        return true;
    };
    Pump();
    // WM_ERASEBKGND came first and filled with the class brush (white)
    // inside the update region; the red fill too stayed inside it.
    ASSERT_GE(Notes.size(), 2u);
    // Proc notes WM_PAINT before React calls BeginPaint, and the erase is sent from within that
    // call, hence this order.
    EXPECT_EQ(Notes[0].Message, static_cast<UINT>(WM_PAINT));
    EXPECT_EQ(Notes[1].Message, static_cast<UINT>(WM_ERASEBKGND));
    EXPECT_EQ(At(top, 55, 25), 0xC80000u);
    EXPECT_EQ(At(top, 45, 25), 0x0A141Eu);
    // The region's right edge is exclusive: x = 59 is the last red column and 60 keeps the old
    // colour.
    EXPECT_EQ(At(top, 60, 25), 0x0A141Eu);
    RECT left{};
    // BeginPaint validated the region, so nothing is left to update.
    EXPECT_FALSE(GetUpdateRect(top, &left, FALSE));
    // What was drawn stays between paints, as on a compositing desktop.
    EXPECT_TRUE(gdi::SaveWindowPng(top, folder() / "top.png"));
    EXPECT_EQ(At(top, 55, 25), 0xC80000u);
    EXPECT_EQ(gdi::GetCounters().LiveDCs, 0u);
    DestroyWindow(top);
}

TEST_F(PaintTest, ButtonsNotifyTheirParentOnARealClick)
{
    HWND top = Top();
    HWND button = Child(top, 10, 10, 40, 20, u"Button", BS_PUSHBUTTON, 7, u"Go");
    ASSERT_NE(button, nullptr);
    Pump();
    Notes.clear();
    // Counts clicks since Notes was cleared, so the expected numbers add up through the test. The
    // control ID is in the low word, the notification code in the high word and the button's
    // handle in LParam.
    auto clicks = [&] {
        int n = 0;
        for (const Note& note : Notes)
            n += note.Message == WM_COMMAND && LOWORD(note.WParam) == 7 && HIWORD(note.WParam) == BN_CLICKED &&
                 note.LParam == reinterpret_cast<LPARAM>(button);
        return n;
    };
    PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    Pump();
    EXPECT_EQ(clicks(), 1);
    // Released outside: no click.
    PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    // x = 100 lies beyond the 40 pixel wide button. The message still reaches it because it is
    // posted to its handle, as mouse capture would deliver it.
    PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(100, 5));
    Pump();
    EXPECT_EQ(clicks(), 1);
    // A disabled button ignores the mouse.
    EnableWindow(button, FALSE);
    PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    Pump();
    EXPECT_EQ(clicks(), 1);
    EnableWindow(button, TRUE);
    // Sent, not posted, so the notification has arrived when the call returns and no Pump is
    // needed.
    SendMessageW(button, BM_CLICK, 0, 0);
    EXPECT_EQ(clicks(), 2);
    // A bitmap button shows its bitmap in the middle of its face.
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 4;
    // A negative height makes the rows run from top to bottom.
    info.bmiHeader.biHeight = -4;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    for (int i = 0; i < 16; ++i)
        static_cast<uint32_t*>(bits)[i] = 0x00123456;
    SetWindowLongW(button, GWL_STYLE, GetWindowLongW(button, GWL_STYLE) | BS_BITMAP);
    SendMessageW(button, BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(bitmap));
    Pump();
    // A 4 by 4 bitmap centred on a 40 by 20 face starts at ((40 - 4) / 2, (20 - 4) / 2) = (18, 8).
    // The pixel (19, 9) is one further in, which leaves room for a rounding difference.
    EXPECT_EQ(At(button, 19, 9), 0x123456u);
    EXPECT_NE(At(button, 1, 1), 0x123456u);
    DestroyWindow(top);
    // The bitmap stays the program's, and goes only after the window that shows it.
    DeleteObject(bitmap);
}

TEST_F(PaintTest, StaticsTakeTheParentsColoursAndLetClicksThrough)
{
    HWND top = Top();
    HWND label = Child(top, 0, 0, 100, 20, u"Static", SS_CENTER, 5, u"Hello");
    React = [&](HWND h, UINT m, WPARAM w, LPARAM l, LRESULT* r) {
        if (h == top && m == WM_CTLCOLORSTATIC && reinterpret_cast<HWND>(l) == label) {
            SetTextColor(reinterpret_cast<HDC>(w), RGB(255, 255, 255));
            SetBkMode(reinterpret_cast<HDC>(w), TRANSPARENT);
            // The control fills with the brush after this handler has returned, so it must outlive
            // the call; being static, it is created once however often the message comes.
            static HBRUSH green = CreateSolidBrush(RGB(0, 128, 0));
            *r = reinterpret_cast<LRESULT>(green);
            return true;
        }
        return false;
    };
    // The label was created before React was set, so it is made to paint again with the new
    // colours.
    InvalidateRect(label, nullptr, TRUE);
    Pump();
    // Near the corner, away from the centred text, so only the background brush shows.
    EXPECT_EQ(At(label, 2, 2), 0x008000u);
    EXPECT_EQ(SendMessageW(label, WM_NCHITTEST, 0, 0), HTTRANSPARENT);
    WCHAR text[16] = {};
    GetWindowTextW(label, text, 16);
    EXPECT_EQ(std::u16string(text), u"Hello");
    DestroyWindow(top);
}

TEST_F(PaintTest, DropDownListsNotifyTheUsersChoiceOnly)
{
    HWND top = Top(300, 200);
    HWND combo = Child(top, 10, 10, 150, 26, u"ComboBox", CBS_DROPDOWNLIST | CBS_HASSTRINGS, 9);
    ASSERT_NE(combo, nullptr);
    for (const WCHAR* t : {u"one", u"two", u"three"})
        SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(t));
    EXPECT_EQ(SendMessageW(combo, CB_GETCOUNT, 0, 0), 3);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(SendMessageW(combo, CB_GETLBTEXTLEN, 7, 0), CB_ERR);
    WCHAR text[16] = {};
    // The returned length doesn't count the terminator.
    EXPECT_EQ(SendMessageW(combo, CB_GETLBTEXT, 1, reinterpret_cast<LPARAM>(text)), 3);
    EXPECT_EQ(std::u16string(text), u"two");
    Pump();
    Notes.clear();
    auto changes = [&] {
        int n = 0;
        for (const Note& note : Notes)
            n += note.Message == WM_COMMAND && HIWORD(note.WParam) == CBN_SELCHANGE;
        return n;
    };
    // The program's own selection does not notify.
    EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 0, 0), 0);
    // An index past the end fails and also clears the selection, so the keys below start from no
    // entry.
    EXPECT_EQ(SendMessageW(combo, CB_SETCURSEL, 5, 0), CB_ERR);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), CB_ERR);
    EXPECT_EQ(changes(), 0);
    // Keys step through a closed list; the end does not notify.
    SendMessageW(combo, WM_KEYDOWN, VK_DOWN, 0);
    SendMessageW(combo, WM_KEYDOWN, VK_DOWN, 0);
    SendMessageW(combo, WM_KEYDOWN, VK_END, 0);
    SendMessageW(combo, WM_KEYDOWN, VK_DOWN, 0);
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(changes(), 3);
    // A pick in the dropped list notifies, also for the current entry.
    COMBOBOXINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetComboBoxInfo(combo, &info));
    SendMessageW(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_TRUE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_TRUE(IsWindowVisible(info.hwndList));
    LONG h = static_cast<LONG>(SendMessageW(combo, CB_GETITEMHEIGHT, 0, 0));
    // Rows are h high, so y = 2 * h + 1 is just inside the third one, index 2, which the keys had
    // already selected.
    SendMessageW(info.hwndList, WM_LBUTTONUP, 0, MAKELPARAM(5, 2 * h + 1));
    EXPECT_FALSE(IsWindowVisible(info.hwndList));
    EXPECT_EQ(changes(), 4);
    // A disabled list ignores the user.
    EnableWindow(combo, FALSE);
    // On an enabled list this key would move the selection from 2 to 1.
    SendMessageW(combo, WM_KEYDOWN, VK_UP, 0);
    SendMessageW(combo, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    EXPECT_FALSE(SendMessageW(combo, CB_GETDROPPEDSTATE, 0, 0));
    EXPECT_EQ(SendMessageW(combo, CB_GETCURSEL, 0, 0), 2);
    EXPECT_EQ(changes(), 4);
    DestroyWindow(top);
}

TEST_F(PaintTest, OwnerDrawnFieldsAreDrawnByTheParentOnAFreshDc)
{
    HWND top = Top(300, 200);
    std::vector<DRAWITEMSTRUCT> draws;
    int bkModes = 0;
    React = [&](HWND h, UINT m, WPARAM w, LPARAM l, LRESULT* r) {
        if (h != top)
            return false;
        // Makes the list box colour DC transparent on purpose; the mode must not carry over to the
        // DC that WM_DRAWITEM gets.
        if (m == WM_CTLCOLORLISTBOX) {
            SetBkMode(reinterpret_cast<HDC>(w), TRANSPARENT);
            *r = reinterpret_cast<LRESULT>(GetStockObject(NULL_BRUSH));
            return true;
        }
        if (m == WM_DRAWITEM) {
            auto* d = reinterpret_cast<DRAWITEMSTRUCT*>(l);
            // Copied because the structure belongs to the sender and ends with the message. The
            // hDC in the copy is no longer usable, so its mode is read here.
            draws.push_back(*d);
            bkModes += GetBkMode(d->hDC) == OPAQUE;
            *r = TRUE;
            return true;
        }
        return false;
    };
    HWND combo = Child(top, 10, 10, 150, 26, u"ComboBox", CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 4);
    SendMessageW(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(u"a"));
    Pump();
    ASSERT_FALSE(draws.empty());
    // Refers into draws, so it must not be used after the clear below.
    const DRAWITEMSTRUCT& field = draws.back();
    EXPECT_EQ(field.CtlType, static_cast<UINT>(ODT_COMBOBOX));
    EXPECT_EQ(field.CtlID, 4u);
    EXPECT_EQ(field.itemID, static_cast<UINT>(-1));   // nothing selected
    EXPECT_TRUE(field.itemState & ODS_COMBOBOXEDIT);
    // Every draw found the default OPAQUE mode. This has to come before draws.clear(), as bkModes
    // isn't reset with it.
    EXPECT_EQ(bkModes, static_cast<int>(draws.size()));
    draws.clear();
    EnableWindow(combo, FALSE);
    Pump();
    ASSERT_FALSE(draws.empty());
    EXPECT_TRUE(draws.back().itemState & ODS_DISABLED);
    DestroyWindow(top);
}

}  // namespace
