// The shell of the simulated platform, for the platform's own files, tools
// and tests: the notification area's icons, a click on one, and the shell's
// restart. docs/usermode.md ("The shell") has the design.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>
#include <shellapi.h>

namespace shell {

struct IconInfo {
    HWND Window;
    UINT Id;
    UINT Flags;                 // NIF_* given so far (NIF_MESSAGE, NIF_ICON, NIF_TIP, ...)
    UINT CallbackMessage;
    HICON Icon;
    std::u16string Tip;
    DWORD State;                // NIS_*
    UINT Version;               // 0, NOTIFYICON_VERSION or NOTIFYICON_VERSION_4
    std::u16string BalloonTitle;
    std::u16string BalloonText;
    POINT At;                   // where the icon sits on the simulated screen
    bool WindowAlive;           // its window still exists
};

// The icons in the order they were added.
std::vector<IconInfo> Icons();
bool FindIcon(HWND window, UINT id, IconInfo* icon);

enum class Button { Left, Right };
// A click on the icon as the shell reports it: the button's down and up
// events to the icon's window through its callback message (posted, in the
// form its version asks for; NOTIFYICON_VERSION_4 also gets WM_CONTEXTMENU
// after a right click). The cursor moves onto the icon first. False when
// there is no such icon, it is hidden, or its window is gone (the shell
// then drops it, as the platform's does when the pointer passes over it).
bool ClickIcon(HWND window, UINT id, Button button = Button::Left);

// The taskbar along the bottom edge of the simulated screen, the
// notification area at its right end: each icon has a cell of
// IconCellWidth around its point At, and is drawn at IconSide pixels.
constexpr LONG TaskbarHeight = 40;
constexpr LONG IconCellWidth = 24;
constexpr LONG IconSide = 16;

// The shell's own copy of an icon's picture, taken when the icon was given
// (NIF_ICON), at IconSide pixels: B, G, R, A with straight alpha, top-down.
struct IconImage {
    LONG Width = 0;
    LONG Height = 0;
    std::vector<uint32_t> Bgra;
};
bool IconPicture(HWND window, UINT id, IconImage* image);

// The cursor moves onto the icon and rests there, so that its tip shows.
bool PointAtIcon(HWND window, UINT id);

// What the shell shows over the windows, drawn into a picture of the screen
// (width x height pixels of B, G, R, A, top-down; gdi::SaveScreenPng calls
// it): the taskbar with the notification area's icons, the tip of the icon
// the cursor rests on while no menu is up, and the popup menu being tracked.
void DrawOverWindows(uint32_t* screen, LONG width, LONG height);

// The shell starts again: every icon is gone and "TaskbarCreated" is
// posted to every top-level window.
void RestartShell();

// Fault injection: the next `count` Shell_NotifyIconW calls fail (the shell
// is busy, as while it starts).
void FailNextNotifyIcon(int count = 1);

struct Counters {
    uint64_t NotifyCalls;       // Shell_NotifyIconW calls, failed ones included
    uint64_t Refused;           // calls that answered FALSE
    uint64_t Clicks;
    uint64_t ShellExecutes;
};
Counters GetCounters();

}  // namespace shell
