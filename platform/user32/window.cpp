// Window classes and windows: the handle table, creation and destruction,
// the window's fields (GetWindowLongPtrW, properties, text), geometry,
// visibility, enabling and enumeration.
#include <algorithm>
#include <cstring>
#include <optional>

#include "ex/exutil.h"
#include "machine/machine.h"
#include "machine/scheduler.h"
#include "ob/process.h"
#include "rtl/unicode.h"
#include "user32/wminternal.h"
#include "win32/win32.h"

namespace user32 {
namespace {

constexpr int WindowManagerOrder = machine::ServicesOrder + 55;
// Handle values: the desktop first, then windows stepping by 4 from a base
// that no small integer, GDI handle or pseudo-handle reaches.
constexpr uintptr_t DesktopValue = 0x00010010;
constexpr uintptr_t FirstWindowValue = 0x00020010;
constexpr uintptr_t WindowStep = 4;
constexpr ATOM FirstClassAtom = 0xC000;
// Where CW_USEDEFAULT places top-level windows: a cascade, as the shell does.
constexpr LONG CascadeOrigin = 48;
constexpr LONG CascadeStep = 26;
constexpr int CascadeSlots = 10;
constexpr LONG CaptionHeight = 23;
constexpr LONG SizeFrame = 8;
constexpr LONG DialogFrame = 3;
constexpr LONG ThinBorder = 1;
constexpr LONG ClientEdge = 2;

void ProcessEnded(PEPROCESS process, void* value);

void ResetState(machine::Machine&)
{
    State& s = S();
    Guard g(s.Lock);
    s.Windows.clear();
    s.NextHandle = FirstWindowValue;
    s.TopLevel.clear();
    s.Classes.clear();
    s.NextClassAtom = FirstClassAtom;
    s.Queues.clear();
    s.Timers.clear();
    s.NextThreadTimerId = 0x7FF0;
    s.RegisteredMessages.clear();
    s.Foreground = nullptr;
    s.Cursor = POINT{ScreenWidth / 2, ScreenHeight / 2};
    s.Count = Counters{};
    s.Failures.clear();
    s.Suspended = false;
    if (s.ProcessSlot == SIZE_MAX)
        s.ProcessSlot = ob::RegisterProcessSlot(ProcessEnded);
}

void StopState(machine::Machine& m)
{
    ResetState(m);
}

const bool Registered = (machine::RegisterSubsystem(WindowManagerOrder, ResetState, StopState), true);

int CascadeIndex = 0;

bool NameMatches(const Class& c, LPCWSTR name)
{
    if (IS_INTRESOURCE(name))
        return c.Atom == ATOM(reinterpret_cast<ULONG_PTR>(name));
    return rtl::EqualNoCase(c.Name, name);
}

// A process's class of the module, then its global classes, then the
// platform's, as the platform looks classes up.
std::shared_ptr<Class> FindClassLocked(LPCWSTR name, HINSTANCE instance, ULONG pid)
{
    State& s = S();
    for (int pass = 0; pass < 3; ++pass)
        for (auto& c : s.Classes) {
            bool candidate = pass == 0   ? c->ProcessId == pid && c->Instance == instance && !(c->Style & CS_GLOBALCLASS)
                             : pass == 1 ? c->ProcessId == pid && (c->Style & CS_GLOBALCLASS)
                                         : c->ProcessId == 0;
            if (candidate && NameMatches(*c, name))
                return c;
        }
    return nullptr;
}

ATOM AddClass(const WNDCLASSEXW& wc, ULONG pid)
{
    if (wc.cbSize != sizeof(WNDCLASSEXW) || wc.lpszClassName == nullptr || wc.cbClsExtra < 0 ||
        wc.cbWndExtra < 0 || wc.cbClsExtra > 40 || wc.cbWndExtra > 40 + DLGWINDOWEXTRA) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (IS_INTRESOURCE(wc.lpszClassName) || wc.lpszClassName[0] == 0 || lstrlenW(wc.lpszClassName) > 256) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = S();
    Guard g(s.Lock);
    for (auto& c : s.Classes) {
        bool sameScope = pid == 0 ? c->ProcessId == 0
                                  : c->ProcessId == pid && (c->Instance == wc.hInstance ||
                                                            ((c->Style | wc.style) & CS_GLOBALCLASS));
        if (sameScope && rtl::EqualNoCase(c->Name, wc.lpszClassName)) {
            g.unlock();
            SetLastError(ERROR_CLASS_ALREADY_EXISTS);
            return 0;
        }
    }
    auto c = std::make_shared<Class>();
    c->Atom = s.NextClassAtom++;
    c->Name = wc.lpszClassName;
    c->Style = wc.style;
    c->Proc = wc.lpfnWndProc;
    c->ClassExtra = wc.cbClsExtra;
    c->WindowExtra = wc.cbWndExtra;
    c->Instance = pid == 0 ? nullptr : wc.hInstance;
    c->Icon = wc.hIcon;
    c->IconSm = wc.hIconSm;
    c->Cursor = wc.hCursor;
    c->Background = wc.hbrBackground;
    if (wc.lpszMenuName != nullptr && !IS_INTRESOURCE(wc.lpszMenuName))
        c->MenuName = wc.lpszMenuName;
    c->ProcessId = pid;
    s.Classes.push_back(c);
    ++s.Count.ClassesRegistered;
    return c->Atom;
}

void LinkTopLevelLocked(HWND h, bool topmost)
{
    State& s = S();
    auto& list = s.TopLevel;
    list.erase(std::remove(list.begin(), list.end(), h), list.end());
    auto it = list.begin();
    if (!topmost)
        while (it != list.end()) {
            auto w = FindLocked(*it);
            if (!w || !(w->ExStyle & WS_EX_TOPMOST))
                break;
            ++it;
        }
    list.insert(it, h);
}

void UnlinkLocked(Window& w)
{
    State& s = S();
    if (w.Parent != nullptr) {
        if (auto p = FindLocked(w.Parent))
            p->Children.erase(std::remove(p->Children.begin(), p->Children.end(), w.Handle), p->Children.end());
    } else {
        s.TopLevel.erase(std::remove(s.TopLevel.begin(), s.TopLevel.end(), w.Handle), s.TopLevel.end());
    }
}

// Takes the window out of the table: its handle names nothing from now on.
void FreeLocked(const std::shared_ptr<Window>& w)
{
    State& s = S();
    UnlinkLocked(*w);
    KillTimersLocked(w->Handle, 0);
    if (auto q = QueueOfLocked(w->ThreadId)) {
        auto& posted = q->Posted;
        posted.erase(std::remove_if(posted.begin(), posted.end(), [&](const MSG& m) { return m.hwnd == w->Handle; }),
                     posted.end());
    }
    for (auto& [value, other] : s.Windows)
        if (other->Owner == w->Handle)
            other->Owner = nullptr;
    WindowGoneLocked(w->Handle);
    ForgetDialogLocked(*w);
    if (w->Cls)
        --w->Cls->Windows;
    w->Gone = true;
    s.Windows.erase(reinterpret_cast<uintptr_t>(w->Handle));
    ++s.Count.WindowsDestroyed;
}

void NotifyDestroyed(HWND h)
{
    std::vector<DestroyCallback> callbacks;
    {
        Guard g(S().Lock);
        callbacks = S().DestroyCallbacks;
    }
    ForgetDeviceNotifications(h);
    for (auto cb : callbacks)
        cb(h);
}

// WM_DESTROY to the window, then its children destroyed the same way, then
// WM_NCDESTROY: the platform's order.
void DestroyTree(const std::shared_ptr<Window>& w)
{
    CallProc(w, WM_DESTROY, 0, 0);
    std::vector<HWND> children;
    {
        Guard g(S().Lock);
        children = w->Children;
    }
    for (HWND child : children) {
        auto c = Find(child);
        if (!c)
            continue;
        {
            Guard g(S().Lock);
            if (c->Destroying)
                continue;
            c->Destroying = true;
        }
        if (c->ThreadId == CurrentThreadId()) {
            DestroyTree(c);
        } else {
            // A child on another thread is destroyed by messages sent there.
            LRESULT ignored;
            Send(child, WM_DESTROY, 0, 0, INFINITE, &ignored);
            Send(child, WM_NCDESTROY, 0, 0, INFINITE, &ignored);
            Guard g(S().Lock);
            if (!c->Gone)
                FreeLocked(c);
        }
    }
    CallProc(w, WM_NCDESTROY, 0, 0);
    {
        Guard g(S().Lock);
        if (!w->Gone)
            FreeLocked(w);
    }
    NotifyDestroyed(w->Handle);
}

void CollectTree(const std::shared_ptr<Window>& w, std::vector<std::shared_ptr<Window>>* out)
{
    out->push_back(w);
    for (HWND child : w->Children)
        if (auto c = FindLocked(child))
            CollectTree(c, out);
}

void ProcessEnded(PEPROCESS process, void* value)
{
    ULONG pid = process->UniqueProcessId;
    std::vector<HWND> windows;
    {
        State& s = S();
        Guard g(s.Lock);
        for (auto& [v, w] : s.Windows)
            if (w->ProcessId == pid)
                windows.push_back(w->Handle);
    }
    DestroySilently(windows);
    DestroyMenusOfProcess(pid);
    ForgetDeviceNotificationsOfProcess(pid);
    State& s = S();
    Guard g(s.Lock);
    s.Classes.erase(std::remove_if(s.Classes.begin(), s.Classes.end(),
                                   [&](const std::shared_ptr<Class>& c) { return c->ProcessId == pid; }),
                    s.Classes.end());
    for (auto it = s.Queues.begin(); it != s.Queues.end();)
        it = it->second->ProcessId == pid && it->second->Dead ? s.Queues.erase(it) : std::next(it);
}

RECT DefaultRect(DWORD style, bool child, int x, int y, int cx, int cy)
{
    bool popup = (style & WS_POPUP) != 0;
    if (x == CW_USEDEFAULT) {
        if (child || popup) {
            x = y = 0;
        } else {
            int slot = CascadeIndex++ % CascadeSlots;
            x = CascadeOrigin + slot * CascadeStep;
            y = CascadeOrigin + slot * CascadeStep;
        }
    }
    if (cx == CW_USEDEFAULT) {
        if (child || popup) {
            cx = cy = 0;
        } else {
            cx = ScreenWidth * 3 / 4;
            cy = ScreenHeight * 3 / 4;
        }
    }
    return RECT{x, y, x + std::max(cx, 0), y + std::max(cy, 0)};
}

LONG_PTR* FieldAt(Window& w, int index, size_t width)
{
    if (index < 0 || size_t(index) + width > w.Extra.size())
        return nullptr;
    return reinterpret_cast<LONG_PTR*>(w.Extra.data() + index);
}

// Property names compare without case; an atom stands as "#<atom>".
std::u16string PropKey(LPCWSTR name)
{
    return IS_INTRESOURCE(name) ? u"#" + ex::Widen(std::to_string(reinterpret_cast<ULONG_PTR>(name)))
                                : rtl::Upcase(name);
}

// The window's property of that key, or the end of its list.
std::vector<std::pair<std::u16string, HANDLE>>::iterator FindPropLocked(Window& w, const std::u16string& key)
{
    return std::find_if(w.Props.begin(), w.Props.end(), [&](const auto& prop) { return prop.first == key; });
}

// Calls the procedure for each window that is still there; false when it
// stopped the enumeration.
bool EnumerateLive(const std::vector<HWND>& windows, WNDENUMPROC proc, LPARAM lParam)
{
    for (HWND h : windows)
        if (IsWindow(h) && !proc(h, lParam))
            return false;
    return true;
}

// The style of a window, or nullopt (with the error) when there is none.
// Takes the lock.
std::optional<DWORD> StyleOf(HWND hwnd)
{
    auto w = Find(hwnd);
    if (!w)
        return std::nullopt;
    Guard g(S().Lock);
    return w->Style;
}

// GetWindowRect's and GetClientRect's checks and geometry.
bool RectGeometry(HWND hwnd, LPRECT rect, WindowGeometry* geometry)
{
    if (rect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    if (!GetGeometry(hwnd, geometry)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    return true;
}

}  // namespace

State& S()
{
    static State* state = new State;    // outlives every static destructor
    return *state;
}

HWND DesktopHandle()
{
    return reinterpret_cast<HWND>(DesktopValue);
}

bool IsDesktop(HWND hwnd)
{
    return reinterpret_cast<uintptr_t>(hwnd) == DesktopValue;
}

std::shared_ptr<Window> FindLocked(HWND hwnd)
{
    auto& windows = S().Windows;
    auto it = windows.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> Find(HWND hwnd)
{
    std::shared_ptr<Window> w;
    {
        Guard g(S().Lock);
        w = FindLocked(hwnd);
    }
    if (!w)
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return w;
}

DWORD CurrentThreadId()
{
    return GetCurrentThreadId();
}

ULONG CurrentProcessId()
{
    return ob::CurrentProcess()->UniqueProcessId;
}

void MarkProcess()
{
    size_t slot;
    {
        Guard g(S().Lock);
        slot = S().ProcessSlot;
    }
    PEPROCESS process = ob::CurrentProcess();
    if (slot != SIZE_MAX && process != ob::SystemProcess())
        __atomic_store_n(&process->Slots[slot], reinterpret_cast<void*>(uintptr_t(1)), __ATOMIC_RELAXED);
}

DWORD TakeFailure(Operation operation)
{
    State& s = S();
    Guard g(s.Lock);
    auto it = s.Failures.find(operation);
    if (it == s.Failures.end())
        return 0;
    DWORD error = it->second.second;
    if (--it->second.first <= 0)
        s.Failures.erase(it);
    return error;
}

bool IsChildWindow(const Window& w)
{
    return (w.Style & WS_CHILD) != 0 && w.Parent != nullptr;
}

RECT FrameInsets(DWORD style, DWORD exStyle)
{
    LONG frame = 0;
    if (style & WS_THICKFRAME)
        frame = SizeFrame;
    else if ((style & WS_DLGFRAME) || (exStyle & WS_EX_DLGMODALFRAME))
        frame = DialogFrame;
    else if (style & WS_BORDER)
        frame = ThinBorder;
    if (exStyle & WS_EX_CLIENTEDGE)
        frame += ClientEdge;
    else if (exStyle & WS_EX_STATICEDGE)
        frame += ThinBorder;
    LONG caption = (style & WS_CAPTION) == WS_CAPTION ? CaptionHeight : 0;
    return RECT{frame, frame + caption, frame, frame};
}

RECT ScreenRectLocked(const Window& w)
{
    RECT r = w.Rect;
    if (IsChildWindow(w))
        if (auto p = FindLocked(w.Parent)) {
            RECT pc = ClientScreenRectLocked(*p);
            r.left += pc.left;
            r.right += pc.left;
            r.top += pc.top;
            r.bottom += pc.top;
        }
    return r;
}

RECT ClientScreenRectLocked(const Window& w)
{
    RECT r = ScreenRectLocked(w);
    RECT in = FrameInsets(w.Style, w.ExStyle);
    RECT c{r.left + in.left, r.top + in.top, r.right - in.right, r.bottom - in.bottom};
    if (c.right < c.left)
        c.right = c.left;
    if (c.bottom < c.top)
        c.bottom = c.top;
    return c;
}

HWND RootLocked(HWND hwnd)
{
    auto w = FindLocked(hwnd);
    while (w && IsChildWindow(*w)) {
        auto p = FindLocked(w->Parent);
        if (!p)
            break;
        w = p;
    }
    return w ? w->Handle : nullptr;
}

bool IsDescendantLocked(HWND ancestor, HWND hwnd)
{
    auto w = FindLocked(hwnd);
    while (w && IsChildWindow(*w)) {
        if (w->Parent == ancestor)
            return true;
        w = FindLocked(w->Parent);
    }
    return false;
}

std::vector<HWND> TopLevelWindowsLocked()
{
    return S().TopLevel;
}

int CopyText(std::u16string_view text, LPWSTR buffer, int size)
{
    if (buffer == nullptr || size <= 0)
        return 0;
    int n = int(std::min<size_t>(text.size(), size_t(size - 1)));
    std::memcpy(buffer, text.data(), size_t(n) * sizeof(WCHAR));
    buffer[n] = 0;
    return n;
}

void DestroySilently(const std::vector<HWND>& windows)
{
    std::vector<std::shared_ptr<Window>> all;
    {
        Guard g(S().Lock);
        for (HWND h : windows)
            if (auto w = FindLocked(h))
                if (!w->Gone && std::find(all.begin(), all.end(), w) == all.end())
                    CollectTree(w, &all);
        for (auto& w : all) {
            w->Destroying = true;
            if (!w->Gone)
                FreeLocked(w);
        }
    }
    for (auto& w : all)
        NotifyDestroyed(w->Handle);
}

BOOL DestroyWithMessages(HWND hwnd)
{
    auto w = Find(hwnd);
    if (!w)
        return FALSE;
    if (w->ThreadId != CurrentThreadId()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<HWND> owned;
    {
        Guard g(S().Lock);
        if (w->Destroying)
            return TRUE;
        w->Destroying = true;
        for (auto& [v, other] : S().Windows)
            if (other->Owner == hwnd && other->ThreadId == w->ThreadId && !other->Destroying)
                owned.push_back(other->Handle);
    }
    for (HWND o : owned)
        DestroyWithMessages(o);
    {
        Guard g(S().Lock);
        w->Style &= ~WS_VISIBLE;
        w->HasUpdate = false;
    }
    DestroyTree(w);
    return TRUE;
}

// The platform's own classes; the dialog class is registered at boot by the
// dialog manager through the same path.
ATOM RegisterSystemClass(const WNDCLASSEXW& wc)
{
    return AddClass(wc, 0);
}

bool GetGeometry(HWND hwnd, WindowGeometry* geometry)
{
    Guard g(S().Lock);
    if (IsDesktop(hwnd)) {
        RECT screen{0, 0, ScreenWidth, ScreenHeight};
        *geometry = WindowGeometry{screen, screen, hwnd, POINT{0, 0}, true};
        return true;
    }
    auto w = FindLocked(hwnd);
    if (!w)
        return false;
    geometry->Window = ScreenRectLocked(*w);
    geometry->Client = ClientScreenRectLocked(*w);
    geometry->Root = RootLocked(hwnd);
    auto root = FindLocked(geometry->Root);
    RECT rootClient = root ? ClientScreenRectLocked(*root) : RECT{};
    geometry->ClientInRoot = POINT{geometry->Client.left - rootClient.left, geometry->Client.top - rootClient.top};
    bool visible = true;
    for (auto x = w; x; x = IsChildWindow(*x) ? FindLocked(x->Parent) : nullptr)
        visible = visible && (x->Style & WS_VISIBLE);
    geometry->Visible = visible;
    return true;
}

void OnWindowDestroyed(DestroyCallback callback)
{
    Guard g(S().Lock);
    S().DestroyCallbacks.push_back(callback);
}

void SetGdiHooks(const GdiHooks& hooks)
{
    Guard g(S().Lock);
    S().Hooks = hooks;
}

Counters GetCounters()
{
    Guard g(S().Lock);
    return S().Count;
}

void FailNext(Operation operation, DWORD error, int count)
{
    Guard g(S().Lock);
    S().Failures[operation] = {count, error};
}

void ClearFailures()
{
    Guard g(S().Lock);
    S().Failures.clear();
}

}  // namespace user32

using namespace user32;

extern "C" {

ATOM WINAPI RegisterClassExW(const WNDCLASSEXW* lpwcx)
{
    if (lpwcx == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (DWORD error = TakeFailure(Operation::RegisterClass)) {
        SetLastError(error);
        return 0;
    }
    MarkProcess();
    return AddClass(*lpwcx, CurrentProcessId());
}

ATOM WINAPI RegisterClassW(const WNDCLASSW* lpWndClass)
{
    if (lpWndClass == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    WNDCLASSEXW wc{sizeof(WNDCLASSEXW),      lpWndClass->style,        lpWndClass->lpfnWndProc,
                   lpWndClass->cbClsExtra,   lpWndClass->cbWndExtra,   lpWndClass->hInstance,
                   lpWndClass->hIcon,        lpWndClass->hCursor,      lpWndClass->hbrBackground,
                   lpWndClass->lpszMenuName, lpWndClass->lpszClassName, nullptr};
    return RegisterClassExW(&wc);
}

BOOL WINAPI UnregisterClassW(LPCWSTR lpClassName, HINSTANCE hInstance)
{
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG pid = CurrentProcessId();
    State& s = S();
    Guard g(s.Lock);
    for (auto it = s.Classes.begin(); it != s.Classes.end(); ++it) {
        Class& c = **it;
        if (c.ProcessId != pid || !NameMatches(c, lpClassName) ||
            (c.Instance != hInstance && !(c.Style & CS_GLOBALCLASS)))
            continue;
        if (c.Windows > 0) {
            g.unlock();
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
        s.Classes.erase(it);
        return TRUE;
    }
    g.unlock();
    SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
    return FALSE;
}

BOOL WINAPI GetClassInfoExW(HINSTANCE hInstance, LPCWSTR lpszClass, LPWNDCLASSEXW lpwcx)
{
    if (lpszClass == nullptr || lpwcx == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    ULONG pid = CurrentProcessId();
    Guard g(S().Lock);
    auto c = FindClassLocked(lpszClass, hInstance, pid);
    if (!c) {
        g.unlock();
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    *lpwcx = WNDCLASSEXW{sizeof(WNDCLASSEXW), c->Style,   c->Proc,       c->ClassExtra,
                         c->WindowExtra,      c->Instance, c->Icon,       c->Cursor,
                         c->Background,       nullptr,     c->Name.c_str(), c->IconSm};
    return TRUE;
}

int WINAPI GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    if (lpClassName == nullptr || nMaxCount <= 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return CopyText(w->Cls->Name, lpClassName, nMaxCount);
}

HWND WINAPI CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName, DWORD dwStyle, int X,
                            int Y, int nWidth, int nHeight, HWND hWndParent, HMENU hMenu, HINSTANCE hInstance,
                            LPVOID lpParam)
{
    if (lpClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (DWORD error = TakeFailure(Operation::CreateWindow)) {
        SetLastError(error);
        return nullptr;
    }
    std::shared_ptr<Queue> queue = CurrentQueue();
    MarkProcess();
    ULONG pid = CurrentProcessId();
    DWORD tid = CurrentThreadId();
    bool child = (dwStyle & WS_CHILD) != 0;
    bool messageOnly = hWndParent == HWND_MESSAGE;
    auto w = std::make_shared<Window>();
    {
        State& s = S();
        Guard g(s.Lock);
        auto cls = FindClassLocked(lpClassName, hInstance, pid);
        if (!cls) {
            g.unlock();
            SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        std::shared_ptr<Window> parent;
        if (messageOnly) {
            child = false;
            dwStyle &= ~WS_CHILD;
        } else if (hWndParent != nullptr && !IsDesktop(hWndParent)) {
            parent = FindLocked(hWndParent);
            if (!parent) {
                g.unlock();
                SetLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
        }
        if (child && !parent) {
            g.unlock();
            SetLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        w->Handle = reinterpret_cast<HWND>(s.NextHandle);
        s.NextHandle += WindowStep;
        w->Cls = cls;
        w->Proc = cls->Proc;
        w->Style = dwStyle & ~WS_VISIBLE;
        w->ExStyle = dwExStyle;
        w->Instance = hInstance;
        w->MessageOnly = messageOnly;
        w->ThreadId = tid;
        w->ProcessId = pid;
        w->Extra.assign(size_t(cls->WindowExtra), 0);
        w->Rect = DefaultRect(dwStyle, child, X, Y, nWidth, nHeight);
        w->Id = reinterpret_cast<LONG_PTR>(hMenu);
        if (child) {
            w->Parent = parent->Handle;
            parent->Children.push_back(w->Handle);     // new children go to the bottom, as in a dialog
        } else {
            if (parent)
                w->Owner = RootLocked(parent->Handle);
            if (!messageOnly)
                LinkTopLevelLocked(w->Handle, (dwExStyle & WS_EX_TOPMOST) != 0);
        }
        ++cls->Windows;
        s.Windows[reinterpret_cast<uintptr_t>(w->Handle)] = w;
        ++s.Count.WindowsCreated;
    }
    HWND h = w->Handle;
    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     int(w->Rect.bottom - w->Rect.top),
                     int(w->Rect.right - w->Rect.left),
                     int(w->Rect.top),
                     int(w->Rect.left),
                     LONG(dwStyle),
                     lpWindowName,
                     lpClassName,
                     dwExStyle};
    if (!CallProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        CallProc(w, WM_NCDESTROY, 0, 0);
        {
            Guard g(S().Lock);
            if (!w->Gone)
                FreeLocked(w);
        }
        NotifyDestroyed(h);
        return nullptr;
    }
    if (CallProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWithMessages(h);
        return nullptr;
    }
    if (!IsWindow(h))
        return nullptr;
    RECT client{};
    GetClientRect(h, &client);
    CallProc(w, WM_SIZE, SIZE_RESTORED, MAKELPARAM(client.right, client.bottom));
    CallProc(w, WM_MOVE, 0, MAKELPARAM(w->Rect.left, w->Rect.top));
    if (child && !(dwExStyle & WS_EX_NOPARENTNOTIFY)) {
        LRESULT ignored;
        Send(w->Parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, LOWORD(w->Id)), reinterpret_cast<LPARAM>(h),
             INFINITE, &ignored);
    }
    if ((dwStyle & WS_VISIBLE) && IsWindow(h))
        ShowWindow(h, SW_SHOW);
    return IsWindow(h) ? h : nullptr;
}

BOOL WINAPI DestroyWindow(HWND hWnd)
{
    return DestroyWithMessages(hWnd);
}

BOOL WINAPI IsWindow(HWND hWnd)
{
    if (IsDesktop(hWnd))
        return TRUE;
    Guard g(S().Lock);
    return FindLocked(hWnd) ? TRUE : FALSE;
}

BOOL WINAPI IsChild(HWND hWndParent, HWND hWnd)
{
    Guard g(S().Lock);
    return IsDescendantLocked(hWndParent, hWnd) ? TRUE : FALSE;
}

HWND WINAPI GetParent(HWND hWnd)
{
    auto w = Find(hWnd);
    if (!w)
        return nullptr;
    Guard g(S().Lock);
    if (IsChildWindow(*w))
        return w->Parent;
    return w->Owner;
}

HWND WINAPI GetAncestor(HWND hwnd, UINT gaFlags)
{
    auto w = Find(hwnd);
    if (!w)
        return nullptr;
    Guard g(S().Lock);
    switch (gaFlags) {
    case GA_PARENT:
        return IsChildWindow(*w) ? w->Parent : DesktopHandle();
    case GA_ROOT:
        return RootLocked(hwnd);
    case GA_ROOTOWNER: {
        HWND h = RootLocked(hwnd);
        for (auto x = FindLocked(h); x && x->Owner != nullptr; x = FindLocked(x->Owner))
            h = x->Owner;
        return h;
    }
    default:
        return nullptr;
    }
}

HWND WINAPI GetWindow(HWND hWnd, UINT uCmd)
{
    auto w = Find(hWnd);
    if (!w)
        return nullptr;
    Guard g(S().Lock);
    std::vector<HWND> siblings;
    if (IsChildWindow(*w)) {
        if (auto p = FindLocked(w->Parent))
            siblings = p->Children;
    } else {
        siblings = S().TopLevel;
    }
    auto it = std::find(siblings.begin(), siblings.end(), hWnd);
    switch (uCmd) {
    case GW_HWNDFIRST:
        return siblings.empty() ? nullptr : siblings.front();
    case GW_HWNDLAST:
        return siblings.empty() ? nullptr : siblings.back();
    case GW_HWNDNEXT:
        return it == siblings.end() || it + 1 == siblings.end() ? nullptr : *(it + 1);
    case GW_HWNDPREV:
        return it == siblings.begin() || it == siblings.end() ? nullptr : *(it - 1);
    case GW_OWNER:
        return IsChildWindow(*w) ? nullptr : w->Owner;
    case GW_CHILD:
        return w->Children.empty() ? nullptr : w->Children.front();
    case GW_ENABLEDPOPUP:
        for (auto& [v, other] : S().Windows)
            if (other->Owner == hWnd && (other->Style & WS_VISIBLE) && !(other->Style & WS_DISABLED))
                return other->Handle;
        return nullptr;
    default:
        g.unlock();
        SetLastError(ERROR_INVALID_GW_COMMAND);
        return nullptr;
    }
}

HWND WINAPI GetDesktopWindow(VOID)
{
    return DesktopHandle();
}

HWND WINAPI FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass, LPCWSTR lpszWindow)
{
    Guard g(S().Lock);
    std::vector<HWND> candidates;
    bool messageOnly = hWndParent == HWND_MESSAGE;
    if (hWndParent == nullptr || IsDesktop(hWndParent) || messageOnly) {
        if (messageOnly) {
            for (auto& [v, w] : S().Windows)
                if (w->MessageOnly)
                    candidates.push_back(w->Handle);
        } else {
            candidates = S().TopLevel;
        }
    } else {
        auto p = FindLocked(hWndParent);
        if (!p) {
            g.unlock();
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return nullptr;
        }
        candidates = p->Children;
    }
    auto it = candidates.begin();
    if (hWndChildAfter != nullptr) {
        it = std::find(candidates.begin(), candidates.end(), hWndChildAfter);
        if (it != candidates.end())
            ++it;
    }
    for (; it != candidates.end(); ++it) {
        auto w = FindLocked(*it);
        if (!w)
            continue;
        if (lpszClass != nullptr && !NameMatches(*w->Cls, lpszClass))
            continue;
        if (lpszWindow != nullptr && w->Text != std::u16string_view(lpszWindow))
            continue;
        return w->Handle;
    }
    g.unlock();
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
}

HWND WINAPI FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName)
{
    return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

BOOL WINAPI EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    if (lpEnumFunc == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<HWND> windows;
    {
        Guard g(S().Lock);
        windows = TopLevelWindowsLocked();
    }
    EnumerateLive(windows, lpEnumFunc, lParam);
    return TRUE;
}

BOOL WINAPI EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam)
{
    if (lpEnumFunc == nullptr)
        return FALSE;
    std::vector<HWND> windows;
    {
        Guard g(S().Lock);
        std::vector<std::shared_ptr<Window>> tree;
        if (auto p = FindLocked(hWndParent))
            CollectTree(p, &tree);
        for (size_t i = 1; i < tree.size(); ++i)
            windows.push_back(tree[i]->Handle);
    }
    EnumerateLive(windows, lpEnumFunc, lParam);
    return TRUE;
}

BOOL WINAPI EnumThreadWindows(DWORD dwThreadId, WNDENUMPROC lpfn, LPARAM lParam)
{
    if (lpfn == nullptr)
        return FALSE;
    std::vector<HWND> windows;
    {
        Guard g(S().Lock);
        for (HWND h : TopLevelWindowsLocked())
            if (auto w = FindLocked(h); w && w->ThreadId == dwThreadId)
                windows.push_back(h);
    }
    return EnumerateLive(windows, lpfn, lParam) ? TRUE : FALSE;
}

DWORD WINAPI GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId)
{
    if (IsDesktop(hWnd)) {
        if (lpdwProcessId != nullptr)
            *lpdwProcessId = 0;
        return 0;
    }
    auto w = Find(hWnd);
    if (!w)
        return 0;
    if (lpdwProcessId != nullptr)
        *lpdwProcessId = w->ProcessId;
    return w->ThreadId;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    if (lpString == nullptr || nMaxCount <= 0)
        return 0;
    // Another process's window is read from the window manager: no message
    // that would make the caller wait for a program that does not answer.
    if (w->ProcessId != CurrentProcessId()) {
        Guard g(S().Lock);
        return CopyText(w->Text, lpString, nMaxCount);
    }
    lpString[0] = 0;
    LRESULT n = 0;
    if (!Send(hWnd, WM_GETTEXT, WPARAM(nMaxCount), reinterpret_cast<LPARAM>(lpString), INFINITE, &n))
        return 0;
    return int(std::clamp<LRESULT>(n, 0, nMaxCount - 1));
}

int WINAPI GetWindowTextLengthW(HWND hWnd)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    if (w->ProcessId != CurrentProcessId()) {
        Guard g(S().Lock);
        return int(w->Text.size());
    }
    LRESULT n = 0;
    Send(hWnd, WM_GETTEXTLENGTH, 0, 0, INFINITE, &n);
    return int(n);
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString)
{
    if (!Find(hWnd))
        return FALSE;
    LRESULT r = 0;
    if (!Send(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString), INFINITE, &r))
        return FALSE;
    return r ? TRUE : FALSE;
}

LONG_PTR WINAPI GetWindowLongPtrW(HWND hWnd, int nIndex)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    Guard g(S().Lock);
    switch (nIndex) {
    case GWLP_WNDPROC:
        // Another process's procedure means nothing to the caller.
        return w->ProcessId == CurrentProcessId() ? reinterpret_cast<LONG_PTR>(w->Proc) : 0;
    case GWLP_HINSTANCE:
        return reinterpret_cast<LONG_PTR>(w->Instance);
    case GWLP_HWNDPARENT:
        return reinterpret_cast<LONG_PTR>(IsChildWindow(*w) ? w->Parent : w->Owner);
    case GWLP_ID:
        return w->Id;
    case GWL_STYLE:
        return LONG_PTR(LONG(w->Style));
    case GWL_EXSTYLE:
        return LONG_PTR(LONG(w->ExStyle));
    case GWLP_USERDATA:
        return w->UserData;
    default:
        if (LONG_PTR* field = FieldAt(*w, nIndex, sizeof(LONG_PTR))) {
            LONG_PTR value;
            std::memcpy(&value, field, sizeof(value));
            return value;
        }
        g.unlock();
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
}

LONG_PTR WINAPI SetWindowLongPtrW(HWND hWnd, int nIndex, LONG_PTR dwNewLong)
{
    auto w = Find(hWnd);
    if (!w)
        return 0;
    bool sameProcess = w->ProcessId == CurrentProcessId();
    if (nIndex == GWL_STYLE || nIndex == GWL_EXSTYLE) {
        STYLESTRUCT ss;
        {
            Guard g(S().Lock);
            ss.styleOld = nIndex == GWL_STYLE ? w->Style : w->ExStyle;
        }
        ss.styleNew = DWORD(dwNewLong);
        DWORD old = ss.styleOld;
        LRESULT ignored;
        Send(hWnd, WM_STYLECHANGING, WPARAM(nIndex), reinterpret_cast<LPARAM>(&ss), INFINITE, &ignored);
        {
            Guard g(S().Lock);
            if (w->Gone)
                return 0;
            DWORD& field = nIndex == GWL_STYLE ? w->Style : w->ExStyle;
            field = ss.styleNew;
        }
        Send(hWnd, WM_STYLECHANGED, WPARAM(nIndex), reinterpret_cast<LPARAM>(&ss), INFINITE, &ignored);
        return LONG_PTR(LONG(old));
    }
    Guard g(S().Lock);
    if (w->Gone) {
        g.unlock();
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG_PTR previous = 0;
    switch (nIndex) {
    case GWLP_WNDPROC:
        if (!sameProcess) {
            ++S().Count.RefusedFromOtherProcess;
            g.unlock();
            SetLastError(ERROR_ACCESS_DENIED);
            return 0;
        }
        previous = reinterpret_cast<LONG_PTR>(w->Proc);
        w->Proc = reinterpret_cast<WNDPROC>(dwNewLong);
        return previous;
    case GWLP_HINSTANCE:
        previous = reinterpret_cast<LONG_PTR>(w->Instance);
        w->Instance = reinterpret_cast<HINSTANCE>(dwNewLong);
        return previous;
    case GWLP_HWNDPARENT:
        if (IsChildWindow(*w))
            return reinterpret_cast<LONG_PTR>(w->Parent);
        previous = reinterpret_cast<LONG_PTR>(w->Owner);
        w->Owner = FindLocked(reinterpret_cast<HWND>(dwNewLong)) ? RootLocked(reinterpret_cast<HWND>(dwNewLong))
                                                                  : nullptr;
        return previous;
    case GWLP_ID:
        previous = w->Id;
        w->Id = dwNewLong;
        return previous;
    case GWLP_USERDATA:
        previous = w->UserData;
        w->UserData = dwNewLong;
        return previous;
    default:
        if (LONG_PTR* field = FieldAt(*w, nIndex, sizeof(LONG_PTR))) {
            std::memcpy(&previous, field, sizeof(previous));
            std::memcpy(field, &dwNewLong, sizeof(dwNewLong));
            return previous;
        }
        g.unlock();
        SetLastError(ERROR_INVALID_INDEX);
        return 0;
    }
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex)
{
    if (nIndex >= 0) {
        auto w = Find(hWnd);
        if (!w)
            return 0;
        Guard g(S().Lock);
        if (nIndex < 0 || size_t(nIndex) + sizeof(LONG) > w->Extra.size()) {
            g.unlock();
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG value;
        std::memcpy(&value, w->Extra.data() + nIndex, sizeof(value));
        return value;
    }
    return LONG(GetWindowLongPtrW(hWnd, nIndex));
}

LONG WINAPI SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong)
{
    if (nIndex >= 0) {
        auto w = Find(hWnd);
        if (!w)
            return 0;
        Guard g(S().Lock);
        if (size_t(nIndex) + sizeof(LONG) > w->Extra.size()) {
            g.unlock();
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
        LONG previous;
        std::memcpy(&previous, w->Extra.data() + nIndex, sizeof(previous));
        std::memcpy(w->Extra.data() + nIndex, &dwNewLong, sizeof(dwNewLong));
        return previous;
    }
    return LONG(SetWindowLongPtrW(hWnd, nIndex, LONG_PTR(dwNewLong)));
}

BOOL WINAPI SetPropW(HWND hWnd, LPCWSTR lpString, HANDLE hData)
{
    if (lpString == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto w = Find(hWnd);
    if (!w)
        return FALSE;
    std::u16string key = PropKey(lpString);
    Guard g(S().Lock);
    if (auto it = FindPropLocked(*w, key); it != w->Props.end())
        it->second = hData;
    else
        w->Props.emplace_back(key, hData);
    return TRUE;
}

HANDLE WINAPI GetPropW(HWND hWnd, LPCWSTR lpString)
{
    if (lpString == nullptr)
        return nullptr;
    auto w = Find(hWnd);
    if (!w)
        return nullptr;
    std::u16string key = PropKey(lpString);
    Guard g(S().Lock);
    auto it = FindPropLocked(*w, key);
    return it != w->Props.end() ? it->second : nullptr;
}

HANDLE WINAPI RemovePropW(HWND hWnd, LPCWSTR lpString)
{
    if (lpString == nullptr)
        return nullptr;
    auto w = Find(hWnd);
    if (!w)
        return nullptr;
    std::u16string key = PropKey(lpString);
    Guard g(S().Lock);
    auto it = FindPropLocked(*w, key);
    if (it == w->Props.end())
        return nullptr;
    HANDLE v = it->second;
    w->Props.erase(it);
    return v;
}

BOOL WINAPI IsWindowVisible(HWND hWnd)
{
    WindowGeometry geometry;
    return GetGeometry(hWnd, &geometry) && geometry.Visible ? TRUE : FALSE;
}

BOOL WINAPI IsWindowEnabled(HWND hWnd)
{
    std::optional<DWORD> style = StyleOf(hWnd);
    return style && !(*style & WS_DISABLED) ? TRUE : FALSE;
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable)
{
    auto w = Find(hWnd);
    if (!w)
        return FALSE;
    bool wasDisabled;
    {
        Guard g(S().Lock);
        wasDisabled = (w->Style & WS_DISABLED) != 0;
        if (wasDisabled == !bEnable)
            return wasDisabled ? TRUE : FALSE;
        if (bEnable)
            w->Style &= ~WS_DISABLED;
        else
            w->Style |= WS_DISABLED;
        // A disabled window keeps no keyboard focus.
        if (!bEnable)
            if (auto q = QueueOfLocked(w->ThreadId))
                if (q->Focus == hWnd || IsDescendantLocked(hWnd, q->Focus))
                    q->Focus = nullptr;
    }
    LRESULT ignored;
    Send(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0, INFINITE, &ignored);
    return wasDisabled ? TRUE : FALSE;
}

BOOL WINAPI IsIconic(HWND hWnd)
{
    std::optional<DWORD> style = StyleOf(hWnd);
    return style && (*style & WS_MINIMIZE) ? TRUE : FALSE;
}

BOOL WINAPI IsZoomed(HWND hWnd)
{
    std::optional<DWORD> style = StyleOf(hWnd);
    return style && (*style & WS_MAXIMIZE) ? TRUE : FALSE;
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow)
{
    auto w = Find(hWnd);
    if (!w)
        return FALSE;
    bool wasVisible;
    bool show = nCmdShow != SW_HIDE;
    bool activate = nCmdShow == SW_SHOWNORMAL || nCmdShow == SW_SHOW || nCmdShow == SW_RESTORE ||
                    nCmdShow == SW_SHOWMAXIMIZED || nCmdShow == SW_SHOWDEFAULT;
    bool child;
    {
        Guard g(S().Lock);
        wasVisible = (w->Style & WS_VISIBLE) != 0;
        child = IsChildWindow(*w);
        switch (nCmdShow) {
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE:
            w->Style = (w->Style | WS_MINIMIZE) & ~WS_MAXIMIZE;
            break;
        case SW_SHOWMAXIMIZED:
            w->Style = (w->Style | WS_MAXIMIZE) & ~WS_MINIMIZE;
            break;
        case SW_SHOWNORMAL:
        case SW_RESTORE:
        case SW_SHOWDEFAULT:
            w->Style &= ~(WS_MINIMIZE | WS_MAXIMIZE);
            break;
        default:
            break;
        }
    }
    if (show != wasVisible) {
        LRESULT ignored;
        Send(hWnd, WM_SHOWWINDOW, show ? TRUE : FALSE, 0, INFINITE, &ignored);
        Guard g(S().Lock);
        if (w->Gone)
            return wasVisible ? TRUE : FALSE;
        if (show)
            w->Style |= WS_VISIBLE;
        else
            w->Style &= ~WS_VISIBLE;
    }
    if (show)
        InvalidateWindow(hWnd, nullptr, true);
    if (show && activate && !child && w->ThreadId == CurrentThreadId())
        SetActiveWindow(hWnd);
    return wasVisible ? TRUE : FALSE;
}

BOOL WINAPI SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy, UINT uFlags)
{
    auto w = Find(hWnd);
    if (!w)
        return FALSE;
    WINDOWPOS pos{hWnd, hWndInsertAfter, X, Y, cx, cy, uFlags};
    RECT before;
    {
        Guard g(S().Lock);
        before = w->Rect;
        if (uFlags & SWP_NOMOVE) {
            pos.x = before.left;
            pos.y = before.top;
        }
        if (uFlags & SWP_NOSIZE) {
            pos.cx = before.right - before.left;
            pos.cy = before.bottom - before.top;
        }
    }
    LRESULT ignored;
    if (!(uFlags & SWP_NOSENDCHANGING))
        Send(hWnd, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&pos), INFINITE, &ignored);
    bool sized;
    {
        Guard g(S().Lock);
        if (w->Gone)
            return FALSE;
        w->Rect = RECT{pos.x, pos.y, pos.x + std::max(pos.cx, 0), pos.y + std::max(pos.cy, 0)};
        sized = (w->Rect.right - w->Rect.left) != (before.right - before.left) ||
                (w->Rect.bottom - w->Rect.top) != (before.bottom - before.top);
        if (!(uFlags & SWP_NOZORDER) && !IsChildWindow(*w) && !w->MessageOnly) {
            if (hWndInsertAfter == HWND_TOPMOST)
                w->ExStyle |= WS_EX_TOPMOST;
            else if (hWndInsertAfter == HWND_NOTOPMOST)
                w->ExStyle &= ~WS_EX_TOPMOST;
            if (hWndInsertAfter == HWND_BOTTOM) {
                auto& list = S().TopLevel;
                list.erase(std::remove(list.begin(), list.end(), hWnd), list.end());
                list.push_back(hWnd);
            } else {
                LinkTopLevelLocked(hWnd, (w->ExStyle & WS_EX_TOPMOST) != 0);
            }
        }
    }
    if (uFlags & SWP_SHOWWINDOW)
        ShowWindow(hWnd, (uFlags & SWP_NOACTIVATE) ? SW_SHOWNA : SW_SHOW);
    else if (uFlags & SWP_HIDEWINDOW)
        ShowWindow(hWnd, SW_HIDE);
    if (sized && !(uFlags & SWP_NOREDRAW))
        InvalidateWindow(hWnd, nullptr, true);
    Send(hWnd, WM_WINDOWPOSCHANGED, 0, reinterpret_cast<LPARAM>(&pos), INFINITE, &ignored);
    return IsWindow(hWnd);
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL bRepaint)
{
    return SetWindowPos(hWnd, nullptr, X, Y, nWidth, nHeight,
                        SWP_NOZORDER | SWP_NOACTIVATE | (bRepaint ? 0u : UINT(SWP_NOREDRAW)));
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect)
{
    WindowGeometry geometry;
    if (!RectGeometry(hWnd, lpRect, &geometry))
        return FALSE;
    *lpRect = geometry.Window;
    return TRUE;
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect)
{
    WindowGeometry geometry;
    if (!RectGeometry(hWnd, lpRect, &geometry))
        return FALSE;
    *lpRect = RECT{0, 0, geometry.Client.right - geometry.Client.left, geometry.Client.bottom - geometry.Client.top};
    return TRUE;
}

BOOL WINAPI AdjustWindowRectEx(LPRECT lpRect, DWORD dwStyle, BOOL bMenu, DWORD dwExStyle)
{
    if (lpRect == nullptr)
        return FALSE;
    RECT in = FrameInsets(dwStyle, dwExStyle);
    lpRect->left -= in.left;
    lpRect->top -= in.top + (bMenu ? 20 : 0);
    lpRect->right += in.right;
    lpRect->bottom += in.bottom;
    return TRUE;
}

BOOL WINAPI ClientToScreen(HWND hWnd, LPPOINT lpPoint)
{
    WindowGeometry geometry;
    if (lpPoint == nullptr || !GetGeometry(hWnd, &geometry))
        return FALSE;
    lpPoint->x += geometry.Client.left;
    lpPoint->y += geometry.Client.top;
    return TRUE;
}

BOOL WINAPI ScreenToClient(HWND hWnd, LPPOINT lpPoint)
{
    WindowGeometry geometry;
    if (lpPoint == nullptr || !GetGeometry(hWnd, &geometry))
        return FALSE;
    lpPoint->x -= geometry.Client.left;
    lpPoint->y -= geometry.Client.top;
    return TRUE;
}

int WINAPI MapWindowPoints(HWND hWndFrom, HWND hWndTo, LPPOINT lpPoints, UINT cPoints)
{
    WindowGeometry from{}, to{};
    if (hWndFrom != nullptr && !GetGeometry(hWndFrom, &from)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (hWndTo != nullptr && !GetGeometry(hWndTo, &to)) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    LONG dx = (hWndFrom ? from.Client.left : 0) - (hWndTo ? to.Client.left : 0);
    LONG dy = (hWndFrom ? from.Client.top : 0) - (hWndTo ? to.Client.top : 0);
    for (UINT i = 0; lpPoints != nullptr && i < cPoints; ++i) {
        lpPoints[i].x += dx;
        lpPoints[i].y += dy;
    }
    SetLastError(ERROR_SUCCESS);
    return MAKELONG(WORD(SHORT(dx)), WORD(SHORT(dy)));
}

HWND WINAPI WindowFromPoint(POINT Point)
{
    Guard g(S().Lock);
    auto contains = [&](const RECT& r) {
        return Point.x >= r.left && Point.x < r.right && Point.y >= r.top && Point.y < r.bottom;
    };
    for (HWND h : S().TopLevel) {
        auto w = FindLocked(h);
        if (!w || !(w->Style & WS_VISIBLE) || !contains(ScreenRectLocked(*w)))
            continue;
        // The deepest visible child under the point.
        for (bool descended = true; descended;) {
            descended = false;
            for (HWND c : w->Children) {
                auto cw = FindLocked(c);
                if (cw && (cw->Style & WS_VISIBLE) && contains(ScreenRectLocked(*cw))) {
                    w = cw;
                    descended = true;
                    break;
                }
            }
        }
        return w->Handle;
    }
    return nullptr;
}

}  // extern "C"
