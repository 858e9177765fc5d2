// Records kernel32's I/O and synchronisation functions share: OVERLAPPED.
#pragma once

#include <ntdef.h>

// An overlapped request's record. The I/O manager writes the final NTSTATUS
// into Internal and the byte count into InternalHigh when the request
// completes, then sets hEvent (reset when the request is issued); Internal
// reads STATUS_PENDING (0x103) until then.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

static_assert(sizeof(OVERLAPPED) == 32);
