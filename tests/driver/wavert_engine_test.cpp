// The WaveRT filter end to end: the driver image on a simulated device, the
// port class driver's WaveRT port with its filters and pins, and the
// simulated audio engine (sim/audioengine.h) in a process of its own, all on
// the virtual clock. What the engine saw is read from its stats, what the
// device received from its own record, what is left over from the pool, the
// port's counters and the memory manager.
//
// The engine's data path reaches the WaveRT buffers through the route
// objects of the streaming engine. Until they are wired, the device plays
// silence and the stream's position stands still: the checks of moving
// audio skip themselves, saying so, when the stream never saw a data access.
#include <cctype>
#include <ostream>
#include <string>

#include "engine_fixture.h"
#include "io/mapping.h"
#include "ob/process.h"
#include "portcls/portclsmgr.h"
#include "sim/audioengine.h"
#include "win32/win32.h"
#include "usb/filterdesc.h"

namespace {

using namespace enginetest;

constexpr ULONG PcCreatorTag = POOL_TAG('P', 'c', 'C', 'r');
const std::u16string Reference = u"{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}";

class WaveRTEngineTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        portcls::ClearFaults();
        portcls::OfferDrmPort(true);
        portcls::ClearDrmForwards();
    }

    void TearDown() override
    {
        Engine.reset();
        portcls::ClearFaults();
        EngineTest::TearDown();
    }

    // The device started and an engine with its filter open on the device's
    // interface of the direction.
    void StartWithEngine(const char* profile, bool capture = false)
    {
        ASSERT_NO_FATAL_FAILURE(Start(profile));
        std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(capture);
        ASSERT_EQ(1u, links.size());
        Engine = std::make_unique<sim::AudioEngine>();
        ASSERT_EQ(STATUS_SUCCESS, Engine->OpenFilter(links[0]));
    }

    // Whether the engine's data path reached the stream since the last run.
    static bool RouteWired() { return trace::Contains("first data access"); }

    NTSTATUS ComponentId(ULONG verb, ULONG size, KSCOMPONENTID* id)
    {
        KSPROPERTY p{};
        p.Set = KSPROPSETID_General;
        p.Id = KSPROPERTY_GENERAL_COMPONENTID;
        p.Flags = verb;
        std::vector<uint8_t> value(size + 8);
        ULONG returned = 0;
        NTSTATUS status = Engine->FilterProperty(&p, sizeof(p), size ? value.data() : nullptr, size, &returned);
        if (id && NT_SUCCESS(status) && returned >= sizeof(*id))
            memcpy(id, value.data(), sizeof(*id));
        return status;
    }

    void ExpectNothingLeft()
    {
        portcls::Counters c = portcls::GetCounters();
        EXPECT_EQ(0u, c.LivePins);
        EXPECT_EQ(0u, c.LiveFilters);
        EXPECT_EQ(0u, c.LivePageAllocations);
        EXPECT_EQ(0u, c.LivePageMappings);
        EXPECT_EQ(0u, c.LeakedPageAllocations - LeakedBefore);
        if (Engine) {
            EXPECT_EQ(0u, mm::LiveUserMappings(Engine->Process()));
        }
    }

    std::unique_ptr<sim::AudioEngine> Engine;
    uint64_t LeakedBefore = portcls::GetCounters().LeakedPageAllocations;
};

TEST_F(WaveRTEngineTest, RenderPinRunsThroughTheStatesAndTheDeviceHearsTheStream)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    sim::AudioEngineOptions options;
    options.BufferMs = 10;
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(options));

    // The intersection's format: the device range's channels, its widest
    // samples and the fixed rate.
    const WAVEFORMATEX& wave = Engine->Format();
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, wave.wFormatTag);
    EXPECT_EQ(2, wave.nChannels);
    EXPECT_EQ(44100u, wave.nSamplesPerSec);
    EXPECT_EQ(wave.nChannels * wave.wBitsPerSample / 8, wave.nBlockAlign);
    EXPECT_EQ(441u * wave.nBlockAlign, Engine->BufferBytes());
    ASSERT_NE(nullptr, Engine->Buffer());
    EXPECT_EQ(Engine->Process(), mm::ProcessOfUserAddress(Engine->Buffer()));
    EXPECT_EQ(1u, portcls::GetCounters().LivePins);

    KSSTATE state = KSSTATE_RUN;
    ASSERT_EQ(STATUS_SUCCESS, Engine->GetState(&state));
    EXPECT_EQ(KSSTATE_STOP, state);
    EXPECT_FALSE(Device->Render(FenlowRender).has_value() && Device->Render(FenlowRender)->packets > 0)
        << "the device streams from PAUSE on, not before";

    ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
    ASSERT_EQ(STATUS_SUCCESS, Engine->GetState(&state));
    EXPECT_EQ(KSSTATE_RUN, state);
    // From PAUSE on the device streams both directions.
    EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowCaptureInterface));
    SleepMs(200);
    Device->AdvanceTo(NowHns());
    std::optional<sim::usb::RenderStats> played = Device->Render(FenlowRender);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(played->framesReceived, 44100u * 150 / 1000);
    sim::AudioEngineStats stats = Engine->Stats();
    EXPECT_GT(stats.Wakeups, 0u);
    EXPECT_EQ(0u, stats.PositionErrors);
    EXPECT_GE(stats.BytesWritten, 4u * 44u * wave.nBlockAlign);

    ASSERT_EQ(STATUS_SUCCESS, Engine->Stop());
    ASSERT_EQ(STATUS_SUCCESS, Engine->GetState(&state));
    EXPECT_EQ(KSSTATE_STOP, state);
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowCaptureInterface));

    bool wired = RouteWired();
    if (!wired) {
        // Without the route the device plays silence and nothing moves.
        EXPECT_EQ(0u, played->patternFrames);
        EXPECT_EQ(played->framesReceived, played->silentFrames);
        EXPECT_EQ(0u, stats.PositionBytes);
    }
    Engine->Close();
    ExpectNothingLeft();
    if (!wired)
        GTEST_SKIP() << "no WaveRT render route is wired: position progress and the counter pattern are not checked";

    // The counter the engine wrote ahead of the position reaches the device
    // in order; the position moved at the device's rate and woke the engine
    // twice a buffer.
    EXPECT_GT(stats.PositionBytes, 150u * 44u * wave.nBlockAlign);
    EXPECT_GT(stats.Events, 25u);
    EXPECT_EQ(0u, stats.EventTimeouts);
    EXPECT_EQ(0u, stats.Underruns);
    EXPECT_GT(played->patternFrames, 44100u * 150 / 1000);
    EXPECT_LE(played->patternBreaks, 1u);
}

// Devices whose clocks the host cannot freely choose: a selector over a
// 44.1 and a 48 kHz clock, a clock fixed at 48 kHz behind a 1.0 MIDI
// function, and a read-only selector on its 48 kHz clock. The format the
// engine negotiates is one the device streams, and the stream runs.
struct OddClockDevice {
    const char* Profile;
    uint8_t RenderInterface;
};
void PrintTo(const OddClockDevice& d, std::ostream* os) { *os << d.Profile; }
class OddClockTest : public WaveRTEngineTest, public ::testing::WithParamInterface<OddClockDevice> {};

TEST_P(OddClockTest, TheNegotiatedFormatOpensAndPlays)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine(GetParam().Profile));
    sim::AudioEngineOptions options;
    options.BufferMs = 10;
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(options));
    ULONG rate = Engine->Format().nSamplesPerSec;
    ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
    SleepMs(100);
    Device->AdvanceTo(NowHns());
    std::optional<sim::usb::RenderStats> played = Device->Render(FenlowRender);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(played->framesReceived, rate * 50 / 1000);
    EXPECT_EQ(std::optional<uint32_t>(rate), Device->StreamRate(GetParam().RenderInterface));
    ASSERT_EQ(STATUS_SUCCESS, Engine->Stop());
    Engine->Close();
    ExpectNothingLeft();
}

INSTANTIATE_TEST_SUITE_P(Profiles, OddClockTest,
                         ::testing::Values(OddClockDevice{"generic-uac2-hs-clock-selector", 1},
                                           OddClockDevice{"generic-uac2-hs-after-midi", 3},
                                           OddClockDevice{"generic-uac2-hs-readonly-selector-split", 1}),
                         [](const ::testing::TestParamInfo<OddClockDevice>& info) {
                             std::string name;
                             for (const char* c = info.param.Profile; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

// The device whose render packets carry a length prefix is sent copies of
// the transfers. With a capture interface the WaveRT stream is paced by
// capture and its frames are written into transfers already in flight:
// the copies must carry them too, not the silence of the submission.
TEST_F(WaveRTEngineTest, ALengthPrefixedDeviceHearsTheStreamPacedByCapture)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("quirk-3a7c-0c9e"));
    sim::AudioEngineOptions options;
    options.BufferMs = 10;
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(options));
    ULONG rate = Engine->Format().nSamplesPerSec;
    ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
    SleepMs(300);
    Device->AdvanceTo(NowHns());
    std::optional<sim::usb::RenderStats> played = Device->Render(FenlowRender);
    ASSERT_TRUE(played.has_value());
    EXPECT_GT(played->framesReceived, rate * 250 / 1000);
    EXPECT_GT(played->patternFrames, rate * 200 / 1000);
    EXPECT_LE(played->patternBreaks, 1u);
    EXPECT_EQ(0u, played->misalignedPackets + played->oversizePackets);
    ASSERT_EQ(STATUS_SUCCESS, Engine->Stop());
    Engine->Close();
    ExpectNothingLeft();
}

TEST_F(WaveRTEngineTest, CapturePinReadsWhatTheDeviceRecords)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91", true));
    sim::AudioEngineOptions options;
    options.Capture = true;
    options.NotificationCount = 0;      // the engine polls the position
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(options));
    ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
    SleepMs(100);
    EXPECT_GT(Device->Capture(FenlowCapture)->framesProduced, 44100u * 80 / 1000);
    KSAUDIO_POSITION position{};
    EXPECT_EQ(STATUS_SUCCESS, Engine->GetPosition(&position));
    EXPECT_EQ(position.PlayOffset, position.WriteOffset);
    EXPECT_LT(position.PlayOffset, Engine->BufferBytes());
    sim::AudioEngineStats stats = Engine->Stats();
    EXPECT_GE(stats.PositionReads, 90u);
    EXPECT_EQ(0u, stats.PositionErrors);
    ASSERT_EQ(STATUS_SUCCESS, Engine->Stop());
    Engine->Close();
    ExpectNothingLeft();
    if (!RouteWired())
        GTEST_SKIP() << "no WaveRT capture route is wired: the captured counter is not checked";
    EXPECT_GT(stats.PositionBytes, 0u);
    EXPECT_GT(stats.PatternFrames, 44100u * 50 / 1000);
    EXPECT_LE(stats.PatternBreaks, 1u);
}

// A capture buffer that is no whole number of frames: the engine takes the
// size granted and reads a frame that meets the buffer's end on at its
// start. The device's counter arrives unbroken, pass after pass, and the
// position moves by every byte lent, so the engine reads each frame once.
TEST_F(WaveRTEngineTest, CaptureIntoABufferOfNoWholeFramesKeepsEveryFrameOnItsGrid)
{
    constexpr ULONG RunMs = 300;    // 30 passes of a 10 ms buffer
    for (ULONG extra : {0u, 2u, 4u, 6u}) {
        SCOPED_TRACE(testing::Message() << extra << " bytes beyond whole frames");
        ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91", true));
        sim::AudioEngineOptions options;
        options.Capture = true;
        options.NotificationCount = 0;
        options.BufferExtraBytes = extra;
        ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(options));
        ULONG frame = Engine->Format().nBlockAlign;
        ASSERT_EQ(8u, frame);
        ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
        SleepMs(RunMs);
        sim::AudioEngineStats stats = Engine->Stats();
        ASSERT_EQ(STATUS_SUCCESS, Engine->Stop());
        Engine->Close();
        ExpectNothingLeft();
        EXPECT_EQ(0u, stats.PositionErrors);
        EXPECT_EQ(0u, stats.Overruns);
        EXPECT_EQ(0u, stats.PatternBreaks);
        EXPECT_GT(stats.PatternFrames, 44100u * (RunMs - 50) / 1000);
        // Every call lends whole frames: a position that left out the bytes
        // of a frame split at the buffer's end would lag the data, and leave
        // the frame grid, by those bytes at each pass.
        EXPECT_EQ(0u, stats.PositionBytes % frame) << stats.PositionBytes;
        TearDown();
        SetUp();
    }
}

TEST_F(WaveRTEngineTest, FilterAnswersTheComponentIdOnlyAtItsExactSize)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    KSCOMPONENTID id{};
    ASSERT_EQ(STATUS_SUCCESS, ComponentId(KSPROPERTY_TYPE_GET, sizeof(KSCOMPONENTID), &id));
    const GUID manufacturer = {0xD5A47FA8, 0x6D98, 0x11D1, {0xA2, 0x1A, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
    const GUID product = {0x9C41E6D2, 0x7B08, 0x4A3F, {0xB6, 0xE5, 0x2D, 0x90, 0xC7, 0x3F, 0x1A, 0x48}};
    const GUID name = {0x3F8D2B6A, 0xE415, 0x4C97, {0x9A, 0x02, 0x6B, 0x5E, 0x1D, 0x7C, 0x84, 0xF3}};
    EXPECT_TRUE(IsEqualGUID(manufacturer, id.Manufacturer));
    EXPECT_TRUE(IsEqualGUID(product, id.Product));
    EXPECT_TRUE(IsEqualGUID(GUID_NULL, id.Component));
    EXPECT_TRUE(IsEqualGUID(name, id.Name));
    EXPECT_EQ(1u, id.Version);
    EXPECT_EQ(0u, id.Revision);

    struct Row {
        ULONG Verb;
        ULONG Size;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {KSPROPERTY_TYPE_GET, 0, STATUS_INVALID_PARAMETER},
        {KSPROPERTY_TYPE_GET, 71, STATUS_INVALID_PARAMETER},
        {KSPROPERTY_TYPE_GET, 73, STATUS_INVALID_PARAMETER},
        // The table's item offers no SET: the port refuses it.
        {KSPROPERTY_TYPE_SET, 72, STATUS_INVALID_DEVICE_REQUEST},
        {KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "verb " << row.Verb << " size " << row.Size);
        EXPECT_EQ(row.Status, ComponentId(row.Verb, row.Size, nullptr));
    }
}

TEST_F(WaveRTEngineTest, FilterListsThePinsRangesAndModes)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    ULONG pins = 0;
    KSPROPERTY count{};
    count.Set = KSPROPSETID_Pin;
    count.Id = KSPROPERTY_PIN_CTYPES;
    count.Flags = KSPROPERTY_TYPE_GET;
    ASSERT_EQ(STATUS_SUCCESS, Engine->FilterProperty(&count, sizeof(count), &pins, sizeof(pins), nullptr));
    EXPECT_EQ(4u, pins);    // IT 1, OT 3, IT 4, OT 6

    // The render pin's ranges: one per usable alternate setting at the
    // fixed rate, the attribute list not among them.
    KSP_PIN request{};
    request.Property.Set = KSPROPSETID_Pin;
    request.Property.Id = KSPROPERTY_PIN_DATARANGES;
    request.Property.Flags = KSPROPERTY_TYPE_GET;
    request.PinId = 0;
    std::vector<uint8_t> value(1024);
    ULONG returned = 0;
    ASSERT_EQ(STATUS_SUCCESS, Engine->FilterProperty(&request, sizeof(request), value.data(), ULONG(value.size()),
                                                     &returned));
    KSMULTIPLE_ITEM item;
    memcpy(&item, value.data(), sizeof(item));
    EXPECT_EQ(returned, item.Size);
    ASSERT_GE(item.Count, 1u);
    KSDATARANGE_AUDIO first;
    memcpy(&first, value.data() + sizeof(KSMULTIPLE_ITEM), sizeof(first));
    EXPECT_EQ(88u, first.DataRange.FormatSize);
    EXPECT_EQ(2u, first.MaximumChannels);
    EXPECT_EQ(44100u, first.MinimumSampleFrequency);
    EXPECT_EQ(44100u, first.MaximumSampleFrequency);

    // Signal-processing modes: the raw mode on streaming pins, none on bridges.
    struct Row {
        ULONG Pin;
        NTSTATUS Status;
    };
    for (const Row& row : {Row{0, STATUS_SUCCESS}, Row{3, STATUS_SUCCESS}, Row{1, STATUS_NOT_SUPPORTED}}) {
        SCOPED_TRACE(row.Pin);
        KSP_PIN modes{};
        modes.Property.Set = KSPROPSETID_AudioSignalProcessing;
        modes.Property.Id = KSPROPERTY_AUDIOSIGNALPROCESSING_MODES;
        modes.Property.Flags = KSPROPERTY_TYPE_GET;
        modes.PinId = row.Pin;
        struct {
            KSMULTIPLE_ITEM Item;
            GUID Modes[4];
        } reply{};
        EXPECT_EQ(row.Status, Engine->FilterProperty(&modes, sizeof(modes), &reply, sizeof(reply), &returned));
        if (row.Status == STATUS_SUCCESS) {
            EXPECT_EQ(1u, reply.Item.Count);
            EXPECT_TRUE(IsEqualGUID(AUDIO_SIGNALPROCESSINGMODE_RAW, reply.Modes[0]));
        }
    }

    // The stream has no hardware registers and reports its latency.
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));
    KSRTAUDIO_HWREGISTER_PROPERTY reg{};
    reg.Property.Set = KSPROPSETID_RtAudio;
    reg.Property.Id = KSPROPERTY_RTAUDIO_POSITIONREGISTER;
    reg.Property.Flags = KSPROPERTY_TYPE_GET;
    KSRTAUDIO_HWREGISTER hw{};
    EXPECT_EQ(STATUS_NOT_IMPLEMENTED, Engine->PinProperty(&reg, sizeof(reg), &hw, sizeof(hw), nullptr));
    KSPROPERTY latency{};
    latency.Set = KSPROPSETID_RtAudio;
    latency.Id = KSPROPERTY_RTAUDIO_HWLATENCY;
    latency.Flags = KSPROPERTY_TYPE_GET;
    KSRTAUDIO_HWLATENCY l{};
    ASSERT_EQ(STATUS_SUCCESS, Engine->PinProperty(&latency, sizeof(latency), &l, sizeof(l), nullptr));
    EXPECT_EQ(32u, l.FifoSize);
    EXPECT_EQ(0u, l.ChipsetDelay);
    EXPECT_EQ(4u, l.CodecDelay);
}

// Pin creates carry the client's bytes: every malformed one is refused
// before the miniport sees it.
TEST_F(WaveRTEngineTest, MalformedPinCreatesAreRefused)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    struct Create {
        KSPIN_CONNECT Connect;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE Format;
        uint64_t After[4];
    };
    auto good = [] {
        Create c{};
        c.Connect.Interface.Set = KSINTERFACESETID_Standard;
        c.Connect.Interface.Id = KSINTERFACE_STANDARD_LOOPED_STREAMING;
        c.Connect.Medium.Set = KSMEDIUMSETID_Standard;
        c.Connect.PinId = 0;
        c.Format.DataFormat.FormatSize = sizeof(c.Format);
        c.Format.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        c.Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        c.Format.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_WAVEFORMATEX;
        WAVEFORMATEX& w = c.Format.WaveFormatExt.Format;
        w.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        w.nChannels = 2;
        w.nSamplesPerSec = 44100;
        w.wBitsPerSample = 32;
        w.nBlockAlign = 8;
        w.nAvgBytesPerSec = 8 * 44100;
        w.cbSize = 22;
        c.Format.WaveFormatExt.Samples.wValidBitsPerSample = 32;
        c.Format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
        return c;
    };
    struct Row {
        const char* What;
        void (*Change)(Create&);
        size_t Bytes;       // of the create parameters sent
        NTSTATUS Status;
    };
    const size_t whole = sizeof(KSPIN_CONNECT) + sizeof(KSDATAFORMAT_WAVEFORMATEXTENSIBLE);
    const Row rows[] = {
        {"parameters too short for a format", [](Create&) {}, sizeof(KSPIN_CONNECT) + 32, STATUS_INVALID_BUFFER_SIZE},
        {"a format larger than what was sent", [](Create&) {}, whole - 8, STATUS_INVALID_BUFFER_SIZE},
        {"a pin the filter does not have", [](Create& c) { c.Connect.PinId = 9; }, whole, STATUS_INVALID_PARAMETER},
        {"a bridge pin", [](Create& c) { c.Connect.PinId = 1; }, whole, STATUS_INVALID_DEVICE_REQUEST},
        {"another interface", [](Create& c) { c.Connect.Interface.Id = KSINTERFACE_STANDARD_STREAMING; }, whole,
         STATUS_NO_MATCH},
        {"a pin to connect to", [](Create& c) { c.Connect.PinToHandle = reinterpret_cast<HANDLE>(4); }, whole,
         STATUS_NO_MATCH},
        {"attributes announced but missing",
         [](Create& c) { c.Format.DataFormat.Flags = KSDATAFORMAT_ATTRIBUTES; }, whole, STATUS_INVALID_PARAMETER},
        {"fields that disagree", [](Create& c) { c.Format.WaveFormatExt.Format.nAvgBytesPerSec = 1; }, whole,
         STATUS_NO_MATCH},
        {"a float format the ranges do not offer",
         [](Create& c) {
             c.Format.DataFormat.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
             c.Format.WaveFormatExt.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
         },
         whole, STATUS_NO_MATCH},
        {"the good one", [](Create&) {}, whole, STATUS_SUCCESS},
    };
    win32::ProcessScope scope(Engine->Process());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        Create c = good();
        row.Change(c);
        std::u16string name = KSSTRING_Pin;
        name += u'\\';
        name.append(reinterpret_cast<const char16_t*>(&c), row.Bytes / 2);
        HANDLE pin = nullptr;
        EXPECT_EQ(row.Status, io::CreateFileRelative(Engine->FilterHandle(), name, io::CreateOptions{}, &pin));
        if (pin)
            io::CloseHandle(pin);
    }
    EXPECT_EQ(0u, portcls::GetCounters().LivePins);
}

TEST_F(WaveRTEngineTest, PinCreationChecksTheFormatAndTheInstanceCount)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    struct Row {
        const char* What;
        ULONG Channels, Bits, Rate;
        NTSTATUS Status;
    };
    const Row rows[] = {
        {"mono is never offered", 1, 0, 0, STATUS_NO_MATCH},
        {"another rate than the fixed one", 0, 0, 48000, STATUS_NO_MATCH},
        {"a sample size no range has", 0, 20, 0, STATUS_NO_MATCH},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        sim::AudioEngineOptions options;
        options.Channels = row.Channels;
        options.BitsPerSample = row.Bits;
        options.Rate = row.Rate;
        EXPECT_EQ(row.Status, Engine->CreatePin(options));
        EXPECT_FALSE(Engine->HasPin());
    }
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));

    // A second engine gets the same pin neither on its own filter nor ...
    sim::AudioEngine second("second.exe");
    ASSERT_EQ(STATUS_SUCCESS, second.OpenFilter(Engine->Interface()));
    EXPECT_EQ(STATUS_DEVICE_BUSY, second.CreatePin(sim::AudioEngineOptions{}));
    // ... and once the first pin is gone, it does.
    Engine->Close();
    EXPECT_EQ(STATUS_SUCCESS, second.CreatePin(sim::AudioEngineOptions{}));
    second.Close();
    ExpectNothingLeft();
}

TEST_F(WaveRTEngineTest, BufferMemoryThatCannotBeHadFailsTheRequestAndKeepsNothing)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    for (portcls::Fault fault : {portcls::Fault::AllocatePagesForMdl, portcls::Fault::MapAllocatedPages}) {
        portcls::FailNext(fault);
        EXPECT_EQ(STATUS_UNSUCCESSFUL, Engine->CreatePin(sim::AudioEngineOptions{}));
        EXPECT_FALSE(Engine->HasPin());
        EXPECT_EQ(0u, portcls::GetCounters().LivePageAllocations);
        EXPECT_EQ(0u, portcls::GetCounters().LivePins);
    }
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));
    Engine->Close();
    ExpectNothingLeft();
}

TEST_F(WaveRTEngineTest, ProtectedContentGoesToTheDataPipe)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));
    KSPROPERTY p{};
    p.Set = KSPROPSETID_DrmAudioStream;
    p.Id = KSPROPERTY_DRMAUDIOSTREAM_CONTENTID;
    p.Flags = KSPROPERTY_TYPE_SET;
    KSDRMAUDIOSTREAM_CONTENTID content{7, {TRUE, 0, FALSE}};
    EXPECT_EQ(STATUS_SUCCESS, Engine->PinProperty(&p, sizeof(p), &content, sizeof(content), nullptr));
    std::vector<portcls::DrmForwardRecord> forwards = portcls::DrmForwards();
    ASSERT_EQ(1u, forwards.size());
    EXPECT_EQ(7u, forwards[0].ContentId);
    EXPECT_NE(nullptr, forwards[0].DeviceObject);
    EXPECT_NE(nullptr, forwards[0].Context);
    Engine->Close();

    // A port without content forwarding: the stream still plays.
    TearDown();
    SetUp();
    portcls::OfferDrmPort(false);
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, Engine->PinProperty(&p, sizeof(p), &content, sizeof(content), nullptr));
    EXPECT_EQ(STATUS_SUCCESS, Engine->Start());
    EXPECT_EQ(STATUS_SUCCESS, Engine->Stop());
    Engine->Close();
    portcls::OfferDrmPort(true);
}

TEST_F(WaveRTEngineTest, RateChangeWhileRunningTearsTheStreamDownAndBringsTheFilterBack)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    EXPECT_NE(std::u16string::npos, Engine->Interface().find(Reference + u"_44100"));
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));
    ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
    SleepMs(50);

    ASSERT_EQ(STATUS_SUCCESS, Adapter()->SetSampleRate(96000));
    // The miniport stopped and closed the adapter's streams at once.
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    EXPECT_EQ(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowCaptureInterface));
    // The engine heard its interface go and let go of the filter.
    ASSERT_TRUE(Engine->WaitForDeviceGone(1000));
    EXPECT_TRUE(Engine->Stats().DeviceGone);
    EXPECT_FALSE(Engine->HasPin());
    ExpectNothingLeft();
    // The old miniport is gone: the adapter and the new miniport are left.
    EXPECT_EQ(2u, pool::LiveBlocks(PcCreatorTag));

    // The subdevice is back under the new rate's name and streams again.
    std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(false);
    ASSERT_EQ(1u, links.size());
    EXPECT_NE(std::u16string::npos, links[0].find(Reference + u"_96000"));
    sim::AudioEngine next("next.exe");
    ASSERT_EQ(STATUS_SUCCESS, next.OpenFilter(links[0]));
    ASSERT_EQ(STATUS_SUCCESS, next.CreatePin(sim::AudioEngineOptions{}));
    EXPECT_EQ(96000u, next.Format().nSamplesPerSec);
    ASSERT_EQ(STATUS_SUCCESS, next.Start());
    SleepMs(20);
    EXPECT_NE(std::optional<uint8_t>(0), Device->CurrentAlternate(FenlowRenderInterface));
    ASSERT_EQ(STATUS_SUCCESS, next.Stop());
    next.Close();
    ExpectNothingLeft();
}

TEST_F(WaveRTEngineTest, SurpriseRemovalWithARunningStreamLeavesNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(StartWithEngine("fenlow-0c91"));
    uint64_t mark = pool::NextSequence();
    ASSERT_EQ(STATUS_SUCCESS, Engine->CreatePin(sim::AudioEngineOptions{}));
    ASSERT_EQ(STATUS_SUCCESS, Engine->Start());
    SleepMs(50);

    std::u16string instance = Usb->Info().InstanceId;
    uint64_t removals = portcls::GetCounters().Removals;
    ASSERT_EQ(STATUS_SUCCESS, Usb->Unplug());
    ASSERT_TRUE(Engine->WaitForDeviceGone(1000));
    EXPECT_TRUE(Engine->Stats().DeviceGone);
    // With the engine's files closed the removal runs; the bus forgets the
    // device's node once it is over.
    for (int waited = 0; pnp::FindDeviceNode(instance) && waited < 1000; ++waited)
        SleepMs(1);
    ASSERT_EQ(nullptr, pnp::FindDeviceNode(instance));
    ASSERT_EQ(removals + 1, portcls::GetCounters().Removals);
    ExpectNothingLeft();
    // The adapter and the miniport are gone, and nothing the stream made
    // is left (the driver-wide settings stay until the driver unloads).
    EXPECT_EQ(0u, pool::LiveBlocks(PcCreatorTag));
    for (const pool::BlockInfo& b : pool::LiveBlocksSince(mark))
        ADD_FAILURE() << "block of " << b.Size << " bytes left, tag " << std::hex << b.Tag;
    // A new filter finds nothing to open.
    EXPECT_TRUE(sim::AudioEngine::FindInterfaces(false).empty());
}

}  // namespace
