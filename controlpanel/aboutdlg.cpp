/*
 * Shows the about box as white text over an alpha-blended picture. The constructor loads the
 * brush, fonts, icon and picture, OnInitDialog places the window and its controls, and OnPaint
 * draws the picture and then has the controls redraw themselves on top. OnCtlColor keeps the
 * labels transparent so that the picture shows through. The controls borrow the fonts and the
 * bitmap, so these members have to outlive the window.
 */
#include "aboutdlg.h"

#include "namedobjects.h"
#include "pngload.h"
#include "resource.h"

namespace {

constexpr int WindowWidth = 597;
constexpr int WindowHeight = 287;
constexpr const WCHAR* DriverVersion = WTEXT("1.0.0.3");
constexpr int BuildYear = 2025;
constexpr int BuildMonth = 7;
constexpr int BuildDay = 14;

// The controls that OnPaint has to bring back after drawing the picture; one missing from this
// list could stay covered by it.
constexpr int RepaintedControls[] = {IDC_CLOSE_BUTTON,    IDC_ABOUT_PRODUCT,   IDC_ABOUT_VERSION,
                                     IDC_ABOUT_BUILT,     IDC_ABOUT_COPYRIGHT, IDC_ABOUT_TECHNOLOGY};

}  // namespace

BEGIN_MESSAGE_MAP(CAboutDlg, CDialog)
    ON_WM_PAINT()
    ON_BN_CLICKED(IDC_CLOSE_BUTTON, OnCloseButton)
    ON_WM_LBUTTONDOWN()
    ON_WM_CTLCOLOR()
END_MESSAGE_MAP()

CAboutDlg::CAboutDlg(CPoint center, CWnd* pParent) : CDialog(IDD_ABOUTBOX, pParent), center(center)
{
    dialogBrush.CreateSolidBrush(RGB(58, 70, 88));
    productFont.CreatePointFont(105, WTEXT("Arial"));
    versionFont.CreatePointFont(96, WTEXT("Arial"));
    noticeFont.CreatePointFont(86, WTEXT("Arial"));
    icon = LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
    LoadBackground(background, IDB_ABOUT_BACKGROUND, AfxGetResourceHandle());
}

CAboutDlg::~CAboutDlg()
{
    productFont.DeleteObject();
    versionFont.DeleteObject();
    noticeFont.DeleteObject();
    dialogBrush.DeleteObject();
    background.Destroy();
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    // 298 and 143 are half the width and height, rounded down: a centre of (960, 540) puts the top
    // left corner at (662, 397).
    SetWindowPos(&wndNoTopMost, center.x - 298, center.y - 143, WindowWidth, WindowHeight, SWP_SHOWWINDOW);
    SetWindowText(PanelTitle);
    if (CWnd* button = GetDlgItem(IDC_CLOSE_BUTTON)) {
        button->ModifyStyle(0, BS_BITMAP);
        button->MoveWindow(552, 17, 29, 29);
        // The dialog object may be shown again, and LoadBitmap must not attach to a CBitmap that
        // already has a handle.
        if (closeBitmap.GetSafeHandle() == nullptr)
            closeBitmap.LoadBitmap(IDB_CLOSE);
        button->SendMessage(BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(closeBitmap.GetSafeHandle()));
    }
    CString version, built;
    version.Format(WTEXT("Version %s"), DriverVersion);
    built.Format(WTEXT("Built %04d/%02d/%02d"), BuildYear, BuildMonth, BuildDay);
    struct Line {
        int id;
        int y;
        int height;
        CFont* font;
        CString text;
    } const lines[] = {
        {IDC_ABOUT_PRODUCT, 138, 17, &productFont, CString(WTEXT("QUORVIX Fenlow DRIVER"))},
        {IDC_ABOUT_VERSION, 165, 16, &versionFont, version},
        {IDC_ABOUT_BUILT, 182, 16, &versionFont, built},
        {IDC_ABOUT_COPYRIGHT, 222, 14, &noticeFont, CString(WTEXT("Copyright (C) 2025 Quorvix. All rights reserved."))},
        {IDC_ABOUT_TECHNOLOGY, 238, 14, &noticeFont,
         CString(WTEXT("ASIO Technology by Steinberg Media Technologies GmbH"))},
    };
    for (const Line& line : lines) {
        if (CWnd* label = GetDlgItem(line.id)) {
            // Each label spans the full window width; only its row and height differ.
            label->MoveWindow(0, line.y, WindowWidth, line.height);
            label->SetFont(line.font);
            label->SetWindowText(line.text);
        }
    }
    return TRUE;
}

void CAboutDlg::OnPaint()
{
    if (IsIconic()) {
        CPaintDC dc(this);
        CRect rect;
        GetClientRect(&rect);
        dc.DrawIcon((rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2,
                    (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2, icon);
        return;
    }
    // As the panel's: the paint DC first, so its erase comes before the
    // background.
    CPaintDC paint(this);
    if (!background.IsNull()) {
        // A client DC is not clipped to the update region as the paint DC is, so the whole picture
        // is drawn each time, even when only a part was invalid.
        CClientDC dc(this);
        CRect rect;
        GetClientRect(&rect);
        background.AlphaBlend(dc.GetSafeHdc(), rect.left + (rect.Width() - background.GetWidth()) / 2,
                              rect.top + (rect.Height() - background.GetHeight()) / 2, 255, AC_SRC_OVER);
    }
    for (int id : RepaintedControls)
        if (CWnd* control = GetDlgItem(id))
            control->Invalidate(TRUE);
}

void CAboutDlg::OnCloseButton()
{
    EndDialog(0);
}

void CAboutDlg::OnLButtonDown(UINT, CPoint)
{
    // With the capture released, the press is passed on as one on the title bar, so Windows moves
    // the window although it has no caption to drag.
    ReleaseCapture();
    SendMessage(WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

HBRUSH CAboutDlg::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor)
{
    HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
    if (nCtlColor == CTLCOLOR_DLG)
        return dialogBrush;
    // The null brush leaves the label's background unpainted, and transparent mode keeps the text
    // from filling boxes behind its letters.
    if (nCtlColor == CTLCOLOR_STATIC) {
        pDC->SetTextColor(RGB(255, 255, 255));
        pDC->SetBkMode(TRANSPARENT);
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    }
    return brush;
}
