// The host's buffers and the queries around them: what createBuffers
// accepts, what it leaves when it refuses, when start refuses, the sizes,
// latencies and clock sources the host is told.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"

namespace asiodrivertest {
namespace {

class AsioBuffersTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
    }

    // Every channel of the 2x2: inputs 0 and 1, outputs 0 and 1.
    static std::vector<ASIOBufferInfo> AllChannels()
    {
        return {{ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
    }
};

struct RefusedBuffers {
    const char* Name;
    std::function<void(std::vector<ASIOBufferInfo>&)> Change;
    LONG Count;         // -1: the list's own
    LONG Size;
    bool NoCallbacks;
    ASIOError Result;
};

TEST_F(AsioBuffersTest, RefusedBuffersLeaveNothingBehind)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    const RefusedBuffers cases[] = {
        {"no buffer list", nullptr, -2, 256, false, ASE_InvalidParameter},
        {"no callbacks", nullptr, -1, 256, true, ASE_InvalidParameter},
        {"no channel", nullptr, 0, 256, false, ASE_InvalidParameter},
        {"more channels than the device has", [](auto& i) { i.push_back({ASIOFalse, 0, {}}); }, -1, 256, false,
         ASE_InvalidParameter},
        {"input -1", [](auto& i) { i[0].channelNum = -1; }, -1, 256, false, ASE_InvalidParameter},
        {"input 2 of 2", [](auto& i) { i[0].channelNum = 2; }, -1, 256, false, ASE_InvalidParameter},
        {"output 2 of 2", [](auto& i) { i[3].channelNum = 2; }, -1, 256, false, ASE_InvalidParameter},
        {"input 1 twice", [](auto& i) { i[0].channelNum = 1; }, -1, 256, false, ASE_InvalidParameter},
        {"no size", nullptr, -1, 0, false, ASE_InvalidMode},
        {"a negative size", nullptr, -1, -256, false, ASE_InvalidParameter},
        {"a size beyond any ring", nullptr, -1, 0x7FFFFFFF, false, ASE_InvalidParameter},
    };
    for (const RefusedBuffers& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<ASIOBufferInfo> infos = AllChannels();
        if (c.Change)
            c.Change(infos);
        sim::AsioTestHost host;
        LONG count = c.Count == -1 ? LONG(infos.size()) : c.Count;
        ASIOBufferInfo* list = c.Count == -2 ? nullptr : infos.data();
        EXPECT_EQ(Driver->createBuffers(list, count, c.Size, c.NoCallbacks ? nullptr : host.Callbacks()), c.Result);
        // Still initialised: no channel active, disposing refused.
        ASIOChannelInfo info{};
        info.channel = 1;
        info.isInput = ASIOTrue;
        ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
        EXPECT_EQ(info.isActive, 0);
        EXPECT_EQ(Driver->disposeBuffers(), ASE_NotPresent);
        EXPECT_EQ(Driver->start(), ASE_NotPresent);
    }
    ASSERT_EQ(CreateAll(), ASE_OK) << "after all of them";
    std::vector<ASIOBufferInfo> again = AllChannels();
    sim::AsioTestHost host;
    EXPECT_EQ(Driver->createBuffers(again.data(), 4, 256, host.Callbacks()), ASE_NotPresent) << "prepared already";
    ASIOChannelInfo info{};
    info.channel = 1;
    info.isInput = ASIOFalse;
    ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, 1);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioBuffersTest, BuffersAreSilentAndSizedForTheirSamples)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(100), ASE_OK);
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTInt32LSB);
    EXPECT_EQ(info.channelGroup, 0);
    EXPECT_EQ(info.isActive, 1);
    EXPECT_STREQ(info.name, "In 1");
    for (const ASIOBufferInfo& i : Infos) {
        ASSERT_NE(i.buffers[0], nullptr);
        ASSERT_NE(i.buffers[1], nullptr);
        EXPECT_NE(i.buffers[0], i.buffers[1]);
        const auto* bytes = static_cast<const uint8_t*>(i.buffers[1]);
        EXPECT_EQ(std::count(bytes, bytes + 400, 0), 400);
    }
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioBuffersTest, StartRefusesASizeOutsideTheOfferedRangeUntilTheBuffersAreMadeAgain)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(5000), ASE_OK);
    EXPECT_EQ(Driver->start(), ASE_InvalidMode);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    EXPECT_EQ(Driver->start(), ASE_NotPresent) << "reset requested: the buffers must be made again";
    EXPECT_EQ(Dispose(), ASE_OK);
    ASSERT_EQ(CreateAll(256), ASE_OK);
    EXPECT_EQ(Driver->start(), ASE_OK);
    Wait(50);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Driver->stop(), ASE_OK) << "stopping a prepared driver does nothing";
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioBuffersTest, TheHostIsOfferedExactlyThePanelsSize)
{
    PlugDevice(Fenlow2x2);
    struct Row {
        DWORD Index;
        LONG Size;
    };
    for (Row r : {Row{3, 96}, Row{0, 16}, Row{128, 4096}, Row{129, 0}}) {
        SCOPED_TRACE(r.Index);
        SetStoredIndex(r.Index);
        ASSERT_NE(Init(), nullptr);
        LONG min = -1, max = -1, preferred = -1, granularity = -1;
        ASSERT_EQ(Driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
        EXPECT_EQ(min, r.Size);
        EXPECT_EQ(max, r.Size);
        EXPECT_EQ(preferred, r.Size);
        EXPECT_EQ(granularity, 0);
        Release();
    }
    EXPECT_EQ(Create()->getBufferSize(nullptr, nullptr, nullptr, nullptr), ASE_NotPresent);
    ASSERT_EQ(Driver->init(nullptr), ASIOTrue);
    LONG value = 0;
    EXPECT_EQ(Driver->getBufferSize(&value, &value, nullptr, &value), ASE_InvalidParameter);

    // A code without a size: the host's 0 is refused, a size of its own is
    // streamed, with a notice that the offered size changed.
    EXPECT_EQ(CreateAll(0), ASE_InvalidMode);
    ASSERT_EQ(CreateAll(256), ASE_OK);
    EXPECT_EQ(Driver->start(), ASE_OK);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    Wait(50);
    EXPECT_GT(Host->Stats().Switches, 5u);
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioBuffersTest, LatenciesFollowTheModelAndTheBuffersInUse)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    LONG input = 0, output = 0;
    // Model row 1 at 48 kHz with 256 frames: 256 + 111 + 1 ms of capture;
    // six capture transfers less the one the input counts, half a
    // millisecond of prefill, the lead at 5 %, the other half (no
    // outputReady yet) and the model's 301.
    ASSERT_EQ(Driver->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, 256 + 111 + 48);
    EXPECT_EQ(output, 288 - 48 + 24 + 58 + 256 + 301);
    ASSERT_EQ(CreateAll(512), ASE_OK);
    ASSERT_EQ(Driver->getLatencies(&input, &output), ASE_OK);
    EXPECT_EQ(input, 512 + 111 + 48) << "the buffers made, not the offered size";
    EXPECT_EQ(Driver->getLatencies(nullptr, &output), ASE_InvalidParameter);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioBuffersTest, OneInternalClockAndThePositionInTwoHalves)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASIOClockSource clocks[2] = {};
    LONG count = 2;
    ASSERT_EQ(Driver->getClockSources(clocks, &count), ASE_OK);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(clocks[0].index, 0);
    EXPECT_EQ(clocks[0].associatedChannel, -1);
    EXPECT_EQ(clocks[0].associatedGroup, -1);
    EXPECT_EQ(clocks[0].isCurrentSource, ASIOTrue);
    EXPECT_STREQ(clocks[0].name, "Internal");
    EXPECT_EQ(Driver->getClockSources(nullptr, &count), ASE_InvalidParameter);
    EXPECT_EQ(Driver->setClockSource(0), ASE_OK);
    EXPECT_EQ(Driver->setClockSource(1), ASE_NotPresent);

    ASIOSamples position{7, 7};
    ASIOTimeStamp stamp{7, 7};
    ASSERT_EQ(Driver->getSamplePosition(&position, &stamp), ASE_OK);
    EXPECT_EQ(position.hi, 0u);
    EXPECT_EQ(position.lo, 0u);
    EXPECT_EQ(Driver->getSamplePosition(&position, nullptr), ASE_InvalidParameter);

    struct Selector {
        LONG Value;
        ASIOError Result;
    };
    for (Selector s : {Selector{kAsioEnableTimeCodeRead, ASE_SUCCESS}, Selector{kAsioDisableTimeCodeRead, ASE_SUCCESS},
                       Selector{kAsioSetInputMonitor, ASE_NotPresent}, Selector{kAsioCanInputMonitor, ASE_NotPresent},
                       Selector{kAsioCanTimeInfo, ASE_SUCCESS}, Selector{kAsioCanTimeCode, ASE_SUCCESS},
                       Selector{kAsioTransport, ASE_InvalidParameter}, Selector{kAsioSetIoFormat, ASE_InvalidParameter},
                       Selector{kAsioGetIoFormat, ASE_InvalidParameter},
                       Selector{kAsioCanDoIoFormat, ASE_InvalidParameter}, Selector{12345, ASE_InvalidParameter}}) {
        SCOPED_TRACE(s.Value);
        EXPECT_EQ(Driver->future(s.Value, nullptr), s.Result);
    }
}

}  // namespace
}  // namespace asiodrivertest
