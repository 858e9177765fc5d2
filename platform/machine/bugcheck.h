// Bug checks: the machine's way to stop at a broken platform rule.
//
// Prints the code with its name and parameters, the calling thread, its IRQL,
// the clock and a reason, then aborts the process. Stand-ins use BugCheck for
// their checks so that the reason reaches the death test's message.
#pragma once

#include <cstdint>

#include <ntdef.h>

namespace machine {

[[noreturn]] void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, const char* format,
                           ...) __attribute__((format(printf, 6, 7)));

// The platform's name of a code, or "" for one the machine does not know.
const char* BugCheckName(ULONG code);

}  // namespace machine
