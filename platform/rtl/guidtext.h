// GUIDs in registry form, "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", for the
// kernel's Rtl routines and the user-mode COM ones alike.
#pragma once

#include <cstddef>

#include <ntdef.h>
#include <unknwn.h>

namespace guidtext {

constexpr size_t Chars = 38;   // without the terminator

// Writes the text in upper case and a terminator: Chars + 1 characters.
void Format(const GUID& guid, WCHAR* out);
// Exactly Chars characters of registry form (hex digits in either case).
bool Parse(const WCHAR* text, size_t length, GUID* out);

}  // namespace guidtext
