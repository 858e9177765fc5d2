/*
 * Implements the audio miniport that sits between the port driver and the USB adapter. Format
 * requests are answered from the adapter's filter descriptor. A new stream first opens its
 * direction through WaveDeviceLock, and only then is its pointer published behind that direction's
 * run-down guard. Data calls borrow the pointer under that guard and do nothing when no stream is
 * there. Init must succeed before streams can be made. Once the device is detached, requests that
 * need the adapter are refused, while stops and closes turn into successful no-ops.
 */
#include "wavert.h"

#include "adapter.h"
#include "trace.h"
#include "wavert_stream.h"

namespace {

constexpr ULONG PcCreatorPoolTag = POOL_TAG('P', 'c', 'C', 'r');

// The 104 bytes are a 64-byte KSDATAFORMAT followed by a 40-byte WAVEFORMATEXTENSIBLE. The
// assertion stops the build if packing or headers change that size, which callers are told and
// must supply.
constexpr ULONG IntersectionResultBytes = sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
static_assert(IntersectionResultBytes == 104);
constexpr ULONG StereoChannels = 2;
// The fewest channels a client range must offer: a mono range still only
// meets a mono device range, since the match wants equal channel counts.
constexpr ULONG MinimumClientChannels = 1;
// GetDeviceDescription clears just this many bytes. The assertion guarantees that the clearing
// stays inside the record; whatever the record holds beyond them keeps the caller's contents.
constexpr ULONG DeviceDescriptionBytes = 64;
static_assert(sizeof(DEVICE_DESCRIPTION) >= DeviceDescriptionBytes);

// Direction letter for trace lines: capture is 'i', render is 'o'.
char Letter(BOOLEAN direction)
{
    return direction ? 'i' : 'o';
}

}  // namespace

// ---------------------------------------------------------------------------
// WaveDeviceLock

void WaveDeviceLock::Initialize()
{
    KeInitializeMutex(&Mutex, 0);
    Valid = 0;
    Adapter = nullptr;
    Miniport = nullptr;
    RenderState = WaveDirectionClosed;
    CaptureState = WaveDirectionClosed;
}

BOOLEAN WaveDeviceLock::Lock()
{
    PAGED_CODE();
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
    // Valid is tested only with the mutex owned, so a caller that gets TRUE knows Detach cannot
    // pass its own wait before Unlock. On FALSE the mutex has already been given back, and the
    // caller must not call Unlock.
    if (Valid)
        return TRUE;
    KeReleaseMutex(&Mutex, FALSE);
    return FALSE;
}

void WaveDeviceLock::Unlock()
{
    KeReleaseMutex(&Mutex, FALSE);
}

void WaveDeviceLock::Attach(IUSBAudioAdapter* adapter, CUSBAudioWaveRT* miniport)
{
    PAGED_CODE();
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
    Adapter = adapter;
    Miniport = miniport;
    Valid = 1;
    KeReleaseMutex(&Mutex, FALSE);
}

// Taking the mutex first lets an operation already in progress finish before Valid drops. The old
// value decides who unwinds: the first call sees non-zero and does the work, a repeated one sees 0
// and returns.
void WaveDeviceLock::Detach()
{
    PAGED_CODE();
    KeWaitForSingleObject(&Mutex, Executive, KernelMode, FALSE, nullptr);
    ULONG wasValid = Valid;
    Valid = 0;
    KeReleaseMutex(&Mutex, FALSE);
    if (!wasValid)
        return;
    // Every operation now finds the lock invalid and leaves the states
    // alone, so they are unwound here without the mutex: waiting for a
    // direction's data calls under it could stall the engine's stop.
    Unwind(FALSE);
    Unwind(TRUE);
    TraceEvents(TraceFlagNotice, "miniport detached from the device");
}

// Undoes a direction from whatever state it reached, newest step first. From state 3 it stops the
// engine, closes the format and closes the direction; from 2 it skips the stop; from 1 it only
// closes the direction; from 0 it makes no adapter call. The stream is taken out of the miniport
// before any of this, so no data call is still inside it when the adapter's side is torn down.
void WaveDeviceLock::Unwind(BOOLEAN direction)
{
    PAGED_CODE();
    if (Miniport)
        Miniport->ReleaseStream(direction);
    // A reference, so the tests below all see the state as it was on entry. It is overwritten only
    // at the end, after the trace has reported the old value.
    ULONG& state = StateOf(direction);
    UCHAR d = direction ? 1 : 0;
    if (Adapter) {
        if (state >= WaveDirectionStarted)
            Adapter->StopStream(d, 0);
        if (state >= WaveDirectionFormatSet)
            Adapter->CloseStream(d);
        if (state >= WaveDirectionOpened)
            Adapter->CloseStreams(direction ? 1 : 0, direction ? 0 : 1);
    }
    if (state != WaveDirectionClosed)
        TraceEvents(TraceFlagNotice, "miniport %c: direction unwound from state %u", Letter(direction), state);
    state = WaveDirectionClosed;
}

// First of the three upward steps; SetFormat and Start follow, and keeping that order is up to the
// caller. In each of them the state moves only when the adapter call succeeded, so a failed step
// leaves nothing extra for the closes to undo.
NTSTATUS WaveDeviceLock::OpenDirection(BOOLEAN direction)
{
    PAGED_CODE();
    if (!Lock())
        return STATUS_DELETE_PENDING;
    // The first two arguments are a capture and a render count: capture passes 1, 0 and render
    // passes 0, 1. The closes pass the same pair back.
    NTSTATUS status = Adapter->OpenStreams(direction ? 1 : 0, direction ? 0 : 1, 0);
    if (NT_SUCCESS(status))
        StateOf(direction) = WaveDirectionOpened;
    Unlock();
    return status;
}

// Hands the format to the adapter and records it as set. CloseFormat is the counterpart that
// returns the direction to the opened state.
NTSTATUS WaveDeviceLock::SetFormat(BOOLEAN direction, USHORT tag, ULONG channels, ULONG bits, ULONG rate)
{
    PAGED_CODE();
    if (!Lock())
        return STATUS_DELETE_PENDING;
    NTSTATUS status = Adapter->OpenStream(direction ? 1 : 0, tag, channels, bits, rate);
    if (NT_SUCCESS(status))
        StateOf(direction) = WaveDirectionFormatSet;
    Unlock();
    return status;
}

NTSTATUS WaveDeviceLock::Start(BOOLEAN direction, ULONG bufferBytes)
{
    PAGED_CODE();
    if (!Lock())
        return STATUS_DELETE_PENDING;
    NTSTATUS status = Adapter->StartStream(direction ? 1 : 0, bufferBytes);
    if (NT_SUCCESS(status))
        StateOf(direction) = WaveDirectionStarted;
    Unlock();
    return status;
}

// The stops and closes undo only what the state says was done, so the
// adapter's counts stay balanced whatever order the port chose.
NTSTATUS WaveDeviceLock::Stop(BOOLEAN direction)
{
    PAGED_CODE();
    if (!Lock())
        return STATUS_SUCCESS;
    NTSTATUS status = STATUS_SUCCESS;
    ULONG& state = StateOf(direction);
    if (state == WaveDirectionStarted) {
        status = Adapter->StopStream(direction ? 1 : 0, 0);
        // The state steps back even if StopStream reports a failure. The status still reaches the
        // caller, but a later close will not stop the same stream a second time.
        state = WaveDirectionFormatSet;
    }
    Unlock();
    return status;
}

// Accepts a direction that is still running and stops it first, so the adapter never sees the
// format closed ahead of the stop. A direction that is merely opened, or closed, is left as it is.
NTSTATUS WaveDeviceLock::CloseFormat(BOOLEAN direction)
{
    PAGED_CODE();
    if (!Lock())
        return STATUS_SUCCESS;
    ULONG& state = StateOf(direction);
    if (state >= WaveDirectionFormatSet) {
        if (state == WaveDirectionStarted)
            Adapter->StopStream(direction ? 1 : 0, 0);
        Adapter->CloseStream(direction ? 1 : 0);
        state = WaveDirectionOpened;
    }
    Unlock();
    return STATUS_SUCCESS;
}

// Takes the direction all the way down from any state in one call. NewStream relies on this when
// the stream's allocation fails: the state is then Opened, so only CloseStreams runs.
NTSTATUS WaveDeviceLock::CloseDirection(BOOLEAN direction)
{
    PAGED_CODE();
    if (!Lock())
        return STATUS_SUCCESS;
    ULONG& state = StateOf(direction);
    if (state != WaveDirectionClosed) {
        if (state == WaveDirectionStarted)
            Adapter->StopStream(direction ? 1 : 0, 0);
        if (state >= WaveDirectionFormatSet)
            Adapter->CloseStream(direction ? 1 : 0);
        Adapter->CloseStreams(direction ? 1 : 0, direction ? 0 : 1);
        state = WaveDirectionClosed;
    }
    Unlock();
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// CUSBAudioWaveRT: life and identity

CUSBAudioWaveRT::CUSBAudioWaveRT(PUNKNOWN outer)
    : CUnknown(outer),
      Adapter(nullptr),
      Port(nullptr),
      CaptureStream(nullptr),
      RenderStream(nullptr),
      PowerState(PowerDeviceD0),
      FixedRate(0),
      DrmPort(nullptr)
{
    // Both guards are set up with FALSE, and NewStream reopens a direction's guard once it has a
    // stream to publish.
    CaptureGuard.Init(FALSE);
    RenderGuard.Init(FALSE);
    RtlZeroMemory(&Descriptor, sizeof(Descriptor));
    DeviceLock.Initialize();
}

// The adapter is let go first, since unregistering and freeing the descriptor are calls into it.
// Port may already be NULL here if UnregisterSubdevice succeeded or Init failed.
CUSBAudioWaveRT::~CUSBAudioWaveRT()
{
    ReleaseAdapter();
    if (DrmPort) {
        DrmPort->Release();
        DrmPort = nullptr;
    }
    if (Port) {
        Port->Release();
        Port = nullptr;
    }
}

// The order matters: the adapter drops its registration of this object, then frees the descriptor
// it built, and only then is the reference given up that keeps it callable. Clearing the pointer
// makes a second call return at once, as happens when a failed Init is followed by the destructor.
void CUSBAudioWaveRT::ReleaseAdapter()
{
    if (!Adapter)
        return;
    Adapter->UnregisterMiniport(this);
    Adapter->FreeFilterDescriptor(&Descriptor);
    Adapter->Release();
    Adapter = nullptr;
}

// Each interface is a separate base with its own vtable pointer, so the cast has to name the exact
// base before it becomes a PVOID. IUnknown and the miniport interfaces share the IUSBAudioWaveRT
// base. An unknown identifier clears the output and gives STATUS_INVALID_PARAMETER.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::NonDelegatingQueryInterface(REFIID iid, PVOID* object)
{
    if (!object)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(iid, IID_IUnknown) || IsEqualGUID(iid, IID_IMiniport) || IsEqualGUID(iid, IID_IMiniportWaveRT) ||
        IsEqualGUID(iid, IID_IUSBAudioWaveRT)) {
        *object = static_cast<PVOID>(static_cast<IUSBAudioWaveRT*>(this));
    } else if (IsEqualGUID(iid, IID_IPowerNotify)) {
        *object = static_cast<PVOID>(static_cast<IPowerNotify*>(this));
    } else if (IsEqualGUID(iid, IID_IMiniportAudioSignalProcessing)) {
        *object = static_cast<PVOID>(static_cast<IMiniportAudioSignalProcessing*>(this));
    } else {
        if (IsEqualGUID(iid, IID_IPinCount))
            TraceEvents(TraceFlagDetail, "miniport: no pin-count interface");
        *object = nullptr;
        return STATUS_INVALID_PARAMETER;
    }
    static_cast<IUnknown*>(*object)->AddRef();
    return STATUS_SUCCESS;
}

// Hands out a pointer into this object, not a copy. It stays usable until ReleaseAdapter frees the
// descriptor.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetDescription(PPCFILTER_DESCRIPTOR* description)
{
    if (!description)
        return STATUS_INVALID_PARAMETER;
    *description = &Descriptor.Filter;
    return STATUS_SUCCESS;
}

// Collects what the miniport needs from the adapter, then attaches the device lock as its last
// real step. On failure the adapter and port references are both returned and the pointers
// cleared, so the destructor finds nothing to release twice.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::Init(PUNKNOWN unknownAdapter, PRESOURCELIST resources, PPORTWAVERT port)
{
    PAGED_CODE();
    if (!unknownAdapter || !port)
        return STATUS_INVALID_PARAMETER;
    Port = port;
    Port->AddRef();

    NTSTATUS status =
        unknownAdapter->QueryInterface(IID_IUSBAudioAdapter, reinterpret_cast<PVOID*>(&Adapter));
    if (!NT_SUCCESS(status)) {
        TraceError("miniport: the adapter has no private interface 0x%08X", (ULONG)status);
        // With the pointer NULL, the shared failure path below skips ReleaseAdapter's calls.
        Adapter = nullptr;
    } else {
        CaptureStream = RenderStream = nullptr;
        PowerState = PowerDeviceD0;
        // Each step runs only if the one before it succeeded, and status keeps the first failure.
        // Registration comes last, so the adapter learns of this miniport only when the descriptor
        // and the fixed rate are already filled in.
        if (!NT_SUCCESS(status = Adapter->GetFilterDescriptor(&Descriptor)))
            TraceError("miniport: no filter descriptor 0x%08X", (ULONG)status);
        else if (!NT_SUCCESS(status = Adapter->GetSampleRate(&FixedRate)))
            TraceError("miniport: fixed rate unreadable 0x%08X", (ULONG)status);
        else if (!NT_SUCCESS(status = Adapter->RegisterMiniport(this)))
            TraceError("miniport: registration with the adapter failed 0x%08X", (ULONG)status);
    }
    if (!NT_SUCCESS(status)) {
        ReleaseAdapter();
        Port->Release();
        Port = nullptr;
        return status;
    }

    // Optional: a port without this interface does not fail Init. ForwardContent then answers
    // STATUS_UNSUCCESSFUL.
    if (!NT_SUCCESS(Port->QueryInterface(IID_IDrmPort2, reinterpret_cast<PVOID*>(&DrmPort)))) {
        TraceEvents(TraceFlagNotice, "miniport: the port forwards no protected content");
        DrmPort = nullptr;
    }
    if (!resources)
        TraceEvents(TraceFlagNotice, "miniport: no resource list");
    else
        TraceEvents(TraceFlagDetail, "miniport: %u resources", resources->NumberOfEntries());
    // From here on OpenDirection and the other device operations are accepted. The lock borrows
    // the Adapter pointer, relying on the reference held by this object.
    DeviceLock.Attach(Adapter, this);
    TraceEvents(TraceFlagNotice, "miniport initialised, fixed rate %u", FixedRate);
    return STATUS_SUCCESS;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetDeviceDescription(PDEVICE_DESCRIPTION description)
{
    if (!description) {
        TraceError("miniport: no device description record");
        return STATUS_SUCCESS;
    }
    // Describes a bus-master, scatter-gather device with 32-bit addressing. The length of
    // 0xFFFFFFFF is the largest the field can hold, so it sets no practical limit on a transfer.
    RtlZeroMemory(description, DeviceDescriptionBytes);
    description->Master = TRUE;
    description->ScatterGather = TRUE;
    description->Dma32BitAddresses = TRUE;
    description->InterfaceType = PCIBus;
    description->MaximumLength = 0xFFFFFFFF;
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// Format intersection

NTSTATUS CUSBAudioWaveRT::GetPinDataFlow(ULONG pin, PBOOLEAN capture)
{
    // An index outside the filter's pins yields no descriptor and is refused. On either error the
    // caller's flag is left untouched.
    const FilterPin* descriptor = GetFilterPin(&Descriptor, pin);
    if (!descriptor)
        return STATUS_INVALID_PARAMETER;
    switch (descriptor->KsPinDescriptor.DataFlow) {
    case KSPIN_DATAFLOW_IN:
        *capture = FALSE;
        return STATUS_SUCCESS;
    case KSPIN_DATAFLOW_OUT:
        *capture = TRUE;
        return STATUS_SUCCESS;
    default:
        return STATUS_UNSUCCESSFUL;
    }
}

// Looks for a device range that covers the whole requested window, not one that merely overlaps
// it. On success the two rates are updated in place to what the device offers there. The first
// covering range decides: if it has no usable rate, later ranges are not tried.
NTSTATUS CUSBAudioWaveRT::MatchDeviceDataRange(BOOLEAN direction, ULONG channels, ULONG minBits, ULONG maxBits,
                                               PULONG minRate, PULONG maxRate)
{
    // With a fixed rate, the window must already have shrunk to exactly that rate. At 48000, a
    // window of 48000-48000 passes but 44100-48000 does not.
    if (FixedRate && (*minRate != FixedRate || *maxRate != FixedRate))
        return STATUS_NO_MATCH;
    const DataRangeList& list = direction ? Descriptor.CaptureRanges : Descriptor.RenderRanges;
    for (ULONG i = 0; list.Ranges && i < list.Count; ++i) {
        PKSDATARANGE entry = list.Ranges[i];
        // The signal-processing attribute list that may close the list is
        // not a range.
        if (!entry || (i > 0 && (list.Ranges[i - 1]->Flags & KSDATARANGE_ATTRIBUTES)))
            continue;
        auto* range = reinterpret_cast<const KSDATARANGE_AUDIO*>(entry);
        // Channels must be equal, while bits and rates must be enclosed. A window of 2 channels,
        // 16-24 bits and 48000-96000 Hz fits a range of 2 channels, 16-24 bits and 44100-192000
        // Hz, but not one that ends at 48000 Hz.
        if (range->MaximumChannels == channels && range->MaximumBitsPerSample >= maxBits &&
            range->MinimumBitsPerSample <= minBits && range->MaximumSampleFrequency >= *maxRate &&
            range->MinimumSampleFrequency <= *minRate) {
            Adapter->GetSampleRateRange(direction ? 1 : 0, minRate, maxRate);
            // The device has no rate inside the window: no format to answer.
            if (*maxRate == 0 || *maxRate < *minRate)
                return STATUS_NO_MATCH;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MATCH;
}

// Builds the best format common to the client's range and the pin's range: the overlap is computed
// first, then confirmed against the device's own ranges, and the highest rate and bit depth left
// are chosen. The length is written only for a size query and on success. After a failure the
// output buffer may be partly filled, so the status must be checked before it is used.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange,
                                                               PKSDATARANGE myRange, ULONG outputLength,
                                                               PVOID resultFormat, PULONG resultLength)
{
    PAGED_CODE();
    if (!clientRange || !myRange || !resultLength)
        return STATUS_INVALID_PARAMETER;
    if (IsEqualGUID(clientRange->Specifier, KSDATAFORMAT_SPECIFIER_DSOUND))
        return STATUS_NOT_SUPPORTED;
    // The size query: a caller without a buffer learns the needed length and gets
    // STATUS_BUFFER_OVERFLOW, then calls again with enough room.
    if (outputLength == 0 || !resultFormat) {
        *resultLength = IntersectionResultBytes;
        return STATUS_BUFFER_OVERFLOW;
    }
    if (outputLength < IntersectionResultBytes)
        return STATUS_BUFFER_TOO_SMALL;

    DumpDataRange("client", clientRange);
    DumpDataRange("pin", myRange);
    // The client's range comes from the requesting process: a plain or
    // wildcard range has no audio limits to read.
    if (clientRange->FormatSize < sizeof(KSDATARANGE_AUDIO) || myRange->FormatSize < sizeof(KSDATARANGE_AUDIO))
        return STATUS_NO_MATCH;
    auto* client = reinterpret_cast<const KSDATARANGE_AUDIO*>(clientRange);
    auto* mine = reinterpret_cast<const KSDATARANGE_AUDIO*>(myRange);
    // A zero sub-format is a wildcard: no format the stream could open.
    if (IsEqualGUID(mine->DataRange.SubFormat, GUID_NULL))
        return STATUS_NO_MATCH;
    if (client->MaximumChannels < MinimumClientChannels)
        return STATUS_NO_MATCH;

    auto* result = static_cast<KSDATAFORMAT_WAVEFORMATEXTENSIBLE*>(resultFormat);
    // A data range and a data format share the same header, so the major format, sub-format and
    // specifier carry over in one copy. The size still describes the range and is therefore
    // replaced next.
    result->DataFormat = mine->DataRange;
    result->DataFormat.FormatSize = IntersectionResultBytes;
    // The range's attribute flag says a list follows it in the pin's array;
    // nothing follows the format.
    result->DataFormat.Flags = 0;
    result->DataFormat.Reserved = 0;
    result->WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;

    // The overlap takes the smaller of the maxima and the larger of the minima. A client with 2
    // channels, 16-24 bits, 44100-96000 Hz and a pin with 2 channels, 24-24 bits, 48000-192000 Hz
    // give 2 channels, 24-24 bits and 48000-96000 Hz. Ranges that do not overlap produce a minimum
    // above the maximum.
    ULONG channels = client->MaximumChannels < mine->MaximumChannels ? client->MaximumChannels
                                                                      : mine->MaximumChannels;
    ULONG maxRate = client->MaximumSampleFrequency < mine->MaximumSampleFrequency ? client->MaximumSampleFrequency
                                                                                  : mine->MaximumSampleFrequency;
    ULONG minRate = client->MinimumSampleFrequency > mine->MinimumSampleFrequency ? client->MinimumSampleFrequency
                                                                                  : mine->MinimumSampleFrequency;
    ULONG maxBits = client->MaximumBitsPerSample < mine->MaximumBitsPerSample ? client->MaximumBitsPerSample
                                                                              : mine->MaximumBitsPerSample;
    ULONG minBits = client->MinimumBitsPerSample > mine->MinimumBitsPerSample ? client->MinimumBitsPerSample
                                                                              : mine->MinimumBitsPerSample;

    BOOLEAN capture = FALSE;
    NTSTATUS status = GetPinDataFlow(pin, &capture);
    if (!NT_SUCCESS(status))
        return status;
    // The rates go in as the overlap and come back narrowed to the device, so the rate chosen
    // below is one it reported.
    if (!NT_SUCCESS(MatchDeviceDataRange(capture, channels, minBits, maxBits, &minRate, &maxRate)))
        return STATUS_NO_MATCH;

    WAVEFORMATEXTENSIBLE& wave = result->WaveFormatExt;
    wave.Format.nChannels = static_cast<WORD>(channels);
    if (maxRate < minRate)
        return STATUS_NO_MATCH;
    wave.Format.nSamplesPerSec = maxRate;
    // The device match does not catch an empty bit window. A client with 24-24 bits and a pin with
    // 16-16 give a maximum of 16 and a minimum of 24, and a 16-16 device range satisfies both of
    // its comparisons.
    if (maxBits < minBits)
        return STATUS_NO_MATCH;
    wave.Format.wBitsPerSample = static_cast<WORD>(maxBits);
    wave.Samples.wValidBitsPerSample = static_cast<WORD>(maxBits);
    // One frame in bytes: 24 bits times 2 channels is 48 bits, so 6 bytes. At 96000 Hz the average
    // below becomes 576000 bytes per second.
    wave.Format.nBlockAlign =
        static_cast<WORD>(static_cast<WORD>(static_cast<WORD>(maxBits) * static_cast<WORD>(channels)) / 8);
    wave.Format.nAvgBytesPerSec = wave.Format.nBlockAlign * maxRate;
    wave.Format.cbSize = WaveFormatExtensibleExtraBytes;
    // Only stereo gets named speaker positions. A zero mask leaves the positions of other channel
    // counts unspecified.
    wave.dwChannelMask = channels == StereoChannels ? KSAUDIO_SPEAKER_STEREO : 0;
    wave.SubFormat = mine->DataRange.SubFormat;
    result->DataFormat.SampleSize = wave.Format.nBlockAlign;
    DumpWaveFormat(result);
    *resultLength = IntersectionResultBytes;
    return STATUS_SUCCESS;
}

void CUSBAudioWaveRT::DumpDataRange(const char* what, PKSDATARANGE range)
{
    // Leaves early when this trace level is off, which saves the GUID name lookups.
    if (!WppIsEnabled(&DriverTraceProvider, TRACE_LEVEL_INFORMATION, TraceFlagDetail))
        return;
    // DataRangeIntersection traces both ranges before it checks their sizes, so the audio fields
    // may not be read here without this test.
    if (range->FormatSize < sizeof(KSDATARANGE_AUDIO)) {
        TraceEvents(TraceFlagDetail, "%s range: %u bytes, %s", what, range->FormatSize,
                    GetKsGuidName(&range->SubFormat));
        return;
    }
    auto* audio = reinterpret_cast<const KSDATARANGE_AUDIO*>(range);
    TraceEvents(TraceFlagDetail, "%s range: %s, %u channels, %u-%u bits, %u-%u Hz", what,
                GetKsGuidName(&range->SubFormat), audio->MaximumChannels, audio->MinimumBitsPerSample,
                audio->MaximumBitsPerSample, audio->MinimumSampleFrequency, audio->MaximumSampleFrequency);
}

void CUSBAudioWaveRT::DumpWaveFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format)
{
    const WAVEFORMATEXTENSIBLE& w = format->WaveFormatExt;
    TraceEvents(TraceFlagDetail, "intersection: %u channels, %u Hz, %u bits, block %u, mask 0x%X",
                (ULONG)w.Format.nChannels, w.Format.nSamplesPerSec, (ULONG)w.Format.wBitsPerSample,
                (ULONG)w.Format.nBlockAlign, w.dwChannelMask);
}

// ---------------------------------------------------------------------------
// Streams

CUSBAudioWaveRTStream* CUSBAudioWaveRT::AcquireStream(BOOLEAN direction)
{
    CRunDownGuard& guard = GuardOf(direction);
    if (!guard.Acquire())
        return nullptr;
    CUSBAudioWaveRTStream* stream = StreamOf(direction);
    if (!stream) {
        guard.Release();
        return nullptr;
    }
    return stream;
}

void CUSBAudioWaveRT::ReleaseStream(BOOLEAN direction)
{
    PAGED_CODE();
    // Closing comes first: new data calls are turned away and the present ones finish, so nobody
    // can still be using the pointer when it is cleared.
    GuardOf(direction).CloseAndWait();
    StreamOf(direction) = nullptr;
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream,
                                                   ULONG pin, BOOLEAN capture, PKSDATAFORMAT format)
{
    PAGED_CODE();
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    *stream = nullptr;
    if (!Adapter)
        return STATUS_INVALID_DEVICE_STATE;
    BOOLEAN direction = capture ? TRUE : FALSE;
    // Only a test for an existing stream. The guard it acquires is returned at once and the
    // pointer is not used.
    if (AcquireStream(direction)) {
        ReleaseGuard(direction);
        TraceEvents(TraceFlagNotice, "miniport %c: a stream exists already", Letter(direction));
        return STATUS_INSUFFICIENT_RESOURCES;
    }

    NTSTATUS status = DeviceLock.OpenDirection(direction);
    if (!NT_SUCCESS(status)) {
        TraceEvents(TraceFlagNotice, "miniport %c: direction not opened 0x%08X", Letter(direction), (ULONG)status);
        return status;
    }

    // Non-paged, because the data methods reach the stream at up to DISPATCH_LEVEL, where a page
    // fault is not allowed.
    auto* created = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) CUSBAudioWaveRTStream(nullptr);
    if (!created) {
        TraceError("miniport %c: no memory for a stream", Letter(direction));
        DeviceLock.CloseDirection(direction);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // A CUnknown object starts with a count of zero. This reference holds the stream through Init,
    // and on failure releasing it is what destroys the stream.
    created->AddRef();

    status = created->Init(this, portStream, pin, direction, format);
    if (!NT_SUCCESS(status)) {
        TraceError("miniport %c: stream Init failed 0x%08X", Letter(direction), (ULONG)status);
        // Its destruction gives the direction back.
        created->Release();
        return status;
    }

    // The pointer is stored before the guard opens, so a data call that gets in finds a fully
    // initialised stream. In the reverse order it could pass the guard and find nothing.
    StreamOf(direction) = created;
    GuardOf(direction).Reopen();
    *stream = static_cast<PMINIPORTWAVERTSTREAM>(created);
    (*stream)->AddRef();
    // Drops the creation reference, so the one just added for the caller remains. The pointer kept
    // in the miniport is not counted.
    created->Release();
    TraceEvents(TraceFlagFlow, "miniport %c: stream created on pin %u", Letter(direction), pin);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The engine's data path

STDMETHODIMP_(void) CUSBAudioWaveRT::FillSilence(BOOLEAN direction, PVOID buffer, ULONG bytes)
{
    if (CUSBAudioWaveRTStream* stream = AcquireStream(direction)) {
        stream->FillSilence(buffer, bytes);
        ReleaseGuard(direction);
    }
}

STDMETHODIMP_(void) CUSBAudioWaveRT::AdvancePosition(BOOLEAN direction, ULONG bytes)
{
    if (CUSBAudioWaveRTStream* stream = AcquireStream(direction)) {
        stream->AdvancePosition(bytes);
        ReleaseGuard(direction);
    }
}

// Takes the direction's guard and then the stream's own access. If the stream refuses, the outer
// guard is returned here, so FALSE means nothing is held and EndStreamAccess must not be called.
STDMETHODIMP_(BOOLEAN) CUSBAudioWaveRT::BeginStreamAccess(BOOLEAN direction)
{
    CUSBAudioWaveRTStream* stream = AcquireStream(direction);
    if (!stream)
        return FALSE;
    if (stream->BeginAccess())
        return TRUE;    // both guards stay held until EndStreamAccess
    ReleaseGuard(direction);
    return FALSE;
}

STDMETHODIMP_(void) CUSBAudioWaveRT::EndStreamAccess(BOOLEAN direction)
{
    // The caller holds the direction's guard since BeginStreamAccess, so
    // the pointer cannot be cleared under it.
    if (CUSBAudioWaveRTStream* stream = StreamOf(direction)) {
        // The inner access ends first. Once the direction's guard is released, ReleaseStream may
        // go on and the stream may disappear.
        stream->EndAccess();
        ReleaseGuard(direction);
    }
}

STDMETHODIMP_(void) CUSBAudioWaveRT::TransferData(BOOLEAN direction, ULONG bytes)
{
    if (CUSBAudioWaveRTStream* stream = AcquireStream(direction)) {
        stream->TransferData(bytes);
        ReleaseGuard(direction);
    }
}

// A missing stream gives the same status as a NULL position, and in both cases nothing is written.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetStreamPosition(BOOLEAN direction, PKSAUDIO_POSITION position)
{
    if (!position)
        return STATUS_INVALID_PARAMETER;
    CUSBAudioWaveRTStream* stream = AcquireStream(direction);
    if (!stream)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = stream->GetPosition(position);
    ReleaseGuard(direction);
    return status;
}

// ---------------------------------------------------------------------------
// The adapter's other calls

STDMETHODIMP_(void) CUSBAudioWaveRT::DetachDevice()
{
    PAGED_CODE();
    // The miniport's own Adapter pointer stays set, so a later NewStream gets past its first check
    // and is refused by OpenDirection with STATUS_DELETE_PENDING.
    DeviceLock.Detach();
}

// Asks the port to take its subdevice down and gives up the port reference only if that worked.
// After a failure Port is kept, so the call can be repeated.
STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::UnregisterSubdevice(PDEVICE_OBJECT deviceObject)
{
    PAGED_CODE();
    // A second call after a successful one has no port left to ask.
    if (!Port)
        return STATUS_INVALID_DEVICE_STATE;
    PUNREGISTERSUBDEVICE unregister = nullptr;
    NTSTATUS status = Port->QueryInterface(IID_IUnregisterSubdevice, reinterpret_cast<PVOID*>(&unregister));
    if (!NT_SUCCESS(status) || !unregister) {
        TraceError("miniport: the port cannot unregister subdevices 0x%08X", (ULONG)status);
        return NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status;
    }
    status = unregister->UnregisterSubdevice(deviceObject, Port);
    unregister->Release();
    if (!NT_SUCCESS(status)) {
        TraceError("miniport: subdevice unregistration failed 0x%08X", (ULONG)status);
        return status;
    }
    PPORTWAVERT port = Port;
    // Cleared before the release, so neither the destructor nor a repeated call can use the
    // reference again.
    Port = nullptr;
    port->Release();
    return STATUS_SUCCESS;
}

STDMETHODIMP_(void) CUSBAudioWaveRT::PowerChangeNotify(POWER_STATE newState)
{
    PAGED_CODE();
    ULONG state = newState.DeviceState;
    if (state == PowerState) {
        TraceEvents(TraceFlagPower, "miniport: power state %u again", state);
        return;
    }
    // Only D0 to D3, values 1 to 4, are accepted; the unspecified state 0 is refused without
    // reaching the streams.
    if (state < PowerDeviceD0 || state > PowerDeviceD3) {
        TraceError("miniport: power state %u out of range", state);
        return;
    }
    // Render is told first, then capture; a direction without a stream is skipped. The new state
    // is recorded only after both have been handled.
    for (int d = 0; d < 2; ++d) {
        BOOLEAN direction = d ? TRUE : FALSE;
        if (CUSBAudioWaveRTStream* stream = AcquireStream(direction)) {
            stream->OnPowerChange(state);
            ReleaseGuard(direction);
        }
    }
    PowerState = state;
    TraceEvents(TraceFlagPower, "miniport: power state D%u", state - PowerDeviceD0);
}

STDMETHODIMP_(NTSTATUS) CUSBAudioWaveRT::GetModes(ULONG pin, GUID* modes, PULONG count)
{
    PAGED_CODE();
    if (!Adapter)
        return STATUS_INVALID_DEVICE_STATE;
    return Adapter->GetPinModes(pin, modes, count);
}

// Asks the adapter for the direction's data pipe and passes the content identifier on with it. An
// error from either step is returned unchanged, so the caller can tell that the content was not
// forwarded.
NTSTATUS CUSBAudioWaveRT::ForwardContent(BOOLEAN direction, ULONG contentId)
{
    PAGED_CODE();
    if (!DrmPort || !Adapter)
        return STATUS_UNSUCCESSFUL;
    DRMFORWARD forward;
    // Fields that the adapter does not fill in reach the port as zero.
    RtlZeroMemory(&forward, sizeof(forward));
    NTSTATUS status = Adapter->GetDataPipe(direction ? 1 : 0, &forward);
    if (!NT_SUCCESS(status)) {
        TraceError("miniport %c: no data pipe to forward content %u to, 0x%08X", Letter(direction), contentId,
                   (ULONG)status);
        return status;
    }
    status = DrmPort->ForwardContentToDeviceObject(contentId, nullptr, &forward);
    if (!NT_SUCCESS(status))
        TraceError("miniport %c: content %u not forwarded, 0x%08X", Letter(direction), contentId, (ULONG)status);
    return status;
}

// Only constructs the object; Init connects it to the adapter and port. The flags must select
// non-paged pool, since the object embeds a kernel mutex and its data methods run at up to
// DISPATCH_LEVEL. On allocation failure the output is set to NULL.
NTSTATUS CreateUSBAudioWaveRT(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS flags)
{
    if (!unknown)
        return STATUS_INVALID_PARAMETER;
    // The object's own size: its layout is this build's, not a fixed block.
    auto* miniport = new (flags, PcCreatorPoolTag) CUSBAudioWaveRT(outer);
    if (!miniport) {
        *unknown = nullptr;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *unknown = static_cast<PUNKNOWN>(static_cast<IUSBAudioWaveRT*>(miniport));
    (*unknown)->AddRef();
    return STATUS_SUCCESS;
}
