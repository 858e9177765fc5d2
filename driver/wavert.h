// CUSBAudioWaveRT: the WaveRT miniport of a device's one audio subdevice.
// The port drives it through IMiniportWaveRT (the filter, format
// intersections, streams), IPowerNotify and IMiniportAudioSignalProcessing;
// the adapter, with which it registers in Init, drives it through
// IUSBAudioWaveRT: the streaming engine moves audio between the streams'
// cyclic buffers and its transfers, and a fixed-rate change detaches the
// miniport from the device and takes its subdevice down.
//
// At most one CUSBAudioWaveRTStream exists per direction (wavert_stream.h).
// The miniport does not reference its streams: a stream clears its entry
// when it goes. The port keeps the miniport while any pin of its filter is
// open, so a stream never outlives the miniport it points to.
//
// Locks, in the driver-wide order:
//   WaveDeviceLock::Mutex (kernel mutex) serialises attachment, the
//     direction states and the adapter calls that go with them; it comes
//     after the adapter's ControlMutex and before RestartWord, EngineMutex
//     and the adapter's spin locks. It is never held while a guard is
//     waited for.
//   CaptureGuard and RenderGuard (run-down guards) are open exactly while
//     the direction's stream pointer is valid; the engine's data calls hold
//     them, the stream's own DataGuard nests inside. Innermost.
// IRQL: IMiniportWaveRT, IPowerNotify, GetModes, DetachDevice,
//   UnregisterSubdevice and the WaveDeviceLock operations at PASSIVE_LEVEL;
//   the data methods (FillSilence, AdvancePosition, BeginStreamAccess,
//   EndStreamAccess, TransferData, GetStreamPosition) at <= DISPATCH_LEVEL,
//   from the engine's threads and DPCs.
#pragma once

#include <drmk.h>
#include <portcls.h>
#include <stdunk.h>

#include "usb/filterdesc.h"
#include "usb/kutil.h"

struct IUSBAudioAdapter;
class CUSBAudioWaveRTStream;

// {5E2B7A94-1C3D-4F60-8A95-B3D71E04C2F6}
inline constexpr GUID IID_IUSBAudioWaveRT = {
    0x5E2B7A94, 0x1C3D, 0x4F60, {0x8A, 0x95, 0xB3, 0xD7, 0x1E, 0x04, 0xC2, 0xF6}};

// The miniport's interface towards the adapter; slots 0-7 are IMiniportWaveRT.
// direction: TRUE = capture.
struct IUSBAudioWaveRT : public IMiniportWaveRT {
    // Silence over bytes of the direction's buffer (consumed render data).
    STDMETHOD_(void, FillSilence)(BOOLEAN direction, PVOID buffer, ULONG bytes) PURE;
    // The bytes the engine really moved; advances the stream's position.
    STDMETHOD_(void, AdvancePosition)(BOOLEAN direction, ULONG bytes) PURE;
    // TRUE when the direction's stream runs; the caller then holds it until
    // EndStreamAccess.
    STDMETHOD_(BOOLEAN, BeginStreamAccess)(BOOLEAN direction) PURE;
    STDMETHOD_(void, EndStreamAccess)(BOOLEAN direction) PURE;
    STDMETHOD_(void, DetachDevice)() PURE;
    // Lends the next bytes of the direction's buffer to the adapter's packet list.
    STDMETHOD_(void, TransferData)(BOOLEAN direction, ULONG bytes) PURE;
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT deviceObject) PURE;
    STDMETHOD_(NTSTATUS, GetStreamPosition)(BOOLEAN direction, PKSAUDIO_POSITION position) PURE;
};
typedef IUSBAudioWaveRT* PUSBAUDIOWAVERT;

class CUSBAudioWaveRT;

// The mutex and per-direction state through which the streams open,
// configure, start and stop the adapter's USB streams. A direction's state:
constexpr ULONG WaveDirectionClosed = 0;     // the adapter does not count the direction as open
constexpr ULONG WaveDirectionOpened = 1;     // OpenStreams done
constexpr ULONG WaveDirectionFormatSet = 2;  // the adapter knows the stream's format
constexpr ULONG WaveDirectionStarted = 3;    // the adapter's engine runs for the direction

struct WaveDeviceLock {
    KMUTEX Mutex;
    ULONG Valid;                    // non-zero while attached to the device
    IUSBAudioAdapter* Adapter;      // not referenced
    CUSBAudioWaveRT* Miniport;
    ULONG RenderState;
    ULONG CaptureState;

    void Initialize();
    // Takes the mutex; TRUE with it held while attached, else FALSE without it.
    BOOLEAN Lock();
    void Unlock();
    void Attach(IUSBAudioAdapter* adapter, CUSBAudioWaveRT* miniport);
    // Refuses every later request that needs the adapter, then unwinds both
    // directions: their streams leave the miniport and the adapter's streams
    // are stopped and closed.
    void Detach();
    void Unwind(BOOLEAN direction);

    // STATUS_DELETE_PENDING when detached; otherwise the adapter's status.
    NTSTATUS OpenDirection(BOOLEAN direction);
    NTSTATUS SetFormat(BOOLEAN direction, USHORT tag, ULONG channels, ULONG bits, ULONG rate);
    NTSTATUS Start(BOOLEAN direction, ULONG bufferBytes);
    // Nothing when detached; each undoes only a step that was done.
    NTSTATUS Stop(BOOLEAN direction);
    NTSTATUS CloseFormat(BOOLEAN direction);
    NTSTATUS CloseDirection(BOOLEAN direction);

private:
    ULONG& StateOf(BOOLEAN direction) { return direction ? CaptureState : RenderState; }
};

class CUSBAudioWaveRT : public IUSBAudioWaveRT,
                        public IPowerNotify,
                        public IMiniportAudioSignalProcessing,
                        public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioWaveRT(PUNKNOWN outer);
    ~CUSBAudioWaveRT() override;

    // IMiniport / IMiniportWaveRT
    STDMETHODIMP_(NTSTATUS) GetDescription(PPCFILTER_DESCRIPTOR* description) override;
    STDMETHODIMP_(NTSTATUS) DataRangeIntersection(ULONG pin, PKSDATARANGE clientRange, PKSDATARANGE myRange,
                                                  ULONG outputLength, PVOID resultFormat,
                                                  PULONG resultLength) override;
    STDMETHODIMP_(NTSTATUS) Init(PUNKNOWN unknownAdapter, PRESOURCELIST resources, PPORTWAVERT port) override;
    STDMETHODIMP_(NTSTATUS) NewStream(PMINIPORTWAVERTSTREAM* stream, PPORTWAVERTSTREAM portStream, ULONG pin,
                                      BOOLEAN capture, PKSDATAFORMAT format) override;
    STDMETHODIMP_(NTSTATUS) GetDeviceDescription(PDEVICE_DESCRIPTION description) override;

    // IUSBAudioWaveRT
    STDMETHODIMP_(void) FillSilence(BOOLEAN direction, PVOID buffer, ULONG bytes) override;
    STDMETHODIMP_(void) AdvancePosition(BOOLEAN direction, ULONG bytes) override;
    STDMETHODIMP_(BOOLEAN) BeginStreamAccess(BOOLEAN direction) override;
    STDMETHODIMP_(void) EndStreamAccess(BOOLEAN direction) override;
    STDMETHODIMP_(void) DetachDevice() override;
    STDMETHODIMP_(void) TransferData(BOOLEAN direction, ULONG bytes) override;
    STDMETHODIMP_(NTSTATUS) UnregisterSubdevice(PDEVICE_OBJECT deviceObject) override;
    STDMETHODIMP_(NTSTATUS) GetStreamPosition(BOOLEAN direction, PKSAUDIO_POSITION position) override;

    // IPowerNotify
    STDMETHODIMP_(void) PowerChangeNotify(POWER_STATE newState) override;

    // IMiniportAudioSignalProcessing
    STDMETHODIMP_(NTSTATUS) GetModes(ULONG pin, GUID* modes, PULONG count) override;

    // ---- For the streams ----

    WaveDeviceLock& GetDeviceLock() { return DeviceLock; }
    IUSBAudioAdapter* GetAdapter() { return Adapter; }
    // Closes the direction's guard, waits until no data call is inside it
    // and clears the stream pointer. PASSIVE_LEVEL.
    void ReleaseStream(BOOLEAN direction);
    // Forwards protected content to the direction's data pipe through the
    // port's IDrmPort2; STATUS_UNSUCCESSFUL without it.
    NTSTATUS ForwardContent(BOOLEAN direction, ULONG contentId);

private:
    void ReleaseAdapter();
    // The direction's stream with its guard held, or NULL.
    CUSBAudioWaveRTStream* AcquireStream(BOOLEAN direction);
    void ReleaseGuard(BOOLEAN direction) { GuardOf(direction).Release(); }
    CRunDownGuard& GuardOf(BOOLEAN direction) { return direction ? CaptureGuard : RenderGuard; }
    CUSBAudioWaveRTStream*& StreamOf(BOOLEAN direction) { return direction ? CaptureStream : RenderStream; }
    // The direction of a pin: FALSE render (data flows in), TRUE capture.
    NTSTATUS GetPinDataFlow(ULONG pin, PBOOLEAN capture);
    NTSTATUS MatchDeviceDataRange(BOOLEAN direction, ULONG channels, ULONG minBits, ULONG maxBits, PULONG minRate,
                                  PULONG maxRate);
    void DumpDataRange(const char* what, PKSDATARANGE range);
    void DumpWaveFormat(const KSDATAFORMAT_WAVEFORMATEXTENSIBLE* format);

    IUSBAudioAdapter* Adapter;      // referenced, from Init
    PPORTWAVERT Port;               // referenced, from Init
    CUSBAudioWaveRTStream* CaptureStream;   // not referenced; valid while CaptureGuard is open
    CUSBAudioWaveRTStream* RenderStream;    // not referenced; valid while RenderGuard is open
    CRunDownGuard CaptureGuard;
    CRunDownGuard RenderGuard;
    WaveDeviceLock DeviceLock;
    ULONG PowerState;               // PowerDeviceD0 (1) .. PowerDeviceD3 (4)
    FilterDescriptor Descriptor;    // built by the adapter at Init, freed through it
    ULONG FixedRate;                // the adapter's fixed rate at Init, 0 = follows the host
    PDRMPORT2 DrmPort;              // referenced; NULL when the port does not offer it
};

// Creates the WaveRT miniport object (one reference, primary interface).
NTSTATUS CreateUSBAudioWaveRT(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_FLAGS flags);
