// What the shell shows over the desktop's windows in a picture of the
// screen: the taskbar along the bottom edge with the notification area's
// icons at its right end, the tip of the icon the cursor rests on, and the
// popup menu that TrackPopupMenu tracks (the shell's menu host draws it; the
// window manager only tracks it).
#include <algorithm>
#include <cstring>
#include <string>

#include "gdi/gdi.h"
#include "shell/shell.h"
#include "user32/wm.h"

namespace shell {
namespace {

constexpr COLORREF TaskbarColor = RGB(32, 32, 32);
constexpr COLORREF TaskbarEdgeColor = RGB(72, 72, 72);
constexpr COLORREF TipBackColor = RGB(249, 249, 249);
constexpr COLORREF TipEdgeColor = RGB(118, 118, 118);
constexpr COLORREF MenuBackColor = RGB(242, 242, 242);
constexpr COLORREF MenuEdgeColor = RGB(160, 160, 160);
constexpr COLORREF MenuSeparatorColor = RGB(215, 215, 215);
constexpr COLORREF TextColor = RGB(0, 0, 0);
constexpr COLORREF GrayedTextColor = RGB(109, 109, 109);
constexpr int FontHeight = -12;                // pixels, the shell's 9-point face at 96 dpi
constexpr LONG TipPaddingX = 8;
constexpr LONG TipPaddingY = 5;
constexpr LONG TipGap = 8;                     // between the tip and the taskbar
constexpr LONG MenuItemHeight = 24;
constexpr LONG MenuSeparatorHeight = 9;
constexpr LONG MenuTextLeft = 32;              // room for a check mark
constexpr LONG MenuTextRight = 32;
constexpr LONG MenuBorder = 2;
constexpr LONG MinMenuWidth = 120;

void Fill(HDC dc, const RECT& r, COLORREF color)
{
    HBRUSH brush = CreateSolidBrush(color);
    FillRect(dc, &r, brush);
    DeleteObject(brush);
}

void Frame(HDC dc, const RECT& r, COLORREF color)
{
    HBRUSH brush = CreateSolidBrush(color);
    FrameRect(dc, &r, brush);
    DeleteObject(brush);
}

// Straight-alpha pixels over the screen's, clipped to it.
void Blend(uint32_t* screen, LONG width, LONG height, LONG left, LONG top, const IconImage& image)
{
    for (LONG y = 0; y < image.Height; ++y)
        for (LONG x = 0; x < image.Width; ++x) {
            LONG sx = left + x, sy = top + y;
            if (sx < 0 || sy < 0 || sx >= width || sy >= height)
                continue;
            uint32_t s = image.Bgra[size_t(y) * size_t(image.Width) + size_t(x)];
            uint32_t a = s >> 24;
            uint32_t& d = screen[size_t(sy) * size_t(width) + size_t(sx)];
            uint32_t out = 0xFF000000u;
            for (int shift = 0; shift < 24; shift += 8) {
                uint32_t c = (((s >> shift) & 0xFF) * a + ((d >> shift) & 0xFF) * (255 - a) + 127) / 255;
                out |= c << shift;
            }
            d = out;
        }
}

SIZE TextSize(HDC dc, const std::u16string& text, UINT flags)
{
    RECT r{0, 0, 0, 0};
    DrawTextW(dc, text.c_str(), int(text.size()), &r, flags | DT_CALCRECT);
    return SIZE{r.right - r.left, r.bottom - r.top};
}

void DrawTip(HDC dc, LONG width, LONG height, const IconInfo& icon)
{
    const UINT flags = DT_SINGLELINE | DT_NOPREFIX;
    SIZE text = TextSize(dc, icon.Tip, flags);
    LONG w = text.cx + 2 * TipPaddingX, h = text.cy + 2 * TipPaddingY;
    LONG left = std::clamp<LONG>(icon.At.x - w / 2, 0, std::max<LONG>(0, width - w));
    LONG top = height - TaskbarHeight - TipGap - h;
    RECT box{left, top, left + w, top + h};
    Fill(dc, box, TipBackColor);
    Frame(dc, box, TipEdgeColor);
    RECT inner{left + TipPaddingX, top + TipPaddingY, left + w - TipPaddingX, top + h - TipPaddingY};
    SetTextColor(dc, TextColor);
    DrawTextW(dc, icon.Tip.c_str(), int(icon.Tip.size()), &inner, flags);
}

// Where TrackPopupMenu's flags put a menu of w x h at the point, moved back
// onto the screen as the platform's menus are (flipped to the other side of
// the point where they would leave it).
POINT MenuOrigin(const user32::ActiveMenuInfo& menu, LONG w, LONG h, LONG width, LONG height)
{
    LONG x = menu.At.x, y = menu.At.y;
    if (menu.Flags & TPM_RIGHTALIGN)
        x -= w;
    else if (menu.Flags & TPM_CENTERALIGN)
        x -= w / 2;
    if (menu.Flags & TPM_BOTTOMALIGN)
        y -= h;
    else if (menu.Flags & TPM_VCENTERALIGN)
        y -= h / 2;
    if (x + w > width)
        x = menu.At.x - w;
    if (y + h > height)
        y = menu.At.y - h;
    return POINT{std::max<LONG>(x, 0), std::max<LONG>(y, 0)};
}

void DrawMenu(HDC dc, LONG width, LONG height, const user32::ActiveMenuInfo& menu)
{
    const UINT flags = DT_SINGLELINE | DT_VCENTER | DT_LEFT;
    LONG w = MinMenuWidth, h = 2 * MenuBorder;
    for (const user32::MenuItemInfo& item : menu.Items) {
        if (item.Flags & MF_SEPARATOR) {
            h += MenuSeparatorHeight;
            continue;
        }
        w = std::max<LONG>(w, TextSize(dc, item.Text, flags).cx + MenuTextLeft + MenuTextRight);
        h += MenuItemHeight;
    }
    POINT at = MenuOrigin(menu, w, h, width, height);
    RECT box{at.x, at.y, at.x + w, at.y + h};
    Fill(dc, box, MenuBackColor);
    Frame(dc, box, MenuEdgeColor);
    LONG y = at.y + MenuBorder;
    for (const user32::MenuItemInfo& item : menu.Items) {
        if (item.Flags & MF_SEPARATOR) {
            RECT line{at.x + MenuBorder + 4, y + MenuSeparatorHeight / 2, at.x + w - MenuBorder - 4,
                      y + MenuSeparatorHeight / 2 + 1};
            Fill(dc, line, MenuSeparatorColor);
            y += MenuSeparatorHeight;
            continue;
        }
        RECT text{at.x + MenuTextLeft, y, at.x + w - MenuTextRight, y + MenuItemHeight};
        SetTextColor(dc, (item.Flags & (MF_GRAYED | MF_DISABLED)) ? GrayedTextColor : TextColor);
        DrawTextW(dc, item.Text.c_str(), int(item.Text.size()), &text, flags);
        y += MenuItemHeight;
    }
}

}  // namespace

void DrawOverWindows(uint32_t* screen, LONG width, LONG height)
{
    if (screen == nullptr || width <= 0 || height <= TaskbarHeight)
        return;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP surface = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(FontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, 0, 0, 0, 0,
                             u"Segoe UI");
    if (surface != nullptr && dc != nullptr && bits != nullptr) {
        const size_t bytes = size_t(width) * size_t(height) * sizeof(uint32_t);
        std::memcpy(bits, screen, bytes);
        HGDIOBJ oldBitmap = SelectObject(dc, surface);
        HGDIOBJ oldFont = font != nullptr ? SelectObject(dc, font) : nullptr;
        SetBkMode(dc, TRANSPARENT);

        RECT bar{0, height - TaskbarHeight, width, height};
        Fill(dc, bar, TaskbarColor);
        RECT edge{0, height - TaskbarHeight, width, height - TaskbarHeight + 1};
        Fill(dc, edge, TaskbarEdgeColor);
        GdiFlush();

        POINT cursor{};
        GetCursorPos(&cursor);
        user32::ActiveMenuInfo menu{};
        bool menuUp = user32::ActiveMenu(&menu);
        const IconInfo* pointed = nullptr;
        std::vector<IconInfo> icons = Icons();
        auto* pixels = static_cast<uint32_t*>(bits);
        for (const IconInfo& icon : icons) {
            if (icon.State & NIS_HIDDEN)
                continue;
            IconImage image;
            if (IconPicture(icon.Window, icon.Id, &image))
                Blend(pixels, width, height, icon.At.x - image.Width / 2, icon.At.y - image.Height / 2, image);
            bool under = cursor.x >= icon.At.x - IconCellWidth / 2 && cursor.x < icon.At.x + IconCellWidth / 2 &&
                         cursor.y >= height - TaskbarHeight && cursor.y < height;
            if (under)
                pointed = &icon;
        }
        // A tip shows while the pointer rests on its icon and no menu is up;
        // a version 4 icon shows the standard tip only with NIF_SHOWTIP.
        if (pointed != nullptr && !menuUp && (pointed->Flags & NIF_TIP) && !pointed->Tip.empty() &&
            (pointed->Version < NOTIFYICON_VERSION_4 || (pointed->Flags & NIF_SHOWTIP)))
            DrawTip(dc, width, height, *pointed);
        if (menuUp)
            DrawMenu(dc, width, height, menu);

        GdiFlush();
        std::memcpy(screen, bits, bytes);
        if (oldFont != nullptr)
            SelectObject(dc, oldFont);
        SelectObject(dc, oldBitmap);
    }
    if (font != nullptr)
        DeleteObject(font);
    if (dc != nullptr)
        DeleteDC(dc);
    if (surface != nullptr)
        DeleteObject(surface);
}

}  // namespace shell
