// Devices that need the driver to depart from the class documents, by USB
// vendor and product ID. The table in quirks.cpp is the only place where
// USB IDs appear; the rest of the driver tests a row's flags.
#pragma once

#include <wdm.h>

enum UsbDeviceQuirkFlags : ULONG {
    // SelectConfiguration selects every interface of the configuration, not
    // only the audio function's.
    QuirkAllInterfaces = 0x1,
    // Each render packet carries its byte count (32-bit little-endian) in
    // front of its audio bytes.
    QuirkLengthPrefix = 0x2,
    // The implicit-feedback packet limits allow one frame more each way
    // (ExtraPacketQuirk).
    QuirkExtraPacket = 0x4,
};

// InterfaceClass is the bInterfaceClass of the device's audio function:
// USB_DEVICE_CLASS_AUDIO, or vendor specific for devices that describe a
// class-compliant function under a vendor class code.
struct UsbDeviceQuirk {
    USHORT Vendor;
    USHORT Product;
    UCHAR InterfaceClass;
    ULONG Flags;
};

// The row of a device; every device the table does not name gets the class
// default (audio class, no flags). Never NULL.
// IRQL: any.
const UsbDeviceQuirk* FindDeviceQuirk(USHORT vendor, USHORT product);
