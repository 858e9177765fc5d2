// The template library's image class over GDI DIB sections, loading and
// saving PNG through the area's codec.
#include <atlimage.h>
#include <combaseapi.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "gdi/gdi.h"
#include "win32/modules.h"

namespace ATL {
namespace {

// Streams larger than this are not images of this machine.
constexpr ULONGLONG MaxImageFileBytes = 256ull * 1024 * 1024;

bool ReadAll(IStream* stream, std::vector<uint8_t>* out)
{
    uint8_t chunk[16384];
    for (;;) {
        ULONG got = 0;
        HRESULT hr = stream->Read(chunk, sizeof(chunk), &got);
        if (FAILED(hr))
            return false;
        if (got == 0)
            return true;
        if (out->size() + got > MaxImageFileBytes)
            return false;
        out->insert(out->end(), chunk, chunk + got);
        if (hr == S_FALSE)
            return true;
    }
}

}  // namespace

CImage::~CImage() noexcept
{
    Destroy();
}

void CImage::Describe() noexcept
{
    DIBSECTION ds{};
    if (Bitmap == nullptr || GetObjectW(Bitmap, sizeof(ds), &ds) != static_cast<int>(sizeof(ds))) {
        BITMAP bm{};
        GetObjectW(Bitmap, sizeof(bm), &bm);
        Width = bm.bmWidth;
        Height = bm.bmHeight;
        Bpp = bm.bmBitsPixel;
        Pitch = 0;
        Bits = nullptr;
        return;
    }
    Width = ds.dsBm.bmWidth;
    Height = ds.dsBm.bmHeight;
    Bpp = ds.dsBm.bmBitsPixel;
    bool bottomUp = ds.dsBmih.biHeight > 0;
    LONG stride = ds.dsBm.bmWidthBytes;
    auto* base = static_cast<uint8_t*>(ds.dsBm.bmBits);
    // GetBits is the top row: the last in memory for a bottom-up DIB.
    Pitch = bottomUp ? -stride : stride;
    Bits = bottomUp ? base + static_cast<ptrdiff_t>(stride) * (Height - 1) : base;
}

BOOL CImage::Create(int nWidth, int nHeight, int nBPP, DWORD dwFlags) noexcept
{
    Destroy();
    if (nWidth <= 0 || nHeight == 0 || (nBPP != 24 && nBPP != 32))
        return FALSE;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = nWidth;
    info.bmiHeader.biHeight = nHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<WORD>(nBPP);
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    Bitmap = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (Bitmap == nullptr)
        return FALSE;
    AlphaChannel = nBPP == 32 && (dwFlags & createAlphaChannel) != 0;
    Describe();
    return TRUE;
}

void CImage::Attach(HBITMAP hBitmap) noexcept
{
    Destroy();
    Bitmap = hBitmap;
    AlphaChannel = false;
    Describe();
}

HBITMAP CImage::Detach() noexcept
{
    while (DcReferences > 0)
        ReleaseDC();
    HBITMAP b = Bitmap;
    Bitmap = nullptr;
    Width = Height = Bpp = Pitch = 0;
    Bits = nullptr;
    AlphaChannel = false;
    return b;
}

void CImage::Destroy() noexcept
{
    HBITMAP b = Detach();
    if (b != nullptr)
        DeleteObject(b);
}

void* CImage::GetPixelAddress(int x, int y) noexcept
{
    if (Bits == nullptr)
        return nullptr;
    return static_cast<uint8_t*>(Bits) + static_cast<ptrdiff_t>(y) * Pitch + static_cast<ptrdiff_t>(x) * (Bpp / 8);
}

HRESULT CImage::Load(IStream* pStream) noexcept
{
    Destroy();
    if (pStream == nullptr)
        return E_POINTER;
    std::vector<uint8_t> bytes;
    if (!ReadAll(pStream, &bytes))
        return E_FAIL;
    gdi::DecodedImage image;
    if (!gdi::DecodePng(bytes.data(), bytes.size(), &image))
        return E_FAIL;
    if (!Create(image.Width, image.Height, image.HasAlpha ? 32 : 24, image.HasAlpha ? createAlphaChannel : 0))
        return E_OUTOFMEMORY;
    for (int y = 0; y < Height; ++y) {
        auto* row = static_cast<uint8_t*>(GetPixelAddress(0, y));
        const uint8_t* src = &image.Bgra[static_cast<size_t>(y) * Width * 4];
        if (Bpp == 32) {
            std::memcpy(row, src, static_cast<size_t>(Width) * 4);
        } else {
            for (int x = 0; x < Width; ++x)
                std::memcpy(row + x * 3, src + x * 4, 3);
        }
    }
    return S_OK;
}

HRESULT CImage::Load(LPCWSTR pszFileName) noexcept
{
    Destroy();
    if (pszFileName == nullptr)
        return E_POINTER;
    std::filesystem::path host = win32::HostPathOf(pszFileName);
    std::ifstream in(host, std::ios::binary);
    if (host.empty() || !in)
        return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    IStream* stream = nullptr;
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    if (memory == nullptr)
        return E_OUTOFMEMORY;
    void* p = GlobalLock(memory);
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(memory);
    if (FAILED(CreateStreamOnHGlobal(memory, TRUE, &stream))) {
        GlobalFree(memory);
        return E_OUTOFMEMORY;
    }
    HRESULT hr = Load(stream);
    stream->Release();
    return hr;
}

HRESULT CImage::Save(IStream* pStream, REFGUID guidFileType) const noexcept
{
    if (pStream == nullptr)
        return E_POINTER;
    if (Bitmap == nullptr || Bits == nullptr || (guidFileType != GUID_NULL && guidFileType != Gdiplus::ImageFormatPNG))
        return E_FAIL;
    std::vector<uint8_t> rows(static_cast<size_t>(Width) * Height * 4);
    for (int y = 0; y < Height; ++y) {
        const auto* src = static_cast<const uint8_t*>(Bits) + static_cast<ptrdiff_t>(y) * Pitch;
        for (int x = 0; x < Width; ++x) {
            uint8_t* d = &rows[(static_cast<size_t>(y) * Width + x) * 4];
            std::memcpy(d, src + x * (Bpp / 8), 3);
            d[3] = Bpp == 32 && AlphaChannel ? src[x * 4 + 3] : 0xFF;
        }
    }
    std::vector<uint8_t> png;
    if (!gdi::EncodePng(Width, Height, rows.data(), static_cast<ptrdiff_t>(Width) * 4, AlphaChannel, &png))
        return E_FAIL;
    ULONG written = 0;
    HRESULT hr = pStream->Write(png.data(), static_cast<ULONG>(png.size()), &written);
    return FAILED(hr) || written != png.size() ? STG_E_MEDIUMFULL : S_OK;
}

HRESULT CImage::Save(LPCWSTR pszFileName, REFGUID guidFileType) const noexcept
{
    if (pszFileName == nullptr)
        return E_POINTER;
    std::filesystem::path host = win32::HostPathOf(pszFileName);
    if (host.empty())
        return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream)))
        return E_OUTOFMEMORY;
    HRESULT hr = Save(stream, guidFileType);
    if (SUCCEEDED(hr)) {
        STATSTG st{};
        stream->Stat(&st, STATFLAG_NONAME);
        std::vector<uint8_t> bytes(static_cast<size_t>(st.cbSize.QuadPart));
        LARGE_INTEGER zero{};
        stream->Seek(zero, STREAM_SEEK_SET, nullptr);
        ULONG got = 0;
        stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &got);
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), got);
        if (!out)
            hr = HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    }
    stream->Release();
    return hr;
}

HDC CImage::GetDC() const noexcept
{
    if (Bitmap == nullptr)
        return nullptr;
    if (DcReferences == 0) {
        Dc = CreateCompatibleDC(nullptr);
        if (Dc == nullptr)
            return nullptr;
        OldBitmap = SelectObject(Dc, Bitmap);
    }
    ++DcReferences;
    return Dc;
}

void CImage::ReleaseDC() const noexcept
{
    if (DcReferences == 0 || --DcReferences > 0)
        return;
    SelectObject(Dc, OldBitmap);
    DeleteDC(Dc);
    Dc = nullptr;
    OldBitmap = nullptr;
}

BOOL CImage::AlphaBlend(HDC hDestDC, int xDest, int yDest, BYTE bSrcAlpha, BYTE bBlendOp) const noexcept
{
    return AlphaBlend(hDestDC, xDest, yDest, Width, Height, 0, 0, Width, Height, bSrcAlpha, bBlendOp);
}

BOOL CImage::AlphaBlend(HDC hDestDC, int xDest, int yDest, int nDestWidth, int nDestHeight, int xSrc, int ySrc,
                        int nSrcWidth, int nSrcHeight, BYTE bSrcAlpha, BYTE bBlendOp) const noexcept
{
    HDC src = GetDC();
    if (src == nullptr)
        return FALSE;
    BLENDFUNCTION f{bBlendOp, 0, bSrcAlpha, static_cast<BYTE>(AlphaChannel ? AC_SRC_ALPHA : 0)};
    BOOL ok = ::AlphaBlend(hDestDC, xDest, yDest, nDestWidth, nDestHeight, src, xSrc, ySrc, nSrcWidth, nSrcHeight, f);
    ReleaseDC();
    return ok;
}

BOOL CImage::BitBlt(HDC hDestDC, int xDest, int yDest, DWORD dwROP) const noexcept
{
    HDC src = GetDC();
    if (src == nullptr)
        return FALSE;
    BOOL ok = ::BitBlt(hDestDC, xDest, yDest, Width, Height, src, 0, 0, dwROP);
    ReleaseDC();
    return ok;
}

BOOL CImage::Draw(HDC hDestDC, int xDest, int yDest) const noexcept
{
    return AlphaChannel ? AlphaBlend(hDestDC, xDest, yDest) : BitBlt(hDestDC, xDest, yDest);
}

}  // namespace ATL
