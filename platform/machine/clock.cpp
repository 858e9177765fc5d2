#include "machine/clock.h"

#include <atomic>

#include "machine/machine.h"
#include "machine/scheduler.h"

namespace machine {
namespace {

std::atomic<uint32_t> Resolution{DefaultTimeIncrementHns};
std::atomic<uint64_t> ResolutionRequests{0};

}  // namespace

uint64_t Now()
{
    return CurrentScheduler().Now();
}

uint64_t DeadlineFromDueTime(int64_t dueTime)
{
    uint64_t now = Now();
    if (dueTime < 0) {
        uint64_t interval = uint64_t(0) - static_cast<uint64_t>(dueTime);
        return interval > NoDeadline - now ? NoDeadline - 1 : now + interval;
    }
    uint64_t absolute = static_cast<uint64_t>(dueTime);
    // An absolute time before boot has passed already.
    return absolute <= BootSystemTime ? 0 : absolute - BootSystemTime;
}

uint32_t TimerResolution()
{
    return Resolution.load();
}

uint64_t TimerResolutionRequests()
{
    return ResolutionRequests.load();
}

void ResetTimerResolution()
{
    Resolution.store(DefaultTimeIncrementHns);
    ResolutionRequests.store(0);
}

uint32_t RequestTimerResolution(uint32_t desired, bool set)
{
    ResolutionRequests.fetch_add(1);
    if (!set) {
        Resolution.store(DefaultTimeIncrementHns);
        return DefaultTimeIncrementHns;
    }
    uint32_t granted = desired < MinimumTimeIncrementHns   ? MinimumTimeIncrementHns
                       : desired > DefaultTimeIncrementHns ? DefaultTimeIncrementHns
                                                           : desired;
    Resolution.store(granted);
    return granted;
}

}  // namespace machine
