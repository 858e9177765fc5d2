// System threads, thread objects and the delayed work queue.
#include <atomic>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ke/kernel.h"
#include "machine/machine.h"
#include "support/machine_fixture.h"

namespace {

using machine::HnsPerMs;

LARGE_INTEGER Relative(uint64_t hns)
{
    LARGE_INTEGER t;
    t.QuadPart = -static_cast<LONGLONG>(hns);
    return t;
}

void Sleep(uint64_t hns)
{
    LARGE_INTEGER interval = Relative(hns);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

// Starts a system thread and returns its referenced object; the handle is closed.
PETHREAD StartSystemThread(PKSTART_ROUTINE routine, PVOID context, PCLIENT_ID clientId = nullptr)
{
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    HANDLE handle = nullptr;
    NTSTATUS status = PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, &attributes, nullptr, clientId, routine, context);
    EXPECT_EQ(status, STATUS_SUCCESS);
    if (!NT_SUCCESS(status))
        return nullptr;
    PVOID object = nullptr;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, SYNCHRONIZE, *PsThreadType, KernelMode, &object, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(ZwClose(handle), STATUS_SUCCESS);
    return static_cast<PETHREAD>(object);
}

struct ThreadRecord {
    KIRQL Irql = HIGH_LEVEL;
    PETHREAD Self = nullptr;
    HANDLE Id = nullptr;
    bool PastTerminate = false;
    bool Ran = false;
    uint64_t EndedAt = 0;
};

// Terminates from a nested call: nothing after the call runs.
void Nested(ThreadRecord* r, int depth)
{
    if (depth == 0) {
        PsTerminateSystemThread(STATUS_CANCELLED);
        r->PastTerminate = true;
        return;
    }
    Nested(r, depth - 1);
    r->PastTerminate = true;
}

VOID TerminatingThread(PVOID context)
{
    auto* r = static_cast<ThreadRecord*>(context);
    r->Irql = KeGetCurrentIrql();
    r->Self = PsGetCurrentThread();
    r->Id = PsGetCurrentThreadId();
    r->Ran = true;
    Sleep(6 * HnsPerMs);
    r->EndedAt = machine::Now();
    Nested(r, 3);
}

class ThreadTest : public ExactTickTest {};

TEST_F(ThreadTest, SystemThreadIsSignalledWhenItTerminates)
{
    ThreadRecord record;
    CLIENT_ID cid{};
    PETHREAD thread = StartSystemThread(TerminatingThread, &record, &cid);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, nullptr), STATUS_WAIT_0);
    EXPECT_TRUE(record.Ran);
    EXPECT_FALSE(record.PastTerminate);
    EXPECT_EQ(record.Irql, PASSIVE_LEVEL);
    EXPECT_EQ(record.Self, thread);
    EXPECT_EQ(record.Id, cid.UniqueThread);
    EXPECT_EQ(PsGetThreadId(thread), cid.UniqueThread);
    EXPECT_EQ(cid.UniqueProcess, reinterpret_cast<HANDLE>(uintptr_t(4)));
    EXPECT_EQ(thread->ExitStatus, STATUS_CANCELLED);
    EXPECT_TRUE(PsIsSystemThread(thread));
    EXPECT_EQ(record.EndedAt, 6 * HnsPerMs);
    EXPECT_EQ(machine::Now(), 6 * HnsPerMs);
    // Still signalled for later waiters.
    LARGE_INTEGER zero{};
    EXPECT_EQ(KeWaitForSingleObject(thread, Executive, KernelMode, FALSE, &zero), STATUS_WAIT_0);
    ObDereferenceObject(thread);
}

TEST_F(ThreadTest, ReturningFromTheStartRoutineEndsTheThread)
{
    std::atomic<int> runs{0};
    std::vector<PETHREAD> threads;
    for (int i = 0; i < 5; ++i)
        threads.push_back(StartSystemThread([](PVOID c) { ++*static_cast<std::atomic<int>*>(c); }, &runs));
    std::vector<PVOID> objects(threads.begin(), threads.end());
    std::vector<KWAIT_BLOCK> blocks(objects.size());
    EXPECT_EQ(KeWaitForMultipleObjects(ULONG(objects.size()), objects.data(), WaitAll, Executive, KernelMode, FALSE,
                                       nullptr, blocks.data()),
              STATUS_WAIT_0);
    EXPECT_EQ(runs.load(), 5);
    for (PETHREAD t : threads) {
        EXPECT_EQ(t->ExitStatus, STATUS_SUCCESS);
        ObDereferenceObject(t);
    }
}

TEST_F(ThreadTest, TerminateOutsideASystemThreadIsRefused)
{
    EXPECT_EQ(PsTerminateSystemThread(STATUS_SUCCESS), STATUS_INVALID_PARAMETER);
}

TEST_F(ThreadTest, InjectedCreateFailure)
{
    ke::FailNthThreadCreate(2);
    HANDLE first = nullptr, second = nullptr;
    EXPECT_EQ(PsCreateSystemThread(&first, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(PsCreateSystemThread(&second, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, [](PVOID) {}, nullptr),
              STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(ZwClose(first), STATUS_SUCCESS);
}

TEST_F(ThreadTest, PriorityIsKept)
{
    PKTHREAD self = KeGetCurrentThread();
    KPRIORITY old = KeSetPriorityThread(self, LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeQueryPriorityThread(self), LOW_REALTIME_PRIORITY);
    EXPECT_EQ(KeSetPriorityThread(self, old), LOW_REALTIME_PRIORITY);
}

TEST_F(ThreadTest, WorkItemsRunAtPassiveLevelOnWorkerThreads)
{
    struct Item {
        WORK_QUEUE_ITEM Work;
        KIRQL Irql = HIGH_LEVEL;
        PETHREAD Thread = nullptr;
        KSEMAPHORE* Done = nullptr;
    };
    KSEMAPHORE done;
    KeInitializeSemaphore(&done, 0, 10);
    std::vector<Item> items(3);
    for (Item& item : items) {
        item.Done = &done;
        ExInitializeWorkItem(
            &item.Work,
            [](PVOID p) {
                auto* it = static_cast<Item*>(p);
                it->Irql = KeGetCurrentIrql();
                it->Thread = PsGetCurrentThread();
                Sleep(HnsPerMs);   // workers may wait
                KeReleaseSemaphore(it->Done, 0, 1, FALSE);
            },
            &item);
    }
    // Queued from DISPATCH_LEVEL, as a DPC would.
    KIRQL old = KeRaiseIrqlToDpcLevel();
    for (Item& item : items)
        ExQueueWorkItem(&item.Work, DelayedWorkQueue);
    KeLowerIrql(old);
    for (size_t i = 0; i < items.size(); ++i)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    for (const Item& item : items) {
        EXPECT_EQ(item.Irql, PASSIVE_LEVEL);
        EXPECT_NE(item.Thread, nullptr);
        EXPECT_NE(item.Thread, PsGetCurrentThread());
        EXPECT_EQ(item.Work.List.Flink, nullptr);   // no longer queued: may be queued again
    }
    // Three workers: the three items slept side by side.
    EXPECT_EQ(machine::Now(), HnsPerMs);

    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        machine::QueueWork([&] {
            ++ran;
            KeReleaseSemaphore(&done, 0, 1, FALSE);
        });
    for (int i = 0; i < 10; ++i)
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(ran.load(), 10);
}

class ThreadDeathTest : public MachineTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MachineTest::SetUp();
    }
};

TEST_F(ThreadDeathTest, WorkItemQueuedTwice)
{
    EXPECT_DEATH(
        {
            // Keep every worker busy, so that the item stays queued.
            static KEVENT gate;
            static KSEMAPHORE busy;
            KeInitializeEvent(&gate, NotificationEvent, FALSE);
            KeInitializeSemaphore(&busy, 0, 10);
            unsigned workers = machine::Machine::Current()->Config().WorkerThreads;
            for (unsigned i = 0; i < workers; ++i)
                machine::QueueWork([] {
                    KeReleaseSemaphore(&busy, 0, 1, FALSE);
                    KeWaitForSingleObject(&gate, Executive, KernelMode, FALSE, nullptr);
                });
            for (unsigned i = 0; i < workers; ++i)
                KeWaitForSingleObject(&busy, Executive, KernelMode, FALSE, nullptr);
            WORK_QUEUE_ITEM item;
            ExInitializeWorkItem(&item, [](PVOID) {}, nullptr);
            ExQueueWorkItem(&item, DelayedWorkQueue);
            ExQueueWorkItem(&item, DelayedWorkQueue);
        },
        "WORKER_INVALID(.|\n)*is already queued");
}

TEST_F(ThreadDeathTest, WorkItemReturnsAtDispatchLevel)
{
    EXPECT_DEATH(
        {
            machine::QueueWork([] { KeRaiseIrqlToDpcLevel(); });
            Sleep(HnsPerMs);
        },
        "WORKER_THREAD_RETURNED_AT_BAD_IRQL");
}

}  // namespace
