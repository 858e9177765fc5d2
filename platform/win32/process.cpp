// Programs: CreateProcessW loads a program module into a new process and
// runs its wWinMain on the process's main thread; the process ends when
// wWinMain returns. Also the command line, OpenProcess, exit codes and the
// process image name.
#include <mutex>

#include "ex/exutil.h"
#include "machine/machine.h"
#include "ob/object.h"
#include "ob/process.h"
#include "win32/modules.h"
#include "win32/process.h"
#include "win32/win32.h"

namespace win32 {
namespace {

constexpr int ProcessOrder = machine::ServicesOrder + 53;
constexpr DWORD KnownFlags = DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS | CREATE_SUSPENDED | DETACHED_PROCESS |
                             CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS | IDLE_PRIORITY_CLASS |
                             HIGH_PRIORITY_CLASS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT |
                             BELOW_NORMAL_PRIORITY_CLASS | ABOVE_NORMAL_PRIORITY_CLASS | CREATE_NO_WINDOW;
constexpr DWORD UnsupportedFlags = DEBUG_PROCESS | DEBUG_ONLY_THIS_PROCESS;

typedef int(WINAPI* WinMainRoutine)(HINSTANCE, HINSTANCE, LPWSTR, int);

// What a process knows of its start, in its slot.
struct ProgramInfo {
    std::u16string CommandLine;
    std::u16string ImagePath;       // canonical "C:\..." of the program; empty for other processes
};

struct Programs {
    std::mutex Lock;
    bool SlotRegistered = false;
    size_t Slot = 0;
    std::vector<ProcessStart> Starts;
};

Programs& P()
{
    static Programs* p = new Programs;
    return *p;
}

void FreeInfo(PEPROCESS, void* value)
{
    delete static_cast<ProgramInfo*>(value);
}

size_t SlotIndex()
{
    Programs& p = P();
    std::lock_guard<std::mutex> hold(p.Lock);
    if (!p.SlotRegistered) {
        p.Slot = ob::RegisterProcessSlot(FreeInfo);
        p.SlotRegistered = true;
    }
    return p.Slot;
}

ProgramInfo* InfoOf(PEPROCESS process)
{
    void*& slot = process->Slots[SlotIndex()];
    if (slot == nullptr) {
        auto* info = new ProgramInfo;
        info->CommandLine = ex::Widen(process->ImageName);
        slot = info;
    }
    return static_cast<ProgramInfo*>(slot);
}

void Boot(machine::Machine&)
{
    SlotIndex();
    std::lock_guard<std::mutex> hold(P().Lock);
    P().Starts.clear();
}

const bool Registered = (machine::RegisterSubsystem(ProcessOrder, Boot, nullptr), true);

// The program's token of a command line, as the platform's loader reads it:
// quoted up to the closing quote, else up to the first blank.
std::u16string FirstToken(std::u16string_view line, size_t* end)
{
    size_t i = 0;
    while (i < line.size() && (line[i] == u' ' || line[i] == u'\t'))
        ++i;
    std::u16string token;
    if (i < line.size() && line[i] == u'"') {
        size_t close = line.find(u'"', i + 1);
        token = std::u16string(line.substr(i + 1, close == std::u16string_view::npos ? std::u16string_view::npos
                                                                                     : close - i - 1));
        i = close == std::u16string_view::npos ? line.size() : close + 1;
    } else {
        size_t stop = i;
        while (stop < line.size() && line[stop] != u' ' && line[stop] != u'\t')
            ++stop;
        token = std::u16string(line.substr(i, stop - i));
        i = stop;
    }
    *end = i;
    return token;
}

// What wWinMain gets: the command line after the program's token.
std::u16string CommandTail(std::u16string_view line)
{
    size_t end = 0;
    FirstToken(line, &end);
    while (end < line.size() && (line[end] == u' ' || line[end] == u'\t'))
        ++end;
    return std::u16string(line.substr(end));
}

struct MainStart {
    PEPROCESS Process;
    WinMainRoutine Entry;
    HINSTANCE Instance;
    std::u16string Tail;
    int Show;
};

DWORD WINAPI MainThread(LPVOID parameter)
{
    auto* start = static_cast<MainStart*>(parameter);
    int code = start->Entry(start->Instance, nullptr, start->Tail.data(), start->Show);
    PEPROCESS process = start->Process;
    delete start;
    // The end of wWinMain ends the process, as the runtime's ExitProcess does.
    ob::DestroyProcess(process, NTSTATUS(code));
    return DWORD(code);
}

void Record(const ProcessStart& start)
{
    std::lock_guard<std::mutex> hold(P().Lock);
    P().Starts.push_back(start);
}

BOOL Refuse(ProcessStart start, DWORD error)
{
    start.Error = error;
    Record(start);
    SetLastError(error);
    return FALSE;
}

}  // namespace

std::vector<ProcessStart> ProcessStarts()
{
    std::lock_guard<std::mutex> hold(P().Lock);
    return P().Starts;
}

}  // namespace win32

extern "C" {

BOOL WINAPI CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                           LPSECURITY_ATTRIBUTES lpProcessAttributes, LPSECURITY_ATTRIBUTES lpThreadAttributes,
                           BOOL bInheritHandles, DWORD dwCreationFlags, LPVOID lpEnvironment,
                           LPCWSTR lpCurrentDirectory, LPSTARTUPINFOW lpStartupInfo,
                           LPPROCESS_INFORMATION lpProcessInformation)
{
    using namespace win32;
    ProcessStart record{lpApplicationName ? std::u16string(lpApplicationName) : std::u16string(),
                        lpCommandLine ? std::u16string(lpCommandLine)
                                      : (lpApplicationName ? std::u16string(lpApplicationName) : std::u16string()),
                        dwCreationFlags, ERROR_SUCCESS, 0};
    if (lpStartupInfo == nullptr || lpProcessInformation == nullptr ||
        (lpApplicationName == nullptr && lpCommandLine == nullptr) || (dwCreationFlags & ~KnownFlags) != 0)
        return Refuse(record, ERROR_INVALID_PARAMETER);
    if (dwCreationFlags & UnsupportedFlags)
        return Refuse(record, ERROR_NOT_SUPPORTED);
    size_t end = 0;
    std::u16string image = lpApplicationName ? std::u16string(lpApplicationName) : FirstToken(record.CommandLine, &end);
    std::u16string path = CanonicalPath(image);
    if (path.empty())
        return Refuse(record, ERROR_PATH_NOT_FOUND);
    std::error_code ec;
    std::filesystem::path host = HostPathOf(path);
    if (host.empty() || !std::filesystem::is_regular_file(host, ec))
        return Refuse(record, ERROR_FILE_NOT_FOUND);

    PEPROCESS parent = ob::CurrentProcess();
    std::u16string fileName = path.substr(path.find_last_of(u'\\') + 1);
    PEPROCESS process = ob::CreateProcess(ex::Narrow(fileName));
    // Inherited handles are there before the child's first thread runs.
    if (bInheritHandles)
        ob::InheritHandles(parent, process);
    ProgramInfo* info = InfoOf(process);
    info->CommandLine = record.CommandLine;
    info->ImagePath = path;

    HANDLE childThread = nullptr;
    DWORD threadId = 0;
    DWORD error = ERROR_SUCCESS;
    {
        // The loader maps the program into the new process, as the platform's
        // does before the process's first thread runs.
        ProcessScope scope(process);
        HMODULE module = LoadLibraryW(path.c_str());
        FARPROC entry = module != nullptr ? GetProcAddress(module, "wWinMain") : nullptr;
        if (module == nullptr) {
            error = GetLastError() == ERROR_MOD_NOT_FOUND ? ERROR_FILE_NOT_FOUND : ERROR_BAD_EXE_FORMAT;
        } else if (entry == nullptr) {
            error = ERROR_BAD_EXE_FORMAT;
        } else {
            SetProgramModule(process, module);
            int show = (lpStartupInfo->dwFlags & STARTF_USESHOWWINDOW) ? lpStartupInfo->wShowWindow : SW_SHOWDEFAULT;
            auto* start = new MainStart{process, reinterpret_cast<WinMainRoutine>(reinterpret_cast<void*>(entry)),
                                        reinterpret_cast<HINSTANCE>(module), CommandTail(record.CommandLine), show};
            childThread = CreateThread(nullptr, 0, MainThread, start, CREATE_SUSPENDED, &threadId);
            if (childThread == nullptr) {
                error = GetLastError();
                delete start;
            }
        }
    }
    if (error != ERROR_SUCCESS) {
        ob::DestroyProcess(process, STATUS_UNSUCCESSFUL);
        return Refuse(record, error);
    }
    // The caller's handles to the new process and its main thread.
    void* threadObject = nullptr;
    {
        ProcessScope scope(process);
        ob::ReferenceByHandle(childThread, 0, *PsThreadType, KernelMode, &threadObject);
        ob::CloseHandle(childThread, UserMode);
    }
    ULONG inherit = bInheritHandles ? OBJ_INHERIT : 0;
    HANDLE hProcess = nullptr, hThread = nullptr;
    ob::InsertHandle(parent, process, PROCESS_ALL_ACCESS, inherit, &hProcess);
    ob::InsertHandle(parent, threadObject, THREAD_ALL_ACCESS, inherit, &hThread);
    if (!(dwCreationFlags & CREATE_SUSPENDED))
        ResumeThread(hThread);
    ObfDereferenceObject(threadObject);
    *lpProcessInformation = PROCESS_INFORMATION{hProcess, hThread, process->UniqueProcessId, threadId};
    record.ProcessId = process->UniqueProcessId;
    Record(record);
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                            LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwOptions)
{
    if (lpTargetHandle != nullptr)
        *lpTargetHandle = nullptr;
    if ((dwOptions & ~static_cast<DWORD>(DUPLICATE_CLOSE_SOURCE | DUPLICATE_SAME_ACCESS)) != 0)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    // User mode names its own handles only, and needs the right to take
    // handles out of (and put them into) each process it names.
    if (ob::IsKernelHandle(hSourceHandle))
        return win32::FailWithError(ERROR_INVALID_HANDLE);
    for (HANDLE process : {hSourceProcessHandle, hTargetProcessHandle}) {
        if (process == GetCurrentProcess() || (process == hTargetProcessHandle && lpTargetHandle == nullptr))
            continue;
        PVOID object = nullptr;
        NTSTATUS status = ob::ReferenceByHandle(process, PROCESS_DUP_HANDLE, *PsProcessType, UserMode, &object);
        if (!NT_SUCCESS(status))
            return win32::FailWith(status);
        ObfDereferenceObject(object);
    }
    NTSTATUS status =
        ZwDuplicateObject(hSourceProcessHandle, hSourceHandle, lpTargetHandle ? hTargetProcessHandle : nullptr,
                          lpTargetHandle, dwDesiredAccess, bInheritHandle ? OBJ_INHERIT : 0, dwOptions);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

BOOL WINAPI SetHandleInformation(HANDLE hObject, DWORD dwMask, DWORD dwFlags)
{
    ULONG mask = ((dwMask & HANDLE_FLAG_INHERIT) ? OBJ_INHERIT : 0) |
                 ((dwMask & HANDLE_FLAG_PROTECT_FROM_CLOSE) ? OBJ_PROTECT_CLOSE : 0);
    ULONG attributes = ((dwFlags & HANDLE_FLAG_INHERIT) ? OBJ_INHERIT : 0) |
                       ((dwFlags & HANDLE_FLAG_PROTECT_FROM_CLOSE) ? OBJ_PROTECT_CLOSE : 0);
    if (ob::IsKernelHandle(hObject))
        return win32::FailWithError(ERROR_INVALID_HANDLE);
    NTSTATUS status = ob::SetHandleAttributes(ob::CurrentProcess(), hObject, mask, attributes);
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

BOOL WINAPI GetHandleInformation(HANDLE hObject, LPDWORD lpdwFlags)
{
    ULONG attributes = 0;
    if (lpdwFlags == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (ob::IsKernelHandle(hObject))
        return win32::FailWithError(ERROR_INVALID_HANDLE);
    NTSTATUS status = ob::GetHandleAttributes(ob::CurrentProcess(), hObject, &attributes);
    if (!NT_SUCCESS(status))
        return win32::FailWith(status);
    *lpdwFlags = ((attributes & OBJ_INHERIT) ? HANDLE_FLAG_INHERIT : 0) |
                 ((attributes & OBJ_PROTECT_CLOSE) ? HANDLE_FLAG_PROTECT_FROM_CLOSE : 0);
    return TRUE;
}

LPWSTR WINAPI GetCommandLineW(VOID)
{
    return win32::InfoOf(ob::CurrentProcess())->CommandLine.data();
}

HANDLE WINAPI OpenProcess(DWORD dwDesiredAccess, BOOL bInheritHandle, DWORD dwProcessId)
{
    PEPROCESS process = ob::FindProcess(dwProcessId);
    if (process == nullptr || process->Exiting.load()) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = nullptr;
    NTSTATUS status =
        ob::InsertHandle(ob::CurrentProcess(), process, dwDesiredAccess, bInheritHandle ? OBJ_INHERIT : 0, &handle);
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return nullptr;
    }
    return handle;
}

BOOL WINAPI GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode)
{
    if (lpExitCode == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    PEPROCESS process = nullptr;
    if (hProcess == GetCurrentProcess()) {
        *lpExitCode = STILL_ACTIVE;
        return TRUE;
    }
    NTSTATUS status = ob::ReferenceByHandle(hProcess, PROCESS_QUERY_LIMITED_INFORMATION, *PsProcessType, UserMode,
                                            reinterpret_cast<void**>(&process));
    if (!NT_SUCCESS(status))
        return win32::FailWith(status);
    *lpExitCode = process->Exiting.load() ? DWORD(process->ExitStatus) : DWORD(STILL_ACTIVE);
    ObfDereferenceObject(process);
    return TRUE;
}

DWORD WINAPI GetProcessId(HANDLE Process)
{
    if (Process == GetCurrentProcess())
        return GetCurrentProcessId();
    PEPROCESS process = nullptr;
    NTSTATUS status = ob::ReferenceByHandle(Process, PROCESS_QUERY_LIMITED_INFORMATION, *PsProcessType, UserMode,
                                            reinterpret_cast<void**>(&process));
    if (!NT_SUCCESS(status)) {
        win32::FailWith(status);
        return 0;
    }
    DWORD id = process->UniqueProcessId;
    ObfDereferenceObject(process);
    return id;
}

DWORD WINAPI K32GetProcessImageFileNameW(HANDLE hProcess, LPWSTR lpImageFileName, DWORD nSize)
{
    PEPROCESS process = nullptr;
    if (hProcess == GetCurrentProcess()) {
        process = ob::CurrentProcess();
        ObfReferenceObject(process);
    } else {
        ACCESS_MASK access = PROCESS_QUERY_LIMITED_INFORMATION;
        NTSTATUS status = ob::ReferenceByHandle(hProcess, access, *PsProcessType, UserMode,
                                                reinterpret_cast<void**>(&process));
        if (status == STATUS_ACCESS_DENIED)
            status = ob::ReferenceByHandle(hProcess, PROCESS_QUERY_INFORMATION, *PsProcessType, UserMode,
                                           reinterpret_cast<void**>(&process));
        if (!NT_SUCCESS(status)) {
            win32::FailWith(status);
            return 0;
        }
    }
    std::u16string path = win32::InfoOf(process)->ImagePath;
    std::u16string name;
    if (path.size() >= 3 && path[1] == u':')
        name = u"\\Device\\HarddiskVolume" + ex::Widen(std::to_string(int(path[0] - u'A') + 1)) + path.substr(2);
    else
        name = ex::Widen(process->ImageName);
    ObfDereferenceObject(process);
    if (lpImageFileName == nullptr || nSize <= name.size()) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(lpImageFileName, name.c_str(), (name.size() + 1) * sizeof(WCHAR));
    return DWORD(name.size());
}

}  // extern "C"
