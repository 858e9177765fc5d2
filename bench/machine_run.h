// One streaming run of the whole stack for the benchmarks: a machine booted
// with a simulated device and the kernel driver, the ASIO driver installed
// and opened by a host in a process of its own, streaming both directions
// for a while. Measured over the streaming part only: wall time, machine
// time, the process's CPU time, the machine's blocking waits and what the
// host and the device saw.
#pragma once

#include <cstdint>
#include <string>

#include "machine/machine.h"

namespace bench {

struct AsioRunOptions {
    std::string Profile = "fenlow-0c91";
    machine::TimeMode Mode = machine::TimeMode::Virtual;
    machine::HostPinning Pinning = machine::HostPinning::Auto;
    bool Fibers = true;             // MachineConfig::Fibers
    long BufferFrames = 0;          // 0: the driver's preferred size
    uint32_t Milliseconds = 1000;   // of machine time
};

struct AsioRunResult {
    std::string Error;              // empty when the run streamed
    long BufferFrames = 0;
    double Rate = 0;
    long Inputs = 0, Outputs = 0;
    double WallSeconds = 0;
    double MachineSeconds = 0;
    double CpuSeconds = 0;          // the whole process's
    uint64_t Blocks = 0;            // blocking waits of machine threads
    uint64_t ScheduleWakeups = 0;   // the host controller's schedule thread's
    uint64_t Switches = 0;
    uint64_t ResetRequests = 0;
    uint64_t Restarts = 0;          // the host stopped and started again on a reset request
    uint64_t InputBreaks = 0;       // breaks in the captured counter the host saw
    uint64_t HalfRepeats = 0;
    uint64_t OutputBreaks = 0;      // breaks in the counter the device received
    uint64_t Underruns = 0;         // the device's render FIFO
    uint64_t Overruns = 0;
};

AsioRunResult RunAsioStream(const AsioRunOptions& options);

}  // namespace bench
