// Icons, cursors and bitmaps of a module's resources: icon objects (32-bit
// images with straight alpha), drawing them, and LoadImageW/LoadBitmapW.
//
// An icon resource is a PNG file under FENLOW_RT_ICONIMAGE (winres.h); a
// bitmap resource is a DIB without its file header, as the platform's
// resource section keeps it. Resource bytes are checked before use like any
// file a program did not make itself.
#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include <winres.h>

#include "gdi/gdi.h"
#include "gdi/paint.h"
#include "machine/machine.h"
#include "ob/process.h"

namespace gdi {
namespace {

constexpr uintptr_t IconHandleBase = 0x00B10000;
constexpr uintptr_t IconHandleStep = 0x10;
constexpr LONG MaxIconSide = 1024;
constexpr LONG MaxBitmapSide = 16384;

struct Icon {
    LONG Width = 0;
    LONG Height = 0;
    bool Cursor = false;
    bool Shared = false;        // LoadIconW's and the system's: DestroyIcon leaves it
    ULONG OwnerPid = 0;         // 0: every process's
    POINT Hotspot{0, 0};
    std::vector<uint32_t> Bgra; // straight alpha
};

struct IconTable {
    std::map<uintptr_t, Icon> Icons;
    uintptr_t Next = IconHandleBase;
    std::map<std::tuple<ULONG, uintptr_t, uintptr_t, bool>, HICON> SharedByResource;
    size_t ProcessSlot = SIZE_MAX;
};

IconTable& I()
{
    static IconTable t;
    return t;
}

ULONG CurrentPid()
{
    if (machine::Machine::Current() == nullptr || machine::CurrentThread() == nullptr)
        return 0;
    return ob::CurrentProcess()->UniqueProcessId;
}

void DropProcessIcons(PEPROCESS process, void*)
{
    GdiLock hold;
    IconTable& t = I();
    for (auto it = t.Icons.begin(); it != t.Icons.end();)
        it = it->second.OwnerPid == process->UniqueProcessId ? t.Icons.erase(it) : std::next(it);
    for (auto it = t.SharedByResource.begin(); it != t.SharedByResource.end();)
        it = std::get<0>(it->first) == process->UniqueProcessId ? t.SharedByResource.erase(it) : std::next(it);
}

HICON AddIcon(Icon icon)
{
    GdiLock hold;
    IconTable& t = I();
    if (t.ProcessSlot == SIZE_MAX)
        t.ProcessSlot = ob::RegisterProcessSlot(DropProcessIcons);
    if (icon.OwnerPid != 0 && machine::Machine::Current() != nullptr && machine::CurrentThread() != nullptr) {
        PEPROCESS p = ob::CurrentProcess();
        if (p->Slots[t.ProcessSlot] == nullptr)
            p->Slots[t.ProcessSlot] = p;
    }
    uintptr_t h = t.Next;
    t.Next += IconHandleStep;
    t.Icons.emplace(h, std::move(icon));
    return reinterpret_cast<HICON>(h);
}

Icon* FindIcon(HICON h)
{
    auto it = I().Icons.find(reinterpret_cast<uintptr_t>(h));
    if (it == I().Icons.end() || (it->second.OwnerPid != 0 && it->second.OwnerPid != CurrentPid())) {
        SetError(ERROR_INVALID_ICON_HANDLE);
        return nullptr;
    }
    return &it->second;
}

void ResetIcons(machine::Machine&)
{
    GdiLock hold;
    I().Icons.clear();
    I().SharedByResource.clear();
    I().Next = IconHandleBase;
}

const bool Registered = (machine::RegisterSubsystem(machine::ServicesOrder - 690, ResetIcons, ResetIcons), true);

// A 32-bit top-down DIB section of the given size.
HBITMAP TopDownDib(LONG width, LONG height, void** bits)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    *bits = nullptr;
    return CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, bits, nullptr, 0);
}

// Copies an icon out under the lock, so the caller may use it without.
bool SnapshotIcon(HICON h, Icon* copy)
{
    GdiLock hold;
    Icon* icon = FindIcon(h);
    if (icon == nullptr)
        return false;
    *copy = *icon;
    return true;
}

bool ResourceBytes(HINSTANCE module, LPCWSTR name, LPCWSTR type, const uint8_t** data, DWORD* size)
{
    HRSRC info = FindResourceW(module, name, type);
    if (info == nullptr)
        return false;
    *size = SizeofResource(module, info);
    HGLOBAL loaded = LoadResource(module, info);
    *data = static_cast<const uint8_t*>(LockResource(loaded));
    if (*data == nullptr || *size == 0) {
        SetError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return false;
    }
    return true;
}

bool IconFromPng(const uint8_t* data, DWORD size, bool cursor, Icon* icon)
{
    DecodedImage image;
    if (!DecodePng(data, size, &image) || image.Width > MaxIconSide || image.Height > MaxIconSide) {
        SetError(ERROR_INVALID_DATA);
        return false;
    }
    icon->Width = image.Width;
    icon->Height = image.Height;
    icon->Cursor = cursor;
    icon->Bgra.resize(static_cast<size_t>(image.Width) * image.Height);
    std::memcpy(icon->Bgra.data(), image.Bgra.data(), image.Bgra.size());
    return true;
}

HICON IconResource(HINSTANCE module, LPCWSTR name, bool cursor, bool shared)
{
    if (module == nullptr)
        module = GetModuleHandleW(nullptr);
    auto key = std::make_tuple(CurrentPid(), reinterpret_cast<uintptr_t>(module),
                               IS_INTRESOURCE(name) ? reinterpret_cast<uintptr_t>(name) : 0, cursor);
    bool cacheable = shared && IS_INTRESOURCE(name);
    if (cacheable) {
        GdiLock hold;
        auto it = I().SharedByResource.find(key);
        if (it != I().SharedByResource.end() && I().Icons.count(reinterpret_cast<uintptr_t>(it->second)) != 0)
            return it->second;
    }
    const uint8_t* data = nullptr;
    DWORD size = 0;
    if (!ResourceBytes(module, name, FENLOW_RT_ICONIMAGE, &data, &size))
        return nullptr;
    Icon icon;
    if (!IconFromPng(data, size, cursor, &icon))
        return nullptr;
    icon.Shared = shared;
    icon.OwnerPid = CurrentPid();
    HICON h = AddIcon(std::move(icon));
    if (cacheable) {
        GdiLock hold;
        I().SharedByResource[key] = h;
    }
    return h;
}

// A DIB resource as a DIB section of 32 bits (top-down), or null.
HBITMAP BitmapResource(HINSTANCE module, LPCWSTR name)
{
    if (module == nullptr)
        module = GetModuleHandleW(nullptr);
    const uint8_t* data = nullptr;
    DWORD size = 0;
    if (!ResourceBytes(module, name, RT_BITMAP, &data, &size))
        return nullptr;
    BITMAPINFOHEADER h;
    if (size < sizeof(h)) {
        SetError(ERROR_INVALID_DATA);
        return nullptr;
    }
    std::memcpy(&h, data, sizeof(h));
    LONG height = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    WORD bpp = h.biBitCount;
    bool ok = h.biSize >= sizeof(h) && h.biSize <= size && h.biPlanes == 1 && h.biWidth > 0 &&
              h.biWidth <= MaxBitmapSide && height > 0 && height <= MaxBitmapSide &&
              (bpp == 24 || bpp == 32) && h.biCompression == BI_RGB;
    uint64_t stride = static_cast<uint64_t>(DibStride(h.biWidth, bpp));
    uint64_t offset = h.biSize + (h.biClrUsed <= 256 ? h.biClrUsed * 4ull : 0);
    if (!ok || h.biClrUsed > 256 || offset + stride * height > size) {
        SetError(ERROR_INVALID_DATA);
        return nullptr;
    }
    void* bits;
    HBITMAP bitmap = TopDownDib(h.biWidth, height, &bits);
    if (bitmap == nullptr)
        return nullptr;
    auto* out = static_cast<uint32_t*>(bits);
    const uint8_t* pixels = data + offset;
    for (LONG y = 0; y < height; ++y) {
        LONG memoryRow = h.biHeight > 0 ? height - 1 - y : y;
        const uint8_t* row = pixels + memoryRow * stride;
        for (LONG x = 0; x < h.biWidth; ++x) {
            uint32_t v;
            if (bpp == 32)
                std::memcpy(&v, row + x * 4, 4);
            else
                v = (uint32_t(row[x * 3 + 2]) << 16) | (uint32_t(row[x * 3 + 1]) << 8) | row[x * 3];
            out[static_cast<size_t>(y) * h.biWidth + x] = v;
        }
    }
    return bitmap;
}

}  // namespace

HICON LoadIconResource(HINSTANCE module, LPCWSTR name, bool cursor)
{
    return IconResource(module, name, cursor, true);
}

HICON CreateSharedIcon(LONG size, const uint32_t* bgra, bool cursor)
{
    if (size <= 0 || size > MaxIconSide || bgra == nullptr)
        return nullptr;
    Icon icon;
    icon.Width = icon.Height = size;
    icon.Cursor = cursor;
    icon.Shared = true;
    icon.Bgra.assign(bgra, bgra + static_cast<size_t>(size) * size);
    return AddIcon(std::move(icon));
}

size_t LiveIcons()
{
    GdiLock hold;
    size_t n = 0;
    for (auto& [h, icon] : I().Icons)
        n += icon.OwnerPid != 0 && !icon.Shared;
    return n;
}

bool CopyIconPixels(HICON icon, LONG* width, LONG* height, std::vector<uint32_t>* bgra)
{
    Icon copy;
    if (width == nullptr || height == nullptr || bgra == nullptr || !SnapshotIcon(icon, &copy))
        return false;
    *width = copy.Width;
    *height = copy.Height;
    *bgra = std::move(copy.Bgra);
    return true;
}

}  // namespace gdi

using namespace gdi;

extern "C" {

HICON WINAPI CreateIconIndirect(PICONINFO piconinfo)
{
    if (piconinfo == nullptr || piconinfo->hbmColor == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Icon icon;
    {
        GdiLock hold;
        BitmapObject* color = Lookup<BitmapObject>(piconinfo->hbmColor);
        BitmapObject* mask = piconinfo->hbmMask != nullptr ? Lookup<BitmapObject>(piconinfo->hbmMask) : nullptr;
        if (color == nullptr || (piconinfo->hbmMask != nullptr && mask == nullptr))
            return nullptr;
        const Surface& c = color->Pixels;
        if (c.Width > MaxIconSide || c.Height > MaxIconSide) {
            SetError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        icon.Width = c.Width;
        icon.Height = c.Height;
        icon.Bgra.resize(static_cast<size_t>(c.Width) * c.Height);
        bool anyAlpha = false;
        for (LONG y = 0; y < c.Height; ++y)
            for (LONG x = 0; x < c.Width; ++x) {
                uint32_t v = GetPixelValue(c, x, y);
                anyAlpha = anyAlpha || (c.Bpp == 32 && (v >> 24) != 0);
                icon.Bgra[static_cast<size_t>(y) * c.Width + x] = v;
            }
        // Without alpha the AND mask decides: a set bit is transparent.
        for (LONG y = 0; y < c.Height; ++y)
            for (LONG x = 0; x < c.Width; ++x) {
                uint32_t& v = icon.Bgra[static_cast<size_t>(y) * c.Width + x];
                if (anyAlpha)
                    continue;
                bool transparent = mask != nullptr && x < mask->Pixels.Width && y < mask->Pixels.Height &&
                                   (GetPixelValue(mask->Pixels, x, y) & 0x00FFFFFF) != 0;
                v = transparent ? 0 : (v | 0xFF000000u);
            }
    }
    icon.Cursor = piconinfo->fIcon == FALSE;
    icon.Hotspot = POINT{static_cast<LONG>(piconinfo->xHotspot), static_cast<LONG>(piconinfo->yHotspot)};
    icon.OwnerPid = CurrentPid();
    return AddIcon(std::move(icon));
}

BOOL WINAPI GetIconInfo(HICON hIcon, PICONINFO piconinfo)
{
    Icon copy;
    if (!SnapshotIcon(hIcon, &copy) || piconinfo == nullptr)
        return FALSE;
    void* bits;
    HBITMAP color = TopDownDib(copy.Width, copy.Height, &bits);
    HBITMAP mask = CreateBitmap(copy.Width, copy.Height, 1, 1, nullptr);
    if (color == nullptr || mask == nullptr) {
        DeleteObject(color);
        DeleteObject(mask);
        return FALSE;
    }
    std::memcpy(bits, copy.Bgra.data(), copy.Bgra.size() * 4);
    {
        GdiLock hold;
        BitmapObject* m = Lookup<BitmapObject>(mask);
        for (LONG y = 0; y < copy.Height; ++y)
            for (LONG x = 0; x < copy.Width; ++x)
                PutPixelValue(m->Pixels, x, y,
                              (copy.Bgra[static_cast<size_t>(y) * copy.Width + x] >> 24) == 0 ? 0x00FFFFFF : 0);
    }
    piconinfo->fIcon = copy.Cursor ? FALSE : TRUE;
    piconinfo->xHotspot = copy.Cursor ? static_cast<DWORD>(copy.Hotspot.x) : static_cast<DWORD>(copy.Width / 2);
    piconinfo->yHotspot = copy.Cursor ? static_cast<DWORD>(copy.Hotspot.y) : static_cast<DWORD>(copy.Height / 2);
    piconinfo->hbmColor = color;
    piconinfo->hbmMask = mask;
    return TRUE;
}

BOOL WINAPI DestroyIcon(HICON hIcon)
{
    GdiLock hold;
    Icon* icon = FindIcon(hIcon);
    if (icon == nullptr)
        return FALSE;
    if (!icon->Shared)
        I().Icons.erase(reinterpret_cast<uintptr_t>(hIcon));
    return TRUE;
}

BOOL WINAPI DestroyCursor(HCURSOR hCursor)
{
    return DestroyIcon(hCursor);
}

HICON WINAPI CopyIcon(HICON hIcon)
{
    Icon copy;
    if (!SnapshotIcon(hIcon, &copy))
        return nullptr;
    copy.Shared = false;
    copy.OwnerPid = CurrentPid();
    return AddIcon(std::move(copy));
}

BOOL WINAPI DrawIconEx(HDC hdc, int xLeft, int yTop, HICON hIcon, int cxWidth, int cyWidth, UINT istepIfAniCur,
                       HBRUSH hbrFlickerFreeDraw, UINT diFlags)
{
    Icon copy;
    {
        GdiLock hold;
        if (LookupDC(hdc) == nullptr)
            return FALSE;
        Icon* icon = FindIcon(hIcon);
        if (icon == nullptr)
            return FALSE;
        copy = *icon;
    }
    if (cxWidth == 0)
        cxWidth = (diFlags & DI_DEFAULTSIZE) ? GetSystemMetrics(copy.Cursor ? SM_CXCURSOR : SM_CXICON) : copy.Width;
    if (cyWidth == 0)
        cyWidth = (diFlags & DI_DEFAULTSIZE) ? GetSystemMetrics(copy.Cursor ? SM_CYCURSOR : SM_CYICON) : copy.Height;
    void* bits;
    HDC src = CreateCompatibleDC(nullptr);
    HBITMAP bitmap = TopDownDib(copy.Width, copy.Height, &bits);
    if (src == nullptr || bitmap == nullptr) {
        DeleteObject(bitmap);
        DeleteDC(src);
        return FALSE;
    }
    auto* out = static_cast<uint32_t*>(bits);
    for (size_t i = 0; i < copy.Bgra.size(); ++i) {
        uint32_t v = copy.Bgra[i];
        uint32_t a = v >> 24;
        uint32_t r = (((v >> 16) & 0xFF) * a + 127) / 255, g = (((v >> 8) & 0xFF) * a + 127) / 255,
                 b = ((v & 0xFF) * a + 127) / 255;
        out[i] = (a << 24) | (r << 16) | (g << 8) | b;
    }
    HGDIOBJ old = SelectObject(src, bitmap);
    if (hbrFlickerFreeDraw != nullptr) {
        RECT r{xLeft, yTop, xLeft + cxWidth, yTop + cyWidth};
        FillRect(hdc, &r, hbrFlickerFreeDraw);
    }
    BLENDFUNCTION f{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    BOOL ok = AlphaBlend(hdc, xLeft, yTop, cxWidth, cyWidth, src, 0, 0, copy.Width, copy.Height, f);
    SelectObject(src, old);
    DeleteObject(bitmap);
    DeleteDC(src);
    return ok;
}

BOOL WINAPI DrawIcon(HDC hDC, int X, int Y, HICON hIcon)
{
    return DrawIconEx(hDC, X, Y, hIcon, 0, 0, 0, nullptr, DI_NORMAL | DI_DEFAULTSIZE);
}

HANDLE WINAPI LoadImageW(HINSTANCE hInst, LPCWSTR name, UINT type, int cx, int cy, UINT fuLoad)
{
    if (name == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if ((fuLoad & LR_LOADFROMFILE) != 0) {
        SetError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    switch (type) {
    case IMAGE_BITMAP:
        return BitmapResource(hInst, name);
    case IMAGE_ICON:
    case IMAGE_CURSOR:
        return IconResource(hInst, name, type == IMAGE_CURSOR, (fuLoad & LR_SHARED) != 0);
    default:
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
}

HBITMAP WINAPI LoadBitmapW(HINSTANCE hInstance, LPCWSTR lpBitmapName)
{
    return static_cast<HBITMAP>(LoadImageW(hInstance, lpBitmapName, IMAGE_BITMAP, 0, 0, 0));
}

}  // extern "C"
