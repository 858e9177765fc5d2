// IRQL checks shared by the kernel stand-ins. A host thread outside the machine
// counts as PASSIVE_LEVEL.
#pragma once

#include <wdm/ke.h>

namespace ke {

KIRQL CurrentIrql();
// Bug checks IRQL_NOT_LESS_OR_EQUAL naming api when the caller is above level.
void CheckIrqlAtMost(KIRQL level, const char* api);
// Bug checks IRQL_NOT_GREATER_OR_EQUAL naming api when the caller is below level.
void CheckIrqlAtLeast(KIRQL level, const char* api);
// Sets the caller's IRQL with the platform's checks (raise: not below the
// current level; lower: not above it, nor below DISPATCH_LEVEL with a spin lock held).
KIRQL RaiseIrql(KIRQL level, const char* api);
void LowerIrql(KIRQL level, const char* api);

}  // namespace ke
