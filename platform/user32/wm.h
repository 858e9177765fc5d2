// The window manager of the simulated platform, for the platform's own
// files (the GDI area, the shell), tools and tests; never for system code.
//
// Windows, classes, queues and timers live in one machine-wide table under
// one lock (the window manager's lock, a leaf except for the dispatcher
// lock, which it may take). No window procedure, hook or wait ever runs
// under it. Everything resets when a machine boots. docs/usermode.md ("The
// window manager") has the design.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

namespace user32 {

// ---------------------------------------------------------------------------
// For the GDI area: update regions, geometry, destruction, system classes.

// Unions the client rectangle (NULL: the whole client area) into the
// window's update region; a hidden window keeps none. FALSE for a handle
// that names no window.
bool InvalidateWindow(HWND hwnd, const RECT* clientRect, bool erase);
// Removes the part of the update region that rect covers (NULL: all). The
// region is kept as one bounding rectangle, so a rectangle that does not
// cover it leaves it as it was.
bool ValidateWindow(HWND hwnd, const RECT* clientRect);
// The update region's bounds (empty when none) and erase flag; TakeUpdate
// also validates the window.
bool PeekUpdate(HWND hwnd, RECT* bounds, bool* erase);
bool TakeUpdate(HWND hwnd, RECT* bounds, bool* erase);

struct WindowGeometry {
    RECT Window;            // screen coordinates
    RECT Client;            // screen coordinates
    HWND Root;              // GetAncestor(GA_ROOT); the window itself for a top-level one
    POINT ClientInRoot;     // the client origin in the root's client coordinates
    bool Visible;           // WS_VISIBLE on the window and every ancestor
};
bool GetGeometry(HWND hwnd, WindowGeometry* geometry);

// Called on the destroying thread after WM_NCDESTROY, when the handle no
// longer names a window (also for windows destroyed without messages when
// their thread or process ends).
using DestroyCallback = void (*)(HWND hwnd);
void OnWindowDestroyed(DestroyCallback callback);

// Drawing the window manager needs from the GDI area; any may be null.
struct GdiHooks {
    // WM_ERASEBKGND's default: fill the client rectangle with the class
    // brush (a brush or a COLOR_* index + 1). TRUE when it painted.
    BOOL (*EraseBackground)(HWND hwnd, HDC dc, HBRUSH brush) = nullptr;
    // An icon (cursor: true for a cursor) of a module's resources.
    HICON (*LoadIconResource)(HINSTANCE module, LPCWSTR name, bool cursor) = nullptr;
    // The dialog template's font, and its average character size for the
    // dialog units (the default 8 x 16 is used when null or FALSE).
    HFONT (*CreateDialogFont)(LPCWSTR face, int points, int weight, BOOL italic) = nullptr;
    BOOL (*DialogFontUnits)(HFONT font, SIZE* averageChar) = nullptr;
    // Deletes a font CreateDialogFont made, when its dialog is destroyed.
    void (*DeleteDialogFont)(HFONT font) = nullptr;
};
void SetGdiHooks(const GdiHooks& hooks);

// A class of the platform, found by every process (after the process's own
// classes), like the system's own control classes. Call at machine boot
// (a RegisterSubsystem init with an order above ServicesOrder + 60) or
// lazily; a second registration of the name fails (0). The class's
// hInstance is ignored.
ATOM RegisterSystemClass(const WNDCLASSEXW& wc);

// ---------------------------------------------------------------------------
// Power broadcasts and the machine's sleep.

// Sends WM_POWERBROADCAST (event, 0) to every top-level window of every
// process, hidden ones included, one after the other, each with a time-out
// (the platform gives 2 s at suspend); returns how many replied in time.
// Call from a machine thread that is no window's thread being waited on.
size_t BroadcastPower(WPARAM event, DWORD timeoutMs = 2000);
// Suspend: PBT_APMSUSPEND to the windows, then every started device goes to
// D3 (IRP_MN_SET_POWER). Resume: devices to D0 (after devicePowerDelayMs,
// on a worker, when it is not 0), then PBT_APMRESUMEAUTOMATIC and
// PBT_APMRESUMESUSPEND.
void SuspendMachine();
void ResumeMachine(DWORD devicePowerDelayMs = 0);
bool MachineSuspended();

// ---------------------------------------------------------------------------
// Scripted input for tests and the main job.

// The modal message boxes up now (newest last), and an answer: the ID of one
// of the box's buttons (anything else is refused), delivered as its
// WM_COMMAND on the box's thread.
struct MessageBoxInfo {
    HWND Box;
    HWND Owner;
    DWORD ThreadId;
    std::u16string Text;
    std::u16string Caption;
    UINT Type;
    std::vector<int> Buttons;
};
std::vector<MessageBoxInfo> MessageBoxes();
// Waits (machine time) until a box is up; false at the time-out.
bool WaitForMessageBox(MessageBoxInfo* box, DWORD timeoutMs);
bool AnswerMessageBox(HWND box, int buttonId);
// Every box shown since boot, answered or not, in order.
std::vector<MessageBoxInfo> MessageBoxHistory();

// The popup menu that TrackPopupMenu shows now, and a choice: an enabled
// command item of it or of its submenus, or a dismissal (a click outside;
// refused, as on the platform, when the owner was not the foreground window
// as the menu opened: such a menu stays up).
struct MenuItemInfo {
    UINT Flags;             // MF_* of the item
    UINT_PTR Id;            // the command, or the submenu's handle for MF_POPUP
    std::u16string Text;
};
struct ActiveMenuInfo {
    HMENU Menu;
    HWND Owner;
    DWORD ThreadId;
    POINT At;
    UINT Flags;             // TPM_*
    std::vector<MenuItemInfo> Items;
};
bool ActiveMenu(ActiveMenuInfo* menu);
bool WaitForMenu(ActiveMenuInfo* menu, DWORD timeoutMs);
bool ChooseMenuItem(UINT id);
bool DismissMenu();

// The cursor position that GetCursorPos reports (SetCursorPos sets it too).
void MoveCursor(POINT screen);

// ---------------------------------------------------------------------------
// Inspection.

struct TimerInfo {
    HWND Window;
    UINT_PTR Id;
    DWORD ThreadId;
    UINT RequestedMs;       // as SetTimer got it
    UINT IntervalMs;        // what runs (USER_TIMER_MINIMUM at least)
    uint64_t DueHns;        // interrupt time of the next expiry
};
std::vector<TimerInfo> Timers();

// The thread is blocked waiting for a message (GetMessageW, WaitMessage, a
// modal loop) with nothing it could retrieve.
bool IsWaitingForMessages(DWORD threadId);
// Messages in the thread's queue: posted ones not yet retrieved, and sent
// ones not yet delivered.
size_t PostedCount(DWORD threadId);
size_t PendingSentCount(DWORD threadId);

struct Counters {
    uint64_t WindowsCreated;
    uint64_t WindowsDestroyed;
    uint64_t ClassesRegistered;
    uint64_t MessagesPosted;
    uint64_t MessagesSent;          // every SendMessage*, same thread included
    uint64_t CrossThreadSends;
    uint64_t SendTimeouts;
    uint64_t TimerMessages;         // WM_TIMER retrieved
    uint64_t PowerBroadcasts;       // windows sent WM_POWERBROADCAST
    uint64_t DeviceBroadcasts;      // windows sent WM_DEVICECHANGE
    uint64_t RefusedFromOtherProcess;   // calls refused because the caller's process does not own the window
};
Counters GetCounters();

// ---------------------------------------------------------------------------
// Fault injection: the next `count` calls of the operation fail with error
// before they change anything.
enum class Operation { CreateWindow, RegisterClass, SetTimer, PostMessage, RegisterDeviceNotification };
void FailNext(Operation operation, DWORD error, int count = 1);
void ClearFailures();

// For the user-mode area: called on a user thread's way out, before its
// thread object is signalled.
void ThreadExiting();

}  // namespace user32
