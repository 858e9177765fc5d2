// Kernel32 of the user side: the per-thread last error, user threads (suspended
// start, exit codes), events and mutexes with names in the global and session
// namespaces, ownership and abandonment, waits, CloseHandle, the status
// mapping and fault injection.
#include <atomic>
#include <memory>

#include <gtest/gtest.h>
#include <windows.h>

#include "machine/clock.h"
#include "ob/object.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

class Kernel32Test : public ExactTickTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("asiohost.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        win32::ClearFailures();
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u) << "a test left a handle open";
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

// Runs body on a user thread of the current process and returns its exit code.
template <typename Body>
DWORD RunThread(Body body)
{
    struct Context {
        Body Run;
    } context{body};
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return static_cast<Context*>(p)->Run(); }, &context, 0, nullptr);
    EXPECT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_TRUE(CloseHandle(thread));
    return code;
}

TEST_F(Kernel32Test, TheLastErrorBelongsToTheThreadAndSuccessLeavesItAlone)
{
    SetLastError(ERROR_BUSY);
    DWORD seen = RunThread([] {
        DWORD initial = GetLastError();
        SetLastError(ERROR_MORE_DATA);
        return initial;
    });
    EXPECT_EQ(seen, DWORD(ERROR_SUCCESS));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    SetLastError(ERROR_BUSY);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
    EXPECT_FALSE(CloseHandle(event));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(CloseHandle(nullptr));
    EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
    EXPECT_TRUE(CloseHandle(GetCurrentThread()));
}

TEST_F(Kernel32Test, ASuspendedThreadRunsOnlyAfterResume)
{
    static std::atomic<int> runs;
    runs = 0;
    DWORD id = 0;
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            ++runs;
            return GetCurrentProcessId();
        },
        nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_NE(id, GetCurrentThreadId());
    EXPECT_EQ(WaitForSingleObject(thread, 50), WAIT_TIMEOUT);
    EXPECT_EQ(runs, 0);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, STILL_ACTIVE);

    EXPECT_EQ(ResumeThread(thread), 1u);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    EXPECT_EQ(runs, 1);
    ASSERT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, Program->UniqueProcessId) << "the thread runs in its creator's process";
    EXPECT_EQ(ResumeThread(thread), 0u);
    EXPECT_TRUE(CloseHandle(thread));

    EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Kernel32Test, NamedEventsAreSharedWithinTheirNamespace)
{
    HANDLE first = CreateEventW(nullptr, TRUE, FALSE, u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));

    // Another program of the same session opens the same event; the initial state it asks for is ignored.
    PEPROCESS panel = ob::CreateProcess("qvfl7asiocpl.exe");
    HANDLE second = nullptr;
    {
        win32::ProcessScope inPanel(panel);
        second = CreateEventW(nullptr, TRUE, TRUE, u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1");
        ASSERT_NE(second, nullptr);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
        HANDLE opened = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Local\\{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1");
        ASSERT_NE(opened, nullptr);
        EXPECT_TRUE(SetEvent(opened));
        EXPECT_TRUE(CloseHandle(opened));
    }
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);

    // "Global\" names another object; opening a name nobody made fails.
    HANDLE global = CreateEventW(nullptr, TRUE, FALSE, u"Global\\{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1");
    ASSERT_NE(global, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_EQ(WaitForSingleObject(global, 0), WAIT_TIMEOUT);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}0"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"a\\b"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));

    // The name goes with the last handle, also one left open by a process that ends.
    EXPECT_TRUE(CloseHandle(first));
    EXPECT_EQ(ob::DestroyProcess(panel), 1u);
    EXPECT_EQ(OpenEventW(SYNCHRONIZE, FALSE, u"{C3E81F07-2A6D-4E95-B7F0-91D4A65C2E3B}1"), nullptr);
    EXPECT_TRUE(CloseHandle(global));
}

TEST_F(Kernel32Test, HandlesCarryTheAccessTheyWereOpenedWith)
{
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, u"Listener");
    ASSERT_NE(event, nullptr);
    HANDLE syncOnly = OpenEventW(SYNCHRONIZE, FALSE, u"Listener");
    ASSERT_NE(syncOnly, nullptr);
    EXPECT_FALSE(SetEvent(syncOnly));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    HANDLE modifyOnly = OpenEventW(EVENT_MODIFY_STATE, FALSE, u"Listener");
    ASSERT_NE(modifyOnly, nullptr);
    EXPECT_EQ(WaitForSingleObject(modifyOnly, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // An auto-reset event releases one wait per set.
    EXPECT_TRUE(SetEvent(modifyOnly));
    EXPECT_EQ(WaitForSingleObject(syncOnly, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);

    // A name held by another type is not an event, and an event is not a mutex.
    EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"Listener"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    for (HANDLE h : {event, syncOnly, modifyOnly})
        EXPECT_TRUE(CloseHandle(h));
}

TEST_F(Kernel32Test, MutexesHaveAnOwnerAndAreAbandonedWhenItEnds)
{
    HANDLE mutex = CreateMutexW(nullptr, TRUE, u"Global\\{7F3B8E14-C5A9-42D0-9B61-E8D2047A5C9F}");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(RunThread([] {
                  HANDLE m = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                                        u"Global\\{7F3B8E14-C5A9-42D0-9B61-E8D2047A5C9F}");
                  DWORD wait = WaitForSingleObject(m, 100);
                  BOOL released = ReleaseMutex(m);
                  DWORD error = GetLastError();
                  CloseHandle(m);
                  return wait == WAIT_TIMEOUT && !released && error == ERROR_NOT_OWNER ? 1u : 0u;
              }),
              1u);
    // Recursive for its owner.
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_OWNER));

    // A thread that ends holding it abandons it: the next owner is told once.
    EXPECT_EQ(RunThread([] {
                  HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\{7F3B8E14-C5A9-42D0-9B61-E8D2047A5C9F}");
                  DWORD wait = WaitForSingleObject(m, 0);
                  CloseHandle(m);
                  return wait;
              }),
              WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));

    // Opening an existing name ignores the initial owner.
    HANDLE again = CreateMutexW(nullptr, TRUE, u"Global\\{7F3B8E14-C5A9-42D0-9B61-E8D2047A5C9F}");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_FALSE(ReleaseMutex(again));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_TRUE(CloseHandle(mutex));

    // A mutex closed while owned leaves its owner cleanly.
    HANDLE owned = CreateMutexW(nullptr, TRUE, nullptr);
    ASSERT_NE(owned, nullptr);
    EXPECT_TRUE(CloseHandle(owned));
}

TEST_F(Kernel32Test, WaitsTimeOutOnTheMachineClockAndRefuseBadHandles)
{
    HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE b = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE handles[] = {a, b};
    uint64_t start = machine::Now();
    EXPECT_EQ(WaitForMultipleObjects(2, handles, TRUE, 250), WAIT_TIMEOUT);
    EXPECT_EQ(machine::Now() - start, 250 * machine::HnsPerMs);
    EXPECT_EQ(WaitForMultipleObjectsEx(2, handles, FALSE, INFINITE, TRUE), WAIT_OBJECT_0 + 1);

    HANDLE twice[] = {a, a};
    EXPECT_EQ(WaitForMultipleObjects(2, twice, TRUE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(WaitForMultipleObjects(0, handles, FALSE, 0), WAIT_FAILED);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software", 0, KEY_READ | SYNCHRONIZE, &key), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(key, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    EXPECT_TRUE(CloseHandle(a));
    EXPECT_EQ(WaitForSingleObject(a, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(b));

    start = machine::Now();
    Sleep(40);
    EXPECT_EQ(machine::Now() - start, 40 * machine::HnsPerMs);
}

TEST_F(Kernel32Test, InjectedFailuresCreateNothing)
{
    win32::Counters before = win32::GetCounters();
    win32::FailNext(win32::Operation::CreateMutex, ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(CreateMutexW(nullptr, TRUE, u"Global\\Injected"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SYSTEM_RESOURCES));
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE, u"Global\\Injected"), nullptr);
    win32::FailNext(win32::Operation::CreateEvent, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    win32::FailNext(win32::Operation::CreateThread, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(CreateThread(nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, 0, nullptr), nullptr);
    win32::Counters after = win32::GetCounters();
    EXPECT_EQ(after.MutexesCreated, before.MutexesCreated);
    EXPECT_EQ(after.EventsCreated, before.EventsCreated);
    EXPECT_EQ(after.ThreadsCreated, before.ThreadsCreated);

    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(win32::GetCounters().EventsCreated, before.EventsCreated + 1);
    EXPECT_TRUE(CloseHandle(event));
}

struct MappingCase {
    NTSTATUS Status;
    DWORD Error;
};

TEST(Win32ErrorMapping, StatusesMapAsOnThePlatform)
{
    const MappingCase cases[] = {
        {STATUS_SUCCESS, ERROR_SUCCESS},
        {STATUS_PENDING, ERROR_IO_PENDING},
        {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
        {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        {STATUS_DEVICE_BUSY, ERROR_BUSY},
        {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        {STATUS_NO_MATCH, ERROR_NO_MATCH},
        {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
        {NTSTATUS(0xC0DE0001), ERROR_MR_MID_NOT_FOUND},
    };
    for (const MappingCase& c : cases)
        EXPECT_EQ(win32::ErrorFromStatus(c.Status), c.Error) << std::hex << c.Status;
}

}  // namespace
