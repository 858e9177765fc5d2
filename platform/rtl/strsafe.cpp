// Bounded string functions.
#include <ntstrsafe.h>

#include <string>

#include <wdm.h>

#include "rtl/format.h"

namespace {

// Looks at no more than max units; a result equal to max means that no terminator was found in
// that range.
template <typename Unit>
size_t Length(const Unit* s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n] != 0)
        ++n;
    return n;
}

// Run before anything else touches the destination. After it succeeds, cch is at least 1, so there
// is always room for a terminator.
template <typename Unit>
NTSTATUS CheckDestination(Unit* dest, size_t cch)
{
    if (dest == nullptr || cch == 0)
        return STATUS_INVALID_PARAMETER;
    if (cch > NTSTRSAFE_MAX_CCH) {
        // An oversized count is still refused, but the caller is left with an empty string instead
        // of stale contents.
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Copies at most cchToCopy units of src to dest[0..cch), terminated.
template <typename Unit>
NTSTATUS CopyN(Unit* dest, size_t cch, const Unit* src, size_t cchToCopy)
{
    NTSTATUS status = CheckDestination(dest, cch);
    if (!NT_SUCCESS(status))
        return status;
    // A null source counts as an empty string, not as an error.
    if (src == nullptr) {
        dest[0] = 0;
        return STATUS_SUCCESS;
    }
    size_t n = 0;
    while (n < cchToCopy && src[n] != 0) {
        // Reached only while source text remains, so an exact fit succeeds: "ABC" fills 4 units.
        // "HELLO" into 4 units leaves "HEL" and returns the overflow status.
        if (n + 1 == cch) {
            dest[n] = 0;
            return STATUS_BUFFER_OVERFLOW;
        }
        dest[n] = src[n];
        ++n;
    }
    dest[n] = 0;
    return STATUS_SUCCESS;
}

// Finds the end of the existing text and lets CopyN write from there. On overflow the destination
// keeps its old text plus as much of src as fitted, terminated.
template <typename Unit>
NTSTATUS Cat(Unit* dest, size_t cch, const Unit* src)
{
    NTSTATUS status = CheckDestination(dest, cch);
    if (!NT_SUCCESS(status))
        return status;
    size_t used = Length(dest, cch);
    if (used == cch)
        return STATUS_INVALID_PARAMETER;   // the destination was not terminated
    // used is below cch here, so CopyN gets at least one unit and overwrites the old terminator
    // first.
    return CopyN(dest + used, cch - used, src, NTSTRSAFE_MAX_CCH);
}

// The terminator must lie within cchMax units: "abc" needs a cchMax of at least 4. Every failure
// sets the count to 0, and pcch may be null if only the check is wanted.
template <typename Unit>
NTSTATUS LengthOf(const Unit* psz, size_t cchMax, size_t* pcch)
{
    if (psz == nullptr || cchMax == 0 || cchMax > NTSTRSAFE_MAX_CCH) {
        if (pcch != nullptr)
            *pcch = 0;
        return STATUS_INVALID_PARAMETER;
    }
    size_t n = Length(psz, cchMax);
    if (n == cchMax) {
        if (pcch != nullptr)
            *pcch = 0;
        return STATUS_INVALID_PARAMETER;
    }
    if (pcch != nullptr)
        *pcch = n;
    return STATUS_SUCCESS;
}

// Checks the arguments, then leaves formatting to rtl::FormatA. The va_list is used up by the
// call, and the caller that started it must also end it.
NTSTATUS PrintfA(NTSTRSAFE_PSTR dest, size_t cch, NTSTRSAFE_PCSTR format, va_list args)
{
    NTSTATUS status = CheckDestination(dest, cch);
    if (!NT_SUCCESS(status))
        return status;
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // The returned length leaves out the terminator, so a result equal to cch is already one unit
    // too long.
    return rtl::FormatA(dest, cch, format, args) >= cch ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

NTSTATUS PrintfW(NTSTRSAFE_PWSTR dest, size_t cch, NTSTRSAFE_PCWSTR format, va_list args)
{
    NTSTATUS status = CheckDestination(dest, cch);
    if (!NT_SUCCESS(status))
        return status;
    if (format == nullptr) {
        dest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    // Same test as in PrintfA, counted in wide units: 8 characters need a cch of at least 9.
    return rtl::FormatW(dest, cch, format, args) >= cch ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// Requires even byte counts, Length within MaximumLength, and a buffer unless MaximumLength is 0.
// PutCounted and CountedView depend on these rules, so callers check first.
NTSTATUS CheckUnicodeString(PCUNICODE_STRING s)
{
    if (s == nullptr || (s->Length & 1) != 0 || (s->MaximumLength & 1) != 0 || s->Length > s->MaximumLength ||
        (s->Buffer == nullptr && s->MaximumLength != 0) ||
        s->MaximumLength > NTSTRSAFE_UNICODE_STRING_MAX_CCH * sizeof(WCHAR))
        return STATUS_INVALID_PARAMETER;
    return STATUS_SUCCESS;
}

// Puts text at the destination's offset `at` (in units), as much as fits.
NTSTATUS PutCounted(PUNICODE_STRING dest, size_t at, std::u16string_view text)
{
    // Cannot go below zero, because at is 0 or the checked Length of the same string. With
    // MaximumLength 8 and at 3, one unit is left; two units of text then store one and return the
    // overflow status.
    size_t capacity = dest->MaximumLength / sizeof(WCHAR) - at;
    size_t n = text.size() < capacity ? text.size() : capacity;
    // memmove lets a string be copied or appended to itself. The test also keeps a null buffer out
    // of the call.
    if (n != 0)
        std::memmove(dest->Buffer + at, text.data(), n * sizeof(WCHAR));
    // Counts what was actually stored. No terminator is added, so the text may fill the whole
    // buffer.
    dest->Length = static_cast<USHORT>((at + n) * sizeof(WCHAR));
    return n < text.size() ? STATUS_BUFFER_OVERFLOW : STATUS_SUCCESS;
}

// The pointer and size are taken by value, so a later change to the string's Length does not alter
// the view.
std::u16string_view CountedView(PCUNICODE_STRING s)
{
    return s->Buffer == nullptr ? std::u16string_view() : std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR));
}

}  // namespace

extern "C" {

NTSTATUS RtlStringCchPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfA(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfW(pszDest, cchDest, pszFormat, args);
    va_end(args);
    return status;
}

// A CHAR is one byte, so the byte count serves directly as the character count.
NTSTATUS RtlStringCbPrintfA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = PrintfA(pszDest, cbDest, pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCbPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    // Rounds down to whole characters: 7 bytes give 3 units, and 1 byte gives 0, which is refused
    // as an invalid parameter.
    NTSTATUS status = PrintfW(pszDest, cbDest / sizeof(WCHAR), pszFormat, args);
    va_end(args);
    return status;
}

NTSTATUS RtlStringCchVPrintfA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszFormat, va_list argList)
{
    return PrintfA(pszDest, cchDest, pszFormat, argList);
}

NTSTATUS RtlStringCchVPrintfW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    return PrintfW(pszDest, cchDest, pszFormat, argList);
}

// The large limit means the copy ends at the source's terminator or the destination's end.
NTSTATUS RtlStringCchCopyA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return CopyN(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCchCopyW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return CopyN(pszDest, cchDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return CopyN(pszDest, cbDest, pszSrc, NTSTRSAFE_MAX_CCH);
}

NTSTATUS RtlStringCbCopyW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return CopyN(pszDest, cbDest / sizeof(WCHAR), pszSrc, NTSTRSAFE_MAX_CCH);
}

// Copies up to cchToCopy units or to the source's terminator, whichever comes first, and always
// terminates on success. The destination therefore needs one unit more than the text copied.
NTSTATUS RtlStringCchCopyNW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc, size_t cchToCopy)
{
    // CopyN checks only the destination size, so the source count is checked here, with the same
    // empty result on refusal.
    if (cchToCopy > NTSTRSAFE_MAX_CCH) {
        if (pszDest != nullptr && cchDest != 0)
            pszDest[0] = 0;
        return STATUS_INVALID_PARAMETER;
    }
    return CopyN(pszDest, cchDest, pszSrc, cchToCopy);
}

NTSTATUS RtlStringCchCatA(NTSTRSAFE_PSTR pszDest, size_t cchDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Cat(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCchCatW(NTSTRSAFE_PWSTR pszDest, size_t cchDest, NTSTRSAFE_PCWSTR pszSrc)
{
    return Cat(pszDest, cchDest, pszSrc);
}

NTSTATUS RtlStringCbCatA(NTSTRSAFE_PSTR pszDest, size_t cbDest, NTSTRSAFE_PCSTR pszSrc)
{
    return Cat(pszDest, cbDest, pszSrc);
}

NTSTATUS RtlStringCbCatW(NTSTRSAFE_PWSTR pszDest, size_t cbDest, NTSTRSAFE_PCWSTR pszSrc)
{
    // The byte size covers the whole buffer, including the text already in it, not just the free
    // part.
    return Cat(pszDest, cbDest / sizeof(WCHAR), pszSrc);
}

NTSTATUS RtlStringCchLengthA(NTSTRSAFE_PCSTR psz, size_t cchMax, size_t* pcchLength)
{
    return LengthOf(psz, cchMax, pcchLength);
}

NTSTATUS RtlStringCchLengthW(NTSTRSAFE_PCWSTR psz, size_t cchMax, size_t* pcchLength)
{
    return LengthOf(psz, cchMax, pcchLength);
}

// Converts bytes to units for the search and the result back to bytes: L"abc" gives 6, without the
// terminator.
NTSTATUS RtlStringCbLengthW(NTSTRSAFE_PCWSTR psz, size_t cbMax, size_t* pcbLength)
{
    // A local count allows pcbLength to be null; on failure it is 0, so the caller sees 0 too.
    size_t cch = 0;
    NTSTATUS status = LengthOf(psz, cbMax / sizeof(WCHAR), &cch);
    if (pcbLength != nullptr)
        *pcbLength = cch * sizeof(WCHAR);
    return status;
}

// Formats twice: the first pass measures, the second fills a temporary string, and PutCounted then
// stores what fits. The destination is not written until formatting is done, so an argument may
// refer to its old text.
NTSTATUS RtlUnicodeStringVPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, va_list argList)
{
    NTSTATUS status = CheckUnicodeString(DestinationString);
    if (!NT_SUCCESS(status) || pszFormat == nullptr)
        return STATUS_INVALID_PARAMETER;
    va_list measure;
    // The measuring pass uses up its argument list, so it works on a copy and leaves argList
    // intact for the second pass.
    va_copy(measure, argList);
    size_t needed = rtl::FormatW(nullptr, 0, pszFormat, measure);
    va_end(measure);
    std::u16string text(needed, u'\0');
    // A std::u16string has room for a terminator past its size, hence the extra unit in the count.
    rtl::FormatW(text.data(), needed + 1, pszFormat, argList);
    return PutCounted(DestinationString, 0, text);
}

NTSTATUS RtlUnicodeStringPrintf(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszFormat, ...)
{
    va_list args;
    va_start(args, pszFormat);
    NTSTATUS status = RtlUnicodeStringVPrintf(DestinationString, pszFormat, args);
    va_end(args);
    return status;
}

// Replaces the old text. If the source is longer, the part that fits is stored and
// STATUS_BUFFER_OVERFLOW is returned.
NTSTATUS RtlUnicodeStringCopy(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!NT_SUCCESS(CheckUnicodeString(DestinationString)) || !NT_SUCCESS(CheckUnicodeString(SourceString)))
        return STATUS_INVALID_PARAMETER;
    return PutCounted(DestinationString, 0, CountedView(SourceString));
}

NTSTATUS RtlUnicodeStringCopyString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    if (!NT_SUCCESS(CheckUnicodeString(DestinationString)) || pszSrc == nullptr)
        return STATUS_INVALID_PARAMETER;
    return PutCounted(DestinationString, 0, std::u16string_view(pszSrc));
}

// Appends at the current Length. Unlike RtlAppendUnicodeStringToString, it keeps the part that
// fits when the whole does not.
NTSTATUS RtlUnicodeStringCat(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (!NT_SUCCESS(CheckUnicodeString(DestinationString)) || !NT_SUCCESS(CheckUnicodeString(SourceString)))
        return STATUS_INVALID_PARAMETER;
    return PutCounted(DestinationString, DestinationString->Length / sizeof(WCHAR), CountedView(SourceString));
}

NTSTATUS RtlUnicodeStringCatString(PUNICODE_STRING DestinationString, NTSTRSAFE_PCWSTR pszSrc)
{
    if (!NT_SUCCESS(CheckUnicodeString(DestinationString)) || pszSrc == nullptr)
        return STATUS_INVALID_PARAMETER;
    // The source must be terminated, since its length is found by scanning; PutCounted then limits
    // what is stored.
    return PutCounted(DestinationString, DestinationString->Length / sizeof(WCHAR), std::u16string_view(pszSrc));
}

}  // extern "C"
