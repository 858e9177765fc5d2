// The driver's side of its meeting with the control panel: the window
// thread (the one-host guard, attach and detach, the hidden window that
// receives power broadcasts and timers) and the settings thread (the
// panel's settings changes).
#include "itfasiodriver.h"
#include "namedobjects.h"
#include "trace.h"

namespace {

constexpr char UsedByAnotherHostText[] = "Used by another ASIO host\n";
constexpr char NoResourceText[] = "No sufficient system resource\n";
constexpr const WCHAR* HostWindowClass = WTEXT("QVFL7ASIO");
constexpr UINT_PTR ResumeRetryTimer = 1;
constexpr UINT_PTR KeepAliveTimer = 2;

// What the settings thread found changed.
constexpr DWORD IndexChanged = 0x1;
constexpr DWORD RateChanged = 0x8;
constexpr DWORD SelectedChanged = 0x10;

constexpr DWORD SettingsThreadNoEvents = 0xFFFFFFFF;
constexpr DWORD SettingsThreadOddWait = DWORD(-2);
constexpr DWORD OddWaitPauseMs = 10;

// The window's driver object, kept from WM_CREATE on: one per process.
CItfAsioDriver* WindowDriver = nullptr;

// Exact, case-sensitive: only a changed text counts (a case-only change too).
bool SameText(const WCHAR* a, const WCHAR* b)
{
    while (*a != 0 && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

bool Acquired(DWORD wait)
{
    return wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
}

}  // namespace

DWORD WINAPI CItfAsioDriver::HostWindowThreadProc(LPVOID parameter)
{
    auto* driver = static_cast<CItfAsioDriver*>(parameter);
    bool ownHost = false;
    bool ownAttached = false;
    bool failed = true;
    HINSTANCE instance = GetModuleHandleW(nullptr);
    HWND hwnd = nullptr;

    driver->hostMutex = CreateMutexW(nullptr, TRUE, AsioHostMutexName);
    if (driver->hostMutex == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) {
        TraceAsio(TRACE_LEVEL_ERROR, "another ASIO host holds the driver (error %u)", GetLastError());
        driver->SetErrorText(UsedByAnotherHostText);
    } else {
        ownHost = true;
        driver->attachedMutex = CreateMutexW(nullptr, FALSE, AsioAttachedMutexName);
        if (driver->attachedMutex != nullptr)
            ownAttached = Acquired(WaitForSingleObject(driver->attachedMutex, INFINITE));
        driver->activeEvent = CreateEventW(nullptr, TRUE, FALSE, AsioActiveEventName);
        if (driver->attachedMutex == nullptr || driver->activeEvent == nullptr) {
            TraceAsio(TRACE_LEVEL_ERROR, "attach objects not created (error %u)", GetLastError());
            driver->SetErrorText(NoResourceText);
        } else {
            {
                DeviceAccess hold(driver);
                SetEvent(driver->activeEvent);
            }
            WNDCLASSW wc = {};
            wc.style = CS_HREDRAW | CS_VREDRAW;
            wc.lpfnWndProc = HostWindowProc;
            wc.hInstance = instance;
            wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
            wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_WINDOW + 1));
            wc.lpszClassName = HostWindowClass;
            bool registered = RegisterClassW(&wc) != 0;
            if (registered)
                hwnd = CreateWindowExW(0, HostWindowClass, WTEXT(""), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                                       CW_USEDEFAULT, 0, 0, nullptr, nullptr, instance, driver);
            if (hwnd == nullptr) {
                TraceAsio(TRACE_LEVEL_ERROR, "hidden window not created (error %u)", GetLastError());
                driver->SetErrorText(NoResourceText);
                // Left registered, the class would refuse the next driver object's window.
                if (registered)
                    UnregisterClassW(HostWindowClass, instance);
            } else {
                failed = false;
                driver->window.store(hwnd);
                SetEvent(driver->windowReadyEvent);
                MSG msg;
                while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
                    TranslateMessage(&msg);
                    DispatchMessageW(&msg);
                }
                DestroyWindow(hwnd);
                UnregisterClassW(HostWindowClass, instance);
            }
        }
    }

    // Detach.
    if (driver->activeEvent != nullptr) {
        {
            DeviceAccess hold(driver);
            ResetEvent(driver->activeEvent);
        }
        CloseHandle(driver->activeEvent);
        driver->activeEvent = nullptr;
    }
    if (driver->attachedMutex != nullptr) {
        if (ownAttached)
            ReleaseMutex(driver->attachedMutex);
        CloseHandle(driver->attachedMutex);
        driver->attachedMutex = nullptr;
    }
    // Another host's mutex is only closed: this thread never owned it, and
    // a handle kept open would keep the name alive after that host.
    if (driver->hostMutex != nullptr) {
        if (ownHost)
            ReleaseMutex(driver->hostMutex);
        CloseHandle(driver->hostMutex);
        driver->hostMutex = nullptr;
    }
    if (failed) {
        driver->window.store(nullptr);
        SetEvent(driver->windowReadyEvent);
    }
    return 0;
}

LRESULT CALLBACK CItfAsioDriver::HostWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CREATE:
        WindowDriver = static_cast<CItfAsioDriver*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        return 0;
    case WM_POWERBROADCAST:
        if (WindowDriver != nullptr) {
            if (wParam == PBT_APMSUSPEND)
                WindowDriver->OnPowerSuspend();
            else if (wParam == PBT_APMRESUMEAUTOMATIC)
                WindowDriver->OnPowerResume();
        }
        return 0;
    case WM_TIMER:
        if (WindowDriver != nullptr) {
            if (wParam == ResumeRetryTimer)
                WindowDriver->OnPowerResume();
            else if (wParam == KeepAliveTimer)
                WindowDriver->OnKeepAliveTimer();
        }
        return 0;
    case WM_NCDESTROY:
        WindowDriver = nullptr;
        return DefWindowProcW(window, message, wParam, lParam);
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

DWORD WINAPI CItfAsioDriver::SettingsNotifyThreadProc(LPVOID parameter)
{
    auto* driver = static_cast<CItfAsioDriver*>(parameter);
    SYNCOBJ_ASIO events = driver->notifyEvents;
    if (events.listener == nullptr || events.changed == nullptr || events.stop == nullptr)
        return SettingsThreadNoEvents;
    SetEvent(events.listener);
    DWORD exitCode = 0;
    const HANDLE waitFor[] = {events.stop, events.changed};
    for (;;) {
        DWORD wait = WaitForMultipleObjects(2, waitFor, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) {
            ResetEvent(events.listener);
            return exitCode;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            driver->HandleSettingsChange();
            continue;
        }
        TraceAsio(TRACE_LEVEL_ERROR, "settings wait answered %u (error %u)", wait, GetLastError());
        exitCode = SettingsThreadOddWait;
        // A handle gone bad would answer at once, for good: do not spin.
        Sleep(OddWaitPauseMs);
    }
}

void CItfAsioDriver::HandleSettingsChange()
{
    DeviceAccess hold(this);
    DWORD index = settings.GetBufferSizeIndex();
    DWORD rate = settings.GetSamplingRate();
    WCHAR selected[SelectedIdChars] = {};
    settings.GetSelected(selected, SelectedIdChars - 1);
    selected[SelectedIdChars - 1] = 0;

    DWORD changes = 0;
    if (index != bufferSizeIndex)
        changes |= IndexChanged;
    if (rate != currentRate)
        changes |= RateChanged;
    if (!SameText(selected, selectedId))
        changes |= SelectedChanged;
    TraceAsio(TRACE_LEVEL_INFORMATION, "settings changed: 0x%x (index %u, rate %u, selected %s)", changes, index,
              rate, TraceText(selected).c_str());
    if (changes == 0)
        return;
    if (callbacks != nullptr) {
        if (changes & IndexChanged)
            bufferSizeIndex = index;
        if (changes & RateChanged)
            registryRate = rate;
        RequestReset((changes & RateChanged) ? ResetRebuild : ResetInform);
    } else {
        ReloadDevice();
    }
}
