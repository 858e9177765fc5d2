// The panel as it is drawn, probed at a few points rather than compared
// with a picture (fonts differ between machines): the background and its
// transparent corners, the close glyph, the title, the owner-drawn list
// fields in their three colourings, and the dropped list.
#include "panel_fixture.h"

#include <cstdlib>

namespace paneltest {
namespace {

struct Rgb {
    int R, G, B;
};

Rgb PixelOf(HWND window, LONG x, LONG y)
{
    uint32_t v = 0;
    EXPECT_TRUE(gdi::WindowPixel(window, x, y, &v)) << x << "," << y;
    return Rgb{static_cast<int>((v >> 16) & 0xFF), static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)};
}

bool IsBlack(Rgb c) { return c.R == 0 && c.G == 0 && c.B == 0; }
bool IsWhite(Rgb c) { return c.R == 255 && c.G == 255 && c.B == 255; }

// Pixels of a rectangle that are pure white, and that are neither white nor black.
std::pair<int, int> Count(HWND window, RECT r)
{
    int white = 0, other = 0;
    for (LONG y = r.top; y < r.bottom; ++y)
        for (LONG x = r.left; x < r.right; ++x) {
            Rgb c = PixelOf(window, x, y);
            white += IsWhite(c);
            other += !IsWhite(c) && !IsBlack(c);
        }
    return {white, other};
}

class PanelDrawingTest : public ControlPanelTest {
protected:
    // The selection field of a list at (374, y), 150 x 26: inside its
    // 3-pixel border and left of its drop button.
    static RECT Field(LONG top) { return RECT{377, top + 3, 374 + 150 - GetSystemMetrics(SM_CXVSCROLL) - 1, top + 23}; }
    // Pictures for a person: FENLOW_PICTURES names a folder that keeps them.
    void Save(HWND window, const char* name)
    {
        EXPECT_TRUE(gdi::SaveWindowPng(window, folder() / name));
        if (const char* keep = std::getenv("FENLOW_PICTURES"))
            gdi::SaveWindowPng(window, std::filesystem::path(keep) / name);
    }
    void SaveScreen(const char* name)
    {
        EXPECT_TRUE(gdi::SaveScreenPng(folder() / name));
        if (const char* keep = std::getenv("FENLOW_PICTURES"))
            gdi::SaveScreenPng(std::filesystem::path(keep) / name);
    }
};

TEST_F(PanelDrawingTest, BackgroundGlyphsTitleAndListFields)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    Settle(panel);
    Save(panel, "panel.png");

    // The background is drawn at (-1, -1): its rounded corner leaves the
    // black of the dialog brush, its inside is the dark blue.
    EXPECT_TRUE(IsBlack(PixelOf(panel, 0, 0)));
    Rgb inside = PixelOf(panel, 300, 262);
    EXPECT_GT(inside.B, inside.R);
    EXPECT_GT(inside.B, 20);
    EXPECT_LT(inside.B, 90);
    // The close glyph's cross meets in the middle of its button.
    Rgb cross = PixelOf(panel, 552 + 14, 17 + 14);
    EXPECT_GT(cross.R, 180);
    EXPECT_GT(cross.B, 200);
    // The info glyph's bar.
    Rgb bar = PixelOf(panel, 16 + 14, 17 + 17);
    EXPECT_GT(bar.R, 180);

    // Enabled fields: white text on black; the field's end is black.
    for (LONG top : {109, 159, 209}) {
        RECT f = Field(top);
        EXPECT_TRUE(IsBlack(PixelOf(panel, f.right - 4, (f.top + f.bottom) / 2))) << top;
        if (gdi::FontAvailable()) {
            auto [white, other] = Count(panel, RECT{f.left, f.top, f.left + 40, f.bottom});
            EXPECT_GT(white, 3) << top;
        }
    }
    if (gdi::FontAvailable()) {
        // The title is white text on the background.
        auto [white, other] = Count(panel, RECT{150, 52, 450, 83});
        EXPECT_GT(white + other, 100);
    }
}

TEST_F(PanelDrawingTest, ADisabledFieldIsBlackTextOnWhite)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    AttachHost();
    Settings.GetSamplingRate();
    Settings.SetSelected(d.InstanceId().c_str());
    Settings.SetSamplingRate(2822400);
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_FALSE(ReadList(panel, IDC_RATE_LIST).Enabled);
    Settle(panel);
    Save(panel, "panel-dsd.png");
    RECT f = Field(159);
    // Past the text the rectangle's black; under the text cells the
    // (opaque) white text background with black glyphs.
    EXPECT_TRUE(IsBlack(PixelOf(panel, f.right - 4, (f.top + f.bottom) / 2)));
    if (gdi::FontAvailable()) {
        auto [white, other] = Count(panel, RECT{f.left, f.top, f.left + 40, f.bottom});
        EXPECT_GT(white, 40);
    }
}

TEST_F(PanelDrawingTest, TheDroppedListHighlightsItsCurrentEntry)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    HWND rates = GetDlgItem(panel, IDC_RATE_LIST);
    COMBOBOXINFO info{};
    info.cbSize = sizeof(info);
    ASSERT_TRUE(GetComboBoxInfo(rates, &info));
    PostMessageW(rates, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
    Settle(panel);
    ASSERT_TRUE(IsWindowVisible(info.hwndList));
    ASSERT_TRUE(SendMessageW(rates, CB_GETDROPPEDSTATE, 0, 0));
    SaveScreen("screen-dropped.png");
    LONG h = static_cast<LONG>(SendMessageW(rates, CB_GETITEMHEIGHT, 0, 0));
    RECT client{};
    GetClientRect(info.hwndList, &client);
    EXPECT_EQ(client.bottom, 3 * h);
    // Entry 0 (the current one) is black on white, the others white on black.
    EXPECT_TRUE(IsWhite(PixelOf(info.hwndList, client.right - 6, h / 2)));
    EXPECT_TRUE(IsBlack(PixelOf(info.hwndList, client.right - 6, h + h / 2)));
    EXPECT_TRUE(IsBlack(PixelOf(info.hwndList, client.right - 6, 2 * h + h / 2)));

    // Moving over an entry moves the highlight.
    PostMessageW(info.hwndList, WM_MOUSEMOVE, 0, MAKELPARAM(10, 2 * h + 2));
    Settle(panel);
    EXPECT_TRUE(IsBlack(PixelOf(info.hwndList, client.right - 6, h / 2)));
    EXPECT_TRUE(IsWhite(PixelOf(info.hwndList, client.right - 6, 2 * h + h / 2)));
    PostMessageW(info.hwndList, WM_LBUTTONUP, 0, MAKELPARAM(10, 2 * h + 2));
    Settle(panel);
    EXPECT_FALSE(IsWindowVisible(info.hwndList));
    EXPECT_EQ(ReadList(panel, IDC_RATE_LIST).Selected(), u"  96 kHz");
}

}  // namespace
}  // namespace paneltest
