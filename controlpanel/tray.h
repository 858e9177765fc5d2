// CAsioControlPanelTray: the control panel's hidden main window, titled
// SingleInstanceName so that a later start finds it. It owns the
// notification-area icon and its menu and opens the panel dialog modally
// (tray messages keep being served meanwhile, so a second open request only
// raises the open panel). It deletes itself when its window is destroyed.
#pragma once

#include <afxwin.h>

class CAsioControlPanelDlg;

class CAsioControlPanelTray : public CWnd {
public:
    HICON icon = nullptr;               // resource IDR_MAINFRAME, for the icon and the dialogs
    bool panelOpen = false;             // the panel dialog runs
    HWND rememberedWindow = nullptr;    // brought forward when the panel closes
    int centerX = 0;                    // where the panel and the about box open
    int centerY = 0;
    // Set when the object deletes itself (PostNcDestroy), for a creator
    // whose creation failed after the window existed.
    bool* deletedFlag = nullptr;

protected:
    afx_msg int OnCreate(LPCREATESTRUCTW lpCreateStruct);
    afx_msg void OnDestroy();
    afx_msg LRESULT OnTrayNotify(WPARAM wParam, LPARAM lParam);
    afx_msg void OnLButtonUp(UINT nFlags, CPoint point);
    afx_msg void OnRButtonUp(UINT nFlags, CPoint point);
    afx_msg void OnExit();
    afx_msg void OnClose();
    afx_msg void OnOpen();
    afx_msg LRESULT OnRememberWindow(WPARAM wParam, LPARAM lParam);
    void PostNcDestroy() override;

    DECLARE_MESSAGE_MAP()

private:
    CAsioControlPanelDlg* panel = nullptr;  // while it runs
    bool exitPending = false;               // exit asked for while the panel ran
};

// EnumWindows callback: brings forward a window titled like the panel that
// belongs to a process of this program's image name; FALSE stops there.
BOOL CALLBACK FindOpenPanel(HWND window, LPARAM lParam);
