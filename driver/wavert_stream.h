// CUSBAudioWaveRTStream: the stream of one direction of the WaveRT filter,
// made by CUSBAudioWaveRT::NewStream (at most one per direction) and owned
// by the port through IMiniportWaveRTStreamNotification.
//
// The port asks it for a cyclic buffer in system memory that the audio
// engine maps and fills (render) or reads (capture), moves it through the KS
// states, reads its position and registers events that the stream sets as
// the position passes the buffer's middle and end. The stream never touches
// the USB device: its state changes open, start and stop the adapter's USB
// stream through the miniport's WaveDeviceLock, and its audio moves when
// the streaming engine calls the miniport's data methods, which lend spans
// of the buffer to the adapter (TransferData) and report the bytes really
// moved (AdvancePosition).
//
//   KS state:          STOP  ACQUIRE  PAUSE     RUN
//   adapter direction: fmt   fmt      started   started
//   DataGuard:         closed closed  closed    open (engine data calls)
//   position:          0     0        frozen    moves
//
// Locks:
//   DataGuard (run-down guard) is open only in KSSTATE_RUN; every data call
//     of the engine holds it, and leaving RUN waits until all have left, so
//     Buffer and DataOffset never change under a data call. It nests inside
//     the miniport's direction guard.
//   CRingPosition::Lock (in-stack queued spin lock) serialises the position,
//     the notification decision and NotificationEvents; the events are set
//     while it is held. Innermost.
//   SetState, Init and destruction wait on the miniport's WaveDeviceLock
//     mutex and on DataGuard; the port serialises its own calls.
// IRQL: SetState, SetFormat, the buffer operations, GetHWLatency, the
//   register queries, event registration and SetContentId at PASSIVE_LEVEL
//   (the port calls the buffer operations in KSSTATE_STOP only); GetPosition
//   and the engine's data methods at <= DISPATCH_LEVEL.
#pragma once

#include <drmk.h>
#include <portcls.h>
#include <stdunk.h>

#include "usb/kutil.h"

class CUSBAudioWaveRT;

// Kinds of a position notification.
constexpr ULONG PositionNotifyMiddle = 1;
constexpr ULONG PositionNotifyWrap = 2;

class IRingPositionCallback {
public:
    // Under the tracker's lock, at <= DISPATCH_LEVEL.
    virtual void OnPositionNotify(ULONG kind, ULONG offset) = 0;

protected:
    ~IRingPositionCallback() = default;
};

// A byte position in a cyclic buffer.
class CPositionTracker {
public:
    virtual ~CPositionTracker() = default;
    virtual void Init(IRingPositionCallback* callback, BOOLEAN isCapture, ULONG size) = 0;
    virtual void Reset() = 0;
    virtual void Run() = 0;
    virtual void Stop() = 0;
    virtual void Advance(ULONG bytes) = 0;
    virtual ULONG GetPosition() = 0;
};

// The position of a stream's buffer and its notifications: one advance
// raises at most one, the wrap past the end before the middle.
class CRingPosition final : public CPositionTracker {
public:
    CRingPosition();

    void Init(IRingPositionCallback* callback, BOOLEAN isCapture, ULONG size) override;
    void Reset() override;
    void Run() override;
    void Stop() override;
    // Only while running and with a buffer.
    void Advance(ULONG bytes) override;
    // The moving offset while running, else where the stream last stopped.
    ULONG GetPosition() override;

    // The owner's list of notification events is changed and walked under it.
    PKSPIN_LOCK GetLock() { return &Lock; }

private:
    void ResetLocked();
    void StopLocked();
    void OnMove(ULONG newOffset, ULONG bytes);

    BOOLEAN IsCapture;
    IRingPositionCallback* Callback;
    ULONG Size;             // buffer bytes
    ULONG Offset;
    ULONG LastOffset;       // the offset of the last move, reported while not running
    ULONG SavedOffset;
    KSPIN_LOCK Lock;
    BYTE Running;
};

class CUSBAudioWaveRTStream : public IMiniportWaveRTStreamNotification,
                              public IDrmAudioStream,
                              public CUnknown,
                              public IRingPositionCallback {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioWaveRTStream(PUNKNOWN outer);
    ~CUSBAudioWaveRTStream() override;

    // Once, from CUSBAudioWaveRT::NewStream; the direction is already open.
    NTSTATUS Init(CUSBAudioWaveRT* miniport, PPORTWAVERTSTREAM portStream, ULONG pin, BOOLEAN capture,
                  PKSDATAFORMAT format);

    // IMiniportWaveRTStream
    STDMETHODIMP_(NTSTATUS) SetFormat(PKSDATAFORMAT format) override;
    STDMETHODIMP_(NTSTATUS) SetState(KSSTATE state) override;
    STDMETHODIMP_(NTSTATUS) GetPosition(PKSAUDIO_POSITION position) override;
    STDMETHODIMP_(NTSTATUS) AllocateAudioBuffer(ULONG requestedSize, PMDL* mdl, ULONG* actualSize,
                                                ULONG* offsetFromFirstPage, MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(VOID) FreeAudioBuffer(PMDL mdl, ULONG size) override;
    STDMETHODIMP_(VOID) GetHWLatency(PKSRTAUDIO_HWLATENCY latency) override;
    STDMETHODIMP_(NTSTATUS) GetPositionRegister(PKSRTAUDIO_HWREGISTER hwRegister) override;
    STDMETHODIMP_(NTSTATUS) GetClockRegister(PKSRTAUDIO_HWREGISTER hwRegister) override;

    // IMiniportWaveRTStreamNotification
    STDMETHODIMP_(NTSTATUS) AllocateBufferWithNotification(ULONG notificationCount, ULONG requestedSize, PMDL* mdl,
                                                           ULONG* actualSize, ULONG* offsetFromFirstPage,
                                                           MEMORY_CACHING_TYPE* cacheType) override;
    STDMETHODIMP_(VOID) FreeBufferWithNotification(PMDL mdl, ULONG size) override;
    STDMETHODIMP_(NTSTATUS) RegisterNotificationEvent(PKEVENT event) override;
    STDMETHODIMP_(NTSTATUS) UnregisterNotificationEvent(PKEVENT event) override;

    // IDrmAudioStream
    STDMETHODIMP_(NTSTATUS) SetContentId(ULONG contentId, PCDRMRIGHTS rights) override;

    // ---- For the miniport, each inside its guard of the direction ----

    // TRUE only in KSSTATE_RUN; DataGuard is then held until EndAccess.
    BOOLEAN BeginAccess();
    void EndAccess();
    // Hands the next bytes of the buffer, in one or two spans, to the adapter.
    void TransferData(ULONG bytes);
    void FillSilence(PVOID pointer, ULONG bytes);
    void AdvancePosition(ULONG bytes);
    void OnPowerChange(ULONG state);

    // IRingPositionCallback
    void OnPositionNotify(ULONG kind, ULONG offset) override;

private:
    struct NotificationNode {
        LIST_ENTRY Link;
        PKEVENT Event;
    };

    NTSTATUS StartDevice();
    void StopDevice();
    NTSTATUS Run();
    void Pause();
    void SignalNotificationEvents();
    void FreeNotificationEvents();
    char Letter() const { return IsCapture ? 'i' : 'o'; }

    ULONG State;                    // KSSTATE
    CRunDownGuard DataGuard;
    CUSBAudioWaveRT* Miniport;      // not referenced
    ULONG PinId;                    // 0xFFFFFFFF until Init
    BOOLEAN IsCapture;
    PVOID Buffer;                   // system address of the cyclic buffer, NULL without one
    ULONG BufferSize;
    BYTE FormatSet;                 // the adapter accepted the format
    USHORT FormatTag;               // 1, 3, 6 or 7
    USHORT Channels;
    USHORT BitsPerSample;           // container bits
    ULONG SamplesPerSec;
    ULONG BlockAlign;
    ULONG DataOffset;               // the next byte to hand to the adapter
    PPORTWAVERTSTREAM PortStream;   // not referenced
    ULONG NotificationCount;        // notifications per pass the port asked for
    LIST_ENTRY NotificationEvents;  // NotificationNode, under Position's lock
    CRingPosition Position;
    LONG DataSeen;                  // interlocked: the engine has reached the buffer since the last run
};
