/*
 * Runs one audio stream of the WaveRT miniport, from checking the pin's format to moving bytes
 * through the cyclic buffer and reporting how far they got. Init has the adapter accept the
 * format, and the port then allocates the buffer and steps the stream between STOP, ACQUIRE, PAUSE
 * and RUN. While it runs, TransferData hands pieces of the buffer to the adapter and
 * AdvancePosition separately moves a CRingPosition, which calls back into the stream to set the
 * registered events. Two guards divide the shared state: DataGuard admits data access only in RUN,
 * and the spin lock of CRingPosition covers the offsets and the event list. A new buffer size
 * reaches CRingPosition only through its Init, so the buffer has to exist before the step to
 * PAUSE.
 */
#include "wavert_stream.h"

#include "adapter.h"
#include "trace.h"
#include "wavert.h"

namespace {

// Value of PinId from construction until Init stores the real pin.
constexpr ULONG NoPin = 0xFFFFFFFF;
// 8-bit PCM is unsigned, so its midpoint, and therefore silence, is 0x80 and not zero.
constexpr UCHAR Pcm8SilenceByte = 0x80;
constexpr ULONG PcmBits8 = 8;

// Pages of the cyclic buffer lie below 4 GB.
constexpr LONGLONG BufferHighAddress = 0x00000000FFFFFFFFLL;

// What the stream reports of the hardware's latency.
constexpr ULONG HwFifoBytes = 32;
constexpr ULONG HwChipsetDelay = 0;
constexpr ULONG HwCodecDelay = 4;

const char* StateName(ULONG state)
{
    switch (state) {
    case KSSTATE_STOP: return "STOP";
    case KSSTATE_ACQUIRE: return "ACQUIRE";
    case KSSTATE_PAUSE: return "PAUSE";
    case KSSTATE_RUN: return "RUN";
    default: return "?";
    }
}

// The WAVEFORMATEX of a pin's format and the bytes from it to the format's
// end, or NULL. The format comes from the process that created the pin:
// every field read below lies inside FormatSize.
const WAVEFORMATEX* FindWaveFormat(PKSDATAFORMAT format, ULONG* available)
{
    // The size is tested first because MajorFormat and Specifier may be read only when a whole
    // KSDATAFORMAT is present.
    if (!format || format->FormatSize < sizeof(KSDATAFORMAT) ||
        !IsEqualGUID(format->MajorFormat, KSDATAFORMAT_TYPE_AUDIO))
        return nullptr;
    // The wave format sits at a different depth in each layout: directly behind KSDATAFORMAT, or
    // inside the DirectSound buffer description. Any other specifier is refused, as the offset
    // would be unknown.
    ULONG at;
    if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_WAVEFORMATEX))
        at = offsetof(KSDATAFORMAT_WAVEFORMATEX, WaveFormatEx);
    else if (IsEqualGUID(format->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        at = offsetof(KSDATAFORMAT_DSOUND, BufferDesc.WaveFormatEx);
    else
        return nullptr;
    // For the plain layout the offset is 64 and WAVEFORMATEX takes 18 bytes, so a FormatSize below
    // 82 is refused. A 104-byte format passes and leaves 40 bytes available, just enough for a
    // WAVEFORMATEXTENSIBLE.
    if (format->FormatSize < at + sizeof(WAVEFORMATEX))
        return nullptr;
    *available = format->FormatSize - at;
    // The result points into the caller's format and is valid only as long as that is; Init copies
    // the fields it keeps.
    return reinterpret_cast<const WAVEFORMATEX*>(reinterpret_cast<const UCHAR*>(format) + at);
}

struct SubFormatTag {
    const GUID* SubFormat;
    USHORT Tag;
};
// Serves both lookups of IsFormatSupported: by GUID for extensible formats and by tag for plain
// ones. A row added here is accepted in both forms. No row may have tag 0, which means refusal.
const SubFormatTag SubFormatTagTable[] = {
    {&KSDATAFORMAT_SUBTYPE_PCM, WAVE_FORMAT_PCM},
    {&KSDATAFORMAT_SUBTYPE_IEEE_FLOAT, WAVE_FORMAT_IEEE_FLOAT},
    {&KSDATAFORMAT_SUBTYPE_ALAW, WAVE_FORMAT_ALAW},
    {&KSDATAFORMAT_SUBTYPE_MULAW, WAVE_FORMAT_MULAW},
};

// The plain format tag a stream carries (1, 3, 6 or 7), or 0.
USHORT IsFormatSupported(const WAVEFORMATEX* wave, ULONG available)
{
    if (wave->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        // Both sizes have to hold before SubFormat is read: cbSize is only what the format claims,
        // while available is what FormatSize really leaves. With cbSize alone a short format would
        // be read past its end.
        if (wave->cbSize < WaveFormatExtensibleExtraBytes || available < sizeof(WAVEFORMATEXTENSIBLE))
            return 0;
        auto* extensible = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(wave);
        for (const SubFormatTag& row : SubFormatTagTable)
            if (IsEqualGUID(extensible->SubFormat, *row.SubFormat))
                return row.Tag;
        return 0;
    }
    // A plain format needs nothing beyond WAVEFORMATEX, which FindWaveFormat has already checked,
    // so available plays no part here.
    for (const SubFormatTag& row : SubFormatTagTable)
        if (wave->wFormatTag == row.Tag)
            return row.Tag;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// CRingPosition

CRingPosition::CRingPosition()
    : IsCapture(FALSE), Callback(nullptr), Size(0), Offset(0), LastOffset(0), SavedOffset(0), Running(0)
{
    KeInitializeSpinLock(&Lock);
}

// Takes the lock itself, so it must not be called from OnPositionNotify, which runs with that lock
// held. Afterwards the position is zero and stopped, and stays so until Run. A size of 0 is
// allowed and means that Advance moves nothing.
void CRingPosition::Init(IRingPositionCallback* callback, BOOLEAN isCapture, ULONG size)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Callback = callback;
    IsCapture = isCapture;
    Size = size;
    ResetLocked();
    StopLocked();
    KeReleaseInStackQueuedSpinLock(&hold);
}

// Leaves Running as it is, so a reset alone does not stop a running position. The caller holds
// Lock.
void CRingPosition::ResetLocked()
{
    Offset = LastOffset = SavedOffset = 0;
}

// Advance stores each new offset in SavedOffset as well, so returning to it keeps the place
// reached and a later Run continues from there. The caller holds Lock.
void CRingPosition::StopLocked()
{
    Offset = SavedOffset;
    Running = 0;
}

void CRingPosition::Reset()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    ResetLocked();
    KeReleaseInStackQueuedSpinLock(&hold);
}

// Does not touch the offsets: going from PAUSE back to RUN resumes where the stream paused.
void CRingPosition::Run()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Running = 1;
    KeReleaseInStackQueuedSpinLock(&hold);
}

void CRingPosition::Stop()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    StopLocked();
    KeReleaseInStackQueuedSpinLock(&hold);
}

ULONG CRingPosition::GetPosition()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    // Advance leaves Offset and LastOffset equal, so the reported position does not jump when the
    // stream stops.
    ULONG position = Running ? Offset : LastOffset;
    KeReleaseInStackQueuedSpinLock(&hold);
    return position;
}

void CRingPosition::Advance(ULONG bytes)
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    // Without a buffer there is no position to move (and nothing to divide by).
    if (Running && Size != 0) {
        // The sum is taken in 64 bits because Offset plus bytes could overflow a ULONG before the
        // remainder is formed. With Size 4800, Offset 4320 and 960 bytes, 5280 % 4800 gives 480.
        Offset = static_cast<ULONG>((static_cast<ULONG64>(Offset) + bytes) % Size);
        SavedOffset = Offset;
        // The callback runs inside this call with Lock held, at the raised IRQL. It must not wait,
        // touch paged memory or call a method that takes Lock again.
        OnMove(Offset, bytes);
    }
    KeReleaseInStackQueuedSpinLock(&hold);
}

// Under Lock. One advance raises at most one notification: the wrap wins.
// An advance of a whole buffer or more wraps even where it ends at or past
// the offset it started from.
void CRingPosition::OnMove(ULONG newOffset, ULONG bytes)
{
    ULONG n = newOffset % Size;
    ULONG o = LastOffset % Size;
    // The old offset is taken into o before this line replaces it; the tests below compare the
    // two.
    LastOffset = n;
    ULONG kind = 0;
    // With Size 4800, a move from 4320 to 480 wraps because o > n. A move of 4800 bytes from 0
    // ends at 0 again and is caught by the second test. A move from 1920 to 2880 crosses 2400 and
    // counts as the middle.
    if (o > n || static_cast<ULONG64>(o) + bytes >= Size)
        kind = PositionNotifyWrap;
    else if (o < (Size >> 1) && n >= (Size >> 1))
        kind = PositionNotifyMiddle;
    if (kind && Callback)
        Callback->OnPositionNotify(kind, n);
}

// ---------------------------------------------------------------------------
// Life and identity

CUSBAudioWaveRTStream::CUSBAudioWaveRTStream(PUNKNOWN outer)
    : CUnknown(outer),
      State(KSSTATE_STOP),
      Miniport(nullptr),
      PinId(NoPin),
      IsCapture(FALSE),
      Buffer(nullptr),
      BufferSize(0),
      FormatSet(0),
      FormatTag(0),
      Channels(0),
      BitsPerSample(0),
      SamplesPerSec(0),
      BlockAlign(0),
      DataOffset(0),
      PortStream(nullptr),
      NotificationCount(1),
      DataSeen(0)
{
    DataGuard.Init(FALSE);
    // Done in the constructor because the destructor empties this list even when Init failed or
    // never ran.
    InitializeListHead(&NotificationEvents);
}

// Walks the state down one step at a time, so a stream destroyed in RUN first closes the data
// path, then stops the device, and only then gives up its format and direction.
CUSBAudioWaveRTStream::~CUSBAudioWaveRTStream()
{
    PAGED_CODE();
    // Every step down is allowed and changes the state.
    while (State != KSSTATE_STOP && State <= KSSTATE_RUN)
        SetState(static_cast<KSSTATE>(State - 1));
    // Init stores Miniport before it checks the format, so a stream whose format was refused still
    // gives back its place and direction here. FormatSet tells whether there is also a format to
    // close.
    if (Miniport) {
        if (FormatSet)
            Miniport->GetDeviceLock().CloseFormat(IsCapture);
        Miniport->ReleaseStream(IsCapture);
        Miniport->GetDeviceLock().CloseDirection(IsCapture);
    }
    // Events the port never unregistered must not be set after this.
    FreeNotificationEvents();
    TraceEvents(TraceFlagFlow, "stream %c: destroyed", Letter());
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (!object)
        return STATUS_INVALID_PARAMETER;
    // The stream inherits IUnknown along more than one path. The cast names one of them, so each
    // query for IUnknown returns the same pointer, as COM identity requires.
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniportWaveRTStream) ||
        IsEqualGUID(iid, IID_IMiniportWaveRTStreamNotification)) {
        *object = static_cast<PVOID>(static_cast<IMiniportWaveRTStreamNotification*>(this));
    } else if (IsEqualGUID(iid, IID_IDrmAudioStream)) {
        *object = static_cast<PVOID>(static_cast<IDrmAudioStream*>(this));
    } else {
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    // The cast back from PVOID works because each interface stored above begins with the IUnknown
    // methods.
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioWaveRTStream::Init(CUSBAudioWaveRT* miniport, PPORTWAVERTSTREAM portStream, ULONG pin,
                                     BOOLEAN capture, PKSDATAFORMAT format)
{
    PAGED_CODE();
    // The data path stays closed until Run reopens it, so no transfer reaches the buffer while the
    // fields below change.
    DataGuard.CloseAndWait();
    PortStream = portStream;
    State = KSSTATE_STOP;
    Buffer = nullptr;
    DataOffset = 0;
    Miniport = miniport;
    PinId = pin;
    IsCapture = capture ? TRUE : FALSE;

    ULONG available = 0;
    const WAVEFORMATEX* wave = FindWaveFormat(format, &available);
    if (!wave) {
        TraceError("stream %c: the format has no wave format", Letter());
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    USHORT tag = IsFormatSupported(wave, available);
    if (tag == 0) {
        TraceError("stream %c: format tag 0x%04X refused", Letter(), (ULONG)wave->wFormatTag);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The engine sizes frames and divides by the rate: a format that
    // describes no whole frames is refused here.
    if (wave->nChannels == 0 || wave->wBitsPerSample == 0 || wave->wBitsPerSample % 8 != 0 ||
        wave->nSamplesPerSec == 0 || wave->nBlockAlign != wave->nChannels * (wave->wBitsPerSample / 8)) {
        // For 2 channels of 16 bits the block must be 2 * (16 / 8) = 4 bytes. A block of 6 is
        // refused, and so are 20-bit samples, because 20 is no multiple of 8.
        TraceError("stream %c: %u channels, %u bits, block %u, %u Hz refused", Letter(), (ULONG)wave->nChannels,
                   (ULONG)wave->wBitsPerSample, (ULONG)wave->nBlockAlign, wave->nSamplesPerSec);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Tested before the first use of Miniport below; the format checks above need neither pointer.
    if (!PortStream || !Miniport)
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status =
        Miniport->GetDeviceLock().SetFormat(IsCapture, tag, wave->nChannels, wave->wBitsPerSample, wave->nSamplesPerSec);
    if (!NT_SUCCESS(status)) {
        TraceError("stream %c: format %u, %u channels, %u bits, %u Hz refused by the adapter 0x%08X", Letter(),
                   (ULONG)tag, (ULONG)wave->nChannels, (ULONG)wave->wBitsPerSample, wave->nSamplesPerSec,
                   (ULONG)status);
        return status;
    }
    // The fields are filled only after the adapter has accepted the format. FormatSet obliges the
    // destructor to call CloseFormat, so it must not be set on an earlier failure.
    FormatTag = tag;
    FormatSet = 1;
    Channels = wave->nChannels;
    BitsPerSample = wave->wBitsPerSample;
    SamplesPerSec = wave->nSamplesPerSec;
    BlockAlign = wave->nBlockAlign;
    // No buffer has been allocated yet on a new stream, so the size is still 0 here. The steps to
    // ACQUIRE and PAUSE pass the real size later.
    Position.Init(this, IsCapture, BufferSize);
    TraceEvents(TraceFlagFlow, "stream %c: pin %u, format %u, %u channels, %u bits, %u Hz", Letter(), PinId,
                (ULONG)FormatTag, (ULONG)Channels, (ULONG)BitsPerSample, SamplesPerSec);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// States

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::SetFormat(PKSDATAFORMAT)
{
    PAGED_CODE();
    // The format given to Init stays for the life of the stream.
    return STATUS_NOT_SUPPORTED;
}

// Only neighbouring states can follow each other: STOP to ACQUIRE is allowed, STOP to RUN is
// refused with the state unchanged. Asking for the current state succeeds and does nothing, so no
// start or stop is repeated.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::SetState(KSSTATE state)
{
    PAGED_CODE();
    ULONG to = static_cast<ULONG>(state);
    if (to == State)
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    bool allowed = true;
    switch (State) {
    case KSSTATE_STOP:
        allowed = to == KSSTATE_ACQUIRE;
        if (allowed) {
            // Picks up the size of a buffer allocated while the stream was stopped.
            Position.Init(this, IsCapture, BufferSize);
            DataOffset = 0;
        }
        break;
    case KSSTATE_ACQUIRE:
        if (to == KSSTATE_STOP) {
            Position.Init(this, IsCapture, BufferSize);
            DataOffset = 0;
        } else if (to == KSSTATE_PAUSE) {
            // A failed start returns before State is changed. The stream stays in ACQUIRE, and the
            // destructor will not stop a device that never started.
            status = StartDevice();
            if (!NT_SUCCESS(status)) {
                TraceError("stream %c: start failed 0x%08X", Letter(), (ULONG)status);
                return status;
            }
        } else {
            allowed = false;
        }
        break;
    // Going down to ACQUIRE stops the device but keeps the offsets; they are cleared by the next
    // step, whichever way it goes.
    case KSSTATE_PAUSE:
        if (to == KSSTATE_ACQUIRE)
            StopDevice();
        else if (to == KSSTATE_RUN)
            status = Run();     // runs without data exchange when detached
        else
            allowed = false;
        break;
    case KSSTATE_RUN:
        allowed = to == KSSTATE_PAUSE;
        if (allowed)
            Pause();
        break;
    default:
        allowed = false;
        break;
    }
    if (!allowed) {
        TraceEvents(TraceFlagNotice, "stream %c: %s to %s refused", Letter(), StateName(State), StateName(to));
        return STATUS_INVALID_PARAMETER;
    }
    TraceEvents(TraceFlagFlow, "stream %c: %s to %s", Letter(), StateName(State), StateName(to));
    // Reached also when Run returned STATUS_DELETE_PENDING: the state becomes RUN although the
    // caller gets the failure, and the next step down still goes through Pause.
    State = to;
    return status;
}

NTSTATUS CUSBAudioWaveRTStream::StartDevice()
{
    // Both offsets go back to zero and the ring learns BufferSize before the device starts, so
    // data and position begin at the same place.
    DataOffset = 0;
    Position.Init(this, IsCapture, BufferSize);
    return Miniport->GetDeviceLock().Start(IsCapture, BufferSize);
}

void CUSBAudioWaveRTStream::StopDevice()
{
    Miniport->GetDeviceLock().Stop(IsCapture);
}

NTSTATUS CUSBAudioWaveRTStream::Run()
{
    NTSTATUS status = STATUS_SUCCESS;
    WaveDeviceLock& lock = Miniport->GetDeviceLock();
    // The guard is reopened only while the device lock is held. If the lock is refused, the guard
    // stays closed and TransferData returns at once.
    if (lock.Lock()) {
        // Lets TransferData trace the first access of each run, not only the first of the stream.
        InterlockedExchange(&DataSeen, 0);
        DataGuard.Reopen();
        lock.Unlock();
    } else {
        status = STATUS_DELETE_PENDING;
    }
    // Runs in both cases, so AdvancePosition still moves the position and raises notifications
    // when no data is exchanged.
    Position.Run();
    return status;
}

void CUSBAudioWaveRTStream::Pause()
{
    // Closing the guard first lets a transfer under way finish before the position stops.
    // DataOffset is kept, so the next Run goes on at the same byte. A thread between BeginAccess
    // and EndAccess must not come here, as it would wait for itself.
    DataGuard.CloseAndWait();
    Position.Stop();
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::GetPosition(PKSAUDIO_POSITION position)
{
    if (!position)
        return STATUS_INVALID_PARAMETER;
    // One byte offset within the buffer serves as both play and write position; the stream keeps
    // no separate write cursor.
    ULONG offset = Position.GetPosition();
    position->PlayOffset = offset;
    position->WriteOffset = offset;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The cyclic buffer

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                                                   ULONG* offsetFromFirstPage,
                                                                   MEMORY_CACHING_TYPE* cacheType)
{
    PAGED_CODE();
    if (!mdl || !actualSize || !offsetFromFirstPage || !cacheType || !PortStream)
        return STATUS_INVALID_PARAMETER;
    PHYSICAL_ADDRESS high;
    high.QuadPart = BufferHighAddress;
    PMDL pages = PortStream->AllocatePagesForMdl(high, requestedSize);
    if (!pages) {
        TraceError("stream %c: no pages for a buffer of %u bytes", Letter(), requestedSize);
        return STATUS_UNSUCCESSFUL;
    }
    // The mapping is what TransferData reads and writes through. If it fails, the pages are freed
    // here and the out parameters stay unwritten, so the port has nothing to free.
    PVOID mapping = PortStream->MapAllocatedPages(pages, MmCached);
    if (!mapping) {
        TraceError("stream %c: buffer of %u bytes not mapped", Letter(), requestedSize);
        PortStream->FreePagesFromMdl(pages);
        return STATUS_UNSUCCESSFUL;
    }
    // The ring does not learn of the new size here; SetState passes it on with the next step to
    // ACQUIRE or PAUSE.
    Buffer = mapping;
    BufferSize = requestedSize;
    DataOffset = 0;
    *mdl = pages;
    *actualSize = requestedSize;
    *offsetFromFirstPage = 0;
    *cacheType = MmCached;
    TraceEvents(TraceFlagFlow, "stream %c: buffer of %u bytes", Letter(), requestedSize);
    return STATUS_SUCCESS;
}

// Must not run while the stream is in RUN: TransferData uses Buffer under DataGuard, which Pause
// closes and this method does not.
STDMETHODIMP_(VOID) CUSBAudioWaveRTStream::FreeAudioBuffer(PMDL mdl, ULONG)
{
    PAGED_CODE();
    if (!mdl || !PortStream)
        return;
    // The mapping goes before the pages it refers to. Clearing Buffer and BufferSize makes a later
    // TransferData skip its copy, and a missing mapping still lets the pages be freed.
    if (Buffer) {
        PortStream->UnmapAllocatedPages(Buffer, mdl);
        Buffer = nullptr;
        BufferSize = 0;
        DataOffset = 0;
    }
    PortStream->FreePagesFromMdl(mdl);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::AllocateBufferWithNotification(ULONG notificationCount,
                                                                              ULONG requestedSize, PMDL* mdl,
                                                                              ULONG* actualSize,
                                                                              ULONG* offsetFromFirstPage,
                                                                              MEMORY_CACHING_TYPE* cacheType)
{
    PAGED_CODE();
    NTSTATUS status = AllocateAudioBuffer(requestedSize, mdl, actualSize, offsetFromFirstPage, cacheType);
    // The count decides in OnPositionNotify which notifications set the events. A failed
    // allocation leaves the earlier count in force.
    if (NT_SUCCESS(status))
        NotificationCount = notificationCount;
    return status;
}

STDMETHODIMP_(VOID) CUSBAudioWaveRTStream::FreeBufferWithNotification(PMDL mdl, ULONG size)
{
    PAGED_CODE();
    FreeAudioBuffer(mdl, size);
}

STDMETHODIMP_(VOID) CUSBAudioWaveRTStream::GetHWLatency(PKSRTAUDIO_HWLATENCY latency)
{
    PAGED_CODE();
    if (!latency)
        return;
    // FifoSize is in bytes and both delays are in units of 100 nanoseconds, so a CodecDelay of 4
    // stands for 400 ns.
    latency->FifoSize = HwFifoBytes;
    latency->ChipsetDelay = HwChipsetDelay;
    latency->CodecDelay = HwCodecDelay;
}

// The stream has no hardware registers: the position comes from GetPosition.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::GetPositionRegister(PKSRTAUDIO_HWREGISTER)
{
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::GetClockRegister(PKSRTAUDIO_HWREGISTER)
{
    PAGED_CODE();
    return STATUS_NOT_IMPLEMENTED;
}

// ---------------------------------------------------------------------------
// Notification events. The list is changed under the position's lock
// because the engine's advances walk it there; nodes are allocated and
// freed outside it.

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::RegisterNotificationEvent(PKEVENT event)
{
    PAGED_CODE();
    // Allocated before the search, although a duplicate event will not need it, because the
    // insertion has to happen under the same lock hold as the search.
    auto* node = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) NotificationNode;
    if (!node)
        return STATUS_INSUFFICIENT_RESOURCES;
    node->Event = event;
    NotificationNode* earlier = nullptr;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(Position.GetLock(), &hold);
    for (PLIST_ENTRY link = NotificationEvents.Flink; link != &NotificationEvents; link = link->Flink) {
        auto* n = CONTAINING_RECORD(link, NotificationNode, Link);
        if (n->Event == event) {
            earlier = n;
            RemoveEntryList(&n->Link);
            break;
        }
    }
    if (!earlier)
        InsertTailList(&NotificationEvents, &node->Link);
    KeReleaseInStackQueuedSpinLock(&hold);
    if (earlier) {
        // A second registration withdraws the first one as well.
        TraceEvents(TraceFlagNotice, "stream %c: event %p registered twice", Letter(), event);
        // Neither node is in the list at this point: the earlier one was unlinked under the lock
        // and the new one was never inserted. The event is then unregistered, and a third
        // registration would succeed.
        delete earlier;
        delete node;
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::UnregisterNotificationEvent(PKEVENT event)
{
    PAGED_CODE();
    NotificationNode* found = nullptr;
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(Position.GetLock(), &hold);
    for (PLIST_ENTRY link = NotificationEvents.Flink; link != &NotificationEvents; link = link->Flink) {
        auto* n = CONTAINING_RECORD(link, NotificationNode, Link);
        if (n->Event == event) {
            found = n;
            RemoveEntryList(&n->Link);
            break;
        }
    }
    // Signalling walks the list under this same lock, so once the node is unlinked and the lock
    // released, this stream no longer sets the event and the caller may let it go.
    KeReleaseInStackQueuedSpinLock(&hold);
    if (!found)
        return STATUS_NOT_FOUND;
    delete found;
    return STATUS_SUCCESS;
}

void CUSBAudioWaveRTStream::FreeNotificationEvents()
{
    LIST_ENTRY orphans;
    InitializeListHead(&orphans);
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(Position.GetLock(), &hold);
    // The nodes move to a local list through their own Link fields, which needs no memory, so the
    // tracing and freeing below can run without the lock.
    while (!IsListEmpty(&NotificationEvents))
        InsertTailList(&orphans, RemoveHeadList(&NotificationEvents));
    KeReleaseInStackQueuedSpinLock(&hold);
    while (!IsListEmpty(&orphans)) {
        auto* node = CONTAINING_RECORD(RemoveHeadList(&orphans), NotificationNode, Link);
        TraceEvents(TraceFlagNotice, "stream %c: event %p still registered at the end", Letter(), node->Event);
        delete node;
    }
}

void CUSBAudioWaveRTStream::OnPositionNotify(ULONG kind, ULONG offset)
{
    // With a count of 1 the events are set once per pass, at the wrap; with 2 also at the middle,
    // so a 4800-byte buffer signals on crossing 2400 and at its end. Any other count sets no
    // event.
    bool counts = (NotificationCount == 1 && kind == PositionNotifyWrap) || NotificationCount == 2;
    if (counts)
        SignalNotificationEvents();
}

// Under the position's lock: setting an event without waiting is allowed there.
void CUSBAudioWaveRTStream::SignalNotificationEvents()
{
    // Takes no lock, because OnMove already holds it and this lock cannot be taken twice by one
    // thread.
    for (PLIST_ENTRY link = NotificationEvents.Flink; link != &NotificationEvents; link = link->Flink) {
        auto* node = CONTAINING_RECORD(link, NotificationNode, Link);
        // RegisterNotificationEvent stores the pointer as given, so a null one can be in the list.
        if (node->Event)
            KeSetEvent(node->Event, IO_SOUND_INCREMENT, FALSE);
        else
            TraceError("stream %c: notification node without an event", Letter());
    }
}

// ---------------------------------------------------------------------------
// Content protection

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRTStream::SetContentId(ULONG contentId, PCDRMRIGHTS rights)
{
    PAGED_CODE();
    if (rights)
        TraceEvents(TraceFlagNotice, "stream %c: content %u, copy protect %d, digital output disable %d", Letter(),
                    contentId, rights->CopyProtect, rights->DigitalOutputDisable);
    if (!Miniport)
        return STATUS_UNSUCCESSFUL;
    // Only the content id is passed on, with the direction; the rights are just traced above.
    return Miniport->ForwardContent(IsCapture, contentId);
}

// ---------------------------------------------------------------------------
// The engine's data path

BOOLEAN CUSBAudioWaveRTStream::BeginAccess()
{
    // TRUE keeps Pause waiting until EndAccess, so each success needs exactly one EndAccess, soon
    // after. After FALSE the buffer must not be touched and EndAccess must not be called.
    return DataGuard.Acquire();
}

void CUSBAudioWaveRTStream::EndAccess()
{
    DataGuard.Release();
}

// Moves only DataOffset; the reported position follows through AdvancePosition. DataOffset has no
// lock of its own here, so transfers of one stream must not overlap.
void CUSBAudioWaveRTStream::TransferData(ULONG bytes)
{
    if (!DataGuard.Acquire())
        return;
    if (Buffer && BufferSize != 0 && bytes != 0) {
        if (InterlockedExchange(&DataSeen, 1) == 0)
            TraceEvents(TraceFlagFlow, "stream %c: first data access at offset %u", Letter(), DataOffset);
        // Keeps the transfer to at most two pieces and one pass over the buffer; without the limit
        // the second piece could run past its end.
        if (bytes > BufferSize) {
            TraceEvents(TraceFlagNotice, "stream %c: %u bytes asked of a %u-byte buffer", Letter(), bytes,
                        BufferSize);
            bytes = BufferSize;
        }
        IUSBAudioAdapter* adapter = Miniport->GetAdapter();
        auto* base = static_cast<PUCHAR>(Buffer);
        // With BufferSize 4800, DataOffset 4320 and 960 bytes, room is 480: the first piece is 480
        // bytes at 4320 and the second 480 bytes at the start. If bytes equals room there is no
        // second piece.
        ULONG room = BufferSize - DataOffset;
        ULONG first = bytes <= room ? bytes : room;
        if (IsCapture)
            adapter->OnCapturePacket(base + DataOffset, first);
        else
            adapter->OnRenderPacket(base + DataOffset, first);
        if (bytes > room) {
            if (IsCapture)
                adapter->OnCapturePacket(base, bytes - room);
            else
                adapter->OnRenderPacket(base, bytes - room);
        }
        // DataOffset is below BufferSize and bytes is at most BufferSize, so one subtraction is
        // enough: 4320 + 960 = 5280 becomes 480, and an exact 4800 becomes 0.
        DataOffset += bytes;
        if (DataOffset >= BufferSize)
            DataOffset -= BufferSize;
    }
    DataGuard.Release();
}

void CUSBAudioWaveRTStream::FillSilence(PVOID pointer, ULONG bytes)
{
    // Zero bytes are silence for signed PCM and for float samples, whatever their width.
    if (pointer && bytes)
        RtlFillMemory(pointer, bytes, BitsPerSample == PcmBits8 ? Pcm8SilenceByte : 0);
}

void CUSBAudioWaveRTStream::AdvancePosition(ULONG bytes)
{
    // An advance of nothing would change no offset and raise no notification, so the lock is not
    // taken for it.
    if (bytes == 0)
        return;
    Position.Advance(bytes);
}

void CUSBAudioWaveRTStream::OnPowerChange(ULONG state)
{
    // PowerDeviceD0 has the value 1 in DEVICE_POWER_STATE, so the difference gives the usual
    // number: PowerDeviceD3, which is 4, is traced as D3.
    TraceEvents(TraceFlagPower, "stream %c: power state D%u", Letter(), state - PowerDeviceD0);
}
