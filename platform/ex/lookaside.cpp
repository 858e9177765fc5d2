// Lookaside lists. A freed entry keeps its contents (only its first bytes hold
// the list link) and the next allocation hands it back as it is, so code that
// expects zeroed entries shows its fault here as it would on the platform.
#include <wdm.h>

#include "ex/exutil.h"
#include "ex/pool.h"

namespace {

constexpr ULONG LookasideMagic = POOL_TAG('L', 'k', 'a', 's');
constexpr USHORT DefaultDepth = 4;          // the platform's minimum depth
constexpr USHORT MaximumDepth = 256;
// Parameter 1 of BAD_POOL_CALLER for lookaside misuse (see pool.cpp).
constexpr ULONG_PTR CallerBadIrql = 0x08;
constexpr ULONG_PTR CallerBadSize = 0x9C;
constexpr ULONG_PTR CallerNotInitialised = 0x9D;

void Initialize(PGENERAL_LOOKASIDE l, POOL_TYPE type, SIZE_T size, ULONG tag, USHORT depth)
{
    if (size > MAXULONG)
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerBadSize, size, tag, 0, "lookaside",
                     "entry size %zu too large (tag %s)", size, pool::TagText(tag).c_str());
    InitializeSListHead(&l->ListHead);
    l->Depth = depth == 0 ? DefaultDepth : (depth > MaximumDepth ? MaximumDepth : depth);
    l->MaximumDepth = MaximumDepth;
    l->TotalAllocates = 0;
    l->AllocateMisses = 0;
    l->TotalFrees = 0;
    l->FreeMisses = 0;
    l->Type = type;
    l->Tag = tag;
    l->Size = static_cast<ULONG>(size < sizeof(SLIST_ENTRY) ? sizeof(SLIST_ENTRY) : size);
    l->Allocate = nullptr;
    l->Free = nullptr;
    l->AllocateEx = nullptr;
    l->FreeEx = nullptr;
    l->Owner = nullptr;
    l->Magic = LookasideMagic;
}

void CheckList(PGENERAL_LOOKASIDE l, const char* operation)
{
    if (l->Magic != LookasideMagic)
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerNotInitialised, reinterpret_cast<ULONG_PTR>(l), 0, 0, "lookaside",
                     "%s on lookaside list %p, which is not initialised", operation, static_cast<void*>(l));
    KIRQL irql = ex::CurrentIrql();
    bool paged = (static_cast<ULONG>(l->Type) & 1) != 0;
    if (irql > DISPATCH_LEVEL || (paged && irql >= DISPATCH_LEVEL))
        ex::BugCheck(ex::BugCheckBadPoolCaller, CallerBadIrql, irql, reinterpret_cast<ULONG_PTR>(l), l->Tag, "lookaside",
                     "%s on %s lookaside list (tag %s) at IRQL %u", operation, paged ? "paged" : "non-paged",
                     pool::TagText(l->Tag).c_str(), irql);
}

PVOID PoolAllocate(PGENERAL_LOOKASIDE l)
{
    if (l->AllocateEx != nullptr)
        return l->AllocateEx(l->Type, l->Size, l->Tag, static_cast<PLOOKASIDE_LIST_EX>(l->Owner));
    if (l->Allocate != nullptr)
        return l->Allocate(l->Type, l->Size, l->Tag);
    return ExAllocatePoolWithTag(l->Type, l->Size, l->Tag);
}

void PoolFree(PGENERAL_LOOKASIDE l, PVOID entry)
{
    if (l->FreeEx != nullptr)
        l->FreeEx(entry, static_cast<PLOOKASIDE_LIST_EX>(l->Owner));
    else if (l->Free != nullptr)
        l->Free(entry);
    else
        ExFreePoolWithTag(entry, l->Tag);
}

PVOID AllocateEntry(PGENERAL_LOOKASIDE l)
{
    CheckList(l, "allocation");
    __atomic_add_fetch(&l->TotalAllocates, 1, __ATOMIC_RELAXED);
    PVOID entry = InterlockedPopEntrySList(&l->ListHead);
    if (entry != nullptr)
        return entry;
    __atomic_add_fetch(&l->AllocateMisses, 1, __ATOMIC_RELAXED);
    return PoolAllocate(l);
}

void FreeEntry(PGENERAL_LOOKASIDE l, PVOID entry)
{
    CheckList(l, "free");
    __atomic_add_fetch(&l->TotalFrees, 1, __ATOMIC_RELAXED);
    // The depth test and the push are not one step; the list may briefly hold
    // one entry more than its depth under concurrent frees, as on the platform.
    if (QueryDepthSList(&l->ListHead) >= l->Depth) {
        __atomic_add_fetch(&l->FreeMisses, 1, __ATOMIC_RELAXED);
        PoolFree(l, entry);
        return;
    }
    InterlockedPushEntrySList(&l->ListHead, static_cast<PSLIST_ENTRY>(entry));
}

void Flush(PGENERAL_LOOKASIDE l)
{
    PSLIST_ENTRY entry = InterlockedFlushSList(&l->ListHead);
    while (entry != nullptr) {
        PSLIST_ENTRY next = entry->Next;
        PoolFree(l, entry);
        entry = next;
    }
}

void Delete(PGENERAL_LOOKASIDE l)
{
    CheckList(l, "delete");
    Flush(l);
    l->Magic = 0;
}

}  // namespace

extern "C" {

VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    UNREFERENCED_PARAMETER(Flags);
    Initialize(&Lookaside->L, NonPagedPoolNx, Size, Tag, Depth);
    Lookaside->L.Allocate = Allocate;
    Lookaside->L.Free = Free;
}

PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateEntry(&Lookaside->L);
}

VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeEntry(&Lookaside->L, Entry);
}

VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    Delete(&Lookaside->L);
}

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    UNREFERENCED_PARAMETER(Flags);
    Initialize(&Lookaside->L, PagedPool, Size, Tag, Depth);
    Lookaside->L.Allocate = Allocate;
    Lookaside->L.Free = Free;
}

PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateEntry(&Lookaside->L);
}

VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeEntry(&Lookaside->L, Entry);
}

VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    Delete(&Lookaside->L);
}

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags, SIZE_T Size,
                                     ULONG Tag, USHORT Depth)
{
    if (Lookaside == nullptr || Size > MAXULONG || Tag == 0 ||
        (Flags & ~(EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAILURE | EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE)) != 0)
        return STATUS_INVALID_PARAMETER;
    Initialize(&Lookaside->L, PoolType, Size, Tag, Depth);
    Lookaside->L.AllocateEx = Allocate;
    Lookaside->L.FreeEx = Free;
    Lookaside->L.Owner = Lookaside;
    return STATUS_SUCCESS;
}

PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    return AllocateEntry(&Lookaside->L);
}

VOID ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry)
{
    FreeEntry(&Lookaside->L, Entry);
}

VOID ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    Delete(&Lookaside->L);
}

VOID ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    CheckList(&Lookaside->L, "flush");
    Flush(&Lookaside->L);
}

}  // extern "C"
