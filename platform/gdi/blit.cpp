// Block transfers between DCs: BitBlt and StretchBlt with raster
// operations, and AlphaBlend over premultiplied sources.
#include <algorithm>
#include <vector>

#include "gdi/gdiobj.h"

namespace gdi {

// Declared ahead because ReadSource, inside the unnamed namespace, needs it before its definition
// further down.
bool FindBitmapDib(DCObject* dc);

namespace {

// The raster operation's truth table, in the byte of the code: bit
// (P << 2 | S << 1 | D) is the result for those inputs.
uint32_t Rop3(uint8_t code, uint32_t p, uint32_t s, uint32_t d)
{
    // Each set bit of the code adds one product term, worked on all 32 bits at once. For SRCINVERT
    // the code is 0x66, bits 1, 2, 5 and 6: these are the rows where exactly one of S and D is
    // set, so the result is S xor D whatever P is.
    uint32_t out = 0;
    for (int i = 0; i < 8; ++i) {
        if (!(code & (1 << i)))
            continue;
        out |= ((i & 4) ? p : ~p) & ((i & 2) ? s : ~s) & ((i & 1) ? d : ~d);
    }
    return out;
}

// The source matters if flipping S changes some result. S has weight 2 in the table index, so
// shifting by 2 lines up each S=1 bit with its S=0 partner, and the mask keeps one bit of each
// pair. SRCCOPY (0xCC) gives 0x33 here, PATCOPY (0xF0) gives 0.
bool UsesSource(DWORD rop) { return (((rop >> 2) ^ rop) & 0x00330000) != 0; }
// The same test for P, whose weight is 4: the table's upper half is compared with its lower half.
// PATCOPY gives 0x0F, SRCCOPY gives 0. Flag bits above the code byte do not reach the mask in
// either test.
bool UsesPattern(DWORD rop) { return (((rop >> 4) ^ rop) & 0x000F0000) != 0; }

// One rectangle of source pixels read out before any is written, so that
// overlapping blits within one surface read what was there. Monochrome
// device bitmaps take the destination's text colour for 0 and background
// colour for 1; colours written to a monochrome destination become white
// where they match the source DC's background colour.
struct SourceBlock {
    LONG X = 0, Y = 0, W = 0, H = 0;    // surface coordinates of the source
    std::vector<uint32_t> Pixels;
    // False for positions that lay outside the source surface. Transfer and AlphaBlend skip those,
    // leaving the destination pixel as it was.
    std::vector<bool> Valid;

    uint32_t At(LONG x, LONG y, bool* ok) const
    {
        // The index may be meaningless for a point outside the block; it is used only after the
        // four range tests have passed.
        LONG i = (y - Y) * W + (x - X);
        *ok = x >= X && y >= Y && x < X + W && y < Y + H && Valid[static_cast<size_t>(i)];
        return *ok ? Pixels[static_cast<size_t>(i)] : 0;
    }
};

// Copies the rectangle at surface position x, y into a block, converting colours on the way. The
// extents must not be negative, which Transfer ensures by mirroring and AlphaBlend by refusing.
SourceBlock ReadSource(DCObject* src, DCObject* dst, const Surface& s, LONG x, LONG y, LONG w, LONG h)
{
    SourceBlock b;
    b.X = x;
    b.Y = y;
    b.W = w;
    b.H = h;
    b.Pixels.assign(static_cast<size_t>(w) * h, 0);
    b.Valid.assign(static_cast<size_t>(w) * h, false);
    Surface* target = dst->Target();
    // A 1-bit DIB section is left out because it has its own palette, so its pixel values are
    // taken as they are. Between two monochrome surfaces neither conversion applies.
    bool monoToColor = s.Bpp == 1 && target != nullptr && target->Bpp != 1 && !FindBitmapDib(src);
    bool colorToMono = s.Bpp != 1 && target != nullptr && target->Bpp == 1;
    for (LONG yy = 0; yy < h; ++yy) {
        for (LONG xx = 0; xx < w; ++xx) {
            LONG sx = x + xx, sy = y + yy;
            if (sx < 0 || sy < 0 || sx >= s.Width || sy >= s.Height)
                continue;
            uint32_t v = GetPixelValue(s, sx, sy);
            if (monoToColor) {
                bool one = (v & 0x00FFFFFF) != 0;
                v = FromColorRef(one ? dst->State.BkColor : dst->State.TextColor);
            } else if (colorToMono) {
                v = (v & 0x00FFFFFF) == FromColorRef(src->State.BkColor) ? 0x00FFFFFF : 0;
            }
            size_t i = static_cast<size_t>(yy) * w + xx;
            b.Pixels[i] = v;
            b.Valid[i] = true;
        }
    }
    return b;
}

// Maps destination pixel i of n onto the source span of m pixels (nearest).
LONG MapSpan(LONG i, LONG n, LONG m, bool flip)
{
    // Samples at pixel centres: (2k + 1) * m / (2n), rounded down. Stretching 2 onto 4 gives 0, 0,
    // 1, 1; shrinking 4 onto 2 gives 1, 3. Equal spans map one to one, and for k from 0 to n - 1
    // the result stays below m. n must not be zero.
    LONG k = flip ? n - 1 - i : i;
    return static_cast<LONG>((static_cast<int64_t>(2 * k + 1) * m) / (2 * static_cast<int64_t>(n)));
}

bool Transfer(DCObject* dst, LONG xDest, LONG yDest, LONG wDest, LONG hDest, DCObject* src, LONG xSrc, LONG ySrc,
              LONG wSrc, LONG hSrc, DWORD rop)
{
    Surface* d = dst->Target();
    if (d == nullptr)
        return false;
    // A negative extent mirrors: the span then runs from x back to
    // x + extent + 1, as on the platform.
    bool flipX = false, flipY = false;
    // For example x 10 with extent -4 becomes x 7 with extent 4, covering 7 to 10. The flag is
    // toggled, not set, so mirroring both source and destination on an axis cancels out.
    if (wDest < 0) { xDest += wDest + 1; wDest = -wDest; flipX = !flipX; }
    if (hDest < 0) { yDest += hDest + 1; hDest = -hDest; flipY = !flipY; }
    if (wSrc < 0) { xSrc += wSrc + 1; wSrc = -wSrc; flipX = !flipX; }
    if (hSrc < 0) { ySrc += hSrc + 1; hSrc = -hSrc; flipY = !flipY; }
    if (wDest == 0 || hDest == 0)
        return true;

    SourceBlock block;
    bool source = UsesSource(rop);
    // The source DC is touched only when the raster operation depends on it; PatBlt passes a null
    // one. The whole source rectangle is read here, before the first write to the destination.
    if (source) {
        Surface* s = src == nullptr ? nullptr : src->Target();
        if (s == nullptr) {
            SetError(ERROR_INVALID_HANDLE);
            return false;
        }
        if (wSrc == 0 || hSrc == 0)
            return true;
        block = ReadSource(src, dst, *s, src->SurfaceX(xSrc), src->SurfaceY(ySrc), wSrc, hSrc);
    }
    COLORREF brushColor = 0;
    bool pattern = UsesPattern(rop);
    if (pattern && !BrushColor(dst, dst->State.Brush, &brushColor))
        pattern = false;    // a null brush paints nothing where the pattern counts
    if (UsesPattern(rop) && !pattern)
        return true;
    // The brush counts as one solid colour for the whole area.
    uint32_t p = FromColorRef(brushColor);

    RECT r{dst->SurfaceX(xDest), dst->SurfaceY(yDest), dst->SurfaceX(xDest) + wDest, dst->SurfaceY(yDest) + hDest};
    // Clipping to the target's bounds first means the loops below need no range test of their own
    // before writing.
    Region area(IntersectRects(r, d->Bounds()));
    area.Intersect(dst->EffectiveClip());
    uint8_t code = static_cast<uint8_t>((rop >> 16) & 0xFF);
    for (const RECT& part : area.Parts()) {
        for (LONG y = part.top; y < part.bottom; ++y) {
            // The offset is taken from r, the unclipped rectangle, not from the part being
            // painted. A clipped blit thus samples the same source pixels as a full one.
            LONG sy = source ? block.Y + MapSpan(y - r.top, hDest, hSrc, flipY) : 0;
            for (LONG x = part.left; x < part.right; ++x) {
                uint32_t s = 0;
                if (source) {
                    bool ok;
                    s = block.At(block.X + MapSpan(x - r.left, wDest, wSrc, flipX), sy, &ok);
                    if (!ok)
                        continue;
                }
                uint32_t out;
                // A plain copy does not need the destination, so its pixel is not read. Other
                // operations get it even where their table ignores it.
                if (rop == SRCCOPY) {
                    out = s;
                } else {
                    out = Rop3(code, p, s, GetPixelValue(*d, x, y));
                }
                PutPixelValue(*d, x, y, out);
            }
        }
    }
    return true;
}

// Divides by 255 rounding to nearest: 382 gives 1 and 383 gives 2.
inline uint32_t Div255(uint32_t v) { return (v + 127) / 255; }

}  // namespace

bool FindBitmapDib(DCObject* dc)
{
    // A window's DC draws on no selected bitmap, so it answers false without a lookup.
    BitmapObject* b = dc->Window != nullptr ? nullptr : FindBitmap(dc->State.Bitmap);
    return b != nullptr && b->Dib;
}

}  // namespace gdi

using namespace gdi;

extern "C" {

BOOL WINAPI BitBlt(HDC hdc, int x, int y, int cx, int cy, HDC hdcSrc, int x1, int y1, DWORD rop)
{
    // Passing the same extents for both sides makes every pixel map onto itself. A negative extent
    // flips source and destination alike, so the picture is not mirrored.
    return StretchBlt(hdc, x, y, cx, cy, hdcSrc, x1, y1, cx, cy, rop);
}

BOOL WINAPI PatBlt(HDC hdc, int x, int y, int w, int h, DWORD rop)
{
    GdiLock hold;
    DCObject* dst = LookupDC(hdc);
    if (dst == nullptr)
        return FALSE;
    // There is no source DC to read from, so an operation whose result depends on one is refused
    // before Transfer sees it.
    if (UsesSource(rop)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return Transfer(dst, x, y, w, h, nullptr, 0, 0, 0, 0, rop) ? TRUE : FALSE;
}

BOOL WINAPI StretchBlt(HDC hdcDest, int xDest, int yDest, int wDest, int hDest, HDC hdcSrc, int xSrc, int ySrc,
                       int wSrc, int hSrc, DWORD rop)
{
    GdiLock hold;
    DCObject* dst = LookupDC(hdcDest);
    if (dst == nullptr)
        return FALSE;
    DCObject* src = nullptr;
    // With an operation such as BLACKNESS or PATCOPY the source handle is not looked up, so it may
    // be null.
    if (UsesSource(rop)) {
        src = LookupDC(hdcSrc);
        if (src == nullptr)
            return FALSE;
    }
    return Transfer(dst, xDest, yDest, wDest, hDest, src, xSrc, ySrc, wSrc, hSrc, rop) ? TRUE : FALSE;
}

BOOL WINAPI AlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                       int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn)
{
    GdiLock hold;
    DCObject* dst = LookupDC(hdcDest);
    DCObject* src = LookupDC(hdcSrc);
    if (dst == nullptr || src == nullptr)
        return FALSE;
    Surface* d = dst->Target();
    Surface* s = src->Target();
    if (d == nullptr || s == nullptr) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    bool perPixel = (ftn.AlphaFormat & AC_SRC_ALPHA) != 0;
    LONG sx0 = src->SurfaceX(xoriginSrc);
    LONG sy0 = src->SurfaceY(yoriginSrc);
    // Stricter than StretchBlt: negative extents are refused instead of mirrored, and the source
    // rectangle must lie wholly inside its surface. Per-pixel alpha needs 32-bit pixels, as the
    // other depths have no alpha byte.
    if (ftn.BlendOp != AC_SRC_OVER || ftn.BlendFlags != 0 || (ftn.AlphaFormat & ~AC_SRC_ALPHA) != 0 ||
        wDest < 0 || hDest < 0 || wSrc < 0 || hSrc < 0 || (perPixel && s->Bpp != 32) || sx0 < 0 || sy0 < 0 ||
        sx0 + wSrc > s->Width || sy0 + hSrc > s->Height) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (wDest == 0 || hDest == 0 || wSrc == 0 || hSrc == 0)
        return TRUE;
    SourceBlock block = ReadSource(src, dst, *s, sx0, sy0, wSrc, hSrc);
    uint32_t sca = ftn.SourceConstantAlpha;
    RECT r{dst->SurfaceX(xoriginDest), dst->SurfaceY(yoriginDest), 0, 0};
    r.right = r.left + wDest;
    r.bottom = r.top + hDest;
    Region area(IntersectRects(r, d->Bounds()));
    area.Intersect(dst->EffectiveClip());
    for (const RECT& part : area.Parts()) {
        for (LONG y = part.top; y < part.bottom; ++y) {
            LONG sy = sy0 + MapSpan(y - r.top, hDest, hSrc, false);
            for (LONG x = part.left; x < part.right; ++x) {
                bool ok;
                uint32_t sv = block.At(sx0 + MapSpan(x - r.left, wDest, wSrc, false), sy, &ok);
                if (!ok)
                    continue;
                uint32_t dv = GetPixelValue(*d, x, y);
                uint32_t out = 0;
                // The alpha in force for this pixel: its own alpha scaled by the constant one, or
                // the constant alone.
                uint32_t sa = perPixel ? Div255(((sv >> 24) & 0xFF) * sca) : sca;
                for (int shift = 0; shift < 32; shift += 8) {
                    uint32_t sc = (sv >> shift) & 0xFF;
                    uint32_t dc = (dv >> shift) & 0xFF;
                    uint32_t c;
                    if (perPixel) {
                        // Premultiplied source over the destination.
                        c = Div255(sc * sca) + Div255(dc * (255 - sa));
                    } else {
                        // Both products are summed before the division, so there is one rounding.
                        // With constant alpha 64, source 255 over destination 0 gives 16320 / 255
                        // = 64.
                        c = Div255(sc * sca + dc * (255 - sca));
                    }
                    // Two separately rounded terms, or a source colour larger than its alpha, can
                    // pass 255; without the limit the excess would carry into the next channel.
                    // The loop also blends the top byte, so the destination's alpha is updated
                    // too.
                    out |= std::min<uint32_t>(c, 255) << shift;
                }
                PutPixelValue(*d, x, y, out);
            }
        }
    }
    return TRUE;
}

BOOL WINAPI GdiAlphaBlend(HDC hdcDest, int xoriginDest, int yoriginDest, int wDest, int hDest, HDC hdcSrc,
                          int xoriginSrc, int yoriginSrc, int wSrc, int hSrc, BLENDFUNCTION ftn)
{
    // The same operation under a second exported name; locking and checks are done in AlphaBlend.
    return AlphaBlend(hdcDest, xoriginDest, yoriginDest, wDest, hDest, hdcSrc, xoriginSrc, yoriginSrc, wSrc, hSrc,
                      ftn);
}

}  // extern "C"
