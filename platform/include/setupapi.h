// SetupAPI of the simulated platform: device information sets over the PnP
// manager's device nodes and device interfaces.
//
// A set is a snapshot: SetupDiGetClassDevsW copies the devices and
// interfaces it lists together with their properties, so a device that goes
// later stays readable through the set (its interfaces still open nothing).
// Sizes follow the platform's two-call pattern: a call without a buffer (or
// with one too small) fails with ERROR_INSUFFICIENT_BUFFER and reports the
// size needed. Every record's cbSize must equal the size of its structure;
// another value is ERROR_INVALID_USER_BUFFER. Errors go to GetLastError();
// successful calls leave it alone.
#pragma once

#include <windows.h>

typedef PVOID HDEVINFO;

// Flags of SetupDiGetClassDevsW.
#define DIGCF_DEFAULT 0x00000001u
#define DIGCF_PRESENT 0x00000002u          // enabled interfaces / started devices only
#define DIGCF_ALLCLASSES 0x00000004u
#define DIGCF_PROFILE 0x00000008u
#define DIGCF_DEVICEINTERFACE 0x00000010u  // ClassGuid is an interface class

// SP_DEVICE_INTERFACE_DATA.Flags
#define SPINT_ACTIVE 0x00000001u
#define SPINT_DEFAULT 0x00000002u
#define SPINT_REMOVED 0x00000004u

// Device registry properties.
#define SPDRP_DEVICEDESC 0x00000000u                 // REG_SZ
#define SPDRP_HARDWAREID 0x00000001u                 // REG_MULTI_SZ
#define SPDRP_COMPATIBLEIDS 0x00000002u              // REG_MULTI_SZ
#define SPDRP_SERVICE 0x00000004u                    // REG_SZ
#define SPDRP_CLASS 0x00000007u                      // REG_SZ
#define SPDRP_CLASSGUID 0x00000008u                  // REG_SZ, "{...}"
#define SPDRP_MFG 0x0000000Bu                        // REG_SZ
#define SPDRP_FRIENDLYNAME 0x0000000Cu               // REG_SZ
#define SPDRP_LOCATION_INFORMATION 0x0000000Du       // REG_SZ
#define SPDRP_MAXIMUM_PROPERTY 0x00000025u

// SetupAPI's own error codes (customer bit and error severity set).
#define ERROR_INVALID_REG_PROPERTY 0xE0000209u
#define ERROR_NO_SUCH_DEVINST 0xE000020Bu
#define ERROR_NO_SUCH_DEVICE_INTERFACE 0xE0000225u

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

// cbSize is sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W), whatever the size
// of the buffer the caller allocated around it.
typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_W {
    DWORD cbSize;
    WCHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_W, *PSP_DEVICE_INTERFACE_DETAIL_DATA_W;

static_assert(sizeof(SP_DEVINFO_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8);
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == 4);

extern "C" {

// With DIGCF_DEVICEINTERFACE: the interfaces of class ClassGuid (every
// interface class with DIGCF_ALLCLASSES), with DIGCF_PRESENT only the
// enabled ones, and their devices. Without it: the devices of setup class
// ClassGuid (every class with DIGCF_ALLCLASSES), with DIGCF_PRESENT only the
// started ones. Enumerator, when given, keeps only the device of that
// instance ID. INVALID_HANDLE_VALUE on failure.
HDEVINFO WINAPI SetupDiGetClassDevsW(const GUID* ClassGuid, PCWSTR Enumerator, HWND hwndParent, DWORD Flags);
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO DeviceInfoSet);

// The devices of the set, by index; ERROR_NO_MORE_ITEMS past the last.
BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO DeviceInfoSet, DWORD MemberIndex, PSP_DEVINFO_DATA DeviceInfoData);
// The interfaces of class InterfaceClassGuid in the set (of one device when
// DeviceInfoData is given), by index; ERROR_NO_MORE_ITEMS past the last.
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        const GUID* InterfaceClassGuid, DWORD MemberIndex,
                                        PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData);
// The interface's path ("\\?\..."), which CreateFileW opens, and its device.
// RequiredSize (bytes of the whole record) and DeviceInfoData are filled
// also when the call fails with ERROR_INSUFFICIENT_BUFFER.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailW(HDEVINFO DeviceInfoSet, PSP_DEVICE_INTERFACE_DATA DeviceInterfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_W DeviceInterfaceDetailData,
                                             DWORD DeviceInterfaceDetailDataSize, PDWORD RequiredSize,
                                             PSP_DEVINFO_DATA DeviceInfoData);
// A property of the device as its type (REG_SZ texts with their terminator,
// REG_MULTI_SZ lists with the final empty string). ERROR_INVALID_DATA for a
// property the device does not have, ERROR_INVALID_REG_PROPERTY for an
// unknown one.
BOOL WINAPI SetupDiGetDeviceRegistryPropertyW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                              DWORD Property, PDWORD PropertyRegDataType, PBYTE PropertyBuffer,
                                              DWORD PropertyBufferSize, PDWORD RequiredSize);
// The device's instance ID with its terminator; sizes in characters.
BOOL WINAPI SetupDiGetDeviceInstanceIdW(HDEVINFO DeviceInfoSet, PSP_DEVINFO_DATA DeviceInfoData,
                                        PWSTR DeviceInstanceId, DWORD DeviceInstanceIdSize, PDWORD RequiredSize);

}  // extern "C"
