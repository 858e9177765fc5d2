// DefWindowProcW, activation, focus and capture, the update regions, the
// cursor, system metrics and colours, and the predefined cursors and icons.
#include <algorithm>
#include <cstring>

#include "user32/wminternal.h"

namespace user32 {
namespace {

// The predefined cursors and icons are shared handles of these values: far
// from window, menu and GDI handles, one per resource ordinal.
constexpr uintptr_t SystemCursorBase = 0x00010100;
constexpr uintptr_t SystemIconBase = 0x00010300;
constexpr WORD FirstSystemResource = 32512;
constexpr WORD LastSystemCursor = 32651;
constexpr WORD LastSystemIcon = 32518;

// Internal property names of DefWindowProcW's icons.
constexpr char16_t BigIconProp[] = u"#FenlowIconBig";
constexpr char16_t SmallIconProp[] = u"#FenlowIconSmall";

HCURSOR CurrentCursor = nullptr;

struct Metric {
    int Index;
    int Value;
};
constexpr Metric Metrics[] = {
    {SM_CXSCREEN, ScreenWidth},
    {SM_CYSCREEN, ScreenHeight},
    {SM_CXVSCROLL, 17},
    {SM_CYHSCROLL, 17},
    {SM_CYCAPTION, 23},
    {SM_CXBORDER, 1},
    {SM_CYBORDER, 1},
    {SM_CXDLGFRAME, 3},
    {SM_CYDLGFRAME, 3},
    {SM_CXICON, 32},
    {SM_CYICON, 32},
    {SM_CXCURSOR, 32},
    {SM_CYCURSOR, 32},
    {SM_CYMENU, 20},
    {SM_CXFULLSCREEN, ScreenWidth},
    {SM_CYFULLSCREEN, ScreenHeight - TaskbarHeight - 23},
    {SM_MOUSEPRESENT, 1},
    {SM_CXMIN, 136},
    {SM_CYMIN, 39},
    {SM_CXFRAME, 4},
    {SM_CYFRAME, 4},
    {SM_CXEDGE, 2},
    {SM_CYEDGE, 2},
    {SM_CXSMICON, 16},
    {SM_CYSMICON, 16},
    {SM_CXVIRTUALSCREEN, ScreenWidth},
    {SM_CYVIRTUALSCREEN, ScreenHeight},
    {SM_CMONITORS, 1},
    {SM_CXPADDEDBORDER, 4},
    {SM_REMOTESESSION, 0},
};

// The platform's default colours (COLORREF 0x00BBGGRR), by COLOR_* index.
constexpr DWORD SystemColors[] = {
    0x00C8C8C8, 0x00000000, 0x00D1B499, 0x00DBCDBF, 0x00F0F0F0, 0x00FFFFFF, 0x00646464, 0x00000000,
    0x00000000, 0x00000000, 0x00B4B4B4, 0x00FCF7F4, 0x00ABABAB, 0x00D77800, 0x00FFFFFF, 0x00F0F0F0,
    0x00A0A0A0, 0x006D6D6D, 0x00000000, 0x00000000, 0x00FFFFFF, 0x00696969, 0x00E3E3E3, 0x00000000,
    0x00E1FFFF, 0x00000000, 0x00CC6600, 0x00EAD1B9, 0x00F2E4D7, 0x00FF9933, 0x00F0F0F0,
};

RECT ClientRectLocked(const Window& w)
{
    RECT c = ClientScreenRectLocked(w);
    return RECT{0, 0, c.right - c.left, c.bottom - c.top};
}

bool Covers(const RECT& outer, const RECT& inner)
{
    return outer.left <= inner.left && outer.top <= inner.top && outer.right >= inner.right &&
           outer.bottom >= inner.bottom;
}

HICON SystemHandle(uintptr_t base, LPCWSTR name, WORD last)
{
    if (!IS_INTRESOURCE(name))
        return nullptr;
    WORD id = WORD(reinterpret_cast<uintptr_t>(name));
    if (id < FirstSystemResource || id > last)
        return nullptr;
    return reinterpret_cast<HICON>(base + uintptr_t(id - FirstSystemResource) * 2);
}

HICON LoadImageOf(HINSTANCE hInstance, LPCWSTR name, bool cursor)
{
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hInstance == nullptr) {
        HICON h = cursor ? SystemHandle(SystemCursorBase, name, LastSystemCursor)
                         : SystemHandle(SystemIconBase, name, LastSystemIcon);
        if (h == nullptr)
            SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return h;
    }
    HICON (*loader)(HINSTANCE, LPCWSTR, bool);
    {
        Guard g(S().Lock);
        loader = S().Hooks.LoadIconResource;
    }
    if (loader == nullptr) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return nullptr;
    }
    return loader(hInstance, name, cursor);
}

LRESULT HitTest(HWND hwnd, LPARAM lParam)
{
    POINT p{GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)};
    Guard g(S().Lock);
    auto w = FindLocked(hwnd);
    if (!w)
        return HTNOWHERE;
    RECT r = ScreenRectLocked(*w);
    RECT c = ClientScreenRectLocked(*w);
    auto inside = [&](const RECT& x) { return p.x >= x.left && p.x < x.right && p.y >= x.top && p.y < x.bottom; };
    if (inside(c))
        return HTCLIENT;
    if (!inside(r))
        return HTNOWHERE;
    return (w->Style & WS_CAPTION) == WS_CAPTION && p.y < c.top ? HTCAPTION : HTNOWHERE;
}

}  // namespace

bool InvalidateWindow(HWND hwnd, const RECT* clientRect, bool erase)
{
    Guard g(S().Lock);
    auto w = FindLocked(hwnd);
    if (!w)
        return false;
    if (!(w->Style & WS_VISIBLE) || w->Destroying)
        return true;
    RECT client = ClientRectLocked(*w);
    RECT r = clientRect != nullptr ? *clientRect : client;
    r.left = std::max(r.left, client.left);
    r.top = std::max(r.top, client.top);
    r.right = std::min(r.right, client.right);
    r.bottom = std::min(r.bottom, client.bottom);
    if (r.right <= r.left || r.bottom <= r.top)
        return true;
    if (w->HasUpdate) {
        w->Update.left = std::min(w->Update.left, r.left);
        w->Update.top = std::min(w->Update.top, r.top);
        w->Update.right = std::max(w->Update.right, r.right);
        w->Update.bottom = std::max(w->Update.bottom, r.bottom);
    } else {
        w->Update = r;
        w->HasUpdate = true;
    }
    w->Erase = w->Erase || erase;
    if (auto q = QueueOfLocked(w->ThreadId))
        NoteInputLocked(*q, QS_PAINT);
    return true;
}

bool ValidateWindow(HWND hwnd, const RECT* clientRect)
{
    Guard g(S().Lock);
    auto w = FindLocked(hwnd);
    if (!w)
        return false;
    if (w->HasUpdate && (clientRect == nullptr || Covers(*clientRect, w->Update))) {
        w->HasUpdate = false;
        w->Erase = false;
    }
    return true;
}

namespace {

// PeekUpdate and TakeUpdate; take leaves the window valid.
bool ReadUpdate(HWND hwnd, RECT* bounds, bool* erase, bool take)
{
    Guard g(S().Lock);
    auto w = FindLocked(hwnd);
    if (!w)
        return false;
    if (bounds != nullptr)
        *bounds = w->HasUpdate ? w->Update : RECT{};
    if (erase != nullptr)
        *erase = w->HasUpdate && w->Erase;
    if (take) {
        w->HasUpdate = false;
        w->Erase = false;
    }
    return true;
}

}  // namespace

bool PeekUpdate(HWND hwnd, RECT* bounds, bool* erase)
{
    return ReadUpdate(hwnd, bounds, erase, false);
}

bool TakeUpdate(HWND hwnd, RECT* bounds, bool* erase)
{
    return ReadUpdate(hwnd, bounds, erase, true);
}

void WindowGoneLocked(HWND hwnd)
{
    State& s = S();
    for (auto& [tid, q] : s.Queues) {
        if (q->Active == hwnd)
            q->Active = nullptr;
        if (q->Focus == hwnd)
            q->Focus = nullptr;
        if (q->Capture == hwnd)
            q->Capture = nullptr;
        if (q->ActivateWindow == hwnd)
            q->ActivatePending = false;
    }
    if (s.Foreground == hwnd)
        s.Foreground = nullptr;
}

void MoveCursor(POINT screen)
{
    Guard g(S().Lock);
    S().Cursor = screen;
}

}  // namespace user32

using namespace user32;

extern "C" {

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    switch (Msg) {
    case WM_NCCREATE: {
        auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        if (cs != nullptr && cs->lpszName != nullptr && !IS_INTRESOURCE(cs->lpszName)) {
            Guard g(S().Lock);
            w->Text = cs->lpszName;
        }
        return TRUE;
    }
    case WM_SETTEXT: {
        Guard g(S().Lock);
        w->Text = lParam != 0 ? std::u16string(reinterpret_cast<LPCWSTR>(lParam)) : std::u16string();
        return TRUE;
    }
    case WM_GETTEXT: {
        Guard g(S().Lock);
        return CopyText(w->Text, reinterpret_cast<LPWSTR>(lParam), int(std::min<WPARAM>(wParam, 0x7FFFFFFF)));
    }
    case WM_GETTEXTLENGTH: {
        Guard g(S().Lock);
        return LRESULT(w->Text.size());
    }
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_PAINT:
        TakeUpdate(hWnd, nullptr, nullptr);
        return 0;
    case WM_ERASEBKGND: {
        BOOL (*erase)(HWND, HDC, HBRUSH);
        HBRUSH brush;
        {
            Guard g(S().Lock);
            erase = S().Hooks.EraseBackground;
            brush = w->Cls->Background;
        }
        if (erase == nullptr || brush == nullptr)
            return 0;
        return erase(hWnd, reinterpret_cast<HDC>(wParam), brush);
    }
    case WM_NCHITTEST:
        return HitTest(hWnd, lParam);
    case WM_NCLBUTTONDOWN:
        // The move and size loops need a mouse that moves; the simulated one
        // is released at once, so the loop ends where it began.
        if (wParam == HTCAPTION) {
            LRESULT ignored;
            Send(hWnd, WM_ENTERSIZEMOVE, 0, 0, INFINITE, &ignored);
            Send(hWnd, WM_EXITSIZEMOVE, 0, 0, INFINITE, &ignored);
        }
        return 0;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            return SendMessageW(hWnd, WM_CLOSE, 0, 0);
        case SC_MINIMIZE:
            ShowWindow(hWnd, SW_MINIMIZE);
            return 0;
        case SC_MAXIMIZE:
            ShowWindow(hWnd, SW_SHOWMAXIMIZED);
            return 0;
        case SC_RESTORE:
            ShowWindow(hWnd, SW_RESTORE);
            return 0;
        default:
            return 0;
        }
    case WM_WINDOWPOSCHANGED: {
        RECT client{};
        GetClientRect(hWnd, &client);
        RECT r;
        {
            Guard g(S().Lock);
            r = w->Rect;
        }
        LRESULT ignored;
        Send(hWnd, WM_MOVE, 0, MAKELPARAM(r.left, r.top), INFINITE, &ignored);
        Send(hWnd, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom), INFINITE, &ignored);
        return 0;
    }
    case WM_ACTIVATE:
        if (LOWORD(wParam) != WA_INACTIVE && !IsIconic(hWnd))
            SetFocus(hWnd);
        return 0;
    case WM_SETICON: {
        LPCWSTR prop = wParam == ICON_BIG ? BigIconProp : SmallIconProp;
        HANDLE previous = GetPropW(hWnd, prop);
        SetPropW(hWnd, prop, reinterpret_cast<HANDLE>(lParam));
        return reinterpret_cast<LRESULT>(previous);
    }
    case WM_GETICON:
        return reinterpret_cast<LRESULT>(GetPropW(hWnd, wParam == ICON_BIG ? BigIconProp : SmallIconProp));
    case WM_QUERYDRAGICON: {
        Guard g(S().Lock);
        return reinterpret_cast<LRESULT>(w->Cls->Icon);
    }
    case WM_CONTEXTMENU: {
        HWND parent = nullptr;
        {
            Guard g(S().Lock);
            if (IsChildWindow(*w))
                parent = w->Parent;
        }
        if (parent != nullptr)
            return SendMessageW(parent, Msg, wParam, lParam);
        return 0;
    }
    case WM_MOUSEACTIVATE:
        return 1;   // MA_ACTIVATE
    case WM_NCACTIVATE:
    case WM_QUERYENDSESSION:
    case WM_POWERBROADCAST:
    case WM_DEVICECHANGE:
        return TRUE;
    default:
        return 0;
    }
}

HWND WINAPI SetActiveWindow(HWND hWnd)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    HWND root = nullptr;
    HWND previous;
    {
        Guard g(S().Lock);
        previous = q->Active;
        if (hWnd != nullptr) {
            root = RootLocked(hWnd);
            auto w = FindLocked(root);
            if (!w || w->ThreadId != q->ThreadId) {
                g.unlock();
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        }
        if (previous == root)
            return previous;
        q->Active = root;
        if (root != nullptr && (S().Foreground == nullptr || S().Foreground == previous))
            S().Foreground = root;
    }
    LRESULT ignored;
    if (previous != nullptr && IsWindow(previous))
        Send(previous, WM_ACTIVATE, MAKEWPARAM(WA_INACTIVE, 0), reinterpret_cast<LPARAM>(root), INFINITE, &ignored);
    if (root != nullptr && IsWindow(root))
        Send(root, WM_ACTIVATE, MAKEWPARAM(WA_ACTIVE, 0), reinterpret_cast<LPARAM>(previous), INFINITE, &ignored);
    return previous;
}

HWND WINAPI GetActiveWindow(VOID)
{
    return CurrentQueueField(&Queue::Active);
}

BOOL WINAPI SetForegroundWindow(HWND hWnd)
{
    auto w = Find(hWnd);
    if (!w)
        return FALSE;
    HWND root;
    DWORD owner;
    {
        Guard g(S().Lock);
        root = RootLocked(hWnd);
        auto r = FindLocked(root);
        owner = r ? r->ThreadId : 0;
        S().Foreground = root;
        if (owner != CurrentThreadId())
            if (auto q = QueueOfLocked(owner)) {
                q->ActivatePending = true;
                q->ActivateWindow = root;
                NoteInputLocked(*q, QS_POSTMESSAGE);
            }
    }
    if (owner == CurrentThreadId())
        SetActiveWindow(root);
    return TRUE;
}

HWND WINAPI GetForegroundWindow(VOID)
{
    Guard g(S().Lock);
    return FindLocked(S().Foreground) ? S().Foreground : nullptr;
}

HWND WINAPI SetFocus(HWND hWnd)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    HWND previous;
    {
        Guard g(S().Lock);
        if (hWnd != nullptr) {
            auto w = FindLocked(hWnd);
            if (!w || w->ThreadId != q->ThreadId) {
                g.unlock();
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            if (w->Style & WS_DISABLED)
                return nullptr;
        }
        previous = q->Focus;
        if (previous == hWnd)
            return previous;
        q->Focus = hWnd;
    }
    LRESULT ignored;
    if (previous != nullptr && IsWindow(previous))
        Send(previous, WM_KILLFOCUS, reinterpret_cast<WPARAM>(hWnd), 0, INFINITE, &ignored);
    if (hWnd != nullptr && IsWindow(hWnd))
        Send(hWnd, WM_SETFOCUS, reinterpret_cast<WPARAM>(previous), 0, INFINITE, &ignored);
    return previous;
}

HWND WINAPI GetFocus(VOID)
{
    return CurrentQueueField(&Queue::Focus);
}

HWND WINAPI SetCapture(HWND hWnd)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    Guard g(S().Lock);
    HWND previous = q->Capture;
    auto w = FindLocked(hWnd);
    if (w && w->ThreadId == q->ThreadId)
        q->Capture = hWnd;
    return previous;
}

BOOL WINAPI ReleaseCapture(VOID)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    HWND previous;
    {
        Guard g(S().Lock);
        previous = q->Capture;
        q->Capture = nullptr;
    }
    if (previous != nullptr && IsWindow(previous)) {
        LRESULT ignored;
        Send(previous, WM_CAPTURECHANGED, 0, 0, INFINITE, &ignored);
    }
    return TRUE;
}

HWND WINAPI GetCapture(VOID)
{
    return CurrentQueueField(&Queue::Capture);
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint)
{
    if (lpPoint == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    Guard g(S().Lock);
    *lpPoint = S().Cursor;
    return TRUE;
}

BOOL WINAPI SetCursorPos(int X, int Y)
{
    MoveCursor(POINT{std::clamp(X, 0, int(ScreenWidth) - 1), std::clamp(Y, 0, int(ScreenHeight) - 1)});
    return TRUE;
}

SHORT WINAPI GetKeyState(int nVirtKey)
{
    return 0;   // the simulated keyboard holds no key down
}

SHORT WINAPI GetAsyncKeyState(int vKey)
{
    return 0;
}

int WINAPI GetSystemMetrics(int nIndex)
{
    for (const Metric& m : Metrics)
        if (m.Index == nIndex)
            return m.Value;
    return 0;
}

DWORD WINAPI GetSysColor(int nIndex)
{
    if (nIndex < 0 || size_t(nIndex) >= ARRAYSIZE(SystemColors))
        return 0;
    return SystemColors[nIndex];
}

HCURSOR WINAPI LoadCursorW(HINSTANCE hInstance, LPCWSTR lpCursorName)
{
    return LoadImageOf(hInstance, lpCursorName, true);
}

HICON WINAPI LoadIconW(HINSTANCE hInstance, LPCWSTR lpIconName)
{
    return LoadImageOf(hInstance, lpIconName, false);
}

HCURSOR WINAPI SetCursor(HCURSOR hCursor)
{
    Guard g(S().Lock);
    HCURSOR previous = CurrentCursor;
    CurrentCursor = hCursor;
    return previous;
}

}  // extern "C"
