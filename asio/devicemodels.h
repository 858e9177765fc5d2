// The device models the ASIO driver knows by their USB hardware IDs, and the
// latency model. A known model names its channels, accepts only its own
// sample rates and reports latencies from constants measured per rate; any
// other device of the kernel driver gets generic names, every usable rate
// and a generic formula. A stream device looks its row up once, when it
// loads its information, and keeps the pointer.
//
// All of it is constant data and arithmetic: any thread.
#pragma once

#include <windows.h>

struct ModelRate {
    DWORD rate;                                 // Hz
    DWORD inputExtraFrames;
    DWORD (*outputLatency)(DWORD bufferFrames); // frames; null: the rate has no output figure
    DWORD outputExtraFrames;                    // the device's own share of outputLatency
};

struct DeviceModel {
    const WCHAR* hardwareId;
    DWORD inputNameCount;
    const WCHAR* const* inputNames;
    DWORD outputNameCount;
    const WCHAR* const* outputNames;
    DWORD rateCount;
    const ModelRate* rates;
};

extern const DeviceModel DeviceModelTable[4];

// The first row, in table order, whose hardwareId occurs in instanceId
// (case-sensitive); null for none.
const DeviceModel* FindDeviceModel(const WCHAR* instanceId);
// The row's entry for the rate, or null.
const ModelRate* FindModelRate(const DeviceModel* model, DWORD rate);
// Without a row every rate; with one only the row's rates.
BOOL ModelAcceptsRate(const DeviceModel* model, DWORD rate);

// Frames: the buffer plus half a millisecond of samples, rounded up.
DWORD OutputLatencyBase(DWORD bufferFrames, DWORD rate);
// Frames: 1 ms of samples at 16 frames growing to 5 ms at 4096, in single
// precision as the measured constants were fitted.
DWORD OutputLatencyBufferTerm(DWORD bufferFrames, DWORD rate);
DWORD ComputeOutputLatency(DWORD bufferFrames, DWORD rate);

// What the latency of one stream device depends on.
struct DeviceLatencyQuery {
    const DeviceModel* model;   // may be null
    DWORD sampleRate;
    DWORD inputChannels;
    DWORD outputChannels;
    DWORD captureExtraMs;       // extra input latency the kernel driver reports
    DWORD bufferPercent = 0;    // the render lead's share, as sent with the buffers
    BOOL outputReady = FALSE;   // the host hands each output over within its switch
    DWORD sendPathDelayMs = 0;  // how far ahead the controller takes OUT packets, as the kernel knows it
    // The capture transfers the stream's first period took, as measured at
    // its start; 0 while not known.
    DWORD firstPeriodTransfers = 0;
};

// The whole capture transfers (of captureMs, 1 when 0) after which a period
// of bufferFrames is complete: the host gets it when the last of them is.
// At a rate of fractional frames per millisecond a period within a frame of
// fitting one transfer fewer (those transfers' frames rounded up reach it)
// does so at some phases of the device's clock, which only the start shows:
// a measured count of one fewer is taken then, and only that one (a late
// look at the ring can only count more).
DWORD FirstPeriodCaptureTransfers(DWORD bufferFrames, DWORD rate, DWORD captureMs, DWORD measured);

// Frames the driver's rings and the kernel's transfers hold between a
// period's first sample at the device's input and its echo leaving the
// kernel's hands, less the period itself, with capture: what the period
// waits beyond itself for the whole capture transfers (of captureMs, 1 when
// 0) that carry it, the render ring's prefill (one period and half a
// millisecond, rounded up), the kernel's write-ahead lead into the render
// transfers (one capture transfer, growing with bufferPercent to 5 ms, then
// moved past the sendPathDelayMs that the controller may already have taken,
// short of the last render transfer in flight), and without outputReady the
// other half of the double buffer. Without capture,
// for the last period of a refill of the render-only ring (3 periods of at
// least 1 ms): the rest of the full ring and the kernel's render transfers
// in flight (8 of 1 ms, which take their data when they are sent) but one,
// and without outputReady the other half as well.
// The lead's 5 ms and the render transfers are the kernel's default
// transfer settings. The render-only ring is written into each transfer
// when it is sent, before any fetch: the send path delay adds nothing there.
// firstPeriodTransfers: as measured at the start, 0 when not known.
DWORD DriverOutputFrames(DWORD bufferFrames, DWORD rate, DWORD captureMs, DWORD bufferPercent, BOOL outputReady,
                         BOOL capture, DWORD sendPathDelayMs = 0, DWORD firstPeriodTransfers = 0);

// Input and output latency in frames for a buffer of bufferFrames. FALSE,
// with nothing written, for a model device whose rate has no entry while it
// has inputs, whose entry has no output figure while it has outputs, or
// that has no channels at all. The output figure is the driver's frames
// (DriverOutputFrames) and the device's: the model's constant, or for a
// device without a row the generic allowance of 6.132 ms.
BOOL ComputeDeviceLatency(const DeviceLatencyQuery& device, DWORD bufferFrames, DWORD* inputLatency,
                          DWORD* outputLatency);
