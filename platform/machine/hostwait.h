// The host's wait and wake on a 32-bit word (a futex), under the scheduler's
// hand-offs: a waiter sleeps while the word holds 0; a waker stores 1 and
// wakes it.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <ctime>

namespace machine {

// Returns at once unless the word still holds 0; at a host-clock timeout (null:
// none), or spuriously, too: callers re-check.
inline void HostWait(std::atomic<uint32_t>& word, const timespec* timeout)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, 0u, timeout, nullptr, 0);
}

// The word may belong to a thread that has ended and been freed since it was
// released: a private futex wake only names an address, so at worst another
// waiter at that address wakes spuriously, and every waiter re-checks.
inline void HostWake(std::atomic<uint32_t>& word)
{
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace machine
