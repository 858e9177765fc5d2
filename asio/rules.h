// The rules by which the ASIO driver accepts sample rates, turns the shared
// "buffer_size_index" into buffer sizes, sizes the device rings and picks
// the ASIO sample type, as pure functions of their inputs. The driver
// object's methods of the same concerns (CItfAsioDriver::IsRateAllowed,
// BufferFramesForIndex, ...) feed them its members.
//
// Rates are Hz. In DSD mode the host sees DSD clocks (32 one-bit samples
// per 32-bit word per channel and device frame): the device runs at the
// clock divided by 32, and the host's buffer sizes are 32 times the device
// frames.
//
// Constant data and arithmetic: any thread.
#pragma once

#include <asio.h>
#include <windows.h>

constexpr DWORD DsdClockDivisor = 32;
constexpr DWORD DsdClockShift = 5;          // log2 of DsdClockDivisor
constexpr BYTE DsdSilenceByte = 0x96;
constexpr BYTE PcmSilenceByte = 0;

// "buffer_size_index": 0 is 16 frames, n is 32 x n frames, 128 the largest.
constexpr DWORD MaxBufferSizeIndex = 128;
constexpr DWORD SmallestBufferFrames = 16;
constexpr DWORD BufferFramesPerIndex = 32;
constexpr DWORD DefaultBufferSizeIndex = 8;

constexpr double PcmRates[] = {44100, 48000, 96000};
constexpr double DsdClocks[] = {2822400, 5644800, 11289600, 22579200, 45158400,
                                3072000, 6144000, 12288000, 24576000, 49152000};

// A rate the driver offers: in DSD mode one of the clocks whose device rate
// (clock / 32) is one of the PCM rates; the device rate within
// lowest..highest.
BOOL RateAllowed(double rate, bool dsd, DWORD lowestRate, DWORD highestRate);

// Device frames of buffer-size code index at the rate in force (the DSD
// clock in DSD mode); 0 when the code is beyond 128 or the rate (from 44100
// up) is a multiple of neither 44100 nor 48000.
DWORD BufferFramesFor(DWORD index, DWORD currentRate, bool dsd);

// Periods of each device ring: enough to hold 2 ms at rate R (the DSD clock
// in DSD mode), at least 2, that is ceil(2 ms / period) for f frames per
// period. 0 for 0 frames (no ring can be made).
DWORD PeriodCountFor(DWORD bufferFrames, DWORD rate);

// The render lead between the smallest and the largest buffer, in percent
// (the kernel clamps it to 100); 0 when the sizes give no span.
DWORD BufferPercentFor(DWORD bufferFrames, DWORD minFrames, DWORD maxFrames);

// The ASIO sample type for the I/O format and the device's samples; -1 when
// none fits.
ASIOSampleType SampleTypeFor(ASIOIoFormatType formatType, DWORD bitsPerSample, DWORD isFloat);
constexpr ASIOSampleType NoSampleType = -1;

bool IsDsdSampleType(ASIOSampleType type);

// The format tag sent to the kernel with the rings: IEEE float for the
// 32-bit float types, 0 for the 64-bit ones (which the kernel refuses), PCM
// for every other type.
WORD SampleTypeFormatTag(ASIOSampleType type);

// Host samples <-> device frames: 32 per frame for the DSD types.
DWORD DeviceToHostSamplesFor(ASIOSampleType type, DWORD frames);

// The low word of the time code's samples for a switch at the sample
// position's low word: ten minutes of samples at the rate (600 s) ahead of
// it, taken modulo 2^32 as a 32-bit field must be (a position near 2^32,
// about a day at 48 kHz, carries past it).
ULONG TimeCodeSamplesLow(DWORD rate, ULONG positionLow);
