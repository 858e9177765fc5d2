// The image class of the platform's template library, over a DIB section.
// Loading decodes PNG files (the one format on this machine) the way the
// platform's imaging library hands them over: a file with transparency
// (alpha channel or tRNS) becomes a 32-bit image with straight,
// non-premultiplied alpha, one without a 24-bit image; rows are bottom-up,
// so GetPitch is negative and GetBits points at the top row.
#pragma once

#include <ntdef.h>
#include <objidl.h>
#include <windows.h>
#include <wingdi.h>

namespace Gdiplus {
// {B96B3CAF-0728-11D3-9D7B-0000F81EF32E}
DEFINE_GUID(ImageFormatPNG, 0xB96B3CAF, 0x0728, 0x11D3, 0x9D, 0x7B, 0x00, 0x00, 0xF8, 0x1E, 0xF3, 0x2E);
}  // namespace Gdiplus

namespace ATL {

class CImage {
public:
    static const DWORD createAlphaChannel = 0x01;

    CImage() noexcept = default;
    ~CImage() noexcept;
    CImage(const CImage&) = delete;
    CImage& operator=(const CImage&) = delete;

    // Decodes a PNG; E_FAIL for anything else or a malformed file, which
    // leaves the image empty. A loaded image is replaced.
    HRESULT Load(IStream* pStream) noexcept;
    HRESULT Load(LPCWSTR pszFileName) noexcept;
    // Writes the image as a PNG file (the only format: guidFileType must be
    // GUID_NULL or ImageFormatPNG).
    HRESULT Save(IStream* pStream, REFGUID guidFileType) const noexcept;
    HRESULT Save(LPCWSTR pszFileName, REFGUID guidFileType = GUID_NULL) const noexcept;

    // A bottom-up DIB section (top-down for a negative height); 24 or 32
    // bits, alpha kept with createAlphaChannel.
    BOOL Create(int nWidth, int nHeight, int nBPP, DWORD dwFlags = 0) noexcept;
    void Attach(HBITMAP hBitmap) noexcept;
    HBITMAP Detach() noexcept;
    void Destroy() noexcept;

    bool IsNull() const noexcept { return Bitmap == nullptr; }
    int GetWidth() const noexcept { return Width; }
    int GetHeight() const noexcept { return Height; }
    int GetBPP() const noexcept { return Bpp; }
    int GetPitch() const noexcept { return Pitch; }
    void* GetBits() noexcept { return Bits; }
    const void* GetBits() const noexcept { return Bits; }
    void* GetPixelAddress(int x, int y) noexcept;
    bool HasAlphaChannel() const noexcept { return AlphaChannel; }
    operator HBITMAP() const noexcept { return Bitmap; }

    // A memory DC with the image selected, counted: each GetDC needs its
    // ReleaseDC.
    HDC GetDC() const noexcept;
    void ReleaseDC() const noexcept;

    // The whole image (or a part) at (xDest, yDest) with the constant alpha;
    // per-pixel alpha (premultiplied, as AlphaBlend takes it) when the image
    // has an alpha channel.
    BOOL AlphaBlend(HDC hDestDC, int xDest, int yDest, BYTE bSrcAlpha = 0xFF, BYTE bBlendOp = AC_SRC_OVER) const
        noexcept;
    BOOL AlphaBlend(HDC hDestDC, int xDest, int yDest, int nDestWidth, int nDestHeight, int xSrc, int ySrc,
                    int nSrcWidth, int nSrcHeight, BYTE bSrcAlpha = 0xFF, BYTE bBlendOp = AC_SRC_OVER) const noexcept;
    BOOL BitBlt(HDC hDestDC, int xDest, int yDest, DWORD dwROP = SRCCOPY) const noexcept;
    // Like BitBlt, but through AlphaBlend for an image with alpha.
    BOOL Draw(HDC hDestDC, int xDest, int yDest) const noexcept;

private:
    void Describe() noexcept;

    HBITMAP Bitmap = nullptr;
    int Width = 0;
    int Height = 0;
    int Bpp = 0;
    int Pitch = 0;
    void* Bits = nullptr;
    bool AlphaChannel = false;
    mutable HDC Dc = nullptr;
    mutable HGDIOBJ OldBitmap = nullptr;
    mutable int DcReferences = 0;
};

}  // namespace ATL

using ATL::CImage;
