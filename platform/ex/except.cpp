// Structured exceptions for kernel code that has no __try: SehTryExcept
// runs a routine under a guard, ExRaiseStatus leaves it for the innermost
// guard of the thread (setjmp and longjmp: nothing in the frames between
// runs, which is why a guarded routine may own nothing).
#include <csetjmp>

#include <wdm.h>

#include "ex/exutil.h"
#include "machine/thread.h"

namespace {

struct GuardFrame {
    std::jmp_buf Resume;
    GuardFrame* Outer;
    volatile NTSTATUS Raised;
};

thread_local GuardFrame* Innermost = nullptr;
// A machine thread's own: a fiber keeps its frames when another runs.
[[maybe_unused]] const bool InnermostIsFiberLocal =
    (machine::RegisterFiberLocal([] { return reinterpret_cast<void**>(&Innermost); }), true);

}  // namespace

extern "C" {

NTSTATUS SehTryExcept(PGUARDED_ROUTINE Routine, PVOID Context)
{
    GuardFrame frame;
    frame.Outer = Innermost;
    frame.Raised = STATUS_SUCCESS;
    Innermost = &frame;
    if (setjmp(frame.Resume) == 0) {
        Routine(Context);
        Innermost = frame.Outer;
        return STATUS_SUCCESS;
    }
    Innermost = frame.Outer;
    return frame.Raised;
}

VOID ExRaiseStatus(NTSTATUS Status)
{
    GuardFrame* frame = Innermost;
    if (frame == nullptr)
        ex::BugCheck(KMODE_EXCEPTION_NOT_HANDLED, static_cast<ULONG>(Status), 0, 0, 0, "ex",
                     "exception 0x%08X raised with no guard on the thread", static_cast<ULONG>(Status));
    frame->Raised = Status;
    std::longjmp(frame->Resume, 1);
}

}  // extern "C"
