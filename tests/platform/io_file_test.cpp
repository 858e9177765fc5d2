// File objects over a named device: the path after the device is the file
// name; create, cleanup and close arrive in their order (cleanup at the last
// handle, close at the last reference, neither after a failed create); a
// device with an open file object is deleted only when the file goes;
// DeviceIoControl shapes a buffered request and reports what came back.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "support/machine_fixture.h"

namespace {

constexpr ULONG EchoCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG OverflowCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG WriteAccessCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_WRITE_ACCESS);
constexpr ULONG PendCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);

struct Seen {
    std::vector<std::string> Log;
    NTSTATUS CreateStatus = STATUS_SUCCESS;
    PIRP Pended = nullptr;
} seen;

std::string Name(PFILE_OBJECT file)
{
    std::string out;
    for (USHORT i = 0; i < file->FileName.Length / sizeof(WCHAR); ++i)
        out.push_back(static_cast<char>(file->FileName.Buffer[i]));
    return out;
}

NTSTATUS Finish(PIRP irp, NTSTATUS status, ULONG_PTR information = 0)
{
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS OnCreate(PDEVICE_OBJECT, PIRP irp)
{
    PFILE_OBJECT file = IoGetCurrentIrpStackLocation(irp)->FileObject;
    EXPECT_EQ(file->FsContext, nullptr);
    EXPECT_EQ(file->FsContext2, nullptr);
    seen.Log.push_back("create " + Name(file));
    return Finish(irp, seen.CreateStatus);
}

NTSTATUS OnCleanup(PDEVICE_OBJECT, PIRP irp)
{
    seen.Log.push_back("cleanup " + Name(IoGetCurrentIrpStackLocation(irp)->FileObject));
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS OnClose(PDEVICE_OBJECT, PIRP irp)
{
    seen.Log.push_back("close " + Name(IoGetCurrentIrpStackLocation(irp)->FileObject));
    return Finish(irp, STATUS_SUCCESS);
}

NTSTATUS OnControl(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    auto& p = stack->Parameters.DeviceIoControl;
    auto* buffer = static_cast<PUCHAR>(irp->AssociatedIrp.SystemBuffer);
    switch (p.IoControlCode) {
    case EchoCode: {
        // Input and output share the system buffer; the tail past the input
        // is not the caller's data.
        ULONG n = std::min(p.InputBufferLength, p.OutputBufferLength);
        for (ULONG i = 0; i < n; ++i)
            buffer[i] = static_cast<UCHAR>(buffer[i] + 1);
        return Finish(irp, STATUS_SUCCESS, n);
    }
    case OverflowCode:
        std::memcpy(buffer, "more", 4);
        return Finish(irp, STATUS_BUFFER_OVERFLOW, 4);
    case WriteAccessCode:
        return Finish(irp, STATUS_SUCCESS);
    case PendCode:
        IoMarkIrpPending(irp);
        seen.Pended = irp;
        return STATUS_PENDING;
    default:
        return Finish(irp, STATUS_INVALID_DEVICE_REQUEST);
    }
}

NTSTATUS FileDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_CREATE] = OnCreate;
    driver->MajorFunction[IRP_MJ_CLEANUP] = OnCleanup;
    driver->MajorFunction[IRP_MJ_CLOSE] = OnClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = OnControl;
    return STATUS_SUCCESS;
}

class IoFileTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        seen = Seen{};
        ASSERT_EQ(io::CreateDriver(u"\\Driver\\filetest", FileDriverEntry, &Driver), STATUS_SUCCESS);
        UNICODE_STRING name;
        RtlInitUnicodeString(&name, WTEXT("\\Device\\FileTest0"));
        ASSERT_EQ(IoCreateDevice(Driver, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &Device), STATUS_SUCCESS);
        Device->Flags &= ~DO_DEVICE_INITIALIZING;
        UNICODE_STRING link;
        RtlInitUnicodeString(&link, WTEXT("\\DosDevices\\FileTestLink"));
        ASSERT_EQ(IoCreateSymbolicLink(&link, &name), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        if (Device)
            IoDeleteDevice(Device);
        io::DeleteDriver(Driver);
        EXPECT_EQ(io::LiveFileObjects(), 0u);
        MachineTest::TearDown();
    }

    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
};

TEST_F(IoFileTest, TheRestOfThePathIsTheFileNameWhicheverNameOpensTheDevice)
{
    struct Case {
        const char16_t* Path;
        const char* Logged;
    } cases[] = {
        {u"\\Device\\FileTest0\\asio", "create \\asio"},
        {u"\\device\\filetest0\\ASIO", "create \\ASIO"},
        {u"\\\\?\\FileTestLink\\asio", "create \\asio"},
        {u"\\??\\filetestlink\\a\\b", "create \\a\\b"},
        {u"\\Device\\FileTest0", "create "},
    };
    for (const Case& c : cases) {
        seen.Log.clear();
        HANDLE h;
        ASSERT_EQ(io::CreateFile(c.Path, &h), STATUS_SUCCESS);
        EXPECT_EQ(seen.Log.at(0), c.Logged);
        EXPECT_EQ(io::CloseHandle(h), STATUS_SUCCESS);
    }
    HANDLE h;
    EXPECT_EQ(io::CreateFile(u"\\Device\\FileTest01\\asio", &h), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(io::CreateFile(u"\\??\\Nothing", &h), STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(IoFileTest, CleanupComesWithTheLastHandleAndCloseWithTheLastReference)
{
    HANDLE h;
    ASSERT_EQ(io::CreateFile(u"\\Device\\FileTest0\\x", &h), STATUS_SUCCESS);
    PFILE_OBJECT file = io::ReferenceFileObject(h);   // a kernel reference outlives the handle
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(io::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_EQ(seen.Log, (std::vector<std::string>{"create \\x", "cleanup \\x"}));
    ObDereferenceObject(file);
    EXPECT_EQ(seen.Log.back(), "close \\x");
    EXPECT_EQ(io::GetCounters().Closes.load() >= 1, true);
}

// Neither request is ever dropped: an allocation that fails as cleanup or
// close is built is taken from the reserve, and the driver sees both.
TEST_F(IoFileTest, CleanupAndCloseArriveWhenTheirAllocationFails)
{
    struct Fault {
        const char* What;
        void (*Arm)();
    } faults[] = {
        {"IRP", [] { io::FailNthIrpAllocation(1); }},
        {"pool", [] { pool::FailNthAllocation(1); }},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.What);
        seen.Log.clear();
        HANDLE h;
        ASSERT_EQ(io::CreateFile(u"\\Device\\FileTest0\\x", &h), STATUS_SUCCESS);
        PFILE_OBJECT file = io::ReferenceFileObject(h);
        ASSERT_NE(file, nullptr);
        uint64_t reserve = io::GetCounters().ReserveIrps;
        f.Arm();
        EXPECT_EQ(io::CloseHandle(h), STATUS_SUCCESS);
        f.Arm();
        ObDereferenceObject(file);
        pool::ClearFaults();
        io::FailNthIrpAllocation(0);
        EXPECT_EQ(seen.Log, (std::vector<std::string>{"create \\x", "cleanup \\x", "close \\x"}));
        EXPECT_EQ(io::GetCounters().ReserveIrps, reserve + 2);
        EXPECT_EQ(io::LiveIrps(), 0u);
        EXPECT_EQ(io::LiveFileObjects(), 0u);
    }
}

TEST_F(IoFileTest, AFailedCreateSendsNeitherCleanupNorClose)
{
    seen.CreateStatus = STATUS_ACCESS_DENIED;
    HANDLE h = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(io::CreateFile(u"\\Device\\FileTest0\\asio", &h), STATUS_ACCESS_DENIED);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(seen.Log, (std::vector<std::string>{"create \\asio"}));
    EXPECT_EQ(Device->ReferenceCount, 0);
}

TEST_F(IoFileTest, ADeviceWithAnOpenFileIsDeletedWhenTheFileGoes)
{
    HANDLE h;
    ASSERT_EQ(io::CreateFile(u"\\Device\\FileTest0\\f", &h), STATUS_SUCCESS);
    uint64_t deleted = io::GetCounters().DevicesDeleted;
    IoDeleteDevice(Device);
    EXPECT_EQ(io::GetCounters().DevicesDeleted, deleted) << "deletion waits for the file object";
    EXPECT_EQ(Driver->DeviceObject, Device) << "the device stays with its driver meanwhile";
    HANDLE second;
    EXPECT_EQ(io::CreateFile(u"\\Device\\FileTest0\\f", &second), STATUS_OBJECT_NAME_NOT_FOUND)
        << "a deleted device's name is gone at once";
    EXPECT_EQ(io::CloseHandle(h), STATUS_SUCCESS);
    EXPECT_EQ(seen.Log.back(), "close \\f");
    EXPECT_EQ(io::GetCounters().DevicesDeleted, deleted + 1);
    EXPECT_EQ(Driver->DeviceObject, nullptr);
    Device = nullptr;
}

TEST_F(IoFileTest, BufferedIoctlCopiesInAndReportsWhatCameBack)
{
    HANDLE h;
    ASSERT_EQ(io::CreateFile(u"\\Device\\FileTest0\\asio", &h), STATUS_SUCCESS);
    char in[3] = {'a', 'b', 'c'};
    char out[8] = {};
    ULONG returned = 99;
    EXPECT_EQ(io::DeviceIoControl(h, EchoCode, in, sizeof(in), out, sizeof(out), &returned), STATUS_SUCCESS);
    EXPECT_EQ(returned, 3u);
    EXPECT_EQ(std::string(out, 3), "bcd");

    // A warning fails the call but its data comes back.
    EXPECT_EQ(io::DeviceIoControl(h, OverflowCode, nullptr, 0, out, sizeof(out), &returned), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(returned, 4u);
    EXPECT_EQ(std::string(out, 4), "more");

    EXPECT_EQ(io::DeviceIoControl(h, 0x222FFC, nullptr, 0, out, sizeof(out), &returned),
              STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(returned, 0u);
    EXPECT_EQ(io::DeviceIoControl(reinterpret_cast<HANDLE>(0x7770), EchoCode, in, 1, out, 1, &returned),
              STATUS_INVALID_HANDLE);
    io::CloseHandle(h);

    io::CreateOptions readOnly;
    readOnly.Access = GENERIC_READ;
    ASSERT_EQ(io::CreateFile(u"\\Device\\FileTest0\\ro", readOnly, &h), STATUS_SUCCESS);
    EXPECT_EQ(io::DeviceIoControl(h, WriteAccessCode, nullptr, 0, nullptr, 0, &returned), STATUS_ACCESS_DENIED);
    io::CloseHandle(h);
}

TEST_F(IoFileTest, AnOverlappedRequestCompletesLaterFromAnotherThread)
{
    io::CreateOptions overlapped;
    overlapped.Overlapped = true;
    HANDLE h;
    ASSERT_EQ(io::CreateFile(u"\\Device\\FileTest0\\asio", overlapped, &h), STATUS_SUCCESS);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    io::IoResult result{};
    char out[4] = {};
    ULONG returned = 0;
    NTSTATUS status = io::DeviceIoControl(h, PendCode, nullptr, 0, out, sizeof(out), &returned,
                                          [&](const io::IoResult& r) {
                                              result = r;
                                              KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
                                          });
    EXPECT_EQ(status, STATUS_PENDING);
    ASSERT_NE(seen.Pended, nullptr);

    PIO_WORKITEM item = IoAllocateWorkItem(Device);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID context) {
            auto* irp = static_cast<PIRP>(context);
            std::memcpy(irp->AssociatedIrp.SystemBuffer, "late", 4);
            Finish(irp, STATUS_SUCCESS, 4);
        },
        DelayedWorkQueue, seen.Pended);
    ASSERT_EQ(KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    IoFreeWorkItem(item);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    EXPECT_EQ(result.Information, 4u);
    EXPECT_EQ(std::string(out, 4), "late");
    io::CloseHandle(h);
}

}  // namespace
