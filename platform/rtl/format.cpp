#include "rtl/format.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include <ntdef.h>

namespace rtl {
namespace {

// va_list is an array type on this host; wrapping it lets the engine pass it
// by reference.
struct Args {
    va_list List;
};

template <typename Unit>
class Sink {
public:
    Sink(Unit* dest, size_t cch) : Dest(dest), Capacity(cch) {}

    void Put(char32_t c)
    {
        if constexpr (sizeof(Unit) == 1) {
            // The ANSI code page here is Latin-1.
            PutUnit(c < 0x100 ? static_cast<Unit>(c) : static_cast<Unit>('?'));
        } else {
            PutUnit(static_cast<Unit>(c));
        }
    }

    void Repeat(char32_t c, size_t n)
    {
        while (n-- != 0)
            Put(c);
    }

    size_t Finish()
    {
        if (Capacity != 0)
            Dest[Length < Capacity ? Length : Capacity - 1] = 0;
        return Length;
    }

private:
    void PutUnit(Unit u)
    {
        if (Length + 1 < Capacity)
            Dest[Length] = u;
        ++Length;
    }

    Unit* Dest;
    size_t Capacity;
    size_t Length = 0;
};

enum class Size { Default, Char, Short, Long, LongLong, Pointer, Wide, LongDouble };

// A format string's unit as a character: narrow formats are Latin-1.
inline char32_t Code(char c) { return static_cast<unsigned char>(c); }
inline char32_t Code(char16_t c) { return c; }

struct Spec {
    bool Left = false;
    bool Plus = false;
    bool Space = false;
    bool Alternate = false;
    bool Zero = false;
    int Width = 0;
    int Precision = -1;
    Size Length = Size::Default;
};

template <typename Unit>
void Pad(Sink<Unit>& out, const Spec& spec, size_t contentLength, bool before)
{
    if (spec.Width > 0 && static_cast<size_t>(spec.Width) > contentLength && spec.Left != before)
        out.Repeat(' ', spec.Width - contentLength);
}

template <typename Unit>
void PutInteger(Sink<Unit>& out, const Spec& spec, uint64_t magnitude, bool negative, unsigned base, bool upper,
                char conversion)
{
    char digits[72];
    size_t n = 0;
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    while (magnitude != 0) {
        digits[n++] = set[magnitude % base];
        magnitude /= base;
    }
    size_t minimumDigits = spec.Precision >= 0 ? static_cast<size_t>(spec.Precision) : 1;
    if (spec.Alternate && base == 8 && minimumDigits <= n)
        minimumDigits = n + 1;
    size_t zeros = minimumDigits > n ? minimumDigits - n : 0;

    char prefix[3] = {};
    size_t prefixLength = 0;
    if (negative)
        prefix[prefixLength++] = '-';
    else if (spec.Plus && (conversion == 'd' || conversion == 'i'))
        prefix[prefixLength++] = '+';
    else if (spec.Space && (conversion == 'd' || conversion == 'i'))
        prefix[prefixLength++] = ' ';
    if (spec.Alternate && base == 16 && n != 0) {
        prefix[prefixLength++] = '0';
        prefix[prefixLength++] = upper ? 'X' : 'x';
    }

    size_t total = prefixLength + zeros + n;
    if (spec.Zero && !spec.Left && spec.Precision < 0 && spec.Width > 0 && static_cast<size_t>(spec.Width) > total) {
        zeros += spec.Width - total;
        total = spec.Width;
    }
    Pad(out, spec, total, true);
    for (size_t i = 0; i < prefixLength; ++i)
        out.Put(prefix[i]);
    out.Repeat('0', zeros);
    while (n != 0)
        out.Put(digits[--n]);
    Pad(out, spec, total, false);
}

// Narrow text is Latin-1 here; wide text UTF-16. Precision counts units.
template <typename Unit, typename Text>
void PutText(Sink<Unit>& out, const Spec& spec, const Text* text, size_t length)
{
    if (spec.Precision >= 0 && static_cast<size_t>(spec.Precision) < length)
        length = spec.Precision;
    Pad(out, spec, length, true);
    for (size_t i = 0; i < length; ++i) {
        if constexpr (sizeof(Text) == 1)
            out.Put(static_cast<unsigned char>(text[i]));
        else
            out.Put(static_cast<char16_t>(text[i]));
    }
    Pad(out, spec, length, false);
}

template <typename Text>
size_t TerminatedLength(const Text* text)
{
    size_t n = 0;
    while (text[n] != 0)
        ++n;
    return n;
}

template <typename Unit>
void PutFloat(Sink<Unit>& out, const Spec& spec, char conversion, Args& args)
{
    char format[32];
    size_t f = 0;
    format[f++] = '%';
    if (spec.Left)
        format[f++] = '-';
    if (spec.Plus)
        format[f++] = '+';
    if (spec.Space)
        format[f++] = ' ';
    if (spec.Alternate)
        format[f++] = '#';
    if (spec.Zero)
        format[f++] = '0';
    format[f++] = '*';
    format[f++] = '.';
    format[f++] = '*';
    if (spec.Length == Size::LongDouble)
        format[f++] = 'L';
    format[f++] = conversion;
    format[f] = 0;
    int precision = spec.Precision >= 0 ? spec.Precision : 6;
    char buffer[512];
    int n;
    if (spec.Length == Size::LongDouble)
        n = std::snprintf(buffer, sizeof buffer, format, spec.Width, precision, va_arg(args.List, long double));
    else
        n = std::snprintf(buffer, sizeof buffer, format, spec.Width, precision, va_arg(args.List, double));
    if (n < 0)
        return;
    size_t length = static_cast<size_t>(n) < sizeof buffer ? static_cast<size_t>(n) : sizeof buffer - 1;
    for (size_t i = 0; i < length; ++i)
        out.Put(static_cast<unsigned char>(buffer[i]));
}

template <typename Unit, typename FormatUnit>
void Format(Sink<Unit>& out, const FormatUnit* format, Args& args)
{
    constexpr bool WideFormat = sizeof(FormatUnit) == 2;
    const FormatUnit* p = format;
    while (*p != 0) {
        if (*p != '%') {
            out.Put(Code(*p));
            ++p;
            continue;
        }
        const FormatUnit* start = p;
        ++p;
        Spec spec;
        for (;; ++p) {
            if (*p == '-')
                spec.Left = true;
            else if (*p == '+')
                spec.Plus = true;
            else if (*p == ' ')
                spec.Space = true;
            else if (*p == '#')
                spec.Alternate = true;
            else if (*p == '0')
                spec.Zero = true;
            else
                break;
        }
        if (*p == '*') {
            spec.Width = va_arg(args.List, int);
            if (spec.Width < 0) {
                spec.Left = true;
                spec.Width = -spec.Width;
            }
            ++p;
        } else {
            while (*p >= '0' && *p <= '9')
                spec.Width = spec.Width * 10 + (*p++ - '0');
        }
        if (*p == '.') {
            ++p;
            spec.Precision = 0;
            if (*p == '*') {
                spec.Precision = va_arg(args.List, int);
                if (spec.Precision < 0)
                    spec.Precision = -1;
                ++p;
            } else {
                while (*p >= '0' && *p <= '9')
                    spec.Precision = spec.Precision * 10 + (*p++ - '0');
            }
        }
        if (*p == 'h') {
            ++p;
            spec.Length = Size::Short;
            if (*p == 'h') {
                ++p;
                spec.Length = Size::Char;
            }
        } else if (*p == 'l') {
            ++p;
            spec.Length = Size::Long;
            if (*p == 'l') {
                ++p;
                spec.Length = Size::LongLong;
            }
        } else if (*p == 'w') {
            ++p;
            spec.Length = Size::Wide;
        } else if (*p == 'L') {
            ++p;
            spec.Length = Size::LongDouble;
        } else if (*p == 'z' || *p == 'j' || *p == 't') {
            ++p;
            spec.Length = Size::Pointer;
        } else if (*p == 'I') {
            if (p[1] == '6' && p[2] == '4') {
                p += 3;
                spec.Length = Size::LongLong;
            } else if (p[1] == '3' && p[2] == '2') {
                p += 3;
                spec.Length = Size::Long;
            } else {
                ++p;
                spec.Length = Size::Pointer;
            }
        }

        FormatUnit conversion = *p;
        if (conversion == 0) {
            for (const FormatUnit* q = start; q != p; ++q)
                out.Put(Code(*q));
            break;
        }
        ++p;
        switch (conversion) {
        case '%':
            out.Put('%');
            break;
        case 'd':
        case 'i': {
            int64_t v;
            switch (spec.Length) {
            case Size::LongLong:
            case Size::Pointer:
                v = va_arg(args.List, int64_t);
                break;
            case Size::Short:
                v = static_cast<short>(va_arg(args.List, int));
                break;
            case Size::Char:
                v = static_cast<signed char>(va_arg(args.List, int));
                break;
            default:
                v = va_arg(args.List, int32_t);
                break;
            }
            uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
            PutInteger(out, spec, magnitude, v < 0, 10, false, 'd');
            break;
        }
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
            uint64_t v;
            switch (spec.Length) {
            case Size::LongLong:
            case Size::Pointer:
                v = va_arg(args.List, uint64_t);
                break;
            case Size::Short:
                v = static_cast<unsigned short>(va_arg(args.List, unsigned));
                break;
            case Size::Char:
                v = static_cast<unsigned char>(va_arg(args.List, unsigned));
                break;
            default:
                v = va_arg(args.List, uint32_t);
                break;
            }
            unsigned base = conversion == 'u' ? 10 : (conversion == 'o' ? 8 : 16);
            PutInteger(out, spec, v, false, base, conversion == 'X', static_cast<char>(conversion));
            break;
        }
        case 'p': {
            Spec pointer = spec;
            pointer.Precision = 2 * sizeof(void*);
            pointer.Alternate = false;
            PutInteger(out, pointer, reinterpret_cast<uintptr_t>(va_arg(args.List, void*)), false, 16, true, 'p');
            break;
        }
        case 'c':
        case 'C': {
            // %c is the format's own width, %C the other; h and l/w choose explicitly.
            bool wide = (conversion == 'c') == WideFormat;
            if (spec.Length == Size::Short)
                wide = false;
            else if (spec.Length == Size::Long || spec.Length == Size::Wide)
                wide = true;
            int v = va_arg(args.List, int);
            if (wide) {
                char16_t c = static_cast<char16_t>(v);
                PutText(out, Spec{spec.Left, false, false, false, false, spec.Width, -1}, &c, 1);
            } else {
                char c = static_cast<char>(v);
                PutText(out, Spec{spec.Left, false, false, false, false, spec.Width, -1}, &c, 1);
            }
            break;
        }
        case 's':
        case 'S': {
            bool wide = (conversion == 's') == WideFormat;
            if (spec.Length == Size::Short)
                wide = false;
            else if (spec.Length == Size::Long || spec.Length == Size::Wide)
                wide = true;
            const void* text = va_arg(args.List, const void*);
            if (text == nullptr) {
                static const char null[] = "(null)";
                PutText(out, spec, null, sizeof null - 1);
            } else if (wide) {
                const char16_t* w = static_cast<const char16_t*>(text);
                PutText(out, spec, w, TerminatedLength(w));
            } else {
                const char* a = static_cast<const char*>(text);
                PutText(out, spec, a, TerminatedLength(a));
            }
            break;
        }
        case 'Z': {
            const void* string = va_arg(args.List, const void*);
            static const char null[] = "(null)";
            if (spec.Length == Size::Wide || spec.Length == Size::Long) {
                const UNICODE_STRING* u = static_cast<const UNICODE_STRING*>(string);
                if (u == nullptr || u->Buffer == nullptr)
                    PutText(out, spec, null, sizeof null - 1);
                else
                    PutText(out, spec, u->Buffer, u->Length / sizeof(WCHAR));
            } else {
                const ANSI_STRING* a = static_cast<const ANSI_STRING*>(string);
                if (a == nullptr || a->Buffer == nullptr)
                    PutText(out, spec, null, sizeof null - 1);
                else
                    PutText(out, spec, a->Buffer, a->Length);
            }
            break;
        }
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            PutFloat(out, spec, static_cast<char>(conversion), args);
            break;
        case 'n':
            // Writing through a format argument is refused, as the platform's
            // secure CRT does; the argument is consumed.
            (void)va_arg(args.List, void*);
            break;
        default:
            for (const FormatUnit* q = start; q != p; ++q)
                out.Put(Code(*q));
            break;
        }
    }
}

}  // namespace

size_t FormatA(char* dest, size_t cch, const char* format, va_list args)
{
    Sink<char> out(dest, cch);
    Args a;
    va_copy(a.List, args);
    Format(out, format, a);
    va_end(a.List);
    return out.Finish();
}

size_t FormatW(char16_t* dest, size_t cch, const char16_t* format, va_list args)
{
    Sink<char16_t> out(dest, cch);
    Args a;
    va_copy(a.List, args);
    Format(out, format, a);
    va_end(a.List);
    return out.Finish();
}

std::string Sprintf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t n = FormatA(nullptr, 0, format, args);
    va_end(args);
    std::string out(n, '\0');
    va_start(args, format);
    FormatA(out.data(), n + 1, format, args);
    va_end(args);
    return out;
}

std::u16string SprintfW(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    size_t n = FormatW(nullptr, 0, format, args);
    va_end(args);
    std::u16string out(n, u'\0');
    va_start(args, format);
    FormatW(out.data(), n + 1, format, args);
    va_end(args);
    return out;
}

}  // namespace rtl
