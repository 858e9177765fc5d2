// Machine threads run as fibers of one host thread in virtual time.
#include <string>

#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/machine.h"
#include "machine/sanitizer.h"
#include "machine/scheduler.h"
#include "support/machine_fixture.h"

#if FENLOW_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace {

constexpr bool RaceDetectorBuild = FENLOW_TSAN;

machine::ThreadOptions FiberOptions()
{
    machine::ThreadOptions o;
    o.Kind = machine::ThreadKind::Ordinary;
    o.MayRunAsFiber = true;
    return o;
}

void Wait(KEVENT& e)
{
    KeWaitForSingleObject(&e, Executive, KernelMode, FALSE, nullptr);
}

class MachineFiberTest : public MachineTest {};

class RealTimeFiberTest : public MachineTest {
    void Configure(machine::MachineConfig& c) override { c.Mode = machine::TimeMode::Real; }
};

// The platform's service threads are the fibers; threads that may block on
// the host never are; real time and the race detector's build keep host
// threads.
TEST_F(MachineFiberTest, ServiceThreadsRunAsFibersInVirtualTime)
{
    EXPECT_EQ(machine().Sched().FibersOn(), !RaceDetectorBuild);
    machine::ThreadContext* dpcThread = nullptr;
    KDPC dpc;
    KEVENT ran;
    KeInitializeEvent(&ran, NotificationEvent, FALSE);
    struct Seen {
        machine::ThreadContext** Thread;
        KEVENT* Ran;
    } seen{&dpcThread, &ran};
    KeInitializeDpc(
        &dpc,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            auto* s = static_cast<Seen*>(context);
            *s->Thread = machine::CurrentThread();
            KeSetEvent(s->Ran, IO_NO_INCREMENT, FALSE);
        },
        &seen);
    KeInsertQueueDpc(&dpc, nullptr, nullptr);
    Wait(ran);
    ASSERT_NE(dpcThread, nullptr);
    EXPECT_EQ(dpcThread->Fiber, !RaceDetectorBuild);

    machine::Thread plain = machine::StartThread("plain", [] { EXPECT_FALSE(machine::CurrentThread()->Fiber); });
    plain.Join();
}

TEST_F(RealTimeFiberTest, RealTimeKeepsAHostThreadEach)
{
    EXPECT_FALSE(machine().Sched().FibersOn());
    machine::Thread t =
        machine::StartThread("service", [] { EXPECT_FALSE(machine::CurrentThread()->Fiber); }, FiberOptions());
    t.Join();
}

// Two fibers inside guarded routines, each blocked inside its own: the one
// entered first ends first, and the other's exception must still reach its
// own frame, not the one the first fiber left behind on the shared host
// thread. Each keeps its identity and processor across its waits.
TEST_F(MachineFiberTest, EachFiberKeepsItsIdentityAndExceptionFrames)
{
    KEVENT firstIn, firstGo, secondIn, secondGo;
    KeInitializeEvent(&firstIn, NotificationEvent, FALSE);
    KeInitializeEvent(&firstGo, NotificationEvent, FALSE);
    KeInitializeEvent(&secondGo, NotificationEvent, FALSE);
    KeInitializeEvent(&secondIn, NotificationEvent, FALSE);
    NTSTATUS firstStatus = STATUS_PENDING, secondStatus = STATUS_PENDING;

    auto guarded = [](const char* name, KEVENT* entered, KEVENT* go, bool raise, NTSTATUS* result) {
        return [=] {
            machine::ThreadContext* self = machine::CurrentThread();
            ULONG processor = KeGetCurrentProcessorNumber();
            PKTHREAD object = KeGetCurrentThread();
            auto body = [&] {
                KeSetEvent(entered, IO_NO_INCREMENT, FALSE);
                Wait(*go);
                EXPECT_EQ(machine::CurrentThread(), self);
                EXPECT_EQ(machine::CurrentThread()->Name, name);
                EXPECT_EQ(KeGetCurrentProcessorNumber(), processor);
                EXPECT_EQ(KeGetCurrentThread(), object);
                if (raise)
                    ExRaiseStatus(STATUS_ACCESS_VIOLATION);
            };
            *result = SehTryExcept(body);
        };
    };
    machine::Thread first = machine::StartThread("first", guarded("first", &firstIn, &firstGo, false, &firstStatus),
                                                 FiberOptions());
    Wait(firstIn);
    machine::Thread second = machine::StartThread(
        "second", guarded("second", &secondIn, &secondGo, true, &secondStatus), FiberOptions());
    Wait(secondIn);
    KeSetEvent(&firstGo, IO_NO_INCREMENT, FALSE);
    first.Join();
    KeSetEvent(&secondGo, IO_NO_INCREMENT, FALSE);
    second.Join();
    EXPECT_EQ(firstStatus, STATUS_SUCCESS);
    EXPECT_EQ(secondStatus, STATUS_ACCESS_VIOLATION);
}

// A block that only a blocked fiber's frames point to is in use, not leaked:
// the leak checker must see a fiber's stack as it sees a thread's.
TEST_F(MachineFiberTest, WhatABlockedFibersFramesHoldIsNoLeak)
{
#if !FENLOW_ASAN
    GTEST_SKIP() << "the leak checker runs in the AddressSanitizer build";
#else
    KEVENT held, go;
    KeInitializeEvent(&held, NotificationEvent, FALSE);
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    machine::Thread t = machine::StartThread(
        "holder",
        [&] {
            int* volatile block = new int[16]();   // on this stack only
            KeSetEvent(&held, IO_NO_INCREMENT, FALSE);
            Wait(go);
            delete[] block;
        },
        FiberOptions());
    Wait(held);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    t.Join();
#endif
}

}  // namespace
