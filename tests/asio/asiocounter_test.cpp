// The ASIO test host counts at the device's resolution: 24-bit samples
// travel in 32-bit ASIO samples, and a counter through the container's
// whole width would reach the device (and come back from it) shifted.
#include <gtest/gtest.h>

#include "asiodriver_fixture.h"

namespace asiodrivertest {
namespace {

class AsioCounterTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
    }
};

TEST_F(AsioCounterTest, TwentyFourBitSamplesInFourBytesCountAtTwentyFourBits)
{
    struct Row {
        const char* What;
        uint8_t Bits;
        bool Whole;
    };
    const Row rows[] = {
        {"at the device's resolution", 24, true},
        {"at the container's width", 0, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        PluggedDevice& device = PlugDevice("generic-uac2-hs-24in32");
        ASSERT_TRUE(Started(device));
        ASSERT_NE(Init(), nullptr);
        sim::AsioHostOptions options;
        options.OutputBits = options.InputBits = row.Bits;
        ASSERT_EQ(CreateAll(0, options), ASE_OK);
        ASIOChannelInfo info{};
        info.isInput = ASIOFalse;
        ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
        ASSERT_EQ(info.type, ASIOSTInt32LSB);

        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(1000);
        device.Device->AdvanceTo(KeQueryInterruptTime());
        std::optional<sim::usb::RenderStats> played = device.Device->Render(0x01);
        ASSERT_EQ(Driver->stop(), ASE_OK);
        sim::AsioHostStats s = Host->Stats();
        EXPECT_EQ(Dispose(), ASE_OK);
        ASSERT_TRUE(played.has_value());
        if (row.Whole) {
            EXPECT_EQ(s.InputBreaks, 0u);
            EXPECT_GT(s.InputPatternFrames, 47000u);
            EXPECT_EQ(played->patternBreaks, 0u);
            EXPECT_GT(played->patternFrames, 47000u);
        } else {
            EXPECT_GT(s.InputBreaks, 1000u);
            EXPECT_GT(played->patternBreaks, 1000u);
        }
        Release();
        Unplug(device);
    }
}

}  // namespace
}  // namespace asiodrivertest
