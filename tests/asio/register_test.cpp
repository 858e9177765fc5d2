// The registry operations under the COM server's registration: the tree
// delete (leaves first, siblings kept), key creation below an existing
// parent, and string values stored without a terminator.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "ob/process.h"
#include "reg/registry.h"
#include "register.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

const std::u16string Base = u"\\Registry\\Machine\\SOFTWARE\\Fenlow Test";

class RegisterTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("regsvr32.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        reg::ClearFailures();
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u) << "a key handle was left open";
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(RegisterTest, DeleteRegKeyTreeTakesTheWholeChildAndNothingBesideIt)
{
    for (const char16_t* key : {u"\\Tree\\A\\A1\\A1x", u"\\Tree\\A\\A2", u"\\Tree\\B", u"\\Sibling\\Kept"})
        ASSERT_EQ(reg::CreateKey(Base + key), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(Base + u"\\Tree\\A\\A1", u"v", u"x"), STATUS_SUCCESS);

    EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"tree"), 0);
    EXPECT_FALSE(reg::KeyExists(Base + u"\\Tree"));
    EXPECT_TRUE(reg::KeyExists(Base + u"\\Sibling\\Kept"));
    EXPECT_EQ(reg::SubKeys(Base), std::vector<std::u16string>{u"Sibling"});

    // Nothing to delete, or no parent: -1.
    EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"Tree"), -1);
    EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\No Such Key", u"Tree"), -1);
    // A key without subkeys.
    EXPECT_EQ(DeleteRegKeyTree(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test\\Sibling", u"Kept"), 0);
    EXPECT_TRUE(reg::KeyExists(Base + u"\\Sibling"));
}

TEST_F(RegisterTest, CreateRegPathNeedsTheParentOnly)
{
    ASSERT_EQ(reg::CreateKey(Base), STATUS_SUCCESS);
    EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"New"), 0);
    EXPECT_TRUE(reg::KeyExists(Base + u"\\New"));
    EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"New"), 0) << "existing";
    EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\No Such Key", u"New"), -1);
    EXPECT_FALSE(reg::KeyExists(u"\\Registry\\Machine\\SOFTWARE\\No Such Key"));
    reg::FailNext(reg::Operation::Create, STATUS_ACCESS_DENIED);
    EXPECT_EQ(createRegPath(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"Other"), -1);

    EXPECT_EQ(RegKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test\\new"), 1);
    EXPECT_EQ(RegKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test\\Other"), 0);
}

TEST_F(RegisterTest, StringsAreStoredWithoutATerminatorAndReadOnlyWhenTheyFit)
{
    ASSERT_EQ(reg::CreateKey(Base), STATUS_SUCCESS);
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"Name", u"Apartment"), 0);
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", nullptr, u"default"), 0);
    std::optional<reg::Value> stored = reg::GetValue(Base, u"Name");
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->Type, ULONG(REG_SZ));
    EXPECT_EQ(stored->Data.size(), 18u) << "two bytes per character, no terminator";
    EXPECT_EQ(reg::GetValue(Base, u"")->Data.size(), 14u);
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\No Such Key", u"Name", u"x"), -1);

    WCHAR text[16] = {};
    EXPECT_EQ(GetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"Name", text, sizeof text), 0);
    EXPECT_EQ(std::u16string(text), u"Apartment");
    WCHAR small[8] = {};
    EXPECT_EQ(GetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"Name", small, sizeof small), -1);
    EXPECT_EQ(small[0], 0) << "nothing read into a buffer the value does not fit";
    EXPECT_EQ(GetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Fenlow Test", u"Absent", text, sizeof text), -1);
    EXPECT_EQ(GetRegString(HKEY_LOCAL_MACHINE, u"SOFTWARE\\No Such Key", u"Name", text, sizeof text), -1);
}

}  // namespace
