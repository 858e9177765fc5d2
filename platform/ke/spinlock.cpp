// Spin locks.
//
// The lock word holds the owner's ThreadContext, with bit 0 set while another
// thread waits for it. An uncontended acquire or release is one atomic
// operation. A contended acquirer sets the bit and blocks in the scheduler,
// with the dispatcher lock held from its last look at the word until it
// sleeps; a release that sees the bit wakes the waiters under the dispatcher
// lock, and they try again. The clock therefore stands still while the owner
// runs (the owner counts as running), yet it can move while the owner stalls
// (KeStallExecutionProcessor is allowed under a spin lock).
#include <algorithm>
#include <atomic>

#include <wdm/ke.h>

#include "ke/irql.h"
#include "machine/bugcheck.h"
#include "machine/scheduler.h"

namespace ke {
namespace {

constexpr uintptr_t WaiterBit = 1;

std::atomic_ref<uintptr_t> Word(PKSPIN_LOCK lock)
{
    return std::atomic_ref<uintptr_t>(*reinterpret_cast<uintptr_t*>(lock));
}

machine::ThreadContext* OwnerOf(uintptr_t word)
{
    return reinterpret_cast<machine::ThreadContext*>(word & ~WaiterBit);
}

// Threads blocked on spin locks wait here; a release wakes them all and the
// ones whose lock is still taken block again.
machine::WaitQueue& Spinners()
{
    static machine::WaitQueue queue("spin lock", false);   // the lock word orders its owners
    return queue;
}

void CheckNotOwner(PKSPIN_LOCK lock, machine::ThreadContext* self, const char* api)
{
    if (OwnerOf(Word(lock).load(std::memory_order_relaxed)) == self)
        machine::BugCheck(SPIN_LOCK_ALREADY_OWNED, reinterpret_cast<ULONG_PTR>(lock), 0, 0, 0,
                          "%s: spin lock %p taken again by its owner \"%s\"", api, static_cast<void*>(lock),
                          self->Name.c_str());
}

bool TryTake(PKSPIN_LOCK lock, machine::ThreadContext* self)
{
    uintptr_t expected = 0;
    return Word(lock).compare_exchange_strong(expected, reinterpret_cast<uintptr_t>(self), std::memory_order_acquire,
                                              std::memory_order_relaxed);
}

void Take(PKSPIN_LOCK lock, machine::ThreadContext* self, const char* api)
{
    CheckNotOwner(lock, self, api);
    if (!TryTake(lock, self)) {
        machine::Scheduler& s = machine::CurrentScheduler();
        machine::DispatcherLock guard = s.Lock();
        for (;;) {
            uintptr_t word = Word(lock).load(std::memory_order_relaxed);
            if (word == 0) {
                if (TryTake(lock, self))
                    break;
                continue;
            }
            if (!(word & WaiterBit) &&
                !Word(lock).compare_exchange_strong(word, word | WaiterBit, std::memory_order_relaxed))
                continue;
            machine::WaitOn(guard, Spinners(), machine::NoDeadline, api);
        }
    }
    self->SpinLocks.push_back(lock);
}

void Release(PKSPIN_LOCK lock, machine::ThreadContext* self, const char* api)
{
    uintptr_t word = Word(lock).load(std::memory_order_relaxed);
    if (OwnerOf(word) != self)
        machine::BugCheck(SPIN_LOCK_NOT_OWNED, reinterpret_cast<ULONG_PTR>(lock), reinterpret_cast<ULONG_PTR>(OwnerOf(word)),
                          0, 0, "%s: spin lock %p released by \"%s\", owner %s%s%s", api, static_cast<void*>(lock),
                          self->Name.c_str(), OwnerOf(word) ? "\"" : "", OwnerOf(word) ? OwnerOf(word)->Name.c_str() : "none",
                          OwnerOf(word) ? "\"" : "");
    auto& held = self->SpinLocks;
    held.erase(std::find(held.begin(), held.end(), lock));
    if (Word(lock).exchange(0, std::memory_order_release) & WaiterBit) {
        machine::DispatcherLock guard = machine::CurrentScheduler().Lock();
        Spinners().WakeAll();
    }
}

}  // namespace
}  // namespace ke

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock)
{
    *SpinLock = 0;
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeAcquireSpinLock");
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeAcquireSpinLock");
    KIRQL old = ke::RaiseIrql(DISPATCH_LEVEL, "KeAcquireSpinLock");
    ke::Take(SpinLock, self, "KeAcquireSpinLock");
    return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeReleaseSpinLock");
    ke::Release(SpinLock, self, "KeReleaseSpinLock");
    ke::LowerIrql(NewIrql, "KeReleaseSpinLock");
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeAcquireSpinLockAtDpcLevel");
    ke::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeAcquireSpinLockAtDpcLevel");
    ke::Take(SpinLock, self, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeReleaseSpinLockFromDpcLevel");
    ke::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeReleaseSpinLockFromDpcLevel");
    ke::Release(SpinLock, self, "KeReleaseSpinLockFromDpcLevel");
}

BOOLEAN KeTryToAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeTryToAcquireSpinLockAtDpcLevel");
    ke::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeTryToAcquireSpinLockAtDpcLevel");
    ke::CheckNotOwner(SpinLock, self, "KeTryToAcquireSpinLockAtDpcLevel");
    if (!ke::TryTake(SpinLock, self))
        return FALSE;
    self->SpinLocks.push_back(SpinLock);
    return TRUE;
}

BOOLEAN KeTestSpinLock(PKSPIN_LOCK SpinLock)
{
    return ke::Word(SpinLock).load(std::memory_order_relaxed) == 0;
}

VOID KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeAcquireInStackQueuedSpinLock");
    ke::CheckIrqlAtMost(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = ke::RaiseIrql(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLock");
    ke::Take(SpinLock, self, "KeAcquireInStackQueuedSpinLock");
}

VOID KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeReleaseInStackQueuedSpinLock");
    ke::Release(LockHandle->LockQueue.Lock, self, "KeReleaseInStackQueuedSpinLock");
    ke::LowerIrql(LockHandle->OldIrql, "KeReleaseInStackQueuedSpinLock");
}

VOID KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeAcquireInStackQueuedSpinLockAtDpcLevel");
    ke::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
    LockHandle->LockQueue.Next = nullptr;
    LockHandle->LockQueue.Lock = SpinLock;
    LockHandle->OldIrql = self->Irql;
    ke::Take(SpinLock, self, "KeAcquireInStackQueuedSpinLockAtDpcLevel");
}

VOID KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle)
{
    machine::ThreadContext* self = machine::RequireCurrentThread("KeReleaseInStackQueuedSpinLockFromDpcLevel");
    ke::CheckIrqlAtLeast(DISPATCH_LEVEL, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
    ke::Release(LockHandle->LockQueue.Lock, self, "KeReleaseInStackQueuedSpinLockFromDpcLevel");
}

KIRQL KeAcquireSpinLockForDpc(PKSPIN_LOCK SpinLock)
{
    KIRQL old = ke::CurrentIrql();
    if (old < DISPATCH_LEVEL)
        return KeAcquireSpinLockRaiseToDpc(SpinLock);
    KeAcquireSpinLockAtDpcLevel(SpinLock);
    return old;
}

VOID KeReleaseSpinLockForDpc(PKSPIN_LOCK SpinLock, KIRQL OldIrql)
{
    if (OldIrql < DISPATCH_LEVEL)
        KeReleaseSpinLock(SpinLock, OldIrql);
    else
        KeReleaseSpinLockFromDpcLevel(SpinLock);
}

}  // extern "C"
