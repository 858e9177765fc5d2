// CUSBAudioWaveRT: the WaveRT miniport of a device's one audio subdevice.
// The port drives it through IMiniportWaveRT; the adapter, with which it
// registers in Init, drives it through IUSBAudioWaveRT.
//
// Today the miniport describes the device's filter, registers with the
// adapter, detaches from the device and takes its subdevice down; it does
// not intersect formats or open streams yet.
//
// Locks: WaveDeviceLock::Mutex (kernel mutex) serialises attachment and the
// direction states; it comes before the adapter's own locks.
// IRQL: PASSIVE_LEVEL except the data methods (up to DISPATCH_LEVEL).
#pragma once

#include <portcls.h>
#include <stdunk.h>

#include "usb/filterdesc.h"

struct IUSBAudioAdapter;

// {5E2B7A94-1C3D-4F60-8A95-B3D71E04C2F6}
inline constexpr GUID IID_IUSBAudioWaveRT = {
    0x5E2B7A94, 0x1C3D, 0x4F60, {0x8A, 0x95, 0xB3, 0xD7, 0x1E, 0x04, 0xC2, 0xF6}};

// The miniport's interface towards the adapter; slots 0-7 are IMiniportWaveRT.
// direction: TRUE = capture.
struct IUSBAudioWaveRT : public IMiniportWaveRT {
    STDMETHOD_(void, FillSilence)(BOOLEAN direction, PVOID buffer, ULONG bytes) PURE;
    STDMETHOD_(void, AdvancePosition)(BOOLEAN direction, ULONG bytes) PURE;
    STDMETHOD_(BOOLEAN, BeginStreamAccess)(BOOLEAN direction) PURE;
    STDMETHOD_(void, EndStreamAccess)(BOOLEAN direction) PURE;
    STDMETHOD_(void, DetachDevice)() PURE;
    STDMETHOD_(void, TransferData)(BOOLEAN direction, ULONG bytes) PURE;
    STDMETHOD_(NTSTATUS, UnregisterSubdevice)(PDEVICE_OBJECT deviceObject) PURE;
    STDMETHOD_(NTSTATUS, GetStreamPosition)(BOOLEAN direction, PKSAUDIO_POSITION position) PURE;
};
typedef IUSBAudioWaveRT* PUSBAUDIOWAVERT;

class CUSBAudioWaveRT;

// The mutex and attachment through which the miniport reaches the adapter.
struct WaveDeviceLock {
    KMUTEX Mutex;
    ULONG Valid;                    // non-zero while attached to the device
    IUSBAudioAdapter* Adapter;      // not referenced
    CUSBAudioWaveRT* Miniport;
    ULONG RenderState;              // 0 closed, 1 opened, 2 format set, 3 started
    ULONG CaptureState;

    void Initialize();
    // Takes the mutex; TRUE with it held while attached, else FALSE without it.
    BOOLEAN Lock();
    void Unlock();
    void Attach(IUSBAudioAdapter* adapter, CUSBAudioWaveRT* miniport);
    void Detach();
};

class CUSBAudioWaveRT : public IUSBAudioWaveRT, public IPowerNotify, public CUnknown {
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

private:
    void ReleaseAdapter();

    IUSBAudioAdapter* Adapter;      // referenced, from Init
    PPORTWAVERT Port;               // referenced, from Init
    WaveDeviceLock DeviceLock;
    ULONG PowerState;
    FilterDescriptor Descriptor;    // built by the adapter at Init, freed through it
    ULONG FixedRate;                // the adapter's fixed rate at Init, 0 = follows the host
};

// Creates the WaveRT miniport object (one reference, primary interface).
NTSTATUS CreateUSBAudioWaveRT(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_FLAGS flags);
