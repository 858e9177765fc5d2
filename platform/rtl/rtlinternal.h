// Rtl internals shared with the other stand-ins and tests.
#pragma once

#include <string_view>

#include <wdm.h>

namespace rtl {

// Strings the Rtl allocates (RtlFreeUnicodeString frees them) carry this tag.
constexpr ULONG StringPoolTag = POOL_TAG('U', 's', 't', 'r');

PVOID AllocateString(SIZE_T bytes);
void FreeString(PVOID buffer);

// The counted string's text; empty for NULL.
std::u16string_view View(PCUNICODE_STRING s);

// The platform version RtlIsNtDdiVersionAvailable and RtlGetVersion report;
// a Windows 10 release by default.
constexpr ULONG DefaultNtDdiVersion = NTDDI_WIN10_VB;
void SetNtDdiVersion(ULONG version);
ULONG NtDdiVersion();

}  // namespace rtl
