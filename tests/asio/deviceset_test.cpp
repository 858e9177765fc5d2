// The device set over several members, as its operations are written
// (the driver fills it with one device): aggregates, channel numbering
// across members, and the undo of the earlier members when a later one
// fails.
#include <stdexcept>

#include <gtest/gtest.h>

#include "../../driver/asioctl.h"
#include "deviceset.h"
#include "devicelist.h"
#include "support/usermode_fixture.h"

namespace {

using namespace usermodetest;

class DeviceSetTest : public UserModeTest {
protected:
    BOOL Add(CDeviceSet& set, const PluggedDevice& device)
    {
        CDeviceEntry* entry = List.Find(device.InstanceId().c_str());
        EXPECT_NE(entry, nullptr);
        return entry != nullptr && set.AddDevice(entry->controlPath, entry->instanceId, entry->description);
    }

    // A request on a handle of the test's own.
    BOOL OnOwnHandle(const PluggedDevice& device, DWORD code, HANDLE* keep = nullptr)
    {
        CDeviceEntry* entry = List.Find(device.InstanceId().c_str());
        HANDLE h = CreateFileW(entry->controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
        DWORD returned = 0;
        BOOL ok = DeviceIoControl(h, code, nullptr, 0, nullptr, 0, &returned, nullptr);
        if (keep != nullptr)
            *keep = h;
        else
            CloseHandle(h);
        return ok;
    }

    CDeviceList List;
};

TEST_F(DeviceSetTest, AnEmptySetAnswersForNothing)
{
    CDeviceSet set;
    EXPECT_EQ(set.GetDeviceCount(), 0u);
    EXPECT_EQ(set.GetInputCount(), 0u);
    EXPECT_EQ(set.GetBitsPerSample(), 32u);
    EXPECT_EQ(set.IsFloat(), 1u);
    EXPECT_EQ(set.IsDsdSupported(), 0u);
    RateRange range = set.GetRateRange();
    EXPECT_EQ(range.lowest, 0u);
    EXPECT_EQ(range.highest, 0xFFFFFFFFu);
    EXPECT_FALSE(set.IsAlive());
    BOOL on = TRUE;
    EXPECT_FALSE(set.IsPowered(&on));
    EXPECT_FALSE(set.Start());
    EXPECT_FALSE(set.SetSampleRate(48000));
    EXPECT_EQ(set.WaitInput(0, nullptr), ReadPeriodReady);
    EXPECT_TRUE(set.Stop());
    EXPECT_THROW(set.MapChannel(true, 0), std::out_of_range);
}

TEST_F(DeviceSetTest, MembersAddUpAndNumberTheirChannelsInTurn)
{
    PluggedDevice& two = PlugDevice("fenlow-0c91");      // 2 in, DSD, up to 96 kHz
    PluggedDevice& six = PlugDevice("fenlow-0c94");      // 6 in, no DSD, up to 48 kHz
    List.EnumerateDevices();
    CDeviceSet set;
    ASSERT_TRUE(Add(set, two));
    ASSERT_TRUE(Add(set, six));
    EXPECT_EQ(set.GetDeviceCount(), 2u);
    EXPECT_EQ(set.GetInputCount(), 8u);
    EXPECT_EQ(set.GetOutputCount(), 4u);
    EXPECT_EQ(set.IsDsdSupported(), 0u) << "not every member";
    RateRange range = set.GetRateRange();
    EXPECT_EQ(range.lowest, 44100u);
    EXPECT_EQ(range.highest, 48000u) << "what both accept";

    struct Map {
        DWORD Channel;
        DWORD Device;
        DWORD Own;
    };
    for (Map m : {Map{0, 0, 0}, Map{1, 0, 1}, Map{2, 1, 0}, Map{7, 1, 5}}) {
        ChannelRef ref = set.MapChannel(true, m.Channel);
        EXPECT_EQ(ref.device, m.Device) << m.Channel;
        EXPECT_EQ(ref.channel, m.Own) << m.Channel;
    }
    EXPECT_THROW(set.MapChannel(true, 8), std::out_of_range);
    char name[32] = {};
    set.GetChannelName(true, 7, name);
    EXPECT_STREQ(name, "In 6");
    EXPECT_THROW(set.GetChannelName(false, 4, name), std::out_of_range);

    EXPECT_TRUE(set.IsAlive());
    DWORD in = 0, out = 0;
    ASSERT_TRUE(set.SetSampleRate(48000));
    ASSERT_TRUE(set.GetLatencies(256, &in, &out));
    // Both model rows at 48 kHz, at the lead's lower bound without outputReady.
    EXPECT_EQ(out, 288u - 48u + 24u + 48u + 256u + 301u) << "the larger of the two";
    set.Clear();
    EXPECT_EQ(set.GetDeviceCount(), 0u);
}

TEST_F(DeviceSetTest, ALaterMemberThatFailsUndoesTheEarlierOnes)
{
    PluggedDevice& first = PlugDevice("fenlow-0c91");
    PluggedDevice& second = PlugDevice("fenlow-0c92");
    List.EnumerateDevices();
    CDeviceSet set;
    ASSERT_TRUE(Add(set, first));
    ASSERT_TRUE(Add(set, second));
    ASSERT_TRUE(set.SetSampleRate(48000));
    ASSERT_TRUE(set.OpenStream(2, 256, 4, 1, 1, 5, ASIO_STREAM_MODE_PCM, 1));
    ASSERT_TRUE(set.CloseStream());

    // Start: the second member has no rings (a start needs them), so the
    // first is stopped again and can start once more.
    ASSERT_TRUE(set.GetDevice(0)->PrepareBuffers(2, 256, 4, 1, 1, 5, ASIO_STREAM_MODE_PCM, 1));
    EXPECT_FALSE(set.Start());
    EXPECT_TRUE(set.GetDevice(0)->Start()) << "stopped by the undo";
    EXPECT_TRUE(set.GetDevice(0)->Stop());
    EXPECT_TRUE(set.GetDevice(0)->ReleaseBuffers());

    // Open: the second member has its rings already (a prepare needs none),
    // so the first one's are released again.
    ASSERT_TRUE(set.GetDevice(1)->PrepareBuffers(2, 256, 4, 1, 1, 5, ASIO_STREAM_MODE_PCM, 1));
    EXPECT_FALSE(set.OpenStream(2, 256, 4, 1, 1, 5, ASIO_STREAM_MODE_PCM, 1));
    EXPECT_TRUE(set.GetDevice(0)->PrepareBuffers(2, 256, 4, 1, 1, 5, ASIO_STREAM_MODE_PCM, 1))
        << "released by the undo";
    EXPECT_TRUE(set.CloseStream());
    EXPECT_TRUE(set.OpenStream(2, 256, 4, 1, 1, 5, ASIO_STREAM_MODE_PCM, 1));
    EXPECT_TRUE(set.CloseStream());
}

TEST_F(DeviceSetTest, ADeviceOwnedElsewhereIsNotAdded)
{
    PluggedDevice& device = PlugDevice("fenlow-0c91");
    List.EnumerateDevices();
    HANDLE owner = nullptr;
    ASSERT_TRUE(OnOwnHandle(device, IOCTL_ASIO_ACQUIRE, &owner));
    size_t handles = ProgramHandles();
    CDeviceSet set;
    EXPECT_FALSE(Add(set, device));
    EXPECT_EQ(set.GetDeviceCount(), 0u);
    EXPECT_EQ(ProgramHandles(), handles) << "the half-built member closed its handle";
    CloseHandle(owner);
    EXPECT_TRUE(Add(set, device));
}

}  // namespace
