// The private control interface: the "\asio" handles, the table of
// requests with the state and buffer lengths each needs, the request
// dispatcher, and the ASIO stream's prepare, start, stop and release on the
// adapter. Every request and every cleanup of one adapter runs under its
// ControlMutex, in the requesting thread and process.
//
// Everything a request carries is outside input: lengths, states, handle
// values and frame counts are checked before they are used, records are
// read from and written to the system buffer only within the lengths the
// request gave, and ring sizes are computed in 64 bits.
#include "asiocontrol.h"

#include "adapter.h"
#include "settings.h"
#include "trace.h"

static_assert(sizeof(ASIO_RING_HEADER) == AsioRingHeaderBytes);

namespace {

// Handle states a request may require besides one exact state.
constexpr ULONG AnyOpenState = 0xFFFFFFFF;
constexpr ULONG OwnerState = 0xFFFFFFFE;   // owner, prepared or running

// The longest host period a prepare accepts: four times the largest the
// ASIO rules offer (128 steps of 32 frames). The ASIO driver makes buffers of
// any size a host asks for and refuses one outside its range only at start,
// with a reset request; a bound well above that range keeps that working,
// while one handle can no longer take gigabytes of non-paged pool.
constexpr ULONG MaxBufferFrames = 4 * 128 * 32;

constexpr ULONG OpenStreamsAttempts = 10;
constexpr LONGLONG OpenStreamsRetryHns = 10000;   // 1 ms
constexpr ULONG MaxBufferPercent = 100;
constexpr ULONG UsbSpeedFull = 1;
constexpr ULONG UsbSpeedHigh = 2;
constexpr USHORT FormatTagPcm = 1;
constexpr USHORT FormatTagFloat = 3;

// The most records one IOCTL_ASIO_QUERY_FORMATS answers. A record can cost
// several device requests (a clock's rate ranges per direction): without a
// bound one request from any process kept the device busy for as long as it
// liked. The ASIO driver asks for 3, a table of every rate and both tags
// needs under 40.
constexpr ULONG MaxFormatQueries = 64;

// How a request is served.
enum class Serving : UCHAR {
    UnderControl,   // checked and carried out under ControlMutex
    Alone,          // checked under ControlMutex, answered outside it: an
                    // information request holds no lock the owner needs
    RateChange,     // IOCTL_ASIO_SET_SAMPLE_RATE (CAsioRequests::ChangeRate)
};

struct RequestRow {
    ULONG Code;
    ULONG State;            // ASIO_HANDLE_*, AnyOpenState or OwnerState
    ULONG MinInput;         // bytes; shorter: STATUS_INVALID_PARAMETER
    ULONG MinOutput;        // bytes; shorter: ShortOutput
    NTSTATUS ShortOutput;
    const char* Name;
    ULONG MaxOutput = 0;    // bytes; longer: STATUS_INVALID_PARAMETER. 0: no bound
    Serving How = Serving::UnderControl;
};

#define ROW(code, state, in, out, shortOutput) {code, state, in, out, shortOutput, #code}
// An information request of any open handle.
#define INFO_ROW(code, out) {code, AnyOpenState, 0, out, STATUS_BUFFER_TOO_SMALL, #code, 0, Serving::Alone}
// A request whose answer is exactly its output: a client that offers more
// room expects something this kernel does not send.
#define EXACT_INFO_ROW(code, out) {code, AnyOpenState, 0, out, STATUS_BUFFER_TOO_SMALL, #code, out, Serving::Alone}
constexpr NTSTATUS TooSmall = STATUS_BUFFER_TOO_SMALL;

// The state test comes before the length tests. QUERY_FORMATS checks its
// own record counts.
const RequestRow RequestTable[] = {
    INFO_ROW(IOCTL_ASIO_GET_RATE_RANGE, sizeof(ASIO_RATE_RANGE)),
    INFO_ROW(IOCTL_ASIO_QUERY_FORMATS, 0),
    INFO_ROW(IOCTL_ASIO_GET_SAMPLE_RATE, sizeof(ULONG)),
    {IOCTL_ASIO_SET_SAMPLE_RATE, AnyOpenState, sizeof(ULONG), 0, TooSmall, "IOCTL_ASIO_SET_SAMPLE_RATE", 0,
     Serving::RateChange},
    INFO_ROW(IOCTL_ASIO_GET_DSD_SUPPORT, sizeof(ULONG)),
    INFO_ROW(IOCTL_ASIO_GET_SERIAL_NUMBER, AsioDeviceStringFixedBytes),
    INFO_ROW(IOCTL_ASIO_GET_USB_SPEED, sizeof(ULONG)),
    INFO_ROW(IOCTL_ASIO_GET_WAVE_FORMAT, sizeof(ULONG)),
    ROW(IOCTL_ASIO_SET_WAVE_FORMAT, AnyOpenState, sizeof(ULONG), 0, TooSmall),
    ROW(IOCTL_ASIO_ACQUIRE, ASIO_HANDLE_OPEN, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_PREPARE_BUFFERS, ASIO_HANDLE_OWNER, sizeof(ASIO_PREPARE_REQUEST), 0, TooSmall),
    ROW(IOCTL_ASIO_START, ASIO_HANDLE_PREPARED, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_STOP, ASIO_HANDLE_RUNNING, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_RELEASE_BUFFERS, ASIO_HANDLE_PREPARED, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_RELEASE, ASIO_HANDLE_OWNER, 0, 0, TooSmall),
    INFO_ROW(IOCTL_ASIO_GET_CAPTURE_PARAM, sizeof(ULONG)),
    INFO_ROW(IOCTL_ASIO_NOP, 0),
    ROW(IOCTL_ASIO_GET_ERROR_FLAG, AnyOpenState, 0, sizeof(ULONG), TooSmall),
    ROW(IOCTL_ASIO_ARM_RINGS, ASIO_HANDLE_RUNNING, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_GET_SAMPLE_POSITION, ASIO_HANDLE_RUNNING, 0, sizeof(ULONG), STATUS_INVALID_PARAMETER),
    ROW(IOCTL_ASIO_ALIGN_POSITION, ASIO_HANDLE_RUNNING, sizeof(ULONG), 0, TooSmall),
    // Faults and tuning of the device's streams: only the handle that owns
    // its ASIO stream may send them.
    ROW(IOCTL_ASIO_INJECT_CAPTURE_ERROR, OwnerState, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_INJECT_RENDER_ERROR, OwnerState, 0, 0, TooSmall),
    ROW(IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES, OwnerState, sizeof(ULONG), 0, TooSmall),
    ROW(IOCTL_ASIO_SET_PREFILL_FRAMES, OwnerState, sizeof(ULONG), 0, TooSmall),
    EXACT_INFO_ROW(IOCTL_ASIO_GET_SEND_PATH_DELAY, sizeof(ULONG)),
};
#undef EXACT_INFO_ROW
#undef INFO_ROW
#undef ROW

const RequestRow* FindRequest(ULONG code)
{
    for (const RequestRow& row : RequestTable)
        if (row.Code == code)
            return &row;
    return nullptr;
}

bool StateAllows(const RequestRow& row, ULONG state)
{
    if (row.State == AnyOpenState)
        return state != ASIO_HANDLE_CLOSED;
    if (row.State == OwnerState)
        return state >= ASIO_HANDLE_OWNER;
    return state == row.State;
}

// The system buffer holds max(input, output) bytes at no particular
// alignment of its records: values go in and out by copy.
ULONG ReadULong(const void* buffer)
{
    ULONG value;
    RtlCopyMemory(&value, buffer, sizeof(value));
    return value;
}

void WriteULong(void* buffer, ULONG value)
{
    RtlCopyMemory(buffer, &value, sizeof(value));
}

void DelayHns(LONGLONG hns)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -hns;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

template <typename T>
T Max(T a, T b)
{
    return a > b ? a : b;
}

// Adapters whose rings are mapped into a process, for the process-exit
// callout. The lock is a leaf: taken under ControlMutex when an adapter is
// listed or leaves, and alone by the callout, which then drops it before it
// waits for an adapter's ControlMutex. A listed adapter has its owner's
// handle open, which keeps it alive.
LIST_ENTRY RingHolders;
KSPIN_LOCK RingHoldersLock;
bool RingHoldersReady;

void ListRingHolder(CUSBAudioAdapter* adapter, LIST_ENTRY* link, HANDLE* processSlot)
{
    KIRQL irql;
    KeAcquireSpinLock(&RingHoldersLock, &irql);
    *processSlot = PsGetCurrentProcessId();
    if (link->Flink == nullptr)
        InsertTailList(&RingHolders, link);
    KeReleaseSpinLock(&RingHoldersLock, irql);
    UNREFERENCED_PARAMETER(adapter);
}

void UnlistRingHolder(LIST_ENTRY* link, HANDLE* processSlot)
{
    KIRQL irql;
    KeAcquireSpinLock(&RingHoldersLock, &irql);
    if (link->Flink != nullptr) {
        RemoveEntryList(link);
        link->Flink = link->Blink = nullptr;
    }
    *processSlot = nullptr;
    KeReleaseSpinLock(&RingHoldersLock, irql);
}

}  // namespace

// The request handlers, with the adapter's state at hand.
class CAsioRequests {
public:
    // Under ControlMutex: the handle, its state and the buffer lengths.
    static NTSTATUS Check(const RequestRow* row, ULONG code, const AsioHandleState& handle, PVOID buffer,
                          ULONG inputLength, ULONG outputLength);
    // A checked request.
    static NTSTATUS Run(CUSBAudioAdapter& adapter, const RequestRow& row, PULONG state, PVOID buffer,
                        ULONG inputLength, ULONG outputLength, ULONG_PTR* information);
    static NTSTATUS ChangeRate(CUSBAudioAdapter& adapter, const RequestRow& row, AsioHandleState* handle,
                               PVOID buffer, ULONG inputLength, ULONG outputLength);
    static void Release(CUSBAudioAdapter& adapter, PULONG state);

private:
    static NTSTATUS SerialNumber(CUSBAudioAdapter& adapter, PVOID buffer, ULONG outputLength,
                                 ULONG_PTR* information);
    static NTSTATUS SetSampleRate(CUSBAudioAdapter& adapter, ULONG rate);
    static void TellOwnerStreamStopped(CUSBAudioAdapter& adapter);
    static NTSTATUS Acquire(CUSBAudioAdapter& adapter, PULONG state);
    static void ResetOwnerTuning(CUSBAudioAdapter& adapter);
};

// ---------------------------------------------------------------------------
// CAsioHandle

NTSTATUS CAsioHandle::Open()
{
    Record.State = ASIO_HANDLE_OPEN;
    Record.CleanedUp = 0;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioHandle::Close()
{
    PAGED_CODE();
    Adapter->AsioCleanup(&Record);
    Record.State = ASIO_HANDLE_CLOSED;
    return STATUS_SUCCESS;
}

NTSTATUS CAsioHandle::Cleanup(PIRP)
{
    PAGED_CODE();
    Adapter->AsioCleanup(&Record);
    return STATUS_SUCCESS;
}

NTSTATUS CAsioHandle::DeviceControl(PIRP irp)
{
    PAGED_CODE();
    return Adapter->AsioDeviceControl(irp, &Record);
}

// ---------------------------------------------------------------------------
// Dispatch

NTSTATUS CUSBAudioAdapter::AsioDeviceControl(PIRP irp, AsioHandleState* handle)
{
    PAGED_CODE();
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    const ULONG code = stack->Parameters.DeviceIoControl.IoControlCode;
    const ULONG inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    const ULONG outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    PVOID buffer = irp->AssociatedIrp.SystemBuffer;

    ULONG_PTR information = 0;
    const RequestRow* row = FindRequest(code);
    NTSTATUS status;
    if (row && row->How == Serving::RateChange) {
        status = CAsioRequests::ChangeRate(*this, *row, handle, buffer, inputLength, outputLength);
    } else if (row && row->How == Serving::Alone) {
        // Answered from the device and the adapter's fixed facts, with a
        // copy of the state: nothing here changes the handle.
        KeWaitForSingleObject(&ControlMutex, Executive, KernelMode, FALSE, nullptr);
        status = CAsioRequests::Check(row, code, *handle, buffer, inputLength, outputLength);
        ULONG state = handle->State;
        KeReleaseMutex(&ControlMutex, FALSE);
        if (NT_SUCCESS(status))
            status = CAsioRequests::Run(*this, *row, &state, buffer, inputLength, outputLength, &information);
    } else {
        KeWaitForSingleObject(&ControlMutex, Executive, KernelMode, FALSE, nullptr);
        status = CAsioRequests::Check(row, code, *handle, buffer, inputLength, outputLength);
        if (NT_SUCCESS(status))
            status = CAsioRequests::Run(*this, *row, &handle->State, buffer, inputLength, outputLength, &information);
        KeReleaseMutex(&ControlMutex, FALSE);
    }
    // Only a success, or a serial number cut short, returns bytes.
    irp->IoStatus.Information = (NT_SUCCESS(status) || status == STATUS_BUFFER_OVERFLOW) ? information : 0;
    return status;
}

NTSTATUS CAsioRequests::Check(const RequestRow* row, ULONG code, const AsioHandleState& handle, PVOID buffer,
                              ULONG inputLength, ULONG outputLength)
{
    if (handle.CleanedUp) {
        TraceEvents(TraceFlagControl, "request 0x%08X after the handle's cleanup refused", code);
        return STATUS_FILE_CLOSED;
    }
    if (!row) {
        TraceEvents(TraceFlagControl, "request 0x%08X not served", code);
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    if (!StateAllows(*row, handle.State)) {
        TraceEvents(TraceFlagControl, "%s refused in handle state %u", row->Name, handle.State);
        return STATUS_UNSUCCESSFUL;
    }
    const bool noBuffer = (row->MinInput || row->MinOutput) && !buffer;
    const bool longOutput = row->MaxOutput != 0 && outputLength > row->MaxOutput;
    if (outputLength < row->MinOutput || inputLength < row->MinInput || noBuffer || longOutput) {
        TraceEvents(TraceFlagControl, "%s refused: %u bytes in, %u out", row->Name, inputLength, outputLength);
        return outputLength < row->MinOutput ? row->ShortOutput : STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CAsioRequests::Run(CUSBAudioAdapter& a, const RequestRow& request, PULONG state, PVOID buffer,
                            ULONG inputLength, ULONG outputLength, ULONG_PTR* information)
{
    const RequestRow* row = &request;
    NTSTATUS status = STATUS_SUCCESS;
    switch (row->Code) {
    case IOCTL_ASIO_GET_RATE_RANGE: {
        ULONG lowest = 0;
        ULONG highest = 0;
        status = a.GetSampleRateLimits(&lowest, &highest);
        if (NT_SUCCESS(status)) {
            ASIO_RATE_RANGE range = {lowest, highest};
            RtlCopyMemory(buffer, &range, sizeof(range));
            *information = sizeof(range);
        }
        break;
    }
    case IOCTL_ASIO_QUERY_FORMATS: {
        ULONG count = inputLength / sizeof(ASIO_FORMAT_QUERY);
        if (outputLength / sizeof(ASIO_FORMAT_QUERY) < count) {
            TraceEvents(TraceFlagControl, "%s refused: %u records, %u bytes out", row->Name, count, outputLength);
            return STATUS_BUFFER_TOO_SMALL;
        }
        if (count > MaxFormatQueries) {
            TraceEvents(TraceFlagControl, "%s refused: %u records, at most %u", row->Name, count, MaxFormatQueries);
            return STATUS_INVALID_PARAMETER;
        }
        status = a.QueryFormats(static_cast<ASIO_FORMAT_QUERY*>(buffer), count);
        if (NT_SUCCESS(status))
            *information = static_cast<ULONG_PTR>(count) * sizeof(ASIO_FORMAT_QUERY);
        break;
    }
    case IOCTL_ASIO_GET_SAMPLE_RATE: {
        // A rate change writes it under EngineMutex, outside ControlMutex.
        ULONG rate = 0;
        KeWaitForSingleObject(&a.EngineMutex, Executive, KernelMode, FALSE, nullptr);
        status = a.GetSampleRate(&rate);
        KeReleaseMutex(&a.EngineMutex, FALSE);
        if (NT_SUCCESS(status)) {
            WriteULong(buffer, rate);
            *information = sizeof(ULONG);
        }
        break;
    }
    case IOCTL_ASIO_GET_DSD_SUPPORT:
        WriteULong(buffer, a.DsdSupported ? 1 : 0);
        *information = sizeof(ULONG);
        break;
    case IOCTL_ASIO_GET_SERIAL_NUMBER:
        status = SerialNumber(a, buffer, outputLength, information);
        break;
    case IOCTL_ASIO_GET_USB_SPEED:
        WriteULong(buffer, a.UsbAudio.HighSpeed ? UsbSpeedHigh : UsbSpeedFull);
        *information = sizeof(ULONG);
        break;
    case IOCTL_ASIO_GET_WAVE_FORMAT:
        WriteULong(buffer, DriverSettings()->GetWaveFormat());
        *information = sizeof(ULONG);
        break;
    case IOCTL_ASIO_SET_WAVE_FORMAT: {
        ULONG format = ReadULong(buffer);
        status = IsKnownWaveFormat(format) ? DriverSettings()->SetWaveFormat(format) : STATUS_INVALID_PARAMETER;
        break;
    }
    case IOCTL_ASIO_ACQUIRE:
        status = Acquire(a, state);
        break;
    case IOCTL_ASIO_PREPARE_BUFFERS: {
        // Input and output share the buffer: the request is read whole first.
        ASIO_PREPARE_REQUEST request;
        RtlCopyMemory(&request, buffer, sizeof(request));
        ASIO_PREPARE_REPLY reply = {0, 0};
        status = a.PrepareBuffers(request, &reply);
        if (NT_SUCCESS(status)) {
            RtlCopyMemory(buffer, &reply, sizeof(reply));
            *information = outputLength < sizeof(reply) ? outputLength : sizeof(reply);
            *state = ASIO_HANDLE_PREPARED;
        }
        break;
    }
    case IOCTL_ASIO_START:
        status = a.StartStreaming();
        if (NT_SUCCESS(status))
            *state = ASIO_HANDLE_RUNNING;
        break;
    case IOCTL_ASIO_STOP:
        a.StopStreaming();
        *state = ASIO_HANDLE_PREPARED;
        break;
    case IOCTL_ASIO_RELEASE_BUFFERS:
        a.ReleaseBuffers();
        *state = ASIO_HANDLE_OWNER;
        break;
    case IOCTL_ASIO_RELEASE:
        Release(a, state);
        break;
    case IOCTL_ASIO_GET_CAPTURE_PARAM:
        WriteULong(buffer, PerformanceSettings.Param3);
        *information = sizeof(ULONG);
        break;
    case IOCTL_ASIO_GET_SEND_PATH_DELAY: {
        // An interface opening clears the value before it asks the stack.
        KeWaitForSingleObject(&a.EngineMutex, Executive, KernelMode, FALSE, nullptr);
        ULONG milliseconds = a.GetSendPathDelay(EngineRender);
        KeReleaseMutex(&a.EngineMutex, FALSE);
        WriteULong(buffer, milliseconds);
        *information = sizeof(ULONG);
        break;
    }
    case IOCTL_ASIO_NOP:
        break;
    case IOCTL_ASIO_GET_ERROR_FLAG:
        WriteULong(buffer, a.AsioBufferSet.GetErrorFlag());
        *information = sizeof(ULONG);
        break;
    case IOCTL_ASIO_ARM_RINGS:
        a.ArmAsioRings();
        break;
    case IOCTL_ASIO_GET_SAMPLE_POSITION:
        WriteULong(buffer, a.AsioBufferSet.GetSamplePosition());
        *information = sizeof(ULONG);
        break;
    case IOCTL_ASIO_ALIGN_POSITION:
        a.AsioBufferSet.AlignToPosition(ReadULong(buffer));
        break;
    // This device's streams only: the owner of one device cannot reach
    // another's.
    case IOCTL_ASIO_INJECT_CAPTURE_ERROR:
        InterlockedExchange(&a.InjectCaptureError, 1);
        break;
    case IOCTL_ASIO_INJECT_RENDER_ERROR:
        InterlockedExchange(&a.InjectRenderError, 1);
        break;
    case IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES:
        WriteULongNoFence(&a.RenderTransferFramesOverride, ReadULong(buffer));
        break;
    case IOCTL_ASIO_SET_PREFILL_FRAMES:
        a.AsioBufferSet.RenderRing().SetPrefillFramesOverride(ReadULong(buffer));
        break;
    default:
        status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    return status;
}

NTSTATUS CAsioRequests::SerialNumber(CUSBAudioAdapter& a, PVOID buffer, ULONG outputLength,
                                     ULONG_PTR* information)
{
    CUSBStringDescriptor& serial = a.SerialNumber;
    auto* out = static_cast<PUCHAR>(buffer);
    const ULONG room = outputLength - AsioDeviceStringFixedBytes;
    const ULONG size = serial.GetStringSize();
    const ULONG copy = room >= size ? size : room;
    WriteULong(out + offsetof(ASIO_DEVICE_STRING, Length), serial.GetStringLength());
    if (copy != 0)
        SafeCopyMemory(out + offsetof(ASIO_DEVICE_STRING, Text), outputLength - offsetof(ASIO_DEVICE_STRING, Text),
                       serial.GetString(0), copy);
    const USHORT terminator = 0;
    RtlCopyMemory(out + offsetof(ASIO_DEVICE_STRING, Text) + copy, &terminator, sizeof(terminator));
    *information = static_cast<ULONG_PTR>(copy) + AsioDeviceStringFixedBytes;
    return room < size ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The ASIO stream stops whatever the handle's state; the owner's handle
// keeps its state and finds the stream stopped. Changed by another handle
// while the owner has rings, running or not, the owner's host is told
// through them: rings made for one rate do not stream at another (a start
// on them is refused).
//
// The device is asked outside ControlMutex, under RateMutex only: a device
// that is slow to answer, or never does until the control transfer's
// time-out, holds up no stop, release or close of the owner. The rings are
// checked again once the rate has changed, as the owner may have started
// its stream at the old rate meanwhile.
NTSTATUS CAsioRequests::ChangeRate(CUSBAudioAdapter& a, const RequestRow& row, AsioHandleState* handle,
                                   PVOID buffer, ULONG inputLength, ULONG outputLength)
{
    KeWaitForSingleObject(&a.RateMutex, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&a.ControlMutex, Executive, KernelMode, FALSE, nullptr);
    NTSTATUS status = Check(&row, row.Code, *handle, buffer, inputLength, outputLength);
    const bool fromOwner = handle->State >= ASIO_HANDLE_OWNER;
    const bool rings = a.AsioBufferSet.CaptureRing().IsPresent() || a.AsioBufferSet.RenderRing().IsPresent();
    if (NT_SUCCESS(status)) {
        a.StopStreaming();
        if (rings && !fromOwner)
            TellOwnerStreamStopped(a);
    }
    KeReleaseMutex(&a.ControlMutex, FALSE);

    if (NT_SUCCESS(status)) {
        status = SetSampleRate(a, ReadULong(buffer));
        KeWaitForSingleObject(&a.ControlMutex, Executive, KernelMode, FALSE, nullptr);
        CAsioBufferSet& set = a.AsioBufferSet;
        const bool stale = (set.CaptureRing().IsPresent() || set.RenderRing().IsPresent()) &&
                           set.GetStreamRate() != a.AsioRate();
        // Told again when the owner started meanwhile, or prepared rings it
        // had not yet when the change began.
        if (stale && (a.AsioStreaming || !rings)) {
            a.StopStreaming();
            if (!fromOwner)
                TellOwnerStreamStopped(a);
        }
        KeReleaseMutex(&a.ControlMutex, FALSE);
    }
    KeReleaseMutex(&a.RateMutex, FALSE);
    return status;
}

NTSTATUS CAsioRequests::SetSampleRate(CUSBAudioAdapter& a, ULONG rate)
{
    if (a.SampleRate != 0)
        return a.SetSampleRate(rate);
    // The rate follows the host: the next engine start uses it.
    NTSTATUS status = a.UsbAudio.IsSampleRateSupported(rate);
    if (NT_SUCCESS(status)) {
        KeWaitForSingleObject(&a.EngineMutex, Executive, KernelMode, FALSE, nullptr);
        a.CurrentRate = rate;
        KeReleaseMutex(&a.EngineMutex, FALSE);
    }
    return status;
}

// The host waits on its data event and takes the rings' error flags at each
// wake: without them it would wait on a stopped stream for ever. The buffer
// set's own flag stays clear, so the host asks for a reset (the rate may
// have changed under it) rather than restarting the stream as it was.
void CAsioRequests::TellOwnerStreamStopped(CUSBAudioAdapter& a)
{
    // The rings stay mapped while this runs: ControlMutex is held.
    CAsioBufferSet& set = a.AsioBufferSet;
    if (set.CaptureRing().IsPresent())
        set.CaptureRing().SetErrorFlag(1);
    if (set.RenderRing().IsPresent())
        set.RenderRing().SetErrorFlag(1);
    if (PKEVENT event = set.GetEvent())
        KeSetEvent(event, IO_NO_INCREMENT, FALSE);
    TraceEvents(TraceFlagControl, "ASIO rate changed by another handle: owner told through its rings");
}

NTSTATUS CAsioRequests::Acquire(CUSBAudioAdapter& a, PULONG state)
{
    if (InterlockedCompareExchange(a.AsioOwner(), 1, 0) != 0)
        return STATUS_DEVICE_BUSY;
    *state = ASIO_HANDLE_OWNER;
    a.OwnerHandle = CONTAINING_RECORD(state, AsioHandleState, State);
    a.SetAsioActive(1);
    TraceEvents(TraceFlagControl, "ASIO ownership taken");
    return STATUS_SUCCESS;
}

void CAsioRequests::Release(CUSBAudioAdapter& a, PULONG state)
{
    if (InterlockedCompareExchange(a.AsioOwner(), 0, 1) != 1)
        TraceError("ASIO ownership given up while not owned");
    *state = ASIO_HANDLE_OPEN;
    a.OwnerHandle = nullptr;
    a.SetAsioActive(0);
    ResetOwnerTuning(a);
    TraceEvents(TraceFlagControl, "ASIO ownership given up");
}

// What an owner set for the device's streams ends with its ownership,
// however that ends: the next owner starts from the device's defaults, not
// with a lead, pre-fill or pending fault chosen for another host.
void CAsioRequests::ResetOwnerTuning(CUSBAudioAdapter& a)
{
    InterlockedExchange(&a.InjectRenderError, 0);
    InterlockedExchange(&a.InjectCaptureError, 0);
    WriteULongNoFence(&a.RenderTransferFramesOverride, 0);
    a.AsioBufferSet.RenderRing().SetPrefillFramesOverride(0);
    a.AsioInput.SetBufferPercent(0);
}

void CUSBAudioAdapter::AsioCleanup(AsioHandleState* handle)
{
    PAGED_CODE();
    KeWaitForSingleObject(&ControlMutex, Executive, KernelMode, FALSE, nullptr);
    handle->CleanedUp = 1;
    AsioUnwind(handle);
    KeReleaseMutex(&ControlMutex, FALSE);
}

void CUSBAudioAdapter::OnRingProcessExit(HANDLE processId)
{
    PAGED_CODE();
    KeWaitForSingleObject(&ControlMutex, Executive, KernelMode, FALSE, nullptr);
    KIRQL irql;
    KeAcquireSpinLock(&RingHoldersLock, &irql);
    const bool mappedThere = RingHolderLink.Flink != nullptr && RingProcessId == processId;
    KeReleaseSpinLock(&RingHoldersLock, irql);
    if (mappedThere) {
        TraceEvents(TraceFlagControl, "process %p holding the rings ended: its stream and ownership go", processId);
        if (OwnerHandle != nullptr) {
            AsioUnwind(OwnerHandle);
        } else {
            StopStreaming();
            ReleaseBuffers();
        }
    }
    KeReleaseMutex(&ControlMutex, FALSE);
}

// Under ControlMutex: from the handle's state down to ASIO_HANDLE_OPEN.
void CUSBAudioAdapter::AsioUnwind(AsioHandleState* handle)
{
    PULONG state = &handle->State;
    if (*state == ASIO_HANDLE_RUNNING) {
        StopStreaming();
        *state = ASIO_HANDLE_PREPARED;
    }
    if (*state == ASIO_HANDLE_PREPARED) {
        ReleaseBuffers();
        *state = ASIO_HANDLE_OWNER;
    }
    if (*state == ASIO_HANDLE_OWNER)
        CAsioRequests::Release(*this, state);
}

namespace {

VOID AsioProcessNotify(HANDLE, HANDLE processId, BOOLEAN create)
{
    if (create)
        return;
    // One adapter at a time: each leaves the list as its rings go.
    for (;;) {
        CUSBAudioAdapter* found = nullptr;
        KIRQL irql;
        KeAcquireSpinLock(&RingHoldersLock, &irql);
        for (LIST_ENTRY* e = RingHolders.Flink; e != &RingHolders; e = e->Flink) {
            CUSBAudioAdapter* adapter = CONTAINING_RECORD(e, CUSBAudioAdapter, RingHolderLink);
            if (adapter->RingProcessId == processId) {
                found = adapter;
                found->AddRef();
                break;
            }
        }
        KeReleaseSpinLock(&RingHoldersLock, irql);
        if (found == nullptr)
            return;
        found->OnRingProcessExit(processId);
        found->Release();
    }
}

}  // namespace

NTSTATUS AsioControlInitialize()
{
    PAGED_CODE();
    if (!RingHoldersReady) {
        InitializeListHead(&RingHolders);
        KeInitializeSpinLock(&RingHoldersLock);
        RingHoldersReady = true;
    }
    NTSTATUS status = PsSetCreateProcessNotifyRoutine(AsioProcessNotify, FALSE);
    if (!NT_SUCCESS(status))
        TraceError("process notification refused 0x%08X", (ULONG)status);
    return status;
}

void AsioControlUnload()
{
    PAGED_CODE();
    PsSetCreateProcessNotifyRoutine(AsioProcessNotify, TRUE);
}

// ---------------------------------------------------------------------------
// Formats

NTSTATUS CUSBAudioAdapter::QueryFormat(ASIO_FORMAT_QUERY* query)
{
    PAGED_CODE();
    const USHORT tag = query->FormatTag;
    const ULONG rate = query->Rate;
    query->RenderChannels = query->RenderBits = query->CaptureChannels = query->CaptureBits = 0;
    if (tag != FormatTagPcm && tag != FormatTagFloat)
        return STATUS_INVALID_PARAMETER;
    if (tag == FormatTagFloat && AdapterWaveFormat != FormatTagFloat)
        return STATUS_NO_MATCH;
    ULONG channels[2] = {0, 0};
    ULONG bits[2] = {0, 0};
    for (UCHAR direction : {EngineRender, EngineCapture}) {
        if (!UsbAudio.GetNode(direction))
            continue;
        NTSTATUS status =
            UsbAudio.GetFormatCapabilities(direction, tag, rate, &channels[direction], &bits[direction]);
        if (!NT_SUCCESS(status))
            return status;
    }
    query->RenderChannels = channels[EngineRender];
    query->RenderBits = bits[EngineRender];
    query->CaptureChannels = channels[EngineCapture];
    query->CaptureBits = bits[EngineCapture];
    return STATUS_SUCCESS;
}

NTSTATUS CUSBAudioAdapter::QueryFormats(ASIO_FORMAT_QUERY* queries, ULONG count)
{
    PAGED_CODE();
    for (ULONG i = 0; i < count; ++i) {
        NTSTATUS status = QueryFormat(&queries[i]);
        // A tag or rate the device does not offer answers with zeros.
        if (!NT_SUCCESS(status) && status != STATUS_NO_MATCH) {
            TraceEvents(TraceFlagControl, "format query %u (tag %u, %u Hz) failed 0x%08X", i,
                        (ULONG)queries[i].FormatTag, (ULONG)queries[i].Rate, (ULONG)status);
            return status;
        }
    }
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------
// The ASIO stream

void CUSBAudioAdapter::SetAsioActive(ULONG active)
{
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    AsioActive = active;
    KeReleaseMutex(&EngineMutex, FALSE);
}

void CUSBAudioAdapter::SetPreparedStreamMode(USHORT mode)
{
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    PreparedStreamMode = mode;
    KeReleaseMutex(&EngineMutex, FALSE);
}

ULONG CUSBAudioAdapter::AsioRate()
{
    PAGED_CODE();
    KeWaitForSingleObject(&EngineMutex, Executive, KernelMode, FALSE, nullptr);
    const ULONG rate = SampleRate ? SampleRate : CurrentRate;
    KeReleaseMutex(&EngineMutex, FALSE);
    return rate;
}

NTSTATUS CUSBAudioAdapter::PrepareBuffers(const ASIO_PREPARE_REQUEST& request, ASIO_PREPARE_REPLY* reply)
{
    PAGED_CODE();
    reply->CaptureRing = 0;
    reply->RenderRing = 0;
    const ULONG frames = request.BufferFrames;
    const ULONG capture = request.CaptureEnable ? 1 : 0;
    const ULONG render = request.RenderEnable ? 1 : 0;
    const USHORT mode = request.StreamMode;
    const USHORT tag = request.FormatTag;
    const bool dsd = mode == ASIO_STREAM_MODE_DSD;

    if (frames == 0 || (!capture && !render))
        return STATUS_INVALID_PARAMETER;
    if (frames > MaxBufferFrames) {
        TraceEvents(TraceFlagControl, "prepare refused: %u frames per period, at most %u", frames, MaxBufferFrames);
        return STATUS_INVALID_PARAMETER;
    }
    if ((capture && !UsbAudio.GetNode(EngineCapture)) || (render && !UsbAudio.GetNode(EngineRender)))
        return STATUS_INVALID_DEVICE_REQUEST;
    // The mode goes to the device as its stream mode: only the two it knows.
    if (mode > ASIO_STREAM_MODE_DSD || (dsd && !DsdSupported) || (tag != FormatTagPcm && tag != FormatTagFloat) ||
        (dsd && tag == FormatTagFloat)) {
        TraceEvents(TraceFlagControl, "prepare refused: mode %u, tag %u, DSD %u", mode, tag, DsdSupported);
        return STATUS_INVALID_DEVICE_REQUEST;
    }

    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG attempt = 1;; ++attempt) {
        status = OpenStreams(capture, render, dsd ? 1 : 0);
        if (NT_SUCCESS(status))
            break;
        if (attempt == OpenStreamsAttempts) {
            TraceEvents(TraceFlagControl, "prepare: streams busy after %u attempts, 0x%08X", attempt, (ULONG)status);
            return status;
        }
        DelayHns(OpenStreamsRetryHns);
    }

    status = ApplyStreamMode(mode);
    if (!NT_SUCCESS(status)) {
        TraceError("prepare: stream mode %u failed 0x%08X", mode, (ULONG)status);
        CloseStreams(capture, render);
        return status;
    }
    SetPreparedStreamMode(mode);

    do {
        const ULONG rate = AsioRate();

        // No rate yet (it follows the host and none was set): no format.
        ASIO_FORMAT_QUERY format = {};
        format.FormatTag = tag;
        format.Rate = rate;
        status = rate != 0 ? QueryFormat(&format) : STATUS_NO_MATCH;
        if (!NT_SUCCESS(status)) {
            TraceEvents(TraceFlagControl, "prepare: no format %u at %u Hz, 0x%08X", tag, rate, (ULONG)status);
            break;
        }
        const ULONG captureChannels = capture ? format.CaptureChannels : 0;
        const ULONG captureBits = capture ? format.CaptureBits : 0;
        const ULONG renderChannels = render ? format.RenderChannels : 0;
        const ULONG renderBits = render ? format.RenderBits : 0;
        if ((capture && (captureChannels == 0 || captureBits == 0)) ||
            (render && (renderChannels == 0 || renderBits == 0))) {
            TraceEvents(TraceFlagControl, "prepare: format %u at %u Hz lacks a direction", tag, rate);
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
        }

        // Frames per millisecond, rounded up; three host periods per ring,
        // the render ring one millisecond more when both exist. BufferFrames
        // is the host's: every size is worked in 64 bits.
        const ULONG64 perMs = (static_cast<ULONG64>(rate) + 999) / 1000;
        const ULONG64 captureFrames = capture ? 3 * Max<ULONG64>(perMs, frames) : 0;
        const ULONG64 renderFrames =
            !render ? 0
            : capture ? captureFrames + perMs
                      : 3 * Max<ULONG64>(perMs * PerformanceSettings.Param1, frames);
        if (captureFrames > MAXULONG || renderFrames > MAXULONG) {
            TraceEvents(TraceFlagControl, "prepare: %u frames per period give no ring", frames);
            status = STATUS_INVALID_PARAMETER;
            break;
        }
        status = AsioBufferSet.Allocate(captureChannels, captureBits, static_cast<ULONG>(captureFrames),
                                        renderChannels, renderBits, static_cast<ULONG>(renderFrames), rate, mode,
                                        tag);
        if (!NT_SUCCESS(status))
            break;

        reply->CaptureRing = reinterpret_cast<ULONG_PTR>(AsioBufferSet.CaptureRing().GetUserAddress());
        reply->RenderRing = reinterpret_cast<ULONG_PTR>(AsioBufferSet.RenderRing().GetUserAddress());
        AsioBufferSet.SetPeriodFrames(frames);
        status = AsioBufferSet.SetNotifyEvent(request.NotifyEvent);
        if (!NT_SUCCESS(status)) {
            AsioBufferSet.Release();
            reply->CaptureRing = 0;
            reply->RenderRing = 0;
            break;
        }

        if (capture && render) {
            // One period and half a millisecond, rounded up, of silence.
            const ULONG64 halfMs = (static_cast<ULONG64>(rate) * 500 + 999999) / 1000000;
            const ULONG64 prefill = static_cast<ULONG64>(renderBits / 8) * (frames + halfMs) * renderChannels;
            AsioBufferSet.RenderRing().Prefill(prefill > MAXULONG ? MAXULONG : static_cast<ULONG>(prefill));
            AsioInput.SetBufferPercent(request.BufferPercent < MaxBufferPercent ? request.BufferPercent
                                                                                : MaxBufferPercent);
        }
        ListRingHolder(this, &RingHolderLink, &RingProcessId);
        TraceEvents(TraceFlagControl, "buffers prepared: %u frames per period at %u Hz, capture %u, render %u",
                    frames, rate, static_cast<ULONG>(captureFrames), static_cast<ULONG>(renderFrames));
        return STATUS_SUCCESS;
    } while (false);

    // Past the stream mode: PCM again, and the streams closed. The mode the
    // engine opens with is PCM whether or not the device took the request,
    // so that the next open tries it again.
    NTSTATUS modeStatus = ApplyStreamMode(0);
    if (!NT_SUCCESS(modeStatus))
        TraceError("prepare: stream mode 0 failed 0x%08X", (ULONG)modeStatus);
    SetPreparedStreamMode(0);
    CloseStreams(capture, render);
    return status;
}

void CUSBAudioAdapter::ReleaseBuffers()
{
    PAGED_CODE();
    // The kernel's own ring records say which directions were prepared,
    // whatever the host wrote into the headers.
    const ULONG capture = AsioBufferSet.CaptureRing().IsPresent() ? 1 : 0;
    const ULONG render = AsioBufferSet.RenderRing().IsPresent() ? 1 : 0;
    AsioBufferSet.SetNotifyEvent(0);
    AsioBufferSet.Release();
    UnlistRingHolder(&RingHolderLink, &RingProcessId);
    NTSTATUS status = ApplyStreamMode(0);
    if (!NT_SUCCESS(status))
        TraceError("release: stream mode 0 failed 0x%08X", (ULONG)status);
    SetPreparedStreamMode(0);
    if (capture || render)
        CloseStreams(capture, render);
    TraceEvents(TraceFlagControl, "buffers released");
}

NTSTATUS CUSBAudioAdapter::StartStreaming()
{
    PAGED_CODE();
    if (AsioStreaming)
        return STATUS_SUCCESS;
    const bool capture = AsioBufferSet.CaptureRing().IsPresent() != FALSE;
    const bool render = AsioBufferSet.RenderRing().IsPresent() != FALSE;
    if (!capture && !render)
        return STATUS_INVALID_DEVICE_REQUEST;
    // Rings sized and labelled for one rate do not stream at another: the
    // host prepares again (it was told of the change through them).
    const ULONG rate = AsioRate();
    if (AsioBufferSet.GetStreamRate() != rate) {
        TraceEvents(TraceFlagControl, "ASIO start refused: rings made for %u Hz, the device runs at %u Hz",
                    AsioBufferSet.GetStreamRate(), rate);
        return STATUS_INVALID_DEVICE_STATE;
    }

    AsioBufferSet.ResetForStart();
    bool captureStarted = false;
    bool renderStarted = false;
    NTSTATUS status = STATUS_SUCCESS;
    if (capture) {
        status = StartEngine(EngineCapture);
        captureStarted = NT_SUCCESS(status);
        if (NT_SUCCESS(status))
            status = AsioOutput.Start();
    }
    if (NT_SUCCESS(status) && render) {
        status = StartEngine(EngineRender);
        renderStarted = NT_SUCCESS(status);
        if (NT_SUCCESS(status))
            status = AsioInput.Start();
    }
    if (NT_SUCCESS(status)) {
        AsioStreaming = 1;
        TraceEvents(TraceFlagControl, "ASIO stream started");
        return STATUS_SUCCESS;
    }

    TraceError("ASIO stream start failed 0x%08X", (ULONG)status);
    AsioInput.Stop();
    AsioOutput.Stop();
    // Only the starts that counted are undone: a failed start added no
    // count, and stopping it would take one from another client.
    if (renderStarted)
        StopEngine(EngineRender);
    if (captureStarted)
        StopEngine(EngineCapture);
    AsioBufferSet.ClearRunState();
    return status;
}

void CUSBAudioAdapter::StopStreaming()
{
    PAGED_CODE();
    if (!AsioStreaming)
        return;
    AsioStreaming = 0;
    AsioBufferSet.ClearRunState();
    AsioInput.Stop();
    AsioOutput.Stop();
    if (AsioBufferSet.CaptureRing().IsPresent()) {
        StopEngine(EngineCapture);
        AsioBufferSet.CaptureRing().Reset();
    }
    if (AsioBufferSet.RenderRing().IsPresent()) {
        StopEngine(EngineRender);
        AsioBufferSet.RenderRing().Reset();
    }
    TraceEvents(TraceFlagControl, "ASIO stream stopped");
}
