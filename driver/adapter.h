// CUSBAudioAdapter: the per-device object of the kernel driver. StartDevice
// creates one for each started USB audio device; PortCls, the WaveRT
// miniport and every open "\asio" handle hold references on it.
//
// The USB audio class layer, the streaming engine and the ASIO stream state
// join this object as they are built; today it carries what device start,
// removal, the "\asio" handles and the driver settings rely on.
//
// Locks: StreamOpenMutex (kernel mutex) guards the streaming interfaces'
//   open counts and ExclusiveOpen; ControlMutex (kernel mutex) is held
//   across each "\asio" request. Order: ControlMutex, then the driver's
//   SettingsMutex, then StreamOpenMutex.
// IRQL: every method at PASSIVE_LEVEL.
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "usb/kutil.h"

class CDriverSettings;

// {6F2D8A14-C93B-4E07-95A1-3B7E0C5D92F8}
inline constexpr GUID IID_IUSBAudioAdapter = {
    0x6F2D8A14, 0xC93B, 0x4E07, {0x95, 0xA1, 0x3B, 0x7E, 0x0C, 0x5D, 0x92, 0xF8}};

// The adapter's private interface. Slots follow the driver-wide order;
// operations of subsystems not built yet are added in their place.
struct IUSBAudioAdapter : public IUnknown {
    STDMETHOD_(NTSTATUS, Init)(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) PURE;
    STDMETHOD_(void, OnRemove)() PURE;
    STDMETHOD_(NTSTATUS, GetSampleRate)(PULONG rate) PURE;
};
typedef IUSBAudioAdapter* PUSBAUDIOADAPTER;

// Device power states as PortCls hands them over.
constexpr ULONG AdapterPowerD0 = 1;

class CUSBAudioAdapter : public IUSBAudioAdapter, public IAdapterPowerManagement, public CUnknown {
public:
    DECLARE_STD_UNKNOWN();
    explicit CUSBAudioAdapter(PUNKNOWN outer);
    ~CUSBAudioAdapter() override;

    // IUSBAudioAdapter
    STDMETHODIMP_(NTSTATUS) Init(PDEVICE_OBJECT physicalDevice, PDEVICE_OBJECT functionalDevice) override;
    STDMETHODIMP_(void) OnRemove() override;
    STDMETHODIMP_(NTSTATUS) GetSampleRate(PULONG rate) override;

    // IAdapterPowerManagement
    STDMETHODIMP_(void) PowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryPowerChangeState(POWER_STATE newState) override;
    STDMETHODIMP_(NTSTATUS) QueryDeviceCapabilities(PDEVICE_CAPABILITIES capabilities) override;

    // Used by the driver settings under SettingsMutex.
    void ApplyWaveFormat(ULONG format);
    NTSTATUS LockStreamsIfIdle(PBOOLEAN busy);
    void UnlockStreams();

    CRunDownGuard& RunDownGuard() { return Guard; }
    ULONG WaveFormat() const { return AdapterWaveFormat; }

    LIST_ENTRY SettingsLink;    // in CDriverSettings' adapter list while Flink is set

private:
    PDEVICE_OBJECT PhysicalDevice;
    PDEVICE_OBJECT FunctionalDevice;
    CRegKeyHolder DeviceKey;
    CRunDownGuard Guard;
    ULONG AdapterPowerState;

    ULONG SampleRate;
    ULONG CurrentRate;
    ULONG AdapterWaveFormat;
    KEVENT RemovalEvent;

    KMUTEX ControlMutex;
    KMUTEX StreamOpenMutex;
    ULONG CaptureOpenCount;     // under StreamOpenMutex
    ULONG RenderOpenCount;      // under StreamOpenMutex
    ULONG ExclusiveOpen;        // under StreamOpenMutex
    ULONG AsioActive;
};

NTSTATUS CreateUSBAudioAdapter(PUNKNOWN* unknown, REFCLSID, PUNKNOWN outer, POOL_FLAGS flags);

// The driver-wide settings object, owned by the driver entry.
CDriverSettings* DriverSettings();
