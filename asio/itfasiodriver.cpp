// The driver object's COM identity, its creation and the IASIO methods.
#include "itfasiodriver.h"

#include <atomic>
#include <cstring>
#include <new>

#include "comserver.h"
#include "trace.h"

namespace {

constexpr char DriverName[] = "Quorvix Fenlow ASIO Driver";
constexpr size_t DriverNameBytes = 32;      // the host's buffer, terminator included
constexpr size_t ErrorMessageBytes = 124;   // the same
constexpr LONG DriverVersion = 1;
constexpr char NoDeviceText[] = "No device\n";

// The process's one driver object (its CUnknown part). Reserved with a
// compare-exchange so that two threads creating at once cannot both succeed.
std::atomic<CUnknown*> LiveDriver{nullptr};
CUnknown* const CreationPending = reinterpret_cast<CUnknown*>(alignof(CUnknown));

void CopyText(char* to, const char* from, size_t limit)
{
    size_t n = std::strlen(from);
    if (n >= limit)
        n = limit - 1;
    std::memcpy(to, from, n);
    to[n] = 0;
}

}  // namespace

CUnknown* CreateAsioDriverInstance(LPUNKNOWN outer, HRESULT* phr)
{
    CUnknown* expected = nullptr;
    if (!LiveDriver.compare_exchange_strong(expected, CreationPending))
        return nullptr;
    CUnknown* driver = new (std::nothrow) CItfAsioDriver(outer);
    LiveDriver.store(driver);
    return driver;
}

CItfAsioDriver::CItfAsioDriver(LPUNKNOWN outer) : CUnknown("CItfAsioDriver", outer)
{
    AsioTraceStart();
}

CItfAsioDriver::~CItfAsioDriver()
{
    AsioTraceStop();
    LiveDriver.store(nullptr);
}

STDMETHODIMP CItfAsioDriver::NonDelegatingQueryInterface(REFIID riid, LPVOID* ppv)
{
    if (ppv != nullptr && IsEqualIID(riid, CLSID_AsioDriver))
        return GetInterface(static_cast<IASIO*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

ASIOBool CItfAsioDriver::init(void* sysHandle)
{
    CopyText(errorText, NoDeviceText, sizeof errorText);
    return ASIOFalse;
}

void CItfAsioDriver::getDriverName(char* name)
{
    CopyText(name, DriverName, DriverNameBytes);
}

LONG CItfAsioDriver::getDriverVersion()
{
    return DriverVersion;
}

void CItfAsioDriver::getErrorMessage(char* string)
{
    CopyText(string, errorText, ErrorMessageBytes);
}

ASIOError CItfAsioDriver::start()
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::stop()
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getChannels(LONG* numInputChannels, LONG* numOutputChannels)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getLatencies(LONG* inputLatency, LONG* outputLatency)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getBufferSize(LONG* minSize, LONG* maxSize, LONG* preferredSize, LONG* granularity)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::canSampleRate(ASIOSampleRate sampleRate)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getSampleRate(ASIOSampleRate* sampleRate)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::setSampleRate(ASIOSampleRate sampleRate)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getClockSources(ASIOClockSource* clocks, LONG* numSources)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::setClockSource(LONG reference)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::getChannelInfo(ASIOChannelInfo* info)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::createBuffers(ASIOBufferInfo* bufferInfos, LONG numChannels, LONG bufferSize,
                                        ASIOCallbacks* callbacks)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::disposeBuffers()
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::controlPanel()
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::future(LONG selector, void* opt)
{
    return ASE_NotPresent;
}

ASIOError CItfAsioDriver::outputReady()
{
    return ASE_OK;
}
