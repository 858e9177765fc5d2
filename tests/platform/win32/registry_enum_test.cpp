// RegEnumKeyW: subkeys by index in name order, the terminator counted in the
// buffer, the end of the list, and the access the key was opened with.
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

class RegistryEnumTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("host.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u);
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(RegistryEnumTest, SubkeysComeInNameOrderUntilNoMoreItems)
{
    const std::u16string base = u"\\Registry\\Machine\\SOFTWARE\\ASIO";
    for (const char16_t* name : {u"Zeta", u"alpha", u"Mid Driver"})
        ASSERT_EQ(reg::CreateKey(base + u"\\" + name), STATUS_SUCCESS);

    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &key), ERROR_SUCCESS);
    std::vector<std::u16string> names;
    WCHAR name[32];
    DWORD index = 0;
    for (; RegEnumKeyW(key, index, name, 32) == ERROR_SUCCESS; ++index)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::u16string>{u"alpha", u"Mid Driver", u"Zeta"}));
    EXPECT_EQ(RegEnumKeyW(key, index, name, 32), ERROR_NO_MORE_ITEMS);

    // "Mid Driver" needs 11 characters with its terminator.
    WCHAR small[11] = {};
    EXPECT_EQ(RegEnumKeyW(key, 1, small, 10), ERROR_MORE_DATA);
    EXPECT_EQ(RegEnumKeyW(key, 1, small, 11), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(small), u"Mid Driver");
    EXPECT_EQ(RegEnumKeyW(key, 0, nullptr, 32), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);

    // A predefined key, and a key opened without the right to list its subkeys.
    EXPECT_EQ(RegEnumKeyW(HKEY_LOCAL_MACHINE, 0, name, 32), ERROR_SUCCESS);
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_QUERY_VALUE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegEnumKeyW(key, 0, name, 32), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

}  // namespace
