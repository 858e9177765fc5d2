// The user-mode module loader: a private copy per process, references,
// names and paths, the module's own exports only, DllMain, the failures a
// caller sees, and what a process leaves loaded when it ends. The module is
// the COM test server, installed on the machine's disk.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/modules.h"
#include "win32/win32.h"

namespace {

const std::filesystem::path ServerFile = std::filesystem::path(FENLOW_TEST_MODULE_DIR) / "com_test_server.so";
const std::u16string InstalledPath = u"C:\\Program Files\\Fenlow Test\\Com_Test_Server.dll";

std::string Utf8(std::u16string_view text)
{
    return std::string(text.begin(), text.end());     // the tests' texts are ASCII
}

class ModuleTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_TRUE(win32::InstallFile(ServerFile, InstalledPath));
        Program = ob::CreateProcess("host.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        Scope.reset();
        if (Program != nullptr)
            ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }

    std::u16string FileNameOf(HMODULE module)
    {
        WCHAR path[512] = {};
        GetModuleFileNameW(module, path, 512);
        return path;
    }

    size_t PrivateCopies() const
    {
        std::filesystem::path images = folder() / "images";
        if (!std::filesystem::exists(images))
            return 0;
        return size_t(std::distance(std::filesystem::directory_iterator(images), {}));
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(ModuleTest, ALoadCountsReferencesAndTheLastFreeUnloads)
{
    HMODULE first = LoadLibraryW(u"c:/program files/FENLOW TEST/./com_test_server.dll");
    ASSERT_NE(first, nullptr);
    // The path as requested, in its canonical form.
    EXPECT_EQ(Utf8(FileNameOf(first)), "C:\\program files\\FENLOW TEST\\com_test_server.dll");
    EXPECT_EQ(LoadLibraryW(InstalledPath.c_str()), first);
    EXPECT_EQ(GetModuleHandleW(u"COM_TEST_SERVER"), first) << "by file name, \".dll\" added";
    EXPECT_EQ(GetModuleHandleW(InstalledPath.c_str()), first);
    ASSERT_EQ(win32::LoadedModules(Program).size(), 1u);
    EXPECT_EQ(win32::LoadedModules(Program)[0].References, 2u);
    EXPECT_EQ(win32::GetModuleCounters().ImagesLoaded, 1u);
    EXPECT_EQ(PrivateCopies(), 1u);

    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleW(u"com_test_server.dll"), first) << "one reference left";
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ(GetModuleHandleW(u"com_test_server.dll"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(win32::GetModuleCounters().ImagesUnloaded, 1u);
    EXPECT_EQ(PrivateCopies(), 0u) << "the private copy goes with the module";
    EXPECT_FALSE(FreeLibrary(first));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
}

TEST_F(ModuleTest, EachProcessMapsItsOwnCopy)
{
    HMODULE here = LoadLibraryW(InstalledPath.c_str());
    ASSERT_NE(here, nullptr);
    PEPROCESS other = ob::CreateProcess("other.exe");
    HMODULE there = nullptr;
    {
        win32::ProcessScope scope(other);
        there = LoadLibraryW(InstalledPath.c_str());
        ASSERT_NE(there, nullptr);
        EXPECT_EQ(GetModuleHandleW(u"com_test_server.dll"), there);
        EXPECT_EQ(GetProcAddress(here, "DllGetClassObject"), nullptr) << "the other process's module is not here";
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    }
    EXPECT_NE(here, there);
    EXPECT_NE(GetProcAddress(here, "DllGetClassObject"), nullptr);
    EXPECT_EQ(win32::GetModuleCounters().ImagesLoaded, 2u);
    EXPECT_EQ(PrivateCopies(), 2u);

    // A process that ends unloads what it left loaded.
    ob::DestroyProcess(other);
    EXPECT_EQ(win32::GetModuleCounters().ImagesUnloaded, 1u);
    EXPECT_EQ(PrivateCopies(), 1u);
    EXPECT_TRUE(FreeLibrary(here));
}

TEST_F(ModuleTest, GetProcAddressFindsOnlyTheModulesOwnExports)
{
    HMODULE module = LoadLibraryW(InstalledPath.c_str());
    ASSERT_NE(module, nullptr);
    for (const char* name : {"DllGetClassObject", "DllCanUnloadNow", "DllMain"}) {
        SCOPED_TRACE(name);
        EXPECT_NE(GetProcAddress(module, name), nullptr);
    }
    // Internal names, a platform function the module imports, an ordinal, the program itself.
    for (const char* name : {"g_Templates", "CreatedCount", "RegOpenKeyExW", "LoadLibraryW", "DllRegisterServer",
                             reinterpret_cast<const char*>(uintptr_t(1))}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(module, name), nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    }
    EXPECT_EQ(GetProcAddress(GetModuleHandleW(nullptr), "DllMain"), nullptr);

    win32::HideExport(u"COM_TEST_SERVER.DLL", "DllCanUnloadNow");
    EXPECT_EQ(GetProcAddress(module, "DllCanUnloadNow"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PROC_NOT_FOUND));
    EXPECT_NE(GetProcAddress(module, "DllGetClassObject"), nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

struct LoadFailureCase {
    const char* Name;
    std::u16string Request;
    DWORD Error;
};

TEST_F(ModuleTest, FailedLoadsLeaveNothingLoaded)
{
    // A file that is no module image, and a copy whose DllMain refuses to attach.
    std::filesystem::path text = folder() / "notes.txt";
    std::ofstream(text) << "not a module\n";
    ASSERT_TRUE(win32::InstallFile(text, u"C:\\Program Files\\Fenlow Test\\notes.dll"));
    ASSERT_TRUE(win32::InstallFile(ServerFile, u"C:\\Program Files\\Fenlow Test\\failattach.dll"));

    const LoadFailureCase cases[] = {
        {"no such file", u"C:\\Program Files\\Fenlow Test\\missing.dll", ERROR_MOD_NOT_FOUND},
        {"no such folder", u"D:\\elsewhere\\com_test_server.dll", ERROR_MOD_NOT_FOUND},
        {"not in the system folder", u"com_test_server.dll", ERROR_MOD_NOT_FOUND},
        {"relative path", u"Fenlow Test\\com_test_server.dll", ERROR_MOD_NOT_FOUND},
        {"bad character", u"C:\\Program Files\\Fenlow Test\\com?test.dll", ERROR_MOD_NOT_FOUND},
        {"not an image", u"C:\\Program Files\\Fenlow Test\\notes.dll", ERROR_BAD_EXE_FORMAT},
        {"DllMain refuses", u"C:\\Program Files\\Fenlow Test\\failattach.dll", ERROR_DLL_INIT_FAILED},
        {"empty name", u"", ERROR_INVALID_PARAMETER},
    };
    uint64_t failures = 0;
    for (const LoadFailureCase& c : cases) {
        SCOPED_TRACE(c.Name);
        SetLastError(0);
        EXPECT_EQ(LoadLibraryW(c.Request.c_str()), nullptr);
        EXPECT_EQ(GetLastError(), c.Error);
        EXPECT_EQ(win32::GetModuleCounters().LoadFailures, ++failures);
    }
    EXPECT_TRUE(win32::LoadedModules(Program).empty());
    EXPECT_EQ(PrivateCopies(), 0u);
    EXPECT_EQ(win32::GetModuleCounters().ImagesLoaded, win32::GetModuleCounters().ImagesUnloaded)
        << "the refusing module was opened and closed again";

    // An injected failure comes before anything is looked at; the next load works.
    win32::FailNextLoad(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(LoadLibraryW(InstalledPath.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    HMODULE module = LoadLibraryW(InstalledPath.c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(ModuleTest, ABareNameFindsALoadedModuleElseTheSystemFolder)
{
    ASSERT_TRUE(win32::InstallFile(ServerFile, u"C:\\Windows\\System32\\com_test_server.dll"));
    HMODULE installed = LoadLibraryW(InstalledPath.c_str());
    ASSERT_NE(installed, nullptr);
    EXPECT_EQ(LoadLibraryW(u"com_test_server.dll"), installed) << "wherever the loaded one came from";
    EXPECT_TRUE(FreeLibrary(installed));
    EXPECT_TRUE(FreeLibrary(installed));

    HMODULE system = LoadLibraryW(u"Com_Test_Server");
    ASSERT_NE(system, nullptr);
    EXPECT_EQ(Utf8(FileNameOf(system)), "C:\\Windows\\System32\\Com_Test_Server.dll");
    EXPECT_TRUE(FreeLibrary(system));
}

TEST_F(ModuleTest, GetModuleFileNameCutsToTheBufferAndSaysSo)
{
    HMODULE module = LoadLibraryW(InstalledPath.c_str());
    ASSERT_NE(module, nullptr);
    const size_t length = InstalledPath.size();
    WCHAR buffer[128];

    std::memset(buffer, 0xFF, sizeof buffer);
    SetLastError(0);
    EXPECT_EQ(GetModuleFileNameW(module, buffer, DWORD(length + 1)), DWORD(length));
    EXPECT_EQ(buffer[length], 0);
    EXPECT_EQ(GetLastError(), 0u);

    std::memset(buffer, 0xFF, sizeof buffer);
    EXPECT_EQ(GetModuleFileNameW(module, buffer, DWORD(length)), DWORD(length));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(buffer), InstalledPath.substr(0, length - 1));
    EXPECT_EQ(buffer[length], 0xFFFF) << "nothing written past the buffer";

    EXPECT_EQ(GetModuleFileNameW(module, buffer, 0), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(Utf8(FileNameOf(nullptr)), "host.exe") << "the program itself";
    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(uintptr_t(0x1000)), buffer, 128), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    EXPECT_TRUE(FreeLibrary(module));
}

TEST(ModuleDisk, PathsStayInsideTheirDrive)
{
    struct Case {
        const char16_t* Path;
        const char16_t* Canonical;
    };
    const Case cases[] = {
        {u"C:\\a\\b.dll", u"C:\\a\\b.dll"},
        {u"c:/a//b/./c.dll", u"C:\\a\\b\\c.dll"},
        {u"C:\\a\\..\\..\\..\\etc\\passwd", u"C:\\etc\\passwd"},
        {u"C:", u"C:\\"},
        {u"C:..", u""},
        {u"\\\\server\\share\\x.dll", u""},
        {u"a\\b.dll", u""},
        {u"C:\\a\\...\\b.dll", u""},
        {u"C:\\a\\b|c.dll", u""},
        {u"1:\\x", u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.Path));
        EXPECT_EQ(win32::CanonicalPath(c.Path), std::u16string(c.Canonical));
    }
}

}  // namespace
