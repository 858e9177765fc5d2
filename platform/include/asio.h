// The ASIO host interface: the records, codes and callbacks that an ASIO
// host and driver exchange through IASIO (<iasiodrv.h>).
//
// The interface's `long` is 32 bits on the platform, so it is LONG (or ULONG
// for its unsigned long) here; records keep the platform's layout, pinned by
// the static_asserts below where they hold no pointer.
#pragma once

#include <ntdef.h>

typedef LONG ASIOError;
typedef LONG ASIOBool;
typedef LONG ASIOSampleType;
typedef double ASIOSampleRate;

enum : ASIOBool { ASIOFalse = 0, ASIOTrue = 1 };

// 64-bit counts as two 32-bit halves.
struct ASIOSamples {
    ULONG hi;
    ULONG lo;
};
struct ASIOTimeStamp {
    ULONG hi;
    ULONG lo;
};

enum : ASIOError {
    ASE_OK = 0,                      // the call succeeded
    ASE_SUCCESS = 0x3F4847A0,        // the answer of a future() selector that is supported
    ASE_NotPresent = -1000,          // no hardware, or the driver is not initialised
    ASE_HWMalfunction = -999,
    ASE_InvalidParameter = -998,
    ASE_InvalidMode = -997,          // the call does not fit the driver's state
    ASE_SPNotAdvancing = -996,       // the sample position does not move
    ASE_NoClock = -995,              // the sample rate or clock source is not available
    ASE_NoMemory = -994,
};

enum : ASIOSampleType {
    ASIOSTInt16MSB = 0,
    ASIOSTInt24MSB = 1,
    ASIOSTInt32MSB = 2,
    ASIOSTFloat32MSB = 3,
    ASIOSTFloat64MSB = 4,
    ASIOSTInt32MSB16 = 8,
    ASIOSTInt32MSB18 = 9,
    ASIOSTInt32MSB20 = 10,
    ASIOSTInt32MSB24 = 11,
    ASIOSTInt16LSB = 16,
    ASIOSTInt24LSB = 17,
    ASIOSTInt32LSB = 18,
    ASIOSTFloat32LSB = 19,
    ASIOSTFloat64LSB = 20,
    ASIOSTInt32LSB16 = 24,
    ASIOSTInt32LSB18 = 25,
    ASIOSTInt32LSB20 = 26,
    ASIOSTInt32LSB24 = 27,
    ASIOSTDSDInt8LSB1 = 32,          // DSD, one bit per sample, eight samples per byte, LSB first
    ASIOSTDSDInt8MSB1 = 33,          // the same, MSB first
    ASIOSTDSDInt8NER8 = 40,          // DSD, eight bits per sample, one sample per byte
    ASIOSTLastEntry
};

// AsioTimeInfo.flags
enum : ULONG {
    kSystemTimeValid = 1,
    kSamplePositionValid = 1 << 1,
    kSampleRateValid = 1 << 2,
    kSpeedValid = 1 << 3,
    kSampleRateChanged = 1 << 4,
    kClockSourceChanged = 1 << 5,
};

// ASIOTimeCode.flags
enum : ULONG {
    kTcValid = 1,
    kTcRunning = 1 << 1,
    kTcReverse = 1 << 2,
    kTcOnspeed = 1 << 3,
    kTcStill = 1 << 4,
    kTcSpeedValid = 1 << 8,
};

struct AsioTimeInfo {
    double speed;                   // 1.0 at nominal speed
    ASIOTimeStamp systemTime;       // nanoseconds, of the buffer switch
    ASIOSamples samplePosition;
    ASIOSampleRate sampleRate;
    ULONG flags;
    char reserved[12];
};

struct ASIOTimeCode {
    double speed;
    ASIOSamples timeCodeSamples;
    ULONG flags;
    char future[64];
};

struct ASIOTime {
    LONG reserved[4];
    AsioTimeInfo timeInfo;
    ASIOTimeCode timeCode;
};

// The host's entry points, called by the driver.
struct ASIOCallbacks {
    void (*bufferSwitch)(LONG doubleBufferIndex, ASIOBool directProcess);
    void (*sampleRateDidChange)(ASIOSampleRate sRate);
    // A message selector below, its value and optional arguments.
    LONG (*asioMessage)(LONG selector, LONG value, void* message, double* opt);
    ASIOTime* (*bufferSwitchTimeInfo)(ASIOTime* params, LONG doubleBufferIndex, ASIOBool directProcess);
};

// asioMessage selectors.
enum : LONG {
    kAsioSelectorSupported = 1,      // value: the selector asked about
    kAsioEngineVersion,              // the host's ASIO version (2 and up know outputReady)
    kAsioResetRequest,               // the host is to stop, dispose and rebuild the driver
    kAsioBufferSizeChange,           // value: the new buffer size
    kAsioResyncRequest,              // the driver lost samples; the host should resync
    kAsioLatenciesChanged,
    kAsioSupportsTimeInfo,           // the host calls bufferSwitchTimeInfo
    kAsioSupportsTimeCode,
    kAsioMMCCommand,
    kAsioSupportsInputMonitor,
    kAsioSupportsInputGain,
    kAsioSupportsInputMeter,
    kAsioSupportsOutputGain,
    kAsioSupportsOutputMeter,
    kAsioOverload,                   // the driver missed a buffer switch
    kAsioNumMessageSelectors
};

// future() selectors.
enum : LONG {
    kAsioEnableTimeCodeRead = 1,
    kAsioDisableTimeCodeRead,
    kAsioSetInputMonitor,
    kAsioTransport,
    kAsioSetInputGain,
    kAsioGetInputMeter,
    kAsioSetOutputGain,
    kAsioGetOutputMeter,
    kAsioCanInputMonitor,
    kAsioCanTimeInfo,
    kAsioCanTimeCode,
    kAsioCanTransport,
    kAsioCanInputGain,
    kAsioCanInputMeter,
    kAsioCanOutputGain,
    kAsioCanOutputMeter,
    kAsioOptionalOne,
    kAsioSetIoFormat = 0x23111961,           // opt: ASIOIoFormat*
    kAsioGetIoFormat = 0x23111983,           // opt: ASIOIoFormat*
    kAsioCanDoIoFormat = 0x23112004,         // opt: ASIOIoFormat*
    kAsioCanReportOverload = 0x24042012,
    kAsioGetInternalBufferSamples = 0x25042012,
    kAsioSupportsInputResampling = 0x26092017,
};

typedef LONG ASIOIoFormatType;
enum : ASIOIoFormatType { kASIOFormatInvalid = -1, kASIOPCMFormat = 0, kASIODSDFormat = 1 };

struct ASIOIoFormat {
    ASIOIoFormatType FormatType;
    char future[512 - sizeof(ASIOIoFormatType)];
};

struct ASIOClockSource {
    LONG index;                     // passed to setClockSource
    LONG associatedChannel;         // -1: none
    LONG associatedGroup;           // -1: none
    ASIOBool isCurrentSource;
    char name[32];
};

struct ASIOChannelInfo {
    LONG channel;                   // set by the host
    ASIOBool isInput;               // set by the host
    ASIOBool isActive;
    LONG channelGroup;
    ASIOSampleType type;
    char name[32];
};

struct ASIOBufferInfo {
    ASIOBool isInput;               // set by the host
    LONG channelNum;                // set by the host
    void* buffers[2];               // the two halves, set by the driver
};

// What a host keeps of the driver it opened.
struct ASIODriverInfo {
    LONG asioVersion;
    LONG driverVersion;
    char name[32];
    char errorMessage[124];
    void* sysRef;
};

static_assert(sizeof(ASIOSamples) == 8 && sizeof(ASIOTimeStamp) == 8);
static_assert(sizeof(AsioTimeInfo) == 48);
static_assert(sizeof(ASIOTimeCode) == 88);
static_assert(sizeof(ASIOTime) == 152);
static_assert(sizeof(ASIOIoFormat) == 512);
static_assert(sizeof(ASIOClockSource) == 48);
static_assert(sizeof(ASIOChannelInfo) == 52);
