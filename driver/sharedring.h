// The shared rings of the ASIO stream: one block of non-paged memory per
// direction, mapped a second time into the process that prepared the
// buffers. The block starts with ASIO_RING_HEADER; the data area behind it
// is a circular byte buffer of whole frames.
//
// The capture ring is written by the kernel and read by the host, the render
// ring written by the host and read by the kernel. The two sides share no
// lock: each owns one offset, and Level, Adjust and ErrorFlag change only by
// atomic operations. Adjust carries the bytes by which the producer's and
// the consumer's stream positions differ from what passed through the ring:
// > 0, the producer dropped that many bytes and the consumer owes silence in
// their place; < 0, the consumer delivered that much silence and the
// producer drops as much of its next data. Every change takes Adjust by
// exchange with 0 and adds back what remains, so a concurrent change by the
// other side survives.
//
// The header lies in memory the host can write. The kernel therefore keeps
// its own copies of Capacity, BytesPerFrame and both offsets and never reads
// them back; the header only shows them to the host. A Level outside
// 0..Capacity counts as empty (below 0) or full (above Capacity). Adjust is
// worked in 64 bits and saturated when put back. Every copy is bounded by the
// kernel's Capacity, so nothing the host writes moves a kernel copy outside
// the data area.
#pragma once

#include <cstddef>

#include <wdm.h>

#include "asioctl.h"
#include "usb/kutil.h"

// ASIO_RING_HEADER, at offset 0 of the mapping, is shared with user mode
// (asioctl.h).
constexpr ULONG AsioRingHeaderBytes = sizeof(ASIO_RING_HEADER);
constexpr UCHAR PcmSilenceByte = 0x00;
constexpr UCHAR DsdSilenceByte = 0x96;

// The largest data area: its block fits in 32 bits and Level, which the
// host reads as a signed value, stays positive.
constexpr ULONG MaxRingCapacity = 0x7FFFF000 - AsioRingHeaderBytes;


// One block of non-paged pool, described by an MDL and mapped into the
// process that asked for it. The destructor releases nothing: the owner
// calls Free first.
// IRQL: Allocate and Free at PASSIVE_LEVEL, Allocate in the context of the
//   process to map into. Free undoes the mapping in that process, attaching
//   to it when called from another one (a handle closed elsewhere).
class CSharedBuffer {
public:
    CSharedBuffer() : Size(0), Mdl(nullptr), SystemAddress(nullptr), UserAddress(nullptr), Process(nullptr) {}
    virtual ~CSharedBuffer() {}

    // size (bytes) is rounded up to whole pages; a size of 0, or one whose
    // rounded size does not fit in 32 bits, is STATUS_INVALID_PARAMETER.
    // Anything held is freed first. The block is zeroed.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Allocate(ULONG64 size);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Free();

    ULONG Size;             // bytes of the block, whole pages; 0 when nothing is held
    PMDL Mdl;
    PVOID SystemAddress;
    PVOID UserAddress;      // the same block in the mapped process
    PEPROCESS Process;      // the mapped process, referenced while the mapping lives
};

// CSharedRing: one direction's ring, owned by the ASIO buffer set.
// Locks: Lock (in-stack queued spin lock) serialises Prefill, Reset, Start
//   and BalanceRings; the capture ring's Lock comes before the render
//   ring's, and both after every lock of the routes and the engine. The data
//   path (Write, Read and their entries) takes no lock.
// One producer and one consumer: in the kernel the capture DPC path writes
//   the capture ring and the render transfer path reads the render ring.
// IRQL: Allocate and Free at PASSIVE_LEVEL in the requesting process; the
//   rest at <= DISPATCH_LEVEL, without waiting or allocating.
class CSharedRing {
public:
    explicit CSharedRing(ULONG isCapture);
    CSharedRing(const CSharedRing&) = delete;
    CSharedRing& operator=(const CSharedRing&) = delete;

    // STATUS_INVALID_PARAMETER for 0 bytes or more than MaxRingCapacity,
    // STATUS_UNSUCCESSFUL when already allocated; allocation and mapping
    // failures pass through. The data area is set to fillByte.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS Allocate(ULONG bytesPerFrame, ULONG frames, UCHAR fillByte);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    void Free();

    // The ring holds bytes of silence (PrefillFramesOverride frames when set;
    // at most Capacity), unstarted, error flag and Adjust clear. Reset does
    // the same with the bytes of the last Prefill (0 if none).
    // The override is this ring's own (one device's), set by the control
    // interface for that device's owner; it outlasts Free.
    void SetPrefillFramesOverride(ULONG frames) { WriteULongNoFence(&PrefillFramesOverride, frames); }
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void Prefill(ULONG bytes);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void Reset();
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void Start();

    // Producer and consumer steps. source or destination may be null: fill
    // bytes are written, or the bytes are skipped. Without allowShort, a
    // shortfall is padded (Read) or dropped (Write) and booked in Adjust, and
    // the result is n; with it the call handles fewer bytes. A capture ring
    // is written only once started, a render ring read only once started;
    // otherwise the result is 0 and nothing changes.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    ULONG Write(const void* source, ULONG n, BOOLEAN allowShort);
    _IRQL_requires_max_(DISPATCH_LEVEL)
    ULONG Read(void* destination, ULONG n, BOOLEAN allowShort);
    // Write after the pending frames (as fill bytes); no source raises the
    // error flag and returns 0, keeping the pending frames.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    ULONG WriteCapture(const void* source, ULONG n, BOOLEAN allowShort);
    // Read after discarding the pending frames.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    ULONG ReadRender(void* destination, ULONG n, BOOLEAN allowShort);

    // Frames to insert (capture) or skip (render) before the next data; a
    // newer value replaces one not yet taken. At most a ring's worth is
    // applied.
    void SetPendingFrames(LONG frames);
    // Sets (on != 0) or clears the header's error flag; the previous value,
    // 0 without a header.
    ULONG SetErrorFlag(UCHAR on);
    void FillBytes(void* buffer, ULONG n) const;

    BOOLEAN IsPresent() const;
    BOOLEAN IsStarted() const { return ReadNoFence(&Started) != 0; }
    BOOLEAN IsCaptureRing() const { return IsCapture != 0; }
    ULONG GetCapacity() const { return ReadULongNoFence(&RingCapacity); }
    ULONG GetBytesPerFrame() const { return FrameBytes; }
    UCHAR GetFillByte() const { return static_cast<UCHAR>(ReadNoFence8(reinterpret_cast<const CHAR*>(&FillByte))); }
    ULONG GetPrefillBytes() const { return PrefillBytes; }
    PASIO_RING_HEADER GetHeader() const { return Header; }
    PVOID GetUserAddress() const { return Mapping.UserAddress; }
    const CSharedBuffer& GetMapping() const { return Mapping; }
    // Header values the kernel found out of range (Level), since allocation.
    ULONG GetHeaderFaults() const { return ReadULongNoFence(&HeaderFaults); }

    friend void BalanceRings(CSharedRing* x, CSharedRing* y);

private:
    ULONG ReadLevel();
    void PutBackAdjust(LONG64 value);
    void Restore(ULONG bytes);
    ULONG64 PendingBytes(LONG frames) const;

    KSPIN_LOCK Lock;
    ULONG PrefillBytes;         // under Lock
    volatile LONG Started;
    UCHAR FillByte;
    ULONG IsCapture;            // fixed at construction
    volatile LONG PendingFrames;
    CSharedBuffer Mapping;
    PUCHAR Data;                // SystemAddress + the header, null while unallocated
    PASIO_RING_HEADER Header;   // SystemAddress, null while unallocated

    // The kernel's own copies; the header's are only shown to the host.
    ULONG RingCapacity;
    ULONG FrameBytes;
    ULONG KernelWriteOffset;    // producer side, 0..RingCapacity
    ULONG KernelReadOffset;     // consumer side, 0..RingCapacity
    ULONG HeaderFaults;
    ULONG PrefillFramesOverride;    // frames; 0: the amount asked for
};

// Nets a positive Adjust of one ring against a negative one of the other in
// whole frames: the ring with fewer whole frames (the capture ring on a tie)
// goes to 0 and the other takes its signed frame count in its own frame size.
// Nothing happens to two rings of one direction (an error trace) or to
// values of one sign. Takes the capture ring's Lock, then the render ring's.
// IRQL: <= DISPATCH_LEVEL.
_IRQL_requires_max_(DISPATCH_LEVEL)
void BalanceRings(CSharedRing* x, CSharedRing* y);
