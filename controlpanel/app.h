// CAsioControlPanelApp: the control panel program's application object.
// Its start reads the command word ("quit", "nodialog", anything else opens
// the panel), hands an open request to an instance that already runs, keeps
// the single-instance mutex, and makes the hidden tray window.
#pragma once

#include <afxwin.h>

enum class CommandWord { Quit, NoDialog, Open };

// The word compared whole and case-sensitively: "quit", "nodialog", or an
// open request for anything else (no word included).
CommandWord ClassifyCommandWord(const CString& word);

// Tells the running instance's tray window to open its panel: remember the
// foreground window (0x8002), bring the tray forward, post the open command.
void HandOverOpenRequest(HWND tray);

class CAsioControlPanelApp : public CWinApp {
public:
    CAsioControlPanelApp();

    BOOL InitInstance() override;
    int ExitInstance() override;

    HANDLE singleInstance = nullptr;    // SingleInstanceName, null when not held

private:
    bool comInitialised = false;
    bool traceStarted = false;

    DECLARE_MESSAGE_MAP()
};

extern CAsioControlPanelApp theApp;
