// Which host processors a machine's threads run on.
//
// In virtual time the clock stands still while any machine thread runs, so
// nothing is gained by running them side by side on the host: what costs is
// each hand-off, a futex wake of a thread on another host processor and its
// switch in. A virtual-time machine therefore pins every machine thread to
// one host processor (chosen by process id, so that parallel test processes
// spread over the processors); a hand-off is then a switch on that
// processor. What the code under test sees does not change: simulated
// processor numbers, IRQL and the clock are the machine's own. Real time
// keeps the host's choice. FENLOW_PIN=0 in the environment turns pinning off.
#pragma once

namespace machine {

enum class HostPinning {
    Auto,   // pinned in virtual time unless FENLOW_PIN=0
    Off,
    On,     // also in real time
};

// The host processor a new machine's threads are pinned to, or -1 for none.
// Called on the thread that constructs the machine.
int ChooseHostProcessor(bool virtualTime, HostPinning pinning);

// Pins the calling host thread to processor (nothing for -1) and restores its
// previous set when the scope ends.
class HostAffinityScope {
public:
    explicit HostAffinityScope(int processor);
    ~HostAffinityScope();
    HostAffinityScope(const HostAffinityScope&) = delete;
    HostAffinityScope& operator=(const HostAffinityScope&) = delete;

private:
    bool Pinned = false;
    unsigned char Saved[128] = {};   // the host's cpu_set_t
};

// Pins the calling host thread for the rest of its life (nothing for -1).
void PinHostThread(int processor);

// The host processor the calling host thread is allowed to run on when it is
// exactly one, else -1. For tests.
int PinnedHostProcessor();

}  // namespace machine
