// Fonts through FreeType, internal to the area: the face a LOGFONTW maps
// to at its pixel size, its metrics and the glyph runs drawn with it.
#pragma once

#include <string>
#include <vector>

#include "gdi/gdiobj.h"

namespace gdi {

struct FontMetrics {
    LONG Em = 0;            // character height in pixels
    LONG Ascent = 0;
    LONG Descent = 0;
    LONG AveCharWidth = 0;
    LONG MaxCharWidth = 0;
    LONG Height() const { return Ascent + Descent; }
};

// The text run of a DC's selected font. Under GdiLock.
class TextRun {
public:
    TextRun(DCObject* dc, const WCHAR* text, int count);

    const FontMetrics& Metrics() const { return Metrics_; }
    // Advance of every code unit (0 for the second half of a surrogate pair).
    const std::vector<LONG>& Advances() const { return Advance; }
    LONG Width() const;

    // Draws the glyphs with their pen starting at (x, baseline), surface
    // coordinates, in colour, inside clip; dx (optional) replaces the
    // advances. Underline and strike-out follow the font.
    void Draw(Surface& s, const Region& clip, LONG x, LONG baseline, COLORREF color, const INT* dx) const;

private:
    struct FaceSize* Face = nullptr;
    FontMetrics Metrics_;
    std::u32string Points;
    std::vector<int> PointOfUnit;   // code point index per code unit, -1 for a trailing surrogate
    std::vector<LONG> Advance;
    LOGFONTW Log{};
};

// The metrics of the DC's selected font. Under GdiLock.
FontMetrics DCFontMetrics(DCObject* dc);

void CountMissingFont();

}  // namespace gdi
