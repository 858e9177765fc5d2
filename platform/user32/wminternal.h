// Window manager internals shared by the files of platform/user32.
//
// Lock: State::Lock guards every field of every structure here (windows,
// classes, queues, timers, menus), except what a field's comment says. It
// is taken only for short sections; it is never held while a window
// procedure, a hook or a callback runs or while the thread waits, and the
// only lock taken under it is the dispatcher lock (ke::SetSignalState).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <wdm.h>
#include <windows.h>

#include "user32/wm.h"

namespace user32 {

using Guard = std::unique_lock<std::mutex>;

// The platform's limit of posted messages in one queue.
constexpr size_t MaxPostedMessages = 10000;
// The simulated screen.
constexpr LONG ScreenWidth = 1920;
constexpr LONG ScreenHeight = 1080;
constexpr LONG TaskbarHeight = 40;

// The dialog manager's part of a dialog window.
struct DialogState {
    bool Modal = false;
    bool Ended = false;
    INT_PTR Result = 0;
    HWND DisabledOwner = nullptr;   // the owner a modal dialog disabled, enabled again at its end
    HFONT Font = nullptr;           // WM_SETFONT's, or the template's
    bool OwnsFont = false;          // made from the template: deleted with the dialog
    SIZE CharSize{8, 16};           // the font's average character, for dialog units
};

struct Class {
    ATOM Atom = 0;
    std::u16string Name;
    UINT Style = 0;
    WNDPROC Proc = nullptr;
    int ClassExtra = 0;
    int WindowExtra = 0;
    HINSTANCE Instance = nullptr;
    HICON Icon = nullptr;
    HICON IconSm = nullptr;
    HCURSOR Cursor = nullptr;
    HBRUSH Background = nullptr;
    std::u16string MenuName;
    ULONG ProcessId = 0;        // 0: a class of the platform, seen by every process
    size_t Windows = 0;         // live windows of the class
};

struct Window {
    HWND Handle = nullptr;
    std::shared_ptr<Class> Cls;
    WNDPROC Proc = nullptr;
    DWORD Style = 0;
    DWORD ExStyle = 0;
    HINSTANCE Instance = nullptr;
    std::u16string Text;
    HWND Parent = nullptr;              // child windows only
    HWND Owner = nullptr;               // top-level windows only
    bool MessageOnly = false;           // a child of HWND_MESSAGE
    std::vector<HWND> Children;         // Z order, top first
    RECT Rect{};                        // in the parent's client coordinates; screen for top-level
    LONG_PTR Id = 0;                    // GWLP_ID of a child, the menu of a top-level window
    LONG_PTR UserData = 0;
    std::vector<uint8_t> Extra;         // cbWndExtra bytes
    std::vector<std::pair<std::u16string, HANDLE>> Props;
    DWORD ThreadId = 0;
    ULONG ProcessId = 0;
    bool Destroying = false;            // DestroyWindow has begun
    bool Gone = false;                  // left the table
    bool HasUpdate = false;
    bool Erase = false;
    RECT Update{};                      // client coordinates, valid while HasUpdate
    std::unique_ptr<DialogState> Dialog;
};

struct SentMessage {
    HWND Window = nullptr;
    UINT Message = 0;
    WPARAM WParam = 0;
    LPARAM LParam = 0;
    DWORD SenderThread = 0;
    bool Notify = false;        // SendNotifyMessageW: nobody waits for the reply
    bool Replied = false;
    LRESULT Result = 0;
    KEVENT Done;                // notification event, set with the reply
};

// A dispatcher object of the window manager: notification semantics.
struct Waitable {
    DISPATCHER_HEADER Header;
};

struct Queue {
    DWORD ThreadId = 0;
    ULONG ProcessId = 0;
    Waitable Input;             // signalled while (Changed & WakeMask) != 0
    Waitable Sent;              // signalled while Incoming is not empty
    DWORD Changed = 0;          // QS_* of input that arrived since the thread last looked
    DWORD WakeMask = QS_ALLINPUT;
    std::deque<MSG> Posted;
    std::deque<std::shared_ptr<SentMessage>> Incoming;
    std::vector<std::shared_ptr<SentMessage>> Receiving;   // being delivered, innermost last
    bool Quit = false;
    int QuitCode = 0;
    bool Waiting = false;       // blocked in a message wait
    bool Dead = false;          // its thread has ended
    HWND Active = nullptr;
    HWND Focus = nullptr;
    HWND Capture = nullptr;
    LONG MessageTime = 0;
    bool ActivatePending = false;   // SetForegroundWindow from another thread
    HWND ActivateWindow = nullptr;
};

struct Timer {
    HWND Window = nullptr;
    UINT_PTR Id = 0;
    DWORD ThreadId = 0;
    UINT RequestedMs = 0;
    UINT IntervalMs = 0;
    uint64_t Due = 0;           // interrupt time
    TIMERPROC Proc = nullptr;
};

struct State {
    std::mutex Lock;
    std::map<uintptr_t, std::shared_ptr<Window>> Windows;
    uintptr_t NextHandle = 0;
    std::vector<HWND> TopLevel;         // Z order, top first (topmost windows first of all)
    std::vector<std::shared_ptr<Class>> Classes;
    ATOM NextClassAtom = 0;
    std::map<DWORD, std::shared_ptr<Queue>> Queues;
    std::vector<Timer> Timers;
    UINT_PTR NextThreadTimerId = 0;
    std::map<std::u16string, UINT> RegisteredMessages;  // upper-cased name -> atom
    HWND Foreground = nullptr;
    POINT Cursor{};
    std::vector<DestroyCallback> DestroyCallbacks;
    GdiHooks Hooks;
    Counters Count{};
    std::map<Operation, std::pair<int, DWORD>> Failures;
    size_t ProcessSlot = SIZE_MAX;
    bool Suspended = false;             // SuspendMachine until ResumeMachine
};

State& S();

// Everything below requires S().Lock unless it says "takes the lock".

std::shared_ptr<Window> FindLocked(HWND hwnd);
// The window, or null with ERROR_INVALID_WINDOW_HANDLE. Takes the lock.
std::shared_ptr<Window> Find(HWND hwnd);
HWND DesktopHandle();
bool IsDesktop(HWND hwnd);
// The calling thread's queue, made on first use. Takes the lock.
std::shared_ptr<Queue> CurrentQueue();
std::shared_ptr<Queue> QueueOfLocked(DWORD threadId);
// A field of the calling thread's queue. Takes the lock.
template <typename T>
T CurrentQueueField(T Queue::*field)
{
    std::shared_ptr<Queue> q = CurrentQueue();
    Guard g(S().Lock);
    return (*q).*field;
}
DWORD CurrentThreadId();
ULONG CurrentProcessId();
// The calling thread's process holds windows, classes or menus: its end
// runs the window manager's cleanup.
void MarkProcess();
// Recomputes the queue's two dispatcher objects.
void SignalLocked(Queue& q);
// New input of the QS_* kinds arrived at q.
void NoteInputLocked(Queue& q, DWORD bits);
// The QS_* kind of a posted message.
DWORD InputKind(UINT message);
// Takes the lock. An injected failure of the operation (0: none).
DWORD TakeFailure(Operation operation);

// The window's client rectangle in screen coordinates, its window rectangle
// in screen coordinates.
RECT ScreenRectLocked(const Window& w);
RECT ClientScreenRectLocked(const Window& w);
// Non-client insets of a style.
RECT FrameInsets(DWORD style, DWORD exStyle);
bool IsChildWindow(const Window& w);
HWND RootLocked(HWND hwnd);
bool IsDescendantLocked(HWND ancestor, HWND hwnd);
// Top-level windows of every process (message-only windows not included),
// in Z order.
std::vector<HWND> TopLevelWindowsLocked();

// Calls the window's procedure (or the DLGPROC machinery of a dialog)
// without the lock, on the calling thread. Takes the lock to read it.
LRESULT CallProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam);
// Sends to a window, wherever its thread; the result and whether it was
// delivered (timeoutMs INFINITE: no limit). Takes the lock.
bool Send(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, DWORD timeoutMs, LRESULT* result);
bool Post(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Serves every message sent to the calling thread. Takes the lock.
void ServeIncoming(Queue& q);

// A modal loop's pump: retrieves one message (waiting for one), false for
// WM_QUIT (which is then posted again for the outer loop).
bool PumpOne(MSG* msg);

// Destroys a window of the calling thread with messages (DestroyWindow), or
// without any (its thread or process is gone). Takes the lock.
BOOL DestroyWithMessages(HWND hwnd);
void DestroySilently(const std::vector<HWND>& windows);
// Kills the timers of a window (or a thread's thread timers with hwnd NULL
// and the thread id).
void KillTimersLocked(HWND hwnd, DWORD threadId);
// Earliest due time of the thread's timers; machine::NoDeadline when none.
uint64_t NextTimerDueLocked(DWORD threadId);

// Dialog manager and menus, for DestroyWindow and the process cleanup.
void ForgetDialogLocked(Window& w);
void DestroyMenusOfProcess(ULONG processId);
void ForgetDeviceNotifications(HWND hwnd);
void ForgetDeviceNotificationsOfProcess(ULONG processId);

// The activation state of a thread after a window of it went away.
void WindowGoneLocked(HWND hwnd);

// Copies a text into a caller's buffer of `size` characters with a
// terminator; returns the characters copied without it.
int CopyText(std::u16string_view text, LPWSTR buffer, int size);

}  // namespace user32
