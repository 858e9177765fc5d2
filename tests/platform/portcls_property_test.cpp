// The port's answer to a property request goes back as a buffered reply: the
// bytes a handler reports are what reaches the caller, so a handler must
// report no more than the caller's buffer holds.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <ks.h>
#include <wdm.h>

#include "io/iomgr.h"
#include "portcls/pcinternal.h"
#include "support/machine_fixture.h"

namespace {

NTSTATUS NoDispatch(PDEVICE_OBJECT, PIRP irp)
{
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

NTSTATUS PropertyDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = NoDispatch;
    return STATUS_SUCCESS;
}

class PortClsPropertyTest : public MachineTest {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        MachineTest::SetUp();
        ASSERT_EQ(io::CreateDriver(u"\\Driver\\proptest", PropertyDriverEntry, &Driver), STATUS_SUCCESS);
        ASSERT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_KS, 0, FALSE, &Device), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        IoDeleteDevice(Device);
        io::DeleteDriver(Driver);
        MachineTest::TearDown();
    }

    // A GET of `outLen` bytes whose handler reports `answered` bytes; the
    // status and the bytes the caller was told.
    NTSTATUS Get(ULONG outLen, ULONG answered, NTSTATUS handlerStatus, ULONG* returned)
    {
        KSPROPERTY property{};
        property.Set = KSPROPSETID_Pin;
        property.Id = KSPROPERTY_PIN_CTYPES;
        property.Flags = KSPROPERTY_TYPE_GET;
        std::vector<UCHAR> out(outLen + 16, 0xCC);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_KS_PROPERTY, Device, &property, sizeof(property),
                                                 outLen ? out.data() : nullptr, outLen, FALSE, &event, &iosb);
        IoSetNextIrpStackLocation(irp);
        IoGetCurrentIrpStackLocation(irp)->DeviceObject = Device;
        NTSTATUS status = portcls::DispatchPropertyIrp(irp, [&](portcls::PropertyCall& call) {
            if (!call.Output.empty())
                std::memset(call.Output.data(), 0x5A, call.Output.size());
            call.ValueSize = answered;
            return handlerStatus;
        });
        *returned = ULONG(iosb.Information);
        for (size_t i = *returned; i < out.size(); ++i)
            EXPECT_EQ(out[i], 0xCC) << "byte " << i << " past the reply was written";
        return status;
    }

    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Device = nullptr;
};

TEST_F(PortClsPropertyTest, AHandlerThatAnswersMoreThanTheBufferIsABugCheck)
{
    struct Row {
        const char* What;
        ULONG OutLen;
        ULONG Answered;
        NTSTATUS HandlerStatus;
        bool Dies;
        ULONG Returned;
    } rows[] = {
        {"exact", 8, 8, STATUS_SUCCESS, false, 8},
        {"less than the buffer", 8, 4, STATUS_SUCCESS, false, 4},
        {"a size query", 0, 36, STATUS_BUFFER_OVERFLOW, false, 36},
        {"an error with a size", 8, 36, STATUS_BUFFER_TOO_SMALL, false, 0},
        {"success past the buffer", 8, 12, STATUS_SUCCESS, true, 0},
        {"a partial answer that claims the whole", 8, 36, STATUS_BUFFER_OVERFLOW, true, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.What);
        ULONG returned = 0;
        if (r.Dies) {
            EXPECT_DEATH(Get(r.OutLen, r.Answered, r.HandlerStatus, &returned),
                         "answered [0-9]+ bytes(.|\n)*STOP: 0x000000C9 \\(0x0*233");
            continue;
        }
        EXPECT_EQ(Get(r.OutLen, r.Answered, r.HandlerStatus, &returned), r.HandlerStatus);
        EXPECT_EQ(returned, r.Returned);
    }
}

}  // namespace
