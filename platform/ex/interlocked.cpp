// Sequenced lists and spin-lock guarded lists.
//
// An SLIST header's Lock word is a tiny host spin lock held for a few
// instructions, never across a wait, so it is safe at any IRQL.
#include <thread>

#include <wdm.h>

namespace {

void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

void LockHeader(PSLIST_HEADER head)
{
    while (__atomic_exchange_n(&head->Lock, 1u, __ATOMIC_ACQUIRE) != 0) {
        while (__atomic_load_n(&head->Lock, __ATOMIC_RELAXED) != 0)
            Relax();
    }
}

void UnlockHeader(PSLIST_HEADER head)
{
    __atomic_store_n(&head->Lock, 0u, __ATOMIC_RELEASE);
}

}  // namespace

extern "C" {

VOID InitializeSListHead(PSLIST_HEADER ListHead)
{
    ListHead->First = nullptr;
    ListHead->Depth = 0;
    ListHead->Sequence = 0;
    __atomic_store_n(&ListHead->Lock, 0u, __ATOMIC_RELEASE);
}

PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry)
{
    LockHeader(ListHead);
    PSLIST_ENTRY first = ListHead->First;
    ListEntry->Next = first;
    ListHead->First = ListEntry;
    ++ListHead->Depth;
    ++ListHead->Sequence;
    UnlockHeader(ListHead);
    return first;
}

PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead)
{
    LockHeader(ListHead);
    PSLIST_ENTRY first = ListHead->First;
    if (first != nullptr) {
        ListHead->First = first->Next;
        --ListHead->Depth;
        ++ListHead->Sequence;
    }
    UnlockHeader(ListHead);
    return first;
}

PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead)
{
    LockHeader(ListHead);
    PSLIST_ENTRY first = ListHead->First;
    ListHead->First = nullptr;
    ListHead->Depth = 0;
    ++ListHead->Sequence;
    UnlockHeader(ListHead);
    return first;
}

USHORT QueryDepthSList(PSLIST_HEADER ListHead)
{
    LockHeader(ListHead);
    USHORT depth = ListHead->Depth;
    UnlockHeader(ListHead);
    return depth;
}

PSLIST_ENTRY ExInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    UNREFERENCED_PARAMETER(Lock);
    return InterlockedPushEntrySList(ListHead, ListEntry);
}

PSLIST_ENTRY ExInterlockedPopEntrySList(PSLIST_HEADER ListHead, PKSPIN_LOCK Lock)
{
    UNREFERENCED_PARAMETER(Lock);
    return InterlockedPopEntrySList(ListHead);
}

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    PLIST_ENTRY first = IsListEmpty(ListHead) ? nullptr : ListHead->Flink;
    InsertHeadList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, oldIrql);
    return first;
}

PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    PLIST_ENTRY last = IsListEmpty(ListHead) ? nullptr : ListHead->Blink;
    InsertTailList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, oldIrql);
    return last;
}

PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    PLIST_ENTRY entry = IsListEmpty(ListHead) ? nullptr : RemoveHeadList(ListHead);
    KeReleaseSpinLock(Lock, oldIrql);
    return entry;
}

PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    PushEntryList(ListHead, ListEntry);
    KeReleaseSpinLock(Lock, oldIrql);
    return first;
}

PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock)
{
    KIRQL oldIrql;
    KeAcquireSpinLock(Lock, &oldIrql);
    PSINGLE_LIST_ENTRY entry = PopEntryList(ListHead);
    KeReleaseSpinLock(Lock, oldIrql);
    return entry;
}

}  // extern "C"
