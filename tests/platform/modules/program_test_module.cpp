// A program for the tests of CreateProcessW: its window (class
// "FenlowTestProgram") carries what the process saw at its start in its
// title, "<instance is GetModuleHandleW(NULL)>|<show>|<command tail>|<command
// line>", and the program ends with the exit code that WM_APP's wParam
// gives, when WM_CLOSE comes.
#include <string>

#include <windows.h>

namespace {

WPARAM ExitCode = 0;

LRESULT CALLBACK ProgramProc(HWND h, UINT m, WPARAM w, LPARAM l)
{
    switch (m) {
    case WM_APP:
        ExitCode = w;
        return 1;
    case WM_DESTROY:
        PostQuitMessage(int(ExitCode));
        return 0;
    default:
        return DefWindowProcW(h, m, w, l);
    }
}

std::u16string Number(int n)
{
    std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int WINAPI wWinMain(HINSTANCE instance, HINSTANCE previous,
                                                                       LPWSTR commandTail, int show)
{
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = ProgramProc;
    wc.hInstance = instance;
    wc.lpszClassName = u"FenlowTestProgram";
    if (!RegisterClassExW(&wc))
        return 100;
    std::u16string title = std::u16string(GetModuleHandleW(nullptr) == instance ? u"1" : u"0") + u"|" +
                           Number(show) + u"|" + commandTail + u"|" +
                           GetCommandLineW();
    HWND h = CreateWindowExW(0, u"FenlowTestProgram", title.c_str(), WS_POPUP, 0, 0, 0, 0, nullptr, nullptr,
                             instance, nullptr);
    if (h == nullptr)
        return 101;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return int(msg.wParam);
}
