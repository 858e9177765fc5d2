// The control panel's resource compiler: draws the artwork (backgrounds,
// button glyphs, the icon) and lays out the dialog and menu templates, then
// writes them as one C++ source with the module's FenlowResources table.
// The drawings are shapes only (no font), so the output is the same on every
// machine.
//
//   qvfl7asiocpl_makeres <output.cpp>
#include <windows.h>
#include <winres.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../resource.h"
#include "gdi/gdi.h"

namespace {

struct Color {
    double r, g, b;
};

Color Mix(Color a, Color b, double t)
{
    return Color{a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A straight-alpha RGBA canvas of doubles; every shape is drawn with 4 x 4
// supersampling for smooth edges.
class Canvas {
public:
    Canvas(int w, int h) : W(w), H(h), Px(static_cast<size_t>(w) * h, Pixel{}) {}

    template <class Inside>
    void Paint(Color c, double alpha, Inside inside)
    {
        PaintRows([c](double) { return c; }, alpha, inside);
    }
    // The colour of each row from its centre's height.
    template <class RowColor, class Inside>
    void PaintRows(RowColor color, double alpha, Inside inside)
    {
        for (int y = 0; y < H; ++y) {
            Color c = color(y + 0.5);
            for (int x = 0; x < W; ++x) {
                int hits = 0;
                for (int sy = 0; sy < 4; ++sy)
                    for (int sx = 0; sx < 4; ++sx)
                        hits += inside(x + (sx + 0.5) / 4.0, y + (sy + 0.5) / 4.0) ? 1 : 0;
                if (hits > 0)
                    Over(x, y, c, alpha * hits / 16.0);
            }
        }
    }
    void Over(int x, int y, Color c, double a)
    {
        Pixel& p = Px[static_cast<size_t>(y) * W + x];
        double outA = a + p.A * (1 - a);
        if (outA <= 0)
            return;
        p.C = Color{(c.r * a + p.C.r * p.A * (1 - a)) / outA, (c.g * a + p.C.g * p.A * (1 - a)) / outA,
                    (c.b * a + p.C.b * p.A * (1 - a)) / outA};
        p.A = outA;
    }
    // Rows of B, G, R, A bytes, top-down.
    std::vector<uint8_t> Bgra() const
    {
        std::vector<uint8_t> out(Px.size() * 4);
        for (size_t i = 0; i < Px.size(); ++i) {
            out[i * 4] = Byte(Px[i].C.b);
            out[i * 4 + 1] = Byte(Px[i].C.g);
            out[i * 4 + 2] = Byte(Px[i].C.r);
            out[i * 4 + 3] = Byte(Px[i].A * 255);
        }
        return out;
    }
    int W, H;

private:
    struct Pixel {
        Color C{0, 0, 0};
        double A = 0;
    };
    static uint8_t Byte(double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }
    std::vector<Pixel> Px;
};

bool InRoundedRect(double x, double y, double left, double top, double right, double bottom, double radius)
{
    if (x < left || x >= right || y < top || y >= bottom)
        return false;
    double cx = std::clamp(x, left + radius, right - radius);
    double cy = std::clamp(y, top + radius, bottom - radius);
    double dx = x - cx, dy = y - cy;
    return dx * dx + dy * dy <= radius * radius;
}

double SegmentDistance(double x, double y, double x0, double y0, double x1, double y1)
{
    double vx = x1 - x0, vy = y1 - y0;
    double t = std::clamp(((x - x0) * vx + (y - y0) * vy) / (vx * vx + vy * vy), 0.0, 1.0);
    double dx = x - (x0 + t * vx), dy = y - (y0 + t * vy);
    return std::sqrt(dx * dx + dy * dy);
}

// The panel's colours: a dark-blue gradient from top to bottom.
const Color GradientTop{28, 44, 76};
const Color GradientBottom{10, 18, 38};
const Color Edge{70, 98, 148};
const Color Accent{112, 164, 232};
const Color Glyph{218, 228, 242};

Color GradientAt(double y, double height) { return Mix(GradientTop, GradientBottom, y / height); }

// 600 x 290 with rounded, transparent corners; the about box's carries the
// product's mark: a ring around five waveform bars.
Canvas Background(bool logo)
{
    Canvas c(600, 290);
    const double r = 18;
    c.PaintRows([&](double y) { return GradientAt(y, c.H); }, 1.0,
                [&](double px, double py) { return InRoundedRect(px, py, 0, 0, 600, 290, r); });
    // A thin lighter edge just inside the outline.
    c.Paint(Edge, 0.9, [&](double px, double py) {
        return InRoundedRect(px, py, 0, 0, 600, 290, r) && !InRoundedRect(px, py, 1.5, 1.5, 598.5, 288.5, r - 1.5);
    });
    if (logo) {
        c.Paint(Accent, 1.0, [](double px, double py) {
            double d = std::hypot(px - 300, py - 74);
            return d >= 30 && d <= 35;
        });
        const double heights[] = {12, 26, 40, 26, 12};
        for (int i = 0; i < 5; ++i) {
            double x0 = 300 - 22 + i * 9;
            c.Paint(Accent, 1.0, [&](double px, double py) {
                return InRoundedRect(px, py, x0, 74 - heights[i] / 2, x0 + 5, 74 + heights[i] / 2, 2.5);
            });
        }
    } else {
        // A separator under the title.
        c.Paint(Edge, 0.8, [](double px, double py) { return px >= 60 && px < 540 && py >= 94 && py < 95.5; });
    }
    return c;
}

// A 29 x 29 button glyph over the gradient at the buttons' height.
Canvas ButtonGlyph(bool close)
{
    Canvas c(29, 29);
    c.PaintRows([](double y) { return GradientAt(17 + y, 290); }, 1.0, [](double, double) { return true; });
    c.Paint(Edge, 1.0, [](double px, double py) {
        double d = std::hypot(px - 14.5, py - 14.5);
        return d >= 11 && d <= 12.5;
    });
    if (close) {
        c.Paint(Glyph, 1.0, [](double px, double py) {
            return SegmentDistance(px, py, 9.5, 9.5, 19.5, 19.5) <= 1.3 ||
                   SegmentDistance(px, py, 19.5, 9.5, 9.5, 19.5) <= 1.3;
        });
    } else {
        c.Paint(Glyph, 1.0, [](double px, double py) { return std::hypot(px - 14.5, py - 8.8) <= 1.9; });
        c.Paint(Glyph, 1.0, [](double px, double py) { return InRoundedRect(px, py, 13, 12.5, 16, 21.5, 1.0); });
    }
    return c;
}

Canvas Icon()
{
    Canvas c(32, 32);
    c.Paint(Color{36, 104, 196}, 1.0, [](double px, double py) { return InRoundedRect(px, py, 1, 1, 31, 31, 7); });
    const double heights[] = {8, 16, 22, 16, 8};
    for (int i = 0; i < 5; ++i) {
        double x0 = 7 + i * 4;
        c.Paint(Color{255, 255, 255}, 1.0, [&](double px, double py) {
            return InRoundedRect(px, py, x0, 16 - heights[i] / 2, x0 + 2.6, 16 + heights[i] / 2, 1.3);
        });
    }
    return c;
}

std::vector<uint8_t> Png(const Canvas& c)
{
    std::vector<uint8_t> rows = c.Bgra();
    std::vector<uint8_t> file;
    if (!gdi::EncodePng(c.W, c.H, rows.data(), c.W * 4, true, &file)) {
        std::fprintf(stderr, "makeres: PNG encoding failed\n");
        std::exit(1);
    }
    return file;
}

// A 24-bit bottom-up DIB as the resource section keeps bitmaps: the header,
// then rows padded to four bytes.
std::vector<uint8_t> Dib(const Canvas& c)
{
    std::vector<uint8_t> rows = c.Bgra();
    BITMAPINFOHEADER h{};
    h.biSize = sizeof(h);
    h.biWidth = c.W;
    h.biHeight = c.H;
    h.biPlanes = 1;
    h.biBitCount = 24;
    h.biCompression = BI_RGB;
    size_t stride = ((static_cast<size_t>(c.W) * 3 + 3) / 4) * 4;
    h.biSizeImage = static_cast<DWORD>(stride * c.H);
    std::vector<uint8_t> out(sizeof(h) + h.biSizeImage, 0);
    std::memcpy(out.data(), &h, sizeof(h));
    for (int y = 0; y < c.H; ++y) {
        uint8_t* dst = out.data() + sizeof(h) + stride * (c.H - 1 - y);
        for (int x = 0; x < c.W; ++x)
            std::memcpy(dst + x * 3, &rows[(static_cast<size_t>(y) * c.W + x) * 4], 3);
    }
    return out;
}

// In-memory templates in the resource compiler's layout.
class Template {
public:
    void Word(WORD w) { Bytes.push_back(w & 0xFF), Bytes.push_back(w >> 8); }
    void Dword(DWORD d) { Word(d & 0xFFFF), Word(d >> 16); }
    void Text(const char16_t* t)
    {
        for (; *t != 0; ++t)
            Word(*t);
        Word(0);
    }
    void AlignDword()
    {
        while (Bytes.size() % 4 != 0)
            Bytes.push_back(0);
    }
    std::vector<uint8_t> Bytes;
};

struct Item {
    WORD Atom;          // 0x0080 Button, 0x0082 Static, 0x0085 ComboBox
    DWORD Style;
    WORD Id;
};

// Every control exists in the template; the code places them.
std::vector<uint8_t> Dialog(const std::vector<Item>& items)
{
    Template t;
    t.Dword(WS_POPUP | WS_VISIBLE | DS_SETFONT);
    t.Dword(WS_EX_APPWINDOW);
    t.Word(static_cast<WORD>(items.size()));
    for (int i = 0; i < 4; ++i)
        t.Word(0);      // x, y, cx, cy: placed by code
    t.Word(0);          // no menu
    t.Word(0);          // the dialog class
    t.Text(u"");        // the title is set by code
    t.Word(10);         // "MS Shell Dlg" 10 pt
    t.Text(u"MS Shell Dlg");
    for (const Item& item : items) {
        t.AlignDword();
        t.Dword(item.Style | WS_CHILD | WS_VISIBLE);
        t.Dword(0);
        for (int i = 0; i < 4; ++i)
            t.Word(0);
        t.Word(item.Id);
        t.Word(0xFFFF);
        t.Word(item.Atom);
        t.Word(0);      // no title
        t.Word(0);      // no creation data
    }
    return t.Bytes;
}

std::vector<uint8_t> TrayMenu()
{
    Template t;
    t.Word(0);      // MENUITEMTEMPLATEHEADER
    t.Word(0);
    t.Word(MF_POPUP | MF_END);
    t.Text(u"File");
    t.Word(0);
    t.Word(ID_TRAY_OPEN);
    t.Text(u"Open(&O)");
    t.Word(MF_END);
    t.Word(ID_TRAY_EXIT);
    t.Text(u"Exit(&X)");
    return t.Bytes;
}

struct Resource {
    std::string Type;   // C++ expression of the type
    int Id;
    std::string Symbol;
    std::vector<uint8_t> Data;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output.cpp>\n", argv[0]);
        return 2;
    }
    constexpr DWORD Button = BS_PUSHBUTTON | BS_BITMAP | WS_TABSTOP;
    constexpr DWORD List = CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS | WS_TABSTOP | WS_VSCROLL;
    std::vector<Item> panel = {
        {0x0080, Button, IDC_CLOSE_BUTTON},     {0x0080, Button, IDC_ABOUT_BUTTON},
        {0x0082, SS_CENTER, IDC_TITLE},         {0x0082, SS_LEFT, IDC_BUFFER_LABEL},
        {0x0082, SS_LEFT, IDC_RATE_LABEL},      {0x0082, SS_LEFT, IDC_FORMAT_LABEL},
        {0x0085, List, IDC_BUFFER_LIST},        {0x0085, List, IDC_RATE_LIST},
        {0x0085, List, IDC_FORMAT_LIST},
    };
    std::vector<Item> about = {
        {0x0080, Button, IDC_CLOSE_BUTTON},        {0x0082, SS_CENTER, IDC_ABOUT_PRODUCT},
        {0x0082, SS_CENTER, IDC_ABOUT_VERSION},    {0x0082, SS_CENTER, IDC_ABOUT_BUILT},
        {0x0082, SS_CENTER, IDC_ABOUT_COPYRIGHT},  {0x0082, SS_CENTER, IDC_ABOUT_TECHNOLOGY},
    };
    std::vector<Resource> resources = {
        {"RT_DIALOG", IDD_ABOUTBOX, "AboutTemplate", Dialog(about)},
        {"RT_DIALOG", IDD_PANEL, "PanelTemplate", Dialog(panel)},
        {"FENLOW_RT_ICONIMAGE", IDR_MAINFRAME, "MainIcon", Png(Icon())},
        {"RT_MENU", IDR_TRAYMENU, "TrayMenu", TrayMenu()},
        {"WTEXT(\"PNG\")", IDB_PANEL_BACKGROUND, "PanelBackground", Png(Background(false))},
        {"WTEXT(\"PNG\")", IDB_ABOUT_BACKGROUND, "AboutBackground", Png(Background(true))},
        {"RT_BITMAP", IDB_CLOSE, "CloseGlyph", Dib(ButtonGlyph(true))},
        {"RT_BITMAP", IDB_INFO, "InfoGlyph", Dib(ButtonGlyph(false))},
    };

    std::string out;
    out += "// Generated by qvfl7asiocpl_makeres from controlpanel/res/makeres.cpp: do not edit.\n";
    out += "#include <windows.h>\n#include <winres.h>\n\nnamespace {\n\n";
    for (const Resource& r : resources) {
        out += "alignas(4) const unsigned char " + r.Symbol + "[] = {";
        for (size_t i = 0; i < r.Data.size(); ++i) {
            if (i % 16 == 0)
                out += "\n   ";
            char hex[8];
            std::snprintf(hex, sizeof(hex), " 0x%02X,", r.Data[i]);
            out += hex;
        }
        out += "\n};\n\n";
    }
    out += "const FENLOW_RESOURCE Entries[] = {\n";
    for (const Resource& r : resources)
        out += "    {" + r.Type + ", MAKEINTRESOURCEW(" + std::to_string(r.Id) + "), " + r.Symbol + ", sizeof(" +
               r.Symbol + ")},\n";
    out += "};\n\n}  // namespace\n\n";
    out += "extern \"C\" __attribute__((visibility(\"default\"))) const FENLOW_RESOURCE_TABLE FenlowResources;\n";
    out += "const FENLOW_RESOURCE_TABLE FenlowResources = {sizeof(Entries) / sizeof(Entries[0]), Entries};\n";

    std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
    file << out;
    return file ? 0 : 1;
}
