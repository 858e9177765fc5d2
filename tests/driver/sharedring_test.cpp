// The shared ring: its block and mapping, both sides of the ring rules (the
// host's side through the user address, the kernel's through CSharedRing),
// wrap-around, Adjust, pending frames, pre-fill and reset, balancing, a host
// that writes anything into the header, and producer and consumer running
// at once on machine threads.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ex/pool.h"
#include "io/iointernal.h"
#include "io/mapping.h"
#include "machine/thread.h"
#include "ob/process.h"
#include "ringhost.h"
#include "sharedring.h"
#include "support/machine_fixture.h"
#include "win32/win32.h"
#include "support/exact_sleep.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Sequence(size_t n, unsigned char start = 1)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(start + i);
    return b;
}

class SharedRingTest : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        Host = ob::CreateProcess("asiohost.exe");
        BlocksBefore = pool::LiveBlocks(UsbAudioPoolTag);
        MdlsBefore = pool::LiveBlocks(io::MdlTag);
    }
    void TearDown() override
    {
        pool::ClearFaults();
        mm::ClearFaults();
        ob::DestroyProcess(Host);
        MachineTest::TearDown();
    }

    // The rings are prepared and released by the host's own requests.
    NTSTATUS Allocate(CSharedRing& ring, ULONG bytesPerFrame, ULONG frames, UCHAR fill = PcmSilenceByte)
    {
        win32::ProcessScope in(Host);
        return ring.Allocate(bytesPerFrame, frames, fill);
    }
    void Free(CSharedRing& ring)
    {
        win32::ProcessScope in(Host);
        ring.Free();
    }
    void ExpectNothingHeld()
    {
        EXPECT_EQ(pool::LiveBlocks(UsbAudioPoolTag), BlocksBefore);
        EXPECT_EQ(pool::LiveBlocks(io::MdlTag), MdlsBefore);
        EXPECT_EQ(mm::LiveUserMappings(Host), 0u);
    }

    PEPROCESS Host = nullptr;
    SIZE_T BlocksBefore = 0;
    SIZE_T MdlsBefore = 0;
};

// ---------------------------------------------------------------------------
// Allocation

TEST_F(SharedRingTest, AllocationLaysOutTheBlockAndMapsItIntoTheHost)
{
    struct Row {
        UCHAR Fill;
        ULONG BytesPerFrame;
        ULONG Frames;
        ULONG Size;
    };
    for (const Row& row : {Row{PcmSilenceByte, 8, 100, 4096}, Row{DsdSilenceByte, 8, 1000, 8192},
                           Row{PcmSilenceByte, 4, 1017, 4096}}) {
        CSharedRing ring(1);
        ASSERT_EQ(Allocate(ring, row.BytesPerFrame, row.Frames, row.Fill), STATUS_SUCCESS);
        const CSharedBuffer& m = ring.GetMapping();
        EXPECT_EQ(m.Size, row.Size);
        ASSERT_NE(m.UserAddress, nullptr);
        EXPECT_NE(m.UserAddress, m.SystemAddress);
        EXPECT_EQ(mm::ProcessOfUserAddress(m.UserAddress), Host);

        HostRing host(m.UserAddress);
        ULONG cap = row.BytesPerFrame * row.Frames;
        EXPECT_EQ(host.Capacity().load(), cap);
        EXPECT_EQ(host.BytesPerFrame().load(), row.BytesPerFrame);
        EXPECT_EQ(host.Level().load(), 0u);
        EXPECT_EQ(host.WriteOffset().load(), 0u);
        EXPECT_EQ(host.ReadOffset().load(), 0u);
        EXPECT_EQ(host.Adjust().load(), 0);
        EXPECT_EQ(host.ErrorFlag().load(), 0u);
        EXPECT_TRUE(std::all_of(host.Data(), host.Data() + cap, [&](unsigned char b) { return b == row.Fill; }));
        unsigned char* end = static_cast<unsigned char*>(m.UserAddress) + m.Size;
        EXPECT_TRUE(std::all_of(host.Data() + cap, end, [](unsigned char b) { return b == 0; }));
        EXPECT_TRUE(ring.IsPresent());
        EXPECT_FALSE(ring.IsStarted());
        EXPECT_EQ(ring.GetFillByte(), row.Fill);

        EXPECT_EQ(Allocate(ring, 4, 10), STATUS_UNSUCCESSFUL);
        Free(ring);
        EXPECT_FALSE(ring.IsPresent());
        EXPECT_EQ(ring.GetFillByte(), 0);
        ExpectNothingHeld();
    }
}

TEST_F(SharedRingTest, FailedAllocationLeavesNothingBehind)
{
    struct Row {
        const char* What;
        ULONG BytesPerFrame;
        ULONG Frames;
        void (*Inject)();
        NTSTATUS Expected;
    };
    const Row rows[] = {
        {"no bytes per frame", 0, 100, nullptr, STATUS_INVALID_PARAMETER},
        {"no frames", 8, 0, nullptr, STATUS_INVALID_PARAMETER},
        {"size wraps to 0 in 32 bits", 8, 0x20000000, nullptr, STATUS_INVALID_PARAMETER},
        {"block does not fit in 32 bits", 16, 0x10000000 - 1, nullptr, STATUS_INVALID_PARAMETER},
        {"above the largest ring", 1, MaxRingCapacity + 1, nullptr, STATUS_INVALID_PARAMETER},
        {"pool", 8, 100, [] { pool::FailTag(UsbAudioPoolTag); }, STATUS_INSUFFICIENT_RESOURCES},
        {"MDL", 8, 100, [] { pool::FailTag(io::MdlTag); }, STATUS_INSUFFICIENT_RESOURCES},
        {"user mapping", 8, 100, [] { mm::FailNthUserMapping(1); }, STATUS_INSUFFICIENT_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CSharedRing ring(0);
        if (row.Inject)
            row.Inject();
        EXPECT_EQ(Allocate(ring, row.BytesPerFrame, row.Frames), row.Expected);
        pool::ClearFaults();
        mm::ClearFaults();
        EXPECT_FALSE(ring.IsPresent());
        EXPECT_EQ(ring.GetMapping().Size, 0u);
        ExpectNothingHeld();
        ASSERT_EQ(Allocate(ring, 8, 100), STATUS_SUCCESS);
        Free(ring);
    }
}

TEST_F(SharedRingTest, FreeFromAnotherProcessUndoesTheHostsMapping)
{
    CSharedRing ring(1);
    ASSERT_EQ(Allocate(ring, 8, 100), STATUS_SUCCESS);
    // The last handle can be closed elsewhere; the test thread runs in the
    // system process.
    ring.Free();
    ExpectNothingHeld();
}

// ---------------------------------------------------------------------------
// The two sides

TEST_F(SharedRingTest, CaptureRingWrapsAtTheEndOfTheDataArea)
{
    CSharedRing ring(1);
    ASSERT_EQ(Allocate(ring, 4, 16), STATUS_SUCCESS);    // 64 bytes
    HostRing host(ring.GetUserAddress());
    Bytes data = Sequence(200);

    // Not started: nothing is written.
    EXPECT_EQ(ring.WriteCapture(data.data(), 16, FALSE), 0u);
    EXPECT_EQ(host.Level().load(), 0u);
    EXPECT_EQ(host.Data()[0], 0);

    ring.Start();
    EXPECT_EQ(ring.WriteCapture(data.data(), 40, FALSE), 40u);
    EXPECT_EQ(host.WriteOffset().load(), 40u);
    Bytes out(64);
    ASSERT_EQ(host.ReadAvailable(out.data(), 64), 40u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 40, data.begin()));

    // Ends exactly at Capacity: the offset stays there, the next write
    // starts at 0.
    EXPECT_EQ(ring.WriteCapture(data.data() + 40, 24, FALSE), 24u);
    EXPECT_EQ(host.WriteOffset().load(), 64u);
    EXPECT_EQ(ring.WriteCapture(data.data() + 64, 8, FALSE), 8u);
    EXPECT_EQ(host.WriteOffset().load(), 8u);
    EXPECT_EQ(host.Data()[0], data[64]);
    // A write across the end goes in two parts.
    ASSERT_EQ(host.ReadAvailable(out.data(), 16), 16u);
    ASSERT_EQ(host.ReadAvailable(out.data() + 16, 64), 16u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 32, data.begin() + 40));
    EXPECT_EQ(ring.WriteCapture(data.data() + 72, 60, FALSE), 60u);
    EXPECT_EQ(host.WriteOffset().load(), 4u);
    ASSERT_EQ(host.ReadAvailable(out.data(), 64), 60u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 60, data.begin() + 72));
    EXPECT_EQ(host.Adjust().load(), 0);
    Free(ring);
}

TEST_F(SharedRingTest, RenderRingWrapsAtTheEndOfTheDataArea)
{
    CSharedRing ring(0);
    ASSERT_EQ(Allocate(ring, 4, 16), STATUS_SUCCESS);
    HostRing host(ring.GetUserAddress());
    Bytes data = Sequence(200);
    Bytes out(64, 0xEE);

    host.Write(data.data(), 48);
    // Not started: the destination is not touched.
    EXPECT_EQ(ring.ReadRender(out.data(), 16, FALSE), 0u);
    EXPECT_EQ(out[0], 0xEE);

    ring.Start();
    EXPECT_EQ(ring.ReadRender(out.data(), 48, FALSE), 48u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 48, data.begin()));
    host.Write(data.data() + 48, 16);
    EXPECT_EQ(host.WriteOffset().load(), 64u);
    EXPECT_EQ(ring.ReadRender(out.data(), 16, FALSE), 16u);
    EXPECT_EQ(host.ReadOffset().load(), 64u);   // the kernel's offset may rest at Capacity
    host.Write(data.data() + 64, 40);
    EXPECT_EQ(ring.ReadRender(out.data(), 40, FALSE), 40u);
    EXPECT_EQ(host.ReadOffset().load(), 40u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 40, data.begin() + 64));
    Free(ring);
}

// A shortfall on either side: booked in Adjust and settled by the other
// side, or with allowShort simply returned short.
TEST_F(SharedRingTest, UnderrunIsPaddedAndThenDroppedByTheHost)
{
    CSharedRing ring(0);
    ASSERT_EQ(Allocate(ring, 4, 16, DsdSilenceByte), STATUS_SUCCESS);
    HostRing host(ring.GetUserAddress());
    ring.Start();
    Bytes data = Sequence(100);
    Bytes out(64, 0);

    host.Write(data.data(), 8);
    // allowShort: fewer bytes, nothing booked.
    EXPECT_EQ(ring.ReadRender(out.data(), 20, TRUE), 8u);
    EXPECT_EQ(host.Adjust().load(), 0);

    host.Write(data.data() + 8, 8);
    EXPECT_EQ(ring.ReadRender(out.data(), 20, FALSE), 20u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 8, data.begin() + 8));
    EXPECT_TRUE(std::all_of(out.begin() + 8, out.begin() + 20, [](unsigned char b) { return b == DsdSilenceByte; }));
    EXPECT_EQ(host.Adjust().load(), -12);

    // The host's next period loses its last 12 bytes.
    host.Write(data.data() + 16, 32);
    EXPECT_EQ(host.Adjust().load(), 0);
    EXPECT_EQ(host.Level().load(), 20u);
    EXPECT_EQ(ring.ReadRender(out.data(), 20, FALSE), 20u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 20, data.begin() + 16));
    Free(ring);
}

TEST_F(SharedRingTest, OverflowIsDroppedAndThenSilencedByTheHost)
{
    CSharedRing ring(1);
    ASSERT_EQ(Allocate(ring, 4, 16, DsdSilenceByte), STATUS_SUCCESS);
    HostRing host(ring.GetUserAddress());
    ring.Start();
    Bytes data = Sequence(100);

    EXPECT_EQ(ring.WriteCapture(data.data(), 56, FALSE), 56u);
    EXPECT_EQ(ring.WriteCapture(data.data() + 56, 16, FALSE), 16u);   // 8 fit
    EXPECT_EQ(host.Adjust().load(), 8);
    EXPECT_EQ(host.Level().load(), 64u);

    // The host pads with zero bytes, in DSD mode too.
    Bytes out(80, 0xEE);
    ASSERT_EQ(host.ReadAvailable(out.data(), 72), 72u);
    EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 8, [](unsigned char b) { return b == 0; }));
    EXPECT_TRUE(std::equal(out.begin() + 8, out.begin() + 72, data.begin()));
    EXPECT_EQ(host.Adjust().load(), 0);
    Free(ring);
}

TEST_F(SharedRingTest, AdjustIsTakenAndPutBack)
{
    struct Row {
        const char* What;
        ULONG IsCapture;
        ULONG LevelBefore;      // bytes in the ring
        LONG AdjustBefore;
        ULONG N;
        BOOLEAN AllowShort;
        ULONG Result;
        LONG AdjustAfter;
        ULONG LevelAfter;
        ULONG FillFirst;        // Read: fill bytes at the start of the destination
    };
    const Row rows[] = {
        {"debt larger than the chunk", 1, 0, -100, 40, FALSE, 40, -60, 0, 0},
        {"debt paid from the chunk's end", 1, 0, -8, 40, FALSE, 40, 0, 32, 0},
        {"overflow booked", 1, 60, 0, 10, FALSE, 10, 6, 64, 0},
        {"overflow with allowShort", 1, 60, 0, 10, TRUE, 4, 0, 64, 0},
        {"producer keeps a credit", 1, 0, 5, 10, FALSE, 10, 5, 10, 0},
        {"credit larger than the request", 0, 32, 100, 40, FALSE, 40, 60, 32, 40},
        {"credit, then data", 0, 32, 8, 40, FALSE, 40, 0, 0, 8},
        {"underrun booked", 0, 10, 0, 40, FALSE, 40, -30, 0, 0},
        {"underrun with allowShort", 0, 10, 0, 40, TRUE, 10, 0, 0, 0},
        {"consumer keeps a debt", 0, 40, -5, 40, FALSE, 40, -5, 0, 0},
    };
    Bytes data = Sequence(64);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CSharedRing ring(row.IsCapture);
        ASSERT_EQ(Allocate(ring, 4, 16, 0x55), STATUS_SUCCESS);
        HostRing host(ring.GetUserAddress());
        ring.Start();
        if (row.IsCapture) {
            ring.Write(data.data(), row.LevelBefore, FALSE);
        } else {
            host.Write(data.data(), row.LevelBefore);
        }
        host.Adjust().store(row.AdjustBefore);
        Bytes chunk = Sequence(row.N, 100);
        Bytes out(row.N + 8, 0xEE);
        ULONG result = row.IsCapture ? ring.Write(chunk.data(), row.N, row.AllowShort)
                                     : ring.Read(out.data(), row.N, row.AllowShort);
        EXPECT_EQ(result, row.Result);
        EXPECT_EQ(host.Adjust().load(), row.AdjustAfter);
        EXPECT_EQ(host.Level().load(), row.LevelAfter);
        if (row.IsCapture) {
            // The ring got the chunk's first bytes after what it held.
            ULONG written = row.LevelAfter - row.LevelBefore;
            EXPECT_TRUE(std::equal(chunk.begin(), chunk.begin() + written, host.Data() + row.LevelBefore));
        } else {
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + row.FillFirst, [](unsigned char b) { return b == 0x55; }));
            ULONG taken = row.LevelBefore - row.LevelAfter;
            EXPECT_TRUE(std::equal(data.begin(), data.begin() + taken, out.begin() + row.FillFirst));
            EXPECT_TRUE(std::all_of(out.begin() + row.FillFirst + taken, out.begin() + row.Result,
                                    [](unsigned char b) { return b == 0x55; }));
            EXPECT_EQ(out[row.Result], 0xEE);
        }
        Free(ring);
    }
}

TEST_F(SharedRingTest, PendingFramesAreInsertedOrSkipped)
{
    Bytes data = Sequence(64);
    {
        CSharedRing capture(1);
        ASSERT_EQ(Allocate(capture, 4, 16, DsdSilenceByte), STATUS_SUCCESS);
        HostRing host(capture.GetUserAddress());
        capture.Start();
        capture.SetPendingFrames(3);
        // A failed transfer raises the error flag and leaves the frames pending.
        EXPECT_EQ(capture.WriteCapture(nullptr, 8, FALSE), 0u);
        EXPECT_EQ(host.ErrorFlag().exchange(0), 1u);
        EXPECT_EQ(host.Level().load(), 0u);
        EXPECT_EQ(capture.WriteCapture(data.data(), 8, FALSE), 8u);
        EXPECT_EQ(host.Level().load(), 20u);
        EXPECT_TRUE(std::all_of(host.Data(), host.Data() + 12, [](unsigned char b) { return b == DsdSilenceByte; }));
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 8, host.Data() + 12));
        // Taken once.
        EXPECT_EQ(capture.WriteCapture(data.data(), 8, FALSE), 8u);
        EXPECT_EQ(host.Level().load(), 28u);
        Free(capture);
    }
    {
        CSharedRing render(0);
        ASSERT_EQ(Allocate(render, 4, 16), STATUS_SUCCESS);
        HostRing host(render.GetUserAddress());
        render.Start();
        host.Write(data.data(), 20);
        render.SetPendingFrames(1);
        render.SetPendingFrames(2);    // a newer value replaces the older one
        Bytes out(8);
        EXPECT_EQ(render.ReadRender(out.data(), 8, FALSE), 8u);
        EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin() + 8));
        // On an empty ring the discard becomes a debt of the host.
        host.Level().store(0);
        render.SetPendingFrames(2);
        EXPECT_EQ(render.ReadRender(out.data(), 8, TRUE), 0u);
        EXPECT_EQ(host.Adjust().load(), -8);
        Free(render);
    }
}

TEST_F(SharedRingTest, PrefillAndResetRestoreSilence)
{
    CSharedRing render(0);
    ASSERT_EQ(Allocate(render, 6, 100, DsdSilenceByte), STATUS_SUCCESS);    // 600 bytes
    HostRing host(render.GetUserAddress());
    auto expectSilence = [&](ULONG level) {
        EXPECT_EQ(host.Level().load(), level);
        EXPECT_EQ(host.WriteOffset().load(), level);
        EXPECT_EQ(host.ReadOffset().load(), 0u);
        EXPECT_EQ(host.Adjust().load(), 0);
        EXPECT_EQ(host.ErrorFlag().load(), 0u);
        EXPECT_FALSE(render.IsStarted());
        EXPECT_TRUE(std::all_of(host.Data(), host.Data() + 600, [](unsigned char b) { return b == DsdSilenceByte; }));
    };

    render.Prefill(120);
    expectSilence(120);
    EXPECT_EQ(render.GetPrefillBytes(), 120u);

    // Traffic, then a stop: the pre-fill comes back.
    render.Start();
    Bytes data = Sequence(300);
    host.Write(data.data(), 300);
    Bytes out(200);
    render.ReadRender(out.data(), 200, FALSE);
    render.SetErrorFlag(1);
    host.Adjust().store(-40);
    render.SetPendingFrames(5);
    render.Reset();
    expectSilence(120);
    render.Start();
    EXPECT_EQ(render.ReadRender(out.data(), 120, FALSE), 120u);     // the pending frames went too
    EXPECT_EQ(host.Adjust().load(), 0);

    render.Prefill(1000);
    expectSilence(600);
    render.SetPrefillFramesOverride(10);
    render.Prefill(120);
    expectSilence(60);
    render.SetPrefillFramesOverride(1000);
    render.Prefill(120);
    expectSilence(600);
    Free(render);

    // A ring that never had a pre-fill comes back empty.
    CSharedRing capture(1);
    ASSERT_EQ(Allocate(capture, 4, 16), STATUS_SUCCESS);
    HostRing chost(capture.GetUserAddress());
    capture.Start();
    capture.WriteCapture(data.data(), 40, FALSE);
    capture.Reset();
    EXPECT_EQ(chost.Level().load(), 0u);
    EXPECT_EQ(chost.WriteOffset().load(), 0u);
    EXPECT_FALSE(capture.IsStarted());
    EXPECT_EQ(capture.WriteCapture(data.data(), 4, FALSE), 0u);
    Free(capture);
}

TEST_F(SharedRingTest, ErrorFlagIsExchanged)
{
    CSharedRing ring(1);
    EXPECT_EQ(ring.SetErrorFlag(1), 0u);    // no header yet
    ASSERT_EQ(Allocate(ring, 4, 16), STATUS_SUCCESS);
    HostRing host(ring.GetUserAddress());
    EXPECT_EQ(ring.SetErrorFlag(1), 0u);
    EXPECT_EQ(ring.SetErrorFlag(1), 1u);
    EXPECT_EQ(host.ErrorFlag().exchange(0), 1u);
    EXPECT_EQ(ring.SetErrorFlag(0), 0u);
    ring.SetErrorFlag(1);
    ring.Prefill(0);
    EXPECT_EQ(host.ErrorFlag().load(), 0u);
    Free(ring);
}

TEST_F(SharedRingTest, BalancingNetsWholeFrames)
{
    struct Row {
        const char* What;
        LONG Capture;   // capture ring frames of 8 bytes, render ring frames of 12
        LONG Render;
        LONG CaptureAfter;
        LONG RenderAfter;
    };
    const Row rows[] = {
        {"fewer capture frames", 2 * 8, -5 * 12, 0, -3 * 12},
        {"fewer render frames", 5 * 8, -2 * 12, 3 * 8, 0},
        {"a tie goes to the capture ring", 2 * 8, -2 * 12, 0, 0},
        {"remainder of the smaller dropped", 2 * 8 + 4, -5 * 12, 0, -3 * 12},
        {"remainder of the larger kept", 2 * 8, -5 * 12 - 7, 0, -3 * 12 - 7},
        {"negative capture, positive render", -3 * 8, 1 * 12, -2 * 8, 0},
        {"same signs", 16, 24, 16, 24},
        {"one side 0", 0, -24, 0, -24},
        {"less than a frame on one side", 4, -60, 0, -60},
    };
    CSharedRing capture(1);
    CSharedRing render(0);
    ASSERT_EQ(Allocate(capture, 8, 100), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(render, 12, 100), STATUS_SUCCESS);
    HostRing c(capture.GetUserAddress());
    HostRing r(render.GetUserAddress());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        c.Adjust().store(row.Capture);
        r.Adjust().store(row.Render);
        BalanceRings(&render, &capture);    // either order
        EXPECT_EQ(c.Adjust().load(), row.CaptureAfter);
        EXPECT_EQ(r.Adjust().load(), row.RenderAfter);
    }
    c.Adjust().store(16);
    r.Adjust().store(-24);
    CSharedRing other(1);
    BalanceRings(&capture, &other);
    EXPECT_EQ(c.Adjust().load(), 16);
    Free(capture);
    Free(render);
}

// ---------------------------------------------------------------------------
// A host that writes anything into the header

TEST_F(SharedRingTest, HostileHeaderValuesLeaveTheKernelSafe)
{
    struct Row {
        const char* What;
        size_t Field;   // offset in the header
        uint32_t Value;
        bool LevelFault;
    };
    constexpr uint32_t Cap = 4068;  // 28 + 4068 = one page: an overrun hits the pool's guard
    const Row rows[] = {
        {"Level all ones", offsetof(ASIO_RING_HEADER, Level), 0xFFFFFFFFu, true},
        {"Level negative", offsetof(ASIO_RING_HEADER, Level), 0x80000000u, true},
        {"Level above Capacity", offsetof(ASIO_RING_HEADER, Level), Cap + 1, true},
        {"Level huge positive", offsetof(ASIO_RING_HEADER, Level), 0x7FFFFFFFu, true},
        {"WriteOffset beyond the area", offsetof(ASIO_RING_HEADER, WriteOffset), Cap + 1, false},
        {"WriteOffset all ones", offsetof(ASIO_RING_HEADER, WriteOffset), 0xFFFFFFFFu, false},
        {"ReadOffset beyond the area", offsetof(ASIO_RING_HEADER, ReadOffset), Cap + 4096, false},
        {"ReadOffset all ones", offsetof(ASIO_RING_HEADER, ReadOffset), 0xFFFFFFFFu, false},
        {"Adjust most negative", offsetof(ASIO_RING_HEADER, Adjust), 0x80000000u, false},
        {"Adjust most positive", offsetof(ASIO_RING_HEADER, Adjust), 0x7FFFFFFFu, false},
        {"Adjust -1", offsetof(ASIO_RING_HEADER, Adjust), 0xFFFFFFFFu, false},
        {"BytesPerFrame 0", offsetof(ASIO_RING_HEADER, BytesPerFrame), 0, false},
        {"BytesPerFrame all ones", offsetof(ASIO_RING_HEADER, BytesPerFrame), 0xFFFFFFFFu, false},
        {"Capacity 0", offsetof(ASIO_RING_HEADER, Capacity), 0, false},
        {"Capacity all ones", offsetof(ASIO_RING_HEADER, Capacity), 0xFFFFFFFFu, false},
        {"ErrorFlag all ones", offsetof(ASIO_RING_HEADER, ErrorFlag), 0xFFFFFFFFu, false},
    };
    constexpr size_t Canary = 64;
    Bytes source = Sequence(2 * Cap);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.What);
        CSharedRing capture(1);
        CSharedRing render(0);
        ASSERT_EQ(Allocate(capture, 4, Cap / 4), STATUS_SUCCESS);
        ASSERT_EQ(Allocate(render, 4, Cap / 4), STATUS_SUCCESS);
        ASSERT_EQ(capture.GetMapping().Size, PAGE_SIZE);
        HostRing c(capture.GetUserAddress());
        HostRing r(render.GetUserAddress());
        capture.Start();
        render.Start();
        r.Write(source.data(), 1000);
        // The kernel only reads the render ring's data.
        Bytes renderData(r.Data(), r.Data() + Cap);
        auto scribble = [&] {
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(c.H()) + row.Field))
                .store(row.Value);
            std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(reinterpret_cast<unsigned char*>(r.H()) + row.Field))
                .store(row.Value);
        };
        scribble();

        Bytes out(2 * Cap + 2 * Canary, 0xEE);
        unsigned char* dest = out.data() + Canary;
        for (ULONG n : {1u, 512u, Cap, 2 * Cap}) {
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            EXPECT_LE(capture.WriteCapture(source.data(), n, FALSE), n);
            EXPECT_LE(capture.Write(nullptr, n, TRUE), n);
            EXPECT_LE(render.ReadRender(dest, n, FALSE), n);
            EXPECT_LE(render.Read(nullptr, n, TRUE), n);
            BalanceRings(&capture, &render);
            capture.SetPendingFrames(-1);
            render.SetPendingFrames(INT_MIN);
            EXPECT_LE(capture.WriteCapture(source.data(), n, TRUE), n);
            EXPECT_LE(render.ReadRender(dest, n, TRUE), n);
            KeLowerIrql(old);
            EXPECT_TRUE(std::all_of(out.begin(), out.begin() + Canary, [](unsigned char b) { return b == 0xEE; }));
            EXPECT_TRUE(std::all_of(out.begin() + Canary + n, out.end(), [](unsigned char b) { return b == 0xEE; }));
            scribble();
        }
        pool::CheckAllBlocks();
        EXPECT_TRUE(std::equal(renderData.begin(), renderData.end(), r.Data()));
        EXPECT_EQ(capture.GetCapacity(), Cap);
        EXPECT_EQ(capture.GetBytesPerFrame(), 4u);
        EXPECT_TRUE(capture.IsPresent());
        EXPECT_EQ(capture.GetHeaderFaults() != 0, row.LevelFault);

        // A stop repairs the header; the rings work again.
        capture.Reset();
        render.Reset();
        EXPECT_EQ(c.Capacity().load(), Cap);
        EXPECT_EQ(c.BytesPerFrame().load(), 4u);
        capture.Start();
        render.Start();
        EXPECT_EQ(capture.WriteCapture(source.data(), 16, FALSE), 16u);
        Bytes back(16);
        EXPECT_EQ(c.ReadAvailable(back.data(), 16), 16u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), source.begin()));
        r.Write(source.data() + 4, 16);
        EXPECT_EQ(render.ReadRender(back.data(), 16, FALSE), 16u);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), source.begin() + 4));
        Free(capture);
        Free(render);
    }
    ExpectNothingHeld();
}

// The host writes random values into every header field while the kernel
// streams both rings.
TEST_F(SharedRingTest, ScribblingHostWhileStreaming)
{
    constexpr uint32_t Cap = 4068;
    CSharedRing capture(1);
    CSharedRing render(0);
    ASSERT_EQ(Allocate(capture, 4, Cap / 4), STATUS_SUCCESS);
    ASSERT_EQ(Allocate(render, 4, Cap / 4), STATUS_SUCCESS);
    capture.Start();
    render.Start();
    std::atomic<bool> done{false};
    machine::ThreadOptions inHost;
    inHost.Process = Host;
    machine::Thread scribbler = machine::StartThread(
        "scribbler",
        [&] {
            std::mt19937 random(7);
            uint32_t* headers[] = {static_cast<uint32_t*>(capture.GetUserAddress()),
                                   static_cast<uint32_t*>(render.GetUserAddress())};
            // Never blocks, so it runs alongside the kernel side the whole time.
            while (!done.load()) {
                for (uint32_t* header : headers) {
                    uint32_t value = random() % 3 == 0 ? Cap + random() % 8 : static_cast<uint32_t>(random());
                    std::atomic_ref<uint32_t>(header[random() % 7]).store(value);
                }
                std::this_thread::yield();
            }
        },
        inHost);
    Bytes source = Sequence(1024);
    Bytes out(1024 + 64);
    bool withinBounds = true;
    for (int i = 0; i < 3000 && withinBounds; ++i) {
        ULONG n = 4 * (1 + i % 256);
        std::fill(out.begin(), out.end(), 0xEE);
        KIRQL old;
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        withinBounds = capture.WriteCapture(source.data(), n, FALSE) <= n;
        withinBounds = render.ReadRender(out.data(), n, FALSE) <= n && withinBounds;
        BalanceRings(&capture, &render);
        KeLowerIrql(old);
        withinBounds = withinBounds && std::all_of(out.begin() + n, out.end(), [](unsigned char b) { return b == 0xEE; });
    }
    done = true;
    scribbler.Join();
    EXPECT_TRUE(withinBounds);
    pool::CheckAllBlocks();
    Free(capture);
    Free(render);
    ExpectNothingHeld();
}

// ---------------------------------------------------------------------------
// Producer and consumer at once, under virtual time

// Frames of two 32-bit samples: a sequence number and its complement, so a
// frame is either whole data or whole silence (0, 0).
constexpr ULONG FrameBytes = 8;
constexpr ULONG FramesPerMs = 48;

void PutFrames(Bytes& out, uint32_t first, ULONG frames)
{
    out.resize(frames * FrameBytes);
    for (ULONG i = 0; i < frames; ++i) {
        uint32_t v[2] = {first + i, ~(first + i)};
        std::memcpy(out.data() + i * FrameBytes, v, FrameBytes);
    }
}

// What a consumer saw: frames in order, silence counted apart.
struct StreamCheck {
    uint32_t Last = 0;
    uint64_t Silence = 0;
    uint64_t Skipped = 0;
    uint64_t Data = 0;
    bool Ok = true;

    void Take(const unsigned char* bytes, ULONG size)
    {
        for (ULONG at = 0; at + FrameBytes <= size; at += FrameBytes) {
            uint32_t v[2];
            std::memcpy(v, bytes + at, FrameBytes);
            if (v[0] == 0 && v[1] == 0) {
                ++Silence;
                continue;
            }
            if (v[1] != ~v[0] || v[0] <= Last) {
                Ok = false;
                return;
            }
            Skipped += v[0] - Last - 1;
            Last = v[0];
            ++Data;
        }
    }
};

void DelayMs(LONG ms)
{
    SleepExactlyHns(10000LL * ms);
}

TEST_F(SharedRingTest, CaptureProducerAndHostReaderRunTogether)
{
    CSharedRing ring(1);
    ASSERT_EQ(Allocate(ring, FrameBytes, 3 * 256), STATUS_SUCCESS);
    HostRing host(ring.GetUserAddress());
    ring.Start();
    constexpr int Ms = 3000;
    std::atomic<bool> produced{false};
    uint64_t accounted = 0;
    uint32_t next = 1;
    StreamCheck check;
    uint64_t delivered = 0;

    machine::Thread producer = machine::StartThread("capture dpc", [&] {
        Bytes chunk;
        for (int ms = 0; ms < Ms; ++ms) {
            DelayMs(1);
            ULONG frames = FramesPerMs + (ms % 10 == 0 ? 1 : 0);
            PutFrames(chunk, next, frames);
            next += frames;
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            accounted += ring.WriteCapture(chunk.data(), frames * FrameBytes, FALSE);
            KeLowerIrql(old);
        }
        produced = true;
    });
    machine::ThreadOptions inHost;
    inHost.Process = Host;
    machine::Thread reader = machine::StartThread(
        "host reader",
        [&] {
            Bytes period(2 * 256 * FrameBytes);
            for (int i = 0; !produced.load() || host.Level().load() != 0 || host.Adjust().load() > 0; ++i) {
                // Mostly one period every 5 ms; now and then a long stall.
                Sleep(i % 97 == 50 ? 40 : 5);
                ULONG got = host.ReadAvailable(period.data(), static_cast<uint32_t>(period.size()));
                check.Take(period.data(), got);
                delivered += got;
            }
        },
        inHost);
    producer.Join();
    reader.Join();

    EXPECT_TRUE(check.Ok);
    EXPECT_GT(check.Skipped, 0u) << "the stalls overflow the ring";
    // Every dropped frame, the last ones included, came back as silence.
    uint64_t producedFrames = next - 1;
    EXPECT_EQ(check.Silence, check.Skipped + (producedFrames - check.Last));
    EXPECT_EQ(producedFrames, accounted / FrameBytes);
    // Stream positions: producer = consumer + Level + Adjust.
    EXPECT_EQ(accounted, delivered + host.Level().load() + host.Adjust().load());
    Free(ring);
}

TEST_F(SharedRingTest, HostWriterAndRenderConsumerRunTogether)
{
    CSharedRing ring(0);
    ASSERT_EQ(Allocate(ring, FrameBytes, 3 * 256 + FramesPerMs), STATUS_SUCCESS);
    HostRing host(ring.GetUserAddress());
    ring.Prefill((256 + 24) * FrameBytes);
    ring.Start();
    constexpr int Ms = 3000;
    std::atomic<bool> consumed{false};
    uint64_t accounted = 0;
    uint64_t delivered = 0;
    uint32_t next = 1;
    StreamCheck check;

    machine::ThreadOptions inHost;
    inHost.Process = Host;
    machine::Thread writer = machine::StartThread(
        "host writer",
        [&] {
            Bytes period;
            // Half a millisecond behind the transfers' whole milliseconds: two
            // threads due at one instant run in either order, and the run
            // must not depend on which.
            SleepExactlyHns(5000);
            for (int i = 0; !consumed.load(); ++i) {
                // 256 frames every 5.33 ms on average; now and then late.
                SleepExactlyHns(10000 * (i % 97 == 50 ? 30 : (i % 3 == 0 ? 6 : 5)));
                if (host.Capacity().load() - host.Level().load() < 256 * FrameBytes)
                    continue;
                PutFrames(period, next, 256);
                next += 256;
                accounted += host.Write(period.data(), 256 * FrameBytes);
            }
        },
        inHost);
    machine::Thread consumer = machine::StartThread("render transfers", [&] {
        Bytes transfer(FramesPerMs * FrameBytes);
        for (int ms = 0; ms < Ms; ++ms) {
            DelayMs(1);
            KIRQL old;
            KeRaiseIrql(DISPATCH_LEVEL, &old);
            ULONG got = ring.ReadRender(transfer.data(), FramesPerMs * FrameBytes, FALSE);
            KeLowerIrql(old);
            check.Take(transfer.data(), got);
            delivered += got;
        }
        consumed = true;
    });
    consumer.Join();
    writer.Join();

    EXPECT_TRUE(check.Ok);
    EXPECT_GT(check.Skipped, 0u) << "late periods underrun the ring";
    // The pre-fill is silence the host never wrote; each underrun is
    // silence the host pays for by dropping as much of its own data: the
    // gaps seen, the frames after the last one seen that are not in the
    // ring, and the debt still open.
    uint64_t prefillFrames = 256 + 24;
    uint64_t written = next - 1;
    uint64_t level = host.Level().load();
    int64_t adjust = host.Adjust().load();
    ASSERT_LE(adjust, 0);
    uint64_t dropped = check.Skipped + (written - check.Last) - level / FrameBytes;
    EXPECT_EQ(check.Silence, prefillFrames + dropped + static_cast<uint64_t>(-adjust) / FrameBytes);
    EXPECT_EQ(accounted + prefillFrames * FrameBytes, delivered + level + adjust);
    Free(ring);
}

}  // namespace
