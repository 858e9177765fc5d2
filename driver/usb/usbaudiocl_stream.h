// Packet plans of render transfers and the reading of feedback packets:
// pure functions of their arguments, so that CUSBAudioCL::SendData and the
// feedback completion (usbaudiocl_stream.cpp) share one arithmetic with the
// tests. Integer arithmetic only; every loop is bounded by the packet cap.
//
// Units: a feedback value is 16.16 frames per unit, a unit being a 125 us
// microframe at high speed and a 1 ms frame at full speed. A render packet
// spans I units (the service interval; 1 at full speed).
#pragma once

#include <wdm.h>
#include <usb.h>

#include "usbaudiocl_packet.h"

// The stack's limit on the packets of one isochronous URB.
constexpr ULONG MaxIsoPacketsFullSpeed = 255;
constexpr ULONG MaxIsoPacketsHighSpeed = 1024;
// The 32-bit little-endian byte count in front of each packet of a device
// with QuirkLengthPrefix.
constexpr ULONG LengthPrefixBytes = 4;

enum class RenderPacing : UCHAR {
    Implicit,   // packet sizes follow the captured frames (big, nominal, small packets)
    Explicit,   // the device's feedback value, with a carried fraction
    Pattern,    // SamplePatternTable from a carried position
};

struct RenderPlanInput {
    RenderPacing Pacing;
    BOOLEAN HighSpeed;
    ULONG ServiceInterval;          // I: units per packet
    ULONG BytesPerFrame;            // F
    ULONG NominalPacketBytes;       // implicit: w
    BOOLEAN ShortPacketAllowed;     // implicit: small packets of w - F
    ULONG Feedback;                 // explicit: 16.16 frames per unit
    const SamplePatternRow* Row;    // pattern
    ULONG Bytes;                    // audio bytes of the transfer
    ULONG Milliseconds;             // implicit: the transfer's length in time
    ULONG MaxPacketBytes;           // the pipe's MaximumPacketSize, prefix included
    BOOLEAN LengthPrefix;           // each packet carries LengthPrefixBytes more
};

// What carries over from one render transfer to the next.
struct RenderPlanState {
    ULONG PatternPosition;          // next entry of the pattern sequence
    ULONG FeedbackFraction;         // below 0x10000
};

// The packet count of one transfer; nothing is changed.
// STATUS_INVALID_PARAMETER for input no plan can carry: no frame size,
// bytes that are not whole frames or none at all, a feedback value of 0 or
// above what a packet holds, no pattern, a nominal size of 0, or more
// packets than one URB may have.
// IRQL: any.
NTSTATUS CountRenderPackets(const RenderPlanInput& in, const RenderPlanState& state, ULONG* packets);

// Lays the audio bytes out over packets (the count CountRenderPackets gave):
// Offset into the audio bytes and Length = the packet's audio bytes, in
// packet order without gaps, so that an OUT packet's size is also the
// distance to the next Offset. Packets added to fill whole 1 ms frames get
// Length 0 at the end of the data. state advances as the plan says.
// STATUS_INVALID_PARAMETER when a packet would exceed MaxPacketBytes or the
// plan does not place exactly the bytes; state is then unchanged.
// IRQL: any.
NTSTATUS LayoutRenderPackets(const RenderPlanInput& in, RenderPlanState* state, ULONG packets,
                             USBD_ISO_PACKET_DESCRIPTOR* out);

// The averaged 16.16 value of a finished feedback transfer. Packets with an
// error status, with data outside the buffer or of a length other than 0, 3
// (10.14 << 2) and 4 (16.16) are left out; an empty packet repeats the last
// value. *lastPacket (the last value read, kept between transfers) is
// updated when a nonzero value was read. 0 when no packet counted.
// IRQL: any.
ULONG AverageFeedbackPackets(const UCHAR* buffer, ULONG bufferLength, const USBD_ISO_PACKET_DESCRIPTOR* packets,
                             ULONG count, ULONG* lastPacket);
