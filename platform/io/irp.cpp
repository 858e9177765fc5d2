// IRPs: allocation, the trip down a device stack and completion back up.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

#include "ke/irql.h"
#include "ex/pool.h"
#include "io/iointernal.h"

namespace io {

namespace {

PIRP InitializeAllocatedIrp(PIRP irp, USHORT size, CCHAR stackSize)
{
    IoInitializeIrp(irp, size, stackSize);
    irp->AllocationFlags = IrpAllocatedByIo;
    GetCounters().IrpsAllocated++;
    return irp;
}

std::atomic<uint64_t> FailIrpAt{0};   // allocation number to fail, 0 = none
std::atomic<uint64_t> IrpAllocations{0};

// Driver faults the I/O manager catches. The reason goes out first: the bug
// check itself carries only numbers.
[[noreturn]] void IoBugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, const char* reason)
{
    std::fprintf(stderr, "I/O manager: %s\n", reason);
    std::fflush(stderr);
    KeBugCheckEx(code, p1, p2, 0, 0);
    __builtin_unreachable();
}

// The parts of a stack location that belong to the driver that used it.
void ClearStackLocation(PIO_STACK_LOCATION s)
{
    s->MinorFunction = 0;
    s->Flags = 0;
    s->Control = 0;
    std::memset(&s->Parameters, 0, sizeof(s->Parameters));
    s->FileObject = nullptr;
    s->CompletionRoutine = nullptr;
    s->Context = nullptr;
}

void FreeOwnedMdls(PIRP irp)
{
    PMDL mdl = irp->MdlAddress;
    while (mdl) {
        PMDL next = mdl->Next;
        if (mdl->MdlFlags & MDL_PAGES_LOCKED)
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        mdl = next;
    }
    irp->MdlAddress = nullptr;
}

// DRIVER_VERIFIER_IOMANAGER_VIOLATION's first parameter for the pending rules.
constexpr ULONG_PTR IoViolationPendingNotMarked = 0x230;
constexpr ULONG_PTR IoViolationMarkedNotPending = 0x231;
constexpr ULONG_PTR IoViolationStatusMismatch = 0x232;
constexpr ULONG_PTR InformationOverrun = 0x233;

// A dispatch routine in progress for one stack location (a driver that skips
// its location shares it with the driver below). The completion that passes
// the location notes whether it was marked pending, so the check at the
// routine's return needs nothing from an IRP that may be gone by then.
struct DispatchFrame {
    PIO_STACK_LOCATION Location;
    PIRP Irp;
    DispatchFrame* Outer;   // an earlier routine on the same location still on the stack
    bool Completed;         // the completion has passed the location
    bool Marked;            // SL_PENDING_RETURNED, at the completion
    NTSTATUS CompletedWith; // the IRP's status then
};

// A few entries keyed by stack location: those of the dispatches under way,
// or of the IRPs in flight. A flat table, as every IRP sent passes it and a
// hash node for each cost an allocation per call.
template <typename Value>
class LocationTable {
public:
    Value* Find(PIO_STACK_LOCATION location)
    {
        for (auto& e : Entries)
            if (e.first == location)
                return &e.second;
        return nullptr;
    }
    // The entry's value, made (value-initialized) if there is none; valid
    // until the next change of the table.
    Value& Slot(PIO_STACK_LOCATION location)
    {
        if (Value* v = Find(location))
            return *v;
        Entries.emplace_back(location, Value{});
        return Entries.back().second;
    }
    void Erase(PIO_STACK_LOCATION location)
    {
        for (size_t i = 0; i < Entries.size(); ++i)
            if (Entries[i].first == location) {
                Entries[i] = Entries.back();
                Entries.pop_back();
                return;
            }
    }
    bool Empty() const { return Entries.empty(); }

private:
    std::vector<std::pair<PIO_STACK_LOCATION, Value>> Entries;
};

struct DispatchFrames {
    std::mutex Lock;
    LocationTable<DispatchFrame*> Innermost;
    // Locations whose routine returned STATUS_PENDING before the completion
    // passed them: the mark is checked when it does.
    LocationTable<PIRP> ReturnedPending;
};

DispatchFrames& Frames()
{
    static DispatchFrames* frames = new DispatchFrames;   // outlives every machine thread
    return *frames;
}

std::string DriverOf(PDEVICE_OBJECT device)
{
    return device && device->DriverObject ? ToUtf8(View(&device->DriverObject->DriverName)) : "a driver";
}

[[noreturn]] void PendingNotMarked(PIRP irp, PDEVICE_OBJECT device, const char* when)
{
    std::fprintf(stderr, "I/O manager: %s returned STATUS_PENDING for IRP %p without IoMarkIrpPending (%s)\n",
                 DriverOf(device).c_str(), static_cast<void*>(irp), when);
    std::fflush(stderr);
    KeBugCheckEx(DRIVER_VERIFIER_IOMANAGER_VIOLATION, IoViolationPendingNotMarked, reinterpret_cast<ULONG_PTR>(irp),
                 reinterpret_cast<ULONG_PTR>(device), 0);
    __builtin_unreachable();
}

void EnterDispatch(DispatchFrame* f)
{
    DispatchFrames& d = Frames();
    std::lock_guard<std::mutex> hold(d.Lock);
    DispatchFrame*& top = d.Innermost.Slot(f->Location);
    f->Outer = top;
    top = f;
    d.ReturnedPending.Erase(f->Location);   // a location sent again starts afresh
}

// Called by the completion for each location it passes, before the location is cleared.
void NoteCompletion(PIRP irp, PIO_STACK_LOCATION location)
{
    DispatchFrames& d = Frames();
    std::lock_guard<std::mutex> hold(d.Lock);
    bool marked = (__atomic_load_n(&location->Control, __ATOMIC_RELAXED) & SL_PENDING_RETURNED) != 0;
    PIRP* pended = d.ReturnedPending.Find(location);
    if (pended && *pended == irp) {
        d.ReturnedPending.Erase(location);
        if (!marked)
            PendingNotMarked(irp, location->DeviceObject, "found at its completion");
    }
    DispatchFrame** innermost = d.Innermost.Find(location);
    if (!innermost)
        return;
    for (DispatchFrame* f = *innermost; f; f = f->Outer)
        if (!f->Completed && f->Irp == irp) {
            f->Completed = true;
            f->Marked = marked;
            f->CompletedWith = irp->IoStatus.Status;
        }
}

// Forgets what was noted about an IRP's locations: it is freed or made anew.
void ForgetLocations(PIRP irp, CCHAR stackCount)
{
    DispatchFrames& d = Frames();
    std::lock_guard<std::mutex> hold(d.Lock);
    if (d.ReturnedPending.Empty())
        return;
    auto* first = reinterpret_cast<PIO_STACK_LOCATION>(irp + 1);
    for (CCHAR i = 0; i < stackCount; ++i)
        d.ReturnedPending.Erase(first + i);
}

// The pending rules at a dispatch routine's return: STATUS_PENDING only for
// an IRP marked pending at this location (by the routine, or by its completion
// routine before the completion goes past it), and a marked IRP only with
// STATUS_PENDING. Broken, the platform either never finishes the request for
// its caller or finishes it twice. A request that completed during the
// routine must also return the status it completed with: a routine that reads
// its IRP after completing it reads freed memory (pool fill 0xDD).
void LeaveDispatch(DispatchFrame* f, NTSTATUS status, PDEVICE_OBJECT device)
{
    bool completed, marked;
    NTSTATUS completedWith;
    {
        DispatchFrames& d = Frames();
        std::lock_guard<std::mutex> hold(d.Lock);
        DispatchFrame** innermost = d.Innermost.Find(f->Location);
        DispatchFrame** link = innermost;
        while (*link != f)
            link = &(*link)->Outer;
        *link = f->Outer;
        if (!*innermost)
            d.Innermost.Erase(f->Location);
        completed = f->Completed;
        // Not yet completed: the location is still the routine's (or its
        // completion routine's to mark), and the completion takes this lock
        // before it passes it.
        marked = completed ? f->Marked
                           : (__atomic_load_n(&f->Location->Control, __ATOMIC_RELAXED) & SL_PENDING_RETURNED) != 0;
        completedWith = f->CompletedWith;
        if (!completed && status == STATUS_PENDING && !marked)
            d.ReturnedPending.Slot(f->Location) = f->Irp;
    }
    if (completed && status == STATUS_PENDING && !marked)
        PendingNotMarked(f->Irp, device, "completed before the return");
    if (status != STATUS_PENDING && marked) {
        std::fprintf(stderr, "I/O manager: %s marked IRP %p pending and returned 0x%08X\n", DriverOf(device).c_str(),
                     static_cast<void*>(f->Irp), unsigned(status));
        std::fflush(stderr);
        KeBugCheckEx(DRIVER_VERIFIER_IOMANAGER_VIOLATION, IoViolationMarkedNotPending,
                     reinterpret_cast<ULONG_PTR>(f->Irp), reinterpret_cast<ULONG_PTR>(device), ULONG_PTR(status));
    }
    if (status != STATUS_PENDING && completed && status != completedWith) {
        std::fprintf(stderr,
                     "I/O manager: %s completed IRP %p with 0x%08X and returned 0x%08X (read after completion?)\n",
                     DriverOf(device).c_str(), static_cast<void*>(f->Irp), unsigned(completedWith), unsigned(status));
        std::fflush(stderr);
        KeBugCheckEx(DRIVER_VERIFIER_IOMANAGER_VIOLATION, IoViolationStatusMismatch,
                     reinterpret_cast<ULONG_PTR>(f->Irp), ULONG_PTR(completedWith), ULONG_PTR(status));
    }
}

}  // namespace

uint64_t LiveIrps()
{
    return GetCounters().IrpsAllocated.load() - GetCounters().IrpsFreed.load();
}

void FailNthIrpAllocation(uint64_t n)
{
    FailIrpAt.store(n ? IrpAllocations.load() + n : 0);
}

PIRP AllocateIrpMustSucceed(CCHAR stackSize)
{
    // The first try meets the faults like any allocation; the platform then
    // takes the request from its reserve instead of dropping it.
    if (PIRP irp = IoAllocateIrp(stackSize, FALSE))
        return irp;
    GetCounters().ReserveIrps++;
    USHORT size = IoSizeOfIrp(stackSize);
    return InitializeAllocatedIrp(static_cast<PIRP>(pool::AllocateFromReserve(POOL_FLAG_NON_PAGED, size, IrpTag)),
                                  size, stackSize);
}

void FinishThreadedRequest(PIRP irp)
{
    auto* context = reinterpret_cast<RequestContext*>(irp->Tail.Overlay.AuxiliaryBuffer);
    irp->Tail.Overlay.AuxiliaryBuffer = nullptr;
    NTSTATUS status = irp->IoStatus.Status;

    if (irp->Flags & IRP_BUFFERED_IO) {
        // Output goes back on success or a warning, never on an error: as
        // many bytes as the driver reports, so more than the caller's buffer
        // holds would overrun it.
        if ((irp->Flags & IRP_INPUT_OPERATION) && !NT_ERROR(status) && irp->UserBuffer &&
            irp->AssociatedIrp.SystemBuffer) {
            ULONG_PTR count = irp->IoStatus.Information;
            ULONG limit = context ? context->OutputLength : 0;
            if (count > limit)
                IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, InformationOverrun, reinterpret_cast<ULONG_PTR>(irp),
                           "a buffered request completed with Information larger than its output buffer");
            std::memcpy(irp->UserBuffer, irp->AssociatedIrp.SystemBuffer, count);
        }
        if ((irp->Flags & IRP_DEALLOCATE_BUFFER) && irp->AssociatedIrp.SystemBuffer) {
            ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, SystemBufferTag);
            irp->AssociatedIrp.SystemBuffer = nullptr;
        }
    }
    if (irp->AllocationFlags & IrpOwnsMdl)
        FreeOwnedMdls(irp);

    if (irp->AllocationFlags & IrpFileRequest) {
        CompleteFileRequest(irp, context);   // reports to the caller, frees the context and the IRP
        return;
    }
    delete context;
    if (irp->UserIosb) {
        irp->UserIosb->Status = status;
        irp->UserIosb->Information = irp->IoStatus.Information;
    }
    PKEVENT event = irp->UserEvent;
    IoFreeIrp(irp);
    // The waiter may free the event and status block as soon as it wakes.
    if (event)
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
}

}  // namespace io

using namespace io;

extern "C" {

PIRP IoAllocateIrp(CCHAR StackSize, BOOLEAN ChargeQuota)
{
    if (StackSize <= 0)
        return nullptr;
    uint64_t n = ++IrpAllocations;
    uint64_t failAt = FailIrpAt.load();
    if (failAt && n == failAt) {
        FailIrpAt.store(0);
        return nullptr;
    }
    USHORT size = IoSizeOfIrp(StackSize);
    auto* irp = static_cast<PIRP>(ExAllocatePool2(POOL_FLAG_NON_PAGED, size, IrpTag));
    if (!irp)
        return nullptr;
    return InitializeAllocatedIrp(irp, size, StackSize);
}

VOID IoInitializeIrp(PIRP Irp, USHORT PacketSize, CCHAR StackSize)
{
    ForgetLocations(Irp, StackSize);   // new, or reused
    std::memset(Irp, 0, PacketSize);
    Irp->Type = IO_TYPE_IRP;
    Irp->Size = PacketSize;
    Irp->StackCount = StackSize;
    Irp->CurrentLocation = static_cast<CCHAR>(StackSize + 1);
    Irp->Tail.Overlay.CurrentStackLocation = reinterpret_cast<PIO_STACK_LOCATION>(Irp + 1) + StackSize;
    Irp->ThreadListEntry.Flink = &Irp->ThreadListEntry;
    Irp->ThreadListEntry.Blink = &Irp->ThreadListEntry;
}

VOID IoFreeIrp(PIRP Irp)
{
    if (Irp->Type != IO_TYPE_IRP)
        IoBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(Irp), 0,
                   "IoFreeIrp of something that is not a live IRP");
    if (!(Irp->AllocationFlags & IrpAllocatedByIo))
        IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(Irp), 0,
                   "IoFreeIrp of an IRP the I/O manager did not allocate");
    ForgetLocations(Irp, Irp->StackCount);
    Irp->Type = 0;
    GetCounters().IrpsFreed++;
    ExFreePoolWithTag(Irp, IrpTag);
}

VOID IoReuseIrp(PIRP Irp, NTSTATUS Status)
{
    UCHAR flags = Irp->AllocationFlags;
    IoInitializeIrp(Irp, Irp->Size, Irp->StackCount);
    Irp->AllocationFlags = flags;
    Irp->IoStatus.Status = Status;
}

NTSTATUS IofCallDriver(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        IoBugCheck(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), reinterpret_cast<ULONG_PTR>(Irp),
                   "IoCallDriver above DISPATCH_LEVEL");
    if (!DeviceObject || Irp->Type != IO_TYPE_IRP)
        IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(Irp),
                   reinterpret_cast<ULONG_PTR>(DeviceObject), "IoCallDriver with a bad IRP or device");
    Irp->CurrentLocation--;
    if (Irp->CurrentLocation <= 0)
        IoBugCheck(NO_MORE_IRP_STACK_LOCATIONS, reinterpret_cast<ULONG_PTR>(Irp), 0,
                   "IoCallDriver: the IRP has no stack location left for the device");
    PIO_STACK_LOCATION stack = --Irp->Tail.Overlay.CurrentStackLocation;
    stack->DeviceObject = DeviceObject;
    if (stack->MajorFunction > IRP_MJ_MAXIMUM_FUNCTION)
        IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(Irp), stack->MajorFunction,
                   "IoCallDriver with an unknown major function");
    GetCounters().CallDriver++;
    PDRIVER_DISPATCH dispatch = DeviceObject->DriverObject->MajorFunction[stack->MajorFunction];
    DispatchFrame frame{stack, Irp, nullptr, false, false, STATUS_SUCCESS};
    EnterDispatch(&frame);
    NTSTATUS status = dispatch(DeviceObject, Irp);
    LeaveDispatch(&frame, status, DeviceObject);
    return status;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost)
{
    if (KeGetCurrentIrql() > DISPATCH_LEVEL)
        IoBugCheck(IRQL_NOT_LESS_OR_EQUAL, KeGetCurrentIrql(), reinterpret_cast<ULONG_PTR>(Irp),
                   "IoCompleteRequest above DISPATCH_LEVEL");
    if (Irp->Type != IO_TYPE_IRP || Irp->CurrentLocation > Irp->StackCount + 1)
        IoBugCheck(MULTIPLE_IRP_COMPLETE_REQUESTS, reinterpret_cast<ULONG_PTR>(Irp), 0,
                   "IoCompleteRequest of an IRP that is already complete");
    if (Irp->IoStatus.Status == STATUS_PENDING)
        IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(Irp), 0,
                   "IoCompleteRequest with STATUS_PENDING as the final status");
    // A canceller may exchange the routine at this moment (it then finds none).
    if (__atomic_load_n(&Irp->CancelRoutine, __ATOMIC_ACQUIRE))
        IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(Irp),
                   reinterpret_cast<ULONG_PTR>(Irp->CancelRoutine),
                   "IoCompleteRequest of an IRP that still has a cancel routine");
    GetCounters().Completions++;

    // Walk up from the completing driver's location. Each step pops one
    // location; a routine that returns STATUS_MORE_PROCESSING_REQUIRED owns
    // the IRP from then on and the walk stops.
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->CurrentLocation++;
    Irp->Tail.Overlay.CurrentStackLocation++;
    for (; Irp->CurrentLocation <= Irp->StackCount + 1;
         stack++, Irp->CurrentLocation++, Irp->Tail.Overlay.CurrentStackLocation++) {
        NoteCompletion(Irp, stack);
        Irp->PendingReturned = (stack->Control & SL_PENDING_RETURNED) ? TRUE : FALSE;
        NTSTATUS status = Irp->IoStatus.Status;
        UCHAR control = stack->Control;
        PIO_COMPLETION_ROUTINE routine = stack->CompletionRoutine;
        PVOID context = stack->Context;
        bool invoke = routine && ((NT_SUCCESS(status) && (control & SL_INVOKE_ON_SUCCESS)) ||
                                  (!NT_SUCCESS(status) && (control & SL_INVOKE_ON_ERROR)) ||
                                  (__atomic_load_n(&Irp->Cancel, __ATOMIC_ACQUIRE) && (control & SL_INVOKE_ON_CANCEL)));
        ClearStackLocation(stack);
        if (invoke) {
            // The routine gets the device of the driver that set it: the one
            // at the location above, unless the IRP is back at its top.
            PDEVICE_OBJECT device = (Irp->CurrentLocation == Irp->StackCount + 1)
                                        ? nullptr
                                        : IoGetCurrentIrpStackLocation(Irp)->DeviceObject;
            GetCounters().CompletionRoutinesRun++;
            if (routine(device, Irp, context) == STATUS_MORE_PROCESSING_REQUIRED)
                return;
        } else if (Irp->PendingReturned && Irp->CurrentLocation <= Irp->StackCount) {
            // Without a routine the pending mark travels up by itself. The
            // location's routine may be checking its mark at this moment.
            __atomic_fetch_or(&IoGetCurrentIrpStackLocation(Irp)->Control, UCHAR(SL_PENDING_RETURNED),
                              __ATOMIC_RELAXED);
        }
    }

    if (Irp->AllocationFlags & IrpThreaded) {
        FinishThreadedRequest(Irp);
        return;
    }
    IoBugCheck(DRIVER_VERIFIER_IOMANAGER_VIOLATION, reinterpret_cast<ULONG_PTR>(Irp), 0,
               "an IRP from IoAllocateIrp completed to its top: its sender must free it in a completion "
               "routine that returns STATUS_MORE_PROCESSING_REQUIRED");
}

NTSTATUS IoSetCompletionRoutineEx(PDEVICE_OBJECT DeviceObject, PIRP Irp, PIO_COMPLETION_ROUTINE CompletionRoutine,
                                  PVOID Context, BOOLEAN InvokeOnSuccess, BOOLEAN InvokeOnError,
                                  BOOLEAN InvokeOnCancel)
{
    // Drivers stay loaded while any of their devices exists, and a request
    // in progress keeps its device, so the plain form is safe here.
    IoSetCompletionRoutine(Irp, CompletionRoutine, Context, InvokeOnSuccess, InvokeOnError, InvokeOnCancel);
    return STATUS_SUCCESS;
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Cancellation

namespace {
KSPIN_LOCK CancelSpinLock = 0;
}

extern "C" {

VOID IoAcquireCancelSpinLock(PKIRQL Irql)
{
    KeAcquireSpinLock(&CancelSpinLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql)
{
    KeReleaseSpinLock(&CancelSpinLock, Irql);
}

BOOLEAN IoCancelIrp(PIRP Irp)
{
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    __atomic_store_n(&Irp->Cancel, TRUE, __ATOMIC_RELEASE);   // read by a completion outside the lock
    PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, nullptr);
    if (!routine) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    // The cancel routine releases the cancel spin lock itself.
    Irp->CancelIrql = irql;
    PDEVICE_OBJECT device = Irp->CurrentLocation <= Irp->StackCount
                                ? IoGetCurrentIrpStackLocation(Irp)->DeviceObject
                                : nullptr;
    routine(device, Irp);
    return TRUE;
}

// ---------------------------------------------------------------------------
// Requests built for a caller

PIRP IoBuildDeviceIoControlRequest(ULONG IoControlCode, PDEVICE_OBJECT DeviceObject, PVOID InputBuffer,
                                   ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
                                   BOOLEAN InternalDeviceIoControl, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildDeviceIoControlRequest");
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = InternalDeviceIoControl ? IRP_MJ_INTERNAL_DEVICE_CONTROL : IRP_MJ_DEVICE_CONTROL;
    stack->Parameters.DeviceIoControl.OutputBufferLength = OutputBufferLength;
    stack->Parameters.DeviceIoControl.InputBufferLength = InputBufferLength;
    stack->Parameters.DeviceIoControl.IoControlCode = IoControlCode;

    switch (METHOD_FROM_CTL_CODE(IoControlCode)) {
    case METHOD_BUFFERED: {
        ULONG size = std::max(InputBufferLength, OutputBufferLength);
        if (size) {
            auto* buffer = static_cast<PUCHAR>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, size, SystemBufferTag));
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            ULONG copied = InputBuffer ? InputBufferLength : 0;
            if (copied)
                std::memcpy(buffer, InputBuffer, copied);
            // A driver must not hand back bytes it never wrote.
            std::memset(buffer + copied, 0xA5, size - copied);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
            if (OutputBuffer && OutputBufferLength)
                irp->Flags |= IRP_INPUT_OPERATION;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    }
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        if (InputBuffer && InputBufferLength) {
            auto* buffer = static_cast<PUCHAR>(
                ExAllocatePool2(POOL_FLAG_NON_PAGED | POOL_FLAG_UNINITIALIZED, InputBufferLength, SystemBufferTag));
            if (!buffer) {
                IoFreeIrp(irp);
                return nullptr;
            }
            std::memcpy(buffer, InputBuffer, InputBufferLength);
            irp->AssociatedIrp.SystemBuffer = buffer;
            irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
        }
        if (OutputBuffer && OutputBufferLength) {
            PMDL mdl = IoAllocateMdl(OutputBuffer, OutputBufferLength, FALSE, FALSE, irp);
            if (!mdl) {
                if (irp->AssociatedIrp.SystemBuffer)
                    ExFreePoolWithTag(irp->AssociatedIrp.SystemBuffer, SystemBufferTag);
                IoFreeIrp(irp);
                return nullptr;
            }
            MmBuildMdlForNonPagedPool(mdl);
            irp->AllocationFlags |= IrpOwnsMdl;
        }
        irp->UserBuffer = OutputBuffer;
        break;
    default:
        stack->Parameters.DeviceIoControl.Type3InputBuffer = InputBuffer;
        irp->UserBuffer = OutputBuffer;
        break;
    }

    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->UserEvent = Event;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(new RequestContext{OutputBufferLength});
    irp->AllocationFlags |= IrpThreaded;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return irp;
}

PIRP IoBuildAsynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                   PLARGE_INTEGER StartingOffset, PIO_STATUS_BLOCK IoStatusBlock)
{
    PIRP irp = IoAllocateIrp(DeviceObject->StackSize, FALSE);
    if (!irp)
        return nullptr;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = static_cast<UCHAR>(MajorFunction);
    irp->Tail.Overlay.AuxiliaryBuffer = reinterpret_cast<PCHAR>(new RequestContext{});

    if (MajorFunction == IRP_MJ_READ || MajorFunction == IRP_MJ_WRITE) {
        stack->Parameters.Read.Length = Length;
        if (StartingOffset)
            stack->Parameters.Read.ByteOffset = *StartingOffset;
        if (DeviceObject->Flags & DO_BUFFERED_IO) {
            if (Length) {
                auto* buffer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, Length, SystemBufferTag));
                if (!buffer) {
                    delete reinterpret_cast<RequestContext*>(irp->Tail.Overlay.AuxiliaryBuffer);
                    IoFreeIrp(irp);
                    return nullptr;
                }
                if (MajorFunction == IRP_MJ_WRITE)
                    std::memcpy(buffer, Buffer, Length);
                irp->AssociatedIrp.SystemBuffer = buffer;
                irp->Flags = IRP_BUFFERED_IO | IRP_DEALLOCATE_BUFFER;
                if (MajorFunction == IRP_MJ_READ)
                    irp->Flags |= IRP_INPUT_OPERATION;
                reinterpret_cast<RequestContext*>(irp->Tail.Overlay.AuxiliaryBuffer)->OutputLength = Length;
            }
            irp->UserBuffer = Buffer;
        } else if (DeviceObject->Flags & DO_DIRECT_IO) {
            if (Length) {
                PMDL mdl = IoAllocateMdl(Buffer, Length, FALSE, FALSE, irp);
                if (!mdl) {
                    delete reinterpret_cast<RequestContext*>(irp->Tail.Overlay.AuxiliaryBuffer);
                    IoFreeIrp(irp);
                    return nullptr;
                }
                MmBuildMdlForNonPagedPool(mdl);
                irp->AllocationFlags |= IrpOwnsMdl;
            }
        } else {
            irp->UserBuffer = Buffer;
        }
    }
    irp->RequestorMode = KernelMode;
    irp->UserIosb = IoStatusBlock;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    irp->AllocationFlags |= IrpThreaded;
    irp->IoStatus.Status = STATUS_NOT_SUPPORTED;
    return irp;
}

PIRP IoBuildSynchronousFsdRequest(ULONG MajorFunction, PDEVICE_OBJECT DeviceObject, PVOID Buffer, ULONG Length,
                                  PLARGE_INTEGER StartingOffset, PKEVENT Event, PIO_STATUS_BLOCK IoStatusBlock)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "IoBuildSynchronousFsdRequest");
    PIRP irp = IoBuildAsynchronousFsdRequest(MajorFunction, DeviceObject, Buffer, Length, StartingOffset,
                                             IoStatusBlock);
    if (irp)
        irp->UserEvent = Event;
    return irp;
}

BOOLEAN IoIsOperationSynchronous(PIRP Irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(Irp)->FileObject;
    // The last handle's close sets FO_CLEANUP_COMPLETE atomically meanwhile.
    return (Irp->Flags & IRP_SYNCHRONOUS_API) ||
           (file && (std::atomic_ref<ULONG>(file->Flags).load() & FO_SYNCHRONOUS_IO));
}

}  // extern "C"

// ---------------------------------------------------------------------------
// Synchronous requests from the PnP and power managers

namespace io {

namespace {

NTSTATUS SignalOnCompletion(PDEVICE_OBJECT, PIRP, PVOID context)
{
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    return STATUS_MORE_PROCESSING_REQUIRED;
}

}  // namespace

IoResult SendSynchronous(PDEVICE_OBJECT top, UCHAR major, UCHAR minor,
                         const std::function<void(PIO_STACK_LOCATION)>& setup, NTSTATUS initialStatus)
{
    IoResult result{STATUS_INSUFFICIENT_RESOURCES, 0};
    PIRP irp = IoAllocateIrp(top->StackSize, FALSE);
    if (!irp)
        return result;
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    irp->IoStatus.Status = initialStatus;
    irp->RequestorMode = KernelMode;
    irp->Tail.Overlay.Thread = PsGetCurrentThread();
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = major;
    stack->MinorFunction = minor;
    if (setup)
        setup(stack);
    IoSetCompletionRoutine(irp, SignalOnCompletion, &done, TRUE, TRUE, TRUE);
    NTSTATUS status = IoCallDriver(top, irp);
    if (status == STATUS_PENDING)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    result.Status = irp->IoStatus.Status;
    result.Information = irp->IoStatus.Information;
    IoFreeIrp(irp);
    return result;
}

}  // namespace io
