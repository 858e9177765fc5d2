#include "machine/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "machine/bugcheck.h"
#include "machine/hostsched.h"
#include "machine/hostwait.h"
#include "machine/sanitizer.h"
#include "machine/scheduler.h"

namespace machine {
namespace {

// The same stack as a host thread's own would give a service thread.
constexpr size_t StackBytes = size_t(2) << 20;

struct FiberState {
    ucontext_t Context;
    ucontext_t* Host = nullptr;   // the fiber host's loop, to switch back to
    void (*Entry)() = nullptr;
    void* Memory = nullptr;       // guard page + stack
    size_t MemoryBytes = 0;
    bool Ended = false;
};

FiberState* StateOf(ThreadContext* t)
{
    return static_cast<FiberState*>(t->FiberState);
}

// Registered by static initializers, before any machine runs.
constexpr size_t MaxFiberLocals = sizeof(ThreadContext::FiberLocals) / sizeof(void*);
std::array<void** (*)(), MaxFiberLocals> FiberLocalSlots{};
size_t FiberLocalCount = 0;

void Trampoline()
{
    ThreadContext* t = CurrentThread();
    StateOf(t)->Entry();
    // Entry ends in EndFiber.
    std::abort();
}

}  // namespace

bool FibersWanted(TimeMode mode)
{
    if (mode != TimeMode::Virtual || FENLOW_ASAN || FENLOW_TSAN)
        return false;
    const char* env = std::getenv("FENLOW_FIBERS");
    return !(env && std::strcmp(env, "0") == 0);
}

void RegisterFiberLocal(void** (*slot)())
{
    if (FiberLocalCount == MaxFiberLocals)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "more than %zu fiber locals registered", MaxFiberLocals);
    FiberLocalSlots[FiberLocalCount++] = slot;
}

void LoadFiberLocals(ThreadContext* t)
{
    for (size_t i = 0; i < FiberLocalCount; ++i)
        *FiberLocalSlots[i]() = t->FiberLocals[i];
}

void SaveFiberLocals(ThreadContext* t)
{
    for (size_t i = 0; i < FiberLocalCount; ++i) {
        t->FiberLocals[i] = *FiberLocalSlots[i]();
        *FiberLocalSlots[i]() = nullptr;
    }
}

void Scheduler::StartFiber(ThreadContext* t, void (*entry)())
{
    auto* f = new FiberState;
    f->Entry = entry;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    f->MemoryBytes = StackBytes + page;
    f->Memory = mmap(nullptr, f->MemoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (f->Memory == MAP_FAILED)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "no memory for the stack of fiber \"%s\"", t->Name.c_str());
    mprotect(f->Memory, page, PROT_NONE);   // the stack grows down onto the guard page
    getcontext(&f->Context);
    f->Context.uc_stack.ss_sp = static_cast<char*>(f->Memory) + page;
    f->Context.uc_stack.ss_size = StackBytes;
    f->Context.uc_link = nullptr;
    makecontext(&f->Context, Trampoline, 0);
    t->FiberState = f;

    std::call_once(FiberHostStarted, [this] {
        int processor = Machine::Current() ? Machine::Current()->HostProcessor() : -1;
        FiberHost = std::thread([this, processor] { RunFibers(processor); });
    });
    DispatcherLock lock = Lock();
    QueueFiber(t);   // counted running since it was registered
}

void Scheduler::SwitchOutFiber(ThreadContext* self)
{
    FiberState* f = StateOf(self);
    swapcontext(&f->Context, f->Host);
}

void Scheduler::EndFiber(ThreadContext* self)
{
    FiberState* f = StateOf(self);
    f->Ended = true;
    setcontext(f->Host);
    std::abort();
}

void Scheduler::QueueFiber(ThreadContext* t)
{
    if (t->FiberQueued)
        return;
    t->FiberQueued = true;
    t->FiberNext = nullptr;
    if (FibersTail)
        FibersTail->FiberNext = t;
    else
        FibersHead = t;
    FibersTail = t;
    if (FiberHostSleeping)
        WakeHost(FiberHostWake);
}

void Scheduler::UnqueueFiber(ThreadContext* t)
{
    if (!t->FiberQueued)
        return;
    ThreadContext* previous = nullptr;
    for (ThreadContext* q = FibersHead; q; previous = q, q = q->FiberNext) {
        if (q != t)
            continue;
        (previous ? previous->FiberNext : FibersHead) = q->FiberNext;
        if (FibersTail == q)
            FibersTail = previous;
        break;
    }
    t->FiberQueued = false;
    t->FiberNext = nullptr;
}

// The fiber host's loop: runs the released fibers one after another; sleeps
// while none is released.
void Scheduler::RunFibers(int hostProcessor)
{
    PinHostThread(hostProcessor);
    pthread_setname_np(pthread_self(), "fiber host");
    ucontext_t loop;
    DispatcherLock lock = Lock();
    for (;;) {
        if (ThreadContext* t = FibersHead) {
            FibersHead = t->FiberNext;
            if (!FibersHead)
                FibersTail = nullptr;
            t->FiberNext = nullptr;
            t->FiberQueued = false;
            FiberState* f = StateOf(t);
            f->Host = &loop;
            lock.unlock();
            SetCurrentThread(t);
            LoadFiberLocals(t);
            swapcontext(&loop, &f->Context);
            SaveFiberLocals(t);
            SetCurrentThread(nullptr);
            lock.lock();
            if (f->Ended) {
                munmap(f->Memory, f->MemoryBytes);
                delete f;
                t->FiberState = nullptr;
                t->FiberGone = true;   // the last touch: a joiner may free t now
                ThreadEnded.WakeAll();
                if (--Running == 0)
                    Advance();
            }
            continue;
        }
        if (FiberHostStop)
            return;
        FiberHostWake.store(0, std::memory_order_relaxed);
        FiberHostSleeping = true;
        lock.unlock();
        HostWait(FiberHostWake, nullptr);
        lock.lock();
        FiberHostSleeping = false;
    }
}

Scheduler::~Scheduler()
{
    if (!FiberHost.joinable())
        return;
    {
        DispatcherLock lock = Lock();
        FiberHostStop = true;
        WakeHost(FiberHostWake);
    }
    FiberHost.join();
}

}  // namespace machine
