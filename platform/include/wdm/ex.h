// Executive support: pool, lookaside lists, interlocked lists.
#pragma once

#include <ntdef.h>
#include <ntstatus.h>
#include <wdm/types.h>

// ---------------------------------------------------------------------------
// Pool

#define POOL_FLAG_USE_QUOTA         0x0000000000000001ULL
#define POOL_FLAG_UNINITIALIZED     0x0000000000000002ULL
#define POOL_FLAG_SESSION           0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED     0x0000000000000008ULL
#define POOL_FLAG_NON_PAGED         0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED             0x0000000000000100ULL

extern "C" {

// Zero-filled unless POOL_FLAG_UNINITIALIZED; NULL on failure. IRQL <= DISPATCH_LEVEL
// (paged pool: < DISPATCH_LEVEL). A zero tag is a bug check.
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);

// The older interface: contents are not initialised.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePoolUninitialized(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);

// Tag 0 accepts any tag; a different non-zero tag is a bug check, and so is a
// pointer the pool did not hand out or one already freed.
VOID ExFreePoolWithTag(PVOID P, ULONG Tag);
VOID ExFreePool(PVOID P);

// ---------------------------------------------------------------------------
// Sequenced singly linked lists (SLIST). Entries are aligned as the platform
// requires; the header keeps its depth.

typedef struct _SINGLE_LIST_ENTRY SLIST_ENTRY, *PSLIST_ENTRY;

typedef struct alignas(16) _SLIST_HEADER {
    PSLIST_ENTRY First;
    USHORT Depth;
    USHORT Sequence;
    ULONG Lock;         // taken only for the few instructions of each operation
} SLIST_HEADER, *PSLIST_HEADER;

VOID InitializeSListHead(PSLIST_HEADER ListHead);
PSLIST_ENTRY InterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry);
PSLIST_ENTRY InterlockedPopEntrySList(PSLIST_HEADER ListHead);
PSLIST_ENTRY InterlockedFlushSList(PSLIST_HEADER ListHead);
USHORT QueryDepthSList(PSLIST_HEADER ListHead);
PSLIST_ENTRY ExInterlockedPushEntrySList(PSLIST_HEADER ListHead, PSLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PSLIST_ENTRY ExInterlockedPopEntrySList(PSLIST_HEADER ListHead, PKSPIN_LOCK Lock);
#define ExQueryDepthSList(head) QueryDepthSList(head)
#define ExInitializeSListHead(head) InitializeSListHead(head)

// ---------------------------------------------------------------------------
// Lists guarded by a caller's spin lock; callable at IRQL <= DISPATCH_LEVEL.

PLIST_ENTRY ExInterlockedInsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedInsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY ListEntry, PKSPIN_LOCK Lock);
PLIST_ENTRY ExInterlockedRemoveHeadList(PLIST_ENTRY ListHead, PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY ExInterlockedPushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY ListEntry,
                                              PKSPIN_LOCK Lock);
PSINGLE_LIST_ENTRY ExInterlockedPopEntryList(PSINGLE_LIST_ENTRY ListHead, PKSPIN_LOCK Lock);

// ---------------------------------------------------------------------------
// Lookaside lists: fixed-size entries recycled without clearing them, up to
// a depth; beyond it entries go back to the pool.

typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef VOID (*PFREE_FUNCTION)(PVOID Buffer);

typedef struct _LOOKASIDE_LIST_EX* PLOOKASIDE_LIST_EX;
typedef PVOID (*PALLOCATE_FUNCTION_EX)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                       PLOOKASIDE_LIST_EX Lookaside);
typedef VOID (*PFREE_FUNCTION_EX)(PVOID Buffer, PLOOKASIDE_LIST_EX Lookaside);

// The part every kind of lookaside list shares.
typedef struct alignas(16) _GENERAL_LOOKASIDE {
    SLIST_HEADER ListHead;
    USHORT Depth;           // entries kept at most
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    ULONG AllocateMisses;   // allocations the list had to take from the pool
    ULONG TotalFrees;
    ULONG FreeMisses;       // frees that went to the pool because the list was full
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    PALLOCATE_FUNCTION Allocate;
    PFREE_FUNCTION Free;
    PALLOCATE_FUNCTION_EX AllocateEx;
    PFREE_FUNCTION_EX FreeEx;
    PVOID Owner;            // the LOOKASIDE_LIST_EX the Ex callbacks receive
    ULONG Magic;            // set while the list is initialised
} GENERAL_LOOKASIDE, *PGENERAL_LOOKASIDE;

typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST;

typedef struct _PAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE L;
} PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;

typedef struct _LOOKASIDE_LIST_EX {
    GENERAL_LOOKASIDE L;
} LOOKASIDE_LIST_EX;

#define LOOKASIDE_MINIMUM_BLOCK_SIZE (sizeof(SLIST_ENTRY))
#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAILURE 0x00000001UL
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002UL

// Depth 0 chooses the platform's default depth.
VOID ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                     PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
VOID ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);

VOID ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PALLOCATE_FUNCTION Allocate,
                                    PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth);
PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
VOID ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);
VOID ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);

NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PALLOCATE_FUNCTION_EX Allocate,
                                     PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags, SIZE_T Size,
                                     ULONG Tag, USHORT Depth);
PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
VOID ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry);
VOID ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
VOID ExFlushLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);

// ---------------------------------------------------------------------------
// Structured exceptions

// The platform raises some failures (a user-mode mapping that cannot be
// made, a probe of a bad user address) as structured exceptions that the
// caller catches with __try/__except. Kernel code here builds without C++
// exceptions and without that compiler support, so a guarded block is a
// routine run by SehTryExcept: it returns STATUS_SUCCESS when the routine
// returns, or the status raised inside it, as
// __except(EXCEPTION_EXECUTE_HANDLER) would. The routine's frames are left
// without running anything in them: a guarded routine holds no lock and
// owns nothing that needs undoing while it calls what may raise. Guards
// nest per thread. A raise with no guard on the thread is a bug check
// (KMODE_EXCEPTION_NOT_HANDLED), as on the platform.
typedef VOID GUARDED_ROUTINE(PVOID Context);
typedef GUARDED_ROUTINE* PGUARDED_ROUTINE;
NTSTATUS SehTryExcept(PGUARDED_ROUTINE Routine, PVOID Context);
[[noreturn]] VOID ExRaiseStatus(NTSTATUS Status);

}  // extern "C"

// The same with a callable (typically a lambda) as the guarded block.
template <typename Body>
inline NTSTATUS SehTryExcept(Body& body)
{
    return SehTryExcept([](PVOID context) { (*static_cast<Body*>(context))(); }, &body);
}
