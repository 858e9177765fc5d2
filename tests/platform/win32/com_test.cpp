// The COM runtime: the text form of GUIDs and task memory, apartments per
// thread and process, CoCreateInstance over the registry into a module
// copy per process, the failures a caller sees, and when servers unload.
// The server is the COM test server module, installed on the machine's disk.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include "ob/process.h"
#include "platform/modules/com_test_server.h"
#include "reg/registry.h"
#include "support/machine_fixture.h"
#include "win32/com.h"
#include "win32/modules.h"
#include "win32/win32.h"

namespace {

const std::filesystem::path ServerFile = std::filesystem::path(FENLOW_TEST_MODULE_DIR) / "com_test_server.so";
const std::u16string ServerPath = u"C:\\Program Files\\Fenlow Test\\com_test_server.dll";
const std::u16string CounterKey =
    u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B415}";
const std::u16string UnservedKey =
    u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{5F0E8A32-2C47-4B9D-8E16-3A9C7D20B415}";

std::string Utf8(std::u16string_view text)
{
    return std::string(text.begin(), text.end());
}

// An in-process server entry as installers write it: REG_SZ without a terminator.
void RegisterServer(const std::u16string& classKey, const std::u16string& path)
{
    std::u16string key = classKey + u"\\InprocServer32";
    ASSERT_EQ(reg::CreateKey(key), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(key, u"", REG_SZ, path.data(), path.size() * sizeof(WCHAR)), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetValue(key, u"ThreadingModel", REG_SZ, u"Apartment", 18), STATUS_SUCCESS);
}

TEST(ComText, GuidsRoundTripThroughTheirText)
{
    WCHAR text[CHARS_IN_GUID];
    EXPECT_EQ(StringFromGUID2(CLSID_TestCounter, text, CHARS_IN_GUID), CHARS_IN_GUID);
    EXPECT_EQ(Utf8(text), "{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B415}");
    EXPECT_EQ(StringFromGUID2(CLSID_TestCounter, text, CHARS_IN_GUID - 1), 0) << "no room for the terminator";

    GUID parsed{};
    EXPECT_EQ(CLSIDFromString(u"{5f0e8a31-2c47-4b9d-8e16-3a9c7d20b415}", &parsed), S_OK);
    EXPECT_EQ(parsed, CLSID_TestCounter);
    EXPECT_EQ(CLSIDFromString(nullptr, &parsed), S_OK);
    EXPECT_EQ(parsed, GUID_NULL);

    const char16_t* bad[] = {
        u"5F0E8A31-2C47-4B9D-8E16-3A9C7D20B415",        // no braces
        u"{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B41}",       // one digit short
        u"{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B4150}",     // one too many
        u"{5F0E8A31-2C47-4B9D-8E163-A9C7D20B415}",      // hyphen misplaced
        u"{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B41G}",      // not hex
        u"{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B415}x",     // text after it
        u"",
    };
    for (const char16_t* text16 : bad) {
        SCOPED_TRACE(Utf8(text16));
        EXPECT_EQ(CLSIDFromString(text16, &parsed), CO_E_CLASSSTRING);
        EXPECT_EQ(IIDFromString(text16, &parsed), E_INVALIDARG);
    }
}

class ComTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_TRUE(win32::InstallFile(ServerFile, ServerPath));
        RegisterServer(CounterKey, ServerPath);
        Program = ob::CreateProcess("host.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        win32::ClearModuleFaults();
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    static bool ServerLoaded(PEPROCESS process)
    {
        for (const win32::LoadedModule& m : win32::LoadedModules(process))
            if (Utf8(m.Path) == Utf8(ServerPath))
                return true;
        return false;
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(ComTest, TaskMemoryIsCountedAndCanFail)
{
    LPOLESTR text = nullptr;
    ASSERT_EQ(StringFromCLSID(CLSID_TestCounter, &text), S_OK);
    EXPECT_EQ(Utf8(text), "{5F0E8A31-2C47-4B9D-8E16-3A9C7D20B415}");
    EXPECT_EQ(win32::GetComCounters().TaskMemBlocks, 1);
    CoTaskMemFree(text);
    EXPECT_EQ(win32::GetComCounters().TaskMemBlocks, 0);

    win32::FailNextTaskMemAlloc();
    text = reinterpret_cast<LPOLESTR>(uintptr_t(1));
    EXPECT_EQ(StringFromCLSID(CLSID_TestCounter, &text), E_OUTOFMEMORY);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(StringFromIID(IID_ITestCounter, &text), S_OK) << "only the next allocation fails";
    CoTaskMemFree(text);
}

TEST_F(ComTest, ApartmentsCountPerThreadAndProcess)
{
    void* object = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(CoInitialize(nullptr), S_FALSE);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE) << "and not counted";
    EXPECT_EQ(CoInitialize(reinterpret_cast<void*>(1)), E_INVALIDARG);

    // The same thread in another process starts there afresh.
    PEPROCESS other = ob::CreateProcess("other.exe");
    {
        win32::ProcessScope scope(other);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        CoUninitialize();
    }
    ob::DestroyProcess(other);

    CoUninitialize();
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object), S_OK)
        << "one initialisation left";
    static_cast<ITestCounter*>(object)->Release();
    CoUninitialize();
    CoUninitialize();    // one too many: nothing happens
    EXPECT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter, &object),
              CO_E_NOTINITIALIZED);
}

TEST_F(ComTest, EachProcessCreatesFromItsOwnCopyOfTheServer)
{
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    ITestCounter* first = nullptr;
    ITestCounter* second = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_ALL, IID_ITestCounter,
                               reinterpret_cast<void**>(&first)),
              S_OK);
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               reinterpret_cast<void**>(&second)),
              S_OK);
    EXPECT_EQ(second->Created(), 2);
    WCHAR path[256] = {};
    second->ModuleFileName(path, 256);
    EXPECT_EQ(Utf8(path), Utf8(ServerPath)) << "the registered path, found on the disk";

    // Identity: IUnknown of either interface is the same pointer; other interfaces are refused.
    IUnknown* unknown = nullptr;
    IUnknown* again = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_EQ(unknown->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(unknown, again);
    void* refused = reinterpret_cast<void*>(1);
    EXPECT_EQ(unknown->QueryInterface(IID_IClassFactory, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    again->Release();
    unknown->Release();

    PEPROCESS other = ob::CreateProcess("other.exe");
    win32::RunInProcess(other, "other host", [] {
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        ITestCounter* counter = nullptr;
        ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                                   reinterpret_cast<void**>(&counter)),
                  S_OK);
        EXPECT_EQ(counter->Created(), 1) << "the globals of this process's own copy";
        counter->Release();
        CoUninitialize();
    });
    EXPECT_FALSE(ServerLoaded(other)) << "the last CoUninitialize of a process lets go of its servers";
    ob::DestroyProcess(other);
    EXPECT_EQ(win32::GetComCounters().ServersLoaded, 2u);

    // A live object keeps its server; once released, CoFreeUnusedLibraries unloads it.
    second->Release();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(ServerLoaded(Program));
    first->Release();
    CoFreeUnusedLibraries();
    EXPECT_FALSE(ServerLoaded(Program));
    EXPECT_EQ(win32::GetComCounters().ServersFreed, 2u);

    // Loaded anew, the copy starts its count again.
    ASSERT_EQ(CoCreateInstance(CLSID_TestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ITestCounter,
                               reinterpret_cast<void**>(&first)),
              S_OK);
    EXPECT_EQ(first->Created(), 1);
    first->Release();
    CoUninitialize();
    EXPECT_FALSE(ServerLoaded(Program));
}

struct CreateFailureCase {
    const char* Name;
    void (*Arrange)();
    REFCLSID Clsid;
    DWORD Context;
    bool Aggregate;
    HRESULT Result;
};

TEST_F(ComTest, FailedCreationsAnswerThePlatformsResults)
{
    const CreateFailureCase cases[] = {
        {"class not registered", [] {}, CLSID_TestUnserved, CLSCTX_INPROC_SERVER, false, REGDB_E_CLASSNOTREG},
        {"no server value",
         [] { ASSERT_EQ(reg::CreateKey(UnservedKey + u"\\InprocServer32"), STATUS_SUCCESS); },
         CLSID_TestUnserved, CLSCTX_INPROC_SERVER, false, REGDB_E_CLASSNOTREG},
        {"server value not a string",
         [] {
             ASSERT_EQ(reg::CreateKey(UnservedKey + u"\\InprocServer32"), STATUS_SUCCESS);
             ASSERT_EQ(reg::SetDword(UnservedKey + u"\\InprocServer32", u"", 1), STATUS_SUCCESS);
         },
         CLSID_TestUnserved, CLSCTX_INPROC_SERVER, false, REGDB_E_CLASSNOTREG},
        {"module missing",
         [] { RegisterServer(UnservedKey, u"C:\\Program Files\\Fenlow Test\\gone.dll"); },
         CLSID_TestUnserved, CLSCTX_INPROC_SERVER, false, HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"class not served by its module", [] { RegisterServer(UnservedKey, ServerPath); }, CLSID_TestUnserved,
         CLSCTX_INPROC_SERVER, false, CLASS_E_CLASSNOTAVAILABLE},
        {"export missing", [] { win32::HideExport(u"com_test_server.dll", "DllGetClassObject"); },
         CLSID_TestCounter, CLSCTX_INPROC_SERVER, false, CO_E_ERRORINDLL},
        {"load fails", [] { win32::FailNextLoad(ERROR_NOT_ENOUGH_MEMORY); }, CLSID_TestCounter,
         CLSCTX_INPROC_SERVER, false, HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY)},
        {"no in-process context", [] {}, CLSID_TestCounter, CLSCTX_LOCAL_SERVER, false, REGDB_E_CLASSNOTREG},
        {"aggregation asks for more than IUnknown", [] {}, CLSID_TestCounter, CLSCTX_INPROC_SERVER, true,
         CLASS_E_NOAGGREGATION},
    };
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    for (const CreateFailureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Arrange();
        // Refused before the outer object is ever called.
        auto* outer = c.Aggregate ? reinterpret_cast<IUnknown*>(uintptr_t(0x1000)) : nullptr;
        void* object = reinterpret_cast<void*>(1);
        EXPECT_EQ(CoCreateInstance(c.Clsid, outer, c.Context, IID_ITestCounter, &object),
                  c.Result);
        EXPECT_EQ(object, nullptr);
        win32::ClearModuleFaults();
        reg::DeleteKey(UnservedKey);
        CoFreeUnusedLibraries();
        EXPECT_FALSE(ServerLoaded(Program)) << "no server is left behind";
    }
    CoUninitialize();
}

}  // namespace
