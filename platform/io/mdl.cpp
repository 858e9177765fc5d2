// MDLs over memory the kernel can address. The machine has one address
// space for kernel code, so a system address is the described address; a
// second mapping into a user process is made in mapping.cpp.
#include "io/iointernal.h"
#include "io/mapping.h"

using namespace io;

extern "C" {

SIZE_T MmSizeOfMdl(PVOID Base, SIZE_T Length)
{
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(Base) & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1);
    ULONG_PTR end = reinterpret_cast<ULONG_PTR>(Base) + Length;
    SIZE_T pages = (end - start + PAGE_SIZE - 1) >> PAGE_SHIFT;
    return sizeof(MDL) + pages * sizeof(ULONG_PTR);
}

PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer, BOOLEAN ChargeQuota, PIRP Irp)
{
    if (!Length)
        return nullptr;
    auto* mdl = static_cast<PMDL>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(MDL), MdlTag));
    if (!mdl)
        return nullptr;
    ULONG_PTR va = reinterpret_cast<ULONG_PTR>(VirtualAddress);
    mdl->Size = static_cast<SHORT>(MmSizeOfMdl(VirtualAddress, Length) > 0x7FFF ? 0x7FFF
                                                                               : MmSizeOfMdl(VirtualAddress, Length));
    mdl->StartVa = reinterpret_cast<PVOID>(va & ~static_cast<ULONG_PTR>(PAGE_SIZE - 1));
    mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
    mdl->ByteCount = Length;
    mdl->Process = nullptr;
    if (Irp) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* link = &Irp->MdlAddress;
            while (*link)
                link = &(*link)->Next;
            *link = mdl;
        }
    }
    return mdl;
}

VOID IoFreeMdl(PMDL Mdl)
{
    mm::OnMdlFreed(Mdl);
    ExFreePoolWithTag(Mdl, MdlTag);
}

VOID MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MappedSystemVa = MmGetMdlVirtualAddress(MemoryDescriptorList);
    MemoryDescriptorList->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
}

VOID MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode, LOCK_OPERATION Operation)
{
    // User memory is pageable: probing it may fault pages in.
    KIRQL most = AccessMode == UserMode ? APC_LEVEL : DISPATCH_LEVEL;
    if (KeGetCurrentIrql() > most)
        KeBugCheckEx(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), most, 0, 0);
    // A user address is valid only in its own process: probing another
    // process's mapping (from a system thread, a DPC or the wrong request's
    // context) finds nothing there, and the probe raises, as on the platform.
    const UCHAR* first = static_cast<const UCHAR*>(MmGetMdlVirtualAddress(MemoryDescriptorList));
    const UCHAR* last = first + (MemoryDescriptorList->ByteCount ? MemoryDescriptorList->ByteCount - 1 : 0);
    PEPROCESS current = PsGetCurrentProcess();
    for (const UCHAR* address : {first, last}) {
        PEPROCESS owner = mm::ProcessOfUserAddress(address);
        if (owner != nullptr && owner != current)
            ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
    MemoryDescriptorList->MdlFlags |= MDL_PAGES_LOCKED;
    MemoryDescriptorList->Process = AccessMode == UserMode ? current : nullptr;
}

VOID MmUnlockPages(PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA);
}

PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL))
        return Mdl->MappedSystemVa;
    Mdl->MappedSystemVa = MmGetMdlVirtualAddress(Mdl);
    Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return Mdl->MappedSystemVa;
}

}  // extern "C"
