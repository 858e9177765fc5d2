// Sample rates and I/O formats through the driver object: which rates it
// offers, what a change does in each state (the device's clock, the stored
// rate, the host's reset requests), and DSD mode from the format selectors
// to a running stream.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "asiodriver_fixture.h"
#include "portcls/portclsmgr.h"

namespace asiodrivertest {
namespace {

constexpr uint8_t FenlowClock = 16;
constexpr uint8_t RenderInterface = 1;
constexpr uint8_t RenderEndpoint = 0x01;
constexpr uint8_t SetCur = 0x01;
constexpr uint16_t SamplingFrequencyControl = 0x0100;
constexpr LONG Frames = 256;            // "buffer_size_index" 8

class AsioRatesTest : public AsioDriverTest {
protected:
    void SetUp() override
    {
        AsioDriverTest::SetUp();
        SetStoredIndex(8);
        SetStoredRate(48000);
    }

    // SET CUR of the clock's sampling frequency.
    static sim::usb::RequestMatch ClockRequest()
    {
        sim::usb::RequestMatch m;
        m.bmRequestType = 0x21;
        m.bRequest = SetCur;
        m.wValue = SamplingFrequencyControl;
        return m;
    }
    static size_t ClockSets(const PluggedDevice& d)
    {
        std::vector<sim::usb::RequestLogEntry> log = d.Device->Log();
        return size_t(std::count_if(log.begin(), log.end(),
                                    [](const sim::usb::RequestLogEntry& e) { return ClockRequest().Matches(e.setup); }));
    }
    static uint32_t ClockRate(const PluggedDevice& d) { return d.Device->ClockRate(FenlowClock).value_or(0); }

    static ASIOIoFormat Format(ASIOIoFormatType type)
    {
        ASIOIoFormat f;
        std::memset(&f, 0, sizeof f);
        f.FormatType = type;
        return f;
    }
};

struct OfferedRate {
    const char* Profile;
    double Rate;
    ASIOError Result;
};

TEST_F(AsioRatesTest, TheOfferedRatesAreTheListsWithinTheDevicesRange)
{
    const OfferedRate cases[] = {
        {Fenlow2x2, 44100, ASE_OK},      {Fenlow2x2, 48000, ASE_OK},       {Fenlow2x2, 96000, ASE_OK},
        {Fenlow2x2, 88200, ASE_NoClock}, {Fenlow2x2, 32000, ASE_NoClock},  {Fenlow2x2, 3072000, ASE_NoClock},
        {Fenlow2x2Low, 44100, ASE_OK},   {Fenlow2x2Low, 48000, ASE_OK},    {Fenlow2x2Low, 96000, ASE_NoClock},
    };
    PluggedDevice& full = PlugDevice(Fenlow2x2);
    PluggedDevice& low = PlugDevice(Fenlow2x2Low);
    for (const OfferedRate& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Profile << " " << c.Rate);
        SetStoredSelected((std::string(c.Profile) == Fenlow2x2 ? full : low).InstanceId());
        ASSERT_NE(Init(), nullptr);
        EXPECT_EQ(Driver->canSampleRate(c.Rate), c.Result);
        Release();
    }
    ASSERT_NE(Init(), nullptr);
    EXPECT_EQ(Driver->setSampleRate(0), ASE_InvalidMode) << "no external clock";
    EXPECT_EQ(Driver->setSampleRate(96000), ASE_NoClock);
    EXPECT_EQ(Driver->getSampleRate(nullptr), ASE_InvalidParameter);
}

TEST_F(AsioRatesTest, AChangeWhilePreparedAsksTheHostToMakeItsBuffersAgain)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    EXPECT_EQ(ClockRate(device), 48000u);

    size_t sets = ClockSets(device);
    EXPECT_EQ(Driver->setSampleRate(48000), ASE_OK) << "the rate in force";
    EXPECT_EQ(ClockSets(device), sets);
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);

    EXPECT_EQ(Driver->setSampleRate(96000), ASE_OK);
    EXPECT_EQ(ClockRate(device), 96000u);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    EXPECT_EQ(StoredRate(), 96000u);
    EXPECT_EQ(Rate(Driver), 96000);
    EXPECT_EQ(Driver->start(), ASE_NotPresent);
    EXPECT_EQ(Dispose(), ASE_OK);

    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(1000);
    ASSERT_EQ(Driver->stop(), ASE_OK);
    // 96000 / 256 periods a second.
    EXPECT_GE(Host->Stats().Switches, 372u);
    EXPECT_LE(Host->Stats().Switches, 376u);
    EXPECT_EQ(Host->Stats().InputBreaks, 0u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioRatesTest, AChangeWhileRunningRestartsTheStreamWithoutTheHost)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(500);
    EXPECT_EQ(Driver->setSampleRate(96000), ASE_OK);
    uint64_t before = Host->Stats().Switches;
    Wait(1000);
    sim::AsioHostStats s = Host->Stats();
    EXPECT_EQ(s.ResetRequests, 0u);
    EXPECT_GE(s.Switches - before, 370u) << "at the new rate";
    EXPECT_EQ(ClockRate(device), 96000u);
    EXPECT_EQ(StoredRate(), 96000u);
    EXPECT_EQ(Rate(Driver), 96000);
    ASSERT_EQ(Driver->stop(), ASE_OK);

    // Stopped now, a change the kernel refuses (its audio subdevice cannot
    // be taken down for the new rate) answers a malfunction and changes nothing.
    portcls::FailNext(portcls::Fault::UnregisterSubdevice);
    EXPECT_EQ(Driver->setSampleRate(48000), ASE_HWMalfunction);
    EXPECT_EQ(Rate(Driver), 96000);
    EXPECT_EQ(StoredRate(), 96000u);
    EXPECT_EQ(ClockRate(device), 96000u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

// A device whose samples follow the rate (24-bit in 3 bytes at 44.1/48 kHz,
// 16-bit in 2 bytes at 88.2/96 kHz): buffers made for the old samples must
// be made again, also by a host that cannot be asked (no asioMessage). Its
// start is refused until it disposes and creates them; before, it streamed
// 3-byte buffers against 2-byte rings.
TEST_F(AsioRatesTest, ARateThatChangesTheSampleSizeRequiresNewBuffersAlsoFromAHostWithoutAsioMessage)
{
    struct Row {
        const char* Name;
        bool Running;
        bool AsioMessage;
    };
    const Row rows[] = {
        {"prepared, no asioMessage", false, false},
        {"running, no asioMessage", true, false},
        {"running, with asioMessage", true, true},
    };
    PluggedDevice& device = PlugDevice("generic-uac1-fs-width-by-rate");
    ASSERT_NE(Init(), nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Name);
        SetStoredRate(48000);
        ASSERT_EQ(Driver->setSampleRate(48000), ASE_OK);
        LONG inputs = 0, outputs = 0;
        ASSERT_EQ(Driver->getChannels(&inputs, &outputs), ASE_OK);
        ASSERT_EQ(inputs, 2);
        ASSERT_EQ(outputs, 2);
        EXPECT_EQ(ChannelType(true, inputs, outputs), ASIOSTInt24LSB);
        EXPECT_EQ(ChannelType(false, inputs, outputs), ASIOSTInt24LSB);
        // The host's callbacks as it hands them over, asioMessage left out or not.
        ASIOCallbacks callbacks{};
        auto create = [&] {
            Host = std::make_unique<sim::AsioTestHost>();
            callbacks = *Host->Callbacks();
            if (!row.AsioMessage)
                callbacks.asioMessage = nullptr;
            Infos.assign(4, ASIOBufferInfo{});
            for (LONG i = 0; i < 4; ++i) {
                Infos[i].isInput = i < 2 ? ASIOTrue : ASIOFalse;
                Infos[i].channelNum = i % 2;
            }
            ASIOError result = Driver->createBuffers(Infos.data(), 4, Frames, &callbacks);
            if (result == ASE_OK)
                Host->Attach(Driver, Infos.data(), 4, Frames, inputs, outputs);
            return result;
        };
        ASSERT_EQ(create(), ASE_OK);
        if (row.Running) {
            ASSERT_EQ(Driver->start(), ASE_OK);
            Wait(200);
        }
        EXPECT_EQ(Driver->setSampleRate(96000), ASE_OK);
        EXPECT_EQ(Rate(Driver), 96000);
        EXPECT_EQ(ChannelType(true, inputs, outputs), ASIOSTInt16LSB);
        EXPECT_EQ(ChannelType(false, inputs, outputs), ASIOSTInt16LSB);
        uint64_t switches = Host->Stats().Switches;
        Wait(200);
        EXPECT_EQ(Host->Stats().Switches, switches) << "no stream with buffers of the old samples";
        EXPECT_EQ(Driver->start(), ASE_NotPresent) << "until the buffers are made again";
        if (row.AsioMessage) {
            EXPECT_GE(Host->Stats().ResetRequests, 1u);
        }
        EXPECT_EQ(Driver->stop(), ASE_OK);
        EXPECT_EQ(Dispose(), ASE_OK);

        // New buffers of the new samples carry the counter both ways.
        ASSERT_EQ(create(), ASE_OK);
        ASSERT_EQ(Driver->start(), ASE_OK);
        Wait(500);
        ASSERT_EQ(Driver->stop(), ASE_OK);
        sim::AsioHostStats s = Host->Stats();
        EXPECT_GT(s.InputPatternFrames, 40000u);
        EXPECT_EQ(s.InputBreaks, 0u);
        std::optional<sim::usb::RenderStats> played = device.Device->Render(RenderEndpoint);
        ASSERT_TRUE(played.has_value());
        EXPECT_GT(played->patternFrames, 40000u);
        EXPECT_EQ(played->patternBreaks, 0u);
        EXPECT_EQ(Dispose(), ASE_OK);
    }
}

TEST_F(AsioRatesTest, AHostAskingTheRateFromItsSwitchDuringARunningChangeGetsTheNewRateAtOnce)
{
    // The change holds DeviceAccessMutex while it waits for the streaming
    // thread; the host asks for the rate from inside its switch on that
    // thread. It gets the rate being applied, without waiting for the change.
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    std::atomic<int> switches{0};
    std::atomic<ULONGLONG> changeMs{0};
    ASIOSampleRate seen = 0;
    ASIOError answer = ASE_HWMalfunction;
    // Made in the switch on the streaming thread, waited for on this one.
    std::atomic<HANDLE> changer{nullptr};
    struct RateJob {
        IASIO* driver;
        std::atomic<ULONGLONG>* ms;
    } job{Driver, &changeMs};
    Host->OnSwitch = [&](LONG) {
        if (++switches != 20)
            return;
        changer.store(CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* job = static_cast<RateJob*>(p);
                ULONGLONG begin = GetTickCount64();
                DWORD result = DWORD(job->driver->setSampleRate(96000));
                job->ms->store(GetTickCount64() - begin);
                return result;
            },
            &job, 0, nullptr));
        Sleep(20);
        answer = Driver->getSampleRate(&seen);
    };
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(300);
    HANDLE thread = changer.load();
    ASSERT_NE(thread, nullptr);
    ASSERT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
    DWORD result = 1;
    GetExitCodeThread(thread, &result);
    CloseHandle(thread);
    EXPECT_EQ(LONG(result), ASE_OK);
    EXPECT_EQ(answer, ASE_OK);
    EXPECT_EQ(seen, 96000);
    EXPECT_LT(changeMs.load(), 1000u) << "the change did not wait for the cut-off";
    EXPECT_EQ(Rate(Driver), 96000);
    Host->OnSwitch = nullptr;
    EXPECT_EQ(Driver->stop(), ASE_OK);
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);
    EXPECT_EQ(Dispose(), ASE_OK);
}

TEST_F(AsioRatesTest, ANegativeOrUnknownIoFormatTypeIsRefusedAndNotStored)
{
    PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    for (ASIOIoFormatType type : {ASIOIoFormatType(-1), ASIOIoFormatType(-2147483647 - 1), ASIOIoFormatType(2)}) {
        SCOPED_TRACE(type);
        ASIOIoFormat f = Format(type);
        EXPECT_EQ(Driver->future(kAsioSetIoFormat, &f), ASE_InvalidParameter);
        EXPECT_EQ(Driver->future(kAsioCanDoIoFormat, &f), ASE_InvalidParameter);
        ASIOIoFormat read = Format(type);
        ASSERT_EQ(Driver->future(kAsioGetIoFormat, &read), ASE_SUCCESS);
        EXPECT_EQ(read.FormatType, kASIOPCMFormat) << "nothing stored";
    }
    ASIOChannelInfo info{};
    info.isInput = ASIOTrue;
    ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
    EXPECT_GE(info.type, 0) << "the sample type still fits";
}

TEST_F(AsioRatesTest, ARunningChangeTheDeviceRefusesLeavesTheStreamStoppedAndTheRateAsItWas)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASSERT_EQ(CreateAll(), ASE_OK);
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(300);
    portcls::FailNext(portcls::Fault::UnregisterSubdevice);
    EXPECT_EQ(Driver->setSampleRate(96000), ASE_NotPresent);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    EXPECT_EQ(StoredRate(), 48000u);
    EXPECT_EQ(Rate(Driver), 48000);
    uint64_t switches = Host->Stats().Switches;
    Wait(200);
    EXPECT_EQ(Host->Stats().Switches, switches) << "stopped";
    EXPECT_EQ(Driver->start(), ASE_NotPresent);
    EXPECT_EQ(ClockRate(device), 48000u);
    EXPECT_EQ(Dispose(), ASE_OK) << "prepared";
}

TEST_F(AsioRatesTest, DsdModeFromTheFormatSelectorsToARunningStream)
{
    PluggedDevice& device = PlugDevice(Fenlow2x2);
    ASSERT_NE(Init(), nullptr);
    ASIOIoFormat pcm = Format(kASIOPCMFormat);
    ASIOIoFormat dsd = Format(kASIODSDFormat);
    ASIOIoFormat other = Format(2);
    EXPECT_EQ(Driver->future(kAsioCanDoIoFormat, &pcm), ASE_SUCCESS);
    EXPECT_EQ(Driver->future(kAsioCanDoIoFormat, &dsd), ASE_SUCCESS);
    EXPECT_EQ(Driver->future(kAsioCanDoIoFormat, &other), ASE_InvalidParameter);
    EXPECT_EQ(Driver->future(kAsioSetIoFormat, &other), ASE_InvalidParameter);

    dsd.future[10] = 'k';
    ASSERT_EQ(Driver->future(kAsioSetIoFormat, &dsd), ASE_SUCCESS);
    ASIOIoFormat read = Format(kASIOPCMFormat);
    ASSERT_EQ(Driver->future(kAsioGetIoFormat, &read), ASE_SUCCESS);
    EXPECT_EQ(std::memcmp(&read, &dsd, sizeof read), 0) << "the whole record";

    EXPECT_EQ(Driver->canSampleRate(3072000), ASE_OK);
    EXPECT_EQ(Driver->canSampleRate(2822400), ASE_NoClock);
    EXPECT_EQ(Driver->canSampleRate(96000), ASE_NoClock);
    ASSERT_EQ(Driver->setSampleRate(3072000), ASE_OK);
    EXPECT_EQ(ClockRate(device), 96000u);
    EXPECT_EQ(StoredRate(), 3072000u);
    LONG min = 0, max = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(Driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 8192) << "256 device frames of 32 one-bit samples";
    ASIOChannelInfo info{};
    info.channel = 0;
    info.isInput = ASIOFalse;
    ASSERT_EQ(Driver->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.type, ASIOSTDSDInt8MSB1);

    EXPECT_EQ(CreateAll(8200), ASE_InvalidParameter) << "no whole device frames";
    ASSERT_EQ(CreateAll(8192), ASE_OK);
    const auto* bytes = static_cast<const uint8_t*>(Infos[0].buffers[0]);
    EXPECT_EQ(std::count(bytes, bytes + 1024, uint8_t(0x96)), 1024) << "DSD silence";
    ASSERT_EQ(Driver->start(), ASE_OK);
    Wait(200);
    EXPECT_EQ(device.Device->StreamMode(RenderInterface), 1u) << "native DSD";
    ASSERT_EQ(Driver->stop(), ASE_OK);
    // Read once the start has learnt the controller's read-ahead, as the
    // PCM figures below are.
    LONG dsdInput = 0, dsdOutput = 0;
    ASSERT_EQ(Driver->getLatencies(&dsdInput, &dsdOutput), ASE_OK);
    EXPECT_GE(Host->Stats().Switches, 70u);
    EXPECT_EQ(Host->Stats().ResetRequests, 0u);

    // Back to PCM while the buffers exist: the host must make them again.
    ASSERT_EQ(Driver->future(kAsioSetIoFormat, &pcm), ASE_SUCCESS);
    EXPECT_EQ(Host->Stats().ResetRequests, 1u);
    EXPECT_EQ(Dispose(), ASE_OK);
    ASSERT_EQ(Driver->setSampleRate(96000), ASE_OK);
    ASSERT_EQ(Driver->getBufferSize(&min, &max, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 256);
    // The same 256 device frames at 96 kHz in PCM: a DSD host's latencies
    // count 32 one-bit samples per frame, as its buffer size does.
    LONG pcmInput = 0, pcmOutput = 0;
    ASSERT_EQ(Driver->getLatencies(&pcmInput, &pcmOutput), ASE_OK);
    EXPECT_GT(pcmInput, 256);
    EXPECT_EQ(dsdInput, 32 * pcmInput);
    EXPECT_EQ(dsdOutput, 32 * pcmOutput);
}

TEST_F(AsioRatesTest, ADeviceWithoutDsdKeepsPcm)
{
    PlugDevice(Fenlow2x2Low);
    ASSERT_NE(Init(), nullptr);
    ASIOIoFormat dsd = Format(kASIODSDFormat);
    EXPECT_EQ(Driver->future(kAsioCanDoIoFormat, &dsd), ASE_InvalidParameter);
    EXPECT_EQ(Driver->future(kAsioSetIoFormat, &dsd), ASE_InvalidParameter);
    ASIOIoFormat read = Format(kASIODSDFormat);
    ASSERT_EQ(Driver->future(kAsioGetIoFormat, &read), ASE_SUCCESS);
    EXPECT_EQ(read.FormatType, kASIOPCMFormat) << "nothing stored";
    EXPECT_EQ(Driver->canSampleRate(3072000), ASE_NoClock);
}

}  // namespace
}  // namespace asiodrivertest
