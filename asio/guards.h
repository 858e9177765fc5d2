// The scope guards of the ASIO driver (the control panel uses CScopedMutex
// too): a critical section entered for a scope, a named mutex held for a
// scope, a critical section that knows whether it was initialised, and a
// handle closed when its holder goes.
//
// A wait on a mutex that returns WAIT_ABANDONED counts as acquired (its
// previous owner ended without releasing it); a failed wait goes on without
// the lock. Either way the guard releases only what it holds.
#pragma once

#include <windows.h>

class CCritSecHolder {
public:
    CCritSecHolder() = default;
    ~CCritSecHolder() { Delete(); }
    CCritSecHolder(const CCritSecHolder&) = delete;
    CCritSecHolder& operator=(const CCritSecHolder&) = delete;

    // FALSE (with the reason in GetLastError()) when the section cannot be made.
    BOOL Initialize()
    {
        if (!initialised)
            initialised = InitializeCriticalSectionAndSpinCount(&section, 0);
        return initialised;
    }
    void Delete()
    {
        if (initialised) {
            DeleteCriticalSection(&section);
            initialised = FALSE;
        }
    }
    bool IsInitialized() const { return initialised != FALSE; }
    CRITICAL_SECTION* Get() { return &section; }

private:
    CRITICAL_SECTION section = {};
    BOOL initialised = FALSE;
};

class CScopedCriticalSection {
public:
    // Enters section (when it is initialised) for the guard's scope.
    explicit CScopedCriticalSection(CCritSecHolder& section) : section(section.IsInitialized() ? section.Get() : nullptr)
    {
        if (this->section != nullptr) {
            EnterCriticalSection(this->section);
            held = TRUE;
        }
    }
    // Try only: held() tells whether the section was free.
    struct TryOnly {};
    CScopedCriticalSection(CCritSecHolder& section, TryOnly)
        : section(section.IsInitialized() ? section.Get() : nullptr)
    {
        if (this->section != nullptr)
            held = TryEnterCriticalSection(this->section);
    }
    ~CScopedCriticalSection() { Leave(); }
    CScopedCriticalSection(const CScopedCriticalSection&) = delete;
    CScopedCriticalSection& operator=(const CScopedCriticalSection&) = delete;

    bool Held() const { return held != FALSE; }
    // Leaves before the end of the scope.
    void Leave()
    {
        if (held) {
            held = FALSE;
            LeaveCriticalSection(section);
        }
    }

private:
    CRITICAL_SECTION* section;
    BOOL held = FALSE;
};

class CScopedMutex {
public:
    // Waits without a time limit for *mutex (nothing when it is null).
    explicit CScopedMutex(const HANDLE* mutex) : mutex(mutex != nullptr ? *mutex : nullptr)
    {
        if (this->mutex != nullptr) {
            DWORD result = WaitForSingleObject(this->mutex, INFINITE);
            held = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
        }
    }
    ~CScopedMutex() { Release(); }
    CScopedMutex(const CScopedMutex&) = delete;
    CScopedMutex& operator=(const CScopedMutex&) = delete;

    bool Held() const { return held != FALSE; }
    void Release()
    {
        if (held) {
            held = FALSE;
            ReleaseMutex(mutex);
        }
    }

private:
    HANDLE mutex;
    BOOL held = FALSE;
};

class CHandleHolder {
public:
    CHandleHolder() = default;
    explicit CHandleHolder(HANDLE handle) : handle(handle) {}
    ~CHandleHolder() { Close(); }
    CHandleHolder(const CHandleHolder&) = delete;
    CHandleHolder& operator=(const CHandleHolder&) = delete;

    HANDLE Get() const { return handle; }
    HANDLE* Address() { return &handle; }
    void Reset(HANDLE value)
    {
        Close();
        handle = value;
    }
    void Close()
    {
        if (handle != nullptr) {
            CloseHandle(handle);
            handle = nullptr;
        }
    }

private:
    HANDLE handle = nullptr;
};
