// Plugging simulated devices into the machine's USB bus: the names a hub
// gives them, the enumeration they see, a driver started on the PDO and
// the surprise removal that ends it, and an attachment that outlives its
// machine.
#include "sim/usb/attach.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "io/iomgr.h"
#include "platform/pnp_driver_fixture.h"
#include "pnp/pnpmgr.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "usb/bus.h"

namespace sim::usb {
namespace {

using AttachTest = MachineTest;

// Queries the PDO the way a function driver would. The lambda stores the address of the local caps
// in the stack location, so the request has to finish before this frame ends; sending it
// synchronously ensures that.
DEVICE_CAPABILITIES CapabilitiesOf(PDEVICE_OBJECT pdo)
{
    DEVICE_CAPABILITIES caps{};
    // Size is the caller's to fill in before the request goes out. The rest starts at zero, so a
    // capability that the bus leaves alone reads as off.
    caps.Size = sizeof(caps);
    io::SendSynchronous(pdo, IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES,
                        [&](PIO_STACK_LOCATION s) { s->Parameters.DeviceCapabilities.Capabilities = &caps; });
    return caps;
}

// Plugs two profiles without options and checks every name the PnP node carries. The hardware ids
// run from most to least specific: revision and interface, interface alone, revision alone, then
// vendor and product. The instance id is the second of these followed by the device's serial.
TEST_F(AttachTest, PlugNamesTheDeviceAsAHubWould)
{
    struct Row {
        const char* profile;
        std::u16string instance;
        std::vector<std::u16string> hardware;
        std::vector<std::u16string> compatible;
        std::u16string description;
    } rows[] = {
        {"generic-uac1-fs",
         u"USB\\VID_1209&PID_0001&MI_00\\U1A-0001",
         {u"USB\\VID_1209&PID_0001&REV_0100&MI_00", u"USB\\VID_1209&PID_0001&MI_00", u"USB\\VID_1209&PID_0001&REV_0100",
          u"USB\\VID_1209&PID_0001"},
         {u"USB\\Class_01&SubClass_01&Prot_00", u"USB\\Class_01&SubClass_01", u"USB\\Class_01"},
         u"UAC1 Audio"},
        {"fenlow-0c91",
         u"USB\\VID_3A7C&PID_0C91&MI_00\\FL7C91A00001",
         {u"USB\\VID_3A7C&PID_0C91&REV_0100&MI_00", u"USB\\VID_3A7C&PID_0C91&MI_00", u"USB\\VID_3A7C&PID_0C91&REV_0100",
          u"USB\\VID_3A7C&PID_0C91"},
         {u"USB\\Class_01&SubClass_01&Prot_20", u"USB\\Class_01&SubClass_01", u"USB\\Class_01"},
         u"Fenlow 2x2"},
    };
    // Both vectors hold pointers, so growing them does not move a plugged Device. Locals are
    // destroyed in reverse order, so the attachments go before the devices they were plugged with.
    std::vector<std::unique_ptr<Device>> devices;
    std::vector<std::unique_ptr<Attachment>> plugged;
    ULONG port = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.profile);
        devices.push_back(std::make_unique<Device>(*FindProfile(r.profile)));
        std::unique_ptr<Attachment> a;
        ASSERT_EQ(Attachment::Plug(*devices.back(), {}, &a), STATUS_SUCCESS);
        // Counted only after a successful plug, so it predicts the port the bus picks by itself: 1
        // for the first row and 2 for the second.
        ++port;
        pnp::DeviceNode* node = a->Node();
        ASSERT_NE(node, nullptr);
        EXPECT_EQ(pnp::FindDeviceNode(r.instance), node);
        // No service was passed in the options, so the node stops at Initialized. The driver test
        // at the end passes one and reaches Started.
        EXPECT_EQ(pnp::State(node), pnp::NodeState::Initialized);
        const pnp::DeviceNodeInfo& info = pnp::Info(node);
        EXPECT_EQ(info.InstanceId, r.instance);
        EXPECT_EQ(info.HardwareIds, r.hardware);
        EXPECT_EQ(info.CompatibleIds, r.compatible);
        EXPECT_EQ(info.DeviceDescription, r.description);
        EXPECT_EQ(info.LocationInformation, port == 1 ? u"Port_#0001.Hub_#0001" : u"Port_#0002.Hub_#0001");
        EXPECT_EQ(pnp::Pdo(node), a->Pdo());
        EXPECT_EQ(a->Bus().Port(), port);
        // Both profiles have a usable serial, which names the device itself and not its port;
        // UniqueID reports that.
        EXPECT_TRUE(CapabilitiesOf(a->Pdo()).UniqueID);
        EXPECT_TRUE(a->Plugged());
        // Keeps this attachment alive into the next round, where the second device is expected on
        // port 2 because port 1 is still taken.
        plugged.push_back(std::move(a));
    }
}

// Covers how the last part of the instance id is chosen. A caller's name is used as given even if
// the device has a good serial; with no such name, a serial that is absent or holds a comma or a
// space is replaced by a name generated from the port.
TEST_F(AttachTest, DevicesWithoutAUsableSerialGetAGeneratedName)
{
    struct Row {
        const char* what;
        std::u16string serialString;  // empty: the device has none
        std::u16string option;
        bool generated;
    } rows[] = {
        {"a comma in the serial", u"FL,0001", u"", true},
        {"a space in the serial", u"FL 0001", u"", true},
        {"no serial string", u"", u"", true},
        {"the caller's name", u"FL7C91A00001", u"BENCH-7", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        // A copy, so the edits below change this row's device and leave the profile that
        // FindProfile returns as it was.
        Profile p = *FindProfile("fenlow-0c91");
        // Byte 16 of a device descriptor is iSerialNumber, and 0 there means that the device has
        // no serial string. The other rows keep the index and replace string 3, which it refers
        // to.
        if (r.serialString.empty())
            p.deviceDescriptor[16] = 0;
        else
            p.strings.Set(3, r.serialString);
        Device device(p);
        std::unique_ptr<Attachment> a;
        ASSERT_EQ(Attachment::Plug(device, {.serial = r.option}, &a), STATUS_SUCCESS);
        // A reference into the attachment's own record, and it is read again after Unplug below,
        // so that record has to survive the unplugging.
        const std::u16string& id = a->Info().InstanceId;
        // Takes what follows the last backslash: an id ending in \BENCH-7 yields BENCH-7.
        std::u16string part = id.substr(id.rfind(u'\\') + 1);
        if (r.generated) {
            // A hub's own name for the port: the same each time.
            EXPECT_EQ(part, GeneratedInstancePart(0, 1));
            // The generated form is 17 characters long: this prefix and 15 more. UniqueID is false
            // for it, because the name depends on where the device is plugged in and would not
            // follow it to another port.
            EXPECT_EQ(part.substr(0, 2), u"6&");
            EXPECT_EQ(part.size(), 17u);
            EXPECT_FALSE(CapabilitiesOf(a->Pdo()).UniqueID);
        } else {
            EXPECT_EQ(part, r.option);
        }
        // Gives port 1 back, so the next row lands there again and can be compared with the same
        // generated name.
        EXPECT_EQ(a->Unplug(), STATUS_SUCCESS);
        EXPECT_EQ(pnp::FindDeviceNode(id), nullptr);
    }
    // Both arguments must influence the name, or two ports could hand out the same one.
    EXPECT_NE(GeneratedInstancePart(0, 1), GeneratedInstancePart(0, 2));
    EXPECT_NE(GeneratedInstancePart(0, 1), GeneratedInstancePart(1, 1));
}

// Two devices of one profile share vendor, product and serial, so they would get the same instance
// id. The second plug has to fail and undo whatever it had done to the bus.
TEST_F(AttachTest, ASecondDeviceWithTheSameSerialIsRefused)
{
    Device first(*FindProfile("fenlow-0c91"));
    Device second(*FindProfile("fenlow-0c91"));
    std::unique_ptr<Attachment> a, b;
    ASSERT_EQ(Attachment::Plug(first, {}, &a), STATUS_SUCCESS);
    EXPECT_EQ(Attachment::Plug(second, {}, &b), STATUS_OBJECT_NAME_COLLISION);
    // On failure the out pointer stays null, so the caller has no half-made attachment to clean
    // up.
    EXPECT_EQ(b, nullptr);
    // Nothing of the refused device stays on the bus.
    EXPECT_EQ(usbbus::DefaultController()->FreePort(), 2u);
    // The bus list is checked as well as the free port: a refused device could give back its port
    // and still be listed.
    EXPECT_EQ(usbbus::DefaultController()->Devices().size(), 1u);
    EXPECT_TRUE(a->Plugged());
}

// Reads the device's request log to pin down the order of enumeration. A port chosen by the caller
// also decides the address here: port 5 leads to address 5.
TEST_F(AttachTest, EnumerationAddressesTheDeviceThenReadsItsDescriptors)
{
    Device device(*FindProfile("generic-uac1-fs"));
    std::unique_ptr<Attachment> a;
    ASSERT_EQ(Attachment::Plug(device, {.port = 5}, &a), STATUS_SUCCESS);
    EXPECT_EQ(device.Address(), 5);
    std::vector<RequestLogEntry> log = device.Log();
    // Fatal on purpose, since entries 0 to 4 are indexed below.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(log[0].setup.bRequest, StandardRequest::SetAddress);
    EXPECT_EQ(log[0].setup.wValue, 5);
    // Device, configuration head, whole configuration, languages.
    const uint16_t wanted[] = {0x0100, 0x0200, 0x0200, 0x0300};
    // The high byte of wValue is the descriptor type and the low byte its index. The configuration
    // is asked for twice because its total length is known only after its head has been read;
    // 0x0300 is string 0, the language list.
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(log[i + 1].setup.bRequest, StandardRequest::GetDescriptor);
        EXPECT_EQ(log[i + 1].setup.wValue, wanted[i]);
    }
    // Entry 3 is the second configuration request, the one that must return every byte of the
    // configuration.
    EXPECT_EQ(log[3].data.size(), device.GetProfile().configuration.size());
    EXPECT_EQ(a->Enumerated().serial, u"U1A-0001");
    EXPECT_EQ(a->Enumerated().langIds, std::vector<uint16_t>{0x0409});
    // Plugging without the configure option leaves the device addressed but not configured.
    EXPECT_FALSE(device.Configured());
}

// An attachment kept past its machine is a record only: asking it things
// and destroying it touch nothing of the machine; nor does the last
// reference on its PDO when a client held it past the machine.
TEST_F(AttachTest, AnAttachmentOutlivesItsMachine)
{
    Device device(*FindProfile("generic-uac1-fs"));
    std::unique_ptr<Attachment> a;
    ASSERT_EQ(Attachment::Plug(device, {}, &a), STATUS_SUCCESS);
    PDEVICE_OBJECT pdo = a->Pdo();
    // This extra reference keeps the PDO's memory valid across the reboot, after which the
    // attachment no longer gives the pointer out.
    ObReferenceObject(pdo);
    Reboot();
    EXPECT_FALSE(a->Plugged());
    EXPECT_EQ(a->Node(), nullptr);
    EXPECT_EQ(a->Pdo(), nullptr);
    EXPECT_EQ(a->Unplug(), STATUS_NO_SUCH_DEVICE);
    // Counted after the reboot, so the drop by one below comes from the dereference alone.
    uint64_t devices = io::LiveDevices();
    ObDereferenceObject(pdo);
    EXPECT_EQ(io::LiveDevices(), devices - 1);
    // Destroyed while the new machine is running, and before its bus is checked, so any effect on
    // that bus would show.
    a.reset();
    // The new machine's bus starts empty.
    EXPECT_EQ(usbbus::DefaultController()->Devices().size(), 0u);
}

class AttachDriverTest : public PnpDriverTest {};

// Follows one device through its whole life with a driver: started by the plug, surprise-removed
// by the unplug while a file is open, and removed for good once that file closes. The driver's log
// shows which PnP requests arrived at each stage.
TEST_F(AttachDriverTest, ADriverRunsOnThePdoUntilTheDeviceIsUnplugged)
{
    Device device(*FindProfile("fenlow-0c91"));
    std::unique_ptr<Attachment> a;
    ASSERT_EQ(Attachment::Plug(device, {.service = Service, .configure = true}, &a), STATUS_SUCCESS);
    pnp::DeviceNode* node = a->Node();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(pnp::State(node), pnp::NodeState::Started);
    EXPECT_NE(DriverLog().find("add device;pnp start"), std::string::npos) << DriverLog();
    EXPECT_TRUE(pnp::Capabilities(node).SurpriseRemovalOK);

    // A file open on the stack holds the removal back until it closes.
    HANDLE file = nullptr;
    ASSERT_EQ(io::CreateFileOnDevice(a->Pdo(), u"\\test", io::CreateOptions{}, &file), STATUS_SUCCESS);
    // Drops the start-up entries, so the exact comparison below sees only what the unplug caused.
    ClearDriverLog();
    EXPECT_EQ(a->Unplug(), STATUS_SUCCESS);
    EXPECT_FALSE(a->Plugged());
    EXPECT_TRUE(device.Removed());
    EXPECT_EQ(DriverLog(), "pnp surprise-removal;");
    // The open file keeps the node in this state: the driver has been told of the surprise removal
    // but has not yet received the final remove.
    EXPECT_EQ(pnp::State(node), pnp::NodeState::SurpriseRemoved);
    EXPECT_EQ(a->Unplug(), STATUS_NO_SUCH_DEVICE);

    // A copy, so the lookups below have a name of their own while the node goes away.
    std::u16string instance = a->Info().InstanceId;
    ASSERT_EQ(io::CloseHandle(file), STATUS_SUCCESS);
    // The final removal need not be finished when CloseHandle returns, so this polls for it. A
    // negative due time is relative and in 100 ns units: -10000 is 1 ms, which gives about 100 ms
    // of waiting before the checks below fail.
    for (int i = 0; i < 100 && pnp::FindDeviceNode(instance); ++i) {
        LARGE_INTEGER ms{.QuadPart = -10000};
        KeDelayExecutionThread(KernelMode, FALSE, &ms);
    }
    EXPECT_EQ(pnp::FindDeviceNode(instance), nullptr);
    EXPECT_EQ(a->Node(), nullptr);
    EXPECT_NE(DriverLog().find("pnp remove"), std::string::npos) << DriverLog();
}

}  // namespace
}  // namespace sim::usb
