// Counted strings: comparison and case, copying and appending within a
// buffer, numbers, ANSI conversion, GUIDs and the platform version.
#include <string>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ex/pool.h"
#include "rtl/rtlinternal.h"
#include "support/machine_fixture.h"

namespace {

UNICODE_STRING U(const char16_t* text)
{
    UNICODE_STRING s;
    RtlInitUnicodeString(&s, text);
    return s;
}

std::u16string Text(const UNICODE_STRING& s)
{
    return std::u16string(s.Buffer, s.Length / sizeof(WCHAR));
}

int Sign(LONG v)
{
    return (v > 0) - (v < 0);
}

struct CompareRow {
    const char16_t* A;
    const char16_t* B;
    bool CaseInsensitive;
    bool Equal;
    int Order;          // sign of RtlCompareUnicodeString
};

TEST(RtlString, ComparesWithAndWithoutCase)
{
    const CompareRow rows[] = {
        {u"SampleRate", u"samplerate", true, true, 0},
        {u"SampleRate", u"samplerate", false, false, -1},
        {u"\u00C4rger", u"\u00E4RGER", true, true, 0},            // Latin-1
        {u"\u0141\u00F3d\u017A", u"\u0142\u00D3D\u0179", true, true, 0},  // Latin Extended-A
        {u"\u00FF", u"\u0178", true, true, 0},                   // y diaeresis pairs outside Latin-1
        {u"\u0394\u03B5\u03BB\u03C4\u03B1", u"\u03B4\u0395\u039B\u03A4\u0391", true, true, 0},  // Greek
        {u"\u0416\u0451\u043B", u"\u0436\u0401\u041B", true, true, 0},  // Cyrillic
        {u"\u00DF", u"SS", true, false, 1},                     // no one-to-many mapping
        {u"abc", u"abd", true, false, -1},
        {u"abc", u"ab", true, false, 1},
        {u"", u"", false, true, 0},
        {u"a", u"", true, false, 1},
        {u"\u00D7", u"\u00F7", true, false, -1},                 // signs, not letters
    };
    for (const CompareRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "row " << (&r - rows));
        UNICODE_STRING a = U(r.A), b = U(r.B);
        EXPECT_EQ(RtlEqualUnicodeString(&a, &b, r.CaseInsensitive) != FALSE, r.Equal);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&a, &b, r.CaseInsensitive)), r.Order);
        EXPECT_EQ(Sign(RtlCompareUnicodeString(&b, &a, r.CaseInsensitive)), -r.Order);
    }
}

TEST(RtlString, CaseMappingRoundTrips)
{
    const std::pair<WCHAR, WCHAR> pairs[] = {
        {u'a', u'A'}, {u'z', u'Z'}, {u'\u00E9', u'\u00C9'}, {u'\u00FE', u'\u00DE'}, {u'\u0101', u'\u0100'},
        {u'\u017E', u'\u017D'}, {u'\u03C9', u'\u03A9'}, {u'\u044F', u'\u042F'}, {u'\u045F', u'\u040F'},
        {u'\uFF41', u'\uFF21'},
    };
    for (auto [lower, upper] : pairs) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(lower), upper) << int(lower);
        EXPECT_EQ(RtlDowncaseUnicodeChar(upper), lower) << int(upper);
    }
    for (WCHAR same : {u'1', u'_', u'\u00DF', u'\u00F7', u'\u4E2D'}) {
        EXPECT_EQ(RtlUpcaseUnicodeChar(same), same);
        EXPECT_EQ(RtlDowncaseUnicodeChar(same), same);
    }
    EXPECT_EQ(RtlUpcaseUnicodeChar(u'\u03C2'), u'\u03A3');      // final sigma
}

TEST(RtlString, PrefixHonoursCase)
{
    UNICODE_STRING prefix = U(u"\\REGISTRY\\machine");
    UNICODE_STRING path = U(u"\\Registry\\Machine\\System");
    UNICODE_STRING longer = U(u"\\Registry\\Machine\\System\\More");
    EXPECT_TRUE(RtlPrefixUnicodeString(&prefix, &path, TRUE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&prefix, &path, FALSE));
    EXPECT_FALSE(RtlPrefixUnicodeString(&longer, &path, TRUE));
}

TEST(RtlString, CopyAndAppendStayInsideTheBuffer)
{
    WCHAR buffer[8];
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    UNICODE_STRING dest;
    RtlInitEmptyUnicodeString(&dest, buffer, sizeof buffer);
    UNICODE_STRING abc = U(u"abc");
    RtlCopyUnicodeString(&dest, &abc);
    EXPECT_EQ(Text(dest), u"abc");
    EXPECT_EQ(buffer[3], 0);                    // terminated when there is room

    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"defg"), STATUS_SUCCESS);
    EXPECT_EQ(Text(dest), u"abcdefg");
    EXPECT_EQ(buffer[7], 0);
    EXPECT_EQ(RtlAppendUnicodeToString(&dest, u"h"), STATUS_SUCCESS);   // fills it exactly, no terminator
    EXPECT_EQ(dest.Length, sizeof buffer);
    EXPECT_EQ(RtlAppendUnicodeStringToString(&dest, &abc), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Text(dest), u"abcdefgh");

    UNICODE_STRING longText = U(u"0123456789");
    RtlCopyUnicodeString(&dest, &longText);     // truncated to the buffer
    EXPECT_EQ(Text(dest), u"01234567");
    RtlCopyUnicodeString(&dest, nullptr);
    EXPECT_EQ(dest.Length, 0u);
}

struct IntegerRow {
    ULONG Value;
    ULONG Base;
    USHORT BufferBytes;
    NTSTATUS Status;
    const char16_t* Text;
};

TEST(RtlString, IntegersToAndFromText)
{
    const IntegerRow out[] = {
        {48000, 10, 32, STATUS_SUCCESS, u"48000"},
        {48000, 0, 32, STATUS_SUCCESS, u"48000"},
        {0xBEEF, 16, 32, STATUS_SUCCESS, u"BEEF"},
        {5, 2, 32, STATUS_SUCCESS, u"101"},
        {0, 8, 32, STATUS_SUCCESS, u"0"},
        {48000, 10, 10, STATUS_BUFFER_OVERFLOW, nullptr},  // 5 digits need 12 bytes with the terminator
        {48000, 10, 12, STATUS_SUCCESS, u"48000"},
        {1, 7, 32, STATUS_INVALID_PARAMETER, nullptr},
    };
    for (const IntegerRow& r : out) {
        SCOPED_TRACE(testing::Message() << r.Value << " base " << r.Base);
        WCHAR buffer[16];
        UNICODE_STRING s;
        RtlInitEmptyUnicodeString(&s, buffer, r.BufferBytes);
        EXPECT_EQ(RtlIntegerToUnicodeString(r.Value, r.Base, &s), r.Status);
        if (r.Text != nullptr) {
            EXPECT_EQ(Text(s), r.Text);
        }
    }

    const std::tuple<const char16_t*, ULONG, ULONG> in[] = {
        {u"48000", 10, 48000},   {u"  +42", 0, 42},     {u"-1", 10, 0xFFFFFFFF}, {u"0x1F", 0, 31},
        {u"0b101", 0, 5},        {u"0o17", 0, 15},      {u"1F", 16, 31},         {u"12abc", 10, 12},
        {u"", 10, 0},            {u"0x10", 10, 0},
    };
    for (auto [text, base, expected] : in) {
        UNICODE_STRING s = U(text);
        ULONG value = 12345;
        EXPECT_EQ(RtlUnicodeStringToInteger(&s, base, &value), STATUS_SUCCESS);
        EXPECT_EQ(value, expected) << std::string(text, text + std::char_traits<char16_t>::length(text));
    }
    UNICODE_STRING s = U(u"1");
    ULONG value;
    EXPECT_EQ(RtlUnicodeStringToInteger(&s, 3, &value), STATUS_INVALID_PARAMETER);
}

class RtlPoolTest : public MachineTest {};

TEST_F(RtlPoolTest, AnsiConversionsAllocateFromThePoolAndTruncateOnOverflow)
{
    UNICODE_STRING source = U(u"Fen\u00E9\u4E2D");
    ANSI_STRING ansi;
    ASSERT_EQ(RtlUnicodeStringToAnsiString(&ansi, &source, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(std::string(ansi.Buffer, ansi.Length), "Fen\xE9?");
    EXPECT_EQ(ansi.Buffer[ansi.Length], 0);
    EXPECT_TRUE(pool::Owns(ansi.Buffer));

    UNICODE_STRING back;
    ASSERT_EQ(RtlAnsiStringToUnicodeString(&back, &ansi, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(Text(back), u"Fen\u00E9?");
    RtlFreeUnicodeString(&back);
    RtlFreeAnsiString(&ansi);
    EXPECT_EQ(ansi.Buffer, nullptr);
    EXPECT_EQ(pool::LiveBlocks(rtl::StringPoolTag), 0u);

    char small[4];
    ANSI_STRING bounded{0, sizeof small, small};
    EXPECT_EQ(RtlUnicodeStringToAnsiString(&bounded, &source, FALSE), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(std::string(bounded.Buffer, bounded.Length), "Fen");
    EXPECT_EQ(small[3], 0);
}

TEST_F(RtlPoolTest, GuidsRoundTripInRegistryForm)
{
    const GUID guid = {0xC3E81F07, 0x2A6D, 0x4E95, {0xB7, 0xF0, 0x91, 0xD4, 0xA6, 0x5C, 0x2E, 0x3B}};
    UNICODE_STRING text;
    ASSERT_EQ(RtlStringFromGUID(guid, &text), STATUS_SUCCESS);
    EXPECT_EQ(Text(text), u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}");
    GUID parsed{};
    EXPECT_EQ(RtlGUIDFromString(&text, &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed, guid);
    RtlFreeUnicodeString(&text);

    UNICODE_STRING lower = U(u"{c3e81f07-2a6d-4e95-b7f0-91d4a65c2e3b}");
    EXPECT_EQ(RtlGUIDFromString(&lower, &parsed), STATUS_SUCCESS);
    EXPECT_EQ(parsed, guid);
    for (const char16_t* bad : {u"C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B", u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B",
                                u"{C3E81F07+2A6D-4E95-B7F0-91D4A65C2E3B}", u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3G}",
                                u""}) {
        UNICODE_STRING s = U(bad);
        EXPECT_EQ(RtlGUIDFromString(&s, &parsed), STATUS_INVALID_PARAMETER);
    }
}

TEST(RtlVersion, ReportsTheConfiguredRelease)
{
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE));
    EXPECT_TRUE(RtlIsNtDdiVersionAvailable(rtl::DefaultNtDdiVersion));
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WIN10_NI));
    RTL_OSVERSIONINFOW info{sizeof info};
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 10u);
    EXPECT_EQ(info.dwBuildNumber, 19041u);

    rtl::SetNtDdiVersion(NTDDI_WIN8);
    EXPECT_FALSE(RtlIsNtDdiVersionAvailable(NTDDI_WINBLUE));
    ASSERT_EQ(RtlGetVersion(&info), STATUS_SUCCESS);
    EXPECT_EQ(info.dwMajorVersion, 6u);
    EXPECT_EQ(info.dwMinorVersion, 2u);
    rtl::SetNtDdiVersion(rtl::DefaultNtDdiVersion);
}

}  // namespace
