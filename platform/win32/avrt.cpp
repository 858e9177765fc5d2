// MMCSS: task classes joined per thread. The machine's scheduler has no
// priorities, so the stand-in only keeps the memberships, their handles and
// counters; each machine starts with none.
#include <avrt.h>

#include <iterator>
#include <map>
#include <mutex>

#include "machine/machine.h"
#include "rtl/unicode.h"
#include "win32/mmcss.h"
#include "win32/win32.h"

namespace win32 {
namespace {

// The classes of a default installation.
constexpr const char16_t* TaskClasses[] = {
    u"Audio", u"Capture", u"Distribution", u"Games", u"Playback", u"Pro Audio", u"Window Manager",
};

struct Membership {
    DWORD ThreadId;
    MmcssMembership Info;
};

struct MmcssState {
    std::mutex Lock;
    std::map<uintptr_t, Membership> ByHandle;     // handle value -> membership
    uintptr_t NextHandle = 0;
    DWORD NextTaskIndex = 0;
    DWORD FailError = ERROR_SUCCESS;
    int FailCount = 0;
    MmcssCounters Count{};
};

MmcssState& State()
{
    static MmcssState* state = new MmcssState;    // outlives every static destructor
    return *state;
}

constexpr int MmcssOrder = machine::ServicesOrder + 51;
constexpr uintptr_t FirstHandle = 0x4D4D0000;   // apart from object handles

void StartMmcss(machine::Machine&)
{
    MmcssState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.ByHandle.clear();
    s.NextHandle = FirstHandle;
    s.NextTaskIndex = 1;
    s.FailError = ERROR_SUCCESS;
    s.FailCount = 0;
    s.Count = {};
}

const bool Registered = (machine::RegisterSubsystem(MmcssOrder, StartMmcss, nullptr), true);

const char16_t* FindTaskClass(LPCWSTR name)
{
    if (name == nullptr)
        return nullptr;
    for (const char16_t* known : TaskClasses)
        if (rtl::EqualNoCase(std::u16string_view(name), std::u16string_view(known)))
            return known;
    return nullptr;
}

// The audio tasks run in the real-time range, at 24 (normal) plus their
// priority step, as the platform's scheduler service raises them; the
// others keep the thread's own priority.
int HostLevelOfTask(std::u16string_view task, AVRT_PRIORITY priority)
{
    constexpr long AudioTaskPriority = 24;
    const bool audio = task == u"Pro Audio" || task == u"Audio";
    return audio ? machine::HostLevelOfPriority(AudioTaskPriority + long(priority)) : 0;
}

}  // namespace

bool GetMmcssMembership(DWORD threadId, MmcssMembership* membership)
{
    MmcssState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    for (const auto& [handle, m] : s.ByHandle)
        if (m.ThreadId == threadId) {
            *membership = m.Info;
            return true;
        }
    return false;
}

MmcssCounters GetMmcssCounters()
{
    MmcssState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    return s.Count;
}

void FailNextMmcssJoin(DWORD error, int count)
{
    MmcssState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.FailError = error;
    s.FailCount = count;
}

}  // namespace win32

extern "C" {

HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex)
{
    if (TaskIndex == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    win32::MmcssState& s = win32::State();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (s.FailCount > 0) {
        --s.FailCount;
        ++s.Count.FailedJoins;
        SetLastError(s.FailError);
        return nullptr;
    }
    const char16_t* task = win32::FindTaskClass(TaskName);
    if (task == nullptr) {
        ++s.Count.FailedJoins;
        SetLastError(ERROR_INVALID_TASK_NAME);
        return nullptr;
    }
    DWORD index = *TaskIndex;
    if (index == 0)
        index = s.NextTaskIndex++;
    else if (index >= s.NextTaskIndex) {
        ++s.Count.FailedJoins;
        SetLastError(ERROR_INVALID_TASK_INDEX);
        return nullptr;
    }
    uintptr_t handle = s.NextHandle;
    s.NextHandle += 4;
    s.ByHandle[handle] = win32::Membership{GetCurrentThreadId(), {task, index, AVRT_PRIORITY_NORMAL}};
    ++s.Count.Joins;
    *TaskIndex = index;
    machine::SetHostRealTimeLevel(nullptr, win32::HostLevelOfTask(task, AVRT_PRIORITY_NORMAL));
    return reinterpret_cast<HANDLE>(handle);
}

BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority)
{
    if (Priority < AVRT_PRIORITY_VERYLOW || Priority > AVRT_PRIORITY_CRITICAL)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    win32::MmcssState& s = win32::State();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.ByHandle.find(reinterpret_cast<uintptr_t>(AvrtHandle));
    if (it == s.ByHandle.end() || it->second.ThreadId != GetCurrentThreadId())
        return win32::FailWithError(ERROR_INVALID_HANDLE);
    it->second.Info.Priority = Priority;
    ++s.Count.PrioritiesSet;
    machine::SetHostRealTimeLevel(nullptr, win32::HostLevelOfTask(it->second.Info.Task, Priority));
    return TRUE;
}

BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle)
{
    win32::MmcssState& s = win32::State();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.ByHandle.find(reinterpret_cast<uintptr_t>(AvrtHandle));
    if (it == s.ByHandle.end() || it->second.ThreadId != GetCurrentThreadId())
        return win32::FailWithError(ERROR_INVALID_HANDLE);
    const bool raised = win32::HostLevelOfTask(it->second.Info.Task, it->second.Info.Priority) > 0;
    s.ByHandle.erase(it);
    ++s.Count.Reverts;
    if (raised)
        machine::SetHostRealTimeLevel(nullptr, 0);
    return TRUE;
}

}  // extern "C"
