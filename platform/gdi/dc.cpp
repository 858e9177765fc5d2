// Device contexts: memory DCs, selection of objects, saved states, the
// attributes that drawing reads, the viewport origin and clipping.
#include <type_traits>

#include "gdi/gdiobj.h"

namespace gdi {

// Gives the pixels this DC draws on: those of its window if it has one, else those of the bitmap
// now selected. The pointer points into that window or bitmap object and is not owned by the DC,
// so it must be fetched again after another bitmap is selected. It is null when the selected
// handle does not resolve to a bitmap, and callers have to test for that.
Surface* DCObject::Target()
{
    if (Window != nullptr)
        return &Window->Pixels;
    auto* bitmap = dynamic_cast<BitmapObject*>(Find(State.Bitmap));
    return bitmap == nullptr ? nullptr : &bitmap->Pixels;
}

// The result is in surface coordinates, while State.Clip is kept relative to Origin. With Origin
// at (10, 20), a stored clip of 0,0,5,5 limits drawing to 10,20,15,25 of the surface. A DC with no
// window and no surface gets an empty region.
Region DCObject::EffectiveClip()
{
    Region clip;
    if (Window != nullptr) {
        clip = Visible;
    } else {
        Surface* s = Target();
        if (s == nullptr)
            return Region();
        clip = Region(s->Bounds());
    }
    if (State.HasClip) {
        // Works on a copy, because shifting State.Clip itself would move the stored clip further
        // on each call.
        Region own = State.Clip;
        own.Offset(Origin.x, Origin.y);
        clip.Intersect(own);
    }
    return clip;
}

namespace {

// Replaces one selected handle in the current state, keeping the counts.
template <class H>
H Swap(H& slot, H value)
{
    H old = slot;
    // A handle that Find does not resolve changes no count but is still stored. Selecting the
    // handle already in the slot adds one and takes one off, so its count comes out unchanged.
    if (Object* o = Find(value); o != nullptr)
        ++o->Selections;
    if (Object* prev = Find(old); prev != nullptr && prev->Selections > 0)
        --prev->Selections;
    slot = value;
    return old;
}

int ClipComplexity(DCObject* dc)
{
    return dc->EffectiveClip().Complexity();
}

// Replaces one attribute of a DC's current state and answers the old one.
// A bad DC answers `fail`; so does a value the attribute does not take,
// with ERROR_INVALID_PARAMETER.
template <class T>
T SetAttribute(HDC hdc, T DCState::*field, std::type_identity_t<T> value, std::type_identity_t<T> fail,
               bool valid = true)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return fail;
    // The handle is tested before the value, so a bad DC never reports ERROR_INVALID_PARAMETER
    // from here. A refused value leaves the attribute as it was.
    if (!valid) {
        SetError(ERROR_INVALID_PARAMETER);
        return fail;
    }
    T old = dc->State.*field;
    dc->State.*field = value;
    return old;
}

template <class T>
T GetAttribute(HDC hdc, T DCState::*field, std::type_identity_t<T> fail)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    return dc == nullptr ? fail : dc->State.*field;
}

// Moves one of the state's points, handing back where it was.
BOOL SetPoint(HDC hdc, POINT DCState::*field, POINT value, LPPOINT old)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    if (old != nullptr)
        *old = dc->State.*field;
    dc->State.*field = value;
    return TRUE;
}

// The clip of a DC without one of its own is its whole surface, in device
// coordinates of the DC.
Region DeviceArea(DCObject* dc)
{
    Region all = dc->EffectiveClip();
    if (!dc->State.HasClip) {
        // EffectiveClip answers in surface coordinates, so Origin is taken off to match the form
        // State.Clip is stored in. EffectiveClip adds it back when the result is later used as the
        // DC's own clip.
        all.Offset(-dc->Origin.x, -dc->Origin.y);
        return all;
    }
    // The stored clip is handed back whole, not cut to the visible area, so narrowing it later
    // does not lose parts that are merely out of sight now.
    return dc->State.Clip;
}

// Narrows the clip to a rectangle in logical coordinates, or cuts it out.
int ClipToRect(HDC hdc, int left, int top, int right, int bottom, bool exclude)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return ERROR;
    Region clip = DeviceArea(dc);
    POINT o = dc->State.ViewportOrg;
    // Logical to device coordinates is a plain addition of the viewport origin. With the origin at
    // (10, 5), the rectangle 0,0,20,20 becomes 10,5,30,25.
    RECT r{left + o.x, top + o.y, right + o.x, bottom + o.y};
    if (exclude)
        clip.Subtract(r);
    else
        clip.Intersect(r);
    dc->State.Clip = clip;
    // Must be set even if the clip came out empty: an empty clip with HasClip set lets nothing
    // through, whereas HasClip false means no limit beyond the surface.
    dc->State.HasClip = true;
    return ClipComplexity(dc);
}

}  // namespace

}  // namespace gdi

using namespace gdi;

extern "C" {

HDC WINAPI CreateCompatibleDC(HDC hdc)
{
    // The given DC is only checked for validity; nothing is copied from it, and null is accepted.
    if (hdc != nullptr) {
        GdiLock hold;
        if (LookupDC(hdc) == nullptr)
            return nullptr;
    }
    auto dc = std::make_unique<DCObject>(true);
    // Insert takes over the object, so this plain pointer is the way to reach it afterwards. It is
    // used only once the handle is known to be good, and under the lock.
    DCObject* raw = dc.get();
    GdiLock hold;
    HDC h = static_cast<HDC>(Insert(std::move(dc)));
    if (h == nullptr)
        return nullptr;
    raw->State.Bitmap = static_cast<HBITMAP>(StockBitmap()->Handle);
    raw->State.Brush = static_cast<HBRUSH>(Stock(WHITE_BRUSH));
    raw->State.Pen = static_cast<HPEN>(Stock(BLACK_PEN));
    raw->State.Font = static_cast<HFONT>(Stock(SYSTEM_FONT));
    // Comes after the four handles are stored, so that the state is held with its objects in
    // place. DeleteDC or RestoreDC gives this hold back through ReleaseState.
    HoldState(raw->State);
    return h;
}

BOOL WINAPI DeleteDC(HDC hdc)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    // Window DCs go back through ReleaseDC or EndPaint.
    if (!dc->Memory()) {
        SetError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Only the current bitmap can name this DC as its holder, since SelectObject clears the mark
    // on the one it replaces. Left in place, the mark would point to a destroyed DC and keep the
    // bitmap from being selected elsewhere.
    if (auto* bitmap = FindBitmap(dc->State.Bitmap); bitmap != nullptr && bitmap->SelectedInto == dc)
        bitmap->SelectedInto = nullptr;
    // One release for the current state and one for each saved state, matching the hold in
    // CreateCompatibleDC and the one in each SaveDC. Destroy comes last because these states live
    // inside the DC.
    ReleaseState(dc->State);
    for (const DCState& s : dc->Saved)
        ReleaseState(s);
    Destroy(dc);
    return TRUE;
}

HGDIOBJ WINAPI SelectObject(HDC hdc, HGDIOBJ h)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return nullptr;
    Object* o = LookupAny(h);
    if (o == nullptr)
        return nullptr;
    switch (o->Type) {
    case OBJ_BRUSH:
        return Swap(dc->State.Brush, static_cast<HBRUSH>(h));
    case OBJ_PEN:
        return Swap(dc->State.Pen, static_cast<HPEN>(h));
    case OBJ_FONT:
        return Swap(dc->State.Font, static_cast<HFONT>(h));
    case OBJ_BITMAP: {
        auto* bitmap = static_cast<BitmapObject*>(o);
        if (!dc->Memory()) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // A bitmap lives in one DC at a time; the stock bitmap in any number.
        if (!bitmap->Stock && bitmap->SelectedInto != nullptr && bitmap->SelectedInto != dc) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The old mark is cleared before the new one is set. When the same bitmap is selected
        // again, the reverse order would leave it unmarked while still in use.
        if (auto* old = FindBitmap(dc->State.Bitmap); old != nullptr && old->SelectedInto == dc)
            old->SelectedInto = nullptr;
        if (!bitmap->Stock)
            bitmap->SelectedInto = dc;
        return Swap(dc->State.Bitmap, static_cast<HBITMAP>(h));
    }
    case OBJ_REGION: {
        // SelectClipRgn takes GdiLock again while it is held here, so the lock has to allow
        // nesting. A region yields no previous handle: the answer is the clip's complexity cast to
        // a handle, or -1 on failure.
        int result = SelectClipRgn(hdc, static_cast<HRGN>(h));
        return reinterpret_cast<HGDIOBJ>(static_cast<LONG_PTR>(result == ERROR ? -1 : result));
    }
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

HGDIOBJ WINAPI GetCurrentObject(HDC hdc, UINT type)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return nullptr;
    switch (type) {
    case OBJ_BRUSH: return dc->State.Brush;
    case OBJ_PEN: return dc->State.Pen;
    case OBJ_FONT: return dc->State.Font;
    case OBJ_BITMAP: return dc->State.Bitmap;
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

int WINAPI SaveDC(HDC hdc)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return 0;
    // The copy and the current state now both refer to the same objects, hence one more hold. The
    // returned depth counts from 1 and is the number RestoreDC accepts for this state.
    dc->Saved.push_back(dc->State);
    HoldState(dc->State);
    return static_cast<int>(dc->Saved.size());
}

BOOL WINAPI RestoreDC(HDC hdc, int nSavedDC)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    int depth = static_cast<int>(dc->Saved.size());
    // Positive numbers count from the oldest state, negative ones back from the newest. With three
    // saved, 1 gives index 0, and both 3 and -1 give index 2; 4, -4 and 0 are refused.
    int index = nSavedDC < 0 ? depth + nSavedDC : nSavedDC - 1;
    if (nSavedDC == 0 || index < 0 || index >= depth) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Copied out because the saved list is cut down before the function ends. Up to the bitmap
    // check below nothing has been altered, so a refused restore leaves the DC as it was.
    DCState restored = dc->Saved[index];
    // The bitmap of the restored state must still be free for this DC.
    if (dc->Memory() && restored.Bitmap != dc->State.Bitmap) {
        auto* b = FindBitmap(restored.Bitmap);
        if (b != nullptr && !b->Stock && b->SelectedInto != nullptr && b->SelectedInto != dc) {
            SetError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        if (auto* old = FindBitmap(dc->State.Bitmap); old != nullptr && old->SelectedInto == dc)
            old->SelectedInto = nullptr;
        if (b != nullptr && !b->Stock)
            b->SelectedInto = dc;
    }
    // Releases the current state and those saved after the chosen one, but not the chosen one.
    // With three saved and index 0, that is the current state, Saved[1] and Saved[2].
    ReleaseState(dc->State);
    for (int i = index + 1; i < depth; ++i)
        ReleaseState(dc->Saved[i]);
    // The saved copy's selections now belong to the current state.
    dc->State = restored;
    // Drops the restored entry as well, so it cannot be restored twice and the next SaveDC returns
    // index + 1.
    dc->Saved.resize(index);
    return TRUE;
}

int WINAPI GetDeviceCaps(HDC hdc, int index)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return 0;
    Surface* s = dc->Target();
    switch (index) {
    case LOGPIXELSX:
    case LOGPIXELSY:
        return 96;
    case BITSPIXEL:
        // A window DC, or one without a surface, reports 32; a memory DC reports the depth of its
        // selected bitmap.
        return s == nullptr || dc->Window != nullptr ? 32 : s->Bpp;
    case PLANES:
        return 1;
    case HORZRES:
        // The size is that of the DC's own surface, the window's pixels or the bitmap, not of the
        // screen.
        return s == nullptr ? 0 : s->Width;
    case VERTRES:
        return s == nullptr ? 0 : s->Height;
    case SHADEBLENDCAPS:
        return SB_PIXEL_ALPHA | SB_CONST_ALPHA;
    default:
        return 0;
    }
}

// Defines a Set and Get pair over one field of DCState. Both answer the same failure value for a
// bad DC, and the setter takes any value unchecked.
#define DC_ATTRIBUTE(type, name, field, fail)                              \
    type WINAPI Set##name(HDC hdc, type value)                            \
    {                                                                     \
        return SetAttribute(hdc, &DCState::field, value, fail);           \
    }                                                                     \
    type WINAPI Get##name(HDC hdc) { return GetAttribute(hdc, &DCState::field, fail); }

DC_ATTRIBUTE(COLORREF, TextColor, TextColor, CLR_INVALID)
DC_ATTRIBUTE(COLORREF, BkColor, BkColor, CLR_INVALID)
DC_ATTRIBUTE(UINT, TextAlign, TextAlign, GDI_ERROR)

int WINAPI SetBkMode(HDC hdc, int mode)
{
    return SetAttribute(hdc, &DCState::BkMode, mode, 0, mode == TRANSPARENT || mode == OPAQUE);
}

int WINAPI GetBkMode(HDC hdc)
{
    return GetAttribute(hdc, &DCState::BkMode, 0);
}

int WINAPI SetStretchBltMode(HDC hdc, int mode)
{
    // Takes the whole range from BLACKONWHITE to HALFTONE, ends included. Zero lies outside it, so
    // a returned 0 can't be mistaken for an earlier mode set here.
    return SetAttribute(hdc, &DCState::StretchMode, mode, 0, mode >= BLACKONWHITE && mode <= HALFTONE);
}

int WINAPI GetStretchBltMode(HDC hdc)
{
    return GetAttribute(hdc, &DCState::StretchMode, 0);
}

COLORREF WINAPI SetDCBrushColor(HDC hdc, COLORREF color)
{
    // Only stores the colour in the state; the selected brush stays as it is. Being part of the
    // state, the colour is saved and restored with it.
    return SetAttribute(hdc, &DCState::DcBrushColor, color, CLR_INVALID);
}

COLORREF WINAPI SetDCPenColor(HDC hdc, COLORREF color)
{
    return SetAttribute(hdc, &DCState::DcPenColor, color, CLR_INVALID);
}

int WINAPI SetMapMode(HDC hdc, int mode)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return 0;
    // MM_TEXT is the one mode, so nothing is stored and the previous mode is always MM_TEXT. The
    // clipping code relies on this when it converts coordinates by offset alone, without scaling.
    if (mode != MM_TEXT) {
        SetError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    return MM_TEXT;
}

BOOL WINAPI SetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    return SetPoint(hdc, &DCState::ViewportOrg, POINT{x, y}, lppt);
}

BOOL WINAPI OffsetViewportOrgEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    if (lppt != nullptr)
        *lppt = dc->State.ViewportOrg;
    dc->State.ViewportOrg.x += x;
    dc->State.ViewportOrg.y += y;
    return TRUE;
}

BOOL WINAPI GetViewportOrgEx(HDC hdc, LPPOINT lppoint)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr || lppoint == nullptr)
        return FALSE;
    *lppoint = dc->State.ViewportOrg;
    return TRUE;
}

BOOL WINAPI MoveToEx(HDC hdc, int x, int y, LPPOINT lppt)
{
    // The point is stored in logical coordinates as given; the viewport origin is not added.
    return SetPoint(hdc, &DCState::Position, POINT{x, y}, lppt);
}

int WINAPI SelectClipRgn(HDC hdc, HRGN hrgn)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return ERROR;
    if (hrgn == nullptr) {
        // A null region removes the DC's own clip, and the answer then describes the whole visible
        // area or bitmap.
        dc->State.HasClip = false;
        dc->State.Clip.Clear();
        return ClipComplexity(dc);
    }
    RegionObject* rgn = Lookup<RegionObject>(hrgn);
    if (rgn == nullptr)
        return ERROR;
    dc->State.HasClip = true;
    // The region is read as device coordinates, so unlike ClipToRect no viewport origin is added.
    // The handle itself is not stored and no selection is counted.
    dc->State.Clip = rgn->Area;
    return ClipComplexity(dc);
}

int WINAPI IntersectClipRect(HDC hdc, int left, int top, int right, int bottom)
{
    return ClipToRect(hdc, left, top, right, bottom, false);
}

int WINAPI ExcludeClipRect(HDC hdc, int left, int top, int right, int bottom)
{
    return ClipToRect(hdc, left, top, right, bottom, true);
}

int WINAPI GetClipBox(HDC hdc, LPRECT lprect)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr || lprect == nullptr)
        return ERROR;
    Region clip = dc->EffectiveClip();
    RECT b = clip.Bounds();
    // Undoes both shifts, surface to device by Origin and device to logical by the viewport
    // origin. With Origin.x 100 and ViewportOrg.x 10, bounds from 110 to 210 are reported as 0 to
    // 100.
    LONG dx = dc->Origin.x + dc->State.ViewportOrg.x;
    LONG dy = dc->Origin.y + dc->State.ViewportOrg.y;
    // An empty clip is reported as all zeros; shifting its bounds would give a rectangle at a
    // meaningless offset.
    if (clip.Empty())
        *lprect = RECT{0, 0, 0, 0};
    else
        *lprect = RECT{b.left - dx, b.top - dy, b.right - dx, b.bottom - dy};
    return clip.Complexity();
}

}  // extern "C"
