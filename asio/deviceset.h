// CDeviceSet: the ASIO driver object's opened devices, answered for as one
// device (channel counts, sample format, rate range, latency) and driven
// member by member, the earlier members undone when a later one fails.
// The driver fills it with exactly the device that "selected" names; the
// operations are written over the whole list all the same.
//
// Owner: CItfAsioDriver (its deviceSet member). Channels are numbered across
// the set: the inputs of device 0, then those of device 1, and so on;
// outputs likewise. A device's position in the set is its device index.
//
// Locks: lock (critical section) is held by every operation for its whole
//   run, including the requests it makes of the members. In the driver's
//   order it comes after DeviceAccessMutex and engineSection and before each
//   member's ioLock; no operation takes a driver lock. WaitInput is the one
//   exception: it does not hold lock while a member waits for its data
//   event, so that the host's queries are not held up for a period (or for
//   good, when the kernel stopped the stream without raising an error).
//   Membership and period buffers change only while no stream runs, and the
//   streaming thread alone reads and fills the period buffers while one
//   does.
// Threads: the host's threads, the settings thread, the window thread and
//   the streaming thread.
#pragma once

#include <vector>

#include <windows.h>

#include "guards.h"
#include "streamdevice.h"

// A channel of the set: the device it lives on and its number there.
struct ChannelRef {
    DWORD device;
    DWORD channel;
};

struct RateRange {
    DWORD lowest;
    DWORD highest;
};

class CDeviceSet {
public:
    CDeviceSet();
    ~CDeviceSet();
    CDeviceSet(const CDeviceSet&) = delete;
    CDeviceSet& operator=(const CDeviceSet&) = delete;

    // ---- Membership ----
    // Opens, acquires and reads a new stream device and appends it. FALSE,
    // with the set unchanged and the new device closed again, when any step
    // fails.
    BOOL AddDevice(const WCHAR* controlPath, const WCHAR* instanceId, const WCHAR* description);
    // Deletes every member: closing a member's handle makes the kernel stop
    // its stream, release its rings and give up ownership.
    void Clear();
    DWORD GetDeviceCount();
    // The member at index, or null. For the streaming thread's copies only,
    // between OpenStream and CloseStream (see the lock notes above).
    CStreamDevice* GetDevice(DWORD index);

    // ---- Aggregates of the members' loaded information ----
    DWORD GetInputCount();
    DWORD GetOutputCount();
    DWORD GetBitsPerSample();       // smallest; 32 for an empty set
    // The same for each direction alone (over the members with channels of
    // it; the set's smallest when none has).
    DWORD GetInputBitsPerSample();
    DWORD GetOutputBitsPerSample();
    DWORD IsFloat();                // 1 when every member is float (and for an empty set)
    DWORD IsDsdSupported();         // 1 when every member supports DSD; 0 for an empty set
    // The rates every member accepts; {0, 0} when they share none,
    // {0, 0xFFFFFFFF} for an empty set.
    RateRange GetRateRange();
    // Throws std::out_of_range (empty text) for a channel beyond the set.
    ChannelRef MapChannel(bool isInput, DWORD channel);
    // The member's name of the channel (32 bytes); throws as MapChannel.
    void GetChannelName(bool isInput, DWORD channel, char* name);

    // ---- Requests to every member in order ----
    BOOL SetSampleRate(DWORD rate);                 // stops at the first failure; FALSE for an empty set
    BOOL IsAlive();                                 // IOCTL_ASIO_NOP
    // FALSE when a query fails; else TRUE with on = FALSE at the first member
    // that is off. FALSE for an empty set.
    BOOL IsPowered(BOOL* on);
    // The largest input and output latency (frames) for a buffer of frames.
    BOOL GetLatencies(DWORD frames, DWORD* input, DWORD* output);
    // The same for buffers sent with that render lead share, for a host that
    // does or does not call outputReady.
    BOOL GetLatencies(DWORD frames, DWORD bufferPercent, BOOL outputReady, DWORD* input, DWORD* output);
    // IOCTL_ASIO_PREPARE_BUFFERS; a failure releases the members prepared
    // before it, last first.
    BOOL OpenStream(DWORD periods, DWORD frames, DWORD bytesPerSample, DWORD captureEnable, DWORD renderEnable,
                    DWORD bufferPercent, WORD streamMode, WORD formatTag);
    // Each direction with its own sample size.
    BOOL OpenStream(DWORD periods, DWORD frames, DWORD inputBytesPerSample, DWORD outputBytesPerSample,
                    DWORD captureEnable, DWORD renderEnable, DWORD bufferPercent, WORD streamMode, WORD formatTag);
    BOOL CloseStream();
    // Every member's rings made again as they were last prepared (after a
    // rate change, with the stream stopped).
    BOOL PrepareStreamAgain();
    // IOCTL_ASIO_START; a failure stops the members started before it, last first.
    BOOL Start();
    // TRUE once after a start at which a member's kernel learnt another send
    // path delay: the latencies read before it are stale.
    BOOL TakeLatencyChange();
    BOOL Stop();
    BOOL BeginStreaming();                          // IOCTL_ASIO_ARM_RINGS
    // TRUE when some member's kernel error flag is up; FALSE as soon as a
    // query fails, and for an empty set.
    BOOL HasErrors();
    BOOL CancelIo();
    void ClearBuffers();
    // Aligns every member on the smallest of their sample positions.
    BOOL SyncSamplePosition();
    // CStreamDevice::NoteFirstPeriod on every member: TRUE when a count
    // changed, so that the host is told its latencies moved.
    BOOL NoteFirstPeriod(DWORD bufferFrames);

    // ---- Ring access for the streaming thread ----
    BOOL ResetInputPeriod(DWORD period);
    // ReadPeriodReady when every member has its period; ReadPeriodStopped or
    // ReadPeriodError at once from the first member that answers it.
    DWORD WaitInput(DWORD period, HANDLE stopEvent);
    BOOL WriteOutput(DWORD period);
    // Whole output periods every member's render ring has room for now.
    DWORD FreeOutputPeriods();

private:
    CCritSecHolder lock;
    std::vector<CStreamDevice*> devices;        // owned, in the order added
    BOOL latencyChanged = FALSE;                // under lock: set by each Start
};
