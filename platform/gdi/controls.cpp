// The standard controls: "Button" (push buttons with text, bitmap or icon,
// check boxes, group boxes, owner-drawn buttons), "Static" (text, bitmap,
// icon, rectangles) and "ComboBox" in its drop-down-list form with the
// "ComboLBox" popup that drops below it (owner-drawn or not, with or without
// strings). They are the platform's classes, registered at boot and found
// by every process.
//
// Each control keeps its state in an object whose address sits in the
// window's extra bytes; all of it is touched on the control's own thread
// only. Colours come from the parent's WM_CTLCOLOR* answer (the system's
// defaults when it answers 0); owner-drawn parts are drawn by the parent
// with WM_DRAWITEM on a DC whose state is the default one. Notifications go
// to the parent as WM_COMMAND.
#include <algorithm>
#include <commctrl.h>
#include <string>
#include <vector>

#include "gdi/paint.h"
#include "user32/wm.h"

namespace gdi {
namespace {

// RegisterControlClasses reserves exactly one pointer of extra bytes per window, so this slot is
// the only one there is.
constexpr int StateSlot = 0;    // extra-byte offset of the state pointer
// Width in pixels of the frame around the selection field, part of which is the one-pixel outline
// PaintCombo draws.
constexpr LONG ComboBorder = 3;

// Common base of the per-window state. The virtual destructor lets DetachState delete through the
// base pointer, and it makes the type polymorphic, which the dynamic_cast in StateOf needs.
struct ControlState {
    virtual ~ControlState() = default;
    // The font the application set with WM_SETFONT, or null for the system font. The control does
    // not own it and does not delete it.
    HFONT Font = nullptr;
};

template <class T>
T* StateOf(HWND hwnd)
{
    // Null before WM_NCCREATE has stored the state, after DetachState has cleared it, and when the
    // state belongs to another kind of control. The window procedures then fall back to
    // DefWindowProcW.
    return dynamic_cast<T*>(reinterpret_cast<ControlState*>(GetWindowLongPtrW(hwnd, StateSlot)));
}

UINT ControlId(HWND hwnd) { return static_cast<UINT>(GetDlgCtrlID(hwnd)); }

// Sends the code with the control's id and handle, and returns only when the parent has handled
// it. The parent's handler can send messages back to this control, so its state should be
// consistent before the call.
void Notify(HWND hwnd, WORD code)
{
    HWND parent = GetParent(hwnd);
    if (parent != nullptr)
        SendMessageW(parent, WM_COMMAND, MAKEWPARAM(ControlId(hwnd), code), reinterpret_cast<LPARAM>(hwnd));
}

// The parent's colours for a control's DC, or the system's defaults.
HBRUSH CtlColor(HWND parent, HWND control, HDC dc, UINT message)
{
    HBRUSH brush = nullptr;
    // The parent may set colours on the DC as a side effect even when it answers 0; the defaults
    // below then replace the text and background colours. The brush returned belongs to the parent
    // or the system, so callers must not delete it.
    if (parent != nullptr)
        brush = reinterpret_cast<HBRUSH>(
            SendMessageW(parent, message, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(control)));
    if (brush != nullptr)
        return brush;
    // Lists and edit fields use the window colours, the other controls the button face.
    bool window = message == WM_CTLCOLORLISTBOX || message == WM_CTLCOLOREDIT;
    SetTextColor(dc, GetSysColor(window ? COLOR_WINDOWTEXT : COLOR_BTNTEXT));
    SetBkColor(dc, GetSysColor(window ? COLOR_WINDOW : COLOR_BTNFACE));
    return GetSysColorBrush(window ? COLOR_WINDOW : COLOR_BTNFACE);
}

HFONT FontOf(const ControlState* s)
{
    return s != nullptr && s->Font != nullptr ? s->Font : static_cast<HFONT>(GetStockObject(SYSTEM_FONT));
}

LONG FontHeight(HFONT font)
{
    // Measures on a temporary memory DC, so it works before the control has been painted. If no DC
    // can be made, 16 stands in for the height.
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr)
        return 16;
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    // The old font goes back first, so that the caller's font is no longer selected when the DC is
    // deleted.
    SelectObject(dc, old);
    DeleteDC(dc);
    return tm.tmHeight;
}

std::u16string WindowText(HWND hwnd)
{
    int n = GetWindowTextLengthW(hwnd);
    // One extra character leaves room for the terminator that GetWindowTextW writes. The string is
    // then cut to the count really copied, which also covers a text that became shorter between
    // the two calls.
    std::u16string text(static_cast<size_t>(std::max(n, 0)) + 1, u'\0');
    int got = GetWindowTextW(hwnd, text.data(), n + 1);
    text.resize(static_cast<size_t>(std::max(got, 0)));
    return text;
}

void Edge(HDC dc, const RECT& r, bool sunken)
{
    // A sunken edge swaps the roles: shadow along the top and left, highlight along the bottom and
    // right. The bottom and right strips are filled last, so they own the corners they share with
    // the others.
    HBRUSH light = GetSysColorBrush(sunken ? COLOR_3DSHADOW : COLOR_3DHILIGHT);
    HBRUSH dark = GetSysColorBrush(sunken ? COLOR_3DHILIGHT : COLOR_3DDKSHADOW);
    RECT top{r.left, r.top, r.right, r.top + 1}, left{r.left, r.top, r.left + 1, r.bottom};
    RECT bottom{r.left, r.bottom - 1, r.right, r.bottom}, right{r.right - 1, r.top, r.right, r.bottom};
    FillRect(dc, &top, light);
    FillRect(dc, &left, light);
    FillRect(dc, &bottom, dark);
    FillRect(dc, &right, dark);
}

void DrawBitmapCentered(HDC dc, HBITMAP bitmap, const RECT& area, LONG shift)
{
    // A null handle, or one GetObjectW cannot describe, draws nothing.
    BITMAP bm{};
    if (bitmap == nullptr || GetObjectW(bitmap, sizeof(bm), &bm) == 0)
        return;
    HDC src = CreateCompatibleDC(dc);
    if (src == nullptr)
        return;
    HGDIOBJ old = SelectObject(src, bitmap);
    // In an area 100 wide a bitmap of 32 starts at 34, or at 35 with the shift of a pressed
    // button. A bitmap larger than the area gets a start before its edge, so it sticks out on both
    // sides.
    LONG x = area.left + (area.right - area.left - bm.bmWidth) / 2 + shift;
    LONG y = area.top + (area.bottom - area.top - bm.bmHeight) / 2 + shift;
    BitBlt(dc, x, y, bm.bmWidth, bm.bmHeight, src, 0, 0, SRCCOPY);
    // The bitmap is the application's. It is taken out of the DC before the DC goes, leaving it
    // free to be selected elsewhere.
    SelectObject(src, old);
    DeleteDC(src);
}

// WM_NCCREATE: the state goes into the window's extra bytes.
LRESULT AttachState(HWND hwnd, ControlState* state, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // Stored before the default handling, so that any message arriving during it already finds the
    // state. From here the window owns the object until DetachState frees it.
    SetWindowLongPtrW(hwnd, StateSlot, reinterpret_cast<LONG_PTR>(state));
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// WM_NCDESTROY: the last message the window gets.
LRESULT DetachState(HWND hwnd, ControlState* state, UINT msg, WPARAM wParam, LPARAM lParam)
{
    // The slot is cleared before the delete, so a later StateOf gets null and not a dangling
    // pointer. ListProc depends on this when it looks up its combo's state.
    SetWindowLongPtrW(hwnd, StateSlot, 0);
    delete state;
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

// The font, text and enabling messages of the controls that paint their
// window text: each change repaints the whole control.
LRESULT TextControlMessage(HWND hwnd, ControlState* s, UINT msg, WPARAM wParam, LPARAM lParam)
{
    switch (msg) {
    case WM_SETFONT:
        s->Font = reinterpret_cast<HFONT>(wParam);
        // The low word of lParam is the sender's redraw flag; without it the new font shows at the
        // next repaint.
        if (LOWORD(lParam))
            InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(s->Font);
    case WM_SETTEXT: {
        // The default handling stores the text, so it must come before the repaint that reads it
        // back through WindowText.
        LRESULT r = DefWindowProcW(hwnd, msg, wParam, lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return r;
    }
    case WM_ENABLE:
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// BM_SETIMAGE and STM_SETIMAGE: answers the image the new one replaces, 0
// for a type the control does not show.
LRESULT SetImage(HWND hwnd, HBITMAP* bitmap, HICON* icon, WPARAM type, LPARAM image, bool cursors)
{
    LRESULT old;
    if (type == IMAGE_BITMAP) {
        // The replaced handle is returned, not deleted; freeing it is the caller's business.
        // Bitmap and icon are kept apart, so setting one does not clear the other.
        old = reinterpret_cast<LRESULT>(*bitmap);
        *bitmap = reinterpret_cast<HBITMAP>(image);
    } else if (type == IMAGE_ICON || (cursors && type == IMAGE_CURSOR)) {
        old = reinterpret_cast<LRESULT>(*icon);
        *icon = reinterpret_cast<HICON>(image);
    } else {
        return 0;
    }
    InvalidateRect(hwnd, nullptr, TRUE);
    return old;
}

// Whether the mouse message's point lies in the client area.
bool InClient(HWND hwnd, LPARAM lParam)
{
    RECT rc{};
    GetClientRect(hwnd, &rc);
    // While the mouse is captured the point can lie left of or above the window. The signed
    // GET_X_LPARAM and GET_Y_LPARAM keep such coordinates negative, where LOWORD would turn them
    // into large positive ones.
    return PtInRect(&rc, POINT{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)});
}

// An owner-drawn button or static: the parent draws it all.
void SendOwnerDraw(HWND hwnd, HWND parent, HDC dc, const RECT& rc, UINT type, UINT state)
{
    // The structure can live on the stack because SendMessageW returns only after the parent has
    // drawn.
    DRAWITEMSTRUCT dis{type, ControlId(hwnd), 0, ODA_DRAWENTIRE, state, hwnd, dc, rc, 0};
    if (parent != nullptr)
        SendMessageW(parent, WM_DRAWITEM, ControlId(hwnd), reinterpret_cast<LPARAM>(&dis));
}

// ---------------------------------------------------------------------------
// Button

struct ButtonState : ControlState {
    // Drawn pressed: set while the mouse is held over the button, while Space is down, or by
    // BM_SETSTATE.
    bool Pushed = false;
    // A mouse press began on this button and has not ended. It stays set when the pointer leaves,
    // so that coming back presses the button again.
    bool Tracking = false;
    bool Focused = false;
    UINT Check = BST_UNCHECKED;
    HBITMAP Bitmap = nullptr;
    HICON Icon = nullptr;
};

// Shared by mouse, Space and BM_CLICK. The check mark changes before the parent is told, so a
// BM_GETCHECK from its handler reads the new value. The notification comes last, and the callers
// do not touch the state after it, since the parent may destroy the button in its handler.
void ButtonClicked(HWND hwnd, ButtonState* s)
{
    DWORD type = GetWindowLongW(hwnd, GWL_STYLE) & BS_TYPEMASK;
    // Only the automatic check box toggles itself; for BS_CHECKBOX the parent answers the click
    // with BM_SETCHECK. From any value other than checked, a click leads to checked.
    if (type == BS_AUTOCHECKBOX) {
        s->Check = s->Check == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED;
        InvalidateRect(hwnd, nullptr, FALSE);
    }
    Notify(hwnd, BN_CLICKED);
}

// Paints in one of three ways by style: the parent draws an owner-drawn button, check and group
// boxes use the parent's colours, and the rest are push buttons in system colours. Each way must
// reach EndPaint, or the window would stay invalid and be asked to paint again.
void PaintButton(HWND hwnd, ButtonState* s)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc == nullptr)
        return;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    DWORD style = GetWindowLongW(hwnd, GWL_STYLE);
    DWORD type = style & BS_TYPEMASK;
    bool enabled = IsWindowEnabled(hwnd);
    HWND parent = GetParent(hwnd);
    // Handled before any font is selected or colour message sent, so the parent receives the DC as
    // BeginPaint gave it.
    if (type == BS_OWNERDRAW) {
        SendOwnerDraw(hwnd, parent, dc, rc, ODT_BUTTON,
                      (s->Pushed ? ODS_SELECTED : 0) | (s->Focused ? ODS_FOCUS : 0) | (enabled ? 0 : ODS_DISABLED));
        EndPaint(hwnd, &ps);
        return;
    }
    SelectObject(dc, FontOf(s));
    if (type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_GROUPBOX) {
        HBRUSH brush = CtlColor(parent, hwnd, dc, type == BS_GROUPBOX ? WM_CTLCOLORSTATIC : WM_CTLCOLORBTN);
        FillRect(dc, &rc, brush);
        std::u16string text = WindowText(hwnd);
        if (type == BS_GROUPBOX) {
            // The frame starts 7 pixels down so that its top line runs behind the 16-pixel label.
            // The label is drawn afterwards, and with an opaque background it interrupts the line.
            RECT frame{rc.left, rc.top + 7, rc.right, rc.bottom};
            FrameRect(dc, &frame, GetSysColorBrush(COLOR_3DSHADOW));
            RECT label{rc.left + 8, rc.top, rc.right - 8, rc.top + 16};
            DrawTextW(dc, text.c_str(), -1, &label, DT_LEFT | DT_SINGLELINE);
        } else {
            LONG box = 13;
            // Centres the 13-pixel box vertically. In a client area 20 high it runs from (20 - 13)
            // / 2 = 3 to (20 + 13) / 2 = 16.
            RECT b{rc.left, (rc.top + rc.bottom - box) / 2, rc.left + box, (rc.top + rc.bottom + box) / 2};
            FillRect(dc, &b, GetSysColorBrush(enabled ? COLOR_WINDOW : COLOR_BTNFACE));
            FrameRect(dc, &b, GetSysColorBrush(COLOR_3DDKSHADOW));
            // The mark is a filled 7 x 7 square inside the box. A check value other than
            // BST_CHECKED, such as the indeterminate one, is drawn as an empty box.
            if (s->Check == BST_CHECKED) {
                RECT mark{b.left + 3, b.top + 3, b.right - 3, b.bottom - 3};
                FillRect(dc, &mark, GetSysColorBrush(COLOR_WINDOWTEXT));
            }
            RECT label{b.right + 4, rc.top, rc.right, rc.bottom};
            SetBkMode(dc, TRANSPARENT);
            // Set after CtlColor, so grey wins over the text colour the parent chose.
            if (!enabled)
                SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
            DrawTextW(dc, text.c_str(), -1, &label, DT_LEFT | DT_VCENTER | DT_SINGLELINE);
        }
        EndPaint(hwnd, &ps);
        return;
    }
    // Push buttons paint their whole face; the parent's brush is asked for,
    // as on the platform, and left for the corners a theme would show.
    CtlColor(parent, hwnd, dc, WM_CTLCOLORBTN);
    FillRect(dc, &rc, GetSysColorBrush(COLOR_BTNFACE));
    Edge(dc, rc, s->Pushed);
    // A pressed button moves its content one pixel right and down. The label rectangle, the bitmap
    // and the icon all use the same shift.
    LONG shift = s->Pushed ? 1 : 0;
    // The style bit alone is not enough: until an image has been set, the button shows its text.
    if ((style & BS_BITMAP) && s->Bitmap != nullptr) {
        DrawBitmapCentered(dc, s->Bitmap, rc, shift);
    } else if ((style & BS_ICON) && s->Icon != nullptr) {
        LONG size = GetSystemMetrics(SM_CXICON);
        DrawIconEx(dc, (rc.right - size) / 2 + shift, (rc.bottom - size) / 2 + shift, s->Icon, size, size, 0, nullptr,
                   DI_NORMAL);
    } else {
        std::u16string text = WindowText(hwnd);
        RECT label = rc;
        OffsetRect(&label, shift, shift);
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
        DrawTextW(dc, text.c_str(), -1, &label, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        // The focus rectangle belongs to the text form; buttons showing an image do not get one.
        if (s->Focused) {
            RECT focus = rc;
            InflateRect(&focus, -3, -3);
            DrawFocusRect(dc, &focus);
        }
    }
    EndPaint(hwnd, &ps);
}

// Routes a button's messages. A mouse click runs from press through capture and tracking to
// release, and a keyboard click from Space down to Space up; both end in ButtonClicked.
LRESULT CALLBACK ButtonProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE)
        return AttachState(hwnd, new ButtonState, msg, wParam, lParam);
    auto* s = StateOf<ButtonState>(hwnd);
    if (s == nullptr)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_NCDESTROY:
        return DetachState(hwnd, s, msg, wParam, lParam);
    case WM_PAINT:
        PaintButton(hwnd, s);
        return 0;
    case WM_ERASEBKGND:
        // Answers that the background is done. PaintButton covers the client area itself, and
        // erasing first would make it flicker.
        return 1;
    case WM_SETFONT:
    case WM_GETFONT:
    case WM_SETTEXT:
    case WM_ENABLE:
        return TextControlMessage(hwnd, s, msg, wParam, lParam);
    case WM_SETFOCUS:
        s->Focused = true;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_KILLFOCUS:
        s->Focused = false;
        // Losing the focus cancels a press held with Space: the key-up that may still arrive finds
        // Pushed false and does not click.
        s->Pushed = false;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_GETDLGCODE: {
        DWORD type = GetWindowLongW(hwnd, GWL_STYLE) & BS_TYPEMASK;
        // Tells the dialog manager which push button is the default one, so that it can move the
        // default as the focus moves.
        if (type == BS_DEFPUSHBUTTON)
            return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
        if (type == BS_PUSHBUTTON)
            return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
        return DLGC_BUTTON;
    }
    case WM_LBUTTONDOWN:
    // The class has CS_DBLCLKS, so the second press of a quick pair arrives as a double click.
    // Treating it as a press keeps fast clicking from losing every second click.
    case WM_LBUTTONDBLCLK:
        if (!IsWindowEnabled(hwnd))
            return 0;
        // Capture brings the release to this window even when it happens elsewhere; without it the
        // button could stay pressed.
        SetCapture(hwnd);
        SetFocus(hwnd);
        s->Tracking = true;
        s->Pushed = true;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case WM_MOUSEMOVE:
        if (s->Tracking) {
            bool inside = InClient(hwnd, lParam);
            // Repaints only when the pointer crosses the edge, not on each move.
            if (inside != s->Pushed) {
                s->Pushed = inside;
                InvalidateRect(hwnd, nullptr, FALSE);
            }
        }
        return 0;
    case WM_LBUTTONUP: {
        if (!s->Tracking)
            return 0;
        bool inside = InClient(hwnd, lParam);
        // Tracking ends before ReleaseCapture, because that call sends WM_CAPTURECHANGED to this
        // window, and the handler would otherwise take it for a press that was cut short.
        s->Tracking = false;
        s->Pushed = false;
        ReleaseCapture();
        InvalidateRect(hwnd, nullptr, FALSE);
        if (inside)
            ButtonClicked(hwnd, s);
        return 0;
    }
    case WM_CAPTURECHANGED:
        // Another window took the capture: the press is dropped without a click.
        if (s->Tracking && reinterpret_cast<HWND>(lParam) != hwnd) {
            s->Tracking = false;
            s->Pushed = false;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    case WM_KEYDOWN:
        if (wParam == VK_SPACE && IsWindowEnabled(hwnd)) {
            s->Pushed = true;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    case WM_KEYUP:
        // Pushed must still be set, so a Space pressed in another window and released here does
        // not click.
        if (wParam == VK_SPACE && s->Pushed) {
            s->Pushed = false;
            InvalidateRect(hwnd, nullptr, FALSE);
            ButtonClicked(hwnd, s);
        }
        return 0;
    case BM_CLICK:
        // Clicks at once, without showing the button pressed. A disabled button ignores it.
        if (IsWindowEnabled(hwnd))
            ButtonClicked(hwnd, s);
        return 0;
    case BM_GETCHECK:
        return s->Check;
    case BM_SETCHECK:
        // The value is stored as sent, without regard to the button's type, and no notification
        // follows.
        s->Check = static_cast<UINT>(wParam);
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case BM_GETSTATE:
        return s->Check | (s->Pushed ? BST_PUSHED : 0) | (s->Focused ? BST_FOCUS : 0);
    case BM_SETSTATE:
        s->Pushed = wParam != 0;
        InvalidateRect(hwnd, nullptr, FALSE);
        return 0;
    case BM_SETIMAGE:
        return SetImage(hwnd, &s->Bitmap, &s->Icon, wParam, lParam, false);
    case BM_GETIMAGE:
        if (wParam == IMAGE_BITMAP)
            return reinterpret_cast<LRESULT>(s->Bitmap);
        if (wParam == IMAGE_ICON)
            return reinterpret_cast<LRESULT>(s->Icon);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// Static

struct StaticState : ControlState {
    HBITMAP Bitmap = nullptr;
    HICON Icon = nullptr;
};

// Fills and draws according to the style's type bits. Owner-drawn and plain rectangle types finish
// early, before a font or the parent's colours are asked for; the image and text types share the
// background fill that follows.
void PaintStatic(HWND hwnd, StaticState* s)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc == nullptr)
        return;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    DWORD style = GetWindowLongW(hwnd, GWL_STYLE);
    DWORD type = style & SS_TYPEMASK;
    HWND parent = GetParent(hwnd);
    if (type == SS_OWNERDRAW) {
        SendOwnerDraw(hwnd, parent, dc, rc, ODT_STATIC, 0);
        EndPaint(hwnd, &ps);
        return;
    }
    if (type == SS_BLACKRECT || type == SS_WHITERECT) {
        FillRect(dc, &rc, GetSysColorBrush(type == SS_BLACKRECT ? COLOR_3DDKSHADOW : COLOR_3DHILIGHT));
        EndPaint(hwnd, &ps);
        return;
    }
    SelectObject(dc, FontOf(s));
    HBRUSH brush = CtlColor(parent, hwnd, dc, WM_CTLCOLORSTATIC);
    FillRect(dc, &rc, brush);
    if (type == SS_BITMAP) {
        DrawBitmapCentered(dc, s->Bitmap, (style & SS_CENTERIMAGE) ? rc : RECT{0, 0, 0, 0}, 0);
    } else if (type == SS_ICON) {
        if (s->Icon != nullptr)
            DrawIcon(dc, 0, 0, s->Icon);
    } else {
        // Starts from tab expansion and adds alignment and wrapping by type. Types not named here
        // are treated as left-aligned wrapped text.
        UINT format = DT_EXPANDTABS;
        switch (type) {
        case SS_CENTER: format |= DT_CENTER | DT_WORDBREAK; break;
        case SS_RIGHT: format |= DT_RIGHT | DT_WORDBREAK; break;
        case SS_SIMPLE:
        case SS_LEFTNOWORDWRAP: format |= DT_LEFT | DT_SINGLELINE; break;
        default: format |= DT_LEFT | DT_WORDBREAK; break;
        }
        if (style & SS_NOPREFIX)
            format |= DT_NOPREFIX;
        if (style & SS_CENTERIMAGE)
            format = (format & ~DT_WORDBREAK) | DT_VCENTER | DT_SINGLELINE;
        // After CtlColor, so a disabled text is grey whatever colour the parent set.
        if (!IsWindowEnabled(hwnd))
            SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
        std::u16string text = WindowText(hwnd);
        DrawTextW(dc, text.c_str(), -1, &rc, format);
    }
    EndPaint(hwnd, &ps);
}

// Same pattern as ButtonProc, but a static keeps no input state: its messages set text, font or
// image, or pass a click on to the parent.
LRESULT CALLBACK StaticProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE)
        return AttachState(hwnd, new StaticState, msg, wParam, lParam);
    auto* s = StateOf<StaticState>(hwnd);
    if (s == nullptr)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_NCDESTROY:
        return DetachState(hwnd, s, msg, wParam, lParam);
    case WM_PAINT:
        PaintStatic(hwnd, s);
        return 0;
    case WM_ERASEBKGND:
        return 1;   // painted with the parent's brush in WM_PAINT
    case WM_NCHITTEST:
        // Clicks go through to the parent unless the static notifies.
        return (GetWindowLongW(hwnd, GWL_STYLE) & SS_NOTIFY) ? HTCLIENT : HTTRANSPARENT;
    case WM_LBUTTONDOWN:
        // The style is checked here as well as in the hit test, because a message sent directly to
        // the window does not go through WM_NCHITTEST.
        if (GetWindowLongW(hwnd, GWL_STYLE) & SS_NOTIFY)
            Notify(hwnd, STN_CLICKED);
        return 0;
    case WM_SETFONT:
    case WM_GETFONT:
    case WM_SETTEXT:
    case WM_ENABLE:
        return TextControlMessage(hwnd, s, msg, wParam, lParam);
    case WM_GETDLGCODE:
        return DLGC_STATIC;
    case STM_SETIMAGE:
        // Unlike a button, a static also accepts cursors, which share the icon's slot.
        return SetImage(hwnd, &s->Bitmap, &s->Icon, wParam, lParam, true);
    case STM_GETIMAGE:
        // Any type other than IMAGE_BITMAP is answered with the icon slot.
        return wParam == IMAGE_BITMAP ? reinterpret_cast<LRESULT>(s->Bitmap) : reinterpret_cast<LRESULT>(s->Icon);
    case STM_SETICON: {
        HICON old = s->Icon;
        s->Icon = reinterpret_cast<HICON>(wParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON:
        return reinterpret_cast<LRESULT>(s->Icon);
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// ---------------------------------------------------------------------------
// ComboBox (drop-down list) and its ComboLBox popup

struct ComboItem {
    std::u16string Text;
    // The application's value for the entry. In an owner-drawn combo without strings it is the
    // entry itself, and Text stays empty.
    ULONG_PTR Data = 0;
};

struct ComboState : ControlState {
    std::vector<ComboItem> Items;
    // CB_ERR or an index into Items. PaintCombo uses it with no upper range check, so code that
    // removes entries must adjust it.
    int Selection = CB_ERR;
    int Hot = CB_ERR;           // the highlighted entry of the dropped list
    bool Dropped = false;
    bool Focused = false;
    // One height serves all entries of the list, which is what lets ListRowAt find a row by
    // division.
    LONG ItemHeight = 16;       // entries of the list
    LONG FieldHeight = 16;      // the selection field, as WM_MEASUREITEM said
    // The popup is created in WM_CREATE and destroyed in WM_DESTROY; in between it is shown and
    // hidden, not recreated.
    HWND List = nullptr;
};

struct ListState : ControlState {
    // The owning combo, handed over as the creation parameter. The list has no entries of its own
    // and reads the combo's state through this handle.
    HWND Combo = nullptr;
};

bool ValidItem(const ComboState* s, int i)
{
    return i >= 0 && i < static_cast<int>(s->Items.size());
}

bool OwnerDrawn(HWND combo)
{
    return (GetWindowLongW(combo, GWL_STYLE) & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) != 0;
}

bool HasStrings(HWND combo)
{
    DWORD style = GetWindowLongW(combo, GWL_STYLE);
    // Only an owner-drawn combo without CBS_HASSTRINGS has no strings. AddItem and the text
    // messages then treat the string parameter as plain item data.
    return !(style & (CBS_OWNERDRAWFIXED | CBS_OWNERDRAWVARIABLE)) || (style & CBS_HASSTRINGS);
}

RECT FieldRect(HWND combo)
{
    RECT rc{};
    GetClientRect(combo, &rc);
    LONG button = GetSystemMetrics(SM_CXVSCROLL);
    // The field ends where the button begins. With a client width of 100 and a scroll bar width of
    // 17, the field spans 3 to 82 and the button 82 to 99. The maximum keeps a very narrow combo
    // from getting a field with negative width.
    return RECT{rc.left + ComboBorder, rc.top + ComboBorder, std::max(rc.left + ComboBorder, rc.right - button - 1),
                rc.bottom - ComboBorder};
}

RECT ButtonRect(HWND combo)
{
    RECT rc{};
    GetClientRect(combo, &rc);
    LONG button = GetSystemMetrics(SM_CXVSCROLL);
    return RECT{std::max(rc.left, rc.right - button - 1), rc.top + 1, rc.right - 1, rc.bottom - 1};
}

void SendDrawItem(HWND combo, HDC dc, int item, UINT state, const RECT& rect, const ComboState* s)
{
    HWND parent = GetParent(combo);
    if (parent == nullptr)
        return;
    DRAWITEMSTRUCT dis{};
    dis.CtlType = ODT_COMBOBOX;
    dis.CtlID = ControlId(combo);
    // With nothing selected the item is -1, which arrives as the largest UINT, and the item data
    // is 0. The parent's drawing code has to expect that value.
    dis.itemID = static_cast<UINT>(item);
    dis.itemAction = ODA_DRAWENTIRE;
    dis.itemState = state;
    dis.hwndItem = combo;
    dis.hDC = dc;
    dis.rcItem = rect;
    dis.itemData = ValidItem(s, item) ? s->Items[static_cast<size_t>(item)].Data : 0;
    // The parent draws on the DC's default state, whatever the colour
    // messages before it set.
    int saved = SaveDC(dc);
    SendMessageW(parent, WM_DRAWITEM, dis.CtlID, reinterpret_cast<LPARAM>(&dis));
    // Undoes whatever the parent selected or set, so the next row or the rest of the painting is
    // not affected.
    RestoreDC(dc, saved);
}

void PaintArrow(HDC dc, const RECT& r, bool enabled)
{
    HBRUSH brush = GetSysColorBrush(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT);
    LONG cx = (r.left + r.right) / 2, cy = (r.top + r.bottom) / 2 - 1;
    for (LONG i = 0; i < 4; ++i) {
        // Four rows, 7, 5, 3 and 1 pixels wide, form a triangle pointing down.
        RECT line{cx - 3 + i, cy + i, cx + 4 - i, cy + i + 1};
        FillRect(dc, &line, brush);
    }
}

// Draws outline, arrow button, frame and finally the selection field. Colours asked from the
// parent are wrapped in SaveDC and RestoreDC, so that an owner-drawn field starts from a clean DC
// state.
void PaintCombo(HWND hwnd, ComboState* s)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(hwnd, &ps);
    if (dc == nullptr)
        return;
    RECT rc{};
    GetClientRect(hwnd, &rc);
    bool enabled = IsWindowEnabled(hwnd);
    HWND parent = GetParent(hwnd);
    FrameRect(dc, &rc, GetSysColorBrush(COLOR_3DSHADOW));
    RECT inner = rc;
    InflateRect(&inner, -1, -1);
    RECT button = ButtonRect(hwnd);
    FillRect(dc, &button, GetSysColorBrush(COLOR_BTNFACE));
    // The button looks pressed for as long as the list is down.
    Edge(dc, button, s->Dropped);
    PaintArrow(dc, button, enabled);
    RECT field = FieldRect(hwnd);
    // The frame between the border and the field.
    RECT band{inner.left, inner.top, button.left, inner.bottom};
    int saved = SaveDC(dc);
    HBRUSH brush = CtlColor(parent, hwnd, dc, WM_CTLCOLORLISTBOX);
    FillRect(dc, &band, brush);
    RestoreDC(dc, saved);
    if (OwnerDrawn(hwnd)) {
        UINT state = ODS_COMBOBOXEDIT | (enabled ? 0 : ODS_DISABLED) |
                     (s->Focused && !s->Dropped ? ODS_SELECTED | ODS_FOCUS : 0);
        SendDrawItem(hwnd, dc, s->Selection, state, field, s);
    } else {
        SelectObject(dc, FontOf(s));
        saved = SaveDC(dc);
        brush = CtlColor(parent, hwnd, dc, WM_CTLCOLORLISTBOX);
        // The field is highlighted only while the list is closed; once dropped, the highlight is
        // shown on the list's hot row.
        bool highlight = s->Focused && !s->Dropped && enabled;
        FillRect(dc, &field, highlight ? GetSysColorBrush(COLOR_HIGHLIGHT) : brush);
        if (s->Selection >= 0) {
            SetBkMode(dc, TRANSPARENT);
            if (highlight)
                SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
            else if (!enabled)
                SetTextColor(dc, GetSysColor(COLOR_GRAYTEXT));
            RECT text = field;
            text.left += 2;
            DrawTextW(dc, s->Items[static_cast<size_t>(s->Selection)].Text.c_str(), -1, &text,
                      DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        }
        RestoreDC(dc, saved);
    }
    EndPaint(hwnd, &ps);
}

// Hides the list and, when pick is a valid index, makes it the selection; any other value, such as
// CB_ERR, cancels. Does nothing if the list is already closed.
void CloseUp(HWND hwnd, ComboState* s, int pick)
{
    if (!s->Dropped)
        return;
    // Cleared first, so that a nested call, for instance from a focus change during the steps
    // below, returns at once and the parent is not notified twice.
    s->Dropped = false;
    if (IsWindow(s->List)) {
        if (GetCapture() == s->List)
            ReleaseCapture();
        ShowWindow(s->List, SW_HIDE);
    }
    InvalidateRect(hwnd, nullptr, FALSE);
    bool chosen = ValidItem(s, pick);
    // The order seen by the parent is SELENDOK or SELENDCANCEL, then CLOSEUP, then SELCHANGE if an
    // entry was chosen. CB_GETCURSEL still gives the old selection during the first two.
    Notify(hwnd, chosen ? CBN_SELENDOK : CBN_SELENDCANCEL);
    Notify(hwnd, CBN_CLOSEUP);
    if (chosen) {
        // A click in the list notifies even when it picks the entry that was
        // already selected, as the platform's list does.
        s->Selection = pick;
        InvalidateRect(hwnd, nullptr, FALSE);
        Notify(hwnd, CBN_SELCHANGE);
    }
}

void DropDown(HWND hwnd, ComboState* s)
{
    if (s->Dropped || !IsWindowEnabled(hwnd) || !IsWindow(s->List))
        return;
    // Sent before the entries are counted, so a parent that fills the list on CBN_DROPDOWN gets a
    // popup of the right height.
    Notify(hwnd, CBN_DROPDOWN);
    RECT wr{};
    GetWindowRect(hwnd, &wr);
    // An empty list still drops with one blank row.
    LONG rows = std::max<LONG>(1, static_cast<LONG>(s->Items.size()));
    s->Dropped = true;
    s->Hot = s->Selection;
    // Placed directly below the combo at the same width. The extra 2 pixels are for the top and
    // bottom border: 5 entries of 18 give 92. SWP_NOACTIVATE leaves the activation where it is.
    SetWindowPos(s->List, HWND_TOPMOST, wr.left, wr.bottom, wr.right - wr.left, rows * s->ItemHeight + 2,
                 SWP_NOACTIVATE | SWP_SHOWWINDOW);
    InvalidateRect(s->List, nullptr, TRUE);
    // With the capture the list also receives presses made outside it, which is how ListProc
    // learns that it should close.
    SetCapture(s->List);
    InvalidateRect(hwnd, nullptr, FALSE);
}

// Moves the selection by the key of a closed list; notifies on a change.
void StepSelection(HWND hwnd, ComboState* s, WPARAM key)
{
    int count = static_cast<int>(s->Items.size());
    if (count == 0)
        return;
    int next = s->Selection;
    switch (key) {
    case VK_DOWN:
    // With nothing selected, an arrow key in either direction picks the first entry. Otherwise the
    // step stops at the ends and does not wrap.
    case VK_RIGHT: next = s->Selection < 0 ? 0 : std::min(count - 1, s->Selection + 1); break;
    case VK_UP:
    case VK_LEFT: next = s->Selection < 0 ? 0 : std::max(0, s->Selection - 1); break;
    case VK_HOME: next = 0; break;
    case VK_END: next = count - 1; break;
    default: return;
    }
    if (s->Dropped) {
        s->Hot = next;
        InvalidateRect(s->List, nullptr, FALSE);
        return;
    }
    // At either end the step changes nothing, and then the parent hears nothing.
    if (next == s->Selection)
        return;
    s->Selection = next;
    InvalidateRect(hwnd, nullptr, FALSE);
    Notify(hwnd, CBN_SELCHANGE);
}

// Stores the string or the plain value and answers the index where it ended up. An index below 0
// or past the end means append; a null string is refused with CB_ERR.
int AddItem(HWND hwnd, ComboState* s, LPARAM lParam, int at)
{
    ComboItem item;
    if (HasStrings(hwnd)) {
        if (lParam == 0)
            return CB_ERR;
        item.Text = reinterpret_cast<LPCWSTR>(lParam);
    } else {
        item.Data = static_cast<ULONG_PTR>(lParam);
    }
    int count = static_cast<int>(s->Items.size());
    if (at < 0 || at > count)
        at = count;
    if (at == count && (GetWindowLongW(hwnd, GWL_STYLE) & CBS_SORT) && HasStrings(hwnd)) {
        at = 0;
        // Walks past entries that compare less or equal, so equal strings keep the order they were
        // added in. The comparison is by code unit, so upper-case ASCII letters sort before
        // lower-case ones.
        while (at < count && s->Items[static_cast<size_t>(at)].Text.compare(item.Text) <= 0)
            ++at;
    }
    s->Items.insert(s->Items.begin() + at, item);
    // The selection stays with its entry: if entry 2 is selected and one is inserted at 1, it
    // becomes 3. CB_ERR is -1 and so is left alone.
    if (s->Selection >= at)
        ++s->Selection;
    if (s->Dropped)
        InvalidateRect(s->List, nullptr, TRUE);
    return at;
}

// Searches forward from the entry behind after and wraps round, testing after itself last. With 3
// entries and after 1 the order is 2, 0, 1; a negative after starts at 0. An empty list never
// enters the loop, so there is no division by zero.
int FindItem(const ComboState* s, int after, LPCWSTR text, bool exact)
{
    if (text == nullptr)
        return CB_ERR;
    std::u16string want(text);
    int count = static_cast<int>(s->Items.size());
    for (int k = 1; k <= count; ++k) {
        int i = (after + k + count) % count;
        if (after < 0)
            i = k - 1;
        std::u16string t = s->Items[static_cast<size_t>(i)].Text;
        // Folds only the letters A to Z; other characters must match exactly.
        auto lower = [](std::u16string v) {
            for (char16_t& c : v)
                if (c >= u'A' && c <= u'Z')
                    c = static_cast<char16_t>(c - u'A' + u'a');
            return v;
        };
        bool match = exact ? lower(t) == lower(want) : lower(t).compare(0, want.size(), lower(want)) == 0;
        if (match)
            return i;
    }
    return CB_ERR;
}

// Handles the combo's own messages and owns all the state; the popup's procedure calls back into
// CloseUp with the same object. User actions notify the parent, while the CB_ messages that change
// entries or the selection do so silently.
LRESULT CALLBACK ComboProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE)
        return AttachState(hwnd, new ComboState, msg, wParam, lParam);
    auto* s = StateOf<ComboState>(hwnd);
    if (s == nullptr)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_CREATE: {
        LONG h = FontHeight(FontOf(s)) + 2;
        // The font's height plus 2 is the default for both field and rows, and is what an
        // owner-drawn combo offers its parent.
        s->ItemHeight = s->FieldHeight = h;
        if (OwnerDrawn(hwnd)) {
            HWND parent = GetParent(hwnd);
            // The parent is asked twice: item -1 for the selection field and item 0 for the list's
            // rows. The structure already holds the default height, so a parent that does not
            // answer keeps it, and an answer of 0 is raised to 1.
            for (int item : {-1, 0}) {
                MEASUREITEMSTRUCT mis{ODT_COMBOBOX, ControlId(hwnd), static_cast<UINT>(item), 0,
                                      static_cast<UINT>(h), 0};
                if (parent != nullptr)
                    SendMessageW(parent, WM_MEASUREITEM, ControlId(hwnd), reinterpret_cast<LPARAM>(&mis));
                (item < 0 ? s->FieldHeight : s->ItemHeight) = std::max<LONG>(1, static_cast<LONG>(mis.itemHeight));
            }
        }
        // The last argument reaches ListProc in WM_NCCREATE and ties the list to this combo. The
        // window is created hidden and without size, as DropDown places it.
        s->List = CreateWindowExW(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, u"ComboLBox", u"", WS_POPUP | WS_BORDER, 0, 0, 0,
                                  0, hwnd, nullptr, nullptr, hwnd);
        // Answering -1 makes the creation of the combo itself fail, since it cannot work without
        // its list.
        return s->List != nullptr ? 0 : -1;
    }
    case WM_DESTROY:
        // The popup is owned by the combo and may already be gone, hence the check. It is
        // destroyed here, while the state it reads still exists; that is freed in WM_NCDESTROY.
        if (IsWindow(s->List))
            DestroyWindow(s->List);
        s->List = nullptr;
        return 0;
    case WM_NCDESTROY:
        return DetachState(hwnd, s, msg, wParam, lParam);
    case WM_PAINT:
        PaintCombo(hwnd, s);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SETFONT:
        s->Font = reinterpret_cast<HFONT>(wParam);
        // An owner-drawn combo keeps the heights its parent gave.
        if (!OwnerDrawn(hwnd))
            s->ItemHeight = s->FieldHeight = FontHeight(FontOf(s)) + 2;
        if (LOWORD(lParam))
            InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(s->Font);
    case WM_ENABLE:
        // A disabled combo must not keep a list down, so it is cancelled as if by Escape.
        if (!wParam)
            CloseUp(hwnd, s, CB_ERR);
        InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    case WM_SETFOCUS:
        s->Focused = true;
        InvalidateRect(hwnd, nullptr, FALSE);
        Notify(hwnd, CBN_SETFOCUS);
        return 0;
    case WM_KILLFOCUS:
        // Closing comes first, so the parent gets the cancel and close-up codes before
        // CBN_KILLFOCUS.
        CloseUp(hwnd, s, CB_ERR);
        s->Focused = false;
        InvalidateRect(hwnd, nullptr, FALSE);
        Notify(hwnd, CBN_KILLFOCUS);
        return 0;
    case WM_GETDLGCODE:
        // While the list is down the combo claims every key, so that Return and Escape reach it
        // instead of pressing the dialog's default or cancel button.
        return DLGC_WANTARROWS | DLGC_WANTCHARS | (s->Dropped ? DLGC_WANTMESSAGE : 0);
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
        if (!IsWindowEnabled(hwnd))
            return 0;
        SetFocus(hwnd);
        if (s->Dropped)
            CloseUp(hwnd, s, CB_ERR);
        else
            DropDown(hwnd, s);
        return 0;
    case WM_KEYDOWN:
    case WM_SYSKEYDOWN:
        if (!IsWindowEnabled(hwnd))
            return 0;
        if (wParam == VK_F4 || (msg == WM_SYSKEYDOWN && (wParam == VK_DOWN || wParam == VK_UP))) {
            if (s->Dropped)
                CloseUp(hwnd, s, s->Hot);
            else
                DropDown(hwnd, s);
        } else if (s->Dropped && wParam == VK_RETURN) {
            // Return takes the highlighted entry. If none is highlighted, Hot is CB_ERR and the
            // list closes as cancelled.
            CloseUp(hwnd, s, s->Hot);
        } else if (s->Dropped && wParam == VK_ESCAPE) {
            CloseUp(hwnd, s, CB_ERR);
        } else if (msg == WM_KEYDOWN) {
            StepSelection(hwnd, s, wParam);
        }
        return 0;
    case CB_ADDSTRING:
        return AddItem(hwnd, s, lParam, -1);
    case CB_INSERTSTRING:
        return AddItem(hwnd, s, lParam, static_cast<int>(wParam) < 0 ? -1 : static_cast<int>(wParam));
    case CB_DELETESTRING: {
        int i = static_cast<int>(wParam);
        if (!ValidItem(s, i))
            return CB_ERR;
        s->Items.erase(s->Items.begin() + i);
        // Deleting the selected entry leaves nothing selected, and no notification is sent.
        // Deleting one before it moves the index down: with 3 selected, removing 1 makes it 2.
        if (s->Selection == i)
            s->Selection = CB_ERR;
        else if (s->Selection > i)
            --s->Selection;
        InvalidateRect(hwnd, nullptr, FALSE);
        return static_cast<LRESULT>(s->Items.size());
    }
    case CB_RESETCONTENT:
        s->Items.clear();
        s->Selection = CB_ERR;
        s->Hot = CB_ERR;
        InvalidateRect(hwnd, nullptr, FALSE);
        if (s->Dropped)
            InvalidateRect(s->List, nullptr, TRUE);
        return CB_OKAY;
    case CB_GETCOUNT:
        return static_cast<LRESULT>(s->Items.size());
    case CB_GETCURSEL:
        return s->Selection;
    case CB_SETCURSEL: {
        // No notification: only the user's choice notifies.
        int i = static_cast<int>(wParam);
        bool valid = ValidItem(s, i);
        // An index out of range, including the usual -1, clears the selection and answers CB_ERR.
        s->Selection = valid ? i : CB_ERR;
        s->Hot = s->Selection;
        InvalidateRect(hwnd, nullptr, FALSE);
        return valid ? i : CB_ERR;
    }
    case CB_GETLBTEXTLEN: {
        int i = static_cast<int>(wParam);
        if (!ValidItem(s, i))
            return CB_ERR;
        // Without strings the text is the item value itself, so the length is the size of that
        // value in bytes.
        return HasStrings(hwnd) ? static_cast<LRESULT>(s->Items[static_cast<size_t>(i)].Text.size())
                                : static_cast<LRESULT>(sizeof(ULONG_PTR));
    }
    case CB_GETLBTEXT: {
        int i = static_cast<int>(wParam);
        if (!ValidItem(s, i) || lParam == 0)
            return CB_ERR;
        const ComboItem& item = s->Items[static_cast<size_t>(i)];
        if (!HasStrings(hwnd)) {
            *reinterpret_cast<ULONG_PTR*>(lParam) = item.Data;
            return sizeof(ULONG_PTR);
        }
        auto* out = reinterpret_cast<LPWSTR>(lParam);
        // The message carries no buffer size. The caller must provide room for the length from
        // CB_GETLBTEXTLEN plus the terminator; the count returned leaves the terminator out.
        std::copy(item.Text.begin(), item.Text.end(), out);
        out[item.Text.size()] = 0;
        return static_cast<LRESULT>(item.Text.size());
    }
    case CB_GETITEMDATA: {
        int i = static_cast<int>(wParam);
        if (!ValidItem(s, i))
            return CB_ERR;
        return static_cast<LRESULT>(s->Items[static_cast<size_t>(i)].Data);
    }
    case CB_SETITEMDATA: {
        int i = static_cast<int>(wParam);
        if (!ValidItem(s, i))
            return CB_ERR;
        s->Items[static_cast<size_t>(i)].Data = static_cast<ULONG_PTR>(lParam);
        return CB_OKAY;
    }
    case CB_FINDSTRING:
    case CB_FINDSTRINGEXACT:
        return FindItem(s, static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), msg == CB_FINDSTRINGEXACT);
    case CB_SELECTSTRING: {
        int i = FindItem(s, static_cast<int>(wParam), reinterpret_cast<LPCWSTR>(lParam), false);
        // When nothing matches, the current selection is kept.
        if (i != CB_ERR) {
            s->Selection = i;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return i;
    }
    case CB_SHOWDROPDOWN:
        if (wParam)
            DropDown(hwnd, s);
        else
            CloseUp(hwnd, s, CB_ERR);
        return TRUE;
    case CB_GETDROPPEDSTATE:
        return s->Dropped ? TRUE : FALSE;
    case CB_GETDROPPEDCONTROLRECT:
        if (lParam != 0)
            GetWindowRect(s->List, reinterpret_cast<LPRECT>(lParam));
        return TRUE;
    case CB_SETITEMHEIGHT:
        // Heights from 1 to 255 are accepted. A wParam of -1 means the selection field, any index
        // the common row height.
        if (lParam <= 0 || lParam > 255)
            return CB_ERR;
        (static_cast<int>(wParam) < 0 ? s->FieldHeight : s->ItemHeight) = static_cast<LONG>(lParam);
        InvalidateRect(hwnd, nullptr, TRUE);
        return CB_OKAY;
    case CB_GETITEMHEIGHT:
        return static_cast<int>(wParam) < 0 ? s->FieldHeight : s->ItemHeight;
    case CB_GETCOMBOBOXINFO: {
        auto* info = reinterpret_cast<PCOMBOBOXINFO>(lParam);
        // The caller states the structure's size, and a mismatch writes nothing.
        if (info == nullptr || info->cbSize != sizeof(COMBOBOXINFO))
            return FALSE;
        info->rcItem = FieldRect(hwnd);
        info->rcButton = ButtonRect(hwnd);
        info->stateButton = s->Dropped ? STATE_SYSTEM_PRESSED : 0;
        info->hwndCombo = hwnd;
        // A drop-down list has no edit window, so there is no item handle to report.
        info->hwndItem = nullptr;
        info->hwndList = s->List;
        return TRUE;
    }
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

// Gives the index of the row under the point, or CB_ERR outside the list and below its last entry.
// With rows of 16, y 40 is row 2, which counts only if there are at least 3 entries.
int ListRowAt(ComboState* c, LPARAM lParam, HWND list)
{
    RECT rc{};
    GetClientRect(list, &rc);
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    if (!PtInRect(&rc, p))
        return CB_ERR;
    // The height is held to at least 1 so that the division cannot fail.
    int row = static_cast<int>(p.y / std::max<LONG>(1, c->ItemHeight));
    return row < static_cast<int>(c->Items.size()) ? row : CB_ERR;
}

void PaintList(HWND list, HWND combo, ComboState* c)
{
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(list, &ps);
    if (dc == nullptr)
        return;
    RECT rc{};
    GetClientRect(list, &rc);
    HWND parent = GetParent(combo);
    // The background fill needs the parent's colours, but the rows must not inherit them, so the
    // DC is put back straight after.
    int saved = SaveDC(dc);
    HBRUSH brush = CtlColor(parent, list, dc, WM_CTLCOLORLISTBOX);
    FillRect(dc, &rc, brush);
    RestoreDC(dc, saved);
    bool owner = OwnerDrawn(combo);
    for (size_t i = 0; i < c->Items.size(); ++i) {
        RECT row{rc.left, rc.top + static_cast<LONG>(i) * c->ItemHeight, rc.right,
                 rc.top + static_cast<LONG>(i + 1) * c->ItemHeight};
        bool hot = static_cast<int>(i) == c->Hot;
        if (owner) {
            SendDrawItem(combo, dc, static_cast<int>(i), hot ? ODS_SELECTED | ODS_FOCUS : 0, row, c);
            continue;
        }
        saved = SaveDC(dc);
        // Asked again for each row because the RestoreDC at the end of a row drops the colours.
        // The brush is not needed here, as the background is already filled.
        CtlColor(parent, list, dc, WM_CTLCOLORLISTBOX);
        SelectObject(dc, FontOf(c));
        if (hot) {
            FillRect(dc, &row, GetSysColorBrush(COLOR_HIGHLIGHT));
            SetTextColor(dc, GetSysColor(COLOR_HIGHLIGHTTEXT));
        }
        SetBkMode(dc, TRANSPARENT);
        RECT text = row;
        text.left += 2;
        DrawTextW(dc, c->Items[i].Text.c_str(), -1, &text, DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
        RestoreDC(dc, saved);
    }
    EndPaint(list, &ps);
}

// Runs the popup: moving the mouse moves the highlight, releasing it over an entry chooses that
// entry, and pressing outside cancels. The results go to the combo through CloseUp.
LRESULT CALLBACK ListProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (msg == WM_NCCREATE) {
        auto* state = new ListState;
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // Taken from the creation parameter that ComboProc passes, before the state is attached,
        // so a list with state already knows its combo.
        state->Combo = cs != nullptr ? static_cast<HWND>(cs->lpCreateParams) : nullptr;
        return AttachState(hwnd, state, msg, wParam, lParam);
    }
    auto* s = StateOf<ListState>(hwnd);
    if (s == nullptr)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    if (msg == WM_NCDESTROY)
        return DetachState(hwnd, s, msg, wParam, lParam);
    // Looked up afresh for each message. If the combo is gone or has given up its state, the list
    // behaves as a plain window.
    ComboState* c = IsWindow(s->Combo) ? StateOf<ComboState>(s->Combo) : nullptr;
    if (c == nullptr)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    switch (msg) {
    case WM_PAINT:
        PaintList(hwnd, s->Combo, c);
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_MOUSEACTIVATE:
        return 3;   // MA_NOACTIVATE: the list never takes the focus from its combo
    case WM_MOUSEMOVE: {
        int row = ListRowAt(c, lParam, hwnd);
        // Leaving the rows does not clear the highlight, so the last entry pointed at stays hot.
        if (row != CB_ERR && row != c->Hot) {
            c->Hot = row;
            InvalidateRect(hwnd, nullptr, FALSE);
        }
        return 0;
    }
    case WM_LBUTTONDOWN:
        // A press outside the list dismisses it.
        if (ListRowAt(c, lParam, hwnd) == CB_ERR && !InClient(hwnd, lParam))
            CloseUp(s->Combo, c, CB_ERR);
        return 0;
    case WM_LBUTTONUP: {
        if (!InClient(hwnd, lParam))
            return 0;   // released over the combo or outside: the list stays down
        int row = ListRowAt(c, lParam, hwnd);
        // A release on blank space below the last entry leaves the list open.
        if (row != CB_ERR)
            CloseUp(s->Combo, c, row);
        return 0;
    }
    case WM_CAPTURECHANGED:
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

// Registers the four classes from one table. The name of the popup class must stay the one
// ComboProc passes to CreateWindowExW, and all the classes share the same layout of extra bytes.
void RegisterControlClasses()
{
    struct Entry {
        const WCHAR* Name;
        WNDPROC Proc;
        UINT Style;
    } const classes[] = {
        {u"Button", ButtonProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW},
        {u"Static", StaticProc, CS_DBLCLKS},
        {u"ComboBox", ComboProc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW},
        {u"ComboLBox", ListProc, CS_DBLCLKS | CS_SAVEBITS},
    };
    for (const Entry& e : classes) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof(wc);
        wc.style = e.Style;
        wc.lpfnWndProc = e.Proc;
        // Room for the state pointer at StateSlot. New windows start with these bytes zero, which
        // StateOf reads as no state yet.
        wc.cbWndExtra = sizeof(void*);
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.lpszClassName = e.Name;
        user32::RegisterSystemClass(wc);
    }
}

}  // namespace gdi

using namespace gdi;

extern "C" {

BOOL WINAPI InitCommonControlsEx(const INITCOMMONCONTROLSEX* picce)
{
    // Only checks the argument, as the classes here come from RegisterControlClasses. The set of
    // classes the caller asks for is not looked at.
    return picce != nullptr && picce->dwSize == sizeof(INITCOMMONCONTROLSEX);
}

BOOL WINAPI GetComboBoxInfo(HWND hwndCombo, PCOMBOBOXINFO pcbi)
{
    if (pcbi == nullptr || pcbi->cbSize != sizeof(COMBOBOXINFO)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The state lives on the combo's thread: ask it there.
    if (!IsWindow(hwndCombo) || !SendMessageW(hwndCombo, CB_GETCOMBOBOXINFO, 0, reinterpret_cast<LPARAM>(pcbi))) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    // The structure was filled in by ComboProc. A window that answers the message with 0, as one
    // that is not a combo would by default, ends in the error above.
    return TRUE;
}

}  // extern "C"
