// Handle tables and processes.
#include <algorithm>
#include <cinttypes>
#include <new>

#include "ke/irql.h"
#include "ex/exutil.h"
#include "ke/dispatcher.h"
#include "machine/machine.h"
#include "machine/thread.h"
#include "ob/obinternal.h"

namespace ob {
namespace {

constexpr size_t MaxHandlesPerProcess = size_t(1) << 20;
constexpr ACCESS_MASK ProcessVmRead = 0x0010;
constexpr ACCESS_MASK ProcessQueryInformation = 0x0400;
constexpr ACCESS_MASK ProcessAllAccess = STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | SPECIFIC_RIGHTS_ALL;

void DeleteProcess(void* body)
{
    auto* process = static_cast<_EPROCESS*>(body);
    delete process->Handles;
    process->~_EPROCESS();
}

bool ConfigureProcessType()
{
    TypeInfo info;
    info.Delete = DeleteProcess;
    info.Mapping = {STANDARD_RIGHTS_READ | ProcessVmRead | ProcessQueryInformation, STANDARD_RIGHTS_WRITE,
                    STANDARD_RIGHTS_EXECUTE | SYNCHRONIZE, ProcessAllAccess};
    ConfigureType(*PsProcessType, info);
    return true;
}

const bool ProcessTypeConfigured = ConfigureProcessType();

PEPROCESS NewProcess(std::string_view imageName, ULONG id, ULONG session, uint64_t addressSpace)
{
    void* body = nullptr;
    NTSTATUS status = CreateObject(*PsProcessType, sizeof(_EPROCESS), std::u16string_view(), &body, [&](void* b) {
        auto* p = new (b) _EPROCESS{};
        ke::InitializeHeader(&p->Header, ProcessObject, sizeof(_EPROCESS), 0);
        p->ImageName = std::string(imageName);
        p->UniqueProcessId = id;
        p->SessionId = session;
        p->AddressSpaceId = addressSpace;
        p->Handles = new HandleTable;
        p->ExitStatus = STATUS_PENDING;
    });
    if (!NT_SUCCESS(status))
        ex::BugCheck(MANUALLY_INITIATED_CRASH, status, 0, 0, 0, "ob", "cannot create process \"%.*s\"",
                     static_cast<int>(imageName.size()), imageName.data());
    return static_cast<PEPROCESS>(body);
}

PEPROCESS ProvideSystemProcess()
{
    return SystemProcess();
}

// PsGetCurrentProcess finds the system process through this from the start,
// before the object manager's turn at machine start.
const bool ProviderInstalled = (machine::SetSystemProcessProvider(ProvideSystemProcess), true);

HandleInfo InfoOf(ULONG_PTR value, const HandleEntry& e)
{
    return HandleInfo{reinterpret_cast<HANDLE>(value), e.Access, TypeName(e.Object->Type), e.Object->Name};
}

// The table a handle value belongs to: the system table for kernel handles,
// else the current process's.
PEPROCESS OwnerOf(HANDLE handle)
{
    return IsKernelHandle(handle) ? SystemProcess() : CurrentProcess();
}

}  // namespace

PEPROCESS SystemProcess()
{
    State& s = S();
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        if (s.System != nullptr)
            return s.System;
    }
    PEPROCESS system = NewProcess("System", machine::SystemProcessId, 0, 0);
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        if (s.System == nullptr) {
            s.System = system;
            system = nullptr;
        }
    }
    if (system != nullptr)      // another thread made it first
        ObfDereferenceObject(system);
    std::lock_guard<std::mutex> hold(s.Lock);
    return s.System;
}

PEPROCESS CurrentProcess()
{
    machine::ThreadContext* t = machine::CurrentThread();
    if (t != nullptr && t->Process != nullptr)
        return t->Process;
    return SystemProcess();
}

constexpr size_t MaxProcessNotifyRoutines = 64;

// The process callouts, in the context of process (attached when the caller
// runs in another one).
void CallProcessNotify(PEPROCESS process, BOOLEAN create)
{
    std::vector<PCREATE_PROCESS_NOTIFY_ROUTINE> routines;
    {
        std::lock_guard<std::mutex> hold(S().Lock);
        routines = S().ProcessNotify;
    }
    if (routines.empty())
        return;
    HANDLE parent = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->ParentProcessId));
    HANDLE id = reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(process->UniqueProcessId));
    bool attach = machine::CurrentThread() != nullptr && CurrentProcess() != process;
    KAPC_STATE state;
    if (attach)
        KeStackAttachProcess(reinterpret_cast<PRKPROCESS>(process), &state);
    for (PCREATE_PROCESS_NOTIFY_ROUTINE routine : routines)
        routine(parent, id, create);
    if (attach)
        KeUnstackDetachProcess(&state);
}

PEPROCESS CreateProcess(std::string_view imageName)
{
    ULONG id;
    uint64_t addressSpace;
    {
        State& s = S();
        std::lock_guard<std::mutex> hold(s.Lock);
        id = s.NextProcessId;
        s.NextProcessId += 4;
        addressSpace = s.NextAddressSpace++;
    }
    PEPROCESS process = NewProcess(imageName, id, 1, addressSpace);
    process->ParentProcessId = CurrentProcess()->UniqueProcessId;
    State& s = S();
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        s.Processes[id] = process;
    }
    CallProcessNotify(process, TRUE);
    return process;
}

size_t DestroyProcess(PEPROCESS process, NTSTATUS exitStatus)
{
    State& s = S();
    std::map<ULONG_PTR, HandleEntry> entries;
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        if (process->Exiting.exchange(true))
            return 0;
        process->ExitStatus = exitStatus;
    }
    // Before the handles close and the address space goes, as the platform
    // calls them when the last thread exits.
    if (process != SystemProcess())
        CallProcessNotify(process, FALSE);
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        entries.swap(process->Handles->Entries);
        s.Processes.erase(process->UniqueProcessId);
        if (process == s.System)
            s.System = nullptr;
    }
    // Close in creation order, as a process's rundown does.
    for (auto& [value, e] : entries) {
        LONG_PTR remaining;
        {
            std::lock_guard<std::mutex> hold(s.Lock);
            remaining = HandleClosedLocked(e.Object);
        }
        RunCloseProcedure(e.Object, process, remaining);
        DereferenceHeader(e.Object);
    }
    std::vector<void (*)(PEPROCESS, void*)> cleanups;
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        cleanups = s.SlotCleanups;
    }
    for (size_t i = 0; i < cleanups.size(); ++i) {
        void* value = process->Slots[i];
        process->Slots[i] = nullptr;
        if (value != nullptr && cleanups[i] != nullptr)
            cleanups[i](process, value);
    }
    // Waiters on the process (a parent's wait for its child) are released.
    if (machine::Machine::Current() != nullptr)
        ke::SetSignalState(&process->Header, 1);
    else
        process->Header.SignalState = 1;
    ObfDereferenceObject(process);
    return entries.size();
}

PEPROCESS FindProcess(ULONG processId)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (s.System != nullptr && processId == s.System->UniqueProcessId)
        return s.System;
    auto it = s.Processes.find(processId);
    return it == s.Processes.end() ? nullptr : it->second;
}

std::vector<PEPROCESS> Processes()
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    std::vector<PEPROCESS> out;
    for (auto& [id, p] : s.Processes)
        out.push_back(p);
    return out;
}

size_t InheritHandles(PEPROCESS parent, PEPROCESS child)
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    HandleTable& to = *child->Handles;
    size_t n = 0;
    for (const auto& [value, e] : parent->Handles->Entries) {
        if (!(e.Attributes & OBJ_INHERIT))
            continue;
        ReferenceHeader(e.Object);
        HandleOpenedLocked(e.Object);
        to.Entries.emplace(value, e);
        to.NextIndex = std::max(to.NextIndex, value / 4 + 1);
        ++n;
    }
    return n;
}

NTSTATUS SetHandleAttributes(PEPROCESS process, HANDLE handle, ULONG mask, ULONG attributes)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    auto it = process->Handles->Entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->Handles->Entries.end())
        return STATUS_INVALID_HANDLE;
    it->second.Attributes = (it->second.Attributes & ~mask) | (attributes & mask);
    return STATUS_SUCCESS;
}

NTSTATUS GetHandleAttributes(PEPROCESS process, HANDLE handle, ULONG* attributes)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    auto it = process->Handles->Entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->Handles->Entries.end())
        return STATUS_INVALID_HANDLE;
    *attributes = it->second.Attributes;
    return STATUS_SUCCESS;
}

size_t HandleCount(PEPROCESS process)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    return process->Handles->Entries.size();
}

std::vector<HandleInfo> Handles(PEPROCESS process)
{
    std::lock_guard<std::mutex> hold(S().Lock);
    std::vector<HandleInfo> out;
    for (const auto& [value, e] : process->Handles->Entries)
        out.push_back(InfoOf(value, e));
    return out;
}

size_t RegisterProcessSlot(void (*cleanup)(PEPROCESS process, void* value))
{
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (s.SlotCleanups.size() >= MaxProcessSlots)
        ex::BugCheck(MANUALLY_INITIATED_CRASH, s.SlotCleanups.size(), 0, 0, 0, "ob",
                     "more than %zu process slots registered", MaxProcessSlots);
    s.SlotCleanups.push_back(cleanup);
    return s.SlotCleanups.size() - 1;
}

// ---------------------------------------------------------------------------
// Handles

NTSTATUS InsertHandle(void* body, ACCESS_MASK access, bool kernelHandle, HANDLE* out)
{
    return InsertHandle(kernelHandle ? SystemProcess() : CurrentProcess(), body, access,
                        kernelHandle ? OBJ_KERNEL_HANDLE : 0, out);
}

NTSTATUS InsertHandle(PEPROCESS process, void* body, ACCESS_MASK access, ULONG attributes, HANDLE* out)
{
    if (out == nullptr)
        return STATUS_INVALID_PARAMETER;
    *out = nullptr;
    ObjectHeader* h = HeaderOf(body, "InsertHandle");
    bool kernel = (attributes & OBJ_KERNEL_HANDLE) != 0;
    if (kernel)
        process = SystemProcess();
    ACCESS_MASK granted = MapGenericAccess(h->Type, access);
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (process->Exiting.load())
        return STATUS_PROCESS_IS_TERMINATING;
    HandleTable& table = *process->Handles;
    if (table.Entries.size() >= MaxHandlesPerProcess)
        return STATUS_INSUFFICIENT_RESOURCES;
    ULONG_PTR value = table.NextIndex * 4;
    if (kernel)
        value |= KernelHandleBits;
    // The entry first: a table that cannot grow fails with nothing counted.
    try {
        table.Entries.emplace(value, HandleEntry{h, granted, attributes});
    } catch (const std::bad_alloc&) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    ++table.NextIndex;
    ReferenceHeader(h);
    HandleOpenedLocked(h);
    *out = reinterpret_cast<HANDLE>(value);
    return STATUS_SUCCESS;
}

NTSTATUS ReferenceByHandle(HANDLE handle, ACCESS_MASK desiredAccess, POBJECT_TYPE type, KPROCESSOR_MODE mode,
                           void** body, POBJECT_HANDLE_INFORMATION info)
{
    if (body == nullptr)
        return STATUS_INVALID_PARAMETER;
    *body = nullptr;
    if (handle == NtCurrentProcess()) {
        if (type != nullptr && type != *PsProcessType)
            return STATUS_OBJECT_TYPE_MISMATCH;
        PEPROCESS process = CurrentProcess();
        ObfReferenceObject(process);
        *body = process;
        if (info != nullptr)
            *info = OBJECT_HANDLE_INFORMATION{0, ProcessAllAccess};
        return STATUS_SUCCESS;
    }
    if (IsKernelHandle(handle) && mode != KernelMode)
        return STATUS_INVALID_HANDLE;
    PEPROCESS process = OwnerOf(handle);
    State& s = S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = process->Handles->Entries.find(reinterpret_cast<ULONG_PTR>(handle));
    if (it == process->Handles->Entries.end())
        return STATUS_INVALID_HANDLE;
    const HandleEntry& e = it->second;
    if (type != nullptr && e.Object->Type != type)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (mode != KernelMode) {
        ACCESS_MASK wanted = MapGenericAccess(e.Object->Type, desiredAccess);
        if ((e.Access & wanted) != wanted)
            return STATUS_ACCESS_DENIED;
    }
    ReferenceHeader(e.Object);
    *body = BodyOf(e.Object);
    if (info != nullptr)
        *info = OBJECT_HANDLE_INFORMATION{e.Attributes & OBJ_INHERIT, e.Access};
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandleIn(PEPROCESS process, HANDLE handle)
{
    State& s = S();
    HandleEntry e;
    LONG_PTR remaining;
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        auto it = process->Handles->Entries.find(reinterpret_cast<ULONG_PTR>(handle));
        if (it == process->Handles->Entries.end())
            return STATUS_INVALID_HANDLE;
        e = it->second;
        process->Handles->Entries.erase(it);
        remaining = HandleClosedLocked(e.Object);
    }
    RunCloseProcedure(e.Object, process, remaining);
    DereferenceHeader(e.Object);
    return STATUS_SUCCESS;
}

NTSTATUS CloseHandle(HANDLE handle, KPROCESSOR_MODE mode)
{
    if (IsKernelHandle(handle) && mode != KernelMode)
        return STATUS_INVALID_HANDLE;
    return CloseHandleIn(OwnerOf(handle), handle);
}

// ---------------------------------------------------------------------------
// Machine start and shutdown

void Start()
{
    SystemProcess();
}

void Stop()
{
    for (PEPROCESS p : Processes()) {
        size_t open = HandleCount(p);
        if (open != 0)
            ex::Diagnostic("ob", "process %" PRIu32 " \"%s\" still running at shutdown; closing its %zu handle(s)",
                           p->UniqueProcessId, p->ImageName.c_str(), open);
        DestroyProcess(p, STATUS_PROCESS_IS_TERMINATING);
    }
    PEPROCESS system;
    {
        std::lock_guard<std::mutex> hold(S().Lock);
        system = S().System;
    }
    std::vector<HandleInfo> leaks;
    if (system != nullptr) {
        leaks = Handles(system);
        if (!leaks.empty()) {
            ex::Diagnostic("ob", "%zu kernel handle(s) still open at shutdown:", leaks.size());
            for (const HandleInfo& h : leaks)
                ex::Diagnostic("ob", "  leak: handle %p, %s \"%s\"", h.Handle, h.TypeName.c_str(),
                               ex::Narrow(h.ObjectName).c_str());
        }
        DestroyProcess(system);
    }
    std::lock_guard<std::mutex> hold(S().Lock);
    S().LastLeaks = std::move(leaks);
    // Routines of drivers that are gone with the machine.
    S().ProcessNotify.clear();
}

const std::vector<HandleInfo>& LastKernelHandleLeaks()
{
    return S().LastLeaks;
}

}  // namespace ob

extern "C" {

NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID* Object,
                                   POBJECT_HANDLE_INFORMATION HandleInformation)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "ObReferenceObjectByHandle");
    return ob::ReferenceByHandle(Handle, DesiredAccess, ObjectType, AccessMode, Object, HandleInformation);
}

NTSTATUS ObOpenObjectByPointer(PVOID Object, ULONG HandleAttributes, PACCESS_STATE PassedAccessState,
                               ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode,
                               PHANDLE Handle)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "ObOpenObjectByPointer");
    UNREFERENCED_PARAMETER(PassedAccessState);
    if (Handle == nullptr || Object == nullptr)
        return STATUS_INVALID_PARAMETER;
    if (ObjectType != nullptr && ObGetObjectType(Object) != ObjectType)
        return STATUS_OBJECT_TYPE_MISMATCH;
    if (AccessMode != KernelMode)
        HandleAttributes &= ~static_cast<ULONG>(OBJ_KERNEL_HANDLE);
    return ob::InsertHandle(ob::CurrentProcess(), Object, DesiredAccess, HandleAttributes, Handle);
}

HANDLE PsGetProcessId(PEPROCESS Process)
{
    return reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(Process->UniqueProcessId));
}

HANDLE PsGetCurrentProcessId(VOID)
{
    return PsGetProcessId(ob::CurrentProcess());
}

NTSTATUS PsSetCreateProcessNotifyRoutine(PCREATE_PROCESS_NOTIFY_ROUTINE NotifyRoutine, BOOLEAN Remove)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "PsSetCreateProcessNotifyRoutine");
    if (NotifyRoutine == nullptr)
        return STATUS_INVALID_PARAMETER;
    ob::State& s = ob::S();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = std::find(s.ProcessNotify.begin(), s.ProcessNotify.end(), NotifyRoutine);
    if (Remove) {
        if (it == s.ProcessNotify.end())
            return STATUS_INVALID_PARAMETER;
        s.ProcessNotify.erase(it);
        return STATUS_SUCCESS;
    }
    if (it != s.ProcessNotify.end() || s.ProcessNotify.size() >= ob::MaxProcessNotifyRoutines)
        return STATUS_INVALID_PARAMETER;
    s.ProcessNotify.push_back(NotifyRoutine);
    return STATUS_SUCCESS;
}

NTSTATUS ZwClose(HANDLE Handle)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwClose");
    return ob::CloseHandle(Handle, KernelMode);
}

NTSTATUS NtClose(HANDLE Handle)
{
    return ob::CloseHandle(Handle, KernelMode);
}

NTSTATUS ZwDuplicateObject(HANDLE SourceProcessHandle, HANDLE SourceHandle, HANDLE TargetProcessHandle,
                           PHANDLE TargetHandle, ACCESS_MASK DesiredAccess, ULONG HandleAttributes, ULONG Options)
{
    ke::CheckIrqlAtMost(PASSIVE_LEVEL, "ZwDuplicateObject");
    PVOID sourceProcess = nullptr;
    NTSTATUS status =
        ob::ReferenceByHandle(SourceProcessHandle, 0, *PsProcessType, KernelMode, &sourceProcess, nullptr);
    if (!NT_SUCCESS(status))
        return status;
    PEPROCESS source = static_cast<PEPROCESS>(sourceProcess);
    PEPROCESS target = nullptr;
    if (TargetHandle != nullptr) {
        PVOID targetProcess = nullptr;
        status = ob::ReferenceByHandle(TargetProcessHandle, 0, *PsProcessType, KernelMode, &targetProcess, nullptr);
        if (!NT_SUCCESS(status)) {
            ObfDereferenceObject(source);
            return status;
        }
        target = static_cast<PEPROCESS>(targetProcess);
    }

    ob::State& s = ob::S();
    PEPROCESS owner = ob::IsKernelHandle(SourceHandle) ? ob::SystemProcess() : source;
    ob::HandleEntry e{};
    {
        std::lock_guard<std::mutex> hold(s.Lock);
        auto it = owner->Handles->Entries.find(reinterpret_cast<ULONG_PTR>(SourceHandle));
        if (it == owner->Handles->Entries.end()) {
            status = STATUS_INVALID_HANDLE;
        } else {
            e = it->second;
            ob::ReferenceHeader(e.Object);
        }
    }
    if (NT_SUCCESS(status) && target != nullptr) {
        ACCESS_MASK access = (Options & DUPLICATE_SAME_ACCESS) ? e.Access : DesiredAccess;
        ULONG attributes = (Options & DUPLICATE_SAME_ATTRIBUTES) ? e.Attributes : HandleAttributes;
        status = ob::InsertHandle(target, ob::BodyOf(e.Object), access, attributes, TargetHandle);
    }
    if (e.Object != nullptr) {
        if (Options & DUPLICATE_CLOSE_SOURCE)
            ob::CloseHandleIn(owner, SourceHandle);
        ob::DereferenceHeader(e.Object);
    }
    if (target != nullptr)
        ObfDereferenceObject(target);
    ObfDereferenceObject(source);
    return status;
}

}  // extern "C"

namespace {

// After the registry (which keeps no handles) and before nothing else: the
// object manager's shutdown closes the handles left open, whose close and
// delete procedures may still reach the registry; the pool reports after it.
constexpr int ObjectManagerOrder = machine::ServicesOrder - 800;

void StartObjectManager(machine::Machine&)
{
    ob::Start();
}

void StopObjectManager(machine::Machine&)
{
    ob::Stop();
}

const bool Registered = (machine::RegisterSubsystem(ObjectManagerOrder, StartObjectManager, StopObjectManager), true);

}  // namespace
