// Kernel32 beyond the basics, as the ASIO driver uses it: TerminateThread
// (never started, blocked in a wait, asleep, itself), thread priorities,
// the tick counts on the machine clock, MMCSS memberships, CreateMutexExW
// and security descriptors from their string form.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include <avrt.h>
#include <gtest/gtest.h>
#include <mmsystem.h>
#include <sddl.h>
#include <windows.h>

#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/mmcss.h"
#include "win32/win32.h"

namespace {

class ThreadExtrasTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("asiohost.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u) << "a test left a handle open";
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

struct Blocker {
    HANDLE Event = nullptr;         // never set
    HANDLE Mutex = nullptr;         // taken before blocking
    std::atomic<int> Reached{0};    // 1: blocked, 2: came back from the wait (must not happen)
    bool Sleeps = false;
};

DWORD WINAPI BlockForever(LPVOID parameter)
{
    auto* b = static_cast<Blocker*>(parameter);
    if (b->Mutex != nullptr)
        WaitForSingleObject(b->Mutex, INFINITE);
    b->Reached = 1;
    if (b->Sleeps)
        Sleep(INFINITE);
    else
        WaitForSingleObject(b->Event, INFINITE);
    b->Reached = 2;
    return 7;
}

DWORD ExitCode(HANDLE thread)
{
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    return code;
}

TEST_F(ThreadExtrasTest, TerminateThreadEndsAThreadThatNeverStartedOrIsBlocked)
{
    // Never started: the routine does not run.
    Blocker unstarted;
    HANDLE thread = CreateThread(nullptr, 0, BlockForever, &unstarted, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(TerminateThread(thread, 0));
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(thread), 0u);
    EXPECT_EQ(unstarted.Reached.load(), 0);
    EXPECT_TRUE(CloseHandle(thread));

    // Blocked in a wait, and asleep: each ends with the code given, without
    // coming back into its routine.
    for (bool sleeps : {false, true}) {
        SCOPED_TRACE(sleeps ? "asleep" : "waiting");
        Blocker b;
        b.Sleeps = sleeps;
        b.Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = CreateThread(nullptr, 0, BlockForever, &b, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (b.Reached.load() == 0)
            Sleep(1);
        EXPECT_EQ(WaitForSingleObject(thread, 100), WAIT_TIMEOUT);
        EXPECT_TRUE(TerminateThread(thread, 42));
        EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCode(thread), 42u);
        EXPECT_EQ(b.Reached.load(), 1);
        EXPECT_TRUE(TerminateThread(thread, 5)) << "an ended thread";
        EXPECT_EQ(ExitCode(thread), 42u);
        EXPECT_TRUE(CloseHandle(thread));
        EXPECT_TRUE(CloseHandle(b.Event));
    }
}

TEST_F(ThreadExtrasTest, AMutexOfATerminatedThreadIsAbandoned)
{
    Blocker b;
    b.Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    b.Mutex = CreateMutexW(nullptr, FALSE, nullptr);
    HANDLE thread = CreateThread(nullptr, 0, BlockForever, &b, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    while (b.Reached.load() == 0)
        Sleep(1);
    EXPECT_EQ(WaitForSingleObject(b.Mutex, 0), WAIT_TIMEOUT) << "held by the blocked thread";
    EXPECT_TRUE(TerminateThread(thread, 1));
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(b.Mutex, 0), WAIT_ABANDONED);
    EXPECT_TRUE(ReleaseMutex(b.Mutex));
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(CloseHandle(b.Mutex));
    EXPECT_TRUE(CloseHandle(b.Event));
}

// The platform ends a terminated thread wherever it is: a critical section
// it held stays held, by nobody, for good.
struct SectionHolder {
    CRITICAL_SECTION Section;
    HANDLE Event = nullptr;             // never set
    std::atomic<int> Reached{0};        // 1: inside the section, 2: past the point it must not pass
    std::atomic<bool> Go{false};        // lets a spinning holder go on to leave
    bool Spins = false;                 // holds the section without a wait
};

DWORD WINAPI HoldSection(LPVOID parameter)
{
    auto* h = static_cast<SectionHolder*>(parameter);
    EnterCriticalSection(&h->Section);
    h->Reached = 1;
    if (h->Spins) {
        while (!h->Go.load()) {
        }
    } else {
        WaitForSingleObject(h->Event, INFINITE);
    }
    LeaveCriticalSection(&h->Section);
    h->Reached = 2;
    return 0;
}

DWORD WINAPI EnterSection(LPVOID parameter)
{
    auto* h = static_cast<SectionHolder*>(parameter);
    EnterCriticalSection(&h->Section);
    h->Reached = 2;
    LeaveCriticalSection(&h->Section);
    return 0;
}

TEST_F(ThreadExtrasTest, ACriticalSectionOfATerminatedThreadStaysHeld)
{
    for (bool spins : {false, true}) {
        SCOPED_TRACE(spins ? "terminated between waits" : "terminated in a wait");
        SectionHolder h;
        h.Spins = spins;
        ASSERT_TRUE(InitializeCriticalSectionAndSpinCount(&h.Section, 0));
        h.Event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE holder = CreateThread(nullptr, 0, HoldSection, &h, 0, nullptr);
        ASSERT_NE(holder, nullptr);
        // A spinning thread holds the machine's clock: wait for it without sleeping.
        while (h.Reached.load() == 0)
            if (!spins)
                Sleep(1);
        EXPECT_TRUE(TerminateThread(holder, 3));
        h.Go = true;    // the spinning holder's next call into the platform ends it
        EXPECT_EQ(WaitForSingleObject(holder, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(ExitCode(holder), 3u);
        EXPECT_EQ(h.Reached.load(), 1) << "it never left the section";

        // Nobody enters again: a try fails, an entry waits for good.
        EXPECT_FALSE(TryEnterCriticalSection(&h.Section));
        HANDLE waiter = CreateThread(nullptr, 0, EnterSection, &h, 0, nullptr);
        ASSERT_NE(waiter, nullptr);
        EXPECT_EQ(WaitForSingleObject(waiter, 500), WAIT_TIMEOUT);
        EXPECT_FALSE(TryEnterCriticalSection(&h.Section));
        EXPECT_TRUE(TerminateThread(waiter, 4));
        EXPECT_EQ(WaitForSingleObject(waiter, 1000), WAIT_OBJECT_0);
        EXPECT_EQ(h.Reached.load(), 1);
        DeleteCriticalSection(&h.Section);
        EXPECT_TRUE(CloseHandle(waiter));
        EXPECT_TRUE(CloseHandle(holder));
        EXPECT_TRUE(CloseHandle(h.Event));
    }
}

TEST_F(ThreadExtrasTest, AThreadThatTerminatesItselfEndsAtOnce)
{
    std::atomic<bool> after{false};
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            TerminateThread(GetCurrentThread(), 9);
            static_cast<std::atomic<bool>*>(p)->store(true);
            return 0;
        },
        &after, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(thread), 9u);
    EXPECT_FALSE(after.load());
    EXPECT_TRUE(CloseHandle(thread));

    // A thread that is not a user thread of the machine's programs is not ours to end.
    EXPECT_FALSE(TerminateThread(GetCurrentThread(), 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(TerminateThread(nullptr, 1));
}

TEST_F(ThreadExtrasTest, PrioritiesAreKeptAndReadBack)
{
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID) -> DWORD { return 0; }, nullptr, CREATE_SUSPENDED, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_NORMAL);
    EXPECT_TRUE(SetThreadPriority(thread, THREAD_PRIORITY_TIME_CRITICAL));
    EXPECT_EQ(GetThreadPriority(thread), THREAD_PRIORITY_TIME_CRITICAL);
    EXPECT_FALSE(SetThreadPriority(thread, 7));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    ResumeThread(thread);
    EXPECT_EQ(WaitForSingleObject(thread, 1000), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(thread));
    EXPECT_TRUE(SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST));
    EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_HIGHEST);
}

TEST_F(ThreadExtrasTest, TickCountsFollowTheMachineClock)
{
    ULONGLONG tick = GetTickCount64();
    DWORD time = timeGetTime();
    Sleep(1500);
    EXPECT_EQ(GetTickCount64() - tick, 1500u);
    EXPECT_EQ(timeGetTime() - time, 1500u);
    EXPECT_EQ(GetTickCount(), DWORD(GetTickCount64()));
    EXPECT_EQ(timeBeginPeriod(1), UINT(TIMERR_NOERROR));
    EXPECT_EQ(timeEndPeriod(1), UINT(TIMERR_NOERROR));
    EXPECT_EQ(timeBeginPeriod(0), UINT(TIMERR_NOCANDO));
}

TEST_F(ThreadExtrasTest, MmcssMembershipsBelongToTheirThread)
{
    DWORD index = 0;
    HANDLE task = AvSetMmThreadCharacteristicsW(u"pro audio", &index);
    ASSERT_NE(task, nullptr);
    EXPECT_NE(index, 0u);
    win32::MmcssMembership m;
    ASSERT_TRUE(win32::GetMmcssMembership(GetCurrentThreadId(), &m));
    EXPECT_EQ(m.Task, u"Pro Audio");
    EXPECT_EQ(m.Priority, AVRT_PRIORITY_NORMAL);
    EXPECT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH));
    ASSERT_TRUE(win32::GetMmcssMembership(GetCurrentThreadId(), &m));
    EXPECT_EQ(m.Priority, AVRT_PRIORITY_HIGH);

    // Another thread cannot use this thread's membership.
    HANDLE other = CreateThread(
        nullptr, 0, [](LPVOID h) -> DWORD { return AvSetMmThreadPriority(h, AVRT_PRIORITY_LOW) ? 0 : GetLastError(); },
        task, 0, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(ExitCode(other), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_TRUE(CloseHandle(other));

    EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
    EXPECT_FALSE(win32::GetMmcssMembership(GetCurrentThreadId(), &m));
    EXPECT_FALSE(AvRevertMmThreadCharacteristics(task)) << "already left";

    index = 0;
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Studio", &index), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_TASK_NAME));
    win32::FailNextMmcssJoin(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(AvSetMmThreadCharacteristicsW(u"Pro Audio", &index), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_ENOUGH_MEMORY));
    win32::MmcssCounters c = win32::GetMmcssCounters();
    EXPECT_EQ(c.Joins, 1u);
    EXPECT_EQ(c.FailedJoins, 2u);
    EXPECT_EQ(c.Reverts, 1u);
}

TEST_F(ThreadExtrasTest, CreateMutexExGivesTheRightsAskedFor)
{
    HANDLE first = CreateMutexExW(nullptr, u"Global\\ExtrasMutex", CREATE_MUTEX_INITIAL_OWNER,
                                  SYNCHRONIZE | MUTEX_MODIFY_STATE);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
    EXPECT_TRUE(ReleaseMutex(first)) << "owned at creation";

    // Opened again: the owner flag is ignored, the rights are those asked for.
    HANDLE second = CreateMutexExW(nullptr, u"Global\\ExtrasMutex", CREATE_MUTEX_INITIAL_OWNER, SYNCHRONIZE);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_OBJECT_0);
    EXPECT_FALSE(ReleaseMutex(second)) << "no MUTEX_MODIFY_STATE";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(ReleaseMutex(first));
    EXPECT_EQ(CreateMutexExW(nullptr, nullptr, 0x2, SYNCHRONIZE), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(CloseHandle(first));
}

TEST_F(ThreadExtrasTest, SecurityDescriptorsFromTheirStringForm)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    ULONG size = 0;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:(A;;0x00100001;;;WD)", SDDL_REVISION_1,
                                                                     &sd, &size));
    // Self-relative: header, then the DACL with one allow ACE for S-1-1-0.
    const std::vector<uint8_t> expected = {
        1, 0, 0x04, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0,  // revision, control, offsets
        2, 0, 28, 0, 1, 0, 0, 0,                                              // ACL: revision, size, one ACE
        0, 0, 20, 0, 0x01, 0x00, 0x10, 0x00,                                  // ACE: allow, size, mask
        1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0,                                   // S-1-1-0
    };
    ASSERT_EQ(size, expected.size());
    EXPECT_EQ(std::memcmp(sd, expected.data(), size), 0);
    EXPECT_EQ(LocalFree(sd), nullptr);
    EXPECT_EQ(LocalFree(sd), sd) << "freed twice";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;OICI;GA;;;SY)(D;;GW;;;S-1-5-32-545)",
                                                                     SDDL_REVISION_1, &sd, &size));
    EXPECT_EQ(size, 20u + 8u + 20u + 24u);
    LocalFree(sd);

    for (const char16_t* bad : {u"", u"D:(A;;0x1;;;XX)", u"D:(A;;;;;WD)", u"D:(A;;0x1;;WD)", u"O:BA", u"D:(Z;;0x1;;;WD)"}) {
        SCOPED_TRACE(std::string(bad, bad + std::char_traits<char16_t>::length(bad)));
        EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(bad, SDDL_REVISION_1, &sd, nullptr));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    }
    EXPECT_FALSE(ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:", 2, &sd, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_UNKNOWN_REVISION));
}

}  // namespace
