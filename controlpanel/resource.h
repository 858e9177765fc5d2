// Resource and control identifiers of the control panel: one list that the
// resource generator (res/makeres.cpp) and the code both use.
#pragma once

// Dialogs.
#define IDD_ABOUTBOX 100
#define IDD_PANEL 101

// Icon, tray menu, PNG backgrounds ("PNG"), button bitmaps.
#define IDR_MAINFRAME 128
#define IDR_TRAYMENU 129
#define IDB_PANEL_BACKGROUND 130
#define IDB_ABOUT_BACKGROUND 131
#define IDB_CLOSE 132
#define IDB_INFO 133

// Controls.
#define IDC_CLOSE_BUTTON 1000
#define IDC_ABOUT_BUTTON 1001
#define IDC_BUFFER_LIST 1002
#define IDC_RATE_LIST 1003
#define IDC_FORMAT_LIST 1004
#define IDC_ABOUT_PRODUCT 1005
#define IDC_ABOUT_VERSION 1006
#define IDC_ABOUT_BUILT 1007
#define IDC_ABOUT_COPYRIGHT 1008
#define IDC_ABOUT_TECHNOLOGY 1009
#define IDC_TITLE 1010
#define IDC_BUFFER_LABEL 1011
#define IDC_RATE_LABEL 1012
#define IDC_FORMAT_LABEL 1013

// Commands of the tray window (and its menu) and its private messages.
#define ID_TRAY_OPEN 57664
#define ID_TRAY_EXIT 57665
#define WM_TRAY_NOTIFY 0x8001
#define WM_TRAY_REMEMBER_WINDOW 0x8002
#define TRAY_ICON_ID 100
