// Bitmaps: device-dependent (compatible) bitmaps, DIB sections, and moving
// rows between bitmaps and callers' buffers.
#include <cstring>

#include "gdi/gdiobj.h"

namespace gdi {
namespace {

// Larger bitmaps are refused as the platform refuses what it cannot map.
constexpr uint64_t MaxBitmapBytes = 512ull * 1024 * 1024;

// Allocates a zeroed pixel buffer and fills in the surface record that describes it. DIB rows get
// the stride DibStride computes. Device 1-bit rows are padded to 16 bits, so 17 pixels take 4
// bytes, and deeper device rows are packed without padding. Depth and extents are checked by the
// callers; here only the total size is, and a refusal sets the error and returns null.
std::unique_ptr<BitmapObject> NewBitmap(LONG width, LONG height, WORD bpp, bool dib, bool bottomUp)
{
    LONG stride = dib ? DibStride(width, bpp) : (bpp == 1 ? ((width + 15) / 16) * 2 : width * (bpp / 8));
    uint64_t bytes = static_cast<uint64_t>(stride) * static_cast<uint64_t>(height);
    if (bytes > MaxBitmapBytes) {
        SetError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    auto b = std::make_unique<BitmapObject>();
    b->Storage.assign(static_cast<size_t>(bytes), 0);
    b->Pixels.Width = width;
    b->Pixels.Height = height;
    b->Pixels.Bpp = bpp;
    b->Pixels.Stride = stride;
    b->Pixels.BottomUp = bottomUp;
    // Bits points into the object's own Storage, so Storage must not be resized or replaced while
    // the bitmap exists.
    b->Pixels.Bits = b->Storage.data();
    b->Dib = dib;
    return b;
}

// Lets callers wrap NewBitmap directly: a null passes through and the error NewBitmap set stands.
// Otherwise ownership moves on to Insert, and the caller's pointer is empty afterwards.
HBITMAP InsertBitmap(std::unique_ptr<BitmapObject> b)
{
    if (b == nullptr)
        return nullptr;
    return static_cast<HBITMAP>(Insert(std::move(b)));
}

bool SupportedDibDepth(WORD bpp) { return bpp == 1 || bpp == 24 || bpp == 32; }

}  // namespace

bool BitmapPixel(HBITMAP bitmap, LONG x, LONG y, uint32_t* value)
{
    GdiLock hold;
    BitmapObject* b = Lookup<BitmapObject>(bitmap);
    // The bounds are tested under the lock, against the same object the pixel is then read from.
    // On failure *value is left as the caller had it.
    if (b == nullptr || x < 0 || y < 0 || x >= b->Pixels.Width || y >= b->Pixels.Height)
        return false;
    *value = GetPixelValue(b->Pixels, x, y);
    return true;
}

}  // namespace gdi

using namespace gdi;

extern "C" {

HBITMAP WINAPI CreateCompatibleBitmap(HDC hdc, int cx, int cy)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return nullptr;
    if (cx < 0 || cy < 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The new bitmap has 32 bits per pixel unless the DC is a memory DC whose current target is
    // monochrome. A 24-bit target therefore still gives a 32-bit bitmap.
    WORD bpp = 32;
    if (dc->Memory()) {
        Surface* s = dc->Target();
        if (s != nullptr && s->Bpp == 1)
            bpp = 1;
    }
    // A zero size gives a 1 x 1 monochrome bitmap, as on the platform.
    if (cx == 0 || cy == 0) {
        cx = cy = 1;
        bpp = 1;
    }
    return InsertBitmap(NewBitmap(cx, cy, bpp, false, false));
}

HBITMAP WINAPI CreateBitmap(int nWidth, int nHeight, UINT nPlanes, UINT nBitCount, const VOID* lpBits)
{
    if (nWidth < 0 || nHeight < 0 || nPlanes != 1 || (nBitCount != 1 && nBitCount != 24 && nBitCount != 32)) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The 1 x 1 replacement drops lpBits as well, because a buffer for a picture without pixels
    // need not hold even one row.
    if (nWidth == 0 || nHeight == 0) {
        nWidth = nHeight = 1;
        nBitCount = 1;
        lpBits = nullptr;
    }
    auto b = NewBitmap(nWidth, nHeight, static_cast<WORD>(nBitCount), false, false);
    if (b == nullptr)
        return nullptr;
    if (lpBits != nullptr) {
        // Caller rows are WORD-aligned.
        LONG rowBytes = ((nWidth * static_cast<LONG>(nBitCount) + 15) / 16) * 2;
        const auto* src = static_cast<const uint8_t*>(lpBits);
        // The two row sizes can differ, so the copy takes the smaller. With 3 pixels of 24 bits
        // the caller's row is (72 + 15) / 16 * 2 = 10 bytes while the bitmap's packed row is 9;
        // copying 10 would run into the next row and, on the last row, past the buffer.
        for (LONG y = 0; y < nHeight; ++y)
            std::memcpy(b->Pixels.Row(y), src + static_cast<ptrdiff_t>(y) * rowBytes,
                        std::min(rowBytes, b->Pixels.Stride));
    }
    return InsertBitmap(std::move(b));
}

HBITMAP WINAPI CreateDIBSection(HDC hdc, const BITMAPINFO* pbmi, UINT usage, VOID** ppvBits, HANDLE hSection,
                                DWORD offset)
{
    // Cleared before the first check, so that each failing return below leaves the caller with a
    // null pointer instead of a stale one.
    if (ppvBits != nullptr)
        *ppvBits = nullptr;
    if (pbmi == nullptr || pbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || usage != DIB_RGB_COLORS) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (hSection != nullptr) {
        SetError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // A DC is optional, but one that is given must exist. Nothing else is taken from it, so the
    // lock is held just for this lookup.
    if (hdc != nullptr) {
        GdiLock hold;
        if (LookupDC(hdc) == nullptr)
            return nullptr;
    }
    const BITMAPINFOHEADER& h = pbmi->bmiHeader;
    WORD bpp = h.biBitCount;
    // Height may be negative, which marks a top-down picture, but width may not. Testing ok first
    // in the mask check below also means the masks are read only for a header that passed here.
    bool ok = h.biWidth > 0 && h.biHeight != 0 && h.biPlanes == 1 && SupportedDibDepth(bpp);
    if (h.biCompression == BI_BITFIELDS) {
        // Only the standard 8-8-8 layout of 32-bit pixels.
        const auto* masks = reinterpret_cast<const DWORD*>(reinterpret_cast<const uint8_t*>(pbmi) + h.biSize);
        ok = ok && bpp == 32 && masks[0] == 0x00FF0000 && masks[1] == 0x0000FF00 && masks[2] == 0x000000FF;
    } else if (h.biCompression != BI_RGB) {
        ok = false;
    }
    if (!ok) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    auto b = NewBitmap(h.biWidth, height, bpp, true, h.biHeight > 0);
    if (b == nullptr)
        return nullptr;
    // The stored header is the caller's with two corrections: the size is cut to the plain header
    // that is actually kept, and biSizeImage becomes the real buffer size whatever the caller
    // wrote. The sign of biHeight stays, so the row order can still be read from it.
    b->DibHeader = h;
    b->DibHeader.biSize = sizeof(BITMAPINFOHEADER);
    b->DibHeader.biSizeImage = static_cast<DWORD>(b->Storage.size());
    if (h.biCompression == BI_BITFIELDS) {
        b->Masks[0] = 0x00FF0000;
        b->Masks[1] = 0x0000FF00;
        b->Masks[2] = 0x000000FF;
    }
    if (bpp == 1) {
        b->Pixels.Palette[0] = pbmi->bmiColors[0];
        // bmiColors is declared with one element, but a 1-bit DIB carries two entries, so the
        // second is reached through a pointer to the first.
        b->Pixels.Palette[1] = (&pbmi->bmiColors[0])[1];
    }
    // Taken now because b is empty after the move. Moving the unique_ptr does not move the object,
    // so the address stays valid for the caller.
    void* bits = b->Pixels.Bits;
    HBITMAP handle = InsertBitmap(std::move(b));
    if (handle != nullptr && ppvBits != nullptr)
        *ppvBits = bits;
    return handle;
}

int WINAPI GetDIBits(HDC hdc, HBITMAP hbm, UINT start, UINT cLines, LPVOID lpvBits, LPBITMAPINFO lpbmi, UINT usage)
{
    GdiLock hold;
    if (LookupDC(hdc) == nullptr)
        return 0;
    BitmapObject* b = Lookup<BitmapObject>(hbm);
    if (b == nullptr)
        return 0;
    if (lpbmi == nullptr || lpbmi->bmiHeader.biSize < sizeof(BITMAPINFOHEADER) || usage != DIB_RGB_COLORS) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    BITMAPINFOHEADER& h = lpbmi->bmiHeader;
    const Surface& s = b->Pixels;
    if (lpvBits == nullptr) {
        // Describe the bitmap.
        h.biWidth = s.Width;
        h.biHeight = s.BottomUp || !b->Dib ? s.Height : -s.Height;
        h.biPlanes = 1;
        h.biBitCount = s.Bpp;
        h.biCompression = BI_RGB;
        h.biSizeImage = static_cast<DWORD>(DibStride(s.Width, s.Bpp)) * static_cast<DWORD>(s.Height);
        // A query answers 1 for success, not a number of scan lines; only the header has been
        // filled in.
        return 1;
    }
    // Rows are converted to 24 or 32 bits but not scaled, hence the width must equal the bitmap's.
    // Its height may differ, as only its sign is used.
    if ((h.biBitCount != 24 && h.biBitCount != 32) || h.biCompression != BI_RGB || h.biWidth != s.Width) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    bool bottomUp = h.biHeight > 0;
    LONG stride = DibStride(s.Width, h.biBitCount);
    auto* out = static_cast<uint8_t*>(lpvBits);
    UINT copied = 0;
    // Scan lines count from the bottom of the picture.
    for (UINT line = start; line < start + cLines && line < static_cast<UINT>(s.Height); ++line, ++copied) {
        LONG y = s.Height - 1 - static_cast<LONG>(line);
        uint8_t* dst = out + static_cast<ptrdiff_t>(bottomUp ? copied : cLines - 1 - copied) * stride;
        for (LONG x = 0; x < s.Width; ++x) {
            uint32_t v = GetPixelValue(s, x, y);
            if (h.biBitCount == 32) {
                std::memcpy(dst + x * 4, &v, 4);
            } else {
                dst[x * 3] = v & 0xFF;
                dst[x * 3 + 1] = (v >> 8) & 0xFF;
                dst[x * 3 + 2] = (v >> 16) & 0xFF;
            }
        }
    }
    return static_cast<int>(copied);
}

int WINAPI SetDIBitsToDevice(HDC hdc, int xDest, int yDest, DWORD w, DWORD h, int xSrc, int ySrc, UINT StartScan,
                             UINT cLines, const VOID* lpvBits, const BITMAPINFO* lpbmi, UINT ColorUse)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return 0;
    if (lpvBits == nullptr || lpbmi == nullptr || ColorUse != DIB_RGB_COLORS ||
        (lpbmi->bmiHeader.biBitCount != 24 && lpbmi->bmiHeader.biBitCount != 32) ||
        lpbmi->bmiHeader.biCompression != BI_RGB || lpbmi->bmiHeader.biWidth <= 0) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Surface* target = dc->Target();
    if (target == nullptr)
        return 0;
    const BITMAPINFOHEADER& bh = lpbmi->bmiHeader;
    // Wraps the caller's buffer as a surface without copying it. Its height is cLines, the rows
    // really supplied, not the height in the header. The const_cast is needed because Bits is
    // writable, though this surface is only read.
    Surface src;
    src.Width = bh.biWidth;
    src.Height = static_cast<LONG>(cLines);
    src.Bpp = bh.biBitCount;
    src.Stride = DibStride(bh.biWidth, bh.biBitCount);
    src.BottomUp = bh.biHeight > 0;
    src.Bits = static_cast<uint8_t*>(const_cast<VOID*>(lpvBits));
    Region clip = dc->EffectiveClip();
    LONG fullHeight = bh.biHeight < 0 ? -bh.biHeight : bh.biHeight;
    for (DWORD row = 0; row < h; ++row) {
        // Source rows count from the bottom of the full picture.
        LONG picY = ySrc + static_cast<LONG>(row);
        LONG scan = fullHeight - 1 - picY - static_cast<LONG>(StartScan);
        if (scan < 0 || scan >= src.Height)
            continue;
        // Turns the scan index inside the supplied band into a row counted from the band's top.
        // For a picture of 10 rows with StartScan 4 and cLines 3, picY 3 gives scan 2 and so row
        // 0, while picY 5 gives scan 0 and row 2.
        LONG rowInSrc = src.Height - 1 - scan;
        LONG dy = dc->SurfaceY(yDest + static_cast<LONG>(row));
        for (DWORD col = 0; col < w; ++col) {
            LONG sx = xSrc + static_cast<LONG>(col);
            LONG dx = dc->SurfaceX(xDest + static_cast<LONG>(col));
            if (sx < 0 || sx >= src.Width || !clip.Contains(dx, dy))
                continue;
            // The clip is asked in surface coordinates, after SurfaceX and SurfaceY. This second
            // test keeps the write inside the target whatever the clip region covers.
            if (dx < 0 || dy < 0 || dx >= target->Width || dy >= target->Height)
                continue;
            PutPixelValue(*target, dx, dy, GetPixelValue(src, sx, rowInSrc));
        }
    }
    // The answer is the number of scan lines handed in, even when clipping left some or all of
    // them undrawn.
    return static_cast<int>(cLines);
}

BOOL WINAPI GdiFlush(void)
{
    return TRUE;
}

}  // extern "C"
