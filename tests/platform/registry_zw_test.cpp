// The registry's system services: record sizing of ZwQueryValueKey, typed
// values, names and paths, enumeration, deletion, access, fault injection and
// the query hook.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/thread.h"
#include "ob/object.h"
#include "ob/process.h"
#include "reg/registry.h"
#include "support/machine_fixture.h"

namespace {

const std::u16string Base = u"\\Registry\\Machine\\Software\\Fenlow";

class RegistryTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_EQ(reg::CreateKey(Base), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        reg::SetQueryHook({});
        reg::ClearFailures();
        for (HANDLE h : Open)
            ZwClose(h);
        machine::CurrentThread()->Process = nullptr;
        MachineTest::TearDown();
    }

    // A kernel handle to an absolute path, closed at the end of the test.
    NTSTATUS OpenKey(const std::u16string& path, HANDLE* key, ACCESS_MASK access = KEY_ALL_ACCESS)
    {
        UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), const_cast<PWSTR>(path.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
        NTSTATUS status = ZwOpenKey(key, access, &attributes);
        if (NT_SUCCESS(status))
            Open.push_back(*key);
        return status;
    }

    NTSTATUS CreateKey(HANDLE root, const std::u16string& path, HANDLE* key, ULONG* disposition,
                       ULONG options = REG_OPTION_NON_VOLATILE)
    {
        UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), const_cast<PWSTR>(path.data())};
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        NTSTATUS status = ZwCreateKey(key, KEY_ALL_ACCESS, &attributes, 0, nullptr, options, disposition);
        if (NT_SUCCESS(status))
            Open.push_back(*key);
        return status;
    }

    HANDLE BaseKey()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(OpenKey(Base, &key), STATUS_SUCCESS);
        return key;
    }

    void Close(HANDLE key)
    {
        ZwClose(key);
        std::erase(Open, key);
    }

    std::vector<HANDLE> Open;
};

NTSTATUS SetValue(HANDLE key, const char16_t* name, ULONG type, const void* data, ULONG size)
{
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    return ZwSetValueKey(key, &n, 0, type, const_cast<void*>(data), size);
}

NTSTATUS Query(HANDLE key, const char16_t* name, KEY_VALUE_INFORMATION_CLASS cls, std::vector<UCHAR>& buffer,
               ULONG length, ULONG* result)
{
    UNICODE_STRING n;
    RtlInitUnicodeString(&n, name);
    buffer.assign(length + 8, 0xEE);
    return ZwQueryValueKey(key, &n, cls, length ? buffer.data() : nullptr, length, result);
}

template <typename T>
T At(const std::vector<UCHAR>& buffer, size_t offset)
{
    T v;
    std::memcpy(&v, buffer.data() + offset, sizeof v);
    return v;
}

struct SizingRow {
    KEY_VALUE_INFORMATION_CLASS Class;
    ULONG Length;
    NTSTATUS Status;
};

TEST_F(RegistryTest, QueryValueKeySizesItsRecordsAsThePlatformDoes)
{
    HANDLE key = BaseKey();
    ULONG rate = 48000;
    ASSERT_EQ(SetValue(key, u"SampleRate", REG_DWORD, &rate, 4), STATUS_SUCCESS);
    // "SampleRate" is 20 bytes. Full: 20 fixed + 20 name = 40 = DataOffset, + 4 data.
    // Partial: 12 + 4. Basic: 12 + 20. Partial aligned for 64 bits: 8 + 4.
    const ULONG FullNeeded = 44, PartialNeeded = 16, BasicNeeded = 32, Partial64Needed = 12;
    const SizingRow rows[] = {
        {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, 43, STATUS_BUFFER_OVERFLOW},
        {KeyValueFullInformation, 44, STATUS_SUCCESS},
        {KeyValueFullInformation, 100, STATUS_SUCCESS},
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW},
        {KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW},
        {KeyValuePartialInformation, 16, STATUS_SUCCESS},
        {KeyValueBasicInformation, 0, STATUS_BUFFER_TOO_SMALL},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW},
        {KeyValueBasicInformation, 32, STATUS_SUCCESS},
        {KeyValuePartialInformationAlign64, 7, STATUS_BUFFER_TOO_SMALL},
        {KeyValuePartialInformationAlign64, 12, STATUS_SUCCESS},
    };
    for (const SizingRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "class " << r.Class << " length " << r.Length);
        std::vector<UCHAR> b;
        ULONG result = 0;
        EXPECT_EQ(Query(key, u"SampleRate", r.Class, b, r.Length, &result), r.Status);
        ULONG needed = r.Class == KeyValueFullInformation      ? FullNeeded
                       : r.Class == KeyValuePartialInformation ? PartialNeeded
                       : r.Class == KeyValueBasicInformation   ? BasicNeeded
                                                               : Partial64Needed;
        EXPECT_EQ(result, needed);
        // Nothing is written past the length given.
        for (size_t i = r.Length; i < b.size(); ++i)
            ASSERT_EQ(b[i], 0xEE) << "byte " << i;
        if (r.Status == STATUS_BUFFER_TOO_SMALL)
            continue;
        switch (r.Class) {
        case KeyValueFullInformation:
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_FULL_INFORMATION, Type)), ULONG(REG_DWORD));
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), 40u);
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataLength)), 4u);
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_FULL_INFORMATION, NameLength)), 20u);
            if (r.Status == STATUS_SUCCESS) {
                EXPECT_EQ(At<ULONG>(b, 40), 48000u);
            }
            break;
        case KeyValuePartialInformation:
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_PARTIAL_INFORMATION, Type)), ULONG(REG_DWORD));
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_PARTIAL_INFORMATION, DataLength)), 4u);
            // What fits of the data is there.
            for (ULONG i = 12; i < r.Length && i < 16; ++i)
                EXPECT_EQ(b[i], reinterpret_cast<const UCHAR*>(&rate)[i - 12]);
            break;
        case KeyValueBasicInformation:
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_BASIC_INFORMATION, NameLength)), 20u);
            if (r.Status == STATUS_SUCCESS) {
                EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(b.data() + 12), 10), u"SampleRate");
            }
            break;
        default:
            EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_PARTIAL_INFORMATION_ALIGN64, DataLength)), 4u);
            EXPECT_EQ(At<ULONG>(b, 8), 48000u);
        }
    }
}

struct TypeRow {
    ULONG Type;
    std::vector<UCHAR> Data;
};

std::vector<UCHAR> Bytes(const std::u16string& text)
{
    const UCHAR* p = reinterpret_cast<const UCHAR*>(text.data());
    return std::vector<UCHAR>(p, p + text.size() * 2);
}

TEST_F(RegistryTest, ValuesKeepTheirTypeAndBytes)
{
    HANDLE key = BaseKey();
    const TypeRow rows[] = {
        {REG_SZ, Bytes(std::u16string(u"48000\0", 6))},
        {REG_EXPAND_SZ, Bytes(std::u16string(u"%Root%\\x\0", 9))},
        {REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}},
        {REG_DWORD, {3, 0, 0, 0}},
        {REG_QWORD, {1, 0, 0, 0, 0, 0, 0, 0x80}},
        {REG_MULTI_SZ, Bytes(std::u16string(u"a\0bc\0\0", 6))},
        {REG_NONE, {}},
        {REG_DWORD, {1, 2}},        // a DWORD of the wrong size is stored as given
    };
    for (const TypeRow& r : rows) {
        SCOPED_TRACE(testing::Message() << "type " << r.Type << ", " << r.Data.size() << " bytes");
        ASSERT_EQ(SetValue(key, u"v", r.Type, r.Data.data(), ULONG(r.Data.size())), STATUS_SUCCESS);
        std::vector<UCHAR> b;
        ULONG result = 0;
        // Full: 20 fixed + 2 name, data aligned to 24.
        ASSERT_EQ(Query(key, u"V", KeyValueFullInformation, b, 64, &result), STATUS_SUCCESS);
        EXPECT_EQ(result, 24 + r.Data.size());
        EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_FULL_INFORMATION, Type)), r.Type);
        EXPECT_EQ(At<ULONG>(b, offsetof(KEY_VALUE_FULL_INFORMATION, DataOffset)), 24u);
        EXPECT_EQ(std::vector<UCHAR>(b.begin() + 24, b.begin() + 24 + r.Data.size()), r.Data);
        reg::Value stored;
        ASSERT_EQ(reg::GetValue(Base, u"v", &stored), STATUS_SUCCESS);
        EXPECT_EQ(stored.Type, r.Type);
        EXPECT_EQ(stored.Data, r.Data);
    }
    EXPECT_EQ(reg::ValueNames(Base), std::vector<std::u16string>{u"v"});
}

TEST_F(RegistryTest, MissingAndMalformedNamesFail)
{
    HANDLE key = BaseKey();
    std::vector<UCHAR> b;
    ULONG result = 0;
    EXPECT_EQ(Query(key, u"Absent", KeyValueFullInformation, b, 0, &result), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING absent = RTL_CONSTANT_STRING(u"Absent");
    EXPECT_EQ(ZwDeleteValueKey(key, &absent), STATUS_OBJECT_NAME_NOT_FOUND);

    HANDLE other = nullptr;
    EXPECT_EQ(OpenKey(Base + u"\\Nowhere", &other), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\Software\\\\Fenlow", &other), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenKey(u"\\Registry\\Machine\\Software\\Fenlow\\", &other), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(OpenKey(u"\\Machine\\Software", &other), STATUS_OBJECT_PATH_SYNTAX_BAD);
    ULONG disposition = 0;
    // ZwCreateKey makes one level only.
    EXPECT_EQ(CreateKey(nullptr, Base + u"\\A\\B", &other, &disposition), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(reg::KeyExists(Base + u"\\A"));
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x4444)), STATUS_INVALID_HANDLE);
}

TEST_F(RegistryTest, NamesIgnoreCaseButKeepIt)
{
    HANDLE sub;
    ULONG disposition = 0;
    ASSERT_EQ(CreateKey(nullptr, Base + u"\\Device Parameters", &sub, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    HANDLE same;
    ASSERT_EQ(CreateKey(nullptr, u"\\REGISTRY\\machine\\SOFTWARE\\fenlow\\device parameters", &same, &disposition),
              STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));

    // Relative to a root key.
    HANDLE base = BaseKey();
    HANDLE child;
    ASSERT_EQ(CreateKey(base, u"DEVICE PARAMETERS", &child, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(CreateKey(base, u"Child", &child, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));

    ULONG one = 1;
    ASSERT_EQ(SetValue(same, u"SampleRate", REG_DWORD, &one, 4), STATUS_SUCCESS);
    ASSERT_EQ(SetValue(sub, u"SAMPLERATE", REG_DWORD, &one, 4), STATUS_SUCCESS);   // the same value
    EXPECT_EQ(reg::ValueNames(Base + u"\\device parameters"), std::vector<std::u16string>{u"SampleRate"});

    std::vector<UCHAR> b(256);
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(same, KeyNameInformation, b.data(), ULONG(b.size()), &result), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(b.data() + 4), At<ULONG>(b, 0) / 2),
              Base + u"\\Device Parameters");
}

TEST_F(RegistryTest, SubkeysEnumerateByNameAndValuesByCreation)
{
    for (const char16_t* name : {u"beta", u"Alpha", u"gamma"})
        ASSERT_EQ(reg::CreateKey(Base + u"\\" + name), STATUS_SUCCESS);
    HANDLE key = BaseKey();
    for (const char16_t* name : {u"z", u"a", u"m"})
        ASSERT_EQ(SetValue(key, name, REG_NONE, nullptr, 0), STATUS_SUCCESS);

    std::vector<std::u16string> keys, values;
    std::vector<UCHAR> b(256);
    ULONG result;
    for (ULONG i = 0;; ++i) {
        NTSTATUS status = ZwEnumerateKey(key, i, KeyBasicInformation, b.data(), ULONG(b.size()), &result);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        keys.emplace_back(reinterpret_cast<const char16_t*>(b.data() + 16), At<ULONG>(b, 12) / 2);
    }
    for (ULONG i = 0;; ++i) {
        NTSTATUS status = ZwEnumerateValueKey(key, i, KeyValueBasicInformation, b.data(), ULONG(b.size()), &result);
        if (status == STATUS_NO_MORE_ENTRIES)
            break;
        ASSERT_EQ(status, STATUS_SUCCESS);
        values.emplace_back(reinterpret_cast<const char16_t*>(b.data() + 12), At<ULONG>(b, 8) / 2);
    }
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"beta", u"gamma"}));
    EXPECT_EQ(values, (std::vector<std::u16string>{u"z", u"a", u"m"}));

    ASSERT_EQ(ZwQueryKey(key, KeyFullInformation, b.data(), ULONG(b.size()), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, 44u);
    EXPECT_EQ(At<ULONG>(b, offsetof(KEY_FULL_INFORMATION, SubKeys)), 3u);
    EXPECT_EQ(At<ULONG>(b, offsetof(KEY_FULL_INFORMATION, Values)), 3u);
    EXPECT_EQ(At<ULONG>(b, offsetof(KEY_FULL_INFORMATION, MaxNameLen)), 10u);
    EXPECT_EQ(ZwQueryKey(key, KeyFullInformation, b.data(), 43, &result), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(RegistryTest, DeletedKeysRefuseEveryCallOnTheirHandles)
{
    HANDLE parent, child;
    ULONG disposition;
    ASSERT_EQ(CreateKey(nullptr, Base + u"\\Parent", &parent, &disposition), STATUS_SUCCESS);
    ASSERT_EQ(CreateKey(parent, u"Child", &child, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    ULONG one = 1;
    EXPECT_EQ(SetValue(child, u"x", REG_DWORD, &one, 4), STATUS_KEY_DELETED);
    std::vector<UCHAR> b;
    ULONG result;
    EXPECT_EQ(Query(child, u"x", KeyValuePartialInformation, b, 32, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);
    std::erase(Open, child);
    ASSERT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);
    EXPECT_FALSE(reg::KeyExists(Base + u"\\Parent"));

    HANDLE machineRoot;
    ASSERT_EQ(OpenKey(u"\\Registry\\Machine", &machineRoot), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(machineRoot), STATUS_ACCESS_DENIED);
}

TEST_F(RegistryTest, UserModeCallersAreAccessCheckedAndNeverGetKernelHandles)
{
    PEPROCESS app = ob::CreateProcess("panel.exe");
    machine::CurrentThread()->Process = app;
    std::u16string path = Base;
    UNICODE_STRING name{USHORT(path.size() * 2), USHORT(path.size() * 2), path.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE readOnly;
    ASSERT_EQ(reg::NtOpenKey(UserMode, &readOnly, KEY_READ, &attributes), STATUS_SUCCESS);
    EXPECT_FALSE(ob::IsKernelHandle(readOnly));
    EXPECT_EQ(ob::HandleCount(app), 1u);
    UNICODE_STRING value = RTL_CONSTANT_STRING(u"x");
    ULONG one = 1;
    EXPECT_EQ(reg::NtSetValueKey(UserMode, readOnly, &value, REG_DWORD, &one, 4), STATUS_ACCESS_DENIED);
    // A kernel-mode caller is not access-checked, as on the platform.
    EXPECT_EQ(ZwSetValueKey(readOnly, &value, 0, REG_DWORD, &one, 4), STATUS_SUCCESS);

    machine::CurrentThread()->Process = nullptr;
    HANDLE kernel = BaseKey();
    machine::CurrentThread()->Process = app;
    std::vector<UCHAR> b(64);
    ULONG result;
    EXPECT_EQ(reg::NtQueryValueKey(UserMode, kernel, &value, KeyValuePartialInformation, b.data(), 64, &result),
              STATUS_INVALID_HANDLE);
    EXPECT_EQ(reg::NtQueryValueKey(UserMode, readOnly, &value, KeyValuePartialInformation, b.data(), 64, &result),
              STATUS_SUCCESS);
    machine::CurrentThread()->Process = nullptr;
    EXPECT_EQ(ob::DestroyProcess(app), 1u);     // the handle it left open is closed with it
}

TEST_F(RegistryTest, InjectedFailuresChangeNothing)
{
    HANDLE key = BaseKey();
    ULONG v = 1;
    ASSERT_EQ(SetValue(key, u"WaveFormat", REG_DWORD, &v, 4), STATUS_SUCCESS);
    reg::FailNext(reg::Operation::SetValue, STATUS_INSUFFICIENT_RESOURCES);
    v = 3;
    EXPECT_EQ(SetValue(key, u"WaveFormat", REG_DWORD, &v, 4), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(reg::GetValue(Base, u"WaveFormat")->Data, (std::vector<UCHAR>{1, 0, 0, 0}));
    EXPECT_EQ(SetValue(key, u"WaveFormat", REG_DWORD, &v, 4), STATUS_SUCCESS);

    reg::FailNext(reg::Operation::Open, STATUS_ACCESS_DENIED, 2);
    HANDLE other;
    EXPECT_EQ(OpenKey(Base, &other), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenKey(Base, &other), STATUS_ACCESS_DENIED);
    EXPECT_EQ(OpenKey(Base, &other), STATUS_SUCCESS);
}

TEST_F(RegistryTest, QueryHookCanChangeAValueBetweenTwoReads)
{
    HANDLE key = BaseKey();
    ULONG rate = 48000;
    ASSERT_EQ(SetValue(key, u"SampleRate", REG_DWORD, &rate, 4), STATUS_SUCCESS);
    std::vector<std::pair<std::u16string, std::u16string>> seen;
    uint64_t queries = reg::GetCounters().Queries;
    reg::SetQueryHook([&](const std::u16string& keyPath, const std::u16string& valueName, int call) {
        seen.emplace_back(keyPath, valueName);
        if (call == 1)
            reg::SetValue(Base, u"SampleRate", REG_BINARY, std::vector<UCHAR>(8, 0xAB));
    });
    // The two-step read of a sized query: the second finds a larger record.
    std::vector<UCHAR> b;
    ULONG needed = 0, result = 0;
    EXPECT_EQ(Query(key, u"samplerate", KeyValueFullInformation, b, 0, &needed), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(needed, 44u);
    EXPECT_EQ(Query(key, u"samplerate", KeyValueFullInformation, b, needed, &result), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result, 48u);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, Base);
    EXPECT_EQ(seen[1].second, u"samplerate");
    EXPECT_EQ(reg::GetCounters().Queries - queries, 2u);
}

TEST_F(RegistryTest, RegistryCallsAtDispatchLevelBugCheck)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            HANDLE key = BaseKey();
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ULONG v = 0;
            SetValue(key, u"x", REG_DWORD, &v, 4);
        },
        "ZwSetValueKey at IRQL 2");
}

}  // namespace
