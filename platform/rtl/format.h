// The platform's printf formatting, for narrow and UTF-16 output. The host's
// wide printf works on 32-bit wchar_t, so the W forms have their own engine.
//
// Conversions: d i u o x X c C s S Z p e E f F g G a A %, with flags - + space # 0,
// width and precision (also *), and the platform's size prefixes: h hh l ll w
// I I32 I64 z j t L. "l" is 32 bits, as LONG is on the platform. In narrow
// output %s is narrow and %S, %ls, %ws wide; in wide output %s is wide and %S,
// %hs narrow. %wZ takes a PUNICODE_STRING, %Z (%hZ) a PANSI_STRING. %p prints
// 16 upper-case hex digits. %n writes nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>

namespace rtl {

// Writes at most cch - 1 units and a terminator (nothing when cch is 0).
// Returns the length the whole result needs, without the terminator.
size_t FormatA(char* dest, size_t cch, const char* format, va_list args);
size_t FormatW(char16_t* dest, size_t cch, const char16_t* format, va_list args);

std::string Sprintf(const char* format, ...);
std::u16string SprintfW(const char16_t* format, ...);

}  // namespace rtl
