// User mappings of locked pages: one memory seen at two addresses, bound to
// the process that made the mapping, a failure raised to the caller's guard,
// and the checks on unmapping, freeing, attaching and a process that ends
// with a mapping left.
#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <wdm.h>

#include "ex/pool.h"
#include "io/mapping.h"
#include "support/machine_fixture.h"
#include "ob/process.h"
#include "win32/win32.h"

namespace {

constexpr ULONG TestTag = POOL_TAG('M', 'a', 'p', 'T');

// A pool block with its MDL, as a driver builds one for a user mapping.
struct Block {
    PUCHAR Kernel = nullptr;
    PMDL Mdl = nullptr;
    ULONG Bytes = 0;

    explicit Block(ULONG bytes, ULONG mdlOffset = 0, ULONG mdlBytes = 0) : Bytes(bytes)
    {
        Kernel = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, bytes, TestTag));
        Mdl = IoAllocateMdl(Kernel + mdlOffset, mdlBytes ? mdlBytes : bytes - mdlOffset, FALSE, FALSE, nullptr);
        MmBuildMdlForNonPagedPool(Mdl);
    }
    void Release()
    {
        if (Mdl)
            IoFreeMdl(Mdl);
        if (Kernel)
            ExFreePoolWithTag(Kernel, TestTag);
        Mdl = nullptr;
        Kernel = nullptr;
    }
};

PUCHAR MapUser(PMDL mdl, ULONG bugCheckOnFailure = FALSE)
{
    return static_cast<PUCHAR>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, bugCheckOnFailure,
                                                            HighPagePriority | MdlMappingNoExecute));
}

class UserMappingTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Host = ob::CreateProcess("host.exe");
        Other = ob::CreateProcess("other.exe");
    }
    void TearDown() override
    {
        mm::ClearFaults();
        if (Other)
            ob::DestroyProcess(Other);
        if (Host)
            ob::DestroyProcess(Host);
        MachineTest::TearDown();
    }

    PEPROCESS Host = nullptr;
    PEPROCESS Other = nullptr;
};

TEST_F(UserMappingTest, LargePoolBlocksOwnTheirPages)
{
    for (SIZE_T size : {SIZE_T(PAGE_SIZE), SIZE_T(PAGE_SIZE + 28), SIZE_T(5 * PAGE_SIZE)}) {
        void* p = ExAllocatePool2(POOL_FLAG_NON_PAGED, size, TestTag);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<ULONG_PTR>(p) % PAGE_SIZE, 0u) << size;
        ExFreePoolWithTag(p, TestTag);
    }
}

TEST_F(UserMappingTest, TwoAddressesSeeTheSameBytes)
{
    mm::Counters before = mm::GetCounters();
    Block block(3 * PAGE_SIZE);
    block.Kernel[0] = 0x11;
    block.Kernel[2 * PAGE_SIZE + 5] = 0x22;
    PUCHAR user;
    {
        win32::ProcessScope in(Host);
        user = MapUser(block.Mdl);
    }
    ASSERT_NE(user, nullptr);
    EXPECT_NE(user, block.Kernel);
#ifdef __x86_64__
    EXPECT_LT(reinterpret_cast<ULONG_PTR>(user), 1ull << 32) << "a 32-bit host keeps only the low half";
#endif
    // Contents from before the mapping, and writes from either side after it.
    EXPECT_EQ(user[0], 0x11);
    EXPECT_EQ(user[2 * PAGE_SIZE + 5], 0x22);
    user[100] = 0x33;
    EXPECT_EQ(block.Kernel[100], 0x33);
    block.Kernel[3 * PAGE_SIZE - 1] = 0x44;
    EXPECT_EQ(user[3 * PAGE_SIZE - 1], 0x44);

    EXPECT_EQ(mm::ProcessOfUserAddress(user + PAGE_SIZE), Host);
    EXPECT_EQ(mm::ProcessOfUserAddress(block.Kernel), nullptr);
    EXPECT_EQ(mm::LiveUserMappings(Host), 1u);
    {
        win32::ProcessScope in(Host);
        MmUnmapLockedPages(user, block.Mdl);
    }
    EXPECT_EQ(mm::LiveUserMappings(Host), 0u);
    // The kernel address keeps its memory after the user mapping is gone.
    block.Kernel[7] = 0x55;
    EXPECT_EQ(block.Kernel[7], 0x55);
    EXPECT_EQ(block.Kernel[100], 0x33);
    block.Release();
    mm::Counters after = mm::GetCounters();
    EXPECT_EQ(after.UserMappings - before.UserMappings, 1u);
    EXPECT_EQ(after.UserUnmaps - before.UserUnmaps, 1u);
}

TEST_F(UserMappingTest, MappingKeepsTheByteOffsetAndSharesPagesBetweenProcesses)
{
    // An MDL that starts 100 bytes into the second page of the block.
    Block block(3 * PAGE_SIZE, PAGE_SIZE + 100, 200);
    PUCHAR inHost;
    PUCHAR inOther;
    {
        win32::ProcessScope in(Host);
        inHost = MapUser(block.Mdl);
    }
    {
        win32::ProcessScope in(Other);
        inOther = MapUser(block.Mdl);
    }
    ASSERT_NE(inHost, nullptr);
    ASSERT_NE(inOther, nullptr);
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(inHost) % PAGE_SIZE, 100u);
    EXPECT_NE(inHost, inOther);
    inHost[0] = 0x66;
    EXPECT_EQ(block.Kernel[PAGE_SIZE + 100], 0x66);
    EXPECT_EQ(inOther[0], 0x66);
    EXPECT_EQ(mm::ProcessOfUserAddress(inOther), Other);
    {
        win32::ProcessScope in(Other);
        MmUnmapLockedPages(inOther, block.Mdl);
    }
    {
        win32::ProcessScope in(Host);
        MmUnmapLockedPages(inHost, block.Mdl);
    }
    block.Release();
}

// A failed user mapping raises, as on the platform; the caller's guard gets
// the status, and nothing was mapped.
TEST_F(UserMappingTest, InjectedFailureRaisesOnce)
{
    Block block(PAGE_SIZE);
    mm::Counters before = mm::GetCounters();
    win32::ProcessScope in(Host);
    mm::FailNthUserMapping(2);
    PUCHAR users[3] = {};
    NTSTATUS statuses[3];
    for (int i = 0; i < 3; ++i) {
        auto map = [&] { users[i] = MapUser(block.Mdl); };
        statuses[i] = SehTryExcept(map);
    }
    EXPECT_EQ(STATUS_SUCCESS, statuses[0]);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, statuses[1]);
    EXPECT_EQ(nullptr, users[1]);
    EXPECT_EQ(STATUS_SUCCESS, statuses[2]);
    ASSERT_NE(users[0], nullptr);
    ASSERT_NE(users[2], nullptr);
    EXPECT_EQ(mm::GetCounters().FailedMappings - before.FailedMappings, 1u);
    EXPECT_EQ(mm::LiveUserMappings(Host), 2u);
    MmUnmapLockedPages(users[0], block.Mdl);
    MmUnmapLockedPages(users[2], block.Mdl);
    block.Release();
}

TEST_F(UserMappingTest, KernelModeMappingIsTheSystemAddress)
{
    Block block(PAGE_SIZE);
    PVOID system =
        MmMapLockedPagesSpecifyCache(block.Mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
    EXPECT_EQ(system, block.Kernel);
    block.Release();
}

// A driver learns of a process's end before its address space goes: its
// process-exit callout runs in that process and may still undo a mapping.
struct ExitUnmap {
    PEPROCESS Process = nullptr;
    PUCHAR User = nullptr;
    PMDL Mdl = nullptr;
    bool InProcess = false;
};
ExitUnmap* PendingExitUnmap = nullptr;

void UnmapAtExit(HANDLE, HANDLE processId, BOOLEAN create)
{
    ExitUnmap* e = PendingExitUnmap;
    if (create || e == nullptr || PsGetProcessId(e->Process) != processId)
        return;
    e->InProcess = PsGetCurrentProcess() == e->Process;
    MmUnmapLockedPages(e->User, e->Mdl);
    PendingExitUnmap = nullptr;
}

TEST_F(UserMappingTest, ProcessExitCalloutUndoesAMappingBeforeTheAddressSpaceGoes)
{
    Block block(PAGE_SIZE);
    ExitUnmap exit;
    exit.Process = Host;
    exit.Mdl = block.Mdl;
    {
        win32::ProcessScope in(Host);
        exit.User = MapUser(block.Mdl);
    }
    ASSERT_NE(exit.User, nullptr);
    ASSERT_EQ(STATUS_SUCCESS, PsSetCreateProcessNotifyRoutine(UnmapAtExit, FALSE));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PsSetCreateProcessNotifyRoutine(UnmapAtExit, FALSE));
    PendingExitUnmap = &exit;
    mm::Counters before = mm::GetCounters();
    ob::DestroyProcess(Host);
    Host = nullptr;
    EXPECT_TRUE(exit.InProcess);
    EXPECT_EQ(nullptr, PendingExitUnmap);
    EXPECT_EQ(mm::GetCounters().UserUnmaps - before.UserUnmaps, 1u);
    EXPECT_EQ(mm::GetCounters().ExitTeardowns, before.ExitTeardowns);
    EXPECT_EQ(STATUS_SUCCESS, PsSetCreateProcessNotifyRoutine(UnmapAtExit, TRUE));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, PsSetCreateProcessNotifyRoutine(UnmapAtExit, TRUE));
    block.Release();
}

TEST_F(UserMappingTest, AttachLetsAnotherProcessUnmap)
{
    Block block(PAGE_SIZE);
    PUCHAR user;
    {
        win32::ProcessScope in(Host);
        user = MapUser(block.Mdl);
    }
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(PsGetCurrentProcess(), ob::SystemProcess());
    KAPC_STATE attach;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(Host), &attach);
    EXPECT_EQ(PsGetCurrentProcess(), Host);
    MmUnmapLockedPages(user, block.Mdl);
    KeUnstackDetachProcess(&attach);
    EXPECT_EQ(PsGetCurrentProcess(), ob::SystemProcess());
    EXPECT_EQ(mm::LiveUserMappings(Host), 0u);
    block.Release();
}

// A user address is valid only in the process that maps it: a probe of
// it from another process or from a system thread (where a DPC or a worker
// would run) raises, as it finds nothing there; from its own process, or
// attached to it, it locks the pages.
TEST_F(UserMappingTest, AUserAddressIsValidOnlyInItsOwnProcess)
{
    Block block(PAGE_SIZE);
    PUCHAR user;
    {
        win32::ProcessScope in(Host);
        user = MapUser(block.Mdl);
    }
    ASSERT_NE(user, nullptr);
    auto probe = [&](KPROCESSOR_MODE mode) {
        PMDL mdl = IoAllocateMdl(user + 16, 64, FALSE, FALSE, nullptr);
        auto lock = [&] { MmProbeAndLockPages(mdl, mode, IoReadAccess); };
        NTSTATUS status = SehTryExcept(lock);
        if (NT_SUCCESS(status))
            MmUnlockPages(mdl);
        IoFreeMdl(mdl);
        return status;
    };
    struct Row {
        const char* What;
        PEPROCESS Context;   // null: the system process, as a system thread
        KPROCESSOR_MODE Mode;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"its own process", Host, UserMode, STATUS_SUCCESS},
        {"another process", Other, UserMode, STATUS_ACCESS_VIOLATION},
        {"a system thread", nullptr, UserMode, STATUS_ACCESS_VIOLATION},
        {"a system thread, as kernel memory", nullptr, KernelMode, STATUS_ACCESS_VIOLATION},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        win32::ProcessScope in(row.Context);
        EXPECT_EQ(probe(row.Mode), row.Status);
    }
    KAPC_STATE attach;
    KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(Host), &attach);
    EXPECT_EQ(probe(UserMode), STATUS_SUCCESS) << "attached to the mapping's process";
    MmUnmapLockedPages(user, block.Mdl);
    KeUnstackDetachProcess(&attach);
    block.Release();
}

class UserMappingDeathTest : public UserMappingTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        UserMappingTest::SetUp();
    }
};

TEST_F(UserMappingDeathTest, MisuseIsABugCheck)
{
    struct Case {
        const char* What;
        void (*Run)(PEPROCESS host, PEPROCESS other);
        const char* Message;
    };
    static const Case cases[] = {
        {"unmap in another process",
         [](PEPROCESS host, PEPROCESS other) {
             Block block(PAGE_SIZE);
             PUCHAR user;
             {
                 win32::ProcessScope in(host);
                 user = MapUser(block.Mdl);
             }
             win32::ProcessScope in(other);
             MmUnmapLockedPages(user, block.Mdl);
         },
         "the mapping belongs to process"},
        {"pool freed while mapped",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             win32::ProcessScope in(host);
             MapUser(block.Mdl);
             ExFreePoolWithTag(block.Kernel, TestTag);
         },
         "freed while process [0-9]+ still maps it"},
        {"MDL freed while mapped",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             win32::ProcessScope in(host);
             MapUser(block.Mdl);
             IoFreeMdl(block.Mdl);
         },
         "MDL .* freed while process"},
        {"unmap with another MDL",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             Block second(PAGE_SIZE);
             win32::ProcessScope in(host);
             PUCHAR user = MapUser(block.Mdl);
             MmUnmapLockedPages(user, second.Mdl);
         },
         "made from another MDL"},
        {"a small pool block shares its page with the heap",
         [](PEPROCESS host, PEPROCESS) {
             Block block(256);
             win32::ProcessScope in(host);
             MapUser(block.Mdl);
         },
         "only whole pages of a pool block"},
        {"user mapping at DISPATCH_LEVEL",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             win32::ProcessScope in(host);
             KIRQL old;
             KeRaiseIrql(DISPATCH_LEVEL, &old);
             MapUser(block.Mdl);
         },
         "IRQL_NOT_LESS_OR_EQUAL"},
        {"a process ends with a mapping left",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             {
                 win32::ProcessScope in(host);
                 MapUser(block.Mdl);
             }
             ob::DestroyProcess(host);
         },
         "PROCESS_HAS_LOCKED_PAGES|ended with a user mapping of MDL"},
        {"a failed user mapping with no guard",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             win32::ProcessScope in(host);
             mm::FailNthUserMapping(1);
             MapUser(block.Mdl);
         },
         "KMODE_EXCEPTION_NOT_HANDLED|no guard on the thread"},
        {"a failure the caller wants as a bug check",
         [](PEPROCESS host, PEPROCESS) {
             Block block(PAGE_SIZE);
             win32::ProcessScope in(host);
             mm::FailNthUserMapping(1);
             MapUser(block.Mdl, TRUE);
         },
         "injected failure"},
        {"detach without the innermost attach",
         [](PEPROCESS host, PEPROCESS other) {
             KAPC_STATE outer;
             KAPC_STATE inner;
             KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(host), &outer);
             KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(other), &inner);
             KeUnstackDetachProcess(&outer);
         },
         "INVALID_PROCESS_DETACH_ATTEMPT|not the thread's innermost attach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.What);
        EXPECT_DEATH(c.Run(Host, Other), c.Message);
    }
}

}  // namespace
