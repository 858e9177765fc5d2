#include "rtl/guidtext.h"

namespace guidtext {

namespace {

int HexValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[at]; false on a non-digit.
bool ReadHex(const WCHAR* text, size_t at, size_t digits, ULONGLONG* value)
{
    ULONGLONG v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexValue(text[at + i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<ULONGLONG>(d);
    }
    *value = v;
    return true;
}

}  // namespace

void Format(const GUID& guid, WCHAR* out)
{
    const char* hex = "0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](ULONGLONG v, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            out[n++] = static_cast<WCHAR>(hex[(v >> (4 * i)) & 0xF]);
    };
    out[n++] = u'{';
    put(guid.Data1, 8);
    out[n++] = u'-';
    put(guid.Data2, 4);
    out[n++] = u'-';
    put(guid.Data3, 4);
    out[n++] = u'-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    out[n++] = u'-';
    for (int i = 2; i < 8; ++i)
        put(guid.Data4[i], 2);
    out[n++] = u'}';
    out[n] = 0;
}

bool Parse(const WCHAR* text, size_t length, GUID* out)
{
    if (!text || length != Chars)
        return false;
    const WCHAR* t = text;
    if (t[0] != u'{' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-' || t[37] != u'}')
        return false;
    ULONGLONG d1, d2, d3, b;
    GUID g;
    if (!ReadHex(t, 1, 8, &d1) || !ReadHex(t, 10, 4, &d2) || !ReadHex(t, 15, 4, &d3))
        return false;
    g.Data1 = static_cast<ULONG>(d1);
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    constexpr size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(t, byteAt[i], 2, &b))
            return false;
        g.Data4[i] = static_cast<UCHAR>(b);
    }
    *out = g;
    return true;
}

}  // namespace guidtext
