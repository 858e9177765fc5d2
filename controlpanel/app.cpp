/*
 * Starts the control panel as a single background instance and ends it again. SingleInstanceName
 * is both the mutex's name and the tray window's title, so a later start can find the running
 * window with FindWindowW and pass its command on. When InitInstance returns FALSE, MFC goes
 * straight to ExitInstance, which undoes only the steps whose flag or handle is set.
 */
#include "app.h"

#include <commctrl.h>
#include <objbase.h>

#include "namedobjects.h"
#include "resource.h"
#include "trace.h"
#include "tray.h"

CAsioControlPanelApp theApp;

BEGIN_MESSAGE_MAP(CAsioControlPanelApp, CWinApp)
END_MESSAGE_MAP()

CommandWord ClassifyCommandWord(const CString& word)
{
    if (word == WTEXT("quit"))
        return CommandWord::Quit;
    if (word == WTEXT("nodialog"))
        return CommandWord::NoDialog;
    return CommandWord::Open;
}

// The window is sent, not posted, so the tray has it before SetForegroundWindow changes which
// window is in front.
void HandOverOpenRequest(HWND tray)
{
    SendMessageW(tray, WM_TRAY_REMEMBER_WINDOW, reinterpret_cast<WPARAM>(GetForegroundWindow()), 0);
    SetForegroundWindow(tray);
    PostMessageW(tray, WM_COMMAND, ID_TRAY_OPEN, 0);
}

CAsioControlPanelApp::CAsioControlPanelApp() : CWinApp(PanelTitle) {}

BOOL CAsioControlPanelApp::InitInstance()
{
    INITCOMMONCONTROLSEX controls{sizeof(INITCOMMONCONTROLSEX), 0xFF};
    InitCommonControlsEx(&controls);
    CWinApp::InitInstance();

    CCommandLineInfo info;
    ParseCommandLine(info);
    CommandWord word = ClassifyCommandWord(info.m_strFileName);
    // Leaves before the mutex is made, so "quit" never becomes the running instance itself.
    if (word == CommandWord::Quit) {
        HWND running = FindWindowW(nullptr, SingleInstanceName);
        if (running != nullptr)
            PostMessageW(running, WM_COMMAND, ID_TRAY_EXIT, 0);
        return FALSE;
    }
    if (word == CommandWord::Open) {
        HWND running = FindWindowW(nullptr, SingleInstanceName);
        if (running != nullptr)
            HandOverOpenRequest(running);
    }

    singleInstance = CreateMutexW(nullptr, TRUE, SingleInstanceName);
    if (singleInstance == nullptr)
        return FALSE;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        // Another instance runs; any open request went to it above.
        CloseHandle(singleInstance);
        // Cleared so that ExitInstance does not release a mutex this process does not own or close
        // the handle twice.
        singleInstance = nullptr;
        return FALSE;
    }
    if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return FALSE;
    comInitialised = true;
    CplTraceStart();
    traceStarted = true;

    auto* tray = new CAsioControlPanelTray;
    tray->icon = LoadIcon(IDR_MAINFRAME);
    RECT desktop{};
    ::GetWindowRect(GetDesktopWindow(), &desktop);
    tray->centerX = desktop.right / 2;
    tray->centerY = desktop.bottom / 2;
    bool deleted = false;
    tray->deletedFlag = &deleted;
    if (!tray->CreateEx(WS_EX_TOOLWINDOW, AfxRegisterWndClass(0), SingleInstanceName, 0, 0, 0, 0, 0, nullptr,
                        nullptr)) {
        // Without its window the program could never be told to end. A
        // window that existed for a while took its object with it.
        TraceCpl(TRACE_LEVEL_ERROR, "tray window: error %u", GetLastError());
        if (!deleted)
            delete tray;
        return FALSE;
    }
    // The flag is a local of this function, so the tray must lose the pointer before the return.
    tray->deletedFlag = nullptr;
    m_pMainWnd = tray;
    // The first instance opens its panel by the same route as a later one; the posted command
    // waits until the message loop runs.
    if (word == CommandWord::Open)
        HandOverOpenRequest(tray->m_hWnd);
    return TRUE;
}

int CAsioControlPanelApp::ExitInstance()
{
    if (comInitialised) {
        CoUninitialize();
        comInitialised = false;
    }
    if (traceStarted) {
        CplTraceStop();
        traceStarted = false;
    }
    if (singleInstance != nullptr) {
        ReleaseMutex(singleInstance);
        CloseHandle(singleInstance);
        singleInstance = nullptr;
    }
    return CWinApp::ExitInstance();
}
