// CUSBStringDescriptor: one USB string descriptor as the device sent it
// (bLength, bDescriptorType 3, then UTF-16LE text without a terminator),
// held in a pool block. The adapter keeps one for the serial number; it is
// written once at start and only read afterwards, so it has no lock.
// IRQL: Allocate at <= DISPATCH_LEVEL; the readers at any IRQL.
#pragma once

#include <wdm.h>

class CUSBStringDescriptor {
public:
    CUSBStringDescriptor();
    virtual ~CUSBStringDescriptor();

    CUSBStringDescriptor(const CUSBStringDescriptor&) = delete;
    CUSBStringDescriptor& operator=(const CUSBStringDescriptor&) = delete;

    // Frees the old block; 0 characters leaves the holder empty. Otherwise a
    // block of 2 x characters + 2 bytes: the 2-byte header and the text.
    NTSTATUS Allocate(ULONG characters);

    // The index-th character of the text; NULL while the holder is empty.
    WCHAR* GetString(ULONG index);
    // The text in bytes and in characters (0 while empty).
    ULONG GetStringSize() const;
    ULONG GetStringLength() const;

    ULONG Size;      // bytes in Buffer, 0 when empty
    PUCHAR Buffer;   // the descriptor, or NULL
};
