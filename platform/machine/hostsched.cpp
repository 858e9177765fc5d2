#include "machine/hostsched.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "machine/machine.h"
#include "machine/thread.h"

namespace machine {

static_assert(sizeof(cpu_set_t) <= 128, "HostAffinityScope::Saved must hold a cpu_set_t");

int ChooseHostProcessor(bool virtualTime, HostPinning pinning)
{
    if (pinning == HostPinning::Off)
        return -1;
    if (pinning == HostPinning::Auto) {
        const char* env = std::getenv("FENLOW_PIN");
        if (!virtualTime || (env && std::strcmp(env, "0") == 0))
            return -1;
    }
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (pthread_getaffinity_np(pthread_self(), sizeof(allowed), &allowed) != 0)
        return -1;
    const int count = CPU_COUNT(&allowed);
    if (count <= 1)
        return -1;   // nothing to choose: leave the host's set alone
    int pick = static_cast<int>(static_cast<unsigned>(getpid()) % static_cast<unsigned>(count));
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (!CPU_ISSET(cpu, &allowed))
            continue;
        if (pick-- == 0)
            return cpu;
    }
    return -1;
}

namespace {
bool PinTo(int processor)
{
    if (processor < 0 || processor >= CPU_SETSIZE)
        return false;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(processor, &one);
    // A processor taken away since the choice (a container's set shrank)
    // leaves the thread where it was: pinning is an optimisation only.
    if (pthread_setaffinity_np(pthread_self(), sizeof(one), &one) != 0)
        return false;
    // The batch class keeps a woken thread from preempting its waker: the
    // waker still holds the dispatcher lock, so the woken thread would only
    // block on it and switch back. It runs when the waker blocks instead.
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_OTHER)
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &param);
    return true;
}
}  // namespace

HostAffinityScope::HostAffinityScope(int processor)
{
    if (processor < 0)
        return;
    cpu_set_t saved;
    if (pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved) != 0)
        return;
    std::memcpy(Saved, &saved, sizeof(saved));
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &SavedPolicy, &param) != 0)
        SavedPolicy = SCHED_OTHER;
    Pinned = PinTo(processor);
}

HostAffinityScope::~HostAffinityScope()
{
    if (!Pinned)
        return;
    cpu_set_t saved;
    std::memcpy(&saved, Saved, sizeof(saved));
    pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
    int policy = SCHED_OTHER;
    sched_param param{};
    // PinTo moves only the normal class to the batch class.
    if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_BATCH &&
        SavedPolicy == SCHED_OTHER)
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &param);
}

void PinHostThread(int processor)
{
    PinTo(processor);
}

namespace {
std::atomic<unsigned long long> Granted{0}, Refused{0}, Normal{0};
}  // namespace

int HostLevelOfPriority(long priority)
{
    constexpr long LowRealTime = 16;    // LOW_REALTIME_PRIORITY
    constexpr long HighRealTime = 31;   // HIGH_PRIORITY
    if (priority < LowRealTime)
        return 0;
    return int(std::min(priority, HighRealTime) - LowRealTime + 1);
}

void SetHostRealTimeLevel(ThreadContext* t, int level)
{
    Machine* m = Machine::Current();
    if (!m || m->Mode() != TimeMode::Real)
        return;
    pthread_t host;
    if (!t || t == CurrentThread())
        host = pthread_self();
    else if (t->Host.joinable())
        host = t->Host.native_handle();
    else
        return;   // an attached thread other than the caller: no handle to reach it
    if (level <= 0) {
        sched_param normal{};
        if (pthread_setschedparam(host, SCHED_OTHER, &normal) == 0)
            ++Normal;
        return;
    }
    const char* env = std::getenv("FENLOW_REALTIME");
    sched_param param{};
    param.sched_priority = std::min(level, sched_get_priority_max(SCHED_FIFO));
    if ((env && std::strcmp(env, "0") == 0) || pthread_setschedparam(host, SCHED_FIFO, &param) != 0)
        ++Refused;
    else
        ++Granted;
}

HostRealTimeCounters GetHostRealTimeCounters()
{
    HostRealTimeCounters c;
    c.Granted = Granted.load();
    c.Refused = Refused.load();
    c.Normal = Normal.load();
    return c;
}

int PinnedHostProcessor()
{
    cpu_set_t set;
    if (pthread_getaffinity_np(pthread_self(), sizeof(set), &set) != 0 || CPU_COUNT(&set) != 1)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            return cpu;
    return -1;
}

}  // namespace machine
