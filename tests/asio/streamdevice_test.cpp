// The stream device against the driver image on simulated devices: open,
// ownership, formats, channels and rates of each model (and of a device
// without a model row), the ring rules of the host side on the real rings
// while the kernel leaves them alone (prepared, not started), streaming a
// counter to the device's render record and from its capture, render-only
// pacing, the ring's error flag and a restart, device removal while open,
// and the refusals.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <ksmedia.h>

#include "sim/usb/iso_endpoint.h"
#include "streamdevice.h"
#include "support/usermode_fixture.h"
#include "win32/fileio.h"

namespace {

using namespace usermodetest;

constexpr uint8_t FenlowRenderEndpoint = 0x01;
constexpr ULONG64 HnsPerMs = 10000;

ULONG64 NowHns()
{
    return KeQueryInterruptTime();
}

std::string Name(const CStreamDevice& d, bool input, DWORD index, DWORD offset = 0)
{
    char name[ChannelNameBytes];
    std::memset(name, 'x', sizeof(name));
    d.GetChannelName(input, index, name, offset);
    EXPECT_NE(nullptr, std::memchr(name, 0, sizeof(name)));
    return name;
}

class StreamDeviceTest : public UserModeTest {
protected:
    void TearDown() override
    {
        Stream.reset();
        Other.reset();
        win32::ClearFileIoFailures();
        UserModeTest::TearDown();
    }

    // The device's "\asio" path as the device list builds it.
    static std::u16string ControlPath(const PluggedDevice& d)
    {
        for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(d.Node())) {
            if (!IsEqualGUID(i.ClassGuid, KSCATEGORY_AUDIO) || !i.Enabled)
                continue;
            std::u16string link = i.SymbolicLink.substr(0, i.SymbolicLink.rfind(u'\\'));
            return u"\\\\?\\" + link.substr(4) + u"\\asio";
        }
        return {};
    }

    static std::function<void(const std::u16string&)> FixedRate(DWORD rate)
    {
        return [rate](const std::u16string& key) { reg::SetDword(key, u"SampleRate", rate); };
    }

    // The control panel's change of the driver-wide format.
    static void SetWaveFormat(const PluggedDevice& d, DWORD format)
    {
        HANDLE h = CreateFileW(ControlPath(d).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                               nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, h);
        DWORD bytes = 0;
        EXPECT_TRUE(
            DeviceIoControl(h, IOCTL_ASIO_SET_WAVE_FORMAT, &format, sizeof(format), nullptr, 0, &bytes, nullptr))
            << GetLastError();
        CloseHandle(h);
    }

    // Open, Acquire and LoadInfo, as the device set adds a device.
    std::unique_ptr<CStreamDevice> Add(const PluggedDevice& d, const std::u16string& instanceId = {})
    {
        auto s = std::make_unique<CStreamDevice>();
        std::u16string id = instanceId.empty() ? d.InstanceId() : instanceId;
        EXPECT_TRUE(s->Open(ControlPath(d).c_str(), id.c_str(), WTEXT("Fenlow")));
        EXPECT_TRUE(s->Acquire());
        EXPECT_TRUE(s->LoadInfo());
        return s;
    }

    sim::usb::RenderStats RenderRecord(const PluggedDevice& d)
    {
        d.Device->AdvanceTo(NowHns());
        return *d.Device->Render(FenlowRenderEndpoint);
    }

    // A second thread of the program.
    HANDLE Thread(const std::function<void()>& body)
    {
        auto* copy = new std::function<void()>(body);
        return CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                std::unique_ptr<std::function<void()>> f(static_cast<std::function<void()>*>(p));
                (*f)();
                return 0;
            },
            copy, 0, nullptr);
    }

    // Waits (machine time) until the PnP manager has removed the device and
    // forgotten its node.
    static bool Removed(const std::u16string& instanceId)
    {
        for (int ms = 0; ms < 1000; ++ms) {
            if (!pnp::FindDeviceNode(instanceId))
                return true;
            Sleep(1);
        }
        return false;
    }

    static void Join(HANDLE thread)
    {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }

    std::unique_ptr<CStreamDevice> Stream;
    std::unique_ptr<CStreamDevice> Other;
};

// ---------------------------------------------------------------------------
// Information

struct ModelRow {
    const char* Profile;
    DWORD Rate;              // fixed in the device key
    DWORD Inputs, Outputs;
    DWORD Bits;              // PCM container
    DWORD Lowest, Highest;
    DWORD Dsd;
    bool Model;
};

TEST_F(StreamDeviceTest, LoadInfoReadsFormatsChannelsAndRatesOfEachModel)
{
    const ModelRow rows[] = {
        {"fenlow-0c91", 48000, 2, 2, 32, 44100, 96000, 1, true},
        {"fenlow-0c92", 96000, 6, 2, 32, 44100, 96000, 1, true},
        {"fenlow-0c93", 44100, 2, 2, 24, 44100, 48000, 0, true},
        {"fenlow-0c94", 48000, 6, 2, 24, 44100, 48000, 0, true},
        // Without a model row only the three rates asked about count.
        {"generic-uac2-hs", 48000, 2, 2, 32, 44100, 96000, 0, false},
    };
    for (const ModelRow& row : rows) {
        SCOPED_TRACE(row.Profile);
        PluggedDevice& d = PlugDevice(row.Profile, {.serial = u"SD", .prepare = FixedRate(row.Rate)});
        ASSERT_TRUE(Started(d));
        Stream = Add(d);
        EXPECT_EQ(row.Model, Stream->model != nullptr);
        EXPECT_EQ(row.Rate, Stream->sampleRate);
        EXPECT_EQ(row.Inputs, Stream->inputChannels);
        EXPECT_EQ(row.Outputs, Stream->outputChannels);
        EXPECT_EQ(row.Lowest, Stream->lowestRate);
        EXPECT_EQ(row.Highest, Stream->highestRate);
        EXPECT_EQ(row.Dsd, Stream->dsdSupported);
        EXPECT_EQ(1u, Stream->captureExtraMs);
        // The driver's format is PCM until the panel changes it.
        EXPECT_EQ(0u, Stream->isFloat);
        EXPECT_EQ(row.Bits, Stream->bitsPerSample);
        ASSERT_FALSE(Stream->formats.empty());
        EXPECT_EQ(44100u, +Stream->formats.front().Rate);
        EXPECT_EQ(u"SD", std::u16string(Stream->instanceId).substr(std::u16string(Stream->instanceId).size() - 2));
        if (row.Model) {
            EXPECT_EQ("In 1", Name(*Stream, true, 0));
            EXPECT_EQ("Out 2", Name(*Stream, false, 1));
        } else {
            EXPECT_EQ("Quorvix Fenlow ASIO D... In 01", Name(*Stream, true, 0));
            EXPECT_EQ("Quorvix Fenlow ASIO D... Out 04", Name(*Stream, false, 1, 2));
        }
        EXPECT_THROW(Name(*Stream, true, row.Inputs), std::out_of_range);
        EXPECT_THROW(Stream->GetChannelName(false, 0, nullptr, 0), std::invalid_argument);
        Stream.reset();
        EXPECT_EQ(0u, ProgramHandles());
        Unplug(d);
        Devices.clear();
    }
}

// The driver-wide format is float, but the device offers no float format:
// the float query answers zeros, and the device runs in PCM with the PCM
// answers. PCM as the driver format gives the same.
TEST_F(StreamDeviceTest, ADeviceWithoutFloatFormatsRunsInPcm)
{
    PluggedDevice& d = PlugDevice("fenlow-0c93", {.prepare = FixedRate(44100)});
    for (DWORD format : {StreamFormatFloat, StreamFormatPcm}) {
        SCOPED_TRACE(format);
        SetWaveFormat(d, format);
        Stream = Add(d);
        EXPECT_EQ(0u, Stream->isFloat);
        EXPECT_EQ(24u, Stream->bitsPerSample);
        EXPECT_EQ(2u, Stream->formats.size());
        for (const ASIO_FORMAT_QUERY& f : Stream->formats)
            EXPECT_EQ(StreamFormatPcm, +f.FormatTag);
        Stream.reset();
    }
}

TEST_F(StreamDeviceTest, AModelRowKeepsOnlyItsOwnRates)
{
    // A device whose instance ID names the 48 kHz model although the device
    // answers 96 kHz too.
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.prepare = FixedRate(48000)});
    Stream = Add(d, u"USB\\VID_3A7C&PID_0C93&MI_00\\SD");
    ASSERT_NE(nullptr, Stream->model);
    EXPECT_EQ(2u, Stream->formats.size());
    EXPECT_EQ(44100u, Stream->lowestRate);
    EXPECT_EQ(48000u, Stream->highestRate);
    DWORD in = 0, out = 0;
    EXPECT_TRUE(Stream->GetDeviceLatency(256, &in, &out));
    EXPECT_EQ(256u + 111u + 48u, in);   // one extra millisecond of capture at 48 kHz
    EXPECT_EQ(288u - 48u + 24u + 48u + 256u + 301u, out);   // rings and transfers, then the model's 301

    // Set from elsewhere to a rate the row lacks: the device keeps running,
    // but this driver sees no channels there, and no latency.
    ASSERT_TRUE(Stream->SetSampleRate(96000));
    EXPECT_EQ(96000u, Stream->sampleRate);
    EXPECT_EQ(0u, Stream->inputChannels);
    EXPECT_EQ(0u, Stream->outputChannels);
    EXPECT_EQ(32u, Stream->bitsPerSample);
    EXPECT_FALSE(Stream->GetDeviceLatency(256, &in, &out));
    ASSERT_TRUE(Stream->SetSampleRate(44100));
    EXPECT_EQ(2u, Stream->inputChannels);
}

TEST_F(StreamDeviceTest, ARateThatFollowsTheHostStartsAt44100)
{
    PluggedDevice& d = PlugDevice("generic-uac1-fs-render-only");
    ASSERT_TRUE(Started(d));
    Stream = std::make_unique<CStreamDevice>();
    ASSERT_TRUE(Stream->Open(ControlPath(d).c_str(), d.InstanceId().c_str(), WTEXT("UAC1")));
    DWORD rate = 1;
    ASSERT_TRUE(Stream->GetSampleRate(&rate));
    ASSERT_EQ(0u, rate);
    ASSERT_TRUE(Stream->LoadInfo());
    EXPECT_EQ(44100u, Stream->sampleRate);
    EXPECT_EQ(0u, Stream->inputChannels);
    EXPECT_LT(0u, Stream->outputChannels);
}

TEST_F(StreamDeviceTest, OnlyOneStreamDeviceOwnsADevice)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.prepare = FixedRate(44100)});
    Stream = Add(d);
    Other = std::make_unique<CStreamDevice>();
    ASSERT_TRUE(Other->Open(ControlPath(d).c_str(), d.InstanceId().c_str(), WTEXT("second")));
    EXPECT_FALSE(Other->Acquire());
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    // Information needs no ownership.
    EXPECT_TRUE(Other->LoadInfo());
    EXPECT_TRUE(Other->Nop());
    // Closing the owner's handle gives the device up.
    Stream.reset();
    EXPECT_TRUE(Other->Acquire());
}

TEST_F(StreamDeviceTest, OpenFailuresLeaveNothingOpen)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91");
    CStreamDevice s;
    EXPECT_FALSE(s.Open(WTEXT("\\\\?\\usb#nothing#{6994ad04-93ef-11d0-a3cc-00a0c9223196}\\asio"), WTEXT("X"),
                        WTEXT("X")));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
    EXPECT_FALSE(s.IsOpen());
    // An instance ID too long for its field would name another device when cut.
    std::u16string longId(StreamInstanceIdChars, u'I');
    EXPECT_FALSE(s.Open(ControlPath(d).c_str(), longId.c_str(), WTEXT("X")));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    win32::FailNext(win32::Operation::CreateEvent, ERROR_NO_SYSTEM_RESOURCES, 2);
    EXPECT_FALSE(s.Open(ControlPath(d).c_str(), d.InstanceId().c_str(), WTEXT("X")));
    EXPECT_EQ(DWORD(ERROR_NO_SYSTEM_RESOURCES), GetLastError());
    win32::ClearFailures();
    EXPECT_FALSE(s.IsOpen());
    EXPECT_EQ(0u, ProgramHandles());
    // A closed device refuses every request without reaching a driver.
    EXPECT_FALSE(s.Nop());
    EXPECT_EQ(DWORD(ERROR_INVALID_HANDLE), GetLastError());
    // A long description is cut to its field.
    std::u16string longText(300, u'd');
    ASSERT_TRUE(s.Open(ControlPath(d).c_str(), d.InstanceId().c_str(), longText.c_str()));
    EXPECT_EQ(StreamDescriptionChars - 1, std::u16string(s.description).size());
    s.Close();
    EXPECT_EQ(0u, ProgramHandles());
}

TEST_F(StreamDeviceTest, AFailedFormatQueryThrowsWithItsError)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91");
    Stream = std::make_unique<CStreamDevice>();
    ASSERT_TRUE(Stream->Open(ControlPath(d).c_str(), d.InstanceId().c_str(), WTEXT("X")));
    win32::FailNextRequest(IOCTL_ASIO_QUERY_FORMATS, ERROR_GEN_FAILURE);
    uint64_t before = win32::GetFileIoCounters().Requests;
    try {
        Stream->LoadInfo();
        ADD_FAILURE() << "no exception";
    } catch (const std::system_error& e) {
        EXPECT_EQ(ERROR_GEN_FAILURE, e.code().value());
    }
    // The rate and the range reached the driver; after the float query's
    // failure PCM was not tried.
    EXPECT_EQ(before + 2, win32::GetFileIoCounters().Requests);
}

// ---------------------------------------------------------------------------
// The host side of the rings, on real rings that the kernel does not touch
// before the stream starts.

constexpr DWORD Frames = 64;
constexpr DWORD SampleBytes = 4;
constexpr DWORD Periods = 4;

class RingRulesTest : public StreamDeviceTest {
protected:
    void SetUp() override
    {
        StreamDeviceTest::SetUp();
        Fenlow = &PlugDevice("fenlow-0c91", {.prepare = FixedRate(48000)});
        Stream = Add(*Fenlow);
        ASSERT_TRUE(Stream->PrepareBuffers(Periods, Frames, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM,
                                           StreamFormatPcm));
        ASSERT_NE(nullptr, Stream->captureRing);
        ASSERT_NE(nullptr, Stream->renderRing);
        Period = Frames * SampleBytes * 2;
        Stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        if (Stream && Stream->captureRing)
            Stream->ReleaseBuffers();
        CloseHandle(Stop);
        StreamDeviceTest::TearDown();
    }

    BYTE* Data(ASIO_RING_HEADER* r) { return reinterpret_cast<BYTE*>(r) + sizeof(ASIO_RING_HEADER); }

    // The kernel's side of the capture ring: n bytes counting up from `first`.
    void Produce(DWORD n, BYTE first)
    {
        ASIO_RING_HEADER* r = Stream->captureRing;
        for (DWORD i = 0; i < n; ++i) {
            Data(r)[r->WriteOffset] = BYTE(first + i);
            r->WriteOffset = (r->WriteOffset + 1) % r->Capacity;
        }
        std::atomic_ref<uint32_t>(r->Level).fetch_add(n);
    }

    void Fill(BYTE* p, DWORD n, BYTE first)
    {
        for (DWORD i = 0; i < n; ++i)
            p[i] = BYTE(first + i);
    }

    PluggedDevice* Fenlow = nullptr;
    DWORD Period = 0;
    HANDLE Stop = nullptr;
};

TEST_F(RingRulesTest, OwedSilenceComesBeforeTheCapturedBytes)
{
    ASIO_RING_HEADER* r = Stream->captureRing;
    EXPECT_EQ(0u, r->Level);
    r->Adjust = 10;
    Produce(Period - 10, 1);
    ASSERT_TRUE(Stream->ResetInputPeriod(0));
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(0, Stop));
    BYTE* p = Stream->GetInputBuffer(0);
    std::vector<BYTE> expected(Period, 0);
    Fill(expected.data() + 10, Period - 10, 1);
    EXPECT_EQ(0, std::memcmp(expected.data(), p, Period));
    EXPECT_EQ(0, r->Adjust);
    EXPECT_EQ(0u, r->Level);
    EXPECT_EQ(Period - 10, r->ReadOffset);
}

TEST_F(RingRulesTest, ADebtOfTheHostGoesBackUntouched)
{
    ASIO_RING_HEADER* r = Stream->captureRing;
    r->Adjust = -12;
    Produce(Period, 7);
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(0, Stop));
    EXPECT_EQ(-12, r->Adjust);
    EXPECT_EQ(BYTE(7), Stream->GetInputBuffer(0)[0]);
}

TEST_F(RingRulesTest, HalfAPeriodIsReadThenTheRestAfterTheNextSignal)
{
    ASIO_RING_HEADER* r = Stream->captureRing;
    Produce(Period / 2, 0);
    HANDLE producer = Thread([&] {
        // The reader has taken the half and reset the event before waiting.
        while (std::atomic_ref<uint32_t>(r->Level).load() != 0 || WaitForSingleObject(Stream->dataEvent, 0) == 0)
            Sleep(1);
        Sleep(2);
        Produce(Period / 2 + 8, BYTE(Period / 2));
        SetEvent(Stream->dataEvent);
    });
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(1, Stop));
    Join(producer);
    std::vector<BYTE> expected(Period);
    Fill(expected.data(), Period, 0);
    EXPECT_EQ(0, std::memcmp(expected.data(), Stream->GetInputBuffer(1), Period));
    EXPECT_EQ(8u, r->Level);   // the next period's first bytes stay in the ring
}

TEST_F(RingRulesTest, AReadAcrossTheEndIsSplitAndTheOffsetEndsAtTheSecondPart)
{
    ASIO_RING_HEADER* r = Stream->captureRing;
    r->ReadOffset = r->WriteOffset = r->Capacity - 8;
    Produce(Period, 40);
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(2, Stop));
    std::vector<BYTE> expected(Period);
    Fill(expected.data(), Period, 40);
    EXPECT_EQ(0, std::memcmp(expected.data(), Stream->GetInputBuffer(2), Period));
    EXPECT_EQ(Period - 8, r->ReadOffset);
}

TEST_F(RingRulesTest, TheErrorFlagEndsTheReadAndIsTaken)
{
    ASIO_RING_HEADER* r = Stream->captureRing;
    Produce(Period, 0);
    r->ErrorFlag = 1;
    EXPECT_EQ(ReadPeriodError, Stream->ReadPeriod(0, Stop));
    EXPECT_EQ(0u, r->ErrorFlag);
    EXPECT_EQ(Period, r->Level);   // nothing was taken
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(0, Stop));
}

TEST_F(RingRulesTest, AStopEventEndsOnlyAReadThatHasToWait)
{
    Produce(Period, 0);
    SetEvent(Stop);
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(0, Stop));
    ASSERT_TRUE(Stream->ResetInputPeriod(0));
    EXPECT_EQ(ReadPeriodStopped, Stream->ReadPeriod(0, Stop));
}

TEST_F(RingRulesTest, AHeaderChangedBehindTheHostMovesNoCopyOutsideTheRing)
{
    ASIO_RING_HEADER* r = Stream->captureRing;
    uint32_t capacity = r->Capacity;
    r->ReadOffset = capacity + 4096;
    r->Level = 64;
    EXPECT_EQ(ReadPeriodError, Stream->ReadPeriod(0, Stop));
    // A level beyond the data area counts as a full ring, not more.
    r->ReadOffset = 0;
    r->Level = 0x7FFFFFF0;
    r->Capacity = 0x7FFFFFF0;
    EXPECT_EQ(ReadPeriodReady, Stream->ReadPeriod(0, Stop));
    r->Capacity = capacity;
    EXPECT_EQ(0x7FFFFFF0u - Period, r->Level);
    r->Level = 0;
    ASIO_RING_HEADER* w = Stream->renderRing;
    w->WriteOffset = w->Capacity + 1;
    EXPECT_EQ(0u, Stream->WritePeriod(0));
}

TEST_F(RingRulesTest, TheRenderWriteSettlesDebtsAndBooksWhatDoesNotFit)
{
    ASIO_RING_HEADER* w = Stream->renderRing;
    const DWORD P = Period;
    struct Row {
        const char* What;
        int64_t Adjust;
        DWORD Room;
        DWORD Written;
        int32_t AdjustAfter;
    };
    const Row rows[] = {
        {"no debt", 0, P * 2, P, 0},
        {"a debt of more than a period", -int64_t(P) - 4, P * 2, 0, -4},
        {"a debt of 4 bytes", -4, P * 2, P - 4, 0},
        {"room for half", 0, P / 2, P / 2, int32_t(P / 2)},
        {"silence owed stays", 16, P * 2, P, 16},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        w->Level = w->Capacity - row.Room;
        w->WriteOffset = 0;
        w->Adjust = static_cast<int32_t>(row.Adjust);
        Fill(Stream->GetOutputBuffer(0), P, 3);
        std::memset(Data(w), 0xEE, row.Written + 1);
        EXPECT_EQ(1u, Stream->WritePeriod(0));
        EXPECT_EQ(w->Capacity - row.Room + row.Written, w->Level);
        EXPECT_EQ(row.AdjustAfter, w->Adjust);
        EXPECT_EQ(row.Written, w->WriteOffset);
        // The first bytes of the period are the ones written.
        std::vector<BYTE> expected(P);
        Fill(expected.data(), P, 3);
        EXPECT_EQ(0, std::memcmp(expected.data(), Data(w), row.Written));
        EXPECT_EQ(0xEE, Data(w)[row.Written]);
    }
}

TEST_F(RingRulesTest, ARenderWriteEndingAtTheEndLeavesTheOffsetThere)
{
    ASIO_RING_HEADER* w = Stream->renderRing;
    w->Level = 0;
    w->Adjust = 0;
    w->WriteOffset = w->Capacity - Period;
    Fill(Stream->GetOutputBuffer(1), Period, 9);
    EXPECT_EQ(1u, Stream->WritePeriod(1));
    EXPECT_EQ(w->Capacity, w->WriteOffset);
    EXPECT_EQ(1u, Stream->WritePeriod(1));
    EXPECT_EQ(Period, w->WriteOffset);
    EXPECT_EQ(BYTE(9), Data(w)[0]);
    EXPECT_EQ(2 * Period, w->Level);
}

TEST_F(RingRulesTest, PeriodBuffersAndIndexesAreChecked)
{
    EXPECT_EQ(nullptr, Stream->GetInputBuffer(Periods));
    EXPECT_EQ(nullptr, Stream->GetOutputBuffer(Periods));
    EXPECT_FALSE(Stream->ResetInputPeriod(Periods));
    EXPECT_EQ(ReadPeriodError, Stream->ReadPeriod(Periods, Stop));
    EXPECT_EQ(0u, Stream->WritePeriod(Periods));
    EXPECT_EQ(Period, Stream->inputPeriods[0].size);
    // Buffers exist for every direction with channels and start silent;
    // DSD silence is 0x96.
    Stream->streamMode = ASIO_STREAM_MODE_DSD;
    Stream->ClearBuffers();
    EXPECT_EQ(0x96, Stream->GetInputBuffer(3)[Period - 1]);
    EXPECT_EQ(0x96, Stream->GetOutputBuffer(0)[0]);
    Stream->streamMode = ASIO_STREAM_MODE_PCM;
    ASSERT_TRUE(Stream->ReleaseBuffers());
    EXPECT_EQ(nullptr, Stream->captureRing);
    EXPECT_EQ(nullptr, Stream->GetInputBuffer(0));
    EXPECT_EQ(ReadPeriodError, Stream->ReadPeriod(0, Stop));
    EXPECT_EQ(0u, Stream->WritePeriod(0));
}

// ---------------------------------------------------------------------------
// Streaming through the driver

struct StreamRow {
    const char* Profile;
    DWORD Rate;
    DWORD Frames;
    DWORD Inputs;
};

// The streaming thread's steps: arm, per period read the capture ring into
// the next input period and write the next output period with the counter.
// The captured counter arrives whole, and the device plays the host's.
TEST_F(StreamDeviceTest, ACounterCrossesTheDriverBothWays)
{
    const StreamRow rows[] = {
        {"fenlow-0c91", 48000, 256, 2},
        {"fenlow-0c94", 44100, 128, 6},
    };
    for (const StreamRow& row : rows) {
        SCOPED_TRACE(row.Profile);
        PluggedDevice& d = PlugDevice(row.Profile, {.prepare = FixedRate(row.Rate)});
        Stream = Add(d);
        ASSERT_EQ(row.Inputs, Stream->inputChannels);
        const uint8_t sampleBytes = uint8_t(Stream->bitsPerSample / 8);
        ASSERT_TRUE(Stream->PrepareBuffers(Periods, row.Frames, sampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM,
                                           StreamFormatPcm));
        ASSERT_TRUE(Stream->Start());
        ASSERT_TRUE(Stream->ArmRings());
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);

        sim::usb::SampleLayout in{uint8_t(row.Inputs), sampleBytes, uint8_t(sampleBytes * 8)};
        sim::usb::SampleLayout out{2, sampleBytes, uint8_t(sampleBytes * 8)};
        sim::usb::PatternChecker capture;
        capture.Reset(in, 0);
        uint64_t written = 0;
        const DWORD periods = row.Rate * 2 / row.Frames;   // two seconds
        for (DWORD n = 0; n < periods; ++n) {
            DWORD index = n % Periods;
            ASSERT_TRUE(Stream->ResetInputPeriod(index));
            ASSERT_EQ(ReadPeriodReady, Stream->ReadPeriod(index, stop)) << "period " << n;
            if (n == 0) {
                DWORD position = 0;
                ASSERT_TRUE(Stream->GetSamplePosition(&position));
                EXPECT_LT(position, row.Frames);
                ASSERT_TRUE(Stream->AlignToPosition(position));
            }
            capture.Feed(Stream->GetInputBuffer(index), row.Frames);
            sim::usb::WritePattern(Stream->GetOutputBuffer(n % 2), written, row.Frames, out);
            ASSERT_EQ(1u, Stream->WritePeriod(n % 2));
            written += row.Frames;
        }
        sim::usb::RenderStats rendered = RenderRecord(d);
        EXPECT_EQ(0u, capture.Breaks());
        EXPECT_GT(double(capture.PatternFrames()), periods * row.Frames * 0.97);
        EXPECT_EQ(0u, rendered.patternBreaks);
        EXPECT_GT(double(rendered.patternFrames), written * 0.95);
        EXPECT_EQ(0u, rendered.underrunEvents);
        EXPECT_EQ(0u, rendered.overrunEvents);
        DWORD flag = 1;
        EXPECT_TRUE(Stream->GetErrorFlag(&flag));
        EXPECT_EQ(0u, flag);

        EXPECT_TRUE(Stream->Stop());
        EXPECT_TRUE(Stream->ReleaseBuffers());
        EXPECT_EQ(nullptr, Stream->renderRing);
        CloseHandle(stop);
        Stream.reset();
        EXPECT_EQ(0u, ProgramHandles());
        Unplug(d);
        Devices.clear();
    }
}

// Without capture the host waits for room for one output period in the
// render ring: primed with every period first, then one write per wake.
TEST_F(StreamDeviceTest, RenderOnlyIsPacedByRoomInTheRing)
{
    PluggedDevice& d = PlugDevice("fenlow-0c93", {.prepare = FixedRate(48000)});
    Stream = Add(d);
    // The ring holds three periods, more than the transfers in flight.
    const DWORD frames = 256;
    const uint8_t sampleBytes = uint8_t(Stream->bitsPerSample / 8);
    ASSERT_TRUE(Stream->PrepareBuffers(Periods, frames, sampleBytes, 0, 1, 50, ASIO_STREAM_MODE_PCM,
                                       StreamFormatPcm));
    EXPECT_EQ(nullptr, Stream->captureRing);
    ASSERT_NE(nullptr, Stream->renderRing);
    EXPECT_EQ(0u, Stream->readsInput);
    sim::usb::SampleLayout out{2, sampleBytes, uint8_t(sampleBytes * 8)};
    uint64_t written = 0;
    auto writeNext = [&](DWORD index) {
        sim::usb::WritePattern(Stream->GetOutputBuffer(index), written, frames, out);
        written += frames;
        return Stream->WritePeriod(index);
    };
    ASSERT_TRUE(Stream->Start());
    for (DWORD i = 0; i < 2; ++i)
        ASSERT_EQ(1u, writeNext(i % 2));
    ASSERT_TRUE(Stream->ArmRings());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ULONG64 start = NowHns();
    DWORD wakes = 0;
    while (NowHns() - start < 2000 * HnsPerMs) {
        ASSERT_EQ(ReadPeriodReady, Stream->ReadPeriod(wakes % 2, stop));
        ASSERT_EQ(1u, writeNext(wakes % 2));
        ++wakes;
    }
    // One wake per period of frames played, give or take the ring's cushion.
    EXPECT_NEAR(double(wakes), 2.0 * 48000 / frames, 5);
    sim::usb::RenderStats rendered = RenderRecord(d);
    EXPECT_EQ(0u, rendered.patternBreaks);
    EXPECT_EQ(0u, rendered.underrunEvents);
    EXPECT_GT(double(rendered.patternFrames), 2.0 * 48000 * 0.95);
    EXPECT_TRUE(Stream->Stop());
    EXPECT_TRUE(Stream->ReleaseBuffers());
    CloseHandle(stop);
}

// A failed capture transfer raises the ring's flag: the read reports it
// once, the kernel confirms it, and a stop and start streams again.
TEST_F(StreamDeviceTest, AStreamErrorIsReportedOnceAndARestartStreamsAgain)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.prepare = FixedRate(48000)});
    Stream = Add(d);
    const DWORD frames = 192;
    ASSERT_TRUE(Stream->PrepareBuffers(Periods, frames, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM,
                                       StreamFormatPcm));
    ASSERT_TRUE(Stream->Start());
    ASSERT_TRUE(Stream->ArmRings());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto run = [&](DWORD periods) {
        for (DWORD n = 0; n < periods; ++n) {
            Stream->ResetInputPeriod(n % Periods);
            DWORD r = Stream->ReadPeriod(n % Periods, stop);
            if (r != ReadPeriodReady)
                return r;
            Stream->WritePeriod(n % 2);
        }
        return ReadPeriodReady;
    };
    ASSERT_EQ(ReadPeriodReady, run(50));
    ASSERT_TRUE(Stream->IoControl(IOCTL_ASIO_INJECT_CAPTURE_ERROR, nullptr, 0, nullptr, 0, nullptr));
    EXPECT_EQ(ReadPeriodError, run(50));
    EXPECT_EQ(0u, Stream->captureRing->ErrorFlag);
    // The kernel confirms the error once its capture recovery has run.
    DWORD flag = 0;
    for (int ms = 0; ms < 100 && flag == 0; ++ms) {
        EXPECT_TRUE(Stream->GetErrorFlag(&flag));
        Sleep(1);
    }
    EXPECT_EQ(1u, flag);

    // The streaming thread's restart: cancel, clear, stop, start.
    EXPECT_TRUE(Stream->CancelIo());
    Stream->ClearBuffers();
    EXPECT_TRUE(Stream->Stop());
    EXPECT_TRUE(Stream->Start());
    ASSERT_TRUE(Stream->ArmRings());
    EXPECT_TRUE(Stream->GetErrorFlag(&flag));
    EXPECT_EQ(0u, flag);
    EXPECT_EQ(ReadPeriodReady, run(100));
    EXPECT_TRUE(Stream->Stop());
    EXPECT_TRUE(Stream->ReleaseBuffers());
    CloseHandle(stop);
}

TEST_F(StreamDeviceTest, RequestsOutOfOrderAreRefusedByTheKernel)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.prepare = FixedRate(44100)});
    Stream = Add(d);
    EXPECT_FALSE(Stream->Start());
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_FALSE(Stream->ArmRings());
    DWORD position = 5;
    EXPECT_FALSE(Stream->GetSamplePosition(&position));
    EXPECT_EQ(5u, position);
    // No frames: refused by the kernel, and no buffers are kept.
    EXPECT_FALSE(Stream->PrepareBuffers(Periods, 0, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM, StreamFormatPcm));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_TRUE(Stream->inputPeriods.empty());
    // DSD on a device without it.
    PluggedDevice& plain = PlugDevice("fenlow-0c93", {.serial = u"PLAIN", .prepare = FixedRate(44100)});
    Other = Add(plain);
    EXPECT_FALSE(Other->PrepareBuffers(Periods, 128, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_DSD, StreamFormatPcm));
    EXPECT_EQ(DWORD(ERROR_INVALID_FUNCTION), GetLastError());
    // A period that no buffer can hold is refused before the kernel hears of it.
    uint64_t requests = win32::GetFileIoCounters().Requests;
    EXPECT_FALSE(Stream->PrepareBuffers(Periods, 1u << 30, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM,
                                        StreamFormatPcm));
    EXPECT_EQ(DWORD(ERROR_NOT_ENOUGH_MEMORY), GetLastError());
    EXPECT_EQ(requests, win32::GetFileIoCounters().Requests);
    // A sample size that does not match the ring's frames is refused after
    // the prepare, and the kernel's rings go again.
    EXPECT_FALSE(Stream->PrepareBuffers(Periods, 128, 2, 1, 1, 50, ASIO_STREAM_MODE_PCM, StreamFormatPcm));
    EXPECT_EQ(DWORD(ERROR_INVALID_DATA), GetLastError());
    EXPECT_EQ(nullptr, Stream->captureRing);
    EXPECT_TRUE(Stream->PrepareBuffers(Periods, 128, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM, StreamFormatPcm));
    EXPECT_TRUE(Stream->ReleaseBuffers());
}

// The device goes while the stream runs: the read ends (the kernel's error
// or the stop event), requests fail, and closing leaves nothing.
TEST_F(StreamDeviceTest, RemovalWhileStreamingEndsTheReadAndFailsRequests)
{
    PluggedDevice& d = PlugDevice("fenlow-0c92", {.prepare = FixedRate(48000)});
    Stream = Add(d);
    ASSERT_TRUE(Stream->PrepareBuffers(Periods, 256, SampleBytes, 1, 1, 50, ASIO_STREAM_MODE_PCM, StreamFormatPcm));
    ASSERT_TRUE(Stream->Start());
    ASSERT_TRUE(Stream->ArmRings());
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (DWORD n = 0; n < 20; ++n) {
        Stream->ResetInputPeriod(n % Periods);
        ASSERT_EQ(ReadPeriodReady, Stream->ReadPeriod(n % Periods, stop));
        Stream->WritePeriod(n % 2);
    }
    {
        win32::ProcessScope system(nullptr);
        ASSERT_EQ(STATUS_SUCCESS, d.Usb->Unplug());
    }
    // The host's own safety: a stop after a second.
    HANDLE watchdog = Thread([&] {
        Sleep(1000);
        SetEvent(stop);
    });
    DWORD r = ReadPeriodReady;
    for (DWORD n = 0; n < 1000 && r == ReadPeriodReady; ++n) {
        Stream->ResetInputPeriod(n % Periods);
        r = Stream->ReadPeriod(n % Periods, stop);
    }
    EXPECT_NE(ReadPeriodReady, r);
    Join(watchdog);
    // Stopping always succeeds; the engine does not start on a device that went.
    EXPECT_TRUE(Stream->Stop());
    EXPECT_FALSE(Stream->Start());
    // Closing the handle lets the stack go.
    std::u16string id = d.InstanceId();
    std::u16string path = ControlPath(d);
    Stream.reset();
    EXPECT_TRUE(Removed(id));
    CloseHandle(stop);
    EXPECT_EQ(0u, ProgramHandles());
    CStreamDevice again;
    EXPECT_FALSE(again.Open(path.c_str(), id.c_str(), WTEXT("gone")));
}

// An upper filter that passes every request down, but the device-control
// requests only later, from a work item: each one is pended first, as a
// filter that queues its requests does.
struct DeferringFilter {
    PDEVICE_OBJECT Self = nullptr;
    PDEVICE_OBJECT Lower = nullptr;
    std::atomic<int> Deferred{0};
    // Requests queued to the work item and not yet passed down: what a
    // filter's remove lock counts, so the stack below outlives them.
    std::atomic<int> InFlight{0};
};
DeferringFilter* filter = nullptr;

NTSTATUS PassDown(PDEVICE_OBJECT, PIRP irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    PDEVICE_OBJECT lower = filter->Lower;
    if (stack->MajorFunction == IRP_MJ_PNP && stack->MinorFunction == IRP_MN_REMOVE_DEVICE) {
        // The driver below deletes its device in this request.
        IoDetachDevice(lower);
        IoSkipCurrentIrpStackLocation(irp);
        NTSTATUS status = IoCallDriver(lower, irp);
        IoDeleteDevice(filter->Self);
        filter->Self = nullptr;
        return status;
    }
    IoSkipCurrentIrpStackLocation(irp);
    return IoCallDriver(lower, irp);
}

VOID SendLater(PDEVICE_OBJECT, PVOID context)
{
    auto* irp = static_cast<PIRP>(context);
    PIO_WORKITEM item = static_cast<PIO_WORKITEM>(irp->Tail.Overlay.DriverContext[0]);
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoCallDriver(filter->Lower, irp);
    IoFreeWorkItem(item);
    --filter->InFlight;
}

NTSTATUS DeferControl(PDEVICE_OBJECT device, PIRP irp)
{
    PIO_WORKITEM item = IoAllocateWorkItem(device);
    if (!item)
        return PassDown(device, irp);
    ++filter->Deferred;
    ++filter->InFlight;
    irp->Tail.Overlay.DriverContext[0] = item;
    IoMarkIrpPending(irp);
    IoQueueWorkItem(item, SendLater, DelayedWorkQueue, irp);
    return STATUS_PENDING;
}

NTSTATUS FilterEntry(PDRIVER_OBJECT driver, PUNICODE_STRING)
{
    for (auto& f : driver->MajorFunction)
        f = PassDown;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeferControl;
    return STATUS_SUCCESS;
}

// Every request the kernel pends is waited for: the answers arrive whole,
// in the caller's buffers, and the one OVERLAPPED is never reused early.
TEST_F(StreamDeviceTest, APendedRequestIsWaitedForNotAbandoned)
{
    PluggedDevice& d = PlugDevice("fenlow-0c92", {.prepare = FixedRate(48000)});
    DeferringFilter state;
    filter = &state;
    PDRIVER_OBJECT driver = nullptr;
    {
        win32::ProcessScope system(nullptr);
        ASSERT_EQ(STATUS_SUCCESS, io::CreateDriver(u"\\Driver\\deferring", FilterEntry, &driver));
        PDEVICE_OBJECT fdo = IoGetAttachedDevice(d.Pdo());
        ASSERT_EQ(STATUS_SUCCESS, IoCreateDevice(driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &state.Self));
        state.Self->Flags |= fdo->Flags & (DO_BUFFERED_IO | DO_DIRECT_IO);
        state.Lower = IoAttachDeviceToDeviceStack(state.Self, fdo);
        ASSERT_NE(nullptr, state.Lower);
        state.Self->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    Stream = Add(d);
    EXPECT_EQ(48000u, Stream->sampleRate);
    EXPECT_EQ(6u, Stream->inputChannels);
    EXPECT_EQ(3u, Stream->formats.size());
    EXPECT_TRUE(Stream->Nop());
    EXPECT_GE(state.Deferred.load(), 7);
    EXPECT_LE(7u, win32::GetFileIoCounters().RequestsPended);
    DWORD rate = 0;
    EXPECT_TRUE(Stream->GetSampleRate(&rate));
    EXPECT_EQ(48000u, rate);
    Stream.reset();
    // The device goes only once the filter has passed on what it holds, as
    // its remove lock would make it wait.
    for (int i = 0; i < 1000 && state.InFlight.load() != 0; ++i)
        Sleep(1);
    EXPECT_EQ(0, state.InFlight.load());
    std::u16string id = d.InstanceId();
    Unplug(d);
    EXPECT_TRUE(Removed(id));
    EXPECT_EQ(nullptr, state.Self);
    Devices.clear();
    win32::ProcessScope system(nullptr);
    io::DeleteDriver(driver);
    filter = nullptr;
}

TEST_F(StreamDeviceTest, PowerStateFollowsTheDevicesPowerRequests)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.prepare = FixedRate(44100)});
    Stream = Add(d);
    BOOL on = FALSE;
    ASSERT_TRUE(Stream->GetPowerState(&on));
    EXPECT_TRUE(on);
    ASSERT_EQ(STATUS_SUCCESS, SetDevicePower(d, PowerDeviceD3));
    ASSERT_TRUE(Stream->GetPowerState(&on));
    EXPECT_FALSE(on);
    ASSERT_EQ(STATUS_SUCCESS, SetDevicePower(d, PowerDeviceD0));
    ASSERT_TRUE(Stream->GetPowerState(&on));
    EXPECT_TRUE(on);
    EXPECT_TRUE(Stream->Nop());
}

}  // namespace
