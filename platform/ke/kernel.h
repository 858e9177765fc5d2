// Kernel counters and fault injection, for tests and tools.
#pragma once

#include <cstdint>

#include "ke/services.h"

namespace ke {

// PsCreateSystemThread fails the nth call from now (1: the next one) with
// STATUS_INSUFFICIENT_RESOURCES; once. 0 turns it off.
void FailNthThreadCreate(uint64_t n);

}  // namespace ke
