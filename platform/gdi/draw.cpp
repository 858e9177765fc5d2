// Filled and outlined shapes, lines and single pixels.
#include <algorithm>
#include <cstdlib>

#include "gdi/gdiobj.h"

namespace gdi {
namespace {

RECT ToSurface(DCObject* dc, LONG left, LONG top, LONG right, LONG bottom)
{
    return RECT{dc->SurfaceX(left), dc->SurfaceY(top), dc->SurfaceX(right), dc->SurfaceY(bottom)};
}

RECT Ordered(LONG left, LONG top, LONG right, LONG bottom)
{
    return RECT{std::min(left, right), std::min(top, bottom), std::max(left, right), std::max(top, bottom)};
}

// Draws the square of a pen of the given width at a surface point.
void PenDot(Surface& s, const Region& clip, LONG x, LONG y, LONG width, uint32_t value)
{
    LONG half = (width - 1) / 2;
    FillSurface(s, clip, RECT{x - half, y - half, x - half + width, y - half + width}, value);
}

// Draws the outline of a rectangle, `width` pixels thick, inside it.
void FrameSurface(Surface& s, const Region& clip, const RECT& r, LONG width, uint32_t value)
{
    FillSurface(s, clip, RECT{r.left, r.top, r.right, r.top + width}, value);
    FillSurface(s, clip, RECT{r.left, r.bottom - width, r.right, r.bottom}, value);
    FillSurface(s, clip, RECT{r.left, r.top, r.left + width, r.bottom}, value);
    FillSurface(s, clip, RECT{r.right - width, r.top, r.right, r.bottom}, value);
}

// The surface under a logical point of a DC, or nullptr for a bad DC or a
// point off the surface or clipped away. Called with the GDI lock held.
Surface* PixelAt(HDC hdc, int x, int y, LONG* sx, LONG* sy)
{
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return nullptr;
    Surface* s = dc->Target();
    *sx = dc->SurfaceX(x);
    *sy = dc->SurfaceY(y);
    if (s == nullptr || *sx < 0 || *sy < 0 || *sx >= s->Width || *sy >= s->Height ||
        !dc->EffectiveClip().Contains(*sx, *sy))
        return nullptr;
    return s;
}

// What FillRect and FrameRect check before they paint: the DC, the
// rectangle, the brush's colour and the DC's surface. `colorless` tells a
// brush without a colour from the other failures.
Surface* BrushTarget(HDC hdc, const RECT* rect, HBRUSH brush, DCObject** dc, COLORREF* color, bool* colorless)
{
    *colorless = false;
    *dc = LookupDC(hdc);
    if (*dc == nullptr)
        return nullptr;
    if (rect == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!BrushColor(*dc, brush, color)) {
        *colorless = true;
        return nullptr;
    }
    return (*dc)->Target();
}

}  // namespace

}  // namespace gdi

using namespace gdi;

extern "C" {

int WINAPI FillRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    GdiLock hold;
    DCObject* dc;
    COLORREF color;
    bool colorless;
    Surface* s = BrushTarget(hDC, lprc, hbr, &dc, &color, &colorless);
    if (s == nullptr)
        return colorless && hbr == GetStockObject(NULL_BRUSH) ? 1 : 0;
    // FillRect does not order the corners: an inverted rectangle fills nothing.
    FillSurface(*s, dc->EffectiveClip(), ToSurface(dc, lprc->left, lprc->top, lprc->right, lprc->bottom),
                FromColorRef(color));
    return 1;
}

int WINAPI FrameRect(HDC hDC, const RECT* lprc, HBRUSH hbr)
{
    GdiLock hold;
    DCObject* dc;
    COLORREF color;
    bool colorless;
    Surface* s = BrushTarget(hDC, lprc, hbr, &dc, &color, &colorless);
    if (s == nullptr)
        return 0;
    RECT r = ToSurface(dc, lprc->left, lprc->top, lprc->right, lprc->bottom);
    if (RectEmpty(r))
        return 1;
    FrameSurface(*s, dc->EffectiveClip(), r, 1, FromColorRef(color));
    return 1;
}

BOOL WINAPI Rectangle(HDC hdc, int left, int top, int right, int bottom)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    Surface* s = dc->Target();
    if (s == nullptr)
        return FALSE;
    RECT logical = Ordered(left, top, right, bottom);
    RECT r = ToSurface(dc, logical.left, logical.top, logical.right, logical.bottom);
    Region clip = dc->EffectiveClip();
    COLORREF penColor;
    LONG width;
    bool pen = PenColor(dc, &penColor, &width);
    // The figure covers left..right-1 and top..bottom-1; without a pen the
    // interior alone is painted and so ends one pixel short on the right and
    // at the bottom, as on the platform.
    RECT inner = pen ? RECT{r.left + width, r.top + width, r.right - width, r.bottom - width}
                     : RECT{r.left, r.top, r.right - 1, r.bottom - 1};
    COLORREF brushColor;
    if (BrushColor(dc, dc->State.Brush, &brushColor))
        FillSurface(*s, clip, inner, FromColorRef(brushColor));
    if (pen)
        FrameSurface(*s, clip, r, width, FromColorRef(penColor));
    return TRUE;
}

COLORREF WINAPI SetPixel(HDC hdc, int x, int y, COLORREF color)
{
    GdiLock hold;
    LONG sx, sy;
    Surface* s = PixelAt(hdc, x, y, &sx, &sy);
    if (s == nullptr)
        return CLR_INVALID;
    PutPixelValue(*s, sx, sy, FromColorRef(color));
    return ToColorRef(GetPixelValue(*s, sx, sy));
}

COLORREF WINAPI GetPixel(HDC hdc, int x, int y)
{
    GdiLock hold;
    LONG sx, sy;
    Surface* s = PixelAt(hdc, x, y, &sx, &sy);
    if (s == nullptr)
        return CLR_INVALID;
    return ToColorRef(GetPixelValue(*s, sx, sy));
}

BOOL WINAPI LineTo(HDC hdc, int x, int y)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    Surface* s = dc->Target();
    if (s == nullptr)
        return FALSE;
    POINT from = dc->State.Position;
    dc->State.Position = POINT{x, y};
    COLORREF color;
    LONG width;
    if (!PenColor(dc, &color, &width))
        return TRUE;
    Region clip = dc->EffectiveClip();
    uint32_t v = FromColorRef(color);
    // Bresenham; the end point is not drawn.
    LONG x0 = dc->SurfaceX(from.x), y0 = dc->SurfaceY(from.y);
    LONG x1 = dc->SurfaceX(x), y1 = dc->SurfaceY(y);
    LONG dx = std::labs(x1 - x0), sx = x0 < x1 ? 1 : -1;
    LONG dy = -std::labs(y1 - y0), sy = y0 < y1 ? 1 : -1;
    LONG err = dx + dy;
    while (x0 != x1 || y0 != y1) {
        PenDot(*s, clip, x0, y0, width, v);
        LONG e2 = 2 * err;
        if (e2 >= dy) {
            err += dy;
            x0 += sx;
        }
        if (e2 <= dx) {
            err += dx;
            y0 += sy;
        }
    }
    return TRUE;
}

BOOL WINAPI FillRgn(HDC hdc, HRGN hrgn, HBRUSH hbr)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    if (rgn == nullptr)
        return FALSE;
    COLORREF color;
    if (!BrushColor(dc, hbr, &color))
        return FALSE;
    Surface* s = dc->Target();
    if (s == nullptr)
        return FALSE;
    Region clip = dc->EffectiveClip();
    for (const RECT& r : rgn->Area.Parts())
        FillSurface(*s, clip, ToSurface(dc, r.left, r.top, r.right, r.bottom), FromColorRef(color));
    return TRUE;
}

}  // extern "C"
