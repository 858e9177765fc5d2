// Images and what they are loaded from: global memory and streams over it,
// module resources (found, missing, malformed), CImage over PNG files and
// DIB sections, bitmaps and icons of a module's resources.
#include <atlimage.h>
#include <combaseapi.h>
#include <windows.h>
#include <winres.h>

#include <cstring>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "gdi/gdi.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/resources.h"
#include "win32/win32.h"

namespace {

// Gives each test a process of its own, under which its resources, global blocks and GDI handles
// are used. TearDown takes the resource table away again, because a test may have registered one
// that lived on its stack.
class ImageTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("viewer.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        // Both resets come before the scope ends, since GetModuleHandleW(nullptr) names the module
        // of the process that is current at that moment.
        win32::ClearResourceFaults();
        win32::SetModuleResources(Program, GetModuleHandleW(nullptr), nullptr);
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

// Encodes w * h pixels given as 0xAARRGGBB, top row first. A failure is reported with EXPECT,
// because ASSERT returns without a value and so cannot be used in a function that has a result.
std::vector<uint8_t> PngOf(LONG w, LONG h, const std::vector<uint32_t>& pixels, bool alpha)
{
    std::vector<uint8_t> file;
    EXPECT_TRUE(gdi::EncodePng(w, h, reinterpret_cast<const uint8_t*>(pixels.data()), w * 4, alpha, &file));
    return file;
}

// Returns an unlocked moveable block, the kind CreateStreamOnHGlobal expects. The caller owns it
// until a stream created with TRUE takes it over.
HGLOBAL GlobalCopy(const std::vector<uint8_t>& bytes)
{
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, bytes.size());
    void* p = GlobalLock(h);
    std::memcpy(p, bytes.data(), bytes.size());
    GlobalUnlock(h);
    return h;
}

TEST_F(ImageTest, GlobalMemoryCountsLocksAndRefusesForeignHandles)
{
    uint64_t live = win32::GetGlobalCounters().Live;
    // GHND is moveable and zeroed. For a moveable block the handle is not the address, so it has
    // to be locked to get at the bytes.
    HGLOBAL moveable = GlobalAlloc(GHND, 10);
    ASSERT_NE(moveable, nullptr);
    auto* p = static_cast<uint8_t*>(GlobalLock(moveable));
    ASSERT_NE(p, nullptr);
    EXPECT_NE(static_cast<void*>(p), moveable);
    EXPECT_EQ(p[9], 0);
    EXPECT_EQ(GlobalLock(moveable), p);
    EXPECT_EQ(win32::GlobalLockCount(moveable), 2);
    // Takes the count from 2 to 1 and returns TRUE because the block is still locked. The next
    // call reaches 0 and returns FALSE, which is no failure: the last error tells the two apart.
    EXPECT_TRUE(GlobalUnlock(moveable));
    // Set to something else first, to show that the unlock itself writes NO_ERROR.
    SetLastError(ERROR_BUSY);
    EXPECT_FALSE(GlobalUnlock(moveable));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(NO_ERROR));
    EXPECT_EQ(GlobalHandle(p), moveable);
    ASSERT_EQ(GlobalReAlloc(moveable, 100, GMEM_MOVEABLE | GMEM_ZEROINIT), moveable);
    EXPECT_EQ(GlobalSize(moveable), 100u);

    HGLOBAL fixed = GlobalAlloc(GPTR, 4);
    // A fixed block's handle is its address, and locking it does not count.
    EXPECT_EQ(GlobalLock(fixed), static_cast<void*>(fixed));
    EXPECT_EQ(win32::GlobalLockCount(fixed), 0);

    EXPECT_EQ(GlobalFree(moveable), nullptr);
    EXPECT_EQ(GlobalFree(moveable), moveable);      // the second free is refused
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    int local = 0;
    // The address of a local variable was not handed out by GlobalAlloc and has to be refused, not
    // followed.
    EXPECT_EQ(GlobalLock(&local), nullptr);
    EXPECT_EQ(GlobalFree(fixed), nullptr);
    EXPECT_EQ(win32::GetGlobalCounters().Live, live);

    win32::FailNextGlobalAlloc();
    EXPECT_EQ(GlobalAlloc(GMEM_MOVEABLE, 1), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(ImageTest, StreamsReadWriteAndFreeTheirBlockWhenAsked)
{
    uint64_t live = win32::GetGlobalCounters().Live;
    HGLOBAL block = GlobalCopy({1, 2, 3, 4, 5});
    IStream* stream = nullptr;
    ASSERT_EQ(CreateStreamOnHGlobal(block, FALSE, &stream), S_OK);
    uint8_t buffer[8] = {};
    ULONG got = 0;
    EXPECT_EQ(stream->Read(buffer, 3, &got), S_OK);
    EXPECT_EQ(got, 3u);
    EXPECT_EQ(buffer[2], 3);
    // Asks for eight bytes with two left, 4 and 5.
    EXPECT_EQ(stream->Read(buffer, 8, &got), S_OK);
    EXPECT_EQ(got, 2u);     // short at the end, not an error
    EXPECT_EQ(buffer[1], 5);
    STATSTG st{};
    ASSERT_EQ(stream->Stat(&st, STATFLAG_NONAME), S_OK);
    EXPECT_EQ(st.cbSize.QuadPart, 5u);
    LARGE_INTEGER back{};
    back.QuadPart = -1;
    ULARGE_INTEGER at{};
    EXPECT_EQ(stream->Seek(back, STREAM_SEEK_END, &at), S_OK);
    EXPECT_EQ(at.QuadPart, 4u);
    // From position 4 this would lead to -6. The seek is refused and the position stays at 4.
    back.QuadPart = -10;
    EXPECT_EQ(stream->Seek(back, STREAM_SEEK_CUR, &at), STG_E_INVALIDFUNCTION);
    const uint8_t more[] = {9, 9, 9};
    ULONG put = 0;
    EXPECT_EQ(stream->Write(more, 3, &put), S_OK);
    // Three bytes written at position 4 end at 7. Had the refused seek moved the position, the
    // size would differ.
    EXPECT_EQ(GlobalSize(block), 7u);       // grew
    HGLOBAL under = nullptr;
    EXPECT_EQ(GetHGlobalFromStream(stream, &under), S_OK);
    EXPECT_EQ(under, block);
    IStream* clone = nullptr;
    ASSERT_EQ(stream->Clone(&clone), S_OK);
    // The clone works on the same block, so the stream and its clone are both released before the
    // block is looked at again.
    stream->Release();
    clone->Release();
    // Not delete-on-release: the block is still the caller's.
    EXPECT_EQ(GlobalSize(block), 7u);
    EXPECT_EQ(GlobalFree(block), nullptr);

    // With TRUE the stream owns the block and frees it on the last release, which brings the live
    // count back to its start.
    ASSERT_EQ(CreateStreamOnHGlobal(GlobalCopy({7}), TRUE, &stream), S_OK);
    stream->Release();
    EXPECT_EQ(win32::GetGlobalCounters().Live, live);

    int local = 0;
    EXPECT_EQ(CreateStreamOnHGlobal(&local, FALSE, &stream), E_INVALIDARG);
    // The variable still held the address of the released stream, so a failed creation has to set
    // it to null.
    EXPECT_EQ(stream, nullptr);
}

const uint8_t Blob[] = {0xAB, 0xCD};
const FENLOW_RESOURCE Entries[] = {
    {u"PNG", MAKEINTRESOURCEW(130), Blob, sizeof(Blob)},
    {u"PNG", u"Logo", Blob, 1},
    {RT_RCDATA, MAKEINTRESOURCEW(7), Blob, sizeof(Blob)},
};
// The count has to match Entries.
const FENLOW_RESOURCE_TABLE Table{3, Entries};

TEST_F(ImageTest, ResourcesAreFoundByTypeAndNameAndMissesSayWhy)
{
    HMODULE program = GetModuleHandleW(nullptr);
    // Without a table the error is DATA_NOT_FOUND, distinct from the type and name errors that
    // follow once one is registered.
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(130), u"PNG"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    win32::SetModuleResources(Program, program, &Table);

    // A key can be written in several ways: "#130" is the number 130 as text, "#10" is RT_RCDATA,
    // and names compare without regard to case. A type with no entry gives the type error; a known
    // type without that name gives the name error. "#x1" is not a number and matches nothing.
    struct Case {
        LPCWSTR Name;
        LPCWSTR Type;
        DWORD Size;     // 0: not found
        DWORD Error;
    } const cases[] = {
        {MAKEINTRESOURCEW(130), u"PNG", 2, 0},
        {u"#130", u"png", 2, 0},
        {u"LOGO", u"PNG", 1, 0},
        {MAKEINTRESOURCEW(7), RT_RCDATA, 2, 0},
        {MAKEINTRESOURCEW(7), u"#10", 2, 0},
        {MAKEINTRESOURCEW(131), u"PNG", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
        {MAKEINTRESOURCEW(130), RT_BITMAP, 0, ERROR_RESOURCE_TYPE_NOT_FOUND},
        {u"#x1", u"PNG", 0, ERROR_RESOURCE_NAME_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SetLastError(0);
        HRSRC r = FindResourceW(program, c.Name, c.Type);
        if (c.Size == 0) {
            EXPECT_EQ(r, nullptr);
            EXPECT_EQ(GetLastError(), c.Error);
            continue;
        }
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(SizeofResource(program, r), c.Size);
        // The pointer is the table's own data, not a copy.
        EXPECT_EQ(LockResource(LoadResource(program, r)), static_cast<const void*>(Blob));
    }
    // A handle that is no entry of the table.
    int bogus = 0;
    EXPECT_EQ(SizeofResource(program, reinterpret_cast<HRSRC>(&bogus)), 0u);
    EXPECT_EQ(LoadResource(program, reinterpret_cast<HRSRC>(&bogus)), nullptr);
    // The same lookup succeeded in the loop above, so the null can only come from the injected
    // failure.
    win32::FailNextFindResource(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(FindResourceW(program, MAKEINTRESOURCEW(130), u"PNG"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
}

TEST_F(ImageTest, CImageLoadsPngsAsTheImagingLibraryHandsThemOver)
{
    // 2 x 2 with alpha: straight colours, bottom-up rows.
    std::vector<uint32_t> pixels = {0xFF0000FF, 0x80C86432, 0x00FFFFFF, 0xFF00FF00};
    HGLOBAL block = GlobalCopy(PngOf(2, 2, pixels, true));
    IStream* stream = nullptr;
    // TRUE passes the block to the stream, so the Release after loading frees it. The image must
    // not depend on it from then on.
    ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    CImage image;
    ASSERT_EQ(image.Load(stream), S_OK);
    stream->Release();
    EXPECT_EQ(image.GetWidth(), 2);
    EXPECT_EQ(image.GetHeight(), 2);
    EXPECT_EQ(image.GetBPP(), 32);
    // A negative pitch means rows stored bottom-up. GetBits still points at the top row, so adding
    // the pitch moves one row down.
    EXPECT_LT(image.GetPitch(), 0);
    EXPECT_EQ(image.GetBits(), image.GetPixelAddress(0, 0));
    uint32_t second;
    std::memcpy(&second, image.GetPixelAddress(1, 0), 4);
    EXPECT_EQ(second, 0x80C86432u);     // not premultiplied
    std::memcpy(&second, image.GetPixelAddress(1, 1), 4);
    EXPECT_EQ(second, 0xFF00FF00u);

    // Without transparency: 24 bits.
    block = GlobalCopy(PngOf(2, 2, pixels, false));
    ASSERT_EQ(CreateStreamOnHGlobal(block, TRUE, &stream), S_OK);
    // Loading into an image that already holds a picture replaces it.
    ASSERT_EQ(image.Load(stream), S_OK);
    stream->Release();
    EXPECT_EQ(image.GetBPP(), 24);
    EXPECT_FALSE(image.HasAlphaChannel());
    // Pixel (0, 1) takes bytes 0 to 2 and the next pixel starts at byte 3 in B, G, R order. Green
    // is therefore byte 4.
    auto* rgb = static_cast<uint8_t*>(image.GetPixelAddress(0, 1));
    EXPECT_EQ(rgb[0], 0xFF);    // white, its alpha dropped
    EXPECT_EQ(rgb[3], 0x00);
    EXPECT_EQ(rgb[4], 0xFF);    // green of the last pixel

    // Malformed input leaves the image empty.
    std::vector<uint8_t> broken = PngOf(2, 2, pixels, true);
    broken.resize(broken.size() / 2);
    ASSERT_EQ(CreateStreamOnHGlobal(GlobalCopy(broken), TRUE, &stream), S_OK);
    // Half a file. The picture loaded before must be gone too, not kept.
    EXPECT_EQ(image.Load(stream), E_FAIL);
    stream->Release();
    EXPECT_TRUE(image.IsNull());
    EXPECT_EQ(image.GetBits(), nullptr);
}

TEST_F(ImageTest, CImageBlendsItsPremultipliedPixelsAndSavesPng)
{
    CImage image;
    ASSERT_TRUE(image.Create(2, 1, 32, CImage::createAlphaChannel));
    auto* p = static_cast<uint32_t*>(image.GetBits());
    p[0] = 0x80402010;      // premultiplied half-transparent
    p[1] = 0x00000000;
    CImage target;
    ASSERT_TRUE(target.Create(2, 1, 32));
    auto* t = static_cast<uint32_t*>(target.GetBits());
    t[0] = t[1] = 0x00FFFFFF;
    HDC dc = target.GetDC();
    ASSERT_TRUE(image.AlphaBlend(dc, 0, 0));
    target.ReleaseDC();
    // Each white channel keeps 255 * 127 / 255 = 127 and the source is added: 0x40 + 127 = 0xBF,
    // 0x20 + 127 = 0x9F, 0x10 + 127 = 0x8F. The alpha byte is masked out because the target has no
    // use for it.
    EXPECT_EQ(t[0] & 0x00FFFFFF, 0x00BF9F8Fu);
    EXPECT_EQ(t[1] & 0x00FFFFFF, 0x00FFFFFFu);

    IStream* stream = nullptr;
    // A null handle makes the stream allocate its own block, which grows as the PNG is written.
    ASSERT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, &stream), S_OK);
    ASSERT_EQ(image.Save(stream, Gdiplus::ImageFormatPNG), S_OK);
    LARGE_INTEGER zero{};
    // Saving leaves the position behind the written data, so it is rewound before loading.
    stream->Seek(zero, STREAM_SEEK_SET, nullptr);
    CImage copy;
    ASSERT_EQ(copy.Load(stream), S_OK);
    stream->Release();
    uint32_t first;
    std::memcpy(&first, copy.GetPixelAddress(0, 0), 4);
    // The value comes back unchanged: saving and loading do not convert between premultiplied and
    // straight colours.
    EXPECT_EQ(first, 0x80402010u);
}

TEST_F(ImageTest, ResourceBitmapsAndIconsAreCheckedBeforeUse)
{
    // A 2 x 2 24-bit bottom-up DIB: rows of 8 bytes (6 + padding).
    std::vector<uint8_t> dib(sizeof(BITMAPINFOHEADER) + 16, 0);
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = 2;
    h.biHeight = 2;
    h.biPlanes = 1;
    h.biBitCount = 24;
    std::memcpy(dib.data(), &h, sizeof(h));
    uint8_t* bits = dib.data() + sizeof(h);
    bits[0] = 0x11;         // bottom-left blue
    // The second row in memory is the top one. Byte 5 of it is the third byte, red, of its second
    // pixel.
    bits[8 + 5] = 0x22;     // top-right red
    // The header still asks for 16 bytes of pixels but only 12 follow.
    std::vector<uint8_t> shortDib(dib.begin(), dib.end() - 4);
    BITMAPINFOHEADER huge = h;
    // Two rows of 3 * 2^20 bytes would need about 6 MB where 16 bytes exist. Loading must compare
    // the claimed size with the entry's size before it reads.
    huge.biWidth = 1 << 20;
    std::vector<uint8_t> hugeDib = dib;
    std::memcpy(hugeDib.data(), &huge, sizeof(huge));
    std::vector<uint8_t> icon = PngOf(2, 2, {0xFF112233, 0x00000000, 0x80FFFFFF, 0xFF000000}, true);
    const FENLOW_RESOURCE entries[] = {
        {RT_BITMAP, MAKEINTRESOURCEW(132), dib.data(), static_cast<DWORD>(dib.size())},
        {RT_BITMAP, MAKEINTRESOURCEW(133), shortDib.data(), static_cast<DWORD>(shortDib.size())},
        {RT_BITMAP, MAKEINTRESOURCEW(134), hugeDib.data(), static_cast<DWORD>(hugeDib.size())},
        {FENLOW_RT_ICONIMAGE, MAKEINTRESOURCEW(128), icon.data(), static_cast<DWORD>(icon.size())},
        {FENLOW_RT_ICONIMAGE, MAKEINTRESOURCEW(129), dib.data(), static_cast<DWORD>(dib.size())},
    };
    const FENLOW_RESOURCE_TABLE table{5, entries};
    // The table points into vectors local to this test, so these must not be resized or destroyed
    // while it is in use.
    win32::SetModuleResources(Program, GetModuleHandleW(nullptr), &table);

    HBITMAP bitmap = LoadBitmapW(nullptr, MAKEINTRESOURCEW(132));
    ASSERT_NE(bitmap, nullptr);
    uint32_t v = 0;
    // Bitmap coordinates count from the top, so the first byte in memory belongs to (0, 1).
    ASSERT_TRUE(gdi::BitmapPixel(bitmap, 0, 1, &v));
    EXPECT_EQ(v & 0x00FFFFFF, 0x11u);
    ASSERT_TRUE(gdi::BitmapPixel(bitmap, 1, 0, &v));
    EXPECT_EQ(v & 0x00FFFFFF, 0x220000u);
    DeleteObject(bitmap);
    EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(133)), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_DATA));
    EXPECT_EQ(LoadBitmapW(nullptr, MAKEINTRESOURCEW(134)), nullptr);

    size_t icons = gdi::LiveIcons();
    auto h1 = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(128), IMAGE_ICON, 0, 0, 0));
    ASSERT_NE(h1, nullptr);
    EXPECT_EQ(gdi::LiveIcons(), icons + 1);
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(129), IMAGE_ICON, 0, 0, 0), nullptr);  // not a PNG
    auto shared = static_cast<HICON>(LoadImageW(nullptr, MAKEINTRESOURCEW(128), IMAGE_ICON, 0, 0, LR_SHARED));
    // A second shared load returns the same handle instead of making another icon.
    EXPECT_EQ(LoadImageW(nullptr, MAKEINTRESOURCEW(128), IMAGE_ICON, 0, 0, LR_SHARED), shared);
    EXPECT_TRUE(DestroyIcon(shared));
    EXPECT_TRUE(DestroyIcon(shared));   // shared icons stay

    CImage canvas;
    ASSERT_TRUE(canvas.Create(2, 2, 32));
    auto* c = static_cast<uint32_t*>(canvas.GetBits());
    HDC dc = canvas.GetDC();
    ASSERT_TRUE(DrawIconEx(dc, 0, 0, h1, 2, 2, 0, nullptr, DI_NORMAL));
    canvas.ReleaseDC();
    // The opaque pixel replaces the canvas and the fully transparent one leaves its zero alone.
    EXPECT_EQ(c[0] & 0x00FFFFFF, 0x112233u);
    EXPECT_EQ(c[1] & 0x00FFFFFF, 0u);
    EXPECT_TRUE(DestroyIcon(h1));
    EXPECT_FALSE(DestroyIcon(h1));
    // Back at the first count once h1 is gone; the shared icon must not show up in it.
    EXPECT_EQ(gdi::LiveIcons(), icons);
}

}  // namespace
