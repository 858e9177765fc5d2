// Field offsets of the Audio Streaming descriptors the format code reads.
// Every read is covered by the validator pass, which checks each
// descriptor's length against its (release, subtype) minimum first.
#pragma once

#include <ntdef.h>

// AS_GENERAL: 2.0 bFormatType at 5, bmFormats at 6, bNrChannels at 10;
// 1.0 wFormatTag at 5.
constexpr ULONG Uac2GeneralFormatTypeOffset = 5;
constexpr ULONG Uac2GeneralFormatsOffset = 6;
constexpr ULONG Uac2GeneralChannelsOffset = 10;
constexpr ULONG Uac1GeneralFormatTagOffset = 5;
// FORMAT_TYPE I: bFormatType at 3; 2.0 bSubslotSize 4, bBitResolution 5;
// 1.0 bNrChannels 4, bSubframeSize 5, bBitResolution 6, bSamFreqType 7,
// then the 3-byte frequencies.
constexpr ULONG FormatTypeOffset = 3;
constexpr UCHAR Uac2TypeILength = 6;
constexpr ULONG Uac2SubslotOffset = 4;
constexpr ULONG Uac2ResolutionOffset = 5;
constexpr ULONG Uac1ChannelsOffset = 4;
constexpr ULONG Uac1SubframeOffset = 5;
constexpr ULONG Uac1ResolutionOffset = 6;
constexpr ULONG Uac1FreqTypeOffset = 7;
constexpr ULONG Uac1FrequenciesOffset = 8;
constexpr ULONG Uac1FrequencyLength = 3;
