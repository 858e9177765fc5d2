// The platform's time sources, all read from the machine clock.
#include <wdm/ke.h>

#include "machine/clock.h"

extern "C" {

ULONGLONG KeQueryInterruptTime(VOID)
{
    return machine::Now();
}

ULONGLONG KeQueryInterruptTimePrecise(PULONG64 QpcTimeStamp)
{
    uint64_t now = machine::Now();
    if (QpcTimeStamp)
        *QpcTimeStamp = now;   // the performance counter also counts 100 ns
    return now;
}

ULONGLONG KeQueryUnbiasedInterruptTime(VOID)
{
    return machine::Now();
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime)
{
    CurrentTime->QuadPart = LONGLONG(machine::BootSystemTime + machine::Now());
}

VOID KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    KeQuerySystemTime(CurrentTime);
}

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency)
        PerformanceFrequency->QuadPart = LONGLONG(machine::HnsPerSecond);
    LARGE_INTEGER counter;
    counter.QuadPart = LONGLONG(machine::Now());
    return counter;
}

VOID KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    TickCount->QuadPart = LONGLONG(machine::Now() / machine::DefaultTimeIncrementHns);
}

ULONG KeQueryTimeIncrement(VOID)
{
    return machine::DefaultTimeIncrementHns;
}

ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution)
{
    return machine::RequestTimerResolution(DesiredTime, SetResolution != FALSE);
}

}  // extern "C"
