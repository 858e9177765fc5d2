// System modules without an image ("kernel32.dll") and the logical
// processors of the machine.
#include "win32/sysmodules.h"

#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <sysinfoapi.h>

#include "machine/machine.h"
#include "rtl/unicode.h"
#include "win32/win32.h"

namespace win32 {
namespace {

// Far from every image base the loader hands out.
constexpr ULONG_PTR Kernel32Base = 0x7FFA00000000ull;

struct Export {
    const char* Name;
    FARPROC Address;
};

const Export Kernel32Exports[] = {
    {"GetLogicalProcessorInformation", reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&GetLogicalProcessorInformation))},
};

struct State {
    std::mutex Lock;
    std::set<std::string> Hidden;
    unsigned Cores = 0;
    unsigned Threads = 0;
    int FailCount = 0;
    DWORD FailError = 0;
};

State& S()
{
    static State* s = new State;
    return *s;
}

}  // namespace

HMODULE SystemModuleHandle(std::u16string_view name)
{
    if (rtl::EqualNoCase(name, u"kernel32.dll") || rtl::EqualNoCase(name, u"kernel32"))
        return reinterpret_cast<HMODULE>(Kernel32Base);
    return nullptr;
}

bool IsSystemModule(HMODULE module)
{
    return reinterpret_cast<ULONG_PTR>(module) == Kernel32Base;
}

FARPROC SystemModuleExport(HMODULE module, const char* name)
{
    if (!IsSystemModule(module) || name == nullptr)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(S().Lock);
        if (S().Hidden.count(name) != 0)
            return nullptr;
    }
    for (const Export& e : Kernel32Exports)
        if (std::strcmp(e.Name, name) == 0)
            return e.Address;
    return nullptr;
}

void HideSystemExport(const char* name)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    S().Hidden.insert(name);
}

void ClearSystemExportFaults()
{
    std::lock_guard<std::mutex> hold(S().Lock);
    S().Hidden.clear();
    S().FailCount = 0;
}

void SetProcessorTopology(unsigned cores, unsigned threadsPerCore)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    S().Cores = cores;
    S().Threads = threadsPerCore;
}

void FailNextProcessorQuery(DWORD error, int count)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    S().FailCount = count;
    S().FailError = error;
}

}  // namespace win32

extern "C" {

BOOL WINAPI GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION Buffer, PDWORD ReturnedLength)
{
    using namespace win32;
    if (ReturnedLength == nullptr)
        return FailWithError(ERROR_INVALID_PARAMETER);
    unsigned cores, threads;
    {
        std::lock_guard<std::mutex> hold(S().Lock);
        cores = S().Cores;
        threads = S().Threads;
    }
    if (cores == 0 || threads == 0) {
        machine::Machine* m = machine::Machine::Current();
        cores = m != nullptr ? m->Config().Processors : 1;
        threads = 1;
    }
    // One mask holds at most 64 logical processors, as in a processor group.
    while (cores * threads > 64 && cores > 1)
        --cores;
    std::vector<SYSTEM_LOGICAL_PROCESSOR_INFORMATION> records;
    ULONG_PTR all = 0;
    for (unsigned c = 0; c < cores; ++c) {
        SYSTEM_LOGICAL_PROCESSOR_INFORMATION r{};
        for (unsigned t = 0; t < threads; ++t)
            r.ProcessorMask |= ULONG_PTR(1) << (c * threads + t);
        r.Relationship = RelationProcessorCore;
        r.ProcessorCore.Flags = threads > 1 ? 1 : 0;
        all |= r.ProcessorMask;
        records.push_back(r);
    }
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION node{};
    node.ProcessorMask = all;
    node.Relationship = RelationNumaNode;
    records.push_back(node);
    SYSTEM_LOGICAL_PROCESSOR_INFORMATION package{};
    package.ProcessorMask = all;
    package.Relationship = RelationProcessorPackage;
    records.push_back(package);
    DWORD needed = static_cast<DWORD>(records.size() * sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION));
    if (Buffer == nullptr || *ReturnedLength < needed) {
        *ReturnedLength = needed;
        return FailWithError(ERROR_INSUFFICIENT_BUFFER);
    }
    {
        std::lock_guard<std::mutex> hold(S().Lock);
        if (S().FailCount > 0) {
            --S().FailCount;
            return FailWithError(S().FailError);
        }
    }
    std::memcpy(Buffer, records.data(), needed);
    *ReturnedLength = needed;
    return TRUE;
}

}  // extern "C"
