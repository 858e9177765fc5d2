// The settings store: defaults on first read, the codes of Read and Write
// for each row, the row size as the read limit, values of a wrong type or
// size (the registry is outside input), "selected" stored without a
// terminator and read back whole and never past its buffer, and the typed
// accessors over the virtual Write.
#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "ob/process.h"
#include "reg/registry.h"
#include "clienttrace.h"
#include "regutil.h"
#include "support/machine_fixture.h"
#include "trace/tracelog.h"
#include "win32/win32.h"

namespace {

// The control panel's provider, which the library traces through.
WPP_PROVIDER PanelTraceProvider = {
    "qvfl7asiocpl", {0x51E0A7C2, 0x3D84, 0x4B19, {0xA6, 0x2E, 0x90, 0x7C, 0x15, 0xD3, 0x48, 0xB1}}, 0, 0, 0};

// A store that also reaches the control panel's first rule and counts the
// writes that go through the virtual table.
class TestRegUtil : public CmnRegUtil {
public:
    // The count goes up before the call is forwarded, so a write that the base class refuses is
    // counted too. The checks on the empty and the null selected ID depend on that.
    LONG Write(LONG id, const void* data, DWORD size) override
    {
        ++Writes;
        return CmnRegUtil::Write(id, data, size);
    }
    // Passing false selects the other order of checks: a missing key is created before a zero size
    // is refused, where Read refuses the zero size first and creates nothing.
    LONG PanelRead(LONG id, void* buffer, DWORD size) { return ReadWithRule(id, buffer, size, false); }
    int Writes = 0;
};

// The base fixture supplies the machine, and this one adds a process whose handles can be counted
// at the end. Test bodies run inside that process through Scope. Settings is a member, so each
// test starts with its own object and a write count of 0.
class SettingsStoreTest : public MachineTest {
protected:
    void SetUp() override
    {
        // The machine has to be up before a process can be created on it, and the process has to
        // exist before the scope can enter it.
        MachineTest::SetUp();
        Program = ob::CreateProcess("qvfl7asiocpl.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
        WppRegisterProvider(&PanelTraceProvider);
        ClientTraceProvider = &PanelTraceProvider;
        // Cleared last, so that a search of the trace finds only what the test body caused.
        trace::Clear();
    }
    void TearDown() override
    {
        // The client's pointer is cleared before the provider is unregistered, so client code
        // cannot trace through a provider that is already gone.
        ClientTraceProvider = nullptr;
        WppUnregisterProvider(&PanelTraceProvider);
        // A failure that was injected but never used up would otherwise hit a registry call of a
        // later test.
        reg::ClearFailures();
        // The thread must leave the process before the process is destroyed, hence the explicit
        // reset instead of waiting for the member's destructor.
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u) << "the store left a key handle open";
        MachineTest::TearDown();
    }

    static std::u16string KeyPath() { return reg::CurrentUserPath() + u"\\SOFTWARE\\Quorvix\\Fenlow Driver"; }
    static bool KeyExists() { return reg::KeyExists(KeyPath()); }
    // Makes an empty key without defaults, so a test can tell a missing value from a missing key.
    // A failed ASSERT here returns from this helper only; the calling test goes on.
    static void MakeKey() { ASSERT_EQ(reg::CreateKey(KeyPath()), STATUS_SUCCESS); }
    // Writes straight to the registry, past the class under test, so a value can have a type or
    // size that the store would not have chosen.
    static void Store(const char16_t* name, ULONG type, std::vector<UCHAR> data)
    {
        ASSERT_EQ(reg::SetValue(KeyPath(), name, type, data), STATUS_SUCCESS);
    }
    // Gives the characters as raw registry data, two bytes each. Text(u"9", true) is 4 bytes, the
    // size of a DWORD, which is why the tests use it as a rate of the right size but the wrong
    // type.
    static std::vector<UCHAR> Text(const std::u16string& text, bool terminated = false)
    {
        std::vector<UCHAR> bytes(text.size() * 2 + (terminated ? 2 : 0), 0);
        // Only the characters are copied; a requested terminator is the pair of zero bytes the
        // vector was filled with.
        std::memcpy(bytes.data(), text.data(), text.size() * 2);
        return bytes;
    }
    // The bytes in memory order: 44100 is 0xAC44 and becomes 44 AC 00 00.
    static std::vector<UCHAR> Dword(DWORD value)
    {
        std::vector<UCHAR> bytes(4);
        std::memcpy(bytes.data(), &value, 4);
        return bytes;
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
    TestRegUtil Settings;
};

TEST_F(SettingsStoreTest, TheFirstReadCreatesTheKeyWithItsDefaults)
{
    ASSERT_FALSE(KeyExists());
    DWORD rate = 0;
    EXPECT_EQ(Settings.Read(SamplingRateId, &rate, sizeof rate), SettingsOk);
    EXPECT_EQ(rate, 44100u);

    ASSERT_TRUE(KeyExists());
    // The defaults cover two values only. buffer_size_index gets none, so reading it below fails
    // although the key now exists.
    EXPECT_EQ(reg::ValueNames(KeyPath()), (std::vector<std::u16string>{u"selected", u"sampling_rate"}));
    reg::Value selected = *reg::GetValue(KeyPath(), u"selected");
    EXPECT_EQ(selected.Type, ULONG(REG_SZ));
    EXPECT_EQ(selected.Data, std::vector<UCHAR>(256, 0));
    reg::Value sampling = *reg::GetValue(KeyPath(), u"sampling_rate");
    EXPECT_EQ(sampling.Type, ULONG(REG_DWORD));
    EXPECT_EQ(sampling.Data, Dword(44100));

    EXPECT_EQ(Settings.GetSamplingRate(), 44100u);
    // The getter turns the failed Read into 0, so a caller of the getter cannot tell a missing
    // index from a stored 0.
    DWORD code = 7;
    EXPECT_EQ(Settings.Read(BufferSizeIndexId, &code, sizeof code), SettingsValueUnreadable);
    EXPECT_EQ(Settings.GetBufferSizeIndex(), 0u);
    // The 256-byte default exceeds the 128-byte limit: no device is selected.
    WCHAR id[128];
    std::fill(std::begin(id), std::end(id), u'X');
    // On failure the first character is set to zero, so a caller that ignores the code sees an
    // empty string and not the X filling.
    EXPECT_EQ(Settings.GetSelected(id, 128), SettingsValueUnreadable);
    EXPECT_EQ(id[0], 0);
    EXPECT_EQ(Settings.Writes, 0) << "defaults are not settings writes";
    EXPECT_FALSE(Settings.CreateDefaults()) << "defaults go only into a key this call made";
}

// One row of the table: Prepare runs on a machine without the key, and KeyAfter tells whether the
// key must exist once Read has returned, also when Read fails.
struct ReadCase {
    const char* Name;
    std::function<void()> Prepare;
    LONG Id;
    DWORD Size;
    LONG Result;
    bool KeyAfter;
};

TEST_F(SettingsStoreTest, ReadAnswersItsCodeForEachCase)
{
    // 64 characters are 128 bytes, exactly the row's limit; one more character makes 130 bytes and
    // is refused. Two of the rows capture this string by reference, so it must outlive the table.
    const std::u16string longest(64, u'A');
    // With the key missing, a size of 2 is refused only after the key was made, while a size of 0
    // is refused before. In the last row the count of 2 fails both opens, the one before the
    // defaults are created and the one after.
    const ReadCase cases[] = {
        {"missing key, known value", [] {}, SamplingRateId, 4, SettingsOk, true},
        {"missing key, unknown id", [] {}, 7, 4, SettingsOk, true},
        {"missing key, size below the row's", [] {}, SamplingRateId, 2, SettingsBadArgument, true},
        {"zero size", [] {}, SamplingRateId, 0, SettingsBadArgument, false},
        {"value missing", [] { MakeKey(); }, BufferSizeIndexId, 4, SettingsValueUnreadable, true},
        {"buffer_size_index", [] { MakeKey(); Store(u"buffer_size_index", REG_DWORD, Dword(3)); },
         BufferSizeIndexId, 4, SettingsOk, true},
        {"rate stored as text", [] { MakeKey(); Store(u"sampling_rate", REG_SZ, Text(u"9", true)); },
         SamplingRateId, 4, SettingsValueUnreadable, true},
        {"rate of two bytes", [] { MakeKey(); Store(u"sampling_rate", REG_DWORD, {0x44, 0xAC}); }, SamplingRateId,
         4, SettingsValueUnreadable, true},
        {"rate of eight bytes", [] { MakeKey(); Store(u"sampling_rate", REG_DWORD, std::vector<UCHAR>(8, 1)); },
         SamplingRateId, 8, SettingsValueUnreadable, true},
        {"selected of 128 bytes", [&] { MakeKey(); Store(u"selected", REG_SZ, Text(longest)); }, SelectedId, 256,
         SettingsOk, true},
        {"selected of 130 bytes", [&] { MakeKey(); Store(u"selected", REG_SZ, Text(longest + u"B")); }, SelectedId,
         256, SettingsValueUnreadable, true},
        {"selected as binary", [] { MakeKey(); Store(u"selected", REG_BINARY, Text(u"USB")); }, SelectedId, 256,
         SettingsValueUnreadable, true},
        {"the key cannot be opened",
         [] { MakeKey(); reg::FailNext(reg::Operation::Open, STATUS_ACCESS_DENIED); }, SamplingRateId, 4,
         SettingsKeyUnavailable, true},
        {"the key cannot be created", [] { reg::FailNext(reg::Operation::Create, STATUS_ACCESS_DENIED); },
         SamplingRateId, 4, SettingsNoDefaults, false},
        {"a default cannot be written", [] { reg::FailNext(reg::Operation::SetValue, STATUS_INSUFFICIENT_RESOURCES); },
         SamplingRateId, 4, SettingsNoDefaults, true},
        {"the new key cannot be opened again",
         [] { reg::FailNext(reg::Operation::Open, STATUS_OBJECT_NAME_NOT_FOUND, 2); }, SamplingRateId, 4,
         SettingsKeyUnavailable, true},
    };
    for (const ReadCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each row starts without the key, whatever the row before it left behind.
        reg::DeleteKey(KeyPath());
        c.Prepare();
        // At least one byte is allocated because an empty vector may return a null pointer, and
        // the zero-size row would then be refused for its pointer instead of its size.
        std::vector<UCHAR> buffer(std::max<DWORD>(c.Size, 1), 0xEE);
        EXPECT_EQ(Settings.Read(c.Id, buffer.data(), c.Size), c.Result);
        EXPECT_EQ(KeyExists(), c.KeyAfter);
        reg::ClearFailures();
    }
    // The size is right here, so the null buffer alone causes the refusal.
    EXPECT_EQ(Settings.Read(SamplingRateId, nullptr, 4), SettingsBadArgument);
}

TEST_F(SettingsStoreTest, ATooSmallBufferIsRefusedWithoutAQuery)
{
    MakeKey();
    Store(u"sampling_rate", REG_DWORD, Dword(48000));
    // Taken after the key and value are set up, so that only queries made by Read can change the
    // counter.
    uint64_t queries = reg::GetCounters().Queries;
    BYTE two[2] = {0xEE, 0xEE};
    EXPECT_EQ(Settings.Read(SamplingRateId, two, 2), SettingsBadArgument);
    EXPECT_EQ(reg::GetCounters().Queries, queries);
    EXPECT_EQ(two[0], 0xEE);
    EXPECT_TRUE(trace::Contains("settings value 2: buffer of 2 bytes, 4 needed"));
}

TEST_F(SettingsStoreTest, TheRowSizeLimitsEveryRead)
{
    MakeKey();
    const std::u16string id = u"USB\\VID_3A7C&PID_0C91&MI_00\\7&2A3B4C5D&0&0000";
    // The ID has 45 characters, so the text takes bytes 0 to 89, the terminator bytes 90 and 91,
    // and everything from byte 92 on must keep its filling.
    const size_t bytes = id.size() * 2;
    Store(u"selected", REG_SZ, Text(id));
    std::vector<UCHAR> buffer(1000, 0xAB);
    ASSERT_EQ(Settings.Read(SelectedId, buffer.data(), DWORD(buffer.size())), SettingsOk);
    EXPECT_EQ(std::memcmp(buffer.data(), id.data(), bytes), 0);
    EXPECT_EQ(buffer[bytes], 0);    // the registry terminates a text when the read leaves room
    EXPECT_EQ(buffer[bytes + 1], 0);
    EXPECT_TRUE(std::all_of(buffer.begin() + bytes + 2, buffer.end(), [](UCHAR b) { return b == 0xAB; }));

    // Longer than the row allows: refused whole although the buffer is large enough.
    Store(u"selected", REG_SZ, Text(std::u16string(65, u'Z')));
    // Refilled so that the check after the refusal can show that not even a part of the 130-byte
    // value was copied.
    std::fill(buffer.begin(), buffer.end(), 0xAB);
    EXPECT_EQ(Settings.Read(SelectedId, buffer.data(), DWORD(buffer.size())), SettingsValueUnreadable);
    EXPECT_TRUE(std::all_of(buffer.begin(), buffer.end(), [](UCHAR b) { return b == 0xAB; }));
}

TEST_F(SettingsStoreTest, AKeyMadeByAnotherProgramMeanwhileIsRead)
{
    // The other program made the key between this read's open and its create.
    MakeKey();
    Store(u"sampling_rate", REG_DWORD, Dword(96000));
    // Only one open fails, as if the key were not there yet. The create then meets the existing
    // key, and the next open succeeds and reads 96000 instead of the default 44100.
    reg::FailNext(reg::Operation::Open, STATUS_OBJECT_NAME_NOT_FOUND);
    DWORD rate = 0;
    EXPECT_EQ(Settings.Read(SamplingRateId, &rate, sizeof rate), SettingsOk);
    EXPECT_EQ(rate, 96000u);
    EXPECT_FALSE(reg::GetValue(KeyPath(), u"selected").has_value()) << "no defaults into a key it did not make";
}

TEST_F(SettingsStoreTest, ThePanelBuildCreatesTheKeyBeforeRefusingAZeroSize)
{
    DWORD value = 0;
    EXPECT_EQ(Settings.PanelRead(SamplingRateId, &value, 0), SettingsBadArgument);
    EXPECT_TRUE(KeyExists());
    // An unknown id is answered with SettingsOk before the size is looked at, so even a zero size
    // passes.
    EXPECT_EQ(Settings.PanelRead(7, &value, 0), SettingsOk);
    EXPECT_EQ(Settings.PanelRead(SamplingRateId, nullptr, 4), SettingsBadArgument);
}

// One row for Write. KeyExists is both the starting state and the expected end state, and WithData
// chooses between a real pointer and null.
struct WriteCase {
    const char* Name;
    bool KeyExists;
    LONG Id;
    bool WithData;
    DWORD Size;
    std::function<void()> Inject;
    LONG Result;
};

TEST_F(SettingsStoreTest, WriteAnswersItsCodeForEachCase)
{
    const WriteCase cases[] = {
        {"before the key exists", false, SamplingRateId, true, 4, [] {}, SettingsKeyUnavailable},
        {"negative id", true, -1, true, 4, [] {}, SettingsBadArgument},
        {"no data", true, SamplingRateId, false, 4, [] {}, SettingsBadArgument},
        {"zero size", true, SamplingRateId, true, 0, [] {}, SettingsBadArgument},
        {"unknown id", true, 9, true, 4, [] {}, SettingsOk},
        {"the set fails", true, SamplingRateId, true, 4,
         [] { reg::FailNext(reg::Operation::SetValue, STATUS_ACCESS_DENIED); }, SettingsWriteFailed},
        {"the key cannot be opened", true, SamplingRateId, true, 4,
         [] { reg::FailNext(reg::Operation::Open, STATUS_ACCESS_DENIED); }, SettingsKeyUnavailable},
    };
    const DWORD rate = 96000;
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.Name);
        reg::DeleteKey(KeyPath());
        if (c.KeyExists)
            MakeKey();
        // Injected after the key is made, so the failure is still pending when Write runs.
        c.Inject();
        EXPECT_EQ(Settings.Write(c.Id, c.WithData ? &rate : nullptr, c.Size), c.Result);
        EXPECT_EQ(KeyExists(), c.KeyExists) << "Write never creates the key";
        if (c.KeyExists) {
            // MakeKey adds no defaults, so any name found here would come from Write. This also
            // covers the unknown id, which returns SettingsOk but stores nothing.
            EXPECT_TRUE(reg::ValueNames(KeyPath()).empty()) << "nothing written";
        }
        reg::ClearFailures();
    }
}

TEST_F(SettingsStoreTest, WriteStoresTheRowsTypeWithTheCallersSize)
{
    MakeKey();
    const UCHAR bytes[6] = {1, 2, 3, 4, 5, 6};
    // Write does not compare the size with the row: all six bytes are stored under the row's type,
    // and it is the reading side that rejects them.
    EXPECT_EQ(Settings.Write(SamplingRateId, bytes, 6), SettingsOk);
    reg::Value v = *reg::GetValue(KeyPath(), u"sampling_rate");
    EXPECT_EQ(v.Type, ULONG(REG_DWORD));
    EXPECT_EQ(v.Data, std::vector<UCHAR>(bytes, bytes + 6));
    EXPECT_EQ(Settings.GetSamplingRate(), 0u) << "a DWORD of six bytes is not a rate";

    EXPECT_EQ(Settings.SetBufferSizeIndex(5), SettingsOk);
    EXPECT_EQ(Settings.GetBufferSizeIndex(), 5u);
    EXPECT_EQ(Settings.SetSamplingRate(48000), SettingsOk);
    EXPECT_EQ(Settings.GetSamplingRate(), 48000u);
    // Three calls: the direct Write of six bytes and the two typed setters.
    EXPECT_EQ(Settings.Writes, 3) << "the typed setters go through the virtual Write";
}

TEST_F(SettingsStoreTest, UnreadableValuesReadAsZeroThroughTheGetters)
{
    MakeKey();
    // Four bytes of text fit the DWORD's buffer; the getter must not return them as a rate.
    Store(u"sampling_rate", REG_SZ, Text(u"9", true));
    EXPECT_EQ(Settings.GetSamplingRate(), 0u);
    // The opposite of a wrong size: four bytes that would make a valid index, rejected for their
    // type alone.
    Store(u"buffer_size_index", REG_BINARY, Dword(4));
    EXPECT_EQ(Settings.GetBufferSizeIndex(), 0u);
}

TEST_F(SettingsStoreTest, SelectedIsStoredWithoutATerminatorAndReadBackWhole)
{
    DWORD rate;
    ASSERT_EQ(Settings.Read(SamplingRateId, &rate, sizeof rate), SettingsOk);     // makes the key
    const std::u16string longId = u"USB\\VID_3A7C&PID_0C92&MI_00\\7&1F2E3D4C&0&0000";
    const std::u16string shortId = u"USB\\VID_3A7C&PID_0C91&MI_00\\42";
    ASSERT_EQ(Settings.SetSelected(longId.c_str()), SettingsOk);
    // The data equals the bare characters, 90 bytes for this ID of 45, with no terminator behind
    // them.
    EXPECT_EQ(reg::GetValue(KeyPath(), u"selected")->Data, Text(longId));
    ASSERT_EQ(Settings.SetSelected(shortId.c_str()), SettingsOk);

    // A dirty buffer keeps no tail of the longer ID read before.
    WCHAR buffer[128];
    std::fill(std::begin(buffer), std::end(buffer), u'X');
    ASSERT_EQ(Settings.GetSelected(buffer, 128), SettingsOk);
    EXPECT_EQ(std::u16string(buffer), shortId);
    // A read can reach 64 characters and a terminator, indexes 0 to 64, so index 65 is the first
    // that must stay untouched.
    EXPECT_TRUE(std::all_of(buffer + 65, std::end(buffer), [](WCHAR c) { return c == u'X'; }))
        << "nothing written past what the read can reach";

    // The longest readable ID: whole in a large buffer, refused where no terminator fits.
    const std::u16string longest(64, u'Q');
    ASSERT_EQ(Settings.SetSelected(longest.c_str()), SettingsOk);
    ASSERT_EQ(Settings.GetSelected(buffer, 128), SettingsOk);
    EXPECT_EQ(std::u16string(buffer), longest);
    std::fill(std::begin(buffer), std::end(buffer), u'X');
    // The longest ID needs 65 places with its terminator, so a capacity of 64 is one short. The
    // buffer is emptied at index 0, and index 64, just past the stated capacity, keeps its X.
    EXPECT_EQ(Settings.GetSelected(buffer, 64), SettingsBadArgument);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[64], u'X');
    EXPECT_EQ(Settings.GetSelected(buffer, 63), SettingsBadArgument);

    // One character more is written but never read back.
    ASSERT_EQ(Settings.SetSelected((longest + u"Q").c_str()), SettingsOk);
    // 65 characters are 130 bytes, over the row's limit of 128, so the large buffer does not help.
    EXPECT_EQ(Settings.GetSelected(buffer, 128), SettingsValueUnreadable);
    EXPECT_EQ(buffer[0], 0);

    int writes = Settings.Writes;
    EXPECT_EQ(Settings.SetSelected(u""), SettingsBadArgument);
    EXPECT_EQ(Settings.SetSelected(nullptr), SettingsBadArgument);
    // Both refusals come from Write and not from SetSelected, so each one adds to the count.
    EXPECT_EQ(Settings.Writes, writes + 2);
    EXPECT_EQ(Settings.GetSelected(nullptr, 128), SettingsBadArgument);
    EXPECT_EQ(Settings.GetSelected(buffer, 0), SettingsBadArgument);
}

TEST_F(SettingsStoreTest, ProgramsShareTheStore)
{
    DWORD rate;
    // This read is needed for its side effect: it makes the key, without which the setter would
    // fail with SettingsKeyUnavailable.
    ASSERT_EQ(Settings.Read(SamplingRateId, &rate, sizeof rate), SettingsOk);
    ASSERT_EQ(Settings.SetSamplingRate(96000), SettingsOk);
    PEPROCESS host = ob::CreateProcess("asiohost.exe");
    // Neither this 0 nor the default of 44100 equals the 96000 expected below, so the check passes
    // only if the stored rate was read.
    DWORD seen = 0;
    win32::RunInProcess(host, "asio settings", [&] {
        // A separate object in the other process shares no members with Settings, so the registry
        // is the only way the rate can reach it.
        CmnRegUtil other;
        seen = other.GetSamplingRate();
    });
    // Zero again means that the read in the host left no handle open there.
    EXPECT_EQ(ob::DestroyProcess(host), 0u);
    EXPECT_EQ(seen, 96000u);
}

}  // namespace
