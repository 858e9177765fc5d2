// CStreamFormat: the sample format of one endpoint of the streaming engine.
// Every route object (render sources and inputs, capture outputs and sinks)
// derives from it, so a converter can be chosen from any two endpoints
// without knowing what they are. No data; the virtual slots keep this order.
//
// IRQL: the getters at <= DISPATCH_LEVEL; they never wait.
#pragma once

#include <wdm.h>

// Stream modes as GetStreamMode reports them.
constexpr USHORT StreamModePcm = 0;
constexpr USHORT StreamModeDsdNative = 1;

class CStreamFormat {
public:
    // Route objects are members of the adapter and are never deleted
    // through this base; the destructor is virtual so a derived one runs
    // whichever way an endpoint is destroyed.
    virtual ~CStreamFormat() = default;

    // StreamModePcm or StreamModeDsdNative.
    virtual USHORT GetStreamMode() = 0;
    // WAVE_FORMAT_PCM or WAVE_FORMAT_IEEE_FLOAT.
    virtual USHORT GetFormatTag() = 0;
    // Container bits of one sample.
    virtual ULONG GetBitsPerSample() = 0;
    virtual ULONG GetChannels() = 0;
    // Bytes of one interleaved frame. Endpoints whose frame size is stored
    // rather than derived override this.
    virtual ULONG GetBytesPerFrame() { return GetBitsPerSample() / 8 * GetChannels(); }
    // Hz.
    virtual ULONG GetSampleRate() = 0;
};
