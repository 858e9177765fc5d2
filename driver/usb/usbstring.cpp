#include "usbstring.h"

#include "kutil.h"
#include "trace.h"

namespace {

// The 2-byte header in front of the text.
constexpr ULONG StringHeaderBytes = 2;

}  // namespace

CUSBStringDescriptor::CUSBStringDescriptor() : Size(0), Buffer(nullptr) {}

CUSBStringDescriptor::~CUSBStringDescriptor()
{
    Allocate(0);
}

NTSTATUS CUSBStringDescriptor::Allocate(ULONG characters)
{
    if (Buffer) {
        ExFreePoolWithTag(Buffer, 0);
        Buffer = nullptr;
    }
    Size = 0;
    if (characters == 0)
        return STATUS_SUCCESS;

    if (characters > (MAXULONG - StringHeaderBytes) / sizeof(WCHAR)) {
        TraceError("string of %u characters refused", characters);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ULONG bytes = characters * sizeof(WCHAR) + StringHeaderBytes;
    Buffer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, UsbAudioPoolTag));
    if (!Buffer) {
        TraceError("string block of %u bytes failed", bytes);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    Size = bytes;
    return STATUS_SUCCESS;
}

WCHAR* CUSBStringDescriptor::GetString(ULONG index)
{
    if (!Buffer)
        return nullptr;
    return reinterpret_cast<WCHAR*>(Buffer + StringHeaderBytes) + index;
}

ULONG CUSBStringDescriptor::GetStringSize() const
{
    return Size >= StringHeaderBytes ? Size - StringHeaderBytes : 0;
}

ULONG CUSBStringDescriptor::GetStringLength() const
{
    return GetStringSize() / sizeof(WCHAR);
}
