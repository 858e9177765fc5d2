// The shared rings: the mapping, the producer and consumer steps with their
// Adjust bookkeeping, pre-fill and reset, and the balancing of two rings.
#include "sharedring.h"

#include "trace.h"

namespace {

// The user-mode mapping may execute nothing and is mapped cached, as the host
// reads and writes it like any memory.
constexpr ULONG UserMappingPriority = HighPagePriority | MdlMappingNoExecute;

template <typename T>
T Min(T a, T b)
{
    return a < b ? a : b;
}

// Shared header fields are reached only through atomic operations: the host
// changes them at any time.
inline LONG volatile* Shared(ULONG* field)
{
    return reinterpret_cast<LONG volatile*>(field);
}

inline LONG volatile* Shared(LONG* field)
{
    return field;
}

constexpr LONG64 LongMax = MAXLONG;
constexpr LONG64 LongMin = -LongMax - 1;

inline LONG Saturate(LONG64 value)
{
    if (value > LongMax)
        return static_cast<LONG>(LongMax);
    if (value < LongMin)
        return static_cast<LONG>(LongMin);
    return static_cast<LONG>(value);
}

inline ULONG64 Magnitude(LONG64 value)
{
    return value < 0 ? 0 - static_cast<ULONG64>(value) : static_cast<ULONG64>(value);
}

}  // namespace

// ---------------------------------------------------------------------------
// CSharedBuffer

NTSTATUS CSharedBuffer::Allocate(ULONG64 size)
{
    PAGED_CODE();
    if (size == 0 || size > MAXULONG - (PAGE_SIZE - 1)) {
        TraceError("shared buffer of %llu bytes refused", static_cast<unsigned long long>(size));
        return STATUS_INVALID_PARAMETER;
    }
    if (Size != 0)
        Free();

    ULONG rounded = static_cast<ULONG>((size + PAGE_SIZE - 1) & ~static_cast<ULONG64>(PAGE_SIZE - 1));
    PVOID block = ExAllocatePool2(POOL_FLAG_NON_PAGED, rounded, UsbAudioPoolTag);
    if (block == nullptr) {
        TraceError("shared buffer: no pool block of %u bytes", rounded);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(block, rounded);

    PMDL mdl = IoAllocateMdl(block, rounded, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        TraceError("shared buffer: no MDL for %u bytes", rounded);
        ExFreePoolWithTag(block, UsbAudioPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    MmBuildMdlForNonPagedPool(mdl);

    // Maps into the current process: the one whose request prepares the
    // rings. A user-mode mapping that cannot be made raises; the guarded
    // block owns nothing, the MDL and the block are undone here.
    PVOID user = nullptr;
    auto map = [&] { user = MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, UserMappingPriority); };
    NTSTATUS status = SehTryExcept(map);
    if (!NT_SUCCESS(status) || user == nullptr) {
        TraceError("shared buffer: mapping %u bytes into process %p failed", rounded, PsGetCurrentProcess());
        IoFreeMdl(mdl);
        ExFreePoolWithTag(block, UsbAudioPoolTag);
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    // Kept so that Free can undo the mapping from another process's context.
    Process = PsGetCurrentProcess();
    ObReferenceObject(Process);
    Size = rounded;
    Mdl = mdl;
    SystemAddress = block;
    UserAddress = user;
    return STATUS_SUCCESS;
}

void CSharedBuffer::Free()
{
    PAGED_CODE();
    if (UserAddress != nullptr && Mdl != nullptr) {
        // A user mapping can only be undone in its own process; the last
        // handle may be closed from another one.
        KAPC_STATE attach;
        BOOLEAN attached = FALSE;
        if (Process != nullptr && Process != PsGetCurrentProcess()) {
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(Process), &attach);
            attached = TRUE;
        }
        MmUnmapLockedPages(UserAddress, Mdl);
        if (attached)
            KeUnstackDetachProcess(&attach);
    }
    if (Mdl != nullptr)
        IoFreeMdl(Mdl);
    if (SystemAddress != nullptr)
        ExFreePoolWithTag(SystemAddress, UsbAudioPoolTag);
    if (Process != nullptr)
        ObDereferenceObject(Process);
    Size = 0;
    Mdl = nullptr;
    SystemAddress = nullptr;
    UserAddress = nullptr;
    Process = nullptr;
}

// ---------------------------------------------------------------------------
// CSharedRing: allocation

CSharedRing::CSharedRing(ULONG isCapture)
    : PrefillBytes(0),
      Started(0),
      FillByte(0),
      IsCapture(isCapture ? 1 : 0),
      PendingFrames(0),
      Data(nullptr),
      Header(nullptr),
      RingCapacity(0),
      FrameBytes(0),
      KernelWriteOffset(0),
      KernelReadOffset(0),
      HeaderFaults(0),
      PrefillFramesOverride(0)
{
    KeInitializeSpinLock(&Lock);
}

NTSTATUS CSharedRing::Allocate(ULONG bytesPerFrame, ULONG frames, UCHAR fillByte)
{
    PAGED_CODE();
    ULONG64 bytes = static_cast<ULONG64>(bytesPerFrame) * frames;
    if (bytes == 0)
        return STATUS_INVALID_PARAMETER;
    if (Mapping.Size != 0)
        return STATUS_UNSUCCESSFUL;
    if (bytes > MaxRingCapacity) {
        TraceError("%s ring of %u frames x %u bytes is too large", IsCapture ? "capture" : "render", frames,
                   bytesPerFrame);
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Mapping.Allocate(bytes + AsioRingHeaderBytes);
    if (!NT_SUCCESS(status))
        return status;

    RingCapacity = static_cast<ULONG>(bytes);
    FrameBytes = bytesPerFrame;
    KernelWriteOffset = 0;
    KernelReadOffset = 0;
    HeaderFaults = 0;
    FillByte = fillByte;
    // A new ring waits for its start, whatever an earlier one was left at.
    WriteNoFence(&Started, 0);
    InterlockedExchange(&PendingFrames, 0);

    Header = static_cast<PASIO_RING_HEADER>(Mapping.SystemAddress);
    Data = static_cast<PUCHAR>(Mapping.SystemAddress) + AsioRingHeaderBytes;
    RtlZeroMemory(Header, AsioRingHeaderBytes);
    Header->BytesPerFrame = bytesPerFrame;
    Header->Capacity = RingCapacity;
    RtlFillMemory(Data, RingCapacity, fillByte);
    return STATUS_SUCCESS;
}

void CSharedRing::Free()
{
    PAGED_CODE();
    if (Mapping.Size == 0)
        return;
    Data = nullptr;
    Header = nullptr;
    WriteULongNoFence(&RingCapacity, 0);
    Mapping.Free();
    PrefillBytes = 0;
    FillByte = 0;
}

BOOLEAN CSharedRing::IsPresent() const
{
    // The kernel's own capacity: a host that zeroes the header's cannot make
    // the kernel forget its ring.
    return Header != nullptr && GetCapacity() != 0;
}

// ---------------------------------------------------------------------------
// CSharedRing: the data path

// Level as the kernel may use it: the host reads it as signed, so a negative
// value is empty, and more than Capacity is full.
ULONG CSharedRing::ReadLevel()
{
    LONG level = ReadAcquire(Shared(&Header->Level));
    if (level >= 0 && static_cast<ULONG>(level) <= RingCapacity)
        return static_cast<ULONG>(level);
    if (InterlockedIncrement(reinterpret_cast<LONG volatile*>(&HeaderFaults)) == 1)
        TraceError("%s ring: Level %d outside 0..%u; the host broke the ring protocol",
                   IsCapture ? "capture" : "render", level, RingCapacity);
    return level < 0 ? 0 : RingCapacity;
}

void CSharedRing::PutBackAdjust(LONG64 value)
{
    if (value != 0)
        InterlockedAdd(Shared(&Header->Adjust), Saturate(value));
}

ULONG CSharedRing::Write(const void* source, ULONG n, BOOLEAN allowShort)
{
    if (!IsPresent())
        return 0;
    if (IsCapture && !IsStarted())
        return 0;

    // A debt (negative Adjust) is paid by dropping the chunk's last bytes.
    LONG64 adjust = InterlockedExchange(Shared(&Header->Adjust), 0);
    LONG64 putBack = adjust;
    ULONG dropped = 0;
    if (adjust < 0) {
        ULONG64 debt = Magnitude(adjust);
        dropped = static_cast<ULONG>(Min<ULONG64>(debt, n));
        putBack = -static_cast<LONG64>(debt - dropped);
    }
    ULONG chunk = n - dropped;

    ULONG written = Min(chunk, RingCapacity - ReadLevel());
    ULONG overflow = 0;
    if (written < chunk && !allowShort) {
        overflow = chunk - written;
        putBack += overflow;
    }
    PutBackAdjust(putBack);

    ULONG offset = KernelWriteOffset;
    ULONG first = Min(RingCapacity - offset, written);
    ULONG second = written - first;
    if (source != nullptr) {
        SafeCopyMemory(Data + offset, RingCapacity - offset, source, first);
        SafeCopyMemory(Data, RingCapacity, static_cast<const UCHAR*>(source) + first, second);
    } else {
        RtlFillMemory(Data + offset, first, GetFillByte());
        RtlFillMemory(Data, second, GetFillByte());
    }
    KernelWriteOffset = second != 0 ? second : offset + first;
    WriteULongNoFence(&Header->WriteOffset, KernelWriteOffset);

    // The consumer reads Level and then the bytes it counts: publish the
    // bytes first (the add is a full barrier).
    InterlockedExchangeAdd(Shared(&Header->Level), static_cast<LONG>(written));
    return overflow + dropped + written;
}

ULONG CSharedRing::Read(void* destination, ULONG n, BOOLEAN allowShort)
{
    if (!IsPresent())
        return 0;
    if (!IsCapture && !IsStarted())
        return 0;

    auto* out = static_cast<PUCHAR>(destination);
    UCHAR fill = GetFillByte();

    // Silence owed for bytes the producer dropped comes first.
    LONG64 adjust = InterlockedExchange(Shared(&Header->Adjust), 0);
    LONG64 putBack = adjust;
    ULONG owed = 0;
    if (adjust > 0) {
        owed = static_cast<ULONG>(Min<ULONG64>(static_cast<ULONG64>(adjust), n));
        putBack = adjust - owed;
        if (out != nullptr) {
            RtlFillMemory(out, owed, fill);
            out += owed;
        }
    }
    ULONG chunk = n - owed;

    ULONG taken = Min(ReadLevel(), chunk);
    ULONG pad = 0;
    if (taken < chunk && !allowShort) {
        pad = chunk - taken;
        putBack -= pad;
    }
    PutBackAdjust(putBack);

    ULONG offset = KernelReadOffset;
    ULONG first = Min(RingCapacity - offset, taken);
    ULONG second = taken - first;
    if (out != nullptr) {
        SafeCopyMemory(out, chunk, Data + offset, first);
        SafeCopyMemory(out + first, chunk - first, Data, second);
    }
    KernelReadOffset = second != 0 ? second : offset + first;
    WriteULongNoFence(&Header->ReadOffset, KernelReadOffset);

    // Space goes back to the producer only after the copy.
    InterlockedExchangeAdd(Shared(&Header->Level), -static_cast<LONG>(taken));
    if (out != nullptr)
        RtlFillMemory(out + taken, pad, fill);
    return owed + taken + pad;
}

// Pending frames come from the host's alignment reference: taken as a frame
// count, in 64 bits, and never more than the ring holds.
ULONG64 CSharedRing::PendingBytes(LONG frames) const
{
    ULONG64 bytes = static_cast<ULONG64>(static_cast<ULONG>(frames)) * FrameBytes;
    return Min<ULONG64>(bytes, RingCapacity);
}

ULONG CSharedRing::WriteCapture(const void* source, ULONG n, BOOLEAN allowShort)
{
    if (source == nullptr) {
        // A failed capture transfer: the host learns of it at its next wake.
        SetErrorFlag(1);
        return 0;
    }
    LONG pending = InterlockedExchange(&PendingFrames, 0);
    if (pending != 0)
        Write(nullptr, static_cast<ULONG>(PendingBytes(pending)), FALSE);
    return Write(source, n, allowShort);
}

ULONG CSharedRing::ReadRender(void* destination, ULONG n, BOOLEAN allowShort)
{
    LONG pending = InterlockedExchange(&PendingFrames, 0);
    if (pending != 0)
        Read(nullptr, static_cast<ULONG>(PendingBytes(pending)), FALSE);
    return Read(destination, n, allowShort);
}

// ---------------------------------------------------------------------------
// CSharedRing: control

// Under Lock. Rewrites the whole header from the kernel's copies, so a ring
// that the host scribbled on is consistent again after a stop.
void CSharedRing::Restore(ULONG bytes)
{
    PrefillBytes = bytes;
    KernelWriteOffset = bytes;
    KernelReadOffset = 0;
    WriteNoFence(&Started, 0);
    InterlockedExchange(&PendingFrames, 0);
    RtlFillMemory(Data, RingCapacity, GetFillByte());
    InterlockedExchange(Shared(&Header->Capacity), static_cast<LONG>(RingCapacity));
    InterlockedExchange(Shared(&Header->BytesPerFrame), static_cast<LONG>(FrameBytes));
    InterlockedExchange(Shared(&Header->WriteOffset), static_cast<LONG>(bytes));
    InterlockedExchange(Shared(&Header->ReadOffset), 0);
    InterlockedExchange(Shared(&Header->Adjust), 0);
    InterlockedExchange(Shared(&Header->ErrorFlag), 0);
    // Last: whoever sees the level sees the silence it counts.
    InterlockedExchange(Shared(&Header->Level), static_cast<LONG>(bytes));
}

void CSharedRing::Prefill(ULONG bytes)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    if (IsPresent()) {
        ULONG frames = ReadULongNoFence(&PrefillFramesOverride);
        ULONG64 amount = frames != 0 ? static_cast<ULONG64>(frames) * FrameBytes : bytes;
        Restore(static_cast<ULONG>(Min<ULONG64>(amount, RingCapacity)));
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CSharedRing::Reset()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    if (IsPresent())
        Restore(PrefillBytes);
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CSharedRing::Start()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    InterlockedExchange(&Started, 1);
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CSharedRing::SetPendingFrames(LONG frames)
{
    InterlockedExchange(&PendingFrames, frames);
}

ULONG CSharedRing::SetErrorFlag(UCHAR on)
{
    if (Header == nullptr)
        return 0;
    return static_cast<ULONG>(InterlockedExchange(Shared(&Header->ErrorFlag), on ? 1 : 0));
}

void CSharedRing::FillBytes(void* buffer, ULONG n) const
{
    RtlFillMemory(buffer, n, GetFillByte());
}

// ---------------------------------------------------------------------------
// Balancing

void BalanceRings(CSharedRing* x, CSharedRing* y)
{
    if (x == nullptr || y == nullptr || x->IsCaptureRing() == y->IsCaptureRing()) {
        TraceError("balancing needs one capture and one render ring");
        return;
    }
    CSharedRing* capture = x->IsCaptureRing() ? x : y;
    CSharedRing* render = x->IsCaptureRing() ? y : x;

    KLOCK_QUEUE_HANDLE captureHold;
    KLOCK_QUEUE_HANDLE renderHold;
    KeAcquireInStackQueuedSpinLock(&capture->Lock, &captureHold);
    KeAcquireInStackQueuedSpinLock(&render->Lock, &renderHold);
    if (capture->IsPresent() && render->IsPresent()) {
        LONG64 c = InterlockedExchange(Shared(&capture->Header->Adjust), 0);
        LONG64 r = InterlockedExchange(Shared(&render->Header->Adjust), 0);
        if ((c > 0 && r < 0) || (c < 0 && r > 0)) {
            // The kernel's frame sizes: never 0, whatever the header says.
            ULONG64 captureFrames = Magnitude(c) / capture->FrameBytes;
            ULONG64 renderFrames = Magnitude(r) / render->FrameBytes;
            if (captureFrames <= renderFrames) {
                LONG64 frames = c < 0 ? -static_cast<LONG64>(captureFrames) : static_cast<LONG64>(captureFrames);
                r += frames * render->FrameBytes;
                c = 0;
            } else {
                LONG64 frames = r < 0 ? -static_cast<LONG64>(renderFrames) : static_cast<LONG64>(renderFrames);
                c += frames * capture->FrameBytes;
                r = 0;
            }
        }
        capture->PutBackAdjust(c);
        render->PutBackAdjust(r);
    }
    KeReleaseInStackQueuedSpinLock(&renderHold);
    KeReleaseInStackQueuedSpinLock(&captureHold);
}
