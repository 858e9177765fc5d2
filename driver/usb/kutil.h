// Kernel utilities used throughout the driver: pool allocation under the
// driver's tag, a resizable pool buffer, an exact-typed registry key holder,
// a run-down guard, a fine clock tick for short polls and a bounded copy. They keep no global state.
#pragma once

#include <wdm.h>

// Bytes "USBA" in memory.
constexpr ULONG UsbAudioPoolTag = 0x41425355;
static_assert(UsbAudioPoolTag == POOL_TAG('U', 'S', 'B', 'A'));

// Pool form of new: zero-filled memory or NULL, never an exception. Callers
// report STATUS_INSUFFICIENT_RESOURCES for NULL.
inline void* operator new(size_t size, POOL_FLAGS flags, ULONG tag) noexcept
{
    return ExAllocatePool2(flags, size, tag);
}
inline void* operator new[](size_t size, POOL_FLAGS flags, ULONG tag) noexcept
{
    return ExAllocatePool2(flags, size, tag);
}
// Only reached if a constructor could fail by exception, which kernel code
// cannot; present so every new has its matching delete.
inline void operator delete(void* p, POOL_FLAGS, ULONG) noexcept
{
    if (p)
        ExFreePoolWithTag(p, 0);
}
inline void operator delete[](void* p, POOL_FLAGS, ULONG) noexcept
{
    if (p)
        ExFreePoolWithTag(p, 0);
}

// A non-paged block whose old contents are never carried over a resize.
// A plain record: its owner frees Buffer (pool free or Resize(0)).
struct CPoolBuffer {
    ULONG Size;     // bytes last requested, not rounded
    PVOID Buffer;   // Size rounded up to 4 bytes, or NULL

    // IRQL: <= DISPATCH_LEVEL.
    NTSTATUS Resize(ULONG size);
};

// One registry key handle. Not closed by a destructor: the owner calls
// Close. Values are read with exactly the expected type and size.
// IRQL: PASSIVE_LEVEL for every operation.
class CRegKeyHolder {
public:
    CRegKeyHolder() : Key(nullptr) {}

    void Close();
    NTSTATUS Open(PUNICODE_STRING path);
    NTSTATUS OpenDeviceKey(PDEVICE_OBJECT physicalDevice);
    NTSTATUS QueryValue(PCWSTR name, ULONG type, void* data, ULONG size);
    NTSTATUS SetValue(PCWSTR name, ULONG type, const void* data, ULONG size);

    HANDLE Key;
};

// Lets an owner refuse new callers and wait until the last one has left.
// Locks: Lock (in-stack queued spin lock) guards Count, Closed and the state
//   of IdleEvent; it is a leaf lock, held only for the few instructions of
//   each operation.
// Invariant under Lock: IdleEvent is signalled exactly when Count is 0.
// IRQL: Acquire, Release, Reopen at <= DISPATCH_LEVEL; CloseAndWait at
//   PASSIVE_LEVEL, one caller at a time.
struct CRunDownGuard {
    KSPIN_LOCK Lock;
    KEVENT IdleEvent;
    ULONG Count;
    ULONG Closed;

    void Init(BOOLEAN open);
    BOOLEAN Acquire();
    void Release();
    NTSTATUS CloseAndWait();
    void Reopen();
};

// Asks for a 1 ms clock tick for its scope. A timed wait ends on the
// platform's clock tick, 15.625 ms unless someone asks for a finer one, so a
// poll that delays 1 ms would otherwise take a whole tick each time.
// IRQL: PASSIVE_LEVEL.
class CFineTimerResolution {
public:
    static constexpr ULONG ResolutionHns = 10000;
    CFineTimerResolution() { ExSetTimerResolution(ResolutionHns, TRUE); }
    ~CFineTimerResolution() { ExSetTimerResolution(0, FALSE); }
    CFineTimerResolution(const CFineTimerResolution&) = delete;
    CFineTimerResolution& operator=(const CFineTimerResolution&) = delete;
};

// Copies count bytes when they fit; otherwise copies nothing and traces.
// Ranges may overlap.
void SafeCopyMemory(void* destination, SIZE_T destinationSize, const void* source, SIZE_T count);
