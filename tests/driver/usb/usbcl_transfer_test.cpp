// CUSBCL's asynchronous transfers over the machine's USB bus and a simulated
// device: one callback per submission whatever the outcome, resubmission
// from inside the callback, pipe control, packet planning at high speed, and
// a minute of isochronous streaming in both directions.
#include <atomic>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "sim/usb/attach.h"
#include "sim/usb/device.h"
#include "sim/usb/profile.h"
#include "support/machine_fixture.h"
#include "usb/bus.h"
#include "usb/usbcl.h"
#include "usb/usbd_internal.h"

namespace {

// Capture and render of generic-uac2-hs, alternate setting 1: 48 kHz, two
// channels of 3 bytes, one packet per 125 us microframe of 6 frames.
constexpr UCHAR CaptureInterface = 2;
constexpr UCHAR CaptureEndpoint = 0x82;
constexpr UCHAR RenderInterface = 1;
constexpr UCHAR RenderEndpoint = 0x01;
constexpr ULONG PacketsPerMs = 8;
constexpr ULONG BytesPerPacket = 36;

class TestUsbcl : public CUSBCL {
public:
    NTSTATUS OnTransferComplete(NTSTATUS status, URB* urb, UsbTransfer*) override
    {
        LastFunction = urb->UrbHeader.Function;
        if (urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER) {
            const struct _URB_BULK_OR_INTERRUPT_TRANSFER& b = urb->UrbBulkOrInterruptTransfer;
            LastBulkFlags = b.TransferFlags;
            LastBulkLength = b.TransferBufferLength;
            LastBulkHadMdl = b.TransferBufferMDL != nullptr;
            LastUsbdStatus = urb->UrbHeader.Status;
            return status;
        }
        LastPackets = urb->UrbIsochronousTransfer.NumberOfPackets;
        LastBufferLength = urb->UrbIsochronousTransfer.TransferBufferLength;
        ULONG packets = urb->UrbIsochronousTransfer.NumberOfPackets;
        LastPacketOffset = packets > 0 ? urb->UrbIsochronousTransfer.IsoPacket[packets - 1].Offset : 0;
        LastUsbdStatus = urb->UrbHeader.Status;
        return status;
    }
    std::atomic<ULONG> LastPackets{0};
    std::atomic<ULONG> LastBufferLength{0};   // as the stack wrote it back: the bytes received
    std::atomic<ULONG> LastPacketOffset{0};
    std::atomic<USBD_STATUS> LastUsbdStatus{0};
    std::atomic<USHORT> LastFunction{0};
    std::atomic<ULONG> LastBulkFlags{0};
    std::atomic<ULONG> LastBulkLength{0};
    std::atomic<bool> LastBulkHadMdl{false};
};

size_t FreeIrps(CUSBCL& cl)
{
    size_t n = 0;
    for (PLIST_ENTRY e = cl.IrpFreeList.Flink; e != &cl.IrpFreeList; e = e->Flink)
        n++;
    return n;
}

ULONG RecordsInUse(CUSBCL& cl)
{
    return cl.TransferLookaside.L.TotalAllocates - cl.TransferLookaside.L.TotalFrees;
}

class UsbclTransferTest : public MachineTest {
protected:
    void TearDown() override
    {
        delete Cl;
        Cl = nullptr;
        Usb.reset();
        Device.reset();
        if (Fdo)
            IoDeleteDevice(Fdo);
        Fdo = nullptr;
        if (Driver)
            io::DeleteDriver(Driver);
        Driver = nullptr;
        MachineTest::TearDown();
    }

    // Started and configured, with the capture (and render) setting open.
    void Open(const char* profile = "generic-uac2-hs", bool render = false)
    {
        Open(*sim::usb::FindProfile(profile), render);
    }
    void Open(const sim::usb::Profile& profile, bool render = false)
    {
        Device = std::make_unique<sim::usb::Device>(profile);
        ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, {}, &Usb));
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\usbcltest", InitDriver, &Driver));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Fdo));
        Cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) TestUsbcl;
        ASSERT_EQ(STATUS_SUCCESS, Cl->Start(Usb->Pdo(), Fdo, 16));
        LONG count = 0;
        USBD_INTERFACE_LIST_ENTRY* list = Cl->CreateInterfaceList(&count);
        ASSERT_NE(nullptr, list);
        ASSERT_EQ(STATUS_SUCCESS, Cl->ConfigurationRequest(list, count));
        ExFreePoolWithTag(list, 0);
        ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(CaptureInterface, 1));
        Capture = Cl->FindPipe(CaptureEndpoint);
        ASSERT_NE(nullptr, Capture);
        if (render) {
            ASSERT_EQ(STATUS_SUCCESS, Cl->SelectAlternate(RenderInterface, 1));
            Render = Cl->FindPipe(RenderEndpoint);
            ASSERT_NE(nullptr, Render);
        }
        Baseline();
    }

    void Baseline()
    {
        UrbsBefore = usbd::GetCounters().LiveUrbs;
        IrpsBefore = io::LiveIrps();
        PoolBefore = FreeIrps(*Cl);
    }

    // After Stop: URBs freed, records returned, and every IRP alive is a pool IRP.
    void ExpectEverythingReturned()
    {
        EXPECT_EQ(UrbsBefore, usbd::GetCounters().LiveUrbs);
        EXPECT_EQ(0u, RecordsInUse(*Cl));
        EXPECT_EQ(IrpsBefore + (FreeIrps(*Cl) - PoolBefore), io::LiveIrps());
    }

    usbbus::HostController& Controller() { return *Usb->Bus().Controller(); }

    static NTSTATUS InitDriver(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    std::unique_ptr<sim::usb::Device> Device;
    std::unique_ptr<sim::usb::Attachment> Usb;
    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Fdo = nullptr;
    TestUsbcl* Cl = nullptr;
    USBD_PIPE_INFORMATION* Capture = nullptr;
    USBD_PIPE_INFORMATION* Render = nullptr;
    SIZE_T UrbsBefore = 0;
    uint64_t IrpsBefore = 0;
    size_t PoolBefore = 0;
};

// One transfer's view of its callback.
struct Outcome {
    std::atomic<int> Calls{0};
    NTSTATUS Status = STATUS_PENDING;
    ULONG Value = 0;
    ULONG StartFrame = 0;
    ULONG FramesCovered = 0;
    struct Batch* Owner = nullptr;
};

// Transfers submitted together; All is set when the last one has called back.
struct Batch {
    KEVENT All;
    std::atomic<LONG> Left{0};
    std::vector<Outcome> Outcomes;
    std::vector<std::vector<UCHAR>> Buffers;
    explicit Batch(size_t n, size_t bytes) : Outcomes(n), Buffers(n, std::vector<UCHAR>(bytes))
    {
        KeInitializeEvent(&All, NotificationEvent, FALSE);
        Left = static_cast<LONG>(n);
        for (Outcome& o : Outcomes)
            o.Owner = this;
    }
    void Wait() { KeWaitForSingleObject(&All, Executive, KernelMode, FALSE, nullptr); }
};

void OnBatchTransfer(NTSTATUS status, ULONG value, ULONG startFrame, void* context, ULONG framesCovered)
{
    auto* o = static_cast<Outcome*>(context);
    o->Status = status;
    o->Value = value;
    o->StartFrame = startFrame;
    o->FramesCovered = framesCovered;
    Batch* batch = o->Owner;
    o->Calls++;
    if (--batch->Left == 0)
        KeSetEvent(&batch->All, IO_NO_INCREMENT, FALSE);
}

TEST_F(UsbclTransferTest, CallbackRunsOncePerSubmissionWhateverTheOutcome)
{
    enum class Case { Success, BusFailure, BadStartFrame, Abort };
    struct Row {
        const char* What;
        Case Kind;
    };
    const Row rows[] = {
        {"success", Case::Success},
        {"bus failure", Case::BusFailure},
        {"bad start frame", Case::BadStartFrame},
        {"abort", Case::Abort},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        Open();
        if (row.Kind == Case::BusFailure) {
            usbbus::Fault fault;
            fault.Function = URB_FUNCTION_ISOCH_TRANSFER;
            fault.Times = 0;
            fault.Kind = usbbus::FaultKind::Fail;
            fault.Status = STATUS_UNSUCCESSFUL;
            fault.UsbdStatus = USBD_STATUS_ISOCH_REQUEST_FAILED;
            Usb->Bus().AddFault(fault);
        }
        ULONG length = PacketsPerMs * Capture->MaximumPacketSize;
        Batch batch(8, length);
        for (size_t i = 0; i < 8; ++i) {
            NTSTATUS status;
            if (row.Kind == Case::BadStartFrame) {
                // Far outside the frames an explicit start may name.
                ULONG frame = Controller().CurrentFrame() + 5000;
                status = Cl->SubmitTransfer(Capture, batch.Buffers[i].data(), length, USBD_TRANSFER_DIRECTION_IN,
                                            OnBatchTransfer, &batch.Outcomes[i], frame);
            } else {
                status = Cl->SubmitIsochIn(Capture, batch.Buffers[i].data(), length, OnBatchTransfer,
                                           &batch.Outcomes[i]);
            }
            ASSERT_EQ(STATUS_SUCCESS, status);
        }
        if (row.Kind == Case::Abort) {
            EXPECT_EQ(STATUS_SUCCESS, Cl->AbortPipe(Capture));
        }
        batch.Wait();
        EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());

        for (const Outcome& o : batch.Outcomes) {
            EXPECT_EQ(1, o.Calls);
            if (row.Kind == Case::Success) {
                EXPECT_EQ(STATUS_SUCCESS, o.Status);
                EXPECT_EQ(PacketsPerMs * BytesPerPacket, o.Value);
                EXPECT_NE(0u, o.StartFrame);
                EXPECT_EQ(1u, o.FramesCovered);
            } else {
                EXPECT_FALSE(NT_SUCCESS(o.Status));
                EXPECT_EQ(0u, o.Value);
                EXPECT_EQ(0u, o.StartFrame);
            }
        }
        if (row.Kind == Case::BadStartFrame) {
            EXPECT_EQ(8u, Usb->Bus().GetCounters().BadStartFrames);
        }
        ExpectEverythingReturned();
        TearDown();
        MachineTest::SetUp();
    }
}

// A chain of transfers, each submitted from the previous one's callback.
struct Chain {
    TestUsbcl* Cl = nullptr;
    USBD_PIPE_INFORMATION* Pipe = nullptr;
    std::vector<UCHAR> Buffer;
    LONG Remaining = 0;          // submissions still to make
    std::atomic<LONG> Submitted{0};
    std::atomic<LONG> Callbacks{0};
    std::atomic<LONG> Failures{0};
    std::atomic<LONG> Depth{0};
    std::atomic<LONG> MaxDepth{0};
    KEVENT Done;

    NTSTATUS Next()
    {
        Remaining--;
        Submitted++;
        NTSTATUS status = Cl->SubmitIsochIn(Pipe, Buffer.data(), static_cast<ULONG>(Buffer.size()), OnTransfer, this);
        if (!NT_SUCCESS(status))
            Submitted--;
        return status;
    }

    static void OnTransfer(NTSTATUS status, ULONG, ULONG, void* context, ULONG)
    {
        auto* c = static_cast<Chain*>(context);
        LONG depth = ++c->Depth;
        if (depth > c->MaxDepth)
            c->MaxDepth = depth;
        c->Callbacks++;
        if (!NT_SUCCESS(status))
            c->Failures++;
        if (c->Remaining > 0)
            EXPECT_EQ(STATUS_SUCCESS, c->Next());
        else if (c->Callbacks == c->Submitted)
            KeSetEvent(&c->Done, IO_NO_INCREMENT, FALSE);
        c->Depth--;
    }
};

TEST_F(UsbclTransferTest, CallbackMayResubmitWhetherCompletionIsInlineOrLater)
{
    struct Row {
        const char* What;
        bool Inline;   // every transfer fails inside IoCallDriver
    };
    for (const Row& row : {Row{"later, from the schedule", false}, Row{"inline, inside the submission", true}}) {
        SCOPED_TRACE(row.What);
        Open();
        if (row.Inline) {
            usbbus::BusOptions options = Controller().Options();
            options.CompleteFailuresInline = true;
            Controller().SetOptions(options);
            usbbus::Fault fault;
            fault.Function = URB_FUNCTION_ISOCH_TRANSFER;
            fault.Times = 0;
            fault.Kind = usbbus::FaultKind::Fail;
            Usb->Bus().AddFault(fault);
        }
        Chain chain;
        chain.Cl = Cl;
        chain.Pipe = Capture;
        chain.Buffer.resize(PacketsPerMs * Capture->MaximumPacketSize);
        chain.Remaining = 40;
        KeInitializeEvent(&chain.Done, NotificationEvent, FALSE);
        ASSERT_EQ(STATUS_SUCCESS, chain.Next());
        KeWaitForSingleObject(&chain.Done, Executive, KernelMode, FALSE, nullptr);
        EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());

        EXPECT_EQ(40, chain.Submitted);
        EXPECT_EQ(40, chain.Callbacks);
        EXPECT_EQ(row.Inline ? 40 : 0, chain.Failures);
        if (row.Inline) {
            // Each completion ran inside the submission its predecessor's callback made.
            EXPECT_EQ(40, chain.MaxDepth);
        } else {
            EXPECT_EQ(1, chain.MaxDepth);
        }
        // One transfer at a time: each IRP is back in the pool before the
        // callback sends the next, so the pool never grew, inline or not.
        EXPECT_EQ(PoolBefore, FreeIrps(*Cl));
        ExpectEverythingReturned();
        TearDown();
        MachineTest::SetUp();
    }
}

TEST_F(UsbclTransferTest, PipeRequestsRunOnlyAtPassiveLevelWithAHandle)
{
    Open();
    const usbbus::Counters before = Usb->Bus().GetCounters();
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->AbortPipe(Capture));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Cl->ResetPipe(Capture));
    KeLowerIrql(old);
    USBD_PIPE_INFORMATION noHandle = *Capture;
    noHandle.PipeHandle = nullptr;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->AbortPipe(nullptr));
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Cl->ResetPipe(&noHandle));
    const usbbus::Counters refused = Usb->Bus().GetCounters();
    EXPECT_EQ(before.Of(URB_FUNCTION_ABORT_PIPE).Submitted, refused.Of(URB_FUNCTION_ABORT_PIPE).Submitted);
    EXPECT_EQ(before.Of(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).Submitted,
              refused.Of(URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL).Submitted);

    EXPECT_EQ(STATUS_SUCCESS, Cl->AbortPipe(Capture));
    EXPECT_EQ(STATUS_SUCCESS, Cl->ResetPipe(Capture));
    const usbbus::Counters after = Usb->Bus().GetCounters();
    EXPECT_EQ(before.Of(URB_FUNCTION_ABORT_PIPE).Submitted + 1, after.Of(URB_FUNCTION_ABORT_PIPE).Submitted);
}

TEST_F(UsbclTransferTest, HighSpeedTransfersCoverWholeFramesOfTheCallersBuffer)
{
    struct Row {
        UCHAR Interval;        // as the pipe binder leaves it
        ULONG LengthPackets;   // the buffer given, in packets
        ULONG Packets;         // the URB's packets; 0: refused
    };
    const Row rows[] = {
        {1, 8, 8},
        {2, 4, 4},   // 4 packets per frame
        {2, 8, 8},
        {3, 2, 2},   // 2 packets per frame
        {4, 3, 3},   // 1 packet per frame
        {1, 16, 16},
        // Whole frames would take more than the buffer holds: the stack
        // writes a full packet at every offset, so the transfer is refused.
        {1, 5, 0},
        {2, 5, 0},
        {2, 3, 0},
        {3, 3, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "interval " << int(row.Interval) << ", " << row.LengthPackets);
        // The capture endpoint scheduled at the row's interval, on the bus
        // and in the pipe alike.
        sim::usb::Profile profile = *sim::usb::FindProfile("generic-uac2-hs");
        std::vector<uint8_t>& bytes = profile.configuration;
        for (size_t at = 0; at + 7 <= bytes.size() && bytes[at] >= 2; at += bytes[at])
            if (bytes[at + 1] == USB_ENDPOINT_DESCRIPTOR_TYPE && bytes[at + 2] == CaptureEndpoint)
                bytes[at + 6] = row.Interval;
        ASSERT_NO_FATAL_FAILURE(Open(profile));
        ASSERT_EQ(row.Interval, Capture->Interval);
        ULONG length = row.LengthPackets * Capture->MaximumPacketSize;
        // A pool block of exactly that length: the bus checks that the
        // transfer never reaches past it.
        auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, length, UsbAudioPoolTag));
        ASSERT_NE(nullptr, buffer);
        Batch batch(1, 0);
        NTSTATUS status = Cl->SubmitIsochIn(Capture, buffer, length, OnBatchTransfer, &batch.Outcomes[0]);
        if (row.Packets == 0) {
            EXPECT_EQ(STATUS_INVALID_BUFFER_SIZE, status);
            EXPECT_EQ(0, batch.Outcomes[0].Calls);
        } else {
            ASSERT_EQ(STATUS_SUCCESS, status);
            batch.Wait();
            EXPECT_EQ(row.Packets, Cl->LastPackets);
            EXPECT_EQ(STATUS_SUCCESS, batch.Outcomes[0].Status);
            EXPECT_EQ(USBD_STATUS_SUCCESS, Cl->LastUsbdStatus.load());
            // The stack wrote back the bytes received, inside the caller's buffer.
            EXPECT_EQ(Cl->LastBufferLength, batch.Outcomes[0].Value);
            EXPECT_GT(batch.Outcomes[0].Value, 0u);
            EXPECT_LE(batch.Outcomes[0].Value, length);
            EXPECT_EQ((row.Packets - 1) * Capture->MaximumPacketSize, Cl->LastPacketOffset.load());
        }
        EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());
        ExFreePoolWithTag(buffer, UsbAudioPoolTag);
        ExpectEverythingReturned();
        TearDown();
        MachineTest::SetUp();
    }
}

TEST_F(UsbclTransferTest, FullSpeedTransfersKeepTheirPacketCount)
{
    Open("generic-uac1-fs");
    ASSERT_EQ(0, Cl->HighSpeed);
    ULONG length = 5 * Capture->MaximumPacketSize;
    Batch batch(1, length);
    ASSERT_EQ(STATUS_SUCCESS,
              Cl->SubmitIsochIn(Capture, batch.Buffers[0].data(), length, OnBatchTransfer, &batch.Outcomes[0]));
    batch.Wait();
    EXPECT_EQ(5u, Cl->LastPackets);
    EXPECT_EQ(5u, batch.Outcomes[0].FramesCovered);
}

// Bulk and interrupt pipes take the 128-byte transfer URB: the caller's
// buffer and length, short transfers allowed, no MDL. The simulated devices'
// extra endpoints never answer, so an abort ends the transfer: its callback
// runs once with the failure, no bytes, no start frame and no frames, and
// everything comes back. A failed URB allocation calls nothing back.
TEST_F(UsbclTransferTest, BulkAndInterruptTransfersUseTheCallersBufferAndEndOnce)
{
    struct Row {
        const char* Profile;
        UCHAR Type;        // USB_ENDPOINT_TYPE_BULK or _INTERRUPT
        bool In;
    };
    const Row rows[] = {
        {"quirk-0499-1504", USB_ENDPOINT_TYPE_BULK, false},
        {"quirk-0499-1504", USB_ENDPOINT_TYPE_BULK, true},
        {"quirk-054c-09d5", USB_ENDPOINT_TYPE_INTERRUPT, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.Profile << (row.In ? " IN" : " OUT"));
        ASSERT_NO_FATAL_FAILURE(Open(row.Profile));
        UCHAR address = 0;
        for (const sim::usb::AlternateModel& alt : Device->Model().alternates)
            for (const sim::usb::EndpointModel& ep : alt.endpoints)
                if ((ep.bmAttributes & USB_ENDPOINT_TYPE_MASK) == row.Type &&
                    (USB_ENDPOINT_DIRECTION_IN(ep.bEndpointAddress) != 0) == row.In)
                    address = ep.bEndpointAddress;
        ASSERT_NE(0, address);
        USBD_PIPE_INFORMATION* pipe = Cl->FindPipe(address);
        ASSERT_NE(nullptr, pipe);
        constexpr ULONG Length = 100;
        auto* buffer = static_cast<UCHAR*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, Length, UsbAudioPoolTag));
        ASSERT_NE(nullptr, buffer);

        // No URB: refused, nothing called back, nothing left.
        Batch refused(1, 0);
        pool::FailNthAllocation(2);   // the record comes first, then the URB
        EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
                  Cl->SubmitTransfer(pipe, buffer, Length, row.In ? USBD_TRANSFER_DIRECTION_IN : 0, OnBatchTransfer,
                                     &refused.Outcomes[0], 0));
        pool::ClearFaults();
        EXPECT_EQ(0, refused.Outcomes[0].Calls);

        Batch batch(1, 0);
        ASSERT_EQ(STATUS_SUCCESS,
                  Cl->SubmitTransfer(pipe, buffer, Length, row.In ? USBD_TRANSFER_DIRECTION_IN : 0, OnBatchTransfer,
                                     &batch.Outcomes[0], 0));
        EXPECT_EQ(0, batch.Outcomes[0].Calls);   // waits on its pipe
        EXPECT_EQ(STATUS_SUCCESS, Cl->AbortPipe(pipe));
        batch.Wait();
        EXPECT_EQ(1, batch.Outcomes[0].Calls);
        EXPECT_EQ(STATUS_CANCELLED, batch.Outcomes[0].Status);
        EXPECT_EQ(0u, batch.Outcomes[0].Value);
        EXPECT_EQ(0u, batch.Outcomes[0].StartFrame);
        EXPECT_EQ(0u, batch.Outcomes[0].FramesCovered);
        EXPECT_EQ(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER, Cl->LastFunction.load());
        // The stack wrote back what moved: nothing.
        EXPECT_EQ(0u, Cl->LastBulkLength.load());
        EXPECT_FALSE(Cl->LastBulkHadMdl.load());
        EXPECT_NE(0u, Cl->LastBulkFlags.load() & USBD_SHORT_TRANSFER_OK);
        EXPECT_EQ(row.In ? USBD_TRANSFER_DIRECTION_IN : 0u, Cl->LastBulkFlags.load() & USBD_TRANSFER_DIRECTION_IN);
        EXPECT_EQ(USBD_STATUS_CANCELED, Cl->LastUsbdStatus.load());
        EXPECT_EQ(1u, Usb->Bus().GetCounters().Of(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER).Submitted);
        EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());
        ExFreePoolWithTag(buffer, UsbAudioPoolTag);
        ExpectEverythingReturned();
        TearDown();
        MachineTest::SetUp();
    }
}

// ---------------------------------------------------------------------------
// A minute of streaming

constexpr ULONG TransfersInFlight = 8;
constexpr ULONG StreamTransfers = 60000;   // 1 ms each

struct Stream {
    TestUsbcl* Cl = nullptr;
    USBD_PIPE_INFORMATION* Pipe = nullptr;
    bool Out = false;
    std::vector<std::vector<UCHAR>> Buffers;
    std::atomic<LONG> Reserved{0};    // transfers claimed, at most StreamTransfers go ahead
    std::atomic<LONG> Submitted{0};
    std::atomic<LONG> Completed{0};
    std::atomic<LONG> Failures{0};
    std::atomic<LONG> WrongValues{0};
    std::atomic<uint64_t> Bytes{0};
    std::atomic<uint64_t> Frames{0};
    KEVENT Done;

    struct Slot {
        Stream* Owner;
        size_t Index;
    };
    std::vector<Slot> Slots;

    NTSTATUS Submit(Slot* slot)
    {
        if (Reserved++ >= static_cast<LONG>(StreamTransfers))
            return STATUS_SUCCESS;
        Submitted++;
        UCHAR* buffer = Buffers[slot->Index].data();
        if (!Out)
            return Cl->SubmitIsochIn(Pipe, buffer, PacketsPerMs * Pipe->MaximumPacketSize, OnTransfer, slot);
        // Render transfers are laid out by their sender: one packet of 6
        // frames per microframe.
        PURB urb = nullptr;
        NTSTATUS status = USBD_IsochUrbAllocate(Cl->UsbdHandle, PacketsPerMs, &urb);
        if (!NT_SUCCESS(status))
            return status;
        auto& iso = urb->UrbIsochronousTransfer;
        iso.PipeHandle = Pipe->PipeHandle;
        iso.TransferFlags = USBD_START_ISO_TRANSFER_ASAP;
        iso.TransferBuffer = buffer;
        iso.TransferBufferLength = PacketsPerMs * BytesPerPacket;
        for (ULONG i = 0; i < PacketsPerMs; ++i) {
            iso.IsoPacket[i].Offset = i * BytesPerPacket;
            iso.IsoPacket[i].Length = BytesPerPacket;
        }
        UsbTransfer* record = Cl->AllocateTransfer();
        if (!record) {
            USBD_UrbFree(Cl->UsbdHandle, urb);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        record->Pipe = Pipe;
        record->Callback = OnTransfer;
        record->Context = slot;
        record->DataLength = PacketsPerMs * BytesPerPacket;
        status = Cl->SubmitUrb(urb, record);
        if (!NT_SUCCESS(status)) {
            USBD_UrbFree(Cl->UsbdHandle, urb);
            Cl->FreeTransfer(record);
        }
        return status;
    }

    static void OnTransfer(NTSTATUS status, ULONG value, ULONG, void* context, ULONG framesCovered)
    {
        auto* slot = static_cast<Slot*>(context);
        Stream* s = slot->Owner;
        if (!NT_SUCCESS(status))
            s->Failures++;
        if (value != PacketsPerMs * BytesPerPacket)
            s->WrongValues++;
        s->Bytes += value;
        s->Frames += framesCovered;
        if (!NT_SUCCESS(s->Submit(slot)))
            s->Failures++;
        if (++s->Completed == static_cast<LONG>(StreamTransfers))
            KeSetEvent(&s->Done, IO_NO_INCREMENT, FALSE);
    }

    void Begin(TestUsbcl* cl, USBD_PIPE_INFORMATION* pipe, bool out)
    {
        Cl = cl;
        Pipe = pipe;
        Out = out;
        KeInitializeEvent(&Done, NotificationEvent, FALSE);
        Buffers.assign(TransfersInFlight, std::vector<UCHAR>(PacketsPerMs * pipe->MaximumPacketSize));
        Slots.resize(TransfersInFlight);
        for (size_t i = 0; i < TransfersInFlight; ++i) {
            Slots[i] = {this, i};
            EXPECT_EQ(STATUS_SUCCESS, Submit(&Slots[i]));
        }
    }
};

TEST_F(UsbclTransferTest, AMinuteOfIsochronousStreamingInBothDirections)
{
    Open("generic-uac2-hs", true);
    ULONG64 begin = KeQueryInterruptTime();
    Stream capture, render;
    capture.Begin(Cl, Capture, false);
    render.Begin(Cl, Render, true);
    KeWaitForSingleObject(&capture.Done, Executive, KernelMode, FALSE, nullptr);
    KeWaitForSingleObject(&render.Done, Executive, KernelMode, FALSE, nullptr);
    EXPECT_EQ(STATUS_SUCCESS, Cl->Stop());
    ULONG64 elapsed = KeQueryInterruptTime() - begin;

    for (Stream* s : {&capture, &render}) {
        SCOPED_TRACE(s->Out ? "render" : "capture");
        EXPECT_EQ(static_cast<LONG>(StreamTransfers), s->Submitted);
        EXPECT_EQ(static_cast<LONG>(StreamTransfers), s->Completed);
        EXPECT_EQ(0, s->Failures);
        EXPECT_EQ(0, s->WrongValues);
        EXPECT_EQ(uint64_t(StreamTransfers) * PacketsPerMs * BytesPerPacket, s->Bytes);
        EXPECT_EQ(uint64_t(StreamTransfers), s->Frames);
    }
    // The device saw every packet: 8 per millisecond for a minute.
    EXPECT_EQ(480000u, Device->Capture(CaptureEndpoint)->packets);
    EXPECT_EQ(480000u, Device->Render(RenderEndpoint)->packets);
    EXPECT_EQ(480000u * 6, Device->Render(RenderEndpoint)->framesReceived);
    EXPECT_EQ(0u, Usb->Bus().GetCounters().LatePackets);
    // Virtual time: a minute and the few frames before the first packet.
    EXPECT_GE(elapsed, 60u * 10'000'000);
    EXPECT_LT(elapsed, 61u * 10'000'000);
    ExpectEverythingReturned();
}

// A synchronous request has the control transfer's 5 s: one the device
// never completes is cancelled then and fails with STATUS_IO_TIMEOUT (the
// bus reports the URB cancelled), one answered just in time succeeds, and
// nothing is left in flight or allocated either way.
TEST_F(UsbclTransferTest, SynchronousRequestTheDeviceNeverAnswersTimesOut)
{
    struct Row {
        const char* What;
        sim::usb::FaultAction Action;
        uint64_t DelayHns;
        NTSTATUS Status;
        ULONG64 TookHns;
        uint64_t Cancelled;
    };
    const Row rows[] = {
        {"never completes", sim::usb::FaultAction::NeverComplete, 0, STATUS_IO_TIMEOUT, 50'000'000, 1},
        {"answers after 4.9 s", sim::usb::FaultAction::Delay, 49'000'000, STATUS_SUCCESS, 49'000'000, 0},
        {"stalls", sim::usb::FaultAction::Stall, 0, STATUS_UNSUCCESSFUL, 0, 0},
    };
    Open();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::usb::RequestFault fault;
        fault.match.bmRequestType = 0x21;
        fault.match.bRequest = 0x01;
        fault.action = row.Action;
        fault.delayHns = row.DelayHns;
        Device->AddFault(fault);
        const usbbus::Counters before = Usb->Bus().GetCounters();
        const uint64_t irps = io::LiveIrps();
        // SET CUR of the sampling frequency of clock 0x0A... any entity will
        // do: the fault answers before the device looks.
        UCHAR rate[4] = {0x80, 0xBB, 0x00, 0x00};
        const ULONG64 begun = KeQueryInterruptTime();
        EXPECT_EQ(row.Status, Cl->ControlRequest(0x21, 0x01, 0x0100, 0x0A00, sizeof(rate), rate));
        EXPECT_EQ(row.TookHns, KeQueryInterruptTime() - begun);
        const usbbus::Counters after = Usb->Bus().GetCounters();
        EXPECT_EQ(before.Cancelled + row.Cancelled, after.Cancelled);
        EXPECT_EQ(0u, after.InFlight);
        EXPECT_EQ(irps, io::LiveIrps());
        Device->ClearFaults();
    }
}

}  // namespace
