// Case mapping and comparison of UTF-16 text, shared by the Rtl string
// routines, the object manager's namespace and the registry.
#pragma once

#include <string>
#include <string_view>

namespace rtl {

// Simple one-to-one mappings for Latin (Basic, Latin-1, Extended-A), Greek
// and Cyrillic; other characters map to themselves.
char16_t Upcase(char16_t c);
char16_t Downcase(char16_t c);

std::u16string Upcase(std::u16string_view text);
// <0, 0, >0 as the platform compares names: code unit by code unit, after
// upcasing when caseInsensitive.
int Compare(std::u16string_view a, std::u16string_view b, bool caseInsensitive);
bool EqualNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace rtl
