#include "failing_new.h"

#include <cstdlib>
#include <new>

#include "machine/thread.h"

namespace {

thread_local uint64_t Countdown = 0;
thread_local size_t FailSize = 0;
thread_local uint64_t Failed = 0;

bool ShouldFail(std::size_t size)
{
    // Platform services entered from user mode are no user memory.
    if (machine::InSystemService())
        return false;
    if (FailSize != 0 && size == FailSize) {
        ++Failed;
        return true;
    }
    if (Countdown != 0 && --Countdown == 0) {
        ++Failed;
        return true;
    }
    return false;
}

void* Allocate(std::size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace failnew {

void FailNthAllocation(uint64_t nth)
{
    Countdown = nth;
    Failed = 0;
}

void FailAllocationsOfSize(size_t bytes)
{
    FailSize = bytes;
    Failed = 0;
}

uint64_t FailedAllocations()
{
    return Failed;
}

}  // namespace failnew

void* operator new(std::size_t size)
{
    void* p = ShouldFail(size) ? nullptr : Allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size)
{
    void* p = ShouldFail(size) ? nullptr : Allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return ShouldFail(size) ? nullptr : Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return ShouldFail(size) ? nullptr : Allocate(size);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete[](void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    std::free(p);
}
