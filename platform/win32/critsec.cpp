// Critical sections: a kernel mutex per section, so a contended entry blocks
// in the machine's dispatcher (virtual time, deadlock reports) and ownership
// and recursion are the kernel's own.
#include <atomic>
#include <mutex>

#include "machine/bugcheck.h"
#include "machine/machine.h"
#include "machine/thread.h"
#include "win32/fileio.h"
#include "win32/win32.h"

// The stand-in's lock behind CRITICAL_SECTION.DebugInfo.
struct _RTL_CRITICAL_SECTION_DEBUG {
    uint64_t Magic;
    KMUTEX Mutex;
    // The owner ended inside the section (TerminateThread): on the platform
    // the section stays held by the dead thread for good, so the mutex is
    // kept by whoever found it abandoned and nobody enters again.
    std::atomic<bool> DeadOwner;
};

namespace win32 {
namespace {

constexpr uint64_t SectionMagic = 0x5443455354495243ull;     // "CRITSECT"
constexpr ULONG CriticalSectionMisuse = 0xC0000194;        // the status an unusable section raises

struct SectionState {
    std::mutex Lock;
    DWORD FailError = 0;
    int FailCount = 0;
};

SectionState& State()
{
    static SectionState* state = new SectionState;   // outlives every static destructor
    return *state;
}

// Made when the platform loads, so that initialising a section never
// allocates anything that user-mode allocation faults could fail.
SectionState& StateAtLoad = State();

_RTL_CRITICAL_SECTION_DEBUG* LockOf(LPCRITICAL_SECTION section, const char* operation)
{
    if (section == nullptr || section->DebugInfo == nullptr || section->DebugInfo->Magic != SectionMagic)
        machine::BugCheck(CriticalSectionMisuse, reinterpret_cast<ULONG_PTR>(section), 0, 0, 0,
                          "%s of a critical section that is not initialised", operation);
    return section->DebugInfo;
}

HANDLE CurrentThreadIdHandle()
{
    return reinterpret_cast<HANDLE>(ULONG_PTR(GetCurrentThreadId()));
}

void Entered(LPCRITICAL_SECTION section)
{
    section->OwningThread = CurrentThreadIdHandle();
    ++section->RecursionCount;
}

// A wait on the section's mutex that found it abandoned: its owner ended
// inside. The section is marked held by the dead owner (every later entry
// looks at the mark before the mutex), and the mutex goes back unowned.
void TakeOverFromDeadOwner(_RTL_CRITICAL_SECTION_DEBUG* lock)
{
    lock->DeadOwner.store(true);
    KeReleaseMutex(&lock->Mutex, FALSE);
}

// Waits for good, as a wait for a section a dead thread holds does; only
// TerminateThread ends it.
[[noreturn]] void WaitForDeadOwner()
{
    for (;;)
        Sleep(INFINITE);
}

}  // namespace

void FailNextCriticalSection(DWORD error, int count)
{
    SectionState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.FailError = error;
    s.FailCount = count;
}

void ClearCriticalSectionFailures()
{
    FailNextCriticalSection(0, 0);
}

void CountCriticalSection(int delta);

}  // namespace win32

extern "C" {

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION lpCriticalSection, DWORD dwSpinCount)
{
    {
        win32::SectionState& s = win32::State();
        std::lock_guard<std::mutex> hold(s.Lock);
        if (s.FailCount > 0) {
            --s.FailCount;
            SetLastError(s.FailError);
            return FALSE;
        }
    }
    // The platform's initialisation does not fail for want of memory (it
    // goes without the debug record then), so the stand-in's lock is made
    // outside the faults injected into user-mode allocations.
    _RTL_CRITICAL_SECTION_DEBUG* lock;
    {
        machine::SystemServiceScope service;
        lock = new (std::nothrow) _RTL_CRITICAL_SECTION_DEBUG;
    }
    if (lock == nullptr) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    lock->Magic = win32::SectionMagic;
    lock->DeadOwner.store(false);
    KeInitializeMutex(&lock->Mutex, 0);
    lpCriticalSection->DebugInfo = lock;
    lpCriticalSection->LockCount = -1;
    lpCriticalSection->RecursionCount = 0;
    lpCriticalSection->OwningThread = nullptr;
    lpCriticalSection->LockSemaphore = nullptr;
    lpCriticalSection->SpinCount = dwSpinCount;
    win32::CountCriticalSection(+1);
    return TRUE;
}

VOID WINAPI InitializeCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    // The platform raises when it cannot make the lock; here that stops the machine.
    if (!InitializeCriticalSectionAndSpinCount(lpCriticalSection, 0))
        machine::BugCheck(win32::CriticalSectionMisuse, reinterpret_cast<ULONG_PTR>(lpCriticalSection), 0, 0, 0,
                          "InitializeCriticalSection failed with error %u", unsigned(GetLastError()));
}

VOID WINAPI EnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    _RTL_CRITICAL_SECTION_DEBUG* lock = win32::LockOf(lpCriticalSection, "EnterCriticalSection");
    // A terminated thread ends at its next call into the platform.
    win32::EndThreadIfTerminated();
    if (lock->DeadOwner.load())
        win32::WaitForDeadOwner();
    NTSTATUS status = KeWaitForSingleObject(&lock->Mutex, UserRequest, UserMode, FALSE, nullptr);
    // Found abandoned, or handed on by the thread that found it so while
    // this one was already waiting: the dead owner holds the section.
    if (status == STATUS_ABANDONED || lock->DeadOwner.load()) {
        win32::TakeOverFromDeadOwner(lock);
        win32::WaitForDeadOwner();
    }
    win32::Entered(lpCriticalSection);
}

BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    _RTL_CRITICAL_SECTION_DEBUG* lock = win32::LockOf(lpCriticalSection, "TryEnterCriticalSection");
    win32::EndThreadIfTerminated();
    if (lock->DeadOwner.load())
        return FALSE;
    LARGE_INTEGER now;
    now.QuadPart = 0;
    NTSTATUS status = KeWaitForSingleObject(&lock->Mutex, UserRequest, UserMode, FALSE, &now);
    if (status == STATUS_TIMEOUT)
        return FALSE;
    if (status == STATUS_ABANDONED || lock->DeadOwner.load()) {
        win32::TakeOverFromDeadOwner(lock);
        return FALSE;
    }
    win32::Entered(lpCriticalSection);
    return TRUE;
}

VOID WINAPI LeaveCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    _RTL_CRITICAL_SECTION_DEBUG* lock = win32::LockOf(lpCriticalSection, "LeaveCriticalSection");
    // Terminated inside the section: it ends here, the section still held.
    win32::EndThreadIfTerminated();
    if (lpCriticalSection->OwningThread != win32::CurrentThreadIdHandle() || lpCriticalSection->RecursionCount <= 0)
        machine::BugCheck(win32::CriticalSectionMisuse, reinterpret_cast<ULONG_PTR>(lpCriticalSection),
                          reinterpret_cast<ULONG_PTR>(lpCriticalSection->OwningThread), GetCurrentThreadId(), 0,
                          "LeaveCriticalSection by a thread that does not own the section");
    if (--lpCriticalSection->RecursionCount == 0)
        lpCriticalSection->OwningThread = nullptr;
    KeReleaseMutex(&lock->Mutex, FALSE);
}

VOID WINAPI DeleteCriticalSection(LPCRITICAL_SECTION lpCriticalSection)
{
    _RTL_CRITICAL_SECTION_DEBUG* lock = win32::LockOf(lpCriticalSection, "DeleteCriticalSection");
    // A section left held by a thread that was terminated in it may go; one
    // a living thread holds may not.
    bool deadOwner = lock->DeadOwner.load() || lock->Mutex.Header.Abandoned != 0;
    if (lpCriticalSection->RecursionCount != 0 && !deadOwner)
        machine::BugCheck(win32::CriticalSectionMisuse, reinterpret_cast<ULONG_PTR>(lpCriticalSection),
                          reinterpret_cast<ULONG_PTR>(lpCriticalSection->OwningThread), 0, 0,
                          "DeleteCriticalSection of a section that a thread holds");
    lock->Magic = 0;
    delete lock;
    lpCriticalSection->DebugInfo = nullptr;
    win32::CountCriticalSection(-1);
}

}  // extern "C"
