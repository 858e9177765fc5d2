// CUSBAudioCL transfers: the verdict on finished data transfers and the
// nominal feedback value.
#include "usbaudiocl.h"

namespace {

constexpr ULONG FeedbackOne = 0x10000;          // 1.0 in 16.16
constexpr ULONG MillisecondsPerSecond = 1000;
constexpr ULONG MicroframesPerFrame = 8;

}  // namespace

NTSTATUS CUSBAudioCL::OnTransferComplete(NTSTATUS status, URB* urb, UsbTransfer* record)
{
    // Its block is freed after the callback: no refresh may reach it now.
    ForgetCopiedTransfer(record);
    if (!NT_SUCCESS(status) || !urb || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER ||
        !(urb->UrbIsochronousTransfer.TransferFlags & USBD_TRANSFER_DIRECTION_IN) || !CaptureNode)
        return status;
    // Every packet is looked at; one outside the limits fails the transfer.
    ULONG minimum = CaptureNode->MinimumPacketBytes;
    ULONG maximum = CaptureNode->MaximumPacketBytes;
    NTSTATUS verdict = status;
    for (ULONG i = 0; i < urb->UrbIsochronousTransfer.NumberOfPackets; ++i) {
        ULONG length = urb->UrbIsochronousTransfer.IsoPacket[i].Length;
        if (length < minimum || length > maximum)
            verdict = STATUS_UNEXPECTED_IO_ERROR;
    }
    return verdict;
}

ULONG CUSBAudioCL::GetNominalFeedback(UCHAR direction)
{
    StreamingInterface* node = GetNode(direction);
    if (!node)
        return 0;
    ULONG value = (ULONG)((ULONGLONG)node->SampleRate * FeedbackOne / MillisecondsPerSecond);
    // At high speed devices report frames per microframe, whatever the data
    // endpoint's service interval.
    return HighSpeed ? value / MicroframesPerFrame : value;
}
