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

// The timer resolution in force and the requests made (ExSetTimerResolution).
uint32_t TimerResolution();
uint64_t TimerResolutionRequests();
void ResetTimerResolution();   // at boot
// ExSetTimerResolution: set grants the desired resolution within the platform's
// range; clear returns to the default.
uint32_t RequestTimerResolution(uint32_t desired, bool set);

}  // namespace machine
