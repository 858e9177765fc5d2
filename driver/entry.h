// Driver entry, device addition and start, and the dispatch routines placed
// in front of the port class driver.
#pragma once

#include <portcls.h>

struct IUSBAudioAdapter;
class CUSBAudioAdapter;

// The driver's part of each device object's extension, behind the area that
// PortCls reserves for itself.
// Locks: ExtensionMutex (kernel mutex, stands alone) guards Removing, Stopped
//   and the opening of "\asio" handles, and orders them against a
//   query-remove.
struct AdapterExtension {
    IUSBAudioAdapter* Adapter;              // stored by StartDevice; not referenced by the extension
    KMUTEX ExtensionMutex;
    ULONG Removing;                         // set once when PnP removal begins
    ULONG Stopped;                          // set when a transfer finds the device gone
    PDEVICE_OBJECT PhysicalDeviceObject;    // this device's own PDO, recorded by AddDevice
    // Open "\asio" files, from their create to their close (interlocked;
    // raised under ExtensionMutex). A query-remove is refused while any is
    // open: once removed, the stack would send their later requests, close
    // included, past this driver.
    LONG AsioHandles;
};

constexpr ULONG AdapterExtensionOffset = PORT_CLASS_DEVICE_EXTENSION_SIZE;

inline AdapterExtension* GetAdapterExtension(PDEVICE_OBJECT deviceObject)
{
    return reinterpret_cast<AdapterExtension*>(static_cast<PUCHAR>(deviceObject->DeviceExtension) +
                                               AdapterExtensionOffset);
}

// Clears the extension's adapter pointer when it still names this adapter.
void ForgetAdapter(PDEVICE_OBJECT functionalDevice, CUSBAudioAdapter* adapter);

// Marks the device stopped after a transfer found it gone.
void MarkDeviceStopped(PDEVICE_OBJECT functionalDevice);

// Creates a miniport object with the given outer IUnknown and pool flags.
typedef NTSTATUS (*MiniportFactory)(PUNKNOWN* unknown, REFCLSID classId, PUNKNOWN outer, POOL_FLAGS flags);

NTSTATUS InstallWaveSubdevice(PDEVICE_OBJECT deviceObject, IUSBAudioAdapter* adapter);

// True when a fixed rate has a subdevice reference name (0 included).
bool IsSubdeviceRate(ULONG rate);

// Reference name of the WaveRT subdevice and of the "\asio" control path.
#define ASIO_REFERENCE_STRING "{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}"
