// Machine threads: every host thread that system code can reach.
//
// A machine thread is started with StartThread (it owns its host thread) or is
// a host thread attached for a scope with AttachedThread (a test's or tool's
// main thread). Each has a ThreadContext with its IRQL, process, spin locks and
// wait state; CurrentThread() returns it, or null on a host thread outside the
// machine.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <ntdef.h>
#include <ntstatus.h>
#include <wdm/types.h>
#include <wdm/ke.h>
#include <wdm/ps.h>

namespace machine {

constexpr uint64_t NoDeadline = UINT64_MAX;

class WaitQueue;
struct ThreadContext;
class HostAffinityScope;

enum class ThreadKind {
    Ordinary,   // the machine waits for it to end before the services stop
    Service,    // timer thread, DPC processors, workers: stopped by the machine
};

// What a blocked thread waits for, for the deadlock report.
struct WaitInfo {
    const char* What = "";
    // A service thread waiting for work: all threads blocked this way with no
    // deadline is an idle machine, not a deadlock.
    bool Idle = false;
    // Optional detail (the objects of a kernel wait), called under the dispatcher lock.
    std::string (*Describe)(const ThreadContext&) = nullptr;
};

// One machine thread's state.
struct ThreadContext {
    ThreadContext();
    ~ThreadContext();

    // Constant after the thread is registered.
    std::string Name;
    uint64_t Serial = 0;                // 1, 2, ... in order of creation
    ThreadKind Kind = ThreadKind::Ordinary;
    unsigned Processor = 0;             // KeGetCurrentProcessorNumber
    PKTHREAD KThread = nullptr;         // OwnThreadObject, or a system thread's object
    std::unique_ptr<ETHREAD> OwnThreadObject;

    // Used by the thread itself only.
    KIRQL Irql = PASSIVE_LEVEL;
    PEPROCESS Process = nullptr;        // null: the system process
    void* UserSlot[4] = {};             // for other areas (last error, ...)
    std::vector<PKSPIN_LOCK> SpinLocks; // held, in acquisition order
    LONG CriticalRegion = 0;            // KeEnterCriticalRegion depth
    int SystemServiceDepth = 0;         // SystemServiceScope nesting

    // Guarded by the dispatcher lock.
    bool Blocked = false;               // in Scheduler::Block
    bool Woken = false;                 // released (counted running again) but maybe not yet resumed
    bool TimedOut = false;              // the release was the deadline
    bool Ended = false;                 // has left the scheduler
    uint64_t Deadline = NoDeadline;
    WaitInfo Wait;
    WaitQueue* Queue = nullptr;         // the WaitQueue it blocks on, if any
    ThreadContext* QueueNext = nullptr;
    PKWAIT_BLOCK WaitBlocks = nullptr;  // a kernel wait in progress
    ULONG WaitCount = 0;
    NTSTATUS WaitStatus = STATUS_SUCCESS;  // set by the kernel object that satisfied the wait
    LIST_ENTRY OwnedMutants;            // KMUTANT.MutantListEntry
    // The host wait: 0 while the thread sleeps in Block, set to 1 under the
    // dispatcher lock to release it (a futex word).
    std::atomic<uint32_t> HostWake{0};
    // A thread run as a fiber of the machine's fiber host (machine/fiber.h)
    // instead of a host thread of its own.
    bool Fiber = false;
    bool FiberQueued = false;           // on the fiber host's list to run
    bool FiberGone = false;             // ended, and the fiber host no longer touches it
    ThreadContext* FiberNext = nullptr;
    void* FiberState = nullptr;         // its stack and saved registers, owned by the fiber host
    void* FiberLocals[4] = {};          // its values of the registered host thread-locals

    // Host thread (StartThread only). Joined by the handle or the machine.
    std::thread Host;
    std::function<void()> Body;
    std::function<void()> AtExit;       // after the thread object is signalled, before the thread leaves
};

// The calling thread's context, or null outside the machine.
ThreadContext* CurrentThread();

// The calling thread's context; a bug check naming `api` outside the machine.
ThreadContext* RequireCurrentThread(const char* api);

// A platform service that user-mode code enters and that the platform runs
// in the kernel or in a service of its own (the I/O manager and the drivers
// and devices below it, the registry, SetupAPI, tracing), for its scope.
// Allocation faults injected into user mode (the tests' failing operator
// new) skip what runs inside: those services have fault injection of their
// own (pool, IRPs, requests), and their host bookkeeping is no user memory.
class SystemServiceScope {
public:
    SystemServiceScope();
    ~SystemServiceScope();
    SystemServiceScope(const SystemServiceScope&) = delete;
    SystemServiceScope& operator=(const SystemServiceScope&) = delete;

private:
    ThreadContext* Thread;
};
// True while the calling thread runs inside a SystemServiceScope.
bool InSystemService();

struct ThreadOptions {
    ThreadKind Kind = ThreadKind::Ordinary;
    PETHREAD Object = nullptr;          // a thread object made by the caller; else one is made
    PEPROCESS Process = nullptr;
    unsigned Processor = UINT32_MAX;    // default: by serial over the processors
    std::function<void()> AtExit;
    int HostLevel = 0;                  // host real-time level in real time (machine/hostsched.h)
    // Code that waits only through the machine (never on a host lock or a host
    // wait while it may block in the scheduler): in virtual time it may run
    // as a fiber, sparing a host hand-off at every wake (machine/fiber.h).
    bool MayRunAsFiber = false;
};

// A started machine thread. Destroying a joinable handle joins it; join (or
// detach) before the machine shuts down, which waits for every ordinary thread.
class Thread {
public:
    Thread() = default;
    explicit Thread(std::shared_ptr<ThreadContext> context) : Ctx(std::move(context)) {}
    Thread(Thread&&) noexcept = default;
    Thread& operator=(Thread&& other) noexcept;
    ~Thread();

    bool Joinable() const { return Ctx != nullptr; }
    // Waits for the thread to end: a platform wait on a machine thread.
    void Join();
    // The machine joins it at shutdown.
    void Detach();
    ThreadContext* Context() const { return Ctx.get(); }

private:
    friend Thread StartThread(std::string name, std::function<void()> body, ThreadOptions options);
    explicit Thread(std::list<std::shared_ptr<ThreadContext>> node) : Ctx(node.front()), Node(std::move(node)) {}

    std::shared_ptr<ThreadContext> Ctx;
    // The node Detach moves into the scheduler's list, made before the
    // thread started: a detach after the start cannot fail for memory.
    std::list<std::shared_ptr<ThreadContext>> Node;
};

// The new thread counts as running from this call on, so the virtual clock
// cannot move before it has started.
Thread StartThread(std::string name, std::function<void()> body, ThreadOptions options = {});

// Makes the calling host thread a machine thread for its scope. Nested use on
// a thread that is already a machine thread does nothing.
class AttachedThread {
public:
    explicit AttachedThread(std::string name = "attached");
    ~AttachedThread();
    AttachedThread(const AttachedThread&) = delete;
    AttachedThread& operator=(const AttachedThread&) = delete;
    ThreadContext* Context() const { return Ctx.get(); }

private:
    std::shared_ptr<ThreadContext> Ctx;   // null when nested
    std::unique_ptr<HostAffinityScope> Affinity;   // the host thread's own set comes back at the end
};

// Host-joins every detached thread (Thread::Detach). Called by the machine once
// no ordinary thread lives.
void JoinDetachedThreads();

// Host thread-locals whose value belongs to the machine thread (the innermost
// exception frame, ...): a fiber's values are swapped in and out with it.
// slot returns the calling host thread's variable. Call from a static
// initializer; at most four.
void RegisterFiberLocal(void** (*slot)());

// The platform's id of the system process (CLIENT_ID.UniqueProcess).
constexpr uintptr_t SystemProcessId = 4;

// PsGetCurrentProcess for threads whose Process is null. The object manager
// installs it when it creates the system process.
void SetSystemProcessProvider(PEPROCESS (*provider)());
PEPROCESS SystemProcess();

}  // namespace machine
