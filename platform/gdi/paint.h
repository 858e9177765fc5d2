// Window DCs, icons and the control classes, internal to the area.
#pragma once

#include <filesystem>
#include <vector>

#include "gdi/gdiobj.h"

namespace gdi {

// Where a window DC draws: its root's surface (size), the origin of the
// client area (or the whole window) in it, and the visible part.
struct WindowDcPlace {
    HWND Root = nullptr;        // null: the screen
    SIZE RootSize{0, 0};
    POINT Origin{0, 0};
    Region Visible;
};
// Asks the window manager; call without GdiLock.
bool WindowDcSetup(HWND hwnd, bool wholeWindow, WindowDcPlace* place);
// clipClient (client coordinates) narrows the visible part, as BeginPaint's
// update region does.
HDC MakeWindowDC(HWND hwnd, const WindowDcPlace& place, const RECT* clipClient, bool fromBeginPaint);

// The window manager's hook for a module's icons and cursors.
HICON LoadIconResource(HINSTANCE module, LPCWSTR name, bool cursor);

// "Button", "Static", "ComboBox" and "ComboLBox" as the platform's classes.
void RegisterControlClasses();

bool WriteBytes(const std::filesystem::path& file, const std::vector<uint8_t>& bytes);

}  // namespace gdi
