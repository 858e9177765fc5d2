// GDI of the simulated platform, for the platform's own files, tools and
// tests: counters, fault injection, the font in use, PNG encoding and
// decoding, and pictures of bitmaps, DCs and windows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <windows.h>
#include <wingdi.h>

namespace gdi {

struct Counters {
    uint64_t ObjectsCreated;    // handles given out (stock objects not counted)
    uint64_t ObjectsDeleted;
    uint64_t LiveObjects;       // all kinds, DCs included
    uint64_t LiveDCs;
    uint64_t LiveBitmaps;
    uint64_t InvalidHandles;    // calls refused for a handle that is not alive, visible or of the type
    uint64_t DeletesRefused;    // DeleteObject of an object still selected into a DC
    uint64_t FontsMissing;      // text drawn while no font file was found
};
Counters GetCounters();
// Live objects of one process (its id).
size_t LiveObjectsOf(ULONG processId);

// The next `count` object creations (brushes, pens, fonts, bitmaps, regions,
// DCs) fail with error before anything is made.
void FailNextCreate(DWORD error = ERROR_NOT_ENOUGH_MEMORY, int count = 1);
void ClearFailures();

// Font files: the first of the machine's sans-serif files that exists
// (DejaVu Sans from fonts-dejavu-core), or the file set here. An empty path
// restores the search; a path that does not exist leaves no font.
bool FontAvailable();
void SetFontFile(const std::filesystem::path& regular);

// PNG through libpng. Decoded pixels are B, G, R, A, top-down, four bytes
// each; HasAlpha tells whether the file carried transparency (an alpha
// channel or a tRNS chunk). Sizes above MaxPngPixels are refused, as is
// every malformed file (the error text says why).
constexpr uint64_t MaxPngPixels = 64ull * 1024 * 1024;
struct DecodedImage {
    LONG Width = 0;
    LONG Height = 0;
    bool HasAlpha = false;
    std::vector<uint8_t> Bgra;
};
bool DecodePng(const void* data, size_t size, DecodedImage* out, std::string* error = nullptr);
// Rows of B, G, R, A (stride bytes apart, top-down); withAlpha false writes
// an opaque RGB file. No gamma or colour-profile chunks are written.
bool EncodePng(LONG width, LONG height, const uint8_t* bgra, ptrdiff_t stride, bool withAlpha,
               std::vector<uint8_t>* out);

// Pictures for people and tests, written as PNG files on the host.
bool SaveBitmapPng(HBITMAP bitmap, const std::filesystem::path& file, bool withAlpha = false);
// The surface a DC draws on (its selected bitmap, or its window's root).
bool SaveDCPng(HDC dc, const std::filesystem::path& file);

// A pixel of a bitmap (0xAARRGGBB), or false outside it.
bool BitmapPixel(HBITMAP bitmap, LONG x, LONG y, uint32_t* value);

// Windows as they were last drawn: a pixel of the window's client area
// (client coordinates) in its root's surface, the client area as a PNG file,
// and the whole screen with the visible top-level windows in Z order.
bool WindowPixel(HWND window, LONG x, LONG y, uint32_t* value);
bool SaveWindowPng(HWND window, const std::filesystem::path& file);
bool SaveScreenPng(const std::filesystem::path& file);

// An icon (or cursor) of size x size pixels of B, G, R, A (straight alpha),
// shared by every process and never destroyed: for the system's own icons.
HICON CreateSharedIcon(LONG size, const uint32_t* bgra, bool cursor);
// Live icons made from resources or CreateIconIndirect (shared ones not counted).
size_t LiveIcons();
// An icon's pixels (B, G, R, A, straight alpha, top-down) as the calling
// process sees it: false for a handle it may not use.
bool CopyIconPixels(HICON icon, LONG* width, LONG* height, std::vector<uint32_t>* bgra);

}  // namespace gdi
