// The notification area: Shell_NotifyIconW and the clicks on its icons.
//
// Lock: Area::Lock guards everything here; it is never held while a window
// manager call is made.
#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "gdi/gdi.h"
#include "machine/machine.h"
#include "shell/shell.h"
#include "user32/wm.h"

namespace shell {
namespace {

constexpr int ShellOrder = machine::ServicesOrder + 57;
constexpr size_t TipCharsV1 = 64;
constexpr size_t TipChars = 128;
constexpr size_t InfoChars = 256;
constexpr size_t InfoTitleChars = 64;
// Icons sit right to left in the taskbar's notification area, at the
// bottom right of the simulated 1920 x 1080 screen, left of the clock's room.
constexpr LONG TrayRight = 1800;
constexpr LONG TrayY = 1080 - TaskbarHeight / 2;
constexpr LONG IconPitch = IconCellWidth;

struct Area {
    std::mutex Lock;
    std::vector<IconInfo> Icons;
    std::map<std::pair<HWND, UINT>, IconImage> Pictures;   // of the icons in Icons
    int FailCount = 0;
    Counters Count{};
};

Area& A()
{
    static Area* area = new Area;
    return *area;
}

void Boot(machine::Machine&)
{
    Area& a = A();
    std::lock_guard<std::mutex> hold(a.Lock);
    a.Icons.clear();
    a.Pictures.clear();
    a.FailCount = 0;
    a.Count = Counters{};
}

const bool Registered = (machine::RegisterSubsystem(ShellOrder, Boot, nullptr), true);

// A text field of the caller's record, which need not be terminated.
std::u16string Field(const WCHAR* text, size_t chars)
{
    size_t n = 0;
    while (n < chars && text[n] != 0)
        ++n;
    return std::u16string(text, n);
}

bool KnownSize(DWORD size)
{
    return size == NOTIFYICONDATAW_V1_SIZE || size == NOTIFYICONDATAW_V2_SIZE || size == NOTIFYICONDATAW_V3_SIZE ||
           size == sizeof(NOTIFYICONDATAW);
}

void Apply(IconInfo& icon, const NOTIFYICONDATAW& data)
{
    bool v1 = data.cbSize == NOTIFYICONDATAW_V1_SIZE;
    if (data.uFlags & NIF_MESSAGE)
        icon.CallbackMessage = data.uCallbackMessage;
    if (data.uFlags & NIF_ICON)
        icon.Icon = data.hIcon;
    if (data.uFlags & NIF_TIP)
        icon.Tip = Field(data.szTip, v1 ? TipCharsV1 : TipChars);
    if (!v1 && (data.uFlags & NIF_STATE))
        icon.State = (icon.State & ~data.dwStateMask) | (data.dwState & data.dwStateMask);
    if (!v1 && (data.uFlags & NIF_INFO)) {
        icon.BalloonText = Field(data.szInfo, InfoChars);
        icon.BalloonTitle = Field(data.szInfoTitle, InfoTitleChars);
    }
    icon.Flags |= data.uFlags & (NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_STATE | NIF_INFO | NIF_SHOWTIP);
}

// The icon's pixels as the caller sees them, brought to IconSide: each
// pixel the average of the source pixels it covers, weighted by their alpha.
bool TakePicture(HICON icon, IconImage* image)
{
    LONG w = 0, h = 0;
    std::vector<uint32_t> source;
    if (!gdi::CopyIconPixels(icon, &w, &h, &source) || w <= 0 || h <= 0 || source.size() != size_t(w) * size_t(h))
        return false;
    image->Width = IconSide;
    image->Height = IconSide;
    image->Bgra.assign(size_t(IconSide) * IconSide, 0);
    for (LONG y = 0; y < IconSide; ++y)
        for (LONG x = 0; x < IconSide; ++x) {
            LONG x0 = x * w / IconSide, x1 = std::max(x0 + 1, (x + 1) * w / IconSide);
            LONG y0 = y * h / IconSide, y1 = std::max(y0 + 1, (y + 1) * h / IconSide);
            uint64_t sum[4] = {}, n = 0;
            for (LONG sy = y0; sy < y1; ++sy)
                for (LONG sx = x0; sx < x1; ++sx, ++n) {
                    uint32_t v = source[size_t(sy) * size_t(w) + size_t(sx)];
                    uint32_t a = v >> 24;
                    sum[3] += a;
                    for (int c = 0; c < 3; ++c)
                        sum[c] += uint64_t((v >> (8 * c)) & 0xFF) * a;
                }
            uint32_t out = uint32_t((sum[3] + n / 2) / n) << 24;
            for (int c = 0; c < 3 && sum[3] != 0; ++c)
                out |= uint32_t((sum[c] + sum[3] / 2) / sum[3]) << (8 * c);
            image->Bgra[size_t(y) * IconSide + size_t(x)] = out;
        }
    return true;
}

void Place(std::vector<IconInfo>& icons)
{
    for (size_t i = 0; i < icons.size(); ++i)
        icons[i].At = POINT{TrayRight - LONG(i) * IconPitch, TrayY};
}

void Post(const IconInfo& icon, UINT event, POINT at)
{
    if (icon.CallbackMessage == 0)
        return;
    // Version 4 packs the event with the icon's ID and gives the position;
    // earlier versions give the ID and the mouse message.
    if (icon.Version >= NOTIFYICON_VERSION_4)
        PostMessageW(icon.Window, icon.CallbackMessage, MAKEWPARAM(WORD(at.x), WORD(at.y)),
                     MAKELPARAM(WORD(event), WORD(icon.Id)));
    else
        PostMessageW(icon.Window, icon.CallbackMessage, WPARAM(icon.Id), LPARAM(event));
}

}  // namespace

std::vector<IconInfo> Icons()
{
    std::vector<IconInfo> icons;
    {
        std::lock_guard<std::mutex> hold(A().Lock);
        icons = A().Icons;
    }
    for (IconInfo& i : icons)
        i.WindowAlive = IsWindow(i.Window) != FALSE;
    return icons;
}

bool FindIcon(HWND window, UINT id, IconInfo* icon)
{
    for (const IconInfo& i : Icons())
        if (i.Window == window && i.Id == id) {
            if (icon != nullptr)
                *icon = i;
            return true;
        }
    return false;
}

bool IconPicture(HWND window, UINT id, IconImage* image)
{
    std::lock_guard<std::mutex> hold(A().Lock);
    auto it = A().Pictures.find({window, id});
    if (it == A().Pictures.end())
        return false;
    if (image != nullptr)
        *image = it->second;
    return true;
}

bool PointAtIcon(HWND window, UINT id)
{
    IconInfo icon;
    if (!FindIcon(window, id, &icon) || (icon.State & NIS_HIDDEN))
        return false;
    user32::MoveCursor(icon.At);
    return true;
}

bool ClickIcon(HWND window, UINT id, Button button)
{
    IconInfo icon;
    if (!FindIcon(window, id, &icon) || (icon.State & NIS_HIDDEN))
        return false;
    {
        std::lock_guard<std::mutex> hold(A().Lock);
        ++A().Count.Clicks;
    }
    if (!icon.WindowAlive) {
        std::lock_guard<std::mutex> hold(A().Lock);
        auto& icons = A().Icons;
        icons.erase(std::remove_if(icons.begin(), icons.end(),
                                   [&](const IconInfo& i) { return i.Window == window && i.Id == id; }),
                    icons.end());
        A().Pictures.erase({window, id});
        Place(icons);
        return false;
    }
    user32::MoveCursor(icon.At);
    bool left = button == Button::Left;
    Post(icon, left ? WM_LBUTTONDOWN : WM_RBUTTONDOWN, icon.At);
    Post(icon, left ? WM_LBUTTONUP : WM_RBUTTONUP, icon.At);
    if (!left && icon.Version >= NOTIFYICON_VERSION_4)
        Post(icon, WM_CONTEXTMENU, icon.At);
    return true;
}

void RestartShell()
{
    {
        std::lock_guard<std::mutex> hold(A().Lock);
        A().Icons.clear();
        A().Pictures.clear();
    }
    UINT created = RegisterWindowMessageW(u"TaskbarCreated");
    PostMessageW(HWND_BROADCAST, created, 0, 0);
}

void FailNextNotifyIcon(int count)
{
    std::lock_guard<std::mutex> hold(A().Lock);
    A().FailCount = count;
}

Counters GetCounters()
{
    std::lock_guard<std::mutex> hold(A().Lock);
    return A().Count;
}

}  // namespace shell

extern "C" {

BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData)
{
    using namespace shell;
    Area& a = A();
    auto refuse = [&] {
        std::lock_guard<std::mutex> hold(a.Lock);
        ++a.Count.Refused;
        return FALSE;
    };
    {
        std::lock_guard<std::mutex> hold(a.Lock);
        ++a.Count.NotifyCalls;
        if (a.FailCount > 0) {
            --a.FailCount;
            ++a.Count.Refused;
            return FALSE;
        }
    }
    if (lpData == nullptr)
        return refuse();
    // The record's size tells its version; copy what it has and no more.
    DWORD size;
    std::memcpy(&size, lpData, sizeof(size));
    if (!KnownSize(size))
        return refuse();
    NOTIFYICONDATAW data{};
    std::memcpy(&data, lpData, size);
    if (!IsWindow(data.hWnd))
        return refuse();
    // The shell keeps its own copy of the picture, as the platform's does:
    // the caller may destroy its icon once the call has returned.
    IconImage picture;
    bool pictured = (data.uFlags & NIF_ICON) && (dwMessage == NIM_ADD || dwMessage == NIM_MODIFY) &&
                    TakePicture(data.hIcon, &picture);
    std::lock_guard<std::mutex> hold(a.Lock);
    auto it = std::find_if(a.Icons.begin(), a.Icons.end(),
                           [&](const IconInfo& i) { return i.Window == data.hWnd && i.Id == data.uID; });
    switch (dwMessage) {
    case NIM_ADD: {
        if (it != a.Icons.end()) {
            ++a.Count.Refused;
            return FALSE;
        }
        IconInfo icon{};
        icon.Window = data.hWnd;
        icon.Id = data.uID;
        icon.WindowAlive = true;
        Apply(icon, data);
        a.Icons.push_back(icon);
        if (pictured)
            a.Pictures[{data.hWnd, data.uID}] = std::move(picture);
        Place(a.Icons);
        return TRUE;
    }
    case NIM_MODIFY:
        if (it == a.Icons.end()) {
            ++a.Count.Refused;
            return FALSE;
        }
        Apply(*it, data);
        if (data.uFlags & NIF_ICON) {
            if (pictured)
                a.Pictures[{data.hWnd, data.uID}] = std::move(picture);
            else
                a.Pictures.erase({data.hWnd, data.uID});
        }
        return TRUE;
    case NIM_DELETE:
        if (it == a.Icons.end()) {
            ++a.Count.Refused;
            return FALSE;
        }
        a.Icons.erase(it);
        a.Pictures.erase({data.hWnd, data.uID});
        Place(a.Icons);
        return TRUE;
    case NIM_SETFOCUS:
        return it != a.Icons.end() ? TRUE : FALSE;
    case NIM_SETVERSION:
        if (it == a.Icons.end() || size == NOTIFYICONDATAW_V1_SIZE || data.uVersion > NOTIFYICON_VERSION_4) {
            ++a.Count.Refused;
            return FALSE;
        }
        it->Version = data.uVersion;
        return TRUE;
    default:
        ++a.Count.Refused;
        return FALSE;
    }
}

}  // extern "C"
