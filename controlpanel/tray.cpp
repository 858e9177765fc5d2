/*
 * Runs the control panel's notification-area icon and what is started from it. Mouse messages on
 * the icon arrive through the shell's callback and are posted on to the window, where a left click
 * opens the panel and a right click shows a menu whose choices come back as commands. The panel
 * runs modally inside the open handler, so panelOpen and exitPending decide whether a close
 * happens now or after that handler has finished with the dialog.
 */
#include "tray.h"

#include <psapi.h>
#include <shellapi.h>

#include <string_view>

#include "namedobjects.h"
#include "paneldlg.h"
#include "resource.h"
#include "trace.h"

namespace {

constexpr int IconTries = 5;
constexpr DWORD IconRetryMs = 1000;
constexpr DWORD ImageNameChars = 261;

// The shell may not be ready yet: a few tries, a second apart; giving up is
// silent.
void NotifyIcon(DWORD message, NOTIFYICONDATAW* data)
{
    // Five tries have four pauses between them, so a shell that keeps refusing holds up the
    // calling thread for about four seconds.
    for (int i = 0; i < IconTries; ++i) {
        if (Shell_NotifyIconW(message, data))
            return;
        if (i + 1 < IconTries)
            Sleep(IconRetryMs);
    }
    TraceCpl(TRACE_LEVEL_WARNING, "notification icon %u: gave up", message);
}

// The result is a view into the caller's buffer, not a copy: "\Device\X\cpl.exe" gives "cpl.exe",
// and a path without a separator comes back whole.
std::basic_string_view<WCHAR> FinalComponent(const WCHAR* path, DWORD length)
{
    std::basic_string_view<WCHAR> p(path, length);
    size_t slash = p.find_last_of(WTEXT("\\/"));
    return slash == std::basic_string_view<WCHAR>::npos ? p : p.substr(slash + 1);
}

}  // namespace

BEGIN_MESSAGE_MAP(CAsioControlPanelTray, CWnd)
    ON_WM_CREATE()
    ON_WM_DESTROY()
    ON_WM_CLOSE()
    ON_MESSAGE(WM_TRAY_NOTIFY, OnTrayNotify)
    ON_WM_LBUTTONUP()
    ON_WM_RBUTTONUP()
    ON_COMMAND(ID_TRAY_EXIT, OnExit)
    ON_COMMAND(ID_TRAY_OPEN, OnOpen)
    ON_MESSAGE(WM_TRAY_REMEMBER_WINDOW, OnRememberWindow)
END_MESSAGE_MAP()

int CAsioControlPanelTray::OnCreate(LPCREATESTRUCTW lpCreateStruct)
{
    if (CWnd::OnCreate(lpCreateStruct) == -1)
        return -1;
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = m_hWnd;
    data.uID = TRAY_ICON_ID;
    data.uCallbackMessage = WM_TRAY_NOTIFY;
    data.uFlags = NIF_MESSAGE | NIF_TIP;
    if (icon != nullptr) {
        data.uFlags |= NIF_ICON;
        data.hIcon = icon;
    }
    // Stops one short of the array's size; the zeroed structure then supplies the terminator even
    // for a title that had to be cut.
    for (int i = 0; PanelTitle[i] != 0 && i < static_cast<int>(std::size(data.szTip)) - 1; ++i)
        data.szTip[i] = PanelTitle[i];
    NotifyIcon(NIM_ADD, &data);
    return 0;
}

void CAsioControlPanelTray::OnDestroy()
{
    CWnd::OnDestroy();
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = m_hWnd;
    data.uID = TRAY_ICON_ID;
    data.uFlags = NIF_MESSAGE;
    data.uCallbackMessage = WM_TRAY_NOTIFY;
    NotifyIcon(NIM_DELETE, &data);
}

void CAsioControlPanelTray::PostNcDestroy()
{
    // Set before the delete, while the member can still be read. The object must come from new,
    // and nothing may touch it after this method.
    if (deletedFlag != nullptr)
        *deletedFlag = true;
    delete this;
}

LRESULT CAsioControlPanelTray::OnTrayNotify(WPARAM wParam, LPARAM lParam)
{
    if (wParam == TRAY_ICON_ID && (lParam == WM_LBUTTONUP || lParam == WM_RBUTTONUP))
        PostMessage(static_cast<UINT>(lParam), 0, 0);
    return 0;
}

void CAsioControlPanelTray::OnLButtonUp(UINT, CPoint)
{
    // Sent, not posted: when this opens the panel, the call returns only after the panel has
    // closed.
    SendMessage(WM_COMMAND, ID_TRAY_OPEN, 0);
}

void CAsioControlPanelTray::OnRButtonUp(UINT, CPoint)
{
    POINT cursor{};
    GetCursorPos(&cursor);
    CMenu menu;
    if (!menu.LoadMenu(IDR_TRAYMENU)) {
        TraceCpl(TRACE_LEVEL_ERROR, "tray menu: error %u", GetLastError());
        return;
    }
    // Without the foreground, the menu would stay up when the user clicks elsewhere; the WM_NULL
    // posted afterwards completes the same well-known workaround.
    SetForegroundWindow();
    if (CMenu* popup = menu.GetSubMenu(0))
        popup->TrackPopupMenu(TPM_RIGHTBUTTON, cursor.x, cursor.y, this);
    PostMessage(WM_NULL);
    menu.DestroyMenu();
}

void CAsioControlPanelTray::OnExit()
{
    // The panel runs inside OnOpen on this window's stack: closing now would
    // delete this object under it. The panel ends first; OnOpen closes then.
    if (panelOpen) {
        exitPending = true;
        // Between panelOpen being set and the dialog's window existing there is nothing to end
        // yet, and after DoModal there is nothing left to end; exitPending alone carries the
        // request to OnOpen.
        if (panel != nullptr && panel->GetSafeHwnd() != nullptr)
            panel->EndDialog(0);
        return;
    }
    PostMessage(WM_CLOSE);
}

// WM_CLOSE may come from anywhere (an installer or another program closing
// this program's windows): while the panel runs it takes the exit road, so
// that the window and this object outlive the panel's modal loop.
void CAsioControlPanelTray::OnClose()
{
    if (panelOpen) {
        OnExit();
        return;
    }
    CWnd::OnClose();
}

void CAsioControlPanelTray::OnOpen()
{
    if (panelOpen) {
        EnumWindows(FindOpenPanel, 0);
        return;
    }
    panelOpen = true;
    {
        // The inner scope destroys the dialog before the remembered window is raised and before
        // any close is posted.
        CAsioControlPanelDlg dialog(&centerX, &centerY);
        panel = &dialog;
        dialog.DoModal();
        panel = nullptr;
    }
    if (rememberedWindow != nullptr) {
        ::SetForegroundWindow(rememberedWindow);
        rememberedWindow = nullptr;
    }
    panelOpen = false;
    // panelOpen is already false here, so OnClose takes the normal path. Posting lets this method
    // return before the window, and with it this object, goes away.
    if (exitPending)
        PostMessage(WM_CLOSE);
}

LRESULT CAsioControlPanelTray::OnRememberWindow(WPARAM wParam, LPARAM)
{
    rememberedWindow = reinterpret_cast<HWND>(wParam);
    return 0;
}

BOOL CALLBACK FindOpenPanel(HWND window, LPARAM)
{
    WCHAR title[64] = {};
    int length = GetWindowTextW(window, title, static_cast<int>(std::size(title)));
    if (length <= 0 || std::basic_string_view<WCHAR>(title, static_cast<size_t>(length)) != PanelTitle)
        return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // A process that cannot be opened is passed over, and the enumeration goes on to the next
    // window.
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr)
        return TRUE;
    WCHAR mine[ImageNameChars] = {};
    WCHAR theirs[ImageNameChars] = {};
    DWORD mineLength = K32GetProcessImageFileNameW(GetCurrentProcess(), mine, ImageNameChars);
    DWORD theirLength = K32GetProcessImageFileNameW(process, theirs, ImageNameChars);
    // A name that cannot be read matches nothing.
    bool same = mineLength != 0 && theirLength != 0 &&
                FinalComponent(mine, mineLength) == FinalComponent(theirs, theirLength);
    CloseHandle(process);
    if (!same)
        return TRUE;
    ShowWindow(window, SW_SHOWNORMAL);
    SetForegroundWindow(window);
    return FALSE;
}
