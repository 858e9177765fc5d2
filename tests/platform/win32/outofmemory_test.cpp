// Kernel32 and advapi32 without memory: each allocation of the calling
// thread fails in turn until the call runs through. Every failed call
// answers as the platform does (NULL or FALSE, and a memory error as the
// last error), throws nothing and leaves no handle; the critical section,
// which the platform initialises without failing, always succeeds.
#include <functional>
#include <memory>
#include <set>

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include "ob/process.h"
#include "support/failing_new.h"
#include "support/machine_fixture.h"
#include "win32/fileio.h"
#include "win32/win32.h"

namespace {

constexpr uint64_t SweepLimit = 200;

class OutOfMemoryTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("asiohost.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        failnew::FailNthAllocation(0);
        Scope.reset();
        EXPECT_EQ(ob::DestroyProcess(Program), 0u) << "a test left a handle open";
        MachineTest::TearDown();
    }

    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

// Makes something; true when it was made. Undo closes or frees it.
struct MemoryCase {
    const char* Name;
    std::function<bool()> Make;
    std::function<void()> Undo;
    bool NeverFails;
};

HANDLE Made = nullptr;
PSECURITY_DESCRIPTOR MadeDescriptor = nullptr;
HLOCAL MadeBlock = nullptr;
CRITICAL_SECTION MadeSection;

DWORD WINAPI QuitAtOnce(LPVOID)
{
    return 0;
}

TEST_F(OutOfMemoryTest, ObjectsMemoryAndThreadsFailWithTheirApisError)
{
    HANDLE existing = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SweepExisting");
    ASSERT_NE(existing, nullptr);
    auto closeMade = [] {
        CloseHandle(Made);
        Made = nullptr;
    };
    const MemoryCase cases[] = {
        {"an unnamed event", [] { return (Made = CreateEventW(nullptr, TRUE, FALSE, nullptr)) != nullptr; }, closeMade,
         false},
        {"a named event in the session",
         [] { return (Made = CreateEventW(nullptr, TRUE, FALSE, u"Local\\SweepEventWithALongerNameThanAnySmallBuffer")) !=
                     nullptr; },
         closeMade, false},
        {"a named mutex in the global namespace",
         [] { return (Made = CreateMutexW(nullptr, TRUE, u"Global\\SweepMutexWithALongerNameThanAnySmallBuffer")) !=
                     nullptr; },
         [] {
             ReleaseMutex(Made);
             CloseHandle(Made);
             Made = nullptr;
         },
         false},
        {"an open of a named event", [] { return (Made = OpenEventW(SYNCHRONIZE, FALSE, u"Local\\SweepExisting")) != nullptr; },
         closeMade, false},
        {"a thread", [] { return (Made = CreateThread(nullptr, 0, QuitAtOnce, nullptr, 0, nullptr)) != nullptr; },
         [] {
             WaitForSingleObject(Made, INFINITE);
             CloseHandle(Made);
             Made = nullptr;
         },
         false},
        {"a security descriptor from SDDL",
         [] {
             return ConvertStringSecurityDescriptorToSecurityDescriptorW(u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GR;;;WD)",
                                                                         SDDL_REVISION_1, &MadeDescriptor, nullptr) !=
                    FALSE;
         },
         [] {
             LocalFree(MadeDescriptor);
             MadeDescriptor = nullptr;
         },
         false},
        {"local memory", [] { return (MadeBlock = LocalAlloc(LPTR, 64)) != nullptr; },
         [] {
             EXPECT_EQ(LocalFree(MadeBlock), nullptr);
             MadeBlock = nullptr;
         },
         false},
        {"a critical section", [] { return InitializeCriticalSectionAndSpinCount(&MadeSection, 0) != FALSE; },
         [] { DeleteCriticalSection(&MadeSection); }, true},
    };
    const std::set<DWORD> memoryErrors = {ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_NO_SYSTEM_RESOURCES};
    for (const MemoryCase& c : cases) {
        SCOPED_TRACE(c.Name);
        size_t handles = ob::HandleCount(Program);
        uint64_t sections = win32::GetFileIoCounters().CriticalSectionsLive;
        uint64_t failures = 0;
        uint64_t n = 1;
        for (; n <= SweepLimit; ++n) {
            SCOPED_TRACE(n);
            SetLastError(ERROR_SUCCESS);
            bool made = false;
            failnew::FailNthAllocation(n);
            EXPECT_NO_THROW(made = c.Make());
            DWORD error = GetLastError();
            bool failed = failnew::FailedAllocations() != 0;
            failnew::FailNthAllocation(0);
            if (made) {
                c.Undo();
            } else {
                EXPECT_TRUE(failed) << "failed without a failed allocation";
                EXPECT_EQ(memoryErrors.count(error), 1u) << "last error " << error;
                ++failures;
            }
            EXPECT_EQ(ob::HandleCount(Program), handles);
            EXPECT_EQ(win32::GetFileIoCounters().CriticalSectionsLive, sections);
            if (!failed)
                break;
        }
        EXPECT_LT(n, SweepLimit) << "never ran through";
        if (c.NeverFails)
            EXPECT_EQ(failures, 0u);
        else
            EXPECT_GT(failures, 0u) << "no allocation of the call was reached";
    }
    CloseHandle(existing);
}

}  // namespace
