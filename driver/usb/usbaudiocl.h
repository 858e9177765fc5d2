// CUSBAudioCL: the USB Audio Class 1.0/2.0 device object of the driver. It
// adds the audio class to CUSBCL: it validates and reads the Audio Control
// and Audio Streaming descriptors, builds the entity list (entities.h) and
// one StreamingInterface record per streaming interface, chooses the render
// and capture interfaces, decides whether render transfers are paced by
// implicit feedback, selects the configuration, and turns stream formats
// into alternate settings, sampling frequencies and packet sizes.
//
// The adapter holds one CUSBAudioCL for the device's whole life: construct,
// Start, SelectConfiguration, then the format, transfer and control
// operations, then destroy. Start and SelectConfiguration run once.
//
// Every descriptor pointer here and in the records points into
// ConfigurationDescriptor, which CUSBCL keeps for the device's life and
// which ValidateConfigurationDescriptor has checked before any parser runs.
// The entity list, the streaming records and their alternate arrays, and
// RenderNode, CaptureNode and ImplicitFeedbackMode are built by Start and
// never change afterwards, so they are read without locks.
//
// Locks:
//   FeedbackLock (per StreamingInterface, in-stack queued spin lock) guards
//     AppliedFeedback and LatestFeedback. A leaf after the driver's other
//     locks: nothing is acquired or called while it is held.
//   CopyLock (in-stack queued spin lock) guards CopiedTransfers, the render
//     transfers in flight of a length-prefixed device. A leaf as well.
//   CUSBAudioCL adds no other lock. Its callers run one selection per
//   direction at a time (the streaming engine holds EngineMutex);
//   SelectAlternate and FindPipe take CUSBCL's InterfaceMutex, never under
//   FeedbackLock.
// IRQL:
//   PASSIVE_LEVEL: constructor, destructor, Start, SelectConfiguration, the
//     parsers, BindPipes, FindAlternateSetting, SelectStreamingFormat,
//     SetClockFrequency, IsSampleRateSupported, the rate-range and
//     capability queries, SendEntityRequest and every entity request, the
//     volume and mute operations, IsClockStable, SetStreamMode and
//     RestoreStreamMode; BuildDataRanges, BuildFilterDescriptor,
//     FreeFilterDescriptor and the descriptor dumps.
//   Any IRQL: IsAudio20, IsCommonClock, FindEntity, CheckPipeInterval,
//     CountTerminals, GetTerminalNodeType,
//     GetCurrentAlternateSetting, GetNominalFeedback, GetStreamMode;
//     OnTransferComplete, SendData, RecvData and RecvFeedback at
//     <= DISPATCH_LEVEL.
#pragma once

#include <wdm.h>
#include <drmk.h>
#include <usb.h>
#include <usbdlib.h>

#include "entities.h"
#include "kutil.h"
#include "quirks.h"
#include "usbaudiocl_packet.h"
#include "usbcl.h"
#include "validate.h"

// Descriptor pointers of one alternate setting, each NULL when absent.
struct AlternateSetting {
    const USB_INTERFACE_DESCRIPTOR* Interface;
    const USB_ENDPOINT_DESCRIPTOR* DataEndpoint;
    const UCHAR* AsGeneral;         // CS_INTERFACE, AS_GENERAL
    const UCHAR* FormatType;        // CS_INTERFACE, FORMAT_TYPE
    const UCHAR* CsEndpoint;        // CS_ENDPOINT, EP_GENERAL after the data endpoint
    const USB_ENDPOINT_DESCRIPTOR* FeedbackEndpoint;
};

// One Audio Streaming interface. Allocated zero-filled; owned by CUSBAudioCL.
struct StreamingInterface {
    StreamingInterface* Next;
    UCHAR InterfaceNumber;
    UCHAR Direction;                // 1 IN (capture), 0 OUT (render)
    ULONG AlternateCount;           // settings 0 .. AlternateCount - 1
    ULONG CurrentAlternate;         // 0: the zero-bandwidth setting, stream closed
    AlternateSetting* Alternates;   // AlternateCount entries
    CUSBAudioTerminal* Terminal;    // named by bTerminalLink of alternate setting 1
    PUSBD_PIPE_INFORMATION DataPipe;        // of the current alternate, or NULL
    ULONG BytesPerFrame;
    ULONG NominalPacketBytes;
    ULONG MinimumPacketBytes;
    ULONG MaximumPacketBytes;
    UCHAR ShortPacketAllowed;
    PUSBD_PIPE_INFORMATION FeedbackPipe;    // of the current alternate, or NULL
    ULONG AppliedFeedback;          // 16.16 frames per (micro)frame; under FeedbackLock
    ULONG LatestFeedback;           // 16.16; under FeedbackLock
    KSPIN_LOCK FeedbackLock;
    ULONG LastFeedbackPacket;       // 16.16, the last feedback packet read
    ULONG FeedbackFraction;         // below 0x10000, carried between explicit-feedback transfers
    ULONG SampleRate;               // of the last plain format selection
    USHORT StreamMode;              // last sent by SetStreamMode; 0 PCM
};

struct SelectedFormat;
struct DataRangeList;
struct FilterDescriptor;

// Where the render record's packet plan stands for the next transfer: the
// explicit plan's fraction and the pattern plan's position.
struct RenderSizeCursor {
    ULONG FeedbackFraction;
    ULONG PatternPosition;
};

class CUSBAudioCL : public CUSBCL {
public:
    CUSBAudioCL();
    ~CUSBAudioCL() override;

    // ---- Transfers (usbaudiocl_transfer.cpp) ----

    // Capture packets outside the minimum and maximum packet bytes make a
    // transfer fail with STATUS_UNEXPECTED_IO_ERROR.
    NTSTATUS OnTransferComplete(NTSTATUS status, URB* urb, UsbTransfer* record) override;
    // The nominal feedback value of a direction: 16.16 frames per frame at
    // full speed, per microframe at high speed. 0 without a record.
    ULONG GetNominalFeedback(UCHAR direction);

    // ---- Isochronous data and feedback (usbaudiocl_stream.cpp) ----

    // One isochronous OUT transfer of bytes (whole frames) on the render data
    // pipe, from systemAddress or else the MDL, paced by implicit feedback,
    // AppliedFeedback or the rate's pattern; PatternPosition and
    // FeedbackFraction advance by its packets. On success the callback runs
    // once with the audio bytes. STATUS_NOT_SUPPORTED without a render data
    // pipe; STATUS_INVALID_PARAMETER for input no packet plan can carry.
    // The streaming engine keeps this and GetRenderTransferSize under its
    // render lock.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS SendData(PVOID systemAddress, PMDL mdl, ULONG bytes, ULONG milliseconds, UsbTransferCallback callback,
                      void* context);
    // One isochronous IN transfer on the capture data pipe (CUSBCL's layout).
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS RecvData(PVOID buffer, ULONG bytes, UsbTransferCallback callback, void* context);
    // Reads the render feedback endpoint; the callback gets (status, the
    // averaged 16.16 value or 0, start frame, context, 0) exactly once.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS RecvFeedback(PVOID buffer, ULONG bytes, UsbTransferCallback callback, void* context);
    // The feedback IRP's completion: parses, calls back, recycles URB,
    // record and IRP. Returns STATUS_MORE_PROCESSING_REQUIRED.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    NTSTATUS _RecvFeedbackCompletionRoutine(PDEVICE_OBJECT device, PIRP irp, UsbTransfer* record);
    // The bytes SendData will lay out over the next milliseconds at this
    // feedback value (explicit) or pattern position; nothing moves.
    ULONG GetRenderTransferSize(ULONG milliseconds, ULONG feedback);
    // The same for a transfer sent after others sized before it: cursor
    // starts as GetRenderSizeCursor() while nothing is sized ahead, and each
    // prediction moves it on as that transfer's layout will move the
    // render record, so transfers sized in a row and sent in that order at
    // their feedback values get exactly the bytes their layouts carry.
    RenderSizeCursor GetRenderSizeCursor();
    ULONG PredictRenderTransferSize(ULONG milliseconds, ULONG feedback, RenderSizeCursor* cursor);
    // The feedback value the next explicit layout uses (under FeedbackLock).
    void SetAppliedFeedback(ULONG feedback);
    // Bytes of 4 ms of render feedback packets; 0 without a feedback pipe.
    ULONG GetFeedbackTransferSize();
    // Where protected content of a direction goes: {0, TargetDevice, no
    // file object, the data pipe's handle}. STATUS_UNSUCCESSFUL, with the
    // record untouched, without a record or a data pipe for the direction.
    NTSTATUS GetDataPipe(UCHAR direction, PDRMFORWARD forward);
    // A device whose render packets carry a length prefix is sent a copy of
    // each transfer's data, made at submission. Frames written into the
    // transfers in flight afterwards (capture-paced render inputs) reach
    // the device only through this: it copies the data of every such
    // transfer in flight again. Nothing for other devices.
    _IRQL_requires_max_(DISPATCH_LEVEL)
    void RefreshRenderCopies();

    // ---- Start and configuration (usbaudiocl_start.cpp) ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual NTSTATUS Start(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice, ULONG irpCount);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual NTSTATUS SelectConfiguration();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual NTSTATUS EnumerateStreamingInterfaces();
    _IRQL_requires_max_(PASSIVE_LEVEL)
    virtual NTSTATUS ParseStreamingInterface(StreamingInterface* node);

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ParseEntities(const UCHAR* header);
    // Data and feedback pipes of every record's current alternate.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BindPipes();
    // Clamps an isochronous pipe's Interval to what the driver schedules;
    // STATUS_UNSUCCESSFUL when it changed it.
    NTSTATUS CheckPipeInterval(PUSBD_PIPE_INFORMATION pipe);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    USBD_INTERFACE_LIST_ENTRY* CreateAudioInterfaceList(LONG* count);

    BOOLEAN IsAudio20() const { return Audio20; }
    bool IsCommonClock();
    // The first entity whose descriptor byte 3 (its ID) equals id, or NULL.
    CUSBAudioEntity* FindEntity(ULONG id);

    // The render- and capture-pacing condition shared with the streaming
    // engine and SendData.
    bool IsImplicitFeedback();
    // The record of a direction (non-zero: capture), or NULL.
    StreamingInterface* GetNode(UCHAR direction) const { return direction ? CaptureNode : RenderNode; }
    // The clock of a record's terminal (2.0), NULL in 1.0 mode and when the
    // terminal names no clock.
    static CUSBAudioClockEntity* GetClock(const StreamingInterface* node);

    // ---- Formats and rates (usbaudiocl_format.cpp) ----

    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS FindAlternateSetting(StreamingInterface* node, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                  ULONG* outChannels, ULONG* outContainerBits, ULONG* outAlternate);
    // Plain variant.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG milliseconds, ULONG* outChannels, ULONG* outContainerBits,
                                   ULONG* outMaxTransferBytes);
    // Implicit-feedback variant.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SelectStreamingFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                                   ULONG milliseconds, ULONG* outChannels, ULONG* outContainerBits,
                                   ULONG* outNominalTransferBytes, LONG* outLowerFrameDeviation,
                                   LONG* outUpperFrameDeviation, ULONG* outMaxTransferBytes);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetClockFrequency(ULONG rate);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS IsSampleRateSupported(ULONG rate);
    // The lowest rate every streaming interface offers.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS FindCommonSampleRate(ULONG* rate);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetSampleRateRangeFromFormats(StreamingInterface* node, ULONG* lower, ULONG* upper);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetSampleRateRangeFromClock(StreamingInterface* node, ULONG* lower, ULONG* upper);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetFormatCapabilities(UCHAR direction, USHORT formatTag, ULONG rate, ULONG* outChannels,
                                   ULONG* outContainerBits);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetStreamCapabilities(UCHAR direction, ULONG* maxChannels, ULONG* minContainerBits,
                                   ULONG* maxContainerBits, ULONG* minRate, ULONG* maxRate);
    ULONG GetCurrentAlternateSetting(UCHAR direction);

    // ---- Class requests (usbaudiocl_control.cpp) ----

    // One Audio Control class request to an entity: wValue = selector << 8 |
    // channel, wIndex = entity << 8 | the Audio Control interface. A GET
    // reply shorter than length fails with STATUS_DEVICE_PROTOCOL_ERROR
    // unless returned is given; then *returned counts the bytes that came.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SendEntityRequest(UCHAR requestType, UCHAR request, UCHAR selector, UCHAR channel, UCHAR entity,
                               USHORT length, void* data, ULONG* returned = nullptr);
    // A class request to the default pipe (interface or endpoint recipient)
    // that reports the bytes of an IN data stage.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS ClassRequest(UCHAR requestType, UCHAR request, USHORT value, USHORT index, USHORT length, void* data,
                          ULONG* returned);

    // ---- Controls, clock validity and stream mode (usbaudiocl_mode.cpp) ----

    // Mute (one byte, non-zero muted) and volume (1/256 dB) of a feature
    // unit's channel, 0 the master. A null unit: STATUS_INVALID_PARAMETER; a
    // control the channel lacks: STATUS_NOT_SUPPORTED; both with nothing
    // sent. The GET outputs are 0 unless the request succeeds.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR* mute);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetMute(CUSBAudioFeatureUnit* unit, UCHAR channel, UCHAR mute);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT* volume);
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetVolume(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT volume);
    // 2.0: the first subrange of one RANGE request (none at all fails with
    // STATUS_DEVICE_PROTOCOL_ERROR); 1.0: GET_MIN, GET_MAX, GET_RES, the
    // first failure returned with the values read before it kept and the
    // rest 0.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS GetVolumeRange(CUSBAudioFeatureUnit* unit, UCHAR channel, SHORT* minimum, SHORT* maximum,
                            USHORT* resolution);
    // Whether the clock of a direction's record (non-zero: capture) is
    // valid. 1.0: true without a request; 2.0: false without a record or a
    // clock.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    bool IsClockStable(UCHAR direction);
    // The vendor stream-mode request (0 PCM, 1 native DSD) to every
    // streaming interface in list order; each record keeps the mode its
    // interface last accepted, and the first failure ends the loop. Only
    // while no stream is open.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS SetStreamMode(USHORT mode);
    // Sends every record's stored mode again (after a return to full power).
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS RestoreStreamMode();
    // The first record's mode, 0 without records. Any IRQL.
    USHORT GetStreamMode() const;

    // ---- Data ranges and filter descriptor (usbaudiocl_filter.cpp) ----

    // The KSDATARANGE_AUDIO list of one streaming interface (filterdesc.h).
    // Alternates that cannot stream are skipped; only a NULL node
    // (STATUS_INVALID_PARAMETER) or an exhausted pool fails.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BuildDataRanges(StreamingInterface* node, DataRangeList* list);
    // The wave format (WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT) under which
    // FindAlternateSetting can open the alternate, whatever the rate; 0 when
    // it can open it under none (raw data, A-law, mu-law, several formats at
    // once, no data endpoint).
    static USHORT AlternateWaveFormat(const AlternateSetting& alt, BOOLEAN audio20);
    // Fills a zeroed or released record: both range lists, the pins, nodes
    // and connections. On failure the record is released before returning.
    _IRQL_requires_max_(PASSIVE_LEVEL)
    NTSTATUS BuildFilterDescriptor(FilterDescriptor* record);
    // Frees every block of the record and zeroes it; a second call does nothing.
    void FreeFilterDescriptor(FilterDescriptor* record);
    // The pin count: input and output terminals.
    ULONG CountTerminals();
    // The node type of a USB Audio terminal type, NULL for USB and vendor
    // types and the undefined type of each group.
    static const GUID* GetTerminalNodeType(USHORT terminalType);
    // Detail traces of every pin, node and connection, and of one chain.
    void DumpFilterDescriptor(const FilterDescriptor* record);
    void DumpChain(const LIST_ENTRY* head, const char* label);

    // ---- State ----

    ULONG FixedSampleRate;          // last passed to SetClockFrequency; 0 = follow the host
    UCHAR ExtraPacketQuirk;
    const SamplePatternRow* PatternRow;     // of the render rate
    ULONG PatternPosition;          // next entry of PatternRow
    ULONG ServiceInterval;          // (micro)frames per render packet; 1 after construction
    UCHAR Audio20;
    const USB_INTERFACE_DESCRIPTOR* AudioControlInterface;
    const UCHAR* AudioControlHeader;
    AudioFunction Function;         // the function Start drives, as the validator saw it
    CUSBAudioEntity* Entities;      // owned, descriptor order
    ULONG StreamingCount;
    StreamingInterface* StreamingInterfaces;    // owned, interface-number order
    StreamingInterface* RenderNode;             // first OUT record, not owning
    StreamingInterface* CaptureNode;            // first IN record, not owning
    UCHAR ImplicitFeedbackMode;
    UCHAR FeedbackEndpointRejected;
    // The quirk table's row for the device (never NULL after Start).
    const UsbDeviceQuirk* Quirk;
    // Render transfers in flight whose URB carries a copy of their data
    // (UsbTransfer::CopyLink), under CopyLock: a leaf spin lock, taken in
    // SendData, in the completion's OnTransferComplete and in
    // RefreshRenderCopies, with nothing acquired while it is held.
    LIST_ENTRY CopiedTransfers;
    KSPIN_LOCK CopyLock;

private:
    // The end of the Audio Control class-specific block that header opens.
    const UCHAR* ClassSpecificEnd(const UCHAR* header) const;
    const UCHAR* ConfigurationEnd() const;
    // The next interface descriptor after p, or the configuration's end.
    const UCHAR* NextInterfaceOrEnd(const UCHAR* p) const;
    // The first descriptor of type (and subtype, when not -1) in [from, end).
    const UCHAR* FindDescriptor(const UCHAR* from, const UCHAR* end, UCHAR type, LONG subtype) const;
    void ClassifyEndpoints(AlternateSetting* alt, const UCHAR* end);
    bool IsAlternateSchedulable(UCHAR number, ULONG alternate, const USB_INTERFACE_DESCRIPTOR* setting,
                                const UCHAR* end);
    bool IsDataIntervalStreamed(UCHAR number, ULONG alternate, const USB_ENDPOINT_DESCRIPTOR* data);
    bool IsDataIntervalRefused(UCHAR number, ULONG alternate, const USB_INTERFACE_DESCRIPTOR* setting,
                               const UCHAR* end);
    bool IsAsyncRenderWithoutFeedback();
    // Takes a render transfer off CopiedTransfers (when it is on it).
    void ForgetCopiedTransfer(UsbTransfer* record);
    void FreeLists();

    // Format selection (usbaudiocl_format.cpp).
    NTSTATUS SelectFormat(UCHAR direction, USHORT formatTag, ULONG channels, ULONG bits, ULONG rate,
                          ULONG milliseconds, bool implicit, SelectedFormat* result);
    BOOLEAN Uac2AlternateQualifies(const AlternateSetting& alt, USHORT formatTag, ULONG* channels,
                                   ULONG* containerBits, ULONG* resolution);
    NTSTATUS Uac1AlternateQualifies(StreamingInterface* node, ULONG index, USHORT formatTag, ULONG rate,
                                    BOOLEAN* qualifies, ULONG* channels, ULONG* containerBits, ULONG* resolution);
    // Asks a 1.0 capture endpoint which rate it runs at in alternate index;
    // the previous setting is selected again and the pipes bound again.
    NTSTATUS ProbeEndpointRate(StreamingInterface* node, ULONG index, ULONG rate, BOOLEAN* matches);
    // Whether one streaming interface can run at the rate: its clock (2.0)
    // or one of its alternates' formats (1.0).
    bool NodeOffersRate(StreamingInterface* node, ULONG rate);
};

