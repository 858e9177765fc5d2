// The qvfl7asio module as installers and hosts meet it: DllRegisterServer
// and DllUnregisterServer run in an installer process and write exactly the
// class and driver-list entries; a host finds the driver through the ASIO
// driver list and creates it with CoCreateInstance, one object per process
// from each process's own copy of the module; the failures either side sees.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <iasiodrv.h>
#include <objbase.h>
#include <windows.h>
#include <wpp.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "comserver.h"
#include "ob/process.h"
#include "reg/registry.h"
#include "support/machine_fixture.h"
#include "trace/tracelog.h"
#include "win32/com.h"
#include "win32/modules.h"
#include "win32/win32.h"

namespace {

// Calls the module's exports and the COM functions inside processes the tests create, then checks
// the registry, the HRESULTs, the trace lines and the load counters. The fixture first installs
// the built .so under a Windows path; Register and Unregister load it from there in a short-lived
// installer process and call one export. What that process writes stays in the registry after it
// ends, and that is how a host process later finds the class and the driver-list entry. A test
// that enters a process leaves it again before destroying it, and DestroyProcess reports the
// handles still open.
const std::filesystem::path ModuleFile = std::filesystem::path(FENLOW_MODULE_DIR) / "qvfl7asio.so";
// Mixed case matters here: registration stores the path in lower case, and the expected
// InprocServer32 text differs from this one only in that.
const std::u16string InstallPath = u"C:\\Program Files\\Quorvix\\Fenlow ASIO\\qvfl7asio.dll";
const std::u16string ClassKey =
    u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}";
const std::u16string InprocKey = ClassKey + u"\\InprocServer32";
// The native name of the key that FindDriverClass opens as SOFTWARE\ASIO under HKEY_LOCAL_MACHINE.
const std::u16string AsioKey = u"\\Registry\\Machine\\SOFTWARE\\ASIO";
const std::u16string DriverKey = AsioKey + u"\\Quorvix Fenlow ASIO Driver";

// Cuts each UTF-16 unit down to one char, so a character beyond one byte would be mangled. The
// result goes into failure messages and into Dump's lines.
std::string Utf8(std::u16string_view text)
{
    return std::string(text.begin(), text.end());     // the tests' texts are ASCII
}

// A string value as registration stores it: its characters, no terminator.
std::vector<UCHAR> Chars(std::u16string_view text)
{
    // The raw bytes in memory order, two for each character: on a little-endian machine u"A" gives
    // 41 00. A stored value that carried a terminator would be two bytes longer and compare
    // unequal.
    auto* bytes = reinterpret_cast<const UCHAR*>(text.data());
    return std::vector<UCHAR>(bytes, bytes + text.size() * sizeof(char16_t));
}

void ExpectString(const std::u16string& key, const std::u16string& name, std::u16string_view text)
{
    SCOPED_TRACE(Utf8(key) + " " + Utf8(name));
    std::optional<reg::Value> value = reg::GetValue(key, name);
    // ASSERT returns from this helper only: it protects the dereferences below, while the calling
    // test goes on with its next check.
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->Type, ULONG(REG_SZ));
    EXPECT_EQ(value->Data, Chars(text));
}

// Every key and value of the registry, one line each.
std::vector<std::string> Dump(const std::u16string& path = u"\\Registry")
{
    // The key's own path comes first, so a key without values or subkeys still shows up when two
    // dumps are compared.
    std::vector<std::string> lines{Utf8(path)};
    for (const std::u16string& name : reg::ValueNames(path)) {
        // The name was just listed, so the value is taken to exist and the optional is
        // dereferenced unchecked.
        reg::Value value = *reg::GetValue(path, name);
        std::string line = Utf8(path) + " [" + Utf8(name) + "] " + std::to_string(value.Type) + ":";
        for (UCHAR b : value.Data) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", b);
            line += hex;
        }
        lines.push_back(line);
    }
    for (const std::u16string& sub : reg::SubKeys(path)) {
        // Depth first: the lines of a subkey and everything under it come before the next subkey.
        // Two dumps are equal only if the registry lists names in the same order both times.
        std::vector<std::string> below = Dump(path + u"\\" + sub);
        lines.insert(lines.end(), below.begin(), below.end());
    }
    return lines;
}

// What a host does to find a driver: the driver list's entry by name, its "CLSID" text.
bool FindDriverClass(const std::u16string& driverName, CLSID* clsid)
{
    HKEY list = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\ASIO", 0, KEY_READ, &list) != ERROR_SUCCESS)
        return false;
    bool found = false;
    WCHAR name[256];
    // Ends at the first match or at the first index RegEnumKeyW refuses, which is also how an
    // exhausted list shows.
    for (DWORD i = 0; !found && RegEnumKeyW(list, i, name, 256) == ERROR_SUCCESS; ++i) {
        if (std::u16string(name) != driverName)
            continue;
        HKEY entry = nullptr;
        if (RegOpenKeyExW(list, name, 0, KEY_READ, &entry) != ERROR_SUCCESS)
            break;
        WCHAR text[128] = {};
        // Offers one WCHAR less than the array holds, 254 of 256 bytes. Registration stores the
        // text without a terminator, so the zeroed remainder of the array is what ends the string
        // for CLSIDFromString.
        DWORD size = sizeof text - sizeof(WCHAR);
        DWORD type = 0;
        found = RegQueryValueExW(entry, u"CLSID", nullptr, &type, reinterpret_cast<BYTE*>(text), &size) ==
                    ERROR_SUCCESS &&
                type == REG_SZ && SUCCEEDED(CLSIDFromString(text, clsid));
        RegCloseKey(entry);
    }
    RegCloseKey(list);
    return found;
}

// Another driver's entry in the ASIO driver list.
void AddListEntry(const std::u16string& name)
{
    ASSERT_EQ(reg::CreateKey(AsioKey + u"\\" + name), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(AsioKey + u"\\" + name, u"CLSID", u"{00000000-1111-2222-3333-444444444444}"),
              STATUS_SUCCESS);
}

HRESULT CreateDriver(IASIO** driver)
{
    // The class identifier is passed as the interface identifier too: an ASIO driver is asked for
    // its IASIO interface under its own CLSID.
    return CoCreateInstance(CLSID_AsioDriver, nullptr, CLSCTX_INPROC_SERVER, CLSID_AsioDriver,
                            reinterpret_cast<void**>(driver));
}

class ComServerTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_TRUE(win32::InstallFile(ModuleFile, InstallPath));
    }
    void TearDown() override
    {
        // A test that stops at a failed ASSERT can leave a fault armed; it is disarmed before the
        // base fixture takes the machine down.
        reg::ClearFailures();
        win32::ClearModuleFaults();
        MachineTest::TearDown();
    }

    // Runs an export of the module at path in an installer process of its own, as regsvr32 does.
    HRESULT RunExport(const std::u16string& path, const char* name)
    {
        // Stays E_UNEXPECTED if the load or the lookup fails, so a caller expecting S_OK or E_FAIL
        // fails as well.
        HRESULT hr = E_UNEXPECTED;
        PEPROCESS installer = ob::CreateProcess("regsvr32.exe");
        // An ASSERT in the lambda returns from the lambda alone, so the installer process is still
        // destroyed below.
        win32::RunInProcess(installer, "regsvr32", [&] {
            HMODULE module = LoadLibraryW(path.c_str());
            ASSERT_NE(module, nullptr) << Utf8(path);
            // The step through void (*)() keeps GCC's function-cast warning quiet; the pointer
            // itself is unchanged.
            auto entry = reinterpret_cast<HRESULT (*)()>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
            ASSERT_NE(entry, nullptr) << name;
            hr = entry();
            EXPECT_TRUE(FreeLibrary(module));
        });
        EXPECT_EQ(ob::DestroyProcess(installer), 0u) << "the installer left a handle open";
        return hr;
    }
    HRESULT Register(const std::u16string& path = InstallPath) { return RunExport(path, "DllRegisterServer"); }
    HRESULT Unregister(const std::u16string& path = InstallPath) { return RunExport(path, "DllUnregisterServer"); }
};

TEST_F(ComServerTest, RegistrationWritesTheClassAndTheDriverListEntry)
{
    // With no list beforehand, registration has to create the SOFTWARE\ASIO key as well as its own
    // entry.
    ASSERT_FALSE(reg::KeyExists(AsioKey)) << "a system without a driver list";
    ASSERT_EQ(Register(), S_OK);

    ExpectString(ClassKey, u"", u"Quorvix Fenlow ASIO Driver");
    ExpectString(InprocKey, u"", u"c:\\program files\\quorvix\\fenlow asio\\qvfl7asio.dll");
    ExpectString(InprocKey, u"ThreadingModel", u"Apartment");
    ExpectString(DriverKey, u"CLSID", u"{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}");
    ExpectString(DriverKey, u"Description", u"Quorvix Fenlow ASIO Driver");
    // Nothing more.
    EXPECT_EQ(reg::ValueNames(ClassKey), std::vector<std::u16string>{u""});
    EXPECT_EQ(reg::SubKeys(ClassKey), std::vector<std::u16string>{u"InprocServer32"});
    EXPECT_EQ(reg::ValueNames(InprocKey), (std::vector<std::u16string>{u"", u"ThreadingModel"}));
    EXPECT_TRUE(reg::SubKeys(InprocKey).empty());
    EXPECT_EQ(reg::ValueNames(DriverKey), (std::vector<std::u16string>{u"CLSID", u"Description"}));
    EXPECT_EQ(reg::SubKeys(AsioKey), std::vector<std::u16string>{u"Quorvix Fenlow ASIO Driver"});
}

TEST_F(ComServerTest, RegisteringAgainKeepsAnUnchangedClassAndRewritesTheListEntry)
{
    ASSERT_EQ(Register(), S_OK);
    // The extra values tell a key left alone from one deleted and made again: rewriting the known
    // values in place would keep a sentinel, recreating the key loses it.
    ASSERT_EQ(reg::SetString(ClassKey, u"Sentinel", u"kept"), STATUS_SUCCESS);
    ASSERT_EQ(reg::SetString(DriverKey, u"Sentinel", u"dropped"), STATUS_SUCCESS);
    ASSERT_EQ(Register(), S_OK);
    EXPECT_TRUE(reg::GetValue(ClassKey, u"Sentinel").has_value()) << "the class names this module already";
    EXPECT_FALSE(reg::GetValue(DriverKey, u"Sentinel").has_value());
    ExpectString(DriverKey, u"CLSID", u"{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}");

    // From another folder the whole class tree is made anew.
    const std::u16string moved = u"C:\\Audio\\Drivers\\QVFL7ASIO.DLL";
    // The upper-case file name is accepted as the module's own and stored in lower case, unlike a
    // really different name, which fails with -101 in the failure table below.
    ASSERT_TRUE(win32::InstallFile(ModuleFile, moved));
    ASSERT_EQ(Register(moved), S_OK);
    EXPECT_FALSE(reg::GetValue(ClassKey, u"Sentinel").has_value());
    ExpectString(InprocKey, u"", u"c:\\audio\\drivers\\qvfl7asio.dll");
    ExpectString(InprocKey, u"ThreadingModel", u"Apartment");
}

TEST_F(ComServerTest, UnregisteringRemovesExactlyWhatRegistrationWrote)
{
    // Another driver in the list, and a class of another server.
    AddListEntry(u"Other Driver");
    ASSERT_EQ(reg::CreateKey(u"\\Registry\\Machine\\Software\\Classes\\CLSID\\{00000000-1111-2222-3333-444444444444}"
                             u"\\InprocServer32"),
              STATUS_SUCCESS);
    // The other driver's entry means the list key is already in this dump. Unregistration leaves
    // that key in place, so without the entry the dumps before and after would differ by it.
    std::vector<std::string> before = Dump();
    ASSERT_EQ(Register(), S_OK);
    // Without this check, a registration that wrote nothing would also pass the comparison after
    // Unregister.
    ASSERT_NE(Dump(), before);
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_EQ(Dump(), before);

    // The class goes even when it names another module; the driver list itself stays.
    ASSERT_EQ(reg::DeleteKey(AsioKey + u"\\Other Driver"), STATUS_SUCCESS);
    ASSERT_EQ(Register(), S_OK);
    // Points the class at a foreign module and then adds keys two levels deep. Removal must
    // neither depend on the stored path nor stop at subkeys registration did not write.
    ASSERT_EQ(reg::SetString(InprocKey, u"", u"c:\\elsewhere\\other.dll"), STATUS_SUCCESS);
    ASSERT_EQ(reg::CreateKey(ClassKey + u"\\Extra\\Deeper"), STATUS_SUCCESS);
    ASSERT_EQ(Unregister(), S_OK);
    EXPECT_FALSE(reg::KeyExists(ClassKey));
    EXPECT_FALSE(reg::KeyExists(DriverKey));
    EXPECT_TRUE(reg::KeyExists(AsioKey));
    // Keys that are already gone count as success, so unregistering can be repeated.
    EXPECT_EQ(Unregister(), S_OK) << "nothing left to remove";
}

// One failing run of an export. Arrange is a plain function pointer, so its lambdas cannot capture
// and have to reach the fault switches through global functions. Trace is text expected in exactly
// one trace line.
struct RegistrationFailure {
    const char* Name;
    std::u16string Path;        // where the module is installed and loaded from
    void (*Arrange)();
    const char* Export;
    const char* Trace;
};

TEST_F(ComServerTest, FailedRegistrationsAnswerEFailAndTraceTheCause)
{
    // About 400 characters: GetModuleFileNameW cuts it at the 360-character buffer.
    std::u16string longPath = u"C:\\Program Files";
    // Starts at 16 characters and adds 61 a round: 77, 138, 199, 260, 321, 382, so it stops after
    // six rounds. The file name brings the path to 396, and a cut near 360 falls inside the sixth
    // folder name, losing the file name.
    while (longPath.size() < 380)
        longPath += u"\\" + std::u16string(60, u'x');
    longPath += u"\\qvfl7asio.dll";

    // Rows with an empty Arrange fail through their path alone. A refused key creation and a
    // refused value write share the code -105, so only the armed fault tells those two apart.
    const RegistrationFailure cases[] = {
        {"module under another name", u"C:\\Drivers\\fenlowasio.dll", [] {}, "DllRegisterServer",
         "not loaded: -101"},
        {"unregistered under another name", u"C:\\Drivers\\fenlowasio.dll", [] {}, "DllUnregisterServer",
         "not loaded: -101"},
        {"path longer than the buffer", longPath, [] {}, "DllRegisterServer", "characters: -102"},
        {"class identifier text", InstallPath, [] { win32::FailNextTaskMemAlloc(); }, "DllRegisterServer",
         "text failed: -103"},
        {"key creation refused", InstallPath,
         [] { reg::FailNext(reg::Operation::Create, STATUS_ACCESS_DENIED); }, "DllRegisterServer", "failed: -105"},
        {"value write refused", InstallPath,
         [] { reg::FailNext(reg::Operation::SetValue, STATUS_ACCESS_DENIED); }, "DllRegisterServer",
         "failed: -105"},
    };
    for (const RegistrationFailure& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_TRUE(win32::InstallFile(ModuleFile, c.Path));
        // Cleared just before the run, so the count below covers this row's lines only.
        trace::Clear();
        c.Arrange();
        EXPECT_EQ(RunExport(c.Path, c.Export), E_FAIL);
        // Exactly one line: a cause traced a second time further up would fail here too.
        EXPECT_EQ(trace::Count(c.Trace), 1u);
        for (const trace::Line& line : trace::Lines())
            EXPECT_EQ(line.Level, TRACE_LEVEL_ERROR) << line.Text;
        // Drops a registry fault the run did not use up, which would otherwise hit the next row.
        reg::ClearFailures();
    }
    // The registry is not reset between rows, so one check after the loop covers them together.
    // The class key is not checked.
    EXPECT_FALSE(reg::KeyExists(DriverKey)) << "no failed run reached the driver list";
}

TEST_F(ComServerTest, AHostFindsTheDriverInTheListAndEachProcessGetsItsOwnObject)
{
    // Gives FindDriverClass an entry in the list that it must not pick.
    AddListEntry(u"Another Driver");
    ASSERT_EQ(Register(), S_OK);
    PEPROCESS host = ob::CreateProcess("daw.exe");
    {
        // Calls up to the end of this block run as the host. The block closes before
        // DestroyProcess, so the scope has left the process by then.
        win32::ProcessScope scope(host);
        CLSID clsid{};
        ASSERT_TRUE(FindDriverClass(u"Quorvix Fenlow ASIO Driver", &clsid));
        EXPECT_EQ(clsid, CLSID_AsioDriver);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO* driver = nullptr;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(&driver)),
                  S_OK);
        char name[32] = {};
        driver->getDriverName(name);
        EXPECT_STREQ(name, "Quorvix Fenlow ASIO Driver");
        EXPECT_EQ(driver->getDriverVersion(), 1);
        // Starts non-empty, so the empty string expected below must have been written by the
        // driver.
        char message[124] = {'x'};
        driver->getErrorMessage(message);
        EXPECT_STREQ(message, "") << "before any failure";

        // One driver object per process.
        IASIO* second = reinterpret_cast<IASIO*>(uintptr_t(1));
        // The first object is still held, so the second creation is refused. The pointer went in
        // as a non-null dummy, and the null afterwards shows that the failure path cleared it.
        EXPECT_EQ(CreateDriver(&second), E_OUTOFMEMORY);
        EXPECT_EQ(second, nullptr);

        // Identity: IUnknown from the driver, and the driver again from it.
        IUnknown* unknown = nullptr;
        ASSERT_EQ(driver->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
        IASIO* again = nullptr;
        ASSERT_EQ(unknown->QueryInterface(CLSID_AsioDriver, reinterpret_cast<void**>(&again)), S_OK);
        EXPECT_EQ(again, driver);
        void* other = reinterpret_cast<void*>(1);
        EXPECT_EQ(driver->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
        EXPECT_EQ(other, nullptr);
        // Both QueryInterface references must go back here. With one left over, the driver's own
        // Release below would not be the last, and DllCanUnloadNow would keep answering S_FALSE.
        again->Release();
        unknown->Release();

        // A second host process has a module copy and a driver object of its own.
        PEPROCESS secondHost = ob::CreateProcess("recorder.exe");
        // Runs while the first host still holds its driver, so success shows that the limit of one
        // object belongs to each process's module copy.
        win32::RunInProcess(secondHost, "recorder", [] {
            ASSERT_EQ(CoInitialize(nullptr), S_OK);
            IASIO* own = nullptr;
            ASSERT_EQ(CreateDriver(&own), S_OK);
            EXPECT_EQ(own->getDriverVersion(), 1);
            own->Release();
            CoUninitialize();
        });
        EXPECT_EQ(ob::DestroyProcess(secondHost), 0u);

        // Released, the module may unload; a new object can be made afterwards.
        auto canUnloadNow = reinterpret_cast<LPFNCANUNLOADNOW>(reinterpret_cast<void (*)()>(
            GetProcAddress(GetModuleHandleW(u"qvfl7asio.dll"), "DllCanUnloadNow")));
        ASSERT_NE(canUnloadNow, nullptr);
        EXPECT_EQ(canUnloadNow(), S_FALSE);
        driver->Release();
        EXPECT_EQ(canUnloadNow(), S_OK);
        // Asks the module's DllCanUnloadNow and unloads it on S_OK. From here on canUnloadNow
        // points into an unloaded image and must not be called.
        CoFreeUnusedLibraries();
        EXPECT_EQ(GetModuleHandleW(u"qvfl7asio.dll"), nullptr);
        ASSERT_EQ(CreateDriver(&driver), S_OK);
        driver->Release();
        CoUninitialize();
    }
    EXPECT_EQ(ob::DestroyProcess(host), 0u);
    // Three loads: the host's first creation, the recorder's, and the host's again after
    // CoFreeUnusedLibraries. The refused second creation adds none, and the installer's
    // LoadLibraryW does not count as a COM server load.
    EXPECT_EQ(win32::GetComCounters().ServersLoaded, 3u);
    EXPECT_EQ(win32::GetComCounters().ServersFreed, 3u);
}

TEST_F(ComServerTest, AHostThatEndsHoldingTheDriverLeavesNothingBehind)
{
    ASSERT_EQ(Register(), S_OK);
    // Read after Register, because the installer process loads and unloads the module too; the one
    // extra unload expected below is then the host's.
    uint64_t unloaded = win32::GetModuleCounters().ImagesUnloaded;
    PEPROCESS host = ob::CreateProcess("daw.exe");
    win32::RunInProcess(host, "daw", [] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO* driver = nullptr;
        ASSERT_EQ(CreateDriver(&driver), S_OK);
        // A process's memory would end with it; here it is the test's own heap.
#if defined(__SANITIZE_ADDRESS__)
        __lsan_ignore_object(driver);
#endif
    });
    // The result is not checked, unlike elsewhere: this host ends without releasing the driver or
    // uninitializing COM.
    ob::DestroyProcess(host);
    EXPECT_EQ(win32::GetModuleCounters().ImagesUnloaded, unloaded + 1);
    // The driver's trace provider went with its module: the session no longer reaches it.
    trace::SetSessionLevel(TRACE_LEVEL_VERBOSE, 0xFFFFFFFFu);
    // A level change is reported to the registered trace providers, so one left behind by the
    // unloaded module would be called in code that is gone.
    trace::SetSessionLevel(TRACE_LEVEL_INFORMATION, 0xFFFFFFFFu);

    // A new process under the same name can create the driver, so the object the first one
    // abandoned does not count against it.
    PEPROCESS next = ob::CreateProcess("daw.exe");
    win32::RunInProcess(next, "daw", [] {
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO* driver = nullptr;
        ASSERT_EQ(CreateDriver(&driver), S_OK);
        driver->Release();
        CoUninitialize();
    });
    EXPECT_EQ(ob::DestroyProcess(next), 0u);
}

TEST_F(ComServerTest, TheModuleExportsTheComEntryPointsOnly)
{
    PEPROCESS host = ob::CreateProcess("daw.exe");
    {
        win32::ProcessScope scope(host);
        HMODULE module = LoadLibraryW(InstallPath.c_str());
        ASSERT_NE(module, nullptr);
        for (const char* name :
             {"DllRegisterServer", "DllUnregisterServer", "DllGetClassObject", "DllCanUnloadNow", "DllMain"})
            EXPECT_NE(GetProcAddress(module, name), nullptr) << name;
        // A shared object exports its external names unless they are hidden, so these internal
        // ones are checked to stay out of reach of GetProcAddress.
        for (const char* name : {"g_Templates", "g_cTemplates", "AsioTraceProvider", "CreateAsioDriverInstance",
                                 "RegisterDriverKeys", "WppRegisterProvider"})
            EXPECT_EQ(GetProcAddress(module, name), nullptr) << name;
        EXPECT_TRUE(FreeLibrary(module));
    }
    EXPECT_EQ(ob::DestroyProcess(host), 0u);
}

// One way creation fails in a host. Result is also used as a switch: the row expecting
// REGDB_E_CLASSNOTREG is the one that skips registration.
struct HostFailure {
    const char* Name;
    void (*Arrange)();
    HRESULT Result;
};

TEST_F(ComServerTest, AHostSeesThePlatformsResultWhenTheDriverCannotBeCreated)
{
    // The unregistered row has to come first: later rows register the class and nothing removes
    // it, so after them the class would be found.
    const HostFailure cases[] = {
        {"class not registered", [] {}, REGDB_E_CLASSNOTREG},
        {"module missing", [] { ASSERT_TRUE(win32::RemoveFile(InstallPath)); },
         HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND)},
        {"export missing", [] { win32::HideExport(u"qvfl7asio.dll", "DllGetClassObject"); }, CO_E_ERRORINDLL},
    };
    // One host serves all rows, so a module left loaded by one row would still be there in the
    // next.
    PEPROCESS host = ob::CreateProcess("daw.exe");
    for (const HostFailure& c : cases) {
        SCOPED_TRACE(c.Name);
        // Installed again for each row, because the module-missing row deletes the file.
        ASSERT_TRUE(win32::InstallFile(ModuleFile, InstallPath));
        if (c.Result != REGDB_E_CLASSNOTREG) {
            ASSERT_EQ(Register(), S_OK);
        }
        // Comes after Register, which loads the module from the same path and could not do so once
        // the file is removed.
        c.Arrange();
        win32::ProcessScope scope(host);
        ASSERT_EQ(CoInitialize(nullptr), S_OK);
        IASIO* driver = reinterpret_cast<IASIO*>(uintptr_t(1));
        EXPECT_EQ(CreateDriver(&driver), c.Result);
        EXPECT_EQ(driver, nullptr);
        // Matters most for the missing export, where the module does get loaded before the lookup
        // fails and has to be freed again.
        EXPECT_EQ(GetModuleHandleW(u"qvfl7asio.dll"), nullptr) << "nothing stays loaded";
        CoUninitialize();
        // Brings the hidden export back before another row or test loads the module.
        win32::ClearModuleFaults();
    }
    EXPECT_EQ(ob::DestroyProcess(host), 0u);
}

}  // namespace
