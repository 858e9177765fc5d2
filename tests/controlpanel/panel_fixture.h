// ControlPanelTest: the control panel's classes (linked into the test
// binary) on a machine with simulated Fenlows and the kernel driver, in the
// panel program's process. The panel dialog runs modally on a UI thread of
// its own, as inside the tray; the test's thread drives it as other
// programs and the user do: window messages, the settings key, the device.
//
// The program's resources are the module's own table (FenlowResources),
// given to the program's process because the loader did not load it.
#pragma once

#include <windows.h>
#include <winres.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "devicelist.h"
#include "gdi/gdi.h"
#include "machine/clock.h"
#include "namedobjects.h"
#include "paneldlg.h"
#include "regutil.h"
#include "resource.h"
#include "support/usermode_fixture.h"
#include "user32/wm.h"
#include "win32/resources.h"
#include "win32/sysmodules.h"

extern "C" const FENLOW_RESOURCE_TABLE FenlowResources;

namespace paneltest {

using namespace usermodetest;

inline constexpr const char* Fenlow2x2 = "fenlow-0c91";     // 44.1/48/96 kHz, DSD
inline constexpr const char* Fenlow2x2Low = "fenlow-0c93";  // 44.1/48 kHz

// The ASIO driver's side of the attach protocol, as its window thread plays
// it in a host's process: attach takes AsioAttachedMutex and sets
// AsioActiveEvent under DeviceAccessMutex; detach undoes that; die ends the
// thread holding the mutex, as a host process that ends without releasing
// the driver leaves it (abandoned).
class FakeAsioHost {
public:
    explicit FakeAsioHost(PEPROCESS process) : Process(process) {}
    ~FakeAsioHost() { Detach(); }

    void Attach()
    {
        win32::ProcessScope scope(Process);
        Command = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        Done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Attached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        Thread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<FakeAsioHost*>(p);
                HANDLE mutex = CreateMutexW(nullptr, FALSE, AsioAttachedMutexName);
                WaitForSingleObject(mutex, INFINITE);
                HANDLE active = CreateEventW(nullptr, TRUE, FALSE, AsioActiveEventName);
                HANDLE access = CreateDeviceAccessMutex();
                WaitForSingleObject(access, INFINITE);
                SetEvent(active);
                ReleaseMutex(access);
                SetEvent(self->Attached);
                WaitForSingleObject(self->Command, INFINITE);
                if (!self->DieHolding) {
                    WaitForSingleObject(access, INFINITE);
                    ResetEvent(active);
                    ReleaseMutex(access);
                    ReleaseMutex(mutex);
                }
                CloseHandle(access);
                CloseHandle(active);
                // A mutex whose handle closes while owned is abandoned when
                // the owner ends; keep it open until the thread is gone.
                self->HeldMutex = mutex;
                return 0;
            },
            this, 0, nullptr);
        WaitForSingleObject(Attached, INFINITE);
    }
    void Detach(bool dieHolding = false)
    {
        if (Thread == nullptr)
            return;
        win32::ProcessScope scope(Process);
        DieHolding = dieHolding;
        SetEvent(Command);
        WaitForSingleObject(Thread, INFINITE);
        for (HANDLE* h : {&Thread, &Command, &Done, &Attached, &HeldMutex}) {
            if (*h != nullptr)
                CloseHandle(*h);
            *h = nullptr;
        }
    }

private:
    PEPROCESS Process;
    HANDLE Thread = nullptr;
    HANDLE Command = nullptr;
    HANDLE Done = nullptr;
    HANDLE Attached = nullptr;
    HANDLE HeldMutex = nullptr;
    bool DieHolding = false;
};

// The ASIO driver's settings events while a driver object listens.
class FakeListener {
public:
    explicit FakeListener(PEPROCESS process) : Process(process)
    {
        win32::ProcessScope scope(Process);
        Listener = CreateEventW(nullptr, TRUE, TRUE, SettingsListenerEventName);
        Changed = CreateEventW(nullptr, FALSE, FALSE, SettingsChangedEventName);
    }
    ~FakeListener()
    {
        win32::ProcessScope scope(Process);
        CloseHandle(Listener);
        CloseHandle(Changed);
    }
    // Whether the panel set the event since the last look (auto-reset).
    bool Signalled()
    {
        win32::ProcessScope scope(Process);
        return WaitForSingleObject(Changed, 0) == WAIT_OBJECT_0;
    }

private:
    PEPROCESS Process;
    HANDLE Listener = nullptr;
    HANDLE Changed = nullptr;
};

class ControlPanelTest : public UserModeTest {
protected:
    void SetUp() override
    {
        UserModeTest::SetUp();
        win32::SetModuleResources(Program, GetModuleHandleW(nullptr), &FenlowResources);
        HostProcess = ob::CreateProcess("asiohost.exe");
    }

    void TearDown() override
    {
        ClosePanel();
        Host.reset();
        Listener.reset();
        if (HostProcess != nullptr)
            ob::DestroyProcess(HostProcess);
        HostProcess = nullptr;
        win32::ClearSystemExportFaults();
        win32::SetProcessorTopology(0, 0);
        win32::SetModuleResources(Program, GetModuleHandleW(nullptr), nullptr);
        UserModeTest::TearDown();
    }

    // Lets the machine run (virtual time) for a while.
    static void Pass(DWORD ms = 50) { Sleep(ms); }

    // Waits until the thread of the window has nothing left to do.
    static void Settle(HWND window)
    {
        DWORD thread = GetWindowThreadProcessId(window, nullptr);
        for (int i = 0; i < 200; ++i) {
            Pass(5);
            if (user32::IsWaitingForMessages(thread) && user32::PostedCount(thread) == 0)
                return;
        }
    }

    // The panel dialog on a UI thread of the program, as the tray runs it.
    HWND OpenPanel()
    {
        struct Start {
            int* X;
            int* Y;
            INT_PTR Result = 0;
        };
        PanelDone = false;
        PanelThread = CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* self = static_cast<ControlPanelTest*>(p);
                {
                    CAsioControlPanelDlg dialog(&self->CenterX, &self->CenterY);
                    self->Panel = &dialog;
                    self->PanelResult = dialog.DoModal();
                    self->Panel = nullptr;
                }
                self->PanelDone = true;
                return 0;
            },
            this, 0, nullptr);
        EXPECT_NE(PanelThread, nullptr);
        for (int i = 0; i < 400 && !PanelDone; ++i) {
            HWND h = FindWindowW(nullptr, PanelTitle);
            if (h != nullptr && IsWindowVisible(h)) {
                Settle(h);
                return h;
            }
            Pass(5);
        }
        return nullptr;
    }

    // Closes the panel with its close button and waits for its thread.
    void ClosePanel()
    {
        if (PanelThread == nullptr)
            return;
        HWND h = FindWindowW(nullptr, PanelTitle);
        if (h != nullptr && !PanelDone)
            PostMessageW(h, WM_COMMAND, MAKEWPARAM(IDC_CLOSE_BUTTON, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(h, IDC_CLOSE_BUTTON)));
        EXPECT_EQ(WaitForSingleObject(PanelThread, 60000), WAIT_OBJECT_0);
        CloseHandle(PanelThread);
        PanelThread = nullptr;
    }

    // The lists as the user sees them.
    struct ListView {
        bool Enabled = false;
        int Selection = CB_ERR;
        std::vector<std::u16string> Entries;
        std::u16string Selected() const
        {
            return Selection >= 0 && Selection < static_cast<int>(Entries.size()) ? Entries[Selection] : u"";
        }
    };
    static ListView ReadList(HWND panel, int id)
    {
        ListView v;
        HWND list = GetDlgItem(panel, id);
        v.Enabled = IsWindowEnabled(list);
        v.Selection = static_cast<int>(SendMessageW(list, CB_GETCURSEL, 0, 0));
        int n = static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            WCHAR text[64] = {};
            SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(text));
            v.Entries.push_back(text);
        }
        return v;
    }

    // The user picks entry index of a list: the list drops down on a press
    // and the entry is released on.
    void Choose(HWND panel, int id, int index)
    {
        HWND list = GetDlgItem(panel, id);
        COMBOBOXINFO info{};
        info.cbSize = sizeof(info);
        ASSERT_TRUE(GetComboBoxInfo(list, &info));
        PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(10, 10));
        Settle(panel);
        LONG itemHeight = static_cast<LONG>(SendMessageW(list, CB_GETITEMHEIGHT, 0, 0));
        PostMessageW(info.hwndList, WM_LBUTTONUP, 0, MAKELPARAM(10, index * itemHeight + itemHeight / 2));
        Settle(panel);
    }

    // Settings as the ASIO driver reads them.
    DWORD RegistryRate() { return Settings.GetSamplingRate(); }
    DWORD RegistryBufferCode() { return Settings.GetBufferSizeIndex(); }
    std::u16string RegistrySelected()
    {
        WCHAR buffer[260] = {};
        Settings.GetSelected(buffer, 260);
        return buffer;
    }

    // The device as the client library sees it.
    static CDeviceEntry FirstDevice()
    {
        CDeviceList list;
        list.EnumerateDevices();
        CDeviceEntry e;
        if (list.Count() > 0)
            e = *list.Entry(0);
        return e;
    }

    FakeAsioHost& AttachHost()
    {
        Host = std::make_unique<FakeAsioHost>(HostProcess);
        Host->Attach();
        return *Host;
    }
    FakeListener& Listen()
    {
        Listener = std::make_unique<FakeListener>(HostProcess);
        return *Listener;
    }

    PEPROCESS HostProcess = nullptr;
    std::unique_ptr<FakeAsioHost> Host;
    std::unique_ptr<FakeListener> Listener;
    int CenterX = 960;
    int CenterY = 540;
    CAsioControlPanelDlg* Panel = nullptr;
    INT_PTR PanelResult = 0;
    std::atomic<bool> PanelDone{false};
    HANDLE PanelThread = nullptr;
    CmnRegUtil Settings;
};

}  // namespace paneltest
