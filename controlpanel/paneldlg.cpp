// The panel dialog's life, layout and drawing; the refresh and set
// operations are in panellists.cpp.
#include "paneldlg.h"

#include <dbt.h>

#include "aboutdlg.h"
#include "namedobjects.h"
#include "pngload.h"
#include "resource.h"
#include "scopedmutex.h"
#include "trace.h"

namespace {

// A control and its rectangle in the dialog's client pixels, in the order MoveWindow takes them.
struct Place {
    int id;
    int x, y, cx, cy;
};

constexpr Place LabelPlaces[] = {
    {IDC_BUFFER_LABEL, 77, 111, 297, 22},
    {IDC_RATE_LABEL, 77, 162, 297, 22},
    {IDC_FORMAT_LABEL, 77, 211, 297, 22},
};
// Paired with LabelPlaces by index: OnInitDialog gives text i to the control of place i, so both
// arrays must keep the same length and order.
constexpr const WCHAR* LabelTexts[] = {WTEXT("Buffer size"), WTEXT("Sample rate"), WTEXT("Format")};

// The controls OnPaint has repaint over the background it just drew.
constexpr int RepaintedControls[] = {IDC_CLOSE_BUTTON, IDC_ABOUT_BUTTON, IDC_BUFFER_LIST, IDC_RATE_LIST,
                                     IDC_FORMAT_LIST,  IDC_TITLE,        IDC_BUFFER_LABEL, IDC_RATE_LABEL,
                                     IDC_FORMAT_LABEL};

// OnInitDialog centres the window with the literals 298 and 143, the halves of these two sizes
// rounded down; a new size needs new literals too.
constexpr int WindowWidth = 597;
constexpr int WindowHeight = 287;

}  // namespace

// The code is the sample count divided by 32 without remainder: 16 gives 0, 512 gives 16 and 4096
// gives 128. A row's position is also its index in the buffer list, which the selection code
// relies on in both directions, so the order here must match what the list shows.
const BufferSizeRow BufferSizeTable[BufferSizeRowCount] = {
    {WTEXT("  16 samples"), 0},   {WTEXT("  32 samples"), 1},    {WTEXT("  64 samples"), 2},
    {WTEXT("  128 samples"), 4},  {WTEXT("  256 samples"), 8},   {WTEXT("  512 samples"), 16},
    {WTEXT("  1024 samples"), 32}, {WTEXT("  2048 samples"), 64}, {WTEXT("  4096 samples"), 128},
};

BEGIN_MESSAGE_MAP(CAsioControlPanelDlg, CDialog)
    ON_WM_DRAWITEM()
    ON_WM_PAINT()
    ON_WM_QUERYDRAGICON()
    ON_BN_CLICKED(IDC_CLOSE_BUTTON, OnCloseButton)
    ON_BN_CLICKED(IDC_ABOUT_BUTTON, OnAbout)
    ON_CBN_SELCHANGE(IDC_BUFFER_LIST, OnBufferSizeChange)
    ON_CBN_SELCHANGE(IDC_RATE_LIST, OnSampleRateChange)
    ON_CBN_SELCHANGE(IDC_FORMAT_LIST, OnFormatChange)
    ON_WM_LBUTTONDOWN()
    ON_WM_CTLCOLOR()
    ON_MESSAGE(WM_APP, OnAppRefresh)
    ON_WM_DEVICECHANGE()
    ON_WM_DESTROY()
END_MESSAGE_MAP()

CAsioControlPanelDlg::CAsioControlPanelDlg(int* centerX, int* centerY, CWnd* pParent)
    : CDialog(IDD_PANEL, pParent), centerX(centerX), centerY(centerY)
{
    // A failed load leaves the image empty; OnPaint then skips it and the black dialog brush is
    // what remains visible.
    LoadBackground(background, IDB_PANEL_BACKGROUND, AfxGetResourceHandle());
    dialogBrush.CreateSolidBrush(RGB(0, 0, 0));
    titleFont.CreatePointFont(190, WTEXT("Arial"));
    labelFont.CreatePointFont(140, WTEXT("Arial"));
    // Without an MFC application object the icon comes straight from the resource module.
    icon = AfxGetApp() != nullptr ? AfxGetApp()->LoadIcon(IDR_MAINFRAME)
                                  : LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME));
    // Filled in before OnInitDialog starts the watcher. A failure is only traced and does not keep
    // the panel from opening.
    LONG result = CountLogicalProcessors(&registryWatcher.threadCount);
    if (result != 0)
        TraceCpl(TRACE_LEVEL_WARNING, "logical processors not counted: %d", result);
}

CAsioControlPanelDlg::~CAsioControlPanelDlg() = default;

void CAsioControlPanelDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_BUFFER_LIST, bufferList);
    DDX_Control(pDX, IDC_RATE_LIST, rateList);
    DDX_Control(pDX, IDC_FORMAT_LIST, formatList);
}

BOOL CAsioControlPanelDlg::OnInitDialog()
{
    // The base call runs DoDataExchange, which binds the three list members to their controls; no
    // list can be used before it.
    CDialog::OnInitDialog();
    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);
    // The stored point is a centre, so half the size is taken off: a centre of (960, 540) puts the
    // top left corner at (662, 397).
    SetWindowPos(&wndNoTopMost, *centerX - 298, *centerY - 143, WindowWidth, WindowHeight, SWP_SHOWWINDOW);
    SetWindowText(PanelTitle);

    struct ButtonPlace {
        int id;
        int x;
        UINT resource;
        CBitmap* bitmap;
    } const buttons[] = {{IDC_CLOSE_BUTTON, 552, IDB_CLOSE, &closeBitmap}, {IDC_ABOUT_BUTTON, 16, IDB_INFO, &infoBitmap}};
    for (const ButtonPlace& b : buttons) {
        CWnd* button = GetDlgItem(b.id);
        if (button == nullptr)
            continue;
        button->ModifyStyle(0, BS_BITMAP);
        button->MoveWindow(b.x, 17, 29, 29);
        // A bitmap that is already loaded is kept, because a CBitmap can hold only one handle at a
        // time.
        if (b.bitmap->GetSafeHandle() == nullptr)
            b.bitmap->LoadBitmap(b.resource);
        // The button only borrows the handle. The CBitmap stays the owner and has to outlive the
        // button's use of it, which is why both bitmaps are members and not locals.
        button->SendMessage(BM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(b.bitmap->GetSafeHandle()));
    }
    if (CWnd* title = GetDlgItem(IDC_TITLE)) {
        title->MoveWindow(0, 52, WindowWidth, 31);
        title->SetFont(&titleFont);
        title->SetWindowText(PanelTitle);
    }
    for (size_t i = 0; i < std::size(LabelPlaces); ++i) {
        const Place& p = LabelPlaces[i];
        if (CWnd* label = GetDlgItem(p.id)) {
            label->MoveWindow(p.x, p.y, p.cx, p.cy);
            label->SetFont(&labelFont);
            label->SetWindowText(LabelTexts[i]);
        }
    }

    // RefreshAll and the set operations take this mutex, so it must exist before the first
    // refresh. Without it the dialog ends at once, with no lists filled and no watcher started.
    deviceAccess = CreateDeviceAccessMutex();
    if (deviceAccess == nullptr) {
        TraceCpl(TRACE_LEVEL_ERROR, "DeviceAccessMutex: error %u", GetLastError());
        StopHostWatcher(&hostWatcher);
        EndDialog(0);
        return TRUE;
    }

    bufferList.MoveWindow(374, 109, 150, 26);
    rateList.MoveWindow(374, 159, 150, 26);
    formatList.MoveWindow(374, 209, 150, 26);
    for (const BufferSizeRow& row : BufferSizeTable)
        bufferList.AddString(row.label);
    // The order is fixed: index 0 stands for float and 1 for 24-bit wherever the format list is
    // read or set.
    formatList.AddString(WTEXT("  32-bit Float"));
    formatList.AddString(WTEXT("  24-bit"));

    // Comes after the rows are added, since it selects buffer sizes and formats by index in lists
    // that must already be filled.
    RefreshAll();

    // The target window is set before Start, so that the watcher has somewhere to post from its
    // first notification on.
    registryWatcher.target = m_hWnd;
    if (DWORD error = registryWatcher.Start())
        TraceCpl(TRACE_LEVEL_ERROR, "registry watcher not started: error %u", error);
    deviceNotification = RegisterAudioDeviceNotification(m_hWnd);
    StartHostWatcher(&hostWatcher, this);
    return TRUE;
}

void CAsioControlPanelDlg::OnDestroy()
{
    // Both watchers are stopped before the mutex handle is closed, because the host watcher works
    // under that mutex.
    registryWatcher.Stop();
    StopHostWatcher(&hostWatcher);
    if (deviceAccess != nullptr) {
        CloseHandle(deviceAccess);
        deviceAccess = nullptr;
    }
    // The window still exists here, so its last position can be read. The sums undo the halving in
    // OnInitDialog: edges 662 and 1259 give 1921 / 2 = 960, the centre it opened on, so reopening
    // does not shift it.
    CRect rect;
    GetWindowRect(&rect);
    *centerX = (rect.left + rect.right) / 2;
    *centerY = (rect.top + rect.bottom) / 2;
    titleFont.DeleteObject();
    labelFont.DeleteObject();
    CDialog::OnDestroy();
}

void CAsioControlPanelDlg::OnCloseButton()
{
    // Ends the modal loop; the destruction that follows reaches OnDestroy, which does the cleanup.
    EndDialog(0);
}

void CAsioControlPanelDlg::OnAbout()
{
    CRect rect;
    GetWindowRect(&rect);
    // Owned by the panel, so that the panel waits while the box is up.
    CAboutDlg about(CPoint((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2), this);
    about.DoModal();
}

void CAsioControlPanelDlg::OnLButtonDown(UINT, CPoint)
{
    // The window is dragged by any point of its surface.
    ReleaseCapture();
    // A press reported on the caption makes the system run its own move loop, which needs the
    // mouse capture released first.
    SendMessage(WM_NCLBUTTONDOWN, HTCAPTION, 0);
}

HCURSOR CAsioControlPanelDlg::OnQueryDragIcon()
{
    return icon;
}

HBRUSH CAsioControlPanelDlg::OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor)
{
    HBRUSH brush = CDialog::OnCtlColor(pDC, pWnd, nCtlColor);
    switch (nCtlColor) {
    case CTLCOLOR_EDIT:
    case CTLCOLOR_LISTBOX:
    case CTLCOLOR_STATIC:
        pDC->SetTextColor(RGB(255, 255, 255));
        pDC->SetBkMode(TRANSPARENT);
        // A hollow brush and transparent text let the PNG show behind the labels. It is a stock
        // object, so nobody has to delete it.
        return static_cast<HBRUSH>(GetStockObject(NULL_BRUSH));
    case CTLCOLOR_DLG:
        return dialogBrush;
    default:
        return brush;
    }
}

void CAsioControlPanelDlg::OnPaint()
{
    // A minimised window shows only its icon, centred in the client area.
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        CRect rect;
        GetClientRect(&rect);
        int x = (rect.Width() - GetSystemMetrics(SM_CXICON) + 1) / 2;
        int y = (rect.Height() - GetSystemMetrics(SM_CYICON) + 1) / 2;
        dc.DrawIcon(x, y, icon);
        return;
    }
    // The paint DC is taken first: its erase (the dialog brush) happens now
    // and cannot wipe the background drawn after it. The update region is
    // validated by it, as the base handling would.
    CPaintDC paint(this);
    if (!background.IsNull()) {
        // The paint DC is clipped to the update region. A client DC is not, so the whole image is
        // drawn even when only a corner was uncovered.
        CClientDC dc(this);
        CRect rect;
        GetClientRect(&rect);
        // Integer division toward zero: the 600 x 290 image starts at (-1, -1).
        int x = rect.left + (rect.Width() - background.GetWidth()) / 2;
        int y = rect.top + (rect.Height() - background.GetHeight()) / 2;
        // The constant alpha of 255 leaves the image's own alpha in charge; its colours were
        // premultiplied by LoadBackground, as this call requires.
        background.AlphaBlend(dc.GetSafeHdc(), x, y, 255, AC_SRC_OVER);
    }
    // Invalidate only marks the controls; they paint later from their own messages, on top of the
    // finished background.
    for (int id : RepaintedControls)
        if (CWnd* control = GetDlgItem(id))
            control->Invalidate(TRUE);
}

void CAsioControlPanelDlg::OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct)
{
    // Any control other than the three lists goes to the base class.
    CComboBox* list = nIDCtl == IDC_BUFFER_LIST ? &bufferList
                      : nIDCtl == IDC_RATE_LIST ? &rateList
                      : nIDCtl == IDC_FORMAT_LIST ? &formatList
                                                  : nullptr;
    if (list == nullptr || lpDrawItemStruct == nullptr) {
        CDialog::OnDrawItem(nIDCtl, lpDrawItemStruct);
        return;
    }
    // itemID is -1 for an empty selection field; an index outside the list
    // reads as no text.
    CString text;
    int item = static_cast<int>(lpDrawItemStruct->itemID);
    if (item >= 0 && item < list->GetCount())
        list->GetLBText(item, text);
    CDC* dc = CDC::FromHandle(lpDrawItemStruct->hDC);
    UINT state = lpDrawItemStruct->itemState;
    // White on black is the normal look. A focused row of the dropped list is inverted, while the
    // closed field (ODS_COMBOBOXEDIT) keeps white on black even with the focus.
    COLORREF textColor = RGB(255, 255, 255);
    COLORREF backColor = RGB(0, 0, 0);
    int brush = BLACK_BRUSH;
    if (state & ODS_DISABLED) {
        textColor = RGB(0, 0, 0);
        backColor = RGB(255, 255, 255);
    } else if ((state & ODS_FOCUS) && !(state & ODS_COMBOBOXEDIT)) {
        textColor = RGB(0, 0, 0);
        backColor = RGB(255, 255, 255);
        brush = WHITE_BRUSH;
    }
    dc->SetTextColor(textColor);
    dc->SetBkColor(backColor);
    CGdiObject* oldBrush = dc->SelectStockObject(brush);
    // Without a pen the rectangle is a plain fill with no outline.
    CGdiObject* oldPen = dc->SelectStockObject(NULL_PEN);
    CRect rect(lpDrawItemStruct->rcItem);
    dc->Rectangle(&rect);
    dc->DrawText(text, &rect, DT_SINGLELINE | DT_VCENTER);
    // The DC belongs to the caller, so the brush and pen it came with are put back.
    if (oldBrush != nullptr)
        dc->SelectObject(oldBrush->GetSafeHandle());
    if (oldPen != nullptr)
        dc->SelectObject(oldPen->GetSafeHandle());
}

BOOL CAsioControlPanelDlg::OnDeviceChange(UINT nEventType, DWORD_PTR)
{
    // Posted, not sent: the full refresh, which enumerates devices and waits for the mutex, runs
    // after this notification has returned. The 1 asks OnAppRefresh for that refresh; 0 means a
    // settings change.
    if (nEventType == DBT_DEVICEARRIVAL || nEventType == DBT_DEVICEREMOVECOMPLETE)
        PostMessage(WM_APP, 1, 0);
    return TRUE;
}
