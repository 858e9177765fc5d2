// The registry file: values survive a restart of the machine exactly, the file
// on disk is always whole, a broken file starts an empty registry, and the
// Rtl helpers over the store.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ex/pool.h"
#include "ob/object.h"
#include "reg/registry.h"
#include "support/machine_fixture.h"

namespace {

const std::u16string Service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\qvfl7audio";

std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class RegistryFileTest : public MachineTest {
protected:
    std::filesystem::path File() const { return folder() / "registry.txt"; }
};

TEST_F(RegistryFileTest, ValuesSurviveARestartExactly)
{
    // Names with every character the file must escape.
    const std::u16string odd = u"q\"uote %20 back\\slash \u00E9\u4E2D\n\xD800" u"end";
    const std::u16string parameters = Service + u"\\Parameters";
    ASSERT_EQ(reg::CreateKey(parameters), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(Service + u"\\" + std::u16string(u"Sub %\"key\u00FC")), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(parameters, u"WaveFormat", 3), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(Service, u"ImagePath", u"qvfl7audio", REG_EXPAND_SZ), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(Service, odd, REG_BINARY, std::vector<UCHAR>{0, 0xFF, 0x0A, 0x22}), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(Service, u"", 0x12345u, std::vector<UCHAR>{}), STATUS_SUCCESS);  // unnamed, odd type
    // Text values too short to hold one unit, as any writer may store them.
    ASSERT_EQ(reg::SetValue(Service, u"EmptyText", REG_SZ, std::vector<UCHAR>{}), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(Service, u"HalfText", REG_MULTI_SZ, std::vector<UCHAR>{0x41}), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(Service + u"\\Volatile", true), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(Service + u"\\Volatile", u"Gone", 1), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(Service + u"\\Volatile\\Durable"), STATUS_CHILD_MUST_BE_VOLATILE);

    Reboot();

    auto wave = reg::GetValue(parameters, u"wAVEfORMAT");
    ASSERT_TRUE(wave.has_value());
    EXPECT_EQ(wave->Type, ULONG(REG_DWORD));
    EXPECT_EQ(wave->Data, (std::vector<UCHAR>{3, 0, 0, 0}));
    auto image = reg::GetValue(Service, u"ImagePath");
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->Type, ULONG(REG_EXPAND_SZ));
    EXPECT_EQ(image->Data.size(), 22u);
    auto binary = reg::GetValue(Service, odd);
    ASSERT_TRUE(binary.has_value());
    EXPECT_EQ(binary->Data, (std::vector<UCHAR>{0, 0xFF, 0x0A, 0x22}));
    auto unnamed = reg::GetValue(Service, u"");
    ASSERT_TRUE(unnamed.has_value());
    EXPECT_EQ(unnamed->Type, 0x12345u);
    EXPECT_TRUE(unnamed->Data.empty());
    for (auto [name, bytes] : {std::pair<const char16_t*, std::vector<UCHAR>>{u"EmptyText", {}}, {u"HalfText", {0x41}}}) {
        auto text = reg::GetValue(Service, name);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(text->Data, bytes);
    }
    EXPECT_EQ(reg::ValueNames(Service),
              (std::vector<std::u16string>{u"ImagePath", odd, u"", u"EmptyText", u"HalfText"}));
    EXPECT_EQ(reg::SubKeys(Service), (std::vector<std::u16string>{u"Parameters", u"Sub %\"key\u00FC"}));
    EXPECT_FALSE(reg::KeyExists(Service + u"\\Volatile"));
}

TEST_F(RegistryFileTest, TheFileOnDiskIsAlwaysWhole)
{
    ASSERT_EQ(reg::CreateKey(Service), STATUS_SUCCESS);
    for (ULONG i = 0; i < 20; ++i) {
        ASSERT_EQ(reg::SetDword(Service, u"Counter", i), STATUS_SUCCESS);
        std::string text = ReadFile(File());
        ASSERT_EQ(text.rfind("fenlow-registry 1\n", 0), 0u);
        size_t end = text.rfind("\nend ");
        ASSERT_NE(end, std::string::npos);
        EXPECT_EQ(text.back(), '\n');
        EXPECT_NE(text.find("\"Counter\" REG_DWORD"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(folder() / "registry.txt.tmp"));
    }
    EXPECT_GE(reg::GetCounters().Saves, 20u);
    EXPECT_EQ(reg::GetCounters().SaveFailures, 0u);
}

struct BrokenFileRow {
    const char* Name;
    std::string Text;
};

TEST_F(RegistryFileTest, ABrokenFileStartsAnEmptyRegistry)
{
    ASSERT_EQ(reg::CreateKey(Service), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetDword(Service, u"Start", 3), STATUS_SUCCESS);
    std::string whole = ReadFile(File());
    const BrokenFileRow rows[] = {
        {"cut before its end line", whole.substr(0, whole.rfind("end "))},
        {"cut inside a line", whole.substr(0, whole.size() / 2)},
        {"wrong counts", whole.substr(0, whole.rfind("end ")) + "end 1 1\n"},
        {"bad escape", "fenlow-registry 1\nkey \"\\Registry\\Machine\\%ZZZZ\"\nend 1 0\n"},
        {"bad hex", "fenlow-registry 1\nkey \"\\Registry\\Machine\"\nvalue \"x\" REG_DWORD 0G000000\nend 1 1\n"},
        {"not a registry", "hello\n"},
        {"empty", ""},
    };
    for (const BrokenFileRow& r : rows) {
        SCOPED_TRACE(r.Name);
        WriteFile(File(), r.Text);
        WriteFile(folder() / "registry.txt.tmp", "left by a save that never finished");
        testing::internal::CaptureStderr();
        reg::Start(folder());       // what a new machine on this folder does first
        std::string printed = testing::internal::GetCapturedStderr();
        EXPECT_NE(printed.find("starting with an empty registry"), std::string::npos) << printed;
        EXPECT_FALSE(reg::KeyExists(Service));
        EXPECT_TRUE(reg::KeyExists(reg::ServicesPath));     // the standard keys are back
        EXPECT_FALSE(std::filesystem::exists(folder() / "registry.txt.tmp"));
    }
    // The whole file loads again.
    WriteFile(File(), whole);
    reg::Start(folder());
    EXPECT_EQ(reg::GetValue(Service, u"Start")->Data, (std::vector<UCHAR>{3, 0, 0, 0}));
}

TEST_F(RegistryFileTest, ALeakedKeyHandleIsReportedAtShutdown)
{
    ASSERT_EQ(reg::CreateKey(Service), STATUS_SUCCESS);
    UNICODE_STRING name{USHORT(Service.size() * 2), USHORT(Service.size() * 2), const_cast<PWSTR>(Service.data())};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE key;
    ASSERT_EQ(ZwOpenKey(&key, KEY_READ, &attributes), STATUS_SUCCESS);
    size_t keys = ob::LiveObjects(*CmKeyObjectType);
    EXPECT_GE(keys, 1u);
    testing::internal::CaptureStderr();
    Reboot();
    testing::internal::GetCapturedStderr();
    bool reported = false;
    for (const ob::HandleInfo& leak : ob::LastKernelHandleLeaks())
        reported |= leak.Handle == key && leak.TypeName == "Key";
    EXPECT_TRUE(reported);
    EXPECT_EQ(ob::LiveObjects(*CmKeyObjectType), keys - 1);
}

// The query routine of a table entry: collects what it is given.
NTSTATUS Collect(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext)
{
    auto* seen = static_cast<std::vector<std::u16string>*>(context);
    std::u16string text = name != nullptr ? std::u16string(name) : u"(none)";
    text += u"=";
    if (type == REG_SZ)
        text += std::u16string(static_cast<const char16_t*>(data));
    else
        text += u"#" + std::u16string(1, char16_t(u'0' + length));
    seen->push_back(text);
    return STATUS_SUCCESS;
}

TEST_F(RegistryFileTest, RtlQueryTablesReadDirectValuesWithDefaults)
{
    const std::u16string performance = Service + u"\\Performance";
    ASSERT_EQ(RtlCreateRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"qvfl7audio\\Performance")),
              STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_ABSOLUTE, const_cast<PWSTR>(performance.c_str())), STATUS_SUCCESS);
    EXPECT_EQ(RtlCheckRegistryKey(RTL_REGISTRY_SERVICES, const_cast<PWSTR>(u"nothing")),
              STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG two = 2;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, performance.c_str(), u"param2", REG_DWORD, &two, 4),
              STATUS_SUCCESS);

    ULONG first = 0, second = 0, defaultFirst = 1, defaultSecond = 4;
    RTL_QUERY_REGISTRY_TABLE table[3] = {};
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_TYPECHECK;
    table[0].Name = const_cast<PWSTR>(u"param1");
    table[0].EntryContext = &first;
    table[0].DefaultType = (REG_DWORD << RTL_QUERY_REGISTRY_TYPECHECK_SHIFT) | REG_DWORD;
    table[0].DefaultData = &defaultFirst;
    table[0].DefaultLength = 4;
    table[1] = table[0];
    table[1].Name = const_cast<PWSTR>(u"param2");
    table[1].EntryContext = &second;
    table[1].DefaultData = &defaultSecond;
    EXPECT_EQ(RtlQueryRegistryValuesEx(RTL_REGISTRY_ABSOLUTE, performance.c_str(), table, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(first, 1u);       // absent: the default
    EXPECT_EQ(second, 2u);

    ASSERT_EQ(reg::SetString(performance, u"param1", u"1"), STATUS_SUCCESS);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, performance.c_str(), table, nullptr, nullptr),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, (Service + u"\\Absent").c_str(), table, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);

    // A routine over every value, with a multi-string split into its strings.
    ASSERT_EQ(reg::SetValue(performance, u"list", REG_MULTI_SZ, reinterpret_cast<const UCHAR*>(u"a\0bc\0"), 12),
              STATUS_SUCCESS);
    std::vector<std::u16string> seen;
    RTL_QUERY_REGISTRY_TABLE all[2] = {};
    all[0].QueryRoutine = Collect;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, performance.c_str(), all, &seen, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(seen, (std::vector<std::u16string>{u"param2=#4", u"param1=1", u"list=a", u"list=bc"}));

    UNICODE_STRING text{};
    RTL_QUERY_REGISTRY_TABLE direct[2] = {};
    direct[0].Flags = RTL_QUERY_REGISTRY_DIRECT | RTL_QUERY_REGISTRY_REQUIRED;
    direct[0].Name = const_cast<PWSTR>(u"param1");
    direct[0].EntryContext = &text;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, performance.c_str(), direct, nullptr, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(text.Buffer, text.Length / 2), u"1");
    EXPECT_TRUE(pool::Owns(text.Buffer));
    RtlFreeUnicodeString(&text);
    direct[0].Name = const_cast<PWSTR>(u"missing");
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, performance.c_str(), direct, nullptr, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

}  // namespace
