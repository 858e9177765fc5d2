// The port class driver under an adapter driver: every slot is PortCls'
// until the driver overrides some, the adapter device's extension starts
// with PortCls' reserved area, and what the driver hands on reaches
// PcDispatchIrp unchanged.
#include <ksmedia.h>
#include <portcls.h>

#include "pnp_driver_fixture.h"
#include "portcls/portclsmgr.h"

namespace {

// Checks what PcInitializeAdapterDriver writes into a bare driver object, then runs an adapter
// driver on a PnP node and watches what reaches PortCls. The fixture adds the node, loads the
// driver and clears the record, so each test begins with an empty one. Tests then open files or
// send requests to the adapter device and compare the outcome with the portcls:: records and
// counters or the driver's log. This function is only a recognisable AddDevice: its address is
// compared and the body is not called here.
NTSTATUS AddNothing(PDRIVER_OBJECT, PDEVICE_OBJECT)
{
    return STATUS_SUCCESS;
}

TEST(PortClsInitTest, EverySlotGoesToPortClsAndAddDeviceIsRecorded)
{
    // Only the driver object matters here: no machine services are used.
    static DRIVER_OBJECT driver{};
    static DRIVER_EXTENSION extension{};
    // Must be linked before the call, since AddDevice is stored through this pointer.
    driver.DriverExtension = &extension;
    ASSERT_EQ(PcInitializeAdapterDriver(&driver, nullptr, AddNothing), STATUS_SUCCESS);
    // The bound is inclusive because the table has IRP_MJ_MAXIMUM_FUNCTION + 1 slots.
    for (int major = 0; major <= IRP_MJ_MAXIMUM_FUNCTION; ++major)
        EXPECT_EQ(driver.MajorFunction[major], PcDispatchIrp) << "major " << major;
    EXPECT_EQ(extension.AddDevice, AddNothing);
    // The caller sets no unload routine, so a non-null one was put there by the initialisation.
    EXPECT_NE(driver.DriverUnload, nullptr);
}

class PortClsAdapterTest : public PnpDriverTest {
protected:
    void SetUp() override
    {
        // The base fixture goes first, then the node, then the driver, so that the device stack
        // exists by the time its top is looked up.
        PnpDriverTest::SetUp();
        Node = AddNode(u"USB\\VID_3A7C&PID_0C9E\\SN7");
        ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
        // Returns the top of the stack, which is the PDO itself if nothing attached; the first
        // adapter test rules that out.
        Fdo = IoGetAttachedDevice(pnp::Pdo(Node));
        Path = ControlPath(Node, KSCATEGORY_AUDIO);
        // Comes last so that requests recorded while the device started do not count in a test.
        portcls::ClearRecords();
    }

    pnp::DeviceNode* Node = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
    std::u16string Path;
};

TEST_F(PortClsAdapterTest, TheAdapterDeviceHasTheReservedAreaThenTheDriversPart)
{
    ASSERT_NE(Fdo, pnp::Pdo(Node));
    EXPECT_TRUE(portcls::IsAdapterDevice(Fdo));
    EXPECT_EQ(Fdo->DriverObject, pnp::LoadedDriver(Service));
    // One stack location for the PDO and one for the adapter device above it.
    EXPECT_EQ(Fdo->StackSize, 2);
    // The flag has to be cleared after AddDevice, or the I/O manager refuses to open the device.
    EXPECT_EQ(Fdo->Flags & DO_DEVICE_INITIALIZING, 0u);
    // The driver wrote its magic right after PortCls' 512 bytes at start.
    ULONG magic;
    // The cast to a byte pointer makes 512 a byte offset, and the copy avoids reading the
    // extension through another type.
    std::memcpy(&magic, static_cast<PUCHAR>(Fdo->DeviceExtension) + 512, sizeof(magic));
    EXPECT_EQ(magic, 0x54455354u);
    EXPECT_TRUE(portcls::HasPowerManagement(Fdo));
    EXPECT_EQ(portcls::Subdevices(Fdo), (std::vector<std::u16string>{u"Wave"}));

    // The reserved area is not negotiable.
    PDEVICE_OBJECT pdo = pnp::Pdo(Node);
    // The last argument is the extension size. 100 is nonzero but smaller than the 512-byte
    // reserved area, so the call has to fail.
    EXPECT_EQ(PcAddAdapterDevice(Fdo->DriverObject, pdo, [](PDEVICE_OBJECT, PIRP, PRESOURCELIST) -> NTSTATUS {
                  return STATUS_SUCCESS;
              }, 1, 100),
              STATUS_INVALID_PARAMETER);
}

TEST_F(PortClsAdapterTest, TheDriversOwnFilesStayWithItAndTheRestReachPortClsUnchanged)
{
    HANDLE own;
    ASSERT_EQ(io::CreateFile(Path + u"\\test", &own), STATUS_SUCCESS);
    EXPECT_TRUE(portcls::Records().empty()) << "the driver's override kept its file";

    HANDLE filter;
    ASSERT_EQ(io::CreateFile(Path + u"\\Wave", &filter), STATUS_SUCCESS) << "a subdevice's filter opens in PortCls";
    HANDLE unknown;
    // The failed open still reaches PortCls and is recorded as a create, but no file object stays
    // open, so no cleanup or close follows for this name.
    EXPECT_EQ(io::CreateFile(Path + u"\\Other", &unknown), STATUS_OBJECT_NAME_NOT_FOUND);
    ULONG returned;
    EXPECT_EQ(io::DeviceIoControl(filter, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0, &returned),
              STATUS_INVALID_DEVICE_REQUEST);
    // Closing the handle produces two requests, cleanup and then close. Closing the driver's own
    // file adds no record.
    io::CloseHandle(filter);
    io::CloseHandle(own);

    auto records = portcls::Records();
    // Two creates, one device control, one cleanup and one close. The exact count also keeps the
    // loop below within expected[].
    ASSERT_EQ(records.size(), 5u);
    struct Expected {
        UCHAR Major;
        const char16_t* Name;
    } expected[] = {
        {IRP_MJ_CREATE, u"\\Wave"}, {IRP_MJ_CREATE, u"\\Other"}, {IRP_MJ_DEVICE_CONTROL, u"\\Wave"},
        {IRP_MJ_CLEANUP, u"\\Wave"}, {IRP_MJ_CLOSE, u"\\Wave"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(records[i].Device, Fdo);
        EXPECT_EQ(records[i].Major, expected[i].Major);
        EXPECT_EQ(records[i].FileName, expected[i].Name);
        EXPECT_FALSE(records[i].DriverContext);
        EXPECT_FALSE(records[i].ForeignFile);
    }
    EXPECT_EQ(records[2].IoControlCode, static_cast<ULONG>(IOCTL_KS_PROPERTY));
    EXPECT_EQ(portcls::GetCounters().DriverContextOnCreate, 0u);
}

TEST_F(PortClsAdapterTest, TheRecordKeepsTheLastRequestsOfALongRun)
{
    // A client polling its filter for longer than the record holds: the
    // record stays at its capacity with the newest requests in order, and
    // what fell out is counted.
    const portcls::Counters before = portcls::GetCounters();
    HANDLE filter;
    ASSERT_EQ(io::CreateFile(Path + u"\\Wave", &filter), STATUS_SUCCESS);
    // Three times the capacity, so the record is overwritten more than once.
    const size_t polls = 3 * portcls::RecordCapacity;
    ULONG returned;
    for (size_t i = 0; i < polls; ++i)
        ASSERT_EQ(io::DeviceIoControl(filter, IOCTL_KS_PROPERTY, nullptr, 0, nullptr, 0, &returned),
                  STATUS_INVALID_DEVICE_REQUEST);
    io::CloseHandle(filter);

    const size_t requests = polls + 3;   // create, the polls, cleanup, close
    const auto records = portcls::Records();
    ASSERT_EQ(records.size(), portcls::RecordCapacity);
    EXPECT_EQ(records.back().Major, IRP_MJ_CLOSE);
    EXPECT_EQ(records[records.size() - 2].Major, IRP_MJ_CLEANUP);
    // Cleanup and close take the last two places, and the create was the oldest entry and fell
    // out, so everything before them must be a poll. Writing i + 2 avoids subtracting from an
    // unsigned size.
    for (size_t i = 0; i + 2 < records.size(); ++i)
        ASSERT_EQ(records[i].Major, IRP_MJ_DEVICE_CONTROL) << i;
    const portcls::Counters after = portcls::GetCounters();
    EXPECT_EQ(after.DispatchedIrps - before.DispatchedIrps, requests);
    // With capacity C there were 3C + 3 requests and C are kept, so 2C + 3 are counted as dropped.
    EXPECT_EQ(after.RecordsDropped - before.RecordsDropped, requests - portcls::RecordCapacity);

    // Cleared, the record starts again from its first entry.
    portcls::ClearRecords();
    ASSERT_EQ(io::CreateFile(Path + u"\\Wave", &filter), STATUS_SUCCESS);
    io::CloseHandle(filter);
    const auto again = portcls::Records();
    // Create, cleanup and close, with nothing left over from the long run.
    ASSERT_EQ(again.size(), 3u);
    EXPECT_EQ(again[0].Major, IRP_MJ_CREATE);
    EXPECT_EQ(again[2].Major, IRP_MJ_CLOSE);
}

TEST_F(PortClsAdapterTest, PowerChangesReachTheRegisteredAdapter)
{
    // Drops what the driver logged while starting, so the exact comparison below sees only this
    // power change.
    ClearDriverLog();
    POWER_STATE state;
    state.DeviceState = PowerDeviceD3;
    io::IoResult result = io::SendSynchronous(
        Fdo, IRP_MJ_POWER, IRP_MN_SET_POWER,
        [&](PIO_STACK_LOCATION stack) {
            stack->Parameters.Power.Type = DevicePowerState;
            stack->Parameters.Power.State = state;
        },
        STATUS_SUCCESS);
    EXPECT_EQ(result.Status, STATUS_SUCCESS);
    // The whole log is compared, so a second notification would fail the test as surely as a
    // missing one.
    EXPECT_EQ(DriverLog(), "power change;");
}

TEST_F(PortClsAdapterTest, AStartThatCannotRegisterItsSubdeviceTakesTheStackDown)
{
    // A second node is used because the first was already started in SetUp; this one is configured
    // by hand once the fault is armed.
    pnp::DeviceNode* second = AddNode(u"USB\\VID_3A7C&PID_0C9E\\SN8");
    portcls::FailNext(portcls::Fault::RegisterSubdevice);
    EXPECT_EQ(pnp::ConfigureDevice(second), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(pnp::State(second), pnp::NodeState::StartFailed);
    // The PDO is again the top of its own stack, so the adapter device has been detached after the
    // failed start.
    EXPECT_EQ(IoGetAttachedDevice(pnp::Pdo(second)), pnp::Pdo(second));
    // Either outcome is accepted: no interface registered at all, or a registered one that is not
    // enabled.
    EXPECT_TRUE(pnp::GetDeviceInterfacesOfNode(second).empty() ||
                !pnp::GetDeviceInterfacesOfNode(second)[0].Enabled);
}

}  // namespace
