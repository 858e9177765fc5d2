/*
 * Holds one sample format in memory, mirrors it in the registry and pushes it to the listed
 * adapters. Load has to succeed first: it opens the key that later writes use and replaces the
 * constructor's 0 with a usable format. After that an adapter receives the current format as it
 * joins the list, and a change reaches the listed ones in three steps: lock all, apply, unlock.
 * One busy adapter makes the whole change fail with nothing altered.
 */
#include "settings.h"

#include "adapter.h"
#include "trace.h"

namespace {

const WCHAR ParametersSubkey[] = WTEXT("\\Parameters");
const WCHAR WaveFormatValue[] = WTEXT("WaveFormat");

}  // namespace

CDriverSettings::CDriverSettings() : WaveFormat(0)
{
    KeInitializeMutex(&SettingsMutex, 0);
    InitializeListHead(&AdapterList);
}

CDriverSettings::~CDriverSettings()
{
    ParametersKey.Close();
}

NTSTATUS CDriverSettings::Load(PCUNICODE_STRING registryPath)
{
    PAGED_CODE();
    const USHORT subkeyBytes = sizeof(ParametersSubkey) - sizeof(WCHAR);
    // MaximumLength is a USHORT, so the path, 22 subkey bytes and a 2-byte terminator must fit in
    // 65535: the longest path accepted is 65511 bytes.
    if (registryPath->Length > MAXUSHORT - subkeyBytes - sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;

    CPoolBuffer path = {0, nullptr};
    NTSTATUS status = path.Resize(registryPath->Length + subkeyBytes + sizeof(WCHAR));
    if (!NT_SUCCESS(status)) {
        TraceError("parameters path allocation failed");
        return status;
    }

    UNICODE_STRING parameters;
    parameters.Buffer = static_cast<PWSTR>(path.Buffer);
    parameters.Length = 0;
    parameters.MaximumLength = static_cast<USHORT>(path.Size);
    RtlCopyUnicodeString(&parameters, registryPath);
    RtlAppendUnicodeToString(&parameters, ParametersSubkey);

    status = ParametersKey.Open(&parameters);
    if (!NT_SUCCESS(status))
        goto Exit;

    {
        ULONG format = 0;
        status = ParametersKey.QueryValue(WaveFormatValue, REG_DWORD, &format, sizeof(format));
        // A missing value is no error: the default is used without being stored, and Load
        // succeeds.
        if (status == STATUS_OBJECT_NAME_NOT_FOUND) {
            TraceEvents(TraceFlagNotice, "no WaveFormat: using %u", WaveFormatIeeeFloat);
            WaveFormat = WaveFormatIeeeFloat;
            status = STATUS_SUCCESS;
        } else if (!NT_SUCCESS(status)) {
            // WaveFormat keeps its 0 here, and the caller gets the failure.
            TraceError("WaveFormat unreadable 0x%08X", (ULONG)status);
        } else if (!IsKnownWaveFormat(format)) {
            TraceError("WaveFormat %u unknown: using %u", format, WaveFormatIeeeFloat);
            WaveFormat = WaveFormatIeeeFloat;
            // A stored 2, for example, becomes 3 in memory and in the registry.
            WriteWaveFormat(WaveFormat);
        } else {
            WaveFormat = format;
        }
        if (NT_SUCCESS(status))
            TraceEvents(TraceFlagNotice, "WaveFormat %u loaded", WaveFormat);
    }

Exit:
    path.Resize(0);
    return status;
}

// A failed write is only traced, so the format in memory stays in force for this run.
void CDriverSettings::WriteWaveFormat(ULONG format)
{
    NTSTATUS status = ParametersKey.SetValue(WaveFormatValue, REG_DWORD, &format, sizeof(format));
    if (!NT_SUCCESS(status))
        TraceError("WaveFormat write failed 0x%08X", (ULONG)status);
}

ULONG CDriverSettings::GetWaveFormat()
{
    PAGED_CODE();
    KeWaitForSingleObject(&SettingsMutex, Executive, KernelMode, FALSE, nullptr);
    ULONG format = WaveFormat;
    KeReleaseMutex(&SettingsMutex, FALSE);
    return format;
}

NTSTATUS CDriverSettings::SetWaveFormat(ULONG format)
{
    PAGED_CODE();
    if (!IsKnownWaveFormat(format))
        return STATUS_INVALID_PARAMETER;

    NTSTATUS status = KeWaitForSingleObject(&SettingsMutex, Executive, KernelMode, FALSE, nullptr);
    if (!NT_SUCCESS(status)) {
        TraceError("settings mutex wait failed 0x%08X", (ULONG)status);
        return status;
    }
    // Returns before any adapter is locked, so asking for the current format succeeds even while
    // streams are in use.
    if (format == WaveFormat) {
        KeReleaseMutex(&SettingsMutex, FALSE);
        return STATUS_SUCCESS;
    }

    PLIST_ENTRY lastLocked = &AdapterList;
    status = LockAdaptersIfIdle(&lastLocked);
    if (NT_SUCCESS(status)) {
        // With every adapter's lock held since its idle check, no stream can open between that
        // check and the new format.
        WaveFormat = format;
        WriteWaveFormat(format);
        for (PLIST_ENTRY e = AdapterList.Flink; e != &AdapterList; e = e->Flink)
            CONTAINING_RECORD(e, CUSBAudioAdapter, SettingsLink)->ApplyWaveFormat(format);
        TraceEvents(TraceFlagNotice, "WaveFormat set to %u", format);
    }
    // Needed after a failure too, since the adapters before the failing one are still locked.
    UnlockAdapters(lastLocked);

    KeReleaseMutex(&SettingsMutex, FALSE);
    return status;
}

// Takes every adapter's StreamOpenMutex in list order while each reports
// idle. *lockedUpTo is the last adapter whose mutex is held (the list head
// when none), also after a busy or failing adapter.
NTSTATUS CDriverSettings::LockAdaptersIfIdle(PLIST_ENTRY* lockedUpTo)
{
    *lockedUpTo = &AdapterList;
    for (PLIST_ENTRY e = AdapterList.Flink; e != &AdapterList; e = e->Flink) {
        BOOLEAN busy = FALSE;
        NTSTATUS status = CONTAINING_RECORD(e, CUSBAudioAdapter, SettingsLink)->LockStreamsIfIdle(&busy);
        // This adapter's mutex is not held, so *lockedUpTo stays at the one before it.
        if (!NT_SUCCESS(status)) {
            TraceError("stream lock wait failed 0x%08X", (ULONG)status);
            return status;
        }
        *lockedUpTo = e;
        if (busy)
            return STATUS_DEVICE_BUSY;
    }
    return STATUS_SUCCESS;
}

void CDriverSettings::UnlockAdapters(PLIST_ENTRY lastLocked)
{
    // With adapters A, B, C and B busy, lastLocked is B: B and then A are released, and C is never
    // touched. A list head as lastLocked releases nothing.
    for (PLIST_ENTRY e = lastLocked; e != &AdapterList; e = e->Blink)
        CONTAINING_RECORD(e, CUSBAudioAdapter, SettingsLink)->UnlockStreams();
}

void CDriverSettings::AddAdapter(CUSBAudioAdapter* adapter)
{
    PAGED_CODE();
    KeWaitForSingleObject(&SettingsMutex, Executive, KernelMode, FALSE, nullptr);
    // Applying and inserting under one hold of the mutex leaves no gap in which a format change
    // could miss this adapter.
    adapter->ApplyWaveFormat(WaveFormat);
    InsertTailList(&AdapterList, &adapter->SettingsLink);
    KeReleaseMutex(&SettingsMutex, FALSE);
}

void CDriverSettings::RemoveAdapter(CUSBAudioAdapter* adapter)
{
    PAGED_CODE();
    KeWaitForSingleObject(&SettingsMutex, Executive, KernelMode, FALSE, nullptr);
    // A null Flink means not listed, which makes a second removal harmless.
    if (adapter->SettingsLink.Flink) {
        RemoveEntryList(&adapter->SettingsLink);
        adapter->SettingsLink.Flink = adapter->SettingsLink.Blink = nullptr;
    }
    KeReleaseMutex(&SettingsMutex, FALSE);
}
