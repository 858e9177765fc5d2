// RegNotifyChangeKeyValue: one-shot notifications of a key's changes, of its
// subtree's with bWatchSubtree, of its deletion and of its handle's close.
#include <windows.h>

#include <memory>

#include <gtest/gtest.h>

#include "ob/process.h"
#include "reg/registry.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

class RegistryNotifyTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("watcher.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Watched\\Below", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Watched", 0, KEY_ALL_ACCESS, &Key), ERROR_SUCCESS);
        Event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        if (Key != nullptr)
            RegCloseKey(Key);
        CloseHandle(Event);
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u);
        MachineTest::TearDown();
    }
    bool Fired() { return WaitForSingleObject(Event, 0) == WAIT_OBJECT_0; }
    void Arm(BOOL subtree, DWORD filter = REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET)
    {
        ASSERT_EQ(RegNotifyChangeKeyValue(Key, subtree, filter, Event, TRUE), ERROR_SUCCESS);
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
    HKEY Key = nullptr;
    HANDLE Event = nullptr;
};

TEST_F(RegistryNotifyTest, AChangeFiresOnceAndItsSubtreeOnlyWhenWatched)
{
    const std::u16string path = reg::CurrentUserPath() + u"\\SOFTWARE\\Watched";
    Arm(FALSE);
    EXPECT_FALSE(Fired());
    DWORD v = 1;
    RegSetValueExW(Key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    EXPECT_TRUE(Fired());
    // One shot: the next change needs a new registration.
    RegSetValueExW(Key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    EXPECT_FALSE(Fired());
    // A value of a subkey concerns only a subtree watch.
    Arm(FALSE);
    reg::SetDword(path + u"\\Below", u"w", 2);
    EXPECT_FALSE(Fired());
    RegCloseKey(Key);
    EXPECT_TRUE(Fired());   // the close ends the pending one
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE\\Watched", 0, KEY_ALL_ACCESS, &Key), ERROR_SUCCESS);
    Arm(TRUE);
    reg::SetDword(path + u"\\Below", u"w", 3);
    EXPECT_TRUE(Fired());
    // A new subkey is a name change of its parent.
    Arm(FALSE, REG_NOTIFY_CHANGE_NAME);
    reg::CreateKey(path + u"\\New");
    EXPECT_TRUE(Fired());
    // Filters that no change here concerns do not fire.
    Arm(FALSE, REG_NOTIFY_CHANGE_SECURITY);
    RegSetValueExW(Key, u"v", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), 4);
    EXPECT_FALSE(Fired());
}

TEST_F(RegistryNotifyTest, ADeletedKeyFiresAndCannotBeWatchedAgain)
{
    Arm(FALSE);
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"SOFTWARE", 0, KEY_ALL_ACCESS, &parent), ERROR_SUCCESS);
    reg::DeleteKey(reg::CurrentUserPath() + u"\\SOFTWARE\\Watched");
    RegCloseKey(parent);
    EXPECT_TRUE(Fired());
    EXPECT_EQ(RegNotifyChangeKeyValue(Key, FALSE, REG_NOTIFY_CHANGE_NAME, Event, TRUE), ERROR_KEY_DELETED);
}

TEST_F(RegistryNotifyTest, BadArgumentsAreRefused)
{
    EXPECT_EQ(RegNotifyChangeKeyValue(Key, FALSE, REG_NOTIFY_CHANGE_NAME, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(Key, FALSE, 0x40, Event, TRUE), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegNotifyChangeKeyValue(HKEY_CURRENT_USER, FALSE, REG_NOTIFY_CHANGE_NAME, Event, TRUE),
              ERROR_INVALID_HANDLE);
    // An event handle opened without the right to set it.
    HANDLE named = CreateEventW(nullptr, FALSE, FALSE, u"WatchedEvent");
    HANDLE waitOnly = OpenEventW(SYNCHRONIZE, FALSE, u"WatchedEvent");
    EXPECT_NE(RegNotifyChangeKeyValue(Key, FALSE, REG_NOTIFY_CHANGE_NAME, waitOnly, TRUE), ERROR_SUCCESS);
    CloseHandle(waitOnly);
    CloseHandle(named);
}

}  // namespace
