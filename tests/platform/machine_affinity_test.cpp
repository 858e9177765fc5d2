// Host processor pinning: a virtual-time machine runs every machine thread
// on one host processor, real time keeps the host's choice, FENLOW_PIN=0
// turns it off, and a host thread attached for a scope gets its own set
// back.
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "machine/hostsched.h"
#include "machine/machine.h"
#include "support/machine_fixture.h"

namespace {

int HostPolicy()
{
    int policy = -1;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    return policy;
}

int AllowedProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof(set), &set);
    return CPU_COUNT(&set);
}

// FENLOW_PIN for a scope, restored afterwards.
class PinEnvironment {
public:
    explicit PinEnvironment(const char* value)
    {
        if (const char* old = getenv("FENLOW_PIN"))
            Saved = old, HadValue = true;
        if (value)
            setenv("FENLOW_PIN", value, 1);
        else
            unsetenv("FENLOW_PIN");
    }
    ~PinEnvironment()
    {
        if (HadValue)
            setenv("FENLOW_PIN", Saved.c_str(), 1);
        else
            unsetenv("FENLOW_PIN");
    }

private:
    std::string Saved;
    bool HadValue = false;
};

TEST(HostAffinity, PinnedInVirtualTimeUnlessTurnedOff)
{
    if (AllowedProcessors() < 2)
        GTEST_SKIP() << "one host processor: nothing to pin";
    struct Row {
        const char* What;
        bool Virtual;
        machine::HostPinning Pinning;
        const char* Env;
        bool Pinned;
    };
    const Row rows[] = {
        {"virtual time", true, machine::HostPinning::Auto, nullptr, true},
        {"virtual time, FENLOW_PIN=1", true, machine::HostPinning::Auto, "1", true},
        {"virtual time, FENLOW_PIN=0", true, machine::HostPinning::Auto, "0", false},
        {"real time", false, machine::HostPinning::Auto, nullptr, false},
        {"virtual time, off", true, machine::HostPinning::Off, nullptr, false},
        {"real time, on", false, machine::HostPinning::On, "0", true},
    };
    for (const Row& row : rows) {
        PinEnvironment env(row.Env);
        const int cpu = machine::ChooseHostProcessor(row.Virtual, row.Pinning);
        EXPECT_EQ(row.Pinned, cpu >= 0) << row.What;
        if (cpu >= 0) {
            cpu_set_t set;
            sched_getaffinity(0, sizeof(set), &set);
            EXPECT_TRUE(CPU_ISSET(cpu, &set)) << row.What << ": a processor the process may use";
        }
    }
}

class PinnedMachineTest : public MachineTest {};

TEST_F(PinnedMachineTest, EveryMachineThreadRunsOnTheMachinesProcessor)
{
    const int cpu = machine().HostProcessor();
    if (cpu < 0)
        GTEST_SKIP() << "pinning is off (FENLOW_PIN=0 or one host processor)";
    EXPECT_EQ(cpu, machine::PinnedHostProcessor()) << "the test's own attached thread";
    int seen = -2;
    int policy = -1;
    machine::Thread t = machine::StartThread("probe", [&] {
        seen = machine::PinnedHostProcessor();
        policy = HostPolicy();
    });
    t.Join();
    EXPECT_EQ(cpu, seen) << "a started machine thread";
    EXPECT_EQ(SCHED_BATCH, policy);
}

TEST(HostAffinity, AnAttachedThreadGetsItsOwnSetBackWhenTheMachineGoes)
{
    if (AllowedProcessors() < 2)
        GTEST_SKIP() << "one host processor: nothing to pin";
    cpu_set_t before;
    sched_getaffinity(0, sizeof(before), &before);
    const auto folder = std::filesystem::temp_directory_path() / ("fenlow-affinity-" + std::to_string(getpid()));
    int pinned = -2;
    {
        machine::MachineConfig config;
        config.Folder = folder;
        config.Pinning = machine::HostPinning::On;
        machine::Machine pc(config);
        {
            machine::AttachedThread self("test");
            pinned = machine::PinnedHostProcessor();
            EXPECT_EQ(pc.HostProcessor(), pinned);
            EXPECT_EQ(SCHED_BATCH, HostPolicy()) << "a woken machine thread does not preempt its waker";
        }
        EXPECT_EQ(-1, machine::PinnedHostProcessor()) << "detached: the host thread's own set again";
        EXPECT_EQ(SCHED_OTHER, HostPolicy()) << "and its own class";
    }
    cpu_set_t after;
    sched_getaffinity(0, sizeof(after), &after);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace
