// CUSBAudioAdapter: the per-device object of the kernel driver. StartDevice
// creates one for each started USB audio device; PortCls, the WaveRT
// miniport and every open "\asio" handle hold references on it. It owns the
// USB audio class layer for the device's whole life, reads the device's
// settings from its hardware key and the driver's performance values, keeps
// the fixed sample rate, answers PortCls' power-management calls and runs
// the streaming engine (engine.h: engine.cpp, render.cpp, capture.cpp).
//
// It also holds the ASIO stream of the private control interface (the
// buffer set with its rings, ownership and run state; asiocontrol.cpp) and
// the route objects between the engine and its clients (routes.h), which
// the engine reaches through the seams of engine.h.
//
// Locks, in the driver-wide order:
//   RateMutex (kernel mutex) serialises "\asio" sample-rate changes; it comes
//     before ControlMutex, which such a change takes only to stop the ASIO
//     stream and to check the rings again afterwards, never while it asks
//     the device.
//   ControlMutex (kernel mutex) is held across each "\asio" request that
//     acts on the ASIO stream or ownership, and handle cleanup; information
//     requests only check the handle under it and are answered outside it.
//     It comes before the driver's SettingsMutex.
//   StreamOpenMutex (kernel mutex) guards CaptureOpenCount, RenderOpenCount
//     and ExclusiveOpen; it comes after SettingsMutex and is otherwise taken
//     alone.
//   AsioOwner (the buffer set's owner word) changes only by
//     compare-exchange; AsioStreaming under ControlMutex; PreparedStreamMode
//     is written under ControlMutex and EngineMutex, where the engine reads
//     it.
//   RestartWord (interlocked) keeps engine starts and stops away from the
//     render path's re-priming; taken before EngineMutex.
//   EngineMutex (kernel mutex, re-entrant for its owner) guards the engine's
//     per-direction state, CurrentRate, SampleRate changes and AsioActive.
//   Spin locks, after EngineMutex:
//     RenderContextListLock guards RenderContextList and the render send
//       state; the render inputs' locks nest inside it, and nothing is held
//       across CUSBAudioCL::SendData (a failure may complete inside it).
//     BalanceLock, PrimingLock, each direction's PendingLock and
//     PacketListLock and CaptureCompletionListLock are leaves.
//     MiniportLock is taken inside the route objects' locks; the WaveRT
//     miniport's stream guards (and whatever GetStreamPosition takes) are
//     taken inside it.
// IRQL: the IUSBAudioAdapter methods at PASSIVE_LEVEL except OnRenderPacket,
//   OnCapturePacket, FlushRenderList and FlushCaptureList (<= DISPATCH_LEVEL);
//   the transfer paths as engine.h and the path sources say.
#pragma once

#include <drmk.h>
#include <portcls.h>
#include <stdunk.h>

#include "asiobuffers.h"
#include "asioctl.h"
#include "engine.h"
#include "routes.h"
#include "usb/kutil.h"
#include "usb/usbaudiocl.h"
#include "usb/usbstring.h"

class CDriverSettings;
struct AsioHandleState;
struct IUSBAudioWaveRT;

// {6F2D8A14-C93B-4E07-95A1-3B7E0C5D92F8}
inline constexpr GUID IID_IUSBAudioAdapter = {
    0x6F2D8A14, 0xC93B, 0x4E07, {0x95, 0xA1, 0x3B, 0x7E, 0x0C, 0x5D, 0x92, 0xF8}};
// {E4B07C35-5A9D-4F21-86C3-2D9A41F0B7E6}
inline constexpr GUID IID_IUSBAudioStreamMode = {
    0xE4B07C35, 0x5A9D, 0x4F21, {0x86, 0xC3, 0x2D, 0x9A, 0x41, 0xF0, 0xB7, 0xE6}};

// The adapter's private interface. Slots follow the driver-wide order;
// operations of subsystems not built yet are added in their place.
// direction: non-zero is capture.
struct IUSBAudioAdapter : public IUnknown {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) PURE;
    // Count the users of the streaming interfaces; nothing is opened.
    STDMETHOD_(NTSTATUS, OpenStreams)(ULONG capture, ULONG render, ULONG exclusive) PURE;
    STDMETHOD_(NTSTATUS, CloseStreams)(ULONG capture, ULONG render) PURE;
    STDMETHOD_(NTSTATUS, RegisterMiniport)(IUSBAudioWaveRT* miniport) PURE;
    STDMETHOD_(NTSTATUS, UnregisterMiniport)(IUSBAudioWaveRT* miniport) PURE;
    // A WaveRT stream's format.
    STDMETHOD_(NTSTATUS, OpenStream)(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits,
                                     ULONG rate) PURE;
    STDMETHOD_(void, CloseStream)(UCHAR direction) PURE;
    // Spans of the WaveRT buffers lent to the engine; <= DISPATCH_LEVEL.
    STDMETHOD_(void, OnRenderPacket)(PVOID address, ULONG length) PURE;
    STDMETHOD_(void, OnCapturePacket)(PVOID address, ULONG length) PURE;
    STDMETHOD_(void, FlushRenderList)() PURE;
    STDMETHOD_(void, FlushCaptureList)() PURE;
    STDMETHOD_(void, OnRemove)() PURE;
    // KS property requests of the filter's nodes and pins.
    STDMETHOD_(NTSTATUS, PropertyAudioLevel)(PPCPROPERTY_REQUEST request) PURE;
    STDMETHOD_(NTSTATUS, PropertyJack)(PPCPROPERTY_REQUEST request) PURE;
    // The signal-processing modes of a pin of the registered miniport's filter.
    STDMETHOD_(NTSTATUS, GetPinModes)(ULONG pin, GUID* modes, PULONG count) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(ULONG rate) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateLimits)(PULONG lowest, PULONG highest) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateRange)(UCHAR capture, PULONG lower, PULONG upper) PURE;
    STDMETHOD_(NTSTATUS, GetFilterDescriptor)(FilterDescriptor* descriptor) PURE;
    STDMETHOD_(NTSTATUS, FreeFilterDescriptor)(FilterDescriptor* descriptor) PURE;
    // A WaveRT stream runs (bufferBytes: its cyclic buffer) or stops.
    STDMETHOD_(NTSTATUS, StartStream)(UCHAR direction, ULONG bufferBytes) PURE;
    STDMETHOD_(NTSTATUS, StopStream)(UCHAR direction, ULONG unused) PURE;
    STDMETHOD_(NTSTATUS, GetDataPipe)(UCHAR direction, PDRMFORWARD forward) PURE;
};
typedef IUSBAudioAdapter* PUSBAUDIOADAPTER;

// Offered only while DSD native streaming is allowed.
struct IUSBAudioStreamMode : public IUnknown {
    STDMETHOD_(NTSTATUS, ApplyStreamMode)(USHORT mode) PURE;
    STDMETHOD_(ULONG, IsDsdSupported)() PURE;
};

// Device power states as PortCls hands them over: 1 = D0 ... 4 = D3.
constexpr ULONG AdapterPowerD0 = 1;
constexpr ULONG AdapterPowerD3 = 4;

// The driver-wide performance values, one set for all adapters. Each
// adapter's Init sets them; the streaming engine reads them. With several
// devices the last start wins.
struct DriverPerformanceSettings {
    ULONG Param1;           // milliseconds of audio per render transfer
    ULONG Param2;           // render transfers in flight
    ULONG Param3;           // milliseconds of audio per capture transfer
    ULONG Param4;           // capture transfers in flight
    LONG DumpCaptureMode;   // the device key's "gDumpCapture"
};
extern DriverPerformanceSettings PerformanceSettings;

// Reads one direction's pair from the performance key. Returns -1 for a
// missing output, -2 for defaults out of range (outputs untouched), 1 when
// the query failed (defaults used), else the flags 2, 4, 8, 0x10 of values
// replaced or clamped.
LONG ReadPerformanceSettings(UCHAR capture, PULONG first, PULONG second, ULONG firstDefault, ULONG secondDefault);

class CUSBAudioAdapter : public IUSBAudioAdapter,
                         public IAdapterPowerManagement,
                         public IUSBAudioStreamMode,
                         public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioAdapter(PUNKNOWN outer);
    ~CUSBAudioAdapter() override;

    // IUSBAudioAdapter
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) override;
    STDMETHODIMP_(NTSTATUS) OpenStreams(ULONG capture, ULONG render, ULONG exclusive) override;
    STDMETHODIMP_(NTSTATUS) CloseStreams(ULONG capture, ULONG render) override;
    STDMETHODIMP_(NTSTATUS) RegisterMiniport(IUSBAudioWaveRT* miniport) override;
    STDMETHODIMP_(NTSTATUS) UnregisterMiniport(IUSBAudioWaveRT* miniport) override;
    STDMETHODIMP_(NTSTATUS) OpenStream(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits,
                                       ULONG rate) override;
    STDMETHODIMP_(void) CloseStream(UCHAR direction) override;
    STDMETHODIMP_(void) OnRenderPacket(PVOID address, ULONG length) override;
    STDMETHODIMP_(void) OnCapturePacket(PVOID address, ULONG length) override;
    STDMETHODIMP_(void) FlushRenderList() override;
    STDMETHODIMP_(void) FlushCaptureList() override;
    STDMETHODIMP_(void) OnRemove() override;
    STDMETHODIMP_(NTSTATUS) PropertyAudioLevel(PPCPROPERTY_REQUEST request) override;   // adapter_properties.cpp
    STDMETHODIMP_(NTSTATUS) PropertyJack(PPCPROPERTY_REQUEST request) override;         // adapter_properties.cpp
    STDMETHODIMP_(NTSTATUS) GetPinModes(ULONG pin, GUID* modes, PULONG count) override; // adapter_filter.cpp
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG rate) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateLimits(PULONG lowest, PULONG highest) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(UCHAR capture, PULONG lower, PULONG upper) override;
    STDMETHODIMP_(NTSTATUS) GetFilterDescriptor(FilterDescriptor* descriptor) override;   // adapter_filter.cpp
    STDMETHODIMP_(NTSTATUS) FreeFilterDescriptor(FilterDescriptor* descriptor) override;  // adapter_filter.cpp
    STDMETHODIMP_(NTSTATUS) StartStream(UCHAR direction, ULONG bufferBytes) override;
    STDMETHODIMP_(NTSTATUS) StopStream(UCHAR direction, ULONG unused) override;
    STDMETHODIMP_(NTSTATUS) GetDataPipe(UCHAR direction, PDRMFORWARD forward) override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // IUSBAudioStreamMode
    STDMETHODIMP_(NTSTATUS) ApplyStreamMode(USHORT mode) override;
    STDMETHODIMP_(ULONG) IsDsdSupported() override { return DsdSupported; }

    // ---- Feature-unit operations of the filter's nodes (adapter_properties.cpp) ----

    // The feature unit of a node of the registered miniport's filter, one
    // of its n logical channels (KS 0..n-1, USB 1..n), levels in KS units
    // (1/65536 dB, 0x80000000 minus infinity). A node without a feature
    // unit or a channel out of range: STATUS_INVALID_PARAMETER; the device
    // request's status otherwise. Channel -1 sets the volume of every
    // channel; mute takes -1..n-1 and always means the master channel.
    // PASSIVE_LEVEL.
    NTSTATUS GetVolume(ULONG node, LONG channel, PLONG level);
    NTSTATUS SetVolume(ULONG node, LONG channel, LONG level);
    NTSTATUS GetVolumeRange(ULONG node, LONG channel, PLONG minimum, PLONG maximum, PULONG step);
    NTSTATUS GetMute(ULONG node, LONG channel, PULONG mute);
    NTSTATUS SetMute(ULONG node, LONG channel, ULONG mute);

    // Used by the driver settings under SettingsMutex.
    void ApplyWaveFormat(ULONG format);
    NTSTATUS LockStreamsIfIdle(PBOOLEAN busy);
    void UnlockStreams();

    // ---- Streaming engine (engine.cpp), for the private control interface ----

    // Counted starts and stops of a direction; a device with both streaming
    // interfaces always runs both. PASSIVE_LEVEL.
    NTSTATUS StartEngine(UCHAR direction);
    NTSTATUS StopEngine(UCHAR direction);
    // A data completion found the device gone: the direction's thread ends by
    // itself and the next stop collects it. <= DISPATCH_LEVEL.
    void RequestThreadStop(UCHAR direction);

    // ---- For the route objects ----

    const StreamFormatInfo* GetStreamFormatInfo(UCHAR direction) { return &Engine(direction).FormatInfo; }
    const StreamFormatInfo* GetRequestedFormat(UCHAR direction) { return &Engine(direction).RequestedFormat; }
    ULONG GetTransferBytes(UCHAR direction) { return Engine(direction).TransferBytes; }
    // Milliseconds per transfer and transfers in flight the direction runs with.
    ULONG GetTransferMilliseconds(UCHAR direction) { return Engine(direction).MillisecondsPerTransfer; }
    ULONG GetTransfersInFlight(UCHAR direction) { return Engine(direction).TransfersInFlight; }
    ULONG GetSendPathDelay(UCHAR direction) { return Engine(direction).SendPathDelayMs; }
    PLIST_ENTRY GetPacketList(UCHAR direction, PKSPIN_LOCK* lock)
    {
        *lock = &Engine(direction).PacketListLock;
        return &Engine(direction).PacketList;
    }
    // A record unlinked from a packet list goes back here.
    void FreePacketRecord(PacketRecord* record) { ExFreeToNPagedLookasideList(&PacketLookaside, record); }
    UCHAR IsAmdWorkaround() const { return AmdWorkaround; }

    // ---- Transfer paths (render.cpp, capture.cpp), called from the USB
    // completions, the DPC and work items ----

    void RecordRenderCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, TransferContext* context,
                                ULONG framesCovered);
    void RecordCaptureCompletion(NTSTATUS status, ULONG bytes, ULONG startFrame, TransferContext* context,
                                 ULONG framesCovered);
    void OnFeedbackTransfer(NTSTATUS status, ULONG value, ULONG startFrame, TransferContext* context);
    void SubmitRenderTransfer(TransferContext* context);
    void IssueFeedbackRequest(PVOID buffer, TransferContext* context);
    void DrainCaptureCompletions();
    // IOCTL_ASIO_ARM_RINGS (PASSIVE_LEVEL): arms the buffer set's rings.
    void ArmAsioRings();
    // The end of a retry work item's routine.
    void ReleaseWorkItem() { WorkItemGuard.Release(); }
    void RunRenderThread();
    void RunCaptureThread();

    // ---- Private control interface (asiocontrol.cpp), PASSIVE_LEVEL ----

    // One "\asio" request of a handle; sets the IRP's Information. A handle
    // already cleaned up gets STATUS_FILE_CLOSED.
    NTSTATUS AsioDeviceControl(PIRP irp, AsioHandleState* handle);
    // A handle's cleanup (and its close): stops its stream, releases its
    // rings and gives up its ownership, down to ASIO_HANDLE_OPEN, and marks
    // it cleaned up.
    void AsioCleanup(AsioHandleState* handle);
    // The process that the rings are mapped into ended (its exit callout,
    // in its context): the owner's handle is unwound as its cleanup would,
    // wherever that handle lives on (duplicated or inherited).
    void OnRingProcessExit(HANDLE processId);
    NTSTATUS PrepareBuffers(const ASIO_PREPARE_REQUEST& request, ASIO_PREPARE_REPLY* reply);
    void ReleaseBuffers();
    // The rate an ASIO stream prepared now runs at: the fixed rate, or the
    // host's while the rate follows it (0 when there is none yet).
    ULONG AsioRate();
    NTSTATUS StartStreaming();
    void StopStreaming();
    // One record: its outputs, or the failure (STATUS_NO_MATCH for a tag or
    // rate the device lacks). QueryFormats answers such a record with
    // zeros and stops at any other failure.
    NTSTATUS QueryFormat(ASIO_FORMAT_QUERY* query);
    NTSTATUS QueryFormats(ASIO_FORMAT_QUERY* queries, ULONG count);

    // The registered miniport with a reference of the caller's, or NULL.
    IUSBAudioWaveRT* ReferenceMiniport();
    // The registered miniport once its stream of the direction admits data
    // access (BeginStreamAccess), else NULL. The stream guard it then holds
    // keeps the miniport until the caller's EndStreamAccess. <= DISPATCH_LEVEL.
    IUSBAudioWaveRT* BeginWaveStreamAccess(UCHAR direction);
    // The position of the direction's WaveRT stream; STATUS_DEVICE_NOT_READY
    // without a registered miniport. <= DISPATCH_LEVEL.
    NTSTATUS QueryWaveStreamPosition(UCHAR direction, PKSAUDIO_POSITION position);

    // The route objects and the ASIO stream's state.
    CAsioBufferSet& GetAsioBufferSet() { return AsioBufferSet; }
    CRenderInput& RenderInput(ULONG index)
    {
        return index == AsioRenderInput ? static_cast<CRenderInput&>(AsioInput) : static_cast<CRenderInput&>(WaveInput);
    }
    CWaveRenderSource& WaveSource() { return WaveRenderSource; }
    ULONG IsAsioStreaming() const { return AsioStreaming; }
    ULONG IsAsioActive() const { return AsioActive; }
    USHORT GetPreparedStreamMode() const { return PreparedStreamMode; }

    CRunDownGuard& RunDownGuard() { return Guard; }
    CUSBAudioCL& Usb() { return UsbAudio; }
    ULONG WaveFormat() const { return AdapterWaveFormat; }
    BOOLEAN IsRemoving() { return KeReadStateEvent(&RemovalEvent) != 0; }

    LIST_ENTRY SettingsLink;    // in CDriverSettings' adapter list while Flink is set
    // In the driver's list of adapters with rings mapped (asiocontrol.cpp),
    // from a successful prepare to the rings' release; RingProcessId is the
    // process they are mapped into. Both under that list's spin lock.
    LIST_ENTRY RingHolderLink;
    HANDLE RingProcessId;

    // Faults and tuning of this device's streams, set through the private
    // control interface by the owner of this device's ASIO stream only:
    // one-shot failed completions (exchanged with 0 where they are taken)
    // and the render lead in frames (0: computed). The render ring's pre-fill
    // override is its own (CSharedRing::SetPrefillFramesOverride).
    LONG InjectRenderError;
    LONG InjectCaptureError;
    volatile ULONG RenderTransferFramesOverride;

private:
    NTSTATUS ReadDeviceDword(PCWSTR name, PULONG value);
    void DecideControllerWorkaround();
    void ReadDsdSupport();
    NTSTATUS ChooseSampleRate();
    NTSTATUS WireRoutes();
    void SetAsioActive(ULONG active);
    void AsioUnwind(AsioHandleState* handle);
    void SetPreparedStreamMode(USHORT mode);
    LONG volatile* AsioOwner() { return AsioBufferSet.OwnerWord(); }
    friend class CAsioRequests;

    // Engine (engine.cpp).
    EngineDirectionState& Engine(UCHAR direction) { return direction ? CaptureEngine : RenderEngine; }
    void InitializeEngine();
    void TeardownEngine();
    bool HasBothInterfaces();
    bool IsExplicitFeedback();
    NTSTATUS StartEngineDuplex();
    NTSTATUS StopEngineDuplex();
    void EnterRestart();
    void LeaveRestart();
    NTSTATUS OpenInterface(UCHAR direction);
    void CloseInterface(UCHAR direction);
    void ResetRenderSlots(UCHAR direction);
    NTSTATUS StartStreamThread(UCHAR direction);
    bool WaitClockStable(UCHAR direction, ULONG timeoutMs);
    void RunDirection(UCHAR direction);
    NTSTATUS WaitFirstCompletion(UCHAR direction, ULONG timeoutMs);
    void StopStreamThread(UCHAR direction);
    void QuiesceDirection(UCHAR direction);
    void AddPacket(UCHAR direction, PVOID address, ULONG length);
    void FlushPacketList(UCHAR direction);
    void TraceCounts(const char* what, UCHAR direction);
    void AddPending(UCHAR direction);
    void ReleasePending(UCHAR direction);
    void FillRenderSilence(PVOID buffer, ULONG bytes);
    bool BackOffRecovery(UCHAR direction);
    void StopDirectionOnFault(UCHAR direction, const char* why);

    // Render path (render.cpp).
    void RenderLoop();
    void RecoverRender();
    void RePrimeRender(bool forStart);
    bool CreateRenderContexts();
    void FreeRenderContexts();
    ULONG SizeRenderTransfer(TransferContext* context, bool firstCompletionSeen);
    void PrepareAheadLocked(TransferContext* context);
    void ForgetRenderSizesLocked();
    void PutBackRenderContext(TransferContext* context);
    void GiveUpRenderSubmission();
    void SendRenderContext(TransferContext* context);
    void ProcessRenderCompletion(TransferContext* context);
    void ReturnRenderContext(TransferContext* context);
    PIO_WORKITEM AllocateRetryWorkItem();
    void ReleaseFeedbackPending();
    void GiveUpFeedbackRequest(PVOID buffer, TransferContext* context);
    void SetRenderFeedback(ULONG value);
    void WaitImplicitPriming(bool bounded);
    bool PrimeImplicitSizes(ULONG capturedBytes);
    ULONG ImplicitPrimingSteps();
    void SetImplicitBalance(LONG frames);
    void FoldSurplusBefore(ULONG frame);
    void HoldSurplus(LONG frames, ULONG frame);
    void DumpRenderBuffer(const UCHAR* buffer, ULONG bytes);
    bool RenderInputPaced(ULONG index);
    void SignalAsioRenderFailure();

    // Capture path (capture.cpp).
    void RecoverCapture();
    void SubmitCaptureTransfer(PVOID buffer, TransferContext* context);
    void ProcessCaptureCompletion(TransferContext* context);
    void DeliverCapture(TransferContext* context);
    void GiveUpCaptureTransfer(PVOID buffer, TransferContext* context);

    // Completion bookkeeping of both directions (engine.cpp).
    void RecordCompletion(TransferContext* context, NTSTATUS status, ULONG bytes, ULONG startFrame,
                          ULONG framesCovered);
    NTSTATUS CheckCompletionTiming(EngineDirectionState& e, TransferContext* context, const char* direction);

    TransferContext* AllocateContext();

    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT FunctionalDevice;
    CRegKeyHolder DeviceKey;
    CRunDownGuard Guard;
    CUSBAudioCL UsbAudio;
    IUSBAudioWaveRT* Miniport;  // registered WaveRT miniport, not referenced; under MiniportLock
    KSPIN_LOCK MiniportLock;
    ULONG AdapterPowerState;
    UCHAR AmdWorkaround;
    CUSBStringDescriptor SerialNumber;

    // ---- Streaming engine state ----
    ULONG SampleRate;           // fixed rate in Hz, 0 = follows the host
    ULONG CurrentRate;          // host-chosen rate while SampleRate is 0
    ULONG AdapterWaveFormat;
    KEVENT RemovalEvent;
    KMUTEX EngineMutex;
    LONG RestartWord;           // 0 free, 1 a start or stop runs, 2 the render path re-primes
    EngineDirectionState RenderEngine;
    EngineDirectionState CaptureEngine;
    NPAGED_LOOKASIDE_LIST TransferContextLookaside;
    NPAGED_LOOKASIDE_LIST PacketLookaside;

    // Render path.
    KSEMAPHORE RenderSlotSemaphore;     // render transfers RenderLoop may start
    KSEMAPHORE FeedbackSlotSemaphore;   // feedback requests RenderLoop may start
    LONG RenderSlotsOpened;             // interlocked: RenderSlotSemaphore has its counts
    LONG RenderSlotCount;               // the counts it gets: param2, at most the contexts made
    KEVENT FeedbackEnabledEvent;
    KEVENT FeedbackIdleEvent;           // initially signalled: FeedbackPending is 0
    LONG FeedbackPending;               // under FeedbackPendingLock
    KSPIN_LOCK FeedbackPendingLock;
    LIST_ENTRY RenderContextList;       // free render contexts, under RenderContextListLock
    KSPIN_LOCK RenderContextListLock;
    // Submissions are carried out one at a time, so a transfer's size and
    // its layout in SendData see the same pattern position and feedback
    // fraction. A submitter that finds one running leaves its request here
    // for the running one. Under RenderContextListLock.
    ULONG RenderSendActive;
    ULONG RenderSendRequests;
    ULONG RenderContextCount;           // made by the render thread
    // Host-controller workaround: contexts are sized one or more turns
    // before they are sent, in the order they are sent; the cursor is where
    // the render record's packet plan will stand after every context sized
    // so far. Under RenderContextListLock; not valid after a (re)start.
    RenderSizeCursor RenderCursor;
    UCHAR RenderCursorValid;
    LONG ImplicitFrameBalance;          // under BalanceLock: captured minus nominal frames not yet used
    // Under BalanceLock: the surplus of the capture blocks that completed at
    // bus frame SurplusFrame, held back from render transfers sized at that
    // same frame. Render and capture complete at once on different
    // processors; without this the transfer sized at a frame would carry
    // that frame's block or not, by which completion ran first, and the
    // blocks would reach the device at no fixed distance from their capture.
    LONG PendingSurplus;
    ULONG SurplusFrame;
    UCHAR SurplusHeld;
    // Under BalanceLock: set from the priming's end (or the run) until a
    // render transfer is first sized from the balance. Meanwhile the newest
    // block that completed before a frame stands in for the older ones
    // (render transfers longer than a capture transfer leave them out), and
    // that frame is the sizing's, not whichever completion ran first.
    UCHAR SurplusStandIn;
    KSPIN_LOCK BalanceLock;
    volatile ULONG RenderSizingFrame;   // bus frame of the render completion that sizes the next transfer
    ULONG PrimingActive;                // under PrimingLock
    ULONG PrimingIndex;
    ULONG PrimingSteps;
    KSPIN_LOCK PrimingLock;
    KEVENT PrimingDoneEvent;

    // Capture path.
    KSEMAPHORE CaptureSlotSemaphore;    // capture transfers CaptureThread may start
    LIST_ENTRY CaptureCompletionList;   // under CaptureCompletionListLock
    // Under CaptureCompletionListLock: one caller is delivering the list's
    // blocks (a completion at DISPATCH_LEVEL, or CaptureCompletionDpc);
    // others only append.
    ULONG CaptureDraining;
    // The bus frame the ASIO rings were armed at: the ASIO capture output
    // takes blocks that completed at a later frame, whichever of the arm
    // and a capture completion of that frame ran first. Lock-free stores
    // and loads; RingsArmFrameValid without a bus time.
    volatile ULONG RingsArmFrame;
    volatile ULONG RingsArmFrameValid;
    KSPIN_LOCK CaptureCompletionListLock;
    KDPC CaptureCompletionDpc;
    // Held by every queued retry work item, so the engine outlives them.
    CRunDownGuard WorkItemGuard;

    // Seams of engine.h, NULL until the route objects and the buffer set
    // are wired in.
    IEngineRenderInput* RenderInputs[RenderInputCount];
    IEngineCaptureOutput* CaptureOutputs[CaptureOutputCount];
    IEngineAsioBuffers* AsioBuffers;

    USHORT PreparedStreamMode;
    ULONG DsdSupported;
    KMUTEX ControlMutex;
    KMUTEX RateMutex;
    UCHAR RenderOnly;
    KMUTEX StreamOpenMutex;
    ULONG CaptureOpenCount;     // under StreamOpenMutex
    ULONG RenderOpenCount;      // under StreamOpenMutex
    ULONG ExclusiveOpen;        // under StreamOpenMutex
    ULONG AsioActive;           // under EngineMutex

    // ---- ASIO stream (asiocontrol.cpp); AsioOwner is the buffer set's
    // owner word ----
    CAsioBufferSet AsioBufferSet;
    ULONG AsioStreaming;        // under ControlMutex: from StartStreaming to StopStreaming
    AsioHandleState* OwnerHandle;   // under ControlMutex: the handle holding AsioOwner, else NULL

    // ---- Route objects (routes.h), wired by Init; declared after what
    // they use, so they are destroyed first ----
    CAsioEngineBuffers AsioEngineBuffers;
    CAsioRenderSource AsioRenderSource;
    CWaveRenderSource WaveRenderSource;
    CAsioRenderInput AsioInput;
    CWaveRenderInput WaveInput;
    CCaptureOutput AsioOutput;
    CCaptureOutput WaveOutput;
    CAsioCaptureSink AsioSink;
    CWaveCaptureSink WaveSink;
};

NTSTATUS CreateUSBAudioAdapter(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS flags);

// The driver-wide settings object, owned by the driver entry.
CDriverSettings* DriverSettings();
