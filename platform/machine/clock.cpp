#include "machine/clock.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "machine/machine.h"
#include "machine/scheduler.h"

namespace machine {
namespace {

// Requests in force, guarded by Lock. The kernel's are withdrawn last first
// (ExSetTimerResolution names no caller); each process's by their period.
struct Requests {
    std::mutex Lock;
    std::vector<uint32_t> Kernel;
    std::map<const void*, std::multiset<uint32_t>> Processes;
    uint32_t UserTick = DefaultTimeIncrementHns;    // the finest any process asks for, else the base tick
};

Requests& R()
{
    static Requests* r = new Requests;   // outlives every machine thread
    return *r;
}

std::atomic<uint32_t> BaseTick{DefaultTimeIncrementHns};
std::atomic<uint32_t> KernelTick{DefaultTimeIncrementHns};
std::atomic<uint64_t> ResolutionRequests{0};
std::atomic<void (*)()> TickChanged{nullptr};

// Within the platform's range; a request never makes the tick coarser.
uint32_t Clamp(uint32_t desired)
{
    uint32_t base = BaseTick.load();
    uint32_t granted = desired < MinimumTimeIncrementHns ? MinimumTimeIncrementHns
                       : desired > DefaultTimeIncrementHns ? DefaultTimeIncrementHns
                                                           : desired;
    return std::min(granted, base);
}

// Recomputes both ticks; tells the timer queue when the kernel's changed.
void UpdateLocked(Requests& r, std::unique_lock<std::mutex>& hold)
{
    uint32_t user = BaseTick.load();
    for (const auto& [process, periods] : r.Processes)
        if (!periods.empty())
            user = std::min(user, *periods.begin());
    uint32_t kernel = user;
    for (uint32_t k : r.Kernel)
        kernel = std::min(kernel, k);
    r.UserTick = user;
    bool changed = KernelTick.exchange(kernel) != kernel;
    hold.unlock();
    if (changed)
        if (auto hook = TickChanged.load())
            hook();
}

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
    return KernelTick.load();
}

uint32_t ProcessTimerResolution(const void* process)
{
    Requests& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    auto it = r.Processes.find(process);
    return it != r.Processes.end() && !it->second.empty() ? r.UserTick : BaseTick.load();
}

uint64_t TimerResolutionRequests()
{
    return ResolutionRequests.load();
}

void ResetTimerResolution(uint32_t baseTick)
{
    Requests& r = R();
    std::lock_guard<std::mutex> hold(r.Lock);
    r.Kernel.clear();
    r.Processes.clear();
    BaseTick.store(baseTick);
    r.UserTick = baseTick;
    KernelTick.store(baseTick);
    ResolutionRequests.store(0);
}

uint64_t OnTick(uint64_t deadline, uint32_t tick)
{
    if (deadline == NoDeadline || tick == 0)
        return deadline;
    uint64_t now = Now();
    if (deadline <= now)
        return deadline;
    uint64_t rounded = (deadline + tick - 1) / tick * tick;
    return rounded < deadline ? NoDeadline - 1 : rounded;
}

uint32_t RequestTimerResolution(uint32_t desired, bool set)
{
    ResolutionRequests.fetch_add(1);
    Requests& r = R();
    std::unique_lock<std::mutex> hold(r.Lock);
    if (set)
        r.Kernel.push_back(Clamp(desired));
    else if (!r.Kernel.empty())
        r.Kernel.pop_back();
    UpdateLocked(r, hold);
    return KernelTick.load();
}

void BeginProcessPeriod(const void* process, uint32_t hns)
{
    Requests& r = R();
    std::unique_lock<std::mutex> hold(r.Lock);
    r.Processes[process].insert(Clamp(hns));
    UpdateLocked(r, hold);
}

bool EndProcessPeriod(const void* process, uint32_t hns)
{
    Requests& r = R();
    std::unique_lock<std::mutex> hold(r.Lock);
    auto it = r.Processes.find(process);
    if (it == r.Processes.end())
        return false;
    auto period = it->second.find(Clamp(hns));
    if (period == it->second.end())
        return false;
    it->second.erase(period);
    if (it->second.empty())
        r.Processes.erase(it);
    UpdateLocked(r, hold);
    return true;
}

void DropProcessPeriods(const void* process)
{
    Requests& r = R();
    std::unique_lock<std::mutex> hold(r.Lock);
    if (r.Processes.erase(process) == 0)
        return;
    UpdateLocked(r, hold);
}

void SetTickChangedHook(void (*hook)())
{
    TickChanged.store(hook);
}

}  // namespace machine
