// The USB driver interface as a client driver sees it: URBs, the internal
// I/O controls that carry them, and the version record of the stack.
#pragma once

#include <usb.h>
#include <usbioctl.h>

// USBD interface versions, as GetUSBDIVersion reports them.
#define USBDI_VERSION    0x00000600
#define USB_HCD_CAPS_SUPPORTS_RT_THREADS 0x00000001

typedef struct _USBD_VERSION_INFORMATION {
    ULONG USBDI_Version;            // USBDI_VERSION of the stack
    ULONG Supported_USB_Version;    // bcd, 0x0200 for USB 2.0
} USBD_VERSION_INFORMATION, *PUSBD_VERSION_INFORMATION;
