// GUIDs in registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#include "rtl/guidtext.h"
#include "rtl/rtlinternal.h"

constexpr size_t GuidChars = guidtext::Chars;

extern "C" {

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    constexpr size_t bytes = (GuidChars + 1) * sizeof(WCHAR);
    PWSTR buffer = static_cast<PWSTR>(rtl::AllocateString(bytes));
    if (buffer == nullptr)
        return STATUS_NO_MEMORY;
    guidtext::Format(Guid, buffer);
    GuidString->Buffer = buffer;
    GuidString->Length = static_cast<USHORT>(GuidChars * sizeof(WCHAR));
    GuidString->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

NTSTATUS RtlGUIDFromString(PCUNICODE_STRING GuidString, GUID* Guid)
{
    if (GuidString == nullptr || Guid == nullptr || GuidString->Buffer == nullptr ||
        GuidString->Length != GuidChars * sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    GUID g;
    if (!guidtext::Parse(GuidString->Buffer, GuidChars, &g))
        return STATUS_INVALID_PARAMETER;
    *Guid = g;
    return STATUS_SUCCESS;
}

}  // extern "C"
