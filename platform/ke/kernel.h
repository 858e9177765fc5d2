// Kernel counters and fault injection, for tests and tools.
#pragma once

#include <cstdint>

#include <wdm/ke.h>

#include "ke/services.h"

namespace ke {

// PsCreateSystemThread fails the nth call from now (1: the next one) with
// STATUS_INSUFFICIENT_RESOURCES; once. 0 turns it off.
void FailNthThreadCreate(uint64_t n);

// Called by KeSetEvent on the setting thread once the event is set and the
// dispatcher lock released, before KeSetEvent returns; waiters says whether a
// thread was waiting on it. A test holds the setter there (a processor taken
// away for a while, as an interrupt or a hypervisor may take it) to order
// what the setter does next against what the woken thread does. One hook at
// a time; nullptr removes it.
using EventSetHook = void (*)(PRKEVENT event, bool waiters, void* context);
void SetEventSetHook(EventSetHook hook, void* context);


}  // namespace ke
