// Counted strings, memory comparison and the fail-fast stop.
#include <wdm.h>

#include "ex/exutil.h"
#include "rtl/rtlinternal.h"
#include "rtl/unicode.h"

namespace rtl {

// Callers in this file test the result for null and report STATUS_NO_MEMORY. The memory is paged
// pool, so it must not be touched at an IRQL where page faults are not allowed.
PVOID AllocateString(SIZE_T bytes)
{
    return ExAllocatePoolWithTag(PagedPool, bytes, StringPoolTag);
}

// Takes buffers that AllocateString returned, wide or ANSI alike, because both kinds carry the
// same tag. A string whose Buffer points at a literal or a stack array must not end up here.
void FreeString(PVOID buffer)
{
    ExFreePoolWithTag(buffer, StringPoolTag);
}

// The view borrows the string's buffer, so it is valid only as long as that buffer is. Length
// counts bytes and the text need not be terminated; an odd last byte is dropped, so Length 5 gives
// 2 characters.
std::u16string_view View(PCUNICODE_STRING s)
{
    if (s == nullptr || s->Buffer == nullptr)
        return {};
    return std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace rtl

namespace {

// Adding the 2-byte terminator gives 0xFFFE, the largest even number a USHORT can hold.
constexpr USHORT MaxUnicodeBytes = 0xFFFC;     // leaves room for a terminator in MaximumLength

size_t WideLength(PCWSTR s)
{
    size_t n = 0;
    while (s[n] != 0)
        ++n;
    return n;
}

// The terminator is a courtesy to readers that expect one and is not counted in Length. With
// Length 6 and MaximumLength 8 it goes to index 3; with MaximumLength 6 the string stays
// unterminated.
void TerminateIfRoom(PUNICODE_STRING s)
{
    if (s->Length + sizeof(WCHAR) <= s->MaximumLength)
        s->Buffer[s->Length / sizeof(WCHAR)] = 0;
}

// Keeps the first 256 code points as single bytes: U+00E9 becomes 0xE9, while U+20AC becomes a
// question mark and cannot be recovered.
CHAR ToAnsi(WCHAR c)
{
    return c < 0x100 ? static_cast<CHAR>(c) : '?';
}

// Shared body of the upcase and downcase routines; map converts one unit to one unit, so the
// result has exactly the source's length. No terminator is written, so callers must go by Length.
NTSTATUS ConvertCase(PUNICODE_STRING dest, PCUNICODE_STRING src, BOOLEAN allocate, WCHAR (*map)(WCHAR))
{
    USHORT length = src->Length;
    if (allocate) {
        // An empty source still gets a 2-byte buffer, so the caller has a real allocation to free,
        // although MaximumLength is then 0.
        PWSTR buffer = static_cast<PWSTR>(rtl::AllocateString(length == 0 ? sizeof(WCHAR) : length));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        dest->Buffer = buffer;
        dest->MaximumLength = length;
    } else if (dest->MaximumLength < length) {
        // Nothing has been written yet, so the destination keeps its old text and Length.
        return STATUS_BUFFER_OVERFLOW;
    }
    // Each unit is read before the same index is written, so without allocation a string can be
    // converted in place.
    for (USHORT i = 0; i < length / sizeof(WCHAR); ++i)
        dest->Buffer[i] = map(src->Buffer[i]);
    dest->Length = length;
    return STATUS_SUCCESS;
}

}  // namespace

extern "C" {

// Ends in a bug check that carries the fast-fail code as its first parameter. Code is passed again
// at the end to fill the %u in the message.
VOID RtlFailFast(ULONG Code)
{
    ex::BugCheck(ex::BugCheckKernelSecurityCheckFailure, Code, 0, 0, 0, "rtl",
                 Code == FAST_FAIL_CORRUPT_LIST_ENTRY ? "corrupted LIST_ENTRY (fast fail %u)" : "fast fail %u",
                 Code);
}

// Returns how many leading bytes match, not an ordering as memcmp does. Equal blocks give Length
// itself; "ABCD" against "ABXD" gives 2.
SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length)
{
    const UCHAR* a = static_cast<const UCHAR*>(Source1);
    const UCHAR* b = static_cast<const UCHAR*>(Source2);
    SIZE_T i = 0;
    while (i < Length && a[i] == b[i])
        ++i;
    return i;
}

// Copies no text: Buffer points straight at the source, which must outlive the string. The const
// is cast away, so a write through Buffer changes the source.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = WideLength(SourceString) * sizeof(WCHAR);
    // Longer text is cut without notice here; RtlInitUnicodeStringEx is the variant that reports
    // it.
    if (bytes > MaxUnicodeBytes)
        bytes = MaxUnicodeBytes;
    DestinationString->Length = static_cast<USHORT>(bytes);
    // The terminator counts towards MaximumLength but not Length: "abc" gives 6 and 8.
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
}

NTSTATUS RtlInitUnicodeStringEx(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    // The length has to be tested before the call below, which would shorten the text and leave no
    // sign of it. Null is let through and becomes an empty string with STATUS_SUCCESS.
    if (SourceString != nullptr && WideLength(SourceString) * sizeof(WCHAR) > MaxUnicodeBytes) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        DestinationString->Buffer = nullptr;
        return STATUS_NAME_TOO_LONG;
    }
    RtlInitUnicodeString(DestinationString, SourceString);
    return STATUS_SUCCESS;
}

VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    DestinationString->Buffer = const_cast<PCHAR>(SourceString);
    if (SourceString == nullptr) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    size_t bytes = std::strlen(SourceString);
    // Leaves one byte for the terminator, so the MaximumLength computed below is at most 0xFFFF
    // and does not wrap.
    if (bytes > 0xFFFE)
        bytes = 0xFFFE;
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(bytes + 1);
}

VOID RtlInitString(PSTRING DestinationString, PCSTR SourceString)
{
    RtlInitAnsiString(DestinationString, SourceString);
}

// Copies as much as fits and returns no status; a caller that cares about truncation must compare
// the lengths itself.
VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    // Only Length is reset; the destination keeps its buffer and capacity for later use.
    if (SourceString == nullptr || SourceString->Buffer == nullptr) {
        DestinationString->Length = 0;
        return;
    }
    USHORT n = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                         : DestinationString->MaximumLength;
    // Rounds down to whole characters: a MaximumLength of 7 lets 6 bytes through, never half a
    // unit.
    n &= ~static_cast<USHORT>(1);
    // The two buffers may overlap, which memcpy would not allow.
    std::memmove(DestinationString->Buffer, SourceString->Buffer, n);
    DestinationString->Length = n;
    TerminateIfRoom(DestinationString);
}

// Appends everything or nothing: if the result does not fit, the destination is left as it was,
// unlike the truncating RtlCopyUnicodeString.
NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    if (Source == nullptr || Source->Length == 0)
        return STATUS_SUCCESS;
    // The sum is formed in 32 bits. In a USHORT, 0xFFF0 + 0x20 would wrap to 0x10 and pass the
    // test.
    if (static_cast<ULONG>(Destination->Length) + Source->Length > Destination->MaximumLength)
        return STATUS_BUFFER_TOO_SMALL;
    std::memmove(reinterpret_cast<UCHAR*>(Destination->Buffer) + Destination->Length, Source->Buffer,
                 Source->Length);
    Destination->Length = static_cast<USHORT>(Destination->Length + Source->Length);
    TerminateIfRoom(Destination);
    return STATUS_SUCCESS;
}

NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    if (Source == nullptr)
        return STATUS_SUCCESS;
    UNICODE_STRING s;
    // The temporary only borrows Source, so there is nothing to free afterwards.
    RtlInitUnicodeString(&s, Source);
    return RtlAppendUnicodeStringToString(Destination, &s);
}

BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    // Case mapping never changes the number of units, so different lengths settle the answer
    // without looking at the text.
    if (String1->Length != String2->Length)
        return FALSE;
    return rtl::Compare(rtl::View(String1), rtl::View(String2), CaseInSensitive != FALSE) == 0;
}

// Negative, zero or positive as String1 sorts before, equal to or after String2; callers should
// rely on the sign only.
LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    return rtl::Compare(rtl::View(String1), rtl::View(String2), CaseInSensitive != FALSE);
}

// Asks whether String1 is a prefix of String2, in that order. An empty String1 is a prefix of
// every string.
BOOLEAN RtlPrefixUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length > String2->Length)
        return FALSE;
    std::u16string_view prefix = rtl::View(String1);
    // Cut to the prefix's size so that Compare does not report the rest of String2 as a length
    // difference.
    std::u16string_view text = rtl::View(String2).substr(0, prefix.size());
    return rtl::Compare(prefix, text, CaseInSensitive != FALSE) == 0;
}

BOOLEAN RtlEqualString(const STRING* String1, const STRING* String2, BOOLEAN CaseInSensitive)
{
    if (String1->Length != String2->Length)
        return FALSE;
    for (USHORT i = 0; i < String1->Length; ++i) {
        // Goes through UCHAR so that bytes from 0x80 up are not sign-extended: 0xE9 becomes
        // U+00E9, which the case table knows, rather than U+FFE9.
        WCHAR a = static_cast<UCHAR>(String1->Buffer[i]);
        WCHAR b = static_cast<UCHAR>(String2->Buffer[i]);
        if (CaseInSensitive) {
            a = rtl::Upcase(a);
            b = rtl::Upcase(b);
        }
        if (a != b)
            return FALSE;
    }
    return TRUE;
}

WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    return rtl::Upcase(SourceCharacter);
}

WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter)
{
    return rtl::Downcase(SourceCharacter);
}

// With allocation, the caller owns the new buffer and releases it with RtlFreeUnicodeString.
NTSTATUS RtlUpcaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                BOOLEAN AllocateDestinationString)
{
    return ConvertCase(DestinationString, SourceString, AllocateDestinationString, RtlUpcaseUnicodeChar);
}

NTSTATUS RtlDowncaseUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString,
                                  BOOLEAN AllocateDestinationString)
{
    return ConvertCase(DestinationString, SourceString, AllocateDestinationString, RtlDowncaseUnicodeChar);
}

NTSTATUS RtlIntegerToUnicodeString(ULONG Value, ULONG Base, PUNICODE_STRING String)
{
    if (Base == 0)
        Base = 10;
    if (Base != 2 && Base != 8 && Base != 10 && Base != 16)
        return STATUS_INVALID_PARAMETER;
    // The longest result is 32 binary digits for a 32-bit value.
    WCHAR digits[33];
    size_t n = 0;
    // Digits come out lowest first, so they are reversed when stored: 163 in base 16 yields 3,
    // then A, and is written as "A3". Testing at the end makes zero produce one digit.
    do {
        ULONG d = Value % Base;
        digits[n++] = static_cast<WCHAR>(d < 10 ? u'0' + d : u'A' + d - 10);
        Value /= Base;
    } while (Value != 0);
    // The platform converts through an ANSI string and needs room for its
    // terminator as well.
    if ((n + 1) * sizeof(WCHAR) > String->MaximumLength)
        return STATUS_BUFFER_OVERFLOW;
    for (size_t i = 0; i < n; ++i)
        String->Buffer[i] = digits[n - 1 - i];
    String->Buffer[n] = 0;
    String->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

// Skips leading blanks and control characters, takes one optional sign, then reads digits until
// the first character that does not fit the base. Text without digits gives 0 and STATUS_SUCCESS.
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value)
{
    if (Value == nullptr || (Base != 0 && Base != 2 && Base != 8 && Base != 10 && Base != 16))
        return STATUS_INVALID_PARAMETER;
    std::u16string_view s = rtl::View(String);
    size_t i = 0;
    while (i < s.size() && s[i] <= u' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) {
        negative = s[i] == u'-';
        ++i;
    }
    // A prefix is recognized only when Base is 0. With Base 16, "0x1F" stops at the x and gives 0;
    // with Base 0 it gives 31.
    if (Base == 0) {
        Base = 10;
        if (i + 1 < s.size() && s[i] == u'0') {
            WCHAR p = rtl::Downcase(s[i + 1]);
            if (p == u'x' || p == u'o' || p == u'b') {
                Base = p == u'x' ? 16 : (p == u'o' ? 8 : 2);
                i += 2;
            }
        }
    }
    ULONG result = 0;
    for (; i < s.size(); ++i) {
        WCHAR c = rtl::Downcase(s[i]);
        ULONG digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else
            break;
        if (digit >= Base)
            break;
        // Unsigned arithmetic, so a number too large for 32 bits wraps modulo 2^32 and is not
        // reported. A minus sign gives the two's complement: "-5" becomes 0xFFFFFFFB.
        result = result * Base + digit;
    }
    *Value = negative ? 0u - result : result;
    return STATUS_SUCCESS;
}

VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    if (UnicodeString->Buffer != nullptr)
        rtl::FreeString(UnicodeString->Buffer);
    // Clearing the fields makes a second free of the same string do nothing.
    UnicodeString->Buffer = nullptr;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}

VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    if (AnsiString->Buffer != nullptr)
        rtl::FreeString(AnsiString->Buffer);
    AnsiString->Buffer = nullptr;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

NTSTATUS RtlDuplicateUnicodeString(ULONG Flags, PCUNICODE_STRING StringIn, PUNICODE_STRING StringOut)
{
    constexpr ULONG Known =
        RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE | RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING;
    if (StringIn == nullptr || StringOut == nullptr || (Flags & ~Known) != 0 ||
        (StringIn->Length & 1) != 0 || StringIn->Length > StringIn->MaximumLength)
        return STATUS_INVALID_PARAMETER;
    bool terminate = (Flags & RTL_DUPLICATE_UNICODE_STRING_NULL_TERMINATE) != 0;
    // By default an empty source gives an empty string without a buffer, even if a terminator was
    // requested; the second flag asks for a real allocation.
    if (StringIn->Length == 0 && !(Flags & RTL_DUPLICATE_UNICODE_STRING_ALLOCATE_NULL_STRING)) {
        StringOut->Length = StringOut->MaximumLength = 0;
        StringOut->Buffer = nullptr;
        return STATUS_SUCCESS;
    }
    // Held in 32 bits because a Length of 0xFFFE plus a terminator is 0x10000, which MaximumLength
    // cannot express.
    ULONG bytes = StringIn->Length + (terminate ? sizeof(WCHAR) : 0);
    if (bytes > 0xFFFF)
        return STATUS_NAME_TOO_LONG;
    PWSTR buffer = static_cast<PWSTR>(rtl::AllocateString(bytes == 0 ? sizeof(WCHAR) : bytes));
    if (buffer == nullptr)
        return STATUS_NO_MEMORY;
    std::memcpy(buffer, StringIn->Buffer, StringIn->Length);
    if (terminate)
        buffer[StringIn->Length / sizeof(WCHAR)] = 0;
    StringOut->Buffer = buffer;
    StringOut->Length = StringIn->Length;
    StringOut->MaximumLength = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Unlike the opposite conversion, a short caller buffer receives truncated text along with the
// overflow status.
NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString, PCUNICODE_STRING SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    size_t n = SourceString->Length / sizeof(WCHAR);
    if (n + 1 > 0xFFFF)
        return STATUS_INVALID_PARAMETER_2;
    NTSTATUS status = STATUS_SUCCESS;
    if (AllocateDestinationString) {
        PCHAR buffer = static_cast<PCHAR>(rtl::AllocateString(n + 1));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(n + 1);
    } else if (n + 1 > DestinationString->MaximumLength) {
        if (DestinationString->MaximumLength == 0)
            return STATUS_BUFFER_OVERFLOW;
        // Keeps one byte for the terminator: "HELLO" into a MaximumLength of 4 becomes "HEL", with
        // Length 3.
        n = DestinationString->MaximumLength - 1;
        status = STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i)
        DestinationString->Buffer[i] = ToAnsi(SourceString->Buffer[i]);
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = static_cast<USHORT>(n);
    return status;
}

// Widens each byte to the code point of the same number. A caller's buffer must hold the text and
// its terminator, or nothing is written.
NTSTATUS RtlAnsiStringToUnicodeString(PUNICODE_STRING DestinationString, const ANSI_STRING* SourceString,
                                      BOOLEAN AllocateDestinationString)
{
    size_t n = SourceString->Length;
    size_t bytes = (n + 1) * sizeof(WCHAR);
    // The terminated size must fit in MaximumLength, so 32766 characters is the longest source
    // accepted.
    if (bytes > 0xFFFF)
        return STATUS_INVALID_PARAMETER_2;
    if (AllocateDestinationString) {
        PWSTR buffer = static_cast<PWSTR>(rtl::AllocateString(bytes));
        if (buffer == nullptr)
            return STATUS_NO_MEMORY;
        DestinationString->Buffer = buffer;
        DestinationString->MaximumLength = static_cast<USHORT>(bytes);
    } else if (bytes > DestinationString->MaximumLength) {
        return STATUS_BUFFER_OVERFLOW;
    }
    for (size_t i = 0; i < n; ++i)
        DestinationString->Buffer[i] = static_cast<UCHAR>(SourceString->Buffer[i]);
    DestinationString->Buffer[n] = 0;
    DestinationString->Length = static_cast<USHORT>(n * sizeof(WCHAR));
    return STATUS_SUCCESS;
}

}  // extern "C"
