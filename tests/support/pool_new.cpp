// The process's global operator new and delete for test executables that link
// kernel classes directly. Kernel objects are made with the driver's pool
// placement new and destroyed with plain delete; in the driver module the
// driver's own operator delete returns them to the pool, and here this one
// does: a pool block goes back to the pool, anything else to the host heap.
#include <cstdlib>
#include <new>

#include <wdm.h>

#include "ex/pool.h"

namespace {

void* Allocate(std::size_t size)
{
    return std::malloc(size == 0 ? 1 : size);
}

void Release(void* p) noexcept
{
    if (p == nullptr)
        return;
    if (pool::Owns(p))
        ExFreePoolWithTag(p, 0);
    else
        std::free(p);
}

}  // namespace

void* operator new(std::size_t size)
{
    void* p = Allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new[](std::size_t size)
{
    void* p = Allocate(size);
    if (p == nullptr)
        throw std::bad_alloc();
    return p;
}

void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return Allocate(size);
}

void operator delete(void* p) noexcept
{
    Release(p);
}

void operator delete[](void* p) noexcept
{
    Release(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    Release(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    Release(p);
}

void operator delete(void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}

void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    Release(p);
}
