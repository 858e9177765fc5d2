// The user-mode clocks: timeGetTime, GetTickCount and GetTickCount64, all
// read from the one machine clock (virtual time included).
#include <mmsystem.h>
#include <windows.h>

#include "machine/clock.h"
#include "ob/process.h"

namespace {

constexpr uint64_t HnsPerMs = 10000;
constexpr UINT MaxPeriodMs = 1000;

void DropPeriods(PEPROCESS process, void*)
{
    machine::DropProcessPeriods(process);
}

// The calling process, with its periods dropped when it ends.
const void* CurrentProcessForPeriods()
{
    static const size_t slot = ob::RegisterProcessSlot(DropPeriods);
    PEPROCESS process = PsGetCurrentProcess();
    if (process && slot < ob::MaxProcessSlots)
        __atomic_store_n(&process->Slots[slot], static_cast<void*>(process), __ATOMIC_RELAXED);   // set: its cleanup runs
    return process;
}

uint64_t MillisecondsSinceBoot()
{
    return machine::Now() / HnsPerMs;
}

}  // namespace

extern "C" {

DWORD WINAPI timeGetTime(void)
{
    return DWORD(MillisecondsSinceBoot());
}

// The process's requests raise its own waits' tick and the kernel's
// (machine/clock.h); they end with the process.
UINT WINAPI timeBeginPeriod(UINT uPeriod)
{
    if (uPeriod == 0 || uPeriod > MaxPeriodMs)
        return TIMERR_NOCANDO;
    const void* process = CurrentProcessForPeriods();
    machine::BeginProcessPeriod(process, uPeriod * uint32_t(HnsPerMs));
    return TIMERR_NOERROR;
}

UINT WINAPI timeEndPeriod(UINT uPeriod)
{
    if (uPeriod == 0 || uPeriod > MaxPeriodMs)
        return TIMERR_NOCANDO;
    return machine::EndProcessPeriod(CurrentProcessForPeriods(), uPeriod * uint32_t(HnsPerMs)) ? TIMERR_NOERROR
                                                                                               : TIMERR_NOCANDO;
}

DWORD WINAPI GetTickCount(VOID)
{
    return DWORD(MillisecondsSinceBoot());
}

ULONGLONG WINAPI GetTickCount64(VOID)
{
    return MillisecondsSinceBoot();
}

}  // extern "C"
