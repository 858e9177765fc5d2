// The multimedia timer services of the simulated platform that user mode
// uses: the millisecond system time.
#pragma once

#include <ntdef.h>

#define TIMERR_NOERROR 0
#define TIMERR_NOCANDO 97

extern "C" {

// Milliseconds since the machine booted, on the machine clock; wraps after
// 2^32 ms (about 49.7 days), as on the platform.
DWORD WINAPI timeGetTime(void);
// The resolution requests change nothing here (the clock is exact); 0 or
// above 1000 ms is TIMERR_NOCANDO.
UINT WINAPI timeBeginPeriod(UINT uPeriod);
UINT WINAPI timeEndPeriod(UINT uPeriod);

}  // extern "C"
