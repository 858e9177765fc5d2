// Programs started with CreateProcessW (and ShellExecuteW): the program
// module is the new process's image, its wWinMain gets the command tail and
// the show command, the process ends with wWinMain's result; files that are
// missing or no program are refused; the caller's handles wait and query.
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <psapi.h>
#include <windows.h>

#include "ob/process.h"
#include "platform/pnp_driver_fixture.h"
#include "support/machine_fixture.h"
#include "win32/modules.h"
#include "win32/process.h"
#include "win32/win32.h"

namespace {

constexpr char16_t PanelPath[] = u"C:\\Program Files\\Quorvix\\Fenlow ASIO\\qvfl7asiocpl.exe";

class ProcessTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_TRUE(win32::InstallFile(TestModuleDir() / "program_test_module.so", PanelPath));
        Host = ob::CreateProcess("asiohost.exe");
        Scope = std::make_unique<win32::ProcessScope>(Host);
    }
    void TearDown() override
    {
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Host), 0u) << "a test left a handle open";
        MachineTest::TearDown();
    }

    // The started program's window and its title, once it is up.
    static HWND ProgramWindow(std::u16string* title)
    {
        HWND h = nullptr;
        for (int i = 0; i < 100 && (h = FindWindowW(u"FenlowTestProgram", nullptr)) == nullptr; ++i)
            Sleep(1);
        if (h != nullptr && title != nullptr) {
            WCHAR text[512] = {};
            GetWindowTextW(h, text, 512);
            *title = text;
        }
        return h;
    }

    PEPROCESS Host = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

// DuplicateHandle gives another process a handle to the same object, with
// the rights checked on both process handles; a handle marked for
// inheritance reaches a child at the same value, the others do not.
TEST_F(ProcessTest, HandlesAreDuplicatedIntoAnotherProcessAndInherited)
{
    PEPROCESS other = ob::CreateProcess("other.exe");
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, event);
    HANDLE target = OpenProcess(PROCESS_DUP_HANDLE, FALSE, other->UniqueProcessId);
    HANDLE queryOnly = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, other->UniqueProcessId);
    ASSERT_NE(nullptr, target);

    HANDLE copy = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), event, target, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS));
    {
        win32::ProcessScope in(other);
        EXPECT_TRUE(SetEvent(copy));
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));

    struct Refusal {
        const char* What;
        HANDLE Source, Target;
        DWORD Options, Error;
    };
    const Refusal refusals[] = {
        {"a target process handle without PROCESS_DUP_HANDLE", event, queryOnly, DUPLICATE_SAME_ACCESS,
         ERROR_ACCESS_DENIED},
        {"no such source handle", reinterpret_cast<HANDLE>(0x7770), target, DUPLICATE_SAME_ACCESS,
         ERROR_INVALID_HANDLE},
        {"a kernel handle's value", reinterpret_cast<HANDLE>(0xFFFFFFFF80000004ull), target, DUPLICATE_SAME_ACCESS,
         ERROR_INVALID_HANDLE},
        {"an unknown option", event, target, 0x100, ERROR_INVALID_PARAMETER},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.What);
        HANDLE out = reinterpret_cast<HANDLE>(1);
        EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), r.Source, r.Target, &out, 0, FALSE, r.Options));
        EXPECT_EQ(r.Error, GetLastError());
        EXPECT_EQ(nullptr, out);
    }

    // Closing the source with the duplicate moves the handle.
    HANDLE moved = nullptr;
    HANDLE second = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), second, target, &moved, 0, FALSE,
                                DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_FALSE(CloseHandle(second));

    // Inheritance: only the marked handle, at its own value.
    DWORD flags = 0xFF;
    ASSERT_TRUE(GetHandleInformation(event, &flags));
    EXPECT_EQ(0u, flags);
    ASSERT_TRUE(SetHandleInformation(event, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    ASSERT_TRUE(GetHandleInformation(event, &flags));
    EXPECT_EQ(static_cast<DWORD>(HANDLE_FLAG_INHERIT), flags);
    PEPROCESS child = ob::CreateProcess("child.exe");
    EXPECT_EQ(1u, ob::InheritHandles(Host, child));
    {
        win32::ProcessScope in(child);
        EXPECT_TRUE(ResetEvent(event));
        EXPECT_FALSE(ResetEvent(target)) << "an unmarked handle was inherited";
        // The child's own handles come after the inherited ones.
        HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        EXPECT_NE(event, own);
        EXPECT_TRUE(CloseHandle(own));
    }
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    EXPECT_EQ(1u, ob::DestroyProcess(child));
    EXPECT_EQ(2u, ob::DestroyProcess(other));
    for (HANDLE h : {event, target, queryOnly})
        EXPECT_TRUE(CloseHandle(h));
}

TEST_F(ProcessTest, AProgramRunsInAProcessOfItsOwnAndEndsWithWinMain)
{
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(PanelPath, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                               nullptr, nullptr, &si, &pi));
    EXPECT_NE(pi.dwProcessId, GetCurrentProcessId());
    std::u16string title;
    HWND h = ProgramWindow(&title);
    ASSERT_NE(h, nullptr);
    // Without a command line the application name is the whole line, unquoted, as on the platform:
    // the program's token ends at the first blank.
    EXPECT_EQ(title, u"1|10|Files\\Quorvix\\Fenlow ASIO\\qvfl7asiocpl.exe|" + std::u16string(PanelPath));
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    EXPECT_EQ(pid, pi.dwProcessId);
    EXPECT_EQ(GetProcessId(pi.hProcess), pi.dwProcessId);

    WCHAR image[300] = {};
    HANDLE query = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pi.dwProcessId);
    ASSERT_NE(query, nullptr);
    EXPECT_GT(K32GetProcessImageFileNameW(query, image, 300), 0u);
    EXPECT_EQ(std::u16string(image),
              u"\\Device\\HarddiskVolume3\\Program Files\\Quorvix\\Fenlow ASIO\\qvfl7asiocpl.exe");
    EXPECT_EQ(K32GetProcessImageFileNameW(query, image, 10), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    CloseHandle(query);

    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 50), WAIT_TIMEOUT);
    SendMessageW(h, WM_APP, 23, 0);
    PostMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    ASSERT_TRUE(GetExitCodeProcess(pi.hProcess, &code));
    EXPECT_EQ(code, 23u);
    EXPECT_EQ(WaitForSingleObject(pi.hThread, INFINITE), WAIT_OBJECT_0);
    EXPECT_FALSE(IsWindow(h));
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pi.dwProcessId), nullptr) << "the process has ended";
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    auto starts = win32::ProcessStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].ApplicationName, PanelPath);
    EXPECT_EQ(starts[0].CreationFlags, DWORD(CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS));
    EXPECT_EQ(starts[0].Error, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(starts[0].ProcessId, pi.dwProcessId);
}

TEST_F(ProcessTest, ACommandLineAndAShowCommandReachWinMainAndASuspendedStartWaits)
{
    std::u16string line = u"\"" + std::u16string(PanelPath) + u"\" nodialog";
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &si,
                               &pi));
    Sleep(20);
    EXPECT_EQ(FindWindowW(u"FenlowTestProgram", nullptr), nullptr) << "nothing runs before ResumeThread";
    EXPECT_EQ(ResumeThread(pi.hThread), 1u);
    std::u16string title;
    HWND h = ProgramWindow(&title);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(title, u"1|0|nodialog|" + line);
    PostMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, INFINITE), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    // ShellExecuteW opens a program the same way, quoting its path.
    HINSTANCE r = ShellExecuteW(nullptr, u"open", PanelPath, u"quit", nullptr, SW_SHOWNORMAL);
    EXPECT_GT(reinterpret_cast<uintptr_t>(r), 32u);
    h = ProgramWindow(&title);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(title, u"1|1|quit|\"" + std::u16string(PanelPath) + u"\" quit");
    DWORD pid = 0;
    GetWindowThreadProcessId(h, &pid);
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    PostMessageW(h, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitForSingleObject(process, INFINITE), WAIT_OBJECT_0);
    CloseHandle(process);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(ShellExecuteW(nullptr, nullptr, u"C:\\nothing.exe", nullptr, nullptr, 1)),
              uintptr_t(SE_ERR_FNF));
}

TEST_F(ProcessTest, MissingFilesAndFilesThatAreNoProgramAreRefused)
{
    ASSERT_TRUE(win32::InstallFile(TestModuleDir() / "com_test_server.so", u"C:\\Tools\\server.exe"));
    struct Row {
        const char16_t* Path;
        DWORD Flags;
        DWORD Error;
    };
    const Row rows[] = {
        {u"C:\\Program Files\\nothing.exe", 0, ERROR_FILE_NOT_FOUND},
        {u"C:\\Tools\\server.exe", 0, ERROR_BAD_EXE_FORMAT},     // a library without wWinMain
        {u"relative.exe", 0, ERROR_PATH_NOT_FOUND},
        {PanelPath, 0x40000000, ERROR_INVALID_PARAMETER},       // a flag the platform does not know
    };
    size_t processes = ob::Processes().size();
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Path, row.Path + std::char_traits<char16_t>::length(row.Path)));
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        EXPECT_FALSE(CreateProcessW(row.Path, nullptr, nullptr, nullptr, FALSE, row.Flags, nullptr, nullptr, &si, &pi));
        EXPECT_EQ(GetLastError(), row.Error);
        EXPECT_EQ(pi.hProcess, nullptr);
    }
    EXPECT_EQ(ob::Processes().size(), processes) << "no process is left behind";
    auto starts = win32::ProcessStarts();
    ASSERT_EQ(starts.size(), 4u);
    EXPECT_EQ(starts[1].Error, DWORD(ERROR_BAD_EXE_FORMAT));
}

}  // namespace
