// Window DCs and painting: the pixels of each top-level window, DCs on a
// window's client area, BeginPaint/EndPaint over the window manager's update
// regions, invalidation, and pictures of windows and of the screen.
//
// A top-level window's surface is its client area, kept between paints as a
// compositing desktop keeps it; child windows draw into their root's
// surface at their place, clipped to their client area and their
// ancestors'. The window manager is asked for geometry before GdiLock is
// taken, and no message is sent while it is held.
#include <algorithm>
#include <cstring>
#include <map>

#include "gdi/gdi.h"
#include "gdi/gdiobj.h"
#include "gdi/paint.h"
#include "machine/machine.h"
#include "shell/shell.h"
#include "user32/wm.h"

namespace gdi {
namespace {

constexpr LONG MaxSurfaceSide = 16384;
constexpr COLORREF DesktopColor = RGB(0, 99, 177);

struct Surfaces {
    std::map<HWND, std::shared_ptr<WindowSurface>> Roots;
    std::shared_ptr<WindowSurface> Screen;
};

Surfaces& SS()
{
    static Surfaces s;
    return s;
}

// The root's surface at its current client size; a new size keeps what the
// old surface showed in the part both share.
std::shared_ptr<WindowSurface> SurfaceOf(HWND root, LONG width, LONG height)
{
    width = std::clamp<LONG>(width, 0, MaxSurfaceSide);
    height = std::clamp<LONG>(height, 0, MaxSurfaceSide);
    std::shared_ptr<WindowSurface>& slot = root == nullptr ? SS().Screen : SS().Roots[root];
    if (slot != nullptr && slot->Pixels.Width == width && slot->Pixels.Height == height)
        return slot;
    auto s = std::make_shared<WindowSurface>();
    s->Pixels.Width = width;
    s->Pixels.Height = height;
    s->Pixels.Bpp = 32;
    s->Pixels.Stride = width * 4;
    s->Storage.assign(static_cast<size_t>(width) * height * 4, 0);
    s->Pixels.Bits = s->Storage.data();
    if (slot != nullptr) {
        LONG w = std::min(width, slot->Pixels.Width), h = std::min(height, slot->Pixels.Height);
        for (LONG y = 0; y < h; ++y)
            std::memcpy(s->Pixels.Row(y), slot->Pixels.Row(y), static_cast<size_t>(w) * 4);
    }
    slot = s;
    return s;
}

RECT InRoot(const RECT& screen, const RECT& rootClient)
{
    return RECT{screen.left - rootClient.left, screen.top - rootClient.top, screen.right - rootClient.left,
                screen.bottom - rootClient.top};
}

void Forget(HWND hwnd)
{
    GdiLock hold;
    SS().Roots.erase(hwnd);
}

BOOL EraseBackground(HWND hwnd, HDC dc, HBRUSH brush)
{
    if (brush == nullptr)
        return FALSE;
    RECT r{};
    if (!GetClientRect(hwnd, &r))
        return FALSE;
    return FillRect(dc, &r, brush) != 0;
}

HFONT CreateDialogFont(LPCWSTR face, int points, int weight, BOOL italic)
{
    // Points at the screen's 96 dpi.
    int height = -((points * 96 + 36) / 72);
    return CreateFontW(height, 0, 0, 0, weight, italic, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, face);
}

BOOL DialogFontUnits(HFONT font, SIZE* averageChar)
{
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr)
        return FALSE;
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW tm{};
    SIZE size{};
    static const WCHAR alphabet[] = u"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    BOOL ok = GetTextMetricsW(dc, &tm) && GetTextExtentPoint32W(dc, alphabet, 52, &size);
    if (ok)
        *averageChar = SIZE{(size.cx / 26 + 1) / 2, tm.tmHeight};
    SelectObject(dc, old);
    DeleteDC(dc);
    return ok;
}

void DeleteDialogFont(HFONT font) { DeleteObject(font); }

void Boot(machine::Machine&)
{
    {
        GdiLock hold;
        SS().Roots.clear();
        SS().Screen.reset();
    }
    static bool once = [] {
        user32::OnWindowDestroyed(Forget);
        return true;
    }();
    (void)once;
    user32::GdiHooks hooks;
    hooks.EraseBackground = EraseBackground;
    hooks.LoadIconResource = LoadIconResource;
    hooks.CreateDialogFont = CreateDialogFont;
    hooks.DialogFontUnits = DialogFontUnits;
    hooks.DeleteDialogFont = DeleteDialogFont;
    user32::SetGdiHooks(hooks);
    RegisterControlClasses();
}

void Stop(machine::Machine&)
{
    GdiLock hold;
    SS().Roots.clear();
    SS().Screen.reset();
}

// After the window manager and its dialog manager.
constexpr int PaintOrder = machine::ServicesOrder + 60;
const bool Registered = (machine::RegisterSubsystem(PaintOrder, Boot, Stop), true);

}  // namespace

bool WindowDcSetup(HWND hwnd, bool wholeWindow, WindowDcPlace* place)
{
    if (hwnd == nullptr) {
        place->Root = nullptr;
        place->RootSize = SIZE{GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
        place->Origin = POINT{0, 0};
        place->Visible = Region(RECT{0, 0, place->RootSize.cx, place->RootSize.cy});
        return true;
    }
    user32::WindowGeometry g{}, rg{};
    if (!user32::GetGeometry(hwnd, &g) || !user32::GetGeometry(g.Root, &rg)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    place->Root = g.Root;
    place->RootSize = SIZE{rg.Client.right - rg.Client.left, rg.Client.bottom - rg.Client.top};
    RECT area = InRoot(wholeWindow ? g.Window : g.Client, rg.Client);
    place->Origin = POINT{area.left, area.top};
    place->Visible = Region();
    if (!g.Visible)
        return true;
    Region visible(area);
    // Inside every ancestor's client area.
    HWND desktop = GetDesktopWindow();
    for (HWND cur = hwnd; cur != g.Root;) {
        HWND parent = GetAncestor(cur, GA_PARENT);
        if (parent == nullptr || parent == desktop)
            break;
        user32::WindowGeometry pg{};
        if (!user32::GetGeometry(parent, &pg))
            break;
        visible.Intersect(InRoot(pg.Client, rg.Client));
        cur = parent;
    }
    if (GetWindowLongW(hwnd, GWL_STYLE) & WS_CLIPCHILDREN) {
        for (HWND child = GetWindow(hwnd, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
            user32::WindowGeometry cg{};
            if (IsWindowVisible(child) && user32::GetGeometry(child, &cg))
                visible.Subtract(InRoot(cg.Window, rg.Client));
        }
    }
    place->Visible = visible;
    return true;
}

HDC MakeWindowDC(HWND hwnd, const WindowDcPlace& place, const RECT* clipClient, bool fromBeginPaint)
{
    auto dc = std::make_unique<DCObject>(false);
    DCObject* raw = dc.get();
    GdiLock hold;
    raw->Window = SurfaceOf(place.Root, place.RootSize.cx, place.RootSize.cy);
    raw->Hwnd = hwnd;
    raw->Origin = place.Origin;
    raw->Visible = place.Visible;
    raw->FromBeginPaint = fromBeginPaint;
    if (clipClient != nullptr) {
        RECT r = *clipClient;
        r.left += place.Origin.x;
        r.right += place.Origin.x;
        r.top += place.Origin.y;
        r.bottom += place.Origin.y;
        raw->Visible.Intersect(r);
    }
    HDC h = static_cast<HDC>(Insert(std::move(dc)));
    if (h == nullptr)
        return nullptr;
    raw->State.Brush = static_cast<HBRUSH>(Stock(WHITE_BRUSH));
    raw->State.Pen = static_cast<HPEN>(Stock(BLACK_PEN));
    raw->State.Font = static_cast<HFONT>(Stock(SYSTEM_FONT));
    HoldState(raw->State);
    return h;
}

bool WindowPixel(HWND hwnd, LONG x, LONG y, uint32_t* value)
{
    WindowDcPlace place;
    if (!WindowDcSetup(hwnd, false, &place))
        return false;
    GdiLock hold;
    auto it = SS().Roots.find(place.Root);
    if (it == SS().Roots.end())
        return false;
    const Surface& s = it->second->Pixels;
    LONG sx = x + place.Origin.x, sy = y + place.Origin.y;
    if (sx < 0 || sy < 0 || sx >= s.Width || sy >= s.Height)
        return false;
    *value = GetPixelValue(s, sx, sy);
    return true;
}

bool SaveWindowPng(HWND hwnd, const std::filesystem::path& file)
{
    RECT client{};
    WindowDcPlace place;
    if (!GetClientRect(hwnd, &client) || !WindowDcSetup(hwnd, false, &place))
        return false;
    LONG w = client.right, h = client.bottom;
    if (w <= 0 || h <= 0)
        return false;
    std::vector<uint8_t> rows(static_cast<size_t>(w) * h * 4, 0);
    {
        GdiLock hold;
        auto it = SS().Roots.find(place.Root);
        const Surface* s = it == SS().Roots.end() ? nullptr : &it->second->Pixels;
        for (LONG y = 0; y < h; ++y)
            for (LONG x = 0; x < w; ++x) {
                LONG sx = x + place.Origin.x, sy = y + place.Origin.y;
                uint32_t v = 0;
                if (s != nullptr && sx >= 0 && sy >= 0 && sx < s->Width && sy < s->Height)
                    v = GetPixelValue(*s, sx, sy);
                v |= 0xFF000000u;
                std::memcpy(&rows[(static_cast<size_t>(y) * w + x) * 4], &v, 4);
            }
    }
    std::vector<uint8_t> png;
    return EncodePng(w, h, rows.data(), static_cast<ptrdiff_t>(w) * 4, false, &png) && WriteBytes(file, png);
}

bool SaveScreenPng(const std::filesystem::path& file)
{
    LONG sw = GetSystemMetrics(SM_CXSCREEN), sh = GetSystemMetrics(SM_CYSCREEN);
    if (sw <= 0 || sh <= 0)
        return false;
    std::vector<uint32_t> screen(static_cast<size_t>(sw) * sh, 0xFF000000u | FromColorRef(DesktopColor));
    // EnumWindows lists the top first; paint from the bottom up.
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND h, LPARAM p) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(p)->push_back(h);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        user32::WindowGeometry g{};
        if (!IsWindowVisible(*it) || !user32::GetGeometry(*it, &g))
            continue;
        GdiLock hold;
        auto found = SS().Roots.find(*it);
        if (found == SS().Roots.end())
            continue;
        const Surface& s = found->second->Pixels;
        for (LONG y = 0; y < s.Height; ++y)
            for (LONG x = 0; x < s.Width; ++x) {
                LONG px = g.Client.left + x, py = g.Client.top + y;
                if (px >= 0 && py >= 0 && px < sw && py < sh)
                    screen[static_cast<size_t>(py) * sw + px] = GetPixelValue(s, x, y) | 0xFF000000u;
            }
    }
    // The shell's taskbar, its tips and the tracked menu lie above every window.
    shell::DrawOverWindows(screen.data(), sw, sh);
    std::vector<uint8_t> png;
    return EncodePng(sw, sh, reinterpret_cast<const uint8_t*>(screen.data()), static_cast<ptrdiff_t>(sw) * 4, false,
                     &png) &&
           WriteBytes(file, png);
}

}  // namespace gdi

using namespace gdi;

namespace {

bool ReleaseWindowDC(HDC hdc)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr || dc->Memory())
        return false;
    ReleaseState(dc->State);
    for (const DCState& s : dc->Saved)
        ReleaseState(s);
    Destroy(dc);
    return true;
}

void ForEachDescendant(HWND hwnd, void (*fn)(HWND, void*), void* context)
{
    struct Walk {
        void (*Fn)(HWND, void*);
        void* Context;
    } walk{fn, context};
    EnumChildWindows(
        hwnd,
        [](HWND child, LPARAM p) -> BOOL {
            auto* w = reinterpret_cast<Walk*>(p);
            w->Fn(child, w->Context);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&walk));
}

}  // namespace

extern "C" {

HDC WINAPI GetDC(HWND hWnd)
{
    WindowDcPlace place;
    if (!WindowDcSetup(hWnd, false, &place))
        return nullptr;
    return MakeWindowDC(hWnd, place, nullptr, false);
}

HDC WINAPI GetWindowDC(HWND hWnd)
{
    WindowDcPlace place;
    if (!WindowDcSetup(hWnd, true, &place))
        return nullptr;
    return MakeWindowDC(hWnd, place, nullptr, false);
}

int WINAPI ReleaseDC(HWND hWnd, HDC hDC)
{
    return ReleaseWindowDC(hDC) ? 1 : 0;
}

HWND WINAPI WindowFromDC(HDC hDC)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hDC);
    return dc == nullptr ? nullptr : dc->Hwnd;
}

HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint)
{
    if (lpPaint == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::memset(lpPaint, 0, sizeof(*lpPaint));
    RECT bounds{};
    bool erase = false;
    WindowDcPlace place;
    if (!WindowDcSetup(hWnd, false, &place) || !user32::TakeUpdate(hWnd, &bounds, &erase)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    HDC hdc = MakeWindowDC(hWnd, place, &bounds, true);
    if (hdc == nullptr)
        return nullptr;
    lpPaint->hdc = hdc;
    lpPaint->rcPaint = bounds;
    lpPaint->fErase = FALSE;
    if (erase && !RectEmpty(bounds))
        lpPaint->fErase = SendMessageW(hWnd, WM_ERASEBKGND, reinterpret_cast<WPARAM>(hdc), 0) == 0;
    return hdc;
}

BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint)
{
    if (lpPaint == nullptr)
        return FALSE;
    ReleaseWindowDC(lpPaint->hdc);
    return TRUE;
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT* lpRect, BOOL bErase)
{
    if (hWnd == nullptr) {
        // Every window.
        EnumWindows(
            [](HWND top, LPARAM erase) -> BOOL {
                user32::InvalidateWindow(top, nullptr, erase != 0);
                ForEachDescendant(
                    top, [](HWND child, void* e) { user32::InvalidateWindow(child, nullptr, e != nullptr); },
                    erase != 0 ? reinterpret_cast<void*>(1) : nullptr);
                return TRUE;
            },
            bErase);
        return TRUE;
    }
    if (!user32::InvalidateWindow(hWnd, lpRect, bErase != FALSE)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI InvalidateRgn(HWND hWnd, HRGN hRgn, BOOL bErase)
{
    if (hRgn == nullptr)
        return InvalidateRect(hWnd, nullptr, bErase);
    RECT box{};
    if (GetRgnBox(hRgn, &box) == ERROR)
        return FALSE;
    if (RectEmpty(box))
        return IsWindow(hWnd);
    return InvalidateRect(hWnd, &box, bErase);
}

BOOL WINAPI ValidateRect(HWND hWnd, const RECT* lpRect)
{
    if (!user32::ValidateWindow(hWnd, lpRect)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI GetUpdateRect(HWND hWnd, LPRECT lpRect, BOOL bErase)
{
    RECT bounds{};
    bool erase = false;
    if (!user32::PeekUpdate(hWnd, &bounds, &erase)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (lpRect != nullptr)
        *lpRect = bounds;
    return !RectEmpty(bounds);
}

BOOL WINAPI UpdateWindow(HWND hWnd)
{
    RECT bounds{};
    bool erase = false;
    if (!user32::PeekUpdate(hWnd, &bounds, &erase)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!RectEmpty(bounds))
        SendMessageW(hWnd, WM_PAINT, 0, 0);
    return TRUE;
}

BOOL WINAPI RedrawWindow(HWND hWnd, const RECT* lprcUpdate, HRGN hrgnUpdate, UINT flags)
{
    if (hWnd == nullptr)
        hWnd = GetDesktopWindow();
    if (hWnd == GetDesktopWindow()) {
        struct Args {
            const RECT* Rect;
            HRGN Rgn;
            UINT Flags;
        } args{lprcUpdate, hrgnUpdate, flags};
        EnumWindows(
            [](HWND top, LPARAM p) -> BOOL {
                auto* a = reinterpret_cast<Args*>(p);
                RedrawWindow(top, nullptr, nullptr, a->Flags);
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&args));
        return TRUE;
    }
    if (!IsWindow(hWnd)) {
        SetError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT box{};
    const RECT* area = lprcUpdate;
    if (area == nullptr && hrgnUpdate != nullptr && GetRgnBox(hrgnUpdate, &box) != ERROR)
        area = &box;
    bool children = (flags & RDW_ALLCHILDREN) != 0;
    if (flags & RDW_INVALIDATE) {
        bool erase = (flags & RDW_ERASE) != 0;
        user32::InvalidateWindow(hWnd, area, erase);
        if (children)
            ForEachDescendant(
                hWnd, [](HWND c, void* e) { user32::InvalidateWindow(c, nullptr, e != nullptr); },
                erase ? reinterpret_cast<void*>(1) : nullptr);
    }
    if (flags & RDW_VALIDATE) {
        user32::ValidateWindow(hWnd, area);
        if (children)
            ForEachDescendant(hWnd, [](HWND c, void*) { user32::ValidateWindow(c, nullptr); }, nullptr);
    }
    if (flags & RDW_UPDATENOW) {
        UpdateWindow(hWnd);
        if (children)
            ForEachDescendant(hWnd, [](HWND c, void*) { UpdateWindow(c); }, nullptr);
    }
    return TRUE;
}

}  // extern "C"
