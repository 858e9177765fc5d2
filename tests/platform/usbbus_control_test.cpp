// The USB bus driver's answers to what a function driver sends a PDO:
// descriptor and class requests (short replies, stalls, injected faults),
// configuration and alternate-setting selection with the pipe handles they
// hand out and retire, refusal of malformed URBs, where and when requests
// complete, the controller name and information, the bus interface and the
// PnP identity of the PDO. The device is a simulated one on the machine's
// default controller; a small URB client stands in for the function driver.
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <usbdi.h>
#include <usbdlib.h>
#include <usbioctl.h>
#include <usbuser.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "machine/machine.h"
#include "pnp/pnpmgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/audio_function.h"
#include "sim/usb/attach_client.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "usb/bus.h"
#include "usb/usbd_internal.h"

namespace {

using sim::usb::Attachment;
using sim::usb::Bytes;
using sim::usb::UrbClient;

constexpr UCHAR RenderEndpoint = 0x01;   // generic-uac1-fs: interface 1
constexpr UCHAR CaptureEndpoint = 0x82;  // generic-uac1-fs: interface 2
constexpr UCHAR SerialIndex = 3;
constexpr USHORT EnglishUs = 0x0409;

class UsbBusTest : public MachineTest {
protected:
    void Plug(const sim::usb::Profile& profile, usbbus::HostController* controller = nullptr)
    {
        Device = std::make_unique<sim::usb::Device>(profile);
        ASSERT_EQ(Attachment::Plug(*Device, {.controller = controller}, &Usb), STATUS_SUCCESS);
        Client = std::make_unique<UrbClient>(Usb->Pdo());
        ASSERT_NE(Client->Handle(), nullptr);
        IrpsBefore = io::LiveIrps();
        UrbsBefore = usbd::GetCounters().LiveUrbs;
        BlocksBefore = pool::TotalLiveBlocks();
    }
    void Plug(const char* name) { Plug(*sim::usb::FindProfile(name)); }

    void TearDown() override
    {
        if (Usb) {
            usbbus::Counters c = Usb->Bus().GetCounters();
            EXPECT_EQ(c.InFlight, 0u);
            EXPECT_EQ(c.Total().Submitted, c.Total().Completed);
            EXPECT_EQ(io::LiveIrps(), IrpsBefore) << "IRP leaked";
            EXPECT_EQ(usbd::GetCounters().LiveUrbs, UrbsBefore) << "URB leaked";
            EXPECT_EQ(pool::TotalLiveBlocks(), BlocksBefore) << "pool block leaked";
        }
        Client.reset();
        Usb.reset();
        Device.reset();
        MachineTest::TearDown();
    }

    usbbus::HostController& Controller() { return *usbbus::DefaultController(); }
    void ChangeOptions(const std::function<void(usbbus::BusOptions&)>& change)
    {
        usbbus::BusOptions o = Controller().Options();
        change(o);
        Controller().SetOptions(o);
    }
    const usbbus::FunctionCounts& Count(USHORT function)
    {
        Counts = Usb->Bus().GetCounters();
        return Counts.Of(function);
    }

    // Configured, with the streaming interfaces on their first format.
    void Stream()
    {
        ASSERT_EQ(Client->SelectConfiguration(Device->GetProfile().configuration), STATUS_SUCCESS);
        ASSERT_EQ(Client->SelectInterface(1, 1), STATUS_SUCCESS);
        ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    }

    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<Attachment> Usb;
    std::unique_ptr<UrbClient> Client;
    usbbus::Counters Counts;
    uint64_t IrpsBefore = 0;
    SIZE_T UrbsBefore = 0;
    SIZE_T BlocksBefore = 0;
};

// ---------------------------------------------------------------------------
// Descriptors and control requests

TEST_F(UsbBusTest, DescriptorRequestsReportWhatTheDeviceSent)
{
    Plug("generic-uac1-fs");
    const ULONG total = static_cast<ULONG>(Device->GetProfile().configuration.size());
    struct Row {
        const char* what;
        UCHAR type, index;
        USHORT language;
        ULONG asked;
        NTSTATUS status;
        USBD_STATUS usbd;
        ULONG returned;
    } rows[] = {
        {"device, exact", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 18, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18},
        {"device, room for more", USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, 64, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 18},
        {"configuration head", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 9, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 9},
        {"configuration, all", USB_CONFIGURATION_DESCRIPTOR_TYPE, 0, 0, 4096, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         total},
        {"languages", USB_STRING_DESCRIPTOR_TYPE, 0, 0, 255, STATUS_SUCCESS, USBD_STATUS_SUCCESS, 4},
        {"serial, first 4 bytes", USB_STRING_DESCRIPTOR_TYPE, SerialIndex, EnglishUs, 4, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 4},
        // "U1A-0001": 2 + 8 x 2 bytes.
        {"serial, whole", USB_STRING_DESCRIPTOR_TYPE, SerialIndex, EnglishUs, 255, STATUS_SUCCESS,
         USBD_STATUS_SUCCESS, 18},
        {"absent string", USB_STRING_DESCRIPTOR_TYPE, 9, EnglishUs, 255, STATUS_UNSUCCESSFUL, USBD_STATUS_STALL_PID, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<UCHAR> buffer(r.asked, 0xEE);
        ULONG returned = 0xFFFFFFFF;
        USBD_STATUS usbd = 0;
        EXPECT_EQ(Client->GetDescriptor(r.type, r.index, r.language, buffer.data(), r.asked, &returned, &usbd),
                  r.status);
        EXPECT_EQ(usbd, r.usbd);
        EXPECT_EQ(returned, r.returned);
        if (r.returned >= 2) {
            EXPECT_EQ(buffer[1], r.type);
        }
        // Nothing is written past what arrived.
        if (r.returned < r.asked) {
            EXPECT_EQ(buffer[r.returned], 0xEE);
        }
    }
    EXPECT_EQ(Count(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).Completed, std::size(rows));
}

TEST_F(UsbBusTest, AShortClassReplyFailsWithoutShortTransferOk)
{
    Plug("generic-uac1-fs");
    Stream();
    // UAC 1.0 GET_CUR of the render endpoint's sampling frequency: 3 bytes.
    auto getRate = [&](ULONG flags, ULONG* returned, USBD_STATUS* usbd, UCHAR* data) {
        return Client->ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, flags, 0x81, 0x0100, RenderEndpoint, data, 8,
                                     returned, usbd);
    };
    enum Bus { Default, Strict, Lenient };
    struct Row {
        const char* what;
        Bus bus;
        ULONG flags;
        NTSTATUS status;
        USBD_STATUS usbd;
    } rows[] = {
        {"by default short is an error", Default, USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL,
         USBD_STATUS_DATA_UNDERRUN},
        {"short is an error, unless allowed", Strict, USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK,
         STATUS_SUCCESS, USBD_STATUS_SUCCESS},
        {"a stack that ignores the flag", Lenient, USBD_TRANSFER_DIRECTION_IN, STATUS_SUCCESS, USBD_STATUS_SUCCESS},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.bus != Default)
            ChangeOptions([&](usbbus::BusOptions& o) { o.ShortControlInIsError = r.bus == Strict; });
        UCHAR data[8] = {};
        ULONG returned = 0;
        USBD_STATUS usbd = 0;
        EXPECT_EQ(getRate(r.flags, &returned, &usbd, data), r.status);
        EXPECT_EQ(usbd, r.usbd);
        EXPECT_EQ(returned, 3u);
        // 44100 Hz, the endpoint's first rate; the bytes arrive either way.
        EXPECT_EQ(data[0] | data[1] << 8 | data[2] << 16, 44100);
    }
}

TEST_F(UsbBusTest, StallsAndInjectedFaultsReachTheClient)
{
    Plug("generic-uac1-fs");
    Stream();
    UCHAR data[18];
    ULONG returned = 0;
    USBD_STATUS usbd = 0;

    // A class request to an entity the device does not have: the device stalls.
    EXPECT_EQ(Client->ClassOrVendor(URB_FUNCTION_CLASS_INTERFACE, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0200, 0x4000,
                                    data, 2, &returned, &usbd),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
    EXPECT_EQ(returned, 0u);

    // The second device-descriptor request from now is stalled by the bus;
    // the device never sees it.
    Usb->Bus().AddFault({.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE, .Nth = 2});
    uint64_t seen = Device->RequestCount();
    NTSTATUS results[3];
    for (NTSTATUS& s : results)
        s = Client->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, data, 18, &returned, &usbd);
    EXPECT_EQ(results[0], STATUS_SUCCESS);
    EXPECT_EQ(results[1], STATUS_UNSUCCESSFUL);
    EXPECT_EQ(results[2], STATUS_SUCCESS);
    EXPECT_EQ(Device->RequestCount() - seen, 2u);

    Usb->Bus().ClearFaults();
    Usb->Bus().AddFault({.Function = URB_FUNCTION_CLASS_ENDPOINT,
                         .Kind = usbbus::FaultKind::Fail,
                         .UsbdStatus = USBD_STATUS_DEV_NOT_RESPONDING,
                         .Status = STATUS_IO_DEVICE_ERROR});
    EXPECT_EQ(Client->ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0100,
                                    RenderEndpoint, data, 3, &returned, &usbd),
              STATUS_IO_DEVICE_ERROR);
    EXPECT_EQ(usbd, USBD_STATUS_DEV_NOT_RESPONDING);

    // Delays, from the bus and from the device, in exact virtual time.
    Usb->Bus().AddFault({.Function = URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE,
                         .Kind = usbbus::FaultKind::Delay,
                         .DelayHns = 5 * machine::HnsPerMs});
    uint64_t before = machine::Now();
    EXPECT_EQ(Client->GetDescriptor(USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, data, 18, &returned), STATUS_SUCCESS);
    EXPECT_EQ(machine::Now() - before, 5 * machine::HnsPerMs);
    EXPECT_EQ(returned, 18u);

    sim::usb::RequestFault slow;
    slow.match.bRequest = 0x81;
    slow.action = sim::usb::FaultAction::Delay;
    slow.delayHns = 7 * machine::HnsPerMs;
    Device->AddFault(slow);
    before = machine::Now();
    EXPECT_EQ(Client->ClassOrVendor(URB_FUNCTION_CLASS_ENDPOINT, USBD_TRANSFER_DIRECTION_IN, 0x81, 0x0100,
                                    RenderEndpoint, data, 3, &returned, &usbd),
              STATUS_SUCCESS);
    EXPECT_EQ(machine::Now() - before, 7 * machine::HnsPerMs);
    EXPECT_EQ(Usb->Bus().GetCounters().InjectedFaults, 3u);
}

TEST_F(UsbBusTest, UnansweredRequestsEndByTimeOutOrCancel)
{
    Plug("generic-uac1-fs");
    sim::usb::RequestFault mute;
    mute.match.bRequest = USB_REQUEST_GET_STATUS;
    mute.action = sim::usb::FaultAction::NeverComplete;
    mute.times = 0;
    Device->AddFault(mute);

    // CONTROL_TRANSFER_EX with a time-out: exactly 20 ms later.
    URB urb{};
    auto& x = urb.UrbControlTransferEx;
    x.Hdr.Length = sizeof(x);
    x.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER_EX;
    x.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER | USBD_TRANSFER_DIRECTION_IN;
    UCHAR status[2];
    x.TransferBuffer = status;
    x.TransferBufferLength = 2;
    x.Timeout = 20;
    const UCHAR setup[8] = {0x80, USB_REQUEST_GET_STATUS, 0, 0, 0, 0, 2, 0};
    std::memcpy(x.SetupPacket, setup, 8);
    uint64_t before = machine::Now();
    EXPECT_EQ(Client->Send(&urb), STATUS_IO_TIMEOUT);
    EXPECT_EQ(urb.UrbHeader.Status, USBD_STATUS_TIMEOUT);
    EXPECT_EQ(machine::Now() - before, 20 * machine::HnsPerMs);

    // Without one it waits until cancelled.
    URB plain{};
    UsbBuildGetStatusRequest(&plain, URB_FUNCTION_GET_STATUS_FROM_DEVICE, 0, status, nullptr, nullptr);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    NTSTATUS result = STATUS_PENDING;
    PIRP irp = nullptr;
    EXPECT_EQ(Client->SendAsync(
                  &plain,
                  [&](NTSTATUS s) {
                      result = s;
                      KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
                  },
                  &irp),
              STATUS_PENDING);
    LARGE_INTEGER second{.QuadPart = -LONGLONG(machine::HnsPerSecond)};
    KeDelayExecutionThread(KernelMode, FALSE, &second);
    EXPECT_EQ(result, STATUS_PENDING);
    EXPECT_EQ(Usb->Bus().GetCounters().InFlight, 1u);
    EXPECT_TRUE(IoCancelIrp(irp));
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(result, STATUS_CANCELLED);
    EXPECT_EQ(plain.UrbHeader.Status, USBD_STATUS_CANCELED);
}

// Where a request completes: by default later, from the schedule thread at
// DISPATCH_LEVEL; inside IoCallDriver, in the caller's thread, when the
// options say so.
TEST_F(UsbBusTest, CompletionHappensWhereTheOptionsSay)
{
    Plug("generic-uac1-fs");
    struct Row {
        const char* what;
        bool controlInline;
        bool failuresInline;
        bool valid;
        NTSTATUS returned;  // by IoCallDriver
        bool inCaller;      // the completion ran in the calling thread
        KIRQL irql;
    } rows[] = {
        {"default", false, false, true, STATUS_PENDING, false, DISPATCH_LEVEL},
        {"controls inline", true, false, true, STATUS_SUCCESS, true, PASSIVE_LEVEL},
        {"refusal, default", false, false, false, STATUS_PENDING, false, DISPATCH_LEVEL},
        {"refusal, failures inline", false, true, false, STATUS_INVALID_PARAMETER, true, PASSIVE_LEVEL},
        {"success, failures inline", false, true, true, STATUS_PENDING, false, DISPATCH_LEVEL},
    };
    machine::ThreadContext* self = machine::CurrentThread();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ChangeOptions([&](usbbus::BusOptions& o) {
            o.CompleteControlInline = r.controlInline;
            o.CompleteFailuresInline = r.failuresInline;
        });
        UCHAR data[18];
        URB urb{};
        UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST),
                                     USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, r.valid ? data : nullptr, nullptr, 18,
                                     nullptr);
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        machine::ThreadContext* thread = nullptr;
        KIRQL irql = HIGH_LEVEL;
        NTSTATUS status = Client->SendAsync(&urb, [&](NTSTATUS) {
            thread = machine::CurrentThread();
            irql = KeGetCurrentIrql();
            KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
        EXPECT_EQ(status, r.returned);
        KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(thread == self, r.inCaller);
        if (!r.inCaller) {
            // A completion DPC on one of the machine's processors.
            EXPECT_EQ(thread->Name.rfind("processor ", 0), 0u) << thread->Name;
        }
        EXPECT_EQ(irql, r.irql);
    }
    usbbus::Counters c = Usb->Bus().GetCounters();
    EXPECT_EQ(c.CompletedInline, 2u);
    EXPECT_EQ(c.CompletedDeferred, 3u);
}

// ---------------------------------------------------------------------------
// Configuration, alternate settings, pipe handles

TEST_F(UsbBusTest, NewSelectionsRetireOldPipeHandles)
{
    Plug("generic-uac1-fs");
    const Bytes& configuration = Device->GetProfile().configuration;
    ASSERT_EQ(Client->SelectConfiguration(configuration), STATUS_SUCCESS);
    EXPECT_TRUE(Device->Configured());
    // Alternate setting 0 of a streaming interface has no endpoint.
    EXPECT_EQ(Client->Pipe(CaptureEndpoint).PipeHandle, nullptr);

    ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    EXPECT_EQ(Device->CurrentAlternate(2).value_or(0xFF), 1);
    USBD_PIPE_INFORMATION first = Client->Pipe(CaptureEndpoint);
    ASSERT_NE(first.PipeHandle, nullptr);
    EXPECT_EQ(first.PipeType, UsbdPipeTypeIsochronous);
    EXPECT_EQ(first.Interval, 1);
    // 48 kHz at most, stereo 16-bit, one frame to spare: 49 x 4 bytes.
    EXPECT_EQ(first.MaximumPacketSize, 196);

    // The same setting again: new handles, the old one refused.
    ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION second = Client->Pipe(CaptureEndpoint);
    EXPECT_NE(second.PipeHandle, first.PipeHandle);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, first.PipeHandle, &usbd), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(usbd, USBD_STATUS_INVALID_PIPE_HANDLE);
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, second.PipeHandle, &usbd), STATUS_SUCCESS);

    // Another interface's selection leaves this one's handle alone.
    ASSERT_EQ(Client->SelectInterface(1, 2), STATUS_SUCCESS);
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, second.PipeHandle), STATUS_SUCCESS);

    // A new configuration retires everything, the configuration handle too.
    USBD_CONFIGURATION_HANDLE oldConfiguration = Client->ConfigurationHandle();
    ASSERT_EQ(Client->SelectConfiguration(configuration), STATUS_SUCCESS);
    EXPECT_NE(Client->ConfigurationHandle(), oldConfiguration);
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, second.PipeHandle), STATUS_INVALID_PARAMETER);
    URB select{};
    UsbBuildSelectInterfaceRequest(&select, GET_SELECT_INTERFACE_REQUEST_SIZE(0), oldConfiguration, 2, 0);
    EXPECT_EQ(Client->Send(&select), STATUS_INVALID_PARAMETER);

    // Unconfigured, nothing is left.
    ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION third = Client->Pipe(CaptureEndpoint);
    ASSERT_EQ(Client->Unconfigure(), STATUS_SUCCESS);
    EXPECT_FALSE(Device->Configured());
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, third.PipeHandle), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(URB_FUNCTION_ABORT_PIPE).Invalid, 3u);
}

// Resets clear the host's side of a pipe (and, but for an isochronous
// pipe's combined reset, the device's halt) and want the pipe idle.
TEST_F(UsbBusTest, PipeResetsWantAnIdlePipe)
{
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(8 * pipe.MaximumPacketSize);
    PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8,
                                 pipe.MaximumPacketSize, USBD_START_ISO_TRANSFER_ASAP, 0);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    ASSERT_EQ(Client->SendAsync(urb, [&](NTSTATUS) { KeSetEvent(&done, IO_NO_INCREMENT, FALSE); }), STATUS_PENDING);
    USBD_STATUS usbd = 0;
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, pipe.PipeHandle, &usbd),
              STATUS_DEVICE_BUSY);
    EXPECT_EQ(usbd, USBD_STATUS_ERROR_BUSY);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    Client->FreeUrb(urb);

    struct Row {
        USHORT function;
        uint32_t clearsSent;  // CLEAR_FEATURE(ENDPOINT_HALT) the device has seen so far
    } rows[] = {
        {URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL, 0},
        {URB_FUNCTION_SYNC_CLEAR_STALL, 1},
        {URB_FUNCTION_SYNC_RESET_PIPE, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.function);
        EXPECT_EQ(Client->PipeRequest(r.function, pipe.PipeHandle, &usbd), STATUS_SUCCESS);
        EXPECT_EQ(Device->ClearHaltCount(CaptureEndpoint), r.clearsSent);
    }
    sim::usb::RequestFault refuse;
    refuse.match.bRequest = USB_REQUEST_CLEAR_FEATURE;
    Device->AddFault(refuse);
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_SYNC_CLEAR_STALL, pipe.PipeHandle, &usbd), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(usbd, USBD_STATUS_STALL_PID);
}

// IRP_MN_REMOVE_DEVICE on the PDO of a device still on the bus: what was in
// flight ends, the device is left unconfigured, the PDO stays.
TEST_F(UsbBusTest, RemovingTheStackEndsItsTransfersAndKeepsThePdo)
{
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION pipe = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(2 * 8 * pipe.MaximumPacketSize);
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    std::vector<NTSTATUS> results;
    PURB urbs[2];
    for (int k = 0; k < 2; ++k) {
        urbs[k] = Client->NewIsoUrb(pipe.PipeHandle, buffer.data() + k * buffer.size() / 2,
                                    static_cast<ULONG>(buffer.size() / 2), 8, pipe.MaximumPacketSize,
                                    USBD_START_ISO_TRANSFER_ASAP, 0);
        Client->SendAsync(urbs[k], [&](NTSTATUS s) {
            results.push_back(s);
            if (results.size() == 2)
                KeSetEvent(&done, IO_NO_INCREMENT, FALSE);
        });
    }
    EXPECT_EQ(io::SendSynchronous(Usb->Pdo(), IRP_MJ_PNP, IRP_MN_REMOVE_DEVICE, {}).Status, STATUS_SUCCESS);
    KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(results, (std::vector<NTSTATUS>{STATUS_CANCELLED, STATUS_CANCELLED}));
    EXPECT_FALSE(Device->Configured());
    EXPECT_TRUE(Usb->Plugged());
    EXPECT_EQ(Client->PipeRequest(URB_FUNCTION_ABORT_PIPE, pipe.PipeHandle), STATUS_INVALID_PARAMETER);
    for (PURB u : urbs)
        Client->FreeUrb(u);
    // Power requests are answered as a bus driver answers them.
    EXPECT_EQ(io::SendSynchronous(Usb->Pdo(), IRP_MJ_POWER, IRP_MN_SET_POWER, {}).Status, STATUS_SUCCESS);
}

// A high-speed endpoint with two transactions per microframe: its pipe's
// maximum counts both, and that is what an OUT packet may carry.
TEST_F(UsbBusTest, HighBandwidthPipesCountEveryTransaction)
{
    using namespace sim::usb;
    ConfigurationBuilder b(UacVersion::Uac2, UsbSpeed::High);
    b.Configuration({.bmAttributes = 0xC0, .bMaxPower = 0});
    b.AcInterface(0);
    b.ClockSource({.bClockID = 10, .bmAttributes = 0x03, .bmControls = 0x07});
    b.InputTerminal({.bTerminalID = 1, .wTerminalType = TerminalType::UsbStreaming, .bCSourceID = 10,
                     .bNrChannels = 8});
    b.OutputTerminal({.bTerminalID = 3, .wTerminalType = TerminalType::Speaker, .bSourceID = 1, .bCSourceID = 10});
    // 384 kHz x 8 channels x 4 bytes: 49 frames of 32 bytes per microframe,
    // 1568 bytes in two transactions of 784.
    AddStreamingInterface(b, {.interfaceNumber = 1, .terminalLink = 1, .channels = 8, .alternates = {{4, 32}},
                              .dataEndpoint = 0x01, .maxRateHz = 384000});
    Profile p = *FindProfile("generic-uac2-hs");
    p.configuration = b.Build();
    Plug(p);
    ASSERT_EQ(Client->SelectConfiguration(p.configuration), STATUS_SUCCESS);
    ASSERT_EQ(Client->SelectInterface(1, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION pipe = Client->Pipe(0x01);
    EXPECT_EQ(pipe.MaximumPacketSize, 1568);

    for (ULONG size : {1568u, 1569u}) {
        SCOPED_TRACE(size);
        std::vector<UCHAR> buffer(8 * size);
        PURB urb = Client->NewIsoUrb(pipe.PipeHandle, buffer.data(), static_cast<ULONG>(buffer.size()), 8, size,
                                     USBD_START_ISO_TRANSFER_ASAP, 0);
        EXPECT_EQ(Client->Send(urb), size == 1568 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
        Client->FreeUrb(urb);
    }
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(UsbBusTest, MalformedUrbsAreRefusedBeforeTheyReachTheDevice)
{
    Plug("generic-uac1-fs");
    Stream();
    USBD_PIPE_INFORMATION capture = Client->Pipe(CaptureEndpoint);
    USBD_PIPE_INFORMATION render = Client->Pipe(RenderEndpoint);
    ASSERT_EQ(Client->SelectInterface(2, 1), STATUS_SUCCESS);
    USBD_PIPE_INFORMATION stale = capture;
    capture = Client->Pipe(CaptureEndpoint);
    std::vector<UCHAR> buffer(8 * 196);
    const ULONG bufferLength = static_cast<ULONG>(buffer.size());

    struct Row {
        const char* what;
        std::function<PURB()> build;  // an isochronous URB on the client handle, damaged
        USBD_STATUS usbd;
    };
    auto iso = [&](USBD_PIPE_HANDLE pipe, ULONG packets, ULONG packetSize) {
        return Client->NewIsoUrb(pipe, buffer.data(), bufferLength, packets, packetSize,
                                 USBD_START_ISO_TRANSFER_ASAP, 0);
    };
    Row rows[] = {
        {"pipe handle from nowhere",
         [&] { return iso(reinterpret_cast<USBD_PIPE_HANDLE>(0x1234), 8, 196); }, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"retired pipe handle", [&] { return iso(stale.PipeHandle, 8, 196); }, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"no pipe handle", [&] { return iso(nullptr, 8, 196); }, USBD_STATUS_INVALID_PIPE_HANDLE},
        {"offset past the buffer",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbIsochronousTransfer.IsoPacket[5].Offset = bufferLength + 1;
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"offsets running backwards",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbIsochronousTransfer.IsoPacket[3].Offset = 10;
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"OUT packet above the endpoint's maximum", [&] { return iso(render.PipeHandle, 7, 197); },
         USBD_STATUS_INVALID_PARAMETER},
        {"no packets",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbIsochronousTransfer.NumberOfPackets = 0;
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"more packets than a transfer may hold", [&] { return iso(capture.PipeHandle, 256, 0); },
         USBD_STATUS_INVALID_PARAMETER},
        {"packet count beyond the URB's length",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbIsochronousTransfer.NumberOfPackets = 10;
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"no buffer for a length",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbIsochronousTransfer.TransferBuffer = nullptr;
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"Length beyond what was allocated",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbHeader.Length = static_cast<USHORT>(u->UrbHeader.Length + 12);
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"Length shorter than the packet descriptors",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbHeader.Length = offsetof(struct _URB_ISOCH_TRANSFER, IsoPacket) + 7 * 12;
             return u;
         },
         USBD_STATUS_INVALID_PARAMETER},
        {"unknown function",
         [&] {
             PURB u = iso(capture.PipeHandle, 8, 196);
             u->UrbHeader.Function = URB_FUNCTION_OPEN_STATIC_STREAMS;
             return u;
         },
         USBD_STATUS_INVALID_URB_FUNCTION},
    };
    uint64_t requests = Device->RequestCount();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        PURB urb = r.build();
        ASSERT_NE(urb, nullptr);
        EXPECT_EQ(Client->Send(urb), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(urb->UrbHeader.Status, r.usbd);
        Client->FreeUrb(urb);
    }
    usbbus::Counters c = Usb->Bus().GetCounters();
    EXPECT_EQ(c.ByFunction[URB_FUNCTION_ISOCH_TRANSFER].Invalid, std::size(rows) - 1);
    EXPECT_EQ(c.ByFunction[URB_FUNCTION_OPEN_STATIC_STREAMS].Invalid, 1u);
    EXPECT_EQ(c.IsoPacketsIn + c.IsoPacketsOut, 0u);
    EXPECT_EQ(Device->RequestCount(), requests);

    // Control requests with the same faults.
    URB urb{};
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, nullptr, nullptr, 18, nullptr);
    EXPECT_EQ(Client->Send(&urb), STATUS_INVALID_PARAMETER);
    UCHAR data[18];
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST) - 1,
                                 USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, data, nullptr, 18, nullptr);
    EXPECT_EQ(Client->Send(&urb), STATUS_INVALID_PARAMETER);
    UsbBuildGetDescriptorRequest(&urb, sizeof(struct _URB_CONTROL_DESCRIPTOR_REQUEST), USB_DEVICE_DESCRIPTOR_TYPE, 0,
                                 0, data, nullptr, 0x10000, nullptr);
    EXPECT_EQ(Client->Send(&urb), STATUS_INVALID_PARAMETER);
    // Configuration changes are the bus's own: not through a raw transfer.
    URB raw{};
    raw.UrbControlTransfer.Hdr.Length = sizeof(struct _URB_CONTROL_TRANSFER);
    raw.UrbControlTransfer.Hdr.Function = URB_FUNCTION_CONTROL_TRANSFER;
    raw.UrbControlTransfer.TransferFlags = USBD_DEFAULT_PIPE_TRANSFER;
    const UCHAR setConfiguration[8] = {0x00, USB_REQUEST_SET_CONFIGURATION, 0, 0, 0, 0, 0, 0};
    std::memcpy(raw.UrbControlTransfer.SetupPacket, setConfiguration, 8);
    EXPECT_EQ(Client->Send(&raw), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Count(URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE).Invalid, 3u);
    EXPECT_EQ(Device->RequestCount(), requests);
    // A SUBMIT_URB without a URB.
    EXPECT_EQ(Client->Send(nullptr), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Usb->Bus().GetCounters().MissingUrbs, 1u);
}

// Every device the simulation knows, the damaged ones too: configuring it
// and selecting each of its alternate settings ends in a status, never in
// a read outside what the device or the client gave.
TEST_F(UsbBusTest, EveryKnownDeviceCanBeConfiguredWithoutHarm)
{
    for (const std::string& name : sim::usb::AllProfileNames()) {
        SCOPED_TRACE(name);
        Plug(name.c_str());
        Client->SelectConfiguration(Device->GetProfile().configuration);
        for (const sim::usb::AlternateModel& alt : Device->Model().alternates)
            Client->SelectInterface(alt.bInterfaceNumber, alt.bAlternateSetting);
        ULONG frame = Client->CurrentFrame();
        EXPECT_EQ(frame, machine::Now() / 10000);
        TearDown();
        SetUp();
    }
}

// The stack's endpoint rules: what it cannot schedule it refuses when the
// setting is selected, instead of masking it; bits that mean nothing at the
// device's speed are masked out of MaximumPacketSize. The zero-bandwidth
// settings of the same devices still configure.
TEST_F(UsbBusTest, EndpointsTheStackCannotServeAreRefusedWhenSelected)
{
    struct Row {
        const char* Profile;
        USBD_STATUS Expected;
        USHORT MaximumPacketSize;   // of capture alternate 1 when it is taken
    };
    const Row rows[] = {
        // 0x0984 at full speed: bit 11 means nothing, 388 bytes.
        {"edit-fs-capture-max-packet-bit11", USBD_STATUS_SUCCESS, 388},
        {"edit-fs-capture-max-packet-reserved", USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0},
        // 0x0896 at high speed: two transactions of 150 bytes.
        {"edit-hs-capture-max-packet-two-transactions", USBD_STATUS_SUCCESS, 300},
        {"edit-hs-capture-max-packet-multiplier-3", USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0},
        {"edit-hs-capture-max-packet-reserved", USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0},
        {"edit-hs-capture-interval-0", USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0},
        {"malformed-max-packet-zero", USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0},
        {"malformed-uac1-interval-huge", USBD_STATUS_BAD_ENDPOINT_DESCRIPTOR, 0},
        // bInterval 5 can be served (every 16 microframes).
        {"edit-hs-capture-interval-5", USBD_STATUS_SUCCESS, 150},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Profile);
        const sim::usb::Profile* profile = sim::usb::FindProfile(row.Profile);
        if (!profile)
            profile = sim::usb::FindEditedProfile(row.Profile);
        ASSERT_NE(nullptr, profile);
        Plug(*profile);
        ASSERT_EQ(STATUS_SUCCESS, Client->SelectConfiguration(profile->configuration));
        USBD_STATUS usbd = USBD_STATUS_SUCCESS;
        NTSTATUS status = Client->SelectInterface(2, 1, &usbd);
        EXPECT_EQ(row.Expected, usbd);
        if (row.Expected == USBD_STATUS_SUCCESS) {
            EXPECT_EQ(STATUS_SUCCESS, status);
            EXPECT_EQ(row.MaximumPacketSize, Client->Pipe(CaptureEndpoint).MaximumPacketSize);
        } else {
            EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
            EXPECT_EQ(0, Device->CurrentAlternate(2).value_or(0xFF));
        }
        TearDown();
        SetUp();
    }
}

// ---------------------------------------------------------------------------
// The controller

TEST_F(UsbBusTest, ControllerNameOpensTheControllerThatAnswersUserRequests)
{
    ASSERT_EQ(usbbus::DefaultController()->Name(), u"\\Device\\USBFDO-0");
    // 30 characters: a 60-byte name.
    const std::u16string name = u"\\Device\\FenlowTestController01";
    ASSERT_EQ(name.size() * 2, 60u);
    usbbus::ControllerOptions options;
    options.DeviceName = name;
    options.PciVendorId = 0x1022;
    options.PciDeviceId = 0x7814;
    options.ControllerFlavor = OHCI_Generic;
    usbbus::HostController* controller = usbbus::CreateController(options);
    ASSERT_NE(controller, nullptr);
    Plug(*sim::usb::FindProfile("generic-uac1-fs"), controller);

    // A 6-byte probe learns the length; 64 bytes take the whole name.
    UCHAR probe[6] = {0, 0, 0, 0, 0xEE, 0xEE};
    ASSERT_EQ(Client->GetControllerName(probe, sizeof(probe)), STATUS_SUCCESS);
    ULONG actual;
    std::memcpy(&actual, probe, 4);
    EXPECT_EQ(actual, 60u);
    EXPECT_EQ(probe[4], '\\');
    std::vector<UCHAR> whole(actual + 4, 0xEE);
    ASSERT_EQ(Client->GetControllerName(whole.data(), static_cast<ULONG>(whole.size())), STATUS_SUCCESS);
    std::u16string text(reinterpret_cast<const char16_t*>(whole.data() + 4), actual / 2);
    EXPECT_EQ(text, name);
    UCHAR tiny[3];
    EXPECT_EQ(Client->GetControllerName(tiny, sizeof(tiny)), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Client->GetControllerName(nullptr, 64), STATUS_INVALID_PARAMETER);

    // Opened by that name, the controller answers USBUSER_GET_CONTROLLER_INFO_0.
    UNICODE_STRING path{static_cast<USHORT>(actual), static_cast<USHORT>(actual),
                        reinterpret_cast<PWCHAR>(whole.data() + 4)};
    PFILE_OBJECT file = nullptr;
    PDEVICE_OBJECT device = nullptr;
    ASSERT_EQ(IoGetDeviceObjectPointer(&path, FILE_ALL_ACCESS, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(device, controller->DeviceObject());
    auto ask = [&](ULONG request, ULONG length, USBUSER_CONTROLLER_INFO_0* reply) {
        USBUSER_CONTROLLER_INFO_0 block{};
        block.Header.UsbUserRequest = request;
        block.Header.RequestBufferLength = length;
        KEVENT done;
        KeInitializeEvent(&done, NotificationEvent, FALSE);
        IO_STATUS_BLOCK iosb{};
        PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_USB_USER_REQUEST, device, &block, sizeof(block), &block,
                                                 sizeof(block), FALSE, &done, &iosb);
        NTSTATUS status = IoCallDriver(device, irp);
        if (status == STATUS_PENDING) {
            KeWaitForSingleObject(&done, Executive, KernelMode, FALSE, nullptr);
            status = iosb.Status;
        }
        *reply = block;
        return status;
    };
    USBUSER_CONTROLLER_INFO_0 reply;
    ASSERT_EQ(ask(USBUSER_GET_CONTROLLER_INFO_0, sizeof(reply), &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply.Header.UsbUserStatusCode, UsbUserSuccess);
    EXPECT_EQ(reply.Header.ActualBufferLength, 40u);
    EXPECT_EQ(reply.Info0.PciVendorId, 0x1022u);
    EXPECT_EQ(reply.Info0.PciDeviceId, 0x7814u);
    EXPECT_EQ(reply.Info0.NumberOfRootPorts, 16u);
    EXPECT_EQ(reply.Info0.ControllerFlavor, OHCI_Generic);
    ASSERT_EQ(ask(USBUSER_GET_CONTROLLER_INFO_0, 16, &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply.Header.UsbUserStatusCode, UsbUserBufferTooSmall);
    EXPECT_EQ(reply.Info0.PciVendorId, 0u);
    ASSERT_EQ(ask(0x77, sizeof(reply), &reply), STATUS_SUCCESS);
    EXPECT_EQ(reply.Header.UsbUserStatusCode, UsbUserInvalidRequestCode);
    ObDereferenceObject(file);

    // The default controller looks like a common xHCI part.
    USB_CONTROLLER_INFO_0 standard = usbbus::DefaultController()->ControllerInfo();
    EXPECT_EQ(standard.PciVendorId, 0x8086u);
}

// ---------------------------------------------------------------------------
// The PDO's PnP face

TEST_F(UsbBusTest, BusInterfaceAndPnpQueriesDescribeTheDevice)
{
    Plug("fenlow-0c91");
    USB_BUS_INTERFACE_USBDI_V1 bus{};
    ASSERT_EQ(Client->QueryBusInterface(&bus), STATUS_SUCCESS);
    EXPECT_EQ(bus.Version, USB_BUSIF_USBDI_VERSION_1);
    EXPECT_EQ(bus.Size, sizeof(bus));
    EXPECT_TRUE(bus.IsDeviceHighSpeed(bus.BusContext));
    LARGE_INTEGER wait{.QuadPart = -LONGLONG(1234 * machine::HnsPerMs)};
    KeDelayExecutionThread(KernelMode, FALSE, &wait);
    ULONG frame = 0;
    ASSERT_EQ(bus.QueryBusTime(bus.BusContext, &frame), STATUS_SUCCESS);
    EXPECT_EQ(frame, machine::Now() / 10000);
    EXPECT_EQ(frame, Client->CurrentFrame());
    ULONG version = 0;
    bus.GetUSBDIVersion(bus.BusContext, &version, nullptr);
    EXPECT_EQ(version, USBDI_VERSION);
    EXPECT_EQ(bus.SubmitIsoOutUrb(bus.BusContext, nullptr), STATUS_NOT_SUPPORTED);
    USB_BUS_INFORMATION_LEVEL_0 level0{};
    ULONG length = sizeof(level0);
    ULONG actualLength = 0;
    ASSERT_EQ(bus.QueryBusInformation(bus.BusContext, 0, &level0, &length, &actualLength), STATUS_SUCCESS);
    EXPECT_EQ(level0.TotalBandwidth, 480000u);
    length = 4;
    EXPECT_EQ(bus.QueryBusInformation(bus.BusContext, 0, &level0, &length, &actualLength), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(actualLength, sizeof(level0));
    // The holder took one reference.
    EXPECT_EQ(Usb->Bus().BusInterfaceReferences(), 1);
    bus.InterfaceDereference(bus.BusContext);
    EXPECT_EQ(Usb->Bus().BusInterfaceReferences(), 0);

    io::IoResult caps;
    DEVICE_CAPABILITIES capabilities{};
    capabilities.Size = sizeof(capabilities);
    caps = io::SendSynchronous(Usb->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_CAPABILITIES, [&](PIO_STACK_LOCATION s) {
        s->Parameters.DeviceCapabilities.Capabilities = &capabilities;
    });
    EXPECT_EQ(caps.Status, STATUS_SUCCESS);
    EXPECT_TRUE(capabilities.SurpriseRemovalOK);
    EXPECT_TRUE(capabilities.Removable);
    EXPECT_TRUE(capabilities.UniqueID);
    EXPECT_EQ(capabilities.Address, Usb->Bus().Port());

    // Multi-strings come back with '|' between the strings.
    auto queryId = [&](BUS_QUERY_ID_TYPE type) {
        io::IoResult r = io::SendSynchronous(Usb->Pdo(), IRP_MJ_PNP, IRP_MN_QUERY_ID,
                                             [&](PIO_STACK_LOCATION s) { s->Parameters.QueryId.IdType = type; });
        EXPECT_EQ(r.Status, STATUS_SUCCESS);
        auto* text = reinterpret_cast<PWCHAR>(r.Information);
        bool multi = type == BusQueryHardwareIDs || type == BusQueryCompatibleIDs;
        std::u16string out;
        for (size_t i = 0; text && text[i]; ++i) {
            out.push_back(text[i]);
            if (multi && !text[i + 1] && text[i + 2]) {
                out.push_back(u'|');
                ++i;
            }
        }
        ExFreePool(text);
        return out;
    };
    EXPECT_EQ(queryId(BusQueryDeviceID), u"USB\\VID_3A7C&PID_0C91&MI_00");
    EXPECT_EQ(queryId(BusQueryInstanceID), Usb->Info().InstanceId.substr(Usb->Info().InstanceId.rfind(u'\\') + 1));
    EXPECT_EQ(queryId(BusQueryHardwareIDs).substr(0, 38), u"USB\\VID_3A7C&PID_0C91&REV_0100&MI_00|U");
}

}  // namespace
