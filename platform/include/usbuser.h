// IOCTL_USB_USER_REQUEST: requests to a host controller's device object.
// Every request starts with USBUSER_REQUEST_HEADER; the header and the
// request's own record travel in one buffer, as input and output.
#pragma once

#include <usbiodef.h>

#define IOCTL_USB_USER_REQUEST CTL_CODE(FILE_DEVICE_USB, HCD_USER_REQUEST, METHOD_BUFFERED, FILE_ANY_ACCESS)

// UsbUserRequest codes.
#define USBUSER_GET_CONTROLLER_INFO_0      0x00000001
#define USBUSER_GET_CONTROLLER_DRIVER_KEY  0x00000002
#define USBUSER_PASS_THRU                  0x00000003
#define USBUSER_GET_POWER_STATE_MAP        0x00000004
#define USBUSER_GET_BANDWIDTH_INFORMATION  0x00000005
#define USBUSER_GET_BUS_STATISTICS_0       0x00000006
#define USBUSER_GET_ROOTHUB_SYMBOLIC_NAME  0x00000007
#define USBUSER_GET_USB_DRIVER_VERSION     0x00000008
#define USBUSER_GET_USB2_HW_VERSION        0x00000009
#define USBUSER_USB_REFRESH_HCT_REG        0x0000000A

// UsbUserStatusCode: the outcome of the request itself, apart from the
// IRP's status.
typedef enum _USB_USER_ERROR_CODE {
    UsbUserSuccess = 0,
    UsbUserNotSupported,
    UsbUserInvalidRequestCode,
    UsbUserFeatureDisabled,
    UsbUserInvalidHeaderParameter,
    UsbUserInvalidParameter,
    UsbUserMiniportError,
    UsbUserBufferTooSmall,
    UsbUserErrorNotMapped,
    UsbUserDeviceNotStarted,
    UsbUserNoDeviceConnected,
} USB_USER_ERROR_CODE;

typedef enum _USB_CONTROLLER_FLAVOR {
    USB_HcGeneric = 0,

    OHCI_Generic = 100,
    OHCI_Hydra,
    OHCI_NEC,

    UHCI_Generic = 200,
    UHCI_Piix4,
    UHCI_Piix3,
    UHCI_Ich2,
    UHCI_Reserved204,
    UHCI_Ich1,
    UHCI_Ich3m,
    UHCI_Ich4,
    UHCI_Ich5,
    UHCI_Ich6,

    UHCI_Intel = 249,
    UHCI_VIA = 250,
    UHCI_VIA_x01,
    UHCI_VIA_x02,
    UHCI_VIA_x03,
    UHCI_VIA_x04,
    UHCI_VIA_x0E_FIFO = 264,

    EHCI_Generic = 1000,
    EHCI_NEC = 2000,
    EHCI_Lucent = 3000,
    EHCI_NVIDIA_Tegra2 = 4000,
    EHCI_NVIDIA_Tegra3,
    EHCI_Intel_Medfield = 5001,
} USB_CONTROLLER_FLAVOR;

// HcFeatureFlags.
#define USB_HC_FEATURE_FLAG_PORT_POWER_SWITCHING 0x00000001
#define USB_HC_FEATURE_FLAG_SEL_SUSPEND          0x00000002
#define USB_HC_FEATURE_LEGACY_BIOS               0x00000004
#define USB_HC_FEATURE_TIME_SYNC_API             0x00000008

#pragma pack(push, 1)

typedef struct _USBUSER_REQUEST_HEADER {
    ULONG UsbUserRequest;                   // in: USBUSER_*
    USB_USER_ERROR_CODE UsbUserStatusCode;  // out
    ULONG RequestBufferLength;              // in: bytes of the whole buffer, header included
    ULONG ActualBufferLength;               // out: bytes the answer needs, header included
} USBUSER_REQUEST_HEADER, *PUSBUSER_REQUEST_HEADER;

typedef struct _USB_CONTROLLER_INFO_0 {
    ULONG PciVendorId;
    ULONG PciDeviceId;
    ULONG PciRevision;
    ULONG NumberOfRootPorts;
    USB_CONTROLLER_FLAVOR ControllerFlavor;
    ULONG HcFeatureFlags;
} USB_CONTROLLER_INFO_0, *PUSB_CONTROLLER_INFO_0;

typedef struct _USBUSER_CONTROLLER_INFO_0 {
    USBUSER_REQUEST_HEADER Header;
    USB_CONTROLLER_INFO_0 Info0;
} USBUSER_CONTROLLER_INFO_0, *PUSBUSER_CONTROLLER_INFO_0;

#pragma pack(pop)

static_assert(sizeof(USB_USER_ERROR_CODE) == 4);
static_assert(sizeof(USB_CONTROLLER_FLAVOR) == 4);
static_assert(sizeof(USBUSER_REQUEST_HEADER) == 16);
static_assert(sizeof(USB_CONTROLLER_INFO_0) == 24);
static_assert(sizeof(USBUSER_CONTROLLER_INFO_0) == 40);
static_assert(IOCTL_USB_USER_REQUEST == 0x220438);
