// The multimedia class scheduler (MMCSS) of the simulated platform: a thread
// joins a task class ("Pro Audio", "Audio", ...) and sets its priority in it.
//
// The machine's scheduler has no priorities, so joining changes nothing in
// how threads run; the stand-in keeps each thread's task and priority so that
// tests can see them, and its joins can be made to fail.
#pragma once

#include <ntdef.h>
#include <winerror.h>

typedef enum _AVRT_PRIORITY {
    AVRT_PRIORITY_VERYLOW = -2,
    AVRT_PRIORITY_LOW,
    AVRT_PRIORITY_NORMAL,
    AVRT_PRIORITY_HIGH,
    AVRT_PRIORITY_CRITICAL,
} AVRT_PRIORITY, *PAVRT_PRIORITY;

#define ERROR_INVALID_TASK_NAME 1550
#define ERROR_INVALID_TASK_INDEX 1551

extern "C" {

// Joins the calling thread to the task class TaskName (a class the platform
// knows, compared without regard to case). *TaskIndex of 0 asks for a new
// task; the index of the task is stored back. The handle stands for the
// thread's membership; NULL with the last error on failure.
HANDLE WINAPI AvSetMmThreadCharacteristicsW(LPCWSTR TaskName, LPDWORD TaskIndex);
// The calling thread's priority within its class; the handle must be the
// calling thread's own membership.
BOOL WINAPI AvSetMmThreadPriority(HANDLE AvrtHandle, AVRT_PRIORITY Priority);
// Leaves the class; the handle is void afterwards.
BOOL WINAPI AvRevertMmThreadCharacteristics(HANDLE AvrtHandle);

}  // extern "C"
