// User32's case mapping of texts.
#include <windows.h>

#include "rtl/unicode.h"

namespace {

// A "pointer" below 0x10000 carries one character, as on the platform.
constexpr ULONG_PTR CharacterLimit = 0x10000;

LPWSTR MapCase(LPWSTR text, char16_t (*map)(char16_t))
{
    auto value = reinterpret_cast<ULONG_PTR>(text);
    if (value < CharacterLimit)
        return reinterpret_cast<LPWSTR>(ULONG_PTR(map(char16_t(value))));
    for (WCHAR* p = text; *p != 0; ++p)
        *p = map(*p);
    return text;
}

}  // namespace

extern "C" {

LPWSTR WINAPI CharLowerW(LPWSTR lpsz)
{
    return MapCase(lpsz, rtl::Downcase);
}

LPWSTR WINAPI CharUpperW(LPWSTR lpsz)
{
    return MapCase(lpsz, rtl::Upcase);
}

}  // extern "C"
