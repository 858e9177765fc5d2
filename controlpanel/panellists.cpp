// The panel's lists: which device is shown, what each list offers and
// selects, and what a choice writes to the settings and sends to the device.
#include <algorithm>

#include "namedobjects.h"
#include "paneldlg.h"
#include "resource.h"
#include "scopedmutex.h"
#include "trace.h"

namespace {

constexpr DWORD MaxBufferSizeCode = 128;
constexpr DWORD SelectedChars = 260;
constexpr const WCHAR* BusyText = WTEXT("An audio application is active. Quit it and try again.");

int BufferRowOf(DWORD code)
{
    for (int i = 0; i < BufferSizeRowCount; ++i)
        if (BufferSizeTable[i].code == code)
            return i;
    return -1;
}

// The messages a list change throws away: keyboard and mouse input.
constexpr UINT DiscardedRanges[][2] = {{WM_KEYFIRST, WM_KEYLAST}, {WM_MOUSEFIRST, WM_MOUSELAST}};

}  // namespace

int CAsioControlPanelDlg::RateIndex(DWORD rate) const
{
    for (int i = 0; i < rateCount; ++i)
        if (rates[i] == rate)
            return i;
    return -1;
}

void CAsioControlPanelDlg::WriteSelected(DWORD index)
{
    const WCHAR* id = devices.Entry(index)->instanceId;
    if (settings.SetSelected(id) == 0)
        selectedWritten = id;
}

void CAsioControlPanelDlg::RefreshAll()
{
    CScopedMutex hold(&deviceAccess);
    devices.EnumerateDevices();
    WCHAR selected[SelectedChars] = {};
    settings.GetSelected(selected, SelectedChars);
    registryIndex = devices.FindDeviceEntry(selected);
    if (devices.Count() == 0) {
        selectedIndex = registryIndex = 0;
    } else {
        selectedIndex = registryIndex < devices.Count() ? registryIndex : 0;
        // While a host is active "selected" is left alone. The first refresh
        // runs before the host watcher has opened AsioActiveEvent: its wait
        // fails and counts as no host.
        if (WaitForSingleObject(hostWatcher.activeEvent, 0) != WAIT_OBJECT_0 && selectedIndex != registryIndex) {
            WriteSelected(selectedIndex);
            registryIndex = selectedIndex;
        }
    }
    RefreshRateList();
    RefreshBufferSize();
    RefreshFormat();
}

void CAsioControlPanelDlg::RefreshRateList()
{
    CScopedMutex hold(&deviceAccess);
    if (!HasSelectedDevice()) {
        ASIO_RATE_RANGE none{0, 0};
        FillRateList(0, &none, 0, false);
        return;
    }
    CDeviceEntry* device = devices.Entry(selectedIndex);
    DWORD regRate = settings.GetSamplingRate();
    DWORD devRate = device->GetSampleRate();
    DWORD shown;
    bool enable;
    bool set = false;
    if (devRate == 0) {
        // The device follows its host (or cannot answer).
        shown = regRate;
        enable = false;
    } else if (!SelectedIsRegistryDevice()) {
        shown = devRate;
        enable = true;
    } else if (IsDsdClock(regRate)) {
        // A DSD host runs: its clock is shown and cannot be changed.
        shown = regRate;
        enable = false;
    } else {
        enable = true;
        shown = regRate;
        set = devRate != regRate;
    }
    ASIO_RATE_RANGE range{device->lowestRate, device->highestRate};
    FillRateList(shown, &range, device->dsdNativeSupported, enable);
    if (set)
        SetSampleRate(regRate, false);
}

void CAsioControlPanelDlg::FillRateList(DWORD rate, const ASIO_RATE_RANGE* range, DWORD dsdSupported, bool enable)
{
    rateList.EnableWindow(FALSE);
    int first = -1;
    for (DWORD i = 0; i < SampleRateLabelCount; ++i)
        if (static_cast<DWORD>(SampleRateLabelTable[i].rate) == range->LowestRate) {
            first = static_cast<int>(i);
            break;
        }
    rateList.ResetContent();
    rateCount = 0;
    for (int i = first; first >= 0 && i < static_cast<int>(SampleRateLabelCount); ++i) {
        if (static_cast<DWORD>(SampleRateLabelTable[i].rate) > range->HighestRate)
            break;
        rateList.AddString(SampleRateLabelTable[i].label);
        rates[rateCount++] = static_cast<DWORD>(SampleRateLabelTable[i].rate);
    }
    if (dsdSupported != 0 && !enable) {
        for (const RateLabel& row : DsdClockLabelTable) {
            rateList.AddString(row.label);
            rates[rateCount++] = static_cast<DWORD>(row.rate);
        }
    }
    if (rateCount > 0) {
        shownRate = rate;
        int index = RateIndex(rate);
        if (index >= 0)
            rateList.SetCurSel(index);
        else
            SetSampleRate(rates[0], true);
    }
    rateList.EnableWindow(enable && rateList.GetCount() > 1);
}

void CAsioControlPanelDlg::SetSampleRate(DWORD rate, bool quiet)
{
    CScopedMutex hold(&deviceAccess);
    if (SelectedIsRegistryDevice() && settings.GetSamplingRate() != rate) {
        settings.SetSamplingRate(rate);
        RefreshBufferSize();
    }
    if (HasSelectedDevice()) {
        CDeviceEntry* device = devices.Entry(selectedIndex);
        // IOCTL_ASIO_SET_SAMPLE_RATE stops a running ASIO stream, and the
        // driver only hears of a change that "sampling_rate" shows: a rate
        // the device already runs at is not sent again, or the host would
        // be left stopped.
        bool already = rate != 0 && device->GetSampleRate() == rate;
        if (!already && !device->SetSampleRate(rate)) {
            TraceCpl(TRACE_LEVEL_ERROR, "device refused %u Hz: error %u", rate, GetLastError());
            if (!quiet) {
                DWORD now = device->GetSampleRate();
                rate = now != 0 ? now : shownRate;
                if (SelectedIsRegistryDevice()) {
                    settings.SetSamplingRate(rate);
                    RefreshBufferSize();
                }
            }
        }
    } else {
        rate = shownRate;
    }
    shownRate = rate;
    int index = RateIndex(rate);
    if (index >= 0) {
        rateList.SetCurSel(index);
    } else if (rateCount > 0) {
        // The quiet fallback to the first rate runs once: without a device
        // it would find the same unlisted rate again and again.
        if (inRateFallback) {
            rateList.SetCurSel(0);
        } else {
            inRateFallback = true;
            SetSampleRate(rates[0], true);
            inRateFallback = false;
        }
    }
}

void CAsioControlPanelDlg::RefreshBufferSize()
{
    DWORD code = settings.GetBufferSizeIndex();
    if (code > MaxBufferSizeCode) {
        code = MaxBufferSizeCode;
        settings.Write(BufferSizeIndexId, &code, sizeof(code));
    }
    bufferCode = code;
    SelectBufferSize(SelectedIsRegistryDevice(), bufferCode);
}

void CAsioControlPanelDlg::SelectBufferSize(bool allowed, DWORD code)
{
    int row = BufferRowOf(code);
    if (allowed && row >= 0) {
        bufferList.SetCurSel(row);
        bufferList.EnableWindow(TRUE);
    } else {
        bufferList.EnableWindow(FALSE);
        bufferList.SetCurSel(-1);
    }
}

void CAsioControlPanelDlg::OnBufferSizeChange()
{
    // The ASIO driver applies the new size itself: no device request and no
    // DeviceAccessMutex.
    int row = bufferList.GetCurSel();
    DWORD code = row >= 0 && row < BufferSizeRowCount ? BufferSizeTable[row].code : 0;
    if (code != bufferCode) {
        settings.Write(BufferSizeIndexId, &code, sizeof(code));
        bufferCode = code;
    }
    SelectBufferSize(true, code);
}

void CAsioControlPanelDlg::RefreshFormat()
{
    CScopedMutex hold(&deviceAccess);
    currentFormat = HasSelectedDevice() ? devices.Entry(selectedIndex)->GetWaveFormat() : 0;
    formatList.SetCurSel(currentFormat == FormatInteger24 ? 1 : currentFormat == FormatFloat32 ? 0 : -1);
    formatList.EnableWindow(currentFormat == FormatInteger24 || currentFormat == FormatFloat32);
}

void CAsioControlPanelDlg::SetFormat(DWORD code)
{
    {
        CScopedMutex hold(&deviceAccess);
        if (code != currentFormat && HasSelectedDevice()) {
            if (devices.Entry(selectedIndex)->SetWaveFormat(code)) {
                currentFormat = code;
            } else {
                DWORD error = GetLastError();
                TraceCpl(TRACE_LEVEL_ERROR, "device refused format %u: error %u", code, error);
                if (error == ERROR_BUSY)
                    busyMessagePending = true;
            }
        }
        formatList.SetCurSel(currentFormat == FormatInteger24 ? 1 : currentFormat == FormatFloat32 ? 0 : -1);
    }
    if (!inSelectionChange)
        ShowBusyMessage();
}

void CAsioControlPanelDlg::ShowBusyMessage()
{
    // Shown only once DeviceAccessMutex is released: a box held under it
    // would stop the ASIO driver (and its host) until the user answers.
    if (!busyMessagePending)
        return;
    busyMessagePending = false;
    MessageBox(BusyText, PanelTitle, MB_ICONEXCLAMATION);
}

void CAsioControlPanelDlg::DiscardQueuedInput()
{
    MSG msg;
    for (const auto& range : DiscardedRanges)
        while (PeekMessageW(&msg, m_hWnd, range[0], range[1], PM_REMOVE))
            ;
}

void CAsioControlPanelDlg::OnSampleRateChange()
{
    CScopedMutex hold(&deviceAccess);
    BOOL enabled = rateList.IsWindowEnabled();
    rateList.EnableWindow(FALSE);
    int entry = rateList.GetCurSel();
    DWORD rate = entry >= 0 && entry < rateCount ? rates[entry] : 0;
    SetSampleRate(rate, false);
    DiscardQueuedInput();
    rateList.EnableWindow(enabled);
    rateList.SetFocus();
}

void CAsioControlPanelDlg::OnFormatChange()
{
    {
        CScopedMutex hold(&deviceAccess);
        BOOL enabled = formatList.IsWindowEnabled();
        formatList.EnableWindow(FALSE);
        int entry = formatList.GetCurSel();
        inSelectionChange = true;
        if (entry == 0)
            SetFormat(FormatFloat32);
        else if (entry == 1)
            SetFormat(FormatInteger24);
        inSelectionChange = false;
        DiscardQueuedInput();
        formatList.EnableWindow(enabled);
        formatList.SetFocus();
    }
    ShowBusyMessage();
}

LRESULT CAsioControlPanelDlg::OnAppRefresh(WPARAM wParam, LPARAM)
{
    if (wParam == 1) {
        RefreshAll();
        return 0;
    }
    if (wParam != 0)
        return 0;
    // The settings key changed.
    if (SelectedIsRegistryDevice()) {
        RefreshRateList();
        RefreshBufferSize();
    }
    CScopedMutex hold(&deviceAccess);
    if (devices.Count() > 0 && HasSelectedDevice()) {
        WCHAR selected[SelectedChars] = {};
        LONG read = settings.GetSelected(selected, SelectedChars);
        registryIndex = devices.FindDeviceEntry(selected);
        if (registryIndex >= devices.Count()) {
            // An instance ID too long for the store's read limit never reads
            // back: writing it again would come back as another change, and
            // so on for ever. What this panel wrote and cannot read is left.
            const WCHAR* id = devices.Entry(selectedIndex)->instanceId;
            if (read == 0 || selectedWritten != id)
                WriteSelected(selectedIndex);
            registryIndex = selectedIndex;
        }
    }
    return 0;
}
