// The kernel driver's devices as user mode finds them. CDeviceList walks the
// KSCATEGORY_AUDIO device interfaces, keeps those of the service
// "QVFL7AUDIO" whose path carries the driver's reference text and that
// answer its private control interface, and holds one CDeviceEntry for each,
// in name order. A CDeviceEntry records what a program shows and picks a
// device by, and sends the one-shot requests of the control panel, each on a
// handle of its own.
//
// Owners: the ASIO driver object (to choose and open its device) and the
// control panel's dialog (rebuilt on every refresh). Entries never change
// after Init, and no handle stays open between requests.
//
// Results are Win32 BOOLs with the reason in GetLastError(); the two getters
// answer 0 on any failure. Everything the kernel returns is checked for its
// exact size before it is used.
//
// Threads: any; nothing inside is shared, and the kernel driver serialises
// the requests. Callers hold DeviceAccessMutex where a request must be
// atomic with a settings change.
#pragma once

#include <vector>

#include <windows.h>

#include "../driver/asioctl.h"

struct _SP_DEVINFO_DATA;

// The reference name of the driver's WaveRT subdevice: the text by which
// user mode recognises the driver's audio interfaces.
constexpr const WCHAR* AsioReferenceString = WTEXT("{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}");
// SPDRP_SERVICE of the driver's devices, compared case-sensitively.
constexpr const WCHAR* KernelServiceName = WTEXT("QVFL7AUDIO");
// Appended to the interface path cut before the reference text.
constexpr const WCHAR* AsioControlFileName = WTEXT("\\asio");

constexpr DWORD DevicePathChars = 260;          // instanceId, controlPath
constexpr DWORD DeviceTextChars = 128;          // description, name

class CDeviceEntry {
public:
    CDeviceEntry();

    // Fills the entry and queries the device: control path (interfacePath
    // followed by "\asio"), rate range, DSD support, serial-number name and
    // USB speed. FALSE when a request fails or a text does not fit: an
    // instance ID or control path that would need cutting (a cut one names
    // another device) or a name of 128 characters or more. A description
    // only labels the device and is cut to fit.
    BOOL Init(const WCHAR* interfacePath, const WCHAR* description, const WCHAR* instanceId);

    // The carriers of every request: CreateFileW on controlPath, one
    // synchronous DeviceIoControl, CloseHandle; GetLastError() keeps the
    // request's error after the close.
    BOOL DeviceIoctl(DWORD code, const void* in, DWORD inSize, void* out, DWORD outSize, DWORD* bytesReturned);
    // Without input; TRUE only when exactly `size` bytes came back.
    BOOL DeviceIoctlRead(DWORD code, void* out, DWORD size);
    BOOL DeviceIoctlWrite(DWORD code, const DWORD* value);
    BOOL DeviceIoctlCommand(DWORD code);

    BOOL QueryRateRange();
    // dsdNativeSupported = 0 on failure.
    BOOL QueryDsdSupport();
    // The serial-number string, asked for in two reads: a probe for its
    // length, then the whole text.
    BOOL QueryName();
    BOOL QueryUsbSpeed();

    // The control panel's requests. The getters answer 0 on any failure (a
    // rate of 0 also means that the device follows its host).
    DWORD GetSampleRate();
    BOOL SetSampleRate(DWORD rate);
    DWORD GetWaveFormat();
    // ERROR_BUSY while an audio application holds the device.
    BOOL SetWaveFormat(DWORD code);

    // Tuning and fault injection of the kernel driver; used by neither program.
    BOOL SetRenderTransferFrames(DWORD frames);
    BOOL SetPrefillFrames(DWORD frames);
    void InjectCaptureError();
    void InjectRenderError();

    // In their fixed order.
    WCHAR instanceId[DevicePathChars];
    WCHAR controlPath[DevicePathChars];
    WCHAR description[DeviceTextChars];
    DWORD lowestRate;                   // with highestRate one ASIO_RATE_RANGE
    DWORD highestRate;
    DWORD dsdNativeSupported;
    WCHAR name[DeviceTextChars];        // the serial-number string; the sort key
    DWORD usbSpeed;                     // 2 high speed, else 1
};

class CDeviceList {
public:
    CDeviceList();
    ~CDeviceList();
    CDeviceList(const CDeviceList&) = delete;
    CDeviceList& operator=(const CDeviceList&) = delete;

    // Rebuilds the list; always 0 (what was found is in the list).
    LONG EnumerateDevices();
    // Index of the first entry whose instanceId equals the text without
    // regard to case; Count() when none does.
    DWORD FindDeviceEntry(const WCHAR* instanceId) const;
    // The same entry, or null.
    CDeviceEntry* Find(const WCHAR* instanceId) const;
    // Deletes every entry, keeping the storage.
    void Clear();

    DWORD Count() const { return static_cast<DWORD>(entries.size()); }
    CDeviceEntry* Entry(DWORD index) const { return index < entries.size() ? entries[index] : nullptr; }
    CDeviceEntry* operator[](DWORD index) const { return Entry(index); }

private:
    std::vector<CDeviceEntry*> entries;     // owned, in name order
};

// The steps of CDeviceList::EnumerateDevices.
// SPDRP_SERVICE equals KernelServiceName (case-sensitive).
BOOL IsKernelServiceDevice(void* deviceInfoSet, _SP_DEVINFO_DATA* device);
// SPDRP_DEVICEDESC as a heap text the caller frees with delete[].
BOOL GetDeviceDescription(void* deviceInfoSet, _SP_DEVINFO_DATA* device, WCHAR** description);
// True when a's name comes before b's, by UTF-16 code units as unsigned
// numbers (a prefix comes first).
bool CompareDeviceNames(const CDeviceEntry* a, const CDeviceEntry* b);

// RegisterDeviceNotificationW for the window with a filter of the
// KSCATEGORY_AUDIO interfaces: the window then hears of the driver's devices
// coming and going (WM_DEVICECHANGE).
HDEVNOTIFY RegisterAudioDeviceNotification(HWND window);

// A sample rate or DSD clock and its label, in the order lists show them.
struct RateLabel {
    LONG rate;              // Hz
    const WCHAR* label;
};

constexpr DWORD SampleRateLabelCount = 3;
constexpr DWORD DsdClockLabelCount = 8;
extern const RateLabel SampleRateLabelTable[SampleRateLabelCount];
extern const RateLabel DsdClockLabelTable[DsdClockLabelCount];
