// GUIDs in registry form: {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}.
#include "rtl/rtlinternal.h"

namespace {

constexpr size_t GuidChars = 38;

int HexValue(WCHAR c)
{
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[at]; false on a non-digit.
bool ReadHex(const WCHAR* text, size_t at, size_t digits, ULONGLONG* value)
{
    ULONGLONG v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexValue(text[at + i]);
        if (d < 0)
            return false;
        v = (v << 4) | static_cast<ULONGLONG>(d);
    }
    *value = v;
    return true;
}

}  // namespace

extern "C" {

NTSTATUS RtlStringFromGUID(REFGUID Guid, PUNICODE_STRING GuidString)
{
    constexpr size_t bytes = (GuidChars + 1) * sizeof(WCHAR);
    PWSTR buffer = static_cast<PWSTR>(rtl::AllocateString(bytes));
    if (buffer == nullptr)
        return STATUS_NO_MEMORY;
    const char* hex = "0123456789ABCDEF";
    size_t n = 0;
    auto put = [&](ULONGLONG v, int digits) {
        for (int i = digits - 1; i >= 0; --i)
            buffer[n++] = static_cast<WCHAR>(hex[(v >> (4 * i)) & 0xF]);
    };
    buffer[n++] = u'{';
    put(Guid.Data1, 8);
    buffer[n++] = u'-';
    put(Guid.Data2, 4);
    buffer[n++] = u'-';
    put(Guid.Data3, 4);
    buffer[n++] = u'-';
    put(Guid.Data4[0], 2);
    put(Guid.Data4[1], 2);
    buffer[n++] = u'-';
    for (int i = 2; i < 8; ++i)
        put(Guid.Data4[i], 2);
    buffer[n++] = u'}';
    buffer[n] = 0;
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
    const WCHAR* t = GuidString->Buffer;
    if (t[0] != u'{' || t[9] != u'-' || t[14] != u'-' || t[19] != u'-' || t[24] != u'-' || t[37] != u'}')
        return STATUS_INVALID_PARAMETER;
    ULONGLONG d1, d2, d3, b;
    GUID g;
    if (!ReadHex(t, 1, 8, &d1) || !ReadHex(t, 10, 4, &d2) || !ReadHex(t, 15, 4, &d3))
        return STATUS_INVALID_PARAMETER;
    g.Data1 = static_cast<ULONG>(d1);
    g.Data2 = static_cast<USHORT>(d2);
    g.Data3 = static_cast<USHORT>(d3);
    constexpr size_t byteAt[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!ReadHex(t, byteAt[i], 2, &b))
            return STATUS_INVALID_PARAMETER;
        g.Data4[i] = static_cast<UCHAR>(b);
    }
    *Guid = g;
    return STATUS_SUCCESS;
}

}  // extern "C"
