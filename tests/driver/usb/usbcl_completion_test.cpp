// CUSBCL's transfer arithmetic and its common completion, without a bus: the
// interval tables, the refusals before anything is allocated, and the
// completion routine run on hand-built isochronous URBs as the bus would
// hand them back.
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "io/iomgr.h"
#include "machine/thread.h"
#include "support/machine_fixture.h"
#include "usb/usbcl.h"
#include "usb/usbd_internal.h"

namespace {

struct Completion {
    int Calls = 0;
    NTSTATUS Status = STATUS_PENDING;
    ULONG Value = 0;
    ULONG StartFrame = 0;
    ULONG FramesCovered = 0;
};

void RecordCompletion(NTSTATUS status, ULONG value, ULONG startFrame, void* context, ULONG framesCovered)
{
    auto* c = static_cast<Completion*>(context);
    c->Calls++;
    c->Status = status;
    c->Value = value;
    c->StartFrame = startFrame;
    c->FramesCovered = framesCovered;
}

// The verdict passes the bus status through unless a test replaces it.
class TestUsbcl : public CUSBCL {
public:
    NTSTATUS OnTransferComplete(NTSTATUS status, URB* urb, UsbTransfer* record) override
    {
        Verdicts++;
        return NT_SUCCESS(Replacement) ? status : Replacement;
    }
    int Verdicts = 0;
    NTSTATUS Replacement = STATUS_SUCCESS;
};

USBD_PIPE_INFORMATION IsoPipe(UCHAR address, USHORT maxPacket, UCHAR interval)
{
    USBD_PIPE_INFORMATION pipe = {};
    pipe.EndpointAddress = address;
    pipe.MaximumPacketSize = maxPacket;
    pipe.Interval = interval;
    pipe.PipeType = UsbdPipeTypeIsochronous;
    pipe.PipeHandle = reinterpret_cast<USBD_PIPE_HANDLE>(0x1234);
    return pipe;
}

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

using UsbclIntervalTest = MachineTest;

TEST_F(UsbclIntervalTest, PacketIntervalFollowsTheUsbVersion)
{
    struct Row {
        USHORT BcdUsb;
        USBD_PIPE_TYPE Type;
        UCHAR Interval;
        ULONG Expected;
    };
    const Row rows[] = {
        {0x0110, UsbdPipeTypeIsochronous, 1, 1},
        {0x0110, UsbdPipeTypeIsochronous, 4, 4},   // frames, not an exponent
        {0x0200, UsbdPipeTypeIsochronous, 1, 1},
        {0x0200, UsbdPipeTypeIsochronous, 4, 8},
        {0x0200, UsbdPipeTypeIsochronous, 16, 32768},
        {0x0200, UsbdPipeTypeIsochronous, 0, 0},   // no period: refused, no undefined shift
        {0x0200, UsbdPipeTypeIsochronous, 17, 0},
        {0x0200, UsbdPipeTypeBulk, 4, 0},
        {0x0110, UsbdPipeTypeInterrupt, 4, 0},
    };
    for (const Row& row : rows) {
        TestUsbcl cl;
        cl.DeviceDescriptor.bcdUSB = row.BcdUsb;
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x81, 100, row.Interval);
        pipe.PipeType = row.Type;
        EXPECT_EQ(row.Expected, cl.GetPacketInterval(&pipe))
            << "bcdUSB " << std::hex << row.BcdUsb << std::dec << " interval " << int(row.Interval);
    }
}

TEST_F(UsbclIntervalTest, FramesCoveredRoundsMicroframesUpToFrames)
{
    struct Row {
        bool HighSpeed;
        UCHAR Interval;
        ULONG Packets;
        ULONG Expected;
    };
    const Row rows[] = {
        {true, 1, 8, 1},
        {true, 1, 9, 2},
        {true, 1, 1, 1},
        {true, 2, 8, 2},
        {true, 4, 3, 3},
        {false, 1, 8, 8},
        {false, 1, 0, 0},
    };
    for (const Row& row : rows) {
        TestUsbcl cl;
        cl.HighSpeed = row.HighSpeed;
        cl.DeviceDescriptor.bcdUSB = 0x0200;
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x81, 100, row.Interval);
        EXPECT_EQ(row.Expected, cl.GetFramesCovered(row.Packets, &pipe))
            << (row.HighSpeed ? "high" : "full") << " speed, interval " << int(row.Interval) << ", "
            << row.Packets << " packets";
    }
    TestUsbcl cl;
    EXPECT_EQ(0u, cl.GetFramesCovered(8, nullptr));
}

TEST_F(UsbclIntervalTest, EndpointIntervalLimitsDependOnSpeed)
{
    struct Row {
        bool HighSpeed;
        UCHAR Attributes;
        UCHAR Interval;
        BOOLEAN Valid;
    };
    const Row rows[] = {
        {true, USB_ENDPOINT_TYPE_ISOCHRONOUS, 4, TRUE},
        {true, USB_ENDPOINT_TYPE_ISOCHRONOUS, 5, FALSE},
        {true, USB_ENDPOINT_TYPE_ISOCHRONOUS | 0x10, 5, FALSE},   // feedback usage is still isochronous
        {false, USB_ENDPOINT_TYPE_ISOCHRONOUS, 15, TRUE},
        {false, USB_ENDPOINT_TYPE_ISOCHRONOUS, 16, FALSE},
        {true, USB_ENDPOINT_TYPE_BULK, 255, TRUE},
        {false, USB_ENDPOINT_TYPE_INTERRUPT, 255, TRUE},
    };
    for (const Row& row : rows) {
        TestUsbcl cl;
        cl.HighSpeed = row.HighSpeed;
        USB_ENDPOINT_DESCRIPTOR endpoint = {7, USB_ENDPOINT_DESCRIPTOR_TYPE, 0x01, row.Attributes, 64, row.Interval};
        EXPECT_EQ(row.Valid, cl.IsEndpointIntervalValid(&endpoint))
            << (row.HighSpeed ? "high" : "full") << " speed, attributes " << int(row.Attributes) << ", interval "
            << int(row.Interval);
    }
}

// A CUSBCL bound to a device object of the test's own: a client handle and an
// IRP pool, so records, URBs and IRPs are real, but no bus is underneath.
// Nothing may be sent to the target.
class UsbclCompletionTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\usbcltarget", InitDriver, &Driver));
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &Target));
    }
    void TearDown() override
    {
        pool::ClearFaults();
        IoDeleteDevice(Target);
        io::DeleteDriver(Driver);
        MachineTest::TearDown();
    }

    void Bind(CUSBCL& cl, ULONG irps)
    {
        cl.TargetDevice = Target;
        ASSERT_EQ(STATUS_SUCCESS,
                  USBD_CreateHandle(Target, Target, USBD_CLIENT_CONTRACT_VERSION_602, 0x69746661, &cl.UsbdHandle));
        cl.CreateIrpPool(irps);
    }

    // What the bus hands back: an isochronous URB with the lengths it
    // received, on a pool IRP, to the routine SubmitUrb installed.
    struct Handback {
        PURB Urb = nullptr;
        UsbTransfer* Record = nullptr;
        PIRP Irp = nullptr;
    };
    Handback Prepare(CUSBCL& cl, USBD_PIPE_INFORMATION* pipe, void* buffer, ULONG bufferLength, ULONG flags,
                     const std::vector<ULONG>& lengths, Completion* completion)
    {
        Handback h;
        ULONG packets = static_cast<ULONG>(lengths.size());
        EXPECT_EQ(STATUS_SUCCESS, USBD_IsochUrbAllocate(cl.UsbdHandle, packets, &h.Urb));
        auto& iso = h.Urb->UrbIsochronousTransfer;
        iso.PipeHandle = pipe->PipeHandle;
        iso.TransferFlags = flags;
        iso.TransferBuffer = buffer;
        iso.TransferBufferLength = bufferLength;
        iso.StartFrame = 1234;
        for (ULONG i = 0; i < packets; ++i) {
            iso.IsoPacket[i].Offset = i * pipe->MaximumPacketSize;
            iso.IsoPacket[i].Length = lengths[i];
        }
        h.Record = cl.AllocateTransfer();
        h.Record->Urb = h.Urb;
        h.Record->Pipe = pipe;
        h.Record->Callback = RecordCompletion;
        h.Record->Context = completion;
        h.Record->DataLength = bufferLength;
        // Admitted as SubmitUrb admits a transfer.
        EXPECT_TRUE(cl.TransferGuard.Acquire());
        h.Irp = cl.AllocateIrp();
        return h;
    }

    static NTSTATUS Complete(const Handback& h, NTSTATUS status, USBD_STATUS usbdStatus = USBD_STATUS_SUCCESS)
    {
        h.Irp->IoStatus.Status = status;
        h.Urb->UrbHeader.Status = usbdStatus;
        return CUSBCL::TransferCompletionRoutine(nullptr, h.Irp, h.Record);
    }

    static NTSTATUS InitDriver(PDRIVER_OBJECT, PUNICODE_STRING) { return STATUS_SUCCESS; }

    PDRIVER_OBJECT Driver = nullptr;
    PDEVICE_OBJECT Target = nullptr;
};

// Packet i's slot is filled with the byte i + 1; the rest of the buffer with 0xEE.
TEST_F(UsbclCompletionTest, ReceivedPacketsArePackedInPlace)
{
    struct Segment {
        UCHAR Byte;
        ULONG Count;
    };
    struct Row {
        const char* What;
        ULONG BufferLength;
        std::vector<ULONG> Lengths;
        ULONG Bytes;
        std::vector<Segment> Packed;   // the buffer's start after packing
    };
    const Row rows[] = {
        {"short packets move together", 300, {96, 100, 98}, 294, {{1, 96}, {2, 100}, {3, 98}}},
        {"all full: nothing moves", 300, {100, 100, 100}, 300, {{1, 100}, {2, 100}, {3, 100}}},
        {"empty first packet", 300, {0, 100, 50}, 150, {{2, 100}, {3, 50}}},
        {"empty packet in the middle", 300, {100, 0, 60}, 160, {{1, 100}, {3, 60}}},
        {"nothing received", 300, {0, 0, 0}, 0, {}},
        // The last slot holds 50 bytes: a packet claiming 100 there lies
        // outside the buffer and contributes nothing.
        {"packet past the buffer", 250, {100, 40, 100}, 140, {{1, 100}, {2, 40}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TestUsbcl cl;
        Bind(cl, 1);
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x81, 100, 1);
        cl.DeviceDescriptor.bcdUSB = 0x0110;
        // Exactly the buffer's size from the pool, whose guards catch an overrun.
        auto* buffer = static_cast<PUCHAR>(ExAllocatePool2(POOL_FLAG_NON_PAGED, row.BufferLength, POOL_TAG('U', 's', 'b', 'T')));
        memset(buffer, 0xEE, row.BufferLength);
        for (ULONG i = 0; i < row.Lengths.size(); ++i) {
            ULONG offset = i * 100;
            ULONG n = std::min(row.Lengths[i], row.BufferLength - offset);
            memset(buffer + offset, int(i + 1), n);
        }
        uint64_t urbsBefore = usbd::GetCounters().LiveUrbs;

        Completion completion;
        Handback h = Prepare(cl, &pipe, buffer, row.BufferLength, USBD_TRANSFER_DIRECTION_IN | USBD_START_ISO_TRANSFER_ASAP,
                             row.Lengths, &completion);
        EXPECT_EQ(STATUS_MORE_PROCESSING_REQUIRED, Complete(h, STATUS_SUCCESS));

        EXPECT_EQ(1, completion.Calls);
        EXPECT_EQ(STATUS_SUCCESS, completion.Status);
        EXPECT_EQ(row.Bytes, completion.Value);
        EXPECT_EQ(1234u, completion.StartFrame);
        EXPECT_EQ(3u, completion.FramesCovered);
        ULONG pos = 0;
        for (const Segment& s : row.Packed) {
            for (ULONG k = 0; k < s.Count; ++k, ++pos)
                ASSERT_EQ(s.Byte, buffer[pos]) << "at " << pos;
        }
        pool::CheckAllBlocks();
        ExFreePoolWithTag(buffer, 0);

        // The URB is freed; record and IRP are back in their pools.
        EXPECT_EQ(urbsBefore, usbd::GetCounters().LiveUrbs);
        EXPECT_EQ(0u, RecordsInUse(cl));
        EXPECT_EQ(1u, FreeIrps(cl));
    }
}

TEST_F(UsbclCompletionTest, CompletionReportsWhatTheCallerSentOrNothingAfterAFailure)
{
    struct Row {
        const char* What;
        ULONG Flags;
        NTSTATUS Status;
        USBD_STATUS UsbdStatus;
        NTSTATUS Replacement;
        NTSTATUS Expected;
        ULONG Value;
        ULONG StartFrame;
    };
    // OUT: 3 packets of 160 audio bytes, each behind a 4-byte length: the URB
    // buffer holds 492 bytes, the caller sent 480.
    const Row rows[] = {
        {"OUT reports the caller's bytes", USBD_START_ISO_TRANSFER_ASAP, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         STATUS_SUCCESS, STATUS_SUCCESS, 480, 1234},
        {"bus failure", USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL, USBD_STATUS_ISOCH_REQUEST_FAILED,
         STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 0, 0},
        {"bad start frame", USBD_TRANSFER_DIRECTION_IN, STATUS_UNSUCCESSFUL, USBD_STATUS_BAD_START_FRAME,
         STATUS_SUCCESS, STATUS_UNSUCCESSFUL, 0, 0},
        {"verdict replaces success", USBD_TRANSFER_DIRECTION_IN, STATUS_SUCCESS, USBD_STATUS_SUCCESS,
         STATUS_UNEXPECTED_IO_ERROR, STATUS_UNEXPECTED_IO_ERROR, 480, 1234},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TestUsbcl cl;
        cl.Replacement = row.Replacement;
        Bind(cl, 1);
        cl.DeviceDescriptor.bcdUSB = 0x0110;
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x01, 164, 1);
        std::vector<UCHAR> buffer(492, 0);
        Completion completion;
        Handback h = Prepare(cl, &pipe, buffer.data(), 492, row.Flags, {160, 160, 160}, &completion);
        // What SendData (the audio bytes) or RecvData (the buffer) recorded.
        h.Record->DataLength = (row.Flags & USBD_TRANSFER_DIRECTION_IN) ? 492 : 480;
        for (ULONG i = 0; i < 3; ++i) {
            h.Urb->UrbIsochronousTransfer.IsoPacket[i].Offset = i * 164;
            h.Urb->UrbIsochronousTransfer.IsoPacket[i].Length = 164;
        }
        if (row.Flags & USBD_TRANSFER_DIRECTION_IN) {
            // 160 of 164 received in each slot: 480 bytes once packed. The
            // bus writes the bytes received back into the URB, which bounds
            // none of the slots.
            for (ULONG i = 0; i < 3; ++i)
                h.Urb->UrbIsochronousTransfer.IsoPacket[i].Length = 160;
            h.Urb->UrbIsochronousTransfer.TransferBufferLength = 480;
        }
        Complete(h, row.Status, row.UsbdStatus);
        EXPECT_EQ(1, cl.Verdicts);
        EXPECT_EQ(1, completion.Calls);
        EXPECT_EQ(row.Expected, completion.Status);
        EXPECT_EQ(row.Value, completion.Value);
        EXPECT_EQ(row.StartFrame, completion.StartFrame);
        EXPECT_EQ(3u, completion.FramesCovered);   // also after a failure
        EXPECT_EQ(0u, RecordsInUse(cl));
        EXPECT_EQ(1u, FreeIrps(cl));
    }
}

TEST_F(UsbclCompletionTest, RefusedTransfersAllocateNothingAndNeverCallBack)
{
    struct Row {
        const char* What;
        bool HighSpeed;
        USHORT MaxPacket;
        UCHAR Interval;
        bool Callback;
        uint64_t FailAllocation;   // pool allocation to fail, 0 for none
        bool FailIrp;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"MaximumPacketSize 0", false, 0, 1, true, 0, false, STATUS_INVALID_PARAMETER},
        {"Interval 0 at high speed", true, 100, 0, true, 0, false, STATUS_INVALID_PARAMETER},
        {"Interval 0 at full speed", false, 100, 0, true, 0, false, STATUS_INVALID_PARAMETER},
        {"no callback", false, 100, 1, false, 0, false, STATUS_INVALID_PARAMETER},
        {"no record", false, 100, 1, true, 1, false, STATUS_INSUFFICIENT_RESOURCES},
        {"no URB", false, 100, 1, true, 2, false, STATUS_INSUFFICIENT_RESOURCES},
        {"no IRP", false, 100, 1, true, 0, true, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        TestUsbcl cl;
        Bind(cl, 0);   // an empty IRP pool: every IRP is a new allocation
        cl.HighSpeed = row.HighSpeed;
        cl.DeviceDescriptor.bcdUSB = 0x0200;
        USBD_PIPE_INFORMATION pipe = IsoPipe(0x81, row.MaxPacket, row.Interval);
        std::vector<UCHAR> buffer(800);
        Completion completion;
        uint64_t mark = pool::NextSequence();
        uint64_t irpsBefore = io::LiveIrps();
        if (row.FailAllocation)
            pool::FailNthAllocation(row.FailAllocation);
        if (row.FailIrp)
            io::FailNthIrpAllocation(1);
        EXPECT_EQ(row.Expected, cl.SubmitTransfer(&pipe, buffer.data(), 800, USBD_TRANSFER_DIRECTION_IN,
                                                  row.Callback ? RecordCompletion : nullptr, &completion, 0));
        pool::ClearFaults();
        io::FailNthIrpAllocation(0);
        EXPECT_EQ(0, completion.Calls);
        // A failed allocation from the lookaside list counts as an allocate.
        EXPECT_EQ(row.FailAllocation == 1 ? 1u : 0u, RecordsInUse(cl));
        EXPECT_EQ(irpsBefore, io::LiveIrps());
        // What is still live since the mark is at most the recycled record
        // kept by the lookaside list.
        for (const pool::BlockInfo& b : pool::LiveBlocksSince(mark))
            EXPECT_EQ(UsbAudioPoolTag, b.Tag) << b.Size << " bytes";
        EXPECT_LE(pool::LiveBlocksSince(mark).size(), 1u);
    }
}

TEST_F(UsbclCompletionTest, RecycledRecordsComeBackCleared)
{
    TestUsbcl cl;
    UsbTransfer* record = cl.AllocateTransfer();
    ASSERT_NE(nullptr, record);
    memset(record, 0x5A, sizeof(*record));
    record->ExtraBuffer = nullptr;
    cl.FreeTransfer(record);
    UsbTransfer* again = cl.AllocateTransfer();
    EXPECT_EQ(record, again);   // the lookaside list hands the same entry back
    EXPECT_EQ(nullptr, again->Urb);
    EXPECT_EQ(nullptr, again->Callback);
    EXPECT_EQ(nullptr, again->ExtraBuffer);
    EXPECT_EQ(0u, again->DataLength);
    EXPECT_EQ(&cl, again->Owner);
    cl.FreeTransfer(again);
}

// The owner's callback wakes the thread that destroys the object while the
// completion still has to return record and IRP: the destructor must wait
// for the completion to end.
TEST_F(UsbclCompletionTest, DestructionWaitsForACompletionPastItsCallback)
{
    struct Shared {
        KEVENT Woken;
        std::atomic<bool> CallbackReturned{false};
    };
    static Shared* shared;
    Shared state;
    shared = &state;
    KeInitializeEvent(&state.Woken, NotificationEvent, FALSE);

    auto* cl = new (POOL_FLAG_NON_PAGED, UsbAudioPoolTag) TestUsbcl;
    Bind(*cl, 1);
    cl->DeviceDescriptor.bcdUSB = 0x0110;
    static USBD_PIPE_INFORMATION pipe = IsoPipe(0x81, 100, 1);
    std::vector<UCHAR> buffer(100);
    Completion unused;
    Handback h = Prepare(*cl, &pipe, buffer.data(), 100, USBD_TRANSFER_DIRECTION_IN, {100}, &unused);
    h.Record->Callback = [](NTSTATUS, ULONG, ULONG, void*, ULONG) {
        KeSetEvent(&shared->Woken, IO_NO_INCREMENT, FALSE);
        // The owner runs meanwhile on another processor.
        KeStallExecutionProcessor(2000);
        shared->CallbackReturned = true;
    };

    machine::Thread completer = machine::StartThread("completion", [&] {
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Complete(h, STATUS_SUCCESS);
        KeLowerIrql(old);
    });
    KeWaitForSingleObject(&state.Woken, Executive, KernelMode, FALSE, nullptr);
    delete cl;
    EXPECT_TRUE(state.CallbackReturned);
    completer.Join();
}

}  // namespace
