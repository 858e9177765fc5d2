// The last error, the status mapping, counters and fault injection of the
// user-mode stand-ins, and running code inside a program's process.
#include <map>
#include <mutex>

#include "machine/machine.h"
#include "win32/win32.h"

namespace win32 {
namespace {

struct StatusError {
    NTSTATUS Status;
    DWORD Error;
};

constexpr StatusError StatusErrorTable[] = {
    {STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
    {STATUS_NO_MORE_ENTRIES, ERROR_NO_MORE_ITEMS},
    {STATUS_DEVICE_BUSY, ERROR_BUSY},
    {STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
    {STATUS_NOT_IMPLEMENTED, ERROR_INVALID_FUNCTION},
    {STATUS_INVALID_INFO_CLASS, ERROR_INVALID_PARAMETER},
    {STATUS_INFO_LENGTH_MISMATCH, ERROR_BAD_LENGTH},
    {STATUS_ACCESS_VIOLATION, ERROR_NOACCESS},
    {STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
    {STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_1, ERROR_INVALID_PARAMETER},
    {STATUS_INVALID_PARAMETER_2, ERROR_INVALID_PARAMETER},
    {STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
    {STATUS_NO_SUCH_FILE, ERROR_FILE_NOT_FOUND},
    {STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
    {STATUS_END_OF_FILE, ERROR_HANDLE_EOF},
    {STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
    {STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
    {STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
    {STATUS_OBJECT_TYPE_MISMATCH, ERROR_INVALID_HANDLE},
    {STATUS_OBJECT_NAME_INVALID, ERROR_INVALID_NAME},
    {STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
    {STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
    {STATUS_OBJECT_PATH_INVALID, ERROR_BAD_PATHNAME},
    {STATUS_OBJECT_PATH_NOT_FOUND, ERROR_PATH_NOT_FOUND},
    {STATUS_OBJECT_PATH_SYNTAX_BAD, ERROR_BAD_PATHNAME},
    {STATUS_DATA_ERROR, ERROR_CRC},
    {STATUS_SEMAPHORE_LIMIT_EXCEEDED, ERROR_TOO_MANY_POSTS},
    {STATUS_MUTANT_NOT_OWNED, ERROR_NOT_OWNER},
    {STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
    {STATUS_FILE_CLOSED, ERROR_INVALID_HANDLE},
    {STATUS_INSUFFICIENT_RESOURCES, ERROR_NO_SYSTEM_RESOURCES},
    {STATUS_DEVICE_NOT_READY, ERROR_NOT_READY},
    {STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
    {STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
    {STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
    {STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
    {STATUS_INVALID_USER_BUFFER, ERROR_INVALID_USER_BUFFER},
    {STATUS_INVALID_BUFFER_SIZE, ERROR_INVALID_USER_BUFFER},
    {STATUS_INTEGER_OVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {STATUS_NAME_TOO_LONG, ERROR_FILENAME_EXCED_RANGE},
    {STATUS_PROCESS_IS_TERMINATING, ERROR_ACCESS_DENIED},
    {STATUS_THREAD_IS_TERMINATING, ERROR_ACCESS_DENIED},
    {STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
    {STATUS_CANNOT_DELETE, ERROR_ACCESS_DENIED},
    {STATUS_KEY_DELETED, ERROR_KEY_DELETED},
    {STATUS_CHILD_MUST_BE_VOLATILE, ERROR_CHILD_MUST_BE_VOLATILE},
    {STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
    {STATUS_IO_DEVICE_ERROR, ERROR_IO_DEVICE},
    {STATUS_NOT_FOUND, ERROR_NOT_FOUND},
    {STATUS_NO_MATCH, ERROR_NO_MATCH},
    {STATUS_REQUEST_ABORTED, ERROR_REQUEST_ABORTED},
    {STATUS_DEVICE_REMOVED, ERROR_DEV_NOT_EXIST},
};

// The last error of host threads outside the machine.
thread_local DWORD HostLastError = ERROR_SUCCESS;

struct Injection {
    std::mutex Lock;
    struct Failure {
        DWORD Error;
        int Remaining;
        int Skip;           // calls that still succeed before the first failure
    };
    std::map<Operation, Failure> Failures;
    Counters Count{};
};

Injection& State()
{
    static Injection* state = new Injection;    // outlives every static destructor
    return *state;
}

// Each machine starts with no failures and zero counters.
constexpr int Win32Order = machine::ServicesOrder + 50;

void StartWin32(machine::Machine&)
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Failures.clear();
    s.Count = {};
}

const bool Registered = (machine::RegisterSubsystem(Win32Order, StartWin32, nullptr), true);

}  // namespace

DWORD ErrorFromStatus(NTSTATUS status)
{
    if (status == STATUS_PENDING)
        return ERROR_IO_PENDING;
    if (status == STATUS_TIMEOUT)
        return ERROR_TIMEOUT;
    for (const StatusError& row : StatusErrorTable)
        if (row.Status == status)
            return row.Error;
    return NT_SUCCESS(status) ? DWORD(ERROR_SUCCESS) : DWORD(ERROR_MR_MID_NOT_FOUND);
}

BOOL FailWith(NTSTATUS status)
{
    SetLastError(ErrorFromStatus(status));
    return FALSE;
}

BOOL FailWithError(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

ProcessScope::ProcessScope(PEPROCESS process) : Thread(machine::RequireCurrentThread("ProcessScope"))
{
    Previous = Thread->Process;
    Thread->Process = process;
}

ProcessScope::~ProcessScope()
{
    Thread->Process = Previous;
}

void RunInProcess(PEPROCESS process, std::string threadName, const std::function<void()>& body)
{
    machine::ThreadOptions options;
    options.Process = process;
    machine::StartThread(std::move(threadName), body, std::move(options)).Join();
}

void FailNext(Operation operation, DWORD error, int count, int skip)
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (count <= 0)
        s.Failures.erase(operation);
    else
        s.Failures[operation] = Injection::Failure{error, count, skip > 0 ? skip : 0};
}

void ClearFailures()
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Failures.clear();
}

Counters GetCounters()
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    return s.Count;
}

DWORD TakeFailure(Operation operation)
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    auto it = s.Failures.find(operation);
    if (it == s.Failures.end())
        return ERROR_SUCCESS;
    if (it->second.Skip > 0) {
        --it->second.Skip;
        return ERROR_SUCCESS;
    }
    DWORD error = it->second.Error;
    if (--it->second.Remaining <= 0)
        s.Failures.erase(it);
    return error;
}

void CountCreated(Operation operation)
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    switch (operation) {
    case Operation::CreateEvent: ++s.Count.EventsCreated; break;
    case Operation::CreateMutex: ++s.Count.MutexesCreated; break;
    case Operation::CreateThread: ++s.Count.ThreadsCreated; break;
    }
}

void CountBadClose()
{
    Injection& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    ++s.Count.BadCloses;
}

}  // namespace win32

extern "C" {

DWORD WINAPI GetLastError(VOID)
{
    machine::ThreadContext* t = machine::CurrentThread();
    if (t == nullptr)
        return win32::HostLastError;
    return DWORD(reinterpret_cast<uintptr_t>(t->UserSlot[win32::LastErrorSlot]));
}

VOID WINAPI SetLastError(DWORD dwErrCode)
{
    machine::ThreadContext* t = machine::CurrentThread();
    if (t == nullptr)
        win32::HostLastError = dwErrCode;
    else
        t->UserSlot[win32::LastErrorSlot] = reinterpret_cast<void*>(uintptr_t(dwErrCode));
}

int WINAPI lstrlenW(LPCWSTR lpString)
{
    if (lpString == nullptr)
        return 0;
    int n = 0;
    while (lpString[n] != 0)
        ++n;
    return n;
}

}  // extern "C"
