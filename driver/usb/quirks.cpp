#include "quirks.h"

#include <usb.h>

namespace {

constexpr UsbDeviceQuirk DeviceQuirkTable[] = {
    // Audio function under the vendor class code; render packets carry
    // their length in front.
    { 0x3A7C, 0x0C9E, USB_DEVICE_CLASS_VENDOR_SPECIFIC, QuirkAllInterfaces | QuirkLengthPrefix },
    // Audio function under the vendor class code.
    { 0x0499, 0x1504, USB_DEVICE_CLASS_VENDOR_SPECIFIC, QuirkAllInterfaces },
    // Implicit-feedback packet limits one frame wider each way.
    { 0x0944, 0x020A, USB_DEVICE_CLASS_AUDIO,           QuirkExtraPacket },
    // Configured with every interface, not only the audio function's.
    { 0x20B1, 0x0002, USB_DEVICE_CLASS_AUDIO,           QuirkAllInterfaces },
    { 0x054C, 0x09D5, USB_DEVICE_CLASS_AUDIO,           QuirkAllInterfaces },
};

constexpr UsbDeviceQuirk ClassDefault = { 0, 0, USB_DEVICE_CLASS_AUDIO, 0 };

}  // namespace

const UsbDeviceQuirk* FindDeviceQuirk(USHORT vendor, USHORT product)
{
    for (const UsbDeviceQuirk& row : DeviceQuirkTable) {
        if (row.Vendor == vendor && row.Product == product)
            return &row;
    }
    return &ClassDefault;
}
