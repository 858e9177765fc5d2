// Kernel32's file I/O over the I/O manager: CreateFileW on device paths,
// DeviceIoControl (synchronous and overlapped), GetOverlappedResult, CancelIo,
// CancelIoEx and GetDevicePowerState. Handles are the object manager's file
// handles in the calling process, so CloseHandle and the process's end close
// them as any other handle (IRP_MJ_CLEANUP, then IRP_MJ_CLOSE).
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "io/iomgr.h"
#include "io/objects.h"
#include "machine/machine.h"
#include "machine/thread.h"
#include "ob/object.h"
#include "win32/fileio.h"
#include "win32/win32.h"

namespace win32 {
namespace {

constexpr std::u16string_view DevicePrefix = u"\\\\?\\";
constexpr std::u16string_view DosDevicePrefix = u"\\\\.\\";
// The low bit of OVERLAPPED.hEvent keeps a completion off a completion port;
// it is not part of the handle.
constexpr ULONG_PTR EventHandleMask = ~ULONG_PTR(1);

struct FileIoState {
    std::mutex Lock;
    FileIoCounters Count{};
    DWORD OpenError = 0;
    int OpenFailures = 0;
    DWORD RequestCode = 0;
    DWORD RequestError = 0;
    int RequestFailures = 0;
    DWORD PowerError = 0;
    int PowerFailures = 0;
};

FileIoState& State()
{
    static FileIoState* state = new FileIoState;   // outlives every static destructor
    return *state;
}

// Made when the platform loads: a critical section's count has no
// allocation of its own to fail.
FileIoState& StateAtLoad = State();

template <typename F>
void Count(F change)
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    change(s.Count);
}

DWORD TakeOpenFailure()
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (s.OpenFailures <= 0)
        return 0;
    --s.OpenFailures;
    ++s.Count.InjectedFailures;
    return s.OpenError;
}

DWORD TakeRequestFailure(DWORD code)
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (s.RequestFailures <= 0 || (s.RequestCode != 0 && s.RequestCode != code))
        return 0;
    --s.RequestFailures;
    ++s.Count.InjectedFailures;
    return s.RequestError;
}

constexpr int FileIoOrder = machine::ServicesOrder + 51;

void StartFileIo(machine::Machine&)
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.Count = {};
    s.OpenFailures = 0;
    s.RequestFailures = 0;
}

const bool Registered = (machine::RegisterSubsystem(FileIoOrder, StartFileIo, nullptr), true);

// The end of an overlapped request whose OVERLAPPED has no event: the
// platform signals the file, GetOverlappedResult waits for this instead.
struct RequestEnd {
    KEVENT Done;
};

std::mutex& EndsLock()
{
    static std::mutex* lock = new std::mutex;
    return *lock;
}

std::map<const OVERLAPPED*, std::shared_ptr<RequestEnd>>& Ends()
{
    static auto* ends = new std::map<const OVERLAPPED*, std::shared_ptr<RequestEnd>>;
    return *ends;
}

std::atomic_ref<ULONG_PTR> InternalOf(LPOVERLAPPED overlapped)
{
    return std::atomic_ref<ULONG_PTR>(overlapped->Internal);
}

NTSTATUS StatusOf(LPOVERLAPPED overlapped)
{
    return static_cast<NTSTATUS>(static_cast<ULONG>(InternalOf(overlapped).load(std::memory_order_acquire)));
}

// The file object behind a user handle, referenced; null with the last error set.
PFILE_OBJECT ReferenceUserFile(HANDLE handle)
{
    void* body = nullptr;
    NTSTATUS status = ob::ReferenceByHandle(handle, 0, io::FileObjectType(), UserMode, &body);
    if (!NT_SUCCESS(status)) {
        FailWith(status == STATUS_OBJECT_TYPE_MISMATCH ? STATUS_INVALID_HANDLE : status);
        return nullptr;
    }
    return static_cast<PFILE_OBJECT>(body);
}

// The result of a finished request, as kernel32 reports it: TRUE on
// success; FALSE with the error otherwise, the byte count kept for a warning.
BOOL Report(NTSTATUS status, ULONG returned, LPDWORD bytes)
{
    if (bytes)
        *bytes = NT_ERROR(status) ? 0 : returned;
    if (NT_SUCCESS(status))
        return TRUE;
    return FailWith(status);
}

BOOL OverlappedRequest(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       LPDWORD bytes, LPOVERLAPPED overlapped)
{
    HANDLE eventHandle = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(overlapped->hEvent) & EventHandleMask);
    PKEVENT event = nullptr;
    if (eventHandle) {
        void* body = nullptr;
        NTSTATUS status = ob::ReferenceByHandle(eventHandle, EVENT_MODIFY_STATE, *ExEventObjectType, UserMode, &body);
        if (!NT_SUCCESS(status))
            return FailWith(status);
        event = static_cast<PKEVENT>(body);
        KeResetEvent(event);
    }
    std::shared_ptr<RequestEnd> end;
    {
        std::lock_guard<std::mutex> hold(EndsLock());
        if (event) {
            Ends().erase(overlapped);
        } else {
            end = std::make_shared<RequestEnd>();
            KeInitializeEvent(&end->Done, NotificationEvent, FALSE);
            Ends()[overlapped] = end;
        }
    }
    overlapped->InternalHigh = 0;
    InternalOf(overlapped).store(static_cast<ULONG>(STATUS_PENDING), std::memory_order_release);

    auto completed = std::make_shared<std::atomic<bool>>(false);
    auto completion = [overlapped, event, end, completed](const io::IoResult& result) {
        overlapped->InternalHigh = result.Information;
        InternalOf(overlapped).store(static_cast<ULONG>(result.Status), std::memory_order_release);
        completed->store(true);
        if (event) {
            KeSetEvent(event, IO_NO_INCREMENT, FALSE);
            ObfDereferenceObject(event);
        }
        if (end)
            KeSetEvent(&end->Done, IO_NO_INCREMENT, FALSE);
    };
    ULONG returned = 0;
    NTSTATUS status = io::DeviceIoControl(handle, code, in, inSize, out, outSize, &returned, completion, overlapped);
    if (status == STATUS_PENDING) {
        Count([](FileIoCounters& c) { ++c.RequestsPended; });
        return FailWithError(ERROR_IO_PENDING);
    }
    if (!completed->load()) {
        // Refused before it reached a driver: nothing will complete it.
        overlapped->InternalHigh = 0;
        InternalOf(overlapped).store(static_cast<ULONG>(status), std::memory_order_release);
        if (event)
            ObfDereferenceObject(event);
        if (end) {
            std::lock_guard<std::mutex> hold(EndsLock());
            Ends().erase(overlapped);
        }
    }
    return Report(status, returned, bytes);
}

// A request on an overlapped handle without an OVERLAPPED: the call waits.
BOOL WaitedRequest(HANDLE handle, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize, LPDWORD bytes)
{
    auto end = std::make_shared<RequestEnd>();
    KeInitializeEvent(&end->Done, NotificationEvent, FALSE);
    auto result = std::make_shared<io::IoResult>();
    auto completion = [end, result](const io::IoResult& r) {
        *result = r;
        KeSetEvent(&end->Done, IO_NO_INCREMENT, FALSE);
    };
    ULONG returned = 0;
    NTSTATUS status = io::DeviceIoControl(handle, code, in, inSize, out, outSize, &returned, completion);
    if (status == STATUS_PENDING) {
        Count([](FileIoCounters& c) { ++c.RequestsPended; });
        KeWaitForSingleObject(&end->Done, UserRequest, UserMode, FALSE, nullptr);
        status = result->Status;
        returned = static_cast<ULONG>(result->Information);
    }
    return Report(status, returned, bytes);
}

}  // namespace

FileIoCounters GetFileIoCounters()
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    return s.Count;
}

void FailNextOpen(DWORD error, int count)
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.OpenError = error;
    s.OpenFailures = count;
}

void FailNextRequest(DWORD code, DWORD error, int count)
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.RequestCode = code;
    s.RequestError = error;
    s.RequestFailures = count;
}

void FailNextPowerQuery(DWORD error, int count)
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    s.PowerError = error;
    s.PowerFailures = count;
}

DWORD TakePowerQueryFailure()
{
    FileIoState& s = State();
    std::lock_guard<std::mutex> hold(s.Lock);
    if (s.PowerFailures <= 0)
        return ERROR_SUCCESS;
    --s.PowerFailures;
    return s.PowerError;
}

void ClearCriticalSectionFailures();

void ClearFileIoFailures()
{
    FailNextOpen(0, 0);
    FailNextRequest(0, 0, 0);
    FailNextPowerQuery(0, 0);
    ClearCriticalSectionFailures();
}

void CountCriticalSection(int delta)
{
    Count([delta](FileIoCounters& c) { c.CriticalSectionsLive += delta; });
}

}  // namespace win32

extern "C" {

HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile)
{
    machine::SystemServiceScope service;
    auto fail = [](DWORD error) {
        win32::Count([](win32::FileIoCounters& c) { ++c.OpenFailures; });
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    };
    if (DWORD error = win32::TakeOpenFailure())
        return fail(error);
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING)
        return fail(ERROR_INVALID_PARAMETER);
    if (lpFileName == nullptr || *lpFileName == 0)
        return fail(ERROR_PATH_NOT_FOUND);
    std::u16string_view path(lpFileName);
    // Only the device namespace exists: the machine has no file system.
    if (path.substr(0, win32::DevicePrefix.size()) != win32::DevicePrefix &&
        path.substr(0, win32::DosDevicePrefix.size()) != win32::DosDevicePrefix)
        return fail(ERROR_PATH_NOT_FOUND);

    io::CreateOptions options;
    options.Access = dwDesiredAccess;
    options.ShareAccess = dwShareMode;
    options.Overlapped = (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) != 0;
    options.KernelHandle = false;
    options.RequestorMode = UserMode;
    HANDLE handle = nullptr;
    NTSTATUS status = io::CreateFile(path, options, &handle);
    if (!NT_SUCCESS(status))
        return fail(win32::ErrorFromStatus(status));
    win32::Count([](win32::FileIoCounters& c) { ++c.FilesOpened; });
    return handle;
}

BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer, DWORD nInBufferSize,
                            LPVOID lpOutBuffer, DWORD nOutBufferSize, LPDWORD lpBytesReturned,
                            LPOVERLAPPED lpOverlapped)
{
    machine::SystemServiceScope service;
    if (lpBytesReturned == nullptr && lpOverlapped == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    PFILE_OBJECT file = win32::ReferenceUserFile(hDevice);
    if (!file)
        return FALSE;
    bool overlappedFile = !io::IsSynchronousFile(file);
    ObDereferenceObject(file);
    if (DWORD error = win32::TakeRequestFailure(dwIoControlCode))
        return win32::FailWithError(error);
    win32::Count([](win32::FileIoCounters& c) { ++c.Requests; });

    if (overlappedFile) {
        if (lpOverlapped)
            return win32::OverlappedRequest(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer,
                                            nOutBufferSize, lpBytesReturned, lpOverlapped);
        return win32::WaitedRequest(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize,
                                    lpBytesReturned);
    }
    ULONG returned = 0;
    NTSTATUS status =
        io::DeviceIoControl(hDevice, dwIoControlCode, lpInBuffer, nInBufferSize, lpOutBuffer, nOutBufferSize, &returned);
    if (lpOverlapped) {
        // A synchronous handle finishes the request in the call; the record
        // and its event report the end all the same.
        lpOverlapped->InternalHigh = NT_ERROR(status) ? 0 : returned;
        win32::InternalOf(lpOverlapped).store(static_cast<ULONG>(status), std::memory_order_release);
        HANDLE eventHandle =
            reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & win32::EventHandleMask);
        if (eventHandle)
            SetEvent(eventHandle);
    }
    return win32::Report(status, returned, lpBytesReturned);
}

BOOL WINAPI GetOverlappedResult(HANDLE hFile, LPOVERLAPPED lpOverlapped, LPDWORD lpNumberOfBytesTransferred,
                                BOOL bWait)
{
    machine::SystemServiceScope service;
    if (lpOverlapped == nullptr || lpNumberOfBytesTransferred == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    std::shared_ptr<win32::RequestEnd> end;
    {
        std::lock_guard<std::mutex> hold(win32::EndsLock());
        auto it = win32::Ends().find(lpOverlapped);
        if (it != win32::Ends().end())
            end = it->second;
    }
    if (win32::StatusOf(lpOverlapped) == STATUS_PENDING) {
        if (!bWait)
            return win32::FailWithError(ERROR_IO_INCOMPLETE);
        HANDLE eventHandle =
            reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(lpOverlapped->hEvent) & win32::EventHandleMask);
        if (eventHandle) {
            if (WaitForSingleObject(eventHandle, INFINITE) == WAIT_FAILED)
                return FALSE;
        } else if (end) {
            KeWaitForSingleObject(&end->Done, UserRequest, UserMode, FALSE, nullptr);
        }
    }
    NTSTATUS status = win32::StatusOf(lpOverlapped);
    if (status == STATUS_PENDING)
        return win32::FailWithError(ERROR_IO_INCOMPLETE);
    if (end) {
        std::lock_guard<std::mutex> hold(win32::EndsLock());
        auto it = win32::Ends().find(lpOverlapped);
        if (it != win32::Ends().end() && it->second == end)
            win32::Ends().erase(it);
    }
    *lpNumberOfBytesTransferred = static_cast<DWORD>(lpOverlapped->InternalHigh);
    if (NT_SUCCESS(status))
        return TRUE;
    return win32::FailWith(status);
}

BOOL WINAPI CancelIo(HANDLE hFile)
{
    machine::SystemServiceScope service;
    PFILE_OBJECT file = win32::ReferenceUserFile(hFile);
    if (!file)
        return FALSE;
    ObDereferenceObject(file);
    ULONG count = 0;
    NTSTATUS status = io::CancelFileRequests(hFile, PsGetCurrentThread(), nullptr, &count);
    win32::Count([count](win32::FileIoCounters& c) {
        ++c.CancelCalls;
        c.RequestsCancelled += count;
    });
    return NT_SUCCESS(status) ? TRUE : win32::FailWith(status);
}

BOOL WINAPI CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped)
{
    machine::SystemServiceScope service;
    PFILE_OBJECT file = win32::ReferenceUserFile(hFile);
    if (!file)
        return FALSE;
    ObDereferenceObject(file);
    ULONG count = 0;
    NTSTATUS status = io::CancelFileRequests(hFile, nullptr, lpOverlapped, &count);
    win32::Count([count](win32::FileIoCounters& c) {
        ++c.CancelCalls;
        c.RequestsCancelled += count;
    });
    if (!NT_SUCCESS(status))
        return win32::FailWith(status);
    return count ? TRUE : win32::FailWithError(ERROR_NOT_FOUND);
}

BOOL WINAPI GetDevicePowerState(HANDLE hDevice, BOOL* pfOn)
{
    machine::SystemServiceScope service;
    if (pfOn == nullptr)
        return win32::FailWithError(ERROR_INVALID_PARAMETER);
    if (DWORD error = win32::TakePowerQueryFailure())
        return win32::FailWithError(error);
    PFILE_OBJECT file = win32::ReferenceUserFile(hDevice);
    if (!file)
        return FALSE;
    *pfOn = io::StackPoweredOn(file->DeviceObject) ? TRUE : FALSE;
    ObDereferenceObject(file);
    return TRUE;
}

}  // extern "C"
