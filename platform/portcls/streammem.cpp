// The WaveRT port's buffer memory for miniport streams (IPortWaveRTStream).
//
// Each allocation is one page-aligned non-paged pool block of whole pages
// with an MDL over it, so that the port can map it into the audio engine's
// process as well. The machine has no physical memory; every page gets a
// page frame number of a simulated memory of MaximumPhysicalAddress + 1
// bytes, taken from the top of the window the caller allows, so a driver
// that asks for too wide a window sees pages above 4 GB.
//
// Rules the stand-in enforces (bug checks): only MDLs this object handed
// out are mapped, unmapped and freed; an unmap names the address the map
// returned; pages are freed only after their mapping is undone.
#include <algorithm>
#include <map>

#include "machine/bugcheck.h"
#include "portcls/pcinternal.h"

namespace portcls {

namespace {

constexpr ULONG PageBlockTag = POOL_TAG('P', 'c', 'R', 'b');
// Frames below 1 MB are never handed out.
constexpr uint64_t LowestFrame = 0x100;
constexpr uint64_t HighestFrame = MaximumPhysicalAddress / PAGE_SIZE;

// Violation codes of this stand-in (parameter 1 of the bug check).
constexpr ULONG_PTR UnknownMdl = 0x3000;
constexpr ULONG_PTR UnmapUnknownAddress = 0x3001;
constexpr ULONG_PTR FreedWhileMapped = 0x3002;

// Frames in use: start -> count.
std::mutex FrameLock;
std::map<uint64_t, uint64_t>& UsedFrames()
{
    static std::map<uint64_t, uint64_t> used;
    return used;
}

// The highest run of count free frames inside [low, high]; false when none.
bool TakeFrames(uint64_t low, uint64_t high, uint64_t count, uint64_t* first)
{
    std::lock_guard<std::mutex> lock(FrameLock);
    auto& used = UsedFrames();
    low = std::max(low, LowestFrame);
    high = std::min(high, HighestFrame);
    if (count == 0 || high < low || high - low + 1 < count)
        return false;
    // Walk the gaps between the runs in use from the top down.
    uint64_t top = high;
    auto it = used.upper_bound(high);
    for (;;) {
        uint64_t gapLow = low;
        bool below = it != used.begin();
        auto prev = below ? std::prev(it) : it;
        if (below) {
            uint64_t end = prev->first + prev->second - 1;
            if (end >= top)
                gapLow = top + 1;   // no gap above this run
            else
                gapLow = std::max(low, end + 1);
        }
        if (gapLow <= top && top - gapLow + 1 >= count) {
            *first = top - count + 1;
            used[*first] = count;
            return true;
        }
        if (!below || prev->first <= low)
            return false;
        top = std::min(top, prev->first - 1);
        if (top < low)
            return false;
        it = prev;
    }
}

void ReturnFrames(uint64_t first)
{
    std::lock_guard<std::mutex> lock(FrameLock);
    UsedFrames().erase(first);
}

}  // namespace

CPortWaveRTStream::CPortWaveRTStream() = default;

CPortWaveRTStream::~CPortWaveRTStream()
{
    FreeLeftovers();
}

STDMETHODIMP_(NTSTATUS) CPortWaveRTStream::QueryInterface(REFIID iid, PVOID* object)
{
    if (!object)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IPortWaveRTStream)) {
        *object = static_cast<IPortWaveRTStream*>(this);
        AddRef();
        return STATUS_SUCCESS;
    }
    *object = nullptr;
    return STATUS_INVALID_PARAMETER;
}

STDMETHODIMP_(ULONG) CPortWaveRTStream::Release()
{
    LONG left = --Refs;
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

PMDL CPortWaveRTStream::Allocate(uint64_t lowFrame, uint64_t highFrame, SIZE_T bytes, bool contiguous)
{
    if (bytes == 0 || bytes > MAXULONG - PAGE_SIZE)
        return nullptr;
    if (TakeFault(Fault::AllocatePagesForMdl))
        return nullptr;
    ULONG rounded = static_cast<ULONG>((bytes + PAGE_SIZE - 1) & ~SIZE_T(PAGE_SIZE - 1));
    uint64_t pages = rounded / PAGE_SIZE;
    uint64_t first = 0;
    if (!TakeFrames(lowFrame, highFrame, pages, &first))
        return nullptr;
    // A block of a page or more starts on a page and owns its pages.
    PVOID block = ExAllocatePool2(POOL_FLAG_NON_PAGED, rounded, PageBlockTag);
    if (!block) {
        ReturnFrames(first);
        return nullptr;
    }
    PMDL mdl = IoAllocateMdl(block, rounded, FALSE, FALSE, nullptr);
    if (!mdl) {
        ExFreePoolWithTag(block, PageBlockTag);
        ReturnFrames(first);
        return nullptr;
    }
    MmBuildMdlForNonPagedPool(mdl);
    Allocation allocation{mdl, block, {}, 0};
    // Contiguous or not, the frames are one run; a scattered allocation
    // only promises no order.
    (void)contiguous;
    for (uint64_t i = 0; i < pages; ++i)
        allocation.Frames.push_back(first + i);
    {
        std::lock_guard<std::mutex> lock(Lock);
        Allocations.push_back(std::move(allocation));
    }
    Count().LivePageAllocations++;
    return mdl;
}

STDMETHODIMP_(PMDL) CPortWaveRTStream::AllocatePagesForMdl(PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes)
{
    if (HighAddress.QuadPart < 0)
        return nullptr;
    return Allocate(LowestFrame, static_cast<uint64_t>(HighAddress.QuadPart) / PAGE_SIZE, TotalBytes, false);
}

STDMETHODIMP_(PMDL) CPortWaveRTStream::AllocateContiguousPagesForMdl(PHYSICAL_ADDRESS LowAddress,
                                                                     PHYSICAL_ADDRESS HighAddress, SIZE_T TotalBytes)
{
    if (LowAddress.QuadPart < 0 || HighAddress.QuadPart < LowAddress.QuadPart)
        return nullptr;
    uint64_t low = (static_cast<uint64_t>(LowAddress.QuadPart) + PAGE_SIZE - 1) / PAGE_SIZE;
    return Allocate(low, static_cast<uint64_t>(HighAddress.QuadPart) / PAGE_SIZE, TotalBytes, true);
}

CPortWaveRTStream::Allocation* CPortWaveRTStream::Find(PMDL mdl)
{
    for (auto& a : Allocations)
        if (a.Mdl == mdl)
            return &a;
    return nullptr;
}

STDMETHODIMP_(PVOID) CPortWaveRTStream::MapAllocatedPages(PMDL MemoryDescriptorList, MEMORY_CACHING_TYPE CacheType)
{
    std::unique_lock<std::mutex> lock(Lock);
    Allocation* a = Find(MemoryDescriptorList);
    if (!a) {
        lock.unlock();
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, UnknownMdl,
                          reinterpret_cast<ULONG_PTR>(MemoryDescriptorList), 0, 0,
                          "IPortWaveRTStream::MapAllocatedPages of MDL %p, which the stream did not allocate",
                          static_cast<void*>(MemoryDescriptorList));
    }
    if (CacheType < MmNonCached || CacheType >= MmMaximumCacheType || TakeFault(Fault::MapAllocatedPages))
        return nullptr;
    a->Mappings++;
    Count().LivePageMappings++;
    return MmGetSystemAddressForMdlSafe(MemoryDescriptorList, NormalPagePriority);
}

STDMETHODIMP_(VOID) CPortWaveRTStream::UnmapAllocatedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    std::unique_lock<std::mutex> lock(Lock);
    Allocation* a = Find(MemoryDescriptorList);
    if (!a || a->Mappings == 0 || BaseAddress != a->Block) {
        lock.unlock();
        machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, UnmapUnknownAddress, reinterpret_cast<ULONG_PTR>(BaseAddress),
                          reinterpret_cast<ULONG_PTR>(MemoryDescriptorList), 0,
                          "IPortWaveRTStream::UnmapAllocatedPages(%p, MDL %p) undoes no mapping of that MDL", BaseAddress,
                          static_cast<void*>(MemoryDescriptorList));
    }
    a->Mappings--;
    Count().LivePageMappings--;
}

void CPortWaveRTStream::Release(Allocation& allocation)
{
    IoFreeMdl(allocation.Mdl);
    ExFreePoolWithTag(allocation.Block, PageBlockTag);
    if (!allocation.Frames.empty())
        ReturnFrames(allocation.Frames.front());
    Count().LivePageAllocations--;
}

STDMETHODIMP_(VOID) CPortWaveRTStream::FreePagesFromMdl(PMDL MemoryDescriptorList)
{
    Allocation taken{};
    {
        std::unique_lock<std::mutex> lock(Lock);
        auto it = std::find_if(Allocations.begin(), Allocations.end(),
                               [&](const Allocation& a) { return a.Mdl == MemoryDescriptorList; });
        if (it == Allocations.end()) {
            lock.unlock();
            machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, UnknownMdl,
                              reinterpret_cast<ULONG_PTR>(MemoryDescriptorList), 0, 0,
                              "IPortWaveRTStream::FreePagesFromMdl of MDL %p, which the stream did not allocate",
                              static_cast<void*>(MemoryDescriptorList));
        }
        if (it->Mappings) {
            lock.unlock();
            machine::BugCheck(DRIVER_VERIFIER_DETECTED_VIOLATION, FreedWhileMapped,
                              reinterpret_cast<ULONG_PTR>(MemoryDescriptorList), 0, 0,
                              "IPortWaveRTStream::FreePagesFromMdl of MDL %p while it is still mapped",
                              static_cast<void*>(MemoryDescriptorList));
        }
        taken = std::move(*it);
        Allocations.erase(it);
    }
    Release(taken);
}

STDMETHODIMP_(ULONG) CPortWaveRTStream::GetPhysicalPagesCount(PMDL MemoryDescriptorList)
{
    std::lock_guard<std::mutex> lock(Lock);
    Allocation* a = Find(MemoryDescriptorList);
    return a ? static_cast<ULONG>(a->Frames.size()) : 0;
}

STDMETHODIMP_(PHYSICAL_ADDRESS) CPortWaveRTStream::GetPhysicalPageAddress(PMDL MemoryDescriptorList, ULONG Index)
{
    PHYSICAL_ADDRESS address{};
    std::lock_guard<std::mutex> lock(Lock);
    Allocation* a = Find(MemoryDescriptorList);
    if (a && Index < a->Frames.size())
        address.QuadPart = static_cast<LONGLONG>(a->Frames[Index] * PAGE_SIZE);
    return address;
}

size_t CPortWaveRTStream::FreeLeftovers()
{
    std::vector<Allocation> left;
    {
        std::lock_guard<std::mutex> lock(Lock);
        left.swap(Allocations);
    }
    for (auto& a : left) {
        Count().LeakedPageAllocations++;
        if (a.Mappings)
            Count().LivePageMappings -= a.Mappings;
        Release(a);
    }
    return left.size();
}

size_t CPortWaveRTStream::LiveAllocations()
{
    std::lock_guard<std::mutex> lock(Lock);
    return Allocations.size();
}

IPortWaveRTStream* CreatePortStream()
{
    return new CPortWaveRTStream;
}

}  // namespace portcls
