// The panel's small pieces: the settings store that signals a listening
// ASIO driver, PNG resources and premultiplication, and the about box.
#include "panel_fixture.h"

#include "aboutdlg.h"
#include "cplregutil.h"
#include "pngload.h"
#include "win32/resources.h"

namespace paneltest {
namespace {

// Shares the panel fixture with the dialog and drawing tests, but these cases call the store, the
// image helpers and the about box directly, so none of them opens the panel.
class PanelPiecesTest : public ControlPanelTest {};

TEST_F(PanelPiecesTest, AWriteSignalsOnlyAListeningDriverAndOnlyOnSuccess)
{
    CCplRegUtil store;
    // The key does not exist yet: writes fail (-2) and signal nothing.
    FakeListener& driver = Listen();
    EXPECT_EQ(store.SetSamplingRate(48000), -2);
    EXPECT_FALSE(driver.Signalled());
    // A read makes the key; then each write signals once.
    EXPECT_EQ(store.GetSamplingRate(), 44100u);
    EXPECT_EQ(store.SetSamplingRate(48000), 0);
    EXPECT_TRUE(driver.Signalled());
    // Asking consumes the signal: the line before took the one wake-up, so a second one here would
    // mean that a single write had signalled twice.
    EXPECT_FALSE(driver.Signalled());
    EXPECT_EQ(store.SetSamplingRate(96000), 0);
    EXPECT_EQ(store.SetSelected(u"X"), 0);
    EXPECT_TRUE(driver.Signalled());    // auto-reset: two writes, one wake-up pending
    // An empty name is refused with -1, unlike the -2 for a missing key, and a refused write must
    // not wake the driver.
    EXPECT_EQ(store.SetSelected(u""), -1);
    EXPECT_FALSE(driver.Signalled());
    // Without a listener nothing is opened or set, and the write still succeeds.
    Listener.reset();
    EXPECT_EQ(store.SetSamplingRate(44100), 0);
    EXPECT_EQ(store.GetSamplingRate(), 44100u);
}

// One pixel before and after, written as 0xAARRGGBB. The scaled colours are cut down to whole
// numbers, so 200 at alpha 128 gives 100, and 1 at alpha 1 gives 0 while the alpha itself stays.
struct PremultiplyCase {
    uint32_t In;
    uint32_t Out;
};

TEST_F(PanelPiecesTest, PremultiplyAlphaScalesEveryColourButOpaqueOnes)
{
    const PremultiplyCase cases[] = {
        {0x80C86432, 0x80643219},   // (200, 100, 50, 128) -> (100, 50, 25, 128)
        {0x00FFFFFF, 0x00000000},
        {0xFF123456, 0xFF123456},
        {0x01010101, 0x01000000},
    };
    CImage image;
    // Bottom-up rows: the pitch is negative and must be followed.
    ASSERT_TRUE(image.Create(2, 2, 32, CImage::createAlphaChannel));
    // The image is changed in place, so each case fills all four pixels again. Two rows are needed
    // to catch a walk that steps the wrong way from the first row and misses the second.
    for (const PremultiplyCase& c : cases) {
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x)
                std::memcpy(image.GetPixelAddress(x, y), &c.In, 4);
        PremultiplyAlpha(image);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 2; ++x) {
                uint32_t v;
                std::memcpy(&v, image.GetPixelAddress(x, y), 4);
                EXPECT_EQ(v, c.Out) << std::hex << c.In;
            }
    }
    // Nothing to do on an empty image or one without alpha.
    CImage empty;
    PremultiplyAlpha(empty);
    CImage rgb;
    ASSERT_TRUE(rgb.Create(3, 1, 24));
    // Three pixels of three bytes make 9 bytes, and index 8 is the last of them. Reading 24-bit
    // data as 32-bit would take a 0x80 for alpha and halve its neighbours.
    std::memset(rgb.GetBits(), 0x80, 9);
    PremultiplyAlpha(rgb);
    EXPECT_EQ(static_cast<uint8_t*>(rgb.GetBits())[8], 0x80);
}

TEST_F(PanelPiecesTest, PngResourcesAreCopiedIntoAStreamAndReleased)
{
    HINSTANCE module = GetModuleHandleW(nullptr);
    // The baseline for the leak checks: one more global block while a holder lives, and this same
    // number again after its scope ends and after each failed load.
    uint64_t live = win32::GetGlobalCounters().Live;
    {
        PngStreamHolder holder;
        ASSERT_TRUE(LoadPngStream(&holder, IDB_PANEL_BACKGROUND, module));
        STATSTG st{};
        ASSERT_EQ(holder.stream->Stat(&st, STATFLAG_NONAME), S_OK);
        HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(IDB_PANEL_BACKGROUND), u"PNG");
        EXPECT_EQ(st.cbSize.QuadPart, SizeofResource(module, info));
        EXPECT_EQ(win32::GetGlobalCounters().Live, live + 1);
        CImage image;
        ASSERT_EQ(image.Load(holder.stream), S_OK);
        EXPECT_EQ(image.GetWidth(), 600);
        EXPECT_EQ(image.GetHeight(), 290);
        EXPECT_EQ(image.GetBPP(), 32);
    }
    EXPECT_EQ(win32::GetGlobalCounters().Live, live);

    PngStreamHolder missing;
    EXPECT_FALSE(LoadPngStream(&missing, 999, module));
    EXPECT_EQ(missing.stream, nullptr);
    // A background that cannot be loaded leaves the image empty.
    CImage image;
    LoadBackground(image, 999, module);
    EXPECT_TRUE(image.IsNull());
    // The resource exists this time, so the load gets as far as its allocation and fails there.
    // The count below shows that this path leaves no block behind.
    win32::FailNextGlobalAlloc();
    PngStreamHolder starved;
    EXPECT_FALSE(LoadPngStream(&starved, IDB_PANEL_BACKGROUND, module));
    EXPECT_EQ(win32::GetGlobalCounters().Live, live);
}

TEST_F(PanelPiecesTest, TheAboutBoxShowsItsTextsCentredOnThePanel)
{
    // DoModal returns only when the box is closed, so the box runs on a thread of its own while
    // this one finds it, reads it and clicks it.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](LPVOID) -> DWORD {
            CAboutDlg about(CPoint(700, 400));
            return static_cast<DWORD>(about.DoModal());
        },
        nullptr, 0, nullptr);
    HWND box = nullptr;
    for (int i = 0; i < 200 && box == nullptr; ++i) {
        Pass(5);
        box = FindWindowW(nullptr, PanelTitle);
    }
    ASSERT_NE(box, nullptr);
    Settle(box);
    RECT r{};
    GetWindowRect(box, &r);
    // The given point is the centre: half of the panel's 597 by 287, rounded down, is 298 and 143,
    // which puts the corner at (402, 257).
    EXPECT_EQ(r.left, 700 - 298);
    EXPECT_EQ(r.top, 400 - 143);
    auto text = [&](int id) {
        WCHAR buffer[128] = {};
        GetDlgItemTextW(box, id, buffer, 128);
        return std::u16string(buffer);
    };
    EXPECT_EQ(text(IDC_ABOUT_PRODUCT), u"QUORVIX Fenlow DRIVER");
    EXPECT_EQ(text(IDC_ABOUT_VERSION), u"Version 1.0.0.3");
    EXPECT_EQ(text(IDC_ABOUT_BUILT), u"Built 2025/07/14");
    EXPECT_EQ(text(IDC_ABOUT_TECHNOLOGY), u"ASIO Technology by Steinberg Media Technologies GmbH");
    HWND close = GetDlgItem(box, IDC_CLOSE_BUTTON);
    RECT c{};
    GetWindowRect(close, &c);
    EXPECT_EQ(c.left - r.left, 552);
    PostMessageW(close, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
    PostMessageW(close, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
    ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
    // Starts at 1 so that a failed query cannot pass for the expected result 0.
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
}

}  // namespace
}  // namespace paneltest
