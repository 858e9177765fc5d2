// Bounded string functions: truncation that stays terminated and reports
// STATUS_BUFFER_OVERFLOW, and the platform's printf conversions over UTF-16.
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <ntstrsafe.h>
#include <wdm.h>

namespace {

struct FormatRow {
    const char16_t* Expected;
    std::function<NTSTATUS(WCHAR*, size_t)> Format;
};

std::string Narrow(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

TEST(RtlStrSafe, WidePrintfFollowsThePlatformsConversions)
{
    static WCHAR wide[] = u"w\u00E9de";
    static char narrow[] = "narrow";
    UNICODE_STRING counted{14, 18, const_cast<PWSTR>(u"countedXX")};
    const FormatRow rows[] = {
        {u"IT(1)", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"IT(%ld)", LONG(1)); }},
        {u"-42|42|2a|2A", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%d|%u|%x|%X", -42, 42u, 42u, 42u); }},
        {u"0000BEEF|   12|12   |007", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%08X|%5d|%-5d|%.3d", 0xBEEFu, 12, 12, 7); }},
        {u"18446744073709551615|-9223372036854775808",
         [](WCHAR* d, size_t n) {
             return RtlStringCchPrintfW(d, n, u"%llu|%lld", ~0ull, static_cast<long long>(1ull << 63));
         }},
        {u"4294967295|ffffffffffffffff",
         [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%I32u|%I64x", ~0u, ~0ull); }},
        {u"-1|65535", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%ld|%hu", LONG(-1), 0xFFFFFFFFu); }},
        {u"w\u00E9de|w\u00E9de|w\u00E9de|narrow|narrow",
         [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%s|%ls|%ws|%S|%hs", wide, wide, wide, narrow, narrow); }},
        {u"[   w\u00E9]|[nar   ]",
         [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"[%5.2s]|[%-6.3S]", wide, narrow); }},
        {u"x|\u00E9|%", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%c|%c|%%", u'x', u'\u00E9'); }},
        {u"counted", [&counted](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%wZ", &counted); }},
        {u"(null)", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%s", static_cast<WCHAR*>(nullptr)); }},
        {u"00000000DEADBEEF",
         [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%p", reinterpret_cast<void*>(0xDEADBEEFull)); }},
        {u"0x1f|+5| 5|1.50", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"%#x|%+d|% d|%.2f", 31u, 5, 5, 1.5); }},
        {u"*   7*", [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"*%*d*", 4, 7); }},
    };
    for (const FormatRow& r : rows) {
        WCHAR buffer[64];
        NTSTATUS status = r.Format(buffer, 64);
        EXPECT_EQ(status, STATUS_SUCCESS) << Narrow(r.Expected);
        EXPECT_EQ(std::u16string(buffer), r.Expected);
    }
}

TEST(RtlStrSafe, NarrowPrintfTakesWideArgumentsWithCapitalS)
{
    char buffer[32];
    EXPECT_EQ(RtlStringCchPrintfA(buffer, sizeof buffer, "%s=%S %d", "rate", u"48k", 3), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "rate=48k 3");
    EXPECT_EQ(RtlStringCbPrintfA(buffer, sizeof buffer, "%ws|%c", u"\u4E2Dx", 'q'), STATUS_SUCCESS);
    EXPECT_STREQ(buffer, "?x|q");
}

struct TruncationRow {
    const char* Name;
    size_t Size;                // the destination's capacity in characters
    NTSTATUS Status;
    const char16_t* Result;
    std::function<NTSTATUS(WCHAR*, size_t)> Call;
};

TEST(RtlStrSafe, TooSmallDestinationsGetATerminatedTruncation)
{
    const TruncationRow rows[] = {
        {"printf fits", 7, STATUS_SUCCESS, u"IT(12)",
         [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"IT(%d)", 12); }},
        {"printf one short", 6, STATUS_BUFFER_OVERFLOW, u"IT(12",
         [](WCHAR* d, size_t n) { return RtlStringCchPrintfW(d, n, u"IT(%d)", 12); }},
        {"printf by bytes", 4, STATUS_BUFFER_OVERFLOW, u"abc",
         [](WCHAR* d, size_t n) { return RtlStringCbPrintfW(d, n * sizeof(WCHAR), u"%s", u"abcdef"); }},
        {"copy", 4, STATUS_BUFFER_OVERFLOW, u"abc",
         [](WCHAR* d, size_t n) { return RtlStringCchCopyW(d, n, u"abcdef"); }},
        {"copy exact", 7, STATUS_SUCCESS, u"abcdef",
         [](WCHAR* d, size_t n) { return RtlStringCchCopyW(d, n, u"abcdef"); }},
        {"copy n", 8, STATUS_SUCCESS, u"abc",
         [](WCHAR* d, size_t n) { return RtlStringCchCopyNW(d, n, u"abcdef", 3); }},
        {"cat", 6, STATUS_BUFFER_OVERFLOW, u"ab123",
         [](WCHAR* d, size_t n) {
             RtlStringCchCopyW(d, n, u"ab");
             return RtlStringCchCatW(d, n, u"12345");
         }},
        {"cat fits", 8, STATUS_SUCCESS, u"ab12345",
         [](WCHAR* d, size_t n) {
             RtlStringCchCopyW(d, n, u"ab");
             return RtlStringCchCatW(d, n, u"12345");
         }},
        {"zero size", 0, STATUS_INVALID_PARAMETER, nullptr,
         [](WCHAR* d, size_t n) { return RtlStringCchCopyW(d, n, u"x"); }},
    };
    for (const TruncationRow& r : rows) {
        SCOPED_TRACE(r.Name);
        WCHAR buffer[16];
        std::fill(std::begin(buffer), std::end(buffer), u'#');
        EXPECT_EQ(r.Call(buffer, r.Size), r.Status);
        if (r.Result != nullptr) {
            EXPECT_EQ(std::u16string(buffer), r.Result);
        } else {
            EXPECT_EQ(buffer[0], u'#');     // nothing written
        }
        for (size_t i = r.Size; i < 16; ++i)
            ASSERT_EQ(buffer[i], u'#') << "wrote past the destination at " << i;
    }

    char narrow[5];
    EXPECT_EQ(RtlStringCchPrintfA(narrow, sizeof narrow, "IT(%ld)", LONG(123)), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "IT(1");
    EXPECT_EQ(RtlStringCchCopyA(narrow, sizeof narrow, "abcd"), STATUS_SUCCESS);
    EXPECT_EQ(RtlStringCchCatA(narrow, sizeof narrow, "e"), STATUS_BUFFER_OVERFLOW);
    EXPECT_STREQ(narrow, "abcd");
}

TEST(RtlStrSafe, LengthNeedsATerminatorWithinTheLimit)
{
    size_t length = 99;
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 4, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthW(u"abc", 3, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(RtlStringCchLengthA("abc", 10, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(RtlStringCchLengthA(nullptr, 10, &length), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RtlStringCbLengthW(u"ab", 6, &length), STATUS_SUCCESS);
    EXPECT_EQ(length, 4u);
    char unterminated[3] = {'a', 'b', 'c'};
    char before = 'x';
    EXPECT_EQ(RtlStringCchCatA(unterminated, sizeof unterminated, &before), STATUS_INVALID_PARAMETER);
}

TEST(RtlStrSafe, CountedStringsFillTheirBufferWithoutATerminator)
{
    WCHAR buffer[6];
    UNICODE_STRING dest{0, sizeof buffer, buffer};
    EXPECT_EQ(RtlUnicodeStringPrintf(&dest, u"%s-%u", u"rate", 48000u), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(dest.Buffer, dest.Length / 2), u"rate-4");

    UNICODE_STRING ab = RTL_CONSTANT_STRING(u"ab");
    UNICODE_STRING cdef = RTL_CONSTANT_STRING(u"cdefg");
    EXPECT_EQ(RtlUnicodeStringCopy(&dest, &ab), STATUS_SUCCESS);
    EXPECT_EQ(dest.Length, 4u);
    EXPECT_EQ(RtlUnicodeStringCat(&dest, &cdef), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::u16string(dest.Buffer, dest.Length / 2), u"abcdef");
    EXPECT_EQ(RtlUnicodeStringCopyString(&dest, u"xyz"), STATUS_SUCCESS);
    EXPECT_EQ(RtlUnicodeStringCatString(&dest, u"12"), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(dest.Buffer, dest.Length / 2), u"xyz12");

    UNICODE_STRING broken{7, sizeof buffer, buffer};     // odd length
    EXPECT_EQ(RtlUnicodeStringCopy(&broken, &ab), STATUS_INVALID_PARAMETER);
}

}  // namespace
