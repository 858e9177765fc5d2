// The ASIO buffer set: preparing the rings, the host's event, period
// signalling, the start of the render ring, the sample position and its
// alignment, the error flags, and a host streaming thread that follows the
// ring rules against a kernel side running both rings.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include <windows.h>

#include "asiobuffers.h"
#include "ex/pool.h"
#include "io/iointernal.h"
#include "io/mapping.h"
#include "machine/thread.h"
#include "ob/object.h"
#include "ob/process.h"
#include "ringhost.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer set's guard over its rings, for a test that stands in for a
// SignalError caught between finding the rings present and writing their
// flags. (An explicit instantiation may name a private member.)
struct RingGuardOf {
    using type = CRunDownGuard CAsioBufferSet::*;
    friend type Member(RingGuardOf);
};
template <typename Tag, typename Tag::type M>
struct PrivateMember {
    friend typename Tag::type Member(Tag) { return M; }
};
template struct PrivateMember<RingGuardOf, &CAsioBufferSet::RingGuard>;

void DelayTicks(LONGLONG ticks)
{
    LARGE_INTEGER interval;
    interval.QuadPart = -ticks;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

LONGLONG Now()
{
    return KeQueryPerformanceCounter(nullptr).QuadPart;
}

class AsioBufferSetTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Host = ob::CreateProcess("asiohost.exe");
        BlocksBefore = pool::LiveBlocks(UsbAudioPoolTag);
    }
    void TearDown() override
    {
        mm::ClearFaults();
        ob::DestroyProcess(Host);
        MachineTest::TearDown();
    }

    // Control requests run in the host's process.
    NTSTATUS Allocate(CAsioBufferSet& set, ULONG cch, ULONG cbits, ULONG cframes, ULONG rch, ULONG rbits,
                      ULONG rframes, ULONG rate = 48000, USHORT mode = 0, USHORT tag = 1)
    {
        win32::ProcessScope in(Host);
        return set.Allocate(cch, cbits, cframes, rch, rbits, rframes, rate, mode, tag);
    }
    void Release(CAsioBufferSet& set)
    {
        win32::ProcessScope in(Host);
        set.SetNotifyEvent(0);
        set.Release();
    }
    HANDLE NewEvent(const char16_t* name = nullptr)
    {
        win32::ProcessScope in(Host);
        return CreateEventW(nullptr, TRUE, TRUE, reinterpret_cast<LPCWSTR>(name));
    }
    NTSTATUS SetEvent(CAsioBufferSet& set, HANDLE handle)
    {
        win32::ProcessScope in(Host);
        return set.SetNotifyEvent(static_cast<ULONG64>(reinterpret_cast<ULONG_PTR>(handle)));
    }
    // The event's state, cleared after reading.
    static bool TakeSignal(CAsioBufferSet& set)
    {
        PKEVENT e = set.GetEvent();
        bool signalled = KeReadStateEvent(e) != 0;
        KeClearEvent(e);
        return signalled;
    }

    PEPROCESS Host = nullptr;
    SIZE_T BlocksBefore = 0;
};

TEST_F(AsioBufferSetTest, AllocateSizesAndFillsTheRings)
{
    struct Row {
        const char* What;
        ULONG CaptureChannels, CaptureBits, CaptureFrames;
        ULONG RenderChannels, RenderBits, RenderFrames;
        USHORT Mode, Tag;
        ULONG CaptureBytes, RenderBytes;
        UCHAR Fill;
    };
    const Row rows[] = {
        {"both, PCM", 2, 24, 768, 2, 24, 816, 0, 1, 4608, 4896, 0},
        {"both, DSD", 2, 32, 768, 2, 32, 816, 1, 1, 6144, 6528, DsdSilenceByte},
        {"capture only, float", 8, 32, 300, 0, 0, 0, 0, 3, 9600, 0, 0},
        {"render only", 0, 0, 0, 6, 16, 135, 0, 1, 0, 1620, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CAsioBufferSet set;
        ASSERT_EQ(Allocate(set, row.CaptureChannels, row.CaptureBits, row.CaptureFrames, row.RenderChannels,
                           row.RenderBits, row.RenderFrames, 44100, row.Mode, row.Tag),
                  STATUS_SUCCESS);
        EXPECT_EQ(set.GetStreamRate(), 44100u);
        EXPECT_EQ(set.GetStreamMode(), row.Mode);
        EXPECT_EQ(set.GetFormatTag(), row.Tag);
        EXPECT_EQ(set.GetCaptureChannels(), row.CaptureChannels);
        EXPECT_EQ(set.GetRenderBits(), row.RenderBits);
        for (CSharedRing* ring : {&set.CaptureRing(), &set.RenderRing()}) {
            ULONG bytes = ring->IsCaptureRing() ? row.CaptureBytes : row.RenderBytes;
            EXPECT_EQ(ring->IsPresent(), bytes != 0);
            if (bytes == 0)
                continue;
            HostRing host(ring->GetUserAddress());
            EXPECT_EQ(host.Capacity().load(), bytes);
            EXPECT_TRUE(std::all_of(host.Data(), host.Data() + bytes, [&](unsigned char b) { return b == row.Fill; }));
        }
        Release(set);
        EXPECT_FALSE(set.CaptureRing().IsPresent());
        EXPECT_FALSE(set.RenderRing().IsPresent());
        EXPECT_EQ(set.GetFormatTag(), 1);
        EXPECT_EQ(set.GetStreamMode(), 0);
        EXPECT_EQ(set.GetStreamRate(), 0u);
        EXPECT_EQ(set.GetCaptureBits(), 0u);
        EXPECT_EQ(set.GetRenderChannels(), 0u);
        EXPECT_EQ(pool::LiveBlocks(UsbAudioPoolTag), BlocksBefore);
    }
}

TEST_F(AsioBufferSetTest, FailedAllocateFreesBothRings)
{
    struct Row {
        const char* What;
        uint64_t FailMapping;   // nth user mapping fails, 0 none
        ULONG CaptureBits;
        ULONG Frames;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"no frames at all", 0, 24, 0, STATUS_INVALID_PARAMETER},
        {"capture mapping", 1, 24, 768, STATUS_INSUFFICIENT_RESOURCES},
        {"render mapping, after the capture ring", 2, 24, 768, STATUS_INSUFFICIENT_RESOURCES},
        {"samples below a byte", 0, 4, 768, STATUS_INVALID_PARAMETER},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CAsioBufferSet set;
        mm::FailNthUserMapping(row.FailMapping);
        EXPECT_EQ(Allocate(set, 2, row.CaptureBits, row.Frames, 2, 24, row.Frames, 96000, 0, 3), row.Expected);
        mm::ClearFaults();
        EXPECT_FALSE(set.CaptureRing().IsPresent());
        EXPECT_FALSE(set.RenderRing().IsPresent());
        EXPECT_EQ(pool::LiveBlocks(UsbAudioPoolTag), BlocksBefore);
        EXPECT_EQ(mm::LiveUserMappings(Host), 0u);
        // The format stays stored after a ring failure; nothing is stored
        // when no frames were asked for.
        EXPECT_EQ(set.GetStreamRate(), row.Frames == 0 ? 0u : 96000u);
        EXPECT_EQ(set.GetFormatTag(), row.Frames == 0 ? 1 : 3);
    }
}

TEST_F(AsioBufferSetTest, NotifyEventIsReferencedFromTheCallersHandle)
{
    CAsioBufferSet set;
    EXPECT_EQ(SetEvent(set, nullptr), STATUS_SUCCESS);     // nothing held: fine

    HANDLE event = NewEvent(u"Local\\fenlow-data");
    ASSERT_NE(event, nullptr);
    ASSERT_EQ(SetEvent(set, event), STATUS_SUCCESS);
    PKEVENT held = set.GetEvent();
    ASSERT_NE(held, nullptr);
    LONG_PTR references = ob::PointerCount(held);

    HANDLE second = NewEvent();
    EXPECT_EQ(SetEvent(set, second), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(set.GetEvent(), held);

    EXPECT_EQ(SetEvent(set, nullptr), STATUS_SUCCESS);
    EXPECT_EQ(set.GetEvent(), nullptr);
    EXPECT_EQ(ob::PointerCount(held), references - 1);

    HANDLE mutex;
    HANDLE limited;
    {
        win32::ProcessScope in(Host);
        mutex = CreateMutexW(nullptr, FALSE, nullptr);
        limited = OpenEventW(SYNCHRONIZE, FALSE, reinterpret_cast<LPCWSTR>(u"Local\\fenlow-data"));
    }
    ASSERT_NE(mutex, nullptr);
    ASSERT_NE(limited, nullptr);
    struct Row {
        const char* What;
        HANDLE Handle;
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"a mutex", mutex, STATUS_OBJECT_TYPE_MISMATCH},
        {"no modify access", limited, STATUS_ACCESS_DENIED},
        {"not a handle", reinterpret_cast<HANDLE>(ULONG_PTR(0x7FF0)), STATUS_INVALID_HANDLE},
        {"a kernel handle", reinterpret_cast<HANDLE>(ULONG_PTR(0xFFFFFFFF80000004ull)), STATUS_INVALID_HANDLE},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        EXPECT_EQ(SetEvent(set, row.Handle), row.Expected);
        EXPECT_EQ(set.GetEvent(), nullptr);
    }
    {
        win32::ProcessScope in(Host);
        CloseHandle(event);
        CloseHandle(second);
        CloseHandle(mutex);
        CloseHandle(limited);
    }
}

TEST_F(AsioBufferSetTest, CaptureDeliveriesSignalOncePerPeriod)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 2, 32, 768, 0, 0, 0), STATUS_SUCCESS);
    set.SetPeriodFrames(256);
    ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
    TakeSignal(set);

    // Not armed: nothing.
    set.OnCaptureFrames(600);
    EXPECT_FALSE(TakeSignal(set));
    EXPECT_EQ(set.GetAccumulator(), 0u);

    set.Arm();
    struct Step {
        ULONG Frames;
        bool Signal;
        ULONG Accumulator;
    };
    const Step steps[] = {
        {600, true, 344},   // more than two periods: one signal
        {0, true, 344},     // a failed transfer wakes the host at once
        {10, true, 98},     // the remainder signals on the next delivery
        {100, false, 198},
        {58, true, 0},
        {255, false, 255},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.Frames);
        set.OnCaptureFrames(s.Frames);
        EXPECT_EQ(TakeSignal(set), s.Signal);
        EXPECT_EQ(set.GetAccumulator(), s.Accumulator);
    }
    // Armed again: the accumulator starts over.
    set.Arm();
    EXPECT_EQ(set.GetAccumulator(), 0u);
    EXPECT_TRUE(set.CaptureRing().IsStarted());

    // Without an event nothing is counted.
    SetEvent(set, nullptr);
    set.NotifyPeriod(300);
    EXPECT_EQ(set.GetAccumulator(), 0u);
    Release(set);
}

TEST_F(AsioBufferSetTest, FirstPeriodStampsTheOriginAndStartsTheRenderRing)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 2, 32, 768, 2, 32, 816), STATUS_SUCCESS);
    set.SetPeriodFrames(256);
    set.RenderRing().Prefill(2 * 4 * (256 + 24));
    ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
    set.Arm();
    EXPECT_TRUE(set.CaptureRing().IsStarted());
    EXPECT_FALSE(set.RenderRing().IsStarted());
    EXPECT_TRUE(set.IsOriginPending());

    // Until the host is woken for its first period the render path gets
    // nothing and the pre-fill stays.
    Bytes out(384, 0xEE);
    EXPECT_EQ(set.RenderRing().ReadRender(out.data(), 384, FALSE), 0u);
    EXPECT_EQ(out[0], 0xEE);
    HostRing render(set.RenderRing().GetUserAddress());
    EXPECT_EQ(render.Level().load(), 2u * 4 * 280);

    DelayTicks(30000);
    set.OnCaptureFrames(200);
    EXPECT_FALSE(set.RenderRing().IsStarted());
    LONGLONG at = Now();
    set.OnCaptureFrames(56);
    EXPECT_FALSE(set.IsOriginPending());
    EXPECT_EQ(set.GetOrigin(), at);
    EXPECT_TRUE(set.RenderRing().IsStarted());
    EXPECT_EQ(set.RenderRing().ReadRender(out.data(), 384, FALSE), 384u);
    EXPECT_EQ(out[0], 0);

    // Later periods leave the origin alone.
    DelayTicks(50000);
    set.OnCaptureFrames(256);
    EXPECT_EQ(set.GetOrigin(), at);
    Release(set);
}

TEST_F(AsioBufferSetTest, SamplePositionRoundsToMicrosecondsThenFrames)
{
    struct Row {
        const char* What;
        ULONG Rate;
        LONGLONG Ticks;     // 100 ns
        ULONG Expected;
    };
    const Row rows[] = {
        {"right after the first period", 48000, 0, 0},
        {"1 ms at 48 kHz", 48000, 10000, 48},
        {"1 ms at 44.1 kHz", 44100, 10000, 44},
        {"10 ms at 44.1 kHz", 44100, 100000, 441},
        {"0.4 us rounds down", 1000000, 4, 0},
        {"0.5 us rounds up", 1000000, 5, 1},
        {"1.4 us", 1000000, 14, 1},
        {"1.5 us", 1000000, 15, 2},
        {"frames round to nearest", 44100, 113, 0},    // 11 us -> 0.49 frames
        {"frames round up at half", 50000, 100, 1},     // 10 us -> 0.5 frames
        // (now - origin) x 10^6 leaves 64 bits after 10.7 days of counter.
        {"11 days at 48 kHz", 48000, 11LL * 86400 * 10000000, static_cast<ULONG>(45619200000ull)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CAsioBufferSet set;
        ASSERT_EQ(Allocate(set, 2, 32, 768, 0, 0, 0, row.Rate), STATUS_SUCCESS);
        set.SetPeriodFrames(1);
        ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
        set.Arm();
        set.OnCaptureFrames(1);
        if (row.Ticks != 0)
            DelayTicks(row.Ticks);
        EXPECT_EQ(set.GetSamplePosition(), row.Expected);
        EXPECT_EQ(set.GetLastPosition(), row.Expected);
        Release(set);
    }
}

TEST_F(AsioBufferSetTest, AlignmentInsertsAndSkipsFrames)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 1, 32, 1000, 1, 32, 1000), STATUS_SUCCESS);
    set.SetPeriodFrames(1);
    ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
    set.Arm();
    set.OnCaptureFrames(1);     // origin; starts the render ring too
    DelayTicks(10000);          // 1 ms: 48 frames
    ASSERT_EQ(set.GetSamplePosition(), 48u);
    HostRing capture(set.CaptureRing().GetUserAddress());
    HostRing render(set.RenderRing().GetUserAddress());

    set.AlignToPosition(40);    // this device is 8 frames ahead
    uint32_t word = 0x01020304;
    EXPECT_EQ(set.CaptureRing().WriteCapture(&word, 4, FALSE), 4u);
    EXPECT_EQ(capture.Level().load(), 36u);
    Bytes data(64);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i + 1);
    render.Write(data.data(), 64);
    uint32_t got = 0;
    EXPECT_EQ(set.RenderRing().ReadRender(&got, 4, FALSE), 4u);
    EXPECT_EQ(std::memcmp(&got, data.data() + 32, 4), 0);

    // A reference at or above the position clears what is pending.
    set.AlignToPosition(10);
    set.AlignToPosition(48);
    EXPECT_EQ(set.RenderRing().ReadRender(&got, 4, FALSE), 4u);
    EXPECT_EQ(std::memcmp(&got, data.data() + 36, 4), 0);
    Release(set);
}

TEST_F(AsioBufferSetTest, ArmStartsTheRenderRingWithoutACaptureRing)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 0, 0, 0, 2, 32, 300), STATUS_SUCCESS);
    ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
    EXPECT_FALSE(set.RenderRing().IsStarted());
    set.Arm();
    EXPECT_TRUE(set.RenderRing().IsStarted());
    set.Arm();
    EXPECT_TRUE(set.RenderRing().IsStarted());
    // The reads of the render ring pace the host, once per period of device
    // time (44-frame transfers, 100-frame periods: at 132 and 220 frames);
    // a period shorter than a transfer wakes it at every transfer. The
    // origin is not stamped without capture periods.
    set.SetPeriodFrames(100);
    TakeSignal(set);
    const bool expected[] = {false, false, true, false, true};
    for (bool signalled : expected) {
        set.OnRenderTransfer(44);
        EXPECT_EQ(signalled, TakeSignal(set));
    }
    set.SetPeriodFrames(16);
    for (int i = 0; i < 3; ++i) {
        set.OnRenderTransfer(44);
        EXPECT_TRUE(TakeSignal(set));
    }
    EXPECT_TRUE(set.IsOriginPending());
    Release(set);
}

TEST_F(AsioBufferSetTest, ErrorsRaiseEveryFlagAndStartClearsThem)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 2, 32, 768, 2, 32, 816), STATUS_SUCCESS);
    HostRing capture(set.CaptureRing().GetUserAddress());
    HostRing render(set.RenderRing().GetUserAddress());
    set.SignalError();
    EXPECT_EQ(set.GetErrorFlag(), 1u);
    EXPECT_EQ(capture.ErrorFlag().load(), 1u);
    EXPECT_EQ(render.ErrorFlag().load(), 1u);
    {
        win32::ProcessScope in(Host);
        EXPECT_EQ(set.ResetForStart(), STATUS_SUCCESS);
    }
    EXPECT_EQ(set.GetErrorFlag(), 0u);
    EXPECT_EQ(capture.ErrorFlag().load(), 0u);
    EXPECT_EQ(render.ErrorFlag().load(), 0u);
    EXPECT_TRUE(set.IsOriginPending());
    EXPECT_EQ(set.GetLastPosition(), 0u);

    // A failed capture transfer raises only the capture ring's flag and
    // wakes the host at once.
    ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
    set.SetPeriodFrames(256);
    set.Arm();
    TakeSignal(set);
    EXPECT_EQ(set.CaptureRing().WriteCapture(nullptr, 0, FALSE), 0u);
    set.OnCaptureFrames(0);
    EXPECT_TRUE(TakeSignal(set));
    EXPECT_EQ(capture.ErrorFlag().load(), 1u);
    EXPECT_EQ(render.ErrorFlag().load(), 0u);
    EXPECT_EQ(set.GetErrorFlag(), 0u);
    Release(set);
}

// A streaming thread's recovery raises the error flag whatever the control
// interface does meanwhile: rings released and prepared again under it are
// never written once freed (the pool checks every live block, and a freed
// ring's pages are no longer mapped).
TEST_F(AsioBufferSetTest, ErrorRaisedWhileTheRingsAreReleasedTouchesNoFreedRing)
{
    CAsioBufferSet set;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> raised{0};
    machine::Thread recovery = machine::StartThread("recovery", [&] {
        while (!stop.load()) {
            set.SignalError();
            raised.fetch_add(1);
            if ((raised.load() & 63) == 0)
                DelayTicks(1);
        }
    });
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(Allocate(set, 2, 32, 64, 2, 32, 64), STATUS_SUCCESS);
        DelayTicks(1);
        Release(set);
        DelayTicks(1);
    }
    stop.store(true);
    recovery.Join();
    pool::CheckAllBlocks();
    EXPECT_GT(raised.load(), 300u);
    EXPECT_EQ(BlocksBefore, pool::LiveBlocks(UsbAudioPoolTag));
}

// The same, made certain: an error being raised (its thread between finding
// the rings present and writing their flags, which takes a few instructions
// and so is met only by chance above) holds the rings' release until it has
// left them, and the release then frees them.
TEST_F(AsioBufferSetTest, ReleaseWaitsForAnErrorBeingRaisedOnTheRings)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 2, 32, 64, 2, 32, 64), STATUS_SUCCESS);
    size_t withRings = pool::LiveBlocks(UsbAudioPoolTag);
    ASSERT_GT(withRings, BlocksBefore);
    CRunDownGuard& rings = set.*Member(RingGuardOf{});
    ASSERT_TRUE(rings.Acquire()) << "the rings are open to an error while they are allocated";
    std::atomic<bool> released{false};
    machine::Thread release = machine::StartThread("release", [&] {
        Release(set);
        released = true;
    });
    DelayTicks(200000);     // 20 ms
    EXPECT_FALSE(released.load()) << "the rings went while an error was being raised on them";
    EXPECT_EQ(withRings, pool::LiveBlocks(UsbAudioPoolTag));
    rings.Release();
    release.Join();
    EXPECT_TRUE(released.load());
    EXPECT_EQ(BlocksBefore, pool::LiveBlocks(UsbAudioPoolTag));
    // An error raised once they are gone reaches the block's flag only.
    set.SignalError();
    EXPECT_FALSE(rings.Acquire());
}

TEST_F(AsioBufferSetTest, FullDuplexBalancesAfterEveryDeliveryAndRead)
{
    CAsioBufferSet set;
    ASSERT_EQ(Allocate(set, 2, 32, 768, 3, 32, 816), STATUS_SUCCESS);     // 8 and 12 bytes per frame
    ASSERT_EQ(SetEvent(set, NewEvent()), STATUS_SUCCESS);
    set.SetPeriodFrames(256);
    HostRing capture(set.CaptureRing().GetUserAddress());
    HostRing render(set.RenderRing().GetUserAddress());
    capture.Adjust().store(2 * 8);
    render.Adjust().store(-5 * 12);
    set.OnCaptureFrames(0);
    EXPECT_EQ(capture.Adjust().load(), 0);
    EXPECT_EQ(render.Adjust().load(), -3 * 12);
    capture.Adjust().store(3 * 8);
    set.OnRenderTransfer(44);
    EXPECT_EQ(capture.Adjust().load(), 0);
    EXPECT_EQ(render.Adjust().load(), 0);
    Release(set);
}

// ---------------------------------------------------------------------------
// A host streaming thread against the kernel side of both rings

constexpr ULONG Channels = 2;
constexpr ULONG FrameBytes = 4 * Channels;
constexpr ULONG PeriodFrames = 256;
constexpr ULONG FramesPerMs = 48;

void PutFrames(unsigned char* out, uint32_t first, ULONG frames)
{
    for (ULONG i = 0; i < frames; ++i) {
        uint32_t v[Channels] = {first + i, ~(first + i)};
        std::memcpy(out + i * FrameBytes, v, FrameBytes);
    }
}

TEST_F(AsioBufferSetTest, HostStreamsThroughBothRings)
{
    CAsioBufferSet set;
    ULONG rate = 48000;
    ULONG captureFrames = 3 * PeriodFrames;
    ASSERT_EQ(Allocate(set, Channels, 32, captureFrames, Channels, 32, captureFrames + FramesPerMs, rate),
              STATUS_SUCCESS);
    set.SetPeriodFrames(PeriodFrames);
    HANDLE event = NewEvent();
    ASSERT_EQ(SetEvent(set, event), STATUS_SUCCESS);
    ULONG prefillFrames = PeriodFrames + (rate * 500 + 999999) / 1000000;
    set.RenderRing().Prefill(prefillFrames * FrameBytes);
    {
        win32::ProcessScope in(Host);
        set.ResetForStart();
        set.Arm();
    }

    constexpr int Ms = 2000;
    std::atomic<bool> stopped{false};
    int periods = 0;
    bool hostOk = true;
    // Frames the kernel played from the render ring: silence, then the
    // host's echo of what it captured.
    uint32_t lastPlayed = 0;
    uint64_t played = 0;
    uint64_t silent = 0;
    bool orderOk = true;

    machine::ThreadOptions inHost;
    inHost.Process = Host;
    machine::Thread streaming = machine::StartThread(
        "asio streaming",
        [&] {
            HostRing capture(set.CaptureRing().GetUserAddress());
            HostRing render(set.RenderRing().GetUserAddress());
            Bytes period(PeriodFrames * FrameBytes);
            for (;;) {
                // Reader of one period, as the rules give it.
                uint32_t fill = 0;
                bool done = false;
                while (!done) {
                    if (static_cast<int32_t>(capture.Level().load()) <= 0) {
                        if (WaitForSingleObject(event, 1000) != WAIT_OBJECT_0) {
                            hostOk = stopped.load();
                            return;
                        }
                    }
                    if (stopped.load())
                        return;
                    if (capture.ErrorFlag().exchange(0) != 0) {
                        hostOk = false;
                        return;
                    }
                    for (;;) {
                        fill += capture.ReadAvailable(period.data() + fill, PeriodFrames * FrameBytes - fill);
                        bool empty = static_cast<int32_t>(capture.Level().load()) <= 0;
                        if (empty)
                            ResetEvent(event);
                        if (fill == PeriodFrames * FrameBytes) {
                            done = true;
                            break;
                        }
                        if (empty)
                            break;
                    }
                }
                ++periods;
                // The host's output half: the input, played back.
                render.Write(period.data(), PeriodFrames * FrameBytes);
            }
        },
        inHost);

    machine::Thread kernel = machine::StartThread("kernel transfers", [&] {
        Bytes in(FramesPerMs * FrameBytes);
        Bytes out(FramesPerMs * FrameBytes);
        uint32_t next = 1;
        for (int ms = 0; ms < Ms; ++ms) {
            DelayTicks(10000);
            PutFrames(in.data(), next, FramesPerMs);
            next += FramesPerMs;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ULONG written = set.CaptureRing().WriteCapture(in.data(), FramesPerMs * FrameBytes, FALSE);
            set.OnCaptureFrames(written / FrameBytes);
            ULONG got = set.RenderRing().ReadRender(out.data(), FramesPerMs * FrameBytes, FALSE);
            set.OnRenderTransfer(got / FrameBytes);
            KeLowerIrql(old);
            for (ULONG at = 0; at + FrameBytes <= got; at += FrameBytes) {
                uint32_t v[Channels];
                std::memcpy(v, out.data() + at, FrameBytes);
                if (v[0] == 0 && v[1] == 0) {
                    ++silent;
                    continue;
                }
                orderOk = orderOk && v[1] == ~v[0] && v[0] == lastPlayed + 1;
                lastPlayed = v[0];
                ++played;
            }
        }
        stopped = true;
        KeSetEvent(set.GetEvent(), IO_NO_INCREMENT, FALSE);
    });
    kernel.Join();
    streaming.Join();

    EXPECT_TRUE(hostOk);
    EXPECT_TRUE(orderOk);
    // One period per 256 captured frames, give or take the last one.
    EXPECT_GE(periods, static_cast<int>(Ms * FramesPerMs / PeriodFrames) - 1);
    // The render ring started at the first period: the pre-fill, then the
    // echo without a gap.
    EXPECT_EQ(silent, prefillFrames);
    EXPECT_EQ(played + silent, static_cast<uint64_t>(Ms - PeriodFrames / FramesPerMs) * FramesPerMs);
    EXPECT_EQ(set.GetErrorFlag(), 0u);
    {
        win32::ProcessScope in(Host);
        CloseHandle(event);
    }
    Release(set);
}

}  // namespace
