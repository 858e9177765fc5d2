// Global memory: fixed blocks (the handle is the address) and moveable ones
// (a handle that GlobalLock turns into the address). Every block is
// recorded, so a handle that GlobalAlloc did not hand out is refused
// instead of corrupting the heap.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "win32/resources.h"
#include "win32/win32.h"

namespace {

struct Block {
    void* Data = nullptr;
    SIZE_T Size = 0;
    bool Moveable = false;
    LONG Locks = 0;
};

// Moveable handles step from a base that no heap address has, so a handle is
// never mistaken for an address.
constexpr uintptr_t HandleBase = 0x00C0000000ull;
constexpr uintptr_t HandleStep = 0x10;

struct GlobalHeap {
    std::mutex Lock;
    std::map<uintptr_t, Block> Blocks;  // by handle value
    std::map<void*, uintptr_t> ByAddress;
    uintptr_t Next = HandleBase;
    win32::GlobalCounters Count{};
    int FailCount = 0;
};

GlobalHeap& Heap()
{
    static GlobalHeap* heap = new GlobalHeap;   // outlives every static destructor
    return *heap;
}

// Called with the heap's lock held; a handle not handed out is counted and
// reported as ERROR_INVALID_HANDLE.
Block* FindLocked(GlobalHeap& heap, HGLOBAL h)
{
    auto it = heap.Blocks.find(reinterpret_cast<uintptr_t>(h));
    if (it == heap.Blocks.end()) {
        ++heap.Count.BadHandles;
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return &it->second;
}

// Called with the heap's lock held: uses up one injected failure, if any.
bool InjectedFailure(GlobalHeap& heap)
{
    if (heap.FailCount <= 0)
        return false;
    --heap.FailCount;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return true;
}

void* Allocate(SIZE_T bytes, bool zero)
{
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (p != nullptr && zero)
        std::memset(p, 0, bytes == 0 ? 1 : bytes);
    return p;
}

}  // namespace

namespace win32 {

void FailNextGlobalAlloc(int count)
{
    std::lock_guard<std::mutex> hold(Heap().Lock);
    Heap().FailCount = count;
}

GlobalCounters GetGlobalCounters()
{
    std::lock_guard<std::mutex> hold(Heap().Lock);
    return Heap().Count;
}

LONG GlobalLockCount(HGLOBAL memory)
{
    GlobalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    auto it = heap.Blocks.find(reinterpret_cast<uintptr_t>(memory));
    return it == heap.Blocks.end() ? 0 : it->second.Locks;
}

}  // namespace win32

extern "C" {

HGLOBAL WINAPI GlobalAlloc(UINT uFlags, SIZE_T dwBytes)
{
    if ((uFlags & ~(GMEM_MOVEABLE | GMEM_ZEROINIT)) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    GlobalHeap& heap = Heap();
    {
        std::lock_guard<std::mutex> hold(heap.Lock);
        if (InjectedFailure(heap))
            return nullptr;
    }
    void* data = Allocate(dwBytes, (uFlags & GMEM_ZEROINIT) != 0);
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> hold(heap.Lock);
    Block b;
    b.Data = data;
    b.Size = dwBytes;
    b.Moveable = (uFlags & GMEM_MOVEABLE) != 0;
    uintptr_t handle = b.Moveable ? heap.Next : reinterpret_cast<uintptr_t>(data);
    if (b.Moveable)
        heap.Next += HandleStep;
    heap.Blocks.emplace(handle, b);
    heap.ByAddress.emplace(data, handle);
    ++heap.Count.Allocated;
    ++heap.Count.Live;
    return reinterpret_cast<HGLOBAL>(handle);
}

HGLOBAL WINAPI GlobalReAlloc(HGLOBAL hMem, SIZE_T dwBytes, UINT uFlags)
{
    GlobalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    Block* b = FindLocked(heap, hMem);
    if (b == nullptr)
        return nullptr;
    // A fixed block, or a locked moveable one, cannot move.
    if (!b->Moveable || b->Locks > 0) {
        if (dwBytes > b->Size) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return nullptr;
        }
        b->Size = dwBytes;
        return hMem;
    }
    if (InjectedFailure(heap))
        return nullptr;
    void* data = Allocate(dwBytes, false);
    if (data == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    std::memcpy(data, b->Data, std::min(b->Size, dwBytes));
    if ((uFlags & GMEM_ZEROINIT) != 0 && dwBytes > b->Size)
        std::memset(static_cast<uint8_t*>(data) + b->Size, 0, dwBytes - b->Size);
    heap.ByAddress.erase(b->Data);
    std::free(b->Data);
    b->Data = data;
    b->Size = dwBytes;
    heap.ByAddress.emplace(data, reinterpret_cast<uintptr_t>(hMem));
    return hMem;
}

LPVOID WINAPI GlobalLock(HGLOBAL hMem)
{
    GlobalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    Block* b = FindLocked(heap, hMem);
    if (b == nullptr)
        return nullptr;
    if (b->Moveable)
        ++b->Locks;
    return b->Data;
}

BOOL WINAPI GlobalUnlock(HGLOBAL hMem)
{
    GlobalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    Block* b = FindLocked(heap, hMem);
    if (b == nullptr)
        return FALSE;
    if (!b->Moveable || b->Locks == 0) {
        SetLastError(ERROR_NOT_LOCKED);
        return FALSE;
    }
    if (--b->Locks == 0) {
        SetLastError(NO_ERROR);
        return FALSE;
    }
    return TRUE;
}

SIZE_T WINAPI GlobalSize(HGLOBAL hMem)
{
    GlobalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    Block* b = FindLocked(heap, hMem);
    if (b == nullptr)
        return 0;
    return b->Size;
}

HGLOBAL WINAPI GlobalFree(HGLOBAL hMem)
{
    if (hMem == nullptr)
        return nullptr;
    GlobalHeap& heap = Heap();
    void* data;
    {
        std::lock_guard<std::mutex> hold(heap.Lock);
        Block* b = FindLocked(heap, hMem);
        if (b == nullptr)
            return hMem;
        data = b->Data;
        heap.ByAddress.erase(data);
        heap.Blocks.erase(reinterpret_cast<uintptr_t>(hMem));
        ++heap.Count.Freed;
        --heap.Count.Live;
    }
    std::free(data);
    return nullptr;
}

HGLOBAL WINAPI GlobalHandle(LPCVOID pMem)
{
    GlobalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    auto it = heap.ByAddress.find(const_cast<void*>(pMem));
    if (it == heap.ByAddress.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return reinterpret_cast<HGLOBAL>(it->second);
}

}  // extern "C"
