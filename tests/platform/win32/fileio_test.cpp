// Kernel32's file I/O over a device of a test driver: CreateFileW on device
// paths and its errors, DeviceIoControl on synchronous and overlapped
// handles (success, a warning that still brings data, errors, pended
// requests), the OVERLAPPED's event and status, GetOverlappedResult with and
// without waiting, CancelIo (the calling thread's requests only) and
// CancelIoEx, CloseHandle's cleanup, GetDevicePowerState, and the fault
// injection and counters. Critical sections: recursion, contention between
// threads in virtual time, TryEnter, misuse.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>
#include <windows.h>

#include "io/iomgr.h"
#include "ob/process.h"
#include "support/machine_fixture.h"
#include "win32/fileio.h"
#include "win32/win32.h"

namespace {

constexpr ULONG EchoCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG OverflowCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG BusyCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x902, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG PendCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x903, METHOD_BUFFERED, FILE_ANY_ACCESS);

// The test driver: echoes, answers with a warning or an error, or queues a
// request (cancelable) until the test completes it.
struct DriverState {
    std::mutex Lock;
    std::deque<PIRP> Queue;
    std::vector<std::string> Log;
    NTSTATUS CreateStatus = STATUS_SUCCESS;
    bool CompleteQueuedAtCleanup = false;   // as a driver that ends its handle's requests there
} driverState;

bool CompleteQueued(NTSTATUS status, ULONG_PTR information);

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

VOID CancelQueued(PDEVICE_OBJECT, PIRP irp)
{
    IoReleaseCancelSpinLock(irp->CancelIrql);
    {
        std::lock_guard<std::mutex> hold(driverState.Lock);
        auto& q = driverState.Queue;
        q.erase(std::remove(q.begin(), q.end(), irp), q.end());
    }
    Finish(irp, STATUS_CANCELLED);
}

NTSTATUS OnCreate(PDEVICE_OBJECT, PIRP irp)
{
    driverState.Log.push_back("create");
    return Finish(irp, driverState.CreateStatus);
}

NTSTATUS OnCleanup(PDEVICE_OBJECT, PIRP irp)
{
    driverState.Log.push_back("cleanup");
    if (driverState.CompleteQueuedAtCleanup)
        while (CompleteQueued(STATUS_SUCCESS, 4)) {
        }
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS OnClose(PDEVICE_OBJECT, PIRP irp)
{
    driverState.Log.push_back("close");
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS OnControl(PDEVICE_OBJECT, PIRP irp)
{
    auto& p = IoGetCurrentIrpStackLocation(irp)->Parameters.DeviceIoControl;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    switch (p.IoControlCode) {
    case EchoCode: {
        ULONG n = std::min(p.InputBufferLength, p.OutputBufferLength);
        for (ULONG i = 0; i < n; ++i)
            buffer[i] = static_cast<UCHAR>(buffer[i] + 1);
        return Finish(irp, STATUS_SUCCESS, n);
    }
    case OverflowCode:
        std::memcpy(buffer, "more", 4);
        return Finish(irp, STATUS_BUFFER_OVERFLOW, 4);
    case BusyCode:
        return Finish(irp, STATUS_DEVICE_BUSY);
    case PendCode: {
        IoMarkIrpPending(irp);
        {
            // Queued before the cancel routine is set: a cancel that comes at
            // once finds the request where it looks for it.
            std::lock_guard<std::mutex> hold(driverState.Lock);
            driverState.Queue.push_back(irp);
        }
        KIRQL irql;
        IoAcquireCancelSpinLock(&irql);
        IoSetCancelRoutine(irp, CancelQueued);
        bool cancelledAlready = irp->Cancel && IoSetCancelRoutine(irp, nullptr) != nullptr;
        IoReleaseCancelSpinLock(irql);
        if (cancelledAlready) {
            {
                std::lock_guard<std::mutex> hold(driverState.Lock);
                auto& q = driverState.Queue;
                q.erase(std::remove(q.begin(), q.end(), irp), q.end());
            }
            Finish(irp, STATUS_CANCELLED);
        }
        return STATUS_PENDING;
    }
    default:
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS TestDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = OnCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = OnCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = OnClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = OnControl;
    return STATUS_SUCCESS;
}

// Completes the oldest queued request with its echo (or the status given).
bool CompleteQueued(NTSTATUS status = STATUS_SUCCESS, ULONG_PTR information = 0);
bool CompleteQueued(NTSTATUS status, ULONG_PTR information)
{
    PIRP irp = nullptr;
    {
        std::lock_guard<std::mutex> hold(driverState.Lock);
        if (driverState.Queue.empty())
            return false;
        irp = driverState.Queue.front();
        driverState.Queue.pop_front();
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // No routine left: a cancel has taken it and completes the request itself.
    bool ours = IoSetCancelRoutine(irp, nullptr) != nullptr;
    IoReleaseCancelSpinLock(irql);
    if (!ours)
        return true;
    if (NT_SUCCESS(status) && information)
        std::memcpy(irp->AssociatedIrp.SystemBuffer, "late", std::min<ULONG_PTR>(information, 4));
    Finish(irp, status, information);
    return true;
}

size_t Queued()
{
    std::lock_guard<std::mutex> hold(driverState.Lock);
    return driverState.Queue.size();
}

ULONGLONG NowMs()
{
    return KeQueryInterruptTime() / 10000;
}

const WCHAR* const DevicePath = WTEXT("\\\\?\\FileIoTestLink");

class FileIoTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        driverState.Queue.clear();
        driverState.Log.clear();
        driverState.CreateStatus = STATUS_SUCCESS;
        driverState.CompleteQueuedAtCleanup = false;
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\fileiotest", TestDriverEntry, &Driver));
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, WTEXT("\\Device\\FileIoTest0"));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device));
        Device->Flags = (Device->Flags | DO_BUFFERED_IO) & ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, WTEXT("\\DosDevices\\FileIoTestLink"));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateSymbolicLink(&link, &name));
        Program = ob::CreateProcess("program.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }

    void TearDown() override
    {
        while (CompleteQueued(STATUS_CANCELLED)) {
        }
        win32::ClearFileIoFailures();
        Scope.reset();
        EXPECT_EQ(0u, ob::DestroyProcess(Program)) << "a test left a handle open";
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, WTEXT("\\DosDevices\\FileIoTestLink"));
        IoDeleteSymbolicLink(&link);
        IoDeleteDevice(Device);
        io::DeleteDriver(Driver);
        MachineTest::TearDown();
    }

    HANDLE Open(bool overlapped)
    {
        HANDLE h = CreateFileW(DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        EXPECT_NE(INVALID_HANDLE_VALUE, h);
        return h;
    }

    // Runs body on another thread of the program and waits for it.
    void OnOtherThread(const std::function<void()>& body) { win32::RunInProcess(Program, "other", body); }

    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

// ---------------------------------------------------------------------------
// CreateFileW and CloseHandle

TEST_F(FileIoTest, CreateFileOpensDevicePathsOnly)
{
    struct Row {
        const WCHAR* Path;
        DWORD Disposition;
        DWORD Error;   // 0: opens
    };
    const Row rows[] = {
        {WTEXT("\\\\?\\FileIoTestLink"), OPEN_EXISTING, 0},
        {WTEXT("\\\\.\\fileiotestlink"), OPEN_EXISTING, 0},
        {WTEXT("\\\\?\\FileIoTestLink\\asio"), OPEN_EXISTING, 0},
        {WTEXT("\\\\?\\NoSuchLink"), OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {WTEXT("C:\\Windows\\win.ini"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {WTEXT("\\Device\\FileIoTest0"), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {WTEXT(""), OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {WTEXT("\\\\?\\FileIoTestLink"), 0, ERROR_INVALID_PARAMETER},
        {WTEXT("\\\\?\\FileIoTestLink"), 6, ERROR_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SetLastError(12345);
        HANDLE h = CreateFileW(row.Path, GENERIC_READ, 0, nullptr, row.Disposition, 0, nullptr);
        if (row.Error == 0) {
            EXPECT_NE(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(12345u, GetLastError());
            EXPECT_TRUE(CloseHandle(h));
        } else {
            EXPECT_EQ(INVALID_HANDLE_VALUE, h);
            EXPECT_EQ(row.Error, GetLastError());
        }
    }
}

TEST_F(FileIoTest, ADriverThatRefusesTheCreateGivesItsError)
{
    driverState.CreateStatus = STATUS_DELETE_PENDING;
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(DevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(DWORD(ERROR_ACCESS_DENIED), GetLastError());
    win32::FailNextOpen(ERROR_NO_SYSTEM_RESOURCES);
    driverState.CreateStatus = STATUS_SUCCESS;
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(DevicePath, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_EQ(DWORD(ERROR_NO_SYSTEM_RESOURCES), GetLastError());
    // The injected failure did not reach the driver.
    EXPECT_EQ(std::vector<std::string>{"create"}, driverState.Log);
    EXPECT_EQ(2u, win32::GetFileIoCounters().OpenFailures);
}

TEST_F(FileIoTest, TheLastCloseSendsCleanupThenClose)
{
    HANDLE h = Open(false);
    HANDLE copy = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, ZwDuplicateObject(NtCurrentProcess(), h, NtCurrentProcess(), &copy, 0, 0,
                                                DUPLICATE_SAME_ACCESS));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_EQ(std::vector<std::string>{"create"}, driverState.Log);
    SetLastError(ERROR_BUSY);
    EXPECT_TRUE(CloseHandle(copy));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());    // a successful close leaves the error alone
    EXPECT_EQ((std::vector<std::string>{"create", "cleanup", "close"}), driverState.Log);
    EXPECT_FALSE(CloseHandle(copy));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
}

// ---------------------------------------------------------------------------
// DeviceIoControl on either kind of handle

struct Outcome {
    ULONG Code;
    BOOL Result;
    DWORD Error;         // when FALSE
    DWORD Bytes;
    const char* Data;    // the first bytes of the output
};

TEST_F(FileIoTest, RequestsReportSuccessWarningsAndErrorsOnBothKindsOfHandle)
{
    const Outcome rows[] = {
        {EchoCode, TRUE, 0, 4, "bcde"},
        {OverflowCode, FALSE, ERROR_MORE_DATA, 4, "more"},
        {BusyCode, FALSE, ERROR_BUSY, 0, "...."},
        {0x222070, FALSE, ERROR_INVALID_FUNCTION, 0, "...."},
    };
    for (bool overlapped : {false, true}) {
        HANDLE h = Open(overlapped);
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        for (const Outcome& row : rows) {
            SCOPED_TRACE(testing::Message() << "overlapped " << overlapped << " code " << std::hex << row.Code);
            char out[8];
            std::memcpy(out, "........", 8);
            DWORD bytes = 99;
            OVERLAPPED ov{};
            ov.hEvent = event;
            BOOL ok = DeviceIoControl(h, row.Code, const_cast<char*>("abcd"), 4, out, 4, &bytes,
                                      overlapped ? &ov : nullptr);
            EXPECT_EQ(row.Result, ok);
            if (!ok) {
                EXPECT_EQ(row.Error, GetLastError());
            }
            EXPECT_EQ(row.Bytes, bytes);
            EXPECT_EQ(0, std::memcmp(out, row.Data, 4));
            if (overlapped) {
                // Finished at once: the record and its event say so, and
                // GetOverlappedResult gives the same answer.
                EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
                DWORD again = 99;
                EXPECT_EQ(row.Result, GetOverlappedResult(h, &ov, &again, FALSE));
                EXPECT_EQ(row.Bytes, again);
                ResetEvent(event);
            }
        }
        CloseHandle(event);
        CloseHandle(h);
    }
}

TEST_F(FileIoTest, WithoutAnOverlappedTheByteCountIsRequired)
{
    HANDLE h = Open(false);
    EXPECT_FALSE(DeviceIoControl(h, EchoCode, nullptr, 0, nullptr, 0, nullptr, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    // Only file handles carry requests.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(event, EchoCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    EXPECT_FALSE(DeviceIoControl(INVALID_HANDLE_VALUE, EchoCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(FileIoTest, AnInjectedRequestFailureNeverReachesTheDriver)
{
    HANDLE h = Open(false);
    win32::FailNextRequest(EchoCode, ERROR_GEN_FAILURE);
    DWORD bytes = 0;
    char out[4] = {};
    // Another code passes.
    EXPECT_FALSE(DeviceIoControl(h, BusyCode, nullptr, 0, nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    EXPECT_FALSE(DeviceIoControl(h, EchoCode, const_cast<char*>("abcd"), 4, out, 4, &bytes, nullptr));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_TRUE(DeviceIoControl(h, EchoCode, const_cast<char*>("abcd"), 4, out, 4, &bytes, nullptr));
    win32::FileIoCounters c = win32::GetFileIoCounters();
    EXPECT_EQ(1u, c.InjectedFailures);
    EXPECT_EQ(2u, c.Requests);
    CloseHandle(h);
}

TEST_F(FileIoTest, ASynchronousHandleWaitsForAPendedRequest)
{
    HANDLE h = Open(false);
    HANDLE completer = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            while (Queued() == 0)
                Sleep(1);
            Sleep(5);
            CompleteQueued(STATUS_SUCCESS, 4);
            return 0;
        },
        nullptr, 0, nullptr);
    char out[4] = {};
    DWORD bytes = 0;
    ULONGLONG before = NowMs();
    EXPECT_TRUE(DeviceIoControl(h, PendCode, nullptr, 0, out, 4, &bytes, nullptr));
    EXPECT_GE(NowMs() - before, 5u);
    EXPECT_EQ(4u, bytes);
    EXPECT_EQ(0, std::memcmp(out, "late", 4));
    WaitForSingleObject(completer, INFINITE);
    CloseHandle(completer);
    CloseHandle(h);
}

// The last handle closes while another thread's request on it is still in
// flight, and the driver's cleanup completes that request: the requesting
// thread ends its call while the close marks the file cleaned up. Under the
// race detector (scripts/tsan) the two must not meet on the file's flags.
TEST_F(FileIoTest, TheLastCloseEndsARequestInFlightAtItsCleanup)
{
    driverState.CompleteQueuedAtCleanup = true;
    for (bool overlapped : {false, true}) {
        SCOPED_TRACE(overlapped ? "overlapped handle" : "synchronous handle");
        driverState.Log.clear();
        struct Request {
            HANDLE Handle;
            BOOL Ok = FALSE;
            DWORD Bytes = 0;
            char Out[4] = {};
        } request{Open(overlapped)};
        HANDLE requester = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* r = static_cast<Request*>(p);
                r->Ok = DeviceIoControl(r->Handle, PendCode, nullptr, 0, r->Out, 4, &r->Bytes, nullptr);
                return 0;
            },
            &request, 0, nullptr);
        while (Queued() == 0)
            Sleep(1);
        EXPECT_TRUE(CloseHandle(request.Handle));
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(requester, INFINITE));
        CloseHandle(requester);
        EXPECT_TRUE(request.Ok);
        EXPECT_EQ(4u, request.Bytes);
        EXPECT_EQ(0, std::memcmp(request.Out, "late", 4));
        EXPECT_EQ((std::vector<std::string>{"create", "cleanup", "close"}), driverState.Log);
    }
}

TEST_F(FileIoTest, APendedOverlappedRequestCompletesIntoItsRecordAndEvent)
{
    HANDLE h = Open(true);
    // Signalled before: the request resets it.
    HANDLE event = CreateEventW(nullptr, TRUE, TRUE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    char out[4] = {};
    DWORD bytes = 77;
    EXPECT_FALSE(DeviceIoControl(h, PendCode, nullptr, 0, out, 4, &bytes, &ov));
    EXPECT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    EXPECT_EQ(ULONG_PTR(STATUS_PENDING), ov.Internal);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, FALSE));
    EXPECT_EQ(DWORD(ERROR_IO_INCOMPLETE), GetLastError());
    EXPECT_EQ(1u, io::PendingFileRequests(h));

    ASSERT_TRUE(CompleteQueued(STATUS_SUCCESS, 4));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    EXPECT_TRUE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(4u, bytes);
    EXPECT_EQ(0, std::memcmp(out, "late", 4));
    EXPECT_EQ(0u, io::PendingFileRequests(h));
    EXPECT_EQ(1u, win32::GetFileIoCounters().RequestsPended);
    CloseHandle(event);
    CloseHandle(h);
}

TEST_F(FileIoTest, GetOverlappedResultWaitsOnTheRequestWhenThereIsNoEvent)
{
    HANDLE h = Open(true);
    OVERLAPPED ov{};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(h, PendCode, nullptr, 0, nullptr, 0, &bytes, &ov));
    EXPECT_EQ(DWORD(ERROR_IO_PENDING), GetLastError());
    HANDLE completer = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            Sleep(3);
            CompleteQueued(STATUS_BUFFER_OVERFLOW, 0);
            return 0;
        },
        nullptr, 0, nullptr);
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(DWORD(ERROR_MORE_DATA), GetLastError());
    WaitForSingleObject(completer, INFINITE);
    CloseHandle(completer);
    CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Cancellation

TEST_F(FileIoTest, CancelIoCancelsOnlyTheCallingThreadsRequests)
{
    HANDLE h = Open(true);
    HANDLE mine = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = mine;
    DWORD bytes = 0;
    ASSERT_FALSE(DeviceIoControl(h, PendCode, nullptr, 0, nullptr, 0, &bytes, &ov));

    OnOtherThread([&] { EXPECT_TRUE(CancelIo(h)); });
    EXPECT_EQ(1u, Queued());
    EXPECT_EQ(0u, win32::GetFileIoCounters().RequestsCancelled);

    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(0u, Queued());
    EXPECT_FALSE(GetOverlappedResult(h, &ov, &bytes, TRUE));
    EXPECT_EQ(DWORD(ERROR_OPERATION_ABORTED), GetLastError());
    // Nothing left: a second cancel is no error.
    EXPECT_TRUE(CancelIo(h));
    EXPECT_EQ(1u, win32::GetFileIoCounters().RequestsCancelled);
    CloseHandle(mine);
    CloseHandle(h);
}

TEST_F(FileIoTest, CancelIoExCancelsTheNamedRequestFromAnyThread)
{
    HANDLE h = Open(true);
    OVERLAPPED first{}, second{};
    first.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    second.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    ASSERT_FALSE(DeviceIoControl(h, PendCode, nullptr, 0, nullptr, 0, &bytes, &first));
    ASSERT_FALSE(DeviceIoControl(h, PendCode, nullptr, 0, nullptr, 0, &bytes, &second));

    OnOtherThread([&] { EXPECT_TRUE(CancelIoEx(h, &second)); });
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second.hEvent, 0));
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(first.hEvent, 0));
    EXPECT_FALSE(CancelIoEx(h, &second));
    EXPECT_EQ(DWORD(ERROR_NOT_FOUND), GetLastError());

    OnOtherThread([&] { EXPECT_TRUE(CancelIoEx(h, nullptr)); });
    EXPECT_FALSE(GetOverlappedResult(h, &first, &bytes, TRUE));
    EXPECT_EQ(DWORD(ERROR_OPERATION_ABORTED), GetLastError());
    EXPECT_EQ(0u, Queued());
    CloseHandle(first.hEvent);
    CloseHandle(second.hEvent);
    CloseHandle(h);
}

TEST_F(FileIoTest, ACancelRacingTheCompletionNeitherLosesNorFreesTheRequestTwice)
{
    HANDLE h = Open(true);
    for (int round = 0; round < 50; ++round) {
        OVERLAPPED ov{};
        ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        ASSERT_FALSE(DeviceIoControl(h, PendCode, nullptr, 0, nullptr, 0, &bytes, &ov));
        HANDLE completer = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                CompleteQueued(STATUS_SUCCESS, 0);
                return 0;
            },
            nullptr, 0, nullptr);
        CancelIoEx(h, &ov);
        BOOL ok = GetOverlappedResult(h, &ov, &bytes, TRUE);
        EXPECT_TRUE(ok || GetLastError() == ERROR_OPERATION_ABORTED);
        WaitForSingleObject(completer, INFINITE);
        CloseHandle(completer);
        CloseHandle(ov.hEvent);
        EXPECT_EQ(0u, io::PendingFileRequests(h));
    }
    CloseHandle(h);
    EXPECT_EQ(0u, io::LiveIrps());
}

// ---------------------------------------------------------------------------
// Power

TEST_F(FileIoTest, DevicePowerStateFollowsWhatTheStackReported)
{
    HANDLE h = Open(false);
    BOOL on = FALSE;
    EXPECT_TRUE(GetDevicePowerState(h, &on));
    EXPECT_TRUE(on);
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    {
        win32::ProcessScope system(nullptr);
        EXPECT_EQ(PowerDeviceD0, PoSetPowerState(Device, DevicePowerState, state).DeviceState);
    }
    EXPECT_TRUE(GetDevicePowerState(h, &on));
    EXPECT_FALSE(on);
    state.DeviceState = PowerDeviceD0;
    {
        win32::ProcessScope system(nullptr);
        EXPECT_EQ(PowerDeviceD3, PoSetPowerState(Device, DevicePowerState, state).DeviceState);
    }
    EXPECT_TRUE(GetDevicePowerState(h, &on));
    EXPECT_TRUE(on);
    EXPECT_FALSE(GetDevicePowerState(h, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    CloseHandle(h);
}

// ---------------------------------------------------------------------------
// Critical sections

class CriticalSectionTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Program = ob::CreateProcess("program.exe");
        Scope = std::make_unique<win32::ProcessScope>(Program);
    }
    void TearDown() override
    {
        win32::ClearFileIoFailures();
        Scope.reset();
        ob::DestroyProcess(Program);
        MachineTest::TearDown();
    }
    PEPROCESS Program = nullptr;
    std::unique_ptr<win32::ProcessScope> Scope;
};

TEST_F(CriticalSectionTest, TheOwnerEntersAgainAndOthersWaitUntilItLeavesForGood)
{
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    EXPECT_EQ(1u, win32::GetFileIoCounters().CriticalSectionsLive);
    EnterCriticalSection(&section);
    EXPECT_TRUE(TryEnterCriticalSection(&section));
    EXPECT_EQ(2, section.RecursionCount);

    struct Shared {
        CRITICAL_SECTION* Section;
        std::atomic<ULONGLONG> EnteredAt{0};
        std::atomic<bool> TriedAndFailed{false};
    } shared{&section};
    HANDLE waiter = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            auto* s = static_cast<Shared*>(p);
            s->TriedAndFailed = !TryEnterCriticalSection(s->Section);
            EnterCriticalSection(s->Section);
            s->EnteredAt = NowMs();
            LeaveCriticalSection(s->Section);
            return 0;
        },
        &shared, 0, nullptr);
    Sleep(10);
    LeaveCriticalSection(&section);
    Sleep(10);                             // still held once
    ULONGLONG released = NowMs();
    LeaveCriticalSection(&section);
    WaitForSingleObject(waiter, INFINITE);
    CloseHandle(waiter);
    EXPECT_TRUE(shared.TriedAndFailed);
    EXPECT_EQ(released, shared.EnteredAt.load());
    EXPECT_EQ(0, section.RecursionCount);
    EXPECT_EQ(nullptr, section.OwningThread);
    DeleteCriticalSection(&section);
    EXPECT_EQ(0u, win32::GetFileIoCounters().CriticalSectionsLive);
}

TEST_F(CriticalSectionTest, AnInjectedFailureLeavesTheSectionUnmade)
{
    CRITICAL_SECTION section{};
    win32::FailNextCriticalSection(ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_EQ(nullptr, section.DebugInfo);
    EXPECT_TRUE(InitializeCriticalSectionAndSpinCount(&section, 4000));
    DeleteCriticalSection(&section);
}

using CriticalSectionDeathTest = CriticalSectionTest;

TEST_F(CriticalSectionDeathTest, LeavingASectionOfAnotherThreadStopsTheMachine)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            CRITICAL_SECTION section;
            InitializeCriticalSection(&section);
            LeaveCriticalSection(&section);
        },
        "does not own the section");
    EXPECT_DEATH(
        {
            CRITICAL_SECTION section{};
            EnterCriticalSection(&section);
        },
        "not initialised");
}

}  // namespace
