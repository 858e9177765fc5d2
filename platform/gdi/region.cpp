// Regions as lists of disjoint rectangles, and the HRGN functions over them.
#include "gdi/region.h"

#include <algorithm>

#include <wingdi.h>

#include "gdi/gdiobj.h"

namespace gdi {

RECT IntersectRects(const RECT& a, const RECT& b)
{
    RECT r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
           std::min(a.bottom, b.bottom)};
    if (RectEmpty(r))
        return RECT{0, 0, 0, 0};
    return r;
}

RECT UnionBounds(const RECT& a, const RECT& b)
{
    if (RectEmpty(a))
        return b;
    if (RectEmpty(b))
        return a;
    return RECT{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
                std::max(a.bottom, b.bottom)};
}

RECT Region::Bounds() const
{
    RECT b{0, 0, 0, 0};
    for (const RECT& r : Rects)
        b = UnionBounds(b, r);
    return b;
}

int Region::Complexity() const
{
    if (Rects.empty())
        return NULLREGION;
    return Rects.size() == 1 ? SIMPLEREGION : COMPLEXREGION;
}

bool Region::Contains(LONG x, LONG y) const
{
    for (const RECT& r : Rects)
        if (x >= r.left && x < r.right && y >= r.top && y < r.bottom)
            return true;
    return false;
}

bool Region::Touches(const RECT& rect) const
{
    for (const RECT& r : Rects)
        if (!RectEmpty(IntersectRects(r, rect)))
            return true;
    return false;
}

bool Region::SameArea(const Region& other) const
{
    Region x = *this;
    x.Xor(other);
    return x.Empty();
}

void Region::Offset(LONG dx, LONG dy)
{
    for (RECT& r : Rects) {
        r.left += dx;
        r.right += dx;
        r.top += dy;
        r.bottom += dy;
    }
}

void Region::Intersect(const RECT& rect)
{
    std::vector<RECT> out;
    for (const RECT& r : Rects) {
        RECT i = IntersectRects(r, rect);
        if (!RectEmpty(i))
            out.push_back(i);
    }
    Rects.swap(out);
}

void Region::Intersect(const Region& other)
{
    std::vector<RECT> out;
    for (const RECT& a : Rects)
        for (const RECT& b : other.Rects) {
            RECT i = IntersectRects(a, b);
            if (!RectEmpty(i))
                out.push_back(i);
        }
    Rects.swap(out);
}

void Region::Subtract(const RECT& cut)
{
    if (RectEmpty(cut))
        return;
    std::vector<RECT> out;
    for (const RECT& r : Rects) {
        RECT i = IntersectRects(r, cut);
        if (RectEmpty(i)) {
            out.push_back(r);
            continue;
        }
        // Up to four pieces: the band above, the band below, and left and
        // right of the cut within its rows.
        if (r.top < i.top)
            out.push_back(RECT{r.left, r.top, r.right, i.top});
        if (i.bottom < r.bottom)
            out.push_back(RECT{r.left, i.bottom, r.right, r.bottom});
        if (r.left < i.left)
            out.push_back(RECT{r.left, i.top, i.left, i.bottom});
        if (i.right < r.right)
            out.push_back(RECT{i.right, i.top, r.right, i.bottom});
    }
    Rects.swap(out);
}

void Region::Subtract(const Region& other)
{
    for (const RECT& r : other.Rects)
        Subtract(r);
}

void Region::Unite(const RECT& r)
{
    Region add(r);
    add.Subtract(*this);
    Rects.insert(Rects.end(), add.Rects.begin(), add.Rects.end());
}

void Region::Unite(const Region& other)
{
    Region add = other;
    add.Subtract(*this);
    Rects.insert(Rects.end(), add.Rects.begin(), add.Rects.end());
}

void Region::Xor(const Region& other)
{
    Region a = *this;
    a.Subtract(other);
    Region b = other;
    b.Subtract(*this);
    Rects = a.Rects;
    Rects.insert(Rects.end(), b.Rects.begin(), b.Rects.end());
}

}  // namespace gdi

using namespace gdi;

extern "C" {

HRGN WINAPI CreateRectRgn(int x1, int y1, int x2, int y2)
{
    // The platform orders the corners.
    RECT r{std::min(x1, x2), std::min(y1, y2), std::max(x1, x2), std::max(y1, y2)};
    auto obj = std::make_unique<RegionObject>();
    obj->Area = Region(r);
    return static_cast<HRGN>(Insert(std::move(obj)));
}

HRGN WINAPI CreateRectRgnIndirect(const RECT* lprect)
{
    if (lprect == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return CreateRectRgn(lprect->left, lprect->top, lprect->right, lprect->bottom);
}

BOOL WINAPI SetRectRgn(HRGN hrgn, int left, int top, int right, int bottom)
{
    GdiLock hold;
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    if (rgn == nullptr)
        return FALSE;
    rgn->Area = Region(RECT{std::min(left, right), std::min(top, bottom), std::max(left, right),
                            std::max(top, bottom)});
    return TRUE;
}

int WINAPI CombineRgn(HRGN hrgnDst, HRGN hrgnSrc1, HRGN hrgnSrc2, int iMode)
{
    GdiLock hold;
    RegionObject* dst = Lookup<RegionObject>(hrgnDst);
    RegionObject* a = Lookup<RegionObject>(hrgnSrc1);
    if (dst == nullptr || a == nullptr)
        return ERROR;
    if (iMode == RGN_COPY) {
        dst->Area = a->Area;
        return dst->Area.Complexity();
    }
    RegionObject* b = Lookup<RegionObject>(hrgnSrc2);
    if (b == nullptr)
        return ERROR;
    Region result = a->Area;
    switch (iMode) {
    case RGN_AND: result.Intersect(b->Area); break;
    case RGN_OR: result.Unite(b->Area); break;
    case RGN_XOR: result.Xor(b->Area); break;
    case RGN_DIFF: result.Subtract(b->Area); break;
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return ERROR;
    }
    dst->Area = result;
    return dst->Area.Complexity();
}

int WINAPI OffsetRgn(HRGN hrgn, int x, int y)
{
    GdiLock hold;
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    if (rgn == nullptr)
        return ERROR;
    rgn->Area.Offset(x, y);
    return rgn->Area.Complexity();
}

int WINAPI GetRgnBox(HRGN hrgn, LPRECT lprc)
{
    GdiLock hold;
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    if (rgn == nullptr || lprc == nullptr)
        return ERROR;
    *lprc = rgn->Area.Bounds();
    return rgn->Area.Complexity();
}

BOOL WINAPI PtInRegion(HRGN hrgn, int x, int y)
{
    GdiLock hold;
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    return rgn != nullptr && rgn->Area.Contains(x, y);
}

BOOL WINAPI RectInRegion(HRGN hrgn, const RECT* lprect)
{
    GdiLock hold;
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    if (rgn == nullptr || lprect == nullptr)
        return FALSE;
    RECT r{std::min(lprect->left, lprect->right), std::min(lprect->top, lprect->bottom),
           std::max(lprect->left, lprect->right), std::max(lprect->top, lprect->bottom)};
    return rgn->Area.Touches(r);
}

BOOL WINAPI EqualRgn(HRGN hrgn1, HRGN hrgn2)
{
    GdiLock hold;
    RegionObject* a = Lookup<RegionObject>(hrgn1);
    RegionObject* b = Lookup<RegionObject>(hrgn2);
    if (a == nullptr || b == nullptr)
        return static_cast<BOOL>(ERROR);
    return a->Area.SameArea(b->Area);
}

}  // extern "C"
