/*
 * Turns a PNG resource into a CImage that AlphaBlend can draw. LoadBackground has the resource
 * copied into global memory and opened as a stream, lets CImage decode it and then premultiplies
 * the colours. PngStreamHolder owns the stream and the memory, so its destructor frees them on
 * every way out of LoadBackground, also after a step failed halfway.
 */
#include "pngload.h"

#include <combaseapi.h>

#include <cstring>

#include "trace.h"

void PngStreamHolder::Release()
{
    // The stream goes first, as it reads the memory freed below. Cleared pointers make a second
    // call harmless.
    if (stream != nullptr) {
        stream->Release();
        stream = nullptr;
    }
    if (memory != nullptr) {
        GlobalUnlock(memory);
        GlobalFree(memory);
        memory = nullptr;
    }
}

BOOL LoadPngStream(PngStreamHolder* holder, UINT id, HINSTANCE module)
{
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), WTEXT("PNG"));
    if (info == nullptr)
        return FALSE;
    DWORD size = SizeofResource(module, info);
    if (size == 0)
        return FALSE;
    HGLOBAL loaded = LoadResource(module, info);
    if (loaded == nullptr)
        return FALSE;
    const void* data = LockResource(loaded);
    if (data == nullptr)
        return FALSE;
    holder->memory = GlobalAlloc(GMEM_MOVEABLE, size);
    if (holder->memory == nullptr)
        return FALSE;
    void* copy = GlobalLock(holder->memory);
    if (copy == nullptr)
        return FALSE;
    std::memcpy(copy, data, size);
    // FALSE leaves the memory to the holder; with TRUE the stream would free it and Release would
    // do so again.
    if (FAILED(CreateStreamOnHGlobal(holder->memory, FALSE, &holder->stream))) {
        GlobalUnlock(holder->memory);
        GlobalFree(holder->memory);
        holder->memory = nullptr;
        holder->stream = nullptr;
        return FALSE;
    }
    return TRUE;
}

void PremultiplyAlpha(CImage& image)
{
    // An empty image has no bits, and any other depth has no alpha: a 4-byte
    // step would run past the end of its rows.
    if (image.IsNull() || image.GetBPP() != 32)
        return;
    for (int y = 0; y < image.GetHeight(); ++y) {
        // Taken anew for each row, since a bottom-up image stores its rows in descending memory.
        auto* pixel = static_cast<BYTE*>(image.GetPixelAddress(0, y));
        for (int x = 0; x < image.GetWidth(); ++x, pixel += 4) {
            unsigned a = pixel[3];
            if (a == 255)
                continue;
            // Adding 127 rounds to nearest: 201 at alpha 128 is 100.9 and becomes 101.
            for (int c = 0; c < 3; ++c)
                pixel[c] = static_cast<BYTE>((pixel[c] * a + 127) / 255);
        }
    }
}

void LoadBackground(CImage& image, UINT id, HINSTANCE module)
{
    PngStreamHolder holder;
    if (!LoadPngStream(&holder, id, module)) {
        TraceCpl(TRACE_LEVEL_ERROR, "PNG resource %u: error %u", id, GetLastError());
        return;
    }
    HRESULT hr = image.Load(holder.stream);
    if (FAILED(hr)) {
        TraceCpl(TRACE_LEVEL_ERROR, "PNG resource %u: load 0x%08X", id, static_cast<unsigned>(hr));
        return;
    }
    PremultiplyAlpha(image);
}
