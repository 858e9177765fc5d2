// The text form of GUIDs: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#include <cstdio>
#include <cstring>

#include <objbase.h>

namespace {

constexpr size_t GuidTextChars = CHARS_IN_GUID - 1;    // without the terminator
// Where the hyphens sit in the text.
constexpr size_t Hyphens[] = {9, 14, 19, 24};

void Format(const GUID& g, WCHAR* out)
{
    char text[CHARS_IN_GUID];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", unsigned(g.Data1),
                  unsigned(g.Data2), unsigned(g.Data3), g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
                  g.Data4[5], g.Data4[6], g.Data4[7]);
    for (size_t i = 0; i < CHARS_IN_GUID; ++i)
        out[i] = WCHAR(text[i]);
}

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

// Reads `digits` hex digits at text[*at], moving *at past them.
bool ReadHex(LPCOLESTR text, size_t* at, int digits, ULONG* value)
{
    ULONG v = 0;
    for (int i = 0; i < digits; ++i) {
        int d = HexValue(text[*at]);
        if (d < 0)
            return false;
        v = (v << 4) | ULONG(d);
        ++*at;
    }
    *value = v;
    return true;
}

bool Parse(LPCOLESTR text, GUID* out)
{
    size_t length = 0;
    while (length <= GuidTextChars && text[length] != 0)
        ++length;
    if (length != GuidTextChars || text[0] != u'{' || text[GuidTextChars - 1] != u'}')
        return false;
    for (size_t h : Hyphens)
        if (text[h] != u'-')
            return false;
    GUID g{};
    ULONG v = 0;
    size_t at = 1;
    if (!ReadHex(text, &at, 8, &v))
        return false;
    g.Data1 = v;
    ++at;
    if (!ReadHex(text, &at, 4, &v))
        return false;
    g.Data2 = USHORT(v);
    ++at;
    if (!ReadHex(text, &at, 4, &v))
        return false;
    g.Data3 = USHORT(v);
    ++at;
    for (int i = 0; i < 8; ++i) {
        if (i == 2)
            ++at;
        if (!ReadHex(text, &at, 2, &v))
            return false;
        g.Data4[i] = UCHAR(v);
    }
    *out = g;
    return true;
}

HRESULT ToTaskText(const GUID& g, LPOLESTR* out)
{
    if (out == nullptr)
        return E_INVALIDARG;
    *out = static_cast<LPOLESTR>(CoTaskMemAlloc(CHARS_IN_GUID * sizeof(WCHAR)));
    if (*out == nullptr)
        return E_OUTOFMEMORY;
    Format(g, *out);
    return S_OK;
}

}  // namespace

extern "C" {

int WINAPI StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax)
{
    if (lpsz == nullptr || cchMax < int(CHARS_IN_GUID))
        return 0;
    Format(rguid, lpsz);
    return CHARS_IN_GUID;
}

HRESULT WINAPI StringFromCLSID(REFCLSID rclsid, LPOLESTR* lplpsz)
{
    return ToTaskText(rclsid, lplpsz);
}

HRESULT WINAPI StringFromIID(REFIID rclsid, LPOLESTR* lplpsz)
{
    return ToTaskText(rclsid, lplpsz);
}

HRESULT WINAPI CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid)
{
    if (pclsid == nullptr)
        return E_INVALIDARG;
    if (lpsz == nullptr) {
        *pclsid = GUID_NULL;
        return S_OK;
    }
    return Parse(lpsz, pclsid) ? S_OK : CO_E_CLASSSTRING;
}

HRESULT WINAPI IIDFromString(LPCOLESTR lpsz, LPIID lpiid)
{
    if (lpiid == nullptr)
        return E_INVALIDARG;
    if (lpsz == nullptr) {
        *lpiid = GUID_NULL;
        return S_OK;
    }
    return Parse(lpsz, lpiid) ? S_OK : E_INVALIDARG;
}

}  // extern "C"
