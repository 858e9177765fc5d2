// CItfAsioDriver: the object an ASIO host receives when it creates
// CLSID_AsioDriver in its process; at most one lives per process.
// Minimal until the driver object itself is built: init fails and device methods answer ASE_NotPresent.
//
// Threads: the host's. Nothing here is shared with another thread yet.
#pragma once

#include <combase.h>
#include <iasiodrv.h>

class CItfAsioDriver : public IASIO, public CUnknown {
public:
    explicit CItfAsioDriver(LPUNKNOWN outer);
    ~CItfAsioDriver() override;

    DECLARE_IUNKNOWN
    // CLSID_AsioDriver is the interface identifier of IASIO; anything else
    // gets CUnknown's answer.
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv) override;

    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    LONG getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(LONG* numInputChannels, LONG* numOutputChannels) override;
    ASIOError getLatencies(LONG* inputLatency, LONG* outputLatency) override;
    ASIOError getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, LONG* numSources) override;
    ASIOError setClockSource(LONG reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(LONG selector, void* opt) override;
    ASIOError outputReady() override;

private:
    char errorText[128] = {};
};

// The class factory's creation function for CLSID_AsioDriver: null, creating
// nothing, while this process already holds a driver object.
CUnknown* CreateAsioDriverInstance(LPUNKNOWN outer, HRESULT* phr);
