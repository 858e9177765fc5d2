// Fonts and text output through FreeType.
//
// Every face name maps to the machine's one sans-serif family (DejaVu Sans
// from fonts-dejavu-core): regular, bold from FW_SEMIBOLD on, oblique for
// italic. Sizes follow the platform's rules: a negative lfHeight is the
// character (em) height in pixels, a positive one the cell height
// (ascent + descent from the face's Windows metrics). Glyphs are hinted,
// anti-aliased coverage blended over the surface in the text colour.
#include "gdi/text.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include "gdi/gdi.h"

namespace gdi {

// One rendered code point at one pixel size. Left and Top are FreeType's bitmap bearings: Draw
// puts column 0 at pen + Left and row 0 at baseline - Top, so a larger Top lies higher. Cover
// holds Width * Rows coverage bytes with no padding between rows. A glyph with no bitmap keeps
// Width and Rows at 0, which makes Draw's loops skip it while its Advance still moves the pen.
struct Glyph {
    LONG Left = 0;
    LONG Top = 0;
    LONG Width = 0;
    LONG Rows = 0;
    LONG Advance = 0;
    std::vector<uint8_t> Cover;
};

// A font file opened at one em size, with the glyphs rendered from it so far. FontState owns these
// through unique_ptr and a TextRun only borrows the pointer, so whatever empties FontState::Faces
// ends the use of every run made before it.
struct FaceSize {
    FT_Face Face = nullptr;     // null: no font file, fixed metrics, nothing drawn
    FontMetrics Metrics;
    std::map<char32_t, Glyph> Glyphs;

    ~FaceSize()
    {
        if (Face != nullptr)
            FT_Done_Face(Face);
    }
    // Renders on first use and caches. The reference stays valid while later glyphs are added,
    // because std::map does not move its nodes.
    const Glyph& Get(char32_t cp);
};

namespace {

constexpr LONG DefaultEm = 12;      // lfHeight 0
// Upper bound for the em, which also bounds the glyph bitmaps that one request can make the cache
// hold.
constexpr LONG MaxEm = 2000;

const char* const FontDirectories[] = {"/usr/share/fonts/truetype/dejavu/", "/usr/share/fonts/dejavu/",
                                       "/usr/share/fonts/TTF/"};
// Indexed by the style bits Resolve builds: 1 is bold, 2 is oblique, 3 is both. The order has to
// match those bits.
const char* const StyleFiles[4] = {"DejaVuSans.ttf", "DejaVuSans-Bold.ttf", "DejaVuSans-Oblique.ttf",
                                   "DejaVuSans-BoldOblique.ttf"};

// Process-wide font state. It has no lock of its own; the entry points in this file take GdiLock
// before they reach it.
struct FontState {
    FT_Library Library = nullptr;
    // Remembers a failed FT_Init_FreeType, so that it is tried once and not again for every
    // string.
    bool LibraryFailed = false;
    bool Overridden = false;
    // Used only while Overridden is set. It then stands for all four styles, so bold and italic
    // requests draw with the same file.
    std::filesystem::path Override;
    // Keyed by file path and em size. Requests without a usable file share the empty path, so they
    // differ by size only.
    std::map<std::pair<std::string, LONG>, std::unique_ptr<FaceSize>> Faces;
};

FontState& F()
{
    // Built on the first call, so code that runs during static initialisation can already use it.
    static FontState state;
    return state;
}

FT_Library Library()
{
    FontState& f = F();
    if (f.Library == nullptr && !f.LibraryFailed && FT_Init_FreeType(&f.Library) != 0) {
        // Keeps a null handle as the one sign of failure that callers have to test.
        f.Library = nullptr;
        f.LibraryFailed = true;
    }
    return f.Library;
}

// The file of a style (bit 0 bold, bit 1 italic); empty when there is none.
std::string FontFile(int style)
{
    FontState& f = F();
    std::error_code ec;
    if (f.Overridden)
        return std::filesystem::exists(f.Override, ec) ? f.Override.string() : std::string();
    // Tries the exact style first, then drops bold but keeps italic, then falls back to regular.
    // Style 3 tries files 3, 2, 0; style 1 tries 1, 0, 0. Each style goes through all directories
    // before the next one is tried, so a matching style in a later directory wins over a plainer
    // one in an earlier directory.
    for (int s : {style, style & 2 ? 2 : 0, 0}) {
        for (const char* dir : FontDirectories) {
            std::filesystem::path p = std::filesystem::path(dir) / StyleFiles[s];
            if (std::filesystem::exists(p, ec))
                return p.string();
        }
    }
    return std::string();
}

// The face's Windows cell metrics in font units.
void CellUnits(FT_Face face, LONG* ascent, LONG* descent)
{
    // A font may lack the OS/2 table or leave both Windows values at 0. The face's general
    // ascender and descender stand in then; FreeType gives the descender as a negative number
    // below the baseline, hence the sign change.
    auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
    if (os2 != nullptr && os2->usWinAscent + os2->usWinDescent > 0) {
        *ascent = os2->usWinAscent;
        *descent = os2->usWinDescent;
    } else {
        *ascent = face->ascender;
        *descent = -face->descender;
    }
}

// Converts font units to pixels, rounded to nearest: 1900 units at em 16 with 2048 units per em
// give 14.84, so 15. The product is formed in double, so it cannot overflow a LONG.
LONG Scale(LONG units, LONG em, LONG upem) { return static_cast<LONG>(std::lround(double(units) * em / upem)); }

// Units of a font file (units per em, Windows cell ascent and descent);
// false when it cannot be opened.
struct FileUnits {
    bool Ok = false;
    LONG Upem = 100;
    LONG Ascent = 93;       // proportions used without a font file
    LONG Descent = 24;
};

// Opens the file once to read its proportions and caches them by path, failures included. A failed
// or empty path gives the default 100/93/24 proportions with Ok false. The returned reference
// stays valid as the map grows.
const FileUnits& Units(const std::string& file)
{
    static std::map<std::string, FileUnits> cache;
    auto it = cache.find(file);
    if (it != cache.end())
        return it->second;
    FileUnits u;
    FT_Face probe = nullptr;
    // The empty path is a normal input here: it is what Resolve passes when there is no library or
    // no font file.
    if (!file.empty() && Library() != nullptr && FT_New_Face(Library(), file.c_str(), 0, &probe) == 0) {
        u.Ok = true;
        u.Upem = probe->units_per_EM;
        CellUnits(probe, &u.Ascent, &u.Descent);
        FT_Done_Face(probe);
    }
    return cache.emplace(file, u).first->second;
}

// Maps a LOGFONTW to its cached FaceSize, creating it when needed. The result is not null: without
// a usable file it is a face with fixed metrics that draws no glyphs. Only weight, italic and
// height take part; underline and strike-out are left to TextRun::Draw.
FaceSize* Resolve(const LOGFONTW& log)
{
    FontState& f = F();
    int style = (log.lfWeight >= FW_SEMIBOLD ? 1 : 0) | (log.lfItalic ? 2 : 0);
    std::string file = Library() == nullptr ? std::string() : FontFile(style);
    const FileUnits& units = Units(file);
    // Clearing the path lets all unusable files share one set of fallback entries. The units
    // reference is unaffected, as it points into the cache.
    if (!units.Ok)
        file.clear();
    LONG em = DefaultEm;
    if (log.lfHeight < 0)
        em = -log.lfHeight;
    else if (log.lfHeight > 0)
        em = std::max<LONG>(1, static_cast<LONG>(std::lround(double(log.lfHeight) * units.Upem /
                                                             (units.Ascent + units.Descent))));
    em = std::clamp<LONG>(em, 1, MaxEm);
    auto key = std::make_pair(file, em);
    auto it = f.Faces.find(key);
    if (it != f.Faces.end())
        return it->second.get();
    auto face = std::make_unique<FaceSize>();
    FontMetrics& m = face->Metrics;
    m.Em = em;
    FT_Face ft = nullptr;
    // Opening and sizing must both succeed. When only the sizing fails, ft is already open and the
    // else branch has to close it, since face->Face was not set and the destructor would not.
    if (!file.empty() && FT_New_Face(Library(), file.c_str(), 0, &ft) == 0 &&
        FT_Set_Pixel_Sizes(ft, 0, static_cast<FT_UInt>(em)) == 0) {
        face->Face = ft;
        m.Ascent = Scale(units.Ascent, em, units.Upem);
        m.Descent = Scale(units.Descent, em, units.Upem);
        auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(ft, FT_SFNT_OS2));
        m.AveCharWidth = os2 != nullptr ? Scale(os2->xAvgCharWidth, em, units.Upem) : em / 2;
        // FreeType sizes are in 1/64 pixel; adding 32 before the shift rounds to nearest, so 672
        // (10.5 pixels) becomes 11.
        m.MaxCharWidth = static_cast<LONG>((ft->size->metrics.max_advance + 32) >> 6);
    } else {
        if (ft != nullptr)
            FT_Done_Face(ft);
        m.Ascent = static_cast<LONG>(std::lround(em * 0.93));
        m.Descent = static_cast<LONG>(std::lround(em * 0.24));
        m.AveCharWidth = std::max<LONG>(1, em / 2);
        m.MaxCharWidth = em;
    }
    // Taken before the move, which leaves face empty.
    FaceSize* raw = face.get();
    f.Faces.emplace(key, std::move(face));
    return raw;
}

// Mixes one pixel towards the text colour by cover out of 255. The caller has to keep x and y
// inside the surface, and color must already be in the surface's channel order.
void Blend(Surface& s, LONG x, LONG y, uint32_t color, uint32_t cover)
{
    uint32_t d = GetPixelValue(s, x, y);
    uint32_t out = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        int dc = (d >> shift) & 0xFF;
        int sc = (color >> shift) & 0xFF;
        // The 127 takes the sign of the difference, so the truncating division rounds to nearest
        // in both directions. From 200 to 0 at cover 128: (-25600 - 127) / 255 = -100, giving 100.
        // Cover 255 gives exactly the text colour.
        int c = dc + ((sc - dc) * static_cast<int>(cover) + (sc >= dc ? 127 : -127)) / 255;
        out |= static_cast<uint32_t>(std::clamp(c, 0, 255)) << shift;
    }
    // Text leaves alpha 0, as the platform's does.
    PutPixelValue(s, x, y, out);
}

}  // namespace

const Glyph& FaceSize::Get(char32_t cp)
{
    auto it = Glyphs.find(cp);
    if (it != Glyphs.end())
        return it->second;
    // A glyph that cannot be loaded is stored as this empty one, with advance 0, so the load is
    // not tried again.
    Glyph g;
    if (cp < 0x20) {
        // Line and tab characters take no room in a run; callers lay them out.
    } else if (Face == nullptr) {
        // Without a font, text still takes up room: em 14 advances 7.7, rounded to 8. Extents and
        // layout therefore keep working although no glyph is drawn.
        g.Advance = std::max<LONG>(1, static_cast<LONG>(std::lround(Metrics.Em * 0.55)));
    } else {
        // Index 0 means the font has no such character; it is loaded all the same and gives the
        // font's missing-glyph shape.
        FT_UInt index = FT_Get_Char_Index(Face, cp);
        if (FT_Load_Glyph(Face, index, FT_LOAD_RENDER | FT_LOAD_TARGET_NORMAL) == 0) {
            FT_GlyphSlot slot = Face->glyph;
            g.Advance = static_cast<LONG>((slot->advance.x + 32) >> 6);
            g.Left = slot->bitmap_left;
            g.Top = slot->bitmap_top;
            // Only 8-bit grey bitmaps are copied. Another pixel mode leaves the bearings and the
            // advance but no coverage.
            if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
                g.Width = static_cast<LONG>(slot->bitmap.width);
                g.Rows = static_cast<LONG>(slot->bitmap.rows);
                g.Cover.resize(static_cast<size_t>(g.Width) * g.Rows);
                // Copies row by row because the source pitch can differ from the width. The copy
                // itself is needed because the face's glyph slot is overwritten by the next load.
                for (LONG r = 0; r < g.Rows; ++r)
                    std::memcpy(g.Cover.data() + static_cast<size_t>(r) * g.Width,
                                slot->bitmap.buffer + static_cast<ptrdiff_t>(r) * slot->bitmap.pitch,
                                static_cast<size_t>(g.Width));
            }
        }
    }
    return Glyphs.emplace(cp, std::move(g)).first->second;
}

// Decodes UTF-16 into code points and measures them. PointOfUnit and Advance each get one entry
// per code unit, which lets dx arrays and callers keep counting in units. A negative count gives
// an empty run, and text is not read when count is 0.
TextRun::TextRun(DCObject* dc, const WCHAR* text, int count)
{
    auto* font = dynamic_cast<FontObject*>(Find(dc->State.Font));
    if (font != nullptr)
        Log = font->Log;
    else
        Log.lfHeight = 16;
    Face = Resolve(Log);
    Metrics_ = Face->Metrics;
    Advance.assign(static_cast<size_t>(std::max(count, 0)), 0);
    for (int i = 0; i < count; ++i) {
        char32_t cp = text[i];
        // A pair is joined only when both halves lie within count. A lone surrogate falls through
        // and is treated as a code point of its own.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < count && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // For D83D DE00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            PointOfUnit.push_back(static_cast<int>(Points.size()));
            PointOfUnit.push_back(-1);
            Points.push_back(cp);
            Advance[static_cast<size_t>(i)] = Face->Get(cp).Advance;
            // Skips the second half, whose Advance stays at the 0 it was assigned above.
            ++i;
            continue;
        }
        PointOfUnit.push_back(static_cast<int>(Points.size()));
        Points.push_back(cp);
        Advance[static_cast<size_t>(i)] = Face->Get(cp).Advance;
    }
}

LONG TextRun::Width() const
{
    LONG w = 0;
    for (LONG a : Advance)
        w += a;
    return w;
}

void TextRun::Draw(Surface& s, const Region& clip, LONG x, LONG baseline, COLORREF color, const INT* dx) const
{
    if (Face->Face == nullptr && !Points.empty()) {
        CountMissingFont();
    }
    uint32_t c = FromColorRef(color);
    // Cutting a copy of the clip down to the surface is what keeps Blend inside the pixel buffer;
    // neither the glyph loops nor Blend check bounds themselves.
    Region area = clip;
    area.Intersect(s.Bounds());
    LONG pen = x;
    LONG start = x;
    for (size_t unit = 0; unit < PointOfUnit.size(); ++unit) {
        int index = PointOfUnit[unit];
        if (index < 0)
            continue;
        const Glyph& g = Face->Get(Points[static_cast<size_t>(index)]);
        for (LONG r = 0; r < g.Rows; ++r) {
            LONG py = baseline - g.Top + r;
            for (LONG col = 0; col < g.Width; ++col) {
                uint8_t cover = g.Cover[static_cast<size_t>(r) * g.Width + col];
                LONG px = pen + g.Left + col;
                if (cover != 0 && area.Contains(px, py))
                    Blend(s, px, py, c, cover);
            }
        }
        pen += dx != nullptr ? dx[unit] : Advance[unit];
    }
    // Line positions scale with the em: at em 32 the lines are 2 pixels thick and the underline
    // starts 3 below the baseline. Both run from the start to the final pen position, so they also
    // cover blanks.
    LONG thickness = std::max<LONG>(1, Metrics_.Em / 16);
    if (Log.lfUnderline)
        FillSurface(s, area, RECT{start, baseline + std::max<LONG>(1, Metrics_.Em / 10), pen,
                                  baseline + std::max<LONG>(1, Metrics_.Em / 10) + thickness}, c);
    if (Log.lfStrikeOut)
        FillSurface(s, area, RECT{start, baseline - Metrics_.Ascent / 3, pen, baseline - Metrics_.Ascent / 3 + thickness},
                    c);
}

FontMetrics DCFontMetrics(DCObject* dc)
{
    // An empty run is enough: it resolves the face without reading the null text.
    TextRun run(dc, nullptr, 0);
    return run.Metrics();
}

// Tests the regular style by really opening the file, since a file that exists may still not be a
// font FreeType can read.
bool FontAvailable()
{
    GdiLock hold;
    if (Library() == nullptr)
        return false;
    std::string file = FontFile(0);
    if (file.empty())
        return false;
    FT_Face face = nullptr;
    if (FT_New_Face(Library(), file.c_str(), 0, &face) != 0)
        return false;
    FT_Done_Face(face);
    return true;
}

void SetFontFile(const std::filesystem::path& regular)
{
    GdiLock hold;
    FontState& f = F();
    // Frees every cached face, so no TextRun may still be in use when this is called.
    f.Faces.clear();
    // An empty path ends the override and goes back to searching the font directories.
    f.Overridden = !regular.empty();
    f.Override = regular;
}

}  // namespace gdi

using namespace gdi;

namespace {

// Where a run starts for TextOutW's alignment; returns the pen x and baseline.
void AlignRun(DCObject* dc, LONG x, LONG y, LONG width, const FontMetrics& m, LONG* penX, LONG* baseline)
{
    UINT align = dc->State.TextAlign;
    // The alignment values share bits: TA_CENTER contains TA_RIGHT's bit and TA_BASELINE contains
    // TA_BOTTOM's. The wider value therefore has to be compared in full first, or centred text
    // would be placed as right-aligned.
    if ((align & TA_CENTER) == TA_CENTER)
        x -= width / 2;
    else if (align & TA_RIGHT)
        x -= width;
    if ((align & TA_BASELINE) == TA_BASELINE)
        *baseline = y;
    else if (align & TA_BOTTOM)
        *baseline = y - m.Descent;
    else
        *baseline = y + m.Ascent;
    *penX = x;
}

// Common body of TextOutW and ExtTextOutW. The order matters: rectangle fill, clip, alignment,
// text background, glyphs; each step paints over or narrows the one before.
BOOL Output(HDC hdc, int x, int y, UINT options, const RECT* rect, LPCWSTR text, int count, const INT* dx)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    if (count < 0 || (count > 0 && text == nullptr)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Surface* s = dc->Target();
    if (s == nullptr)
        return FALSE;
    Region clip = dc->EffectiveClip();
    // The rectangle counts only when a flag asks for it. The fill uses the DC's own clip; the
    // rectangle joins the clip only afterwards, for the text and its background.
    if (rect != nullptr && (options & (ETO_OPAQUE | ETO_CLIPPED))) {
        RECT r{dc->SurfaceX(rect->left), dc->SurfaceY(rect->top), dc->SurfaceX(rect->right),
               dc->SurfaceY(rect->bottom)};
        if (options & ETO_OPAQUE)
            FillSurface(*s, clip, r, FromColorRef(dc->State.BkColor));
        if (options & ETO_CLIPPED)
            clip.Intersect(r);
    }
    TextRun run(dc, text, count);
    LONG width = 0;
    if (dx != nullptr) {
        for (int i = 0; i < count; ++i)
            width += dx[i];
    } else {
        width = run.Width();
    }
    bool updateCp = (dc->State.TextAlign & TA_UPDATECP) != 0;
    // With TA_UPDATECP the passed x and y are ignored in favour of the DC's current position,
    // which is moved on after drawing, so left-aligned calls continue one another.
    if (updateCp) {
        x = dc->State.Position.x;
        y = dc->State.Position.y;
    }
    LONG pen, baseline;
    AlignRun(dc, x, y, width, run.Metrics(), &pen, &baseline);
    LONG sx = dc->SurfaceX(pen);
    LONG sBase = dc->SurfaceY(baseline);
    if (dc->State.BkMode == OPAQUE && count > 0)
        FillSurface(*s, clip, RECT{sx, sBase - run.Metrics().Ascent, sx + width, sBase + run.Metrics().Descent},
                    FromColorRef(dc->State.BkColor));
    run.Draw(*s, clip, sx, sBase, dc->State.TextColor, dx);
    if (updateCp)
        dc->State.Position.x = pen + width;
    return TRUE;
}

}  // namespace

extern "C" {

HFONT WINAPI CreateFontIndirectW(const LOGFONTW* lplf)
{
    if (lplf == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto f = std::make_unique<FontObject>();
    f->Log = *lplf;
    // The caller's array may lack a terminator; GetTextFaceW and others read the name as a string.
    f->Log.lfFaceName[LF_FACESIZE - 1] = 0;
    return static_cast<HFONT>(Insert(std::move(f)));
}

HFONT WINAPI CreateFontW(int cHeight, int cWidth, int cEscapement, int cOrientation, int cWeight, DWORD bItalic,
                         DWORD bUnderline, DWORD bStrikeOut, DWORD iCharSet, DWORD iOutPrecision,
                         DWORD iClipPrecision, DWORD iQuality, DWORD iPitchAndFamily, LPCWSTR pszFaceName)
{
    // Starts zeroed, so the name loop below, which stops after LF_FACESIZE - 1 characters, leaves
    // a terminator.
    LOGFONTW lf{};
    lf.lfHeight = cHeight;
    lf.lfWidth = cWidth;
    lf.lfEscapement = cEscapement;
    lf.lfOrientation = cOrientation;
    lf.lfWeight = cWeight;
    lf.lfItalic = static_cast<BYTE>(bItalic != 0);
    lf.lfUnderline = static_cast<BYTE>(bUnderline != 0);
    lf.lfStrikeOut = static_cast<BYTE>(bStrikeOut != 0);
    lf.lfCharSet = static_cast<BYTE>(iCharSet);
    lf.lfOutPrecision = static_cast<BYTE>(iOutPrecision);
    lf.lfClipPrecision = static_cast<BYTE>(iClipPrecision);
    lf.lfQuality = static_cast<BYTE>(iQuality);
    lf.lfPitchAndFamily = static_cast<BYTE>(iPitchAndFamily);
    for (int i = 0; pszFaceName != nullptr && pszFaceName[i] != 0 && i < LF_FACESIZE - 1; ++i)
        lf.lfFaceName[i] = pszFaceName[i];
    return CreateFontIndirectW(&lf);
}

BOOL WINAPI GetTextMetricsW(HDC hdc, LPTEXTMETRICW lptm)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    if (lptm == nullptr) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    FontMetrics m = DCFontMetrics(dc);
    auto* font = dynamic_cast<FontObject*>(Find(dc->State.Font));
    *lptm = TEXTMETRICW{};
    lptm->tmHeight = m.Height();
    lptm->tmAscent = m.Ascent;
    lptm->tmDescent = m.Descent;
    // The part of the cell beyond the em: a 16-pixel cell around em 14 gives 2.
    lptm->tmInternalLeading = std::max<LONG>(0, m.Height() - m.Em);
    lptm->tmAveCharWidth = m.AveCharWidth;
    lptm->tmMaxCharWidth = m.MaxCharWidth;
    // A LOGFONTW weight of 0 means no preference and is reported as normal.
    lptm->tmWeight = font != nullptr && font->Log.lfWeight != 0 ? font->Log.lfWeight : FW_NORMAL;
    lptm->tmDigitizedAspectX = 96;
    lptm->tmDigitizedAspectY = 96;
    lptm->tmFirstChar = 0x20;
    lptm->tmLastChar = 0xFFFC;
    lptm->tmDefaultChar = 0x1F;
    lptm->tmBreakChar = 0x20;
    lptm->tmItalic = font != nullptr ? font->Log.lfItalic : 0;
    lptm->tmUnderlined = font != nullptr ? font->Log.lfUnderline : 0;
    lptm->tmStruckOut = font != nullptr ? font->Log.lfStrikeOut : 0;
    lptm->tmPitchAndFamily = VARIABLE_PITCH | FF_SWISS | 0x04;    // TMPF_TRUETYPE
    lptm->tmCharSet = DEFAULT_CHARSET;
    return TRUE;
}

BOOL WINAPI GetTextExtentPoint32W(HDC hdc, LPCWSTR lpString, int c, LPSIZE psizl)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return FALSE;
    if (psizl == nullptr || c < 0 || (c > 0 && lpString == nullptr)) {
        SetError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    TextRun run(dc, lpString, c);
    psizl->cx = run.Width();
    // The height is that of the font's cell, so an empty string still reports a line height with
    // width 0.
    psizl->cy = run.Metrics().Height();
    return TRUE;
}

// Returns the name the font was created with, not the family that is drawn. Counts include the
// terminator: a null buffer asks for the size needed, and a short one gets a cut but terminated
// name. With 11 characters and c = 5, four are copied and 5 is returned.
int WINAPI GetTextFaceW(HDC hdc, int c, LPWSTR lpName)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return 0;
    auto* font = dynamic_cast<FontObject*>(Find(dc->State.Font));
    const WCHAR* face = font != nullptr ? font->Log.lfFaceName : u"";
    int length = 0;
    while (length < LF_FACESIZE && face[length] != 0)
        ++length;
    if (lpName == nullptr)
        return length + 1;
    if (c <= 0)
        return 0;
    int n = std::min(length, c - 1);
    std::memcpy(lpName, face, static_cast<size_t>(n) * sizeof(WCHAR));
    lpName[n] = 0;
    return n + 1;
}

BOOL WINAPI TextOutW(HDC hdc, int x, int y, LPCWSTR lpString, int c)
{
    return Output(hdc, x, y, 0, nullptr, lpString, c, nullptr);
}

BOOL WINAPI ExtTextOutW(HDC hdc, int x, int y, UINT options, const RECT* lprect, LPCWSTR lpString, UINT c,
                        const INT* lpDx)
{
    // A count above INT_MAX turns negative here and Output rejects it as an invalid parameter.
    return Output(hdc, x, y, options, lprect, lpString, static_cast<int>(c), lpDx);
}

}  // extern "C"
