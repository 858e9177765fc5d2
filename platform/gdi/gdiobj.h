// GDI objects and their handle table, internal to the area.
//
// One recursive lock (GdiLock) guards the table and every object; drawing
// holds it for the whole operation. It is never held across a call into the
// window manager or a wait, so it stands outside every other lock order.
// Handles carry no pointer: a handle value indexes the table and is never
// reused while the machine runs.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <windows.h>
#include <wingdi.h>

#include "gdi/region.h"

namespace gdi {

std::recursive_mutex& TableLock();

class GdiLock {
public:
    GdiLock() : Hold(TableLock()) {}

private:
    std::unique_lock<std::recursive_mutex> Hold;
};

struct Object {
    explicit Object(DWORD type) : Type(type) {}
    virtual ~Object() = default;

    DWORD Type;                 // OBJ_*
    HGDIOBJ Handle = nullptr;
    ULONG OwnerPid = 0;         // process that made it; stock objects belong to all
    bool Stock = false;
    int Selections = 0;         // DC states (current and saved) that hold it
};

// Pixel rows of a bitmap or a window surface. Bits of 24- and 32-bit
// surfaces are B, G, R(, A); 1-bit surfaces index a two-colour palette.
struct Surface {
    LONG Width = 0;
    LONG Height = 0;
    WORD Bpp = 32;
    LONG Stride = 0;            // bytes per row
    bool BottomUp = false;      // DIBs with a positive height
    uint8_t* Bits = nullptr;
    RGBQUAD Palette[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};

    uint8_t* Row(LONG y) const { return Bits + static_cast<ptrdiff_t>(BottomUp ? Height - 1 - y : y) * Stride; }
    RECT Bounds() const { return RECT{0, 0, Width, Height}; }
};

// Stride of a DIB row: a multiple of four bytes.
inline LONG DibStride(LONG width, WORD bpp) { return ((width * bpp + 31) / 32) * 4; }

// Pixels as 0xAARRGGBB (the bytes of a 32-bit pixel in memory order B, G, R, A).
uint32_t GetPixelValue(const Surface& s, LONG x, LONG y);
void PutPixelValue(Surface& s, LONG x, LONG y, uint32_t v);
inline uint32_t FromColorRef(COLORREF c) { return (GetRValue(c) << 16) | (GetGValue(c) << 8) | GetBValue(c); }
inline COLORREF ToColorRef(uint32_t v) { return RGB((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF); }

struct BrushObject : Object {
    BrushObject() : Object(OBJ_BRUSH) {}
    UINT Style = BS_SOLID;
    COLORREF Color = 0;
    bool DcBrush = false;       // the stock DC_BRUSH: the DC's brush colour
};

struct PenObject : Object {
    PenObject() : Object(OBJ_PEN) {}
    UINT Style = PS_SOLID;
    LONG Width = 1;
    COLORREF Color = 0;
    bool DcPen = false;
};

struct FontObject : Object {
    FontObject() : Object(OBJ_FONT) {}
    LOGFONTW Log{};
};

struct RegionObject : Object {
    RegionObject() : Object(OBJ_REGION) {}
    Region Area;
};

class DCObject;

struct BitmapObject : Object {
    BitmapObject() : Object(OBJ_BITMAP) {}
    Surface Pixels;
    std::vector<uint8_t> Storage;   // Pixels.Bits points here
    bool Dib = false;
    BITMAPINFOHEADER DibHeader{};
    DWORD Masks[3] = {};
    DCObject* SelectedInto = nullptr;
};

// The pixels of a window's root, shared by every DC on that window.
struct WindowSurface {
    Surface Pixels;
    std::vector<uint8_t> Storage;
};

// The attributes SaveDC keeps.
struct DCState {
    HBITMAP Bitmap = nullptr;
    HBRUSH Brush = nullptr;
    HPEN Pen = nullptr;
    HFONT Font = nullptr;
    COLORREF TextColor = RGB(0, 0, 0);
    COLORREF BkColor = RGB(255, 255, 255);
    int BkMode = OPAQUE;
    UINT TextAlign = TA_LEFT | TA_TOP;
    int StretchMode = BLACKONWHITE;
    COLORREF DcBrushColor = RGB(255, 255, 255);
    COLORREF DcPenColor = RGB(0, 0, 0);
    POINT ViewportOrg{0, 0};
    POINT Position{0, 0};
    bool HasClip = false;
    Region Clip;                // device coordinates of the DC
};

class DCObject : public Object {
public:
    explicit DCObject(bool memory) : Object(memory ? OBJ_MEMDC : OBJ_DC) {}

    DCState State;
    std::vector<DCState> Saved;

    // Target: a memory DC draws into its selected bitmap; a window DC into
    // its window's root surface, from Origin (the window's client origin in
    // that surface) and inside Visible (surface coordinates).
    bool Memory() const { return Type == OBJ_MEMDC; }
    std::shared_ptr<WindowSurface> Window;
    HWND Hwnd = nullptr;
    bool FromBeginPaint = false;
    POINT Origin{0, 0};
    Region Visible;

    // The surface drawn on, or null (a memory DC whose bitmap went away).
    Surface* Target();
    // Where drawing may land, in surface coordinates.
    Region EffectiveClip();
    // Logical to surface coordinates.
    LONG SurfaceX(LONG x) const { return x + State.ViewportOrg.x + Origin.x; }
    LONG SurfaceY(LONG y) const { return y + State.ViewportOrg.y + Origin.y; }
    // Device (DC) coordinates to surface coordinates.
    LONG DeviceToSurfaceX(LONG x) const { return x + Origin.x; }
    LONG DeviceToSurfaceY(LONG y) const { return y + Origin.y; }
};

// Sets the calling thread's last error.
void SetError(DWORD error);

// Gives the object a handle owned by the calling process; null (with the
// injected error) when a creation failure is injected.
HGDIOBJ Insert(std::unique_ptr<Object> object);
// The object behind h if it is alive, of an accepted type and visible to the
// calling process; else null with ERROR_INVALID_HANDLE. Under GdiLock.
Object* LookupAny(HGDIOBJ h);
template <class T>
T* Lookup(HGDIOBJ h);
DCObject* LookupDC(HDC h);
// A live object without the caller's checks, for the area's bookkeeping.
Object* Find(HGDIOBJ h);
inline BitmapObject* FindBitmap(HGDIOBJ h) { return dynamic_cast<BitmapObject*>(Find(h)); }

// Removes and destroys an object (no checks).
void Destroy(Object* object);

// Selection bookkeeping for DC states.
void HoldState(const DCState& state);
void ReleaseState(const DCState& state);

// Stock objects.
HGDIOBJ Stock(int index);
BitmapObject* StockBitmap();

// The brush colour a DC's brush paints with; false for a null brush.
bool BrushColor(DCObject* dc, HBRUSH brush, COLORREF* color);
// The pen of a DC: false for a null pen.
bool PenColor(DCObject* dc, COLORREF* color, LONG* width);

// Fills a surface rectangle (already in surface coordinates) inside clip.
void FillSurface(Surface& s, const Region& clip, const RECT& r, uint32_t value);

}  // namespace gdi
