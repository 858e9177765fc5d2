#include "machine/ownstack.h"

#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include <wdm/ke.h>

#include "machine/bugcheck.h"

#include "machine/sanitizer.h"

#if FENLOW_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if FENLOW_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace machine {
namespace {

#if FENLOW_ASAN || FENLOW_TSAN
constexpr size_t StackBytes = size_t(8) << 20;   // instrumented frames are larger
#else
constexpr size_t StackBytes = size_t(2) << 20;
#endif

struct OwnStack {
    ucontext_t Host;
    ucontext_t Routine;
    void (*Entry)(void*) = nullptr;
    void* Argument = nullptr;
    void* Memory = nullptr;     // guard page + stack
    size_t MemoryBytes = 0;
    const void* HostStackBottom = nullptr;
    size_t HostStackSize = 0;
    // ThreadSanitizer keeps a history per stack: the routine runs as a fiber
    // of its own, and every switch says which one runs next.
    void* HostFiber = nullptr;
    void* RoutineFiber = nullptr;
};

thread_local OwnStack* Active = nullptr;

[[noreturn]] void SwitchToHost(OwnStack* s)
{
#if FENLOW_ASAN
    // This stack is left for good: no fake stack to keep.
    __sanitizer_start_switch_fiber(nullptr, s->HostStackBottom, s->HostStackSize);
#endif
#if FENLOW_TSAN
    __tsan_switch_to_fiber(s->HostFiber, 0);
#endif
    setcontext(&s->Host);
    __builtin_trap();
}

void Trampoline()
{
    OwnStack* s = Active;
#if FENLOW_ASAN
    __sanitizer_finish_switch_fiber(nullptr, &s->HostStackBottom, &s->HostStackSize);
#endif
    s->Entry(s->Argument);
    SwitchToHost(s);
}

}  // namespace

void RunOnOwnStack(void (*entry)(void*), void* argument)
{
    if (Active)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "RunOnOwnStack nested");
    OwnStack s;
    s.Entry = entry;
    s.Argument = argument;
    size_t page = size_t(sysconf(_SC_PAGESIZE));
    s.MemoryBytes = StackBytes + page;
    s.Memory = mmap(nullptr, s.MemoryBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (s.Memory == MAP_FAILED)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "no memory for a thread stack");
    mprotect(s.Memory, page, PROT_NONE);   // the stack grows down onto the guard page
    char* stack = static_cast<char*>(s.Memory) + page;

    getcontext(&s.Routine);
    s.Routine.uc_stack.ss_sp = stack;
    s.Routine.uc_stack.ss_size = StackBytes;
    s.Routine.uc_link = nullptr;
    makecontext(&s.Routine, Trampoline, 0);

    Active = &s;
#if FENLOW_ASAN
    void* fakeStack = nullptr;
    __sanitizer_start_switch_fiber(&fakeStack, stack, StackBytes);
#endif
#if FENLOW_TSAN
    s.HostFiber = __tsan_get_current_fiber();
    s.RoutineFiber = __tsan_create_fiber(0);
    __tsan_switch_to_fiber(s.RoutineFiber, 0);
#endif
    swapcontext(&s.Host, &s.Routine);
#if FENLOW_TSAN
    __tsan_destroy_fiber(s.RoutineFiber);
#endif
#if FENLOW_ASAN
    __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
    // Frames left on the stack keep their poisoned red zones; clear them before
    // the memory can be handed out again.
    __asan_unpoison_memory_region(stack, StackBytes);
#endif
    Active = nullptr;
    munmap(s.Memory, s.MemoryBytes);
}

bool OnOwnStack()
{
    return Active != nullptr;
}

void ExitOwnStack()
{
    if (!Active)
        BugCheck(MANUALLY_INITIATED_CRASH, 0, 0, 0, 0, "ExitOwnStack outside RunOnOwnStack");
    SwitchToHost(Active);
}

}  // namespace machine
