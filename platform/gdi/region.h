// A region: a set of pixels held as disjoint rectangles. It serves HRGN
// objects, clipping and update areas. Rectangles include left/top and
// exclude right/bottom; empty ones are never stored.
#pragma once

#include <vector>

#include <windef.h>

namespace gdi {

inline bool RectEmpty(const RECT& r) { return r.right <= r.left || r.bottom <= r.top; }
RECT IntersectRects(const RECT& a, const RECT& b);   // empty (0,0,0,0) when they do not meet
RECT UnionBounds(const RECT& a, const RECT& b);

class Region {
public:
    Region() = default;
    explicit Region(const RECT& r) { if (!RectEmpty(r)) Rects.push_back(r); }

    bool Empty() const { return Rects.empty(); }
    const std::vector<RECT>& Parts() const { return Rects; }
    RECT Bounds() const;
    // NULLREGION, SIMPLEREGION or COMPLEXREGION.
    int Complexity() const;
    bool Contains(LONG x, LONG y) const;
    bool Touches(const RECT& r) const;
    bool SameArea(const Region& other) const;

    void Clear() { Rects.clear(); }
    void Offset(LONG dx, LONG dy);
    void Intersect(const Region& other);
    void Intersect(const RECT& r);
    void Subtract(const Region& other);
    void Subtract(const RECT& r);
    void Unite(const Region& other);
    void Unite(const RECT& r);
    void Xor(const Region& other);

private:
    std::vector<RECT> Rects;
};

}  // namespace gdi
