// CAsioControlPanelDlg: the panel the user sees, a borderless 597 x 287
// dialog (resource IDD_PANEL) drawn over a PNG background, with owner-drawn
// lists for the ASIO buffer size, the sample rate and the device's sample
// format, a close and an about button.
//
// It reads and writes the shared settings through CCplRegUtil (every write
// signals a listening ASIO driver), talks to the shown device with the
// device client library's one-shot requests, follows device arrival and
// removal (WM_DEVICECHANGE) and changes of the settings key (the registry
// watcher's WM_APP), and keeps a host watcher thread that follows ASIO hosts
// attaching and detaching.
//
// The shown device is the registry device when selectedIndex equals
// registryIndex and both name a device; only then does the panel write
// "sampling_rate", and only then is the buffer-size list usable.
//
// Locks: DeviceAccessMutex (recursive for its owner) around every device and
// settings change, shared with the ASIO driver and the host watcher.
// Threads: the UI thread runs every handler; the watchers reach the dialog
// only by posting WM_APP or through PanelShared.
#pragma once

#include <afxwin.h>
#include <atlimage.h>

#include <string>

#include "cplregutil.h"
#include "devicelist.h"
#include "watchers.h"

struct BufferSizeRow {
    const WCHAR* label;
    DWORD code;             // "buffer_size_index"
};
constexpr int BufferSizeRowCount = 9;
extern const BufferSizeRow BufferSizeTable[BufferSizeRowCount];

constexpr DWORD FormatFloat32 = 3;      // WAVE_FORMAT_IEEE_FLOAT
constexpr DWORD FormatInteger24 = 1;    // WAVE_FORMAT_PCM
constexpr int MaxListedRates = 11;      // 3 PCM rates and 8 DSD clocks

class CAsioControlPanelDlg : public CDialog, public PanelShared {
public:
    // centerX and centerY: the tray window's centre point, which the panel
    // opens on and updates when it closes.
    CAsioControlPanelDlg(int* centerX, int* centerY, CWnd* pParent = nullptr);
    ~CAsioControlPanelDlg() override;

    BOOL OnInitDialog() override;

    // The refresh and set operations.
    void RefreshAll();
    void RefreshRateList();
    void FillRateList(DWORD rate, const ASIO_RATE_RANGE* range, DWORD dsdSupported, bool enable);
    void SetSampleRate(DWORD rate, bool quiet);
    void RefreshBufferSize();
    void SelectBufferSize(bool allowed, DWORD code);
    void RefreshFormat();
    void SetFormat(DWORD code);

    bool HasSelectedDevice() const { return selectedIndex < devices.Count(); }
    bool SelectedIsRegistryDevice() const { return selectedIndex == registryIndex && HasSelectedDevice(); }

    CImage background;
    CBrush dialogBrush;
    HostWatcherState hostWatcher;
    CRegistryNotify registryWatcher;
    HDEVNOTIFY deviceNotification = nullptr;
    CComboBox bufferList;
    CComboBox rateList;
    CComboBox formatList;
    CDeviceList devices;
    DWORD selectedIndex = 0;
    DWORD registryIndex = 0;
    DWORD shownRate = 0;
    DWORD bufferCode = 0;
    DWORD currentFormat = 0;
    int rateCount = 0;
    DWORD rates[MaxListedRates] = {};
    int* centerX;
    int* centerY;
    CFont titleFont;
    CFont labelFont;
    CBitmap closeBitmap;    // the buttons' glyphs, which the buttons show while the dialog lives
    CBitmap infoBitmap;
    HICON icon = nullptr;

protected:
    void DoDataExchange(CDataExchange* pDX) override;

    afx_msg void OnDrawItem(int nIDCtl, LPDRAWITEMSTRUCT lpDrawItemStruct);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnCloseButton();
    afx_msg void OnAbout();
    afx_msg void OnBufferSizeChange();
    afx_msg void OnSampleRateChange();
    afx_msg void OnFormatChange();
    afx_msg void OnLButtonDown(UINT nFlags, CPoint point);
    afx_msg HBRUSH OnCtlColor(CDC* pDC, CWnd* pWnd, UINT nCtlColor);
    afx_msg LRESULT OnAppRefresh(WPARAM wParam, LPARAM lParam);
    afx_msg BOOL OnDeviceChange(UINT nEventType, DWORD_PTR dwData);
    afx_msg void OnDestroy();

    DECLARE_MESSAGE_MAP()

private:
    int RateIndex(DWORD rate) const;
    // Drops the keyboard and mouse messages queued for the dialog and its
    // lists, so input given during a change does not act on the list.
    void DiscardQueuedInput();
    void WriteSelected(DWORD index);
    void ShowBusyMessage();

    bool inRateFallback = false;        // SetSampleRate's quiet fallback is running
    bool inSelectionChange = false;     // a list's CBN_SELCHANGE is being handled
    bool busyMessagePending = false;
    std::basic_string<WCHAR> selectedWritten;     // the last instance ID this panel wrote to "selected"
};
