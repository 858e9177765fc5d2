// The driver image on the machine: loading, device start, the "\asio"
// routing in front of PortCls, and removal.
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "asioctl.h"
#include "entry.h"
#include "ex/pool.h"
#include "io/iomgr.h"
#include "ob/process.h"
#include "pending_handle.h"
#include "pnp/pnpmgr.h"
#include "portcls/portclsmgr.h"
#include "reg/registry.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "trace/tracelog.h"

namespace {

const std::u16string Service = u"qvfl7audio";
const std::u16string ServiceKey = std::u16string(reg::ServicesPath) + u"\\qvfl7audio";

std::u16string Wide(const std::string& s)
{
    return std::u16string(s.begin(), s.end());
}

class DriverEntryTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        trace::Clear();
        ASSERT_EQ(STATUS_SUCCESS, pnp::RegisterService(Service, Wide(FENLOW_MODULE_DIR "/qvfl7audio.so")));
        reg::CreateKey(ServiceKey + u"\\Parameters");
    }

    void TearDown() override
    {
        for (pnp::DeviceNode* node : Nodes)
            if (pnp::State(node) == pnp::NodeState::Started || pnp::State(node) == pnp::NodeState::QueryRemoved)
                pnp::RemoveDevice(node);
        Attachments.clear();
        Devices.clear();
        if (pnp::LoadedDriver(Service)) {
            EXPECT_EQ(STATUS_SUCCESS, pnp::UnloadDriver(Service));
        }
        MachineTest::TearDown();
    }

    // A simulated Fenlow on the bus, its node waiting for the driver.
    pnp::DeviceNode* Plug(const std::u16string& serial)
    {
        Devices.push_back(std::make_unique<sim::usb::Device>(*sim::usb::FindProfile("fenlow-0c91")));
        sim::usb::AttachOptions options;
        options.service = Service;
        options.serial = serial;
        std::unique_ptr<sim::usb::Attachment> usb;
        EXPECT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Devices.back(), options, &usb));
        pnp::DeviceNode* node = usb->Node();
        Attachments.push_back(std::move(usb));
        Nodes.push_back(node);
        return node;
    }

    pnp::DeviceNode* PlugAndStart()
    {
        pnp::DeviceNode* node = Plug(u"SN0001");
        EXPECT_EQ(STATUS_SUCCESS, pnp::LoadDriver(Service));
        EXPECT_EQ(pnp::NodeState::Started, pnp::State(node));
        return pnp::State(node) == pnp::NodeState::Started ? node : nullptr;
    }

    static NTSTATUS Open(pnp::DeviceNode* node, std::u16string_view name, HANDLE* handle)
    {
        return io::CreateFileOnDevice(pnp::Pdo(node), name, io::CreateOptions{}, handle);
    }

    static AdapterExtension* ExtensionOf(pnp::DeviceNode* node)
    {
        PDEVICE_OBJECT fdo = IoGetAttachedDeviceReference(pnp::Pdo(node));
        AdapterExtension* extension = GetAdapterExtension(fdo);
        ObDereferenceObject(fdo);
        return extension;
    }

    std::vector<pnp::DeviceNode*> Nodes;
    std::vector<std::unique_ptr<sim::usb::Device>> Devices;
    std::vector<std::unique_ptr<sim::usb::Attachment>> Attachments;
};

TEST_F(DriverEntryTest, LoadAddsAndStartsTheDevice)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    EXPECT_TRUE(trace::Contains("WaveFormat 3 loaded"));
    EXPECT_TRUE(trace::Contains("dispatch routines in front of PortCls"));
    EXPECT_TRUE(trace::Contains("AddDevice"));
    EXPECT_TRUE(trace::Contains("StartDevice: device started"));

    PDRIVER_OBJECT driver = pnp::LoadedDriver(Service);
    ASSERT_NE(nullptr, driver);
    EXPECT_NE(PcDispatchIrp, driver->MajorFunction[IRP_MJ_CREATE]);
    EXPECT_NE(PcDispatchIrp, driver->MajorFunction[IRP_MJ_DEVICE_CONTROL]);
    // Every request that can carry a file object passes the driver first.
    EXPECT_NE(PcDispatchIrp, driver->MajorFunction[IRP_MJ_READ]);
    EXPECT_EQ(PcDispatchIrp, driver->MajorFunction[IRP_MJ_POWER]);
    EXPECT_NE(nullptr, ExtensionOf(node)->Adapter);
}

TEST_F(DriverEntryTest, MissingParametersKeyFailsTheLoadAndLeavesNothing)
{
    reg::DeleteKey(ServiceKey + u"\\Parameters");
    uint64_t mark = pool::NextSequence();
    EXPECT_EQ(STATUS_OBJECT_NAME_NOT_FOUND, pnp::LoadDriver(Service));
    EXPECT_EQ(nullptr, pnp::LoadedDriver(Service));
    EXPECT_TRUE(pool::LiveBlocksSince(mark).empty());
}

// Routing table: which requests the driver serves and which reach PortCls unchanged.
TEST_F(DriverEntryTest, OnlyAsioFilesAreServedHereEverythingElseReachesPortCls)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    struct Row {
        std::u16string Name;
        bool Served;
    };
    const Row rows[] = {
        {u"\\asio", true},
        {u"\\ASIO", true},
        {u"\\AsIo", true},
        {u"\\asio2", false},
        {u"\\asi", false},
        {u"\\{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}", false},
        {u"", false},
    };
    for (const Row& row : rows) {
        const std::string what(row.Name.begin(), row.Name.end());
        portcls::ClearRecords();
        trace::Clear();
        HANDLE handle = nullptr;
        NTSTATUS status = Open(node, row.Name, &handle);
        EXPECT_EQ(row.Served, trace::Contains("asio handle opened")) << what;
        if (NT_SUCCESS(status)) {
            ULONG returned = 0;
            // Function 0x809 is no request of the control interface.
            NTSTATUS control = io::DeviceIoControl(handle, 0x222024, nullptr, 0, nullptr, 0, &returned);
            if (row.Served) {
                EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, control) << what;
            }
            EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handle)) << what;
        } else {
            EXPECT_FALSE(row.Served) << what;
        }

        // Served files never reach PortCls; the others reach it with every request, unchanged.
        bool sawCreate = false;
        for (const portcls::IrpRecord& r : portcls::Records()) {
            if (r.Major == IRP_MJ_PNP || r.Major == IRP_MJ_POWER)
                continue;
            EXPECT_FALSE(row.Served) << what << " major " << int(r.Major);
            EXPECT_FALSE(r.DriverContext) << what;
            EXPECT_EQ(row.Name, r.FileName) << what;
            sawCreate |= r.Major == IRP_MJ_CREATE;
        }
        EXPECT_EQ(!row.Served, sawCreate) << what;
    }
}

// Requests other than create, cleanup, close and device control on an
// "\asio" file are refused here; PortCls never sees a file object it did
// not create. The same requests on PortCls' own files reach it.
TEST_F(DriverEntryTest, OtherRequestsOnAsioFilesAreRefusedHere)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    // A request of any major on a file, sent to the top of its stack.
    auto send = [](PFILE_OBJECT file, UCHAR major) {
        PDEVICE_OBJECT top = IoGetAttachedDeviceReference(file->DeviceObject);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb = {};
        PIRP irp = IoBuildSynchronousFsdRequest(major == IRP_MJ_WRITE ? IRP_MJ_WRITE : IRP_MJ_READ, top, nullptr, 0,
                                                nullptr, &done, &iosb);
        EXPECT_NE(nullptr, irp);
        NTSTATUS status = STATUS_INSUFFICIENT_RESOURCES;
        if (irp) {
            PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
            stack->MajorFunction = major;
            stack->FileObject = file;
            if (IoCallDriver(top, irp) == STATUS_PENDING)
                KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        ObDereferenceObject(top);
        return status;
    };
    const UCHAR majors[] = {IRP_MJ_READ,           IRP_MJ_WRITE,          IRP_MJ_QUERY_INFORMATION,
                            IRP_MJ_SET_INFORMATION, IRP_MJ_FLUSH_BUFFERS,  IRP_MJ_INTERNAL_DEVICE_CONTROL,
                            IRP_MJ_LOCK_CONTROL,    IRP_MJ_QUERY_SECURITY, IRP_MJ_SET_SECURITY};
    for (const std::u16string name : {u"\\asio", u"\\{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}_44100"}) {
        const bool asio = name == u"\\asio";
        SCOPED_TRACE(asio ? "\\asio" : "filter");
        HANDLE handle = nullptr;
        ASSERT_EQ(STATUS_SUCCESS, Open(node, name, &handle));
        PFILE_OBJECT file = io::ReferenceFileObject(handle);
        ASSERT_NE(nullptr, file);
        const uint64_t foreign = portcls::GetCounters().ForeignFileRequests;
        for (UCHAR major : majors) {
            portcls::ClearRecords();
            NTSTATUS status = send(file, major);
            bool reached = false;
            for (const portcls::IrpRecord& r : portcls::Records())
                reached |= r.Major == major;
            EXPECT_EQ(!asio, reached) << "major " << int(major);
            if (asio) {
                EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, status) << "major " << int(major);
            }
        }
        if (asio) {
            unsigned char data[8] = {};
            ULONG transferred = 1;
            EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, io::ReadFile(handle, data, sizeof(data), &transferred));
            EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, io::WriteFile(handle, data, sizeof(data), &transferred));
            EXPECT_EQ(0u, transferred);
        }
        EXPECT_EQ(foreign, portcls::GetCounters().ForeignFileRequests);
        ObDereferenceObject(file);
        EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handle));
    }
}

// No handler of the control interface queues a request, and none of their
// paths can return STATUS_PENDING (every call below them waits for its
// request's final status), so a handler is stood in for here: one that
// returns STATUS_PENDING without marking the request. Passed up, the request
// would never be completed (the I/O manager checks the pending rules); the
// dispatch completes it with an error instead.
TEST_F(DriverEntryTest, AHandlersPendingStatusCompletesTheRequestAsAnError)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Open(node, u"\\asio", &handle));
    PFILE_OBJECT file = io::ReferenceFileObject(handle);
    ASSERT_NE(nullptr, file);
    auto* served = static_cast<CAsioHandle*>(file->FsContext2);
    ASSERT_NE(nullptr, served);
    entrytest::PendingHandle pending(served->GetAdapter());
    file->FsContext2 = &pending;
    ULONG rate = 0;
    ULONG returned = 1;
    NTSTATUS status =
        io::DeviceIoControl(handle, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate), &returned);
    file->FsContext2 = served;
    EXPECT_EQ(1, pending.Calls);
    EXPECT_EQ(STATUS_INTERNAL_ERROR, status);
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(1u, trace::Count("a handler returned STATUS_PENDING"));
    // The handle serves on.
    EXPECT_EQ(STATUS_SUCCESS,
              io::DeviceIoControl(handle, IOCTL_ASIO_GET_SAMPLE_RATE, nullptr, 0, &rate, sizeof(rate), &returned));
    EXPECT_EQ(44100u, rate);
    ObDereferenceObject(file);
    EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handle));
}

TEST_F(DriverEntryTest, RemovalRefusesNewOpensAndTellsTheAdapterOnce)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    HANDLE early = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Open(node, u"\\asio", &early));

    // An open control handle refuses an orderly removal: removed, the stack
    // would send the handle's later requests, its close included, past the
    // driver. The device runs on and takes new opens.
    EXPECT_EQ(STATUS_DEVICE_BUSY, pnp::QueryRemoveDevice(node));
    EXPECT_EQ(pnp::NodeState::Started, pnp::State(node));
    EXPECT_TRUE(trace::Contains("query-remove refused: 1"));
    HANDLE another = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Open(node, u"\\asio", &another));
    EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(another));
    ULONG returned = 0;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, io::DeviceIoControl(early, 0x222024, nullptr, 0, nullptr, 0, &returned));
    EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(early));
    EXPECT_EQ(0u, trace::Count("adapter removal begun"));

    ASSERT_EQ(STATUS_SUCCESS, pnp::QueryRemoveDevice(node));
    HANDLE late = nullptr;
    EXPECT_EQ(STATUS_DELETE_PENDING, Open(node, u"\\asio", &late));
    // A cancelled query-remove leaves the device refusing opens until its next start.
    ASSERT_EQ(STATUS_SUCCESS, pnp::CancelRemoveDevice(node));
    EXPECT_EQ(STATUS_DELETE_PENDING, Open(node, u"\\asio", &late));

    ASSERT_EQ(STATUS_SUCCESS, pnp::RemoveDevice(node));
    EXPECT_EQ(1u, trace::Count("adapter removal begun"));
}

TEST_F(DriverEntryTest, StoppedDeviceRefusesOpens)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    ExtensionOf(node)->Stopped = 1;
    HANDLE handle = nullptr;
    EXPECT_EQ(STATUS_DELETE_PENDING, Open(node, u"\\asio", &handle));
}

TEST_F(DriverEntryTest, SurpriseRemovalWithAnOpenHandle)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    HANDLE handle = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Open(node, u"\\asio", &handle));
    ASSERT_EQ(STATUS_SUCCESS, pnp::SurpriseRemoveDevice(node));
    HANDLE late = nullptr;
    EXPECT_NE(STATUS_SUCCESS, Open(node, u"\\asio", &late));
    EXPECT_EQ(1u, trace::Count("adapter removal begun"));
    // The adapter lives until the last handle goes.
    EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handle));
    EXPECT_TRUE(pnp::WaitForRemoval(node, 10 * 10'000'000LL));
}

// Two devices waiting when the driver loads are both added before either
// starts: each adapter must talk to its own device (a rate change reaches
// that device's clock only), and the removal of one leaves the other
// serving its own.
TEST_F(DriverEntryTest, EachDeviceStartsWithItsOwnPdo)
{
    constexpr uint8_t FenlowClock = 16;
    pnp::DeviceNode* first = Plug(u"SN0001");
    pnp::DeviceNode* second = Plug(u"SN0002");
    ASSERT_EQ(STATUS_SUCCESS, pnp::LoadDriver(Service));
    auto setRate = [](HANDLE handle, ULONG rate) {
        ULONG returned = 0;
        return io::DeviceIoControl(handle, IOCTL_ASIO_SET_SAMPLE_RATE, &rate, sizeof(rate), nullptr, 0, &returned);
    };
    auto clocks = [&] {
        return std::make_pair(Devices[0]->ClockRate(FenlowClock), Devices[1]->ClockRate(FenlowClock));
    };
    using Rates = std::pair<std::optional<uint32_t>, std::optional<uint32_t>>;
    HANDLE handles[2] = {};
    pnp::DeviceNode* nodes[2] = {first, second};
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(pnp::NodeState::Started, pnp::State(nodes[i]));
        ASSERT_EQ(STATUS_SUCCESS, Open(nodes[i], u"\\asio", &handles[i]));
    }
    EXPECT_EQ(Rates(44100, 44100), clocks());
    EXPECT_EQ(STATUS_SUCCESS, setRate(handles[0], 48000));
    EXPECT_EQ(Rates(48000, 44100), clocks());
    EXPECT_EQ(STATUS_SUCCESS, setRate(handles[1], 96000));
    EXPECT_EQ(Rates(48000, 96000), clocks());

    EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handles[0]));
    pnp::RemoveDevice(first);
    EXPECT_EQ(pnp::NodeState::Removed, pnp::State(first));
    EXPECT_EQ(STATUS_SUCCESS, setRate(handles[1], 44100));
    EXPECT_EQ(Rates(48000, 44100), clocks());
    EXPECT_EQ(STATUS_SUCCESS, io::CloseHandle(handles[1]));
}

// The driver's unload runs the port driver's after its own: PortCls'
// unload runs once, the process-exit callout is gone (a process ending
// after the unload does not call into the closed image), and the driver
// loads and starts a device again.
TEST_F(DriverEntryTest, UnloadRunsThePortDriversUnload)
{
    pnp::DeviceNode* node = PlugAndStart();
    ASSERT_NE(nullptr, node);
    pnp::RemoveDevice(node);
    const uint64_t unloads = portcls::GetCounters().Unloads;
    ASSERT_EQ(STATUS_SUCCESS, pnp::UnloadDriver(Service));
    EXPECT_EQ(unloads + 1, portcls::GetCounters().Unloads);
    EXPECT_EQ(1u, trace::Count("driver unloading"));
    EXPECT_EQ(nullptr, pnp::LoadedDriver(Service));
    PEPROCESS process = ob::CreateProcess("late.exe");
    ob::DestroyProcess(process);

    pnp::DeviceNode* again = Plug(u"SN0002");
    ASSERT_EQ(STATUS_SUCCESS, pnp::LoadDriver(Service));
    EXPECT_EQ(pnp::NodeState::Started, pnp::State(again));
}

// The image's pool operator delete must never become the host process's.
TEST(DriverImageTest, ExportsItsEntryPointAndKeepsItsAllocatorInside)
{
    void* image = dlopen(FENLOW_MODULE_DIR "/qvfl7audio.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, image) << dlerror();
    EXPECT_NE(nullptr, dlsym(image, "DriverEntry"));
    for (const char* symbol : {"_ZdlPv", "_ZdlPvm", "_ZdaPv", "_ZdaPvm"}) {
        void* found = dlsym(image, symbol);
        Dl_info info = {};
        if (found && dladdr(found, &info) && info.dli_fname) {
            EXPECT_EQ(nullptr, strstr(info.dli_fname, "qvfl7audio")) << symbol;
        }
    }
    dlclose(image);
}

}  // namespace
