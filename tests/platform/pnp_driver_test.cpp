// The PnP manager with a real driver image: loading from the service key,
// AddDevice and start for each node, the removal requests in their order and
// a surprise removal that waits for the last open file.
#include <cstring>
#include <mutex>
#include <vector>

#include <ksmedia.h>

#include "io/iomgr.h"
#include "machine/machine.h"
#include "pnp_driver_fixture.h"
#include "portcls/portclsmgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/attach_client.h"
#include "sim/usb/profile.h"
#include "usb/bus.h"

namespace {

constexpr NTSTATUS EntryFailure = static_cast<NTSTATUS>(0xC0000182);   // a configuration error

TEST_F(PnpDriverTest, TheDriverLoadsFromItsServiceKeyAndStartsEveryNode)
{
    pnp::DeviceNode* first = AddNode(u"ROOT\\MEDIA\\0000");
    pnp::DeviceNode* second = AddNode(u"ROOT\\MEDIA\\0001");
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    // Every node is added before the first starts.
    EXPECT_EQ(DriverLog(), "entry;add device;add device;"
                           "pnp start;start;miniport init;capabilities;pnp start;start;miniport init;capabilities;");
    EXPECT_EQ(pnp::State(first), pnp::NodeState::Started);
    EXPECT_EQ(pnp::State(second), pnp::NodeState::Started);
    EXPECT_TRUE(pnp::Capabilities(first).SurpriseRemovalOK) << "the adapter's answer through PortCls";

    // Each subdevice appears under its reference name in every category.
    auto audio = pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO);
    ASSERT_EQ(audio.size(), 2u);
    EXPECT_EQ(audio[0].SymbolicLink, u"\\??\\ROOT#MEDIA#0000#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\Wave");
    EXPECT_EQ(pnp::GetDeviceInterfaces(KSCATEGORY_REALTIME).size(), 2u);

    // A node that arrives later is configured on its own.
    pnp::DeviceNode* third = AddNode(u"ROOT\\MEDIA\\0002");
    ClearDriverLog();
    EXPECT_EQ(pnp::ConfigureDevice(third), STATUS_SUCCESS);
    EXPECT_EQ(DriverLog(), "add device;pnp start;start;miniport init;capabilities;");
}

TEST_F(PnpDriverTest, AFailedEntryOrAMissingImageLeavesTheDriverUnloaded)
{
    pnp::DeviceNode* node = AddNode(u"ROOT\\MEDIA\\0000");
    SetParameter(u"FailEntry", static_cast<ULONG>(EntryFailure));
    EXPECT_EQ(pnp::LoadDriver(Service), EntryFailure);
    EXPECT_EQ(pnp::LoadedDriver(Service), nullptr);
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Initialized);

    EXPECT_EQ(pnp::LoadDriver(u"nosuchservice"), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(pnp::RegisterService(u"badimage", u"/nonexistent/driver.so"), STATUS_SUCCESS);
    EXPECT_EQ(pnp::LoadDriver(u"badimage"), STATUS_DLL_NOT_FOUND);

    SetParameter(u"FailEntry", 0);
    EXPECT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Started);
}

TEST_F(PnpDriverTest, AVetoedQueryRemoveIsCancelledAndARemovalTakesTheStackDown)
{
    pnp::DeviceNode* node = AddNode(u"ROOT\\MEDIA\\0000");
    SetParameter(u"VetoQueryRemove", static_cast<ULONG>(STATUS_DEVICE_BUSY));
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    ClearDriverLog();
    EXPECT_EQ(pnp::RemoveDevice(node), STATUS_DEVICE_BUSY);
    EXPECT_EQ(DriverLog(), "pnp query-remove;pnp cancel-remove;");
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Started);
    EXPECT_EQ(pnp::UnloadDriver(Service), STATUS_DEVICE_BUSY) << "the driver still has its device";
}

TEST_F(PnpDriverTest, QueryRemoveCancelRemoveThenRemoveReleaseEverything)
{
    pnp::DeviceNode* node = AddNode(u"ROOT\\MEDIA\\0000");
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = pnp::Pdo(node);
    ClearDriverLog();
    EXPECT_EQ(pnp::QueryRemoveDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(pnp::CancelRemoveDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(pnp::RemoveDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(DriverLog(), "pnp query-remove;pnp cancel-remove;pnp query-remove;pnp remove;"
                           "miniport gone;adapter gone;");
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Removed);
    EXPECT_EQ(IoGetAttachedDevice(pdo), pdo) << "PortCls detached its device";
    EXPECT_TRUE(pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO).empty());
    EXPECT_EQ(portcls::GetCounters().LivePorts, 0u);

    uint64_t unloads = portcls::GetCounters().Unloads;
    ClearDriverLog();
    ASSERT_EQ(pnp::UnloadDriver(Service), STATUS_SUCCESS);
    EXPECT_EQ(portcls::GetCounters().Unloads, unloads + 1) << "the driver's unload chains to PortCls'";
    EXPECT_EQ(pnp::LoadedDriver(Service), nullptr);
    EXPECT_EQ(pnp::DeleteDeviceNode(node), STATUS_SUCCESS);
}

TEST_F(PnpDriverTest, SurpriseRemovalSendsRemoveOnlyAfterTheLastFileCloses)
{
    pnp::DeviceNode* node = AddNode(u"USB\\VID_3A7C&PID_0C9E\\SN1");
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    std::u16string path = ControlPath(node, KSCATEGORY_AUDIO);
    EXPECT_EQ(path, u"\\??\\USB#VID_3A7C&PID_0C9E#SN1#{6994ad04-93ef-11d0-a3cc-00a0c9223196}");
    HANDLE h;
    ASSERT_EQ(io::CreateFile(path + u"\\test", &h), STATUS_SUCCESS);
    ClearDriverLog();

    EXPECT_EQ(pnp::SurpriseRemoveDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(pnp::State(node), pnp::NodeState::SurpriseRemoved);
    EXPECT_EQ(DriverLog(), "pnp surprise-removal;");
    HANDLE again;
    EXPECT_EQ(io::CreateFile(path + u"\\test", &again), STATUS_OBJECT_NAME_NOT_FOUND)
        << "the interfaces went with the device";

    EXPECT_EQ(io::CloseHandle(h), STATUS_SUCCESS);
    ASSERT_TRUE(pnp::WaitForRemoval(node, 10'000'000));
    EXPECT_EQ(DriverLog(), "pnp surprise-removal;cleanup test;close test;pnp remove;miniport gone;adapter gone;");
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Removed);
}

// A node deleted while surprise-removed goes on the worker that runs its
// removal; a caller that holds a reference still reads it afterwards, and
// its memory goes with that reference.
TEST_F(PnpDriverTest, ANodeDeletedByItsDelayedRemovalStaysReadable)
{
    uint64_t nodes = pnp::GetCounters().LiveNodes;
    pnp::NodeRef node(AddNode(u"USB\\VID_3A7C&PID_0C9E\\SN2"));
    EXPECT_EQ(pnp::GetCounters().LiveNodes, nodes + 1);
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    HANDLE h;
    ASSERT_EQ(io::CreateFile(ControlPath(node, KSCATEGORY_AUDIO) + u"\\test", &h), STATUS_SUCCESS);
    ASSERT_EQ(pnp::SurpriseRemoveDevice(node), STATUS_SUCCESS);
    EXPECT_EQ(pnp::DeleteDeviceNode(node), STATUS_PENDING);
    EXPECT_EQ(io::CloseHandle(h), STATUS_SUCCESS);
    // Let the worker remove and delete the node before anyone looks at it.
    LARGE_INTEGER second{.QuadPart = -10'000'000};
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    EXPECT_EQ(pnp::FindDeviceNode(u"USB\\VID_3A7C&PID_0C9E\\SN2"), nullptr);
    EXPECT_TRUE(pnp::WaitForRemoval(node, 0));
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Removed);
    EXPECT_EQ(pnp::Pdo(node), nullptr);
    EXPECT_EQ(pnp::GetCounters().LiveNodes, nodes + 1) << "the reference holds the record";
    node = pnp::NodeRef();
    EXPECT_EQ(pnp::GetCounters().LiveNodes, nodes);
}

// Interfaces a driver enables while its device starts are announced, and can
// be opened, only once the start has completed, so no client of the
// announcement meets a device whose start is still running.
TEST_F(PnpDriverTest, InterfacesEnabledDuringTheStartArriveWhenItHasCompleted)
{
    pnp::DeviceNode* node = AddNode(u"ROOT\\MEDIA\\0000");
    SetParameter(u"StartDelayMs", 20);
    std::vector<pnp::NodeState> statesAtArrival;
    std::mutex lock;
    uint64_t cookie = pnp::RegisterInterfaceNotification(
        [&](pnp::InterfaceChange change, const pnp::DeviceInterface&) {
            if (change != pnp::InterfaceChange::Arrival)
                return;
            std::lock_guard<std::mutex> hold(lock);
            statesAtArrival.push_back(pnp::State(node));
        });
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    pnp::FlushInterfaceNotifications();
    pnp::UnregisterInterfaceNotification(cookie);
    ASSERT_FALSE(statesAtArrival.empty());
    for (pnp::NodeState state : statesAtArrival)
        EXPECT_EQ(state, pnp::NodeState::Started);
    EXPECT_FALSE(pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO).empty());
}

// A subdevice is registered under the categories its filter lists, or
// without a list under KSCATEGORY_AUDIO and KSCATEGORY_REALTIME with render
// and capture only where a streaming pin of that direction exists: a
// capture-only filter offered as a render device would be opened for
// playback by the audio engine.
TEST_F(PnpDriverTest, ASubdeviceIsRegisteredOnlyUnderTheCategoriesOfItsFilter)
{
    struct Case {
        ULONG Pins;
        bool Audio, Render, Capture, Realtime;
    };
    const Case cases[] = {
        {1, true, true, false, true},     // render pin only
        {2, true, false, true, true},     // capture pin only
        {3, true, true, true, true},      // both
        {4 | 2, true, false, true, true}, // a bridge pin offers no direction of its own
        {4, true, false, false, true},    // a bridge pin alone
        {8 | 1, true, false, true, false}, // the filter's own list wins over its pins
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Pins);
        std::u16string instance = u"ROOT\\MEDIA\\000";
        instance += char16_t(u'0' + index++);
        pnp::DeviceNode* node = AddNode(instance);
        SetParameter(u"Pins", c.Pins);
        ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
        ASSERT_EQ(pnp::State(node), pnp::NodeState::Started);
        EXPECT_EQ(pnp::GetDeviceInterfaces(KSCATEGORY_AUDIO).size(), c.Audio ? 1u : 0u);
        EXPECT_EQ(pnp::GetDeviceInterfaces(KSCATEGORY_RENDER).size(), c.Render ? 1u : 0u);
        EXPECT_EQ(pnp::GetDeviceInterfaces(KSCATEGORY_CAPTURE).size(), c.Capture ? 1u : 0u);
        EXPECT_EQ(pnp::GetDeviceInterfaces(KSCATEGORY_REALTIME).size(), c.Realtime ? 1u : 0u);
        ASSERT_EQ(pnp::RemoveDevice(node), STATUS_SUCCESS);
        ASSERT_EQ(pnp::UnloadDriver(Service), STATUS_SUCCESS);
    }
}

// The port captures a GET's value into a buffer of its own that, as on the
// platform, holds stale bytes, not zeros: a handler that answers more than it
// wrote hands those to the caller, where a test sees them.
TEST_F(PnpDriverTest, AGetValueBufferReachesTheHandlerStale)
{
    pnp::DeviceNode* node = AddNode(u"ROOT\\MEDIA\\0000");
    SetParameter(u"Pins", 1 | 16);
    ASSERT_EQ(pnp::LoadDriver(Service), STATUS_SUCCESS);
    HANDLE filter;
    ASSERT_EQ(io::CreateFile(ControlPath(node, KSCATEGORY_AUDIO) + u"\\Wave", &filter), STATUS_SUCCESS);
    KSPROPERTY property{};
    property.Set = {0x7A0E52C4, 0x93B1, 0x4F08, {0xBD, 0x6A, 0x25, 0xC1, 0xE4, 0xF9, 0xA7, 0x13}};
    property.Id = 1;
    property.Flags = KSPROPERTY_TYPE_GET;
    UCHAR value[8];
    std::memset(value, 0, sizeof(value));
    ULONG returned = 0;
    EXPECT_EQ(io::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &property, sizeof(property), value, sizeof(value),
                                  &returned),
              STATUS_SUCCESS);
    io::CloseHandle(filter);
    EXPECT_EQ(returned, 8u);
    const UCHAR expected[8] = {0x44, 0x33, 0x22, 0x11, 0xA5, 0xA5, 0xA5, 0xA5};
    EXPECT_EQ(std::memcmp(value, expected, sizeof(value)), 0);
}

void SleepMs(int ms)
{
    LARGE_INTEGER t{.QuadPart = -10000LL * ms};
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

// Until PnP forgets the node of an instance ID (a removal on a worker).
bool NodeGoes(const std::u16string& instance)
{
    for (int i = 0; i < 1000 && pnp::FindDeviceNode(instance); ++i)
        SleepMs(1);
    return pnp::FindDeviceNode(instance) == nullptr;
}

// Plugged and unplugged again and again, a device leaves nothing behind once
// its stack is gone, however the stack went: the bus's record, the PDO and
// the node go, and the controller's counters keep what the device did.
TEST_F(PnpDriverTest, EachUnplugOfAUsbDeviceLeavesNoRecordBehind)
{
    struct Row {
        const char* what;
        bool driver;    // a driver runs on the PDO
        bool openFile;  // a file on the stack stays open across the unplug
        bool timed;     // UnplugAt: the PnP part runs on the bus's worker
    } rows[] = {
        {"no driver", false, false, false},
        {"a driver", true, false, false},
        {"a file open across the unplug", true, true, false},
        {"a timed unplug", true, false, true},
        {"a timed unplug with a file open", true, true, true},
    };
    usbbus::HostController* controller = usbbus::DefaultController();
    const uint64_t devices = io::LiveDevices();
    const uint64_t nodes = pnp::GetCounters().LiveNodes;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int cycle = 0; cycle < 4; ++cycle) {
            SCOPED_TRACE(cycle);
            const uint64_t submitted = controller->GetCounters().Total().Submitted;
            sim::usb::Device device(*sim::usb::FindProfile("fenlow-0c91"));
            std::unique_ptr<sim::usb::Attachment> a;
            sim::usb::AttachOptions options{.service = r.driver ? Service : u"", .configure = r.driver};
            ASSERT_EQ(sim::usb::Attachment::Plug(device, options, &a), STATUS_SUCCESS);
            EXPECT_EQ(io::LiveDevices(), devices + (r.driver ? 2 : 1));
            EXPECT_EQ(pnp::GetCounters().LiveNodes, nodes + 1);
            std::u16string instance = a->Info().InstanceId;
            {
                sim::usb::UrbClient client(a->Pdo());
                UCHAR descriptor[18];
                EXPECT_EQ(client.GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof(descriptor)),
                          STATUS_SUCCESS);
            }
            HANDLE file = nullptr;
            if (r.openFile) {
                ASSERT_EQ(io::CreateFileOnDevice(a->Pdo(), u"\\test", io::CreateOptions{}, &file), STATUS_SUCCESS);
            }
            if (r.timed) {
                a->UnplugAt(machine::Now() + 10000);
                for (int i = 0; i < 100 && a->Plugged(); ++i)
                    SleepMs(1);
            } else {
                EXPECT_EQ(a->Unplug(), STATUS_SUCCESS);
            }
            EXPECT_FALSE(a->Plugged());
            if (file) {
                EXPECT_EQ(io::CloseHandle(file), STATUS_SUCCESS);
            }
            EXPECT_TRUE(NodeGoes(instance));
            for (int i = 0; i < 100 && !controller->Devices().empty(); ++i)
                SleepMs(1);
            EXPECT_EQ(controller->Devices().size(), 0u);
            EXPECT_EQ(a->Pdo(), nullptr);
            EXPECT_EQ(a->Node(), nullptr);
            EXPECT_EQ(io::LiveDevices(), devices) << "the PDO's memory went with its last reference";
            EXPECT_EQ(pnp::GetCounters().LiveNodes, nodes);
            const uint64_t own = a->Bus().GetCounters().Total().Submitted;
            EXPECT_GE(own, 1u);
            EXPECT_EQ(controller->GetCounters().Total().Submitted, submitted + own);
            EXPECT_EQ(a->Unplug(), STATUS_NO_SUCH_DEVICE);
        }
    }
}

// A client that keeps a reference on a PDO past its device's removal still
// reaches the bus driver, which fails what it sends as for a device gone and
// counts it; a holder of the bus interface can still call it. The PDO's
// memory goes with the last reference, and the bus's record with it.
TEST_F(PnpDriverTest, ALateRequestOnARemovedUsbPdoIsFailed)
{
    sim::usb::Device device(*sim::usb::FindProfile("fenlow-0c91"));
    std::unique_ptr<sim::usb::Attachment> a;
    ASSERT_EQ(sim::usb::Attachment::Plug(device, {.service = Service, .configure = true}, &a), STATUS_SUCCESS);
    std::u16string instance = a->Info().InstanceId;
    PDEVICE_OBJECT pdo = a->Pdo();
    auto client = std::make_unique<sim::usb::UrbClient>(pdo);   // it holds the PDO
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    ASSERT_EQ(client->QueryBusInterface(&bus), STATUS_SUCCESS);
    const uint64_t devices = io::LiveDevices();
    usbbus::HostController* controller = usbbus::DefaultController();

    ASSERT_EQ(a->Unplug(), STATUS_SUCCESS);
    ASSERT_TRUE(NodeGoes(instance));
    EXPECT_TRUE(io::IsDeletePending(pdo));
    EXPECT_EQ(a->Pdo(), nullptr);
    EXPECT_EQ(io::LiveDevices(), devices - 1) << "the function driver's device went; the PDO is held";
    EXPECT_EQ(controller->Devices().size(), 1u) << "the record serves the PDO while it exists";
    std::shared_ptr<usbbus::BusDevice> record = controller->Devices()[0];
    a.reset();

    const uint64_t failed = record->GetCounters().FailedRemoved;
    UCHAR descriptor[18];
    EXPECT_EQ(client->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor, sizeof(descriptor)),
              STATUS_NO_SUCH_DEVICE);
    EXPECT_EQ(record->GetCounters().FailedRemoved, failed + 1);
    record.reset();

    client.reset();
    EXPECT_EQ(io::LiveDevices(), devices - 2);
    EXPECT_EQ(controller->Devices().size(), 0u) << "the record went with the PDO";
    EXPECT_EQ(controller->GetCounters().FailedRemoved, failed + 1) << "its counters stay the controller's";
    // The interface's holder still reaches the record, which its reference keeps.
    ULONG length = sizeof(USB_BUS_INFORMATION_LEVEL_0);
    USB_BUS_INFORMATION_LEVEL_0 info{};
    EXPECT_EQ(bus.QueryBusInformation(bus.BusContext, 0, &info, &length, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(info.TotalBandwidth, 480'000u) << "a high-speed device's bus";
    EXPECT_EQ(bus.IsDeviceHighSpeed(bus.BusContext), TRUE);
    bus.InterfaceDereference(bus.BusContext);
}

}  // namespace
