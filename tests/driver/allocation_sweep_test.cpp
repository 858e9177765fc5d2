// The pool runs dry at each allocation in turn of a whole PnP start (driver
// entry, AddDevice, the class start, the port class registration), of an
// ASIO stream from the first open of "\asio" to its close, and of a WaveRT
// run through the port class driver's pins, with completions in parallel
// (and one ASIO sweep in serial order). Whatever fails, every request
// still ends with a status, and once the device, the stream or the pin is
// gone nothing is left: no pool block, no kernel handle, no port, filter,
// pin or page allocation, no user mapping.
#include <string>
#include <vector>

#include "asiohost.h"
#include "io/iomgr.h"
#include "io/mapping.h"
#include "ob/object.h"
#include "ob/process.h"
#include "portcls/portclsmgr.h"
#include "sim/audioengine.h"

namespace {

using namespace asiotest;

// Each pass arms the Nth allocation; a pass whose fault fired nowhere has
// gone past the last allocation and ends the sweep.
constexpr uint64_t MaxPasses = 3000;

// Render, capture and feedback of one device may complete at once.
constexpr size_t PipesCompletingAtOnce = 3;

enum class Completions { Parallel, Serial };

void PrintTo(Completions c, std::ostream* os)
{
    *os << (c == Completions::Serial ? "serial" : "parallel");
}

// The blocks of one snapshot that the other lacks.
std::vector<pool::BlockInfo> Missing(const std::vector<pool::BlockInfo>& of, const std::vector<pool::BlockInfo>& in)
{
    std::vector<pool::BlockInfo> out;
    for (const pool::BlockInfo& b : of) {
        bool found = false;
        for (const pool::BlockInfo& c : in)
            found |= c.Address == b.Address && c.Sequence == b.Sequence;
        if (!found)
            out.push_back(b);
    }
    return out;
}

std::string Describe(const std::vector<pool::BlockInfo>& blocks)
{
    std::string text;
    for (const pool::BlockInfo& b : blocks)
        text += pool::TagText(b.Tag) + ":" + std::to_string(b.Size) + " ";
    return text;
}

size_t KernelHandles()
{
    return ob::HandleCount(machine::SystemProcess());
}

class AllocationSweepTest : public AsioTest {
protected:
    // Runs step with the Nth allocation from now failing; true when it failed one.
    static bool WithNthFailing(uint64_t n, const std::function<void()>& step)
    {
        uint64_t failures = pool::TotalFailures();
        pool::FailNthAllocation(n);
        step();
        pool::ClearFaults();
        return pool::TotalFailures() != failures;
    }

    // With the device started: one whole stream first (what it leaves in
    // lookaside lists and caches stays for the next one), then a pass per
    // allocation of it. After each pass no user mapping, pin, filter, page
    // allocation or kernel handle is left, the streaming interfaces are free,
    // and no more pool blocks live than after the whole stream (a stream's
    // transfer records stay until the next one starts; a failed pass may
    // have built fewer of them). The pass past the last allocation must run
    // the whole stream again. Then the device goes, and nothing made since
    // the sweep began may be left.
    //
    // With completions in parallel, a completion on one processor may still
    // hold its IRP while a transfer goes out from another, and the class
    // driver's IRP pool grows to the most IRPs ever out at once, as it may on
    // the platform; those stay in the pool until the device goes. So IRPs are
    // counted apart, within one more per pipe that completes at once, and an
    // IRP that no pool holds shows at the end. In serial order every block,
    // IRPs too, is held to the first stream's count pass by pass.
    void SweepStream(const std::function<void(bool* ran)>& stream, Completions completions)
    {
        usbbus::BusOptions options = BusOptions();
        options.SerialCompletions = completions == Completions::Serial;
        SetBusOptions(options);
        uint64_t mark = pool::NextSequence();
        size_t handles = KernelHandles();
        bool ran = false;
        stream(&ran);
        ASSERT_TRUE(ran);
        BlockCount first = CountBlocks();
        size_t irpsAllowed = first.Irps + (completions == Completions::Parallel ? PipesCompletingAtOnce : 0);
        uint64_t n = 1;
        for (; n <= MaxPasses; ++n) {
            SCOPED_TRACE(testing::Message() << "allocation " << n);
            ran = false;
            bool hit = WithNthFailing(n, [&] { stream(&ran); });
            // What ends after the last close (a request still completing) has
            // 100 ms to go before it counts as left behind.
            SleepMs(100);
            EXPECT_EQ(0u, mm::LiveUserMappings());
            ExpectPortsEmpty(false);
            EXPECT_EQ(handles, KernelHandles());
            EXPECT_TRUE(NT_SUCCESS(Adapter()->OpenStreams(1, 1, 1))) << "the streaming interfaces are free";
            Adapter()->CloseStreams(1, 1);
            BlockCount now = CountBlocks();
            EXPECT_LE(now.Others.size(), first.Others.size())
                << "new: " << Describe(Missing(now.Others, first.Others))
                << " gone: " << Describe(Missing(first.Others, now.Others));
            EXPECT_LE(now.Irps, irpsAllowed);
            if (!hit || HasFailure())
                break;
        }
        EXPECT_LT(n, MaxPasses);
        EXPECT_GT(n, 10u);
        EXPECT_TRUE(ran) << "a failed pass broke the device's streaming for good";

        pnp::NodeRef node(Usb->Node());
        ASSERT_EQ(STATUS_SUCCESS, Usb->Unplug());
        EXPECT_TRUE(pnp::WaitForRemoval(node, 10 * 10'000'000LL));
        ExpectPortsEmpty(true);
        EXPECT_LE(KernelHandles(), handles) << "the device's own ones are closed now";
        std::vector<pool::BlockInfo> left = pool::LiveBlocksSince(mark);
        EXPECT_TRUE(left.empty()) << Describe(left);
    }

    struct BlockCount {
        size_t Irps = 0;
        std::vector<pool::BlockInfo> Others;
    };

    static BlockCount CountBlocks()
    {
        BlockCount c;
        for (const pool::BlockInfo& b : pool::LiveBlocksSince()) {
            if (b.Tag == io::IrpTag)
                ++c.Irps;
            else
                c.Others.push_back(b);
        }
        return c;
    }

    void ExpectPortsEmpty(bool portsToo)
    {
        portcls::Counters c = portcls::GetCounters();
        if (portsToo) {
            EXPECT_EQ(0u, c.LivePorts);
        }
        EXPECT_EQ(0u, c.LiveFilters);
        EXPECT_EQ(0u, c.LivePins);
        EXPECT_EQ(0u, c.LivePageAllocations);
        EXPECT_EQ(0u, c.LivePageMappings);
    }
};

TEST_F(AllocationSweepTest, EveryFailureDuringAPnpStartLeavesNothingBehind)
{
    int started = 0, failed = 0;
    uint64_t n = 1;
    for (; n <= MaxPasses; ++n) {
        SCOPED_TRACE(testing::Message() << "allocation " << n);
        uint64_t mark = pool::NextSequence();
        size_t handles = KernelHandles();
        Device = std::make_unique<sim::usb::Device>(*sim::usb::FindProfile("fenlow-0c91"));
        sim::usb::AttachOptions options;
        options.service = Service;
        ASSERT_EQ(STATUS_SUCCESS, sim::usb::Attachment::Plug(*Device, options, &Usb));
        bool hit = WithNthFailing(n, [&] { Usb->Configure(); });
        pnp::NodeRef node(Usb->Node());
        bool running = node && pnp::State(node) == pnp::NodeState::Started;
        ++(running ? started : failed);
        ASSERT_EQ(STATUS_SUCCESS, Usb->Unplug());
        if (running) {
            EXPECT_TRUE(pnp::WaitForRemoval(node, 10 * 10'000'000LL));
        }
        Usb.reset();
        Device.reset();
        pnp::UnloadDriver(Service);
        ExpectPortsEmpty(true);
        EXPECT_LE(KernelHandles(), handles) << "the device's own ones are closed now";
        std::vector<pool::BlockInfo> left = pool::LiveBlocksSince(mark);
        EXPECT_TRUE(left.empty()) << Describe(left);
        if (!hit)
            break;
        if (HasFailure())
            break;   // one failure point is enough to read
    }
    EXPECT_LT(n, MaxPasses);
    EXPECT_GT(failed, 10);
    EXPECT_GT(started, 0);
}

// Run in both orders: the serial one holds IRPs to their count pass by pass.
class AllocationSweepAsioTest : public AllocationSweepTest, public testing::WithParamInterface<Completions> {};

TEST_P(AllocationSweepAsioTest, EveryFailureOfAnAsioStreamFromOpenToCloseLeavesNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    HANDLE event = NewEvent(Host);
    auto stream = [&](bool* ran) {
        win32::ProcessScope in(Host);
        HANDLE handle = nullptr;
        if (!NT_SUCCESS(io::CreateFile(ControlPath(), &handle)))
            return;
        ULONG returned = 0;
        auto call = [&](ULONG code, void* buffer = nullptr, ULONG length = 0) {
            return io::DeviceIoControl(handle, code, buffer, length, buffer, length, &returned);
        };
        ASIO_PREPARE_REQUEST request = PrepareRequest(256, true, true, event);
        unsigned char buffer[sizeof(ASIO_PREPARE_REQUEST)];
        std::memcpy(buffer, &request, sizeof(request));
        if (NT_SUCCESS(call(IOCTL_ASIO_ACQUIRE)) &&
            NT_SUCCESS(io::DeviceIoControl(handle, IOCTL_ASIO_PREPARE_BUFFERS, buffer, sizeof(request), buffer,
                                           sizeof(ASIO_PREPARE_REPLY), &returned))) {
            if (NT_SUCCESS(call(IOCTL_ASIO_START))) {
                call(IOCTL_ASIO_ARM_RINGS);
                SleepMs(20);
                call(IOCTL_ASIO_STOP);
                *ran = true;
            }
            call(IOCTL_ASIO_RELEASE_BUFFERS);
            call(IOCTL_ASIO_RELEASE);
        }
        io::CloseHandle(handle);
    };
    SweepStream(stream, GetParam());
    win32::ProcessScope in(Host);
    CloseHandle(event);
}

INSTANTIATE_TEST_SUITE_P(Completions, AllocationSweepAsioTest, testing::Values(Completions::Parallel, Completions::Serial),
                         [](const testing::TestParamInfo<Completions>& info) {
                             return info.param == Completions::Serial ? "Serial" : "Parallel";
                         });

TEST_F(AllocationSweepTest, EveryFailureOfAWaveRtRunLeavesNothingBehind)
{
    ASSERT_NO_FATAL_FAILURE(Start("fenlow-0c91"));
    std::vector<std::u16string> links = sim::AudioEngine::FindInterfaces(false);
    ASSERT_EQ(1u, links.size());
    auto run = [&](bool* ran) {
        sim::AudioEngine engine;
        if (NT_SUCCESS(engine.OpenFilter(links[0])) && NT_SUCCESS(engine.CreatePin({})) &&
            NT_SUCCESS(engine.Start())) {
            engine.WaitForProgress(1, 50);
            engine.Stop();
            *ran = true;
        }
        engine.Close();
    };
    SweepStream(run, Completions::Parallel);
}

}  // namespace
