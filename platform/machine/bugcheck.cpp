#include "machine/bugcheck.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include <wdm/ke.h>

#include "machine/machine.h"
#include "machine/scheduler.h"
#include "machine/thread.h"

namespace machine {
namespace {

struct CodeName {
    ULONG Code;
    const char* Name;
};

constexpr CodeName CodeNames[] = {
    {APC_INDEX_MISMATCH, "APC_INDEX_MISMATCH"},
    {IRQL_NOT_GREATER_OR_EQUAL, "IRQL_NOT_GREATER_OR_EQUAL"},
    {IRQL_NOT_LESS_OR_EQUAL, "IRQL_NOT_LESS_OR_EQUAL"},
    {MAXIMUM_WAIT_OBJECTS_EXCEEDED, "MAXIMUM_WAIT_OBJECTS_EXCEEDED"},
    {SPIN_LOCK_ALREADY_OWNED, "SPIN_LOCK_ALREADY_OWNED"},
    {SPIN_LOCK_NOT_OWNED, "SPIN_LOCK_NOT_OWNED"},
    {THREAD_NOT_MUTEX_OWNER, "THREAD_NOT_MUTEX_OWNER"},
    {SYSTEM_EXIT_OWNED_MUTEX, "SYSTEM_EXIT_OWNED_MUTEX"},
    {KMODE_EXCEPTION_NOT_HANDLED, "KMODE_EXCEPTION_NOT_HANDLED"},
    {NO_MORE_IRP_STACK_LOCATIONS, "NO_MORE_IRP_STACK_LOCATIONS"},
    {MULTIPLE_IRP_COMPLETE_REQUESTS, "MULTIPLE_IRP_COMPLETE_REQUESTS"},
    {IRQL_GT_ZERO_AT_SYSTEM_SERVICE, "IRQL_GT_ZERO_AT_SYSTEM_SERVICE"},
    {INVALID_WORK_QUEUE_ITEM, "INVALID_WORK_QUEUE_ITEM"},
    {BAD_POOL_CALLER, "BAD_POOL_CALLER"},
    {DRIVER_VERIFIER_DETECTED_VIOLATION, "DRIVER_VERIFIER_DETECTED_VIOLATION"},
    {IRQL_UNEXPECTED_VALUE, "IRQL_UNEXPECTED_VALUE"},
    {DRIVER_VERIFIER_IOMANAGER_VIOLATION, "DRIVER_VERIFIER_IOMANAGER_VIOLATION"},
    {DRIVER_IRQL_NOT_LESS_OR_EQUAL, "DRIVER_IRQL_NOT_LESS_OR_EQUAL"},
    {WORKER_THREAD_RETURNED_AT_BAD_IRQL, "WORKER_THREAD_RETURNED_AT_BAD_IRQL"},
    {MANUALLY_INITIATED_CRASH, "MANUALLY_INITIATED_CRASH"},
    {WORKER_INVALID, "WORKER_INVALID"},
    {KERNEL_SECURITY_CHECK_FAILURE, "KERNEL_SECURITY_CHECK_FAILURE"},
    {THREAD_TERMINATE_HELD_MUTEX, "THREAD_TERMINATE_HELD_MUTEX"},
};

std::atomic<bool> Stopping{false};

}  // namespace

const char* BugCheckName(ULONG code)
{
    for (const CodeName& c : CodeNames)
        if (c.Code == code)
            return c.Name;
    return "";
}

void BugCheck(ULONG code, ULONG_PTR p1, ULONG_PTR p2, ULONG_PTR p3, ULONG_PTR p4, const char* format, ...)
{
    // A second bug check (another thread, or one raised while reporting) only stops.
    if (Stopping.exchange(true))
        std::abort();

    std::fprintf(stderr, "\n*** STOP: 0x%08X (0x%016llX, 0x%016llX, 0x%016llX, 0x%016llX) %s\n", code,
                 static_cast<unsigned long long>(p1), static_cast<unsigned long long>(p2),
                 static_cast<unsigned long long>(p3), static_cast<unsigned long long>(p4), BugCheckName(code));
    std::fprintf(stderr, "*** ");
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fprintf(stderr, "\n");

    const ThreadContext* t = CurrentThread();
    Machine* m = Machine::Current();
    std::fprintf(stderr, "*** thread \"%s\", IRQL %u, interrupt time %llu\n", t ? t->Name.c_str() : "(not a machine thread)",
                 t ? unsigned(t->Irql) : 0u, m ? static_cast<unsigned long long>(m->Sched().Now()) : 0ull);
    std::fflush(stderr);
    std::abort();
}

}  // namespace machine

extern "C" VOID KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR BugCheckParameter1, ULONG_PTR BugCheckParameter2,
                             ULONG_PTR BugCheckParameter3, ULONG_PTR BugCheckParameter4)
{
    machine::BugCheck(BugCheckCode, BugCheckParameter1, BugCheckParameter2, BugCheckParameter3, BugCheckParameter4,
                      "KeBugCheckEx");
}

extern "C" VOID KeBugCheck(ULONG BugCheckCode)
{
    machine::BugCheck(BugCheckCode, 0, 0, 0, 0, "KeBugCheck");
}
