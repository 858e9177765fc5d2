#include "machine/fiber.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "machine/bugcheck.h"
#include "machine/hostsched.h"
#include "machine/hostwait.h"
#include "machine/sanitizer.h"
#include "machine/scheduler.h"

#if FENLOW_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace machine {
namespace {

// The same stack as a host thread's own would give a service thread.
constexpr size_t StackBytes = size_t(2) << 20;

#if defined(__x86_64__)
// A switch saves what a call must keep (the callee-saved registers, the
// floating-point control words) on the stack it leaves and takes them from the
// stack it enters: no system call, unlike swapcontext's signal mask.
struct Context {
    void* Sp = nullptr;
};

extern "C" void FenlowSwitchFiber(void** save, void* load);
asm(R"(
    .text
    .p2align 4
    .type FenlowSwitchFiber, @function
FenlowSwitchFiber:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size FenlowSwitchFiber, .-FenlowSwitchFiber
)");

// A new stack as FenlowSwitchFiber leaves one, returning into entry as if
// called (the stack 8 bytes past a 16-byte boundary).
void Prepare(Context& c, char* top, void (*entry)())
{
    auto* sp = reinterpret_cast<uint64_t*>(reinterpret_cast<uintptr_t>(top) & ~uintptr_t(15));
    *--sp = 0;                                     // entry's return address: none
    *--sp = reinterpret_cast<uint64_t>(entry);     // where the switch returns to
    for (int i = 0; i < 6; ++i)
        *--sp = 0;                                 // rbp, rbx, r12-r15
    *--sp = uint64_t(0x037F) << 32 | 0x1F80;       // the default x87 control word and MXCSR
    c.Sp = sp;
}

void Switch(Context& from, Context& to)
{
    FenlowSwitchFiber(&from.Sp, to.Sp);
}
#else
struct Context {
    ucontext_t U;
};

void Prepare(Context& c, char* top, void (*entry)())
{
    getcontext(&c.U);
    c.U.uc_stack.ss_sp = top - StackBytes;
    c.U.uc_stack.ss_size = StackBytes;
    c.U.uc_link = nullptr;
    makecontext(&c.U, entry, 0);
}

void Switch(Context& from, Context& to)
{
    swapcontext(&from.U, &to.U);
}
#endif

// AddressSanitizer follows the switches between the fiber host's stack and
// the fibers' (a stack's bounds, and the fake stack of the one left).
struct StackBounds {
    const void* Bottom = nullptr;
    size_t Size = 0;
};

#if FENLOW_ASAN
void StartSwitch(void** fakeStack, const StackBounds& to)
{
    __sanitizer_start_switch_fiber(fakeStack, to.Bottom, to.Size);
}
void FinishSwitch(void* fakeStack, StackBounds* from)
{
    __sanitizer_finish_switch_fiber(fakeStack, from ? &from->Bottom : nullptr, from ? &from->Size : nullptr);
}
#else
void StartSwitch(void**, const StackBounds&) {}
void FinishSwitch(void*, StackBounds*) {}
#endif

struct FiberState {
    Context Fiber;
    StackBounds Stack;
    void* FakeStack = nullptr;
    Context* Host = nullptr;      // the fiber host's loop, to switch back to
    StackBounds HostStack;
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
    FinishSwitch(nullptr, &StateOf(t)->HostStack);
    StateOf(t)->Entry();
    // Entry ends in EndFiber.
    std::abort();
}

}  // namespace

bool FibersWanted(TimeMode mode)
{
    if (mode != TimeMode::Virtual || FENLOW_TSAN)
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
    Prepare(f->Fiber, static_cast<char*>(f->Memory) + f->MemoryBytes, Trampoline);
    f->Stack.Bottom = static_cast<char*>(f->Memory) + page;
    f->Stack.Size = StackBytes;
#if FENLOW_ASAN
    // The leak checker looks for pointers on thread stacks, and a fiber's is
    // not one: what a live fiber's frames hold would count as leaked.
    __lsan_register_root_region(f->Stack.Bottom, f->Stack.Size);
#endif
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
    StartSwitch(&f->FakeStack, f->HostStack);
    Switch(f->Fiber, *f->Host);
    FinishSwitch(f->FakeStack, &f->HostStack);
}

void Scheduler::EndFiber(ThreadContext* self)
{
    FiberState* f = StateOf(self);
    f->Ended = true;
    StartSwitch(nullptr, f->HostStack);   // this stack is left for good
    Switch(f->Fiber, *f->Host);           // never run again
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
    Context loop;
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
            void* fakeStack = nullptr;
            StartSwitch(&fakeStack, f->Stack);
            Switch(loop, f->Fiber);
            FinishSwitch(fakeStack, nullptr);
            SaveFiberLocals(t);
            SetCurrentThread(nullptr);
            lock.lock();
            if (f->Ended) {
#if FENLOW_ASAN
                // Frames left on the stack keep their poisoned red zones.
                __asan_unpoison_memory_region(f->Stack.Bottom, f->Stack.Size);
                __lsan_unregister_root_region(f->Stack.Bottom, f->Stack.Size);
#endif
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
