// CAboutDlg: the about box (resource IDD_ABOUTBOX), a borderless 597 x 287
// dialog over its own PNG background, opened by the panel's about button and
// centred on the panel.
#pragma once

#include <afxwin.h>
#include <atlimage.h>

class CAboutDlg : public CDialog {
public:
    CAboutDlg(CPoint center, CWnd* pParent = nullptr);
    ~CAboutDlg() override;

    BOOL OnInitDialog() override;

    CImage background;
    CBrush dialogBrush;
    CFont productFont;      // 10.5 pt
    CFont versionFont;      // 9.6 pt
    CFont noticeFont;       // 8.6 pt
    CBitmap closeBitmap;
    HICON icon = nullptr;
    CPoint center;

protected:
    afx_msg void OnPaint();
    afx_msg void OnCloseButton();
    afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
    afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);

    DECLARE_MESSAGE_MAP()
};
