// GDI: handles and their owners, selection and deletion, memory DCs over DIB
// sections, fills, clipping, raster operations, stretching, AlphaBlend over
// premultiplied sources, text through FreeType, and PNG encoding and decoding
// of well-formed and malformed files.
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <wingdi.h>

#include "gdi/gdi.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

// Runs each test inside an emulated process of its own, so that the handles a test creates have an
// owner. Destroying that process in TearDown also drops the GDI objects a test left behind, which
// HandlesBelongToTheirProcessAndGoWithIt checks directly.
class GdiTest : public MachineTest {
protected:
    void SetUp() override
    {
        // The base comes up first and goes down last. The scope is built from Program, so the
        // process has to exist before it.
        MachineTest::SetUp();
        Program = ob::CreateProcess("painter.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        // Injected failures and the font path are set through free functions and live outside the
        // fixture. Without this reset, a test that stopped at an ASSERT would hand them on to the
        // next one.
        gdi::ClearFailures();
        gdi::SetFontFile({});
        // The scope refers to Program, so it ends before the process is destroyed.
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

// A top-down 32-bit DIB section selected into a memory DC.
struct Canvas {
    // Builds the DC, the section and the selection in that order. The section's memory address
    // lands in Bits, which lets tests write and read pixels without going through the GDI calls
    // they are checking.
    Canvas(LONG width, LONG height, bool bottomUp = false) : Width(width), Height(height), BottomUp(bottomUp)
    {
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = width;
        // A negative height asks for top-down rows, with the top row first in memory. A positive
        // one stores the bottom row first, and At undoes that flip.
        info.bmiHeader.biHeight = bottomUp ? height : -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        Dc = CreateCompatibleDC(nullptr);
        Bitmap = CreateDIBSection(Dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&Bits), nullptr, 0);
        Old = SelectObject(Dc, Bitmap);
    }
    ~Canvas()
    {
        // The order matters: DeleteObject refuses a bitmap that is still selected, so the original
        // one goes back in first.
        SelectObject(Dc, Old);
        DeleteObject(Bitmap);
        DeleteDC(Dc);
    }
    // Maps a top-left based coordinate to memory for either row order. At 32 bits a row has no
    // padding, so Width is also the stride. In a bottom-up 3 x 2 canvas, (1, 0) becomes (2 - 1 -
    // 0) * 3 + 1 = 4. Nothing checks the range, so x and y must lie inside the bitmap.
    uint32_t& At(LONG x, LONG y) { return Bits[(BottomUp ? Height - 1 - y : y) * Width + x]; }
    // Sets whole 32-bit pixels, alpha byte included, so a test can tell later whether GDI touched
    // that byte.
    void Fill(uint32_t v)
    {
        for (LONG i = 0; i < Width * Height; ++i)
            Bits[i] = v;
    }

    LONG Width, Height;
    bool BottomUp;
    HDC Dc = nullptr;
    HBITMAP Bitmap = nullptr;
    HGDIOBJ Old = nullptr;
    // Points into memory that belongs to Bitmap, so it is valid only while that bitmap exists.
    uint32_t* Bits = nullptr;
};

TEST_F(GdiTest, DeletedHandlesStayInvalidAndAreNotReused)
{
    HBRUSH a = CreateSolidBrush(RGB(1, 2, 3));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(GetObjectType(a), static_cast<DWORD>(OBJ_BRUSH));
    EXPECT_TRUE(DeleteObject(a));
    // Cleared so that the check below cannot pass on an error code left by an earlier call.
    SetLastError(0);
    EXPECT_FALSE(DeleteObject(a));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Same kind and colour, created right after the deletion: the moment when a table that
    // recycles its slots would return the old value.
    HBRUSH b = CreateSolidBrush(RGB(1, 2, 3));
    EXPECT_NE(a, b);
    HDC dc = CreateCompatibleDC(nullptr);
    // The stale handle is refused although a live brush of the same colour exists.
    EXPECT_EQ(SelectObject(dc, a), nullptr);
    // A handle of one kind is no handle of another.
    EXPECT_EQ(SetTextColor(reinterpret_cast<HDC>(b), 0), CLR_INVALID);
    EXPECT_FALSE(DeleteObject(dc));     // DCs go with DeleteDC
    EXPECT_TRUE(DeleteDC(dc));
    EXPECT_TRUE(DeleteObject(b));
    // Deleting a stock object reports success but removes nothing, as the next line confirms.
    EXPECT_TRUE(DeleteObject(GetStockObject(BLACK_BRUSH)));
    EXPECT_EQ(GetObjectType(GetStockObject(BLACK_BRUSH)), static_cast<DWORD>(OBJ_BRUSH));
}

TEST_F(GdiTest, SelectedObjectsCannotBeDeletedAndABitmapLivesInOneDc)
{
    HDC dc = CreateCompatibleDC(nullptr);
    HDC other = CreateCompatibleDC(nullptr);
    HBRUSH brush = CreateSolidBrush(RGB(9, 9, 9));
    HBITMAP bitmap = CreateCompatibleBitmap(dc, 4, 4);
    HGDIOBJ oldBrush = SelectObject(dc, brush);
    HGDIOBJ oldBitmap = SelectObject(dc, bitmap);
    // A new DC starts with the white stock brush, and SelectObject hands back what it replaces.
    EXPECT_EQ(oldBrush, GetStockObject(WHITE_BRUSH));
    // The counter runs on across calls, so only the difference counts: one refusal for the brush
    // and one for the bitmap.
    uint64_t refused = gdi::GetCounters().DeletesRefused;
    EXPECT_FALSE(DeleteObject(brush));
    EXPECT_FALSE(DeleteObject(bitmap));
    EXPECT_EQ(gdi::GetCounters().DeletesRefused, refused + 2);
    // The bitmap is still selected into dc, and a second DC may not take it at the same time.
    EXPECT_EQ(SelectObject(other, bitmap), nullptr);
    // A saved state holds its selection too.
    EXPECT_EQ(SaveDC(dc), 1);
    // The current state now holds the stock brush, but the saved level 1 still refers to the old
    // one, so the deletion has to be refused.
    SelectObject(dc, oldBrush);
    EXPECT_FALSE(DeleteObject(brush));
    // -1 means the most recently saved state. Restoring it selects the brush again, so it must be
    // taken out once more before it can be deleted.
    EXPECT_TRUE(RestoreDC(dc, -1));
    EXPECT_EQ(GetCurrentObject(dc, OBJ_BRUSH), brush);
    SelectObject(dc, oldBrush);
    SelectObject(dc, oldBitmap);
    EXPECT_TRUE(DeleteObject(brush));
    // Works now only because dc gave the bitmap up two selections earlier.
    EXPECT_NE(SelectObject(other, bitmap), nullptr);
    EXPECT_TRUE(DeleteDC(other));     // deleting the DC lets the bitmap go
    EXPECT_TRUE(DeleteObject(bitmap));
    EXPECT_TRUE(DeleteDC(dc));
}

TEST_F(GdiTest, HandlesBelongToTheirProcessAndGoWithIt)
{
    PEPROCESS second = ob::CreateProcess("other.exe");
    HBRUSH mine = CreateSolidBrush(RGB(1, 1, 1));
    HBRUSH theirs = nullptr;
    // The lambda runs as the second process, so the brush and the DC it creates belong to that
    // process and not to Program.
    win32::RunInProcess(second, "other", [&] {
        theirs = CreateSolidBrush(RGB(2, 2, 2));
        CreateCompatibleDC(nullptr);    // left behind on purpose
        // The handle is live but owned by Program. From here it has to look just like an invalid
        // one.
        EXPECT_FALSE(DeleteObject(mine));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    });
    // Copied now, because the count is needed once more after second has been destroyed.
    ULONG pid = second->UniqueProcessId;
    EXPECT_EQ(gdi::LiveObjectsOf(pid), 2u);
    // The same rule in the other direction: Program cannot delete what the second process owns.
    EXPECT_FALSE(DeleteObject(theirs));
    ob::DestroyProcess(second);
    EXPECT_EQ(gdi::LiveObjectsOf(pid), 0u);
    EXPECT_TRUE(DeleteObject(mine));
}

TEST_F(GdiTest, InjectedCreationFailuresMakeNothing)
{
    uint64_t live = gdi::GetCounters().LiveObjects;
    // The 2 is how many creations fail. The brush and the DC below use them up, whatever their
    // kind, and the third creation succeeds.
    gdi::FailNextCreate(ERROR_NOT_ENOUGH_MEMORY, 2);
    EXPECT_EQ(CreateSolidBrush(0), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ENOUGH_MEMORY));
    EXPECT_EQ(CreateCompatibleDC(nullptr), nullptr);
    // A failed creation must not leave a half-made object in the count.
    EXPECT_EQ(gdi::GetCounters().LiveObjects, live);
    HBRUSH b = CreateSolidBrush(0);
    EXPECT_NE(b, nullptr);
    DeleteObject(b);
}

TEST_F(GdiTest, ANewMemoryDcMakesMonochromeCompatibleBitmaps)
{
    HDC dc = CreateCompatibleDC(nullptr);
    // CreateCompatibleBitmap follows the bitmap selected in the DC, and a fresh memory DC holds a
    // monochrome one. Hence 1 bit per pixel here, and 32 for the DC of a Canvas below.
    HBITMAP mono = CreateCompatibleBitmap(dc, 8, 8);
    BITMAP bm{};
    ASSERT_EQ(GetObjectW(mono, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
    EXPECT_EQ(bm.bmBitsPixel, 1);
    Canvas canvas(4, 4);
    HBITMAP color = CreateCompatibleBitmap(canvas.Dc, 8, 8);
    ASSERT_EQ(GetObjectW(color, sizeof(bm), &bm), static_cast<int>(sizeof(bm)));
    EXPECT_EQ(bm.bmBitsPixel, 32);
    DeleteObject(mono);
    DeleteObject(color);
    DeleteDC(dc);
}

TEST_F(GdiTest, FillsRectanglesClipAndViewport)
{
    Canvas c(10, 10);
    c.Fill(0x11111111);
    RECT r{2, 2, 5, 4};
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    // Right and bottom edges are exclusive: {2, 2, 5, 4} covers columns 2 to 4 and rows 2 to 3.
    // The four checks look at both corners inside and at one pixel just past each edge.
    ASSERT_TRUE(FillRect(c.Dc, &r, red));
    // COLORREF keeps red in the low byte, while a 32-bit DIB pixel keeps it in bits 16 to 23, so
    // RGB(255, 0, 0) reads back as 0x00FF0000.
    EXPECT_EQ(c.At(2, 2), 0x00FF0000u);     // alpha 0, as the platform writes it
    EXPECT_EQ(c.At(4, 3), 0x00FF0000u);
    EXPECT_EQ(c.At(5, 3), 0x11111111u);
    EXPECT_EQ(c.At(4, 4), 0x11111111u);
    // An inverted rectangle fills nothing.
    RECT inverted{8, 8, 6, 6};
    FillRect(c.Dc, &inverted, red);
    EXPECT_EQ(c.At(7, 7), 0x11111111u);

    // The viewport shifts logical coordinates; the clip stays in device ones.
    SetViewportOrgEx(c.Dc, 3, 0, nullptr);
    IntersectClipRect(c.Dc, 0, 6, 10, 8);   // logical: device 3..13
    RECT band{0, 0, 10, 10};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 255));
    // The band's logical columns 0 to 9 are device columns 3 to 12. The bitmap ends at 9 and the
    // clip leaves rows 6 and 7, so only columns 3 to 9 of those two rows turn blue.
    FillRect(c.Dc, &band, blue);
    EXPECT_EQ(c.At(2, 6), 0x11111111u);
    EXPECT_EQ(c.At(3, 6), 0x000000FFu);
    EXPECT_EQ(c.At(9, 7), 0x000000FFu);
    EXPECT_EQ(c.At(5, 8), 0x11111111u);
    RECT box{};
    // The box comes back in logical coordinates and is cut to the surface: device 3 to 10 less the
    // origin of 3 gives 0 to 7.
    EXPECT_EQ(GetClipBox(c.Dc, &box), SIMPLEREGION);
    EXPECT_EQ(box.left, 0);
    EXPECT_EQ(box.top, 6);
    EXPECT_EQ(box.right, 7);
    EXPECT_EQ(box.bottom, 8);
    SelectClipRgn(c.Dc, nullptr);
    SetViewportOrgEx(c.Dc, 0, 0, nullptr);
    DeleteObject(red);
    DeleteObject(blue);
}

TEST_F(GdiTest, RectangleWithANullPenStopsOnePixelShort)
{
    Canvas c(8, 8);
    c.Fill(0);
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    SelectObject(c.Dc, white);
    SelectObject(c.Dc, GetStockObject(NULL_PEN));
    // The shape spans 1 to 4, as 5 is exclusive. Its last column and row are kept for the pen, and
    // the null pen draws nothing there, so the brush fills 1 to 3 and column 4 and row 4 stay
    // untouched.
    ASSERT_TRUE(Rectangle(c.Dc, 1, 1, 5, 5));
    EXPECT_EQ(c.At(1, 1), 0x00FFFFFFu);
    EXPECT_EQ(c.At(3, 3), 0x00FFFFFFu);
    EXPECT_EQ(c.At(4, 3), 0u);
    EXPECT_EQ(c.At(3, 4), 0u);
    // With a pen: the outline on left..right-1, the brush inside.
    c.Fill(0);
    SelectObject(c.Dc, GetStockObject(BLACK_BRUSH));
    SelectObject(c.Dc, GetStockObject(WHITE_PEN));
    // Brush and pen swap colours so that the two can be told apart: (4, 2) and (2, 4) lie on the
    // right and bottom outline, (2, 2) is inside, and (5, 2) is past the edge.
    Rectangle(c.Dc, 1, 1, 5, 5);
    EXPECT_EQ(c.At(4, 2), 0x00FFFFFFu);
    EXPECT_EQ(c.At(2, 4), 0x00FFFFFFu);
    EXPECT_EQ(c.At(2, 2), 0u);
    EXPECT_EQ(c.At(5, 2), 0u);
    SelectObject(c.Dc, GetStockObject(BLACK_PEN));
}

struct RopCase {
    DWORD Rop;
    uint32_t Expected;      // for src 0x00F0F0F0, dest 0x00CCCCCC, brush 0x00AAAAAA
};

// Each operation works bit by bit on the whole pixel. With source F0, destination CC and pattern
// AA, SRCPAINT gives F0 | CC = FC, SRCINVERT F0 ^ CC = 3C, PATINVERT AA ^ CC = 66 and MERGECOPY AA
// & F0 = A0. The inverting ones flip the alpha byte as well, which is why NOTSRCCOPY and DSTINVERT
// expect FF on top.
TEST_F(GdiTest, RasterOperationsCombineSourceDestinationAndPattern)
{
    const RopCase cases[] = {
        {SRCCOPY, 0x00F0F0F0},    {SRCPAINT, 0x00FCFCFC},   {SRCAND, 0x00C0C0C0},
        {SRCINVERT, 0x003C3C3C},  {NOTSRCCOPY, 0xFF0F0F0F}, {PATCOPY, 0x00AAAAAA},
        {PATINVERT, 0x00666666},  {DSTINVERT, 0xFF333333},  {BLACKNESS, 0x00000000},
        {WHITENESS, 0xFFFFFFFF},  {MERGECOPY, 0x00A0A0A0},
    };
    Canvas src(2, 2), dst(2, 2);
    // Equal red, green and blue keep the pattern independent of the byte order of COLORREF.
    HBRUSH brush = CreateSolidBrush(RGB(0xAA, 0xAA, 0xAA));
    SelectObject(dst.Dc, brush);
    for (const RopCase& c : cases) {
        src.Fill(0x00F0F0F0);
        // Refilled on every round, since the previous operation overwrote the destination.
        dst.Fill(0x00CCCCCC);
        ASSERT_TRUE(BitBlt(dst.Dc, 0, 0, 2, 2, src.Dc, 0, 0, c.Rop)) << std::hex << c.Rop;
        EXPECT_EQ(dst.At(1, 1), c.Expected) << std::hex << c.Rop;
    }
    // The brush must leave the DC before it can be deleted.
    SelectObject(dst.Dc, GetStockObject(WHITE_BRUSH));
    DeleteObject(brush);
}

TEST_F(GdiTest, BlitsClipToTheSourceAndOverlapWithinOneSurface)
{
    Canvas c(6, 1);
    for (LONG x = 0; x < 6; ++x)
        c.At(x, 0) = static_cast<uint32_t>(x);
    // Shift right by two within the same bitmap: reads before it writes.
    ASSERT_TRUE(BitBlt(c.Dc, 2, 0, 4, 1, c.Dc, 0, 0, SRCCOPY));
    // The row 0 1 2 3 4 5 becomes 0 1 0 1 2 3. A plain left-to-right copy would read pixels it had
    // already written and leave 1 instead of 3 at the end.
    EXPECT_EQ(c.At(2, 0), 0u);
    EXPECT_EQ(c.At(5, 0), 3u);
    // Source pixels outside the source bitmap leave the destination alone.
    Canvas d(4, 1);
    d.Fill(0x77);
    // Reading starts at column 4 of a source six wide, so only two pixels exist, 2 and 3. The
    // other two destination columns keep their 0x77.
    ASSERT_TRUE(BitBlt(d.Dc, 0, 0, 4, 1, c.Dc, 4, 0, SRCCOPY));
    EXPECT_EQ(d.At(0, 0), 2u);
    EXPECT_EQ(d.At(1, 0), 3u);
    EXPECT_EQ(d.At(2, 0), 0x77u);
}

TEST_F(GdiTest, StretchBltSamplesTheNearestPixelAndMirrors)
{
    Canvas src(2, 1), dst(4, 2);
    src.At(0, 0) = 0xA;
    src.At(1, 0) = 0xB;
    // Twice as large both ways: each source pixel covers two columns, and the single source row
    // fills both rows. Nearest sampling means that no value between A and B may appear.
    ASSERT_TRUE(StretchBlt(dst.Dc, 0, 0, 4, 2, src.Dc, 0, 0, 2, 1, SRCCOPY));
    EXPECT_EQ(dst.At(0, 0), 0xAu);
    EXPECT_EQ(dst.At(1, 1), 0xAu);
    EXPECT_EQ(dst.At(2, 0), 0xBu);
    EXPECT_EQ(dst.At(3, 1), 0xBu);
    // A width of -4 from x = 3 runs leftwards over columns 3 to 0, so the first source pixel ends
    // up on the right.
    ASSERT_TRUE(StretchBlt(dst.Dc, 3, 0, -4, 1, src.Dc, 0, 0, 2, 1, SRCCOPY));
    EXPECT_EQ(dst.At(0, 0), 0xBu);
    EXPECT_EQ(dst.At(3, 0), 0xAu);
}

struct BlendCase {
    uint32_t Source;    // premultiplied when PerPixel
    uint32_t Dest;
    // Scales the whole source: 255 leaves it as it is and 128 roughly halves it.
    BYTE ConstantAlpha;
    bool PerPixel;
    uint32_t Expected;
};

TEST_F(GdiTest, AlphaBlendComposesPremultipliedSources)
{
    // Per channel, the result is source + dest * (255 - source alpha) / 255, after the source has
    // been scaled by ConstantAlpha / 255. At 128, 0xFF804020 becomes 0x80402010: 128 * 128 / 255
    // is 64, or 0x40. In the last row 51 / 255 is one fifth, so red gets 255 / 5 = 0x33 and blue
    // keeps four fifths, 0xCC.
    const BlendCase cases[] = {
        // Opaque source replaces; transparent source leaves the destination.
        {0xFF102030, 0x00FFFFFF, 255, true, 0xFF102030},
        {0x00000000, 0x00ABCDEF, 255, true, 0x00ABCDEF},
        // (200, 100, 50, 128) premultiplied is (100, 50, 25, 128); over white:
        // c + 255 * 127 / 255.
        {0x80643219, 0xFFFFFFFF, 255, true, 0xFFE3B198},
        {0x80643219, 0x00000000, 255, true, 0x80643219},
        // Constant alpha scales the source, alpha included.
        {0xFF804020, 0x00000000, 128, true, 0x80402010},
        // Without per-pixel alpha: a plain mix by the constant alpha.
        {0x00FF0000, 0x000000FF, 51, false, 0x003300CC},
    };
    Canvas src(1, 1), dst(1, 1);
    for (const BlendCase& c : cases) {
        src.At(0, 0) = c.Source;
        // The blend reads the destination too, so each case has to set it afresh.
        dst.At(0, 0) = c.Dest;
        BLENDFUNCTION f{AC_SRC_OVER, 0, c.ConstantAlpha, static_cast<BYTE>(c.PerPixel ? AC_SRC_ALPHA : 0)};
        ASSERT_TRUE(AlphaBlend(dst.Dc, 0, 0, 1, 1, src.Dc, 0, 0, 1, 1, f));
        EXPECT_EQ(dst.At(0, 0), c.Expected) << std::hex << c.Source << " over " << c.Dest;
    }
}

TEST_F(GdiTest, AlphaBlendRefusesBadArgumentsAndClipsANegativeOrigin)
{
    Canvas src(4, 4), dst(4, 4);
    // Every pixel is opaque and carries its own index, y * 4 + x, in the low byte. A result
    // therefore shows which source pixel it came from.
    for (LONG y = 0; y < 4; ++y)
        for (LONG x = 0; x < 4; ++x)
            src.At(x, y) = 0xFF000000u | static_cast<uint32_t>(y * 4 + x);
    BLENDFUNCTION f{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // One rule broken per row, against a 4 x 4 source: origin 1 plus width 4 runs past the right
    // edge, width 5 exceeds the source, a negative source origin, a negative source width, and a
    // negative destination width. Unlike StretchBlt, AlphaBlend does not mirror.
    struct Bad {
        int xs, ys, ws, hs, wd;
    } bad[] = {{1, 0, 4, 4, 4}, {0, 0, 5, 4, 4}, {-1, 0, 2, 2, 2}, {0, 0, -1, 1, 1}, {0, 0, 1, 1, -1}};
    for (const Bad& b : bad) {
        // Reset for each case, so that the error of one row cannot satisfy the next.
        SetLastError(0);
        EXPECT_FALSE(AlphaBlend(dst.Dc, 0, 0, b.wd, 1, src.Dc, b.xs, b.ys, b.ws, b.hs, f));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
    // AC_SRC_OVER, which is 0, is the only blend operation there is; 1 must be refused.
    BLENDFUNCTION badOp{1, 0, 255, AC_SRC_ALPHA};
    EXPECT_FALSE(AlphaBlend(dst.Dc, 0, 0, 1, 1, src.Dc, 0, 0, 1, 1, badOp));

    // Drawn at (-1, -1): source (1, 1) lands on (0, 0).
    ASSERT_TRUE(AlphaBlend(dst.Dc, -1, -1, 4, 4, src.Dc, 0, 0, 4, 4, f));
    // Source (1, 1) has index 1 * 4 + 1 = 5, and source (3, 3), index 15, lands on (2, 2).
    // Destination (3, 3) would need source (4, 4), which does not exist, so it keeps its initial
    // zero. That also shows that none of the refused calls drew there.
    EXPECT_EQ(dst.At(0, 0) & 0xFF, 5u);
    EXPECT_EQ(dst.At(2, 2) & 0xFF, 15u);
    EXPECT_EQ(dst.At(3, 3), 0u);
}

TEST_F(GdiTest, AlphaBlendNeedsA32BitSourceForPerPixelAlpha)
{
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 2;
    info.bmiHeader.biHeight = 2;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    HBITMAP rgb = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(rgb, nullptr);
    HGDIOBJ old = SelectObject(dc, rgb);
    Canvas dst(2, 2);
    BLENDFUNCTION f{AC_SRC_OVER, 0, 255, AC_SRC_ALPHA};
    // A 24-bit pixel has no alpha byte to read, so asking for per-pixel alpha is an error. The
    // same call succeeds below once the flag is cleared, so the format alone is not what fails.
    EXPECT_FALSE(AlphaBlend(dst.Dc, 0, 0, 2, 2, dc, 0, 0, 2, 2, f));
    f.AlphaFormat = 0;
    EXPECT_TRUE(AlphaBlend(dst.Dc, 0, 0, 2, 2, dc, 0, 0, 2, 2, f));
    // Deselected first, as a selected bitmap cannot be deleted.
    SelectObject(dc, old);
    DeleteObject(rgb);
    DeleteDC(dc);
}

TEST_F(GdiTest, BottomUpDibsKeepTheirFirstRowLastInMemory)
{
    Canvas c(3, 2, true);
    // SetPixel works in top-down coordinates whatever the memory order, so y = 0 is the top row
    // here too.
    ASSERT_NE(SetPixel(c.Dc, 1, 0, RGB(1, 2, 3)), CLR_INVALID);
    EXPECT_EQ(c.Bits[3 + 1], 0x00010203u);      // second memory row is the top one
    EXPECT_EQ(GetPixel(c.Dc, 1, 0), RGB(1, 2, 3));
    // Column 3 is just outside a bitmap three pixels wide.
    EXPECT_EQ(GetPixel(c.Dc, 3, 0), CLR_INVALID);

    // GetDIBits hands rows out bottom-up for a positive height.
    std::vector<uint32_t> rows(6, 0xDEAD);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 3;
    info.bmiHeader.biHeight = 2;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    // Returns the number of rows copied. As the height is positive, the top row is the second one
    // in the buffer and its middle pixel has index 3 + 1.
    EXPECT_EQ(GetDIBits(c.Dc, c.Bitmap, 0, 2, rows.data(), &info, DIB_RGB_COLORS), 2);
    EXPECT_EQ(rows[3 + 1], 0x00010203u);
}

TEST_F(GdiTest, RegionsCombineAndClip)
{
    HRGN a = CreateRectRgn(0, 0, 4, 4);
    HRGN b = CreateRectRgn(2, 2, 6, 6);
    // CombineRgn writes into an existing region, so the destination starts as an empty one.
    HRGN r = CreateRectRgn(0, 0, 0, 0);
    // The squares overlap in 2 to 4 both ways, a single rectangle. Their union and their
    // difference are not rectangles, hence COMPLEXREGION for those.
    EXPECT_EQ(CombineRgn(r, a, b, RGN_AND), SIMPLEREGION);
    RECT box{};
    GetRgnBox(r, &box);
    EXPECT_EQ(box.left, 2);
    EXPECT_EQ(box.right, 4);
    EXPECT_EQ(CombineRgn(r, a, b, RGN_OR), COMPLEXREGION);
    // (5, 5) lies in b alone. (5, 1) lies inside the bounding box of the union but in neither
    // square, so a test against the box alone would get it wrong.
    EXPECT_TRUE(PtInRegion(r, 5, 5));
    EXPECT_FALSE(PtInRegion(r, 5, 1));
    EXPECT_EQ(CombineRgn(r, a, b, RGN_DIFF), COMPLEXREGION);
    EXPECT_FALSE(PtInRegion(r, 3, 3));
    EXPECT_EQ(CombineRgn(r, a, a, RGN_XOR), NULLREGION);

    Canvas c(6, 6);
    c.Fill(0);
    // XOR keeps a and b without their overlap. Of the pixels checked, (1, 1) is in a only, (5, 5)
    // in b only, (3, 3) in both and (5, 0) in neither, so just the first two turn white.
    CombineRgn(r, a, b, RGN_XOR);
    SelectClipRgn(c.Dc, r);
    RECT all{0, 0, 6, 6};
    HBRUSH white = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    FillRect(c.Dc, &all, white);
    EXPECT_EQ(c.At(1, 1), 0x00FFFFFFu);
    EXPECT_EQ(c.At(3, 3), 0u);
    EXPECT_EQ(c.At(5, 5), 0x00FFFFFFu);
    EXPECT_EQ(c.At(5, 0), 0u);
    SelectClipRgn(c.Dc, nullptr);
    DeleteObject(a);
    DeleteObject(b);
    DeleteObject(r);
}

// For tests that need real glyphs. They are skipped rather than failed where no font file can be
// found.
class GdiTextTest : public GdiTest {
protected:
    void SetUp() override
    {
        // The base must be set up before the skip, because TearDown runs for a skipped test as
        // well.
        GdiTest::SetUp();
        if (!gdi::FontAvailable())
            GTEST_SKIP() << "no font file on this machine";
    }
};

TEST_F(GdiTextTest, FontHeightsFollowThePlatformsRules)
{
    Canvas c(4, 4);
    // A negative height asks for an em of that size, which is the cell height less the internal
    // leading. The positive 30 below asks for the height of the whole cell.
    HFONT em25 = CreateFontW(-25, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    HFONT cell30 = CreateFontW(30, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    TEXTMETRICW tm{};
    SelectObject(c.Dc, em25);
    ASSERT_TRUE(GetTextMetricsW(c.Dc, &tm));
    EXPECT_EQ(tm.tmHeight - tm.tmInternalLeading, 25);
    EXPECT_EQ(tm.tmHeight, tm.tmAscent + tm.tmDescent);
    SIZE one{}, two{};
    GetTextExtentPoint32W(c.Dc, u"M", 1, &one);
    GetTextExtentPoint32W(c.Dc, u"MM", 2, &two);
    EXPECT_GT(one.cx, 0);
    // The extent adds up the advances, so two equal letters measure exactly twice one.
    EXPECT_EQ(two.cx, 2 * one.cx);
    EXPECT_EQ(one.cy, tm.tmHeight);
    SelectObject(c.Dc, cell30);
    GetTextMetricsW(c.Dc, &tm);
    // One pixel of tolerance, since the size that fits a requested cell is rounded to whole
    // pixels.
    EXPECT_NEAR(tm.tmHeight, 30, 1);
    WCHAR face[LF_FACESIZE] = {};
    // The count includes the terminating zero: five letters and one more.
    EXPECT_EQ(GetTextFaceW(c.Dc, LF_FACESIZE, face), 6);
    EXPECT_EQ(std::u16string(face), u"Arial");
    SelectObject(c.Dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(em25);
    DeleteObject(cell30);
}

TEST_F(GdiTextTest, TextLandsInsideItsCellInTheTextColour)
{
    Canvas c(120, 40);
    c.Fill(0);
    HFONT font = CreateFontW(-20, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    SelectObject(c.Dc, font);
    SetTextColor(c.Dc, RGB(255, 255, 255));
    SetBkMode(c.Dc, TRANSPARENT);
    SIZE size{};
    GetTextExtentPoint32W(c.Dc, u"Hello", 5, &size);
    ASSERT_TRUE(TextOutW(c.Dc, 10, 5, u"Hello", 5));
    int lit = 0, outside = 0, white = 0;
    for (LONG y = 0; y < 40; ++y)
        for (LONG x = 0; x < 120; ++x) {
            uint32_t v = c.At(x, y);
            if (v == 0)
                continue;
            // The cell starts at (10, 5), where the text is drawn, and takes its size from the
            // measured extent. Ink may run up to two columns past the measured width; anything
            // beyond counts as outside.
            bool inside = x >= 10 && x < 10 + size.cx + 2 && y >= 5 && y < 5 + size.cy;
            (inside ? lit : outside)++;
            // Partly covered edge pixels are mixed with the black background, so only full
            // coverage gives pure white.
            white += v == 0x00FFFFFFu;
        }
    EXPECT_GT(lit, 50);
    EXPECT_EQ(outside, 0);
    EXPECT_GT(white, 10);   // stems are fully covered

    // Opaque mode paints the cell in the background colour first.
    c.Fill(0);
    SetBkMode(c.Dc, OPAQUE);
    SetBkColor(c.Dc, RGB(0, 0, 255));
    SetTextColor(c.Dc, RGB(255, 255, 255));
    // Spaces have no ink, so any blue at (12, 8) must come from the background fill. (9, 8) is one
    // column left of the cell and has to stay black.
    TextOutW(c.Dc, 10, 5, u"  ", 2);
    EXPECT_EQ(c.At(12, 8), 0x000000FFu);
    EXPECT_EQ(c.At(9, 8), 0u);
    SelectObject(c.Dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(font);
}

TEST_F(GdiTest, WithoutAFontFileTextIsMeasuredButNotDrawn)
{
    // Not restored in this test; TearDown clears the path.
    gdi::SetFontFile("/nonexistent/font.ttf");
    EXPECT_FALSE(gdi::FontAvailable());
    Canvas c(40, 20);
    c.Fill(0);
    HFONT font = CreateFontW(-10, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, u"Arial");
    SelectObject(c.Dc, font);
    SIZE size{};
    ASSERT_TRUE(GetTextExtentPoint32W(c.Dc, u"ab", 2, &size));
    EXPECT_GT(size.cx, 0);
    SetTextColor(c.Dc, RGB(255, 255, 255));
    SetBkMode(c.Dc, TRANSPARENT);
    // Read after measuring, so the difference covers the TextOutW call alone.
    uint64_t missing = gdi::GetCounters().FontsMissing;
    // Drawing without a font still reports success. The counter is the only sign that nothing was
    // drawn.
    EXPECT_TRUE(TextOutW(c.Dc, 0, 0, u"ab", 2));
    EXPECT_EQ(gdi::GetCounters().FontsMissing, missing + 1);
    for (LONG i = 0; i < 40 * 20; ++i)
        ASSERT_EQ(c.Bits[i], 0u);
    SelectObject(c.Dc, GetStockObject(SYSTEM_FONT));
    DeleteObject(font);
}

// --- PNG

const uint8_t PalettePng[] = {  // 2 x 1: red opaque, blue at alpha 128 (tRNS)
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x01, 0x08, 0x03, 0x00, 0x00, 0x00, 0xC3, 0xFC, 0x8F, 0xB8, 0x00,
    0x00, 0x00, 0x06, 0x50, 0x4C, 0x54, 0x45, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0x6C, 0xA1, 0xFD, 0x8E,
    0x00, 0x00, 0x00, 0x02, 0x74, 0x52, 0x4E, 0x53, 0xFF, 0x80, 0x08, 0x0F, 0xB3, 0x6A, 0x00, 0x00, 0x00,
    0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x60, 0x04, 0x00, 0x00, 0x04, 0x00, 0x02, 0xBF,
    0x7A, 0x3F, 0x4A, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
// Holds no transparency, so the decoder has to report HasAlpha as false and fill in an alpha of
// 0xFF.
const uint8_t GrayPng[] = {     // 1 x 1, grey 0x80
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B,
    0x55, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x68, 0x00, 0x00, 0x00,
    0x82, 0x00, 0x81, 0x77, 0xCD, 0x72, 0xB6, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE,
    0x42, 0x60, 0x82};
// Decoded, the claimed size would take 70000 * 70000 * 4 = 19.6 billion bytes, more than 32 bits
// can count. The decoder has to refuse it without relying on such a product.
const uint8_t HugePng[] = {     // claims 70000 x 70000 RGBA
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x01, 0x11, 0x70, 0x00, 0x01, 0x11, 0x70, 0x08, 0x06, 0x00, 0x00, 0x00, 0x3F, 0x3E, 0x34, 0xCB, 0x00,
    0x00, 0x00, 0x0B, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x60, 0x00, 0x02, 0x00, 0x00, 0x05, 0x00,
    0x01, 0x7A, 0x5E, 0xAB, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

TEST(PngTest, RoundTripsWithAndWithoutAlpha)
{
    const uint32_t pixels[] = {0x80112233, 0xFF445566, 0x00778899, 0x10AABBCC};
    for (bool alpha : {true, false}) {
        std::vector<uint8_t> file;
        // The 8 is the stride in bytes: two pixels of four bytes each.
        ASSERT_TRUE(gdi::EncodePng(2, 2, reinterpret_cast<const uint8_t*>(pixels), 8, alpha, &file));
        gdi::DecodedImage image;
        ASSERT_TRUE(gdi::DecodePng(file.data(), file.size(), &image));
        EXPECT_EQ(image.Width, 2);
        EXPECT_EQ(image.Height, 2);
        EXPECT_EQ(image.HasAlpha, alpha);
        for (int i = 0; i < 4; ++i) {
            uint32_t v;
            // The bytes are in the order B, G, R, A, which a little-endian load turns into
            // 0xAARRGGBB, the notation of the pixels array.
            std::memcpy(&v, &image.Bgra[static_cast<size_t>(i) * 4], 4);
            // Without alpha the file stores colours only, and decoding makes each pixel opaque:
            // 0x80112233 returns as 0xFF112233. The colours must not be scaled by the lost alpha.
            EXPECT_EQ(v, alpha ? pixels[i] : (pixels[i] | 0xFF000000u)) << i;
        }
    }
}

TEST(PngTest, PaletteAndGreyFilesBecomeBgra)
{
    gdi::DecodedImage image;
    ASSERT_TRUE(gdi::DecodePng(PalettePng, sizeof(PalettePng), &image));
    EXPECT_TRUE(image.HasAlpha);
    // In BGRA order: opaque red, then blue at alpha 128. The same image object is decoded into
    // again below, so the second result has to replace the first, not add to it.
    EXPECT_EQ(image.Bgra, (std::vector<uint8_t>{0, 0, 255, 255, 255, 0, 0, 128}));
    ASSERT_TRUE(gdi::DecodePng(GrayPng, sizeof(GrayPng), &image));
    EXPECT_FALSE(image.HasAlpha);
    EXPECT_EQ(image.Bgra, (std::vector<uint8_t>{0x80, 0x80, 0x80, 0xFF}));
}

TEST(PngTest, MalformedFilesFailCleanly)
{
    std::vector<uint8_t> good(PalettePng, PalettePng + sizeof(PalettePng));
    std::vector<uint8_t> badCrc = good;
    badCrc[80] ^= 0x01;     // inside IDAT: its CRC no longer matches
    std::vector<uint8_t> badSignature = good;
    badSignature[1] = 'Q';
    // No bytes at all, then a file cut right after the 8-byte signature, one cut further on, a
    // wrong checksum, a wrong signature, an oversized header and plain noise. Each has to fail
    // with a message.
    const std::vector<uint8_t> cases[] = {
        {},
        std::vector<uint8_t>(good.begin(), good.begin() + 8),
        std::vector<uint8_t>(good.begin(), good.begin() + 60),
        badCrc,
        badSignature,
        std::vector<uint8_t>(HugePng, HugePng + sizeof(HugePng)),
        std::vector<uint8_t>(64, 0xFF),
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Fresh on every round, so that a message or pixels from one case cannot hide a problem in
        // the next.
        gdi::DecodedImage image;
        std::string error;
        EXPECT_FALSE(gdi::DecodePng(cases[i].data(), cases[i].size(), &image, &error)) << i;
        EXPECT_FALSE(error.empty()) << i;
        // A failed decode hands out no partly filled pixels.
        EXPECT_TRUE(image.Bgra.empty()) << i;
    }
}

TEST_F(GdiTest, BitmapsAreWrittenAsPngFiles)
{
    Canvas c(3, 2);
    c.Fill(0x00102030);
    c.At(2, 1) = 0x00FFEEDD;
    // The test does not create the pictures folder, so saving has to do it.
    std::filesystem::path file = folder() / "pictures" / "canvas.png";
    ASSERT_TRUE(gdi::SaveBitmapPng(c.Bitmap, file));
    ASSERT_TRUE(gdi::SaveDCPng(c.Dc, folder() / "dc.png"));
    std::vector<uint8_t> bytes(std::filesystem::file_size(file));
    FILE* f = fopen(file.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), f), bytes.size());
    fclose(f);
    gdi::DecodedImage image;
    ASSERT_TRUE(gdi::DecodePng(bytes.data(), bytes.size(), &image));
    // The canvas pixels have alpha 0, as GDI leaves them. Written as they are, the picture would
    // be invisible, so the file is saved without alpha and reads back opaque.
    EXPECT_FALSE(image.HasAlpha);
    uint32_t last;
    // Row 1, column 2 of a picture three wide: (1 * 3 + 2) * 4 = byte 20.
    std::memcpy(&last, &image.Bgra[(1 * 3 + 2) * 4], 4);
    EXPECT_EQ(last, 0xFFFFEEDDu);
}

}  // namespace
