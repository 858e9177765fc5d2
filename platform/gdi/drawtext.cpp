// User32's formatted text (DrawTextW) and focus rectangles.
#include <algorithm>
#include <string>
#include <vector>

#include "gdi/text.h"

namespace gdi {
namespace {

constexpr int TabChars = 8;

struct Line {
    std::u16string Text;
    int Underline = -1;     // index of the character under the prefix '&'
};

// Removes prefix marks: "&x" underlines x, "&&" is one '&'.
Line StripPrefix(std::u16string_view text, bool hide)
{
    Line out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'&' && i + 1 < text.size()) {
            ++i;
            if (text[i] != u'&' && !hide)
                out.Underline = static_cast<int>(out.Text.size());
        } else if (text[i] == u'&') {
            continue;   // a trailing '&' shows nothing
        }
        out.Text.push_back(text[i]);
    }
    return out;
}

LONG RunWidth(DCObject* dc, const std::u16string& text)
{
    TextRun run(dc, text.data(), static_cast<int>(text.size()));
    return run.Width();
}

std::u16string ExpandTabs(DCObject* dc, const std::u16string& text, LONG aveChar)
{
    std::u16string out;
    for (char16_t c : text) {
        if (c != u'\t') {
            out.push_back(c);
            continue;
        }
        LONG tab = std::max<LONG>(1, aveChar * TabChars);
        LONG w = RunWidth(dc, out);
        LONG target = (w / tab + 1) * tab;
        do {
            out.push_back(u' ');
        } while (RunWidth(dc, out) < target);
    }
    return out;
}

// Breaks a paragraph at blanks so that each line fits width; a word wider
// than the width stands on a line of its own.
void Wrap(DCObject* dc, const Line& paragraph, LONG width, std::vector<Line>* lines)
{
    const std::u16string& t = paragraph.Text;
    size_t start = 0;
    while (start <= t.size()) {
        size_t end = t.size();
        if (RunWidth(dc, t.substr(start)) > width) {
            size_t fit = start;
            for (size_t i = start; i <= t.size(); ++i) {
                if (i == t.size() || t[i] == u' ') {
                    if (RunWidth(dc, t.substr(start, i - start)) <= width || fit == start)
                        fit = i;
                    else
                        break;
                }
            }
            end = fit;
        }
        Line line;
        line.Text = t.substr(start, end - start);
        if (paragraph.Underline >= static_cast<int>(start) && paragraph.Underline < static_cast<int>(end))
            line.Underline = paragraph.Underline - static_cast<int>(start);
        lines->push_back(line);
        if (end >= t.size())
            break;
        start = end;
        while (start < t.size() && t[start] == u' ')
            ++start;
    }
}

}  // namespace
}  // namespace gdi

using namespace gdi;

extern "C" {

int WINAPI DrawTextW(HDC hdc, LPCWSTR lpchText, int cchText, LPRECT lprc, UINT format)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hdc);
    if (dc == nullptr)
        return 0;
    if (lprc == nullptr || (lpchText == nullptr && cchText != 0)) {
        SetError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    std::u16string_view text;
    if (lpchText != nullptr)
        text = cchText < 0 ? std::u16string_view(lpchText) : std::u16string_view(lpchText, static_cast<size_t>(cchText));
    FontMetrics m = DCFontMetrics(dc);
    LONG lineHeight = m.Height();
    LONG width = lprc->right - lprc->left;

    // Paragraphs, then lines.
    std::vector<Line> lines;
    auto addParagraph = [&](std::u16string_view p) {
        Line line = (format & DT_NOPREFIX) ? Line{std::u16string(p), -1} : StripPrefix(p, (format & DT_HIDEPREFIX) != 0);
        if (format & DT_EXPANDTABS)
            line.Text = ExpandTabs(dc, line.Text, m.AveCharWidth);
        if ((format & DT_WORDBREAK) && !(format & DT_SINGLELINE))
            Wrap(dc, line, width, &lines);
        else
            lines.push_back(line);
    };
    if (format & DT_SINGLELINE) {
        addParagraph(text);
    } else {
        size_t start = 0;
        for (size_t i = 0; i <= text.size(); ++i) {
            if (i == text.size() || text[i] == u'\n') {
                std::u16string_view p = text.substr(start, i - start);
                if (!p.empty() && p.back() == u'\r')
                    p.remove_suffix(1);
                addParagraph(p);
                start = i + 1;
            }
        }
    }
    LONG total = lineHeight * static_cast<LONG>(lines.size());
    LONG maxWidth = 0;
    for (const Line& l : lines)
        maxWidth = std::max(maxWidth, RunWidth(dc, l.Text));

    if (format & DT_CALCRECT) {
        lprc->right = lprc->left + maxWidth;
        lprc->bottom = lprc->top + total;
        return total;
    }

    LONG top = lprc->top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER)
            top = (lprc->top + lprc->bottom - lineHeight) / 2;
        else if (format & DT_BOTTOM)
            top = lprc->bottom - lineHeight;
    }
    Surface* s = dc->Target();
    if (s == nullptr)
        return 0;
    Region clip = dc->EffectiveClip();
    if (!(format & DT_NOCLIP))
        clip.Intersect(RECT{dc->SurfaceX(lprc->left), dc->SurfaceY(lprc->top), dc->SurfaceX(lprc->right),
                            dc->SurfaceY(lprc->bottom)});
    LONG y = top;
    for (const Line& l : lines) {
        TextRun run(dc, l.Text.data(), static_cast<int>(l.Text.size()));
        LONG w = run.Width();
        LONG x = lprc->left;
        if (format & DT_CENTER)
            x = (lprc->left + lprc->right - w) / 2;
        else if (format & DT_RIGHT)
            x = lprc->right - w;
        LONG sx = dc->SurfaceX(x), sy = dc->SurfaceY(y);
        if (dc->State.BkMode == OPAQUE && !l.Text.empty())
            FillSurface(*s, clip, RECT{sx, sy, sx + w, sy + lineHeight}, FromColorRef(dc->State.BkColor));
        run.Draw(*s, clip, sx, sy + m.Ascent, dc->State.TextColor, nullptr);
        if (l.Underline >= 0) {
            LONG ux = sx;
            const std::vector<LONG>& adv = run.Advances();
            for (int i = 0; i < l.Underline && i < static_cast<int>(adv.size()); ++i)
                ux += adv[static_cast<size_t>(i)];
            LONG uw = l.Underline < static_cast<int>(adv.size()) ? adv[static_cast<size_t>(l.Underline)] : 0;
            LONG uy = sy + m.Ascent + 1;
            FillSurface(*s, clip, RECT{ux, uy, ux + uw, uy + 1}, FromColorRef(dc->State.TextColor));
        }
        y += lineHeight;
    }
    if (format & (DT_VCENTER | DT_BOTTOM))
        return top + total - lprc->top;
    return total;
}

BOOL WINAPI DrawFocusRect(HDC hDC, const RECT* lprc)
{
    GdiLock hold;
    DCObject* dc = LookupDC(hDC);
    if (dc == nullptr || lprc == nullptr)
        return FALSE;
    Surface* s = dc->Target();
    if (s == nullptr)
        return FALSE;
    Region clip = dc->EffectiveClip();
    clip.Intersect(s->Bounds());
    RECT r{dc->SurfaceX(lprc->left), dc->SurfaceY(lprc->top), dc->SurfaceX(lprc->right), dc->SurfaceY(lprc->bottom)};
    // Every other pixel of the frame inverted; drawing it twice removes it.
    auto dot = [&](LONG x, LONG y) {
        if (((x + y) & 1) == 0 && clip.Contains(x, y))
            PutPixelValue(*s, x, y, GetPixelValue(*s, x, y) ^ 0x00FFFFFF);
    };
    for (LONG x = r.left; x < r.right; ++x) {
        dot(x, r.top);
        if (r.bottom - 1 > r.top)
            dot(x, r.bottom - 1);
    }
    for (LONG y = r.top + 1; y < r.bottom - 1; ++y) {
        dot(r.left, y);
        if (r.right - 1 > r.left)
            dot(r.right - 1, y);
    }
    return TRUE;
}

}  // extern "C"
