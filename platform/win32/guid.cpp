// The text form of GUIDs: "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}".
#include <objbase.h>

#include "rtl/guidtext.h"

namespace {

constexpr size_t GuidTextChars = CHARS_IN_GUID - 1;    // without the terminator
static_assert(GuidTextChars == guidtext::Chars);

void Format(const GUID& g, WCHAR* out)
{
    guidtext::Format(g, out);
}

bool Parse(LPCOLESTR text, GUID* out)
{
    size_t length = 0;
    while (length <= GuidTextChars && text[length] != 0)
        ++length;
    return guidtext::Parse(text, length, out);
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
