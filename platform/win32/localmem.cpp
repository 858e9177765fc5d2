// Local memory: the blocks platform functions hand out for the caller to
// free with LocalFree (security descriptors, formatted messages). Blocks
// come from the host heap and are recorded, so a free of anything else, or
// a second free, fails as on the platform instead of corrupting the heap.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <set>

#include <windows.h>

#include "win32/win32.h"

namespace {

struct LocalHeap {
    std::mutex Lock;
    std::set<void*> Blocks;
};

LocalHeap& Heap()
{
    static LocalHeap* heap = new LocalHeap;     // outlives every static destructor
    return *heap;
}

// Made when the platform loads, so that LocalAlloc's first call has no
// allocation of its own to fail.
LocalHeap& HeapAtLoad = Heap();

}  // namespace

extern "C" {

HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    if ((uFlags & ~LPTR) != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    void* block = std::malloc(uBytes == 0 ? 1 : uBytes);
    if (block == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if ((uFlags & LMEM_ZEROINIT) != 0)
        std::memset(block, 0, uBytes);
    LocalHeap& heap = Heap();
    std::lock_guard<std::mutex> hold(heap.Lock);
    try {
        heap.Blocks.insert(block);
    } catch (const std::bad_alloc&) {
        // No record, no block: the caller sees the heap's own failure.
        std::free(block);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    return block;
}

HLOCAL WINAPI LocalFree(HLOCAL hMem)
{
    if (hMem == nullptr)
        return nullptr;
    LocalHeap& heap = Heap();
    {
        std::lock_guard<std::mutex> hold(heap.Lock);
        if (heap.Blocks.erase(hMem) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return hMem;
        }
    }
    std::free(hMem);
    return nullptr;
}

}  // extern "C"
