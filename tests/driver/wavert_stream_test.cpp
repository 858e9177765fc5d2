// The WaveRT stream: its format check, the KS state machine and what it asks
// of the adapter, the buffer, the spans it lends, the position and its
// notifications, and the engine's data calls racing the port's state
// changes.
#include <atomic>
#include <cstdio>

#include "machine/thread.h"
#include "wavert_fixture.h"
#include "support/exact_sleep.h"

namespace {

using namespace waverttest;

const char* const StateNames[] = {"STOP", "ACQUIRE", "PAUSE", "RUN"};

// The stream's state as its last accepted transition traced it.
KSSTATE TracedState(char direction)
{
    KSSTATE state = KSSTATE_STOP;
    std::string prefix = std::string("stream ") + direction + ": ";
    for (const trace::Line& line : trace::Lines()) {
        size_t at = line.Text.find(prefix);
        if (at == std::string::npos || line.Text.find("refused") != std::string::npos)
            continue;
        char from[16] = {}, to[16] = {};
        if (std::sscanf(line.Text.c_str() + at + prefix.size(), "%15s to %15s", from, to) != 2)
            continue;
        for (int s = 0; s < 4; ++s)
            if (std::string(to) == StateNames[s])
                state = static_cast<KSSTATE>(s);
    }
    return state;
}

// ---------------------------------------------------------------------------
// Format

TEST_F(WaveRTTest, StreamFormatsAcceptedAndRefused)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    auto dsound = [](USHORT channels, USHORT bits, ULONG rate) {
        KSDATAFORMAT_DSOUND f{};
        f.DataFormat.FormatSize = sizeof(f);
        f.DataFormat.MajorFormat = KSDATAFORMAT_TYPE_AUDIO;
        f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_DSOUND;
        WAVEFORMATEX& w = f.BufferDesc.WaveFormatEx;
        w.wFormatTag = WAVE_FORMAT_PCM;
        w.nChannels = channels;
        w.wBitsPerSample = bits;
        w.nSamplesPerSec = rate;
        w.nBlockAlign = static_cast<WORD>(channels * bits / 8);
        w.nAvgBytesPerSec = w.nBlockAlign * rate;
        std::vector<uint8_t> bytes(sizeof(f));
        memcpy(bytes.data(), &f, sizeof(f));
        return bytes;
    };
    auto bytesOf = [](KSDATAFORMAT_WAVEFORMATEXTENSIBLE f) {
        std::vector<uint8_t> bytes(sizeof(f));
        memcpy(bytes.data(), &f, sizeof(f));
        return bytes;
    };
    auto with = [&](KSDATAFORMAT_WAVEFORMATEXTENSIBLE f, auto change) {
        change(f);
        return bytesOf(f);
    };
    struct Row {
        const char* What;
        std::vector<uint8_t> Format;
        NTSTATUS Status;
        const char* OpenStream;   // what the adapter is asked, when accepted
    };
    const Row rows[] = {
        {"extensible PCM", bytesOf(WaveFormat(2, 24, 48000)), STATUS_SUCCESS, "OpenStream 0 1 2 24 48000"},
        {"extensible float is tag 3", bytesOf(WaveFormat(2, 32, 48000, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT)),
         STATUS_SUCCESS, "OpenStream 0 3 2 32 48000"},
        {"extensible mu-law is tag 7", bytesOf(WaveFormat(2, 8, 8000, KSDATAFORMAT_SUBTYPE_MULAW)),
         STATUS_SUCCESS, "OpenStream 0 7 2 8 8000"},
        {"plain PCM", bytesOf(WaveFormat(2, 16, 44100, KSDATAFORMAT_SUBTYPE_PCM, false)), STATUS_SUCCESS,
         "OpenStream 0 1 2 16 44100"},
        {"the DirectSound specifier reads the format 8 bytes further", dsound(2, 16, 96000), STATUS_SUCCESS,
         "OpenStream 0 1 2 16 96000"},
        {"ADPCM",
         with(WaveFormat(2, 16, 48000, KSDATAFORMAT_SUBTYPE_PCM, false),
              [](auto& f) { f.WaveFormatExt.Format.wFormatTag = WAVE_FORMAT_ADPCM; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"an extensible sub-format without a tag",
         bytesOf(WaveFormat(2, 16, 48000, KSDATAFORMAT_SUBTYPE_ANALOG)), STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"not audio", with(WaveFormat(2, 16, 48000), [](auto& f) { f.DataFormat.MajorFormat = GUID_NULL; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"no wave format specifier",
         with(WaveFormat(2, 16, 48000), [](auto& f) { f.DataFormat.Specifier = KSDATAFORMAT_SPECIFIER_NONE; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"a format cut inside its WAVEFORMATEX",
         with(WaveFormat(2, 16, 48000), [](auto& f) { f.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 10; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"an extensible format cut before its sub-format",
         with(WaveFormat(2, 16, 48000), [](auto& f) { f.DataFormat.FormatSize = sizeof(KSDATAFORMAT) + 18; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"no channels",
         with(WaveFormat(2, 16, 48000), [](auto& f) { f.WaveFormatExt.Format.nChannels = 0; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"samples that are not whole bytes",
         with(WaveFormat(2, 16, 48000), [](auto& f) { f.WaveFormatExt.Format.wBitsPerSample = 12; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"no rate", with(WaveFormat(2, 16, 48000), [](auto& f) { f.WaveFormatExt.Format.nSamplesPerSec = 0; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
        {"a block that is not a frame",
         with(WaveFormat(2, 16, 48000), [](auto& f) { f.WaveFormatExt.Format.nBlockAlign = 2; }),
         STATUS_INVALID_DEVICE_REQUEST, nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        // The format lies at the end of a block of its own size, so a read
        // beyond it is caught.
        std::vector<uint8_t> format(row.Format.begin(),
                                    row.Format.begin() + std::min<size_t>(
                                                             row.Format.size(),
                                                             reinterpret_cast<const KSDATAFORMAT*>(row.Format.data())
                                                                 ->FormatSize));
        PMINIPORTWAVERTSTREAM stream = nullptr;
        EXPECT_EQ(row.Status, NewStream(FALSE, format.data(), &stream));
        std::vector<std::string> log = Adapter.TakeLog();
        if (row.OpenStream) {
            ASSERT_NE(nullptr, stream);
            EXPECT_EQ((std::vector<std::string>{"OpenStreams 010", row.OpenStream}), log);
            EXPECT_EQ(STATUS_NOT_SUPPORTED, stream->SetFormat(reinterpret_cast<PKSDATAFORMAT>(format.data())));
            stream->Release();
            EXPECT_EQ((std::vector<std::string>{"CloseStream 0", "CloseStreams 01"}), Adapter.TakeLog());
        } else {
            EXPECT_EQ(nullptr, stream);
            EXPECT_EQ((std::vector<std::string>{"OpenStreams 010", "CloseStreams 01"}), log);
        }
    }
}

// ---------------------------------------------------------------------------
// States

TEST_F(WaveRTTest, StateMachineTakesSingleStepsAndTalksToTheAdapterOnlyBetweenAcquireAndPause)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    struct Row {
        KSSTATE From;
        KSSTATE To;
        NTSTATUS Status;
        std::vector<std::string> Calls;
    };
    const NTSTATUS refused = STATUS_INVALID_PARAMETER;
    const Row rows[] = {
        {KSSTATE_STOP, KSSTATE_STOP, STATUS_SUCCESS, {}},
        {KSSTATE_STOP, KSSTATE_ACQUIRE, STATUS_SUCCESS, {}},
        {KSSTATE_STOP, KSSTATE_PAUSE, refused, {}},
        {KSSTATE_STOP, KSSTATE_RUN, refused, {}},
        {KSSTATE_ACQUIRE, KSSTATE_STOP, STATUS_SUCCESS, {}},
        {KSSTATE_ACQUIRE, KSSTATE_ACQUIRE, STATUS_SUCCESS, {}},
        {KSSTATE_ACQUIRE, KSSTATE_PAUSE, STATUS_SUCCESS, {"StartStream 0 4800"}},
        {KSSTATE_ACQUIRE, KSSTATE_RUN, refused, {}},
        {KSSTATE_PAUSE, KSSTATE_STOP, refused, {}},
        {KSSTATE_PAUSE, KSSTATE_ACQUIRE, STATUS_SUCCESS, {"StopStream 0"}},
        {KSSTATE_PAUSE, KSSTATE_PAUSE, STATUS_SUCCESS, {}},
        {KSSTATE_PAUSE, KSSTATE_RUN, STATUS_SUCCESS, {}},
        {KSSTATE_RUN, KSSTATE_STOP, refused, {}},
        {KSSTATE_RUN, KSSTATE_ACQUIRE, refused, {}},
        {KSSTATE_RUN, KSSTATE_PAUSE, STATUS_SUCCESS, {}},
        {KSSTATE_RUN, KSSTATE_RUN, STATUS_SUCCESS, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << StateNames[row.From] << " to " << StateNames[row.To]);
        trace::Clear();
        PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 4800);
        ASSERT_NE(nullptr, stream);
        ASSERT_NO_FATAL_FAILURE(RunUp(stream, row.From));
        Adapter.TakeLog();
        EXPECT_EQ(row.Status, stream->SetState(row.To));
        EXPECT_EQ(row.Calls, Adapter.TakeLog());
        EXPECT_EQ(row.Status == refused ? row.From : row.To, TracedState('o'));
        // Data moves in RUN only.
        bool data = Miniport->BeginStreamAccess(FALSE);
        if (data)
            Miniport->EndStreamAccess(FALSE);
        EXPECT_EQ(TracedState('o') == KSSTATE_RUN, data);
        ReleaseStream(stream);
    }
}

TEST_F(WaveRTTest, AFailedStartStaysInAcquireWithTheAdaptersStatus)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(TRUE, 4800);
    ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_ACQUIRE));
    Adapter.StartStatus = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->SetState(KSSTATE_PAUSE));
    EXPECT_EQ(KSSTATE_ACQUIRE, TracedState('i'));
    Adapter.StartStatus = STATUS_SUCCESS;
    Adapter.TakeLog();
    ReleaseStream(stream);
    // The failed start left nothing to stop.
    EXPECT_EQ((std::vector<std::string>{"CloseStream 1", "CloseStreams 10"}), Adapter.TakeLog());
}

// ---------------------------------------------------------------------------
// Buffer and spans

TEST_F(WaveRTTest, BufferPagesComeFromThePortBelowFourGigabytes)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 0);
    PMDL mdl = nullptr;
    ULONG actual = 0, offset = 0;
    MEMORY_CACHING_TYPE cache;
    ASSERT_EQ(STATUS_SUCCESS, stream->AllocateAudioBuffer(10000, &mdl, &actual, &offset, &cache));
    EXPECT_EQ(10000u, actual);
    EXPECT_EQ(3u, PortStream->GetPhysicalPagesCount(mdl));
    for (ULONG page = 0; page < 3; ++page) {
        PHYSICAL_ADDRESS a = PortStream->GetPhysicalPageAddress(mdl, page);
        EXPECT_NE(0, a.QuadPart);
        EXPECT_LE(a.QuadPart, 0xFFFFFFFFLL - PAGE_SIZE + 1);
    }
    // A caller that allows more gets pages above 4 GB: the limit is real.
    PHYSICAL_ADDRESS any;
    any.QuadPart = LONGLONG(portcls::MaximumPhysicalAddress);
    PMDL high = PortStream->AllocatePagesForMdl(any, PAGE_SIZE);
    ASSERT_NE(nullptr, high);
    EXPECT_GT(PortStream->GetPhysicalPageAddress(high, 0).QuadPart, 0xFFFFFFFFLL);
    PortStream->FreePagesFromMdl(high);
    stream->FreeAudioBuffer(mdl, actual);
    EXPECT_EQ(0u, portcls::GetCounters().LivePageAllocations);
    EXPECT_EQ(0u, portcls::GetCounters().LivePageMappings);

    // Pages or their mapping that cannot be had: nothing is kept.
    for (portcls::Fault fault : {portcls::Fault::AllocatePagesForMdl, portcls::Fault::MapAllocatedPages}) {
        portcls::FailNext(fault);
        mdl = nullptr;
        EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->AllocateAudioBuffer(4800, &mdl, &actual, &offset, &cache));
        EXPECT_EQ(nullptr, mdl);
        EXPECT_EQ(0u, portcls::GetCounters().LivePageAllocations);
    }
}

TEST_F(WaveRTTest, TransferDataLendsOneOrTwoSpansAndCutsAtTheBufferSize)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 4800);
    ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_RUN));
    PUCHAR base = BufferOf(stream);
    auto offsets = [&] {
        std::vector<std::pair<ULONG, ULONG>> out;
        for (const Span& s : Adapter.TakeSpans())
            out.emplace_back(ULONG(static_cast<PUCHAR>(s.Address) - base), s.Length);
        return out;
    };
    using Spans = std::vector<std::pair<ULONG, ULONG>>;
    Miniport->TransferData(FALSE, 4000);
    EXPECT_EQ((Spans{{0, 4000}}), offsets());
    Miniport->TransferData(FALSE, 3000);
    EXPECT_EQ((Spans{{4000, 800}, {0, 2200}}), offsets());
    // More than the buffer is cut to the buffer.
    Miniport->TransferData(FALSE, 6000);
    EXPECT_EQ((Spans{{2200, 2600}, {0, 2200}}), offsets());
    Miniport->TransferData(FALSE, 0);
    EXPECT_TRUE(offsets().empty());

    // Out of RUN nothing is lent.
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    Miniport->TransferData(FALSE, 100);
    EXPECT_TRUE(offsets().empty());
}

TEST_F(WaveRTTest, SilenceIsMidscaleForEightBitsAndZeroOtherwise)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    for (USHORT bits : {8, 16, 24}) {
        SCOPED_TRACE(bits);
        PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(TRUE, 960, 1, bits);
        ASSERT_NE(nullptr, stream);
        PUCHAR base = BufferOf(stream);
        memset(base, 0x5A, 960);
        Miniport->FillSilence(TRUE, base + 100, 200);
        EXPECT_EQ(0x5A, base[99]);
        EXPECT_EQ(bits == 8 ? 0x80 : 0x00, base[100]);
        EXPECT_EQ(bits == 8 ? 0x80 : 0x00, base[299]);
        EXPECT_EQ(0x5A, base[300]);
        ReleaseStream(stream);
    }
}

// ---------------------------------------------------------------------------
// Position and notifications

TEST_F(WaveRTTest, NotificationsAtTheMiddleAndTheWrap)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    struct Row {
        ULONG Notifications;
        bool Set[5];        // after each of five advances of 1000 bytes
    };
    const Row rows[] = {
        {2, {false, false, true, false, true}},
        {1, {false, false, false, false, true}},
        {3, {false, false, false, false, false}},
    };
    const ULONG offsets[5] = {1000, 2000, 3000, 4000, 200};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Notifications);
        PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 4800, row.Notifications);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ASSERT_EQ(STATUS_SUCCESS, stream->RegisterNotificationEvent(&event));
        ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_RUN));
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            Miniport->AdvancePosition(FALSE, 1000);
            KSAUDIO_POSITION position{};
            ASSERT_EQ(STATUS_SUCCESS, Miniport->GetStreamPosition(FALSE, &position));
            EXPECT_EQ(offsets[i], position.PlayOffset);
            EXPECT_EQ(offsets[i], position.WriteOffset);
            EXPECT_EQ(row.Set[i], KeReadStateEvent(&event) != 0);
            KeClearEvent(&event);
        }
        // An advance of nothing changes nothing.
        Miniport->AdvancePosition(FALSE, 0);
        KSAUDIO_POSITION position{};
        ASSERT_EQ(STATUS_SUCCESS, Miniport->GetStreamPosition(FALSE, &position));
        EXPECT_EQ(200u, position.PlayOffset);
        EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterNotificationEvent(&event));
        ReleaseStream(stream);
    }
}

// An advance of a whole buffer or more passes the end of the buffer even
// where it ends at or beyond the offset it started from: it raises the wrap.
TEST_F(WaveRTTest, AnAdvanceOfAWholeBufferOrMoreRaisesTheWrap)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    struct Row {
        ULONG First;    // to the offset the big advance starts from
        ULONG Advance;
        ULONG Offset;   // where it ends
    };
    const Row rows[] = {
        {1000, 4800, 1000},   // exactly one buffer
        {1000, 5000, 1200},   // more than one buffer, ending past the start
        {0, 9600, 0},         // two buffers from the start
        {3000, 4800, 3000},   // from beyond the middle
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.First << " + " << row.Advance);
        PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 4800, 1);
        KEVENT event;
        KeInitializeEvent(&event, NotificationEvent, FALSE);
        ASSERT_EQ(STATUS_SUCCESS, stream->RegisterNotificationEvent(&event));
        ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_RUN));
        if (row.First)
            Miniport->AdvancePosition(FALSE, row.First);
        KeClearEvent(&event);
        Miniport->AdvancePosition(FALSE, row.Advance);
        KSAUDIO_POSITION position{};
        ASSERT_EQ(STATUS_SUCCESS, Miniport->GetStreamPosition(FALSE, &position));
        EXPECT_EQ(row.Offset, position.PlayOffset);
        EXPECT_TRUE(KeReadStateEvent(&event) != 0);
        EXPECT_EQ(STATUS_SUCCESS, stream->UnregisterNotificationEvent(&event));
        ReleaseStream(stream);
    }
}

TEST_F(WaveRTTest, PositionStandsWhereTheStreamStoppedAndStartsOverFromAcquire)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(TRUE, 4800);
    auto position = [&] {
        KSAUDIO_POSITION p{};
        EXPECT_EQ(STATUS_SUCCESS, stream->GetPosition(&p));
        return p.PlayOffset;
    };
    ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_PAUSE));
    EXPECT_EQ(0u, position());
    Miniport->AdvancePosition(TRUE, 1000);
    EXPECT_EQ(0u, position()) << "no advance outside RUN";
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_RUN));
    Miniport->AdvancePosition(TRUE, 1200);
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    EXPECT_EQ(1200u, position());
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_RUN));
    Miniport->AdvancePosition(TRUE, 1200);
    EXPECT_EQ(2400u, position()) << "RUN after PAUSE goes on where it was";
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_ACQUIRE));
    EXPECT_EQ(2400u, position());
    ASSERT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
    EXPECT_EQ(0u, position()) << "a new start begins at 0";
}

TEST_F(WaveRTTest, AnEventRegisteredTwiceIsNoLongerRegistered)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 4800, 1);
    KEVENT event, other;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KeInitializeEvent(&other, NotificationEvent, FALSE);
    EXPECT_EQ(STATUS_NOT_FOUND, stream->UnregisterNotificationEvent(&event));
    ASSERT_EQ(STATUS_SUCCESS, stream->RegisterNotificationEvent(&event));
    ASSERT_EQ(STATUS_SUCCESS, stream->RegisterNotificationEvent(&other));
    EXPECT_EQ(STATUS_UNSUCCESSFUL, stream->RegisterNotificationEvent(&event));
    ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_RUN));
    Miniport->AdvancePosition(FALSE, 4000);
    Miniport->AdvancePosition(FALSE, 1000);     // wraps
    EXPECT_FALSE(KeReadStateEvent(&event));
    EXPECT_TRUE(KeReadStateEvent(&other));
    EXPECT_EQ(STATUS_NOT_FOUND, stream->UnregisterNotificationEvent(&event));
    // A stream released with an event still registered forgets it.
    ReleaseStream(stream);
}

// ---------------------------------------------------------------------------
// The engine's data calls against the port's state changes

TEST_F(WaveRTTest, DataCallsRacingStateChangesAndReleaseNeverTouchAGoneStream)
{
    ASSERT_NO_FATAL_FAILURE(CreateMiniport());
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        PMINIPORTWAVERTSTREAMNOTIFICATION stream = MakeStream(FALSE, 4800, 2);
        ASSERT_NO_FATAL_FAILURE(RunUp(stream, KSSTATE_RUN));
        PUCHAR base = BufferOf(stream);
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> accesses{0};
        machine::Thread engine = machine::StartThread("engine", [&] {
            while (!stop) {
                KIRQL irql;
                KeRaiseIrql(DISPATCH_LEVEL, &irql);
                if (Miniport->BeginStreamAccess(FALSE)) {
                    Miniport->TransferData(FALSE, 96);
                    Miniport->FillSilence(FALSE, base, 96);
                    Miniport->AdvancePosition(FALSE, 96);
                    Miniport->EndStreamAccess(FALSE);
                    accesses++;
                }
                KSAUDIO_POSITION p;
                Miniport->GetStreamPosition(FALSE, &p);
                KeLowerIrql(irql);
                SleepExactlyHns(2000);
            }
        });
        // Events come and go while the position moves.
        KEVENT events[4];
        for (int i = 0; i < 40; ++i) {
            KEVENT& e = events[i % 4];
            if (i < 4)
                KeInitializeEvent(&e, NotificationEvent, FALSE);
            if ((i / 4) % 2 == 0)
                stream->RegisterNotificationEvent(&e);
            else
                stream->UnregisterNotificationEvent(&e);
            SleepExactlyHns(3000);
            if (i == 20) {
                EXPECT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_PAUSE));
                EXPECT_EQ(STATUS_SUCCESS, stream->SetState(KSSTATE_RUN));
            }
        }
        if (round == 1)
            Miniport->DetachDevice();
        ReleaseStream(stream);
        SleepExactlyHns(50000);
        stop = true;
        engine.Join();
        EXPECT_GT(accesses.load(), 10u);
        if (round == 1)
            break;
    }
}

}  // namespace
