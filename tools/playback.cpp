/*
 * Plays a running frame counter into a simulated USB device and gathers what was sent and
 * received. PlayCounterPattern creates a driver and device object, starts CUSBAudioCL, picks a
 * format, launches the slots of a Pump and waits. From then on completions drive the work:
 * OnRender refills its slot through Send, while OnFeedback stores the rate Send uses to size later
 * transfers. Outstanding, Stopping and two events tell the waiting thread when the callbacks are
 * finished with the Pump, which lives on its stack.
 */
#include "playback.h"

#include <atomic>
#include <cstdio>
#include <vector>

#include <wdm.h>

#include "io/iomgr.h"
#include "sim/usb/iso_endpoint.h"
#include "usb/usbaudiocl.h"

namespace {

// Eight transfers of 4 ms keep 32 ms of audio queued.
constexpr ULONG InFlight = 8;
constexpr ULONG TransferMs = 4;
constexpr ULONG PlaybackPoolTag = POOL_TAG('P', 'l', 'a', 'y');

// Render transfers kept in flight: each completion lays out the next one at
// the latest feedback value (or the rate's pattern) and fills it with the
// next frames of the counter.
struct Pump {
    CUSBAudioCL* Cl = nullptr;
    sim::usb::SampleLayout Layout;
    ULONG Transfers = 0;
    std::atomic<ULONG> Failures{0};
    // Counts submitted transfers plus one held by PlayCounterPattern while it launches the slots,
    // so an early completion cannot bring it to zero.
    std::atomic<LONG> Outstanding{0};
    std::atomic<bool> Stopping{false};
    KSPIN_LOCK Lock;           // orders the counter with the transfer layout
    ULONG Started = 0;         // under Lock
    uint64_t NextFrame = 0;    // under Lock
    KEVENT Done;
    // Signalled while no feedback read is pending, so the wait returns at once for a device
    // without explicit feedback.
    KEVENT FeedbackIdle;
    struct Slot {
        Pump* Owner;
        std::vector<UCHAR> Buffer;
    };
    std::vector<Slot> Slots;
    std::vector<UCHAR> FeedbackBuffer;

    // Lays out and submits the slot's next transfer. The lock is held across
    // the submission so that transfers reach the bus in counter order; only
    // a failure can complete inline, and a failed completion never sends.
    void Send(Slot* slot)
    {
        KIRQL irql;
        KeAcquireSpinLock(&Lock, &irql);
        if (Stopping || Started >= Transfers) {
            KeReleaseSpinLock(&Lock, irql);
            return;
        }
        Started++;
        Outstanding++;
        StreamingInterface* node = Cl->RenderNode;
        ULONG feedback;
        {
            KLOCK_QUEUE_HANDLE hold;
            // The AtDpcLevel form relies on Lock having raised the IRQL. FeedbackLock nests inside
            // Lock here, and OnFeedback takes it alone, so the two cannot deadlock.
            KeAcquireInStackQueuedSpinLockAtDpcLevel(&node->FeedbackLock, &hold);
            feedback = node->AppliedFeedback;
            KeReleaseInStackQueuedSpinLockFromDpcLevel(&hold);
        }
        // The size can vary between transfers, so the frame count comes from the bytes. At 6 bytes
        // a frame, 1152 bytes hold 192 frames, and NextFrame moves from 0 to 192.
        ULONG bytes = Cl->GetRenderTransferSize(TransferMs, feedback);
        ULONG frames = bytes / Layout.FrameBytes();
        sim::usb::WritePattern(slot->Buffer.data(), NextFrame, frames, Layout);
        NextFrame += frames;
        NTSTATUS status = Cl->SendData(slot->Buffer.data(), nullptr, bytes, TransferMs, OnRender, slot);
        if (!NT_SUCCESS(status)) {
            Failures++;
            Stopping = true;
            Outstanding--;
        }
        KeReleaseSpinLock(&Lock, irql);
        if (!NT_SUCCESS(status))
            CheckDone();
    }
    // Ends the run once the last count is gone. Stopping is set before Done so that a later
    // feedback completion does not re-arm; otherwise the wait on FeedbackIdle might not end.
    void CheckDone()
    {
        if (Outstanding != 0)
            return;
        Stopping = true;
        KeSetEvent(&Done, IO_NO_INCREMENT, FALSE);
    }
    static void OnRender(NTSTATUS status, ULONG, ULONG, void* context, ULONG)
    {
        auto* slot = static_cast<Slot*>(context);
        Pump* p = slot->Owner;
        if (NT_SUCCESS(status)) {
            p->Send(slot);
        } else {
            p->Failures++;
            p->Stopping = true;
        }
        // Released only after Send has counted the follow-up transfer; the other order could reach
        // zero and signal Done in mid-stream.
        p->Outstanding--;
        p->CheckDone();
    }
    // Keeps one feedback read pending by re-arming from its own completion. A failed or rejected
    // reading leaves the last accepted rate in force.
    static void OnFeedback(NTSTATUS status, ULONG value, ULONG, void* context, ULONG)
    {
        auto* p = static_cast<Pump*>(context);
        StreamingInterface* node = p->Cl->RenderNode;
        // For a nominal 0x60000 the test accepts 0x50001 through 0x6FFFF. Adding to value instead
        // of subtracting from nominal avoids unsigned wrap when nominal is small.
        ULONG nominal = p->Cl->GetNominalFeedback(0);
        // Values more than a frame from the nominal one are not believed.
        if (NT_SUCCESS(status) && value + 0x10000 > nominal && value < nominal + 0x10000) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
            node->AppliedFeedback = value;
            KeReleaseInStackQueuedSpinLock(&hold);
        }
        // Stopping is tested first, so no read is posted once the run is seen to be over. A read
        // that cannot be posted is not counted in Failures, and rendering continues.
        if (p->Stopping || !NT_SUCCESS(p->Cl->RecvFeedback(p->FeedbackBuffer.data(),
                                                           static_cast<ULONG>(p->FeedbackBuffer.size()), OnFeedback,
                                                           p)))
            KeSetEvent(&p->FeedbackIdle, IO_NO_INCREMENT, FALSE);
    }
};

NTSTATUS NoDriverEntry(PDRIVER_OBJECT, PUNICODE_STRING)
{
    return STATUS_SUCCESS;
}

PlaybackResult Fail(PlaybackResult r, const char* what, NTSTATUS status)
{
    char text[160];
    std::snprintf(text, sizeof(text), "%s failed 0x%08X", what, static_cast<unsigned>(status));
    r.Error = text;
    return r;
}

}  // namespace

PlaybackResult PlayCounterPattern(sim::usb::Device& device, sim::usb::Attachment& usb, uint32_t rate,
                                  uint32_t seconds)
{
    PlaybackResult result;
    result.Rate = rate;
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT fdo = nullptr;
    NTSTATUS status = io::CreateDriver(u"\\Driver\\fenlowplay", NoDriverEntry, &driver);
    if (!NT_SUCCESS(status))
        return Fail(result, "driver object", status);
    status = IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &fdo);
    if (!NT_SUCCESS(status)) {
        io::DeleteDriver(driver);
        return Fail(result, "device object", status);
    }
    auto* cl = new (POOL_FLAG_NON_PAGED, PlaybackPoolTag) CUSBAudioCL;

    Pump pump;
    ULONG channels = 0, bits = 0, maxBytes = 0;
    const char* step = "start";
    status = cl ? cl->Start(usb.Pdo(), fdo, 16) : STATUS_INSUFFICIENT_RESOURCES;
    if (NT_SUCCESS(status)) {
        step = "configuration";
        status = cl->SelectConfiguration();
    }
    ULONG resolution = 24;
    if (NT_SUCCESS(status)) {
        // A device without a settable clock runs at the rate its format selection asks for.
        cl->SetClockFrequency(rate);
        step = "render format";
        status = cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, resolution, rate, TransferMs, &channels, &bits,
                                           &maxBytes);
        // Falls back from 24 to 16 bits. resolution keeps the accepted depth, which Layout needs
        // beside the container size: a 32-bit container gives 4 bytes even when 24 bits are used.
        if (!NT_SUCCESS(status)) {
            resolution = 16;
            status = cl->SelectStreamingFormat(0, WAVE_FORMAT_PCM, 2, resolution, rate, TransferMs, &channels,
                                               &bits, &maxBytes);
        }
    }
    if (NT_SUCCESS(status) && cl->IsImplicitFeedback()) {
        result.Skipped = true;
        result.Error = "this device paces its render stream by its capture stream, which needs the streaming engine";
        // The failing status skips setup and playback below, while Skipped keeps Fail from
        // replacing this text.
        status = STATUS_NOT_SUPPORTED;
    }
    if (NT_SUCCESS(status)) {
        result.Channels = channels;
        result.Bits = bits;
        pump.Cl = cl;
        pump.Layout = {static_cast<uint8_t>(channels), static_cast<uint8_t>(bits / 8), static_cast<uint8_t>(resolution)};
        // 10 seconds give 10 * 1000 / 4 = 2500 transfers.
        pump.Transfers = seconds * 1000 / TransferMs;
        KeInitializeSpinLock(&pump.Lock);
        KeInitializeEvent(&pump.Done, NotificationEvent, FALSE);
        KeInitializeEvent(&pump.FeedbackIdle, NotificationEvent, TRUE);
        // Sized once, before slot addresses are handed out; a later resize could leave pending
        // transfers with dangling contexts.
        pump.Slots.resize(InFlight);
        for (Pump::Slot& slot : pump.Slots)
            slot = {&pump, std::vector<UCHAR>(maxBytes)};

        StreamingInterface* node = cl->RenderNode;
        result.ExplicitFeedback = cl->GetFeedbackTransferSize() != 0;
        if (result.ExplicitFeedback) {
            KLOCK_QUEUE_HANDLE hold;
            KeAcquireInStackQueuedSpinLock(&node->FeedbackLock, &hold);
            node->AppliedFeedback = cl->GetNominalFeedback(0);
            KeReleaseInStackQueuedSpinLock(&hold);
            pump.FeedbackBuffer.resize(cl->GetFeedbackTransferSize());
            // Cleared before the read is posted; clearing afterwards could erase the signal of a
            // read that had already finished.
            KeClearEvent(&pump.FeedbackIdle);
            step = "feedback";
            status = cl->RecvFeedback(pump.FeedbackBuffer.data(), static_cast<ULONG>(pump.FeedbackBuffer.size()),
                                      Pump::OnFeedback, &pump);
        }
    }
    if (NT_SUCCESS(status)) {
        // The first transfers go out together; the completions keep them going.
        pump.Outstanding++;
        for (Pump::Slot& slot : pump.Slots)
            pump.Send(&slot);
        pump.Outstanding--;
        pump.CheckDone();
        KeWaitForSingleObject(&pump.Done, Executive, KernelMode, FALSE, nullptr);
        device.AdvanceTo(KeQueryInterruptTime());
        uint8_t endpoint = cl->RenderNode->DataPipe->EndpointAddress;
        if (auto stats = device.Render(endpoint))
            result.Device = *stats;
        // Done covers render transfers only. A pending feedback read still points into pump and
        // must finish before pump goes out of scope.
        KeWaitForSingleObject(&pump.FeedbackIdle, Executive, KernelMode, FALSE, nullptr);
        KIRQL irql;
        KeAcquireSpinLock(&pump.Lock, &irql);
        // Includes the frames of a transfer SendData refused, since NextFrame advances before
        // submission.
        result.FramesSent = pump.NextFrame;
        KeReleaseSpinLock(&pump.Lock, irql);
        result.Ok = pump.Failures == 0;
        if (!result.Ok)
            result.Error = std::to_string(pump.Failures.load()) + " render transfers failed";
    } else if (!result.Skipped) {
        result = Fail(result, step, status);
    }

    // Success and failure both end here. The device object given to Start is deleted only after cl
    // has stopped.
    if (cl) {
        cl->Stop();
        delete cl;
    }
    IoDeleteDevice(fdo);
    io::DeleteDriver(driver);
    return result;
}
