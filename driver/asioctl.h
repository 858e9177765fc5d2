// The private control interface of qvfl7audio as user mode sees it: the
// IOCTL_ASIO_* request codes, the records they carry, the handle states and
// the header of each shared ring. The kernel driver, the device client
// library and the ASIO driver all include this header, so it uses only
// fixed-width types and no platform header.
//
// Records travel between 32-bit and 64-bit processes and the 64-bit kernel:
// they are little-endian and packed (each field follows the previous one
// without a gap), and every size and offset is pinned below.
#pragma once

#include <cstddef>
#include <cstdint>

// CTL_CODE(FILE_DEVICE_UNKNOWN, function, METHOD_BUFFERED, FILE_ANY_ACCESS):
// buffered, so a request's input and output share one system buffer.
constexpr uint32_t AsioControlCode(uint32_t function)
{
    constexpr uint32_t FileDeviceUnknown = 0x22;
    return (FileDeviceUnknown << 16) | (function << 2);
}

// Information requests; any open handle.
constexpr uint32_t IOCTL_ASIO_GET_RATE_RANGE = AsioControlCode(0x800);
constexpr uint32_t IOCTL_ASIO_QUERY_FORMATS = AsioControlCode(0x801);
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_RATE = AsioControlCode(0x802);
constexpr uint32_t IOCTL_ASIO_SET_SAMPLE_RATE = AsioControlCode(0x803);
constexpr uint32_t IOCTL_ASIO_GET_DSD_SUPPORT = AsioControlCode(0x804);
constexpr uint32_t IOCTL_ASIO_GET_SERIAL_NUMBER = AsioControlCode(0x805);
constexpr uint32_t IOCTL_ASIO_GET_USB_SPEED = AsioControlCode(0x806);
constexpr uint32_t IOCTL_ASIO_GET_WAVE_FORMAT = AsioControlCode(0x807);
constexpr uint32_t IOCTL_ASIO_SET_WAVE_FORMAT = AsioControlCode(0x808);
// The ASIO stream of the handle that owns the device.
constexpr uint32_t IOCTL_ASIO_ACQUIRE = AsioControlCode(0x810);
constexpr uint32_t IOCTL_ASIO_PREPARE_BUFFERS = AsioControlCode(0x811);
constexpr uint32_t IOCTL_ASIO_START = AsioControlCode(0x812);
constexpr uint32_t IOCTL_ASIO_STOP = AsioControlCode(0x813);
constexpr uint32_t IOCTL_ASIO_RELEASE_BUFFERS = AsioControlCode(0x814);
constexpr uint32_t IOCTL_ASIO_RELEASE = AsioControlCode(0x815);
constexpr uint32_t IOCTL_ASIO_GET_CAPTURE_PARAM = AsioControlCode(0x816);
constexpr uint32_t IOCTL_ASIO_NOP = AsioControlCode(0x817);
constexpr uint32_t IOCTL_ASIO_GET_ERROR_FLAG = AsioControlCode(0x818);
constexpr uint32_t IOCTL_ASIO_ARM_RINGS = AsioControlCode(0x819);
constexpr uint32_t IOCTL_ASIO_GET_SAMPLE_POSITION = AsioControlCode(0x81A);
constexpr uint32_t IOCTL_ASIO_ALIGN_POSITION = AsioControlCode(0x81B);
// Fault injection and tuning; driver-wide, accepted from the owner's handle.
constexpr uint32_t IOCTL_ASIO_INJECT_CAPTURE_ERROR = AsioControlCode(0x81D);
constexpr uint32_t IOCTL_ASIO_INJECT_RENDER_ERROR = AsioControlCode(0x81E);
constexpr uint32_t IOCTL_ASIO_SET_RENDER_TRANSFER_FRAMES = AsioControlCode(0x81F);
constexpr uint32_t IOCTL_ASIO_SET_PREFILL_FRAMES = AsioControlCode(0x820);
// u32 milliseconds: the send path delay of the render data pipe, as the
// render interface last opened (0 before it has): the write-ahead lead
// starts past it, so the ASIO driver counts it in its output latency. A
// kernel without the request answers STATUS_INVALID_DEVICE_REQUEST.
constexpr uint32_t IOCTL_ASIO_GET_SEND_PATH_DELAY = AsioControlCode(0x821);

static_assert(IOCTL_ASIO_GET_RATE_RANGE == 0x222000);
static_assert(IOCTL_ASIO_SET_WAVE_FORMAT == 0x222020);
static_assert(IOCTL_ASIO_ACQUIRE == 0x222040);
static_assert(IOCTL_ASIO_ALIGN_POSITION == 0x22206C);
static_assert(IOCTL_ASIO_INJECT_CAPTURE_ERROR == 0x222074);
static_assert(IOCTL_ASIO_SET_PREFILL_FRAMES == 0x222080);
static_assert(IOCTL_ASIO_GET_SEND_PATH_DELAY == 0x222084);

// States of one open "\asio" handle; a request in another state than it
// requires fails with STATUS_UNSUCCESSFUL (ERROR_GEN_FAILURE).
constexpr uint32_t ASIO_HANDLE_CLOSED = 0;    // new or closed
constexpr uint32_t ASIO_HANDLE_OPEN = 1;      // information requests only
constexpr uint32_t ASIO_HANDLE_OWNER = 2;     // owns the device's ASIO stream
constexpr uint32_t ASIO_HANDLE_PREPARED = 3;  // rings allocated and mapped, or stopped
constexpr uint32_t ASIO_HANDLE_RUNNING = 4;   // ASIO stream started

// Stream modes of ASIO_PREPARE_REQUEST.
constexpr uint16_t ASIO_STREAM_MODE_PCM = 0;
constexpr uint16_t ASIO_STREAM_MODE_DSD = 1;

#pragma pack(push, 1)

// Output of IOCTL_ASIO_GET_RATE_RANGE.
struct ASIO_RATE_RANGE {
    uint32_t LowestRate;    // Hz
    uint32_t HighestRate;   // Hz
};

// Input and output of IOCTL_ASIO_QUERY_FORMATS, an array back to back.
struct ASIO_FORMAT_QUERY {
    uint16_t FormatTag;         // in: 1 (PCM) or 3 (IEEE float)
    uint32_t Rate;              // in: Hz
    uint32_t RenderChannels;    // out: 0 when the render interface has no such format
    uint32_t RenderBits;        // out: container bits
    uint32_t CaptureChannels;   // out
    uint32_t CaptureBits;       // out
};

// Output of IOCTL_ASIO_GET_SERIAL_NUMBER: Length counts the whole text;
// as much of it as fits follows, then a 16-bit 0.
struct ASIO_DEVICE_STRING {
    uint32_t Length;        // UTF-16 characters, without terminator
    uint16_t Text[1];       // UTF-16
};

// Input of IOCTL_ASIO_PREPARE_BUFFERS.
struct ASIO_PREPARE_REQUEST {
    uint32_t BufferFrames;      // host period; not 0
    uint32_t CaptureEnable;     // non-zero: prepare the capture ring
    uint32_t RenderEnable;      // non-zero: prepare the render ring
    uint32_t BufferPercent;     // render lead between its bounds; above 100 counts as 100
    uint16_t StreamMode;        // ASIO_STREAM_MODE_*
    uint16_t FormatTag;         // 1 or 3
    uint64_t NotifyEvent;       // event handle of the calling process (sign-extended from 32 bits); 0 none
};

// Output of IOCTL_ASIO_PREPARE_BUFFERS, written over the request.
struct ASIO_PREPARE_REPLY {
    uint64_t CaptureRing;       // user address of the capture ring's header; 0 when not prepared
    uint64_t RenderRing;        // the same for the render ring
};

#pragma pack(pop)

// Bytes of ASIO_DEVICE_STRING before any text: Length and the terminator.
constexpr uint32_t AsioDeviceStringFixedBytes = 6;

static_assert(sizeof(ASIO_RATE_RANGE) == 8);
static_assert(offsetof(ASIO_RATE_RANGE, LowestRate) == 0);
static_assert(offsetof(ASIO_RATE_RANGE, HighestRate) == 4);

static_assert(sizeof(ASIO_FORMAT_QUERY) == 22);
static_assert(offsetof(ASIO_FORMAT_QUERY, FormatTag) == 0);
static_assert(offsetof(ASIO_FORMAT_QUERY, Rate) == 2);
static_assert(offsetof(ASIO_FORMAT_QUERY, RenderChannels) == 6);
static_assert(offsetof(ASIO_FORMAT_QUERY, RenderBits) == 10);
static_assert(offsetof(ASIO_FORMAT_QUERY, CaptureChannels) == 14);
static_assert(offsetof(ASIO_FORMAT_QUERY, CaptureBits) == 18);

static_assert(sizeof(ASIO_DEVICE_STRING) == AsioDeviceStringFixedBytes);
static_assert(offsetof(ASIO_DEVICE_STRING, Length) == 0);
static_assert(offsetof(ASIO_DEVICE_STRING, Text) == 4);

static_assert(sizeof(ASIO_PREPARE_REQUEST) == 28);
static_assert(offsetof(ASIO_PREPARE_REQUEST, BufferFrames) == 0);
static_assert(offsetof(ASIO_PREPARE_REQUEST, CaptureEnable) == 4);
static_assert(offsetof(ASIO_PREPARE_REQUEST, RenderEnable) == 8);
static_assert(offsetof(ASIO_PREPARE_REQUEST, BufferPercent) == 12);
static_assert(offsetof(ASIO_PREPARE_REQUEST, StreamMode) == 16);
static_assert(offsetof(ASIO_PREPARE_REQUEST, FormatTag) == 18);
static_assert(offsetof(ASIO_PREPARE_REQUEST, NotifyEvent) == 20);

static_assert(sizeof(ASIO_PREPARE_REPLY) == 16);
static_assert(offsetof(ASIO_PREPARE_REPLY, CaptureRing) == 0);
static_assert(offsetof(ASIO_PREPARE_REPLY, RenderRing) == 8);

// At offset 0 of each shared ring's mapping; the data area follows it, a
// circular byte buffer of whole frames. Written by the kernel at
// allocation and reset; the producer adds to Level, the consumer subtracts.
typedef struct _ASIO_RING_HEADER {
    uint32_t Capacity;         // bytes of the data area
    uint32_t Level;            // bytes not yet taken
    uint32_t BytesPerFrame;
    uint32_t WriteOffset;      // producer's next write position, 0..Capacity (Capacity means 0)
    uint32_t ReadOffset;       // consumer's next read position, same range
    int32_t Adjust;            // > 0: silence the consumer owes; < 0: bytes the producer drops
    uint32_t ErrorFlag;        // 1 after a stream error; the host takes it by exchange with 0
} ASIO_RING_HEADER, *PASIO_RING_HEADER;

static_assert(sizeof(ASIO_RING_HEADER) == 28);
static_assert(offsetof(ASIO_RING_HEADER, Capacity) == 0);
static_assert(offsetof(ASIO_RING_HEADER, Level) == 4);
static_assert(offsetof(ASIO_RING_HEADER, BytesPerFrame) == 8);
static_assert(offsetof(ASIO_RING_HEADER, WriteOffset) == 12);
static_assert(offsetof(ASIO_RING_HEADER, ReadOffset) == 16);
static_assert(offsetof(ASIO_RING_HEADER, Adjust) == 20);
static_assert(offsetof(ASIO_RING_HEADER, ErrorFlag) == 24);
