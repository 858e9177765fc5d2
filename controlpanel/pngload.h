// PNG resources for the dialogs' backgrounds: a resource copied into
// movable global memory and opened as a stream for CImage::Load, and the
// premultiplication of colours by alpha that AlphaBlend expects.
#pragma once

#include <atlimage.h>
#include <windows.h>

// The stream over a resource's copy. Releasing it releases the stream, then
// unlocks and frees the memory.
struct PngStreamHolder {
    IStream* stream = nullptr;
    HGLOBAL memory = nullptr;

    PngStreamHolder() = default;
    ~PngStreamHolder() { Release(); }
    PngStreamHolder(const PngStreamHolder&) = delete;
    PngStreamHolder& operator=(const PngStreamHolder&) = delete;
    void Release();
};

// Resource id of type "PNG" of module into holder; FALSE when it is missing
// or empty or memory runs out (holder then holds nothing to load from).
BOOL LoadPngStream(PngStreamHolder* holder, UINT id, HINSTANCE module);

// In place: each colour byte c of a pixel whose alpha a is not 255 becomes
// (c * a + 127) / 255. Only a loaded 32-bit image is touched.
void PremultiplyAlpha(CImage& image);

// LoadPngStream, CImage::Load and PremultiplyAlpha: an image that cannot be
// loaded is left empty.
void LoadBackground(CImage& image, UINT id, HINSTANCE module);
