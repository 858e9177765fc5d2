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
    DWORD Percent;
    BOOL OutputReady;
    BOOL Result;
    DWORD Input;
    DWORD Output;
    DWORD SendPathDelayMs = 0;
};

TEST(DeviceModels, LatenciesMatchTheFiguresWorkedOutByHand)
{
    const LatencyCase cases[] = {
        // in = buffer + the rate's extra frames + the capture transfer;
        // out = the whole capture transfers that carry the buffer, less the
        // one the input counts, + half a millisecond of prefill + the lead
        // (one capture transfer up to 5 ms by the percent) + the other half
        // without outputReady + the rate's constant.
        {"row 1, 48 kHz, 256", 0, 48000, 2, 2, 1, 256, 5, FALSE, TRUE, 256 + 111 + 48,
         288 - 48 + 24 + 58 + 256 + 301},
        {"row 1, 48 kHz, 256, outputReady", 0, 48000, 2, 2, 1, 256, 5, TRUE, TRUE, 256 + 111 + 48,
         288 - 48 + 24 + 58 + 301},
        {"row 1, 44.1 kHz, 16", 0, 44100, 2, 2, 1, 16, 0, TRUE, TRUE, 16 + 102 + 44, 45 - 44 + 23 + 45 + 289},
        {"row 1, 44.1 kHz, 4096", 0, 44100, 2, 2, 1, 4096, 100, FALSE, TRUE, 4096 + 102 + 44,
         4102 - 44 + 23 + 220 + 4096 + 289},
        {"row 1, 96 kHz, 512", 0, 96000, 2, 2, 1, 512, 12, TRUE, TRUE, 512 + 164 + 96, 576 - 96 + 48 + 142 + 397},
        {"row 2, 2 ms capture transfers at 44.1 kHz", 1, 44100, 6, 2, 2, 256, 0, FALSE, TRUE, 256 + 102 + 88,
         265 - 88 + 23 + 90 + 256 + 289},
        {"row 1, inputs only", 0, 48000, 2, 0, 0, 256, 0, FALSE, TRUE, 367, 0},
        // Without a row the input counts no transfer and the device's
        // share is 6.132 ms.
        {"no row, 48 kHz, 256", -1, 48000, 2, 2, 1, 256, 0, FALSE, TRUE, 256, 288 + 24 + 48 + 256 + 294},
        {"no row, inputs only", -1, 48000, 2, 0, 0, 256, 0, FALSE, TRUE, 256, 0},
        // Render only: the rest of the full ring (3 periods of at least
        // 1 ms), seven render transfers of 1 ms, and without outputReady
        // the other half.
        {"no row, outputs only at 88.2 kHz", -1, 88200, 0, 2, 0, 64, 0, FALSE, TRUE, 0,
         3 * 89 - 64 + 7 * 89 + 64 + 540},
        {"no row, outputs only at 88.2 kHz, outputReady", -1, 88200, 0, 2, 0, 64, 0, TRUE, TRUE, 0,
         3 * 89 - 64 + 7 * 89 + 540},
        {"row 1, outputs only: the generic figure", 0, 48000, 0, 2, 0, 256, 0, FALSE, TRUE, 0,
         3 * 256 - 256 + 7 * 48 + 256 + 294},
        {"row 1, outputs only, outputReady", 0, 48000, 0, 2, 0, 1024, 0, TRUE, TRUE, 0,
         3 * 1024 - 1024 + 7 * 48 + 294},
        {"row 3 at 96 kHz, set from elsewhere", 2, 96000, 2, 2, 0, 256, 0, FALSE, FALSE, 0, 0},
        {"row 4 at 96 kHz without channels", 3, 96000, 0, 0, 0, 256, 0, FALSE, FALSE, 0, 0},
        // A controller that takes OUT packets ahead: the lead moves past its
        // milliseconds (whole frames rounded up), so far that its capture
        // block (one transfer, rounded up) still ends inside the seven render
        // transfers in flight beyond the one completing (rounded down).
        {"row 1, 48 kHz, 256, 1 ms ahead", 0, 48000, 2, 2, 1, 256, 5, FALSE, TRUE, 256 + 111 + 48,
         288 - 48 + 24 + 58 + 48 + 256 + 301, 1},
        {"row 1, 44.1 kHz, 4096, 2 ms ahead: 220 + 90 frames would pass the cap", 0, 44100, 2, 2, 1, 4096, 100,
         TRUE, TRUE, 4096 + 102 + 44, 4102 - 44 + 23 + (7 * 44 - 45) + 289, 2},
        {"row 1, 44.1 kHz, 4096, 2 ms ahead, 50 %", 0, 44100, 2, 2, 1, 4096, 50, TRUE, TRUE, 4096 + 102 + 44,
         4102 - 44 + 23 + 133 + 90 + 289, 2},
        {"row 1, 96 kHz, 512, 3 ms ahead: the transfers in flight cap the lead", 0, 96000, 2, 2, 1, 512, 100, TRUE,
         TRUE, 512 + 164 + 96, 576 - 96 + 48 + 6 * 96 + 397, 3},
        {"no row, 48 kHz, 256, 1 ms ahead", -1, 48000, 2, 2, 1, 256, 0, FALSE, TRUE, 256,
         288 + 24 + 48 + 48 + 256 + 294, 1},
        {"no row, outputs only, 2 ms ahead: written at submission", -1, 88200, 0, 2, 0, 64, 0, TRUE, TRUE, 0,
         3 * 89 - 64 + 7 * 89 + 540, 2},
    };
    for (const LatencyCase& c : cases) {
        SCOPED_TRACE(c.Name);
        DeviceLatencyQuery device{c.Row < 0 ? nullptr : &DeviceModelTable[c.Row], c.Rate, c.Inputs, c.Outputs,
                                  c.CaptureExtraMs, c.Percent, c.OutputReady, c.SendPathDelayMs};
        DWORD input = 0xDEAD, output = 0xDEAD;
        ASSERT_EQ(ComputeDeviceLatency(device, c.BufferFrames, &input, &output), c.Result);
        EXPECT_EQ(input, c.Result ? c.Input : 0xDEADu);
        EXPECT_EQ(output, c.Result ? c.Output : 0xDEADu);
    }
}

// A period within a frame of fitting one capture transfer fewer (1632
// frames at 44.1 kHz: 37 transfers carry 1631.7 frames, 1632 at most phases
// of the device's clock) takes the count measured at the start, and only a
// count of one fewer; elsewhere the count is the nominal one.
TEST(DeviceModels, AFirstPeriodOfOneTransferFewerIsTakenOnlyWhereItCanBe)
{
    struct Case {
        DWORD Frames, Rate, CaptureMs, Measured, Transfers;
    };
    const Case cases[] = {
        {1632, 44100, 1, 0, 38},  {1632, 44100, 1, 37, 37}, {1632, 44100, 1, 38, 38}, {1632, 44100, 1, 36, 38},
        {1664, 44100, 1, 37, 38}, {1600, 44100, 1, 36, 37}, {256, 48000, 1, 5, 6},    {256, 48000, 1, 0, 6},
        {1632, 44100, 2, 18, 19}, {16, 44100, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Frames << " frames at " << c.Rate << " Hz, measured " << c.Measured);
        EXPECT_EQ(FirstPeriodCaptureTransfers(c.Frames, c.Rate, c.CaptureMs, c.Measured), c.Transfers);
    }
    DeviceLatencyQuery device{&DeviceModelTable[2], 44100, 2, 2, 1, 0, TRUE};
    DWORD in = 0, nominal = 0, measured = 0;
    ASSERT_TRUE(ComputeDeviceLatency(device, 1632, &in, &nominal));
    device.firstPeriodTransfers = 37;
    ASSERT_TRUE(ComputeDeviceLatency(device, 1632, &in, &measured));
    EXPECT_EQ(nominal - measured, 1676u - 1632u) << "38 transfers' frames less 37's, each rounded up";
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
    // The whole output figure of a model at 8 frames (a DSD buffer): one
    // capture transfer, half a millisecond, the lead's lower bound, the
    // other half and the constant; never a wrap.
    DeviceLatencyQuery device{&DeviceModelTable[0], 96000, 2, 2, 0};
    DWORD input = 0, output = 0;
    ASSERT_TRUE(ComputeDeviceLatency(device, 8, &input, &output));
    EXPECT_EQ(output, 96u + 48u + 96u + 8u + 397u);
    EXPECT_EQ(input, 8u + 164u);
}

}  // namespace
