// A named mutex held for a scope. A wait that returns WAIT_ABANDONED counts
// as acquired (the previous owner ended without releasing it); any other
// result goes on without the lock. Only what was acquired is released.
#pragma once

#include <windows.h>

class CScopedMutex {
public:
    explicit CScopedMutex(HANDLE* mutex) : mutex(mutex)
    {
        if (mutex != nullptr && *mutex != nullptr) {
            DWORD result = WaitForSingleObject(*mutex, INFINITE);
            held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        }
    }
    ~CScopedMutex() { Release(); }
    CScopedMutex(const CScopedMutex&) = delete;
    CScopedMutex& operator=(const CScopedMutex&) = delete;

    void Release()
    {
        if (held) {
            ReleaseMutex(*mutex);
            held = FALSE;
        }
    }
    BOOL IsHeld() const { return held; }

private:
    HANDLE* mutex;
    BOOL held = FALSE;
};
