// PNG files through libpng's simplified interface (which turns every colour
// type into the format asked for and reports malformed input as an error
// instead of jumping out), and pictures of bitmaps and DCs.
#include <cstring>
#include <fstream>

#include <png.h>

#include "gdi/gdi.h"
#include "gdi/gdiobj.h"
#include "gdi/paint.h"

namespace gdi {
namespace {

}  // namespace

bool WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes)
{
    std::error_code ec;
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

namespace {

// Rows of a surface as B, G, R, A, top-down; alpha forced opaque unless kept.
std::vector<uint8_t> SurfaceRows(const Surface& s, bool keepAlpha)
{
    std::vector<uint8_t> rows(static_cast<size_t>(s.Width) * s.Height * 4);
    for (LONG y = 0; y < s.Height; ++y)
        for (LONG x = 0; x < s.Width; ++x) {
            uint32_t v = GetPixelValue(s, x, y);
            if (!keepAlpha || s.Bpp != 32)
                v |= 0xFF000000u;
            std::memcpy(&rows[(static_cast<size_t>(y) * s.Width + x) * 4], &v, 4);
        }
    return rows;
}

bool SaveSurface(const Surface& s, const std::filesystem::path& file, bool keepAlpha)
{
    std::vector<uint8_t> rows = SurfaceRows(s, keepAlpha);
    std::vector<uint8_t> png;
    if (!EncodePng(s.Width, s.Height, rows.data(), static_cast<ptrdiff_t>(s.Width) * 4, keepAlpha, &png))
        return false;
    return WriteBytes(file, png);
}

}  // namespace

bool DecodePng(const void* data, size_t size, DecodedImage* out, std::string* error)
{
    auto fail = [&](const char* text) {
        if (error != nullptr)
            *error = text;
        return false;
    };
    if (data == nullptr || out == nullptr || size == 0)
        return fail("no data");
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size))
        return fail(image.message);
    if (image.width == 0 || image.height == 0 ||
        static_cast<uint64_t>(image.width) * image.height > MaxPngPixels) {
        png_image_free(&image);
        return fail("image size out of range");
    }
    // tRNS counts as transparency: the simplified reader reports it as alpha.
    bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
    image.format = PNG_FORMAT_BGRA;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        std::string message = image.message;
        png_image_free(&image);
        if (error != nullptr)
            *error = message;
        return false;
    }
    out->Width = static_cast<LONG>(image.width);
    out->Height = static_cast<LONG>(image.height);
    out->HasAlpha = alpha;
    out->Bgra = std::move(pixels);
    return true;
}

bool EncodePng(LONG width, LONG height, const uint8_t* bgra, ptrdiff_t stride, bool withAlpha,
               std::vector<uint8_t>* out)
{
    if (width <= 0 || height <= 0 || bgra == nullptr || out == nullptr)
        return false;
    // The simplified writer takes one layout; copy into BGRA or BGR rows.
    size_t channels = withAlpha ? 4 : 3;
    std::vector<uint8_t> packed(static_cast<size_t>(width) * height * channels);
    for (LONG y = 0; y < height; ++y) {
        const uint8_t* row = bgra + y * stride;
        for (LONG x = 0; x < width; ++x)
            std::memcpy(&packed[(static_cast<size_t>(y) * width + x) * channels], row + x * 4, channels);
    }
    png_image image;
    std::memset(&image, 0, sizeof(image));
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = withAlpha ? PNG_FORMAT_BGRA : PNG_FORMAT_BGR;
    png_alloc_size_t size = 0;
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, packed.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out->resize(size);
    if (!png_image_write_to_memory(&image, out->data(), &size, 0, packed.data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    out->resize(size);
    return true;
}

bool SaveBitmapPng(HBITMAP bitmap, const std::filesystem::path& file, bool withAlpha)
{
    GdiLock hold;
    BitmapObject* b = Lookup<BitmapObject>(bitmap);
    if (b == nullptr)
        return false;
    return SaveSurface(b->Pixels, file, withAlpha);
}

bool SaveDCPng(HDC hdc, const std::filesystem::path& file)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return false;
    Surface* s = dc->Target();
    return s != nullptr && SaveSurface(*s, file, false);
}

}  // namespace gdi
