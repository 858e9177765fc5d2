// The host's real-time class for the platform's real-time priorities: in a
// real-time machine a kernel thread raised into 16-31 and an MMCSS audio task
// run SCHED_FIFO where the host permits it, and go back to the normal class
// when lowered or reverted; virtual time never touches the host's classes.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <avrt.h>
#include <gtest/gtest.h>
#include <wdm.h>

#include "machine/hostsched.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

// The calling host thread's class: 0 for the normal one, else its FIFO level.
int HostLevelNow()
{
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy == SCHED_FIFO ? param.sched_priority : 0;
}

// What a raise to level should have done: the level when the host granted
// it, else the normal class and a refusal counted. (The counters are the
// process's: the machine's own threads may add to them meanwhile.)
void ExpectRaised(int level, const machine::HostRealTimeCounters& before, const char* what)
{
    const int now = HostLevelNow();
    if (now == 0)
        EXPECT_GT(machine::GetHostRealTimeCounters().Refused, before.Refused) << what << ": neither raised nor refused";
    else
        EXPECT_EQ(level, now) << what;
}

TEST(HostRealTime, ThePlatformsRealTimeRangeMapsOntoTheLowestLevels)
{
    const struct {
        long Priority;
        int Level;
    } rows[] = {{0, 0}, {8, 0}, {15, 0}, {16, 1}, {24, 9}, {26, 11}, {31, 16}, {40, 16}};
    for (const auto& row : rows)
        EXPECT_EQ(row.Level, machine::HostLevelOfPriority(row.Priority)) << row.Priority;
    EXPECT_GT(machine::HostLevelHardware, machine::HostLevelDispatch);
    EXPECT_GT(machine::HostLevelDispatch, machine::HostLevelOfPriority(31));
}

class RealTimeMachineTest : public MachineTest {
    void Configure(machine::MachineConfig& c) override { c.Mode = machine::TimeMode::Real; }
};

TEST_F(RealTimeMachineTest, AKernelThreadRaisedIntoTheRealTimeRangeRunsInTheHostsRealTimeClass)
{
    machine::Thread t = machine::StartThread("raised", [] {
        const machine::HostRealTimeCounters before = machine::GetHostRealTimeCounters();
        KeSetPriorityThread(KeGetCurrentThread(), LOW_REALTIME_PRIORITY + 8);
        ExpectRaised(9, before, "priority 24");
        KeSetPriorityThread(KeGetCurrentThread(), 8);
        EXPECT_EQ(0, HostLevelNow()) << "priority 8";
    });
    t.Join();
}

TEST_F(RealTimeMachineTest, AProAudioTaskRunsInTheHostsRealTimeClassUntilReverted)
{
    PEPROCESS program = ob::CreateProcess("asiohost.exe");
    win32::RunInProcess(program, "streaming", [] {
        machine::HostRealTimeCounters before = machine::GetHostRealTimeCounters();
        DWORD index = 0;
        HANDLE task = AvSetMmThreadCharacteristicsW(u"Pro Audio", &index);
        ASSERT_NE(nullptr, task);
        ExpectRaised(9, before, "joined");
        before = machine::GetHostRealTimeCounters();
        ASSERT_TRUE(AvSetMmThreadPriority(task, AVRT_PRIORITY_HIGH));
        ExpectRaised(10, before, "high");
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(task));
        EXPECT_EQ(0, HostLevelNow()) << "reverted";

        // A task outside audio keeps the thread's class.
        index = 0;
        HANDLE games = AvSetMmThreadCharacteristicsW(u"Games", &index);
        ASSERT_NE(nullptr, games);
        EXPECT_EQ(0, HostLevelNow());
        EXPECT_TRUE(AvRevertMmThreadCharacteristics(games));
    });
    ob::DestroyProcess(program);
}

TEST_F(RealTimeMachineTest, TurnedOffInTheEnvironmentEveryRaiseIsRefused)
{
    setenv("FENLOW_REALTIME", "0", 1);
    machine::Thread t = machine::StartThread("raised", [] {
        const machine::HostRealTimeCounters before = machine::GetHostRealTimeCounters();
        KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
        EXPECT_LT(before.Refused, machine::GetHostRealTimeCounters().Refused);
        EXPECT_EQ(0, HostLevelNow());
        KeSetPriorityThread(KeGetCurrentThread(), 8);
    });
    t.Join();
    unsetenv("FENLOW_REALTIME");
}

class VirtualTimeMachineTest : public MachineTest {};

TEST_F(VirtualTimeMachineTest, VirtualTimeLeavesTheHostsClassesAlone)
{
    machine::Thread t = machine::StartThread("raised", [] {
        KeSetPriorityThread(KeGetCurrentThread(), HIGH_PRIORITY);
        EXPECT_EQ(0, HostLevelNow());
        KeSetPriorityThread(KeGetCurrentThread(), 8);
    });
    t.Join();
}

}  // namespace
