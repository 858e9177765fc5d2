// CUSBAudioAdapter: the per-device object of the kernel driver. StartDevice
// creates one for each started USB audio device; PortCls, the WaveRT
// miniport and every open "\asio" handle hold references on it. It owns the
// USB audio class layer for the device's whole life, reads the device's
// settings from its hardware key and the driver's performance values, keeps
// the fixed sample rate and answers PortCls' power-management calls.
//
// The streaming engine, the ASIO stream state and the route objects join
// this object as they are built.
//
// Locks, in the driver-wide order:
//   ControlMutex (kernel mutex) is held across each "\asio" request and
//     handle cleanup; it comes before the driver's SettingsMutex.
//   StreamOpenMutex (kernel mutex) guards CaptureOpenCount, RenderOpenCount
//     and ExclusiveOpen; it comes after SettingsMutex.
//   EngineMutex (kernel mutex, re-entrant for its owner) guards the start
//     counts, CurrentRate, SampleRate changes and AsioActive.
//   MiniportLock (spin lock) guards Miniport; a leaf.
// IRQL: every method at PASSIVE_LEVEL.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "usb/kutil.h"
#include "usb/usbaudiocl.h"
#include "usb/usbstring.h"

class CDriverSettings;
struct IUSBAudioWaveRT;

// {6F2D8A14-C93B-4E07-95A1-3B7E0C5D92F8}
inline constexpr GUID IID_IUSBAudioAdapter = {
    0x6F2D8A14, 0xC93B, 0x4E07, {0x95, 0xA1, 0x3B, 0x7E, 0x0C, 0x5D, 0x92, 0xF8}};
// {E4B07C35-5A9D-4F21-86C3-2D9A41F0B7E6}
inline constexpr GUID IID_IUSBAudioStreamMode = {
    0xE4B07C35, 0x5A9D, 0x4F21, {0x86, 0xC3, 0x2D, 0x9A, 0x41, 0xF0, 0xB7, 0xE6}};

// The adapter's private interface. Slots follow the driver-wide order;
// operations of subsystems not built yet are added in their place.
struct IUSBAudioAdapter : public IUnknown {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) PURE;
    STDMETHOD_(NTSTATUS, RegisterMiniport)(IUSBAudioWaveRT* miniport) PURE;
    STDMETHOD_(NTSTATUS, UnregisterMiniport)(IUSBAudioWaveRT* miniport) PURE;
    STDMETHOD_(void, OnRemove)() PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;
    STDMETHOD_(NTSTATUS, SetSampleRate)(ULONG rate) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateLimits)(PULONG lowest, PULONG highest) PURE;
    STDMETHOD_(NTSTATUS, GetSampleRateRange)(UCHAR capture, PULONG lower, PULONG upper) PURE;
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
    STDMETHODIMP_(NTSTATUS) RegisterMiniport(IUSBAudioWaveRT* miniport) override;
    STDMETHODIMP_(NTSTATUS) UnregisterMiniport(IUSBAudioWaveRT* miniport) override;
    STDMETHODIMP_(void) OnRemove() override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override;
    STDMETHODIMP_(NTSTATUS) SetSampleRate(ULONG rate) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateLimits(PULONG lowest, PULONG highest) override;
    STDMETHODIMP_(NTSTATUS) GetSampleRateRange(UCHAR capture, PULONG lower, PULONG upper) override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // IUSBAudioStreamMode
    STDMETHODIMP_(NTSTATUS) ApplyStreamMode(USHORT mode) override;
    STDMETHODIMP_(ULONG) IsDsdSupported() override { return DsdSupported; }

    // Used by the driver settings under SettingsMutex.
    void ApplyWaveFormat(ULONG format);
    NTSTATUS LockStreamsIfIdle(PBOOLEAN busy);
    void UnlockStreams();

    CRunDownGuard& RunDownGuard() { return Guard; }
    CUSBAudioCL& Usb() { return UsbAudio; }
    ULONG WaveFormat() const { return AdapterWaveFormat; }
    BOOLEAN IsRemoving() { return KeReadStateEvent(&RemovalEvent) != 0; }

    LIST_ENTRY SettingsLink;    // in CDriverSettings' adapter list while Flink is set

private:
    NTSTATUS ReadDeviceDword(PCWSTR name, PULONG value);
    void DecideControllerWorkaround();
    void ReadDsdSupport();
    NTSTATUS ChooseSampleRate();
    void ReturnStreamingInterfacesToIdle();
    IUSBAudioWaveRT* ReferenceMiniport();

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

    ULONG SampleRate;           // fixed rate in Hz, 0 = follows the host
    ULONG CurrentRate;          // host-chosen rate while SampleRate is 0
    ULONG AdapterWaveFormat;
    KEVENT RemovalEvent;
    KMUTEX EngineMutex;
    ULONG CaptureStartCount;    // under EngineMutex
    ULONG RenderStartCount;     // under EngineMutex

    USHORT PreparedStreamMode;
    ULONG DsdSupported;
    KMUTEX ControlMutex;
    UCHAR RenderOnly;
    KMUTEX StreamOpenMutex;
    ULONG CaptureOpenCount;     // under StreamOpenMutex
    ULONG RenderOpenCount;      // under StreamOpenMutex
    ULONG ExclusiveOpen;        // under StreamOpenMutex
    ULONG AsioActive;           // under EngineMutex
};

NTSTATUS CreateUSBAudioAdapter(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS flags);

// The driver-wide settings object, owned by the driver entry.
CDriverSettings* DriverSettings();
