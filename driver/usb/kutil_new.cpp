// The driver image's global operator delete: every object of the driver is
// a pool block. Built into the module only, with hidden visibility, so it
// never replaces the allocator of the process that hosts the machine.
#include "kutil.h"

void operator delete(void* p) noexcept
{
    if (p)
        ExFreePoolWithTag(p, 0);
}

void operator delete(void* p, size_t) noexcept
{
    if (p)
        ExFreePoolWithTag(p, 0);
}

void operator delete[](void* p) noexcept
{
    if (p)
        ExFreePoolWithTag(p, 0);
}

void operator delete[](void* p, size_t) noexcept
{
    if (p)
        ExFreePoolWithTag(p, 0);
}
