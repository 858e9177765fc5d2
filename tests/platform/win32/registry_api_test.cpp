// The Win32 registry functions: predefined keys over the store's paths,
// creation of missing parents, two-call sizing and ERROR_MORE_DATA, the
// terminator of string values, not-found errors, access, handles closed
// twice, and handles of other processes or of the kernel.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "ob/process.h"
#include "reg/registry.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

// A path relative to HKEY_CURRENT_USER for the Win32 calls. UserPath() puts the current user's
// store path in front of it to name the same key for the reg:: functions.
const std::u16string TestKey = u"Software\\Fenlow Test";

// Runs each test as a simulated process and works on one key from two sides. A test changes the
// key through the Win32 functions and checks the store through reg::, or the other way round, so a
// matching mistake in a set and a query cannot hide itself.
class RegistryApiTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("panel.exe");
        // Key handles belong to the current process, so the scope has to be in place before a test
        // opens one.
        Scope = std::make_unique<win32::ProcessScope>(Program);
        ASSERT_EQ(reg::CreateKey(UserPath()), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        // A failure armed with FailNext that no call used up must not reach the next test.
        reg::ClearFailures();
        // The process must stop being the current one before it is destroyed, and the base fixture
        // goes down last.
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u) << "a test left a key handle open";
        MachineTest::TearDown();
    }

    static std::u16string UserPath() { return reg::CurrentUserPath() + u"\\" + TestKey; }

    // Uses EXPECT because ASSERT cannot stand in a function that returns a value, so a failed open
    // shows up as a test failure and the test goes on. The caller closes the key, or TearDown
    // reports the open handle.
    HKEY OpenTestKey(REGSAM access = KEY_ALL_ACCESS)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TestKey.c_str(), 0, access, &key), ERROR_SUCCESS);
        return key;
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(RegistryApiTest, PredefinedKeysAreTheStorePathsAndCreateMakesMissingParents)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    // SetUp made only "Software\Fenlow Test", so this one call has to create A, B and C.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\A\\B\\C", 0, nullptr,
                              REG_OPTION_NON_VOLATILE, KEY_WRITE | KEY_WOW64_64KEY, nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    EXPECT_TRUE(reg::KeyExists(UserPath() + u"\\A\\B\\C"));
    DWORD value = 7;
    ASSERT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&value), 4), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // The DWORD 7 lies in the store as its little-endian bytes 7, 0, 0, 0.
    EXPECT_EQ(reg::GetValue(UserPath() + u"\\A\\B\\C", u"v")->Data, (std::vector<UCHAR>{7, 0, 0, 0}));

    // Again, under another case: the same key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\fenlow test\\a\\b\\c", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // The disposition pointer is optional: null is accepted here.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Quorvix\\Fenlow Driver Setup", 0, nullptr, 0,
                              KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(reg::KeyExists(u"\\Registry\\Machine\\SOFTWARE\\Quorvix\\Fenlow Driver Setup"));

    // A sub-key path relative to an opened key.
    HKEY parent = OpenTestKey();
    ASSERT_EQ(RegOpenKeyExW(parent, u"A\\B", 0, KEY_READ, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // A sub-key path is relative and may not begin with a backslash. The error differs from that
    // of a missing key, although A does exist.
    EXPECT_EQ(RegOpenKeyExW(parent, u"\\A", 0, KEY_READ, &key), ERROR_BAD_PATHNAME);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, MissingKeysAndValuesAreFileNotFound)
{
    // Starts as a non-null value, so the null check below proves that the failed open wrote to the
    // result.
    HKEY key = reinterpret_cast<HKEY>(uintptr_t(0x1234));
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\Missing", 0, KEY_READ, &key),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    key = OpenTestKey();
    DWORD type = 0, size = 4;
    BYTE data[4];
    EXPECT_EQ(RegQueryValueExW(key, u"absent", nullptr, &type, data, &size), ERROR_FILE_NOT_FOUND);
    // A size query for an absent value reports not found too, rather than success with a size of
    // 0.
    EXPECT_EQ(RegQueryValueExW(key, u"absent", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteValueW(key, u"absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(key, u"Absent"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// One query of the 8-byte value: what is passed in, and what the size and the buffer must hold
// afterwards.
struct SizingCase {
    const char* Name;
    bool WithData;
    DWORD Capacity;
    LSTATUS Result;
    DWORD SizeAfter;
    size_t Written;     // bytes of the buffer that carry the value afterwards
};

TEST_F(RegistryApiTest, TwoCallSizingAndMoreData)
{
    // Stored as REG_BINARY, so no string terminator can alter the sizes below.
    const BYTE stored[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    ASSERT_EQ(reg::SetValue(UserPath(), u"blob", REG_BINARY, stored, sizeof stored), STATUS_SUCCESS);
    // The size comes back as 8 in each row, whether the call succeeds, fails or only asks. Without
    // a buffer the incoming count does not matter: 2 still gives success, while 7 with a buffer
    // gives ERROR_MORE_DATA.
    const SizingCase cases[] = {
        {"size query", false, 0, ERROR_SUCCESS, 8, 0},
        {"size query ignores the count", false, 2, ERROR_SUCCESS, 8, 0},
        {"exact buffer", true, 8, ERROR_SUCCESS, 8, 8},
        {"larger buffer", true, 64, ERROR_SUCCESS, 8, 8},
        {"one byte short", true, 7, ERROR_MORE_DATA, 8, 0},
        {"empty buffer", true, 0, ERROR_MORE_DATA, 8, 0},
    };
    HKEY key = OpenTestKey(KEY_READ);
    for (const SizingCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // The buffer is 64 bytes in every case, whatever capacity the call is told, so a write
        // past the stated capacity lands in the 0xCC fill and is seen.
        std::vector<BYTE> buffer(64, 0xCC);
        DWORD type = REG_NONE;
        DWORD size = c.Capacity;
        EXPECT_EQ(RegQueryValueExW(key, u"blob", nullptr, &type, c.WithData ? buffer.data() : nullptr, &size),
                  c.Result);
        EXPECT_EQ(type, DWORD(REG_BINARY));
        EXPECT_EQ(size, c.SizeAfter);
        EXPECT_EQ(std::memcmp(buffer.data(), stored, c.Written), 0);
        // With a capacity of 7, Written is 0, so even a partial copy of the first seven bytes
        // fails here. With 64, bytes 8 to 63 must be untouched.
        for (size_t i = c.Written; i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " written";
    }
    DWORD size = 8;
    // With neither data nor size the call only tests that the value exists. A data pointer without
    // a size is refused, since the capacity is unknown.
    EXPECT_EQ(RegQueryValueExW(key, u"blob", nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    BYTE data[8];
    EXPECT_EQ(RegQueryValueExW(key, u"blob", nullptr, nullptr, data, nullptr), ERROR_INVALID_PARAMETER);
    DWORD reserved = 0;
    EXPECT_EQ(RegQueryValueExW(key, u"blob", &reserved, nullptr, data, &size), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// One string value as raw bytes, read back through a buffer of the given capacity.
struct TerminatorCase {
    const char* Name;
    std::vector<BYTE> Stored;
    DWORD Capacity;
    std::vector<BYTE> Expected;     // the buffer's first bytes afterwards; the rest keeps 0xCC
};

TEST_F(RegistryApiTest, StringsComeBackAsStoredWithATerminatorOnlyWhereItFits)
{
    // The terminator takes two bytes and is written whole or not at all. The four bytes of "ab"
    // with a capacity of 5 leave one byte, which stays 0xCC; with a capacity of 6 both zero bytes
    // are added. A string already terminated, or one of no bytes, gets nothing more.
    const TerminatorCase cases[] = {
        {"no terminator, no room", {'a', 0, 'b', 0}, 4, {'a', 0, 'b', 0}},
        {"no terminator, one byte of room", {'a', 0, 'b', 0}, 5, {'a', 0, 'b', 0}},
        {"no terminator, room", {'a', 0, 'b', 0}, 6, {'a', 0, 'b', 0, 0, 0}},
        {"terminated", {'a', 0, 0, 0}, 16, {'a', 0, 0, 0}},
        {"empty", {}, 16, {}},
    };
    HKEY key = OpenTestKey();
    for (const TerminatorCase& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(RegSetValueExW(key, u"text", 0, REG_SZ, c.Stored.data(), DWORD(c.Stored.size())), ERROR_SUCCESS);
        EXPECT_EQ(reg::GetValue(UserPath(), u"text")->Data, c.Stored) << "stored with exactly the bytes given";
        std::vector<BYTE> buffer(16, 0xCC);
        DWORD size = c.Capacity;
        ASSERT_EQ(RegQueryValueExW(key, u"text", nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
        // The size counts the stored bytes and not the added terminator: with a capacity of 6, six
        // bytes are written but 4 is reported.
        EXPECT_EQ(size, DWORD(c.Stored.size()));
        EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + c.Expected.size()), c.Expected);
        for (size_t i = c.Expected.size(); i < buffer.size(); ++i)
            ASSERT_EQ(buffer[i], 0xCC) << "byte " << i << " written";
    }
    // Binary data is never terminated.
    BYTE two[2] = {1, 2};
    ASSERT_EQ(RegSetValueExW(key, u"bin", 0, REG_BINARY, two, 2), ERROR_SUCCESS);
    std::vector<BYTE> buffer(8, 0xCC);
    DWORD size = 8;
    ASSERT_EQ(RegQueryValueExW(key, u"bin", nullptr, nullptr, buffer.data(), &size), ERROR_SUCCESS);
    // The first byte after the two stored ones. The buffer had room for a terminator, so only the
    // type keeps it away.
    EXPECT_EQ(buffer[2], 0xCC);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, TheDefaultValueHasTheEmptyName)
{
    HKEY key = OpenTestKey();
    DWORD one = 1;
    // A null name and an empty one mean the same value: it is written and deleted with null here,
    // and read with the empty string.
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_SUCCESS);
    EXPECT_TRUE(reg::GetValue(UserPath(), u"").has_value());
    DWORD value = 0, size = 4;
    EXPECT_EQ(RegQueryValueExW(key, u"", nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 1u);
    EXPECT_EQ(RegDeleteValueW(key, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

TEST_F(RegistryApiTest, HandlesAreAccessCheckedAndClosedOnce)
{
    // The counter is compared as a difference, so bad closes counted before this point do not
    // matter.
    win32::Counters before = win32::GetCounters();
    SetLastError(1234);
    HKEY readOnly = OpenTestKey(KEY_READ | KEY_WOW64_64KEY);
    DWORD one = 1;
    // KEY_READ does not include the right to set values.
    EXPECT_EQ(RegSetValueExW(readOnly, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    // The same read-only handle gives ERROR_NOACCESS when the data pointer is null with a count of
    // 4, so the pointer is judged before the handle's access.
    EXPECT_EQ(RegSetValueExW(readOnly, u"v", 0, REG_DWORD, nullptr, 4), ERROR_NOACCESS);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(readOnly), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegQueryValueExW(readOnly, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_INVALID_HANDLE);
    EXPECT_EQ(CloseHandle(readOnly), FALSE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The second RegCloseKey and the CloseHandle make two. The query on the closed handle fails as
    // well but is not a close.
    EXPECT_EQ(win32::GetCounters().BadCloses - before.BadCloses, 2u);
    EXPECT_EQ(RegCloseKey(nullptr), ERROR_INVALID_HANDLE);

    // Predefined keys are not handles: closing them changes nothing, and an
    // empty sub-key gives the key back as it is.
    HKEY same = nullptr;
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &same), ERROR_SUCCESS);
    EXPECT_EQ(same, HKEY_CURRENT_USER);
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
    // The predefined key still works after the RegCloseKey above.
    EXPECT_EQ(RegSetValueExW(HKEY_CURRENT_USER, u"root value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
              ERROR_SUCCESS);
    EXPECT_TRUE(reg::GetValue(reg::CurrentUserPath(), u"root value").has_value());
    // The empty name stands for the predefined key itself, which has the fixture's keys below it.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u""), ERROR_ACCESS_DENIED);

    // A key handle belongs to its process; CloseHandle closes it like RegCloseKey.
    HKEY key = OpenTestKey();
    PEPROCESS other = ob::CreateProcess("asiohost.exe");
    {
        win32::ProcessScope inOther(other);
        // The handle is still open, but in Program. It is looked up in the process that is
        // current, and there it does not exist.
        EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_INVALID_HANDLE);
    }
    // Destroyed only after the inner scope has ended. Program is then the current process again,
    // which lets the CloseHandle below succeed.
    ob::DestroyProcess(other);
    EXPECT_EQ(CloseHandle(key), TRUE);
    // Registry functions report through their result, never the last error.
    SetLastError(1234);
    EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetLastError(), 1234u);
}

TEST_F(RegistryApiTest, KernelHandlesAreInvalidInUserMode)
{
    std::u16string path = UserPath();
    // Both lengths are in bytes and leave out the terminator, so a path of n characters gives 2n.
    // The structure only points into path, which has to outlive the open.
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE kernel = nullptr;
    ASSERT_EQ(ZwOpenKey(&kernel, KEY_ALL_ACCESS, &attributes), STATUS_SUCCESS);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(reinterpret_cast<HKEY>(kernel), u"v", nullptr, nullptr, nullptr, &size),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegCloseKey(reinterpret_cast<HKEY>(kernel)), ERROR_INVALID_HANDLE);
    // The refused RegCloseKey must have left the handle open, or this close would fail.
    EXPECT_EQ(ZwClose(kernel), STATUS_SUCCESS);
}

TEST_F(RegistryApiTest, DeleteKeyRemovesOnlyLeaves)
{
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\Parent\\Child", 0, nullptr, 0, KEY_READ,
                              nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    // Child still exists, so Parent cannot go. Once Child is deleted, the same call succeeds.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\Parent"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyExW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\Parent\\Child", KEY_WOW64_64KEY, 0),
              ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\Parent"), ERROR_SUCCESS);
    EXPECT_FALSE(reg::KeyExists(UserPath() + u"\\Parent"));
    // A null name is a bad parameter here, unlike in RegOpenKeyExW, where it gives the key itself.
    EXPECT_EQ(RegDeleteKeyW(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApiTest, StoreFailuresReachTheCallerAsWin32Errors)
{
    HKEY key = nullptr;
    // Each failure is armed right before the call it is meant for and is used up by it:
    // OpenTestKey below opens the key normally after this one.
    reg::FailNext(reg::Operation::Open, STATUS_ACCESS_DENIED);
    EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, TestKey.c_str(), 0, KEY_READ, &key), ERROR_ACCESS_DENIED);
    reg::FailNext(reg::Operation::Create, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Fenlow Test\\New", 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_NO_SYSTEM_RESOURCES);
    // The failed create must leave nothing behind in the store.
    EXPECT_FALSE(reg::KeyExists(UserPath() + u"\\New"));
    key = OpenTestKey();
    DWORD one = 1;
    reg::FailNext(reg::Operation::SetValue, STATUS_ACCESS_DENIED);
    EXPECT_EQ(RegSetValueExW(key, u"v", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(reg::GetValue(UserPath(), u"v").has_value());
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
