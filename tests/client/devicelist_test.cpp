// The device list against the driver image on simulated devices: which
// audio interfaces become entries (service, reference text, rate suffix,
// devices that fail a query, texts that do not fit), what an entry holds,
// the name order, the panel's one-shot requests and their errors, removal,
// and that nothing stays open.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>
#include <ksmedia.h>
#include <setupapi.h>

#include "clienttrace.h"
#include "devicelist.h"
#include "setupapi/setupapi_internal.h"
#include "support/failing_new.h"
#include "support/usermode_fixture.h"
#include "trace/tracelog.h"
#include "win32/fileio.h"

namespace {

using namespace usermodetest;

std::u16string Text(const WCHAR* text)
{
    return std::u16string(text);
}

std::u16string Lower(std::u16string s)
{
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return s;
}

class DeviceListTest : public UserModeTest {
protected:
    // What the list should hold as the control path of a device: its audio
    // interface path as user mode sees it, lower-cased and cut before the
    // reference text, "\asio" behind it.
    std::u16string ExpectedControlPath(const PluggedDevice& d)
    {
        std::u16string instance = d.InstanceId();
        std::replace(instance.begin(), instance.end(), u'\\', u'#');
        return Lower(u"\\\\?\\" + instance + u"#{6994ad04-93ef-11d0-a3cc-00a0c9223196}") + u"\\asio";
    }

    std::vector<std::u16string> Names(const CDeviceList& list)
    {
        std::vector<std::u16string> names;
        for (DWORD i = 0; i < list.Count(); ++i)
            names.push_back(Text(list[i]->name));
        return names;
    }

    // A second audio interface of the device under another reference name;
    // the link to give to RemoveInterface.
    static UNICODE_STRING AddInterface(PluggedDevice& d, const char16_t* referenceName)
    {
        UNICODE_STRING reference;
        RtlInitUnicodeString(&reference, referenceName);
        UNICODE_STRING link{};
        win32::ProcessScope system(nullptr);
        EXPECT_EQ(STATUS_SUCCESS, IoRegisterDeviceInterface(d.Pdo(), &KSCATEGORY_AUDIO, &reference, &link));
        EXPECT_EQ(STATUS_SUCCESS, IoSetDeviceInterfaceState(&link, TRUE));
        return link;
    }
    static void RemoveInterface(UNICODE_STRING& link)
    {
        win32::ProcessScope system(nullptr);
        IoSetDeviceInterfaceState(&link, FALSE);
        RtlFreeUnicodeString(&link);
    }

    // Live SetupAPI sets and program handles after a call: nothing may stay.
    void ExpectNothingLeft()
    {
        EXPECT_EQ(0u, setupapi::GetCounters().LiveSets);
        EXPECT_EQ(0u, ProgramHandles());
    }
};

// ---------------------------------------------------------------------------
// Entries of each Fenlow model and of a class device

struct ModelRow {
    const char* Profile;
    DWORD LowestRate;
    DWORD HighestRate;
    DWORD Dsd;
    DWORD UsbSpeed;
};

TEST_F(DeviceListTest, EachModelBecomesOneEntryWithWhatTheDriverAnswers)
{
    const ModelRow rows[] = {
        {"fenlow-0c91", 44100, 96000, 1, 2},
        {"fenlow-0c92", 44100, 96000, 1, 2},
        {"fenlow-0c93", 44100, 48000, 0, 2},
        {"fenlow-0c94", 44100, 48000, 0, 2},
        {"generic-uac2-hs", 44100, 192000, 0, 2},
        {"generic-uac2-fs", 44100, 96000, 0, 1},
    };
    for (const ModelRow& row : rows) {
        SCOPED_TRACE(row.Profile);
        PluggedDevice& d = PlugDevice(row.Profile, {.serial = u"SN-0001"});
        ASSERT_TRUE(Started(d));
        CDeviceList list;
        EXPECT_EQ(0, list.EnumerateDevices());
        ASSERT_EQ(1u, list.Count());
        const CDeviceEntry& e = *list[0];
        EXPECT_EQ(d.InstanceId(), Text(e.instanceId));
        EXPECT_EQ(ExpectedControlPath(d), Text(e.controlPath));
        EXPECT_EQ(pnp::Info(d.Node()).DeviceDescription, Text(e.description));
        EXPECT_EQ(row.LowestRate, e.lowestRate);
        EXPECT_EQ(row.HighestRate, e.highestRate);
        EXPECT_EQ(row.Dsd, e.dsdNativeSupported);
        EXPECT_EQ(u"SN-0001", Text(e.name));
        EXPECT_EQ(row.UsbSpeed, e.usbSpeed);
        ExpectNothingLeft();
        Unplug(d);
        Devices.clear();
    }
}

TEST_F(DeviceListTest, NoDeviceGivesAnEmptyList)
{
    CDeviceList list;
    EXPECT_EQ(0, list.EnumerateDevices());
    EXPECT_EQ(0u, list.Count());
    EXPECT_EQ(0u, list.FindDeviceEntry(WTEXT("USB\\VID_3A7C&PID_0C91&MI_00\\SN")));
    EXPECT_EQ(nullptr, list.Find(WTEXT("anything")));
    ExpectNothingLeft();
}

TEST_F(DeviceListTest, AFailedInterfaceSetGivesAnEmptyListAndStillZero)
{
    PlugDevice("fenlow-0c91");
    setupapi::FailNext(setupapi::Call::GetClassDevs, ERROR_NOT_ENOUGH_MEMORY);
    CDeviceList list;
    EXPECT_EQ(0, list.EnumerateDevices());
    EXPECT_EQ(0u, list.Count());
    EXPECT_EQ(0, list.EnumerateDevices());   // the next walk finds it again
    EXPECT_EQ(1u, list.Count());
}

// ---------------------------------------------------------------------------
// Which interfaces enter the list

TEST_F(DeviceListTest, OnlyTheDriversServiceIsListed)
{
    // The same image under another service, from a copy of its own: another
    // driver's audio device with the same reference text.
    std::filesystem::path copy = folder() / "otheraudio.sys";
    std::filesystem::copy_file(DriverImage, copy, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(STATUS_SUCCESS, pnp::RegisterService(u"OTHERAUDIO", ToU16(copy.string())));
    reg::CreateKey(std::u16string(reg::ServicesPath) + u"\\OTHERAUDIO\\Parameters");

    PluggedDevice& other = PlugDevice("fenlow-0c92", {.service = u"OTHERAUDIO", .serial = u"OTHER"});
    // The driver's own service name, but not as its installation writes it.
    PluggedDevice& lower = PlugDevice("fenlow-0c93", {.service = u"qvfl7audio", .serial = u"LOWER"});
    PluggedDevice& ours = PlugDevice("fenlow-0c91", {.serial = u"OURS"});
    ASSERT_TRUE(Started(other));
    ASSERT_TRUE(Started(lower));
    ASSERT_TRUE(Started(ours));

    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(ours.InstanceId(), Text(list[0]->instanceId));
    ExpectNothingLeft();
}

TEST_F(DeviceListTest, AnInterfaceWithoutTheReferenceTextIsSkipped)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.serial = u"REF"});
    ASSERT_TRUE(Started(d));
    UNICODE_STRING link = AddInterface(d, u"topology");
    HDEVINFO set = SetupDiGetClassDevsW(&KSCATEGORY_AUDIO, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA iface{sizeof(iface)};
    DWORD interfaces = 0;
    while (SetupDiEnumDeviceInterfaces(set, nullptr, &KSCATEGORY_AUDIO, interfaces, &iface))
        ++interfaces;
    SetupDiDestroyDeviceInfoList(set);
    EXPECT_EQ(2u, interfaces);

    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(ExpectedControlPath(d), Text(list[0]->controlPath));
    RemoveInterface(link);
}

TEST_F(DeviceListTest, AFixedRateSuffixGivesTheSameControlPath)
{
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.serial = u"FIXED", .prepare = [](const std::u16string& key) {
                                                      reg::SetDword(key, u"SampleRate", 48000);
                                                  }});
    ASSERT_TRUE(Started(d));
    bool suffixed = false;
    for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(d.Node()))
        suffixed |= i.Enabled && i.ReferenceString == u"{5D0C2A91-7E34-4B8F-A1C6-0E9B3F72D418}_48000";
    ASSERT_TRUE(suffixed);

    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(ExpectedControlPath(d), Text(list[0]->controlPath));
    EXPECT_EQ(48000u, list[0]->GetSampleRate());
}

TEST_F(DeviceListTest, ADeviceThatFailsAnyQueryIsNotListed)
{
    const DWORD codes[] = {IOCTL_ASIO_GET_RATE_RANGE, IOCTL_ASIO_GET_DSD_SUPPORT, IOCTL_ASIO_GET_SERIAL_NUMBER,
                           IOCTL_ASIO_GET_USB_SPEED};
    PlugDevice("fenlow-0c91", {.serial = u"B"});
    PlugDevice("fenlow-0c92", {.serial = u"A"});
    for (DWORD code : codes) {
        SCOPED_TRACE(code);
        // The first device asked fails the request; the other one stays.
        win32::FailNextRequest(code, ERROR_GEN_FAILURE);
        CDeviceList list;
        list.EnumerateDevices();
        EXPECT_EQ(1u, list.Count());
        ExpectNothingLeft();
    }
    win32::ClearFileIoFailures();
    CDeviceList list;
    list.EnumerateDevices();
    EXPECT_EQ(2u, list.Count());
}

TEST_F(DeviceListTest, AnInterfacePathTooLongForItsBufferIsNotListed)
{
    // The interface path is 4 + 28 + part + 1 + 38 characters, then "\",
    // the reference text's 38 and the default rate's suffix "_44100": a part
    // of 144 characters makes 260, the most the detail buffer holds with its
    // terminator.
    struct Row {
        size_t PartChars;
        size_t PathChars;
        bool Listed;
    };
    const Row rows[] = {{145, 261, false}, {144, 260, true}, {120, 236, true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.PartChars);
        PluggedDevice& d = PlugDevice("fenlow-0c91", {.instancePart = std::u16string(row.PartChars, u'7')});
        ASSERT_TRUE(Started(d));
        size_t pathChars = 0;
        for (const pnp::DeviceInterface& i : pnp::GetDeviceInterfacesOfNode(d.Node()))
            if (i.Enabled)
                pathChars = i.SymbolicLink.size();
        EXPECT_EQ(row.PathChars, pathChars);
        CDeviceList list;
        list.EnumerateDevices();
        EXPECT_EQ(row.Listed ? 1u : 0u, list.Count());
        if (row.Listed) {
            EXPECT_EQ(ExpectedControlPath(d), Text(list[0]->controlPath));
        }
        ExpectNothingLeft();
        Unplug(d);
        Devices.clear();
    }
}

TEST_F(DeviceListTest, TheReferenceSearchStopsAtTheEndOfALongPath)
{
    // A device whose paths come close to the detail buffer's 260 characters
    // has a second audio interface without the reference text: the search
    // through that path must not read past its end.
    PluggedDevice& d = PlugDevice("fenlow-0c91", {.instancePart = std::u16string(144, u'7')});
    ASSERT_TRUE(Started(d));
    UNICODE_STRING link = AddInterface(d, u"topology");
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(ExpectedControlPath(d), Text(list[0]->controlPath));
    ExpectNothingLeft();
    RemoveInterface(link);
}

TEST_F(DeviceListTest, NoMemoryForAnEntrySkipsThatDeviceAndLeavesNothing)
{
    PlugDevice("fenlow-0c91", {.serial = u"A"});
    PlugDevice("fenlow-0c92", {.serial = u"B"});
    CDeviceList list;
    failnew::FailAllocationsOfSize(sizeof(CDeviceEntry));
    LONG result = -1;
    EXPECT_NO_THROW(result = list.EnumerateDevices());
    uint64_t failed = failnew::FailedAllocations();
    failnew::FailAllocationsOfSize(0);
    EXPECT_EQ(0, result);
    EXPECT_EQ(2u, failed);
    EXPECT_EQ(0u, list.Count());
    ExpectNothingLeft();
    list.EnumerateDevices();
    EXPECT_EQ(2u, list.Count());
}

// ---------------------------------------------------------------------------
// Names and order

TEST_F(DeviceListTest, EntriesAreInCodeUnitOrderOfTheirNames)
{
    // Plugged in an order that no sort could keep by accident.
    const std::u16string serials[] = {u"abc", u"ABCD", u"Zeta", u"ab", u"\u00e9t\u00e9", u"", u"ABC"};
    int n = 0;
    for (const std::u16string& s : serials)
        PlugDevice("fenlow-0c93", {.instancePart = u"N" + std::u16string(1, char16_t(u'0' + n++)), .serial = s});
    CDeviceList list;
    list.EnumerateDevices();
    // The empty name first, upper-case letters before lower-case ones, a
    // prefix before the longer name, code units above ASCII last.
    const std::vector<std::u16string> expected = {u"", u"ABC", u"ABCD", u"Zeta", u"ab", u"abc", u"\u00e9t\u00e9"};
    EXPECT_EQ(expected, Names(list));
}

TEST_F(DeviceListTest, NamesFromEmptyToTheLongestSerialNumber)
{
    const std::u16string serials[] = {u"", u"0123456789", std::u16string(126, u'S')};
    for (const std::u16string& s : serials) {
        SCOPED_TRACE(s.size());
        PluggedDevice& d = PlugDevice("fenlow-0c94", {.serial = s});
        CDeviceList list;
        list.EnumerateDevices();
        ASSERT_EQ(1u, list.Count());
        EXPECT_EQ(s, Text(list[0]->name));
        Unplug(d);
        Devices.clear();
    }
}

TEST_F(DeviceListTest, DevicesWithTheSameNameKeepTheSystemsOrder)
{
    PluggedDevice& first = PlugDevice("fenlow-0c91", {.instancePart = u"6&1"});
    PluggedDevice& second = PlugDevice("fenlow-0c92", {.instancePart = u"6&2"});
    PluggedDevice& third = PlugDevice("fenlow-0c93", {.instancePart = u"6&3"});
    for (int run = 0; run < 3; ++run) {
        CDeviceList list;
        list.EnumerateDevices();
        ASSERT_EQ(3u, list.Count());
        EXPECT_EQ(first.InstanceId(), Text(list[0]->instanceId));
        EXPECT_EQ(second.InstanceId(), Text(list[1]->instanceId));
        EXPECT_EQ(third.InstanceId(), Text(list[2]->instanceId));
    }
}

TEST_F(DeviceListTest, FindDeviceEntryIgnoresCase)
{
    PluggedDevice& b = PlugDevice("fenlow-0c91", {.serial = u"BBB"});
    PluggedDevice& a = PlugDevice("fenlow-0c92", {.serial = u"AAA"});
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(2u, list.Count());
    EXPECT_EQ(1u, list.FindDeviceEntry(b.InstanceId().c_str()));
    EXPECT_EQ(0u, list.FindDeviceEntry(Lower(a.InstanceId()).c_str()));
    EXPECT_EQ(list[0], list.Find(Lower(a.InstanceId()).c_str()));
    EXPECT_EQ(2u, list.FindDeviceEntry(WTEXT("USB\\VID_3A7C&PID_0C99&MI_00\\AAA")));
    EXPECT_EQ(2u, list.FindDeviceEntry(WTEXT("")));
    list.Clear();
    EXPECT_EQ(0u, list.Count());
}

// ---------------------------------------------------------------------------
// The panel's requests

TEST_F(DeviceListTest, SampleRateRequestsFollowTheDevice)
{
    PlugDevice("fenlow-0c91", {.serial = u"RATE", .prepare = [](const std::u16string& key) {
                                   reg::SetDword(key, u"SampleRate", 44100);
                               }});
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    CDeviceEntry& e = *list[0];
    EXPECT_EQ(44100u, e.GetSampleRate());
    EXPECT_TRUE(e.SetSampleRate(96000));
    EXPECT_EQ(96000u, e.GetSampleRate());
    // A rate the device does not have is refused and changes nothing.
    EXPECT_FALSE(e.SetSampleRate(22050));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(96000u, e.GetSampleRate());
    EXPECT_EQ(0u, ProgramHandles());
}

TEST_F(DeviceListTest, ARateThatFollowsTheHostReadsZero)
{
    PlugDevice("generic-uac1-fs-render-only", {.serial = u"HOST"});
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(0u, list[0]->GetSampleRate());
}

TEST_F(DeviceListTest, AFormatChangeWhileAnAudioApplicationOwnsTheDeviceIsBusy)
{
    PlugDevice("fenlow-0c91", {.serial = u"FMT"});
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    CDeviceEntry& e = *list[0];
    DWORD format = e.GetWaveFormat();
    ASSERT_TRUE(format == 1 || format == 3) << format;
    DWORD other = format == 1 ? 3 : 1;

    // An ASIO host in a process of its own takes the device.
    PEPROCESS host = ob::CreateProcess("host.exe");
    HANDLE owner = INVALID_HANDLE_VALUE;
    win32::RunInProcess(host, "host", [&] {
        owner = CreateFileW(e.controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        ASSERT_NE(INVALID_HANDLE_VALUE, owner);
        DWORD returned = 0;
        OVERLAPPED ov{};
        ASSERT_TRUE(DeviceIoControl(owner, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &returned, &ov));
    });

    EXPECT_FALSE(e.SetWaveFormat(other));
    EXPECT_EQ(DWORD(ERROR_BUSY), GetLastError());
    EXPECT_EQ(format, e.GetWaveFormat());
    // The unchanged value is no change.
    EXPECT_TRUE(e.SetWaveFormat(format));

    win32::RunInProcess(host, "host", [&] { EXPECT_TRUE(CloseHandle(owner)); });
    ob::DestroyProcess(host);
    EXPECT_TRUE(e.SetWaveFormat(other));
    EXPECT_EQ(other, e.GetWaveFormat());
    EXPECT_TRUE(e.SetWaveFormat(format));
}

TEST_F(DeviceListTest, AnUnpluggedDeviceAnswersNothingAndLeavesTheList)
{
    PluggedDevice& d = PlugDevice("fenlow-0c92", {.serial = u"GONE"});
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    CDeviceEntry& e = *list[0];
    EXPECT_NE(0u, e.GetWaveFormat());
    Unplug(d);

    EXPECT_EQ(0u, e.GetSampleRate());
    EXPECT_EQ(0u, e.GetWaveFormat());
    EXPECT_FALSE(e.SetSampleRate(48000));
    EXPECT_NE(DWORD(ERROR_SUCCESS), GetLastError());
    EXPECT_EQ(0u, ProgramHandles());

    CDeviceList again;
    again.EnumerateDevices();
    EXPECT_EQ(0u, again.Count());
    ExpectNothingLeft();
}

TEST_F(DeviceListTest, TheOtherRequestsReachTheDriver)
{
    PlugDevice("fenlow-0c91", {.serial = u"MISC"});
    CDeviceList list;
    list.EnumerateDevices();
    ASSERT_EQ(1u, list.Count());
    CDeviceEntry& e = *list[0];
    EXPECT_TRUE(e.DeviceIoctlCommand(IOCTL_ASIO_NOP));
    // The driver-wide tuning and fault injection need the owner's handle:
    // a handle of the request's own never owns the device.
    EXPECT_FALSE(e.SetRenderTransferFrames(0));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    EXPECT_FALSE(e.SetPrefillFrames(0));
    EXPECT_FALSE(e.DeviceIoctlCommand(IOCTL_ASIO_START));
    EXPECT_EQ(DWORD(ERROR_GEN_FAILURE), GetLastError());
    // A code the driver does not know.
    EXPECT_FALSE(e.DeviceIoctlCommand(0x222070));
    EXPECT_EQ(DWORD(ERROR_INVALID_FUNCTION), GetLastError());
    // A read of the wrong size is refused even when the driver succeeds.
    DWORD wide[2] = {};
    EXPECT_FALSE(e.DeviceIoctlRead(IOCTL_ASIO_GET_SAMPLE_RATE, wide, sizeof(wide)));
    EXPECT_EQ(0u, ProgramHandles());
}

// ---------------------------------------------------------------------------
// Labels

TEST(RateLabels, TablesHoldTheListedRatesInOrder)
{
    const LONG pcm[] = {44100, 48000, 96000};
    for (DWORD i = 0; i < SampleRateLabelCount; ++i)
        EXPECT_EQ(pcm[i], SampleRateLabelTable[i].rate);
    EXPECT_EQ(u"  44.1 kHz", Text(SampleRateLabelTable[0].label));
    EXPECT_EQ(u"  96 kHz", Text(SampleRateLabelTable[2].label));
    for (DWORD i = 0; i < DsdClockLabelCount; ++i) {
        // Every DSD clock is a multiple of 44.1 or 48 kHz by 64, 128, 256 or 512.
        LONG r = DsdClockLabelTable[i].rate;
        EXPECT_TRUE(r % 44100 == 0 || r % 48000 == 0) << r;
        if (i > 0) {
            EXPECT_LT(DsdClockLabelTable[i - 1].rate, r);
        }
    }
    EXPECT_EQ(u"2.8224MHz", Text(DsdClockLabelTable[0].label));
    EXPECT_EQ(u"24.5760MHz", Text(DsdClockLabelTable[7].label));
}

}  // namespace
