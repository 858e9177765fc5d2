// The user-mode clocks: timeGetTime, GetTickCount and GetTickCount64, all
// read from the one machine clock (virtual time included).
#include <mmsystem.h>
#include <windows.h>

#include "machine/clock.h"

namespace {

constexpr uint64_t HnsPerMs = 10000;
constexpr UINT MaxPeriodMs = 1000;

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

UINT WINAPI timeBeginPeriod(UINT uPeriod)
{
    return uPeriod == 0 || uPeriod > MaxPeriodMs ? TIMERR_NOCANDO : TIMERR_NOERROR;
}

UINT WINAPI timeEndPeriod(UINT uPeriod)
{
    return uPeriod == 0 || uPeriod > MaxPeriodMs ? TIMERR_NOCANDO : TIMERR_NOERROR;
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
