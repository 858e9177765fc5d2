// MachineTest: a booted machine per test on a fresh folder, with the test's
// own thread attached as a machine thread. Virtual time unless a derived
// fixture's Configure says otherwise:
//
//   class RealTimeTest : public MachineTest {
//       void Configure(machine::MachineConfig& c) override { c.Mode = machine::TimeMode::Real; }
//   };
#pragma once

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "machine/machine.h"

class MachineTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    virtual void Configure(machine::MachineConfig& config) {}

    machine::Machine& machine() { return *Machine_; }
    const std::filesystem::path& folder() const { return Folder_; }

    // Shuts the machine down and boots a new one on the same folder.
    void Reboot();

private:
    void Boot();
    void Shutdown();

    std::filesystem::path Folder_;
    std::unique_ptr<machine::Machine> Machine_;
    std::unique_ptr<machine::AttachedThread> Attached_;
};

// For tests of stand-in mechanics that are not about the clock tick (the
// dispatcher, timers, the USB schedule, window timers): the machine's base
// tick is 1 (100 ns), so timed waits end at their exact deadline. Tests of
// the tick itself and of the driver run on the platform's 15.625 ms.
class ExactTickTest : public MachineTest {
protected:
    void Configure(machine::MachineConfig& config) override { config.ClockTickHns = 1; }
};
