// Helpers shared by the executive stand-ins (pool, Rtl, object manager,
// registry). Internal to the platform.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

#include <wdm.h>

namespace ex {

// Bug check codes the executive stand-ins raise.
constexpr ULONG BugCheckBadPoolHeader = 0x19;
constexpr ULONG BugCheckBadPoolCaller = 0xC2;
constexpr ULONG BugCheckKernelSecurityCheckFailure = 0x139;
constexpr ULONG BugCheckInvalidKernelHandle = 0x93;

// Stops the machine (machine::BugCheck) with the reason, prefixed by the area.
[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, const char* area,
                           const char* format, ...) __attribute__((format(printf, 7, 8)));

// The current IRQL, PASSIVE_LEVEL for threads the machine does not know.
KIRQL CurrentIrql();

// A one-line diagnostic on stderr, for conditions that are not bug checks
// (an unreadable registry file, a leak at shutdown).
void Diagnostic(const char* area, const char* format, ...) __attribute__((format(printf, 2, 3)));

// UTF-16 <-> UTF-8 for diagnostics and file names; unpaired surrogates
// become U+FFFD.
std::string Narrow(std::u16string_view text);
std::u16string Widen(std::string_view text);

}  // namespace ex
