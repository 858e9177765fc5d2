// The machine clock: every time source of the platform reads it.
//
// Now() is the interrupt time: 100 ns units since boot. In real time it follows
// the host's monotonic clock; in virtual time it stands still while any machine
// thread runs and jumps when all are blocked (see scheduler.h). System time is
// BootSystemTime + Now(), so a machine always boots at the same date.
#pragma once

#include <cstdint>

namespace machine {

constexpr uint64_t HnsPerUs = 10;
constexpr uint64_t HnsPerMs = 10'000;
constexpr uint64_t HnsPerSecond = 10'000'000;

// 2026-01-05 09:00:00 UTC in 100 ns units since 1601-01-01.
constexpr uint64_t UnixEpochAsSystemTime = 116'444'736'000'000'000ULL;
constexpr uint64_t BootSystemTime = UnixEpochAsSystemTime + 1'767'603'600ULL * HnsPerSecond;

// The platform's default clock tick, and the finest it grants.
constexpr uint32_t DefaultTimeIncrementHns = 156'250;
constexpr uint32_t MinimumTimeIncrementHns = 5'000;

// Interrupt time of the live machine; a bug check when there is none.
uint64_t Now();

// Converts a platform due time (< 0 relative, > 0 absolute system time, 0 now)
// to an interrupt-time deadline.
uint64_t DeadlineFromDueTime(int64_t dueTime);

// The clock tick. Waits with a time-out, delays and kernel timers expire on
// the first tick at or after their deadline, as the platform's clock
// interrupt serves them: ticks fall on multiples of the increment in force
// (interrupt time 0 is one). The kernel's tick is the finest resolution any
// driver (ExSetTimerResolution) or process (timeBeginPeriod) asks for, else
// the machine's base tick (DefaultTimeIncrementHns unless MachineConfig says
// otherwise). A process's own user-mode waits use the finest
// any process asks for when it has asked itself, else the default: since the
// platform's 2004 release another process's request no longer reaches them.
uint32_t TimerResolution();   // the kernel's tick
uint32_t ProcessTimerResolution(const void* process);
uint64_t TimerResolutionRequests();
void ResetTimerResolution(uint32_t baseTick = DefaultTimeIncrementHns);   // at boot: the tick without requests
// The first tick at or after deadline (unchanged when it has come, or is NoDeadline).
uint64_t OnTick(uint64_t deadline, uint32_t tick);

// ExSetTimerResolution: set adds a request for the desired resolution within
// the platform's range, clear withdraws the last one still in force; returns
// the kernel's tick then.
uint32_t RequestTimerResolution(uint32_t desired, bool set);
// timeBeginPeriod and timeEndPeriod of a process, in 100 ns units; false
// when an end has no begin of that period. DropProcessPeriods forgets a
// process that ends.
void BeginProcessPeriod(const void* process, uint32_t hns);
bool EndProcessPeriod(const void* process, uint32_t hns);
void DropProcessPeriods(const void* process);

// Called after the kernel's tick changed (set by the kernel services): the
// timer queue looks at its deadline again.
void SetTickChangedHook(void (*hook)());

}  // namespace machine
