// CDriverSettings: the driver-wide settings object. It keeps "WaveFormat"
// (the sample format towards every device) in the service key's
// "Parameters" subkey and the list of started adapters, and applies a format
// change to all of them at once, only while none is in use.
//
// Locks: SettingsMutex (kernel mutex) guards WaveFormat, its registry write
//   and AdapterList. Lock order: a request's ControlMutex, then
//   SettingsMutex, then every adapter's StreamOpenMutex, taken in list order
//   and released in reverse order.
// IRQL: every method at PASSIVE_LEVEL.
#pragma once

#include <wdm.h>

#include "usb/kutil.h"

class CUSBAudioAdapter;

class CDriverSettings {
public:
    CDriverSettings();
    ~CDriverSettings();

    NTSTATUS Load(PCUNICODE_STRING registryPath);
    ULONG GetWaveFormat();
    NTSTATUS SetWaveFormat(ULONG format);

    void AddAdapter(CUSBAudioAdapter* adapter);
    void RemoveAdapter(CUSBAudioAdapter* adapter);

    // Closes the "Parameters" key; also done by the destructor.
    void CloseKey() { ParametersKey.Close(); }

private:
    NTSTATUS LockAdaptersIfIdle(PLIST_ENTRY* lockedUpTo);
    void UnlockAdapters(PLIST_ENTRY lastLocked);
    void WriteWaveFormat(ULONG format);

    KMUTEX SettingsMutex;
    LIST_ENTRY AdapterList;         // CUSBAudioAdapter::SettingsLink, in order of joining
    CRegKeyHolder ParametersKey;
    ULONG WaveFormat;               // 1 or 3 once loaded
};

constexpr ULONG WaveFormatPcm = 1;          // WAVE_FORMAT_PCM
constexpr ULONG WaveFormatIeeeFloat = 3;    // WAVE_FORMAT_IEEE_FLOAT

inline bool IsKnownWaveFormat(ULONG format)
{
    return format == WaveFormatPcm || format == WaveFormatIeeeFloat;
}
