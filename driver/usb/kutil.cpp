#include "kutil.h"

#include "trace.h"

NTSTATUS CPoolBuffer::Resize(ULONG size)
{
    if (Buffer) {
        ExFreePoolWithTag(Buffer, 0);
        Buffer = nullptr;
    }
    Size = 0;
    if (size == 0)
        return STATUS_SUCCESS;

    // Rounding up to 4 must not wrap a size near 4 GiB to a tiny block.
    if (size > MAXULONG - 3)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG rounded = (size + 3) / 4 * 4;
    Buffer = ExAllocatePool2(POOL_FLAG_NON_PAGED, rounded, UsbAudioPoolTag);
    if (!Buffer)
        return STATUS_INSUFFICIENT_RESOURCES;
    Size = size;
    return STATUS_SUCCESS;
}

void CRegKeyHolder::Close()
{
    if (Key) {
        ZwClose(Key);
        Key = nullptr;
    }
}

NTSTATUS CRegKeyHolder::Open(PUNICODE_STRING path)
{
    PAGED_CODE();
    OBJECT_ATTRIBUTES attributes;
    // A kernel handle: the key is written later from request dispatch in the
    // context of whatever process sent the request.
    InitializeObjectAttributes(&attributes, path, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    NTSTATUS status = ZwOpenKey(&Key, KEY_ALL_ACCESS, &attributes);
    if (!NT_SUCCESS(status)) {
        Key = nullptr;
        TraceError("open key failed 0x%08X", (ULONG)status);
    }
    return status;
}

NTSTATUS CRegKeyHolder::OpenDeviceKey(PDEVICE_OBJECT physicalDevice)
{
    PAGED_CODE();
    NTSTATUS status = IoOpenDeviceRegistryKey(physicalDevice, PLUGPLAY_REGKEY_DEVICE, KEY_ALL_ACCESS, &Key);
    if (!NT_SUCCESS(status)) {
        Key = nullptr;
        TraceError("open device key failed 0x%08X", (ULONG)status);
    }
    return status;
}

NTSTATUS CRegKeyHolder::QueryValue(PCWSTR name, ULONG type, void* data, ULONG size)
{
    PAGED_CODE();
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    CPoolBuffer buffer = {0, nullptr};

    ULONG needed = 0;
    NTSTATUS status = ZwQueryValueKey(Key, &valueName, KeyValueFullInformation, nullptr, 0, &needed);
    if (!NT_SUCCESS(status) && status != STATUS_BUFFER_TOO_SMALL) {
        TraceError("query of value size failed 0x%08X", (ULONG)status);
        return status;
    }

    status = buffer.Resize(needed);
    if (!NT_SUCCESS(status)) {
        TraceError("value buffer of %u bytes failed 0x%08X", needed, (ULONG)status);
        return status;
    }

    ULONG returned = 0;
    status = ZwQueryValueKey(Key, &valueName, KeyValueFullInformation, buffer.Buffer, buffer.Size, &returned);
    if (status == STATUS_BUFFER_OVERFLOW || status == STATUS_BUFFER_TOO_SMALL) {
        // The value grew between the two queries.
        TraceError("value grew from %u to %u bytes", buffer.Size, returned);
        status = STATUS_NO_MATCH;
        goto Exit;
    }
    if (!NT_SUCCESS(status)) {
        TraceError("query of value failed 0x%08X", (ULONG)status);
        goto Exit;
    }
    if (returned != buffer.Size) {
        // The value changed between the two queries.
        TraceError("value length changed from %u to %u", buffer.Size, returned);
        status = STATUS_NO_MATCH;
        goto Exit;
    }

    {
        auto* record = static_cast<PKEY_VALUE_FULL_INFORMATION>(buffer.Buffer);
        if (record->Type != type || record->DataLength != size) {
            status = STATUS_NO_MATCH;
            goto Exit;
        }
        SafeCopyMemory(data, size, static_cast<PUCHAR>(buffer.Buffer) + record->DataOffset, record->DataLength);
        status = STATUS_SUCCESS;
    }

Exit:
    buffer.Resize(0);
    return status;
}

NTSTATUS CRegKeyHolder::SetValue(PCWSTR name, ULONG type, const void* data, ULONG size)
{
    PAGED_CODE();
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    return ZwSetValueKey(Key, &valueName, 0, type, const_cast<void*>(data), size);
}

void CRunDownGuard::Init(BOOLEAN open)
{
    KeInitializeSpinLock(&Lock);
    KeInitializeEvent(&IdleEvent, NotificationEvent, TRUE);
    Count = 0;
    Closed = open ? 0 : 1;
}

BOOLEAN CRunDownGuard::Acquire()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    BOOLEAN admitted = FALSE;
    if (!Closed) {
        Count += 1;
        KeClearEvent(&IdleEvent);
        admitted = TRUE;
    }
    KeReleaseInStackQueuedSpinLock(&hold);
    return admitted;
}

void CRunDownGuard::Release()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Count -= 1;
    if (Count == 0)
        KeSetEvent(&IdleEvent, 0, FALSE);
    KeReleaseInStackQueuedSpinLock(&hold);
}

NTSTATUS CRunDownGuard::CloseAndWait()
{
    PAGED_CODE();
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Closed = 1;
    KeReleaseInStackQueuedSpinLock(&hold);

    NTSTATUS status = KeWaitForSingleObject(&IdleEvent, Executive, KernelMode, FALSE, nullptr);

    // The last Release sets IdleEvent while it still holds Lock: pass through
    // the lock once so that it has left the guard before the owner frees it.
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    KeReleaseInStackQueuedSpinLock(&hold);
    return status;
}

void CRunDownGuard::Reopen()
{
    KLOCK_QUEUE_HANDLE hold;
    KeAcquireInStackQueuedSpinLock(&Lock, &hold);
    Closed = 0;
    KeReleaseInStackQueuedSpinLock(&hold);
}

void SafeCopyMemory(void* destination, SIZE_T destinationSize, const void* source, SIZE_T count)
{
    if (destinationSize < count) {
        TraceError("copy of %llu bytes refused: destination holds %llu", (unsigned long long)count,
                   (unsigned long long)destinationSize);
        return;
    }
    if (count)
        memmove(destination, source, count);
}
