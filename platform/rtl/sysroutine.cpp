/*
 * Looks up kernel routines by name in a fixed table, and lets tests make chosen names appear to be
 * missing. Hiding a name puts it in a set that each lookup consults before the table, so a change
 * affects later lookups but not addresses already handed out. One mutex guards the set.
 */
#include "rtl/sysroutine.h"

#include <mutex>
#include <set>

#include <wdm.h>

namespace mm {
namespace {

struct Routine {
    const char* Name;
    PVOID Address;
};

// Routines a driver may look up at run time because older kernels lack them.
const Routine ExportedRoutines[] = {
    {"RtlQueryRegistryValuesEx", reinterpret_cast<PVOID>(&RtlQueryRegistryValuesEx)},
    {"RtlQueryRegistryValues", reinterpret_cast<PVOID>(&RtlQueryRegistryValues)},
    {"RtlIsNtDdiVersionAvailable", reinterpret_cast<PVOID>(&RtlIsNtDdiVersionAvailable)},
    {"ExAllocatePool2", reinterpret_cast<PVOID>(&ExAllocatePool2)},
    {"KeQueryInterruptTimePrecise", reinterpret_cast<PVOID>(&KeQueryInterruptTimePrecise)},
    {"ExSetTimerResolution", reinterpret_cast<PVOID>(&ExSetTimerResolution)},
};

// Must be held for any use of the set that Hidden returns.
std::mutex Lock;
std::set<std::string>& Hidden()
{
    static std::set<std::string> hidden;
    return hidden;
}

}  // namespace

// The name is not checked against the table; an unknown one is stored without effect.
void HideSystemRoutine(const std::string& name, bool hidden)
{
    std::lock_guard<std::mutex> hold(Lock);
    if (hidden)
        Hidden().insert(name);
    else
        Hidden().erase(name);
}

void ShowAllSystemRoutines()
{
    std::lock_guard<std::mutex> hold(Lock);
    Hidden().clear();
}

}  // namespace mm

extern "C" PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName)
{
    PAGED_CODE();
    if (!SystemRoutineName || !SystemRoutineName->Buffer)
        return nullptr;
    std::string name;
    for (USHORT i = 0; i < SystemRoutineName->Length / sizeof(WCHAR); ++i) {
        WCHAR c = SystemRoutineName->Buffer[i];
        // Must come before the narrowing below, which would turn U+0152 into "R" and could produce
        // a false match.
        if (c >= 0x80)
            return nullptr;
        name += static_cast<char>(c);
    }
    std::lock_guard<std::mutex> hold(mm::Lock);
    if (mm::Hidden().count(name))
        return nullptr;
    // The comparison is exact, including case.
    for (const mm::Routine& r : mm::ExportedRoutines)
        if (name == r.Name)
            return r.Address;
    return nullptr;
}
