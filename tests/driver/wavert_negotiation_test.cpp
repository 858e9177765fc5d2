// The simulated audio engine negotiates as the platform's does: from the
// pin's own data ranges, asking for a channel count, sample width and rate
// one of them offers, and passing over ranges whose sub-format is not PCM
// (a raw-data alternate's range carries none).
#include "engine_fixture.h"
#include "sim/audioengine.h"

namespace {

using namespace enginetest;

class WaveRTNegotiationTest : public EngineTest {};

TEST_F(WaveRTNegotiationTest, EngineAsksForWhatThePinsRangesOffer)
{
    struct Row {
        const char* Profile;
        bool Capture;
        WORD Channels;
        WORD Bits;
    };
    const Row rows[] = {
        {"fenlow-0c92", true, 6, 32},
        // More channels than a stereo or 5.1 client would ask for.
        {"generic-uac2-hs-high-bandwidth", false, 16, 32},
        {"generic-uac2-hs-high-bandwidth", true, 16, 32},
        // The raw-data (DSD) range comes first by width; it is not PCM.
        {"generic-uac2-hs-dac-dsd", false, 2, 24},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(row.Profile) + (row.Capture ? " capture" : " render"));
        ASSERT_NO_FATAL_FAILURE(Start(row.Profile));
        std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(row.Capture);
        ASSERT_EQ(1u, links.size());
        {
            sim::AudioEngine engine;
            ASSERT_EQ(STATUS_SUCCESS, engine.OpenFilter(links[0]));
            sim::AudioEngineOptions options;
            options.Capture = row.Capture;
            ASSERT_EQ(STATUS_SUCCESS, engine.CreatePin(options));
            EXPECT_EQ(row.Channels, engine.Format().nChannels);
            EXPECT_EQ(row.Bits, engine.Format().wBitsPerSample);
            engine.Close();
        }
        Usb->Unplug();
        Usb.reset();
        Device.reset();
    }
}

}  // namespace
