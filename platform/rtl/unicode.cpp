/*
 * Maps single UTF-16 units between upper and lower case and builds comparison on top of that. Both
 * directions read the same two tables, ranges first and then single pairs, and return a character
 * unchanged if neither lists it. Each unit maps to one unit, so lengths never change.
 * Case-insensitive comparison raises both sides to upper case.
 */
#include "rtl/unicode.h"

namespace rtl {
namespace {

// First and Last bound the upper-case letters, except in alternating ranges, where they enclose
// both cases and First is an upper-case letter.
struct CaseRange {
    char16_t First;     // first upper-case character
    char16_t Last;
    char16_t Delta;     // lower = upper + Delta (ranges of Delta 1 alternate upper, lower)
    bool Alternating;
};

// Upper-case ranges and how to reach their lower-case partners.
constexpr CaseRange CaseTable[] = {
    {u'A', u'Z', 0x20, false},
    {0x00C0, 0x00D6, 0x20, false},
    {0x00D8, 0x00DE, 0x20, false},
    {0x0100, 0x012F, 1, true},
    {0x0132, 0x0137, 1, true},
    {0x0139, 0x0148, 1, true},
    {0x014A, 0x0177, 1, true},
    {0x0179, 0x017E, 1, true},
    {0x0391, 0x03A1, 0x20, false},
    {0x03A3, 0x03AB, 0x20, false},
    {0x0400, 0x040F, 0x50, false},
    {0x0410, 0x042F, 0x20, false},
    {0x0460, 0x0481, 1, true},
    {0x048A, 0x04BF, 1, true},
    {0xFF21, 0xFF3A, 0x20, false},
};

// Pairs outside the regular ranges: {upper, lower}.
constexpr char16_t CasePairs[][2] = {
    {0x0178, 0x00FF},   // Y with diaeresis
    {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE}, {0x038A, 0x03AF},
    {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE},
};

}  // namespace

char16_t Upcase(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c;
    // Two lower-case sigmas share one capital, so the way back is not exact: U+03C2 goes up to
    // U+03A3, which comes down as U+03C3.
    if (c == 0x03C2)    // final sigma
        return 0x03A3;
    for (const CaseRange& r : CaseTable) {
        if (r.Alternating) {
            // An odd distance from First marks the lower-case partner, whatever the parity of
            // First: U+013A is 1 past U+0139 and maps to it.
            if (c > r.First && c <= r.Last && ((c - r.First) & 1) == 1)
                return static_cast<char16_t>(c - 1);
        } else if (c >= r.First + r.Delta && c <= r.Last + r.Delta) {
            // The bounds were shifted to the lower-case side: U+0451 lies in U+0450 to U+045F and
            // becomes U+0401.
            return static_cast<char16_t>(c - r.Delta);
        }
    }
    for (const auto& p : CasePairs)
        if (p[1] == c)
            return p[0];
    return c;
}

char16_t Downcase(char16_t c)
{
    if (c < 0x80)
        return (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 0x20) : c;
    for (const CaseRange& r : CaseTable) {
        if (r.Alternating) {
            // An even distance from First marks an upper-case letter, whose partner is the next
            // unit.
            if (c >= r.First && c <= r.Last && ((c - r.First) & 1) == 0)
                return static_cast<char16_t>(c + 1);
        } else if (c >= r.First && c <= r.Last) {
            return static_cast<char16_t>(c + r.Delta);
        }
    }
    for (const auto& p : CasePairs)
        if (p[0] == c)
            return p[1];
    return c;
}

std::u16string Upcase(std::u16string_view text)
{
    std::u16string out(text);
    for (char16_t& c : out)
        c = Upcase(c);
    return out;
}

// Orders by the first differing unit, by number and not by any language's rules. If one text is a
// prefix of the other, the shorter sorts first: "ab" against "abc" gives -1.
int Compare(std::u16string_view a, std::u16string_view b, bool caseInsensitive)
{
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        char16_t x = caseInsensitive ? Upcase(a[i]) : a[i];
        char16_t y = caseInsensitive ? Upcase(b[i]) : b[i];
        if (x != y)
            return static_cast<int>(x) - static_cast<int>(y);
    }
    return static_cast<int>(a.size()) - static_cast<int>(b.size());
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    // Comparing sizes first avoids mapping characters when the texts cannot be equal.
    return a.size() == b.size() && Compare(a, b, true) == 0;
}

}  // namespace rtl
