// The panel dialog on simulated Fenlows: which device it shows, what its
// lists offer and select as the settings and the device say, what a choice
// writes and sends (and signals to a listening ASIO driver), and how it
// follows devices and settings changed elsewhere.
#include "panel_fixture.h"

#include "portcls/portclsmgr.h"
#include "reg/registry.h"

namespace paneltest {
namespace {

class PanelDialogTest : public ControlPanelTest {
protected:
    static DWORD DeviceRate() { return FirstDevice().GetSampleRate(); }
};

const std::vector<std::u16string> PcmRows = {u"  44.1 kHz", u"  48 kHz", u"  96 kHz"};
const std::vector<std::u16string> DsdRows = {u"2.8224MHz", u"3.0720MHz",  u"5.6448MHz",  u"6.1440MHz",
                                             u"11.2896MHz", u"12.2880MHz", u"22.5792MHz", u"24.5760MHz"};

TEST_F(PanelDialogTest, OpensOnTheDeviceAndShowsItsSettings)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    size_t gdiObjects = gdi::LiveObjectsOf(Program->UniqueProcessId);
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);

    RECT r{};
    GetWindowRect(panel, &r);
    EXPECT_EQ(r.left, 960 - 298);
    EXPECT_EQ(r.top, 540 - 143);
    EXPECT_EQ(r.right - r.left, 597);
    EXPECT_EQ(r.bottom - r.top, 287);
    WCHAR title[64] = {};
    GetWindowTextW(panel, title, 64);
    EXPECT_EQ(std::u16string(title), PanelTitle);

    // "selected" named no device: the first one is written.
    EXPECT_EQ(RegistrySelected(), d.InstanceId());
    ListView rates = ReadList(panel, IDC_RATE_LIST);
    EXPECT_TRUE(rates.Enabled);
    EXPECT_EQ(rates.Entries, PcmRows);
    EXPECT_EQ(rates.Selected(), u"  44.1 kHz");
    ListView buffers = ReadList(panel, IDC_BUFFER_LIST);
    EXPECT_TRUE(buffers.Enabled);
    EXPECT_EQ(buffers.Entries.size(), 9u);
    EXPECT_EQ(buffers.Selected(), u"  16 samples");
    ListView formats = ReadList(panel, IDC_FORMAT_LIST);
    EXPECT_EQ(formats.Entries, (std::vector<std::u16string>{u"  32-bit Float", u"  24-bit"}));
    EXPECT_TRUE(formats.Enabled);
    EXPECT_EQ(formats.Selected(), FirstDevice().GetWaveFormat() == 1 ? u"  24-bit" : u"  32-bit Float");

    // Closing stores the centre for the next open.
    SetWindowPos(panel, nullptr, 100, 200, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ClosePanel();
    EXPECT_EQ(CenterX, 100 + 597 / 2);
    EXPECT_EQ(CenterY, 200 + 287 / 2);
    EXPECT_EQ(PanelResult, 0);
    // Everything the panel made went with it: fonts, brush, bitmaps, image, DCs.
    EXPECT_EQ(gdi::LiveObjectsOf(Program->UniqueProcessId), gdiObjects);
}

TEST_F(PanelDialogTest, WithoutADeviceEveryListIsDisabledAndNothingIsWritten)
{
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    for (int id : {IDC_BUFFER_LIST, IDC_RATE_LIST, IDC_FORMAT_LIST}) {
        ListView v = ReadList(panel, id);
        EXPECT_FALSE(v.Enabled) << id;
        EXPECT_EQ(v.Selection, CB_ERR) << id;
    }
    EXPECT_TRUE(ReadList(panel, IDC_RATE_LIST).Entries.empty());
    EXPECT_EQ(RegistrySelected(), u"");

    // A device arrives: the panel takes it up.
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    pnp::FlushInterfaceNotifications();
    Settle(panel);
    EXPECT_EQ(RegistrySelected(), d.InstanceId());
    EXPECT_TRUE(ReadList(panel, IDC_RATE_LIST).Enabled);
    EXPECT_TRUE(ReadList(panel, IDC_BUFFER_LIST).Enabled);

    // And leaves it again when it goes.
    Unplug(d);
    Settle(panel);
    EXPECT_FALSE(ReadList(panel, IDC_RATE_LIST).Enabled);
    EXPECT_FALSE(ReadList(panel, IDC_FORMAT_LIST).Enabled);
}

TEST_F(PanelDialogTest, ARateRangeListsOnlyItsTableRates)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2Low);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    ListView rates = ReadList(panel, IDC_RATE_LIST);
    EXPECT_EQ(rates.Entries, (std::vector<std::u16string>{u"  44.1 kHz", u"  48 kHz"}));
    EXPECT_TRUE(rates.Enabled);
}

TEST_F(PanelDialogTest, AChosenRateIsWrittenSetAndSignalled)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    FakeListener& driver = Listen();
    Choose(panel, IDC_RATE_LIST, 2);
    EXPECT_EQ(ReadList(panel, IDC_RATE_LIST).Selected(), u"  96 kHz");
    EXPECT_EQ(RegistryRate(), 96000u);
    EXPECT_EQ(DeviceRate(), 96000u);
    EXPECT_TRUE(driver.Signalled());

    // The same rate again sends the device nothing: a set would stop a
    // running ASIO stream with no settings change to tell its driver.
    size_t requests = d.Device->RequestCount();
    Choose(panel, IDC_RATE_LIST, 2);
    EXPECT_EQ(RegistryRate(), 96000u);
    EXPECT_EQ(d.Device->RequestCount(), requests);
}

TEST_F(PanelDialogTest, ARefusedRateSnapsBackToTheDevicesOwn)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_EQ(DeviceRate(), 44100u);
    // The port refuses to take the subdevice down: the driver keeps its rate.
    portcls::FailNext(portcls::Fault::UnregisterSubdevice);
    Choose(panel, IDC_RATE_LIST, 1);
    EXPECT_EQ(DeviceRate(), 44100u);
    EXPECT_EQ(RegistryRate(), 44100u);
    EXPECT_EQ(ReadList(panel, IDC_RATE_LIST).Selected(), u"  44.1 kHz");
}

TEST_F(PanelDialogTest, ADsdHostsClockIsShownAndCannotBeChanged)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    // The host runs before the panel opens, so the panel's watcher waits
    // for it and leaves the clock in "sampling_rate".
    AttachHost();
    Settings.GetSamplingRate();     // makes the key with its defaults
    Settings.SetSelected(d.InstanceId().c_str());
    Settings.SetSamplingRate(48000);
    {
        CDeviceEntry device = FirstDevice();
        ASSERT_TRUE(device.SetSampleRate(48000));
    }
    Settings.SetSamplingRate(2822400);
    size_t requests = 0;
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    requests = d.Device->RequestCount();
    ListView rates = ReadList(panel, IDC_RATE_LIST);
    std::vector<std::u16string> all = PcmRows;
    all.insert(all.end(), DsdRows.begin(), DsdRows.end());
    EXPECT_EQ(rates.Entries, all);
    EXPECT_EQ(rates.Selected(), u"2.8224MHz");
    EXPECT_FALSE(rates.Enabled);
    EXPECT_EQ(DeviceRate(), 48000u);
    EXPECT_EQ(RegistryRate(), 2822400u);
    Settle(panel);
    EXPECT_LE(d.Device->RequestCount(), requests + 2);  // the two reads above, no set
}

struct BufferCase {
    std::optional<DWORD> Stored;
    bool Enabled;
    std::u16string Selected;
    DWORD After;
};

TEST_F(PanelDialogTest, TheBufferListFollowsTheStoredCode)
{
    const BufferCase cases[] = {
        {std::nullopt, true, u"  16 samples", 0},
        {8, true, u"  256 samples", 8},
        {500, true, u"  4096 samples", 128},   // written back as 128
        {3, false, u"", 3},                    // no row of the table
    };
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    Settings.GetSamplingRate();
    for (const BufferCase& c : cases) {
        std::u16string key = reg::CurrentUserPath() + u"\\" + DriverSettingsKey;
        if (c.Stored)
            reg::SetDword(key, u"buffer_size_index", *c.Stored);
        else
            reg::DeleteValue(key, u"buffer_size_index");
        HWND panel = OpenPanel();
        ASSERT_NE(panel, nullptr);
        ListView v = ReadList(panel, IDC_BUFFER_LIST);
        EXPECT_EQ(v.Enabled, c.Enabled) << c.After;
        EXPECT_EQ(v.Selected(), c.Selected) << c.After;
        EXPECT_EQ(RegistryBufferCode(), c.After);
        ClosePanel();
    }
}

TEST_F(PanelDialogTest, AChosenBufferSizeIsWrittenWithoutADeviceRequest)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    FakeListener& driver = Listen();
    size_t requests = d.Device->RequestCount();
    Choose(panel, IDC_BUFFER_LIST, 4);
    EXPECT_EQ(RegistryBufferCode(), 8u);
    EXPECT_TRUE(driver.Signalled());
    EXPECT_EQ(ReadList(panel, IDC_BUFFER_LIST).Selected(), u"  256 samples");
    // The settings change refreshes the rate list (a read), nothing is set.
    std::vector<sim::usb::RequestLogEntry> log = d.Device->Log();
    for (size_t i = requests; i < log.size(); ++i)
        EXPECT_NE(log[i].setup.bmRequestType, 0x21) << "a set request was sent";
}

TEST_F(PanelDialogTest, ABusyDeviceRefusesTheFormatAndTheUserIsTold)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    std::u16string before = ReadList(panel, IDC_FORMAT_LIST).Selected();
    int other = before == u"  24-bit" ? 0 : 1;

    // An ASIO host owns the device.
    CDeviceEntry device = FirstDevice();
    HANDLE owner = CreateFileW(device.controlPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(owner, INVALID_HANDLE_VALUE);
    DWORD got = 0;
    ASSERT_TRUE(DeviceIoControl(owner, IOCTL_ASIO_ACQUIRE, nullptr, 0, nullptr, 0, &got, nullptr));

    Choose(panel, IDC_FORMAT_LIST, other);
    user32::MessageBoxInfo box;
    ASSERT_TRUE(user32::WaitForMessageBox(&box, 5000));
    EXPECT_EQ(box.Text, u"An audio application is active. Quit it and try again.");
    EXPECT_EQ(box.Caption, PanelTitle);
    EXPECT_EQ(box.Type & MB_ICONMASK, MB_ICONEXCLAMATION);
    EXPECT_EQ(box.Owner, panel);
    // The box is up without DeviceAccessMutex held: the ASIO driver goes on.
    HANDLE access = CreateDeviceAccessMutex();
    EXPECT_EQ(WaitForSingleObject(access, 0), WAIT_OBJECT_0);
    ReleaseMutex(access);
    CloseHandle(access);
    EXPECT_EQ(ReadList(panel, IDC_FORMAT_LIST).Selected(), before);
    ASSERT_TRUE(user32::AnswerMessageBox(box.Box, IDOK));
    Settle(panel);

    // Once the host lets go the format changes.
    CloseHandle(owner);
    Choose(panel, IDC_FORMAT_LIST, other);
    EXPECT_TRUE(user32::MessageBoxes().empty());
    EXPECT_EQ(FirstDevice().GetWaveFormat(), other == 1 ? 1u : 3u);
    EXPECT_NE(ReadList(panel, IDC_FORMAT_LIST).Selected(), before);
}

TEST_F(PanelDialogTest, SettingsChangedElsewhereAreFollowed)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    // Another program (another panel, the ASIO driver) writes the settings.
    Settings.SetSamplingRate(48000);
    Settings.SetBufferSizeIndex(32);
    Settle(panel);
    EXPECT_EQ(ReadList(panel, IDC_RATE_LIST).Selected(), u"  48 kHz");
    EXPECT_EQ(DeviceRate(), 48000u);
    EXPECT_EQ(ReadList(panel, IDC_BUFFER_LIST).Selected(), u"  1024 samples");

    // "selected" naming no device is put back to the shown one.
    Settings.SetSelected(u"USB\\VID_0000&PID_0000\\GONE");
    Settle(panel);
    EXPECT_EQ(RegistrySelected(), d.InstanceId());
}

TEST_F(PanelDialogTest, WhileAHostIsActiveSelectedIsLeftAndTheBufferListLocked)
{
    PluggedDevice& a = PlugDevice(Fenlow2x2, {.serial = u"AAA1"});
    PluggedDevice& b = PlugDevice(Fenlow2x2Low, {.serial = u"BBB2"});
    ASSERT_TRUE(Started(a));
    ASSERT_TRUE(Started(b));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(RegistrySelected(), a.InstanceId());  // first by name
    AttachHost();
    Settle(panel);

    // The registry device goes: the other is shown, "selected" stays.
    Unplug(a);
    Settle(panel);
    EXPECT_EQ(RegistrySelected(), a.InstanceId());
    EXPECT_FALSE(ReadList(panel, IDC_BUFFER_LIST).Enabled);
    ListView rates = ReadList(panel, IDC_RATE_LIST);
    EXPECT_TRUE(rates.Enabled);
    EXPECT_EQ(rates.Entries.size(), 2u);    // the second device's range
}

TEST_F(PanelDialogTest, AnInstanceIdTooLongToReadBackIsNotRewrittenForEver)
{
    // The store reads "selected" with at most 128 bytes; this ID has more.
    std::u16string longPart(80, u'7');
    PluggedDevice& d = PlugDevice(Fenlow2x2, {.instancePart = longPart});
    ASSERT_TRUE(Started(d));
    ASSERT_GT(d.InstanceId().size(), 64u);
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    Settings.SetSamplingRate(48000);
    Settle(panel);
    Pass(200);
    uint64_t saves = reg::GetCounters().Saves;
    Pass(1000);
    EXPECT_EQ(reg::GetCounters().Saves, saves) << "the panel keeps writing the settings";
    EXPECT_EQ(ReadList(panel, IDC_RATE_LIST).Selected(), u"  48 kHz");
}

TEST_F(PanelDialogTest, InputQueuedDuringAChangeIsDropped)
{
    PluggedDevice& d = PlugDevice(Fenlow2x2);
    ASSERT_TRUE(Started(d));
    HWND panel = OpenPanel();
    ASSERT_NE(panel, nullptr);
    HWND rates = GetDlgItem(panel, IDC_RATE_LIST);
    // A key press waits behind the change: it would move the list on.
    SendMessageW(rates, CB_SETCURSEL, 1, 0);
    PostMessageW(panel, WM_COMMAND, MAKEWPARAM(IDC_RATE_LIST, CBN_SELCHANGE), reinterpret_cast<LPARAM>(rates));
    PostMessageW(rates, WM_KEYDOWN, VK_DOWN, 0);
    PostMessageW(panel, WM_APP + 1, 0, 0);
    Settle(panel);
    EXPECT_EQ(ReadList(panel, IDC_RATE_LIST).Selected(), u"  48 kHz");
    EXPECT_EQ(RegistryRate(), 48000u);
}

}  // namespace
}  // namespace paneltest
