// IRQL, critical regions and processor numbers.
#include "ke/irql.h"

#include "machine/bugcheck.h"
#include "machine/machine.h"
#include "machine/thread.h"

namespace ke {

KIRQL CurrentIrql()
{
    const machine::ThreadContext* t = machine::CurrentThread();
    return t ? t->Irql : PASSIVE_LEVEL;
}

void CheckIrqlAtMost(KIRQL level, const char* api)
{
    KIRQL irql = CurrentIrql();
    if (irql > level)
        machine::BugCheck(IRQL_NOT_LESS_OR_EQUAL, irql, level, 0, 0, "%s called at IRQL %u; allowed up to %u", api,
                          unsigned(irql), unsigned(level));
}

void CheckIrqlAtLeast(KIRQL level, const char* api)
{
    KIRQL irql = CurrentIrql();
    if (irql < level)
        machine::BugCheck(IRQL_NOT_GREATER_OR_EQUAL, irql, level, 0, 0, "%s called at IRQL %u; needs at least %u",
                          api, unsigned(irql), unsigned(level));
}

KIRQL RaiseIrql(KIRQL level, const char* api)
{
    machine::ThreadContext* t = machine::RequireCurrentThread(api);
    KIRQL old = t->Irql;
    if (level < old)
        machine::BugCheck(IRQL_NOT_GREATER_OR_EQUAL, old, level, 0, 0, "%s: raise from IRQL %u to the lower %u", api,
                          unsigned(old), unsigned(level));
    t->Irql = level;
    return old;
}

void LowerIrql(KIRQL level, const char* api)
{
    machine::ThreadContext* t = machine::RequireCurrentThread(api);
    if (level > t->Irql)
        machine::BugCheck(IRQL_NOT_LESS_OR_EQUAL, t->Irql, level, 0, 0, "%s: lower from IRQL %u to the higher %u",
                          api, unsigned(t->Irql), unsigned(level));
    if (level < DISPATCH_LEVEL && !t->SpinLocks.empty())
        machine::BugCheck(IRQL_NOT_LESS_OR_EQUAL, t->Irql, level, reinterpret_cast<ULONG_PTR>(t->SpinLocks.back()), 0,
                          "%s: lower to IRQL %u while holding spin lock %p", api, unsigned(level),
                          static_cast<void*>(t->SpinLocks.back()));
    t->Irql = level;
}

}  // namespace ke

extern "C" {

KIRQL KeGetCurrentIrql(VOID)
{
    return ke::CurrentIrql();
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql)
{
    *OldIrql = ke::RaiseIrql(NewIrql, "KeRaiseIrql");
}

VOID KeLowerIrql(KIRQL NewIrql)
{
    ke::LowerIrql(NewIrql, "KeLowerIrql");
}

KIRQL KeRaiseIrqlToDpcLevel(VOID)
{
    return ke::RaiseIrql(DISPATCH_LEVEL, "KeRaiseIrqlToDpcLevel");
}

VOID KeEnterCriticalRegion(VOID)
{
    ke::CheckIrqlAtMost(APC_LEVEL, "KeEnterCriticalRegion");
    ++machine::RequireCurrentThread("KeEnterCriticalRegion")->CriticalRegion;
}

VOID KeLeaveCriticalRegion(VOID)
{
    machine::ThreadContext* t = machine::RequireCurrentThread("KeLeaveCriticalRegion");
    if (t->CriticalRegion <= 0)
        machine::BugCheck(APC_INDEX_MISMATCH, 0, t->CriticalRegion, 0, 0,
                          "KeLeaveCriticalRegion without KeEnterCriticalRegion");
    --t->CriticalRegion;
}

BOOLEAN KeAreApcsDisabled(VOID)
{
    const machine::ThreadContext* t = machine::CurrentThread();
    return t && (t->CriticalRegion > 0 || t->Irql >= APC_LEVEL);
}

ULONG KeGetCurrentProcessorNumber(VOID)
{
    const machine::ThreadContext* t = machine::CurrentThread();
    return t ? t->Processor : 0;
}

ULONG KeGetCurrentProcessorNumberEx(PPROCESSOR_NUMBER ProcNumber)
{
    ULONG n = KeGetCurrentProcessorNumber();
    if (ProcNumber) {
        ProcNumber->Group = 0;
        ProcNumber->Number = static_cast<UCHAR>(n);
        ProcNumber->Reserved = 0;
    }
    return n;
}

ULONG KeQueryActiveProcessorCount(PKAFFINITY ActiveProcessors)
{
    machine::Machine* m = machine::Machine::Current();
    ULONG n = m ? m->Config().Processors : 1;
    if (ActiveProcessors)
        *ActiveProcessors = n >= sizeof(KAFFINITY) * 8 ? ~KAFFINITY(0) : (KAFFINITY(1) << n) - 1;
    return n;
}

ULONG KeQueryActiveProcessorCountEx(USHORT GroupNumber)
{
    return GroupNumber == 0 || GroupNumber == 0xFFFF ? KeQueryActiveProcessorCount(nullptr) : 0;
}

}  // extern "C"
