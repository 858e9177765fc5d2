// The device-model table and the latency model: which instance IDs are known
// models, which rates each accepts, and the latencies worked out by hand for
// the measured rates, the generic formula and the cases that fail.
#include <string>

#include <gtest/gtest.h>
#include <windows.h>

#include "devicemodels.h"

namespace {

struct ModelCase {
    const char16_t* InstanceId;
    int Row;                // index in DeviceModelTable, -1 for none
    DWORD Inputs;
    DWORD HighestRate;
};

TEST(DeviceModels, InstanceIdsFindTheirRow)
{
    const ModelCase cases[] = {
        {u"USB\\VID_3A7C&PID_0C91&MI_00\\7&2A3B4C5D&0&0000", 0, 2, 96000},
        {u"USB\\VID_3A7C&PID_0C92&MI_00\\FL7-000123", 1, 6, 96000},
        {u"USB\\VID_3A7C&PID_0C93&MI_00\\1", 2, 2, 48000},
        {u"USB\\VID_3A7C&PID_0C94&MI_00\\1", 3, 6, 48000},
        {u"ROOT\\USB\\VID_3A7C&PID_0C94&MI_00", 3, 6, 48000},
        {u"usb\\vid_3a7c&pid_0c91&mi_00\\1", -1, 0, 0},
        {u"USB\\VID_3A7C&PID_0C91&MI_01\\1", -1, 0, 0},
        {u"USB\\VID_3A7C&PID_0C9E&MI_00\\1", -1, 0, 0},
        {u"", -1, 0, 0},
    };
    for (const ModelCase& c : cases) {
        SCOPED_TRACE(std::string(c.InstanceId, c.InstanceId + std::char_traits<char16_t>::length(c.InstanceId)));
        const DeviceModel* model = FindDeviceModel(c.InstanceId);
        if (c.Row < 0) {
            EXPECT_EQ(model, nullptr);
            continue;
        }
        ASSERT_EQ(model, &DeviceModelTable[c.Row]);
        EXPECT_EQ(model->inputNameCount, c.Inputs);
        EXPECT_EQ(model->outputNameCount, 2u);
        EXPECT_EQ(std::u16string(model->inputNames[c.Inputs - 1]), u"In " + std::u16string(1, u'0' + c.Inputs));
        EXPECT_EQ(std::u16string(model->outputNames[1]), u"Out 2");
        EXPECT_EQ(model->rates[model->rateCount - 1].rate, c.HighestRate);
        EXPECT_TRUE(ModelAcceptsRate(model, 44100));
        EXPECT_TRUE(ModelAcceptsRate(model, 48000));
        EXPECT_EQ(ModelAcceptsRate(model, 96000), c.HighestRate == 96000 ? TRUE : FALSE);
        EXPECT_FALSE(ModelAcceptsRate(model, 88200));
    }
    EXPECT_EQ(FindDeviceModel(nullptr), nullptr);
    EXPECT_TRUE(ModelAcceptsRate(nullptr, 88200)) << "a device without a row accepts what it reports";
}

struct LatencyCase {
    const char* Name;
    int Row;
    DWORD Rate;
    DWORD Inputs;
    DWORD Outputs;
    DWORD CaptureExtraMs;
    DWORD BufferFrames;
    BOOL Result;
    DWORD Input;
    DWORD Output;
};

TEST(DeviceModels, LatenciesMatchTheFiguresWorkedOutByHand)
{
    const LatencyCase cases[] = {
        // out = buffer + half a millisecond + buffer term + the rate's constant
        {"row 1, 48 kHz, 256", 0, 48000, 2, 2, 0, 256, TRUE, 256 + 111, 280 + 59 + 301},
        {"row 1, 44.1 kHz, 16", 0, 44100, 2, 2, 0, 16, TRUE, 16 + 102, 39 + 44 + 289},
        {"row 1, 44.1 kHz, 4096", 0, 44100, 2, 2, 0, 4096, TRUE, 4096 + 102, 4119 + 220 + 289},
        {"row 1, 96 kHz, 512", 0, 96000, 2, 2, 0, 512, TRUE, 512 + 164, 560 + 142 + 397},
        {"row 2, 2 ms extra capture at 44.1 kHz", 1, 44100, 6, 2, 2, 256, TRUE, 256 + 102 + 88, 256 + 23 + 54 + 289},
        {"row 1, inputs only", 0, 48000, 2, 0, 0, 256, TRUE, 367, 0},
        {"no row, 48 kHz, 256", -1, 48000, 2, 2, 0, 256, TRUE, 256, 550},
        {"no row, inputs only", -1, 48000, 2, 0, 0, 256, TRUE, 256, 0},
        {"no row, outputs only at 88.2 kHz", -1, 88200, 0, 2, 0, 64, TRUE, 0, 604},
        {"row 1, outputs only: the generic figure", 0, 48000, 0, 2, 0, 256, TRUE, 0, 550},
        {"row 3 at 96 kHz, set from elsewhere", 2, 96000, 2, 2, 0, 256, FALSE, 0, 0},
        {"row 4 at 96 kHz without channels", 3, 96000, 0, 0, 0, 256, FALSE, 0, 0},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DeviceLatencyQuery device{c.Row < 0 ? nullptr : &DeviceModelTable[c.Row], c.Rate, c.Inputs, c.Outputs,
                                  c.CaptureExtraMs};
        DWORD input = 0xDEAD, output = 0xDEAD;
        ASSERT_EQ(ComputeDeviceLatency(device, c.BufferFrames, &input, &output), c.Result);
        EXPECT_EQ(input, c.Result ? c.Input : 0xDEADu);
        EXPECT_EQ(output, c.Result ? c.Output : 0xDEADu);
    }
}

TEST(DeviceModels, TheBufferTermGrowsFromOneToFiveMilliseconds)
{
    EXPECT_EQ(OutputLatencyBufferTerm(16, 48000), 48u);
    EXPECT_EQ(OutputLatencyBufferTerm(4096, 48000), 240u);
    EXPECT_EQ(OutputLatencyBufferTerm(16, 96000), 96u);
    EXPECT_EQ(OutputLatencyBufferTerm(4096, 96000), 480u);
    EXPECT_EQ(OutputLatencyBase(256, 44100), 256u + 23u);
    EXPECT_EQ(OutputLatencyBase(256, 48000), 256u + 24u);
    EXPECT_EQ(ComputeOutputLatency(4096, 44100), 4119u + 220u);
}

TEST(DeviceModels, TheBufferTermInSinglePrecisionAndBelowTheSmallestBuffer)
{
    struct Case {
        DWORD frames;
        DWORD rate;
        DWORD term;
    };
    const Case cases[] = {
        // 16 frames at 44.1 kHz: 1 ms is 44.099998 in single precision.
        {16, 44100, 44},
        // 1376 frames at 48 kHz: 111.99999 in double precision, 112 in single.
        {1376, 48000, 112},
        {1376, 96000, 224},
        // Below 16 frames (a DSD buffer of 256 host samples is 8 device
        // frames) the line goes on down: just under 1 ms, never a wrap.
        {8, 96000, 95},
        {8, 48000, 47},
        {15, 48000, 47},
        {1, 44100, 43},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OutputLatencyBufferTerm(c.frames, c.rate), c.term) << c.frames << " frames at " << c.rate;
    // The whole output figure of a model at 8 frames: 8 + 48 + 95 + 397.
    DeviceLatencyQuery device{&DeviceModelTable[0], 96000, 2, 2, 0};
    DWORD input = 0, output = 0;
    ASSERT_TRUE(ComputeDeviceLatency(device, 8, &input, &output));
    EXPECT_EQ(output, 8u + 48u + 95u + 397u);
    EXPECT_EQ(input, 8u + 164u);
}

}  // namespace
