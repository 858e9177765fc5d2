// The template library's wide string class, CStringW (CString in a wide
// build), header-only so that any user-mode code can use it.
//
// Format follows the platform's rules for wide strings: %s and %c take wide
// text and characters (WCHAR* / WCHAR), %S, %hs and %hc narrow ones, %ls and
// %ws wide ones; %d, %u, %x with an "l" are 32-bit (LONG, DWORD), with
// "ll" or "I64" 64-bit, with "I" or "z" pointer-sized.
#pragma once

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <ntdef.h>

namespace ATL {

// Holds wide text as UTF-16 code units in one std::u16string, which the methods read or edit
// directly, so lengths and positions count code units and not characters. Narrow text enters
// through one UTF-8 decoder, AppendUtf8, which the constructor, the assignment and the formatter
// share. Positions and counts outside the text are clamped, ignored or answered with 0 or -1.
// Formatting parses the format string itself, writes text pieces directly and hands numbers to
// snprintf, then replaces the old text at the end. Code that writes through GetBuffer must call
// ReleaseBuffer afterwards, or the padding NULs stay part of the text.
class CStringW {
public:
    CStringW() = default;
    // Null becomes empty text here because std::u16string must not be built from a null pointer.
    // Copying stops at the first NUL.
    CStringW(const WCHAR* text) : Text(text != nullptr ? text : u"") {}
    CStringW(const WCHAR* text, int length) : Text(text != nullptr ? std::u16string(text, static_cast<size_t>(length)) : u"") {}
    // A repeat count of zero or less gives an empty string; without the test, a negative count
    // would turn into a huge size_t.
    CStringW(WCHAR c, int repeat = 1) : Text(static_cast<size_t>(repeat > 0 ? repeat : 0), c) {}
    // Narrow text is taken as UTF-8.
    CStringW(const char* text) { AssignUtf8(text); }
    CStringW(const std::u16string& text) : Text(text) {}
    // Unlike the pointer constructor, this keeps NULs inside the view, since the length comes with
    // it.
    CStringW(std::u16string_view text) : Text(text) {}

    int GetLength() const { return static_cast<int>(Text.size()); }
    bool IsEmpty() const { return Text.empty(); }
    void Empty() { Text.clear(); }
    // The pointer is valid only until the string is next changed or destroyed.
    const WCHAR* GetString() const { return Text.c_str(); }
    operator const WCHAR*() const { return Text.c_str(); }
    const std::u16string& Str() const { return Text; }

    // Any index outside the text, including the one just past the end, reads as 0.
    WCHAR GetAt(int i) const { return i >= 0 && i < GetLength() ? Text[static_cast<size_t>(i)] : 0; }
    WCHAR operator[](int i) const { return GetAt(i); }
    void SetAt(int i, WCHAR c)
    {
        if (i >= 0 && i < GetLength())
            Text[static_cast<size_t>(i)] = c;
    }

    CStringW& operator=(const WCHAR* text)
    {
        Text = text != nullptr ? text : u"";
        return *this;
    }
    CStringW& operator=(const char* text)
    {
        AssignUtf8(text);
        return *this;
    }
    CStringW& operator+=(const CStringW& s)
    {
        Text += s.Text;
        return *this;
    }
    CStringW& operator+=(const WCHAR* s)
    {
        if (s != nullptr)
            Text += s;
        return *this;
    }
    CStringW& operator+=(WCHAR c)
    {
        Text += c;
        return *this;
    }
    friend CStringW operator+(const CStringW& a, const CStringW& b) { return CStringW(a.Text + b.Text); }
    friend CStringW operator+(const CStringW& a, const WCHAR* b) { return a + CStringW(b); }
    friend CStringW operator+(const WCHAR* a, const CStringW& b) { return CStringW(a) + b; }
    friend bool operator==(const CStringW& a, const CStringW& b) { return a.Text == b.Text; }
    // The pointer overload is an exact match for a literal; with the two-string form alone, the
    // conversion to const WCHAR* would make the built-in pointer comparison an equally good
    // candidate. Null compares equal to empty text.
    friend bool operator==(const CStringW& a, const WCHAR* b) { return a.Text == (b != nullptr ? b : u""); }
    friend bool operator!=(const CStringW& a, const CStringW& b) { return !(a == b); }
    friend bool operator!=(const CStringW& a, const WCHAR* b) { return !(a == b); }
    friend bool operator<(const CStringW& a, const CStringW& b) { return a.Text < b.Text; }

    // <0, 0, >0 by code units.
    int Compare(const WCHAR* other) const { return Text.compare(other != nullptr ? other : u""); }
    // Without regard to ASCII case.
    int CompareNoCase(const WCHAR* other) const
    {
        // Both sides are folded to lower case before ordering, so "_" (0x5F) sorts before "A",
        // which is compared as "a" (0x61).
        std::u16string a = Lower(Text), b = Lower(other != nullptr ? other : u"");
        return a.compare(b);
    }

    int Find(WCHAR c, int start = 0) const
    {
        // A negative start finds nothing and does not search from 0; a start past the end also
        // gives -1.
        size_t at = start < 0 ? std::u16string::npos : Text.find(c, static_cast<size_t>(start));
        return at == std::u16string::npos ? -1 : static_cast<int>(at);
    }
    int Find(const WCHAR* s, int start = 0) const
    {
        size_t at = s == nullptr || start < 0 ? std::u16string::npos : Text.find(s, static_cast<size_t>(start));
        return at == std::u16string::npos ? -1 : static_cast<int>(at);
    }
    int ReverseFind(WCHAR c) const
    {
        size_t at = Text.rfind(c);
        return at == std::u16string::npos ? -1 : static_cast<int>(at);
    }
    CStringW Left(int n) const { return CStringW(Text.substr(0, static_cast<size_t>(Clamp(n)))); }
    CStringW Right(int n) const
    {
        // Clamping first keeps the subtraction below from wrapping: Right(5) of "abc" takes k = 3
        // and returns the whole text.
        size_t k = static_cast<size_t>(Clamp(n));
        return CStringW(Text.substr(Text.size() - k));
    }
    CStringW Mid(int first) const { return Mid(first, GetLength()); }
    CStringW Mid(int first, int count) const
    {
        int f = Clamp(first);
        // The count is limited by what is left after f, without adding first and count, which
        // could overflow. Mid(4, 5) of "abcdef" gives f = 4 and c = min(5, 2) = 2, so "ef".
        int c = count < 0 ? 0 : std::min(count, GetLength() - f);
        return CStringW(Text.substr(static_cast<size_t>(f), static_cast<size_t>(c)));
    }
    CStringW& MakeUpper()
    {
        // Only a to z change, so accented letters stay as they are and the length is kept.
        for (char16_t& c : Text)
            if (c >= u'a' && c <= u'z')
                c = static_cast<char16_t>(c - u'a' + u'A');
        return *this;
    }
    CStringW& MakeLower()
    {
        Text = Lower(Text);
        return *this;
    }
    CStringW& TrimLeft()
    {
        size_t i = 0;
        while (i < Text.size() && IsBlank(Text[i]))
            ++i;
        Text.erase(0, i);
        return *this;
    }
    CStringW& TrimRight()
    {
        while (!Text.empty() && IsBlank(Text.back()))
            Text.pop_back();
        return *this;
    }
    CStringW& Trim() { return TrimRight().TrimLeft(); }
    int Replace(const WCHAR* from, const WCHAR* to)
    {
        // An empty search text would match at every position, so it is refused with a count of 0.
        if (from == nullptr || *from == 0)
            return 0;
        std::u16string f(from), t(to != nullptr ? to : u"");
        int n = 0;
        // The search resumes behind the inserted text, so a replacement that contains the search
        // text is not replaced again. "a" to "aa" in "aba" hits at 0, resumes at 2, hits at 3 and
        // ends as "aabaa" with a count of 2.
        for (size_t at = Text.find(f); at != std::u16string::npos; at = Text.find(f, at + t.size())) {
            Text.replace(at, f.size(), t);
            ++n;
        }
        return n;
    }

    // A buffer of at least minLength characters and a terminator; the text
    // ends at its first NUL (or newLength) after ReleaseBuffer.
    WCHAR* GetBuffer(int minLength = 0)
    {
        // The text only grows here, and GetLength counts the added NULs until ReleaseBuffer cuts
        // them: GetBuffer(10) on "abc" makes the length 10.
        if (minLength > GetLength())
            Text.resize(static_cast<size_t>(minLength), u'\0');
        return Text.data();
    }
    WCHAR* GetBufferSetLength(int length)
    {
        Text.resize(static_cast<size_t>(length < 0 ? 0 : length), u'\0');
        return Text.data();
    }
    void ReleaseBuffer(int newLength = -1)
    {
        if (newLength < 0) {
            size_t end = Text.find(u'\0');
            if (end != std::u16string::npos)
                Text.resize(end);
        } else {
            // An explicit length can shorten the text but not extend it beyond the buffer that was
            // handed out.
            Text.resize(std::min(static_cast<size_t>(newLength), Text.size()));
        }
    }

    // Pass strings for %s as pointers, for instance through GetString(), because variable
    // arguments do not apply the conversion operator.
    void Format(const WCHAR* format, ...)
    {
        va_list args;
        va_start(args, format);
        FormatV(format, args);
        va_end(args);
    }
    void AppendFormat(const WCHAR* format, ...)
    {
        va_list args;
        va_start(args, format);
        // Formatting into a separate string leaves this text intact, so an argument may point into
        // it.
        CStringW more;
        more.FormatV(format, args);
        va_end(args);
        Text += more.Text;
    }
    void FormatV(const WCHAR* format, va_list args);

private:
    static bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
    static std::u16string Lower(std::u16string v)
    {
        for (char16_t& c : v)
            if (c >= u'A' && c <= u'Z')
                c = static_cast<char16_t>(c - u'A' + u'a');
        return v;
    }
    int Clamp(int n) const { return n < 0 ? 0 : std::min(n, GetLength()); }
    void AssignUtf8(const char* text);
    static void AppendUtf8(std::u16string* out, const char* text, size_t length);

    std::u16string Text;
};

inline void CStringW::AppendUtf8(std::u16string* out, const char* text, size_t length)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    for (size_t i = 0; i < length;) {
        char32_t c = p[i];
        // The lead byte gives the sequence length: 0xE2 shifted right by 4 is 0xE, so three bytes.
        // A stray continuation byte matches no pattern and gives 0.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // A bad lead byte or a sequence cut off by the end yields one U+FFFD and skips a single
        // byte, so decoding resumes at the next one.
        if (n == 0 || i + n > length) {
            out->push_back(u'\xFFFD');
            ++i;
            continue;
        }
        if (n > 1) {
            // Strips the length bits from the lead byte, leaving 0x1F, 0x0F or 0x07 for two, three
            // or four bytes. For C3 A9 this leaves 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
            c &= 0x3F >> (n - 1);
            for (size_t k = 1; k < n; ++k)
                c = (c << 6) | (p[i + k] & 0x3F);
        }
        i += n;
        if (c >= 0x10000) {
            // Values above 0xFFFF need a surrogate pair: U+1F600 becomes 0xF600, which splits into
            // 0xD83D and 0xDE00.
            c -= 0x10000;
            out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out->push_back(static_cast<char16_t>(c));
        }
    }
}

inline void CStringW::AssignUtf8(const char* text)
{
    Text.clear();
    if (text != nullptr)
        AppendUtf8(&Text, text, std::strlen(text));
}

inline void CStringW::FormatV(const WCHAR* format, va_list args)
{
    // The result is collected apart and moved into Text last, so arguments may point into this
    // string's old text. A null format gives empty text.
    std::u16string out;
    va_list ap;
    // Working on a copy leaves the caller's list where it was; the caller still ends its own.
    va_copy(ap, args);
    for (const WCHAR* p = format; p != nullptr && *p != 0; ++p) {
        if (*p != u'%') {
            out.push_back(*p);
            continue;
        }
        ++p;
        if (*p == u'%') {
            out.push_back(u'%');
            continue;
        }
        // Flags, width, precision.
        std::string spec = "%";
        // Kept beside spec because text is padded by the lambda below, while numbers get their
        // flags through snprintf.
        bool left = false;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            left = left || *p == u'-';
            spec.push_back(static_cast<char>(*p++));
        }
        int width = -1, precision = -1;
        // Each star takes an int from the arguments, in the order width, precision, then the value
        // itself.
        if (*p == u'*') {
            width = va_arg(ap, int);
            ++p;
            if (width < 0) {
                left = true;
                width = -width;
            }
        } else if (*p >= u'0' && *p <= u'9') {
            width = 0;
            while (*p >= u'0' && *p <= u'9')
                width = width * 10 + (*p++ - u'0');
        }
        if (*p == u'.') {
            ++p;
            // A dot without digits means precision 0, so "%.s" prints nothing. A negative starred
            // precision counts as none given.
            precision = 0;
            if (*p == u'*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                while (*p >= u'0' && *p <= u'9')
                    precision = precision * 10 + (*p++ - u'0');
            }
        }
        // Length.
        enum { Default, Short, Long, LongLong, Pointer, Wide, Narrow } length = Default;
        if (*p == u'h') {
            length = Short;
            ++p;
            if (*p == u'h')
                ++p;
        } else if (*p == u'l') {
            length = Long;
            ++p;
            if (*p == u'l') {
                length = LongLong;
                ++p;
            }
        } else if (*p == u'w') {
            length = Wide;
            ++p;
        } else if (*p == u'I') {
            ++p;
            if (p[0] == u'6' && p[1] == u'4') {
                length = LongLong;
                p += 2;
            } else if (p[0] == u'3' && p[1] == u'2') {
                length = Long;
                p += 2;
            } else {
                length = Pointer;
            }
        } else if (*p == u'z' || *p == u't' || *p == u'j') {
            length = Pointer;
            ++p;
        } else if (*p == u'L') {
            ++p;
        }
        WCHAR conv = *p;
        // A format that ends inside a specification, such as "50%", stops here with "50"; going on
        // would step past the terminator.
        if (conv == 0)
            break;
        auto pad = [&](std::u16string piece) {
            if (width > 0 && static_cast<int>(piece.size()) < width) {
                std::u16string fill(static_cast<size_t>(width) - piece.size(), u' ');
                piece = left ? piece + fill : fill + piece;
            }
            out += piece;
        };
        if (conv == u's' || conv == u'S') {
            // %s is wide unless marked h, while %S is narrow unless marked l or w.
            bool wide = conv == u's' ? length != Short : (length == Long || length == Wide);
            std::u16string piece;
            if (wide) {
                const WCHAR* s = va_arg(ap, const WCHAR*);
                piece = s != nullptr ? s : u"(null)";
            } else {
                const char* s = va_arg(ap, const char*);
                AppendUtf8(&piece, s != nullptr ? s : "(null)", std::strlen(s != nullptr ? s : "(null)"));
            }
            // Precision counts UTF-16 units after conversion. The source is read to its NUL first,
            // so it must be terminated even when a precision is given.
            if (precision >= 0 && static_cast<int>(piece.size()) > precision)
                piece.resize(static_cast<size_t>(precision));
            pad(piece);
            continue;
        }
        if (conv == u'c' || conv == u'C') {
            // Character arguments arrive promoted to int, so they must be read as int.
            int c = va_arg(ap, int);
            pad(std::u16string(1, static_cast<char16_t>(c)));
            continue;
        }
        // A single number yields at most 511 characters, since snprintf cuts the rest.
        char buffer[512];
        // Rebuilds the specification from its parsed parts: "%08.3f" has the flag 0, width 8 and
        // precision 3, and prints 3.14159 as "0003.142".
        if (width >= 0)
            spec += std::to_string(width);
        if (precision >= 0)
            spec += "." + std::to_string(precision);
        switch (conv) {
        case u'd':
        case u'i':
            // Each branch reads the type the caller passed, or later arguments would be misread.
            // Pointer-sized values are then widened to suit "lld", and short ones, promoted to int
            // on the way in, are cut back: %hd of 65537 prints 1.
            if (length == LongLong)
                std::snprintf(buffer, sizeof(buffer), (spec + "lld").c_str(), va_arg(ap, long long));
            else if (length == Pointer)
                std::snprintf(buffer, sizeof(buffer), (spec + "lld").c_str(), static_cast<long long>(va_arg(ap, intptr_t)));
            else if (length == Short)
                std::snprintf(buffer, sizeof(buffer), (spec + "d").c_str(), static_cast<short>(va_arg(ap, int)));
            else
                std::snprintf(buffer, sizeof(buffer), (spec + "d").c_str(), va_arg(ap, int));
            break;
        case u'u':
        case u'x':
        case u'X':
        case u'o': {
            char c = static_cast<char>(conv);
            if (length == LongLong)
                std::snprintf(buffer, sizeof(buffer), (spec + "ll" + c).c_str(), va_arg(ap, unsigned long long));
            else if (length == Pointer)
                std::snprintf(buffer, sizeof(buffer), (spec + "ll" + c).c_str(),
                              static_cast<unsigned long long>(va_arg(ap, uintptr_t)));
            else if (length == Short)
                std::snprintf(buffer, sizeof(buffer), (spec + c).c_str(), static_cast<unsigned short>(va_arg(ap, unsigned)));
            else
                std::snprintf(buffer, sizeof(buffer), (spec + c).c_str(), va_arg(ap, unsigned));
            break;
        }
        case u'p':
            // Flags, width and precision have no effect here; the result is 16 upper-case hex
            // digits.
            std::snprintf(buffer, sizeof(buffer), "%016llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(va_arg(ap, void*))));
            break;
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A':
            std::snprintf(buffer, sizeof(buffer), (spec + static_cast<char>(conv)).c_str(), va_arg(ap, double));
            break;
        default:
            // An unknown conversion prints nothing and takes no argument, so the next conversion
            // reads the one meant for it.
            buffer[0] = 0;
            break;
        }
        AppendUtf8(&out, buffer, std::strlen(buffer));
    }
    va_end(ap);
    Text = std::move(out);
}

}  // namespace ATL

using ATL::CStringW;
typedef ATL::CStringW CString;
typedef ATL::CStringW CAtlStringW;
