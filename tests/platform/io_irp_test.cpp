// IRPs through a device stack: completion routines run bottom-up with the
// setter's device, STATUS_MORE_PROCESSING_REQUIRED stops the walk, the pending
// mark travels up, built requests signal their caller, buffered output comes
// back only on success or a warning.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wdm.h>

#include "io/iomgr.h"
#include "support/machine_fixture.h"

namespace {

enum class Bottom { Complete, Pend };

struct StackDevice {
    int Id;
    PDEVICE_OBJECT Lower;
    NTSTATUS RoutineResult;     // what this device's completion routine returns
};

// What the test stack saw; reset by each test.
struct Observed {
    std::vector<std::string> Log;
    Bottom BottomMode = Bottom::Complete;
    NTSTATUS BottomStatus = STATUS_SUCCESS;
    ULONG_PTR BottomInformation = 0;
    const char* Reply = nullptr;    // written into the system buffer by the bottom
    PIRP Pended = nullptr;
    NTSTATUS (*BottomRoutine)(PIRP irp) = nullptr;  // replaces the bottom's own handling
} seen;

StackDevice* Ext(PDEVICE_OBJECT d)
{
    return static_cast<StackDevice*>(d->DeviceExtension);
}

NTSTATUS Record(PDEVICE_OBJECT device, PIRP irp, PVOID context)
{
    auto* ext = static_cast<StackDevice*>(context);
    EXPECT_EQ(device ? Ext(device) : nullptr, ext) << "a routine gets the device of the driver that set it";
    seen.Log.push_back("routine " + std::to_string(ext->Id) + (irp->PendingReturned ? " pending" : ""));
    if (irp->PendingReturned && ext->RoutineResult != STATUS_MORE_PROCESSING_REQUIRED)
        IoMarkIrpPending(irp);
    return ext->RoutineResult;
}

NTSTATUS Dispatch(PDEVICE_OBJECT device, PIRP irp)
{
    StackDevice* ext = Ext(device);
    seen.Log.push_back("dispatch " + std::to_string(ext->Id));
    if (ext->Lower) {
        IoCopyCurrentIrpStackLocationToNext(irp);
        IoSetCompletionRoutine(irp, Record, ext, TRUE, TRUE, TRUE);
        return IoCallDriver(ext->Lower, irp);
    }
    if (seen.BottomRoutine)
        return seen.BottomRoutine(irp);
    if (seen.BottomMode == Bottom::Pend) {
        IoMarkIrpPending(irp);
        seen.Pended = irp;
        return STATUS_PENDING;
    }
    if (seen.Reply && irp->AssociatedIrp.SystemBuffer)
        std::memcpy(irp->AssociatedIrp.SystemBuffer, seen.Reply, std::strlen(seen.Reply));
    irp->IoStatus.Status = seen.BottomStatus;
    irp->IoStatus.Information = seen.BottomInformation;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return seen.BottomStatus;
}

NTSTATUS StackDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = Dispatch;
    driver->MajorFunction[IRP_MJ_INTERNAL_DEVICE_CONTROL] = Dispatch;
    return STATUS_SUCCESS;
}

constexpr ULONG BufferedCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr ULONG NeitherCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x901, METHOD_NEITHER, FILE_ANY_ACCESS);

class IoIrpTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        seen = Observed{};
        ASSERT_EQ(io::CreateDriver(u"\\Driver\\irptest", StackDriverEntry, &Driver), STATUS_SUCCESS);
        // bottom (1) <- middle (2) <- top (3)
        for (int id = 1; id <= 3; ++id) {
            PDEVICE_OBJECT d;
            ASSERT_EQ(IoCreateDevice(Driver, sizeof(StackDevice), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &d),
                      STATUS_SUCCESS);
            *Ext(d) = StackDevice{id, nullptr, STATUS_CONTINUE_COMPLETION};
            if (!Devices.empty())
                Ext(d)->Lower = IoAttachDeviceToDeviceStack(d, Devices.back());
            Devices.push_back(d);
        }
        Top = Devices.back();
        IrpsBefore = io::LiveIrps();
    }

    void TearDown() override
    {
        EXPECT_EQ(io::LiveIrps(), IrpsBefore) << "an IRP was not freed";
        for (auto it = Devices.rbegin(); it != Devices.rend(); ++it) {
            if (Ext(*it)->Lower)
                IoDetachDevice(Ext(*it)->Lower);
            IoDeleteDevice(*it);
        }
        io::DeleteDriver(Driver);
        MachineTest::TearDown();
    }

    PDRIVER_OBJECT Driver = nullptr;
    std::vector<PDEVICE_OBJECT> Devices;
    PDEVICE_OBJECT Top = nullptr;
    uint64_t IrpsBefore = 0;
};

TEST_F(IoIrpTest, RoutinesRunBottomUpAndTheBuiltRequestSignalsItsCaller)
{
    EXPECT_EQ(Top->StackSize, 3);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    char out[16] = {};
    seen.Reply = "reply";
    seen.BottomInformation = 5;
    PIRP irp = IoBuildDeviceIoControlRequest(BufferedCode, Top, (PVOID) "request", 7, out, sizeof(out), FALSE,
                                             &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(Top, irp), STATUS_SUCCESS);
    EXPECT_EQ(seen.Log, (std::vector<std::string>{"dispatch 3", "dispatch 2", "dispatch 1", "routine 2",
                                                  "routine 3"}));
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(iosb.Information, 5u);
    EXPECT_STREQ(out, "reply");
}

TEST_F(IoIrpTest, MoreProcessingRequiredStopsTheWalkUntilTheOwnerCompletesAgain)
{
    Ext(Devices[1])->RoutineResult = STATUS_MORE_PROCESSING_REQUIRED;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(NeitherCode, Top, nullptr, 0, nullptr, 0, TRUE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    IoCallDriver(Top, irp);
    EXPECT_EQ(seen.Log.back(), "routine 2");
    EXPECT_EQ(KeReadStateEvent(&event), 0) << "the walk must stop at the routine";
    // The middle driver owns the IRP now; it finishes it from its own location.
    seen.Log.clear();
    Ext(Devices[1])->RoutineResult = STATUS_CONTINUE_COMPLETION;
    irp->IoStatus.Status = STATUS_CANCELLED;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    EXPECT_EQ(seen.Log, (std::vector<std::string>{"routine 3"}));
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_CANCELLED);
}

TEST_F(IoIrpTest, APendedRequestCompletedFromAWorkItemMarksEveryRoutinePending)
{
    seen.BottomMode = Bottom::Pend;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(NeitherCode, Top, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    ASSERT_NE(irp, nullptr);
    EXPECT_EQ(IoCallDriver(Top, irp), STATUS_PENDING);
    ASSERT_EQ(seen.Pended, irp);

    PIO_WORKITEM item = IoAllocateWorkItem(Devices[0]);
    ASSERT_NE(item, nullptr);
    IoQueueWorkItem(
        item,
        [](PDEVICE_OBJECT, PVOID context) {
            auto* pended = static_cast<PIRP>(context);
            pended->IoStatus.Status = STATUS_SUCCESS;
            pended->IoStatus.Information = 0;
            IoCompleteRequest(pended, IO_NO_INCREMENT);
        },
        DelayedWorkQueue, irp);
    ASSERT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr), STATUS_SUCCESS);
    IoFreeWorkItem(item);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(seen.Log[3], "routine 2 pending");
    EXPECT_EQ(seen.Log[4], "routine 3 pending");
}

// Buffered output goes back on success or a warning, never on an error.
TEST_F(IoIrpTest, BufferedOutputIsCopiedBackOnlyOnSuccessOrWarning)
{
    struct Case {
        NTSTATUS Status;
        bool CopiedBack;
    } cases[] = {
        {STATUS_SUCCESS, true},
        {STATUS_BUFFER_OVERFLOW, true},
        {STATUS_UNSUCCESSFUL, false},
        {STATUS_INVALID_PARAMETER, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.Status);
        seen.Log.clear();
        seen.BottomStatus = c.Status;
        seen.Reply = "secret";
        seen.BottomInformation = 6;
        char out[8] = "-------";
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(BufferedCode, Top, nullptr, 0, out, sizeof(out), FALSE, &event, &iosb);
        ASSERT_NE(irp, nullptr);
        IoCallDriver(Top, irp);
        EXPECT_EQ(iosb.Status, c.Status);
        EXPECT_EQ(std::string(out, 6) == "secret", c.CopiedBack);
    }
}

TEST_F(IoIrpTest, ReusedIrpStartsOverAtItsTop)
{
    PIRP irp = IoAllocateIrp(Top->StackSize, FALSE);
    ASSERT_NE(irp, nullptr);
    KEVENT done;
    for (int round = 0; round < 2; ++round) {
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        PIO_STACK_LOCATION next = IoGetNextIrpStackLocation(irp);
        next->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
        IoSetCompletionRoutine(
            irp,
            [](PDEVICE_OBJECT device, PIRP, PVOID context) -> NTSTATUS {
                EXPECT_EQ(device, nullptr) << "the sender's own routine sees no device";
                KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
                return STATUS_MORE_PROCESSING_REQUIRED;
            },
            &done, TRUE, TRUE, TRUE);
        IoCallDriver(Top, irp);
        EXPECT_EQ(KeReadStateEvent(&done), 1);
        EXPECT_EQ(irp->CurrentLocation, Top->StackSize + 1);
        IoReuseIrp(irp, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->IoStatus.Status, STATUS_NOT_SUPPORTED);
        EXPECT_EQ(irp->CurrentLocation, Top->StackSize + 1);
    }
    IoFreeIrp(irp);
}

class IoIrpDeathTest : public IoIrpTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        IoIrpTest::SetUp();
    }
};

TEST_F(IoIrpDeathTest, AnIrpWithTooFewStackLocationsIsABugCheck)
{
    PIRP irp = IoAllocateIrp(2, FALSE);   // the stack needs three
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->MajorFunction = IRP_MJ_DEVICE_CONTROL;
    EXPECT_DEATH(IoCallDriver(Top, irp), "0x0*35");
    IoFreeIrp(irp);
}

// The I/O manager copies back as many bytes as Information says, so a driver
// that claims more than the caller's buffer holds would overrun it: a bug
// check, where the stand-in used to cut the copy to the buffer.
TEST_F(IoIrpDeathTest, AReplyLongerThanTheOutputBufferIsABugCheck)
{
    seen.Reply = "0123456789";
    char out[12];
    char in[12] = {};
    for (ULONG_PTR information : {ULONG_PTR(4), ULONG_PTR(5), ULONG_PTR(64)}) {
        SCOPED_TRACE(information);
        seen.BottomInformation = information;
        std::memset(out, 'x', sizeof(out));
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        auto send = [&] {
            PIRP irp = IoBuildDeviceIoControlRequest(BufferedCode, Top, in, sizeof(in), out, 4, FALSE, &event, &iosb);
            IoCallDriver(Top, irp);
        };
        if (information <= 4) {
            send();
            EXPECT_EQ(std::string(out, 5), "0123x");
            EXPECT_EQ(iosb.Information, 4u);
        } else {
            EXPECT_DEATH(send(), "Information larger than its output buffer(.|\n)*STOP: 0x000000C9 \\(0x0*233");
        }
    }
}

// The pending rules, broken by the bottom driver of the three. Each breach
// is a bug check that names it; on the platform the request either never
// reaches its caller or completes twice.
struct PendingBreach {
    const char* Name;
    NTSTATUS (*Bottom)(PIRP irp);
    bool CompleteAfterReturn;   // the test completes the pended IRP afterwards
    const char* Report;
};

NTSTATUS CompleteWithSuccess(PIRP irp)
{
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

const PendingBreach PendingBreaches[] = {
    {"pending without the mark, completed later",
     [](PIRP irp) -> NTSTATUS {
         seen.Pended = irp;
         return STATUS_PENDING;
     },
     true, "without IoMarkIrpPending \\(found at its completion\\)"},
    {"completed, then pending without the mark",
     [](PIRP irp) -> NTSTATUS {
         CompleteWithSuccess(irp);
         return STATUS_PENDING;
     },
     false, "without IoMarkIrpPending \\(completed before the return\\)"},
    {"marked, completed, and success returned",
     [](PIRP irp) -> NTSTATUS {
         IoMarkIrpPending(irp);
         return CompleteWithSuccess(irp);
     },
     false, "irptest marked IRP 0x[0-9a-f]+ pending and returned 0x00000000"},
    {"completed, then its status read back",
     [](PIRP irp) -> NTSTATUS {
         CompleteWithSuccess(irp);
         return irp->IoStatus.Status;   // the I/O manager freed the request in the completion
     },
     false, "read after completion|heap-use-after-free"},
};

TEST_F(IoIrpDeathTest, EachBreachOfThePendingRulesIsABugCheck)
{
    for (const PendingBreach& breach : PendingBreaches) {
        SCOPED_TRACE(breach.Name);
        EXPECT_DEATH(
            {
                seen.BottomRoutine = breach.Bottom;
                KEVENT event;
                KeInitializeEvent(&event, NotificationEvent, FALSE);
                IO_STATUS_BLOCK iosb{};
                PIRP irp = IoBuildDeviceIoControlRequest(NeitherCode, Top, nullptr, 0, nullptr, 0, FALSE, &event,
                                                         &iosb);
                IoCallDriver(Top, irp);
                if (breach.CompleteAfterReturn)
                    CompleteWithSuccess(seen.Pended);
                KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
            },
            breach.Report);
    }
}

// What the rules allow: marked, completed at once and STATUS_PENDING
// returned; or not marked at return, and marked by each completion routine
// before the completion passes its location (the work-item test above).
TEST_F(IoIrpTest, AMarkedRequestCompletedInItsDispatchReturnsPending)
{
    seen.BottomRoutine = [](PIRP irp) -> NTSTATUS {
        IoMarkIrpPending(irp);
        CompleteWithSuccess(irp);
        return STATUS_PENDING;
    };
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK iosb{};
    PIRP irp = IoBuildDeviceIoControlRequest(NeitherCode, Top, nullptr, 0, nullptr, 0, FALSE, &event, &iosb);
    EXPECT_EQ(IoCallDriver(Top, irp), STATUS_PENDING);
    EXPECT_EQ(KeReadStateEvent(&event), 1);
    EXPECT_EQ(iosb.Status, STATUS_SUCCESS);
    EXPECT_EQ(seen.Log, (std::vector<std::string>{"dispatch 3", "dispatch 2", "dispatch 1", "routine 2 pending",
                                                  "routine 3 pending"}));
}

}  // namespace
