// A test's own way to move to an exact instant: a block on the machine clock
// alone, which no clock tick rounds. System code waits through the platform
// (its waits end on the tick); a test that places an event at a given time, or
// reads a result a given time later, sleeps here so its own timing does not
// change with the tick.
#pragma once

#include <cstdint>

#include "machine/clock.h"
#include "machine/scheduler.h"
#include "machine/thread.h"

inline void SleepExactlyHns(uint64_t hns)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("SleepExactlyHns");
    uint64_t deadline = machine::Now() + hns;
    machine::Scheduler& s = machine::CurrentScheduler();
    machine::DispatcherLock lock = s.Lock();
    s.Block(lock, self, deadline, machine::WaitInfo{"a test's exact sleep", false, nullptr});
}
