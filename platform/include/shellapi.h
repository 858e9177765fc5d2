// The shell of the simulated platform: the notification area
// (Shell_NotifyIconW) and ShellExecuteW.
//
// The notification area keeps each icon by its window and uID, with its
// flags, callback message, icon handle, tip and state; a click on an icon
// (a test's or the main job's, through the shell area's own interface) posts
// the callback message to the icon's window: wParam = uID and lParam = the
// mouse message (NOTIFYICON_VERSION_4: lParam low word the event, high word
// the uID, wParam the cursor position). An icon whose window is gone stays
// until it is clicked, as on the platform.
#pragma once

#include <ntdef.h>
#include <windef.h>
#include <winuser.h>

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIM_SETFOCUS 0x00000003u
#define NIM_SETVERSION 0x00000004u

#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u
#define NIF_STATE 0x00000008u
#define NIF_INFO 0x00000010u
#define NIF_GUID 0x00000020u
#define NIF_REALTIME 0x00000040u
#define NIF_SHOWTIP 0x00000080u

#define NIS_HIDDEN 0x00000001u
#define NIS_SHAREDICON 0x00000002u

#define NOTIFYICON_VERSION 3
#define NOTIFYICON_VERSION_4 4

// Events of NOTIFYICON_VERSION and later, in place of mouse messages.
#define NIN_SELECT (WM_USER + 0)
#define NINF_KEY 0x1
#define NIN_KEYSELECT (NIN_SELECT | NINF_KEY)
#define NIN_BALLOONSHOW (WM_USER + 2)
#define NIN_BALLOONHIDE (WM_USER + 3)
#define NIN_BALLOONTIMEOUT (WM_USER + 4)
#define NIN_BALLOONUSERCLICK (WM_USER + 5)
#define NIN_POPUPOPEN (WM_USER + 6)
#define NIN_POPUPCLOSE (WM_USER + 7)

typedef struct _NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
    DWORD dwState;
    DWORD dwStateMask;
    WCHAR szInfo[256];
    union {
        UINT uTimeout;
        UINT uVersion;
    };
    WCHAR szInfoTitle[64];
    DWORD dwInfoFlags;
    GUID guidItem;
    HICON hBalloonIcon;
} NOTIFYICONDATAW, *PNOTIFYICONDATAW;
static_assert(sizeof(NOTIFYICONDATAW) == 976);

// The sizes of the structure's earlier versions, which the shell accepts
// too (the first has a tip of 64 characters).
#define NOTIFYICONDATAW_V1_SIZE 168u
#define NOTIFYICONDATAW_V2_SIZE 952u
#define NOTIFYICONDATAW_V3_SIZE 968u

// ShellExecuteW results of 32 and below are errors.
#define SE_ERR_FNF 2
#define SE_ERR_PNF 3
#define SE_ERR_ACCESSDENIED 5
#define SE_ERR_OOM 8
#define SE_ERR_SHARE 26
#define SE_ERR_NOASSOC 31

extern "C" {

// TRUE when the shell took the request. NIM_ADD of a (window, uID) already
// there, NIM_MODIFY or NIM_DELETE of one that is not, a window that does not
// exist or a cbSize of no known version: FALSE.
BOOL WINAPI Shell_NotifyIconW(DWORD dwMessage, PNOTIFYICONDATAW lpData);

// "open" (or NULL) of a program file starts it with CreateProcessW; the
// result is a value above 32 on success, else an SE_ERR_* code.
HINSTANCE WINAPI ShellExecuteW(HWND hwnd, LPCWSTR lpOperation, LPCWSTR lpFile, LPCWSTR lpParameters,
                               LPCWSTR lpDirectory, INT nShowCmd);

// The arguments of a command line by the platform's rules (quotes group,
// 2n backslashes before a quote give n, 2n+1 give n and a literal quote);
// an empty line gives the program's own path. One block to LocalFree.
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);

}  // extern "C"
