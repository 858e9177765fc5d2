#include "paneldemo.h"

#include <windows.h>

#include <cstdio>
#include <string>

#include "gdi/gdi.h"
#include "shell/shell.h"
#include "user32/wm.h"
#include "ob/process.h"
#include "reg/registry.h"
#include "win32/modules.h"
#include "win32/win32.h"

namespace {

constexpr char16_t PanelPath[] = u"C:\\Program Files\\Quorvix\\Fenlow\\qvfl7asiocpl.exe";
constexpr char16_t PanelTitle[] = u"Quorvix Fenlow Control Panel";
constexpr char16_t SingleInstanceName[] = u"Global\\{A47D29E0-6B15-4C83-9E2A-F05B71C8D364}";
constexpr WPARAM ExitCommand = 57665;
constexpr UINT TrayIconId = 100;

HWND WaitForWindow(const char16_t* title, DWORD ms)
{
    for (DWORD waited = 0; waited < ms; waited += 20) {
        if (HWND h = FindWindowW(nullptr, title))
            return h;
        Sleep(20);
    }
    return nullptr;
}

}  // namespace

std::filesystem::path MenuPictureFor(const std::filesystem::path& picture)
{
    std::filesystem::path menu = picture;
    menu.replace_filename(picture.stem().string() + "-menu" + picture.extension().string());
    return menu;
}

bool RunControlPanel(const std::filesystem::path& moduleFile, const std::filesystem::path& picture)
{
    if (!win32::InstallFile(moduleFile, PanelPath)) {
        std::printf("the control panel could not be installed\n");
        return false;
    }
    reg::SetString(std::u16string(reg::MachineRoot) + u"\\SOFTWARE\\Quorvix\\Fenlow Driver Setup", u"ControlPanel",
                   PanelPath);
    PEPROCESS user = ob::CreateProcess("explorer.exe");
    bool ok = false;
    win32::RunInProcess(user, "user", [&] {
        STARTUPINFOW si{};
        si.cb = sizeof(si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(PanelPath, nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS,
                            nullptr, nullptr, &si, &pi)) {
            std::printf("the control panel did not start: error %u\n", GetLastError());
            return;
        }
        CloseHandle(pi.hThread);
        HWND panel = WaitForWindow(PanelTitle, 10000);
        HWND tray = FindWindowW(nullptr, SingleInstanceName);
        bool exitChosen = false;
        if (panel != nullptr) {
            Sleep(500);
            // The pointer rests on the icon: the picture shows its tip.
            bool pointed = tray != nullptr && shell::PointAtIcon(tray, TrayIconId);
            bool saved = gdi::SaveScreenPng(picture);
            std::printf("The control panel is open; %s %s%s\n", saved ? "picture of the screen in" : "no picture for",
                        picture.string().c_str(), pointed ? "" : " (no icon in the notification area)");
            ok = true;
            // A right click opens the icon's menu: a second picture, then
            // its "Exit(&X)" ends the program.
            user32::ActiveMenuInfo menu{};
            if (pointed && shell::ClickIcon(tray, TrayIconId, shell::Button::Right) && user32::WaitForMenu(&menu, 5000)) {
                std::filesystem::path menuPicture = MenuPictureFor(picture);
                bool menuSaved = gdi::SaveScreenPng(menuPicture);
                std::printf("The icon's menu is open; %s %s\n", menuSaved ? "picture of the screen in" : "no picture for",
                            menuPicture.string().c_str());
                exitChosen = user32::ChooseMenuItem(UINT(ExitCommand));
            } else {
                std::printf("the icon's menu did not open\n");
                ok = false;
            }
        } else {
            std::printf("the control panel did not open its panel\n");
        }
        if (!exitChosen && tray != nullptr)
            PostMessageW(tray, WM_COMMAND, ExitCommand, 0);
        if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
            std::printf("the control panel did not end\n");
            ok = false;
        }
        CloseHandle(pi.hProcess);
    });
    ob::DestroyProcess(user);
    return ok;
}
