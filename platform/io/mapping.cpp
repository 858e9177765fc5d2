// Mapping locked pages into a process: MmMapLockedPagesSpecifyCache and
// MmUnmapLockedPages, with the second mapping made of a memory file (see
// mapping.h for the model and the rules).
//
// Locks: Lock (host mutex) guards the backings, the views and the
// counters. It is taken before the pool's lock (block lookups) and never
// held while a process reference is dropped.
#include "io/mapping.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include "ex/exutil.h"
#include "ex/pool.h"
#include "io/iointernal.h"
#include "ke/irql.h"
#include "ob/process.h"

namespace mm {
namespace {

// Parameter 1 of DRIVER_VERIFIER_DETECTED_VIOLATION, as this stand-in uses it.
constexpr ULONG_PTR MapUnlockedPages = 0x1000;
constexpr ULONG_PTR MapOutsidePoolBlock = 0x1001;
constexpr ULONG_PTR UnmapUnknownAddress = 0x1002;
constexpr ULONG_PTR UnmapInOtherProcess = 0x1003;
constexpr ULONG_PTR MdlFreedWhileMapped = 0x1004;
constexpr ULONG_PTR PoolFreedWhileMapped = 0x1005;
constexpr ULONG_PTR MappingFailed = 0x1006;
constexpr ULONG_PTR BadMappingRequest = 0x1007;

// A pool block whose pages live on a memory file.
struct Backing {
    UCHAR* Base;        // the block's first page
    size_t Length;      // whole pages
    int File;
};

struct View {
    UCHAR* UserBase;    // first page of the user mapping
    size_t Length;
    PVOID Returned;     // what the caller got: UserBase + the MDL's byte offset
    PMDL Mdl;
    PEPROCESS Process;  // referenced while the record lives
    Backing* Block;     // null once the block is gone
    bool Gone;          // the process ended and took the mapping with it
};

struct State {
    std::mutex Lock;
    std::vector<Backing*> Backings;
    std::vector<View> Views;
    Counters Count{};
    uint64_t Attempts = 0;          // user mappings asked for
    uint64_t FailAtAttempt = 0;     // 0: none armed
    size_t ProcessSlot = 0;
};

State& S()
{
    static State* state = new State;
    return *state;
}

std::atomic<size_t> BackingCount{0};
std::atomic<size_t> ViewCount{0};     // records in Views; IoFreeMdl skips the lock while there are none
std::once_flag Registered;

[[noreturn]] void Violation(ULONG_PTR what, const void* a, const void* b, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

void Violation(ULONG_PTR what, const void* a, const void* b, const char* format, ...)
{
    char text[256];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    ex::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, what, reinterpret_cast<ULONG_PTR>(a),
                 reinterpret_cast<ULONG_PTR>(b), 0, "mm", "%s", text);
}

// Copies pages that may hold the pool's guard bytes, which AddressSanitizer
// keeps poisoned; the bytes are only moved, never used.
__attribute__((no_sanitize("address"))) void CopyPages(UCHAR* to, const UCHAR* from, size_t length)
{
    auto* d = reinterpret_cast<volatile uint64_t*>(to);
    auto* s = reinterpret_cast<const volatile uint64_t*>(from);
    for (size_t i = 0; i < length / sizeof(uint64_t); ++i)
        d[i] = s[i];
}

void ProcessEnded(PEPROCESS process, void*);
void PoolBlockFreed(void* block, SIZE_T size);

void RegisterOnce()
{
    std::call_once(Registered, [] {
        S().ProcessSlot = ob::RegisterProcessSlot(ProcessEnded);
        pool::SetFreeHook(PoolBlockFreed);
    });
}

// Under the lock: the backing of the pool block that holds [first, end) in
// whole pages, made on first use. Null when the pages lie in no such block.
Backing* BackingFor(ULONG_PTR first, ULONG_PTR end, bool* outsideBlock)
{
    State& s = S();
    *outsideBlock = false;
    for (Backing* b : s.Backings) {
        auto base = reinterpret_cast<ULONG_PTR>(b->Base);
        if (first >= base && end <= base + b->Length)
            return b;
    }
    // Live blocks do not overlap: at most one holds the range.
    struct Range {
        ULONG_PTR First, End;
    } range{first, end};
    auto holds = [](const pool::BlockInfo& info, const void* context) {
        const Range& r = *static_cast<const Range*>(context);
        auto base = reinterpret_cast<ULONG_PTR>(info.Address);
        // Smaller blocks share their pages with the host heap.
        if (info.Size < PAGE_SIZE || (base & (PAGE_SIZE - 1)) != 0)
            return false;
        ULONG_PTR pagesEnd = base + (info.Size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
        return r.First >= base && r.End <= pagesEnd;
    };
    pool::BlockInfo block{};
    if (!pool::FindLiveBlock(holds, &range, &block)) {
        *outsideBlock = true;
        return nullptr;
    }

    auto* base = static_cast<UCHAR*>(const_cast<void*>(block.Address));
    size_t length = (block.Size + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
    int file = memfd_create("fenlow-pool-pages", MFD_CLOEXEC);
    if (file < 0) {
        ex::Diagnostic("mm", "memfd_create failed: %s", strerror(errno));
        return nullptr;
    }
    void* staging = MAP_FAILED;
    if (ftruncate(file, static_cast<off_t>(length)) == 0)
        staging = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, file, 0);
    if (staging == MAP_FAILED) {
        ex::Diagnostic("mm", "cannot stage %zu bytes of pool pages: %s", length, strerror(errno));
        close(file);
        return nullptr;
    }
    CopyPages(static_cast<UCHAR*>(staging), base, length);
    void* moved = mmap(base, length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, file, 0);
    munmap(staging, length);
    if (moved != base)
        ex::BugCheck(MANUALLY_INITIATED_CRASH, reinterpret_cast<ULONG_PTR>(base), length, 0, 0, "mm",
                     "cannot move the pages of pool block %p onto a memory file: %s", base, strerror(errno));
    auto* b = new Backing{base, length, file};
    s.Backings.push_back(b);
    BackingCount.fetch_add(1, std::memory_order_release);
    return b;
}

PVOID MapIntoProcess(PMDL mdl, ULONG bugCheckOnFailure, ULONG priority)
{
    RegisterOnce();
    State& s = S();
    PEPROCESS process = PsGetCurrentProcess();
    auto fail = [&](const char* why) -> PVOID {
        if (bugCheckOnFailure)
            Violation(MappingFailed, mdl, nullptr, "mapping of MDL %p into process %u failed: %s", mdl,
                      process->UniqueProcessId, why);
        return nullptr;
    };

    auto va = reinterpret_cast<ULONG_PTR>(MmGetMdlVirtualAddress(mdl));
    ULONG_PTR first = va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1);
    ULONG_PTR end = (va + mdl->ByteCount + PAGE_SIZE - 1) & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1);

    std::unique_lock<std::mutex> hold(s.Lock);
    ++s.Attempts;
    if (s.FailAtAttempt != 0 && s.Attempts == s.FailAtAttempt) {
        s.FailAtAttempt = 0;
        ++s.Count.FailedMappings;
        hold.unlock();
        return fail("injected failure");
    }
    bool outsideBlock = false;
    Backing* b = BackingFor(first, end, &outsideBlock);
    if (outsideBlock) {
        hold.unlock();
        Violation(MapOutsidePoolBlock, mdl, reinterpret_cast<void*>(va),
                  "MDL %p (%p, %u bytes): this machine maps into a process only whole pages of a pool block of "
                  "a page or more",
                  mdl, reinterpret_cast<void*>(va), mdl->ByteCount);
    }
    if (b == nullptr) {
        hold.unlock();
        return fail("no memory file");
    }

    size_t length = end - first;
    off_t offset = static_cast<off_t>(first - reinterpret_cast<ULONG_PTR>(b->Base));
    int protection = (priority & MdlMappingNoWrite) ? PROT_READ : PROT_READ | PROT_WRITE;
    void* user = MAP_FAILED;
#ifdef MAP_32BIT
    // A 32-bit process gets addresses below 4 GiB, and its driver keeps only
    // the low half of a 64-bit address: place user mappings there when it can.
    user = mmap(nullptr, length, protection, MAP_SHARED | MAP_32BIT, b->File, offset);
#endif
    if (user == MAP_FAILED)
        user = mmap(nullptr, length, protection, MAP_SHARED, b->File, offset);
    if (user == MAP_FAILED) {
        hold.unlock();
        return fail(strerror(errno));
    }
    ObReferenceObject(process);
    auto* base = static_cast<UCHAR*>(user);
    PVOID returned = base + (va - first);
    s.Views.push_back(View{base, length, returned, mdl, process, b, false});
    ViewCount.fetch_add(1, std::memory_order_release);
    ++s.Count.UserMappings;
    process->Slots[s.ProcessSlot] = &s;     // any non-null value: the process has had mappings
    return returned;
}

// A process whose address space goes while a driver's mapping of locked
// pages is still in it: the platform stops here, as the pages would stay
// locked for a process that no longer exists. Drivers undo their mappings
// in their handles' cleanup or in a process-exit callout, both of which come
// first.
void ProcessEnded(PEPROCESS process, void*)
{
    State& s = S();
    std::unique_lock<std::mutex> hold(s.Lock);
    for (View& v : s.Views) {
        if (v.Process != process || v.Gone)
            continue;
        ++s.Count.ExitTeardowns;
        PMDL mdl = v.Mdl;
        size_t length = v.Length;
        void* base = v.UserBase;
        hold.unlock();
        ex::BugCheck(PROCESS_HAS_LOCKED_PAGES, 1, reinterpret_cast<ULONG_PTR>(process),
                     reinterpret_cast<ULONG_PTR>(mdl), length, "mm",
                     "process %u \"%s\" ended with a user mapping of MDL %p (%zu bytes at %p) left",
                     process->UniqueProcessId, process->ImageName.c_str(), mdl, length, base);
    }
}

void PoolBlockFreed(void* block, SIZE_T size)
{
    if (BackingCount.load(std::memory_order_acquire) == 0)
        return;
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.Backings.begin();
    while (it != s.Backings.end() && (*it)->Base != block)
        ++it;
    if (it == s.Backings.end())
        return;
    Backing* b = *it;
    for (View& v : s.Views) {
        if (v.Block != b)
            continue;
        if (!v.Gone)
            Violation(PoolFreedWhileMapped, block, v.Returned,
                      "pool block %p (%zu bytes) freed while process %u still maps it at %p", block, size,
                      v.Process->UniqueProcessId, v.Returned);
        v.Block = nullptr;
    }
    // The block's memory goes back to the heap as private pages again; its
    // contents no longer matter.
    void* back = mmap(b->Base, b->Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (back != b->Base)
        ex::BugCheck(MANUALLY_INITIATED_CRASH, reinterpret_cast<ULONG_PTR>(b->Base), b->Length, 0, 0, "mm",
                     "cannot give the pages of pool block %p back to the heap: %s", b->Base, strerror(errno));
    close(b->File);
    s.Backings.erase(it);
    BackingCount.fetch_sub(1, std::memory_order_release);
    delete b;
}

}  // namespace

Counters GetCounters()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    return s.Count;
}

size_t LiveUserMappings(PEPROCESS process)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    size_t n = 0;
    for (const View& v : s.Views)
        if (!v.Gone && (process == nullptr || v.Process == process))
            ++n;
    return n;
}

PEPROCESS ProcessOfUserAddress(const void* address)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto* a = static_cast<const UCHAR*>(address);
    for (const View& v : s.Views)
        if (!v.Gone && a >= v.UserBase && a < v.UserBase + v.Length)
            return v.Process;
    return nullptr;
}

void FailNthUserMapping(uint64_t n)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.FailAtAttempt = n == 0 ? 0 : s.Attempts + n;
}

void ClearFaults()
{
    FailNthUserMapping(0);
}

void OnMdlFreed(PMDL mdl)
{
    if (ViewCount.load(std::memory_order_acquire) == 0)
        return;
    State& s = S();
    std::vector<PEPROCESS> released;
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        for (auto it = s.Views.begin(); it != s.Views.end();) {
            if (it->Mdl != mdl) {
                ++it;
                continue;
            }
            if (!it->Gone)
                Violation(MdlFreedWhileMapped, mdl, it->Returned,
                          "MDL %p freed while process %u still maps its pages at %p", mdl,
                          it->Process->UniqueProcessId, it->Returned);
            released.push_back(it->Process);
            it = s.Views.erase(it);
            ViewCount.fetch_sub(1, std::memory_order_release);
        }
    }
    for (PEPROCESS p : released)
        ObDereferenceObject(p);
}

}  // namespace mm

extern "C" {

PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure,
                                   ULONG Priority)
{
    PMDL mdl = MemoryDescriptorList;
    if (mdl == nullptr || (AccessMode != KernelMode && AccessMode != UserMode) || CacheType < MmNonCached ||
        CacheType >= MmMaximumCacheType)
        mm::Violation(mm::BadMappingRequest, mdl, nullptr,
                      "MmMapLockedPagesSpecifyCache(MDL %p, mode %d, caching type %d) is not a valid request", mdl,
                      AccessMode, static_cast<int>(CacheType));
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0)
        mm::Violation(mm::MapUnlockedPages, mdl, nullptr,
                      "MDL %p maps pages that are neither locked nor non-paged pool", mdl);
    if (AccessMode == KernelMode) {
        ke::CheckIrqlAtMost(DISPATCH_LEVEL, "MmMapLockedPagesSpecifyCache");
        return MmGetSystemAddressForMdlSafe(mdl, Priority);
    }
    ke::CheckIrqlAtMost(APC_LEVEL, "MmMapLockedPagesSpecifyCache(UserMode)");
    // Placing a user mapping at a caller's address is not offered.
    if (RequestedAddress != nullptr) {
        if (BugCheckOnFailure)
            mm::Violation(mm::MappingFailed, mdl, RequestedAddress, "mapping of MDL %p at %p failed", mdl,
                          RequestedAddress);
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    PVOID user = mm::MapIntoProcess(mdl, BugCheckOnFailure, Priority);
    // A user-mode mapping that fails raises, as on the platform: its caller
    // must guard the call. Nothing of this frame or below is left to undo.
    if (user == nullptr)
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    return user;
}

VOID MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    mm::State& s = mm::S();
    PEPROCESS release = nullptr;
    {
        std::unique_lock<std::mutex> hold(s.Lock);
        auto live = s.Views.end();
        auto gone = s.Views.end();
        for (auto it = s.Views.begin(); it != s.Views.end(); ++it) {
            if (it->Returned != BaseAddress)
                continue;
            if (!it->Gone)
                live = it;
            else if (it->Mdl == mdl)
                gone = it;
        }
        if (live != s.Views.end()) {
            if (live->Mdl != mdl) {
                hold.unlock();
                mm::Violation(mm::UnmapUnknownAddress, BaseAddress, mdl,
                              "MmUnmapLockedPages(%p) with MDL %p, but the mapping was made from another MDL",
                              BaseAddress, mdl);
            }
            ke::CheckIrqlAtMost(APC_LEVEL, "MmUnmapLockedPages(user address)");
            PEPROCESS current = PsGetCurrentProcess();
            if (current != live->Process) {
                ULONG owner = live->Process->UniqueProcessId;
                hold.unlock();
                mm::Violation(mm::UnmapInOtherProcess, BaseAddress, current,
                              "MmUnmapLockedPages(%p) in process %u; the mapping belongs to process %u",
                              BaseAddress, current->UniqueProcessId, owner);
            }
            munmap(live->UserBase, live->Length);
            release = live->Process;
            s.Views.erase(live);
            mm::ViewCount.fetch_sub(1, std::memory_order_release);
            ++s.Count.UserUnmaps;
        } else if (gone != s.Views.end()) {
            // Its process has ended and the mapping went with it.
            release = gone->Process;
            s.Views.erase(gone);
            mm::ViewCount.fetch_sub(1, std::memory_order_release);
        } else if (mdl != nullptr && (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) &&
                   !(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) && BaseAddress == mdl->MappedSystemVa) {
            mdl->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
        } else {
            hold.unlock();
            mm::Violation(mm::UnmapUnknownAddress, BaseAddress, mdl,
                          "MmUnmapLockedPages(%p) with MDL %p: no such mapping", BaseAddress, mdl);
        }
    }
    if (release != nullptr)
        ObDereferenceObject(release);
}

}  // extern "C"
