// Pins of a WaveRT filter: each wraps one stream of the miniport.
//
// The port moves the stream through the KS states one step at a time, as
// PortCls does (a client's STOP to RUN is STOP-ACQUIRE, ACQUIRE-PAUSE,
// PAUSE-RUN; the first refused step ends the request and the pin keeps the
// state it reached). The cyclic buffer is allocated in KSSTATE_STOP only,
// mapped into the requesting process (or handed over at its system address
// to a kernel-mode client), and freed again before another one is
// allocated and when the pin closes. Notification events come as handles
// of the requesting process; the port references them for as long as the
// stream has them. Closing the pin steps the stream back to STOP, withdraws
// its events, frees its buffer and releases it; buffer memory the stream
// left behind is freed and counted as leaked.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "portcls/pcinternal.h"

namespace portcls {

namespace {

// MdlMappingNoExecute is a flag carried in the priority argument; it keeps the client's view of
// the buffer from being executable.
constexpr ULONG UserBufferPriority = NormalPagePriority | MdlMappingNoExecute;

}  // namespace

// Expects the filter instance, the global instance and the port's object count to be claimed
// already. No stream exists until Create succeeds, and the destructor copes with a pin that never
// got one.
CPortPin::CPortPin(CPortFilter* filter, ULONG pinId, bool capture, std::vector<uint8_t> format)
    : KsObjectHeader(KsKind::Pin), Parent(filter), Port(filter->Port()), Id(pinId), Capture(capture),
      Format(std::move(format))
{
    Port->AddRef();
    KeInitializeMutex(&StateMutex, 0);
    Memory = new CPortWaveRTStream;
    Count().LivePins++;
}

// Close comes first because it still needs Memory, and the port's reference goes last because the
// calls before it use the port. Parent is used here too, so the filter must still exist.
CPortPin::~CPortPin()
{
    Close();
    Memory->Release();
    Parent->ReturnInstance(Id);
    Port->ReturnGlobalInstance(Id);
    Port->CloseObject();
    Port->Release();
    Count().LivePins--;
}

// Waits without a timeout and not alertably, so it returns with the mutex held. SetState,
// AllocateBuffer, FreeBuffer and the two event methods do not lock for themselves; their callers
// in this class do.
void CPortPin::Lock()
{
    KeWaitForSingleObject(&StateMutex, Executive, KernelMode, FALSE, nullptr);
}

// A kernel mutex must be released by the thread that acquired it, so a locked section cannot be
// finished on another thread.
void CPortPin::Unlock()
{
    KeReleaseMutex(&StateMutex, FALSE);
}

// Memory is handed to the miniport as the port's side of the stream, and Format is the pin's own
// copy. Stream is set only on full success, so after a failure Close finds nothing to undo.
PC_CALLS_DRIVER
NTSTATUS CPortPin::Create(PMINIPORTWAVERT miniport)
{
    PMINIPORTWAVERTSTREAM stream = nullptr;
    NTSTATUS status = miniport->NewStream(&stream, Memory, Id, Capture ? TRUE : FALSE,
                                          reinterpret_cast<PKSDATAFORMAT>(Format.data()));
    // A miniport may fail and still have filled in the pointer; that reference is given back here.
    // Success without a stream is turned into a failure below.
    if (!NT_SUCCESS(status)) {
        if (stream)
            stream->Release();
        return status;
    }
    if (!stream)
        return STATUS_UNSUCCESSFUL;
    Stream = stream;
    return STATUS_SUCCESS;
}

PC_CALLS_DRIVER
void CPortPin::Close()
{
    // May run more than once: the first call clears Stream under the lock, and a later one, such
    // as the destructor's, finds it null and does nothing.
    Lock();
    PMINIPORTWAVERTSTREAM stream = Stream;
    if (stream) {
        SetState(KSSTATE_STOP);
        PMINIPORTWAVERTSTREAMNOTIFICATION notification = nullptr;
        if (!Events.empty() &&
            NT_SUCCESS(stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                              reinterpret_cast<PVOID*>(&notification)))) {
            // The stream is told to drop the events before the port's references go, as it might
            // otherwise signal an event that no longer exists.
            for (const Registration& r : Events)
                notification->UnregisterNotificationEvent(r.Event);
            notification->Release();
        }
        for (const Registration& r : Events)
            ObDereferenceObject(r.Event);
        Events.clear();
        // Freeing goes through Stream, so it has to happen before the pointer is cleared and the
        // stream released.
        FreeBuffer();
        Stream = nullptr;
    }
    Unlock();
    // The stream is released outside the lock and before leftovers are counted, so that memory it
    // frees in its own cleanup is not reported as left behind.
    if (stream) {
        stream->Release();
        if (size_t left = Memory->FreeLeftovers())
            std::fprintf(stderr, "PortCls: pin %u's stream left %zu buffer allocations behind\n", Id, left);
    }
}

// Walks one state at a time in either direction: from RUN (3) to STOP (0) the stream is called
// with 2, 1 and 0. State follows after each accepted step, and a target equal to State makes no
// call. StateChanges counts attempts, refused ones included.
PC_CALLS_DRIVER
NTSTATUS CPortPin::SetState(KSSTATE state)
{
    while (State != state) {
        KSSTATE next = static_cast<KSSTATE>(State < state ? State + 1 : State - 1);
        Count().StateChanges++;
        NTSTATUS status = Stream->SetState(next);
        if (!NT_SUCCESS(status))
            return status;
        State = next;
    }
    return STATUS_SUCCESS;
}

PC_CALLS_DRIVER
NTSTATUS CPortPin::AllocateBuffer(ULONG size, ULONG notifications, bool withNotification, PKSRTAUDIO_BUFFER reply,
                                  KPROCESSOR_MODE mode)
{
    if (State != KSSTATE_STOP)
        return STATUS_INVALID_DEVICE_STATE;
    // The old buffer goes before the new one is requested, so a request that fails from here on
    // leaves the pin with no buffer.
    FreeBuffer();
    PMDL mdl = nullptr;
    ULONG actual = 0;
    ULONG offset = 0;
    MEMORY_CACHING_TYPE cache = MmCached;
    NTSTATUS status;
    if (withNotification) {
        PMINIPORTWAVERTSTREAMNOTIFICATION notification = nullptr;
        if (!NT_SUCCESS(Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                               reinterpret_cast<PVOID*>(&notification))))
            return STATUS_NOT_SUPPORTED;
        status = notification->AllocateBufferWithNotification(notifications, size, &mdl, &actual, &offset, &cache);
        notification->Release();
    } else {
        status = Stream->AllocateAudioBuffer(size, &mdl, &actual, &offset, &cache);
    }
    if (!NT_SUCCESS(status))
        return status;
    // Recorded before the checks, because FreeBuffer works from these fields and the refusals
    // below rely on it to hand the buffer back to the stream.
    BufferMdl = mdl;
    BufferSize = actual;
    BufferWithNotification = withNotification;
    // The reply must lie inside the pages the stream allocated.
    if (!mdl || actual == 0 || offset > MmGetMdlByteCount(mdl) || actual > MmGetMdlByteCount(mdl) - offset) {
        // The size is compared with what remains after the offset, since adding the two could
        // overflow. In an MDL of 8192 bytes an offset of 4096 leaves room for 4096 bytes, and 4097
        // are refused.
        std::fprintf(stderr, "PortCls: pin %u: buffer of %u bytes at offset %u does not fit its MDL\n", Id, actual,
                     offset);
        Count().BuffersRefused++;
        FreeBuffer();
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR base;
    if (mode == UserMode) {
        PVOID user = nullptr;
        // Mapping into user space raises an exception when it fails, where a kernel mapping would
        // return null, so the call is wrapped and both outcomes are handled.
        auto map = [&] { user = MmMapLockedPagesSpecifyCache(mdl, UserMode, cache, nullptr, FALSE, UserBufferPriority); };
        if (!NT_SUCCESS(SehTryExcept(map)) || !user) {
            FreeBuffer();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        UserAddress = user;
        // The mapping belongs to the process that made the request. The reference keeps that
        // process object valid until FreeBuffer, which may run in another process, has removed the
        // mapping.
        UserProcess = PsGetCurrentProcess();
        ObReferenceObject(UserProcess);
        base = static_cast<PUCHAR>(user);
    } else {
        base = static_cast<PUCHAR>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
    }
    reply->BufferAddress = base + offset;
    reply->ActualBufferSize = actual;
    reply->CallMemoryBarrier = FALSE;
    Count().BuffersAllocated++;
    return STATUS_SUCCESS;
}

// Does nothing without a buffer, so callers need not check. The user mapping is removed before the
// stream gets its pages back; in the other order the client could still reach memory that had been
// freed.
PC_CALLS_DRIVER
void CPortPin::FreeBuffer()
{
    if (!BufferMdl)
        return;
    if (UserAddress) {
        // Undone in the process that holds the mapping.
        KAPC_STATE attach;
        bool attached = false;
        if (UserProcess != PsGetCurrentProcess()) {
            KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(UserProcess), &attach);
            attached = true;
        }
        MmUnmapLockedPages(UserAddress, BufferMdl);
        if (attached)
            KeUnstackDetachProcess(&attach);
        ObDereferenceObject(UserProcess);
        UserAddress = nullptr;
        UserProcess = nullptr;
    }
    // The buffer goes back through the interface it came from, which is why AllocateBuffer records
    // the kind of request.
    PMINIPORTWAVERTSTREAMNOTIFICATION notification = nullptr;
    if (BufferWithNotification && NT_SUCCESS(Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                                                    reinterpret_cast<PVOID*>(&notification)))) {
        notification->FreeBufferWithNotification(BufferMdl, BufferSize);
        notification->Release();
    } else {
        Stream->FreeAudioBuffer(BufferMdl, BufferSize);
    }
    BufferMdl = nullptr;
    BufferSize = 0;
    BufferWithNotification = false;
}

// The handle is resolved in the current process, so this must run in the context of the client
// that sent the request. The object reference gained here passes to Events on success and is
// dropped on the other paths.
PC_CALLS_DRIVER
NTSTATUS CPortPin::RegisterEvent(HANDLE handle, KPROCESSOR_MODE mode)
{
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* event = static_cast<PKEVENT>(object);
    PMINIPORTWAVERTSTREAMNOTIFICATION notification = nullptr;
    if (!NT_SUCCESS(Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                           reinterpret_cast<PVOID*>(&notification)))) {
        ObDereferenceObject(event);
        return STATUS_NOT_SUPPORTED;
    }
    status = notification->RegisterNotificationEvent(event);
    notification->Release();
    // A stream that refused the event may have dropped an earlier
    // registration of it too; the port keeps no event the stream lacks.
    auto earlier = std::find_if(Events.begin(), Events.end(), [&](const Registration& r) { return r.Event == event; });
    if (!NT_SUCCESS(status)) {
        // Two references go when an earlier registration exists: the one its entry held and the
        // one this call took.
        if (earlier != Events.end()) {
            ObDereferenceObject(earlier->Event);
            Events.erase(earlier);
        }
        ObDereferenceObject(event);
        return status;
    }
    // Registering the same event again adds a second entry with its own reference.
    Events.push_back(Registration{handle, event});
    Count().NotificationRegistrations++;
    return STATUS_SUCCESS;
}

// Entries are found by event object and not by handle value, so another handle to the same event
// works as well. A match drops two references, the registration's and the one from this lookup.
PC_CALLS_DRIVER
NTSTATUS CPortPin::UnregisterEvent(HANDLE handle, KPROCESSOR_MODE mode)
{
    PVOID object = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(handle, EVENT_MODIFY_STATE, *ExEventObjectType, mode, &object, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    auto* event = static_cast<PKEVENT>(object);
    PMINIPORTWAVERTSTREAMNOTIFICATION notification = nullptr;
    if (NT_SUCCESS(Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                          reinterpret_cast<PVOID*>(&notification)))) {
        status = notification->UnregisterNotificationEvent(event);
        notification->Release();
    } else {
        status = STATUS_NOT_SUPPORTED;
    }
    auto it = std::find_if(Events.begin(), Events.end(), [&](const Registration& r) { return r.Event == event; });
    if (it != Events.end()) {
        ObDereferenceObject(it->Event);
        Events.erase(it);
    }
    ObDereferenceObject(event);
    return status;
}

PC_CALLS_DRIVER
NTSTATUS CPortPin::DispatchProperty(PIRP irp)
{
    return DispatchPropertyIrp(irp, [&](PropertyCall& call) -> NTSTATUS {
        const KSPROPERTY* property = call.Property();
        ULONG verb = call.Verb();
        if (IsEqualGUID(property->Set, KSPROPSETID_Connection)) {
            if (property->Id == KSPROPERTY_CONNECTION_STATE) {
                if (verb == KSPROPERTY_TYPE_GET) {
                    // The state is copied under the lock, so a reader waits for a change in
                    // progress instead of seeing one of its intermediate steps.
                    Lock();
                    KSSTATE state = State;
                    Unlock();
                    return call.Reply(state);
                }
                if (verb != KSPROPERTY_TYPE_SET)
                    return STATUS_INVALID_DEVICE_REQUEST;
                // KS passes the value of a set request in the output buffer, so it is read from
                // there.
                const KSSTATE* value = call.OutputAs<KSSTATE>();
                if (!value)
                    return STATUS_BUFFER_TOO_SMALL;
                KSSTATE target = *value;
                // Checked before SetState, whose loop would otherwise step beyond RUN toward a
                // value such as 4 and pass it to the stream.
                if (target < KSSTATE_STOP || target > KSSTATE_RUN)
                    return STATUS_INVALID_PARAMETER;
                Lock();
                NTSTATUS status = SetState(target);
                Unlock();
                return status;
            }
            if (property->Id == KSPROPERTY_CONNECTION_DATAFORMAT) {
                if (verb != KSPROPERTY_TYPE_GET)
                    return STATUS_INVALID_DEVICE_REQUEST;
                // The size is given before the length tests, so a query with an empty buffer can
                // learn it.
                call.ValueSize = static_cast<ULONG>(Format.size());
                if (call.OutputLength == 0)
                    return STATUS_BUFFER_OVERFLOW;
                if (call.OutputLength < Format.size())
                    return STATUS_BUFFER_TOO_SMALL;
                std::memcpy(call.Output.data(), Format.data(), Format.size());
                return STATUS_SUCCESS;
            }
            return STATUS_NOT_FOUND;
        }
        if (IsEqualGUID(property->Set, KSPROPSETID_RtAudio)) {
            if (verb != KSPROPERTY_TYPE_GET)
                return STATUS_INVALID_DEVICE_REQUEST;
            switch (property->Id) {
            case KSPROPERTY_RTAUDIO_BUFFER:
            case KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION: {
                bool notify = property->Id == KSPROPERTY_RTAUDIO_BUFFER_WITH_NOTIFICATION;
                PVOID base;
                ULONG size;
                ULONG notifications = 0;
                if (notify) {
                    auto* request = call.InputAs<KSRTAUDIO_BUFFER_PROPERTY_WITH_NOTIFICATION>();
                    if (!request)
                        return STATUS_INVALID_BUFFER_SIZE;
                    base = request->BaseAddress;
                    size = request->RequestedBufferSize;
                    notifications = request->NotificationCount;
                } else {
                    auto* request = call.InputAs<KSRTAUDIO_BUFFER_PROPERTY>();
                    if (!request)
                        return STATUS_INVALID_BUFFER_SIZE;
                    base = request->BaseAddress;
                    size = request->RequestedBufferSize;
                }
                // The port chooses where the buffer is mapped.
                if (base)
                    return STATUS_INVALID_PARAMETER;
                // The reply's place is secured before anything is allocated; otherwise a buffer
                // could be created whose address the client never receives.
                call.ValueSize = sizeof(KSRTAUDIO_BUFFER);
                KSRTAUDIO_BUFFER* reply = call.OutputAs<KSRTAUDIO_BUFFER>();
                if (!reply)
                    return call.OutputLength ? STATUS_BUFFER_TOO_SMALL : STATUS_BUFFER_OVERFLOW;
                Lock();
                NTSTATUS status = AllocateBuffer(size, notifications, notify, reply, call.Mode);
                Unlock();
                return status;
            }
            case KSPROPERTY_RTAUDIO_HWLATENCY: {
                KSRTAUDIO_HWLATENCY latency{};
                Stream->GetHWLatency(&latency);
                return call.Reply(latency);
            }
            case KSPROPERTY_RTAUDIO_POSITIONREGISTER:
            case KSPROPERTY_RTAUDIO_CLOCKREGISTER: {
                if (!call.InputAs<KSRTAUDIO_HWREGISTER_PROPERTY>())
                    return STATUS_INVALID_BUFFER_SIZE;
                KSRTAUDIO_HWREGISTER reg{};
                NTSTATUS status = property->Id == KSPROPERTY_RTAUDIO_POSITIONREGISTER
                                      ? Stream->GetPositionRegister(&reg)
                                      : Stream->GetClockRegister(&reg);
                if (!NT_SUCCESS(status))
                    return status;
                return call.Reply(reg);
            }
            case KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT:
            case KSPROPERTY_RTAUDIO_UNREGISTER_NOTIFICATION_EVENT: {
                auto* request = call.InputAs<KSRTAUDIO_NOTIFICATION_EVENT_PROPERTY>();
                if (!request)
                    return STATUS_INVALID_BUFFER_SIZE;
                Lock();
                NTSTATUS status = property->Id == KSPROPERTY_RTAUDIO_REGISTER_NOTIFICATION_EVENT
                                      ? RegisterEvent(request->NotificationEvent, call.Mode)
                                      : UnregisterEvent(request->NotificationEvent, call.Mode);
                Unlock();
                return status;
            }
            case KSPROPERTY_RTAUDIO_QUERY_NOTIFICATION_SUPPORT: {
                // Support is found by asking the stream for the interface and letting it go again;
                // a stream without it yields FALSE and not an error.
                PMINIPORTWAVERTSTREAMNOTIFICATION notification = nullptr;
                BOOL supported = NT_SUCCESS(Stream->QueryInterface(IID_IMiniportWaveRTStreamNotification,
                                                                   reinterpret_cast<PVOID*>(&notification)));
                if (notification)
                    notification->Release();
                return call.Reply(supported);
            }
            default:
                return STATUS_NOT_FOUND;
            }
        }
        if (IsEqualGUID(property->Set, KSPROPSETID_Audio) && property->Id == KSPROPERTY_AUDIO_POSITION) {
            if (verb != KSPROPERTY_TYPE_GET)
                return STATUS_INVALID_DEVICE_REQUEST;
            KSAUDIO_POSITION position{};
            NTSTATUS status = Stream->GetPosition(&position);
            if (!NT_SUCCESS(status))
                return status;
            return call.Reply(position);
        }
        if (IsEqualGUID(property->Set, KSPROPSETID_DrmAudioStream) &&
            property->Id == KSPROPERTY_DRMAUDIOSTREAM_CONTENTID) {
            if (verb != KSPROPERTY_TYPE_SET)
                return STATUS_INVALID_DEVICE_REQUEST;
            const KSDRMAUDIOSTREAM_CONTENTID* value = call.OutputAs<KSDRMAUDIOSTREAM_CONTENTID>();
            if (!value)
                return STATUS_BUFFER_TOO_SMALL;
            // Content rights are enforced by the stream, so a stream without the DRM interface has
            // the request refused rather than silently accepted.
            PDRMAUDIOSTREAM drm = nullptr;
            if (!NT_SUCCESS(Stream->QueryInterface(IID_IDrmAudioStream, reinterpret_cast<PVOID*>(&drm))) || !drm)
                return STATUS_NOT_SUPPORTED;
            NTSTATUS status = drm->SetContentId(value->ContentId, &value->DrmRights);
            drm->Release();
            return status;
        }
        // Properties not handled above go to the pin's own automation table, with the stream
        // passed along so that a handler can tell which instance is meant.
        const PCPIN_DESCRIPTOR* pin = Port->Pin(Id);
        PMINIPORTWAVERT miniport = Port->ReferenceMiniport();
        if (!pin || !miniport) {
            if (miniport)
                miniport->Release();
            return STATUS_NOT_FOUND;
        }
        NTSTATUS status = CallAutomationTable(pin->AutomationTable, call, miniport, Stream, MAXULONG,
                                              sizeof(KSPROPERTY));
        miniport->Release();
        return status;
    });
}

}  // namespace portcls
