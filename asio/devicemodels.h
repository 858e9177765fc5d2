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
// The output latency of a device without a model row.
DWORD GenericOutputLatency(DWORD bufferFrames, DWORD rate);

// What the latency of one stream device depends on.
struct DeviceLatencyQuery {
    const DeviceModel* model;   // may be null
    DWORD sampleRate;
    DWORD inputChannels;
    DWORD outputChannels;
    DWORD captureExtraMs;       // extra input latency the kernel driver reports
};

// Input and output latency in frames for a buffer of bufferFrames. FALSE,
// with nothing written, for a model device whose rate has no entry while it
// has inputs, whose entry has no output figure while it has outputs, or
// that has no channels at all.
BOOL ComputeDeviceLatency(const DeviceLatencyQuery& device, DWORD bufferFrames, DWORD* inputLatency,
                          DWORD* outputLatency);
