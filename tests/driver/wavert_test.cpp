// The WaveRT miniport against a recording adapter: format intersection,
// stream creation and its refusals, detaching from the device, the
// interfaces it answers, power notifications and the component-id handler.
#include "wavert_fixture.h"

namespace {

using namespace waverttest;

// ---------------------------------------------------------------------------
// Intersection

struct IntersectionRow {
    const char* What;
    ULONG FixedRate;
    KSDATARANGE_AUDIO Device;
    KSDATARANGE_AUDIO Client;
    ULONG Pin;
    ULONG OutputLength;
    NTSTATUS Status;
    // The result, when Status is STATUS_SUCCESS.
    USHORT Channels;
    USHORT Bits;
    ULONG Rate;
    USHORT BlockAlign;
    ULONG ChannelMask;
};

class IntersectionTest : public WaveRTTest {};

TEST_F(IntersectionTest, Table)
{
    const KSDATARANGE_AUDIO stereo24 = AudioRange(2, 24, 24, 44100, 96000);
    const IntersectionRow rows[] = {
        {"8 channels against a stereo range: stereo with its mask", 0, stereo24, AudioRange(8, 16, 32, 8000, 192000),
         RenderPin, 104, STATUS_SUCCESS, 2, 24, 96000, 6, KSAUDIO_SPEAKER_STEREO},
        {"16 to 32 bits against 24 bits: 24 bits, 6 bytes a frame", 0, stereo24, AudioRange(2, 16, 32, 48000, 48000),
         RenderPin, 104, STATUS_SUCCESS, 2, 24, 48000, 6, KSAUDIO_SPEAKER_STEREO},
        {"six channels have no channel mask", 0, AudioRange(6, 16, 16, 44100, 48000), AudioRange(8, 16, 16, 1, 48000),
         CapturePin, 200, STATUS_SUCCESS, 6, 16, 48000, 12, 0},
        {"fixed rate 48000: a client window around it gives 48000", 48000, AudioRange(2, 24, 24, 48000, 48000),
         AudioRange(2, 16, 32, 44100, 96000), RenderPin, 104, STATUS_SUCCESS, 2, 24, 48000, 6,
         KSAUDIO_SPEAKER_STEREO},
        {"fixed rate 48000: exactly 44100 has no match", 48000, AudioRange(2, 24, 24, 48000, 48000),
         AudioRange(2, 16, 32, 44100, 44100), RenderPin, 104, STATUS_NO_MATCH},
        {"mono against a stereo range has no match", 0, stereo24, AudioRange(1, 16, 32, 44100, 96000), RenderPin, 104,
         STATUS_NO_MATCH},
        {"mono against a mono capture range: mono, no mask", 0, AudioRange(1, 16, 16, 48000, 48000),
         AudioRange(1, 16, 32, 8000, 192000), CapturePin, 104, STATUS_SUCCESS, 1, 16, 48000, 2, 0},
        {"a client range without channels", 0, AudioRange(1, 16, 16, 48000, 48000),
         AudioRange(0, 16, 32, 8000, 192000), CapturePin, 104, STATUS_NO_MATCH},
        {"two channels against a six-channel device range", 0, AudioRange(6, 16, 16, 44100, 48000),
         AudioRange(2, 16, 16, 44100, 48000), RenderPin, 104, STATUS_NO_MATCH},
        {"no common rate", 0, stereo24, AudioRange(2, 16, 32, 8000, 22050), RenderPin, 104, STATUS_NO_MATCH},
        {"no common sample size", 0, stereo24, AudioRange(2, 8, 16, 44100, 96000), RenderPin, 104, STATUS_NO_MATCH},
        {"size query", 0, stereo24, AudioRange(2, 16, 32, 44100, 96000), RenderPin, 0, STATUS_BUFFER_OVERFLOW},
        {"100 bytes are too few", 0, stereo24, AudioRange(2, 16, 32, 44100, 96000), RenderPin, 100,
         STATUS_BUFFER_TOO_SMALL},
        {"a pin beyond the filter", 0, stereo24, AudioRange(2, 16, 32, 44100, 96000), 3, 104,
         STATUS_INVALID_PARAMETER},
    };
    for (const IntersectionRow& row : rows) {
        SCOPED_TRACE(row.What);
        Adapter.FixedRate = row.FixedRate;
        SetRanges({row.Device}, {row.Device}, false);
        ASSERT_NO_FATAL_FAILURE(CreateMiniport());
        KSDATARANGE_AUDIO client = row.Client;
        KSDATARANGE_AUDIO mine = row.Device;
        KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
        std::vector<uint8_t> out(row.OutputLength ? row.OutputLength : 1, 0xCC);
        ULONG length = 0;
        NTSTATUS status = Miniport->DataRangeIntersection(row.Pin, &client.DataRange, &mine.DataRange,
                                                          row.OutputLength, row.OutputLength ? out.data() : nullptr,
                                                          &length);
        EXPECT_EQ(row.Status, status);
        if (status == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(104u, length);
        }
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(104u, length);
            memcpy(&result, out.data(), sizeof(result));
            const WAVEFORMATEX& w = result.WaveFormatExt.Format;
            EXPECT_EQ(104u, result.DataFormat.FormatSize);
            EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_TYPE_AUDIO, result.DataFormat.MajorFormat));
            EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SPECIFIER_WAVEFORMATEX, result.DataFormat.Specifier));
            EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, w.wFormatTag);
            EXPECT_EQ(row.Channels, w.nChannels);
            EXPECT_EQ(row.Bits, w.wBitsPerSample);
            EXPECT_EQ(row.Bits, result.WaveFormatExt.Samples.wValidBitsPerSample);
            EXPECT_EQ(row.Rate, w.nSamplesPerSec);
            EXPECT_EQ(row.BlockAlign, w.nBlockAlign);
            EXPECT_EQ(row.BlockAlign * row.Rate, w.nAvgBytesPerSec);
            EXPECT_EQ(22, w.cbSize);
            EXPECT_EQ(row.ChannelMask, result.WaveFormatExt.dwChannelMask);
            EXPECT_TRUE(IsEqualGUID(KSDATAFORMAT_SUBTYPE_PCM, result.WaveFormatExt.SubFormat));
            EXPECT_EQ(row.BlockAlign, result.DataFormat.SampleSize);
        }
        ReleaseStreams();
        Miniport->Release();
        Miniport = nullptr;
        Port->Release();
        Port = nullptr;
        PortStream->Release();
        PortStream = nullptr;
    }
}

TEST_F(IntersectionTest, OutsideRangesAndTheAttributeFlagNeverReachTheResult)
{
    // The last range announces the raw-mode attribute list behind it.
    SetRanges({AudioRange(2, 24, 24, 44100, 96000)}, {AudioRange(2, 24, 24, 44100, 96000)}, true);
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    KSDATARANGE_AUDIO client = AudioRange(2, 16, 32, 44100, 96000);
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ULONG length = 0;
    ASSERT_EQ(STATUS_SUCCESS, Miniport->DataRangeIntersection(RenderPin, &client.DataRange,
                                                              &RenderRanges[0].DataRange, sizeof(result), &result,
                                                              &length));
    // Nothing follows the 104-byte format.
    EXPECT_EQ(0u, result.DataFormat.Flags);

    // A client range without audio limits (a plain 64-byte range, as any
    // process may send) is no match and is not read beyond its size.
    auto* plain = static_cast<KSDATARANGE*>(ExAllocatePool2(POOL_FLAG_NON_PAGED, sizeof(KSDATARANGE), POOL_TAG('T', 'e', 's', 't')));
    *plain = client.DataRange;
    plain->FormatSize = sizeof(KSDATARANGE);
    EXPECT_EQ(STATUS_NO_MATCH, Miniport->DataRangeIntersection(RenderPin, plain, &RenderRanges[0].DataRange,
                                                               sizeof(result), &result, &length));
    ExFreePoolWithTag(plain, POOL_TAG('T', 'e', 's', 't'));

    // DirectSound ranges are not served.
    client.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
    EXPECT_EQ(STATUS_NOT_SUPPORTED, Miniport->DataRangeIntersection(RenderPin, &client.DataRange,
                                                                    &RenderRanges[0].DataRange, sizeof(result),
                                                                    &result, &length));
}

TEST_F(IntersectionTest, TheDeviceClockNarrowsTheRateWindow)
{
    Adapter.ClockLowest = 44100;
    Adapter.ClockHighest = 48000;
    KSDATARANGE_AUDIO client = AudioRange(2, 16, 16, 8000, 192000);
    KSDATARANGE_AUDIO mine = AudioRange(2, 16, 16, 8000, 192000);
    SetRanges({mine}, {mine}, false);
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    KSDATAFORMAT_WAVEFORMATEXTENSIBLE result{};
    ULONG length = 0;
    ASSERT_EQ(STATUS_SUCCESS, Miniport->DataRangeIntersection(CapturePin, &client.DataRange, &mine.DataRange,
                                                              sizeof(result), &result, &length));
    EXPECT_EQ(48000u, result.WaveFormatExt.Format.nSamplesPerSec);
}

// ---------------------------------------------------------------------------
// Identity, description, initialisation

TEST_F(WaveRTTest, InterfacesAnsweredAndRefused)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    struct Row {
        const GUID* Iid;
        bool Offered;
    };
    const Row rows[] = {
        {&IID_IUnknown, true},           {&IID_IMiniport, true},  {&IID_IMiniportWaveRT, true},
        {&IID_IUSBAudioWaveRT, true},    {&IID_IPowerNotify, true}, {&IID_IMiniportAudioSignalProcessing, true},
        {&IID_IPinCount, false},         {&IID_IPortWaveRT, false},
    };
    for (const Row& row : rows) {
        PVOID object = reinterpret_cast<PVOID>(1);
        NTSTATUS status = Miniport->QueryInterface(*row.Iid, &object);
        if (row.Offered) {
            EXPECT_EQ(STATUS_SUCCESS, status);
            ASSERT_NE(nullptr, object);
            static_cast<IUnknown*>(object)->Release();
        } else {
            EXPECT_EQ(STATUS_INVALID_PARAMETER, status);
            EXPECT_EQ(nullptr, object);
        }
    }
}

TEST_F(WaveRTTest, DeviceDescriptionIsFilledAndANullRecordIsOnlyTraced)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    EXPECT_EQ(STATUS_SUCCESS, Miniport->GetDeviceDescription(nullptr));
    EXPECT_TRUE(trace::Contains("no device description record"));
    DEVICE_DESCRIPTION d;
    memset(&d, 0xEE, sizeof(d));
    ASSERT_EQ(STATUS_SUCCESS, Miniport->GetDeviceDescription(&d));
    EXPECT_TRUE(d.Master);
    EXPECT_TRUE(d.ScatterGather);
    EXPECT_TRUE(d.Dma32BitAddresses);
    EXPECT_EQ(PCIBus, d.InterfaceType);
    EXPECT_EQ(0xFFFFFFFFu, d.MaximumLength);
    EXPECT_EQ(0u, d.Version);
}

TEST_F(WaveRTTest, FailedInitGivesTheAdapterAndThePortBack)
{
    Adapter.DescriptorStatus = STATUS_INSUFFICIENT_RESOURCES;
    PUNKNOWN unknown = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, CreateUSBAudioWaveRT(&unknown, GUID_NULL, nullptr, POOL_FLAG_NON_PAGED));
    ASSERT_EQ(STATUS_SUCCESS, unknown->QueryInterface(IID_IUSBAudioWaveRT, reinterpret_cast<PVOID*>(&Miniport)));
    unknown->Release();
    PPORT port = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, PcNewPort(&port, CLSID_PortWaveRT));
    Port = static_cast<PPORTWAVERT>(port);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, Miniport->Init(&Adapter, nullptr, Port));
    EXPECT_EQ(1u, Adapter.Refs);
    EXPECT_EQ(nullptr, Adapter.Registered);
    EXPECT_EQ(1u, Port->AddRef() - 1);
    Port->Release();
    // Nothing to stream on.
    PMINIPORTWAVERTSTREAM stream = nullptr;
    auto format = WaveFormat(2, 16, 48000);
    EXPECT_EQ(STATUS_INVALID_DEVICE_STATE, Miniport->NewStream(&stream, nullptr, RenderPin, FALSE,
                                                               reinterpret_cast<PKSDATAFORMAT>(&format)));
}

// ---------------------------------------------------------------------------
// Streams and the device lock

TEST_F(WaveRTTest, OneStreamPerDirectionAndEachGivesItsDirectionBack)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION render = MakeStream(FALSE, 0);
    ASSERT_NE(nullptr, render);
    PMINIPORTWAVERTSTREAMNOTIFICATION capture = MakeStream(TRUE, 0);
    ASSERT_NE(nullptr, capture);

    auto format = WaveFormat(2, 16, 48000);
    PMINIPORTWAVERTSTREAM second = reinterpret_cast<PMINIPORTWAVERTSTREAM>(1);
    EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES, NewStream(FALSE, &format, &second));
    EXPECT_EQ(nullptr, second);
    EXPECT_TRUE(Adapter.TakeLog().empty()) << "a refused stream asks nothing of the adapter";

    ReleaseStream(render);
    EXPECT_EQ((std::vector<std::string>{"CloseStream 0", "CloseStreams 01"}), Adapter.TakeLog());
    EXPECT_NE(nullptr, MakeStream(FALSE, 0)) << "after the first one went, the direction is free again";
}

TEST_F(WaveRTTest, AFormatTheStreamOrTheAdapterRefusesGivesTheDirectionBack)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    auto adpcm = WaveFormat(2, 16, 48000, KSDATAFORMAT_SUBTYPE_PCM, false);
    adpcm.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_ADPCM;
    PMINIPORTWAVERTSTREAM stream = nullptr;
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, NewStream(FALSE, &adpcm, &stream));
    EXPECT_EQ((std::vector<std::string>{"OpenStreams 010", "CloseStreams 01"}), Adapter.TakeLog());

    Adapter.OpenStreamStatus = STATUS_NO_MATCH;
    auto pcm = WaveFormat(2, 16, 48000);
    EXPECT_EQ(STATUS_NO_MATCH, NewStream(TRUE, &pcm, &stream));
    EXPECT_EQ((std::vector<std::string>{"OpenStreams 100", "OpenStream 1 1 2 16 48000", "CloseStreams 10"}),
              Adapter.TakeLog());

    Adapter.OpenStreamStatus = STATUS_SUCCESS;
    Adapter.OpenStreamsStatus = STATUS_DEVICE_BUSY;
    EXPECT_EQ(STATUS_DEVICE_BUSY, NewStream(TRUE, &pcm, &stream));
    EXPECT_EQ((std::vector<std::string>{"OpenStreams 100"}), Adapter.TakeLog());
    EXPECT_EQ(nullptr, stream);
}

TEST_F(WaveRTTest, DetachUnwindsARunningStreamOnceAndRefusesNewOnes)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION render = MakeStream(FALSE, 4800);
    ASSERT_NO_FATAL_FAILURE(RunUp(render, KSSTATE_RUN));
    EXPECT_EQ((std::vector<std::string>{"StartStream 0 4800"}), Adapter.TakeLog());
    EXPECT_TRUE(Miniport->BeginStreamAccess(FALSE));
    Miniport->EndStreamAccess(FALSE);

    Miniport->DetachDevice();
    EXPECT_EQ((std::vector<std::string>{"StopStream 0", "CloseStream 0", "CloseStreams 01"}), Adapter.TakeLog());
    // The engine finds no stream any more.
    EXPECT_FALSE(Miniport->BeginStreamAccess(FALSE));
    KSAUDIO_POSITION position;
    EXPECT_EQ(STATUS_INVALID_PARAMETER, Miniport->GetStreamPosition(FALSE, &position));

    auto format = WaveFormat(2, 16, 48000);
    PMINIPORTWAVERTSTREAM stream = nullptr;
    EXPECT_EQ(STATUS_DELETE_PENDING, NewStream(TRUE, &format, &stream));
    // The old stream steps down and goes without a second stop or close.
    ReleaseStream(render);
    EXPECT_TRUE(Adapter.TakeLog().empty());
    Miniport->DetachDevice();
    EXPECT_TRUE(Adapter.TakeLog().empty());
}

TEST_F(WaveRTTest, RunAfterDetachRunsWithoutData)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION capture = MakeStream(TRUE, 4800);
    ASSERT_NO_FATAL_FAILURE(RunUp(capture, KSSTATE_PAUSE));
    Miniport->DetachDevice();
    EXPECT_EQ(STATUS_DELETE_PENDING, capture->SetState(KSSTATE_RUN));
    // It counts as running: the only way on is back to PAUSE.
    EXPECT_EQ(STATUS_INVALID_PARAMETER, capture->SetState(KSSTATE_ACQUIRE));
    EXPECT_EQ(STATUS_SUCCESS, capture->SetState(KSSTATE_PAUSE));
    EXPECT_FALSE(Miniport->BeginStreamAccess(TRUE));
}

TEST_F(WaveRTTest, PowerChangesOutsideTheDeviceStatesOrRepeatedChangeNothing)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    ASSERT_NE(nullptr, MakeStream(FALSE, 0));
    PPOWERNOTIFY notify = nullptr;
    ASSERT_EQ(STATUS_SUCCESS, Miniport->QueryInterface(IID_IPowerNotify, reinterpret_cast<PVOID*>(&notify)));
    struct Row {
        ULONG State;
        const char* Trace;
        bool StreamTold;
    };
    const Row rows[] = {
        {1, "power state 1 again", false},
        {0, "power state 0 out of range", false},
        {5, "power state 5 out of range", false},
        {3, "miniport: power state D2", true},
        {3, "power state 3 again", false},
        {1, "miniport: power state D0", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.State);
        trace::Clear();
        POWER_STATE state;
        state.DeviceState = static_cast<DEVICE_POWER_STATE>(row.State);
        notify->PowerChangeNotify(state);
        EXPECT_TRUE(trace::Contains(row.Trace));
        EXPECT_EQ(row.StreamTold, trace::Contains("stream o: power state"));
    }
    notify->Release();
    EXPECT_TRUE(Adapter.TakeLog().empty()) << "power notifications neither stop nor start anything";
}

// ---------------------------------------------------------------------------
// Component id: exactly 72 bytes

TEST(ComponentIdHandlerTest, AnswersOnlyAtItsExactSize)
{
    const PCPROPERTY_ITEM* item = nullptr;
    for (ULONG i = 0; i < FilterAutomationTable.PropertyCount; ++i)
        if (IsEqualGUID(*FilterAutomationTable.Properties[i].Set, KSPROPSETID_General))
            item = &FilterAutomationTable.Properties[i];
    ASSERT_NE(nullptr, item);
    ASSERT_EQ(ComponentIdHandler, item->Handler);

    struct Row {
        ULONG Verb;
        ULONG Size;
        NTSTATUS Status;
        ULONG Returned;
    };
    const Row rows[] = {
        {KSPROPERTY_TYPE_GET, 72, STATUS_SUCCESS, 72},
        {KSPROPERTY_TYPE_GET, 0, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_TYPE_GET, 71, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_TYPE_GET, 73, STATUS_INVALID_PARAMETER, 0},
        {KSPROPERTY_TYPE_BASICSUPPORT, 4, STATUS_SUCCESS, 4},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << "verb " << row.Verb << ", " << row.Size << " bytes");
        std::vector<uint8_t> value(row.Size + 1, 0);
        PCPROPERTY_REQUEST request{};
        request.PropertyItem = item;
        request.Verb = row.Verb;
        request.ValueSize = row.Size;
        request.Value = row.Size ? value.data() : nullptr;
        EXPECT_EQ(row.Status, ComponentIdHandler(&request));
        EXPECT_EQ(row.Returned, request.ValueSize);
        if (row.Verb == KSPROPERTY_TYPE_BASICSUPPORT) {
            ULONG access;
            memcpy(&access, value.data(), sizeof(access));
            EXPECT_EQ(ULONG(KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_BASICSUPPORT), access);
        } else if (row.Status == STATUS_SUCCESS) {
            KSCOMPONENTID id;
            memcpy(&id, value.data(), sizeof(id));
            EXPECT_EQ(0xD5A47FA8u, id.Manufacturer.Data1);
            EXPECT_EQ(1u, id.Version);
            EXPECT_EQ(0, value[72]) << "nothing beyond the record";
        }
    }

    PCPROPERTY_ITEM other = *item;
    other.Id = 1;
    std::vector<uint8_t> value(72);
    PCPROPERTY_REQUEST request{};
    request.PropertyItem = &other;
    request.Verb = KSPROPERTY_TYPE_GET;
    request.ValueSize = 72;
    request.Value = value.data();
    EXPECT_EQ(STATUS_INVALID_DEVICE_REQUEST, ComponentIdHandler(&request));
}

}  // namespace
